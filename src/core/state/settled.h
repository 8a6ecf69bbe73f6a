#pragma once

// Running several requests together and waiting until every one has ended, whatever
// the others did: each task is wrapped so that its failure is kept, not thrown.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace korvel {

template <typename T>
struct Settled {
    std::optional<T> value;
    std::exception_ptr error;

    // The value, or the kept failure rethrown.
    T take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

// Starts at once (tasks are eager); await the result to wait for the end.
template <typename T>
QCoro::Task<Settled<T>> settle(QCoro::Task<T> task)
{
    Settled<T> outcome;
    try {
        outcome.value = co_await task;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

} // namespace korvel
