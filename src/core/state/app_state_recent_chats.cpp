// Upkeep of the home snapshot's recent chats and of the character lists.

#include "state/app_state.h"

#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"
#include "state/fetched_value.h"
#include "utils/text_utils.h"

namespace korvel {

// Moves pinned chats to the front, each group keeping its order: with B and D pinned, [A, B, C, D]
// becomes [B, D, A, C]. It also rebuilds pinnedConversationIds, so it should be given the snapshot
// that is about to be shown.
HomeSnapshot AppState::withOrderedRecentChats(const HomeSnapshot& snapshot)
{
    // Cleared first, so a chat that is no longer pinned or no longer listed loses its entry.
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

// Gives every recent chat a title to show: its own trimmed title, else one from the local catalog,
// else the character's name. Changes only the copy it returns.
HomeSnapshot AppState::withResolvedRecentChatTitles(const HomeSnapshot& snapshot) const
{
    HomeSnapshot resolved = snapshot;
    resolved.recentChats.clear();
    for (const RecentChat& chat : snapshot.recentChats) {
        RecentChat titled = chat;
        const QString own = trimText(chat.title);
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

// Looks through the locally stored catalog of this character. A matching entry with a blank title
// does not end the search, so a later entry with the same id can still supply one; nullopt means
// none did.
std::optional<QString> AppState::localConversationTitleOrNull(qint64 conversationId, const Character& character) const
{
    const QList<ChatConversation> catalog = repository_->localStorage()->readChatConversationCatalog(character);
    for (const ChatConversation& conversation : catalog) {
        if (conversation.id != conversationId)
            continue;
        const QString title = trimText(conversation.title);
        if (!title.isEmpty())
            return title;
    }
    return std::nullopt;
}

// Uses the same order of sources as withResolvedRecentChatTitles, but starts from the shown
// snapshot, which may be absent.
QString AppState::conversationTitleFor(qint64 conversationId, const Character& character) const
{
    if (homeSnapshot) {
        for (const RecentChat& chat : homeSnapshot->recentChats) {
            if (chat.conversationId != conversationId)
                continue;
            const QString title = trimText(chat.title);
            if (!title.isEmpty())
                return title;
            // The chat was found without a usable title; the rest of the list is skipped and the
            // local catalog is tried next.
            break;
        }
    }
    if (const auto local = localConversationTitleOrNull(conversationId, character))
        return *local;
    return character.name;
}

// Puts a conversation with its latest message at the top of the recent chats. Every older entry
// with the same id is left out first, so it appears once. Does not notify, so the caller must.
void AppState::syncRecentChats(qint64 conversationId, const Character& character, const QString& title,
                               const ChatMessage& lastMessage)
{
    const HomeSnapshot base = homeSnapshot.value_or(HomeSnapshot{});
    // Stays empty if the chat was not listed. The cache call below receives it in that form and
    // can tell an unlisted chat from an unpinned one. With duplicate entries the first one's pin
    // counts.
    std::optional<bool> previousPinned;
    QList<RecentChat> others;
    for (const RecentChat& chat : base.recentChats) {
        if (chat.conversationId == conversationId) {
            if (!previousPinned)
                previousPinned = chat.isPinned;
            continue;
        }
        others.append(chat);
    }
    RecentChat entry;
    entry.conversationId = conversationId;
    entry.character = character;
    entry.title = title;
    entry.lastMessage = lastMessage;
    entry.updatedAt = QStringLiteral("刚刚");
    entry.hasUnread = false;
    entry.isPinned = previousPinned.value_or(false);
    others.prepend(entry);

    HomeSnapshot updated = base;
    updated.recentChats = others;
    // The ordering puts pinned chats back in front: a new unpinned entry ends up first among the
    // unpinned ones, not above the pinned.
    homeSnapshot = withOrderedRecentChats(updated);

    // The cache write is not awaited, so the shown list does not wait for storage.
    if (canWriteFor(accountTicket()))
        spawnDetached(repository_->content().upsertCachedRecentChat(character, lastMessage, conversationId,
                                                                    previousPinned, title),
                      "caching a recent chat");
}

// Sets hasUnread to false for the conversation and caches the whole snapshot. Without a snapshot
// there is nothing to do. Does not notify.
void AppState::markRecentChatUnread(qint64 conversationId)
{
    if (!homeSnapshot)
        return;
    HomeSnapshot updated = *homeSnapshot;
    for (RecentChat& chat : updated.recentChats) {
        if (chat.conversationId == conversationId)
            chat.hasUnread = false;
    }
    homeSnapshot = updated;
    if (canWriteFor(accountTicket()))
        spawnDetached(repository_->content().saveCachedHomeSnapshot(updated), "caching the home snapshot");
}

// Searches from the end of the list, so the last matching message wins. Hidden messages, other
// roles and messages with a blank id are passed over; nullopt means none qualified.
std::optional<ChatMessage> AppState::latestAssistantMessage(const QList<ChatMessage>& messages)
{
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->hiddenFromChat || it->role != QLatin1String("assistant"))
            continue;
        if (trimText(it->id).isEmpty())
            continue;
        return *it;
    }
    return std::nullopt;
}

// Replaces every entry with the same id in its place and never adds one. The argument is
// untouched, since the copy separates on the first write.
QList<Character> AppState::replaceCharacterInList(const QList<Character>& list, const Character& character)
{
    QList<Character> replaced = list;
    for (Character& item : replaced) {
        if (item.id == character.id)
            item = character;
    }
    return replaced;
}

// Differs from replaceCharacterInList in two ways: it stops at the first match, and an unknown
// character is put at the front.
QList<Character> AppState::upsertCharacterInList(const QList<Character>& list, const Character& character)
{
    QList<Character> updated = list;
    for (Character& item : updated) {
        if (item.id == character.id) {
            item = character;
            return updated;
        }
    }
    updated.prepend(character);
    return updated;
}

// Recent chats hold their own copy of the character, so they are updated beside the two lists;
// otherwise they would keep the old name. Does not notify.
void AppState::replaceCharacterEverywhere(const Character& character)
{
    characters = replaceCharacterInList(characters, character);
    myCharacters = replaceCharacterInList(myCharacters, character);
    if (!homeSnapshot)
        return;
    HomeSnapshot updated = *homeSnapshot;
    for (RecentChat& chat : updated.recentChats) {
        if (chat.character.id == character.id)
            chat.character = character;
    }
    homeSnapshot = updated;
}

QCoro::Task<void> AppState::refreshHomeSnapshot()
{
    auto refreshing = refreshHomeSnapshotReporting();
    co_await refreshing;
}

// Tells whether a new snapshot was stored. Without a signed-in user, after an account change, on
// an exception or when a fallback is turned down, the result is false and the shown snapshot
// stays.
QCoro::Task<bool> AppState::refreshHomeSnapshotReporting()
{
    if (!currentUser)
        co_return false;
    const QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    try {
        auto fetching = repository_->content().fetchHomeSnapshot();
        FetchResult<HomeSnapshot> answer = co_await fetching;
        if (!alive(self) || !isCurrentAccount(ticket))
            co_return false;
        // A stand-in (cached or empty) never replaces the snapshot already shown.
        if (answer.fromFallback && homeSnapshot)
            co_return false;
        // Also reached by a fallback answer when no snapshot is shown yet; that counts as stored,
        // so the result is true.
        homeSnapshot = withOrderedRecentChats(withResolvedRecentChatTitles(answer.value));
        notify();
        co_return true;
    } catch (const std::exception&) {
        // The snapshot stays as it was; the next refresh tries again.
    }
    co_return false;
}

} // namespace korvel
