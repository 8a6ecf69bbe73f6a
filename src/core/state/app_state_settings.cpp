// Settings on behalf of the settings screens: the account's cloud settings, the
// device display, background and launch-PIN settings, the interface font and the
// clearing of the application cache.
//
// Every change shows at once and is undone when saving fails. Each change takes a
// revision of its kind: only the newest change of a kind may apply its answer or roll
// back, so a late answer never undoes a newer change. A change made for an account
// that is no longer the current one applies nothing when it returns.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_profile.h"
#include "theme/app_font.h"

#include <algorithm>

namespace korvel {

QCoro::Task<void> AppState::updateSettings(UserSettings settings)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const int revision = ++userSettingsRevision;
    const auto owns = [&] { return alive(self) && isCurrentAccount(ticket) && userSettingsRevision == revision; };
    const std::optional<UserSettings> previous = userSettings;
    userSettings = settings;
    notify();

    std::exception_ptr failure;
    // The service holds the new settings once the save returns: a failed local record of
    // them keeps them and is reported on its own.
    std::exception_ptr markFailure;
    bool superseded = false;
    try {
        auto saving = repository_->profile().saveUserSettings(settings);
        SavedUserSettings answer = co_await saving;
        markFailure = answer.localFailure;
        UserSettings& saved = answer.settings;
        superseded = !owns();
        if (!superseded) {
            // The switches sent win over the service's answer.
            saved.showQuickInput = settings.showQuickInput;
            saved.novelModeEnabled = settings.novelModeEnabled;
            userSettings = saved;
            if (!saved.streamSuggestions) {
                for (const qint64 id : conversationChatIds()) {
                    ConversationChat& chat = mutableConversationChat(id);
                    if (chat.suggestions)
                        chat.suggestions = QStringList();
                    chat.suggestionsLoading = false;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (superseded) {
        // A newer change decides what shows; a failed local record still reports.
        if (markFailure)
            throw SettingsMarkError(markFailure);
        co_return;
    }
    if (!failure) {
        try {
            auto marking = repository_->setUseCloudStorage();
            co_await marking;
        } catch (...) {
            if (!markFailure)
                markFailure = std::current_exception();
        }
        if (!alive(self))
            co_return;
        notify();
        if (markFailure)
            throw SettingsMarkError(markFailure);
        co_return;
    }
    if (!alive(self))
        co_return;
    if (owns()) {
        userSettings = previous;
        notify();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::updateThemeSettingsOptimistically(UserSettings settings)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    // No rollback here, but a newer settings change still decides over this answer.
    const int revision = ++userSettingsRevision;
    userSettings = settings;
    notify();
    auto saving = repository_->profile().saveUserSettings(settings);
    const SavedUserSettings saved = co_await saving;
    if (!alive(self) || !isCurrentAccount(ticket) || userSettingsRevision != revision)
        co_return;
    userSettings = saved.settings;
    auto marking = repository_->setUseCloudStorage();
    co_await marking;
    if (!alive(self))
        co_return;
    notify();
}

QCoro::Task<void> AppState::saveLocalDisplaySettings(LocalDisplaySettings settings)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const int revision = ++displaySettingsRevision_;
    const LocalDisplaySettings previous = displaySettings;
    displaySettings = settings;
    notify();
    std::exception_ptr failure;
    try {
        auto saving = repository_->localStorage()->saveLocalDisplaySettings(settings);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive(self))
        co_return;
    if (isCurrentAccount(ticket) && displaySettingsRevision_ == revision) {
        displaySettings = previous;
        notify();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::saveLocalBackgroundSettings(LocalBackgroundSettings settings)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const int revision = ++backgroundSettingsRevision_;
    const LocalBackgroundSettings previous = backgroundSettings;
    backgroundSettings = settings;
    notify();
    std::exception_ptr failure;
    try {
        auto saving = repository_->localStorage()->saveLocalBackgroundSettings(settings);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive(self))
        co_return;
    if (isCurrentAccount(ticket) && backgroundSettingsRevision_ == revision) {
        backgroundSettings = previous;
        notify();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::saveLocalPrivacySettings(LocalPrivacySettings settings)
{
    QPointer<AppState> self(this);
    const int revision = ++privacySettingsRevision_;
    const LocalPrivacySettings previous = privacySettings;
    privacySettings = settings;
    // Removing the PIN unlocks; setting one never locks by itself.
    if (!privacySettings.hasLaunchPin())
        isPrivacyLocked = false;
    notify();
    std::exception_ptr failure;
    try {
        // One key for the whole device.
        auto saving = repository_->localStorage()->saveLocalPrivacySettings(settings);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive(self))
        co_return;
    if (privacySettingsRevision_ == revision) {
        privacySettings = previous;
        if (!privacySettings.hasLaunchPin())
            isPrivacyLocked = false;
        notify();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::loadFontWithProgress(QString key, std::function<void(double)> onProgress)
{
    if (environment_.loadFontWithProgress) {
        auto loading = environment_.loadFontWithProgress(std::move(key), std::move(onProgress));
        co_await loading;
        co_return;
    }
    auto loading = environment_.loadFont(std::move(key));
    co_await loading;
    if (onProgress)
        onProgress(1.0);
}

void AppState::takeDownFontIndicatorAfterAccountChange(int revision)
{
    // The newest font choice was made under an account that has gone: its download
    // switches nothing now, and its indicator must not stay up.
    if (disposed_ || fontRevision_ != revision || fontDownloadKey.isEmpty())
        return;
    ++fontRevision_;
    fontDownloadKey.clear();
    fontDownloadProgress = 0.0;
    notify();
}

QCoro::Task<void> AppState::savePreferredFontKey(QString requested)
{
    const QString key = AppFont::normalizeFontKey(requested);
    if (key == preferredFontKey) {
        // Choosing the current font again while another one downloads is the newest
        // choice: the download no longer switches.
        if (!fontDownloadKey.isEmpty()) {
            ++fontRevision_;
            fontDownloadKey.clear();
            fontDownloadProgress = 0.0;
            notify();
        }
        co_return;
    }

    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const int revision = ++fontRevision_;
    const auto owns = [&] { return alive(self) && isCurrentAccount(ticket) && fontRevision_ == revision; };
    const QString previous = preferredFontKey;
    fontDownloadKey = key;
    fontDownloadProgress = 0.0;
    notify();

    std::exception_ptr failure;
    try {
        auto reportProgress = [self, revision, key, ticket](double progress) {
            if (!alive(self) || self->fontRevision_ != revision || !self->isCurrentAccount(ticket))
                return;
            self->fontDownloadKey = key;
            self->fontDownloadProgress = std::clamp(progress, 0.0, 1.0);
            self->notify();
        };
        auto loading = loadFontWithProgress(key, reportProgress);
        co_await loading;
        if (!owns()) {
            if (alive(self))
                takeDownFontIndicatorAfterAccountChange(revision);
            co_return;
        }
        preferredFontKey = key;
        AppFont::setPreferredFontKey(key);
        fontDownloadKey.clear();
        fontDownloadProgress = 0.0;
        notify();
        if (!canWriteFor(ticket))
            co_return;
        auto saving = repository_->localStorage()->savePreferredFontKey(key);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive(self))
        co_return;
    if (owns()) {
        preferredFontKey = previous;
        AppFont::setPreferredFontKey(previous);
        fontDownloadKey.clear();
        fontDownloadProgress = 0.0;
        notify();
    } else {
        takeDownFontIndicatorAfterAccountChange(revision);
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> AppState::clearApplicationCache()
{
    QPointer<AppState> self(this);
    const LocalPrivacySettings remembered = privacySettings;
    // Nothing still waiting may write the old caches back after they are cleared.
    beginAccountChange();
    isBootstrapping = true;
    notify();
    stopSupportPolling();
    resetTransientState();

    std::exception_ptr failure;
    try {
        auto clearing = repository_->clearApplicationCache();
        co_await clearing;
        if (alive(self)) {
            privacySettings = remembered;
            // The stored token is kept: the session is restored from it.
            auto restarting = initialize();
            co_await restarting;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    if (isBootstrapping) {
        isBootstrapping = false;
        notify();
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace korvel
