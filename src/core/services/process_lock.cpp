#include "services/process_lock.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <utility>

namespace korvel {

ProcessLock::ProcessLock(QString path) : path_(std::move(path)) {}

ProcessLock::~ProcessLock()
{
    unlock();
}

void ProcessLock::fail(Failure failure, QString error)
{
    failure_ = failure;
    error_ = std::move(error);
}

#ifdef Q_OS_WIN

bool ProcessLock::isLocked() const
{
    return handle_ != nullptr;
}

ProcessLock::Result ProcessLock::tryLock()
{
    if (isLocked())
        return Result::taken;
    failure_ = Failure::none;
    error_.clear();
    const QString native = QDir::toNativeSeparators(path_);
    // Shared for everything: the lock below excludes, not the opening. A link (reparse
    // point) is opened as itself, never followed.
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // An older version's lock file is held open without sharing while it runs.
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return Result::heldElsewhere;
        const Failure failure = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? Failure::diskFull
                                : error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT
                                    ? Failure::notWritable
                                    : Failure::other;
        fail(failure, QStringLiteral("cannot open %1 (error %2)").arg(native).arg(error));
        return Result::failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0
        || info.nNumberOfLinks > 1) {
        CloseHandle(handle);
        fail(Failure::notRegularFile, QStringLiteral("%1 is not a regular file").arg(native));
        return Result::failed;
    }
    OVERLAPPED at{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            return Result::heldElsewhere;
        fail(error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ? Failure::noLocking : Failure::other,
             QStringLiteral("cannot lock %1 (error %2)").arg(native).arg(error));
        return Result::failed;
    }
    handle_ = handle;
    return Result::taken;
}

void ProcessLock::unlock()
{
    if (!handle_)
        return;
    OVERLAPPED at{};
    UnlockFileEx(handle_, 0, 1, 0, &at);
    CloseHandle(handle_);
    handle_ = nullptr;
}

#else

namespace {

ProcessLock::Failure failureOf(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ProcessLock::Failure::notWritable;
    case ENOSPC:
    case EDQUOT:
        return ProcessLock::Failure::diskFull;
    case ELOOP:
    case EISDIR:
    case ENXIO:
        return ProcessLock::Failure::notRegularFile;
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
    case EINVAL:
        return ProcessLock::Failure::noLocking;
    default:
        return ProcessLock::Failure::other;
    }
}

int openLockFile(const QByteArray& native)
{
    // Non-blocking: a FIFO in the file's place must not hang the open.
    return ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

} // namespace

bool ProcessLock::isLocked() const
{
    return fd_ >= 0;
}

ProcessLock::Result ProcessLock::tryLock()
{
    if (isLocked())
        return Result::taken;
    failure_ = Failure::none;
    error_.clear();
    const QByteArray native = QFile::encodeName(path_);
    // Looked at before it is opened: a FIFO, device, socket, folder or link in the file's
    // place is never opened, let alone taken as the lock.
    struct stat entry {};
    const bool exists = ::lstat(native.constData(), &entry) == 0;
    // A file with another name elsewhere (a hard link) is not the store's alone: whoever
    // holds the other name could hold the lock, or have it taken from under them.
    if (exists && (!S_ISREG(entry.st_mode) || entry.st_nlink > 1)) {
        fail(Failure::notRegularFile, QStringLiteral("%1 is not a regular file").arg(path_));
        return Result::failed;
    }
    int fd = openLockFile(native);
    if (fd < 0 && errno == EACCES) {
        // This user's own lock file with its permissions taken away: what it holds does
        // not matter, so it is made owner-only again. Anything else (a file with another
        // name elsewhere included) is left as it is.
        struct stat info {};
        if (::lstat(native.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1
            && info.st_uid == ::geteuid() && ::chmod(native.constData(), 0600) == 0)
            fd = openLockFile(native);
        else
            errno = EACCES;
    }
    if (fd < 0) {
        const int error = errno;
        fail(failureOf(error),
             QStringLiteral("cannot open %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(error))));
        return Result::failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1
        || (exists && (info.st_dev != entry.st_dev || info.st_ino != entry.st_ino))) {
        ::close(fd);
        fail(Failure::notRegularFile, QStringLiteral("%1 is not a regular file").arg(path_));
        return Result::failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Result::heldElsewhere;
        fail(failureOf(error),
             QStringLiteral("cannot lock %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(error))));
        return Result::failed;
    }
    // Whatever mode an older version or a copy left: owner-only from now on; a file with
    // another name elsewhere (a hard link) is not only the store's and keeps its mode.
    if ((info.st_mode & 07777) != 0600 && info.st_nlink == 1)
        ::fchmod(fd, 0600);
    fd_ = fd;
    return Result::taken;
}

void ProcessLock::unlock()
{
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

#endif

} // namespace korvel
