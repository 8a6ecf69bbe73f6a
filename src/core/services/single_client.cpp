#include "services/single_client.h"

#include "services/store_files.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStorageInfo>
#include <QThread>

#include <algorithm>
#include <vector>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcSingleClient, "korvel.singleclient")

namespace korvel {

namespace {

const QByteArray kActivate = QByteArrayLiteral("activate\n");
const QByteArray kDone = QByteArrayLiteral("ok\n");
// A reply is one short line; anything longer is not the running client's.
constexpr qsizetype kMaxReply = 64;
// How long a holder may take from its lock to listening for later starts.
constexpr std::chrono::milliseconds kListenGrace{1000};

// The folder as the file system knows it: links resolved, so every spelling of one
// folder gives one name.
QString canonicalFolder(const QString& folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QDir(folder).absolutePath()) : canonical;
}

} // namespace

SingleClient::SingleClient(QString storageFolder, QObject* parent, std::chrono::milliseconds reachTime)
    : QObject(parent),
      folder_(storageFolder.isEmpty() ? store::storageDirectoryPath() : std::move(storageFolder)),
      reachTime_(reachTime)
{
}

SingleClient::~SingleClient()
{
    if (server_) {
        // The socket file goes with the server; the lock with the process lock below.
        server_->close();
    }
#ifndef Q_OS_WIN
    if (folderFd_ >= 0)
        ::close(folderFd_);
#endif
}

void SingleClient::end(bool keepLock)
{
    stopListening();
    if (keepLock && lock_) {
        // Held until the process ends, which drops it.
        static auto* heldToTheEnd = new std::vector<std::unique_ptr<ProcessLock>>;
        heldToTheEnd->push_back(std::move(lock_));
        return;
    }
    lock_.reset();
}

QString SingleClient::lockFileName()
{
    return QStringLiteral("client.lock");
}

QString SingleClient::socketFileName()
{
    return QStringLiteral("client.socket");
}

QString SingleClient::serverName(const QString& storageFolder)
{
    QString folder = canonicalFolder(storageFolder);
#ifdef Q_OS_WIN
    folder = folder.toCaseFolded();
    const QByteArray hash = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("korvel-") + QString::fromLatin1(hash.left(32));
#else
    return store::joinPath(folder, socketFileName());
#endif
}

QString SingleClient::reachableName()
{
    const QString name = serverName(folder_);
#ifndef Q_OS_WIN
    // A socket address holds a path of at most sizeof(sun_path) - 1 bytes. A longer one
    // is reached through this process's open handle of the folder, which names the same
    // folder in a few bytes.
    if (QFile::encodeName(name).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        if (folderFd_ < 0)
            folderFd_ = ::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd_ >= 0)
            return QStringLiteral("/proc/self/fd/%1/%2").arg(folderFd_).arg(socketFileName());
    }
#endif
    return name;
}

QString SingleClient::unavailableMessage() const
{
    const QString folder = QDir::toNativeSeparators(folder_);
    switch (failure_) {
    case ProcessLock::Failure::diskFull:
        return QStringLiteral("磁盘空间已满，无法在数据文件夹中写入：\n%1\n请清理磁盘空间后重新打开 SorvaneAI✨。")
            .arg(folder);
    case ProcessLock::Failure::notWritable:
        return QStringLiteral("数据文件夹不可写入：\n%1\n请检查该文件夹（及其所在磁盘）的写入权限后重新打开 SorvaneAI✨。")
            .arg(folder);
    case ProcessLock::Failure::foreignFolder:
        return QStringLiteral("数据文件夹属于其他用户，且其他用户可以写入：\n%1\n为保护你的数据，SorvaneAI✨ 不会使用它。请检查该文件夹的所有者和权限后重新打开 SorvaneAI✨。")
            .arg(folder);
    case ProcessLock::Failure::notRegularFile:
        return QStringLiteral("数据文件夹中锁文件的位置被占用（不是普通文件，可能是链接、文件夹或设备）：\n%1\n请检查该文件夹后重新打开 SorvaneAI✨。")
            .arg(folder);
    case ProcessLock::Failure::noLocking:
        return QStringLiteral("数据文件夹所在的磁盘不支持文件锁（例如某些网络磁盘）：\n%1\n请把数据文件夹放在本机磁盘上后重新打开 SorvaneAI✨。")
            .arg(folder);
    case ProcessLock::Failure::none:
    case ProcessLock::Failure::other:
        break;
    }
    // The system's own text of the failure is in the log, not in what the user is told.
    return QStringLiteral("无法在数据文件夹中建立锁文件（磁盘或系统出错，详情已记入日志）：\n%1\n请检查该文件夹后重新打开 SorvaneAI✨。")
        .arg(folder);
}

SingleClient::Start SingleClient::unavailable(ProcessLock::Failure failure, QString error)
{
    failure_ = failure;
    error_ = std::move(error);
    lock_.reset();
    qCCritical(lcSingleClient).noquote() << "the store's lock cannot be taken, so the client does not run:" << error_;
    return Start::unavailable;
}

SingleClient::Start SingleClient::start()
{
    // Only a missing folder is created: an existing one is left exactly as it is until
    // this process holds the lock.
    if (!QFileInfo(folder_).isDir()) {
        if (const QString error = store::ensurePrivateDirectory(folder_); !error.isEmpty()) {
            // The nearest folder that exists tells whether its disk is full.
            QString existing = QFileInfo(folder_).absoluteFilePath();
            while (!QFileInfo(existing).isDir() && QFileInfo(existing).path() != existing)
                existing = QFileInfo(existing).path();
            // No room may also mean no free inode, with bytes to spare.
            const QStorageInfo disk(existing);
            const bool full = store::isDiskFull(error)
                              || (disk.isValid() && !disk.isReadOnly() && disk.bytesAvailable() == 0);
            return unavailable(full ? ProcessLock::Failure::diskFull : ProcessLock::Failure::notWritable, error);
        }
    }
#ifndef Q_OS_WIN
    {
        // Another user's folder that others can write in: whoever can write there can
        // plant or swap the store's files, so it is not used at all.
        struct stat info {};
        if (::stat(QFile::encodeName(folder_).constData(), &info) == 0 && info.st_uid != ::geteuid()
            && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return unavailable(ProcessLock::Failure::foreignFolder,
                               QStringLiteral("%1 belongs to user %2 and others can write in it (mode %3)")
                                   .arg(folder_)
                                   .arg(info.st_uid)
                                   .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
#endif
    lock_ = std::make_unique<ProcessLock>(store::joinPath(folder_, lockFileName()));
    if (const std::optional<Start> taken = takeLock())
        return *taken;
    return askRunningClient();
}

std::optional<SingleClient::Start> SingleClient::takeLock()
{
    switch (lock_->tryLock()) {
    case ProcessLock::Result::taken:
        listen();
        return Start::first;
    case ProcessLock::Result::failed:
        return unavailable(lock_->failure(), lock_->errorString());
    case ProcessLock::Result::heldElsewhere:
        break;
    }
    return std::nullopt;
}

bool SingleClient::askToFront(QDeadlineTimer deadline, bool& connected)
{
    const auto remaining = [&deadline] { return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)); };
    QLocalSocket socket;
    socket.connectToServer(reachableName());
    connected = socket.waitForConnected(remaining());
    if (!connected)
        return false;
    socket.write(kActivate);
    socket.flush();
    if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(remaining()))
        return false;
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() <= kMaxReply && !deadline.hasExpired()
           && socket.waitForReadyRead(remaining()))
        reply += socket.read(kMaxReply + 1 - reply.size());
    return reply == kDone;
}

SingleClient::Start SingleClient::askRunningClient()
{
#ifdef Q_OS_WIN
    // The running client may take the foreground from this start, which the user just made.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    QDeadlineTimer deadline(reachTime_.count());
    // A holder listens a moment after it takes the lock; one that listens to nobody for
    // longer is ending (its window has gone) or cannot be reached at all.
    const QDeadlineTimer listening(std::min<qint64>(reachTime_.count(), kListenGrace.count()));
    bool reached = false;
    while (!deadline.hasExpired()) {
        bool connected = false;
        const bool answered = askToFront(deadline, connected);
        reached = reached || connected;
        if (!connected) {
            // The holder may have taken the lock a moment ago and not listen yet, or be
            // ending: once it has ended, the lock is this start's.
            if (lock_->tryLock() == ProcessLock::Result::taken) {
                listen();
                return Start::first;
            }
            if (listening.hasExpired()) {
                qCWarning(lcSingleClient) << "the running client takes no hand-over; waiting for its lock";
                return Start::waiting;
            }
            QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(deadline.remainingTime(), 1, 50)));
            continue;
        }
        if (answered) {
            lock_.reset();
            return Start::handedOver;
        }
        break;
    }
    if (!reached) {
        qCWarning(lcSingleClient) << "the running client takes no hand-over; waiting for its lock";
        return Start::waiting;
    }
    lock_.reset();
    qCWarning(lcSingleClient).noquote() << "the running client did not answer in time at" << reachableName();
    return Start::refused;
}

SingleClient::Start SingleClient::retry()
{
    if (!lock_)
        lock_ = std::make_unique<ProcessLock>(store::joinPath(folder_, lockFileName()));
    if (const std::optional<Start> taken = takeLock())
        return *taken;
    // Another start may have taken the freed lock meanwhile: that one is the client now.
    bool connected = false;
    if (askToFront(QDeadlineTimer(std::min<qint64>(reachTime_.count(), 500)), connected)) {
        lock_.reset();
        return Start::handedOver;
    }
    return Start::waiting;
}

void SingleClient::stopListening()
{
    if (!server_)
        return;
    // Closing removes the socket file while the lock is still this process's.
    server_->close();
    delete server_;
    server_ = nullptr;
}

void SingleClient::listen()
{
    const QString name = reachableName();
#ifndef Q_OS_WIN
    // This process holds the lock now, so whatever stands at the socket's place is stale:
    // a killed holder's socket goes; anything else (a dangling link, a folder, a file) is
    // kept aside, so nothing blocks listening and every later start reaches this client.
    struct stat entry {};
    if (::lstat(QFile::encodeName(name).constData(), &entry) == 0 && !S_ISSOCK(entry.st_mode)) {
        const QString aside = store::moveAside(name);
        qCWarning(lcSingleClient).noquote() << QStringLiteral("%1 was no socket; %2")
                                                   .arg(QDir::toNativeSeparators(name),
                                                        aside.isEmpty() ? QStringLiteral("it could not be moved aside")
                                                                        : QStringLiteral("kept as ") + aside);
    }
#endif
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
#ifdef Q_OS_WIN
    server_->setSocketOptions(QLocalServer::UserAccessOption);
#endif
    // On POSIX the socket file sits in the store's owner-only folder, which keeps others out.
    if (!server_->listen(name)) {
        qCWarning(lcSingleClient).noquote() << "later starts cannot reach this client:" << server_->errorString();
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (!socket->canReadLine()) {
                    // A request is one short line: anything longer is dropped.
                    if (socket->bytesAvailable() > kMaxReply)
                        socket->disconnectFromServer();
                    return;
                }
                if (socket->readLine(kMaxReply) == kActivate) {
                    emit activationRequested();
                    socket->write(kDone);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

} // namespace korvel
