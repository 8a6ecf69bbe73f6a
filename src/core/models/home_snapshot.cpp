/*
 * Builds the home records from JSON by handing each nested object to its own record type, and
 * writes them back under the same keys for the cache. Nothing here catches a read error, so an
 * exception from a character or message inside one chat leaves through both fromJson levels.
 */
#include "models/home_snapshot.h"

#include "models/json_reader.h"
#include "models/record_helpers.h"

namespace korvel {

RecentChat RecentChat::fromJson(const Json& json)
{
    const JsonReader r(json, "RecentChat");
    RecentChat c;
    c.character = r.nested<Character>("character");
    // The character must be read before this line, as its id is the fallback: character id 12
    // without a conversation_id gives 12.
    c.conversationId = r.numberAsInt("conversation_id", c.character.id);
    c.title = r.trimmedText("title");
    c.lastMessage = r.nested<ChatMessage>("last_message");
    c.updatedAt = r.requiredText("updated_at");
    c.hasUnread = r.exactTrue("has_unread");
    c.isPinned = isTrueOrOne(r.value("is_pinned"));
    return c;
}

Json RecentChat::toJson() const
{
    Json j = Json::object();
    j["conversation_id"] = conversationId;
    j["character"] = character.toJson();
    j["title"] = title;
    j["last_message"] = lastMessage.toJson();
    j["updated_at"] = updatedAt;
    j["has_unread"] = hasUnread;
    j["is_pinned"] = isPinned;
    return j;
}

HomeSnapshot HomeSnapshot::fromJson(const Json& json)
{
    const JsonReader r(json, "HomeSnapshot");
    HomeSnapshot s;
    s.recentChats = r.objectList<RecentChat>("recent_chats");
    s.supportChat = objectOrNone<SupportConversationSummary>(r, "support_chat");
    // textList would turn a missing key into an empty list, so presence is tested here. An empty
    // array passes.
    if (!r.has("announcements"))
        r.fail("announcements", "is required");
    s.announcements = r.textList("announcements");
    s.notifications = r.objectList<AppNotification>("notifications");
    return s;
}

Json HomeSnapshot::toJson() const
{
    Json j = Json::object();
    j["recent_chats"] = listToJson(recentChats);
    j["support_chat"] = optionalToJson(supportChat);
    j["announcements"] = announcements;
    j["notifications"] = listToJson(notifications);
    return j;
}

} // namespace korvel
