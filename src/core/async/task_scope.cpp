#include "async/task_scope.h"

#include <QNetworkReply>

namespace korvel {

namespace detail {

namespace {

thread_local std::shared_ptr<ScopeState> ambientScope;

} // namespace

void ScopeState::track(QNetworkReply* reply)
{
    replies.removeIf([](const QPointer<QNetworkReply>& held) { return !held || held->isFinished(); });
    replies.append(reply);
}

void ScopeState::end(const std::shared_ptr<ScopeState>& state)
{
    if (state->ended)
        return;
    state->ended = true;
    // From the event loop: the owner is gone by then, so nothing its aborts set off
    // (the state's own handling of the failure, its signals) reaches a half-destroyed
    // owner, and the unwound coroutines run outside its destructor.
    postToEventLoop([state] {
        const auto replies = std::exchange(state->replies, {});
        for (const QPointer<QNetworkReply>& reply : replies) {
            if (reply && !reply->isFinished())
                reply->abort();
        }
        const auto unwinders = std::exchange(state->unwinders, {});
        for (const auto& entry : unwinders)
            entry.second();
    });
}

std::shared_ptr<ScopeState> currentScope()
{
    return ambientScope;
}

ScopeEntry::ScopeEntry(std::shared_ptr<ScopeState> state) : previous_(std::exchange(ambientScope, std::move(state)))
{
}

ScopeEntry::~ScopeEntry()
{
    ambientScope = std::move(previous_);
}

void resumeInScope(std::coroutine_handle<> handle, const std::shared_ptr<ScopeState>& scope)
{
    ScopeEntry entry(scope);
    handle.resume();
}

} // namespace detail

TaskScope::TaskScope() : state_(std::make_shared<detail::ScopeState>()) {}

TaskScope::~TaskScope()
{
    detail::ScopeState::end(state_);
}

void TaskScope::cancelAll()
{
    const auto ending = std::exchange(state_, std::make_shared<detail::ScopeState>());
    detail::ScopeState::end(ending);
}

int TaskScope::openRequestCount() const
{
    int open = 0;
    for (const QPointer<QNetworkReply>& reply : state_->replies) {
        if (reply && !reply->isFinished())
            ++open;
    }
    return open;
}

void TaskScope::adoptRequest(QNetworkReply* reply)
{
    if (const auto& scope = detail::ambientScope; scope && !scope->ended && reply)
        scope->track(reply);
}

} // namespace korvel
