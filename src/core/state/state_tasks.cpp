#include "state/state_tasks.h"

#include "async/task_scope.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <functional>

namespace korvel {

void PauseAwaitable::await_suspend(std::coroutine_handle<> waiter) const
{
    // The work that paused stays in the task scope it ran in.
    QTimer::singleShot(pause, QCoreApplication::instance(),
                       [waiter, scope = detail::currentScope()] { detail::resumeInScope(waiter, scope); });
}

void OneShotCompletion::complete()
{
    if (completed_)
        return;
    completed_ = true;
    finish();
}

void OneShotCompletion::completeError(std::exception_ptr error)
{
    if (completed_)
        return;
    completed_ = true;
    error_ = std::move(error);
    finish();
}

void OneShotCompletion::finish()
{
    if (!waiter_)
        return;
    const std::coroutine_handle<> waiter = *waiter_;
    waiter_.reset();
    // The waiter runs later, never inside the call that completed it.
    detail::postToEventLoop([waiter, keep = shared_from_this()] { waiter.resume(); });
}

QCoro::Task<void> OneShotCompletion::wait()
{
    auto self = shared_from_this();
    Awaiter awaiter{self};
    co_await awaiter;
    if (self->error_)
        std::rethrow_exception(self->error_);
}

} // namespace korvel
