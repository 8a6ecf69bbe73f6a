#pragma once

// The reading forms that every record reader uses. A value outside its form fails
// the whole record with a RecordReadError naming the record and the key.

#include "utils/api_error.h"
#include "utils/json.h"
#include "utils/model_utils.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

class JsonReader {
public:
    // Fails unless json is an object. `record` names the record in error texts.
    JsonReader(const Json& json, const char* record);

    const Json& json() const { return json_; }
    const char* record() const { return record_; }

    // True when the key is present and not null.
    bool has(const char* key) const;
    // The raw value of a key; null when missing.
    const Json& value(const char* key) const;

    QString requiredText(const char* key) const;
    QString text(const char* key, const QString& def = {}) const;
    QString trimmedText(const char* key, const QString& def = {}) const;
    // A string whose trimmed form is not empty, kept untrimmed; else absent.
    std::optional<QString> textOrAbsent(const char* key) const;

    qint64 requiredInt(const char* key) const;
    std::optional<qint64> intOrAbsent(const char* key) const;
    qint64 numberAsInt(const char* key, qint64 def) const;
    std::optional<qint64> numberAsIntOrAbsent(const char* key) const;
    double numberAsReal(const char* key, double def) const;
    std::optional<double> numberAsRealOrAbsent(const char* key) const;

    bool flag(const char* key, bool def) const;
    bool exactTrue(const char* key) const;

    qint64 clampedInt(const char* key, qint64 min, qint64 max, qint64 fallback) const;
    double clampedReal(const char* key, double min, double max, double fallback = 0.0) const;

    QStringList textList(const char* key, const QStringList& def = {}) const;

    // An array of objects, each read by T::fromJson. Missing fails unless a default is given.
    template <typename T>
    QList<T> objectList(const char* key, std::optional<QList<T>> def = std::nullopt) const
    {
        const Json& v = value(key);
        if (v.is_null()) {
            if (def)
                return *def;
            fail(key, "is required");
        }
        if (!v.is_array())
            fail(key, "expected an array");
        QList<T> out;
        out.reserve(static_cast<qsizetype>(v.size()));
        for (const Json& item : v) {
            if (!item.is_object())
                fail(key, "expected an array of objects");
            out.append(T::fromJson(item));
        }
        return out;
    }

    // A nested object read by T::fromJson. Missing fails unless a default is given.
    template <typename T>
    T nested(const char* key, std::optional<T> def = std::nullopt) const
    {
        const Json& v = value(key);
        if (v.is_null()) {
            if (def)
                return *def;
            fail(key, "is required");
        }
        if (!v.is_object())
            fail(key, "expected an object");
        return T::fromJson(v);
    }

    // Any object read by T::fromJson; anything else, or a failing read, is absent.
    template <typename T>
    std::optional<T> tolerantNested(const char* key) const
    {
        const Json& v = value(key);
        if (!v.is_object())
            return std::nullopt;
        try {
            return T::fromJson(v);
        } catch (const RecordReadError&) {
            return std::nullopt;
        }
    }

    [[noreturn]] void fail(const char* key, const char* problem) const;

private:
    const Json& json_;
    const char* record_;
};

// Fails unless json is an object; the message names the record.
void requireObject(const Json& json, const char* record);

// Writes a list of records by their toJson.
template <typename T>
Json listToJson(const QList<T>& list)
{
    Json out = Json::array();
    for (const T& item : list)
        out.push_back(item.toJson());
    return out;
}

// Reads a top-level array of objects by T::fromJson; anything else fails.
template <typename T>
QList<T> listFromJson(const Json& json, const char* record)
{
    if (!json.is_array())
        throw RecordReadError(QStringLiteral("%1: expected an array").arg(QLatin1String(record)));
    QList<T> out;
    out.reserve(static_cast<qsizetype>(json.size()));
    for (const Json& item : json) {
        requireObject(item, record);
        out.append(T::fromJson(item));
    }
    return out;
}

} // namespace korvel
