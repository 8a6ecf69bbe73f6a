#include "services/store_files.h"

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
#include <QThread>

#ifdef Q_OS_WIN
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

// Renames `from` over `to`, replacing it.
QString renameReplacing(const QString& from, const QString& to)
{
#ifdef Q_OS_WIN
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(source.utf16()), reinterpret_cast<LPCWSTR>(target.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return QStringLiteral("cannot keep the previous version (error %1)").arg(GetLastError());
#else
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return QStringLiteral("cannot keep the previous version: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
#endif
    return {};
}

// Flushes the folder's entries, so a rename or deletion in it is on the disk. Windows
// has no such call for folders; its renames are written through instead.
void syncFolder(const QString& folder)
{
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

QString writeOnce(const QString& path, const QByteArray& bytes, bool keepPrevious)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
#ifndef Q_OS_WIN
    // The temporary file takes over the old file's mode; session values need owner-only.
    file.setPermissions(kPrivateFile);
#endif
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error.isEmpty() ? QStringLiteral("incomplete write") : error;
    }
    if (keepPrevious && QFileInfo::exists(path)) {
        // Until the commit below the file is missing; the loader then takes this version.
        const QString previous = previousVersionPath(path);
        const QString error = renameReplacing(path, previous);
        if (!error.isEmpty()) {
            file.cancelWriting();
            return error;
        }
        tightenFile(previous);
    }
    if (!file.commit())
        return file.errorString();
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
    // Kept copies hold the same secrets as the store's files.
    tightenFile(target);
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
    static QThreadPool pool;
    return pool;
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

} // namespace korvel::store
