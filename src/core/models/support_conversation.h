#pragma once

// The support chat: threads between a user and a support administrator, their text
// and image messages, and the service's answer to every support chat request.

#include "utils/json.h"

#include <QList>
#include <QString>

#include <optional>

namespace korvel {

// An account shown in support chat: the user, the administrator or the support account.
struct SupportConversationAccount {
    qint64 id = 0;
    QString displayName = {};
    QString fullName = {};
    QString avatarPreset = {};
    QString avatarUrl = {};
    QString avatarBase64 = {};

    bool operator==(const SupportConversationAccount&) const = default;

    static SupportConversationAccount fromJson(const Json& json);
    Json toJson() const;
};

// One message of a thread; an image message is recognised by its image address.
struct SupportConversationMessage {
    qint64 id = 0;
    std::optional<qint64> senderUserId = {};
    // "user" or "admin"; other texts are kept and count as neither.
    QString senderRole = QStringLiteral("user");
    QString senderDisplayName = {};
    QString senderFullName = {};
    QString senderAvatarPreset = {};
    QString senderAvatarUrl = {};
    QString senderAvatarBase64 = {};
    // Taken as sent, not interpreted.
    QString messageType = QStringLiteral("text");
    QString imageUrl = {};
    QString content = {};
    // Shown, never parsed.
    QString createdAt = {};
    QString createdAtRaw = {};

    bool operator==(const SupportConversationMessage&) const = default;

    static SupportConversationMessage fromJson(const Json& json);
    // The 13 keys in field order; no sender id as null.
    Json toJson() const;

    bool hasImage() const;
    // The trimmed content, else "[图片]" for an image, else "".
    QString previewText() const;
    bool isAdmin() const { return senderRole == u"admin"; }
    bool isUser() const { return senderRole == u"user"; }
};

// A thread as lists and the home snapshot show it.
struct SupportConversationSummary {
    qint64 id = 0;
    qint64 userId = 0;
    std::optional<SupportConversationAccount> user = {};
    std::optional<SupportConversationAccount> admin = {};
    std::optional<SupportConversationMessage> lastMessage = {};
    QString updatedAt = {};
    QString updatedAtRaw = {};
    bool hasUnread = false;

    bool operator==(const SupportConversationSummary&) const = default;

    static SupportConversationSummary fromJson(const Json& json);
    // All eight keys; missing accounts and message as null.
    Json toJson() const;
};

// One thread with its messages.
struct SupportConversation {
    qint64 id = 0;
    std::optional<qint64> adminUserId = {};
    std::optional<SupportConversationAccount> user = {};
    std::optional<SupportConversationAccount> admin = {};
    QList<SupportConversationMessage> messages = {};
    std::optional<SupportConversationMessage> lastMessage = {};
    QString createdAt = {};
    QString createdAtRaw = {};
    QString updatedAt = {};
    QString updatedAtRaw = {};
    bool hasUnread = false;

    bool operator==(const SupportConversation&) const = default;

    static SupportConversation fromJson(const Json& json);
};

// The service's answer to every support chat request.
struct SupportChatWorkspace {
    // Taken as sent.
    QString mode = QStringLiteral("user");
    // The signed-in user answers support chats and sees the list of threads.
    bool isSupportManager = false;
    std::optional<SupportConversationAccount> supportAccount = {};
    QList<SupportConversationSummary> conversations = {};
    // 0 when no thread is open.
    qint64 activeConversationId = 0;
    std::optional<SupportConversation> conversation = {};

    bool operator==(const SupportChatWorkspace&) const = default;

    static SupportChatWorkspace fromJson(const Json& json);
};

} // namespace korvel
