#include "markdown/html_tokenizer.h"

#include "utils/text_utils.h"

#include <QHash>

namespace korvel {

bool isHtmlSpace(char16_t c)
{
    return c != 0x85 && isTrimSpace(c);
}

bool isVoidHtmlTag(const QString& tag)
{
    return tag == u"br" || tag == u"hr" || tag == u"img" || tag == u"input"
        || tag == u"iframe" || tag == u"meta" || tag == u"link";
}

// ---- character references -------------------------------------------------------------

namespace {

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
    if (name == u"amp") return u"&"_qs;
    if (name == u"lt") return u"<"_qs;
    if (name == u"gt") return u">"_qs;
    if (name == u"quot") return u"\""_qs;
    if (name == u"apos") return u"'"_qs;
    if (name == u"nbsp") return u" "_qs;
    return std::nullopt;
}

} // namespace

QString decodeHtmlEntities(const QString& text)
{
    const qsizetype amp = text.indexOf(u'&');
    if (amp < 0)
        return text;
    const qsizetype n = text.size();
    const char16_t* s = reinterpret_cast<const char16_t*>(text.constData());
    QString out;
    out.reserve(n);
    out.append(QStringView(text).left(amp));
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

HtmlAttributeMap parseHtmlAttributes(const QString& text)
{
    const qsizetype n = text.size();
    const char16_t* s = reinterpret_cast<const char16_t*>(text.constData());
    QuoteFinder quotes(text);
    QList<HtmlAttributeMap::Entry> entries;
    QHash<QString, qsizetype> indexOf;
    qsizetype p = 0;
    while (p < n) {
        if (!isAttributeNameChar(s[p])) {
            ++p;
            continue;
        }
        qsizetype nameEnd = p;
        while (nameEnd < n && isAttributeNameChar(s[nameEnd]))
            ++nameEnd;
        const QString name = QStringView(s + p, nameEnd - p).toString().toLower();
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
                    value = decodeHtmlEntities(QStringView(s + q + 1, close - q - 1).toString());
                    next = close + 1;
                }
            } else if (q < n && isUnquotedValueChar(s[q])) {
                qsizetype valueEnd = q;
                while (valueEnd < n && isUnquotedValueChar(s[valueEnd]))
                    ++valueEnd;
                value = decodeHtmlEntities(QStringView(s + q, valueEnd - q).toString());
                next = valueEnd;
            }
        }
        const auto known = indexOf.constFind(name);
        if (known != indexOf.constEnd()) {
            entries[*known].second = value;
        } else {
            indexOf.insert(name, entries.size());
            entries.append({name, value});
        }
        p = next;
    }
    return HtmlAttributeMap::fromDistinctEntries(std::move(entries));
}

// ---- tokenizing -----------------------------------------------------------------------

namespace {

// An element whose end tag has not been seen yet.
struct PendingElement {
    QString tag;
    HtmlAttributeMap attributes;
    QList<HtmlNodePtr> children;

    HtmlNodePtr finalize()
    {
        return std::make_shared<const HtmlElementNode>(std::move(tag), std::move(attributes),
                                                       std::move(children));
    }
};

class FragmentBuilder {
public:
    QList<HtmlNodePtr> roots;

    // Source text is gathered into one run until a tag ends it; a start or end tag that is
    // kept as text joins the run.
    void appendText(QStringView text) { textRun_.append(text); }

    void appendNode(HtmlNodePtr node)
    {
        flushText();
        target().append(std::move(node));
    }

    qsizetype depth() const { return stack_.size(); }

    void open(QString tag, HtmlAttributeMap attributes)
    {
        flushText();
        stack_.append({std::move(tag), std::move(attributes), {}});
    }

    // Pops elements until one with the name is closed; with no such element, all of them.
    void close(const QString& name)
    {
        flushText();
        while (!stack_.isEmpty()) {
            PendingElement element = stack_.takeLast();
            const bool found = element.tag == name;
            target().append(element.finalize());
            if (found)
                break;
        }
    }

    bool hasOpenElements() const { return !stack_.isEmpty(); }

    void finish()
    {
        flushText();
        while (!stack_.isEmpty()) {
            HtmlNodePtr node = stack_.takeLast().finalize();
            target().append(std::move(node));
        }
    }

    void flushText()
    {
        if (textRun_.isEmpty())
            return;
        target().append(std::make_shared<const HtmlTextNode>(textRun_));
        textRun_.clear();
    }

private:
    QList<HtmlNodePtr>& target() { return stack_.isEmpty() ? roots : stack_.last().children; }

    QList<PendingElement> stack_;
    QString textRun_;
};

} // namespace

QList<HtmlNodePtr> parseHtmlFragment(const QString& input)
{
    QString text = input;
    text.replace(u"\r\n"_qs, u"\n"_qs);
    const QStringView view(text);
    const qsizetype n = text.size();
    FragmentBuilder builder;
    // Start tags that were kept as text because the nesting was too deep; as many end tags
    // after them are kept as text too, so that they do not close shallower elements.
    qsizetype unopened = 0;
    qsizetype pos = 0;
    while (pos < n) {
        const qsizetype lt = view.indexOf(u'<', pos);
        if (lt < 0) {
            builder.appendText(view.mid(pos));
            break;
        }
        if (lt > pos)
            builder.appendText(view.mid(pos, lt - pos));
        if (view.mid(lt).startsWith(u"<!--")) {
            builder.flushText();
            const qsizetype close = view.indexOf(u"-->", lt + 4);
            if (close < 0)
                break;
            pos = close + 3;
            continue;
        }
        const qsizetype gt = view.indexOf(u'>', lt + 1);
        if (gt < 0) {
            builder.flushText();
            builder.appendText(view.mid(lt));
            break;
        }
        pos = gt + 1;
        const QStringView source = view.mid(lt, gt + 1 - lt);
        QString tagText = trimText(view.mid(lt + 1, gt - lt - 1).toString());
        if (tagText.isEmpty() || tagText.startsWith(u'!')) {
            builder.flushText();
            continue;
        }
        if (tagText.startsWith(u'/')) {
            if (unopened > 0) {
                --unopened;
                builder.appendText(source);
                continue;
            }
            builder.flushText();
            if (builder.hasOpenElements())
                builder.close(trimText(tagText.mid(1)).toLower());
            continue;
        }
        bool selfClosing = false;
        if (tagText.endsWith(u'/')) {
            selfClosing = true;
            tagText.chop(1);
            tagText = trimTextRight(tagText);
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
        QString tag = tagText.left(nameEnd).toLower();
        const bool childless = selfClosing || isVoidHtmlTag(tag);
        if (!childless && (unopened > 0 || builder.depth() >= maxHtmlNestingDepth)) {
            ++unopened;
            builder.appendText(source);
            continue;
        }
        HtmlAttributeMap attributes = parseHtmlAttributes(tagText.mid(nameEnd));
        if (childless) {
            builder.appendNode(
                std::make_shared<const HtmlElementNode>(std::move(tag), std::move(attributes),
                                                        QList<HtmlNodePtr>{}));
        } else {
            builder.open(std::move(tag), std::move(attributes));
        }
    }
    builder.finish();
    return builder.roots;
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

QString htmlNodeToMarkup(const HtmlNodePtr& root)
{
    QString out;
    // Iterative walk, so that a tree built elsewhere may be of any depth.
    struct Frame {
        const HtmlElementNode* element;
        qsizetype next;
    };
    QList<Frame> stack;
    auto visit = [&](const HtmlNodePtr& node) {
        if (const HtmlTextNode* text = asText(node)) {
            out += text->text;
            return;
        }
        const HtmlElementNode* element = asElement(node);
        if (!element)
            return;
        out += u'<' + element->tag;
        for (const auto& [name, value] : element->attributes)
            out += u' ' + name + u"=\""_qs + escapeHtmlAttribute(value) + u'"';
        out += u'>';
        if (isVoidHtmlTag(element->tag) && element->children.isEmpty())
            return;
        stack.append({element, 0});
    };
    visit(root);
    while (!stack.isEmpty()) {
        Frame& frame = stack.last();
        if (frame.next < frame.element->children.size()) {
            const HtmlNodePtr& child = frame.element->children.at(frame.next++);
            visit(child);
            continue;
        }
        out += u"</"_qs + frame.element->tag + u'>';
        stack.removeLast();
    }
    return out;
}

} // namespace korvel
