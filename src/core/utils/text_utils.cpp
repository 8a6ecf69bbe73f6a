/*
 * Trims text by moving indexes inward and cutting once; text with nothing to trim is returned as
 * it came.
 */
#include "utils/text_utils.h"

namespace korvel {

QString trimText(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimSpace(text.at(begin).unicode()))
        ++begin;
    // Stopping at begin makes blank text end with both indexes equal, which gives an empty result.
    while (end > begin && isTrimSpace(text.at(end - 1).unicode()))
        --end;
    if (begin == 0 && end == text.size())
        return text;
    return text.mid(begin, end - begin);
}

QString trimTextLeft(const QString& text)
{
    qsizetype begin = 0;
    while (begin < text.size() && isTrimSpace(text.at(begin).unicode()))
        ++begin;
    return begin == 0 ? text : text.mid(begin);
}

QString trimTextRight(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && isTrimSpace(text.at(end - 1).unicode()))
        --end;
    return end == text.size() ? text : text.left(end);
}

} // namespace korvel
