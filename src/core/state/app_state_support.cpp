// Support chat and support tickets: the workspace the service returns, the open
// conversation, the managers' conversation list, the support summary inside the home
// snapshot, unread flags, tickets, and the poll that keeps the open conversation fresh
// while the support chat screen shows it.
//
// Every wait is followed by an account check: an answer that arrives after the account
// changed (or after dispose) applies nothing.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"
#include "repositories/app_repository_support.h"

#include <QTimer>

#include <chrono>

namespace korvel {

// What counts as something to poll depends on the role. A manager needs a selected conversation,
// so an active id of 0 gives false even with a full conversation list. A user needs either the
// summary in the home snapshot or an open conversation. startSupportPolling asks before creating
// the timer, and each tick asks again.
bool AppState::supportPollConditionHolds() const
{
    if (!currentUser)
        return false;
    if (currentUser->isSupportManager)
        return activeSupportConversationId > 0;
    return (homeSnapshot && homeSnapshot->supportChat) || supportConversation.has_value();
}

QCoro::Task<void> AppState::openSupportConversation(std::optional<qint64> conversationId)
{
    auto loading = loadSupportConversation(conversationId);
    co_await loading;
}

// Loads one conversation, or the service's choice when no id is given, and replaces the whole
// support state with the answer. While a load is running, a second call returns at once and its id
// is not queued.
QCoro::Task<void> AppState::loadSupportConversation(std::optional<qint64> conversationId)
{
    if (isLoadingSupportConversation)
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    isLoadingSupportConversation = true;
    notify();

    // The exception is held back so that the loading flag comes down and the screen is told before
    // the caller sees the failure.
    std::exception_ptr failure;
    try {
        auto fetching = repository_->support().fetchSupportConversation(conversationId);
        const SupportChatWorkspace workspace = co_await fetching;
        // No notify here: the one that follows the lowered flag shows both changes together.
        if (alive(self) && isCurrentAccount(ticket))
            applySupportChatWorkspace(workspace);
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag always comes back down, also after an account change (nothing else
    // would clear it when no reset ran); only the answer is dropped then.
    if (alive(self)) {
        isLoadingSupportConversation = false;
        notify();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Entry point for the screen. It polls at once when there is already something to poll; otherwise
// a user's conversation is fetched once first, to learn whether one exists.
QCoro::Task<void> AppState::startSupportConversationPolling()
{
    if (!currentUser)
        co_return;
    // Set before any wait, because startSupportPolling refuses to run without it and
    // sendSupportConversationMessage reads it later to decide whether to start the poll.
    supportPollWanted_ = true;
    if (supportPollConditionHolds() || isLoadingSupportConversation) {
        startSupportPolling();
        co_return;
    }
    // A manager without a selected conversation has nothing to poll.
    if (currentUser->isSupportManager)
        co_return;

    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->support().fetchSupportConversation();
    const SupportChatWorkspace workspace = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    applySupportChatWorkspace(workspace);
    notify();
    // startSupportPolling checks its conditions itself, so a fetch that found no conversation, or
    // a screen closed during the wait, leaves the poll off.
    startSupportPolling();
}

// Withdraws the screen's wish as well as stopping the timer. deleteSupportConversation calls
// stopSupportPolling alone, which leaves the wish standing so that the poll can start again.
void AppState::stopSupportConversationPolling()
{
    supportPollWanted_ = false;
    stopSupportPolling();
}

void AppState::startSupportPolling()
{
    // Stopping first means a repeated start replaces the running poll instead of adding a second
    // timer.
    stopSupportPolling();
    // Only while the screen wants it: a first fetch that returns after the screen
    // closed starts nothing.
    if (!supportPollWanted_ || !supportPollConditionHolds())
        return;
    // Remembered for the ticks: each one compares it with the current account and stops the poll
    // when they differ.
    supportPollTicket = accountTicket();
    // Parented to this object, so the timer is destroyed with it at the latest.
    auto* timer = new QTimer(this);
    timer->setInterval(environment_.supportPollInterval);
    connect(timer, &QTimer::timeout, this,
            [this] { spawnDetached(pollSupportConversationOnly(), "polling the support conversation"); });
    supportPollTimer = timer;
    timer->start();
    // The timer first fires after a full interval; this extra tick brings fresh messages right
    // away.
    spawnDetached(pollSupportConversationOnly(), "polling the support conversation");
}

// One poll tick. It runs detached with nobody awaiting its result, so standard exceptions end here
// and the timer simply goes on.
QCoro::Task<void> AppState::pollSupportConversationOnly()
{
    // A poll belongs to the account it started under.
    if (!isCurrentAccount(supportPollTicket) || !supportPollConditionHolds()) {
        stopSupportPolling();
        co_return;
    }
    // One tick at a time: slow answers never pile up.
    if (supportPollRunningTick_ != 0)
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = supportPollTicket;
    // The serial number tells ticks apart, and supportPollRunningTick_ holds the number of the
    // tick in progress, or 0 for none.
    const int tick = ++supportPollTickSerial_;
    supportPollRunningTick_ = tick;
    // A tick frees the slot only while it still holds it: if the slot reads 5 by the time tick 4
    // returns, tick 4 leaves it alone.
    const auto finishTick = [&] {
        if (alive(self) && supportPollRunningTick_ == tick)
            supportPollRunningTick_ = 0;
    };
    try {
        // During an explicit load the tick fetches nothing, as that load brings the same kind of
        // answer.
        if (!isLoadingSupportConversation) {
            std::optional<qint64> target;
            // currentUser is set here: supportPollConditionHolds required it above and nothing has
            // suspended since. A manager must name the conversation; a user's request carries no
            // id.
            if (currentUser->isSupportManager && activeSupportConversationId > 0)
                target = activeSupportConversationId;
            auto fetching = repository_->support().fetchSupportConversation(target);
            const SupportChatWorkspace workspace = co_await fetching;
            // Freed before the account check. Returning with the slot still taken would make later
            // ticks give up at the running-tick test.
            finishTick();
            if (!alive(self) || !isCurrentAccount(ticket))
                co_return;
            applySupportChatWorkspace(workspace);
        }
        // Needed for the path that skipped the fetch and has not freed the slot yet.
        finishTick();
        notify();
    } catch (const std::exception&) {
        // A failed tick changes nothing; the next one tries again.
        finishTick();
    }
}

// Shared by loads, polls and sends, so the separate fields and the stored workspace change
// together. It neither checks the account nor notifies: callers check after their wait, before
// calling, and notify afterwards.
void AppState::applySupportChatWorkspace(const SupportChatWorkspace& workspace)
{
    supportWorkspace = workspace;
    supportConversation = workspace.conversation;
    supportConversations = workspace.conversations;
    supportAccount = workspace.supportAccount;
    activeSupportConversationId = workspace.activeConversationId;
    syncSupportConversationSummary(workspace.conversation);
}

// Rebuilds the support entry of the home snapshot from the open conversation. Managers get no
// entry, and a missing conversation removes it. Without a snapshot there is nothing to update.
void AppState::syncSupportConversationSummary(const std::optional<SupportConversation>& conversation)
{
    if (!homeSnapshot)
        return;
    HomeSnapshot next = *homeSnapshot;
    if ((currentUser && currentUser->isSupportManager) || !conversation) {
        next.supportChat.reset();
    } else {
        SupportConversationSummary summary;
        summary.id = conversation->id;
        summary.userId = currentUser ? currentUser->id : 0;
        summary.user = conversation->user;
        summary.admin = conversation->admin;
        summary.lastMessage = conversation->lastMessage;
        summary.updatedAt = conversation->updatedAt;
        summary.updatedAtRaw = conversation->updatedAtRaw;
        summary.hasUnread = conversation->hasUnread;
        next.supportChat = summary;
    }
    homeSnapshot = next;
    // Saved without waiting, so the state change does not depend on the disk. This happens for
    // each applied workspace, including those from poll ticks.
    spawnDetached(repository_->content().saveCachedHomeSnapshot(next), "saving the home snapshot");
}

// Sends to the given conversation, or to the active one when no id is given. A failed send throws
// before any state changes. After an account change the answer is still returned to the caller but
// is not applied.
QCoro::Task<SupportChatWorkspace> AppState::sendSupportConversationMessage(QString content,
                                                                           std::optional<qint64> conversationId,
                                                                           QString imageUrl)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const qint64 target = conversationId.value_or(activeSupportConversationId);
    auto sending = repository_->support().sendSupportConversationMessage(content, target, imageUrl);
    SupportChatWorkspace workspace = co_await sending;
    if (alive(self) && isCurrentAccount(ticket)) {
        applySupportChatWorkspace(workspace);
        notify();
        // A user's first message creates the conversation: from then on the open
        // screen's poll has something to keep fresh, so staff replies arrive.
        if (supportPollWanted_ && !supportPollTimer)
            startSupportPolling();
    }
    co_return workspace;
}

// Deletes on the service first and changes local state only after that succeeds. A user's support
// state is then emptied, while a manager keeps the other conversations and may move on to the next
// one.
QCoro::Task<void> AppState::deleteSupportConversation(std::optional<qint64> conversationId)
{
    stopSupportPolling();
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    // Read before the wait, so the clean-up follows the role under which the delete was requested.
    const bool manager = currentUser && currentUser->isSupportManager;
    const qint64 deletedId = conversationId.value_or(0);

    std::exception_ptr failure;
    try {
        std::optional<qint64> target;
        // An absent id, 0 and negative ids all go out as no id.
        if (deletedId >= 1)
            target = deletedId;
        auto deleting = repository_->support().deleteSupportConversation(target);
        co_await deleting;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool current = alive(self) && isCurrentAccount(ticket);
    if (failure) {
        // The poll resumes when its condition still holds.
        if (current)
            startSupportPolling();
        std::rethrow_exception(failure);
    }
    if (!current)
        co_return;

    if (!manager) {
        supportConversation.reset();
        supportConversations = {};
        activeSupportConversationId = 0;
        if (supportWorkspace) {
            // Starts from an empty workspace and carries over only the mode, the role and the
            // support account, so no messages or list entries survive.
            SupportChatWorkspace emptied;
            emptied.mode = supportWorkspace->mode;
            emptied.isSupportManager = supportWorkspace->isSupportManager;
            emptied.supportAccount = supportWorkspace->supportAccount;
            supportWorkspace = emptied;
        }
        // Also removes the home entry. With the open conversation gone too,
        // supportPollConditionHolds is false for this user until a new conversation appears.
        syncSupportConversationSummary(std::nullopt);
        notify();
        co_return;
    }

    QList<SupportConversationSummary> remaining;
    for (const SupportConversationSummary& entry : supportConversations) {
        if (entry.id != deletedId)
            remaining.append(entry);
    }
    supportConversations = remaining;
    // Another conversation is open, for example 9 while 7 was deleted. It stays open, and only the
    // lists lose the entry.
    if (deletedId != activeSupportConversationId) {
        if (supportWorkspace) {
            SupportChatWorkspace next = *supportWorkspace;
            next.conversations = remaining;
            next.activeConversationId = activeSupportConversationId;
            next.conversation = supportConversation;
            supportWorkspace = next;
        }
        notify();
        co_return;
    }

    // The open conversation itself was deleted. With 7 deleted from 7, 9, 12 the next is 9, the
    // first one left; with nothing left it is 0 and no load follows.
    const qint64 nextActive = remaining.isEmpty() ? 0 : remaining.first().id;
    activeSupportConversationId = nextActive;
    // Cleared before the load, so the deleted messages are not shown under the next conversation's
    // id while it is fetched.
    supportConversation.reset();
    if (supportWorkspace) {
        SupportChatWorkspace next = *supportWorkspace;
        next.conversations = remaining;
        next.activeConversationId = nextActive;
        next.conversation.reset();
        supportWorkspace = next;
    }
    notify();
    if (nextActive <= 0)
        co_return;
    // The delete is done; a failed load of the next conversation does not undo it.
    try {
        auto loading = loadSupportConversation(nextActive);
        co_await loading;
    } catch (const std::exception&) {
    }
}

// Applies only to the open conversation, because the service is told the id of the last message
// read and that comes from the open message list. With no incoming message, neither the flags nor
// the service are touched.
QCoro::Task<void> AppState::markSupportConversationRead(qint64 conversationId)
{
    if (!supportConversation || supportConversation->id != conversationId)
        co_return;
    const bool manager = currentUser && currentUser->isSupportManager;
    const std::optional<SupportConversationMessage> latest =
        latestIncomingSupportMessage(supportConversation->messages, manager);
    if (!latest)
        co_return;
    // Clears the local flags before the request, so the badge goes without waiting for the
    // network.
    markSupportConversationUnread(conversationId);
    notify();
    try {
        auto marking = repository_->support().markSupportConversationRead(conversationId, latest->id);
        co_await marking;
    } catch (const std::exception&) {
        // The local flag stays cleared; the service catches up at the next read.
    }
}

// Incoming means from the other side: staff messages for a user, user messages for a manager. The
// search runs from the end of the list, so for admin 3 followed by user 4 a user gets 3 and a
// manager gets 4.
std::optional<SupportConversationMessage> AppState::latestIncomingSupportMessage(
    const QList<SupportConversationMessage>& messages, bool isSupportManager)
{
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (isSupportManager ? it->isUser() : it->isAdmin())
            return *it;
    }
    return std::nullopt;
}

// Sets hasUnread to false wherever a copy of this conversation is held: the open conversation, the
// list, the stored workspace and the home snapshot. Missing one would let the screens disagree.
// Callers notify.
void AppState::markSupportConversationUnread(qint64 conversationId)
{
    if (conversationId <= 0)
        return;
    const auto clearedList = [conversationId](QList<SupportConversationSummary> list) {
        for (SupportConversationSummary& entry : list) {
            if (entry.id == conversationId)
                entry.hasUnread = false;
        }
        return list;
    };
    if (supportConversation && supportConversation->id == conversationId) {
        SupportConversation read = *supportConversation;
        read.hasUnread = false;
        supportConversation = read;
    }
    supportConversations = clearedList(supportConversations);
    if (supportWorkspace) {
        SupportChatWorkspace next = *supportWorkspace;
        next.conversations = clearedList(next.conversations);
        if (next.conversation && next.conversation->id == conversationId)
            next.conversation->hasUnread = false;
        supportWorkspace = next;
    }
    // The cached snapshot is written only when its entry is this conversation; otherwise nothing
    // in it changed.
    if (homeSnapshot && homeSnapshot->supportChat && homeSnapshot->supportChat->id == conversationId) {
        HomeSnapshot next = *homeSnapshot;
        next.supportChat->hasUnread = false;
        homeSnapshot = next;
        spawnDetached(repository_->content().saveCachedHomeSnapshot(next), "saving the home snapshot");
    }
}

QCoro::Task<void> AppState::loadSupportTickets()
{
    if (isLoadingSupportTickets)
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    isLoadingSupportTickets = true;
    notify();
    auto fetching = repository_->support().fetchSupportTickets();
    const FetchResult<QList<SupportTicket>> tickets = co_await fetching;
    if (!alive(self))
        co_return;
    // A failed fetch keeps the tickets already shown.
    if (isCurrentAccount(ticket) && !tickets.fromFallback)
        supportTickets = tickets.value;
    // Lowered for a dropped or fallback answer too, since a raised flag makes later calls return
    // at once.
    isLoadingSupportTickets = false;
    notify();
}

// Creates the ticket, then refreshes the session and the ticket list. A failed creation reaches
// the caller before any state changes.
QCoro::Task<void> AppState::createSupportTicket(QString category, QString contact, QString content, QString subject)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto creating = repository_->support().createSupportTicket(category, contact, content, subject);
    co_await creating;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    // The ticket exists from here on: the refreshes below cannot fail the call.
    try {
        auto refreshing = refreshSessionContext();
        co_await refreshing;
    } catch (const std::exception&) {
    }
    // Checked again because the refresh waited too, and it returns quietly when the account has
    // changed.
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    auto fetching = repository_->support().fetchSupportTickets();
    const FetchResult<QList<SupportTicket>> tickets = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    if (!tickets.fromFallback)
        supportTickets = tickets.value;
    // Runs even when the ticket fetch fell back, because refreshSessionContext changes state
    // without notifying.
    notify();
}

// Replaces the ticket with the service's answer and moves it to the front: a reply to 8 in 5, 8, 3
// gives 8, 5, 3. A ticket not yet in the list is added. The answer is returned even when the
// account has changed.
QCoro::Task<SupportTicket> AppState::sendSupportTicketReply(QString content, qint64 ticketId)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto sending = repository_->support().sendSupportTicketMessage(content, ticketId);
    SupportTicket answered = co_await sending;
    if (alive(self) && isCurrentAccount(ticket)) {
        QList<SupportTicket> reordered{answered};
        for (const SupportTicket& other : supportTickets) {
            if (other.id != answered.id)
                reordered.append(other);
        }
        supportTickets = reordered;
        notify();
    }
    co_return answered;
}

} // namespace korvel
