#pragma once

// Human support: the support chat (one thread per user with the support staff, or all
// threads for a user who answers support) and support tickets. Nothing here is stored
// on the device. Every support chat answer carries the whole workspace, which the
// caller applies as a whole.

#include "models/support_conversation.h"
#include "models/support_ticket.h"
#include "repositories/app_repository.h"
#include "repositories/fetch_result.h"

#include <QCoro/QCoroTask>

#include <QList>
#include <QString>

#include <optional>

namespace korvel {

class AppRepositorySupport {
public:
    explicit AppRepositorySupport(AppRepository& repository) : repository_(repository) {}

    // Opens the given thread (any id, 0 included), or the user's own without one.
    QCoro::Task<SupportChatWorkspace> fetchSupportConversation(std::optional<qint64> threadId = std::nullopt);
    // The image address is "" for a text-only message; images are uploaded beforehand.
    QCoro::Task<SupportChatWorkspace> sendSupportConversationMessage(QString content, qint64 threadId,
                                                                     QString imageUrl);
    // Does nothing for a message id of 0 or below.
    QCoro::Task<void> markSupportConversationRead(qint64 threadId, qint64 lastReadMessageId);
    // Deletes the given thread (an id of 1 or more), else the user's own.
    QCoro::Task<void> deleteSupportConversation(std::optional<qint64> threadId = std::nullopt);

    // Any failure, one unreadable ticket included, gives an empty list marked as a fallback.
    QCoro::Task<FetchResult<QList<SupportTicket>>> fetchSupportTickets();
    QCoro::Task<SupportTicket> createSupportTicket(QString category, QString contact, QString content,
                                                   QString subject);
    // The ticket with its whole thread, the new message included.
    QCoro::Task<SupportTicket> sendSupportTicketMessage(QString content, qint64 ticketId);

private:
    AppRepository& repository_;
};

} // namespace korvel
