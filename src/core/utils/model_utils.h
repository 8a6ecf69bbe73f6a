#pragma once

#include "utils/json.h"

#include <QtGlobal>

namespace korvel {

// Reads any JSON value as an integer clamped to min..max. Numbers are truncated
// toward zero; texts are parsed as an integer literal (sign, decimal or "0x" hex,
// white space around). Nothing usable (also NaN and infinities) gives the fallback,
// unclamped. Values beyond the 64-bit range saturate before clamping.
qint64 clampInt(const Json& value, qint64 min, qint64 max, qint64 fallback);

// Reads any JSON value as a real clamped to min..max. Texts are parsed as a decimal
// real (exponent allowed). Nothing usable, NaN or an infinity gives the fallback, unclamped.
double clampDouble(const Json& value, double min, double max, double fallback = 0.0);

// True exactly for "default", "color", "custom_image" and "cover".
bool validBackgroundMode(const Json& value);

// Parses an integer literal as clampInt does; nothing when it does not parse.
std::optional<qint64> parseIntLiteral(const QString& text);
// Parses a decimal real as clampDouble does; nothing when it does not parse or is not finite.
std::optional<double> parseRealLiteral(const QString& text);

} // namespace korvel
