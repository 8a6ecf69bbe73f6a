// Sign-in, session and sign-out of the sample accounts.

#include "sample_world.h"

#include "utils/text_utils.h"

namespace korvel::sample {

namespace {

// Registers routes on the fake service for reading the session, signing in and signing out, with a
// helper that reads string fields from the sign-in body. The handlers keep a reference to the
// world, so it must outlive the requests they answer.
QString textField(const Json& body, const char* key)
{
    // A missing, null or non-string field reads as an empty string instead of throwing.
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return {};
    return QString::fromStdString(body[key].get<std::string>());
}

} // namespace

void seedSession(FakeService& service, SampleWorld& world)
{
    service.on("GET", QStringLiteral("/session"), [&world](const FakeRequest& request) {
        if (const SampleAccount* account = world.accountOf(request))
            return dataAnswer(world.sessionOf(*account));
        return dataAnswer(Json{{"current_user", nullptr}, {"settings", Json::object()}});
    });
    service.on("POST", QStringLiteral("/auth/login"), [&world](const FakeRequest& request) {
        const Json body = request.json();
        const SampleAccount* account = world.accountByEmail(trimText(textField(body, "email")));
        // The null test must come first; an unknown email and a wrong password get the same 401.
        if (!account || textField(body, "password") != account->password)
            return errorAnswer(401, QStringLiteral("邮箱或密码错误"));
        return dataAnswer(Json{{"token", account->token}, {"session", world.sessionOf(*account)}});
    });
    service.on("POST", QStringLiteral("/auth/logout"), dataAnswer(Json::object()));
}

} // namespace korvel::sample
