// The profile and settings of the signed-in account.

#include "sample_world.h"

#include "models/profile_summary.h"

namespace korvel::sample {

// Builds the summary from the account on each request and keeps no profile of its own.
// seedProfileTab registers GET /profile and the settings route as well, with stored state behind
// them.
void seedProfile(FakeService& service, SampleWorld& world)
{
    service.on("GET", QStringLiteral("/profile"), [&world](const FakeRequest& request) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        ProfileSummary summary;
        summary.displayName = account->displayName;
        // An optional hook, read at request time; without it the balance is 0.
        summary.points = world.pointsOf ? world.pointsOf(*account) : 0;
        return dataAnswer(summary.toJson());
    });
    service.on("GET", QStringLiteral("/profile/centers"), dataAnswer(Json::object()));
    service.on("POST", QStringLiteral("/profile/settings"), [](const FakeRequest& request) {
        // Echoes an object without storing it; anything else becomes {}.
        return dataAnswer(request.json().is_object() ? request.json() : Json::object());
    });
}

} // namespace korvel::sample
