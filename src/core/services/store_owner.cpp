#include "services/store_owner.h"

#include <QFile>
#include <QLoggingCategory>

#include <utility>

Q_LOGGING_CATEGORY(lcStoreOwner, "korvel.storage.owner")

namespace korvel {

namespace {

std::chrono::milliseconds testDrainTime{0};

} // namespace

std::chrono::milliseconds StoreOwner::defaultDrainTime()
{
    return testDrainTime.count() > 0 ? testDrainTime : kDrainTime;
}

StoreOwner::StoreOwner(QString storageFolder, std::chrono::milliseconds drainTime)
    : single_(std::make_unique<SingleClient>(std::move(storageFolder))), drainTime_(drainTime)
{
}

StoreOwner::~StoreOwner()
{
    close();
}

SingleClient::Start StoreOwner::start()
{
    return opened(single_->start());
}

SingleClient::Start StoreOwner::retry()
{
    return opened(single_->retry());
}

SingleClient::Start StoreOwner::opened(SingleClient::Start started)
{
    if (started == SingleClient::Start::first && !open_) {
        store::FileWork::install(&work_);
        open_ = true;
    }
    return started;
}

QDeadlineTimer StoreOwner::endDeadline()
{
    if (!end_)
        end_ = QDeadlineTimer(drainTime_);
    return *end_;
}

bool StoreOwner::drain()
{
    return !open_ || work_.drain(endDeadline());
}

bool StoreOwner::close()
{
    if (!open_) {
        single_->end();
        return endedInOrder_;
    }
    open_ = false;
    const bool finished = work_.close(endDeadline());
    endedInOrder_ = finished;
    // Each write flushed its file and its folder; what else the store changed in its
    // folders (a folder made, a file kept aside) is flushed here, and nothing else of the disk.
    if (finished) {
        if (const QString error = store::syncStoreFolders(single_->storageFolder()); !error.isEmpty())
            qCWarning(lcStoreOwner).noquote() << "flushing the store's folders failed:" << error;
    }
    else
        qCCritical(lcStoreOwner) << "the store's writes did not finish in time; its lock stays held until the end";
    // Stays the file work in use, closed: a write asked for from now on fails.
    single_->end(!finished);
    return finished;
}

namespace testing {
void setDefaultDrainTime(std::chrono::milliseconds drainTime)
{
    testDrainTime = drainTime;
}
} // namespace testing

} // namespace korvel
