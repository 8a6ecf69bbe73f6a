#pragma once

// JSON for wire and store data: nlohmann::ordered_json keeps member order and tells
// 2 from 2.0. QString, QStringList and std::optional convert directly.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace korvel {
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// Compact UTF-8 text of a JSON value; invalid UTF-8 in texts is replaced, never thrown.
QString dumpJson(const Json& json);
QByteArray dumpJsonBytes(const Json& json);

// The deepest nesting of arrays and objects accepted in JSON text that comes from
// outside the process (service answers, stored files). Copying, comparing and printing
// a value recurse once per level, so a deeper text is refused before it is parsed: a
// few kilobytes of brackets would otherwise overflow the stack.
inline constexpr int maxJsonNesting = 512;

// True when arrays and objects in the text nest deeper than maxJsonNesting. Brackets
// inside strings do not count. One pass, no recursion.
bool exceedsJsonNesting(const QByteArray& bytes);

// Parses text; returns nothing when it is not JSON or nests deeper than maxJsonNesting.
std::optional<Json> parseJson(const QByteArray& bytes);
std::optional<Json> parseJson(const QString& text);
} // namespace korvel

Q_DECLARE_METATYPE(korvel::Json)

namespace nlohmann {
template <>
struct adl_serializer<QString> {
    static void to_json(ordered_json& j, const QString& s) { j = s.toStdString(); }
    static void to_json(json& j, const QString& s) { j = s.toStdString(); }
};

template <>
struct adl_serializer<QStringList> {
    template <typename BasicJson>
    static void to_json(BasicJson& j, const QStringList& list)
    {
        j = BasicJson::array();
        for (const QString& s : list)
            j.push_back(s.toStdString());
    }
};

template <typename T>
struct adl_serializer<std::optional<T>> {
    template <typename BasicJson>
    static void to_json(BasicJson& j, const std::optional<T>& value)
    {
        if (value)
            j = *value;
        else
            j = nullptr;
    }
};
} // namespace nlohmann
