/*
 * Turns loosely typed JSON values into bounded numbers and checks one mode string. Both clamps
 * first ask whether the value is a JSON number; anything else becomes text and goes through a
 * literal parser, so null, true or an array fails to parse and ends in the fallback. The functions
 * share no state.
 */
#include "utils/model_utils.h"

#include "utils/text_utils.h"

#include <cmath>
#include <limits>

namespace korvel {
namespace {

constexpr qint64 kMaxInt = std::numeric_limits<qint64>::max();
constexpr qint64 kMinInt = std::numeric_limits<qint64>::min();

// Truncates toward zero, saturating outside the 64-bit range; nothing for NaN and infinities.
std::optional<qint64> truncateReal(double d)
{
    if (!std::isfinite(d))
        return std::nullopt;
    const double t = std::trunc(d);
    // The literal is 2^63, one above kMaxInt, which a double cannot hold exactly. Casting a double
    // outside the range is undefined, so both bounds are tested before the cast; -2^63 itself
    // fits, hence the strict comparison below.
    if (t >= 9223372036854775808.0)
        return kMaxInt;
    if (t < -9223372036854775808.0)
        return kMinInt;
    return static_cast<qint64>(t);
}

QString textOf(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // Strings nested in an array or object may hold broken UTF-8; the replace handler keeps dump
    // from throwing on them.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<qint64> numberToInt(const Json& value)
{
    // is_number_integer is also true for unsigned numbers, so those are excluded here and capped
    // at kMaxInt below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<quint64>();
        return u > static_cast<quint64>(kMaxInt) ? kMaxInt : static_cast<qint64>(u);
    }
    if (value.is_number_float())
        return truncateReal(value.get<double>());
    return std::nullopt;
}

} // namespace

std::optional<qint64> parseIntLiteral(const QString& raw)
{
    const QString text = trimText(raw);
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Catches blank text, a lone sign and a bare "0x".
    if (i >= text.size())
        return std::nullopt;
    // Accumulate as a negative magnitude so the minimum value fits; saturate on overflow.
    qint64 acc = 0;
    bool saturated = false;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        // Digits after saturation are still checked, so a long number ending in a stray letter is
        // rejected, not saturated.
        if (saturated)
            continue;
        // Tests for overflow before it can happen. In base 10 with acc at -922337203685477580, a
        // digit 8 passes and gives exactly kMinInt, while a digit 9 saturates.
        if (acc < (kMinInt + digit) / base) {
            saturated = true;
            continue;
        }
        acc = acc * base - digit;
    }
    if (saturated)
        return negative ? kMinInt : kMaxInt;
    if (negative)
        return acc;
    // Negating kMinInt would overflow, so an unsigned "9223372036854775808" becomes kMaxInt.
    return acc == kMinInt ? kMaxInt : -acc;
}

std::optional<double> parseRealLiteral(const QString& raw)
{
    const QString text = trimText(raw);
    // Decimal form only: sign, digits with an optional fraction, optional exponent.
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    qsizetype digits = 0;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') { ++i; ++digits; }
    if (i < n && text[i] == u'.') {
        ++i;
        while (i < n && text[i] >= u'0' && text[i] <= u'9') { ++i; ++digits; }
    }
    // Digits on both sides of the point are counted together, so ".5" and "5." get past this check
    // but "." does not.
    if (digits == 0)
        return std::nullopt;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        if (i < n && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        qsizetype expDigits = 0;
        while (i < n && text[i] >= u'0' && text[i] <= u'9') { ++i; ++expDigits; }
        if (expDigits == 0)
            return std::nullopt;
    }
    // Leftover characters reject the whole text, as in "1.5px" or "0x10".
    if (i != n)
        return std::nullopt;
    bool ok = false;
    const double d = text.toDouble(&ok);
    // "1e999" fits the form checked above but has no finite value.
    if (!ok || !std::isfinite(d))
        return std::nullopt;
    return d;
}

qint64 clampInt(const Json& value, qint64 min, qint64 max, qint64 fallback)
{
    std::optional<qint64> parsed;
    if (value.is_number())
        parsed = numberToInt(value);
    else
        parsed = parseIntLiteral(textOf(value));
    if (!parsed)
        return fallback;
    if (*parsed < min)
        return min;
    if (*parsed > max)
        return max;
    return *parsed;
}

double clampDouble(const Json& value, double min, double max, double fallback)
{
    std::optional<double> parsed;
    if (value.is_number()) {
        const double d = value.get<double>();
        if (std::isfinite(d))
            parsed = d;
    } else {
        parsed = parseRealLiteral(textOf(value));
    }
    if (!parsed)
        return fallback;
    if (*parsed < min)
        return min;
    if (*parsed > max)
        return max;
    return *parsed;
}

bool validBackgroundMode(const Json& value)
{
    if (!value.is_string())
        return false;
    // get_ref avoids a copy but throws on a type mismatch, so the string check must come first.
    const auto& s = value.get_ref<const std::string&>();
    return s == "default" || s == "color" || s == "custom_image" || s == "cover";
}

} // namespace korvel
