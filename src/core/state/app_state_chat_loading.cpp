// Loading a conversation's messages: the newest local ones at once, the service's newest
// page after them, older pages on demand, and the read mark of the open conversation.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "utils/text_utils.h"

namespace korvel {

namespace {

// Messages shown from the device, asked from the service, and the size of a full page.
constexpr int kChatPageSize = 10;

bool hasStoredToken(const AppRepository& repository)
{
    return !trimText(repository.localStorage()->authToken()).isEmpty();
}

} // namespace

QCoro::Task<void> AppState::ensureChatLoaded(qint64 conversationId)
{
    if (chatMessages.contains(conversationId))
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    AppRepositoryChat& chat = repository_->chat();

    // Device step: what the device holds shows at once, unless a reply owns the list.
    const QList<ChatMessage> local = chat.fetchCachedChatMessages(conversationId, kChatPageSize);
    const bool shownFromDevice = !local.isEmpty() && !chatSendingFor(conversationId);
    if (shownFromDevice) {
        chatMessages.insert(conversationId, local);
        if (local.size() < chat.cachedChatMessageCount(conversationId))
            chatHasOlder.insert(conversationId);
    }
    chatLoading.insert(conversationId, local.isEmpty());
    notifyConversation(conversationId);

    auto fetching = chat.fetchChatMessages(conversationId, kChatPageSize);
    const QList<ChatMessage> answer = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    // Cleared or deleted meanwhile: those operations own the conversation's state now.
    if (!chatLoading.contains(conversationId))
        co_return;

    // The answer replaces only what the device step left: a reply that started (or
    // ran) during the wait keeps the list it published.
    const auto current = chatMessages.constFind(conversationId);
    const bool untouched = shownFromDevice ? (current != chatMessages.constEnd() && *current == local)
                                           : current == chatMessages.constEnd();
    if (untouched && !chatSendingFor(conversationId))
        chatMessages.insert(conversationId, answer);

    const int storedCount = chat.cachedChatMessageCount(conversationId);
    if (storedCount > answer.size() || (answer.size() >= kChatPageSize && hasStoredToken(*repository_)))
        chatHasOlder.insert(conversationId);
    else
        chatHasOlder.remove(conversationId);
    chatLoading.insert(conversationId, false);

    if (activeConversationId == conversationId) {
        auto marking = markChatConversationRead(conversationId);
        co_await marking;
        if (!alive(self))
            co_return;
    }
    notifyConversation(conversationId);
}

QCoro::Task<void> AppState::loadOlderChatMessages(qint64 conversationId)
{
    if (chatOlderLoadingFor(conversationId) || !chatHasOlder.contains(conversationId))
        co_return;
    const QList<ChatMessage> shown = messagesFor(conversationId);
    if (shown.isEmpty()) {
        chatHasOlder.remove(conversationId);
        co_return;
    }
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    chatOlderLoading.insert(conversationId, true);
    notify();

    QList<ChatMessage> page;
    std::exception_ptr failure;
    try {
        auto fetching = repository_->chat().fetchOlderChatMessages(conversationId, shown.first().createdAt);
        page = co_await fetching;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    if (chatOlderLoading.contains(conversationId))
        chatOlderLoading.insert(conversationId, false);
    if (failure) {
        notify();
        std::rethrow_exception(failure);
    }

    // The page continues the list only while the list still starts where it did: a
    // refresh, clear or delete during the wait makes it stale, and it is dropped.
    // Messages a reply appended meanwhile are kept.
    const auto current = chatMessages.constFind(conversationId);
    const bool continuesList = current != chatMessages.constEnd() && !current->isEmpty()
                               && current->first().id == shown.first().id;
    if (continuesList) {
        if (page.size() < kChatPageSize)
            chatHasOlder.remove(conversationId);
        if (!page.isEmpty())
            chatMessages.insert(conversationId, mergeChatMessages(page, *current));
        notifyConversation(conversationId);
    } else {
        notify();
    }
}

QCoro::Task<void> AppState::markChatConversationRead(qint64 conversationId)
{
    const auto found = chatMessages.constFind(conversationId);
    if (found == chatMessages.constEnd() || found->isEmpty())
        co_return;
    const std::optional<ChatMessage> latest = latestAssistantMessage(*found);
    if (!latest)
        co_return;
    markRecentChatUnread(conversationId);
    notify();
    try {
        auto marking = repository_->chat().markChatConversationRead(conversationId, latest->id);
        co_await marking;
    } catch (...) {
        // A read mark is best effort: the unread mark is already cleared here.
    }
}

} // namespace korvel
