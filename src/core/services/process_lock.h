#pragma once

// An exclusive lock on a file that the system drops when the process that holds it ends,
// however it ends (killed, crashed, power cut): an advisory lock (flock) on POSIX,
// LockFileEx on Windows. Only the lock counts, never what the file holds, so an empty or
// garbled file left behind blocks nobody. The file is owner-only and is never a link.

#include <QString>

namespace korvel {

class ProcessLock {
public:
    enum class Result {
        // This process holds the lock until it is destroyed or unlocked.
        taken,
        // A living process holds it.
        heldElsewhere,
        // It cannot be taken at all (see failure()).
        failed,
    };
    // Why a lock could not be taken.
    enum class Failure {
        none,
        // The folder or the file is read-only, or not this user's.
        notWritable,
        // No room on the disk for the file.
        diskFull,
        // The folder is another user's and others can write in it: nothing there is safe.
        foreignFolder,
        // A link, folder, FIFO, device or socket in the file's place.
        notRegularFile,
        // The file system takes no locks (some network disks).
        noLocking,
        // Anything else (a failing disk, for one).
        other,
    };

    explicit ProcessLock(QString path);
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    // Opens (creating when missing) and locks the file, without waiting.
    Result tryLock();
    void unlock();
    bool isLocked() const;

    QString path() const { return path_; }
    Failure failure() const { return failure_; }
    // The system's description of the failure, for the log.
    QString errorString() const { return error_; }

private:
    void fail(Failure failure, QString error);

    QString path_;
    Failure failure_ = Failure::none;
    QString error_;
#ifdef Q_OS_WIN
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace korvel
