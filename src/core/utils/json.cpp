#include "utils/json.h"

namespace korvel {

QByteArray dumpJsonBytes(const Json& json)
{
    const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString dumpJson(const Json& json)
{
    return QString::fromUtf8(dumpJsonBytes(json));
}

std::optional<Json> parseJson(const QByteArray& bytes)
{
    Json value = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> parseJson(const QString& text)
{
    return parseJson(text.toUtf8());
}

} // namespace korvel
