#include "services/message_history.h"

#include "utils/json.h"

namespace korvel {

std::optional<QList<ChatMessage>> decodeMessageHistory(const QString& text)
{
    if (text.isEmpty())
        return QList<ChatMessage>();
    const std::optional<Json> json = parseJson(text);
    if (!json || !json->is_array())
        return std::nullopt;
    QList<ChatMessage> messages;
    messages.reserve(static_cast<qsizetype>(json->size()));
    try {
        for (const Json& element : *json) {
            if (!element.is_object())
                return std::nullopt;
            messages.append(ChatMessage::fromJson(element));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return messages;
}

} // namespace korvel
