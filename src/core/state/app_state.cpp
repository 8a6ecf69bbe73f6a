#include "state/app_state.h"

#include "repositories/app_repository.h"

#include <QTimer>

namespace korvel {

AppState::AppState(AppRepository* repository, AppStateEnvironment environment, QObject* parent)
    : QObject(parent), repository_(repository), environment_(std::move(environment))
{
    published_ = publishedNow(*this);
}

AppState::~AppState()
{
    if (!disposed_)
        dispose();
}

void AppState::dispose()
{
    if (disposed_)
        return;
    stopSupportPolling();
    // A reply cut by the end keeps its turn, as a stop does; the store drains after this.
    keepRunningTurns();
    cancelAllActiveReplyRuns();
    disposed_ = true;
    // Anything still waiting sees the account as changed and applies nothing.
    beginAccountChange();
    disconnect(this, nullptr, nullptr, nullptr);
}

void AppState::stopSupportPolling()
{
    supportPollRunningTick_ = 0;
    if (!supportPollTimer)
        return;
    QTimer* timer = supportPollTimer;
    supportPollTimer = nullptr;
    timer->stop();
    timer->deleteLater();
}

AppState::AccountTicket AppState::accountTicket() const
{
    return AccountTicket{accountEpoch_, repository_->localStorage()->currentUserId()};
}

bool AppState::isCurrentAccount(const AccountTicket& ticket) const
{
    return !disposed_ && ticket.epoch == accountEpoch_;
}

bool AppState::canWriteFor(const AccountTicket& ticket) const
{
    return isCurrentAccount(ticket) && ticket.storeAccount == repository_->localStorage()->currentUserId();
}

} // namespace korvel
