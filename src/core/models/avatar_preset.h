#pragma once

// Preset avatars: a two-colour gradient with an icon, shown to a user without an
// avatar picture of their own. The account stores only the preset's key.

#include "utils/json.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringView>

namespace korvel {

struct AvatarPresetOption {
    QString key;
    QString label;
    // Gradient colours as 32-bit ARGB, first to last; at least two.
    QList<QRgb> colors;
    // Code point of the glyph in the shipped Lucide icon font.
    char32_t icon = 0;
    // Normalised icon name (lower case, words joined by "-"), from which icon is derived.
    QString iconName;

    bool operator==(const AvatarPresetOption&) const = default;

    // Tolerant: fails only when "colors" is no array or "icon", "key" or "label" is
    // no string. Bad colours, unknown icons and blank texts fall back to defaults.
    static AvatarPresetOption fromJson(const Json& json);
};

// The key of the preset that applies when none is chosen.
inline constexpr QStringView defaultAvatarPresetKey = u"soft-pink";

// The six built-in presets; the first is the default.
const QList<AvatarPresetOption>& defaultAvatarPresets();

} // namespace korvel
