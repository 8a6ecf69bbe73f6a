#pragma once

// A small, forgiving HTML tokenizer for chat texts: tags, attributes, comments, void
// elements and character references; no implied end tags. Any text gives a document.

#include "markdown/message_document.h"

#include <QtCore/qalgorithms.h>

#include <algorithm>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace korvel {

// Elements nest at most this deep, so no tree gets deep enough to strain a recursive walk:
// an element that would open deeper closes the innermost open one and stands beside it.
inline constexpr int maxHtmlNestingDepth = 64;

// The index of the first c at or after from, or -1. The parsers scan many short lines
// and runs; an inline scan of eight code units a step costs no call per scan.
inline qsizetype findChar(QStringView text, char16_t c, qsizetype from = 0)
{
    const qsizetype n = text.size();
    const char16_t* s = text.utf16();
    qsizetype i = std::max<qsizetype>(from, 0);
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i needle = _mm_set1_epi16(short(c));
    for (; i + 8 <= n; i += 8) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(chunk, needle));
        if (mask != 0)
            return i + qCountTrailingZeroBits(quint32(mask)) / 2;
    }
#endif
    for (; i < n; ++i) {
        if (s[i] == c)
            return i;
    }
    return -1;
}

// Whether the text holds "\r\n".
bool containsCrLf(QStringView text);

// An HTML fragment read in one pass and held flat: the nodes in document order, each
// element followed by all the nodes below it. Text nodes are views into the text read
// (no copies), so a document must not outlive that text. Every "\r\n" is read as "\n";
// when the text holds none, the nodes' source spans are offsets into it.
class HtmlDocument {
public:
    struct Node {
        QString tag;                 // elements: lower case
        HtmlAttributeMap attributes; // elements: values with their entities decoded
        QStringView text;            // text nodes: the source run exactly as written
        HtmlSourceSpan source;
        qint32 firstChild = -1;      // elements: the first child, or -1
        qint32 next = -1;            // the next sibling, or -1
        qint32 end = 0;              // one past the last node below this one
        bool element = false;
        bool open = false;           // elements: still open where the text ended
    };

    // outline: text nodes inside elements are empty unless a summary element holds them
    // (the shape, spans and summaries of a details run without reading its body), and the
    // text is read as it is: "\r\n" is not replaced, and the spans are offsets into it.
    explicit HtmlDocument(QStringView text, bool outline = false);
    // The nodes of a tree built elsewhere; text nodes are views into the tree's strings.
    explicit HtmlDocument(const QList<HtmlNodePtr>& roots);
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // The text the nodes' spans are offsets into.
    QStringView text() const { return text_; }
    bool isEmpty() const { return firstRoot_ < 0; }
    qint32 size() const { return qint32(nodes_.size()); }
    // The first root node (its siblings follow through next), or -1.
    qint32 firstRoot() const { return firstRoot_; }
    const Node& operator[](qint32 index) const { return nodes_[size_t(index)]; }

    // The texts of all text nodes below an element, in document order, as written.
    QString textContent(qint32 element) const;
    std::optional<QString> attribute(qint32 element, const QString& name) const;
    // A node written back as markup.
    QString markup(qint32 index) const;

private:
    friend class HtmlDocumentBuilder;

    QString normalized_;
    QStringView text_;
    std::vector<Node> nodes_;
    qint32 firstRoot_ = -1;
};

// The root nodes of an HTML fragment as a tree of shared nodes (tests and diagnostics;
// the message parser reads HtmlDocument). Every "\r\n" is read as "\n"; when the text
// holds none, the nodes' source spans are offsets into it.
QList<HtmlNodePtr> parseHtmlFragment(QStringView text);

// Code units of the source copied into strings while reading HTML on this thread so far:
// text nodes of trees and text taken into inline content (for tests and benchmarks of the
// work a text costs).
qsizetype htmlTextUnitsCopied();
void countHtmlTextUnitsCopied(qsizetype units);
// Code units of text the tokenizer has read on this thread so far (for tests and
// benchmarks of the work a streaming step costs).
qsizetype htmlUnitsTokenized();
// Code units decodeHtmlEntities and decodesToWhiteSpaceOnly have gone over on this thread
// so far (for tests and benchmarks of the work a streaming step costs).
qsizetype htmlUnitsDecoded();

// The attributes of a start tag, from the text after its name.
HtmlAttributeMap parseHtmlAttributes(QStringView text);

// Whether a lower-case tag name is one of the tags that never have children.
bool isVoidHtmlTag(const QString& tag);

// The text with its character references ("&amp;", "&#65;", "&#x41;", ...) replaced.
QString decodeHtmlEntities(const QString& text);
QString decodeHtmlEntities(QStringView text);

// Whether the text decodes to white space only (the trimming set): it is read up to its
// first character that decodes to anything else, so the answer for a text that draws
// something costs its leading white space and references, not its length.
bool decodesToWhiteSpaceOnly(QStringView text);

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
