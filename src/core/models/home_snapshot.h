#pragma once

// What the home request returns and the client caches for the signed-in account:
// recent conversations, the support chat summary, announcements and notifications.

#include "models/app_notification.h"
#include "models/character.h"
#include "models/chat_message.h"
#include "models/support_conversation.h"
#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// One entry of the recent-chats list.
struct RecentChat {
    qint64 conversationId = 0;
    Character character = {};
    // "" when none; the state fills it from the conversation catalogue.
    QString title = {};
    ChatMessage lastMessage = {};
    // The service's time text as shown.
    QString updatedAt = {};
    bool hasUnread = false;
    bool isPinned = false;

    bool operator==(const RecentChat&) const = default;

    // "conversation_id" defaults to the character's id; "has_unread" is true only for
    // true, "is_pinned" for true or the number 1; neither flag fails.
    static RecentChat fromJson(const Json& json);
    Json toJson() const;
};

// A default-constructed snapshot is the empty snapshot.
struct HomeSnapshot {
    QList<RecentChat> recentChats = {};
    std::optional<SupportConversationSummary> supportChat = {};
    // Markdown texts.
    QStringList announcements = {};
    QList<AppNotification> notifications = {};

    bool operator==(const HomeSnapshot&) const = default;

    // Requires the three lists; one bad entry fails the whole snapshot. A support chat
    // that is not an object is absent.
    static HomeSnapshot fromJson(const Json& json);
    // The cached snapshot's format.
    Json toJson() const;
};

} // namespace korvel
