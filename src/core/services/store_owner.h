#pragma once

// The open store of this process: its lock (with the socket later starts reach), the
// queues of its file writes and the pool of threads that runs them, owned together for
// the life of the client. Its end is ordered: no write is lost and none reaches the disk
// after another process can take the store.

#include "services/single_client.h"
#include "services/store_files.h"

#include <QString>

#include <chrono>
#include <memory>

namespace korvel {

class StoreOwner {
public:
    // How long the end waits for the queued writes on a slow disk.
    static constexpr std::chrono::milliseconds kDrainTime{60000};

    // `storageFolder` empty: the store's own folder.
    explicit StoreOwner(QString storageFolder = {}, std::chrono::milliseconds drainTime = kDrainTime);
    // Closes the store when that has not been done.
    ~StoreOwner();
    StoreOwner(const StoreOwner&) = delete;
    StoreOwner& operator=(const StoreOwner&) = delete;

    // Takes the lock or hands over (see SingleClient::start). From Start::first on, the
    // store's file work is this object's.
    SingleClient::Start start();
    SingleClient& single() { return *single_; }

    // Finishes every queued write, also the ones those queue in turn, while the event loop
    // runs. For the client's end, before the services that queue writes go.
    bool drain();
    // The ordered end: takes no more writes once the queued ones are done, flushes the
    // store's disk, and only then stops listening and lets the lock go. When the writes
    // did not finish in time the lock stays held until the process ends. Once only.
    void close();
    bool isOpen() const { return open_; }

private:
    std::unique_ptr<SingleClient> single_;
    store::FileWork work_;
    std::chrono::milliseconds drainTime_;
    bool open_ = false;
};

} // namespace korvel
