/*
 * Turns colour text into an opaque QColor, reading the digits by hand so that a second "#" or any
 * other stray character is refused.
 */
#include "utils/hex_color.h"

#include "utils/text_utils.h"

namespace korvel {

std::optional<QColor> parseHexColorText(const QString& text)
{
    QString rest = trimText(text);
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0)
        rest.remove(hash, 1);
    if (rest.size() != 6)
        return std::nullopt;
    uint rgb = 0;
    for (QChar c : rest) {
        const char16_t u = c.unicode();
        uint digit = 0;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else
            return std::nullopt;
        // Each digit moves the earlier ones up four bits, so "#1A2b3C" builds 0x1A2B3C, with red
        // in the highest byte.
        rgb = (rgb << 4) | digit;
    }
    return QColor::fromRgba(0xFF000000u | rgb);
}

} // namespace korvel
