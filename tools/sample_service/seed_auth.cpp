// Registration, e-mail codes and password reset. The e-mail code is always "1234";
// the invite code "KORVEL" exists. Registering or resetting changes the demo account's
// e-mail and password to the new ones.

#include "sample_world.h"

#include "utils/text_utils.h"

namespace korvel::sample {

namespace {

const QString sampleCode = QStringLiteral("1234");

QString textField(const Json& body, const char* key)
{
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return {};
    return QString::fromStdString(body[key].get<std::string>());
}

} // namespace

void seedAuth(FakeService& service, SampleWorld& world)
{
    const Json cooldown = {{"cooldown_seconds", 60}};
    service.on("POST", QStringLiteral("/auth/send-email-code"), dataAnswer(cooldown));
    service.on("POST", QStringLiteral("/auth/send-reset-password-code"), dataAnswer(cooldown));
    service.on("POST", QStringLiteral("/auth/verify-email-code"), [](const FakeRequest& request) {
        if (trimText(textField(request.json(), "email_code")) != sampleCode)
            return errorAnswer(400, QStringLiteral("验证码错误或已过期"));
        return dataAnswer(Json::object());
    });
    service.on("POST", QStringLiteral("/auth/verify-invite-code"), [](const FakeRequest& request) {
        if (trimText(textField(request.json(), "invite_code")).compare(u"KORVEL", Qt::CaseInsensitive) != 0)
            return errorAnswer(404, QStringLiteral("邀请码不存在"));
        return dataAnswer(Json::object());
    });
    service.on("POST", QStringLiteral("/auth/register"), [&world](const FakeRequest& request) {
        const Json body = request.json();
        world.email = trimText(textField(body, "email"));
        world.password = textField(body, "password");
        return dataAnswer(Json{{"token", world.token}, {"session", world.sessionJson()}});
    });
    service.on("POST", QStringLiteral("/auth/reset-password"), [&world](const FakeRequest& request) {
        const Json body = request.json();
        if (trimText(textField(body, "email_code")) != sampleCode)
            return errorAnswer(400, QStringLiteral("验证码错误或已过期"));
        world.email = trimText(textField(body, "email"));
        world.password = textField(body, "new_password");
        return dataAnswer(Json::object());
    });
}

} // namespace korvel::sample
