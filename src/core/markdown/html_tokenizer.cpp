#include "markdown/html_tokenizer.h"

#include "utils/text_utils.h"

#include <QHash>
#include <QVarLengthArray>

#include <algorithm>

namespace korvel {

using namespace Qt::StringLiterals;

bool isHtmlSpace(char16_t c)
{
    return c != 0x85 && isTrimSpace(c);
}

bool isVoidHtmlTag(const QString& tag)
{
    return tag == "br"_L1 || tag == "hr"_L1 || tag == "img"_L1 || tag == "input"_L1
        || tag == "iframe"_L1 || tag == "meta"_L1 || tag == "link"_L1;
}

// ---- character references -------------------------------------------------------------

namespace {

thread_local qsizetype unitsDecoded = 0;

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isHexDigit(char16_t c)
{
    return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

int hexValue(char16_t c)
{
    if (isAsciiDigit(c))
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return c - u'A' + 10;
}

// The character a numeric reference stands for. U+0000, surrogates and values beyond
// U+10FFFF cannot be carried by a valid text and become U+FFFD.
QString characterFor(QStringView digits, int base)
{
    char32_t value = 0;
    bool tooLarge = false;
    for (QChar ch : digits) {
        value = value * base + hexValue(ch.unicode());
        if (value > 0x10FFFF) {
            tooLarge = true;
            break;
        }
    }
    if (tooLarge || value == 0 || (value >= 0xD800 && value <= 0xDFFF))
        return QString(QChar(0xFFFD));
    return QString::fromUcs4(&value, 1);
}

std::optional<QString> namedReference(QStringView name)
{
    if (name == "amp"_L1) return u"&"_qs;
    if (name == "lt"_L1) return u"<"_qs;
    if (name == "gt"_L1) return u">"_qs;
    if (name == "quot"_L1) return u"\""_qs;
    if (name == "apos"_L1) return u"'"_qs;
    if (name == "nbsp"_L1) return u" "_qs;
    return std::nullopt;
}

} // namespace

QString decodeHtmlEntities(const QString& text)
{
    // A text without references is returned as it is, shared.
    return findChar(text, u'&') >= 0 ? decodeHtmlEntities(QStringView(text)) : text;
}

QString decodeHtmlEntities(QStringView text)
{
    unitsDecoded += text.size();
    const qsizetype amp = findChar(text, u'&');
    if (amp < 0)
        return text.toString();
    const qsizetype n = text.size();
    const char16_t* s = reinterpret_cast<const char16_t*>(text.data());
    QString out;
    out.reserve(n);
    out.append(text.left(amp));
    qsizetype i = amp;
    while (i < n) {
        if (s[i] != u'&') {
            out.append(QChar(s[i]));
            ++i;
            continue;
        }
        // A reference is "&", then "#" with decimal or "#x" with hexadecimal digits, or a
        // name of ASCII letters, then ";". The digit run after "#" may hold hexadecimal
        // letters; such a reference is matched but is no decimal number.
        qsizetype j = i + 1;
        qsizetype end = -1; // index of the ";" when the reference matches
        std::optional<QString> replacement;
        if (j < n && s[j] == u'#') {
            qsizetype k = j + 1;
            const bool hex = k < n && s[k] == u'x';
            qsizetype digitsStart = hex ? k + 1 : k;
            qsizetype m = digitsStart;
            while (m < n && isHexDigit(s[m]))
                ++m;
            if (m > digitsStart && m < n && s[m] == u';') {
                end = m;
                const QStringView digits(s + digitsStart, m - digitsStart);
                bool decimal = true;
                for (QChar c : digits)
                    decimal = decimal && isAsciiDigit(c.unicode());
                if (hex)
                    replacement = characterFor(digits, 16);
                else if (decimal)
                    replacement = characterFor(digits, 10);
            }
        } else {
            qsizetype m = j;
            while (m < n && isAsciiLetter(s[m]))
                ++m;
            if (m > j && m < n && s[m] == u';') {
                end = m;
                replacement = namedReference(QStringView(s + j, m - j));
            }
        }
        if (end < 0) {
            out.append(u'&');
            ++i;
        } else {
            if (replacement)
                out.append(*replacement);
            else
                out.append(QStringView(s + i, end + 1 - i));
            i = end + 1;
        }
    }
    return out;
}

bool decodesToWhiteSpaceOnly(QStringView text)
{
    // Read as decodeHtmlEntities reads: only "&nbsp;" and numeric references name white
    // space; any other reference, and a "&" that starts none, stays or decodes to
    // something drawn.
    const qsizetype n = text.size();
    const char16_t* s = reinterpret_cast<const char16_t*>(text.data());
    qsizetype i = 0;
    const auto blank = [&] {
        while (i < n) {
            if (isTrimSpace(s[i])) {
                ++i;
                continue;
            }
            if (s[i] != u'&')
                return false;
            if (QStringView(s + i, n - i).startsWith(u"&nbsp;")) {
                i += 6;
                continue;
            }
            if (i + 1 >= n || s[i + 1] != u'#')
                return false;
            const bool hex = i + 2 < n && s[i + 2] == u'x';
            const qsizetype digitsStart = i + (hex ? 3 : 2);
            qsizetype m = digitsStart;
            char32_t value = 0;
            for (; m < n && isHexDigit(s[m]); ++m) {
                // A letter in a decimal run keeps the reference as it is; a value beyond
                // U+10FFFF becomes U+FFFD, and so does the rest of such a run.
                if (!hex && !isAsciiDigit(s[m]))
                    return false;
                value = value * (hex ? 16 : 10) + hexValue(s[m]);
                if (value > 0x10FFFF)
                    return false;
            }
            if (m == digitsStart || m >= n || s[m] != u';')
                return false;
            // U+0000 and surrogates become U+FFFD; nothing past U+FFFF is white space.
            if (value == 0 || value > 0xFFFF || (value >= 0xD800 && value <= 0xDFFF)
                || !isTrimSpace(char16_t(value)))
                return false;
            i = m + 1;
        }
        return true;
    };
    const bool result = blank();
    unitsDecoded += std::min(i + 1, n);
    return result;
}

// ---- names ----------------------------------------------------------------------------

namespace {

// The tag and attribute names chat markup uses, as shared constants: a name read from the
// text that is one of them (in any ASCII case) costs no allocation.
const QString* knownName(QStringView lower)
{
    static const QString names[] = {
        u"a"_qs, u"b"_qs, u"i"_qs, u"p"_qs, u"q"_qs, u"s"_qs, u"u"_qs,
        u"br"_qs, u"dd"_qs, u"dl"_qs, u"dt"_qs, u"em"_qs, u"h1"_qs, u"h2"_qs, u"h3"_qs,
        u"h4"_qs, u"h5"_qs, u"h6"_qs, u"hr"_qs, u"id"_qs, u"li"_qs, u"ol"_qs, u"td"_qs,
        u"th"_qs, u"tr"_qs, u"tt"_qs, u"ul"_qs,
        u"alt"_qs, u"del"_qs, u"div"_qs, u"img"_qs, u"ins"_qs, u"kbd"_qs, u"max"_qs,
        u"min"_qs, u"nav"_qs, u"pre"_qs, u"src"_qs, u"sub"_qs, u"sup"_qs,
        u"abbr"_qs, u"cite"_qs, u"code"_qs, u"form"_qs, u"href"_qs, u"link"_qs, u"main"_qs,
        u"mark"_qs, u"meta"_qs, u"name"_qs, u"open"_qs, u"samp"_qs, u"size"_qs, u"span"_qs,
        u"type"_qs,
        u"align"_qs, u"aside"_qs, u"class"_qs, u"color"_qs, u"input"_qs, u"label"_qs,
        u"meter"_qs, u"small"_qs, u"style"_qs, u"table"_qs, u"tbody"_qs, u"tfoot"_qs,
        u"thead"_qs, u"title"_qs, u"value"_qs, u"width"_qs,
        u"button"_qs, u"figure"_qs, u"footer"_qs, u"header"_qs, u"height"_qs, u"iframe"_qs,
        u"legend"_qs, u"option"_qs, u"script"_qs, u"select"_qs, u"strike"_qs, u"strong"_qs,
        u"target"_qs,
        u"address"_qs, u"article"_qs, u"caption"_qs, u"checked"_qs, u"colspan"_qs,
        u"details"_qs, u"rowspan"_qs, u"section"_qs, u"summary"_qs,
        u"disabled"_qs, u"fieldset"_qs, u"optgroup"_qs, u"progress"_qs, u"selected"_qs,
        u"textarea"_qs,
        u"blockquote"_qs, u"figcaption"_qs,
        u"placeholder"_qs,
    };
    // Names by length and first letter: a lookup compares one to three names.
    constexpr qsizetype longest = 11;
    struct Index {
        QVarLengthArray<const QString*, 3> buckets[longest + 1][26];
    };
    static const Index index = [] {
        Index out;
        for (const QString& name : names)
            out.buckets[name.size()][name.at(0).unicode() - u'a'].append(&name);
        return out;
    }();
    if (lower.isEmpty() || lower.size() > longest)
        return nullptr;
    const char16_t first = lower.at(0).unicode();
    if (first < u'a' || first > u'z')
        return nullptr;
    for (const QString* name : index.buckets[lower.size()][first - u'a']) {
        if (QStringView(*name) == lower)
            return name;
    }
    return nullptr;
}

} // namespace

bool lowerAsciiInto(QStringView text, char16_t* buffer)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x80)
            return false;
        buffer[i] = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    }
    return true;
}

QString lowerHtmlName(QStringView name)
{
    constexpr qsizetype longest = 16;
    char16_t buffer[longest];
    if (name.size() <= longest && lowerAsciiInto(name, buffer)) {
        const QStringView lower(buffer, name.size());
        if (const QString* known = knownName(lower))
            return *known;
        return lower.toString();
    }
    return name.toString().toLower();
}

// ---- attributes -----------------------------------------------------------------------

namespace {

bool isAttributeNameChar(char16_t c)
{
    return !isHtmlSpace(c) && c != u'=' && c != u'/' && c != u'>';
}

bool isUnquotedValueChar(char16_t c)
{
    return !isHtmlSpace(c) && c != u'"' && c != u'\'' && c != u'>' && c != u'/';
}

// Finds a quote character at or after a position. Remembers where a search found none so
// that a run of unclosed quotes costs one scan, not one per quote.
class QuoteFinder {
public:
    explicit QuoteFinder(QStringView text) : text_(text) {}

    qsizetype find(char16_t quote, qsizetype from)
    {
        qsizetype& missingFrom = quote == u'"' ? missingDouble_ : missingSingle_;
        if (missingFrom >= 0 && from >= missingFrom)
            return -1;
        const qsizetype at = text_.indexOf(QChar(quote), from);
        if (at < 0)
            missingFrom = from;
        return at;
    }

private:
    QStringView text_;
    qsizetype missingDouble_ = -1;
    qsizetype missingSingle_ = -1;
};

} // namespace

HtmlAttributeMap parseHtmlAttributes(QStringView text)
{
    const qsizetype n = text.size();
    const char16_t* s = reinterpret_cast<const char16_t*>(text.data());
    QuoteFinder quotes(text);
    QList<HtmlAttributeMap::Entry> entries;
    // A tag has few attributes, found by a look along the list; a hostile tag with many
    // gets an index once the list is long.
    constexpr qsizetype indexFrom = 16;
    QHash<QString, qsizetype> indexOf;
    auto find = [&](const QString& name) -> qsizetype {
        if (entries.size() < indexFrom) {
            for (qsizetype k = 0; k < entries.size(); ++k) {
                if (entries[k].first == name)
                    return k;
            }
            return -1;
        }
        if (indexOf.isEmpty()) {
            for (qsizetype k = 0; k < entries.size(); ++k)
                indexOf.insert(entries[k].first, k);
        }
        return indexOf.value(name, -1);
    };
    qsizetype p = 0;
    while (p < n) {
        if (!isAttributeNameChar(s[p])) {
            ++p;
            continue;
        }
        qsizetype nameEnd = p;
        while (nameEnd < n && isAttributeNameChar(s[nameEnd]))
            ++nameEnd;
        QString name = lowerHtmlName(QStringView(s + p, nameEnd - p));
        QString value;
        qsizetype next = nameEnd;
        // Optional "= value": blanks around "=", then a double-quoted, single-quoted or
        // unquoted value. When no value form fits, the name stands alone.
        qsizetype q = nameEnd;
        while (q < n && isHtmlSpace(s[q]))
            ++q;
        if (q < n && s[q] == u'=') {
            ++q;
            while (q < n && isHtmlSpace(s[q]))
                ++q;
            if (q < n && (s[q] == u'"' || s[q] == u'\'')) {
                const qsizetype close = quotes.find(s[q], q + 1);
                if (close >= 0) {
                    value = decodeHtmlEntities(QStringView(s + q + 1, close - q - 1));
                    next = close + 1;
                }
            } else if (q < n && isUnquotedValueChar(s[q])) {
                qsizetype valueEnd = q;
                while (valueEnd < n && isUnquotedValueChar(s[valueEnd]))
                    ++valueEnd;
                value = decodeHtmlEntities(QStringView(s + q, valueEnd - q));
                next = valueEnd;
            }
        }
        const qsizetype known = find(name);
        if (known >= 0) {
            entries[known].second = std::move(value);
        } else {
            if (!indexOf.isEmpty())
                indexOf.insert(name, entries.size());
            entries.append({std::move(name), std::move(value)});
        }
        p = next;
    }
    return HtmlAttributeMap::fromDistinctEntries(std::move(entries));
}

// ---- tokenizing -----------------------------------------------------------------------

QStringView trimmedTextView(QStringView s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && isTrimSpace(s[b].unicode()))
        ++b;
    while (e > b && isTrimSpace(s[e - 1].unicode()))
        --e;
    return s.sliced(b, e - b);
}

namespace {

thread_local qsizetype textUnitsCopied = 0;
thread_local qsizetype unitsTokenized = 0;

// Whether a start tag's source is what writing the element back gives, compared piece
// by piece without writing it.
bool writtenAsStartTag(QStringView source, const QString& tag, const HtmlAttributeMap& attributes)
{
    qsizetype p = 0;
    auto take = [&](QStringView piece) {
        if (source.size() - p < piece.size() || source.sliced(p, piece.size()) != piece)
            return false;
        p += piece.size();
        return true;
    };
    auto takeEscaped = [&](const QString& value) {
        for (QChar c : value) {
            bool ok = false;
            switch (c.unicode()) {
            case u'&': ok = take(u"&amp;"); break;
            case u'"': ok = take(u"&quot;"); break;
            case u'<': ok = take(u"&lt;"); break;
            case u'>': ok = take(u"&gt;"); break;
            default: ok = p < source.size() && source[p++] == c;
            }
            if (!ok)
                return false;
        }
        return true;
    };
    if (!take(u"<") || !take(tag))
        return false;
    for (const auto& [name, value] : attributes) {
        if (!take(u" ") || !take(name) || !take(u"=\"") || !takeEscaped(value) || !take(u"\""))
            return false;
    }
    return take(u">") && p == source.size();
}

} // namespace

// Builds an HtmlDocument from the tokenizer's events: an explicit stack of the open
// elements, each linked into its parent when its start tag is read.
class HtmlDocumentBuilder {
public:
    // outline: text inside elements is kept only inside summary elements.
    HtmlDocumentBuilder(HtmlDocument& document, bool outline)
        : doc_(document), text_(document.text_), outline_(outline)
    {
    }

    // Source text is gathered into one run until a tag ends it; a tag left unfinished at
    // the end joins the run. The pieces of a run are adjacent in the source.
    void appendText(qsizetype from, qsizetype to)
    {
        if (from >= to)
            return;
        if (runStart_ >= 0 && runEnd_ != from)
            flushText();
        if (runStart_ < 0)
            runStart_ = from;
        runEnd_ = to;
    }

    // A void or self-closing element.
    void appendElement(QString tag, HtmlAttributeMap attributes, qsizetype start, qsizetype end,
                       bool asWritten)
    {
        flushText();
        const qint32 index = link(true);
        HtmlDocument::Node& node = doc_.nodes_[index];
        node.tag = std::move(tag);
        node.attributes = std::move(attributes);
        node.source = {start, end, asWritten};
        complete(index);
    }

    qsizetype depth() const { return stack_.size(); }
    bool hasOpenElements() const { return !stack_.isEmpty(); }

    // Closes the innermost open element where the next one starts (at `at`), without an
    // end tag.
    void closeInnermost(qsizetype at)
    {
        flushText();
        if (!stack_.isEmpty())
            finalize(pop(), at, false);
    }

    // start: the "<" of the start tag; contentStart: just after its ">".
    void open(QString tag, HtmlAttributeMap attributes, qsizetype start, qsizetype contentStart,
              bool startAsWritten)
    {
        flushText();
        if (tag == "summary"_L1)
            ++openSummaries_;
        const qint32 index = link(true);
        HtmlDocument::Node& node = doc_.nodes_[index];
        node.tag = std::move(tag);
        node.attributes = std::move(attributes);
        node.source.start = start;
        stack_.append({index, -1, contentStart, startAsWritten});
    }

    // Pops elements until one with the name is closed; with no such element, all of them.
    // The end tag spans endStart..endEnd; endAsWritten: it reads exactly "</name>".
    void close(const QString& name, qsizetype endStart, qsizetype endEnd, bool endAsWritten)
    {
        flushText();
        while (!stack_.isEmpty()) {
            const Open element = pop();
            const bool found = doc_.nodes_[element.index].tag == name;
            const bool adjacent = element.next == endStart;
            finalize(element, found ? endEnd : endStart,
                     found && element.verbatim && endAsWritten && adjacent);
            if (found)
                break;
        }
    }

    void finish()
    {
        flushText();
        while (!stack_.isEmpty()) {
            const Open element = pop();
            doc_.nodes_[element.index].open = true;
            finalize(element, text_.size(), false);
        }
    }

    void flushText()
    {
        if (runStart_ < 0)
            return;
        const bool keep = !outline_ || stack_.isEmpty() || openSummaries_ > 0;
        const qint32 index = link(false);
        HtmlDocument::Node& node = doc_.nodes_[index];
        if (keep)
            node.text = text_.sliced(runStart_, runEnd_ - runStart_);
        node.source = {runStart_, runEnd_, true};
        runStart_ = -1;
        runEnd_ = -1;
        complete(index);
    }

private:
    struct Open {
        qint32 index = -1;
        qint32 lastChild = -1;
        qsizetype next = 0;    // where the next child starts when nothing is dropped between
        bool verbatim = false; // start tag as written back, children verbatim and adjacent
    };

    // Appends a node as the last child of the innermost open element (or as a root).
    qint32 link(bool element)
    {
        const qint32 index = qint32(doc_.nodes_.size());
        doc_.nodes_.emplace_back();
        doc_.nodes_.back().element = element;
        qint32& previous = stack_.isEmpty() ? lastRoot_ : stack_.last().lastChild;
        if (previous >= 0)
            doc_.nodes_[previous].next = index;
        else if (stack_.isEmpty())
            doc_.firstRoot_ = index;
        else
            doc_.nodes_[stack_.last().index].firstChild = index;
        previous = index;
        return index;
    }

    Open pop()
    {
        const Open element = stack_.last();
        stack_.removeLast();
        if (doc_.nodes_[element.index].tag == "summary"_L1)
            --openSummaries_;
        return element;
    }

    void finalize(const Open& element, qsizetype end, bool verbatim)
    {
        HtmlDocument::Node& node = doc_.nodes_[element.index];
        node.source.end = end;
        node.source.verbatim = verbatim;
        complete(element.index);
    }

    // A node whose span is known: its parent's verbatim state takes it into account.
    void complete(qint32 index)
    {
        HtmlDocument::Node& node = doc_.nodes_[index];
        node.end = qint32(doc_.nodes_.size());
        if (stack_.isEmpty())
            return;
        Open& parent = stack_.last();
        parent.verbatim = parent.verbatim && node.source.verbatim && node.source.start == parent.next;
        parent.next = node.source.end;
    }

    HtmlDocument& doc_;
    QStringView text_;
    bool outline_ = false;
    int openSummaries_ = 0;
    QVarLengthArray<Open, 16> stack_;
    qint32 lastRoot_ = -1;
    qsizetype runStart_ = -1;
    qsizetype runEnd_ = -1;
};

namespace {

// Tokenizes the document's text, which holds no "\r\n"; the nodes' spans are offsets
// into it.
void tokenize(HtmlDocument& document, bool outline)
{
    const QStringView view = document.text();
    const qsizetype n = view.size();
    unitsTokenized += n;
    HtmlDocumentBuilder builder(document, outline);
    qsizetype pos = 0;
    while (pos < n) {
        // Plain loops: the runs between tags are short, shorter than a library search
        // takes to set up.
        qsizetype lt = pos;
        while (lt < n && view[lt] != u'<')
            ++lt;
        if (lt == n) {
            builder.appendText(pos, n);
            break;
        }
        builder.appendText(pos, lt);
        if (view.sliced(lt).startsWith(u"<!--")) {
            builder.flushText();
            const qsizetype close = view.indexOf(u"-->", lt + 4);
            if (close < 0)
                break;
            pos = close + 3;
            continue;
        }
        qsizetype gt = lt + 1;
        while (gt < n && view[gt] != u'>')
            ++gt;
        if (gt == n) {
            builder.flushText();
            builder.appendText(lt, n);
            break;
        }
        pos = gt + 1;
        QStringView tagText = trimmedTextView(view.sliced(lt + 1, gt - lt - 1));
        if (tagText.isEmpty() || tagText.startsWith(u'!')) {
            builder.flushText();
            continue;
        }
        if (tagText.startsWith(u'/')) {
            builder.flushText();
            if (builder.hasOpenElements()) {
                const QString name = lowerHtmlName(trimmedTextView(tagText.sliced(1)));
                const bool asWritten = gt + 1 - lt == name.size() + 3
                    && view.sliced(lt + 2, name.size()) == name;
                builder.close(name, lt, gt + 1, asWritten);
            }
            continue;
        }
        bool selfClosing = false;
        if (tagText.endsWith(u'/')) {
            selfClosing = true;
            tagText.chop(1);
            while (!tagText.isEmpty() && isTrimSpace(tagText.back().unicode()))
                tagText.chop(1);
        }
        qsizetype nameEnd = 0;
        while (nameEnd < tagText.size()) {
            const char16_t c = tagText.at(nameEnd).unicode();
            if (isHtmlSpace(c) || c == u'/' || c == u'>')
                break;
            ++nameEnd;
        }
        if (nameEnd == 0) { // cannot happen after trimming; kept for safety
            builder.flushText();
            continue;
        }
        QString tag = lowerHtmlName(tagText.first(nameEnd));
        const bool childless = selfClosing || isVoidHtmlTag(tag);
        // At the bound an element goes no deeper: it takes the innermost open element's
        // place, beside it. The open elements are then all the state the text after a tag
        // is read in, so a streaming text that reopens them reads on as a whole read does.
        if (!childless && builder.depth() >= maxHtmlNestingDepth)
            builder.closeInnermost(lt);
        HtmlAttributeMap attributes = parseHtmlAttributes(tagText.sliced(nameEnd));
        // A self-closing tag is never written back as it was written.
        const bool asWritten =
            !selfClosing && writtenAsStartTag(view.sliced(lt, gt + 1 - lt), tag, attributes);
        if (childless)
            builder.appendElement(std::move(tag), std::move(attributes), lt, gt + 1, asWritten);
        else
            builder.open(std::move(tag), std::move(attributes), lt, gt + 1, asWritten);
    }
    builder.finish();
}

// The tree of the nodes of a sibling chain (depth is capped by the tokenizer).
QList<HtmlNodePtr> treeOf(const HtmlDocument& document, qint32 first)
{
    QList<HtmlNodePtr> out;
    for (qint32 i = first; i >= 0; i = document[i].next) {
        const HtmlDocument::Node& node = document[i];
        std::shared_ptr<HtmlNode> made;
        if (node.element) {
            made = std::make_shared<HtmlElementNode>(node.tag, node.attributes,
                                                     treeOf(document, node.firstChild));
        } else {
            textUnitsCopied += node.text.size();
            made = std::make_shared<HtmlTextNode>(node.text.toString());
        }
        made->source = node.source;
        out.append(std::move(made));
    }
    return out;
}

} // namespace

HtmlDocument::HtmlDocument(QStringView text, bool outline)
{
    if (!outline && containsCrLf(text)) {
        normalized_ = text.toString();
        normalized_.replace(u"\r\n"_qs, u"\n"_qs);
        text_ = normalized_;
    } else {
        text_ = text;
    }
    nodes_.reserve(size_t(text_.size() / 24 + 4));
    tokenize(*this, outline);
}

HtmlDocument::HtmlDocument(const QList<HtmlNodePtr>& roots)
{
    // Iterative, so that a tree built elsewhere may be of any depth.
    struct Frame {
        const QList<HtmlNodePtr>* list;
        qsizetype next;
        qint32 parent;
        qint32 last;
    };
    QList<Frame> stack{{&roots, 0, -1, -1}};
    while (!stack.isEmpty()) {
        Frame& frame = stack.last();
        if (frame.next >= frame.list->size()) {
            if (frame.parent >= 0)
                nodes_[frame.parent].end = qint32(nodes_.size());
            stack.removeLast();
            continue;
        }
        const HtmlNodePtr& child = frame.list->at(frame.next++);
        const HtmlElementNode* element = asElement(child);
        const HtmlTextNode* text = asText(child);
        if (!element && !text)
            continue;
        const qint32 index = qint32(nodes_.size());
        nodes_.emplace_back();
        Node& node = nodes_.back();
        node.element = element != nullptr;
        node.source = child->source;
        node.end = index + 1;
        if (frame.last >= 0)
            nodes_[frame.last].next = index;
        else if (frame.parent >= 0)
            nodes_[frame.parent].firstChild = index;
        else
            firstRoot_ = index;
        frame.last = index;
        if (text) {
            node.text = text->text;
            continue;
        }
        node.tag = element->tag;
        node.attributes = element->attributes;
        stack.append({&element->children, 0, index, -1});
    }
}

QString HtmlDocument::textContent(qint32 element) const
{
    QString out;
    const qint32 end = nodes_[element].end;
    for (qint32 i = element + 1; i < end; ++i) {
        if (!nodes_[i].element)
            out += nodes_[i].text;
    }
    return out;
}

std::optional<QString> HtmlDocument::attribute(qint32 element, const QString& name) const
{
    return nodes_[element].attributes.value(name);
}

bool containsCrLf(QStringView text)
{
    for (qsizetype r = findChar(text, u'\r'); r >= 0; r = findChar(text, u'\r', r + 1)) {
        if (r + 1 < text.size() && text[r + 1] == u'\n')
            return true;
    }
    return false;
}

QList<HtmlNodePtr> parseHtmlFragment(QStringView text)
{
    const HtmlDocument document(text);
    return treeOf(document, document.firstRoot());
}

qsizetype htmlUnitsTokenized()
{
    return unitsTokenized;
}

qsizetype htmlUnitsDecoded()
{
    return unitsDecoded;
}

qsizetype htmlTextUnitsCopied()
{
    return textUnitsCopied;
}

void countHtmlTextUnitsCopied(qsizetype units)
{
    textUnitsCopied += units;
}

// ---- writing back ---------------------------------------------------------------------

QString escapeHtmlAttribute(const QString& value)
{
    QString out = value;
    out.replace(u'&', u"&amp;"_qs);
    out.replace(u'"', u"&quot;"_qs);
    out.replace(u'<', u"&lt;"_qs);
    out.replace(u'>', u"&gt;"_qs);
    return out;
}

QString HtmlDocument::markup(qint32 index) const
{
    QString out;
    const Node& root = nodes_[index];
    if (!root.element)
        return root.text.toString();
    // Iterative walk, so that a tree built elsewhere may be of any depth: the nodes below
    // an element come right after it, and an element's end tag is written once the walk
    // has passed its last descendant.
    QVarLengthArray<qint32, 16> open;
    const auto closeUpTo = [&](qint32 i) {
        while (!open.isEmpty() && nodes_[open.last()].end <= i) {
            out += u"</"_qs + nodes_[open.last()].tag + u'>';
            open.removeLast();
        }
    };
    for (qint32 i = index; i < root.end; ++i) {
        closeUpTo(i);
        const Node& node = nodes_[i];
        if (!node.element) {
            out += node.text;
            continue;
        }
        out += u'<' + node.tag;
        for (const auto& [name, value] : node.attributes)
            out += u' ' + name + u"=\""_qs + escapeHtmlAttribute(value) + u'"';
        out += u'>';
        if (!(isVoidHtmlTag(node.tag) && node.firstChild < 0))
            open.append(i);
    }
    closeUpTo(root.end);
    return out;
}

QString htmlNodeToMarkup(const HtmlNodePtr& root)
{
    const HtmlDocument document(QList<HtmlNodePtr>{root});
    return document.isEmpty() ? QString() : document.markup(document.firstRoot());
}

} // namespace korvel
