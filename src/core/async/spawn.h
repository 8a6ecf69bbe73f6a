#pragma once

// Starting a task that nobody awaits. A failure is logged (its message only) and
// dropped, so nothing throws across the event loop. The task runs on after the call
// returns and frees itself when it ends.

#include <QCoro/QCoroTask>

#include <functional>

namespace korvel {

// What a wait cut off by its ended task scope (async/task_scope.h) is resumed with.
// Deliberately no std::exception: only `catch (...)` sees it.
struct TaskAbandoned {};

namespace detail {
QCoro::Task<> runDetached(QCoro::Task<> task, const char* what);
// Runs `work` on a later turn of the event loop (at once when there is none).
void postToEventLoop(std::function<void()> work);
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
