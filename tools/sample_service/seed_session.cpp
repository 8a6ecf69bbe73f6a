// Sign-in, session and sign-out of the demo account.

#include "sample_world.h"

#include "utils/text_utils.h"

namespace korvel::sample {

namespace {

QString textField(const Json& body, const char* key)
{
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return {};
    return QString::fromStdString(body[key].get<std::string>());
}

} // namespace

void seedSession(FakeService& service, SampleWorld& world)
{
    service.on("GET", QStringLiteral("/session"), [&world](const FakeRequest& request) {
        if (world.isSignedIn(request))
            return dataAnswer(world.sessionJson());
        return dataAnswer(Json{{"current_user", nullptr}, {"settings", Json::object()}});
    });
    service.on("POST", QStringLiteral("/auth/login"), [&world](const FakeRequest& request) {
        const Json body = request.json();
        const QString email = trimText(textField(body, "email"));
        const QString password = textField(body, "password");
        if (email.compare(world.email, Qt::CaseInsensitive) != 0 || password != world.password)
            return errorAnswer(401, QStringLiteral("邮箱或密码错误"));
        return dataAnswer(Json{{"token", world.token}, {"session", world.sessionJson()}});
    });
    service.on("POST", QStringLiteral("/auth/logout"), dataAnswer(Json::object()));
}

} // namespace korvel::sample
