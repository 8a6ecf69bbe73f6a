#pragma once

// Small builders shared by the chat state tests: messages with ordered times, service
// pages of messages, recent chats and characters.

#include "state_fixture.h"

#include "models/character.h"
#include "models/chat_message.h"
#include "models/home_snapshot.h"
#include "utils/json.h"
#include "utils/micro_date_time.h"

#include <QList>
#include <QString>

namespace korvel::testing {

inline Character chatCharacter(qint64 id, const QString& name = QStringLiteral("露娜"))
{
    return Character::fromJson(StateFixture::characterJson(id, name));
}

// Message number `n` of a conversation: "m<n>", one second after number n - 1.
inline ChatMessage chatMessage(int n, const QString& role = QStringLiteral("assistant"),
                               const QString& id = QString())
{
    ChatMessage message;
    message.id = id.isEmpty() ? QStringLiteral("m%1").arg(n) : id;
    message.characterId = 5;
    message.role = role;
    message.rawContent = QStringLiteral("第%1条").arg(n);
    message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000LL + n * 1'000'000LL, true);
    return message;
}

// Messages numbered from `first` to `last`, alternating user and assistant.
inline QList<ChatMessage> chatMessages(int first, int last)
{
    QList<ChatMessage> list;
    for (int n = first; n <= last; ++n)
        list.append(chatMessage(n, n % 2 == 0 ? QStringLiteral("assistant") : QStringLiteral("user")));
    return list;
}

inline QStringList idsOf(const QList<ChatMessage>& messages)
{
    QStringList ids;
    for (const ChatMessage& message : messages)
        ids.append(message.id);
    return ids;
}

inline Json messagePage(const QList<ChatMessage>& messages)
{
    Json list = Json::array();
    for (const ChatMessage& message : messages)
        list.push_back(message.toJson());
    return Json{{"data", list}};
}

inline RecentChat recentChat(qint64 conversationId, bool pinned = false, bool unread = false,
                             const QString& title = QStringLiteral("标题"))
{
    RecentChat chat;
    chat.conversationId = conversationId;
    chat.character = chatCharacter(5);
    chat.title = title;
    chat.lastMessage = chatMessage(1);
    chat.updatedAt = QStringLiteral("昨天");
    chat.hasUnread = unread;
    chat.isPinned = pinned;
    return chat;
}

} // namespace korvel::testing
