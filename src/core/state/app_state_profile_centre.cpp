// The signed-in user's profile: centre sections that load on opening, the insights
// (membership, points, promotion), the activity centre with its rewards, and the
// user's own edits of the profile.
//
// A read that fell back to a built-in default never replaces what the store already
// shows. After every wait an answer for another account (or a disposed store) is dropped.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"
#include "repositories/app_repository_profile.h"
#include "async/settled.h"

namespace korvel {

// Maps a section key to the loads that section needs. Three keys share the insights, since
// membership, points and promotion come in one answer; a key not listed here loads nothing and
// completes at once.
QCoro::Task<void> AppState::hydrateProfileCenter(QString centerKey)
{
    if (centerKey == u"membership" || centerKey == u"points" || centerKey == u"ambassador") {
        auto loading = loadProfileInsights();
        co_await loading;
    } else if (centerKey == u"activity-center") {
        auto loading = loadActivityCenter();
        co_await loading;
    } else if (centerKey == u"characters") {
        auto loading = loadMyCharacters(true);
        co_await loading;
    } else if (centerKey == u"support") {
        // Both loads are started before the first wait, so they overlap. Settling them holds back
        // a failure until both have ended.
        auto ticketsLoad = settle(loadSupportTickets());
        auto conversationLoad = settle(loadSupportConversation());
        const Settled<void> tickets = co_await ticketsLoad;
        const Settled<void> conversation = co_await conversationLoad;
        // The outcomes are taken only now, so a failed ticket load does not cut the conversation
        // load short. If both failed, the ticket failure is the one the caller sees.
        tickets.take();
        conversation.take();
    }
}

// Loads the insights with a flag that doubles as a guard: a second call during a load returns at
// once, without waiting for the first one's data. A fallback answer lowers the flag but leaves the
// shown insights alone.
QCoro::Task<void> AppState::loadProfileInsights()
{
    if (isLoadingProfileInsights)
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    isLoadingProfileInsights = true;
    // Announces the raised flag before the wait, so the profile centre can show the load in
    // progress.
    notify();
    auto fetching = repository_->profile().fetchProfileInsights();
    const FetchResult<ProfileInsights> insights = co_await fetching;
    if (!alive(self))
        co_return;
    // The flag always comes back down; an answer for another account is dropped.
    if (isCurrentAccount(ticket) && !insights.fromFallback) {
        profileInsights = insights.value;
        applyProfileInsightsSummary(insights.value);
    }
    isLoadingProfileInsights = false;
    notify();
}

// Takes over the summary that comes inside the insights, so that profileSummary and currentUser do
// not lag behind them. The summary is set first because the user is synced from it. Does not
// notify; callers do that once their other fields are set.
void AppState::applyProfileInsightsSummary(const ProfileInsights& insights)
{
    profileSummary = insights.summary;
    syncCurrentUserFromProfile();
    ++profileRevision;
}

// Loads the activity centre under the same kind of guard as loadProfileInsights, but passes a
// failure on to the caller after the flag is down. A call made during a load returns without data
// and without an error.
QCoro::Task<void> AppState::loadActivityCenter()
{
    if (isLoadingActivityCenter)
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    isLoadingActivityCenter = true;
    notify();
    // The failure is kept here instead of leaving at once, because the flag must be lowered and
    // announced before the caller sees the error.
    std::exception_ptr failure;
    try {
        auto fetching = repository_->profile().fetchActivityCenter();
        const ActivityCenterSnapshot snapshot = co_await fetching;
        if (alive(self) && isCurrentAccount(ticket))
            activityCenter = snapshot;
    } catch (...) {
        failure = std::current_exception();
    }
    // With the store gone there is no flag left to lower, and a kept failure is dropped as well.
    if (!alive(self))
        co_return;
    // The flag is not reset by an account change, so it always comes back down.
    isLoadingActivityCenter = false;
    notify();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::claimActivityPrimaryReward(qint64 participationId)
{
    auto claiming = claimActivityReward(participationId, true);
    co_await claiming;
}

QCoro::Task<void> AppState::claimActivitySecondaryReward(qint64 participationId)
{
    auto claiming = claimActivityReward(participationId, false);
    co_await claiming;
}

// Does the work of both public claim methods, which differ only in the request chosen by primary.
// An error from the claim itself reaches the caller before the store is changed.
QCoro::Task<void> AppState::claimActivityReward(qint64 participationId, bool primary)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto claiming = primary ? repository_->profile().claimActivityPrimaryReward(participationId)
                            : repository_->profile().claimActivitySecondaryReward(participationId);
    const ProfileSummary summary = co_await claiming;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    profileSummary = summary;
    ++profileRevision;

    // The reward is claimed: failed refreshes below do not fail the call.
    auto overview = settle(refreshProfileOverviewSilently());
    // When no load is running, this call notifies before its own wait and so announces the new
    // summary early. When one is running it returns at once, and the notify at the end makes the
    // announcement.
    auto activity = settle(loadActivityCenter());
    auto insights = settle(loadProfileInsights());
    co_await overview;
    co_await activity;
    co_await insights;
    // The silent overview refresh may have ended last.
    if (alive(self) && isCurrentAccount(ticket))
        notify();
}

// Sends a participation and then reloads what depends on it. Unlike a claim, the answer carries no
// summary to store, so the overview refresh has to bring it. An error from the submission goes to
// the caller.
QCoro::Task<void> AppState::submitActivityParticipation(qint64 campaignId, qint64 platformId, QString submissionUrl)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto submitting = repository_->profile().submitActivityParticipation(campaignId, platformId, submissionUrl);
    co_await submitting;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;

    // The participation is recorded: failed refreshes below do not fail the call.
    auto overview = settle(refreshProfileOverviewSilently());
    auto activity = settle(loadActivityCenter());
    co_await overview;
    co_await activity;
    if (alive(self) && isCurrentAccount(ticket))
        notify();
}

// The text goes back to the caller and is not kept in the store, so no account ticket is needed;
// only the flag is tied to the store's lifetime. A failure is held until the flag is down, then
// thrown again.
QCoro::Task<QString> AppState::generateActivityPromotionCopy(qint64 campaignId, qint64 platformId)
{
    QPointer<AppState> self(this);
    isGeneratingPromotionCopy = true;
    notify();
    std::exception_ptr failure;
    QString text;
    try {
        auto generating = repository_->profile().generateActivityPromotionCopy(campaignId, platformId);
        text = co_await generating;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive(self)) {
        isGeneratingPromotionCopy = false;
        notify();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return text;
}

// Applies an edit to the store only; nothing is sent until saveProfile passes on the stored
// summary. Without a loaded summary the edit is ignored, as there is no record to build on.
void AppState::updateProfile(std::optional<qint64> age, QString avatarBase64, QString avatarPreset, QString avatarUrl,
                             QString bio, QString displayName, QString gender, QString orientation)
{
    if (!profileSummary)
        return;
    profileSummary = profileSummary->copyWith({.age = age,
                                               .avatarBase64 = avatarBase64,
                                               .avatarPreset = avatarPreset,
                                               .avatarUrl = avatarUrl,
                                               .bio = bio,
                                               .displayName = displayName,
                                               .gender = gender,
                                               .orientation = orientation});
    // The user record repeats these profile fields, so it gets the same values; otherwise views
    // reading currentUser would show the old ones until the next sync.
    if (currentUser) {
        // Balances stay the user's own until the service reports new ones.
        AppUser user = *currentUser;
        user.age = age;
        user.avatarBase64 = avatarBase64;
        user.avatarPreset = avatarPreset;
        user.avatarUrl = avatarUrl;
        user.bio = bio;
        user.displayName = displayName;
        user.gender = gender;
        user.orientation = orientation;
        currentUser = user;
    }
    // The revision is one of the session fields, so the session area is announced even when the
    // edited values equal the old ones.
    ++profileRevision;
    notify();
}

// Changes the code in the local summary only. The revision stays as it is; the changed summary
// alone is enough for the session area to be announced.
void AppState::updatePromotionCode(QString code)
{
    if (!profileSummary)
        return;
    profileSummary = profileSummary->copyWith({.promotionCode = code});
    notify();
}

// Sends the stored summary, takes over the service's version of it and then reloads the data
// around it. If the save throws, the summary with the user's edits stays in the store and the
// caller gets the error.
QCoro::Task<void> AppState::saveProfile(bool includePromotionCode)
{
    if (!profileSummary)
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto saving = repository_->profile().saveProfile(*profileSummary, includePromotionCode);
    const ProfileSummary saved = co_await saving;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    profileSummary = saved;

    // All six requests are started before the first wait, so they overlap instead of adding up
    // their times. Only the session is settled, because its failure is handled further down; the
    // other answers carry a fromFallback mark.
    auto sessionRequest = settle(repository_->fetchSession());
    auto presetsRequest = repository_->fetchAvatarPresets();
    auto centersRequest = repository_->profile().fetchProfileCenters();
    auto registerFlowRequest = repository_->fetchRegisterFlowConfig();
    auto homeRequest = repository_->content().fetchHomeSnapshot();
    auto charactersRequest = repository_->content().fetchCharacters();
    auto session = co_await sessionRequest;
    const auto presets = co_await presetsRequest;
    const auto centers = co_await centersRequest;
    const auto registerFlow = co_await registerFlowRequest;
    const auto home = co_await homeRequest;
    const auto characterList = co_await charactersRequest;
    // One check after the last wait is enough, because none of the six answers has been applied
    // yet.
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;

    // The profile is saved: a failed session refresh leaves the session as it was
    // instead of failing the save.
    try {
        applySessionContext(session.take());
    } catch (const std::exception&) {
    }
    // Runs whether or not a new session could be applied, so currentUser follows the stored
    // summary in both cases.
    syncCurrentUserFromProfile();
    if (!presets.fromFallback)
        avatarPresets = presets.value;
    if (!centers.fromFallback)
        profileCenters = centers.value;
    if (!registerFlow.fromFallback)
        registerFlowConfig = registerFlow.value;
    // Titles are resolved first, then the chats are ordered; the ordering step also rebuilds
    // pinnedConversationIds from this snapshot.
    if (!home.fromFallback)
        homeSnapshot = withOrderedRecentChats(withResolvedRecentChatTitles(home.value));
    if (!characterList.fromFallback)
        characters = characterList.value;
    // The community lists were loaded before the save, so they go back to unloaded; the notify
    // below announces that too.
    resetCommunityState();
    ++profileRevision;
    notify();
}

} // namespace korvel
