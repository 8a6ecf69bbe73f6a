// Account operations: sign-in, registration, password reset and change, sign-out,
// session and configuration refreshes, and unlocking the launch PIN.
//
// Sign-in and registration fill the store on their own road (the sign-in screen shows
// its own progress). Each takes a new bootstrap generation and a new account epoch;
// after every wait a run that is no longer current stops without applying anything.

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

// Wrong PINs in a row that are compared without a pause.
constexpr int kFreePinAttempts = 5;
constexpr std::chrono::milliseconds kFirstPinPause{5'000};
constexpr std::chrono::milliseconds kLongestPinPause{300'000};

} // namespace

QCoro::Task<void> AppState::loginWithPassword(QString email, QString password)
{
    QPointer<AppState> self(this);
    const int generation = ++bootstrapGeneration;
    // A reply cut by the change of account keeps its turn for the account it belongs to.
    keepRunningTurns();
    beginAccountChange();
    const AccountTicket ticket = accountTicket();
    const auto current = [&] { return alive(self) && isCurrentAccount(ticket); };

    auto signingIn = repository_->login(std::move(email), std::move(password));
    const Json session = co_await signingIn;
    if (!current())
        co_return;
    // The local store is on the new account from here on; local writes go under it.
    const AccountTicket writer = accountTicket();

    auto catalogRequest = repository_->fetchAiMeta();
    auto catalogAnswer = co_await catalogRequest;
    if (!current())
        co_return;
    auto presetsRequest = repository_->fetchAvatarPresets();
    auto presetsAnswer = co_await presetsRequest;
    if (!current())
        co_return;
    const AiMetaCatalog catalog = fetchedValue(std::move(catalogAnswer));

    resetTransientState();
    applySessionContext(session);
    applyCachedHomeSnapshotIfAvailable();
    avatarPresets = fetchedValue(std::move(presetsAnswer));

    auto profileRequest = repository_->profile().fetchProfile();
    auto profileAnswer = co_await profileRequest;
    if (!current())
        co_return;
    // A stand-in for a failed fetch is neither shown nor ever saved over the real
    // profile: the new account then has no summary until a fetch succeeds.
    if (profileAnswer.fromFallback)
        profileSummary.reset();
    else
        profileSummary = std::move(profileAnswer.value);

    auto homeRequest = repository_->content().fetchHomeSnapshot();
    auto homeAnswer = co_await homeRequest;
    if (!current())
        co_return;
    homeSnapshot = withOrderedRecentChats(withResolvedRecentChatTitles(fetchedValue(std::move(homeAnswer))));

    auto charactersRequest = repository_->content().fetchCharacters();
    auto charactersAnswer = co_await charactersRequest;
    if (!current())
        co_return;
    characters = fetchedValue(std::move(charactersAnswer));
    resetCommunityState();
    aiModels = catalog.models;

    auto centersRequest = repository_->profile().fetchProfileCenters();
    auto centersAnswer = co_await centersRequest;
    if (!current())
        co_return;
    profileCenters = fetchedValue(std::move(centersAnswer));
    auto noticesRequest = repository_->chat().fetchNotifications();
    auto noticesAnswer = co_await noticesRequest;
    if (!current())
        co_return;
    notifications = fetchedValue(std::move(noticesAnswer));

    conversationsSynced = false;
    auto syncing = syncConversationsOnStartup(generation);
    co_await syncing;
    if (!current())
        co_return;
    conversationsSynced = true;
    if (canWriteFor(writer)) {
        auto marking = repository_->localStorage()->saveConversationsSynced(true);
        co_await marking;
        if (!current())
            co_return;
    }

    isBootstrapping = false;
    notify();
}

QCoro::Task<void> AppState::registerWithPassword(int age, QString displayName, QString email, QString emailCode,
                                                 QString gender, QString inviteCode, QString orientation,
                                                 QString password, QString themeMode)
{
    QPointer<AppState> self(this);
    const int generation = ++bootstrapGeneration;
    // A reply cut by the change of account keeps its turn for the account it belongs to.
    keepRunningTurns();
    beginAccountChange();
    const AccountTicket ticket = accountTicket();
    const auto current = [&] {
        return alive(self) && isCurrentAccount(ticket) && generation == bootstrapGeneration;
    };

    RegisterArguments arguments;
    arguments.age = age;
    arguments.displayName = std::move(displayName);
    arguments.email = std::move(email);
    arguments.emailCode = std::move(emailCode);
    arguments.gender = std::move(gender);
    arguments.inviteCode = std::move(inviteCode);
    arguments.orientation = std::move(orientation);
    arguments.password = std::move(password);
    arguments.themeMode = std::move(themeMode);
    auto registering = repository_->registerAccount(std::move(arguments));
    const Json session = co_await registering;
    if (!current())
        co_return;
    const AccountTicket writer = accountTicket();

    resetTransientState();
    applySessionContext(session);
    applyCachedHomeSnapshotIfAvailable();
    // The new account is signed in from here on.
    notify();

    try {
        auto catalogRequest = repository_->fetchAiMeta();
        auto presetsRequest = repository_->fetchAvatarPresets();
        auto profileRequest = repository_->profile().fetchProfile();
        auto homeRequest = repository_->content().fetchHomeSnapshot();
        auto charactersRequest = repository_->content().fetchCharacters();
        auto centersRequest = repository_->profile().fetchProfileCenters();
        auto noticesRequest = repository_->chat().fetchNotifications();
        auto catalog = settle(std::move(catalogRequest));
        auto presets = settle(std::move(presetsRequest));
        auto profile = settle(std::move(profileRequest));
        auto home = settle(std::move(homeRequest));
        auto characterList = settle(std::move(charactersRequest));
        auto centers = settle(std::move(centersRequest));
        auto notices = settle(std::move(noticesRequest));
        auto catalogOutcome = co_await catalog;
        auto presetsOutcome = co_await presets;
        auto profileOutcome = co_await profile;
        auto homeOutcome = co_await home;
        auto charactersOutcome = co_await characterList;
        auto centersOutcome = co_await centers;
        auto noticesOutcome = co_await notices;
        if (!current())
            co_return;
        const AiMetaCatalog loadedCatalog = fetchedValue(catalogOutcome.take());
        auto loadedPresets = fetchedValue(presetsOutcome.take());
        const FetchResult<ProfileSummary> loadedProfile = profileOutcome.take();
        auto loadedHome = fetchedValue(homeOutcome.take());
        auto loadedCharacters = fetchedValue(charactersOutcome.take());
        auto loadedCenters = fetchedValue(centersOutcome.take());
        auto loadedNotices = fetchedValue(noticesOutcome.take());

        avatarPresets = loadedPresets;
        if (loadedProfile.fromFallback)
            profileSummary.reset();
        else
            profileSummary = loadedProfile.value;
        homeSnapshot = withOrderedRecentChats(withResolvedRecentChatTitles(loadedHome));
        characters = loadedCharacters;
        resetCommunityState();
        profileCenters = loadedCenters;
        notifications = loadedNotices;
        aiModels = loadedCatalog.models;

        conversationsSynced = false;
        auto syncing = syncConversationsOnStartup(generation);
        co_await syncing;
        if (!current())
            co_return;
        conversationsSynced = true;
        if (canWriteFor(writer)) {
            auto marking = repository_->localStorage()->saveConversationsSynced(true);
            co_await marking;
        }
    } catch (const std::exception&) {
        // The account exists and is signed in; what failed to load loads again later.
    }
    if (!current())
        co_return;
    isBootstrapping = false;
    notify();
}

QCoro::Task<Json> AppState::sendResetPasswordCode(QString email)
{
    auto sending = repository_->sendResetPasswordCode(std::move(email));
    Json answer = co_await sending;
    co_return answer;
}

QCoro::Task<void> AppState::resetPassword(QString code, QString confirmPassword, QString email, QString newPassword)
{
    auto resetting = repository_->resetPassword(std::move(code), std::move(confirmPassword), std::move(email),
                                                std::move(newPassword));
    co_await resetting;
}

QCoro::Task<void> AppState::changePassword(QString confirmPassword, QString currentPassword, QString newPassword)
{
    auto changing = repository_->profile().changePassword(std::move(confirmPassword), std::move(currentPassword),
                                                          std::move(newPassword));
    co_await changing;
}

QCoro::Task<void> AppState::logout()
{
    QPointer<AppState> self(this);
    keepRunningTurns();
    const AccountTicket ticket = accountTicket();
    conversationsSynced = false;
    if (canWriteFor(ticket)) {
        // Under the key of the account that signs out.
        auto marking = repository_->localStorage()->saveConversationsSynced(false);
        co_await marking;
        if (!alive(self))
            co_return;
    }

    // The repository forgets the stored session even when the request fails; the
    // store signs out locally as well and reports the failure afterwards.
    std::exception_ptr serviceFailure;
    try {
        auto signingOut = repository_->logout();
        co_await signingOut;
    } catch (...) {
        serviceFailure = std::current_exception();
    }
    if (!alive(self))
        co_return;

    ++bootstrapGeneration;
    beginAccountChange();
    stopSupportPolling();
    resetTransientState();
    clearAuthenticatedState();
    isBootstrapping = false;
    notify();

    std::exception_ptr restartFailure;
    try {
        auto restarting = initialize();
        co_await restarting;
    } catch (...) {
        restartFailure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    if (serviceFailure)
        std::rethrow_exception(serviceFailure);
    if (restartFailure)
        std::rethrow_exception(restartFailure);
}

QCoro::Task<void> AppState::refreshSessionContext()
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->fetchSession();
    const Json session = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    applySessionContext(session);
    auto centersRequest = repository_->profile().fetchProfileCenters();
    auto centersAnswer = co_await centersRequest;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    // A failed fetch keeps the centres already shown.
    if (!centersAnswer.fromFallback)
        profileCenters = centersAnswer.value;
}

QCoro::Task<void> AppState::refreshSystemMetaConfig()
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->fetchSystemMetaConfig();
    auto answer = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    systemMetaConfig = fetchedValue(std::move(answer));
    notify();
}

QCoro::Task<void> AppState::refreshRegisterFlowConfig()
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->fetchRegisterFlowConfig();
    auto answer = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    registerFlowConfig = fetchedValue(std::move(answer));
    notify();
}

std::chrono::milliseconds AppState::pinAttemptDelay() const
{
    if (failedPinAttempts_ < kFreePinAttempts)
        return std::chrono::milliseconds(0);
    // 5 s after the fifth wrong PIN, doubling with each further one, at most 5 min.
    const int doublings = std::min(failedPinAttempts_ - kFreePinAttempts, 16);
    const std::chrono::milliseconds pause(kFirstPinPause.count() * (qint64(1) << doublings));
    return std::min(pause, kLongestPinPause);
}

QCoro::Task<bool> AppState::unlockWithPin(QString pinHash)
{
    QPointer<AppState> self(this);
    const auto unlock = [this] {
        failedPinAttempts_ = 0;
        isPrivacyLocked = false;
        notify();
    };
    if (!privacySettings.hasLaunchPin()) {
        unlock();
        co_return true;
    }
    // One attempt at a time: guesses made while a pause runs are not compared.
    if (pinAttemptWaiting_)
        co_return false;

    const std::chrono::milliseconds pause = pinAttemptDelay();
    if (pause.count() > 0) {
        pinAttemptWaiting_ = true;
        try {
            auto waiting = environment_.delay(pause);
            co_await waiting;
        } catch (const std::exception&) {
            // A pause that could not run still counts as waited.
        }
        if (!alive(self))
            co_return false;
        pinAttemptWaiting_ = false;
        if (!privacySettings.hasLaunchPin()) {
            unlock();
            co_return true;
        }
    }

    if (pinHash == privacySettings.launchPinHash) {
        unlock();
        co_return true;
    }
    ++failedPinAttempts_;
    co_return false;
}

} // namespace korvel
