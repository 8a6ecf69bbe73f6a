// The user's choice of service route: picking one route, and changing the
// connection settings with a rollback when saving or probing fails.

#include "state/app_state.h"

#include "repositories/app_repository.h"

namespace korvel {

QCoro::Task<void> AppState::selectApiRoute(QString url)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    ApiClient* client = repository_->apiClient();
    // Fails with "线路不可用" for a URL that is no route; nothing changes then.
    auto selecting = client->selectBaseUrl(url);
    co_await selecting;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    ApiConnectionSettings chosen = apiConnectionSettings;
    chosen.preferredEndpoint = url;
    apiConnectionSettings = chosen;
    activeApiBaseUrl = client->baseUrl();

    if (canWriteFor(ticket)) {
        auto saving = repository_->localStorage()->saveApiConnectionSettings(chosen);
        co_await saving;
        if (!alive(self))
            co_return;
    }
    auto probing = refreshApiRouteStatuses();
    co_await probing;
    if (!alive(self))
        co_return;
    notify();
}

QCoro::Task<void> AppState::saveApiConnectionSettings(ApiConnectionSettings settings)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const ApiConnectionSettings previous = apiConnectionSettings;
    const QString previousBaseUrl = activeApiBaseUrl;
    apiConnectionSettings = normalizedApiConnectionSettings(settings);
    applyApiConnectionSettings();
    notify();

    std::exception_ptr failure;
    try {
        if (canWriteFor(ticket)) {
            auto saving = repository_->localStorage()->saveApiConnectionSettings(apiConnectionSettings);
            co_await saving;
            if (!alive(self))
                co_return;
        }
        if (apiConnectionSettings.autoConnect) {
            auto warming = warmupApiConnection();
            co_await warming;
        } else {
            auto probing = refreshApiRouteStatuses();
            co_await probing;
        }
        if (!alive(self))
            co_return;
        notify();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive(self))
        co_return;
    if (isCurrentAccount(ticket)) {
        apiConnectionSettings = previous;
        activeApiBaseUrl = previousBaseUrl;
        // The client gets the old settings back, and the address it then uses.
        applyApiConnectionSettings();
        notify();
    }
    std::rethrow_exception(failure);
}

} // namespace korvel
