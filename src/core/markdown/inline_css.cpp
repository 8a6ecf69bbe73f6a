#include "markdown/inline_css.h"

#include "markdown/html_tokenizer.h"
#include "utils/text_utils.h"

#include <QHash>

#include <cmath>

namespace korvel {

namespace {


QString normalized(const std::optional<QString>& text)
{
    return text ? trimText(*text).toLower() : QString();
}

// The parts of a text split at runs of white space; empty parts are left out.
QList<QStringView> splitAtSpace(QStringView text)
{
    QList<QStringView> parts;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && isHtmlSpace(text.at(i).unicode()))
            ++i;
        qsizetype start = i;
        while (i < n && !isHtmlSpace(text.at(i).unicode()))
            ++i;
        if (i > start)
            parts.append(text.mid(start, i - start));
    }
    return parts;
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
    if (digits == 0)
        return std::nullopt;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        if (i < n && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        qsizetype exponentDigits = 0;
        while (i < n && isAsciiDigit(text[i].unicode()))
            ++i, ++exponentDigits;
        if (exponentDigits == 0)
            return std::nullopt;
    }
    if (i != n)
        return std::nullopt;
    bool ok = false;
    const double value = text.toString().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<QColor> namedColor(const QString& name)
{
    static const QHash<QString, QRgb> colors{
        {u"black"_qs, 0xFF000000}, {u"white"_qs, 0xFFFFFFFF}, {u"transparent"_qs, 0x00000000},
        {u"red"_qs, 0xFFF44336},   {u"green"_qs, 0xFF4CAF50}, {u"blue"_qs, 0xFF2196F3},
        {u"yellow"_qs, 0xFFFFEB3B}, {u"orange"_qs, 0xFFFF9800}, {u"purple"_qs, 0xFF9C27B0},
        {u"pink"_qs, 0xFFE91E63},  {u"brown"_qs, 0xFF795548}, {u"cyan"_qs, 0xFF00BCD4},
        {u"teal"_qs, 0xFF009688},  {u"indigo"_qs, 0xFF3F51B5}, {u"gray"_qs, 0xFF9E9E9E},
        {u"grey"_qs, 0xFF9E9E9E},
    };
    const auto it = colors.constFind(name);
    if (it == colors.constEnd())
        return std::nullopt;
    return QColor::fromRgba(*it);
}

std::optional<QColor> hexColor(QStringView digits)
{
    for (QChar c : digits) {
        const char16_t u = c.unicode();
        if (!isAsciiDigit(u) && !(u >= u'a' && u <= u'f'))
            return std::nullopt; // the text is lower-cased already
    }
    QString full;
    if (digits.size() == 3) {
        full = u"ff"_qs;
        for (QChar c : digits)
            full += QString(2, c);
    } else if (digits.size() == 6) {
        full = u"ff"_qs + digits.toString();
    } else {
        full = digits.toString();
    }
    return QColor::fromRgba(QRgb(full.toUInt(nullptr, 16)));
}

// The first "rgb(" or "rgba(" with a non-empty argument text and its ")", anywhere.
std::optional<QStringView> colorFunctionArguments(QStringView text)
{
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(u"rgb", from);
        if (at < 0)
            return std::nullopt;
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
        from = at + 1;
    }
}

std::optional<QColor> functionColor(QStringView arguments)
{
    QStringList parts;
    for (QStringView part : arguments.split(u',')) {
        QString trimmed = trimText(part.toString());
        if (!trimmed.isEmpty())
            parts.append(std::move(trimmed));
    }
    if (parts.size() < 3)
        return std::nullopt;
    int channels[3];
    for (int i = 0; i < 3; ++i) {
        const std::optional<double> value = readDecimal(parts.at(i));
        if (!value)
            return std::nullopt;
        channels[i] = int(std::clamp(std::round(*value), 0.0, 255.0));
    }
    double alpha = 1;
    if (parts.size() > 3) {
        if (const std::optional<double> value = readDecimal(parts.at(3)))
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
    return *value + 0.0; // no "-0"
}

// The readable lengths of a shorthand value, negative ones counted as 0.
QList<double> shorthandLengths(const std::optional<QString>& text)
{
    QList<double> values;
    const QString trimmed = text ? trimText(*text) : QString();
    for (QStringView part : splitAtSpace(trimmed)) {
        if (const std::optional<double> value = tryParseCssLength(part.toString()))
            values.append(std::max(*value, 0.0) + 0.0);
    }
    return values;
}

} // namespace

std::optional<QColor> tryParseCssColor(const std::optional<QString>& text)
{
    const QString value = normalized(text);
    if (value.isEmpty())
        return std::nullopt;
    if (value.startsWith(u'#')) {
        const QStringView digits = QStringView(value).mid(1);
        if (digits.size() == 3 || digits.size() == 6 || digits.size() == 8)
            return hexColor(digits);
    }
    if (const std::optional<QStringView> arguments = colorFunctionArguments(value)) {
        if (std::optional<QColor> color = functionColor(*arguments))
            return color;
    }
    return namedColor(value);
}

std::optional<double> tryParseCssLength(const std::optional<QString>& text)
{
    const QString value = normalized(text);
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
    if (i == intStart)
        return std::nullopt;
    if (i < n && value[i] == u'.') {
        const qsizetype fracStart = ++i;
        while (i < n && isAsciiDigit(value[i].unicode()))
            ++i;
        if (i == fracStart)
            return std::nullopt;
    }
    const QStringView unit = QStringView(value).mid(i);
    double factor = 1;
    if (unit == u"em" || unit == u"rem")
        factor = 16;
    else if (!unit.isEmpty() && unit != u"px")
        return std::nullopt;
    bool ok = false;
    const double number = QStringView(value).left(i).toString().toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return std::clamp(number * factor, -maxCssLength, maxCssLength);
}

std::optional<HtmlEdgeInsets> tryParseEdgeInsets(const std::optional<QString>& text)
{
    const QList<double> v = shorthandLengths(text);
    switch (v.size()) {
    case 0: return std::nullopt;
    case 1: return HtmlEdgeInsets{v[0], v[0], v[0], v[0]};
    case 2: return HtmlEdgeInsets{v[0], v[1], v[0], v[1]};
    case 3: return HtmlEdgeInsets{v[0], v[1], v[2], v[1]};
    default: return HtmlEdgeInsets{v[0], v[1], v[2], v[3]};
    }
}

std::optional<HtmlCornerRadii> tryParseBorderRadius(const std::optional<QString>& text)
{
    const QList<double> v = shorthandLengths(text);
    switch (v.size()) {
    case 0: return std::nullopt;
    case 1: return HtmlCornerRadii{v[0], v[0], v[0], v[0]};
    case 2: return HtmlCornerRadii{v[0], v[1], v[0], v[1]};
    case 3: return HtmlCornerRadii{v[0], v[1], v[2], v[1]};
    default: return HtmlCornerRadii{v[0], v[1], v[2], v[3]};
    }
}

std::optional<double> tryParseBorderWidth(const std::optional<QString>& text)
{
    const QString value = normalized(text);
    for (QStringView part : splitAtSpace(value)) {
        if (const std::optional<double> width = tryParseCssLength(part.toString()))
            return nonNegative(width);
    }
    return std::nullopt;
}

std::optional<HtmlTextAlign> tryParseTextAlign(const std::optional<QString>& text)
{
    const QString value = normalized(text);
    if (value == u"left") return HtmlTextAlign::left;
    if (value == u"center") return HtmlTextAlign::center;
    if (value == u"right") return HtmlTextAlign::right;
    if (value == u"justify") return HtmlTextAlign::justify;
    return std::nullopt;
}

std::optional<HtmlTextDecoration> tryParseTextDecoration(const std::optional<QString>& text)
{
    const QString value = normalized(text);
    if (value.isEmpty() || value == u"none")
        return std::nullopt;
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

std::optional<HtmlFontStyle> tryParseFontStyle(const std::optional<QString>& text)
{
    const QString value = normalized(text);
    if (value == u"italic" || value == u"oblique")
        return HtmlFontStyle::italic;
    if (value == u"normal")
        return HtmlFontStyle::normal;
    return std::nullopt;
}

std::optional<int> tryParseFontWeight(const std::optional<QString>& text)
{
    const QString value = normalized(text);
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
    for (qsizetype k = i; k < value.size(); ++k) {
        if (!isAsciiDigit(value[k].unicode()))
            return std::nullopt;
    }
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return int(std::clamp<qlonglong>(number / 100, 1, 9)) * 100;
}

HtmlStyleData parseHtmlStyle(const HtmlAttributeMap& attributes)
{
    QHash<QString, QString> declarations;
    const QString styleText = trimText(attributes.value(u"style"_qs).value_or(QString()));
    if (!styleText.isEmpty()) {
        for (QStringView part : QStringView(styleText).split(u';')) {
            const qsizetype colon = part.indexOf(u':');
            if (colon <= 0)
                continue;
            const QString property = trimText(part.left(colon).toString()).toLower();
            const QString value = trimText(part.mid(colon + 1).toString());
            if (property.isEmpty() || value.isEmpty())
                continue;
            declarations.insert(property, value);
        }
    }
    auto declared = [&](const QString& property) -> std::optional<QString> {
        const auto it = declarations.constFind(property);
        if (it == declarations.constEnd())
            return std::nullopt;
        return *it;
    };
    // The second source counts only when the first property is not declared at all.
    auto either = [&](const QString& first, const std::optional<QString>& second) {
        const std::optional<QString> value = declared(first);
        return value ? value : second;
    };

    HtmlStyleData style;
    style.color = tryParseCssColor(declared(u"color"_qs));
    style.backgroundColor =
        tryParseCssColor(either(u"background-color"_qs, declared(u"background"_qs)));
    style.fontWeight = tryParseFontWeight(declared(u"font-weight"_qs));
    style.fontStyle = tryParseFontStyle(declared(u"font-style"_qs));
    style.decoration = tryParseTextDecoration(declared(u"text-decoration"_qs));
    style.textAlign =
        tryParseTextAlign(either(u"text-align"_qs, attributes.value(u"align"_qs)));
    style.borderColor = tryParseCssColor(either(u"border-color"_qs, declared(u"border"_qs)));
    style.borderWidth = tryParseBorderWidth(either(u"border-width"_qs, declared(u"border"_qs)));
    style.borderRadius = tryParseBorderRadius(declared(u"border-radius"_qs));
    style.padding = tryParseEdgeInsets(declared(u"padding"_qs));
    style.margin = tryParseEdgeInsets(declared(u"margin"_qs));
    style.width = nonNegative(
        tryParseCssLength(either(u"width"_qs, attributes.value(u"width"_qs))));
    style.height = nonNegative(
        tryParseCssLength(either(u"height"_qs, attributes.value(u"height"_qs))));
    style.maxWidth = nonNegative(tryParseCssLength(declared(u"max-width"_qs)));
    style.fullWidth = declared(u"width"_qs) == u"100%"_qs;
    return style;
}

} // namespace korvel
