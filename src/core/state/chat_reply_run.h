#pragma once

// One reply attempt in flight for one conversation. The store registers it under the
// conversation id; a newer registration makes it stale, and cancelling it wakes the
// waiting attempt at once and stops further chunks.

#include "state/state_tasks.h"

#include <functional>
#include <memory>

namespace korvel {

class ChatReplyRun {
public:
    ChatReplyRun() : completer(std::make_shared<OneShotCompletion>()) {}

    // Completes when the stream ends, fails or is refused, or when the run is cancelled.
    std::shared_ptr<OneShotCompletion> completer;
    // Stops the chunk stream; empty until the attempt starts listening.
    std::function<void()> subscription;
    // Set when the run is interrupted or cancelled; never cleared.
    bool cancelled = false;
    // Stores the turn as the conversation shows it, once: called when the run is
    // interrupted (a stop, a newer reply) or ends with the state or its account, never
    // when a cancel drops the turn (a delete, a clear, a revoke).
    std::function<void()> keepTurn;

    void complete() { completer->complete(); }
    void completeError(std::exception_ptr error) { completer->completeError(std::move(error)); }

    // Marks the run cancelled, wakes its attempt and stops its stream.
    void cancel()
    {
        cancelled = true;
        complete();
        if (subscription) {
            auto stop = std::move(subscription);
            subscription = nullptr;
            stop();
        }
    }
};

} // namespace korvel
