/*
 * Reads a conversation from one JSON object, taking the character from the object nested under its
 * "character" key.
 */
#include "models/chat_conversation.h"

#include "models/json_reader.h"

namespace korvel {

ChatConversation ChatConversation::fromJson(const Json& json)
{
    const JsonReader r(json, "ChatConversation");
    ChatConversation c;
    c.id = r.numberAsInt("id", 0);
    c.character = r.nested<Character>("character");
    c.title = r.trimmedText("title");
    return c;
}

} // namespace korvel
