/*
 * Breaks a reply into trimmed pieces at sentence and line ends, then joins neighbours until a
 * segment is long enough to stand alone. The pause for a segment grows with its length and depends
 * on its last character. Nothing is kept between calls, so each function can be used by itself.
 */
#include "state/humanized_reply.h"

#include "utils/text_utils.h"

#include <QRegularExpression>

#include <algorithm>

namespace korvel::humanized {

namespace {

// A piece ends at a line-break run, a run of sentence ends, three or more full stops or
// a run of ellipsis characters; the terminator belongs to the piece.
const QRegularExpression& pieceEnd()
{
    // The lazy body takes at least one character, so a match is never empty. A single ASCII full
    // stop is no end: "3.5" stays whole, while "..." cuts.
    static const QRegularExpression pattern(
        QStringLiteral("[\\s\\S]+?(?:\\r?\\n+|[。！？!?]+|\\.{3,}|…+)"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

qsizetype runeCount(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

constexpr qsizetype kMinSegmentRunes = 18;
constexpr qsizetype kMinPieceRunes = 14;
constexpr qsizetype kMinJoinedRunes = 59;

} // namespace

QStringList splitReplySegments(const QString& text)
{
    const QString trimmed = trimText(text);
    if (trimmed.isEmpty())
        return {};

    QStringList pieces;
    qsizetype consumed = 0;
    auto matches = pieceEnd().globalMatch(trimmed);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString piece = trimText(match.captured(0));
        if (!piece.isEmpty())
            pieces.append(piece);
        consumed = match.capturedEnd(0);
    }
    // Text after the last terminator, or the whole text when nothing matched, would otherwise be
    // lost.
    const QString rest = trimText(trimmed.mid(consumed));
    if (!rest.isEmpty())
        pieces.append(rest);
    if (pieces.isEmpty())
        pieces.append(trimmed);

    QStringList segments;
    for (const QString& piece : pieces) {
        if (segments.isEmpty()) {
            segments.append(piece);
            continue;
        }
        const qsizetype lastRunes = runeCount(segments.last());
        const qsizetype pieceRunes = runeCount(piece);
        // Both sides must be long enough, and so must their sum: 40 and 20 code points give 60 and
        // start a new segment, 30 and 20 give 50 and are joined.
        if (lastRunes >= kMinSegmentRunes && pieceRunes >= kMinPieceRunes
            && lastRunes + pieceRunes >= kMinJoinedRunes)
            segments.append(piece);
        else
            segments.last() += piece;
    }
    return segments;
}

std::chrono::milliseconds segmentDelay(const QString& segment, bool later)
{
    const QString trimmed = trimText(segment);
    if (trimmed.isEmpty())
        return std::chrono::milliseconds(0);
    // A later segment of 20 code points ending in "。" waits 480 + 360 + 260 = 1100 ms; from 77
    // code points on, a later one reaches the 2200 ms cap.
    qint64 ms = 24 * runeCount(trimmed) + (later ? 360 : 540);
    static const QString sentenceEnds = QStringLiteral("。！？!?~～");
    static const QString clauseEnds = QStringLiteral("，、；：,;:");
    const QChar last = trimmed.back();
    if (sentenceEnds.contains(last))
        ms += 260;
    else if (clauseEnds.contains(last))
        ms += 120;
    return std::chrono::milliseconds(std::clamp<qint64>(ms, 320, 2200));
}

} // namespace korvel::humanized
