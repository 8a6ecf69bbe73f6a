// Service routes and the version check (lifecycle operations of the store).

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "utils/text_utils.h"

namespace korvel {

// Keeps the connection settings, the routes of the API client and the address in activeApiBaseUrl
// in step. Loaded settings are normalized first: the preferred endpoint is trimmed, and one that
// is not among the candidates gives way to the first candidate. The client is then configured and
// its address copied back, after which warmup and probing can refine the picture. The version
// check runs apart from this, under its own flag.
ApiConnectionSettings AppState::normalizedApiConnectionSettings(const ApiConnectionSettings& settings) const
{
    const QStringList candidates = repository_->apiClient()->candidateBaseUrls();
    const QString preferred = trimText(settings.preferredEndpoint);
    ApiConnectionSettings normalized = settings;
    normalized.preferredEndpoint =
        candidates.contains(preferred) || candidates.isEmpty() ? preferred : candidates.first();
    return normalized;
}

void AppState::applyApiConnectionSettings()
{
    ApiClient* client = repository_->apiClient();
    client->configureRoutes(apiConnectionSettings.autoConnect, apiConnectionSettings.preferredEndpoint);
    // Read back after configuring, because the client decides which address is in use and it can
    // differ from the preferred one.
    activeApiBaseUrl = client->baseUrl();
}

void AppState::loadApiConnectionSettings()
{
    apiConnectionSettings = normalizedApiConnectionSettings(repository_->localStorage()->readApiConnectionSettings());
    applyApiConnectionSettings();
}

QCoro::Task<void> AppState::warmupApiConnection()
{
    QPointer<AppState> self(this);
    ApiClient* client = repository_->apiClient();
    if (apiConnectionSettings.autoConnect) {
        auto warming = client->warmupConnection(false);
        co_await warming;
        if (!alive(self))
            co_return;
    }
    // Read again here, so an address changed by the warmup is picked up.
    activeApiBaseUrl = client->baseUrl();
    auto probing = refreshApiRouteStatuses();
    co_await probing;
}

QCoro::Task<void> AppState::refreshApiRouteStatuses()
{
    QPointer<AppState> self(this);
    auto probing = repository_->apiClient()->probeRouteStatuses();
    QList<ApiRouteStatus> statuses = co_await probing;
    if (!alive(self))
        co_return;
    apiRouteStatuses = statuses;
}

QCoro::Task<void> AppState::checkAppVersion()
{
    if (isCheckingAppVersion)
        co_return;
    QPointer<AppState> self(this);
    isCheckingAppVersion = true;
    notify();

    std::exception_ptr failure;
    try {
        auto reading = environment_.runningVersion();
        const RunningVersion running = co_await reading;
        if (!alive(self))
            co_return;
        bool numeric = false;
        const qint64 buildNumber = running.buildNumber.toLongLong(&numeric);
        // A build number that doesn't parse is sent as 0: "120" gives 120, "120-beta" gives 0.
        auto checking = repository_->fetchAppVersionUpdate(QStringLiteral("windows"), running.version,
                                                          numeric ? buildNumber : 0);
        const FetchResult<std::optional<AppVersionUpdate>> answer = co_await checking;
        if (!alive(self))
            co_return;
        const std::optional<AppVersionUpdate>& update = answer.value;
        // An answer without an update clears an earlier pending one, while a failed check leaves
        // it in place.
        pendingAppUpdate = update && update->hasUpdate ? update : std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self))
        co_return;
    // Reset before the rethrow; otherwise the guard at the top would turn away later checks after
    // one failure.
    isCheckingAppVersion = false;
    notify();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace korvel
