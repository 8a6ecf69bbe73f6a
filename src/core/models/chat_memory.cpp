/*
 * Reads stored memories and suggested drafts from JSON, with one shared rule for importance so
 * that both get the same range and default. A stored memory must have an id, while a draft instead
 * keeps the id of its source message.
 */
#include "models/chat_memory.h"

#include "models/json_reader.h"

#include <algorithm>

namespace korvel {
namespace {

// Without a value the result is 3, the top of the range; 0 becomes 1 and 7 becomes 3.
qint64 importanceOf(const JsonReader& r)
{
    return std::clamp<qint64>(r.numberAsInt("importance", 3), 1, 3);
}

} // namespace

ChatMemory ChatMemory::fromJson(const Json& json)
{
    const JsonReader r(json, "ChatMemory");
    ChatMemory m;
    // Read as optional so that a missing id fails instead of becoming 0; fail must not return,
    // since the id is dereferenced next.
    const auto id = r.numberAsIntOrAbsent("id");
    if (!id)
        r.fail("id", "is required");
    m.id = *id;
    m.characterId = r.numberAsIntOrAbsent("character_id");
    m.type = r.trimmedText("type", QStringLiteral("fact"));
    m.content = r.trimmedText("content");
    m.importance = importanceOf(r);
    m.isActive = r.flag("is_active", true);
    // Read for their types only.
    r.numberAsRealOrAbsent("user_id");
    for (const char* key : {"character_name", "source_message_id", "last_used_at", "created_at", "updated_at"})
        r.text(key);
    return m;
}

ChatMemoryDraft ChatMemoryDraft::fromJson(const Json& json)
{
    const JsonReader r(json, "ChatMemoryDraft");
    ChatMemoryDraft d;
    d.characterId = r.numberAsIntOrAbsent("character_id");
    d.type = r.trimmedText("type", QStringLiteral("fact"));
    d.content = r.trimmedText("content");
    d.importance = importanceOf(r);
    d.sourceMessageId = r.trimmedText("source_message_id");
    d.isActive = r.flag("is_active", true);
    return d;
}

} // namespace korvel
