#pragma once

// The work a screen or a store starts, tied to its owner's life.
//
//   class ChatPage : public QWidget {
//       QCoro::Task<void> loadOlder()             // started with scope_.spawn(loadOlder(), "...")
//       {
//           auto loading = scope_.run([this] { return state_->loadOlderMessages(id_); });
//           co_await loading;                     // never continues once the page is gone
//           list_->refresh();
//       }
//       TaskScope scope_;                         // the last member: it ends first
//   };
//
// `run` starts a task and gives a task that completes with its result. While the
// scope lives this is an ordinary wait. When the scope ends (destroyed, or cancelAll):
//   - no wait of the scope continues from then on: the code after the await never runs;
//   - on the next turn of the event loop the network requests the work started are
//     aborted, and every cut-off wait is unwound: the waiting coroutine is resumed with
//     TaskAbandoned, which is no std::exception, so only destructors of its locals and
//     `catch (...)` handlers run. Such destructors and handlers must not touch the
//     owner; spawnDetached and spawn drop TaskAbandoned silently.
// A request belongs to the scope when it is started while the scope's work runs: in
// the synchronous start inside `run`, and after every resumption by the REST client's
// reply waits and the state's pauses that followed such a start. Work that must
// outlive the owner (sending, saving) is not started through the owner's scope.
//
// Not thread-safe: one scope lives and is used on the UI thread.

#include "async/spawn.h"

#include <QCoro/QCoroTask>

#include <QList>
#include <QNetworkReply>
#include <QPointer>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel {

namespace detail {

// The shared heart of one generation of a scope: the drivers of its runs keep it alive
// after the scope itself has gone.
struct ScopeState {
    bool ended = false;
    QList<QPointer<QNetworkReply>> replies;
    // Waits of this generation, each with what unwinds it; an entry whose run is gone
    // is pruned.
    std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> unwinders;

    void track(QNetworkReply* reply);
    // Marks the generation ended and schedules aborts and unwinds for the event loop.
    static void end(const std::shared_ptr<ScopeState>& state);
};

// The scope whose work is running right now on this thread, if any.
std::shared_ptr<ScopeState> currentScope();

// Makes `state` current for its lifetime; restores the previous one after.
class ScopeEntry {
public:
    explicit ScopeEntry(std::shared_ptr<ScopeState> state);
    ~ScopeEntry();
    ScopeEntry(const ScopeEntry&) = delete;
    ScopeEntry& operator=(const ScopeEntry&) = delete;

private:
    std::shared_ptr<ScopeState> previous_;
};

// Resumes `handle` with `scope` current (null: none), as the suspension found it.
void resumeInScope(std::coroutine_handle<> handle, const std::shared_ptr<ScopeState>& scope);

// One run's meeting point of its driver (which awaits the work) and its waiter.
template <typename T>
struct RunSlot {
    bool done = false;
    bool abandoned = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    std::shared_ptr<ScopeState> waiterScope;
};

template <typename T>
struct RunAwaiter {
    RunSlot<T>* slot; // owned by the waiting coroutine's frame; trivially destructible for GCC 12
    bool await_ready() const noexcept { return slot->done; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        slot->waiter = waiter;
        slot->waiterScope = currentScope();
    }
    void await_resume() const noexcept {}
};

template <typename T>
QCoro::Task<T> waitForRun(std::shared_ptr<ScopeState> state, std::shared_ptr<RunSlot<T>> slot)
{
    if (state->ended)
        throw TaskAbandoned{};
    if (!slot->done) {
        RunAwaiter<T> awaiter{slot.get()};
        co_await awaiter;
    }
    if (slot->abandoned)
        throw TaskAbandoned{};
    if (slot->error)
        std::rethrow_exception(slot->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*slot->value);
}

template <typename T>
QCoro::Task<> driveRun(std::shared_ptr<ScopeState> state, std::shared_ptr<RunSlot<T>> slot, QCoro::Task<T> work)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await work;
            slot->value = true;
        } else {
            slot->value = co_await work;
        }
    } catch (...) {
        slot->error = std::current_exception();
    }
    slot->done = true;
    // After the end the scope's unwind resumes the waiter, never this.
    if (state->ended || !slot->waiter)
        co_return;
    const std::coroutine_handle<> waiter = std::exchange(slot->waiter, {});
    resumeInScope(waiter, slot->waiterScope);
}

} // namespace detail

class TaskScope {
public:
    TaskScope();
    // Ends the work started so far (see the top of this file).
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Starts the task that `start` returns (a callable returning QCoro::Task<T>), its
    // requests bound to this scope; the task returned completes with its result, or
    // never continues once the scope has ended. Name the task before awaiting it.
    template <typename Start>
    auto run(Start&& start) -> QCoro::Task<typename std::invoke_result_t<Start>::value_type>
    {
        using T = typename std::invoke_result_t<Start>::value_type;
        auto slot = std::make_shared<detail::RunSlot<T>>();
        std::optional<QCoro::Task<T>> work;
        {
            detail::ScopeEntry entry(state_);
            work.emplace(std::forward<Start>(start)());
        }
        registerUnwinder(slot);
        detail::driveRun<T>(state_, slot, std::move(*work));
        return detail::waitForRun<T>(state_, std::move(slot));
    }

    // Starts a coroutine of the owner that nobody awaits (its waits go through run);
    // a failure is logged and dropped, an abandonment dropped silently.
    template <typename T>
    void spawn(QCoro::Task<T> task, const char* what)
    {
        spawnDetached(std::move(task), what);
    }

    // Ends everything started so far, as the destructor does; the scope takes new work.
    void cancelAll();

    // The network requests started under the current generation that have not ended.
    int openRequestCount() const;

    // Binds a request just started to the scope whose work is running, if any (the REST
    // client and the image loader call this for every request they send).
    static void adoptRequest(QNetworkReply* reply);

private:
    template <typename T>
    void registerUnwinder(const std::shared_ptr<detail::RunSlot<T>>& slot)
    {
        auto& unwinders = state_->unwinders;
        std::erase_if(unwinders, [](const auto& entry) { return entry.first.expired(); });
        std::weak_ptr<detail::RunSlot<T>> weak = slot;
        unwinders.emplace_back(std::weak_ptr<void>(slot), [weak] {
            const auto held = weak.lock();
            if (!held || !held->waiter)
                return;
            held->abandoned = true;
            const std::coroutine_handle<> waiter = std::exchange(held->waiter, {});
            detail::resumeInScope(waiter, held->waiterScope);
        });
    }

    std::shared_ptr<detail::ScopeState> state_;
};

// Runs the task `start` returns in the scope and waits for it: for work an owner starts
// and nobody awaits (scope.spawn(awaitInScope(scope, ...), "...")), so that it ends with
// the owner.
template <typename Start>
QCoro::Task<void> awaitInScope(TaskScope& scope, Start start)
{
    auto running = scope.run(std::move(start));
    co_await running;
}

} // namespace korvel
