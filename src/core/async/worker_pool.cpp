#include "async/worker_pool.h"

#include <QCoreApplication>

#include <algorithm>
#include <vector>

namespace korvel {

namespace {

std::mutex registryMutex;
// Never destroyed: pools that are statics themselves leave it as they go, in any order.
std::vector<WorkerPool*>& livePools()
{
    static auto* pools = new std::vector<WorkerPool*>;
    return *pools;
}
bool stopRegistered = false;

// Runs inside the application's destructor, while the application still exists.
void stopAllPools()
{
    std::vector<WorkerPool*> pools;
    {
        std::lock_guard lock(registryMutex);
        pools = livePools();
        stopRegistered = false;
    }
    for (WorkerPool* pool : pools)
        pool->stop();
}

void track(WorkerPool* pool)
{
    std::lock_guard lock(registryMutex);
    auto& pools = livePools();
    if (std::find(pools.begin(), pools.end(), pool) == pools.end())
        pools.push_back(pool);
    if (!stopRegistered && QCoreApplication::instance()) {
        qAddPostRoutine(stopAllPools);
        stopRegistered = true;
    }
}

void untrack(WorkerPool* pool)
{
    std::lock_guard lock(registryMutex);
    auto& pools = livePools();
    pools.erase(std::remove(pools.begin(), pools.end(), pool), pools.end());
}

} // namespace

WorkerPool::WorkerPool(int maxThreads, AtExit atExit, std::chrono::milliseconds stopTimeout)
    : maxThreads_(maxThreads), atExit_(atExit), stopTimeout_(stopTimeout)
{
}

WorkerPool::~WorkerPool()
{
    untrack(this);
    stop();
}

QThreadPool& WorkerPool::get()
{
    {
        std::lock_guard lock(mutex_);
        if (pool_)
            return *pool_;
        pool_ = new QThreadPool;
        if (maxThreads_ > 0)
            pool_->setMaxThreadCount(maxThreads_);
    }
    track(this);
    std::lock_guard lock(mutex_);
    return *pool_;
}

bool WorkerPool::stop()
{
    QThreadPool* pool = nullptr;
    {
        std::lock_guard lock(mutex_);
        pool = std::exchange(pool_, nullptr);
    }
    if (!pool)
        return true;
    if (atExit_ == AtExit::dropQueued)
        pool->clear();
    if (!pool->waitForDone(int(stopTimeout_.count())))
        return false; // its threads still run: deleting it would wait for them without end
    delete pool;
    return true;
}

} // namespace korvel
