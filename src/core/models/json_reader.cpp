/*
 * Looks up keys in one JSON object and converts their values to Qt and C++ types. Lookups go
 * through value(), which turns a missing key into a shared null, so missing and null are treated
 * alike from there on. A getter then gives a default, an empty optional or an error, and errors
 * leave through fail(), which throws. The reader holds only a reference to the object and a
 * pointer to the record name, so both must outlive it.
 */
#include "models/json_reader.h"

#include "utils/text_utils.h"

#include <cmath>
#include <limits>

namespace korvel {
namespace {

const Json& nullJson()
{
    // A static object lets value() return a reference even for a missing key; a local one would
    // dangle.
    static const Json null;
    return null;
}

const char* typeName(const Json& v)
{
    return v.type_name();
}

} // namespace

void requireObject(const Json& json, const char* record)
{
    if (!json.is_object())
        throw RecordReadError(QStringLiteral("%1: expected a JSON object, got %2")
                                  .arg(QLatin1String(record), QLatin1String(typeName(json))));
}

JsonReader::JsonReader(const Json& json, const char* record) : json_(json), record_(record)
{
    requireObject(json, record);
}

bool JsonReader::has(const char* key) const
{
    return !value(key).is_null();
}

const Json& JsonReader::value(const char* key) const
{
    const auto it = json_.find(key);
    return it == json_.end() ? nullJson() : *it;
}

void JsonReader::fail(const char* key, const char* problem) const
{
    // The four-argument arg() fills all places in one pass, so a "%" sequence inside a key is not
    // replaced again. The type comes from the key's value: a bad item within a list is reported as
    // "got array".
    throw RecordReadError(QStringLiteral("%1.%2: %3 (got %4)")
                              .arg(QLatin1String(record_), QLatin1String(key), QLatin1String(problem),
                                   QLatin1String(typeName(value(key)))));
}

QString JsonReader::requiredText(const char* key) const
{
    const Json& v = value(key);
    // An empty string counts as present and passes.
    if (!v.is_string())
        fail(key, v.is_null() ? "is required" : "expected a string");
    return fromStd(v.get_ref<const std::string&>());
}

QString JsonReader::text(const char* key, const QString& def) const
{
    const Json& v = value(key);
    if (v.is_null())
        return def;
    if (!v.is_string())
        fail(key, "expected a string");
    return fromStd(v.get_ref<const std::string&>());
}

QString JsonReader::trimmedText(const char* key, const QString& def) const
{
    // The default is trimmed as well.
    return trimText(text(key, def));
}

std::optional<QString> JsonReader::textOrAbsent(const char* key) const
{
    const Json& v = value(key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_string())
        fail(key, "expected a string");
    QString s = fromStd(v.get_ref<const std::string&>());
    // Blank text counts as absent, but other text keeps its spaces: "  " gives nothing, " a "
    // stays " a ".
    if (isBlank(s))
        return std::nullopt;
    return s;
}

qint64 JsonReader::requiredInt(const char* key) const
{
    const Json& v = value(key);
    if (v.is_null())
        fail(key, "is required");
    // Null is already ruled out, so this call either yields a number or throws.
    if (auto i = intOrAbsent(key))
        return *i;
    fail(key, "expected an integer");
}

std::optional<qint64> JsonReader::intOrAbsent(const char* key) const
{
    const Json& v = value(key);
    if (v.is_null())
        return std::nullopt;
    // Unsigned values must be tested first, because is_number_integer is true for them too.
    // Without the range check 9223372036854775808 would turn negative in the conversion;
    // 9223372036854775807 still passes.
    if (v.is_number_unsigned()) {
        const auto u = v.get<quint64>();
        if (u > static_cast<quint64>(std::numeric_limits<qint64>::max()))
            fail(key, "integer out of range");
        return static_cast<qint64>(u);
    }
    if (v.is_number_integer())
        return v.get<qint64>();
    fail(key, "expected an integer");
}

// Accepts fractions and cuts them towards zero, so 3.9 gives 3 and -3.9 gives -3. intOrAbsent is
// stricter and rejects even 3.0.
std::optional<qint64> JsonReader::numberAsIntOrAbsent(const char* key) const
{
    const Json& v = value(key);
    if (v.is_null())
        return std::nullopt;
    if (v.is_number_integer())
        return intOrAbsent(key);
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The check must precede the cast, as converting a double outside the range is undefined.
        // The bounds are 2^63 and -2^63, both exact as doubles; the upper one is excluded because
        // the largest qint64 is one less, the lower one is a valid qint64.
        if (!std::isfinite(d) || std::trunc(d) >= 9223372036854775808.0 || std::trunc(d) < -9223372036854775808.0)
            fail(key, "number out of range");
        return static_cast<qint64>(std::trunc(d));
    }
    fail(key, "expected a number");
}

qint64 JsonReader::numberAsInt(const char* key, qint64 def) const
{
    return numberAsIntOrAbsent(key).value_or(def);
}

std::optional<double> JsonReader::numberAsRealOrAbsent(const char* key) const
{
    const Json& v = value(key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_number())
        fail(key, "expected a number");
    return v.get<double>();
}

double JsonReader::numberAsReal(const char* key, double def) const
{
    return numberAsRealOrAbsent(key).value_or(def);
}

bool JsonReader::flag(const char* key, bool def) const
{
    const Json& v = value(key);
    if (v.is_null())
        return def;
    if (!v.is_boolean())
        fail(key, "expected true or false");
    return v.get<bool>();
}

bool JsonReader::exactTrue(const char* key) const
{
    const Json& v = value(key);
    // The type test guards get<bool>, which throws on other types. The number 1 and the text
    // "true" give false.
    return v.is_boolean() && v.get<bool>();
}

qint64 JsonReader::clampedInt(const char* key, qint64 min, qint64 max, qint64 fallback) const
{
    const Json& v = value(key);
    if (v.is_null())
        return fallback;
    // Only null is settled here; values of the wrong type also go to clampInt and do not reach
    // fail().
    return clampInt(v, min, max, fallback);
}

double JsonReader::clampedReal(const char* key, double min, double max, double fallback) const
{
    const Json& v = value(key);
    if (v.is_null())
        return fallback;
    return clampDouble(v, min, max, fallback);
}

QStringList JsonReader::textList(const char* key, const QStringList& def) const
{
    const Json& v = value(key);
    if (v.is_null())
        return def;
    if (!v.is_array())
        fail(key, "expected an array of strings");
    QStringList out;
    out.reserve(static_cast<qsizetype>(v.size()));
    for (const Json& item : v) {
        if (!item.is_string())
            fail(key, "expected an array of strings");
        out.append(fromStd(item.get_ref<const std::string&>()));
    }
    return out;
}

} // namespace korvel
