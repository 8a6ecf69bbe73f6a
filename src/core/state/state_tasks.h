#pragma once

// Small coroutine helpers of the application state: waiting for a pause, and a
// one-shot completion signal whose waiter resumes from the event loop rather than
// inside the call that completed it. Starting a task nobody awaits: async/spawn.h.

#include "async/spawn.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// Awaitable pause on a single-shot timer of the event loop.
struct PauseAwaitable {
    std::chrono::milliseconds pause;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) const;
    void await_resume() const noexcept {}
};

// A one-shot completion, normal or with an error. Completing twice is no error: the
// first completion wins. The waiter always resumes from the event loop.
class OneShotCompletion : public std::enable_shared_from_this<OneShotCompletion> {
public:
    void complete();
    void completeError(std::exception_ptr error);
    bool isCompleted() const { return completed_; }

    // Completes when the completion has happened; rethrows its error.
    QCoro::Task<void> wait();

private:
    struct Awaiter {
        std::shared_ptr<OneShotCompletion> owner;
        bool await_ready() const noexcept { return owner->completed_; }
        void await_suspend(std::coroutine_handle<> waiter) { owner->waiter_ = waiter; }
        void await_resume() const noexcept {}
    };
    void finish();

    bool completed_ = false;
    std::exception_ptr error_;
    std::optional<std::coroutine_handle<>> waiter_;
};

} // namespace korvel
