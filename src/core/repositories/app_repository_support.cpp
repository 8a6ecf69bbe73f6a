/*
 * Sends support chat and ticket requests through the shared repository's API client and reads the
 * answers into records. Requests are sent after configuring the current user, and no state is kept
 * between calls. Fetching or sending in the chat yields a complete workspace, while marking read
 * and deleting only report success by not throwing. The ticket list alone hides failures behind a
 * marked empty list; the other calls pass them on.
 */
#include "repositories/app_repository_support.h"

#include <exception>

namespace korvel {

namespace {

using namespace Qt::StringLiterals;

// Both paths are also prefixes: the read marker, single threads and ticket messages append their
// own segments to them.
const QString supportChatPath = u"/profile/support-chat"_s;
const QString supportTicketsPath = u"/profile/support-tickets"_s;

} // namespace

QCoro::Task<SupportChatWorkspace> AppRepositorySupport::fetchSupportConversation(std::optional<qint64> threadId)
{
    repository_.configureCurrentUser();
    QString path = supportChatPath;
    // Any given id is sent, so 0 yields "?conversation_id=0", which is a different request from
    // giving no id at all. Deletion below treats 0 differently.
    if (threadId)
        path += u"?conversation_id="_s + QString::number(*threadId);
    auto request = repository_.apiClient()->getJson(path);
    const Json answer = co_await request;
    co_return SupportChatWorkspace::fromJson(readDataObject(answer));
}

QCoro::Task<SupportChatWorkspace> AppRepositorySupport::sendSupportConversationMessage(QString content,
                                                                                       qint64 threadId,
                                                                                       QString imageUrl)
{
    repository_.configureCurrentUser();
    Json body = Json::object();
    body["content"] = content;
    body["image_url"] = imageUrl;
    // Always sent empty: an image travels only as the address in "image_url".
    body["image_base64"] = "";
    body["conversation_id"] = threadId;
    auto request = repository_.apiClient()->postJson(supportChatPath, std::move(body));
    const Json answer = co_await request;
    co_return SupportChatWorkspace::fromJson(readDataObject(answer));
}

QCoro::Task<void> AppRepositorySupport::markSupportConversationRead(qint64 threadId, qint64 lastReadMessageId)
{
    // Leaves before the user is configured or a request is made, so a caller with no message to
    // mark can call this freely.
    if (lastReadMessageId <= 0)
        co_return;
    repository_.configureCurrentUser();
    Json body = Json::object();
    body["conversation_id"] = threadId;
    body["last_read_message_id"] = lastReadMessageId;
    auto request = repository_.apiClient()->postJson(supportChatPath + u"/read"_s, std::move(body));
    co_await request;
}

QCoro::Task<void> AppRepositorySupport::deleteSupportConversation(std::optional<qint64> threadId)
{
    repository_.configureCurrentUser();
    QString path = supportChatPath;
    // An id of 5 gives "/profile/support-chat/5". An id of 0 or below is dropped, and the request
    // then goes to the plain path, which addresses the user's own thread; a caller must not expect
    // such an id to do nothing.
    if (threadId && *threadId >= 1)
        path += u'/' + QString::number(*threadId);
    auto request = repository_.apiClient()->deleteJson(path);
    co_await request;
}

QCoro::Task<FetchResult<QList<SupportTicket>>> AppRepositorySupport::fetchSupportTickets()
{
    try {
        repository_.configureCurrentUser();
        auto request = repository_.apiClient()->getJson(supportTicketsPath);
        const Json answer = co_await request;
        // Reading happens inside the try block, so a ticket that cannot be read leads to the same
        // fallback as a failed request.
        co_return FetchResult<QList<SupportTicket>>::answered(readDataRecords<SupportTicket>(answer));
    } catch (const std::exception&) {
    }
    co_return FetchResult<QList<SupportTicket>>::fallback({});
}

QCoro::Task<SupportTicket> AppRepositorySupport::createSupportTicket(QString category, QString contact,
                                                                     QString content, QString subject)
{
    repository_.configureCurrentUser();
    Json body = Json::object();
    body["category"] = category;
    body["subject"] = subject;
    body["content"] = content;
    body["contact"] = contact;
    auto request = repository_.apiClient()->postJson(supportTicketsPath, std::move(body));
    const Json answer = co_await request;
    co_return SupportTicket::fromJson(readDataObject(answer));
}

QCoro::Task<SupportTicket> AppRepositorySupport::sendSupportTicketMessage(QString content, qint64 ticketId)
{
    repository_.configureCurrentUser();
    Json body = Json::object();
    body["content"] = content;
    // For ticket 12 the path is "/profile/support-tickets/12/messages". The answer is read as a
    // full ticket, not as a single message.
    auto request = repository_.apiClient()->postJson(
        supportTicketsPath + u'/' + QString::number(ticketId) + u"/messages"_s, std::move(body));
    const Json answer = co_await request;
    co_return SupportTicket::fromJson(readDataObject(answer));
}

} // namespace korvel
