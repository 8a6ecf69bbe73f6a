// Loading a conversation's messages: the newest local ones at once, the service's newest
// page after them, older pages on demand, and the read mark of the open conversation.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "utils/text_utils.h"

namespace korvel {

namespace {

bool hasStoredToken(const AppRepository& repository)
{
    return !trimText(repository.localStorage()->authToken()).isEmpty();
}

} // namespace

void AppState::markOlderBehind(qint64 conversationId, qsizetype shown, qsizetype storedCount, int fullPage)
{
    if (storedCount > shown || (shown >= fullPage && hasStoredToken(*repository_)))
        mutableConversationChat(conversationId).hasOlder = true;
}

QCoro::Task<void> AppState::ensureChatLoaded(qint64 conversationId)
{
    if (chatMessages.contains(conversationId))
        co_return;
    QPointer<AppState> self(this);
    // A history still on disk is read off the UI thread first.
    auto readingHistory = repository_->localStorage()->loadHistories({conversationId});
    co_await readingHistory;
    if (!alive(self) || chatMessages.contains(conversationId))
        co_return;
    const AccountTicket ticket = accountTicket();
    AppRepositoryChat& chat = repository_->chat();

    // Device step: what the device holds shows at once, unless a reply owns the list.
    const QList<ChatMessage> local = chat.fetchCachedChatMessages(conversationId, kChatPageSize);
    const bool shownFromDevice = !local.isEmpty() && !chatSendingFor(conversationId);
    quint64 life = 0;
    {
        ConversationChat& record = mutableConversationChat(conversationId);
        if (shownFromDevice) {
            record.messages = local;
            if (local.size() < chat.cachedChatMessageCount(conversationId))
                record.hasOlder = true;
        }
        record.loading = local.isEmpty();
        life = record.life;
    }
    notify();

    auto fetching = chat.fetchChatMessages(conversationId, kChatPageSize);
    const QList<ChatMessage> answer = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    // Cleared or deleted meanwhile: those operations own the conversation's state now.
    if (!conversationChatLives(conversationId, life))
        co_return;

    // The answer replaces only what the device step left: a reply that started (or
    // ran) during the wait keeps the list it published.
    {
        ConversationChat& record = mutableConversationChat(conversationId);
        const bool untouched = shownFromDevice ? (record.messages && *record.messages == local) : !record.messages;
        if (untouched && !record.sending)
            record.messages = answer;
        const int storedCount = chat.cachedChatMessageCount(conversationId);
        record.hasOlder =
            storedCount > answer.size() || (answer.size() >= kChatPageSize && hasStoredToken(*repository_));
        record.loading = false;
    }

    if (activeConversationId == conversationId) {
        auto marking = markChatConversationRead(conversationId);
        co_await marking;
        if (!alive(self))
            co_return;
    }
    notify();
}

QCoro::Task<void> AppState::loadOlderChatMessages(qint64 conversationId)
{
    if (chatOlderLoadingFor(conversationId) || !chatHasOlder.contains(conversationId))
        co_return;
    const QList<ChatMessage> shown = messagesFor(conversationId);
    if (shown.isEmpty()) {
        mutableConversationChat(conversationId).hasOlder = false;
        co_return;
    }
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    mutableConversationChat(conversationId).olderLoading = true;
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
    if (conversationChat(conversationId))
        mutableConversationChat(conversationId).olderLoading = false;
    if (failure) {
        notify();
        std::rethrow_exception(failure);
    }

    // The page continues the list only while the list still starts where it did: a
    // refresh, clear or delete during the wait makes it stale, and it is dropped.
    // Messages a reply appended meanwhile are kept.
    const QList<ChatMessage> current = messagesFor(conversationId);
    const bool continuesList = !current.isEmpty() && current.first().id == shown.first().id;
    if (continuesList) {
        ConversationChat& record = mutableConversationChat(conversationId);
        if (page.size() < kChatPageSize)
            record.hasOlder = false;
        if (!page.isEmpty())
            record.messages = mergeChatMessages(page, current);
    }
    notify();
}

QCoro::Task<void> AppState::markChatConversationRead(qint64 conversationId)
{
    const QList<ChatMessage> shown = messagesFor(conversationId);
    if (shown.isEmpty())
        co_return;
    const std::optional<ChatMessage> latest = latestAssistantMessage(shown);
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
