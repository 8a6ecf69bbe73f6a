// Start-up, the session context, the profile overview and the service routes.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "repositories/app_repository_content.h"
#include "repositories/app_repository_profile.h"
#include "state/fetched_value.h"
#include "async/settled.h"
#include "theme/app_font.h"
#include "utils/text_utils.h"

namespace korvel {

// Brings the store from device settings to a restored session, and later keeps the user and
// profile up to date. Start-up reads the local settings, loads the font, warms up the connection
// and then restores the session, with the privacy lock decided last. The session comes from the
// cached copy if it can be read, otherwise from the signed-in user or the service, with guest
// state as the last resort. Both restoring and the profile refresh go through applySessionContext,
// which replaces the current user and settings.
QCoro::Task<void> AppState::initialize()
{
    QPointer<AppState> self(this);
    LocalStorageService* store = repository_->localStorage();

    // These reads do not wait, so the settings are in place before the first suspension, and the
    // connection settings before the warm-up that follows.
    loadApiConnectionSettings();
    privacySettings = store->readLocalPrivacySettings();
    backgroundSettings = store->readLocalBackgroundSettings();
    displaySettings = store->readLocalDisplaySettings();
    conversationsSynced = store->readConversationsSynced();
    preferredFontKey = AppFont::normalizeFontKey(store->readPreferredFontKey());
    AppFont::setPreferredFontKey(preferredFontKey);

    bool fontFailed = false;
    try {
        auto loading = environment_.loadFont(preferredFontKey);
        co_await loading;
    } catch (const std::exception&) {
        // Only noted here; the fallback changes members and so has to wait for the alive check.
        fontFailed = true;
    }
    if (!alive(self))
        co_return;
    if (fontFailed) {
        // The stored choice stays; this run uses the built-in font.
        preferredFontKey = QStringLiteral("system");
        AppFont::setPreferredFontKey(preferredFontKey);
    }

    auto warming = warmupApiConnection();
    co_await warming;
    if (!alive(self))
        co_return;
    // Start-up does not wait for the update check.
    spawnDetached(checkAppVersion(), "checking for an update");

    std::exception_ptr failure;
    try {
        auto restoring = restoreSession();
        co_await restoring;
    } catch (...) {
        // Held back so that a failed restore still reaches the privacy lock below; the caller gets
        // the error afterwards.
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    // Has to follow the restore, because the lock depends on whether there is a current user.
    applyPrivacyLockForStartup();
    if (failure)
        std::rethrow_exception(failure);
}

// Tries the sources in order and stops at the first that works: the cached session, a user the
// repository already holds as authenticated, a session fetched from the service, then guest state.
QCoro::Task<void> AppState::restoreSession()
{
    QPointer<AppState> self(this);
    if (const std::optional<Json> cached = repository_->cachedSession()) {
        bool applied = false;
        try {
            applySessionContext(*cached);
            applied = true;
        } catch (const std::exception&) {
            // A cached session this build cannot read: forget it (the token stays) and
            // restore the session from the service instead.
        }
        // Bootstrapping runs outside the try, so an error in it is not mistaken for an unreadable
        // cached session and does not clear the cache.
        if (applied) {
            auto bootstrapping = bootstrapAppState();
            co_await bootstrapping;
            co_return;
        }
        auto dropping = repository_->localStorage()->clearCachedSession();
        co_await dropping;
        if (!alive(self))
            co_return;
    }

    if (repository_->hasAuthenticatedUser()) {
        auto bootstrapping = bootstrapAppState();
        co_await bootstrapping;
        co_return;
    }

    // A catch block cannot contain co_await, so the handler only sets this flag and the guest
    // state is loaded after it.
    bool fallBack = false;
    try {
        auto fetching = repository_->fetchSession();
        const Json session = co_await fetching;
        if (!alive(self))
            co_return;
        // An answer without an authenticated user is no error, but it leads to guest state just as
        // a failed request does.
        if (repository_->isAuthenticatedSession(session)) {
            applySessionContext(session);
            auto bootstrapping = bootstrapAppState();
            co_await bootstrapping;
        } else {
            fallBack = true;
        }
    } catch (const std::exception&) {
        fallBack = true;
    }
    if (!alive(self) || !fallBack)
        co_return;
    auto guest = bootstrapGuestState();
    co_await guest;
}

void AppState::applyPrivacyLockForStartup()
{
    // Needs both a user and a launch PIN, so a start without a user is never locked.
    isPrivacyLocked = currentUser.has_value() && privacySettings.hasLaunchPin();
    notify();
}

// ---- session context ----

std::optional<AppUser> AppState::userFromSessionValue(const Json& value)
{
    // A missing or null user gives no user rather than an error, which is how a session without a
    // sign-in is read.
    if (!value.is_object())
        return std::nullopt;
    return AppUser::fromJson(value);
}

void AppState::applySessionContext(const Json& session)
{
    // Gives a null value both for a missing key and for a session that is not an object, so the
    // is_object checks below cover either case.
    const auto entry = [&session](const char* key) -> Json {
        if (!session.is_object())
            return Json();
        const auto found = session.find(key);
        return found == session.end() ? Json() : *found;
    };
    currentUser = userFromSessionValue(entry("current_user"));
    const Json settings = entry("settings");
    // Unlike the user, settings are required: a session without them throws, and restoreSession
    // then drops the cached copy or turns to guest state.
    if (!settings.is_object())
        throw RecordReadError(QStringLiteral("session settings are not an object"));
    userSettings = UserSettings::fromJson(settings);
    readAccountDeviceSettings();
    spawnDetached(repository_->setUseCloudStorage(), "marking the storage mode");
}

// Rereads only the font, background and display settings; the privacy settings keep the value read
// at start-up.
void AppState::readAccountDeviceSettings()
{
    const LocalStorageService* store = repository_->localStorage();
    preferredFontKey = AppFont::normalizeFontKey(store->readPreferredFontKey());
    AppFont::setPreferredFontKey(preferredFontKey);
    backgroundSettings = store->readLocalBackgroundSettings();
    displaySettings = store->readLocalDisplaySettings();
}

void AppState::syncCurrentUserFromProfile()
{
    // Does nothing until both a profile and a user are present, so a profile alone never creates a
    // user.
    if (!profileSummary || !currentUser)
        return;
    const ProfileSummary& summary = *profileSummary;
    AppUser user = *currentUser; // keeps id, e-mail, membership tier and label, support flag, join date
    user.displayName = summary.displayName;
    user.age = summary.age;
    user.gender = summary.gender;
    user.orientation = summary.orientation;
    user.bio = summary.bio;
    user.avatarPreset = summary.avatarPreset;
    user.avatarUrl = summary.avatarUrl;
    user.avatarBase64 = summary.avatarBase64;
    user.points = summary.points;
    user.totalLikes = summary.totalLikes;
    currentUser = user;
}

QCoro::Task<void> AppState::refreshProfileOverview()
{
    if (!currentUser)
        co_return;
    auto refreshing = refreshProfileOverviewWith(true);
    co_await refreshing;
}

// Does the same refresh but leaves the notification to the caller.
QCoro::Task<void> AppState::refreshProfileOverviewSilently()
{
    if (!currentUser)
        co_return;
    auto refreshing = refreshProfileOverviewWith(false);
    co_await refreshing;
}

QCoro::Task<void> AppState::refreshProfileOverviewWith(bool notifyAtEnd)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    // All three requests are created before the first wait, so they overlap instead of running one
    // after another.
    auto sessionRequest = repository_->fetchSession();
    auto profileRequest = repository_->profile().fetchProfile();
    auto centersRequest = repository_->profile().fetchProfileCenters();
    auto session = settle(std::move(sessionRequest));
    auto profile = settle(std::move(profileRequest));
    auto centers = settle(std::move(centersRequest));
    // All three outcomes are collected before one is opened with take(), so no request is still
    // running when an error is thrown.
    auto sessionOutcome = co_await session;
    auto profileOutcome = co_await profile;
    auto centersOutcome = co_await centers;
    // Answers for an account that is no longer the one shown are dropped.
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    // Goes first: if the session cannot be applied, it throws before the profile and its centres
    // change.
    applySessionContext(sessionOutcome.take());
    // A fetch that fell back to its default keeps what is shown (no blank name or points).
    const FetchResult<ProfileSummary> profileAnswer = profileOutcome.take();
    const FetchResult<QList<ProfileCenter>> centersAnswer = centersOutcome.take();
    if (!profileAnswer.fromFallback)
        profileSummary = profileAnswer.value;
    if (!centersAnswer.fromFallback)
        profileCenters = centersAnswer.value;
    // Must follow applySessionContext, which has just replaced currentUser with the session's
    // version; this lays the profile's fields over it again.
    syncCurrentUserFromProfile();
    if (notifyAtEnd)
        notify();
}

} // namespace korvel
