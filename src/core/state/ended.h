#pragma once

// Waiting for a task that completes with nothing, whatever it does: the failure, if
// any, is kept instead of thrown, so several such tasks can run together and all be
// waited for.

#include <QCoro/QCoroTask>

#include <exception>

namespace korvel {

struct Ended {
    std::exception_ptr failure; // null when the task succeeded

    // Rethrows the kept failure, if any.
    void rethrowFailure() const
    {
        if (failure)
            std::rethrow_exception(failure);
    }
};

// Starts at once (tasks are eager); completes when the task has ended.
inline QCoro::Task<Ended> ended(QCoro::Task<void> task)
{
    Ended outcome;
    try {
        co_await task;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

} // namespace korvel
