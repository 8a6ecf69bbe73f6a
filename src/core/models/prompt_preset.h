#pragma once

// A prompt text defined by the service that the character editors merge before or
// after a character's first prompt text.

#include "utils/json.h"

#include <QString>

namespace korvel {

struct PromptPreset {
    qint64 id = 0;
    QString name = {};
    QString content = {};
    bool isActive = false;
    // "prepend" or "append".
    QString position = QStringLiteral("append");
    // "single" or "multi".
    QString selectionMode = QStringLiteral("multi");

    bool operator==(const PromptPreset&) const = default;

    // "is_active" is true for true or the number 1 and never fails; "position" and
    // "selection_mode" take their first value only when it is given (trimmed).
    static PromptPreset fromJson(const Json& json);
};

} // namespace korvel
