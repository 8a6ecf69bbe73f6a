#pragma once

#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace korvel::testing {

// Runs the event loop until the task completes and gives its result, or rethrows its
// failure. Aborts the test run when the task does not complete within the time-out.
template <typename T>
T awaitTask(QCoro::Task<T>& task, int timeoutMs = 20000)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Stored> result;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                result = true;
            } else {
                result = co_await task;
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    QCoro::Task<void> running = runner();
    if (!done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done)
        qFatal("a task did not complete within %d ms", timeoutMs);
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

template <typename T>
T awaitTask(QCoro::Task<T>&& task, int timeoutMs = 20000)
{
    return awaitTask(task, timeoutMs);
}

} // namespace korvel::testing
