#pragma once

// Faults of the device's store for state tests: a store whose writes fail, and file work
// that cannot finish until the test lets it.

#include "state_fixture.h"

#include "services/store_files.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QThreadPool>

#include <memory>

namespace korvel::testing {

// A file where the storage folder belongs: every write of the local store fails until
// the guard ends.
class BlockedStore {
public:
    explicit BlockedStore(StateFixture& f) : folder_(f.sandbox().folder())
    {
        QDir(folder_).removeRecursively();
        QFile blocker(folder_);
        blocker.open(QIODevice::WriteOnly);
    }
    ~BlockedStore()
    {
        QFile::remove(folder_);
        QDir().mkpath(folder_);
    }
    BlockedStore(const BlockedStore&) = delete;
    BlockedStore& operator=(const BlockedStore&) = delete;

private:
    QString folder_;
};

// Keeps every thread of the file-work pool busy until released, so that writes submitted
// meanwhile cannot finish (not even at once) before the test lets them.
class HeldFileWork {
public:
    HeldFileWork() : threads_(store::fileWorkPool().maxThreadCount())
    {
        for (int i = 0; i < threads_; ++i)
            store::fileWorkPool().start([gate = gate_] { gate->acquire(); });
    }
    ~HeldFileWork() { release(); }
    HeldFileWork(const HeldFileWork&) = delete;
    HeldFileWork& operator=(const HeldFileWork&) = delete;
    void release()
    {
        if (!released_)
            gate_->release(threads_);
        released_ = true;
    }

private:
    int threads_;
    bool released_ = false;
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>(0);
};

} // namespace korvel::testing
