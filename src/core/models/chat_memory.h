#pragma once

// Long-term memories the service keeps for a character about the user, and the
// memory it suggests for one message.

#include "utils/json.h"

#include <QString>

#include <optional>

namespace korvel {

// Memory categories: "fact", "preference", "relationship", "boundary", "plot". The
// readers keep any text.
struct ChatMemory {
    qint64 id = 0;
    std::optional<qint64> characterId = {};
    QString type = QStringLiteral("fact");
    QString content = {};
    // 1..3
    qint64 importance = 3;
    bool isActive = true;

    bool operator==(const ChatMemory&) const = default;

    // Also checks the types of the service's keys it does not keep.
    static ChatMemory fromJson(const Json& json);
};

struct ChatMemoryDraft {
    // Absent means the character of the open chat.
    std::optional<qint64> characterId = {};
    QString type = QStringLiteral("fact");
    QString content = {};
    // 1..3
    qint64 importance = 3;
    QString sourceMessageId = {};
    bool isActive = true;

    bool operator==(const ChatMemoryDraft&) const = default;

    static ChatMemoryDraft fromJson(const Json& json);
};

} // namespace korvel
