// Registration, e-mail codes and password reset. The e-mail code is always "1234";
// the invite code is sampleInviteCode. Registering creates a new account with the chosen
// name, age, gender, orientation and theme (an e-mail already in use is refused);
// resetting changes the password of the account with that e-mail.

#include "sample_world.h"

#include "utils/text_utils.h"

namespace korvel::sample {

namespace {

const QString sampleCode = QStringLiteral("1234");

// Gives an empty string when the body is no object or the field is missing or not a string. The
// type is checked first because get throws on a mismatch, so handlers need to deal with only one
// empty case.
QString textField(const Json& body, const char* key)
{
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return {};
    return QString::fromStdString(body[key].get<std::string>());
}

} // namespace

void seedAuth(FakeService& service, SampleWorld& world)
{
    // Both send routes give this fixed answer without looking at the address; an unknown e-mail is
    // refused only at the reset itself.
    const Json cooldown = {{"cooldown_seconds", 60}};
    service.on("POST", QStringLiteral("/auth/send-email-code"), dataAnswer(cooldown));
    service.on("POST", QStringLiteral("/auth/send-reset-password-code"), dataAnswer(cooldown));
    service.on("POST", QStringLiteral("/auth/verify-email-code"), [](const FakeRequest& request) {
        // Trimmed first, so " 1234 " passes, while a missing code becomes empty and is refused.
        if (trimText(textField(request.json(), "email_code")) != sampleCode)
            return errorAnswer(400, QStringLiteral("验证码错误或已过期"));
        return dataAnswer(Json::object());
    });
    service.on("POST", QStringLiteral("/auth/verify-invite-code"), [](const FakeRequest& request) {
        if (trimText(textField(request.json(), "invite_code")).compare(sampleInviteCode, Qt::CaseInsensitive) != 0)
            return errorAnswer(404, QStringLiteral("邀请码不存在"));
        return dataAnswer(Json::object());
    });
    service.on("POST", QStringLiteral("/auth/register"), [&world](const FakeRequest& request) {
        const Json body = request.json();
        const QString email = trimText(textField(body, "email"));
        if (email.isEmpty())
            return errorAnswer(400, QStringLiteral("邮箱不能为空"));
        if (world.accountByEmail(email))
            return errorAnswer(409, QStringLiteral("该邮箱已注册"));
        SampleAccount account;
        account.email = email;
        // Kept exactly as sent, unlike the trimmed name and e-mail, so spaces count.
        account.password = textField(body, "password");
        account.displayName = trimText(textField(body, "display_name"));
        // Anything but a JSON integer, such as "30" in quotes or 30.5, leaves the default age of
        // 22.
        if (body.is_object() && body.contains("age") && body["age"].is_number_integer())
            account.age = body["age"].get<int>();
        account.gender = textField(body, "gender");
        account.orientation = textField(body, "orientation");
        const QString theme = trimText(textField(body, "theme_mode"));
        if (!theme.isEmpty())
            account.themeMode = theme;
        // The id and token are assigned inside addAccount, so the answer reads the stored account;
        // the local one has been moved from.
        const SampleAccount& added = world.addAccount(std::move(account));
        return dataAnswer(Json{{"token", added.token}, {"session", world.sessionOf(added)}});
    });
    service.on("POST", QStringLiteral("/auth/reset-password"), [&world](const FakeRequest& request) {
        const Json body = request.json();
        // The code is checked before the account, so a wrong code gives 400 even for an unknown
        // e-mail.
        if (trimText(textField(body, "email_code")) != sampleCode)
            return errorAnswer(400, QStringLiteral("验证码错误或已过期"));
        SampleAccount* account = world.accountByEmail(trimText(textField(body, "email")));
        if (!account)
            return errorAnswer(404, QStringLiteral("该邮箱尚未注册"));
        // Writes to the account in the world's list. Its token is unchanged, so requests already
        // using it still match.
        account->password = textField(body, "new_password");
        return dataAnswer(Json::object());
    });
}

} // namespace korvel::sample
