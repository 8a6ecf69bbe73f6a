#pragma once

// One client per storage folder. The first start takes a lock file in the folder and
// listens for later starts; a later start finds the lock taken, asks the running client
// to bring its window to the front and ends, without reading or writing the store. A lock
// left by a client that was killed is recognised as stale and taken over.

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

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
    };

    // `storageFolder` empty: the store's own folder.
    explicit SingleClient(QString storageFolder = {}, QObject* parent = nullptr);
    ~SingleClient() override;

    // Takes the lock, or hands over to the client that holds it. Writes nothing in the
    // storage folder but the lock (creating the folder when it is missing).
    Start start();

    // The lock file's name inside the storage folder.
    static QString lockFileName();
    // The local socket name of the client that holds the lock of this folder.
    static QString serverName(const QString& storageFolder);

signals:
    // A later start asked this client's window to come to the front.
    void activationRequested();

private:
    bool askRunningClient();
    void listen();

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

} // namespace korvel
