// A fresh session and fresh profile centres for the operations that change the
// account's balance or tickets. No notification: the callers notify.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_profile.h"

namespace korvel {

QCoro::Task<void> AppState::refreshSessionContext()
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetchingSession = repository_->fetchSession();
    const Json session = co_await fetchingSession;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    applySessionContext(session);
    auto fetchingCenters = repository_->profile().fetchProfileCenters();
    const FetchResult<QList<ProfileCenter>> centers = co_await fetchingCenters;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    // A failed fetch keeps the centres already shown.
    if (!centers.fromFallback)
        profileCenters = centers.value;
}

} // namespace korvel
