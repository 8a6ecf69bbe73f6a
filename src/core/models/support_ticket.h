#pragma once

// Support tickets: a subject, a category and a thread of replies.

#include "utils/json.h"

#include <QList>
#include <QString>

namespace korvel {

// The administrator a ticket is assigned to: read to check its shape, then dropped.
struct SupportTicketAdmin {
    bool operator==(const SupportTicketAdmin&) const = default;

    static SupportTicketAdmin fromJson(const Json& json);
};

// One message of a ticket thread.
struct SupportTicketMessage {
    // "user" or "admin"; other texts are kept and count as neither.
    QString senderRole = QStringLiteral("user");
    QString senderDisplayName = {};
    QString content = {};
    QString createdAtRaw = {};

    bool operator==(const SupportTicketMessage&) const = default;

    static SupportTicketMessage fromJson(const Json& json);

    bool isAdmin() const { return senderRole == u"admin"; }
};

struct SupportTicket {
    qint64 id = 0;
    QString category = {};
    QString subject = {};
    // The first message.
    QString content = {};
    QString contact = {};
    // The service's wording of the status.
    QString statusLabel = QStringLiteral("待处理");
    QString replyContent = {};
    QString repliedAtRaw = {};
    QString createdAt = {};
    QList<SupportTicketMessage> messages = {};

    bool operator==(const SupportTicket&) const = default;

    // None of the ticket's own texts is trimmed. Requires a text "status" although it
    // is not kept.
    static SupportTicket fromJson(const Json& json);
};

} // namespace korvel
