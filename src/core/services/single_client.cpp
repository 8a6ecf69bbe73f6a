#include "services/single_client.h"

#include "services/store_files.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

Q_LOGGING_CATEGORY(lcSingleClient, "korvel.singleclient")

namespace korvel {

namespace {

const QByteArray kActivate = QByteArrayLiteral("activate\n");
const QByteArray kDone = QByteArrayLiteral("ok\n");
// How long a later start keeps trying to reach the running client: it may have taken the
// lock a moment ago and not be listening yet.
constexpr int kReachMs = 3000;

} // namespace

SingleClient::SingleClient(QString storageFolder, QObject* parent)
    : QObject(parent), folder_(storageFolder.isEmpty() ? store::storageDirectoryPath() : std::move(storageFolder))
{
}

SingleClient::~SingleClient() = default;

QString SingleClient::lockFileName()
{
    return QStringLiteral("client.lock");
}

QString SingleClient::serverName(const QString& storageFolder)
{
    QString folder = QDir::cleanPath(QDir(storageFolder).absolutePath());
#ifdef Q_OS_WIN
    folder = folder.toCaseFolded();
#endif
    const QByteArray hash = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("korvel-") + QString::fromLatin1(hash.left(32));
}

SingleClient::Start SingleClient::start()
{
    // Only a missing folder is created: an existing one is left exactly as it is until
    // this process holds the lock.
    if (!QFileInfo(folder_).isDir()) {
        if (const QString error = store::ensurePrivateDirectory(folder_); !error.isEmpty()) {
            // The store cannot work in that folder either; it reports its own failures.
            qCWarning(lcSingleClient).noquote() << "no lock for the store:" << error;
            return Start::first;
        }
    }
    lock_ = std::make_unique<QLockFile>(store::joinPath(folder_, lockFileName()));
    // Held for the whole run: only a holder that is no longer running makes it stale.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        store::tightenFile(lock_->fileName());
        listen();
        return Start::first;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
        qCWarning(lcSingleClient) << "the store's lock cannot be taken:" << lock_->error();
        lock_.reset();
        return Start::first;
    }
    lock_.reset();
    return askRunningClient() ? Start::handedOver : Start::refused;
}

bool SingleClient::askRunningClient()
{
#ifdef Q_OS_WIN
    // The running client may take the foreground from this start, which the user just made.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    const QString name = serverName(folder_);
    QDeadlineTimer deadline(kReachMs);
    const auto remaining = [&deadline] { return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)); };
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(remaining())) {
            QThread::msleep(50);
            continue;
        }
        socket.write(kActivate);
        socket.flush();
        if (socket.bytesToWrite() > 0 && !socket.waitForBytesWritten(remaining()))
            return false;
        QByteArray reply;
        while (!reply.contains('\n') && socket.waitForReadyRead(remaining()))
            reply += socket.readAll();
        return reply == kDone;
    }
    return false;
}

void SingleClient::listen()
{
    const QString name = serverName(folder_);
    // A socket left by a killed holder: this process holds the lock now, so it is stale.
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        qCWarning(lcSingleClient).noquote() << "later starts cannot reach this client:" << server_->errorString();
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (!socket->canReadLine())
                    return;
                if (socket->readLine() == kActivate) {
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
