// The signed-in and the guest bootstrap, the start-up sync of stale conversations and
// the resets shared by sign-in, sign-out and a lost session.
//
// Every bootstrap (and sign-in) takes a new generation; after each wait a run whose
// generation is no longer current stops without applying anything.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "repositories/app_repository_content.h"
#include "repositories/app_repository_profile.h"
#include "state/fetched_value.h"
#include "async/settled.h"

#include <algorithm>

namespace korvel {

namespace {

// Limits the start-up preload by position in the recent chats; the list grows past 20
// conversations only when more than 20 are pinned.
constexpr int kStartupPreloadCount = 20;
// Messages put into memory per preloaded conversation, counted from the newest; what remains
// stored is reported through markOlderBehind().
constexpr int kStartupPreloadMessages = 20;

} // namespace

// Rethrows the stored exception to learn its type, so the pointer must not be null;
// bootstrapAppState() tests that first. A status code, where present, decides alone: 500 gives
// false even if the message text contains "401". Only an ApiError without a status, or another
// std::exception, is judged by its text.
bool AppState::isUnauthorizedError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& apiError) {
        if (apiError.statusCode())
            return *apiError.statusCode() == 401;
        return apiError.message().contains(QStringLiteral("401"));
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what()).contains(QStringLiteral("401"));
    } catch (...) {
        return false;
    }
}

// Ends the loading state for the run that still owns it. If run 3 finishes after run 4 has
// started, the generations differ and the flag stays set for run 4. The test of isBootstrapping
// makes a second call harmless: it neither changes the flag nor notifies again.
void AppState::finishBootstrap(int generation)
{
    if (generation == bootstrapGeneration && isBootstrapping) {
        isBootstrapping = false;
        notify();
    }
}

// Drops the stored session, then the in-memory state, then starts the guest bootstrap. That
// bootstrap takes its own generation, so the run that called this becomes stale, and its later
// finishBootstrap() does nothing.
QCoro::Task<void> AppState::fallBackToGuest()
{
    QPointer<AppState> self(this);
    auto clearing = repository_->clearAuthSession();
    co_await clearing;
    if (!alive(self))
        co_return;
    stopSupportPolling();
    resetTransientState();
    clearAuthenticatedState();
    auto guest = bootstrapGuestState();
    co_await guest;
}

QCoro::Task<void> AppState::bootstrapAppState()
{
    QPointer<AppState> self(this);
    const int generation = ++bootstrapGeneration;
    beginAccountChange();
    isBootstrapping = true;
    notify();

    // The exception is carried out of the handler in a pointer because co_await is not allowed
    // inside a catch block, and the fallback to guest has to wait.
    std::exception_ptr failure;
    try {
        auto steps = bootstrapAppStateSteps(generation);
        co_await steps;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    if (failure && generation == bootstrapGeneration) {
        // A rejected session is not reported to the caller: the app goes on as a guest. The guest
        // run clears isBootstrapping itself, so this branch returns without finishBootstrap().
        // Other failures end the loading state first and are then rethrown.
        if (isUnauthorizedError(failure)) {
            auto guest = fallBackToGuest();
            co_await guest;
            co_return;
        }
        finishBootstrap(generation);
        std::rethrow_exception(failure);
    }
    // A failure under a stale generation is dropped: a newer run owns the state.
    finishBootstrap(generation);
}

// Does the work of bootstrapAppState() and leaves failures to it. The session is fetched first
// because its answer decides between guest and account; then come the primary data, the cached
// histories and the conversation sync. What the first screen can do without starts detached at the
// end.
QCoro::Task<void> AppState::bootstrapAppStateSteps(int generation)
{
    QPointer<AppState> self(this);
    // The order of the two tests matters: bootstrapGeneration is a member, so it may be read only
    // once the object is known to exist still.
    const auto current = [&] { return alive(self) && generation == bootstrapGeneration; };

    repository_->configureCurrentUser();
    // Lets the last known home content show while the session request is still under way.
    applyCachedHomeSnapshotIfAvailable();

    auto fetchingSession = repository_->fetchSession();
    const Json session = co_await fetchingSession;
    if (!current())
        co_return;
    if (!repository_->isAuthenticatedSession(session)) {
        auto guest = fallBackToGuest();
        co_await guest;
        co_return;
    }
    // The local store is on the session's account from here on.
    const AccountTicket ticket = accountTicket();

    // All six requests are created before the first wait, so they overlap and the total wait is
    // near that of the slowest one, not the sum.
    auto aiMeta = repository_->fetchAiMeta();
    auto presets = repository_->fetchAvatarPresets();
    auto registerFlow = repository_->fetchRegisterFlowConfig();
    auto home = repository_->content().fetchHomeSnapshot();
    auto characterList = repository_->content().fetchCharacters();
    auto profile = repository_->profile().fetchProfile();
    PrimaryBootstrapData data;
    data.session = session;
    auto aiMetaAnswer = co_await aiMeta;
    auto presetsAnswer = co_await presets;
    auto registerFlowAnswer = co_await registerFlow;
    auto homeAnswer = co_await home;
    auto charactersAnswer = co_await characterList;
    auto profileAnswer = co_await profile;
    data.aiCatalog = fetchedValue(std::move(aiMetaAnswer));
    data.avatarPresets = fetchedValue(std::move(presetsAnswer));
    data.registerFlowConfig = fetchedValue(std::move(registerFlowAnswer));
    data.homeSnapshot = fetchedValue(std::move(homeAnswer));
    data.characters = fetchedValue(std::move(charactersAnswer));
    if (!profileAnswer.fromFallback)
        data.profileSummary = std::move(profileAnswer.value);
    // One check after the six waits is enough, since until here the answers went only into the
    // local data.
    if (!current())
        co_return;
    // Must come before the histories are read: it sets homeSnapshot, from which
    // startupConversationIds() takes its ids.
    applyPrimaryBootstrapData(data);
    // The histories shown first are read off the UI thread.
    auto readingHistories = repository_->localStorage()->loadHistories(startupConversationIds());
    co_await readingHistories;
    if (!current())
        co_return;
    preloadStartupConversationMessagesFromCache();

    if (!conversationsSynced) {
        auto syncing = syncConversationsOnStartup(generation);
        co_await syncing;
        if (!current())
            co_return;
        conversationsSynced = true;
        if (canWriteFor(ticket)) {
            auto saving = repository_->localStorage()->saveConversationsSynced(true);
            co_await saving;
            if (!current())
                co_return;
        }
    }

    // The loading state ends here, before the two detached tasks, so neither can hold up the first
    // screen.
    finishBootstrap(generation);
    // A change the last run kept for the service (its upload cut by a quit) goes now, not
    // only when its conversation is next read from the service.
    spawnDetached(repository_->chat().sendUnsentChatChanges(), "sending changes kept for the service");
    // The generation goes along so that answers arriving after a newer bootstrap or sign-in are
    // dropped.
    spawnDetached(loadSecondaryBootstrapData(generation), "loading profile centres and notifications");
}

// Without a cached snapshot the current one stays untouched and no notification is sent.
void AppState::applyCachedHomeSnapshotIfAvailable()
{
    const std::optional<HomeSnapshot> cached = repository_->content().fetchCachedHomeSnapshot();
    if (!cached)
        return;
    homeSnapshot = withOrderedRecentChats(withResolvedRecentChatTitles(*cached));
    notify();
}

void AppState::applyPrimaryBootstrapData(const PrimaryBootstrapData& data)
{
    avatarPresets = data.avatarPresets;
    registerFlowConfig = data.registerFlowConfig;
    applySessionContext(data.session);
    aiModels = data.aiCatalog.models;
    homeSnapshot = withOrderedRecentChats(withResolvedRecentChatTitles(data.homeSnapshot));
    characters = data.characters;
    resetCommunityState();
    // Without an answer the user keeps what the session says (no blank name or points).
    if (data.profileSummary)
        profileSummary = data.profileSummary;
    // Runs last so that it sees the session and profile values stored just above.
    syncCurrentUserFromProfile();
}

QCoro::Task<void> AppState::loadSecondaryBootstrapData(int generation)
{
    QPointer<AppState> self(this);
    try {
        auto centersRequest = repository_->profile().fetchProfileCenters();
        auto noticesRequest = repository_->chat().fetchNotifications();
        auto centers = settle(std::move(centersRequest));
        auto notices = settle(std::move(noticesRequest));
        auto centersOutcome = co_await centers;
        auto noticesOutcome = co_await notices;
        if (!alive(self) || generation != bootstrapGeneration)
            co_return;
        // Both results are taken before either member is assigned, so an exception from one leaves
        // both lists as they were.
        auto centerList = fetchedValue(centersOutcome.take());
        auto noticeList = fetchedValue(noticesOutcome.take());
        profileCenters = centerList;
        notifications = noticeList;
        notify();
    } catch (const std::exception&) {
        // Shown later by the profile pages' own refreshes.
    }
}

// Picks the conversations whose messages are loaded before the first screen. Returns an empty list
// without a home snapshot, and skips entries whose id is not positive. Up to 20 ids are returned
// as they are, in list order.
QList<qint64> AppState::startupConversationIds() const
{
    QList<qint64> ids;
    if (!homeSnapshot)
        return ids;
    for (const RecentChat& chat : homeSnapshot->recentChats) {
        if (chat.conversationId > 0)
            ids.append(chat.conversationId);
    }
    if (ids.size() <= kStartupPreloadCount)
        return ids;
    // Every pinned conversation (they lead the list) and the 20 most recent.
    const qsizetype pinnedCount = pinnedConversationIds.size();
    QList<qint64> chosen;
    for (qsizetype i = 0; i < std::min<qsizetype>(pinnedCount, ids.size()); ++i)
        chosen.append(ids.at(i));
    // Counts positions from the top of the list, pinned ones included. With 30 ids and 3 pinned,
    // the first loop takes positions 0 to 2 and this one adds 3 to 19, 20 in all. With 25 pinned,
    // it adds nothing and all 25 stay.
    for (qsizetype i = 0; i < kStartupPreloadCount; ++i) {
        if (!chosen.contains(ids.at(i)))
            chosen.append(ids.at(i));
    }
    return chosen;
}

// Fills chats from the device copy without waiting; bootstrapAppStateSteps() has awaited
// loadHistories() for the start-up ids before calling it.
void AppState::preloadStartupConversationMessagesFromCache()
{
    const QList<qint64> ids = startupConversationIds();
    if (ids.isEmpty())
        return;
    const QMap<qint64, QList<ChatMessage>> cached = repository_->chat().readCachedConversationMessages(ids);
    for (auto it = cached.constBegin(); it != cached.constEnd(); ++it) {
        // A conversation already in memory keeps its messages, which may be newer than the stored
        // copy.
        if (chatMessages.contains(it.key()))
            continue;
        const QList<ChatMessage>& stored = it.value();
        // Keeps the tail, where the newest messages are: of 50 stored messages, mid(30) yields the
        // last 20.
        const QList<ChatMessage> shown =
            stored.size() > kStartupPreloadMessages ? stored.mid(stored.size() - kStartupPreloadMessages) : stored;
        mutableConversationChat(it.key()).messages = shown;
        // The chat page shows this list without loading it again, so the way to the
        // older messages (on the device or at the service) is marked here.
        markOlderBehind(it.key(), shown.size(), stored.size(), kChatPageSize);
    }
}

// A conversation is stale when it has no marker or its marker differs from the id of its last
// message. With marker 90 and last message 95 it is listed; with 95 and 95 it is not. The test is
// for inequality, not for a larger id, and a repeated conversation is listed once.
QList<qint64> AppState::staleConversationIds() const
{
    QList<qint64> stale;
    if (!homeSnapshot)
        return stale;
    for (const RecentChat& chat : homeSnapshot->recentChats) {
        const auto marker = syncTimestamps.constFind(chat.conversationId);
        if ((marker == syncTimestamps.constEnd() || *marker != chat.lastMessage.id)
            && !stale.contains(chat.conversationId))
            stale.append(chat.conversationId);
    }
    return stale;
}

void AppState::applyCurrentSyncTimestamps()
{
    if (!homeSnapshot)
        return;
    for (const RecentChat& chat : homeSnapshot->recentChats)
        syncTimestamps.insert(chat.conversationId, chat.lastMessage.id);
}

QCoro::Task<void> AppState::syncConversationsOnStartup(int generation)
{
    QPointer<AppState> self(this);
    const auto current = [&] { return alive(self) && generation == bootstrapGeneration; };
    try {
        const AccountTicket ticket = accountTicket();
        // Replaces the markers in memory with the stored ones, and must precede
        // staleConversationIds(), which compares against them.
        syncTimestamps = repository_->localStorage()->readSyncTimestamps();
        const QList<qint64> stale = staleConversationIds();
        if (stale.isEmpty())
            co_return;
        auto syncing = repository_->chat().syncStartupConversationMessages(stale);
        const QMap<qint64, QList<ChatMessage>> synced = co_await syncing;
        // An empty answer leaves the markers unmoved, so the same conversations count as stale at
        // the next comparison.
        if (!current() || synced.isEmpty())
            co_return;
        for (auto it = synced.constBegin(); it != synced.constEnd(); ++it) {
            // A running reply owns its conversation's messages.
            if (chatSendingFor(it.key()))
                continue;
            mutableConversationChat(it.key()).messages = it.value();
            markOlderBehind(it.key(), it.value().size(), repository_->chat().cachedChatMessageCount(it.key()),
                            kSyncedPageSize);
        }
        // Takes the markers from the snapshot that was compared, before the newer one is fetched.
        // A message that first appears in the newer snapshot therefore still differs from its
        // marker and is noticed next time.
        applyCurrentSyncTimestamps();
        if (canWriteFor(ticket))
            spawnDetached(repository_->localStorage()->saveSyncTimestamps(syncTimestamps), "saving sync markers");

        // If this second fetch throws, the messages and markers applied above stay, and only the
        // home snapshot remains the older one.
        auto refreshing = repository_->content().fetchHomeSnapshot();
        auto freshAnswer = co_await refreshing;
        HomeSnapshot fresh = fetchedValue(std::move(freshAnswer));
        if (!current())
            co_return;
        homeSnapshot = withOrderedRecentChats(withResolvedRecentChatTitles(fresh));
        notify();
    } catch (const std::exception&) {
        // The next start-up or resume refresh synchronises again.
    }
}

// Loads what the app needs without an account. It takes a new generation even when called from a
// running bootstrap, which makes that run stale. A failure ends the loading state and is then
// rethrown to the caller.
QCoro::Task<void> AppState::bootstrapGuestState()
{
    QPointer<AppState> self(this);
    const int generation = ++bootstrapGeneration;
    beginAccountChange();
    isBootstrapping = true;
    notify();

    std::exception_ptr failure;
    try {
        repository_->configureCurrentUser();
        auto presets = repository_->fetchAvatarPresets();
        auto registerFlow = repository_->fetchRegisterFlowConfig();
        auto systemMeta = repository_->fetchSystemMetaConfig();
        auto presetsAnswer = co_await presets;
        auto registerFlowAnswer = co_await registerFlow;
        auto systemMetaAnswer = co_await systemMeta;
        // All three answers are unpacked into locals first, so an exception here changes no
        // member.
        auto presetList = fetchedValue(std::move(presetsAnswer));
        auto registerConfig = fetchedValue(std::move(registerFlowAnswer));
        auto systemConfig = fetchedValue(std::move(systemMetaAnswer));
        if (alive(self) && generation == bootstrapGeneration) {
            avatarPresets = presetList;
            registerFlowConfig = registerConfig;
            systemMetaConfig = systemConfig;
            // Leaves the presets and the two configurations assigned just above alone, so clearing
            // after them loses nothing.
            clearAuthenticatedState();
            auto marking = repository_->setUseCloudStorage();
            co_await marking;
            if (alive(self)) {
                stopSupportPolling();
                isBootstrapping = false;
                notify();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    // Does nothing after a successful run, which has already cleared the flag; after a failure it
    // is what ends the loading state.
    finishBootstrap(generation);
    if (failure)
        std::rethrow_exception(failure);
}

// Resets what belongs to the signed-in account. It does not notify, so callers do that once their
// own changes are complete.
void AppState::clearAuthenticatedState()
{
    currentUser.reset();
    userSettings.reset();
    homeSnapshot.reset();
    profileSummary.reset();
    conversationsSynced = false;
    readAccountDeviceSettings();
    characters = {};
    notifications = {};
    profileCenters = {};
    aiModels = {};
    resetCommunityState();
    currentTab = 1;
}

// Drops open chats, per-account copies and support data, and cancels running replies. A caller
// that wants cut replies to keep their turn must call keepRunningTurns() beforehand, as sign-in,
// registration and logout() do.
void AppState::resetTransientState()
{
    stopSupportPolling();
    cancelAllActiveReplyRuns();
    chats_.clear();
    // Per-account: the next account reads its own device copy when a chat opens.
    conversationSettings.clear();
    conversationSettingsRevisions.clear();
    pinnedConversationIds.clear();
    activeConversationId.reset();
    profileInsights.reset();
    supportWorkspace.reset();
    supportConversation.reset();
    supportAccount.reset();
    myCharactersError.reset();
    supportConversations = {};
    supportTickets = {};
    myCharacters = {};
    activeSupportConversationId = 0;
    isLoadingProfileInsights = false;
    isLoadingSupportConversation = false;
    isLoadingSupportTickets = false;
    isLoadingMyCharacters = false;
}

} // namespace korvel
