#pragma once

// A small, forgiving HTML tokenizer for chat texts: tags, attributes, comments, void
// elements and character references; no implied end tags. Any text gives a tree.

#include "markdown/message_document.h"

namespace korvel {

// Open elements deeper than this are not opened: their start tags (and as many end tags)
// stay in the text as written, so no tree gets deep enough to strain a recursive walk.
inline constexpr int maxHtmlNestingDepth = 64;

// Whether the text holds "\r\n".
bool containsCrLf(QStringView text);

// The root nodes of an HTML fragment. Every "\r\n" is read as "\n"; when the text holds
// none, the nodes' source spans are offsets into it.
QList<HtmlNodePtr> parseHtmlFragment(QStringView text);

// The tree of a text that holds no "\r\n", as parseHtmlFragment gives it, except that text
// nodes inside elements are empty unless a summary element holds them: the shape, spans
// and summaries of a details run without a copy of its body.
QList<HtmlNodePtr> parseHtmlFragmentOutline(QStringView text);

// Code units the tokenizer has copied into text nodes on this thread so far (for tests
// and benchmarks of the work a text costs).
qsizetype htmlTextUnitsCopied();

// The attributes of a start tag, from the text after its name.
HtmlAttributeMap parseHtmlAttributes(QStringView text);

// Whether a lower-case tag name is one of the tags that never have children.
bool isVoidHtmlTag(const QString& tag);

// The text with its character references ("&amp;", "&#65;", "&#x41;", ...) replaced.
QString decodeHtmlEntities(const QString& text);
QString decodeHtmlEntities(QStringView text);

// Writes the text in lower case into buffer (room for text.size()) when it is ASCII;
// false, with the buffer undefined, when it is not.
bool lowerAsciiInto(QStringView text, char16_t* buffer);

// A tag or attribute name in lower case; the names chat markup uses come without a copy.
QString lowerHtmlName(QStringView name);

// A node written back as markup.
QString htmlNodeToMarkup(const HtmlNodePtr& node);

// "&", the double quote, "<" and ">" escaped for a double-quoted attribute value.
QString escapeHtmlAttribute(const QString& value);

// The text without white space (as trimText means it) at either end, in place.
QStringView trimmedTextView(QStringView text);

// ECMAScript white space ("\s"): the trimming set without U+0085.
bool isHtmlSpace(char16_t c);

} // namespace korvel
