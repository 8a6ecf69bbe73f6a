#pragma once

// Finds web addresses in free text (support messages, activity submissions). A link
// starts at "http://" or "https://" (any case) and runs until white space (the
// full-width space included), Chinese or full-width punctuation, a full-width closing
// bracket or the end of the text, so "见https://a.test/x，谢谢" finds "https://a.test/x".

#include <QList>
#include <QString>

namespace korvel {

// One piece of a text: a stretch of plain text or a found link.
struct TextPiece {
    QString text;
    bool isLink = false;

    bool operator==(const TextPiece&) const = default;
};

// Whether the character ends a link (white space or the punctuation named above).
bool endsTextLink(char32_t character);

// The text cut into plain and link pieces in order; joined they give the text back
// exactly. Neighbouring plain pieces are merged; an empty text gives no pieces.
QList<TextPiece> splitTextLinks(const QString& text);

// The first link in the text; empty when there is none.
QString firstTextLink(const QString& text);

} // namespace korvel
