#pragma once

// Runs a coroutine task to its end inside a nested event loop, for tests.

#include "async/spawn.h"
#include "utils/api_error.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace korvel::testing {

namespace detail {

template <typename T>
struct TaskOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QPointer<QEventLoop> loop;
};

template <typename T>
QCoro::Task<> captureOutcome(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value = true;
        } else {
            outcome->value = co_await std::move(task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop)
        outcome->loop->quit();
}

} // namespace detail

// The task's result, or its exception rethrown. Throws std::runtime_error when the
// task has not finished within `limitMs` (a hang is a test failure, not a wait).
template <typename T>
T runTask(QCoro::Task<T> task, int limitMs = 10000)
{
    auto outcome = std::make_shared<detail::TaskOutcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    auto runner = detail::captureOutcome<T>(std::move(task), outcome);
    if (!outcome->done) {
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    outcome->loop = nullptr;
    if (!outcome->done)
        throw std::runtime_error("task did not finish in time");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// The ApiError that the task fails with. Throws std::runtime_error when it succeeds.
template <typename T>
ApiError runTaskError(QCoro::Task<T> task, int limitMs = 10000)
{
    try {
        runTask(std::move(task), limitMs);
    } catch (const ApiError& error) {
        return error;
    }
    throw std::runtime_error("task succeeded where a failure was expected");
}

// Starts the task without waiting for it; `done` turns true when it ends.
inline void startDetached(QCoro::Task<void> task, std::shared_ptr<bool> done)
{
    auto wrap = [](QCoro::Task<void> inner, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
        auto running = std::move(inner);
        co_await running;
        *flag = true;
    };
    spawnDetached(wrap(std::move(task), std::move(done)), "test task");
}

} // namespace korvel::testing
