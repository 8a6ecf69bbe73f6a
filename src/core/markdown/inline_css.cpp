/*
 * Turns the style text of an HTML element into typed values: colours, lengths, boxes, alignment
 * and font settings. parseHtmlStyle picks the relevant attributes, and readStyle splits the style
 * text into one view per known property, then hands each view to a small reader for its kind of
 * value. The same readers serve the tryParse functions. A value that does not read gives an empty
 * optional, so one bad declaration leaves the others standing. Views point into the caller's
 * strings, and the only state kept between calls is a small cache per thread.
 */
#include "markdown/inline_css.h"

#include "markdown/html_tokenizer.h"
#include "utils/text_utils.h"


#include <cmath>

namespace korvel {

namespace {

// A value trimmed and in lower case. Short ASCII values (nearly all of them) are lowered
// into a buffer of their own; others go through QString's full case mapping.
class LowerValue {
public:
    explicit LowerValue(QStringView text)
    {
        const QStringView t = trimmedTextView(text);
        // The size test must come first: lowerAsciiInto writes up to t.size() units and does not
        // know how large buffer_ is.
        if (t.size() <= bufferSize && lowerAsciiInto(t, buffer_)) {
            view_ = QStringView(buffer_, t.size());
            return;
        }
        // Reached for text longer than the buffer or with a non-ASCII character. The lowered
        // string is a member because view_ points into it.
        owned_ = t.toString().toLower();
        view_ = owned_;
    }
    // view_ may point into this object's own buffer_; a copied view would still point at the
    // buffer of the source object.
    LowerValue(const LowerValue&) = delete;
    LowerValue& operator=(const LowerValue&) = delete;

    QStringView view() const { return view_; }

private:
    static constexpr qsizetype bufferSize = 96;
    char16_t buffer_[bufferSize];
    QString owned_;
    QStringView view_;
};

// An absent text becomes an empty view, which the readers answer with an empty optional, so they
// need no separate case for it. The view is valid only while the optional's string lives.
QStringView viewOf(const std::optional<QString>& text)
{
    return text ? QStringView(*text) : QStringView();
}

// Calls f with each part of a text split at runs of white space (empty parts left out);
// stops when f returns true.
template <typename F>
void forEachSpacePart(QStringView text, F&& f)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && isHtmlSpace(text.at(i).unicode()))
            ++i;
        const qsizetype start = i;
        while (i < n && !isHtmlSpace(text.at(i).unicode()))
            ++i;
        // The part is empty only when the text ends in white space: " 1px  2px " gives "1px" and
        // "2px", then a last empty run that is left out.
        if (i > start && f(text.sliced(start, i - start)))
            return;
    }
}

// A decimal number with an optional sign, fraction and exponent ("12", "-1.5", ".5",
// "3e2"). Infinite or NaN results (a huge exponent) do not read.
std::optional<double> readDecimal(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    qsizetype digits = 0;
    while (i < n && isAsciiDigit(text[i].unicode()))
        ++i, ++digits;
    if (i < n && text[i] == u'.') {
        ++i;
        while (i < n && isAsciiDigit(text[i].unicode()))
            ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" read, while "+",
    // "." and "e3" do not.
    if (digits == 0)
        return std::nullopt;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        if (i < n && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        qsizetype exponentDigits = 0;
        while (i < n && isAsciiDigit(text[i].unicode()))
            ++i, ++exponentDigits;
        // An exponent mark needs at least one digit after it: "3e" and "3e+" are rejected instead
        // of being read as 3.
        if (exponentDigits == 0)
            return std::nullopt;
    }
    // The whole text must be used up, so "12px" or "50%" is not taken for its leading number.
    if (i != n)
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Matches the whole name and is case-sensitive; cssColor passes it lowered, trimmed text.
std::optional<QColor> namedColor(QStringView name)
{
    // The shades are this table's own and not the CSS keyword values: "red" gives #f44336, where
    // CSS has #ff0000. The top byte is alpha, so "transparent" is the one entry with alpha 0.
    static constexpr struct {
        const char16_t* name;
        QRgb rgba;
    } colors[] = {
        {u"black", 0xFF000000}, {u"white", 0xFFFFFFFF}, {u"transparent", 0x00000000},
        {u"red", 0xFFF44336},   {u"green", 0xFF4CAF50}, {u"blue", 0xFF2196F3},
        {u"yellow", 0xFFFFEB3B}, {u"orange", 0xFFFF9800}, {u"purple", 0xFF9C27B0},
        {u"pink", 0xFFE91E63},  {u"brown", 0xFF795548}, {u"cyan", 0xFF00BCD4},
        {u"teal", 0xFF009688},  {u"indigo", 0xFF3F51B5}, {u"gray", 0xFF9E9E9E},
        {u"grey", 0xFF9E9E9E},
    };
    for (const auto& color : colors) {
        if (name == QStringView(color.name))
            return QColor::fromRgba(color.rgba);
    }
    return std::nullopt;
}

// Expects a digit or a lower-case a to f, which hexColor checks beforehand: 'a' gives 10 and 'f'
// gives 15.
int hexDigitValue(char16_t c)
{
    return isAsciiDigit(c) ? c - u'0' : c - u'a' + 10;
}

// Expects 3, 6 or 8 digits; cssColor checks the count before calling.
std::optional<QColor> hexColor(QStringView digits)
{
    for (QChar c : digits) {
        const char16_t u = c.unicode();
        if (!isAsciiDigit(u) && !(u >= u'a' && u <= u'f'))
            return std::nullopt; // the text is lower-cased already
    }
    // "#rgb" doubles each digit and "#rrggbb" is opaque; "#aarrggbb" is read as written.
    quint32 value = digits.size() == 8 ? 0 : 0xFF;
    // The starting 0xFF is pushed up into the alpha byte as digits come in. "f80" goes 0xFF,
    // 0xFFFF, 0xFFFF88, 0xFFFF8800. With eight digits the value starts at 0, and the first two
    // digits fill the alpha byte themselves.
    for (QChar c : digits) {
        const quint32 digit = quint32(hexDigitValue(c.unicode()));
        value = digits.size() == 3 ? (value << 8) | (digit << 4) | digit : (value << 4) | digit;
    }
    return QColor::fromRgba(QRgb(value));
}

// The first "rgb(" or "rgba(" with a non-empty argument text and its ")", anywhere.
std::optional<QStringView> colorFunctionArguments(QStringView text)
{
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(u"rgb", from);
        if (at < 0)
            return std::nullopt;
        // Steps over the "a" only when "(" follows it, so open lands on the bracket for both
        // spellings. If something else stands there, the search goes on behind this match.
        qsizetype open = at + 3;
        if (open < text.size() && text[open] == u'a' && open + 1 < text.size()
            && text[open + 1] == u'(')
            ++open;
        if (open < text.size() && text[open] == u'(') {
            const qsizetype close = text.indexOf(u')', open + 1);
            if (close < 0)
                return std::nullopt; // no later candidate can close either
            if (close > open + 1)
                return text.mid(open + 1, close - open - 1);
        }
        // Reached when no bracket follows or the brackets are empty; "rgb() rgb(1,2,3)" therefore
        // still yields "1,2,3". Moving on by one keeps the loop advancing.
        from = at + 1;
    }
}

std::optional<QColor> functionColor(QStringView arguments)
{
    // The first four non-empty parts between commas (a fifth and later are not read).
    QStringView parts[4];
    qsizetype count = 0;
    qsizetype start = 0;
    // start may equal the size, after a trailing comma; the last slice is then empty and skipped.
    // Without a further comma, start becomes size + 1 and ends the loop. Since empty parts take no
    // slot, "1,,2,3" reads as 1, 2, 3.
    while (count < 4 && start <= arguments.size()) {
        qsizetype comma = arguments.indexOf(u',', start);
        if (comma < 0)
            comma = arguments.size();
        const QStringView part = trimmedTextView(arguments.sliced(start, comma - start));
        if (!part.isEmpty())
            parts[count++] = part;
        start = comma + 1;
    }
    if (count < 3)
        return std::nullopt;
    int channels[3];
    for (int i = 0; i < 3; ++i) {
        const std::optional<double> value = readDecimal(parts[i]);
        if (!value)
            return std::nullopt;
        // Rounded, then limited to the byte range: "127.5" gives 128, "300" gives 255 and "-4"
        // gives 0. Clamping before the cast also keeps a huge double from overflowing int.
        channels[i] = int(std::clamp(std::round(*value), 0.0, 255.0));
    }
    double alpha = 1;
    if (count > 3) {
        // Unlike a channel, an alpha that does not read does not reject the colour; it stays
        // opaque.
        if (const std::optional<double> value = readDecimal(parts[3]))
            alpha = std::clamp(*value, 0.0, 1.0);
    }
    QColor color = QColor::fromRgb(channels[0], channels[1], channels[2]);
    color.setAlphaF(float(alpha));
    return color;
}

// Sizes that cannot be negative: a negative length is dropped.
std::optional<double> nonNegative(std::optional<double> value)
{
    if (!value || *value < 0)
        return std::nullopt;
    // -0.0 is not less than 0, so it passes the test above; adding 0.0 turns it into plain zero.
    return *value + 0.0; // no "-0"
}

std::optional<double> cssLength(QStringView text);

// The first four readable lengths of a shorthand value, negative ones counted as 0.
struct Shorthand {
    // Only the first count entries are meaningful; the rest stay 0.
    double values[4] = {};
    int count = 0;
};

Shorthand shorthandLengths(QStringView text)
{
    Shorthand out;
    forEachSpacePart(trimmedTextView(text), [&](QStringView part) {
        // A part that does not read takes no slot. std::max hands back -0.0 when given -0.0 and
        // 0.0, because neither is less than the other, so the addition is needed here too.
        if (const std::optional<double> value = cssLength(part))
            out.values[out.count++] = std::max(*value, 0.0) + 0.0;
        // Stopping at four also guards the array: a fifth length would be written past its end.
        return out.count == 4;
    });
    return out;
}

// Tries a hex colour, then an rgb function anywhere in the text, then a name that must be the
// whole text. The function search lets a border value such as "1px solid rgb(1, 2, 3)" supply its
// colour.
std::optional<QColor> cssColor(QStringView text)
{
    const LowerValue lower(text);
    const QStringView value = lower.view();
    if (value.isEmpty())
        return std::nullopt;
    if (value.startsWith(u'#')) {
        const QStringView digits = value.mid(1);
        // With a fitting digit count the hex reading is final, even if it fails. Any other count
        // falls through to the later forms.
        if (digits.size() == 3 || digits.size() == 6 || digits.size() == 8)
            return hexColor(digits);
    }
    if (const std::optional<QStringView> arguments = colorFunctionArguments(value)) {
        if (std::optional<QColor> color = functionColor(*arguments))
            return color;
    }
    return namedColor(value);
}

std::optional<double> cssLength(QStringView text)
{
    const LowerValue lower(text);
    const QStringView value = lower.view();
    // The empty test also protects the access to value[0] below. Percentages have no fixed length;
    // readStyle handles a width of "100%" on its own.
    if (value.isEmpty() || value.endsWith(u'%'))
        return std::nullopt;
    // -?\d+(\.\d+)? followed by nothing, "px", "em" or "rem".
    const qsizetype n = value.size();
    qsizetype i = 0;
    if (value[0] == u'-')
        ++i;
    const qsizetype intStart = i;
    while (i < n && isAsciiDigit(value[i].unicode()))
        ++i;
    // At least one digit must stand before the point, so ".5em" does not read here, though
    // readDecimal would accept ".5". A leading "+" is refused as well.
    if (i == intStart)
        return std::nullopt;
    if (i < n && value[i] == u'.') {
        const qsizetype fracStart = ++i;
        while (i < n && isAsciiDigit(value[i].unicode()))
            ++i;
        if (i == fracStart)
            return std::nullopt;
    }
    // Whatever follows the number must be exactly a known unit: "12 px" leaves " px" and is
    // refused.
    const QStringView unit = value.mid(i);
    double factor = 1;
    // Both units count as 16 per em, whatever font size surrounds the element: "1.5em" gives 24.
    if (unit == u"em" || unit == u"rem")
        factor = 16;
    else if (!unit.isEmpty() && unit != u"px")
        return std::nullopt;
    bool ok = false;
    const double number = value.left(i).toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    // The factor can push a finite number to infinity; the clamp brings that back to the limit
    // too. Negative lengths are kept here, and callers that cannot use them drop or zero them.
    return std::clamp(number * factor, -maxCssLength, maxCssLength);
}

// Spreads one to four lengths over four places by the CSS shorthand rule: "4px 8px" gives 4, 8, 4,
// 8, and "1px 2px 3px" gives 1, 2, 3, 2. Box must accept four doubles in braces, in that order. No
// readable length gives no box, which differs from a box of zeros.
template <typename Box>
std::optional<Box> shorthandBox(QStringView text)
{
    const Shorthand s = shorthandLengths(text);
    const double* v = s.values;
    switch (s.count) {
    case 0: return std::nullopt;
    case 1: return Box{v[0], v[0], v[0], v[0]};
    case 2: return Box{v[0], v[1], v[0], v[1]};
    case 3: return Box{v[0], v[1], v[2], v[1]};
    default: return Box{v[0], v[1], v[2], v[3]};
    }
}

std::optional<double> borderWidth(QStringView text)
{
    const LowerValue lower(text);
    std::optional<double> width;
    // Takes the first part that reads as a length, so "solid 2px" gives 2. The search stops there
    // even if that length is negative: "-1px 3px" gives no width, as nonNegative drops the -1.
    forEachSpacePart(lower.view(), [&](QStringView part) {
        width = cssLength(part);
        return width.has_value();
    });
    return width ? nonNegative(width) : std::nullopt;
}

std::optional<HtmlTextAlign> textAlign(QStringView text)
{
    const LowerValue lower(text);
    const QStringView value = lower.view();
    if (value == u"left") return HtmlTextAlign::left;
    if (value == u"center") return HtmlTextAlign::center;
    if (value == u"right") return HtmlTextAlign::right;
    if (value == u"justify") return HtmlTextAlign::justify;
    return std::nullopt;
}

// "none" gives the same empty result as a missing or unknown value.
std::optional<HtmlTextDecoration> textDecoration(QStringView text)
{
    const LowerValue lower(text);
    const QStringView value = lower.view();
    if (value.isEmpty() || value == u"none")
        return std::nullopt;
    // Looks for the words anywhere in the value, so "underline dotted" still counts as an
    // underline and both words may come in either order.
    const bool underline = value.contains(u"underline");
    const bool lineThrough = value.contains(u"line-through");
    if (underline && lineThrough)
        return HtmlTextDecoration::underlineAndLineThrough;
    if (underline)
        return HtmlTextDecoration::underline;
    if (lineThrough)
        return HtmlTextDecoration::lineThrough;
    return std::nullopt;
}

std::optional<HtmlFontStyle> fontStyle(QStringView text)
{
    const LowerValue lower(text);
    const QStringView value = lower.view();
    if (value == u"italic" || value == u"oblique")
        return HtmlFontStyle::italic;
    if (value == u"normal")
        return HtmlFontStyle::normal;
    return std::nullopt;
}

std::optional<int> fontWeight(QStringView text)
{
    const LowerValue lower(text);
    const QStringView value = lower.view();
    if (value.isEmpty())
        return std::nullopt;
    if (value == u"normal")
        return 400;
    if (value == u"bold")
        return 700;
    // A whole number with an optional sign; one too large for 64 bits does not read.
    qsizetype i = value[0] == u'+' || value[0] == u'-' ? 1 : 0;
    if (i == value.size())
        return std::nullopt;
    // Checking for digits up front refuses words such as "bolder" and fractions such as "650.5".
    for (qsizetype k = i; k < value.size(); ++k) {
        if (!isAsciiDigit(value[k].unicode()))
            return std::nullopt;
    }
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    // Integer division rounds toward zero before the clamp: "650" gives 600, "50" gives 100 and
    // "1000" gives 900.
    return int(std::clamp<qlonglong>(number / 100, 1, 9)) * 100;
}

// The style properties read, each declaration matched once against this list.
enum Property {
    color,
    backgroundColor,
    background,
    // The enum is unscoped, so its names share the namespace with the reader functions; the suffix
    // keeps those that would clash with one apart.
    fontWeightProperty,
    fontStyleProperty,
    textDecorationProperty,
    textAlignProperty,
    borderColor,
    border,
    borderWidthProperty,
    borderRadius,
    padding,
    margin,
    width,
    height,
    maxWidth,
    // Must stay last: it sizes propertyNames and the table of declarations in readStyle.
    propertyCount,
};

// Must keep the order of the enum, because propertyOf returns the index of a name here and
// readStyle uses it as a Property. Names are in lower case, as the non-ASCII comparison needs.
constexpr QStringView propertyNames[propertyCount] = {
    u"color",       u"background-color", u"background",   u"font-weight",
    u"font-style",  u"text-decoration",  u"text-align",   u"border-color",
    u"border",      u"border-width",     u"border-radius", u"padding",
    u"margin",      u"width",            u"height",       u"max-width",
};

// The property a declared name stands for (trimmed; compared in lower case), or -1.
int propertyOf(QStringView name)
{
    // ASCII names are compared in place, without building a string. Others are lowered first,
    // since case folding and lower-casing agree on ASCII but not everywhere: U+017F folds to "s"
    // yet stays itself when lowered.
    bool ascii = true;
    for (QChar c : name)
        ascii = ascii && c.unicode() < 0x80;
    QString lowered;
    if (!ascii)
        lowered = name.toString().toLower();
    for (int p = 0; p < propertyCount; ++p) {
        const QStringView known = propertyNames[p];
        if (ascii ? name.compare(known, Qt::CaseInsensitive) == 0 && name.size() == known.size()
                  : lowered == known)
            return p;
    }
    return -1;
}

} // namespace

std::optional<QColor> tryParseCssColor(const std::optional<QString>& text)
{
    return cssColor(viewOf(text));
}

// The result may be negative; unlike readStyle, this does not drop such lengths.
std::optional<double> tryParseCssLength(const std::optional<QString>& text)
{
    return cssLength(viewOf(text));
}

std::optional<HtmlEdgeInsets> tryParseEdgeInsets(const std::optional<QString>& text)
{
    return shorthandBox<HtmlEdgeInsets>(viewOf(text));
}

std::optional<HtmlCornerRadii> tryParseBorderRadius(const std::optional<QString>& text)
{
    return shorthandBox<HtmlCornerRadii>(viewOf(text));
}

std::optional<double> tryParseBorderWidth(const std::optional<QString>& text)
{
    return borderWidth(viewOf(text));
}

std::optional<HtmlTextAlign> tryParseTextAlign(const std::optional<QString>& text)
{
    return textAlign(viewOf(text));
}

std::optional<HtmlTextDecoration> tryParseTextDecoration(const std::optional<QString>& text)
{
    return textDecoration(viewOf(text));
}

std::optional<HtmlFontStyle> tryParseFontStyle(const std::optional<QString>& text)
{
    return fontStyle(viewOf(text));
}

// A weight that reads is a multiple of 100 from 100 to 900.
std::optional<int> tryParseFontWeight(const std::optional<QString>& text)
{
    return fontWeight(viewOf(text));
}

namespace {

// The style read from the style attribute and the presentational ones (each may be absent).
HtmlStyleData readStyle(const QString* styleAttribute, const QString* alignAttribute,
                        const QString* widthAttribute, const QString* heightAttribute);

} // namespace

// Gathers pointers to the values inside attributes, which are used only during this call, and
// reads the style from them. A style attribute on its own goes through the cache.
HtmlStyleData parseHtmlStyle(const HtmlAttributeMap& attributes)
{
    // The attributes a style is read from; an element with none of them has the default.
    const QString* styleAttribute = nullptr;
    const QString* alignAttribute = nullptr;
    const QString* widthAttribute = nullptr;
    const QString* heightAttribute = nullptr;
    for (const auto& [name, value] : attributes) {
        const QString** slot = name == u"style" ? &styleAttribute
            : name == u"align"                  ? &alignAttribute
            : name == u"width"                  ? &widthAttribute
            : name == u"height"                 ? &heightAttribute
                                                : nullptr;
        // The first value of a name is kept, should the name come more than once.
        if (slot && !*slot)
            *slot = &value;
    }
    if (!styleAttribute && !alignAttribute && !widthAttribute && !heightAttribute)
        return {};
    // These bypass the cache, whose key is the style text alone: two elements with the same style
    // but different width attributes would otherwise share one result.
    if (alignAttribute || widthAttribute || heightAttribute)
        return readStyle(styleAttribute, alignAttribute, widthAttribute, heightAttribute);
    // Replies repeat the same few style attributes (a card's frame, a highlight colour):
    // the last ones read on this thread are kept with their result.
    struct Entry {
        QString style;
        HtmlStyleData data;
    };
    constexpr int cacheSize = 8;
    // One cache per thread, so no lock is needed. Entries cannot go stale, since the result
    // depends only on the style text.
    thread_local Entry cache[cacheSize];
    thread_local int nextSlot = 0;
    for (const Entry& entry : cache) {
        // A null key marks a slot not yet filled. QString treats null and empty as equal, so
        // without this test an empty style text would match an unused slot.
        if (!entry.style.isNull() && entry.style == *styleAttribute)
            return entry.data;
    }
    // Slots are filled in turn, and a hit does not change the turn: the ninth distinct style
    // replaces the first one stored.
    Entry& slot = cache[nextSlot];
    nextSlot = (nextSlot + 1) % cacheSize;
    // The data is set before the key, so a throw while reading cannot leave the new key beside the
    // old data.
    slot.data = readStyle(styleAttribute, nullptr, nullptr, nullptr);
    slot.style = *styleAttribute;
    return slot.data;
}

namespace {

// Works in two passes: first it collects the raw text of each known property, then it reads the
// values. The collected views point into the style attribute's string, which must stay unchanged
// until the end.
HtmlStyleData readStyle(const QString* styleAttribute, const QString* alignAttribute,
                        const QString* widthAttribute, const QString* heightAttribute)
{
    // The declarations of the style attribute: a later one of a property replaces an
    // earlier one; names are read in lower case, values trimmed, empty ones skipped.
    std::optional<QStringView> declared[propertyCount];
    const QStringView styleText =
        styleAttribute ? trimmedTextView(*styleAttribute) : QStringView();
    qsizetype start = 0;
    while (start < styleText.size()) {
        qsizetype end = styleText.indexOf(u';', start);
        if (end < 0)
            end = styleText.size();
        const QStringView part = styleText.sliced(start, end - start);
        // Advanced before the checks below, since their continue would otherwise repeat the same
        // part forever.
        start = end + 1;
        const qsizetype colon = part.indexOf(u':');
        // Covers both a missing colon (-1) and a missing name (0). Only the first colon splits, so
        // a value may hold more of them.
        if (colon <= 0)
            continue;
        const QStringView property = trimmedTextView(part.left(colon));
        const QStringView value = trimmedTextView(part.sliced(colon + 1));
        if (property.isEmpty() || value.isEmpty())
            continue;
        if (const int p = propertyOf(property); p >= 0)
            declared[p] = value;
    }
    const auto attribute = [](const QString* value) {
        return value ? QStringView(*value) : QStringView();
    };
    // The second source counts only when the first property is not declared at all.
    const auto either = [&](Property first, QStringView second) {
        // A declared value that does not read still blocks the second source: "text-align:x"
        // beside align="right" gives no alignment.
        return declared[first] ? *declared[first] : second;
    };
    // An undeclared property becomes an empty view, which each reader turns into an empty
    // optional.
    const auto value = [&](Property p) { return declared[p].value_or(QStringView()); };

    HtmlStyleData style;
    style.color = cssColor(value(color));
    // The specific property wins over the shorthand wherever each stands in the style text.
    style.backgroundColor = cssColor(either(backgroundColor, value(background)));
    style.fontWeight = fontWeight(value(fontWeightProperty));
    style.fontStyle = fontStyle(value(fontStyleProperty));
    style.decoration = textDecoration(value(textDecorationProperty));
    style.textAlign = textAlign(either(textAlignProperty, attribute(alignAttribute)));
    style.borderColor = cssColor(either(borderColor, value(border)));
    // The same border text can supply both colour and width: "2px solid rgb(1, 2, 3)" gives 2 here
    // and the colour above.
    style.borderWidth = borderWidth(either(borderWidthProperty, value(border)));
    style.borderRadius = shorthandBox<HtmlCornerRadii>(value(borderRadius));
    style.padding = shorthandBox<HtmlEdgeInsets>(value(padding));
    style.margin = shorthandBox<HtmlEdgeInsets>(value(margin));
    // A bare number counts as pixels, so the attribute width="200" and the declaration
    // "width:200px" both give 200.
    style.width = nonNegative(cssLength(either(width, attribute(widthAttribute))));
    style.height = nonNegative(cssLength(either(height, attribute(heightAttribute))));
    style.maxWidth = nonNegative(cssLength(value(maxWidth)));
    // cssLength refuses percentages, so a declared "100%" leaves width empty and is reported
    // through this flag. Only the style declaration sets it; the width attribute does not.
    style.fullWidth = declared[width] && *declared[width] == u"100%";
    return style;
}

} // namespace

} // namespace korvel
