#include "services/store_files.h"

#include "async/worker_pool.h"

#include "utils/api_error.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QStandardPaths>
#include <QDirIterator>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>

#ifdef Q_OS_WIN
#include <io.h>
#include <qt_windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>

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
void setModeIfDifferent(const QString& path, mode_t mode, bool folder)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0 || S_ISDIR(info.st_mode) != folder)
        return;
    if ((info.st_mode & 07777) != mode)
        ::chmod(native.constData(), mode);
}
#endif

// Renames `from` over `to`, replacing it. With `missingIsFine`, a `from` that does not
// exist (any more) is no failure: there was nothing to rename.
QString renameReplacing(const QString& from, const QString& to, bool missingIsFine = false)
{
#ifdef Q_OS_WIN
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(source.utf16()), reinterpret_cast<LPCWSTR>(target.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        if (missingIsFine && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
            return {};
        return QStringLiteral("cannot rename %1 (error %2)").arg(QFileInfo(from).fileName()).arg(error);
    }
#else
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        if (missingIsFine && errno == ENOENT)
            return {};
        return QStringLiteral("cannot rename %1: %2")
            .arg(QFileInfo(from).fileName(), QString::fromLocal8Bit(std::strerror(errno)));
    }
#endif
    logFileCall("rename", from, to);
    return {};
}

// Flushes the folder's entries, so a rename or deletion in it is on the disk. Windows
// has no such call for folders; its renames are written through instead.
void syncFolder(const QString& folder)
{
    logFileCall("sync-folder", folder);
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
#else
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
}

#ifndef Q_OS_LINUX
// Flushes the bytes of a file that is already written and closed.
QString syncFile(const QString& path)
{
    logFileCall("sync-file", path);
#ifdef Q_OS_WIN
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return file.errorString();
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))))
        return QStringLiteral("cannot flush %1 (error %2)").arg(QFileInfo(path).fileName()).arg(GetLastError());
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return QStringLiteral("cannot flush %1: %2").arg(QFileInfo(path).fileName(), error);
    }
    ::close(fd);
#endif
    return {};
}
#endif

QString writeOnce(const QString& path, const QByteArray& bytes, bool keepPrevious)
{
    QSaveFile file(path);
    // Opening checks that an existing file is writable; when another writer renames the
    // file away between Qt's two looks at it, the check fails though nothing is wrong.
    for (int attempt = 0; !file.open(QIODevice::WriteOnly); ++attempt) {
        if (attempt == 2)
            return file.errorString();
    }
#ifndef Q_OS_WIN
    // The temporary file takes over the old file's mode; session values need owner-only.
    file.setPermissions(kPrivateFile);
#endif
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error.isEmpty() ? QStringLiteral("incomplete write") : error;
    }
    if (keepPrevious) {
        // Until the commit below the file is missing; the loader then takes this version.
        // No check first whether the file is there: another writer may take it away in
        // between, and a file that is not there has no version to keep.
        const QString previous = previousVersionPath(path);
        const QString error = renameReplacing(path, previous, true);
        if (!error.isEmpty()) {
            file.cancelWriting();
            return QStringLiteral("cannot keep the previous version: ") + error;
        }
        tightenFile(previous);
    }
    if (!file.commit())
        return file.errorString();
    logFileCall("commit", path);
    bytesWritten += static_cast<quint64>(bytes.size());
    return {};
}

// "<path>.<six letters or digits>": the name removeStaleTemporaries recognises.
QString temporaryPathFor(const QString& path)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString suffix(6, u'a');
    for (QChar& c : suffix)
        c = QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(62)]);
    return path + u'.' + suffix;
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
#else
        const bool made = QDir().mkdir(folder, kPrivateFolder);
#endif
        if (!made && !QFileInfo(folder).isDir())
            return QStringLiteral("cannot create folder %1").arg(QDir::toNativeSeparators(folder));
    }
    if (!QFileInfo(clean).isDir())
        return QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(clean));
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
    const QString folder = QFileInfo(path).path();
    const QString folderError = ensurePrivateDirectory(folder);
    if (!folderError.isEmpty())
        return folderError;
    QString error = writeOnce(path, bytes, keepPrevious);
#ifdef Q_OS_WIN
    // Virus scanners and indexers hold files open for a moment; the rename then fails.
    for (int attempt = 1; !error.isEmpty() && attempt <= 4; ++attempt) {
        QThread::msleep(static_cast<unsigned long>(25 * attempt));
        error = writeOnce(path, bytes, keepPrevious);
    }
#endif
    if (error.isEmpty())
        syncFolder(folder);
    return error;
}

QStringList writeFilesAtomically(const QList<std::pair<QString, QByteArray>>& files)
{
    QStringList errors(files.size());
    QStringList temporaries(files.size());
    QSet<QString> folders;
    // 1. Every file into a temporary beside it, not yet flushed.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString& path = files[i].first;
        const QString folder = QFileInfo(path).path();
        if (!folders.contains(folder)) {
            if (const QString error = ensurePrivateDirectory(folder); !error.isEmpty()) {
                errors[i] = error;
                continue;
            }
            folders.insert(folder);
        }
        QFile file;
        for (int attempt = 0; attempt < 8 && !file.isOpen(); ++attempt) {
            file.setFileName(temporaryPathFor(path));
#ifdef Q_OS_WIN
            file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
#else
            file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kPrivateFile);
#endif
        }
        if (!file.isOpen()) {
            errors[i] = file.errorString();
            continue;
        }
        const QByteArray& bytes = files[i].second;
        const bool complete = file.write(bytes) == bytes.size();
        file.close();
        if (!complete || file.error() != QFileDevice::NoError) {
            errors[i] = file.errorString().isEmpty() ? QStringLiteral("incomplete write") : file.errorString();
            QFile::remove(file.fileName());
            continue;
        }
        logFileCall("write", file.fileName());
        temporaries[i] = file.fileName();
    }
    // 2. All of them on the disk at once, before any takes the place of a file.
#ifdef Q_OS_LINUX
    if (!folders.isEmpty()) {
        const QString folder = *folders.cbegin();
        logFileCall("sync-all", folder);
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::syncfs(fd) == 0;
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        for (qsizetype i = 0; !synced && i < files.size(); ++i) {
            if (!temporaries[i].isEmpty())
                errors[i] = QStringLiteral("cannot flush the files: ") + error;
        }
    }
#else
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!temporaries[i].isEmpty())
            errors[i] = syncFile(temporaries[i]);
    }
#endif
    // 3. Each into its place, then the folders once.
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (temporaries[i].isEmpty())
            continue;
        if (errors[i].isEmpty())
            errors[i] = renameReplacing(temporaries[i], files[i].first);
        if (errors[i].isEmpty())
            bytesWritten += static_cast<quint64>(files[i].second.size());
        else
            QFile::remove(temporaries[i]);
    }
    for (const QString& folder : std::as_const(folders))
        syncFolder(folder);
    return errors;
}

void removeStaleTemporaries(const QString& folder, const std::function<bool(const QString&)>& isOwnFile)
{
    // The name an atomic write gives its temporary file: the file's name, a dot and six
    // random letters or digits.
    const auto temporaryOf = [](const QString& name) -> QString {
        constexpr qsizetype kSuffix = 7;
        if (name.size() <= kSuffix || name[name.size() - kSuffix] != u'.')
            return {};
        for (qsizetype i = name.size() - kSuffix + 1; i < name.size(); ++i) {
            const char16_t c = name[i].unicode();
            if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
                return {};
        }
        return name.chopped(kSuffix);
    };
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString file = temporaryOf(it.fileName());
        if (!file.isEmpty() && isOwnFile(file))
            QFile::remove(path);
    }
}

quint64 bytesWrittenSoFar()
{
    return bytesWritten.load();
}

FileContent readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, file.errorString()};
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {std::nullopt, file.errorString()};
    return {std::move(bytes), QString()};
}

QString readWholeFileInto(const QString& path, QByteArray& buffer)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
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

QString removeFileIfExists(const QString& path)
{
    QFile file(path);
    if (!file.exists()) {
        // Nothing to remove, unless the file's folder cannot be reached at all: a file in
        // place of a folder on the way means the store's folder is broken, not empty.
        for (QFileInfo folder(QFileInfo(path).path());; folder.setFile(folder.path())) {
            if (folder.exists())
                return folder.isDir() ? QString() : QStringLiteral("%1 is not a folder").arg(folder.fileName());
            if (folder.path() == folder.filePath())
                return {};
        }
    }
    if (!file.remove())
        return file.errorString();
    logFileCall("remove", path);
    syncFolder(QFileInfo(path).path());
    return {};
}

QString asideName(const QString& path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    const QString base = path + QStringLiteral(".corrupt-") + stamp;
    QString candidate = base;
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate = base + u'-' + QString::number(n);
    return candidate;
}

QString moveAside(const QString& path)
{
    const QString target = asideName(path);
    if (!QFile::rename(path, target))
        return {};
    logFileCall("rename", path, target);
    // Kept copies hold the same secrets as the store's files.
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
    // Writes still queued when the application goes are finished, not dropped.
    static WorkerPool pool(0, WorkerPool::AtExit::finishQueued);
    return pool.get();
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

QHash<QString, std::shared_ptr<FileSlot>>& fileSlots()
{
    static QHash<QString, std::shared_ptr<FileSlot>> slotTable;
    return slotTable;
}

QCoro::Task<void> pumpFile(QString path, std::shared_ptr<FileSlot> slot)
{
    while (slot->pending) {
        const std::function<FileOp()> produce = std::exchange(slot->pending, {});
        const quint64 upTo = slot->requested;
        QString error;
        try {
            const FileOp op = produce();
            if (!op.skip) {
                QFuture<QString> work = runFileWork([path, op] {
                    if (op.before) {
                        if (QString error = op.before(); !error.isEmpty())
                            return error;
                    }
                    if (!op.remove)
                        return writeFileAtomically(path, op.bytes, op.withPrevious);
                    QString error = removeFileIfExists(path);
                    if (error.isEmpty() && op.withPrevious)
                        error = removeFileIfExists(previousVersionPath(path));
                    return error;
                });
                error = co_await work;
            }
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown failure");
        }
        std::exception_ptr failure;
        if (!error.isEmpty())
            failure = std::make_exception_ptr(
                ApiError(QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), error)));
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
    slot->running = false;
    auto& slotTable = fileSlots();
    const auto it = slotTable.constFind(path);
    if (it != slotTable.constEnd() && it.value() == slot && slot->waiters.empty())
        slotTable.erase(it);
}

} // namespace

Completion submitFileOp(const QString& path, std::function<FileOp()> produce)
{
    auto& slotTable = fileSlots();
    std::shared_ptr<FileSlot> slot = slotTable.value(path);
    if (!slot) {
        slot = std::make_shared<FileSlot>();
        slotTable.insert(path, slot);
    }
    const quint64 sequence = ++slot->requested;
    slot->pending = std::move(produce);
    Completion done;
    slot->waiters.push_back(Waiter{sequence, done});
    if (!slot->running) {
        slot->running = true;
        pumpFile(path, slot); // runs on by itself; its frame ends when the queue is empty
    }
    return done;
}

namespace testing {
void setFileCallLog(FileCallLog log)
{
    QMutexLocker locker(&fileCallLogMutex());
    fileCallLogSink() = std::move(log);
}
} // namespace testing

} // namespace korvel::store
