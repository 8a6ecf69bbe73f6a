#pragma once

// A conversation with a character; a character can have several.

#include "models/character.h"
#include "utils/json.h"

#include <QString>

namespace korvel {

struct ChatConversation {
    // The default conversation of a character has the character's id.
    qint64 id = 0;
    Character character = {};
    QString title = {};

    bool operator==(const ChatConversation&) const = default;

    // "id" any number truncated (default 0), "character" required, "title" trimmed.
    static ChatConversation fromJson(const Json& json);
};

} // namespace korvel
