#pragma once

// Running several requests together and waiting until every one has ended, whatever
// the others did: each task is wrapped so that its failure is kept, not thrown.
//
//   auto first = settle(loadA());         // both start at once (tasks are eager)
//   auto second = settle(loadB());
//   auto a = co_await first;              // never throws
//   auto b = co_await second;
//   use(a.take(), b.take());              // rethrows a kept failure

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvel {

template <typename T>
struct Settled {
    std::optional<T> value;
    std::exception_ptr error; // null when the task succeeded

    // The value, or the kept failure rethrown.
    T take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Settled<void> {
    std::exception_ptr error; // null when the task succeeded

    // Rethrows the kept failure, if any.
    void take() const
    {
        if (error)
            std::rethrow_exception(error);
    }
};

// Starts at once (tasks are eager); await the result to wait for the end.
template <typename T>
QCoro::Task<Settled<T>> settle(QCoro::Task<T> task)
{
    Settled<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            outcome.value = co_await task;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

} // namespace korvel
