// The demo account's profile and settings.

#include "sample_world.h"

#include "models/profile_summary.h"

namespace korvel::sample {

void seedProfile(FakeService& service, SampleWorld& world)
{
    ProfileSummary summary;
    summary.displayName = world.displayName;
    summary.points = 320;
    service.on("GET", QStringLiteral("/profile"), dataAnswer(summary.toJson()));
    service.on("GET", QStringLiteral("/profile/centers"), dataAnswer(Json::object()));
    service.on("POST", QStringLiteral("/profile/settings"), [](const FakeRequest& request) {
        return dataAnswer(request.json().is_object() ? request.json() : Json::object());
    });
}

} // namespace korvel::sample
