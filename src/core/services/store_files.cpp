#include "services/store_files.h"

#include "utils/api_error.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QDirIterator>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <qt_windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <vector>

Q_LOGGING_CATEGORY(lcStoreFiles, "korvel.storage.files")

namespace korvel::store {

namespace {

constexpr auto kFolderName = "Korvel";

std::atomic<quint64> bytesWritten{0};

QMutex& fileCallLogMutex()
{
    static QMutex mutex;
    return mutex;
}

testing::FileCallLog& fileCallLogSink()
{
    static testing::FileCallLog sink;
    return sink;
}

// Tells a test which durable step the file work took, on the thread that took it.
void logFileCall(const char* call, const QString& path, const QString& other = {})
{
    QMutexLocker locker(&fileCallLogMutex());
    if (fileCallLogSink())
        fileCallLogSink()(QString::fromLatin1(call), path, other);
}

testing::WriteFault& writeFaultSink()
{
    static testing::WriteFault sink;
    return sink;
}

testing::WriteFault& folderSyncFaultSink()
{
    static testing::WriteFault sink;
    return sink;
}

testing::BeforeTemporary& beforeTemporarySink()
{
    static testing::BeforeTemporary sink;
    return sink;
}

// Lets a test act between the folder's opening and the temporary's creation.
void runBeforeTemporary(const QString& path)
{
    QMutexLocker locker(&fileCallLogMutex());
    if (beforeTemporarySink())
        beforeTemporarySink()(path);
}

// The error number a test makes the flush of `folder` fail with; 0 to flush.
int injectedFolderSyncFault(const QString& folder)
{
    QMutexLocker locker(&fileCallLogMutex());
    return folderSyncFaultSink() ? folderSyncFaultSink()(folder) : 0;
}

// The error number a test makes the write of `path` fail with; 0 to write.
int injectedWriteFault(const QString& path)
{
    QMutexLocker locker(&fileCallLogMutex());
    return writeFaultSink() ? writeFaultSink()(path) : 0;
}

// Marks that begin a failure's log text where its cause is one the user is told by name.
constexpr auto kDiskFullMark = "disk full: ";
constexpr auto kReadOnlyMark = "read-only: ";
constexpr auto kNoPermissionMark = "no permission: ";
constexpr auto kNotFolderMark = "not a folder: ";

#ifndef Q_OS_WIN
// The file system's text for an error number met while writing `path`; a full disk is
// named as such, with the folder, and the causes the user is told by name are marked.
QString writeErrorText(int error, const QString& path)
{
    if (error == ENOSPC || error == EDQUOT)
        return diskFullText(QFileInfo(path).path());
    const QString text = QString::fromLocal8Bit(std::strerror(error));
    switch (error) {
    case EROFS:
        return QLatin1String(kReadOnlyMark) + text;
    case EACCES:
    case EPERM:
        return QLatin1String(kNoPermissionMark) + text;
    case ENOTDIR:
        return QLatin1String(kNotFolderMark) + text;
    default:
        return text;
    }
}
#endif

// The variable's value; "" both when it is unset and when it is set but empty.
QString nonEmptyEnv(const char* name)
{
    return qEnvironmentVariable(name);
}

#ifndef Q_OS_WIN
constexpr QFileDevice::Permissions kPrivateFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
#endif

#ifndef Q_OS_WIN
// Sets the mode of the folder or regular file `name` in the folder `at` (AT_FDCWD: `name`
// is a path) itself: a link, or anything else than the kind asked for, is left alone, and
// the mode is set on the opened entry (the one looked at), so a link swapped in meanwhile
// never leads the change outside.
void setModeIfDifferentAt(int at, const QByteArray& name, mode_t mode, bool folder)
{
    struct stat info {};
    if (::fstatat(at, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
        || (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)))
        return;
    // A file with another name elsewhere (a hard link) is not only the store's.
    if (!folder && info.st_nlink > 1)
        return;
    if ((info.st_mode & 07777) == mode)
        return;
    const int fd = ::openat(at, name.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev && opened.st_ino == info.st_ino
        && (opened.st_mode & S_IFMT) == (info.st_mode & S_IFMT) && (folder || opened.st_nlink == 1))
        ::fchmod(fd, mode);
    ::close(fd);
}

void setModeIfDifferent(const QString& path, mode_t mode, bool folder)
{
    setModeIfDifferentAt(AT_FDCWD, QFile::encodeName(path), mode, folder);
}
#endif

// Renames `from` over `to`, replacing it (an entry at `to` is replaced itself, a link
// included, never followed). With `missingIsFine`, a `from` that does not exist (any
// more) is no failure: there was nothing to rename; else `vanished` (when given) tells
// that failure apart.
QString renameReplacing(const QString& from, const QString& to, bool missingIsFine = false, bool* vanished = nullptr,
                        bool logged = true)
{
#ifdef Q_OS_WIN
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(source.utf16()), reinterpret_cast<LPCWSTR>(target.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            if (missingIsFine)
                return {};
            if (vanished)
                *vanished = true;
        }
        return QStringLiteral("cannot rename %1 (error %2)").arg(QFileInfo(from).fileName()).arg(error);
    }
#else
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            if (missingIsFine)
                return {};
            if (vanished)
                *vanished = true;
        }
        return QStringLiteral("cannot rename %1: %2").arg(QFileInfo(from).fileName(), writeErrorText(error, to));
    }
#endif
    if (logged)
        logFileCall("rename", from, to);
    return {};
}

// Flushes the folder's entries, so a rename or deletion in it is on the disk. Windows
// has no such call for folders; its renames are written through instead. Empty text, or
// why the flush failed.
QString syncFolder(const QString& folder)
{
    logFileCall("sync-folder", folder);
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    return {};
#else
    const int fault = injectedFolderSyncFault(folder);
    const int fd = fault != 0 ? -1 : ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = fault != 0 ? fault : errno;
        if (fd >= 0)
            ::close(fd);
        return QStringLiteral("cannot flush the folder %1: %2")
            .arg(QDir::toNativeSeparators(folder), writeErrorText(error, joinPath(folder, QStringLiteral("x"))));
    }
    ::close(fd);
    return {};
#endif
}

// What marks a temporary of an atomic write: "<file>.korvel-tmp-<six letters or digits>".
// Only the store writes names with it, so the sweep at start never takes a user's file
// ("storage.json.backup", "….old001") for one.
constexpr QStringView kTemporaryMark = u".korvel-tmp-";
constexpr qsizetype kTemporaryRandom = 6;

// A new temporary's name beside `path`: the name removeStaleTemporaries recognises.
QString temporaryPathFor(const QString& path)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString suffix(kTemporaryRandom, u'a');
    for (QChar& c : suffix)
        c = QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(62)]);
    return path + kTemporaryMark.toString() + suffix;
}

// The file a temporary's name was made for, or "" when the name is no store temporary.
QString fileOfTemporary(const QString& name)
{
    const qsizetype markAt = name.size() - kTemporaryRandom - kTemporaryMark.size();
    if (markAt <= 0 || QStringView(name).mid(markAt, kTemporaryMark.size()) != kTemporaryMark)
        return {};
    for (qsizetype i = name.size() - kTemporaryRandom; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            return {};
    }
    return name.left(markAt);
}

// A folder of the store put in place by a link is never written through: what would be
// written there lands outside the store and is gone from it at the next start. The
// store's own folder may be a link (the user may keep it on another disk); a folder
// inside it may not. Empty text when `folder` is no such link.
QString linkedFolderError(const QString& folder)
{
    const QString root = QDir::cleanPath(QDir(storageDirectoryPath()).absolutePath());
    const QFileInfo info(folder);
    if (folder == root || !(info.isSymLink() || info.isJunction()))
        return {};
    return QStringLiteral("%1 is a link, not a folder: nothing is written through it")
        .arg(QDir::toNativeSeparators(folder));
}

// The folder a write works in, opened once for the whole write. On POSIX every step (the
// temporary's creation, its write and flush, the renames, the folder's flush) is taken
// relative to the opened folder, never through its path again, so a link put in the
// folder's place meanwhile never leads a step outside: the write lands in the folder
// that was opened, and stillInPlace() then tells that it is no longer the store's. A
// folder inside the store is opened without following a link in its place; the store's
// own folder may be one. (Windows has the same with a handle of the folder opened with
// FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS and the files created and
// renamed relative to it, NtCreateFile with that RootDirectory and
// SetFileInformationByHandle(FileRenameInfo); there the steps go by path and the check
// after the write reports a folder that turned into a link.)
class OpenFolder {
public:
    explicit OpenFolder(const QString& folder) : path_(QDir::cleanPath(QDir(folder).absolutePath()))
    {
#ifdef Q_OS_WIN
        error_ = linkedFolderError(path_);
#else
        const QString root = QDir::cleanPath(QDir(storageDirectoryPath()).absolutePath());
        const QFileInfo info(path_);
        if (path_ == root || info.path() == path_) {
            fd_ = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            parent_ = ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            name_ = QFile::encodeName(info.fileName());
            if (parent_ >= 0)
                fd_ = ::openat(parent_, name_.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd_ < 0) {
            const int error = errno;
            vanished_ = error == ENOENT;
            if (error == ELOOP)
                error_ = linkedFolderError(path_);
            if (error_.isEmpty())
                error_ = QStringLiteral("cannot open the folder %1: %2")
                             .arg(QDir::toNativeSeparators(path_), writeErrorText(error, filePath(QStringLiteral("x"))));
        }
#endif
    }
    ~OpenFolder()
    {
#ifndef Q_OS_WIN
        if (fd_ >= 0)
            ::close(fd_);
        if (parent_ >= 0)
            ::close(parent_);
#endif
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Empty when the folder is open, else why not.
    const QString& error() const { return error_; }
    // The folder was not there (another writer's doing): worth opening again.
    bool vanished() const { return vanished_; }
    const QString& path() const { return path_; }
    QString filePath(const QString& name) const { return joinPath(path_, name); }
#ifndef Q_OS_WIN
    int fd() const { return fd_; }
#endif

    // Empty while the folder at the path is still the one opened (and no link); else why
    // the write in it does not count. `gone` (when given) tells a folder that is no longer
    // there at all: taken away by another writer, worth writing in anew.
    QString stillInPlace(bool* gone = nullptr) const
    {
        if (gone)
            *gone = false;
#ifndef Q_OS_WIN
        if (parent_ >= 0) {
            struct stat now {};
            struct stat opened {};
            const bool there = ::fstatat(parent_, name_.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0;
            if (!there && errno == ENOENT && gone)
                *gone = true;
            if (!there || ::fstat(fd_, &opened) != 0 || !S_ISDIR(now.st_mode) || now.st_dev != opened.st_dev
                || now.st_ino != opened.st_ino)
                return QStringLiteral("%1 was replaced while it was written in: the write is not counted")
                    .arg(QDir::toNativeSeparators(path_));
        }
#endif
        return linkedFolderError(path_);
    }

    // Flushes the folder's entries, so a rename or deletion in it is on the disk. Windows
    // has no such call for folders; its renames are written through instead.
    QString sync() const
    {
        logFileCall("sync-folder", path_);
#ifdef Q_OS_WIN
        return {};
#else
        const int fault = injectedFolderSyncFault(path_);
        if (fault == 0 && ::fsync(fd_) == 0)
            return {};
        const int error = fault != 0 ? fault : errno;
        return QStringLiteral("cannot flush the folder %1: %2")
            .arg(QDir::toNativeSeparators(path_), writeErrorText(error, filePath(QStringLiteral("x"))));
#endif
    }

private:
    QString path_;
    QString error_;
    bool vanished_ = false;
#ifndef Q_OS_WIN
    int parent_ = -1;
    int fd_ = -1;
    QByteArray name_;
#endif
};

// Renames the entry `from` of the folder over its entry `to`, replacing it (an entry at
// `to` is replaced itself, a link included, never followed). With `missingIsFine`, a
// `from` that does not exist (any more) is no failure; else `vanished` (when given) tells
// that failure apart.
QString renameIn(const OpenFolder& folder, const QString& from, const QString& to, bool missingIsFine = false,
                 bool* vanished = nullptr, bool logged = true)
{
#ifdef Q_OS_WIN
    return renameReplacing(folder.filePath(from), folder.filePath(to), missingIsFine, vanished, logged);
#else
    if (::renameat(folder.fd(), QFile::encodeName(from).constData(), folder.fd(), QFile::encodeName(to).constData())
        != 0) {
        const int error = errno;
        if (error == ENOENT) {
            if (missingIsFine)
                return {};
            if (vanished)
                *vanished = true;
        }
        return QStringLiteral("cannot rename %1: %2").arg(from, writeErrorText(error, folder.filePath(to)));
    }
    if (logged)
        logFileCall("rename", folder.filePath(from), folder.filePath(to));
    return {};
#endif
}

// Deletes the entry `name` of the folder (never what a link there leads to).
void removeIn(const OpenFolder& folder, const QString& name)
{
#ifdef Q_OS_WIN
    QFile::remove(folder.filePath(name));
#else
    ::unlinkat(folder.fd(), QFile::encodeName(name).constData(), 0);
#endif
}

#ifndef Q_OS_LINUX
// Flushes the bytes of the folder's file `name`, already written and closed.
QString syncFile(const OpenFolder& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    logFileCall("sync-file", path);
#ifdef Q_OS_WIN
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return file.errorString();
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))))
        return QStringLiteral("cannot flush %1 (error %2)").arg(name).arg(GetLastError());
#else
    const int fd = ::openat(folder.fd(), QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        return QStringLiteral("cannot flush %1: %2").arg(name, writeErrorText(error, path));
    }
    ::close(fd);
#endif
    return {};
}
#endif

// A temporary written beside a file, or why it could not be.
struct Temporary {
    // Its name in the folder, and its path.
    QString name;
    QString path;
    QString error;
    // The folder or the temporary went away meanwhile (another writer's doing): the
    // write is worth making again.
    bool vanished = false;
};

// Writes the bytes into a new temporary file beside the folder's file `path` (created
// here, owner-only, never through a link) and, with `sync`, flushes it to the disk. Every
// write, the flush and the close are checked; when any fails, the temporary is deleted
// and the error given.
Temporary writeTemporary(const OpenFolder& folder, const QString& path, const QByteArray& bytes, bool sync,
                         bool logged = true)
{
    Temporary out;
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    runBeforeTemporary(path);
    QFile file;
    for (int attempt = 0; attempt < 8 && !file.isOpen(); ++attempt) {
        file.setFileName(temporaryPathFor(path));
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    }
    if (!file.isOpen()) {
        out.error = file.errorString();
        out.vanished = !QFileInfo(QFileInfo(path).path()).isDir();
        return out;
    }
    out.path = file.fileName();
    out.name = QFileInfo(out.path).fileName();
    const int fault = injectedWriteFault(path);
    bool complete = fault == 0 && file.write(bytes) == bytes.size() && file.flush();
    if (complete && logged)
        logFileCall("write", out.path);
    if (complete && sync) {
        complete = FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle())));
        if (complete)
            logFileCall("sync-file", out.path);
    }
    const DWORD systemError = GetLastError();
    file.close();
    if (complete && file.error() == QFileDevice::NoError)
        return out;
    if (fault != 0 || systemError == ERROR_DISK_FULL || systemError == ERROR_HANDLE_DISK_FULL)
        out.error = diskFullText(QFileInfo(path).path());
    else
        out.error = file.errorString().isEmpty() ? QStringLiteral("incomplete write") : file.errorString();
    QFile::remove(out.path);
    out.path.clear();
    out.name.clear();
    return out;
#else
    runBeforeTemporary(path);
    const QString fileName = QFileInfo(path).fileName();
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        out.name = QFileInfo(temporaryPathFor(path)).fileName();
        fd = ::openat(folder.fd(), QFile::encodeName(out.name).constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        out.error = QStringLiteral("cannot create %1: %2").arg(out.name, writeErrorText(error, path));
        // A folder deleted after it was opened.
        out.vanished = error == ENOENT;
        out.name.clear();
        return out;
    }
    out.path = folder.filePath(out.name);
    int error = injectedWriteFault(path);
    const char* data = bytes.constData();
    qsizetype left = error == 0 ? bytes.size() : 0;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(std::min<qsizetype>(left, 1 << 30)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        data += written;
        left -= written;
    }
    if (error == 0) {
        if (logged)
            logFileCall("write", out.path);
        if (sync) {
            if (::fsync(fd) != 0)
                error = errno;
            else
                logFileCall("sync-file", out.path);
        }
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0)
        return out;
    out.error = QStringLiteral("cannot write %1: %2").arg(fileName, writeErrorText(error, path));
    removeIn(folder, out.name);
    out.path.clear();
    out.name.clear();
    return out;
#endif
}

// What stands at the folder's entry `name` (never followed): nothing, a regular file, or
// anything else.
enum class EntryKind { none, regular, other };
EntryKind entryKindIn(const OpenFolder& folder, const QString& name)
{
#ifdef Q_OS_WIN
    const QFileInfo info(folder.filePath(name));
    if (!info.exists() && !info.isSymLink())
        return EntryKind::none;
    return info.isFile() && !info.isSymLink() && !info.isJunction() ? EntryKind::regular : EntryKind::other;
#else
    struct stat entry {};
    if (::fstatat(folder.fd(), QFile::encodeName(name).constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::none;
    return S_ISREG(entry.st_mode) ? EntryKind::regular : EntryKind::other;
#endif
}

// Renames the folder's entry `name` to a free name as moveAside gives one; that name, or
// empty when the rename failed.
QString moveAsideIn(const OpenFolder& folder, const QString& name)
{
    const QString target = QFileInfo(asideName(folder.filePath(name))).fileName();
    if (!renameIn(folder, name, target).isEmpty())
        return {};
    folder.sync();
    return target;
}

// Whether the folder's entry `name` is a folder itself (never followed).
bool isFolderIn(const OpenFolder& folder, const QString& name)
{
#ifdef Q_OS_WIN
    const QFileInfo info(folder.filePath(name));
    return info.isDir() && !info.isSymLink() && !info.isJunction();
#else
    struct stat entry {};
    return ::fstatat(folder.fd(), QFile::encodeName(name).constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0
           && S_ISDIR(entry.st_mode);
#endif
}

// One attempt of writeFileAtomically in the opened folder; `again` tells a failure worth
// another attempt.
QString writeOnce(const OpenFolder& folder, const QString& path, const QByteArray& bytes, bool keepPrevious,
                  bool& again)
{
    again = false;
    const QString name = QFileInfo(path).fileName();
    const Temporary temporary = writeTemporary(folder, path, bytes, true);
    if (!temporary.error.isEmpty()) {
        again = temporary.vanished;
        return temporary.error;
    }
    // A folder in the file's place would fail this write and every later one: it is kept
    // aside as the other odd entries are (a link, FIFO or device there is replaced by the
    // rename itself, never followed), before it could become the previous version.
    if (isFolderIn(folder, name)) {
        const QString aside = moveAsideIn(folder, name);
        if (aside.isEmpty()) {
            removeIn(folder, temporary.name);
            return QStringLiteral("%1 is a folder and could not be moved aside").arg(name);
        }
        qCWarning(lcStoreFiles).noquote() << QStringLiteral("%1 is a folder; kept as %2").arg(name, aside);
    }
    if (keepPrevious) {
        // Until the rename below the file is missing; the loader then takes this version.
        // No check first whether the file is there: another writer may take it away in
        // between, and a file that is not there has no version to keep.
        const QString previous = QFileInfo(previousVersionPath(path)).fileName();
        // Only a regular file there is the store's own previous version: a folder would
        // fail every rename, and anything else (a link, FIFO, device) is not the store's
        // to replace. Either is kept aside first, as damaged files are.
        if (entryKindIn(folder, previous) == EntryKind::other) {
            const QString aside = moveAsideIn(folder, previous);
            if (aside.isEmpty()) {
                removeIn(folder, temporary.name);
                return QStringLiteral("cannot keep the previous version: %1 is in the way and could not be moved aside")
                    .arg(previous);
            }
            qCWarning(lcStoreFiles).noquote() << QStringLiteral("%1 is no regular file; kept as %2").arg(previous, aside);
        }
        const QString error = renameIn(folder, name, previous, true);
        if (!error.isEmpty()) {
            removeIn(folder, temporary.name);
            return QStringLiteral("cannot keep the previous version: ") + error;
        }
#ifdef Q_OS_WIN
        tightenFile(folder.filePath(previous));
#else
        setModeIfDifferentAt(folder.fd(), QFile::encodeName(previous), 0600, false);
#endif
    }
    // Only now, with its bytes on the disk, does the temporary take the file's place.
    bool vanished = false;
    if (QString error = renameIn(folder, temporary.name, name, false, &vanished, false); !error.isEmpty()) {
        // A temporary that went away was deleted by another writer's sweep of leftovers.
        again = vanished;
        removeIn(folder, temporary.name);
        return error;
    }
    logFileCall("commit", path, temporary.path);
    bytesWritten += static_cast<quint64>(bytes.size());
    return {};
}

} // namespace

QString storageDirectoryPath()
{
    QString base = nonEmptyEnv("APPDATA");
    if (base.isEmpty())
        base = nonEmptyEnv("USERPROFILE");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return joinPath(QDir::fromNativeSeparators(base), QString::fromLatin1(kFolderName));
}

QString joinPath(const QString& folder, const QString& name)
{
    if (folder.endsWith(u'/'))
        return folder + name;
    return folder + u'/' + name;
}

QString ensurePrivateDirectory(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (const QString error = linkedFolderError(clean); !error.isEmpty())
        return error;
    if (QFileInfo(clean).isDir()) {
        tightenFolder(clean);
        return {};
    }
    // Create each missing folder from the outermost one inwards, so every folder this
    // creates gets the owner-only mode (QDir::mkpath knows no mode).
    QStringList missing;
    QString current = clean;
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString& folder : std::as_const(missing)) {
#ifdef Q_OS_WIN
        const bool made = QDir().mkdir(folder);
        if (!made && !QFileInfo(folder).isDir())
            return QStringLiteral("cannot create folder %1").arg(QDir::toNativeSeparators(folder));
#else
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            return QStringLiteral("cannot create folder %1: %2")
                .arg(QDir::toNativeSeparators(folder), writeErrorText(error, joinPath(folder, QStringLiteral("x"))));
        }
#endif
    }
    if (!QFileInfo(clean).isDir())
        return QLatin1String(kNotFolderMark)
               + QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(clean));
    return {};
}

void tightenFolder(const QString& path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
#else
    setModeIfDifferent(path, 0700, true);
#endif
}

void tightenFile(const QString& path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
#else
    setModeIfDifferent(path, 0600, false);
#endif
}

void tightenTree(const QString& folder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
#else
    if (!QFileInfo(folder).isDir())
        return;
    tightenFolder(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo& info = it.fileInfo();
        if (info.isSymLink())
            continue;
        if (info.isDir())
            tightenFolder(path);
        else
            tightenFile(path);
    }
#endif
}

QString previousVersionPath(const QString& path)
{
    return path + QStringLiteral(".previous");
}

QString writeFileAtomically(const QString& path, const QByteArray& bytes, bool keepPrevious)
{
    const QString folderPath = QFileInfo(path).path();
    QString error;
    // A write that met another writer's rename or sweep (its temporary or the folder taken
    // away) is made again; it is no failure of the disk.
    bool again = true;
    for (int attempt = 0; again && attempt <= 4; ++attempt) {
        if (const QString folderError = ensurePrivateDirectory(folderPath); !folderError.isEmpty())
            return folderError;
        const OpenFolder folder(folderPath);
        again = folder.vanished();
        error = folder.error();
        if (!error.isEmpty())
            continue;
        error = writeOnce(folder, path, bytes, keepPrevious, again);
#ifdef Q_OS_WIN
        // Virus scanners and indexers hold files open for a moment; the rename then fails.
        for (int pause = 1; !error.isEmpty() && !again && pause <= 4; ++pause) {
            QThread::msleep(static_cast<unsigned long>(25 * pause));
            error = writeOnce(folder, path, bytes, keepPrevious, again);
        }
#endif
        if (error.isEmpty())
            error = folder.sync();
        // The folder written in is no longer the one at its path: a link put in its place
        // (the file is not where the store reads it), or the folder taken away.
        if (error.isEmpty())
            error = folder.stillInPlace(&again);
        if (error.isEmpty())
            return {};
    }
    return error;
}

QString checkWritable(const QString& path, qsizetype size)
{
    const OpenFolder folder(QFileInfo(path).path());
    if (!folder.error().isEmpty())
        return folder.error();
    // No durable step: the file is deleted at once, never renamed into place.
    const Temporary temporary = writeTemporary(folder, path, QByteArray(size, ' '), false, false);
    if (!temporary.error.isEmpty())
        return temporary.error;
    removeIn(folder, temporary.name);
    return {};
}

QStringList writeFilesAtomically(const QList<std::pair<QString, QByteArray>>& files)
{
    QStringList errors(files.size());
    QList<Temporary> temporaries(files.size());
    // The folders written in, each opened once, by path.
    std::map<QString, std::unique_ptr<OpenFolder>> folders;
    std::vector<OpenFolder*> folderOf(static_cast<size_t>(files.size()), nullptr);
    // 1. Every file into a temporary beside it, not yet flushed.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString& path = files[i].first;
        const QString folderPath = QFileInfo(path).path();
        auto found = folders.find(folderPath);
        if (found == folders.end()) {
            if (const QString error = ensurePrivateDirectory(folderPath); !error.isEmpty()) {
                errors[i] = error;
                continue;
            }
            found = folders.emplace(folderPath, std::make_unique<OpenFolder>(folderPath)).first;
        }
        OpenFolder& folder = *found->second;
        if (!folder.error().isEmpty()) {
            errors[i] = folder.error();
            continue;
        }
        folderOf[static_cast<size_t>(i)] = &folder;
        const Temporary temporary = writeTemporary(folder, path, files[i].second, false);
        if (!temporary.error.isEmpty()) {
            errors[i] = temporary.error;
            continue;
        }
        temporaries[i] = temporary;
    }
    // 2. All of them on the disk at once, before any takes the place of a file.
#ifdef Q_OS_LINUX
    const auto opened = std::find_if(folders.begin(), folders.end(),
                                     [](const auto& entry) { return entry.second->error().isEmpty(); });
    if (opened != folders.end()) {
        logFileCall("sync-all", opened->first);
        const bool synced = ::syncfs(opened->second->fd()) == 0;
        const QString error = writeErrorText(errno, joinPath(opened->first, QStringLiteral("x")));
        for (qsizetype i = 0; !synced && i < files.size(); ++i) {
            if (!temporaries[i].name.isEmpty())
                errors[i] = QStringLiteral("cannot flush the files: ") + error;
        }
    }
#else
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!temporaries[i].name.isEmpty())
            errors[i] = syncFile(*folderOf[static_cast<size_t>(i)], temporaries[i].name);
    }
#endif
    // 3. Each into its place, then the folders once.
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (temporaries[i].name.isEmpty())
            continue;
        const OpenFolder& folder = *folderOf[static_cast<size_t>(i)];
        if (errors[i].isEmpty())
            errors[i] = renameIn(folder, temporaries[i].name, QFileInfo(files[i].first).fileName());
        if (errors[i].isEmpty())
            bytesWritten += static_cast<quint64>(files[i].second.size());
        else
            removeIn(folder, temporaries[i].name);
    }
    for (const auto& [folderPath, folder] : folders) {
        if (!folder->error().isEmpty())
            continue;
        QString error = folder->sync();
        if (error.isEmpty())
            error = folder->stillInPlace();
        if (!error.isEmpty()) {
            // The renames are made but not known to be on the disk (or not in the store's
            // folder): none is reported done.
            for (qsizetype i = 0; i < files.size(); ++i) {
                if (errors[i].isEmpty() && folderOf[static_cast<size_t>(i)] == folder.get())
                    errors[i] = error;
            }
        }
    }
    return errors;
}

QString syncStoreFolders(const QString& root)
{
    QString failure;
    const OpenFolder top(root);
    if (!top.error().isEmpty())
        return top.error();
    QStringList folders{top.path()};
    QDirIterator it(top.path(), QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    while (it.hasNext())
        folders.append(it.next());
    for (const QString& path : std::as_const(folders)) {
        // Each opened without following a link in its place, as a write opens it.
        const OpenFolder folder(path);
        QString error = folder.error().isEmpty() ? folder.sync() : folder.error();
        if (!error.isEmpty() && failure.isEmpty())
            failure = std::move(error);
    }
    return failure;
}

void removeStaleTemporaries(const QString& folder, const std::function<bool(const QString&)>& isOwnFile)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString file = fileOfTemporary(it.fileName());
        // Deleting an entry never opens it; a link goes itself, not its target.
        if (file.isEmpty() || !isOwnFile(file))
            continue;
        if (QFile::remove(path))
            qCInfo(lcStoreFiles).noquote() << "removed the leftover of a cut-off write:" << QDir::toNativeSeparators(path);
        else
            qCWarning(lcStoreFiles).noquote() << "cannot remove the leftover of a cut-off write:"
                                              << QDir::toNativeSeparators(path);
    }
}

quint64 bytesWrittenSoFar()
{
    return bytesWritten.load();
}

QString diskFullText(const QString& folder)
{
    return QLatin1String(kDiskFullMark) + QStringLiteral("no space left for %1").arg(QDir::toNativeSeparators(folder));
}

bool isDiskFull(const QString& error)
{
    return error.contains(QLatin1String(kDiskFullMark));
}

StoreFailure storeFailureOf(const QString& error)
{
    if (isDiskFull(error))
        return StoreFailure::diskFull;
    if (error.contains(QLatin1String(kReadOnlyMark)))
        return StoreFailure::readOnly;
    if (error.contains(QLatin1String(kNoPermissionMark)))
        return StoreFailure::noPermission;
    if (error.contains(QLatin1String(kNotFolderMark)))
        return StoreFailure::notFolder;
    return StoreFailure::other;
}

QString storeFailureMessage(const QString& folder, StoreFailure cause, const QString& file)
{
    const QString where = QDir::toNativeSeparators(folder)
                          + (file.isEmpty() ? QString() : QStringLiteral("（文件 %1）").arg(file));
    switch (cause) {
    case StoreFailure::diskFull:
        return diskFullMessage(folder);
    case StoreFailure::readOnly:
        return QStringLiteral("数据文件夹 %1 所在的磁盘是只读的，无法保存").arg(where);
    case StoreFailure::noPermission:
        return QStringLiteral("没有写入数据文件夹 %1 的权限，无法保存").arg(where);
    case StoreFailure::notFolder:
        return QStringLiteral("数据文件夹 %1 不是文件夹，无法保存").arg(where);
    case StoreFailure::unreadable:
        return QStringLiteral("数据文件夹 %1 中已有的文件无法读取，为免覆盖它，未保存").arg(where);
    case StoreFailure::other:
        break;
    }
    return QStringLiteral("无法保存到数据文件夹 %1，请检查该文件夹").arg(where);
}

QString diskFullMessage(const QString& folder)
{
    return QStringLiteral("磁盘空间已满，无法保存到 %1，请清理磁盘后重试").arg(QDir::toNativeSeparators(folder));
}

bool openStoreFileForReading(QFile& file, const QString& path, QString& error, bool& odd)
{
    odd = false;
    const QFileInfo where(path);
    const QString name = where.fileName();
    // The folder is opened first, never through a link in its place (the store's own
    // folder aside); the file is then looked at and opened relative to it.
    const OpenFolder folder(where.path());
    if (!folder.error().isEmpty()) {
        error = folder.error();
        return false;
    }
#ifdef Q_OS_WIN
    // Path-based, with the same checks: no link or junction at the file, nothing but a
    // file on a disk, and the folder still no link once the file is open. (The handle-
    // relative form is NtCreateFile with the folder's handle as RootDirectory.)
    const QFileInfo info(folder.filePath(name));
    if (info.isSymLink() || info.isJunction() || (info.exists() && !info.isFile() && !info.isDir())) {
        odd = true;
        error = QStringLiteral("not a regular file");
        return false;
    }
    const HANDLE handle =
        CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(folder.filePath(name)).utf16()), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                    ? QStringLiteral("No such file or directory")
                    : QStringLiteral("cannot open %1 (error %2)").arg(name).arg(code);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION opened {};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &opened)
        || (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0
        || opened.nNumberOfLinks > 1) {
        const bool isFolder = (opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                              && (opened.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        CloseHandle(handle);
        odd = !isFolder;
        error = isFolder ? QStringLiteral("Is a directory") : QStringLiteral("not a regular file");
        return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd < 0)
            CloseHandle(handle);
        else
            _close(fd);
        error = QStringLiteral("cannot open %1").arg(name);
        return false;
    }
    if (QString moved = folder.stillInPlace(); !moved.isEmpty()) {
        file.close();
        error = std::move(moved);
        return false;
    }
    return true;
#else
    // Looked at before it is opened, so a FIFO, device or socket is never opened at all;
    // then the opened file is checked to be that same entry. A file with another name
    // elsewhere (a hard link) is not only the store's: it is refused like a link.
    const QByteArray native = QFile::encodeName(name);
    struct stat entry {};
    if (::fstatat(folder.fd(), native.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (S_ISDIR(entry.st_mode)) {
        error = QString::fromLocal8Bit(std::strerror(EISDIR));
        return false;
    }
    if (!S_ISREG(entry.st_mode) || entry.st_nlink > 1) {
        odd = true;
        error = QStringLiteral("not a regular file");
        return false;
    }
    const int fd = ::openat(folder.fd(), native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        // Swapped for a link between the look and the open.
        odd = code == ELOOP;
        error = odd ? QStringLiteral("not a regular file") : QString::fromLocal8Bit(std::strerror(code));
        return false;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != entry.st_dev
        || opened.st_ino != entry.st_ino || opened.st_nlink > 1) {
        ::close(fd);
        odd = true;
        error = QStringLiteral("not a regular file");
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        error = file.errorString();
        return false;
    }
    return true;
#endif
}

namespace {

// Reads the store's regular file at `path` into `buffer` (its memory reused), opened as
// openStoreFileForReading opens it. Empty text on success, else the error; `odd` tells
// a link or special file.
QString readRegularFile(const QString& path, QByteArray& buffer, bool& odd)
{
    QFile file;
    QString error;
    if (!openStoreFileForReading(file, path, error, odd))
        return error;
    // Up to the end of the file, also when it grew after its size was taken.
    qsizetype filled = 0;
    buffer.resize(std::max<qsizetype>(file.size(), 0) + 1);
    while (true) {
        if (filled == buffer.size())
            buffer.resize(buffer.size() * 2);
        const qint64 got = file.read(buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            buffer.clear();
            return file.errorString();
        }
        if (got == 0)
            break;
        filled += got;
    }
    buffer.resize(filled);
    return {};
}

} // namespace

FileContent readWholeFile(const QString& path)
{
    QByteArray bytes;
    bool odd = false;
    if (QString error = readRegularFile(path, bytes, odd); !error.isEmpty())
        return {std::nullopt, std::move(error), odd};
    return {std::move(bytes), QString(), false};
}

QString readWholeFileInto(const QString& path, QByteArray& buffer, bool* odd)
{
    bool isOdd = false;
    QString error = readRegularFile(path, buffer, isOdd);
    if (odd)
        *odd = isOdd;
    return error;
}

bool entryExists(const QString& path)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
#else
    struct stat entry {};
    return ::lstat(QFile::encodeName(path).constData(), &entry) == 0;
#endif
}

QString removeFileIfExists(const QString& path)
{
    if (!entryExists(path)) {
        if (const QString error = linkedFolderError(QDir::cleanPath(QDir(QFileInfo(path).path()).absolutePath()));
            !error.isEmpty())
            return error;
        // Nothing to remove, unless the file's folder cannot be reached at all: a file in
        // place of a folder on the way means the store's folder is broken, not empty.
        for (QFileInfo folder(QFileInfo(path).path());; folder.setFile(folder.path())) {
            if (folder.exists())
                return folder.isDir() ? QString()
                                      : QLatin1String(kNotFolderMark)
                                            + QStringLiteral("%1 is not a folder").arg(folder.fileName());
            if (folder.path() == folder.filePath())
                return {};
        }
    }
    // Deleted relative to the opened folder, as a write is made in it.
    const OpenFolder folder(QFileInfo(path).path());
    if (!folder.error().isEmpty())
        return folder.error();
    const QString name = QFileInfo(path).fileName();
#ifdef Q_OS_WIN
    QFile file(path);
    if (!file.remove())
        return file.errorString();
#else
    if (::unlinkat(folder.fd(), QFile::encodeName(name).constData(), 0) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return folder.stillInPlace();
        return QStringLiteral("cannot delete %1: %2").arg(name, writeErrorText(error, path));
    }
#endif
    logFileCall("remove", path);
    if (QString error = folder.sync(); !error.isEmpty())
        return error;
    return folder.stillInPlace();
}

QString asideName(const QString& path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    const QString base = path + QStringLiteral(".corrupt-") + stamp;
    QString candidate = base;
    for (int n = 2; entryExists(candidate); ++n)
        candidate = base + u'-' + QString::number(n);
    return candidate;
}

QString moveAside(const QString& path)
{
    // Never through a folder of the store that a link took the place of: what would be
    // renamed is outside the store.
    if (const QString error = linkedFolderError(QDir::cleanPath(QDir(QFileInfo(path).path()).absolutePath()));
        !error.isEmpty()) {
        qCWarning(lcStoreFiles).noquote()
            << QStringLiteral("cannot keep %1 aside: %2").arg(QDir::toNativeSeparators(path), error);
        return {};
    }
    const QString target = asideName(path);
    // The entry itself is renamed: a link stays a link, a FIFO is never opened.
    if (!renameReplacing(path, target).isEmpty())
        return {};
    // Kept copies hold the same secrets as the store's files (a link is left as it is).
    tightenFile(target);
    // Once kept aside, a write of a new file under the old name must not be able to
    // outlive the rename across a power cut.
    syncFolder(QFileInfo(path).path());
    return target;
}

Completion::Completion() : state_(std::make_shared<State>()) {}

void Completion::succeed()
{
    finish();
}

void Completion::fail(std::exception_ptr error)
{
    if (state_->done)
        return;
    state_->error = std::move(error);
    finish();
}

void Completion::finish()
{
    if (state_->done)
        return;
    state_->done = true;
    auto waiters = std::exchange(state_->waiters, {});
    for (std::coroutine_handle<> waiter : waiters) {
        // Resumed from the event loop so the code that completes never runs the waiter's
        // continuation in the middle of its own work.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
}

QThreadPool& fileWorkPool()
{
    return FileWork::current().pool();
}

namespace {

struct Waiter {
    quint64 sequence = 0;
    Completion done;
};

struct FileSlot {
    bool running = false;
    quint64 requested = 0;
    std::function<FileOp()> pending;
    std::vector<Waiter> waiters;
};

// Read on any thread (the picture cache's writes enter the file work in use).
std::atomic<FileWork*> installedWork{nullptr};
// An installed file work has gone: the store has ended, and no write is taken any more.
std::atomic<bool> storeEnded{false};

// The pools of file work whose end gave up on a write still running in them: left to run
// out on their own, never waited for and never destroyed under a running write.
std::vector<QThreadPool*>& abandonedPools()
{
    static auto* pools = new std::vector<QThreadPool*>;
    return *pools;
}

// What a waiting write is told when the store's end did not wait for it.
StoreWriteError notWrittenAtEnd(const QString& path)
{
    return StoreWriteError(QStringLiteral("程序正在退出，%1 未能保存").arg(QDir::toNativeSeparators(path)));
}

} // namespace

struct FileWork::Queues {
    QHash<QString, std::shared_ptr<FileSlot>> files;
    bool closed = false;
    // Writes of other threads inside the file work (see FileWork::enter), and whether it
    // takes more; under the mutex, as they come from any thread.
    std::mutex outsideMutex;
    int outside = 0;
    bool outsideClosed = false;
    // Cleared when the file work goes; no work is started on it once `closed`.
    QThreadPool* pool = nullptr;
};

namespace {

// Fails every write still queued or running: the store's end did not wait for them.
void failWaitingWrites(FileWork::Queues& queues)
{
    for (auto it = queues.files.begin(); it != queues.files.end(); ++it) {
        FileSlot& slot = *it.value();
        slot.pending = {};
        const std::exception_ptr failure = std::make_exception_ptr(notWrittenAtEnd(it.key()));
        for (Waiter& waiter : slot.waiters)
            waiter.done.fail(failure);
        if (!slot.waiters.empty())
            qCWarning(lcStoreFiles).noquote() << QStringLiteral("writing %1 did not finish before the store's end: not written")
                                                     .arg(QDir::toNativeSeparators(it.key()));
        slot.waiters.clear();
    }
}

QCoro::Task<void> pumpFile(QString path, std::shared_ptr<FileSlot> slot, std::shared_ptr<FileWork::Queues> queues)
{
    while (slot->pending && !queues->closed && queues->pool) {
        const std::function<FileOp()> produce = std::exchange(slot->pending, {});
        const quint64 upTo = slot->requested;
        QString error;
        try {
            const FileOp op = produce();
            if (!op.skip) {
                const auto promise = std::make_shared<QPromise<QString>>();
                QFuture<QString> work = promise->future();
                promise->start();
                queues->pool->start([promise, path, op] {
                    promise->addResult([&path, &op] {
                        if (op.before) {
                            if (QString error = op.before(); !error.isEmpty())
                                return error;
                        }
                        if (!op.remove)
                            return writeFileAtomically(path, op.encode ? op.encode() : op.bytes, op.withPrevious);
                        QString error = removeFileIfExists(path);
                        if (error.isEmpty() && op.withPrevious)
                            error = removeFileIfExists(previousVersionPath(path));
                        return error;
                    }());
                    promise->finish();
                });
                error = co_await work;
            }
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown failure");
        }
        std::exception_ptr failure;
        if (!error.isEmpty()) {
            qCWarning(lcStoreFiles).noquote()
                << QStringLiteral("writing %1 failed: %2").arg(QDir::toNativeSeparators(path), error);
            // The user is told the file, its folder and the cause in a sentence; the detail,
            // with the names of temporaries, stays in the log above.
            failure = std::make_exception_ptr(StoreWriteError(
                storeFailureMessage(QFileInfo(path).path(), storeFailureOf(error), QFileInfo(path).fileName())));
        }
        std::vector<Waiter> still;
        for (Waiter& waiter : slot->waiters) {
            if (waiter.sequence > upTo)
                still.push_back(std::move(waiter));
            else if (failure)
                waiter.done.fail(failure);
            else
                waiter.done.succeed();
        }
        slot->waiters = std::move(still);
    }
    // Closed meanwhile: what is still waiting was failed by the close.
    slot->running = false;
    const auto it = queues->files.constFind(path);
    if (it != queues->files.constEnd() && it.value() == slot && slot->waiters.empty())
        queues->files.erase(it);
}

} // namespace

FileWork::FileWork() : queues_(std::make_shared<Queues>()), pool_(new QThreadPool)
{
    queues_->pool = pool_;
}

namespace {

int outsideWrites(FileWork::Queues& queues, bool close = false)
{
    std::lock_guard lock(queues.outsideMutex);
    queues.outsideClosed = queues.outsideClosed || close;
    return queues.outside;
}

} // namespace

FileWork::Ticket FileWork::enter()
{
    std::lock_guard lock(queues_->outsideMutex);
    Ticket ticket;
    if (queues_->outsideClosed)
        return ticket;
    ++queues_->outside;
    ticket.queues_ = queues_;
    return ticket;
}

FileWork::Ticket& FileWork::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        Ticket ended(std::move(*this));
        queues_ = std::move(other.queues_);
    }
    return *this;
}

FileWork::Ticket::~Ticket()
{
    if (!queues_)
        return;
    std::lock_guard lock(queues_->outsideMutex);
    --queues_->outside;
}

FileWork::~FileWork()
{
    FileWork* self = this;
    if (installedWork.compare_exchange_strong(self, nullptr))
        storeEnded = true;
    outsideWrites(*queues_, true);
    queues_->closed = true;
    queues_->pool = nullptr;
    failWaitingWrites(*queues_);
    if (pool_->activeThreadCount() == 0 && outsideWrites(*queues_) == 0) {
        // Only reads queued a moment ago can be left; they finish before the pool goes.
        pool_->waitForDone();
        delete pool_;
        return;
    }
    qCCritical(lcStoreFiles) << "file work still runs at the store's end; it is left to run out";
    abandonedPools().push_back(pool_);
}

FileWork& FileWork::current()
{
    if (FileWork* installed = installedWork.load())
        return *installed;
    if (storeEnded) {
        static FileWork* ended = [] {
            auto* work = new FileWork;
            work->queues_->closed = true;
            outsideWrites(*work->queues_, true);
            return work;
        }();
        return *ended;
    }
    static FileWork processWork;
    return processWork;
}

void FileWork::install(FileWork* work)
{
    installedWork = work;
    if (!work)
        storeEnded = false;
}

bool FileWork::isClosed() const
{
    return queues_->closed;
}

Completion FileWork::submit(const QString& path, std::function<FileOp()> produce)
{
    Completion done;
    if (queues_->closed) {
        qCWarning(lcStoreFiles).noquote()
            << QStringLiteral("writing %1 after the store closed: not written").arg(QDir::toNativeSeparators(path));
        done.fail(std::make_exception_ptr(notWrittenAtEnd(path)));
        return done;
    }
    std::shared_ptr<FileSlot> slot = queues_->files.value(path);
    if (!slot) {
        slot = std::make_shared<FileSlot>();
        queues_->files.insert(path, slot);
    }
    const quint64 sequence = ++slot->requested;
    slot->pending = std::move(produce);
    slot->waiters.push_back(Waiter{sequence, done});
    if (!slot->running) {
        slot->running = true;
        pumpFile(path, slot, queues_); // runs on by itself; its frame ends when the queue is empty
    }
    return done;
}

bool FileWork::drain(QDeadlineTimer deadline)
{
    const auto idle = [this] {
        return queues_->files.isEmpty() && pool_->activeThreadCount() == 0 && outsideWrites(*queues_) == 0;
    };
    // Idle twice in a row, with the continuations posted meanwhile run in between: those
    // may queue the next write of a key (a history's fallback copy, "storage.json").
    int idleRounds = 0;
    while (idleRounds < 2) {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        idleRounds = idle() ? idleRounds + 1 : 0;
        if (idleRounds >= 2)
            break;
        if (deadline.hasExpired()) {
            qCWarning(lcStoreFiles).noquote() << QStringLiteral("%1 file writes still queued or running at the store's end")
                                                     .arg(queues_->files.size());
            return false;
        }
        if (!idle()) {
            if (pool_->activeThreadCount() > 0)
                pool_->waitForDone(2);
            else
                QThread::msleep(2);
        }
    }
    return true;
}

bool FileWork::close(QDeadlineTimer deadline)
{
    const bool drained = drain(deadline);
    queues_->closed = true;
    // From here on no write of another thread enters; one that entered after the drain
    // is waited for within the same deadline.
    outsideWrites(*queues_, true);
    while (drained && outsideWrites(*queues_) > 0 && !deadline.hasExpired())
        QThread::msleep(2);
    const bool finished = drained && pool_->activeThreadCount() == 0 && outsideWrites(*queues_) == 0;
    if (!finished)
        failWaitingWrites(*queues_);
    return finished;
}

Completion submitFileOp(const QString& path, std::function<FileOp()> produce)
{
    return FileWork::current().submit(path, std::move(produce));
}

namespace testing {
void setFileCallLog(FileCallLog log)
{
    QMutexLocker locker(&fileCallLogMutex());
    fileCallLogSink() = std::move(log);
}

void setWriteFault(WriteFault fault)
{
    QMutexLocker locker(&fileCallLogMutex());
    writeFaultSink() = std::move(fault);
}

void setFolderSyncFault(WriteFault fault)
{
    QMutexLocker locker(&fileCallLogMutex());
    folderSyncFaultSink() = std::move(fault);
}

void setBeforeTemporary(BeforeTemporary hook)
{
    QMutexLocker locker(&fileCallLogMutex());
    beforeTemporarySink() = std::move(hook);
}
} // namespace testing

namespace {

template <typename Buffer>
void releaseBufferInPieces(Buffer& held)
{
#ifdef Q_OS_LINUX
    constexpr qsizetype kPiece = qsizetype(2) << 20;
    // From this size on the allocator always hands a freed buffer back to the system in
    // one call (glibc's largest threshold for mapping a block of its own); a smaller one
    // it may keep for the next allocation, which the pieces would only make fault in anew.
    constexpr qsizetype kLarge = qsizetype(32) << 20;
    const qsizetype bytes = held.size() * qsizetype(sizeof(*held.constData()));
    if (held.isDetached() && bytes >= kLarge) {
        const auto page = static_cast<quintptr>(::sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<quintptr>(held.constData());
        const quintptr first = (start + page - 1) / page * page;
        const quintptr end = (start + static_cast<quintptr>(bytes)) / page * page;
        // Only whole pages inside the buffer's own bytes, which nobody reads again.
        for (quintptr at = first; at < end; at += kPiece) {
            ::madvise(reinterpret_cast<void*>(at), std::min<quintptr>(kPiece, end - at), MADV_DONTNEED);
            QThread::yieldCurrentThread();
        }
    }
#endif
    held = Buffer();
}

} // namespace

void releaseInPieces(QByteArray& held)
{
    releaseBufferInPieces(held);
}

void releaseInPieces(QString& held)
{
    releaseBufferInPieces(held);
}

} // namespace korvel::store
