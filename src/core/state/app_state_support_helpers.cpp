// Recent-chat upkeep of the home snapshot.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "utils/text_utils.h"

namespace korvel {

// Tidies the recent-chat list of a home snapshot without altering the one passed in. The ordering
// step moves pinned chats to the front, keeping the relative order within both groups, and
// rebuilds pinnedConversationIds from this snapshot alone, so ids pinned earlier but absent here
// drop out. The title step changes no state and gives each chat a trimmed title, asking the local
// conversation catalog when the chat brings none.
HomeSnapshot AppState::withOrderedRecentChats(const HomeSnapshot& snapshot)
{
    pinnedConversationIds.clear();
    QList<RecentChat> pinned;
    QList<RecentChat> unpinned;
    for (const RecentChat& chat : snapshot.recentChats) {
        if (chat.isPinned) {
            pinnedConversationIds.insert(chat.conversationId);
            pinned.append(chat);
        } else {
            unpinned.append(chat);
        }
    }
    HomeSnapshot ordered = snapshot;
    ordered.recentChats = pinned + unpinned;
    return ordered;
}

HomeSnapshot AppState::withResolvedRecentChatTitles(const HomeSnapshot& snapshot) const
{
    HomeSnapshot resolved = snapshot;
    resolved.recentChats.clear();
    for (const RecentChat& chat : snapshot.recentChats) {
        RecentChat titled = chat;
        const QString own = trimText(chat.title);
        // A title of only spaces counts as missing. The character's name comes last, after the
        // catalog.
        if (!own.isEmpty())
            titled.title = own;
        else if (const auto local = localConversationTitleOrNull(chat.conversationId, chat.character))
            titled.title = *local;
        else
            titled.title = chat.character.name;
        resolved.recentChats.append(titled);
    }
    return resolved;
}

std::optional<QString> AppState::localConversationTitleOrNull(qint64 conversationId, const Character& character) const
{
    const QList<ChatConversation> catalog = repository_->localStorage()->readChatConversationCatalog(character);
    for (const ChatConversation& conversation : catalog) {
        if (conversation.id != conversationId)
            continue;
        // A matching entry with a blank title does not end the search, so a later entry with the
        // same id can still supply one.
        const QString title = trimText(conversation.title);
        if (!title.isEmpty())
            return title;
    }
    return std::nullopt;
}

} // namespace korvel
