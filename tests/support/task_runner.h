#pragma once

// Runs a coroutine task to its end inside a nested event loop, for tests.

#include "async/spawn.h"
#include "utils/api_error.h"

#include <QEventLoop>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <source_location>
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

// Runs the task until it ends or `limitMs` pass; what it left (done or not).
template <typename T>
std::shared_ptr<TaskOutcome<T>> runFor(QCoro::Task<T> task, int limitMs)
{
    auto outcome = std::make_shared<TaskOutcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    auto runner = captureOutcome<T>(std::move(task), outcome);
    if (!outcome->done) {
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    outcome->loop = nullptr;
    return outcome;
}

} // namespace detail

// How long runTask waits by default: only a hang takes longer, also for a sanitized
// build on a busy two-processor machine.
inline constexpr int kTaskLimitMs = 60000;

// The task's result, or its exception rethrown. A task not finished within `limitMs` is
// a hang: the running test fails there with a message (an exception would end the whole
// test program), and a default value is returned so the test goes on to its end.
template <typename T>
T runTask(QCoro::Task<T> task, int limitMs = kTaskLimitMs,
          std::source_location where = std::source_location::current())
{
    const auto outcome = detail::runFor(std::move(task), limitMs);
    if (!outcome->done) {
        QTest::qFail(qPrintable(QStringLiteral("the task did not finish within %1 ms").arg(limitMs)), where.file_name(),
                     int(where.line()));
        if constexpr (std::is_void_v<T>)
            return;
        else if constexpr (std::is_default_constructible_v<T>)
            return T{};
        else
            throw std::runtime_error("task did not finish in time");
    }
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// Whether the task ends within `limitMs` (a failure it ends with counts as its end).
template <typename T>
bool taskEndsWithin(QCoro::Task<T> task, int limitMs)
{
    return detail::runFor(std::move(task), limitMs)->done;
}

// The ApiError that the task fails with. A task that succeeds, or does not end within
// `limitMs`, fails the running test there; the error returned then says so.
template <typename T>
ApiError runTaskError(QCoro::Task<T> task, int limitMs = kTaskLimitMs,
                      std::source_location where = std::source_location::current())
{
    const auto outcome = detail::runFor(std::move(task), limitMs);
    QString wrong;
    if (!outcome->done) {
        wrong = QStringLiteral("the task did not finish within %1 ms").arg(limitMs);
    } else if (outcome->error) {
        try {
            std::rethrow_exception(outcome->error);
        } catch (const ApiError& error) {
            return error;
        }
    } else {
        wrong = QStringLiteral("the task succeeded where a failure was expected");
    }
    QTest::qFail(qPrintable(wrong), where.file_name(), int(where.line()));
    return ApiError(wrong);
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
