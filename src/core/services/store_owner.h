#pragma once

// The open store of this process: its lock (with the socket later starts reach), the
// queues of its file writes and the pool of threads that runs them, owned together for
// the life of the client. Its end is ordered: no write is lost and none reaches the disk
// after another process can take the store.

#include "services/single_client.h"
#include "services/store_files.h"

#include <QDeadlineTimer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace korvel {

class StoreOwner {
public:
    // How long the whole end (drain and close together) waits for the queued writes on a
    // slow disk.
    static constexpr std::chrono::milliseconds kDrainTime{60000};

    // The drain time of an owner made without one: kDrainTime unless a test set another.
    static std::chrono::milliseconds defaultDrainTime();

    // `storageFolder` empty: the store's own folder.
    explicit StoreOwner(QString storageFolder = {}, std::chrono::milliseconds drainTime = defaultDrainTime());
    // Closes the store when that has not been done.
    ~StoreOwner();
    StoreOwner(const StoreOwner&) = delete;
    StoreOwner& operator=(const StoreOwner&) = delete;

    // Takes the lock or hands over (see SingleClient::start). From Start::first on, the
    // store's file work is this object's.
    SingleClient::Start start();
    // After Start::waiting: one more attempt (see SingleClient::retry); from Start::first on,
    // the store's file work is this object's.
    SingleClient::Start retry();
    SingleClient& single() { return *single_; }

    // Finishes every queued write, also the ones those queue in turn, while the event loop
    // runs. For the client's end, before the services that queue writes go. The end's one
    // deadline (the drain time) starts with the first drain() or close().
    bool drain();
    // The ordered end: takes no more writes once the queued ones are done, flushes the
    // store's disk, and only then stops listening and lets the lock go. When the writes
    // did not finish by the end's deadline, every write still waiting fails and the lock
    // stays held until the process ends (which should then end without waiting on). True
    // when the end was complete. Once only.
    bool close();
    bool isOpen() const { return open_; }
    // Whether close() ended in order (every write finished, the lock let go).
    bool endedInOrder() const { return endedInOrder_; }

private:
    std::unique_ptr<SingleClient> single_;
    store::FileWork work_;
    // Takes the store's file work when `started` is Start::first.
    SingleClient::Start opened(SingleClient::Start started);
    // The end's deadline, started by the first drain() or close().
    QDeadlineTimer endDeadline();

    std::chrono::milliseconds drainTime_;
    std::optional<QDeadlineTimer> end_;
    bool open_ = false;
    bool endedInOrder_ = true;
};

namespace testing {
// Sets the drain time of owners made from now on without one (the client's own, in a test
// that runs the client); zero or less goes back to StoreOwner::kDrainTime. Tests only.
void setDefaultDrainTime(std::chrono::milliseconds drainTime);
} // namespace testing

} // namespace korvel
