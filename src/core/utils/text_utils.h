#pragma once

#include <QString>
#include <QStringView>

namespace korvel {

// True for the characters that trimming removes: the ASCII controls 9..13, space,
// NEL, NBSP, the Unicode space separators, line and paragraph separators and the BOM.
// Inline: the parsers call it for every character they trim.
inline bool isTrimSpace(char16_t c)
{
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20)
        return true;
    if (c < 0x85)
        return false;
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Removes white space (as isTrimSpace defines it) at both ends.
QString trimText(const QString& text);
QString trimTextLeft(const QString& text);
QString trimTextRight(const QString& text);

inline bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// True when the text is empty after trimming (without making the trimmed copy).
inline bool isBlank(QStringView text)
{
    for (QChar c : text) {
        if (!isTrimSpace(c.unicode()))
            return false;
    }
    return true;
}

} // namespace korvel
