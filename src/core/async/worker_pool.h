#pragma once

#include <QThreadPool>

#include <chrono>
#include <mutex>

namespace korvel {

// A pool of worker threads owned by the running application. It is made on first use and
// stopped while the application object is being destroyed (before it and anything it
// owns are gone, and long before statics go): work still queued is dropped or, for a
// pool whose work must not be lost, run; the running work is waited for. A pool used
// after that (a later application in the same process) is made anew.
class WorkerPool {
public:
    enum class AtExit {
        dropQueued,   // queued jobs are dropped unrun (their futures end cancelled)
        finishQueued, // queued jobs still run before the stop returns
    };

    // `maxThreads` 0: Qt's default (the processors).
    WorkerPool(int maxThreads, AtExit atExit, std::chrono::milliseconds stopTimeout = std::chrono::seconds(30));
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The pool, made (and its stop registered with the application) when there is none.
    QThreadPool& get();
    // Stops the pool as at exit and lets it go; true when its threads ended in time (a
    // pool whose work outlasts the time-out is left to run out on its own). Nothing when
    // there is no pool.
    bool stop();

private:
    mutable std::mutex mutex_;
    QThreadPool* pool_ = nullptr;
    int maxThreads_;
    AtExit atExit_;
    std::chrono::milliseconds stopTimeout_;
};

} // namespace korvel
