// Per-conversation accessors of the store.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"

namespace korvel {

// Answers questions about one conversation from state the store already holds. The chat accessors
// look up the conversation's record and give an empty list or false when there is none, so asking
// never creates a record. Settings come from a separate map, with or without a default for a
// missing entry, and only the last method goes to the repository.
QList<ChatMessage> AppState::messagesFor(qint64 conversationId) const
{
    const ConversationChat* chat = conversationChat(conversationId);
    return chat && chat->messages ? *chat->messages : QList<ChatMessage>();
}

bool AppState::chatSendingFor(qint64 conversationId) const
{
    const ConversationChat* chat = conversationChat(conversationId);
    return chat && chat->sending;
}

bool AppState::chatLoadingFor(qint64 conversationId) const
{
    const ConversationChat* chat = conversationChat(conversationId);
    return chat && chat->loading;
}

bool AppState::chatOlderLoadingFor(qint64 conversationId) const
{
    const ConversationChat* chat = conversationChat(conversationId);
    return chat && chat->olderLoading;
}

bool AppState::chatHasMoreOlderMessages(qint64 conversationId) const
{
    const ConversationChat* chat = conversationChat(conversationId);
    return chat && chat->hasOlder;
}

ConversationSettings AppState::conversationSettingsFor(const Character& character, qint64 conversationId) const
{
    const auto found = conversationSettings.constFind(conversationId);
    if (found != conversationSettings.constEnd())
        return *found;
    // The defaults are built for this answer only and are not put into the map.
    return ConversationSettings::defaultsFor(character, conversationId);
}

std::optional<ConversationSettings> AppState::conversationSettingsOrNull(qint64 conversationId) const
{
    const auto found = conversationSettings.constFind(conversationId);
    // Unlike conversationSettingsFor, this lets the caller tell missing settings from stored ones.
    if (found == conversationSettings.constEnd())
        return std::nullopt;
    return *found;
}

QCoro::Task<ChatConversation> AppState::ensureResolvedConversation(Character character)
{
    // The character is taken by value, so the coroutine keeps its own copy while it waits.
    auto resolving = repository_->content().ensureDefaultChatConversation(character);
    ChatConversation conversation = co_await resolving;
    co_return conversation;
}

} // namespace korvel
