#pragma once

// One client per storage folder. The first start takes the store's lock (a lock the
// system drops when its holder ends, so nothing a killed client leaves behind blocks a
// start) and listens for later starts on a local socket that the store itself names: a
// socket file inside the store's folder (a named pipe named after the folder on
// Windows), whatever the environment of either start. A later start finds the lock
// taken, asks the running client to bring its window to the front and ends, without
// reading or writing the store. When the lock cannot be taken at all (a read-only
// folder, a full disk), the client does not run.

#include "services/process_lock.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;

namespace korvel {

class SingleClient : public QObject {
    Q_OBJECT
public:
    enum class Start {
        // This process holds the store: go on.
        first,
        // Another client holds it and was asked to come to the front: end.
        handedOver,
        // Another client holds it and could not be reached: tell the user, then end.
        refused,
        // Another client holds it and takes no hand-over: its window has gone and its end
        // (the last writes, then the lock) is under way. Say so, and retry() until the lock
        // is this start's.
        waiting,
        // The lock cannot be taken (unavailableMessage says why): tell the user, then end
        // before anything of the store is read or written.
        unavailable,
    };

    // How long a later start tries to reach the running client by default.
    static constexpr std::chrono::milliseconds kReachTime{3000};

    // `storageFolder` empty: the store's own folder.
    explicit SingleClient(QString storageFolder = {}, QObject* parent = nullptr,
                          std::chrono::milliseconds reachTime = kReachTime);
    ~SingleClient() override;

    // Takes the lock, or hands over to the client that holds it. Writes nothing in the
    // storage folder but the lock and the socket (creating the folder when it is missing).
    Start start();
    // After Start::waiting: one more attempt, without waiting long. Start::first once the
    // lock is free (this client then listens), Start::handedOver when a client listens
    // again and took the hand-over, else Start::waiting (or Start::unavailable).
    Start retry();

    // Takes no more hand-overs (the window they would bring to the front has gone); the
    // lock stays held until end().
    void stopListening();

    // After Start::unavailable: why, and what the user is told (Simplified Chinese, plain
    // text, naming the folder).
    ProcessLock::Failure failure() const { return failure_; }
    QString errorString() const { return error_; }
    QString unavailableMessage() const;

    QString storageFolder() const { return folder_; }

    // Stops listening for later starts, then lets the lock go. With `keepLock` the lock
    // stays held until the process ends (its writes may still be under way).
    void end(bool keepLock = false);

    // The lock file's name inside the storage folder.
    static QString lockFileName();
    // The socket file's name inside the storage folder (POSIX).
    static QString socketFileName();
    // The local socket of the client that holds the lock of this folder: on POSIX the
    // socket file inside the folder (its canonical path), on Windows a pipe named after
    // the folder's canonical path.
    static QString serverName(const QString& storageFolder);

signals:
    // A later start asked this client's window to come to the front.
    void activationRequested();

private:
    Start unavailable(ProcessLock::Failure failure, QString error);
    Start askRunningClient();
    // Tries the lock once: the start when it is taken or cannot be, nothing while another
    // process holds it.
    std::optional<Start> takeLock();
    // Asks the client listening on the socket to come to the front: true when it answered.
    // `connected` tells whether anything listened at all.
    bool askToFront(QDeadlineTimer deadline, bool& connected);
    void listen();
    // serverName, or an equivalent shorter path when it is too long for a socket address.
    QString reachableName();

    QString folder_;
    std::chrono::milliseconds reachTime_;
    std::unique_ptr<ProcessLock> lock_;
    QLocalServer* server_ = nullptr;
    ProcessLock::Failure failure_ = ProcessLock::Failure::none;
    QString error_;
#ifndef Q_OS_WIN
    // The storage folder, held open when its path is too long for a socket address.
    int folderFd_ = -1;
#endif
};

} // namespace korvel
