// Going to the background and coming back: the re-lock after a long absence, the
// refresh of what may have changed meanwhile, and the root tab switch.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"

namespace korvel {

namespace {

// Handles the return from the background: the recorded departure time decides whether the privacy
// lock closes, then the server is asked whether the session still holds. An authenticated answer
// leads to a refresh of profile, home page and stale conversations, an unauthenticated one or an
// unauthorized error to a sign-out. The refresh carries an account ticket through its waits and
// stops when the ticket is no longer current.
constexpr qint64 kMicrosPerMinute = 60'000'000;

} // namespace

void AppState::recordAppBackgrounded()
{
    // The microseconds are cut to milliseconds here; maybeLockForResume multiplies them back
    // before it subtracts.
    backgroundedAt = QDateTime::fromMSecsSinceEpoch(environment_.nowMicros() / 1000);
}

void AppState::maybeLockForResume()
{
    if (!currentUser || !privacySettings.hasLaunchPin() || !backgroundedAt)
        return;
    // Without loaded settings the lifetime counts as 0, and 0 turns this lock off.
    const int lifetime = userSettings ? userSettings->sessionTokenLifetimeMinutes : 0;
    if (lifetime == 0)
        return;
    // Whole minutes away, rounded toward zero.
    const qint64 away = environment_.nowMicros() - backgroundedAt->toMSecsSinceEpoch() * 1000;
    // With a lifetime of 30, an absence of 29 minutes 59 seconds divides to 29 and stays open;
    // exactly 30 minutes locks.
    if (away / kMicrosPerMinute >= lifetime) {
        isPrivacyLocked = true;
        notify();
    }
}

QCoro::Task<void> AppState::dropExpiredSession()
{
    QPointer<AppState> self(this);
    // The stored session goes first: if clearing it throws, the state in memory is still
    // untouched.
    auto clearing = repository_->clearAuthSession();
    co_await clearing;
    if (!alive(self))
        co_return;
    beginAccountChange();
    stopSupportPolling();
    resetTransientState();
    clearAuthenticatedState();
    notify();
}

QCoro::Task<void> AppState::refreshAfterAppResume()
{
    // Comes before the guards, so the lock also closes while a bootstrap or an earlier refresh is
    // running.
    maybeLockForResume();
    if (!currentUser || isBootstrapping || isRefreshingAfterResume)
        co_return;

    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    // A sign-in or sign-out during the waits owns the state from then on.
    const auto current = [&] { return alive(self) && isCurrentAccount(ticket); };
    // Turns away a second resume during the waits. Each path on which the store survives resets
    // it, the failing ones included.
    isRefreshingAfterResume = true;

    // A catch handler can't contain co_await, so the exception is kept and dealt with after the
    // block.
    std::exception_ptr failure;
    try {
        auto fetching = repository_->fetchSession();
        const Json session = co_await fetching;
        if (current()) {
            if (repository_->isAuthenticatedSession(session)) {
                auto refreshing = refreshStateAfterResume(session, ticket);
                co_await refreshing;
            } else {
                auto dropping = dropExpiredSession();
                co_await dropping;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    // An unauthorized answer to the old account's request must not sign out an account that came
    // in during the wait, hence the ticket test.
    if (failure && isUnauthorizedError(failure) && isCurrentAccount(ticket)) {
        std::exception_ptr dropFailure;
        try {
            auto dropping = dropExpiredSession();
            co_await dropping;
        } catch (...) {
            dropFailure = std::current_exception();
        }
        if (!alive(self))
            co_return;
        isRefreshingAfterResume = false;
        if (dropFailure)
            std::rethrow_exception(dropFailure);
        co_return;
    }
    isRefreshingAfterResume = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::refreshStateAfterResume(Json session, AccountTicket ticket)
{
    QPointer<AppState> self(this);
    const auto current = [&] { return alive(self) && isCurrentAccount(ticket); };

    applySessionContext(session);
    auto overview = refreshProfileOverviewSilently();
    co_await overview;
    if (!current())
        co_return;
    auto home = refreshHomeSnapshotReporting();
    const bool homeNotified = co_await home;
    if (!current())
        co_return;
    // The session and profile applied above reach the screens also when the home
    // fetch kept the old snapshot.
    if (!homeNotified)
        notify();

    syncTimestamps = repository_->localStorage()->readSyncTimestamps();
    const QList<qint64> stale = staleConversationIds();
    if (stale.isEmpty())
        co_return;
    auto syncing = repository_->chat().syncStartupConversationMessages(stale);
    const QMap<qint64, QList<ChatMessage>> synced = co_await syncing;
    if (!current())
        co_return;
    for (auto it = synced.constBegin(); it != synced.constEnd(); ++it) {
        // A running reply owns its conversation's messages.
        if (chatSendingFor(it.key()))
            continue;
        mutableConversationChat(it.key()).messages = it.value();
        markOlderBehind(it.key(), it.value().size(), repository_->chat().cachedChatMessageCount(it.key()),
                        kSyncedPageSize);
    }
    // A sync that throws has left the method before this point, so no markers are saved for
    // messages that never arrived.
    applyCurrentSyncTimestamps();
    if (canWriteFor(ticket))
        spawnDetached(repository_->localStorage()->saveSyncTimestamps(syncTimestamps), "saving sync markers");
}

void AppState::setTab(int index)
{
    if (index == currentTab)
        return;
    currentTab = index;
    notify();
    // Detached, so the tab switch doesn't wait for the network.
    if (currentUser)
        spawnDetached(refreshHomeSnapshot(), "refreshing the home page");
}

} // namespace korvel
