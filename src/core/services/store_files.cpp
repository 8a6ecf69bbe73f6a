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
#include <QThread>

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

QString writeOnce(const QString& path, const QByteArray& bytes)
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
    if (QFileInfo(clean).isDir())
        return {};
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

QString writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    const QString folderError = ensurePrivateDirectory(QFileInfo(path).path());
    if (!folderError.isEmpty())
        return folderError;
    QString error = writeOnce(path, bytes);
#ifdef Q_OS_WIN
    // Virus scanners and indexers hold files open for a moment; the rename then fails.
    for (int attempt = 1; !error.isEmpty() && attempt <= 4; ++attempt) {
        QThread::msleep(static_cast<unsigned long>(25 * attempt));
        error = writeOnce(path, bytes);
    }
#endif
    return error;
}

quint64 bytesWrittenSoFar()
{
    return bytesWritten.load();
}

QString removeFileIfExists(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.remove())
        return file.errorString();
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
            QFuture<QString> work = runFileWork([path, op] {
                return op.remove ? removeFileIfExists(path) : writeFileAtomically(path, op.bytes);
            });
            error = co_await work;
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
