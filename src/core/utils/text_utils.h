#pragma once

#include <QString>

namespace korvel {

// True for the characters that trimming removes: the ASCII controls 9..13, space,
// NEL, NBSP, the Unicode space separators, line and paragraph separators and the BOM.
bool isTrimSpace(char16_t c);

// Removes white space (as isTrimSpace defines it) at both ends.
QString trimText(const QString& text);
QString trimTextLeft(const QString& text);
QString trimTextRight(const QString& text);

inline bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// True when the text is empty after trimming.
inline bool isBlank(const QString& text) { return trimText(text).isEmpty(); }

} // namespace korvel
