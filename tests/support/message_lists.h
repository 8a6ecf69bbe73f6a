#pragma once

// Reading a list of chat messages in tests: their ids or their texts, in order.

#include "models/chat_message.h"

#include <QList>
#include <QStringList>

namespace korvel::testing {

inline QStringList ids(const QList<ChatMessage>& messages)
{
    QStringList out;
    for (const ChatMessage& message : messages)
        out.append(message.id);
    return out;
}

inline QStringList contents(const QList<ChatMessage>& messages)
{
    QStringList out;
    for (const ChatMessage& message : messages)
        out.append(message.content());
    return out;
}

} // namespace korvel::testing
