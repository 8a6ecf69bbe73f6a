#include "services/store_owner.h"

#include <QFile>
#include <QLoggingCategory>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <unistd.h>
#endif

#include <utility>

Q_LOGGING_CATEGORY(lcStoreOwner, "korvel.storage.owner")

namespace korvel {

namespace {

// Flushes everything of the store's disk. Each write already flushed its file and folder;
// this catches what else the store changed (a folder made, a file kept aside).
void syncStoreDisk(const QString& folder)
{
#ifdef Q_OS_LINUX
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0)
        qCWarning(lcStoreOwner).noquote() << "flushing the store's disk failed:" << folder;
    if (fd >= 0)
        ::close(fd);
#else
    Q_UNUSED(folder);
#endif
}

} // namespace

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
    const SingleClient::Start started = single_->start();
    if (started == SingleClient::Start::first) {
        store::FileWork::install(&work_);
        open_ = true;
    }
    return started;
}

bool StoreOwner::drain()
{
    return !open_ || work_.drain(drainTime_);
}

void StoreOwner::close()
{
    if (!open_) {
        single_->end();
        return;
    }
    open_ = false;
    const bool finished = work_.close(drainTime_);
    if (finished)
        syncStoreDisk(single_->storageFolder());
    else
        qCCritical(lcStoreOwner) << "the store's writes did not finish in time; its lock stays held until the end";
    // Stays the file work in use, closed: a write asked for from now on fails.
    single_->end(!finished);
}

} // namespace korvel
