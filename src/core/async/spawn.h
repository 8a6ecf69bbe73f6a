#pragma once

// Starting a task that nobody awaits. A failure is logged (its message only) and
// dropped, so nothing throws across the event loop. The task runs on after the call
// returns and frees itself when it ends.

#include <QCoro/QCoroTask>

namespace korvel {

namespace detail {
QCoro::Task<> runDetached(QCoro::Task<> task, const char* what);
} // namespace detail

template <typename T>
void spawnDetached(QCoro::Task<T> task, const char* what)
{
    auto wrap = [](QCoro::Task<T> inner) -> QCoro::Task<> {
        auto running = std::move(inner);
        co_await running;
    };
    detail::runDetached(wrap(std::move(task)), what);
}
template <>
void spawnDetached<void>(QCoro::Task<void> task, const char* what);

} // namespace korvel
