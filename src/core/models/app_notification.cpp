/*
 * Converts a single notification to and from JSON under the same six keys, so that what toJson
 * writes can be read back by fromJson.
 */
#include "models/app_notification.h"

#include "models/json_reader.h"

namespace korvel {

AppNotification AppNotification::fromJson(const Json& json)
{
    const JsonReader r(json, "AppNotification");
    AppNotification n;
    n.id = r.requiredInt("id");
    n.title = r.requiredText("title");
    n.body = r.requiredText("body");
    n.createdAt = r.requiredText("created_at");
    n.type = r.requiredText("type");
    // The one field with a fallback: an entry without a delta reads as 0, which is not shown as a
    // gain.
    n.pointsDelta = r.numberAsInt("points_delta", 0);
    return n;
}

Json AppNotification::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["title"] = title;
    j["body"] = body;
    j["created_at"] = createdAt;
    j["type"] = type;
    j["points_delta"] = pointsDelta;
    return j;
}

} // namespace korvel
