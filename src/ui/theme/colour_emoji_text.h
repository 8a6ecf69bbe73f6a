#pragma once

// Plain text whose characters ask for their emoji form with the presentation selector
// U+FE0F (⚠️, ☀️, ❤️). A widget has one font list, the Chinese face ahead of the emoji
// face (which also holds digits, '#' and '*'), so such a character would take the plain
// outline form of the first face that has it. These helpers draw each such character
// from the colour emoji fonts first, at the advance the widget's font measures for it,
// so every size hint, line break and elision computed with the widget's font metrics
// stays what is drawn. Digits, '#' and '*' (keycaps) stay in the text face. Text
// without the selector takes the painter's own path.

#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTextLayout>

class QLabel;
class QPainter;
class QTextDocument;

namespace korvel {

// The colour emoji font families, in the order they are looked for.
const QStringList& colourEmojiFontFamilies();

// Whether `text` holds a character (other than a digit, '#' or '*') followed by the emoji
// presentation selector.
bool asksForColourEmoji(QStringView text);

// The format ranges that draw each character followed by the presentation selector in
// `text` from the colour emoji fonts, sized so that it keeps the advance it has in
// `font`. Empty when the text holds none.
QList<QTextLayout::FormatRange> colourEmojiFormats(QStringView text, const QFont& font);

// Draws `text` in `rect` as QPainter::drawText(rect, flags, text) does (alignment,
// Qt::TextWordWrap, Qt::TextWrapAnywhere, Qt::TextSingleLine, mnemonics, line breaks,
// Qt::TextDontClip), with the painter's font and pen, the characters that ask for their
// emoji form in colour. Never interprets markup.
void drawTextWithColourEmoji(QPainter* painter, const QRectF& rect, int flags, const QString& text);

// Draws one line of `text` with its baseline's start at `baseline`, as
// QPainter::drawText(point, text) does.
void drawTextWithColourEmoji(QPainter* painter, const QPointF& baseline, const QString& text);

// Gives the characters of `document` that ask for their emoji form the colour emoji
// fonts, at the advance they have in the document's default font (as
// colourEmojiFormats). The text itself is unchanged, so a selection copies it with its
// selectors.
void applyColourEmojiFormats(QTextDocument* document);

// A label that shows its text through a text document (text the user can select, rich
// text, a tooltip) draws such characters in colour too: its document takes the formats
// above before each paint that follows a change of its text or font. Once per label;
// the application's style does it for every label it polishes.
void showColourEmojiInDocumentOf(QLabel* label);

} // namespace korvel
