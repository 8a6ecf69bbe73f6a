#pragma once

#include <QColor>
#include <QString>

#include <optional>

namespace korvel {

// Reads a colour text: trimmed, its first "#" removed wherever it stands, the rest
// exactly six hexadecimal digits. The colour is opaque. Anything else gives nothing.
std::optional<QColor> parseHexColorText(const QString& text);

} // namespace korvel
