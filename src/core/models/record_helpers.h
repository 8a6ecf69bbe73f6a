#pragma once

// Reading forms that a few record families share beyond those of JsonReader.

#include "models/json_reader.h"

#include <cmath>
#include <limits>
#include <optional>

namespace korvel {

// Any JSON number truncated toward zero; any other value, a missing key, or a number
// outside the integer range is absent. Never fails.
inline std::optional<qint64> anyNumberOrNone(const Json& value)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return std::nullopt;
        return static_cast<qint64>(d);
    }
    return std::nullopt;
}

// True for the JSON value true or a number equal to 1 (1 and 1.0); never fails.
inline bool isTrueOrOne(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() == 1.0;
    return false;
}

// A JSON object read by T::fromJson, whose failure fails the caller as well; any other
// value, or none, is absent.
template <typename T>
std::optional<T> objectOrNone(const JsonReader& reader, const char* key)
{
    const Json& v = reader.value(key);
    if (!v.is_object())
        return std::nullopt;
    return T::fromJson(v);
}

// Writes an optional record by its toJson, absent as null.
template <typename T>
Json optionalToJson(const std::optional<T>& value)
{
    return value ? value->toJson() : Json();
}

} // namespace korvel
