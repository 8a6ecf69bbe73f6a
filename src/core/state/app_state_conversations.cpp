// Managing a conversation as a whole: its settings, emptying, deleting, renaming and
// pinning. The store and the cached home snapshot change first; the repository then
// writes the device's copy and mirrors the change to the service.

#include "state/app_state.h"

#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "repositories/app_repository_content.h"

namespace korvel {

// Changes one conversation in the in-memory store and carries the change on to the repository.
// Clearing and deleting take a rollback point, alter the chat record, and pass a changed home
// snapshot with a device step to storeConversationChange, which calls rollBackConversation when
// either write fails. Settings updates are undone separately, guarded by a revision number per
// conversation. Renaming runs the other way round: the repository call comes first and the
// snapshot takes the title it returned. After a wait, members are touched only once the store is
// known to be alive.
ConversationSettings AppState::refreshedConversationSettings(const ConversationSettings& settings,
                                                             const Character& character)
{
    // Whatever is not copied below takes the character's current default. A field added to
    // ConversationSettings is therefore reset on each refresh unless it joins this list.
    ConversationSettings refreshed = ConversationSettings::defaultsFor(character, settings.conversationId);
    refreshed.aiModelId = settings.aiModelId;
    refreshed.humanizedReplyEnabled = settings.humanizedReplyEnabled;
    refreshed.backgroundMode = settings.backgroundMode;
    refreshed.backgroundColor = settings.backgroundColor;
    refreshed.backgroundImageUrl = settings.backgroundImageUrl;
    refreshed.backgroundImageBase64 = settings.backgroundImageBase64;
    refreshed.chatFontColor = settings.chatFontColor;
    return refreshed;
}


// Settings already in the store are rebuilt from the character only when they follow its default
// model parameters; custom ones are left alone. The body never waits, so it needs no check that
// the store is still alive.
QCoro::Task<void> AppState::ensureConversationSettingsLoaded(Character character, qint64 conversationId)
{
    const std::optional<ConversationSettings> loaded = conversationSettingsOrNull(conversationId);
    if (loaded) {
        if (loaded->useDefaultModelParameters) {
            conversationSettings.insert(conversationId, refreshedConversationSettings(*loaded, character));
            notify();
        }
        co_return;
    }
    conversationSettings.insert(conversationId,
                                repository_->chat().fetchLocalConversationSettings(character, conversationId));
    notify();
}

QCoro::Task<void> AppState::updateConversationSettings(ConversationSettings settings)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const qint64 conversationId = settings.conversationId;
    // Numbers count up per conversation. If updates 1 and 2 overlap and 1 fails late, the stored
    // number is 2, so the settings from update 2 stay.
    const int revision = conversationSettingsRevisions.value(conversationId, 0) + 1;
    conversationSettingsRevisions.insert(conversationId, revision);
    // Read before the insert below replaces it. It is empty when no settings were loaded, and a
    // failed save then leaves the new ones in place.
    const std::optional<ConversationSettings> previous = conversationSettingsOrNull(conversationId);
    conversationSettings.insert(conversationId, settings);
    notify();

    std::exception_ptr failure;
    try {
        auto saving = repository_->chat().saveConversationSettings(settings);
        co_await saving;
    } catch (...) {
        // Kept rather than rethrown here, because the rollback below has to come first, and that
        // may touch members only after the alive check.
        failure = std::current_exception();
    }
    // When the store is gone, a failed save ends here without reaching the caller.
    if (!alive(self) || !failure)
        co_return;
    // Only the newest update may roll back, and only to a value that existed; an
    // older failure must not undo a newer change.
    if (isCurrentAccount(ticket) && previous && conversationSettingsRevisions.value(conversationId) == revision
        && conversationSettings.contains(conversationId)) {
        conversationSettings.insert(conversationId, *previous);
        notify();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::clearConversationHistory(Character character, qint64 conversationId)
{
    // Comes before the rollback point, so the point records the chat as the cancellation left it.
    cancelActiveReplyRun(conversationId);
    ConversationRollback rollback = conversationRollbackPoint(conversationId);
    // A new record holding an empty list, so the loader does not fetch the old history again.
    resetConversationChat(conversationId);
    // Identifies the empty record just created. rollBackConversation puts the old chat back only
    // while the record with this life is still there.
    rollback.replacementLife = chats_.value(conversationId).life;

    // Stays empty when no home snapshot is loaded; storeConversationChange then goes straight to
    // the device step.
    std::optional<HomeSnapshot> next;
    if (homeSnapshot) {
        const QString title = conversationTitleFor(conversationId, character);
        // The emptied entry still needs a last message, so it gets a blank assistant one. Its id
        // is built from the conversation: conversation 42 gives "empty-42".
        ChatMessage blank;
        blank.id = QStringLiteral("empty-") + QString::number(conversationId);
        blank.characterId = character.id;
        blank.role = QStringLiteral("assistant");
        blank.createdAt = environment_.localNow();
        next = *homeSnapshot;
        next->recentChats.clear();
        // The list is rebuilt in its old order, so the emptied conversation keeps its position as
        // well as its character and pin.
        for (const RecentChat& chat : homeSnapshot->recentChats) {
            if (chat.conversationId != conversationId) {
                next->recentChats.append(chat);
                continue;
            }
            RecentChat emptied;
            emptied.conversationId = conversationId;
            emptied.character = chat.character;
            emptied.title = title;
            emptied.lastMessage = blank;
            emptied.updatedAt = QStringLiteral("刚刚");
            emptied.hasUnread = false;
            emptied.isPinned = chat.isPinned;
            next->recentChats.append(emptied);
        }
    }
    auto storing = storeConversationChange(conversationId, rollback, next, [this, conversationId] {
        return repository_->chat().clearConversationHistory(conversationId);
    });
    co_await storing;
}

QCoro::Task<void> AppState::deleteConversation(qint64 conversationId)
{
    cancelActiveReplyRun(conversationId);
    // Must be taken before the three removals below, since it holds the only copy of the chat,
    // settings and pin that a rollback can use. replacementLife stays unset, which tells the
    // rollback to expect no chat record at all.
    const ConversationRollback rollback = conversationRollbackPoint(conversationId);
    dropConversationChat(conversationId);
    conversationSettings.remove(conversationId);
    pinnedConversationIds.remove(conversationId);

    std::optional<HomeSnapshot> next;
    if (homeSnapshot) {
        next = *homeSnapshot;
        next->recentChats.removeIf([conversationId](const RecentChat& chat) {
            return chat.conversationId == conversationId;
        });
    }
    auto storing = storeConversationChange(conversationId, rollback, next, [this, conversationId] {
        return repository_->chat().deleteConversationMessages(conversationId);
    });
    co_await storing;
}

// Shared last part of clearing and deleting. It shows and saves the snapshot, runs the device
// step, and on failure of either rolls back and rethrows. The step is passed as a function so that
// its write does not begin before the snapshot has been saved.
QCoro::Task<void> AppState::storeConversationChange(qint64 conversationId, ConversationRollback rollback,
                                                    std::optional<HomeSnapshot> next,
                                                    std::function<QCoro::Task<void>()> deviceStep)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    std::exception_ptr failure;
    try {
        if (next) {
            homeSnapshot = next;
            // Remembers exactly what was put in the store, so a rollback can tell whether the
            // snapshot has been replaced since.
            rollback.homeSet = next;
            auto saving = repository_->content().saveCachedHomeSnapshot(*next);
            co_await saving;
            if (!alive(self))
                co_return;
        }
        // The account can change while the snapshot is being saved. The device step is then
        // skipped, with no rollback and no notification.
        if (!canWriteFor(ticket))
            co_return;
        auto writing = deviceStep();
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    // The rollback sends its own notification, so the one at the end is reached only on success.
    if (failure) {
        rollBackConversation(conversationId, rollback, ticket);
        std::rethrow_exception(failure);
    }
    notify();
}

// Copies the state by value, so later changes to the store do not reach it. homeSet and
// replacementLife are not known yet; the operation fills them in as it proceeds.
AppState::ConversationRollback AppState::conversationRollbackPoint(qint64 conversationId) const
{
    ConversationRollback point;
    if (const ConversationChat* chat = conversationChat(conversationId))
        point.chat = *chat;
    point.homeBefore = homeSnapshot;
    point.settings = conversationSettingsOrNull(conversationId);
    point.pinned = pinnedConversationIds.contains(conversationId);
    return point;
}

void AppState::rollBackConversation(qint64 conversationId, const ConversationRollback& point,
                                    const AccountTicket& ticket)
{
    if (!isCurrentAccount(ticket))
        return;
    // Each part goes back only while nothing newer has replaced what clearing or
    // deleting put there.
    const bool chatUntouched = point.replacementLife ? conversationChatLives(conversationId, *point.replacementLife)
                                                     : conversationChat(conversationId) == nullptr;
    if (chatUntouched) {
        if (point.chat) {
            ConversationChat restored = *point.chat;
            // The restored chat gets a new life instead of its old one, so a life remembered from
            // before does not match it. With nextChatLife_ at 6, the record comes back as 7.
            restored.life = ++nextChatLife_;
            chats_.insert(conversationId, restored);
        } else {
            // There was no chat before the operation, so the empty record that clearing created
            // goes away again. After a delete there is nothing to remove.
            chats_.remove(conversationId);
        }
    }
    // Settings that were loaded or changed since the delete win over the saved ones.
    if (point.settings && !conversationSettings.contains(conversationId))
        conversationSettings.insert(conversationId, *point.settings);
    if (point.pinned)
        pinnedConversationIds.insert(conversationId);
    // Compares contents: if something else, such as a rename, has changed the snapshot since, the
    // newer one stays. homeSet is unset when the operation never replaced a snapshot.
    if (point.homeSet && homeSnapshot == point.homeSet) {
        homeSnapshot = point.homeBefore;
        // The store may already hold the changed copy: give it the old one back.
        if (homeSnapshot)
            spawnDetached(repository_->content().saveCachedHomeSnapshot(*homeSnapshot), "restoring the home snapshot");
    }
    notify();
}

QCoro::Task<ChatConversation> AppState::renameConversation(ChatConversation conversation, QString title)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto renaming = repository_->content().renameChatConversation(conversation, title);
    // A failed rename throws to the caller from here, before anything in the store has changed.
    const ChatConversation renamed = co_await renaming;
    // The service has already renamed the conversation, so the result is returned even when there
    // is no snapshot to update or the account has changed.
    if (!alive(self) || !canWriteFor(ticket) || !homeSnapshot)
        co_return renamed;

    HomeSnapshot next = *homeSnapshot;
    for (RecentChat& chat : next.recentChats) {
        // Uses the title from the answer, not the one asked for, so the list shows what the
        // repository settled on.
        if (chat.conversationId == renamed.id)
            chat.title = renamed.title;
    }
    homeSnapshot = next;
    auto saving = repository_->content().saveCachedHomeSnapshot(next);
    co_await saving;
    if (!alive(self))
        co_return renamed;
    notify();
    co_return renamed;
}

bool AppState::isConversationPinned(qint64 conversationId) const
{
    if (homeSnapshot) {
        for (const RecentChat& chat : homeSnapshot->recentChats) {
            if (chat.conversationId == conversationId && chat.isPinned)
                return true;
        }
    }
    return pinnedConversationIds.contains(conversationId);
}

void AppState::toggleConversationPinned(qint64 conversationId)
{
    // Worked out before either source changes, and then used for the store, the snapshot and the
    // stored pin alike.
    const bool pinned = !isConversationPinned(conversationId);
    if (homeSnapshot) {
        HomeSnapshot next = *homeSnapshot;
        for (RecentChat& chat : next.recentChats) {
            if (chat.conversationId == conversationId)
                chat.isPinned = pinned;
        }
        // The order is renewed before saving, so the list shown and the cached copy agree.
        homeSnapshot = withOrderedRecentChats(next);
        spawnDetached(repository_->content().saveCachedHomeSnapshot(*homeSnapshot), "saving the home snapshot");
    } else if (pinned) {
        pinnedConversationIds.insert(conversationId);
    } else {
        pinnedConversationIds.remove(conversationId);
    }
    // Neither write is awaited: the pin shows at once, and a failed write does not turn it back.
    spawnDetached(repository_->chat().saveChatConversationMeta(conversationId, pinned), "saving a conversation's pin");
    notify();
}

} // namespace korvel
