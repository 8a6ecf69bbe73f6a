#pragma once

// The web engine's only way to the network. The engine is started with this proxy as
// its proxy for every address, loopback included, so every connection a card makes
// (pages, workers of every kind, WebRTC over TCP) arrives here as a CONNECT or a plain
// HTTP request. Each one is decided on the addresses the client's own resolver gives
// for its name, and the proxy then connects to exactly the address it checked: the
// engine never looks a name up itself, so a name that answers differently later
// (DNS rebinding) cannot lead a card into the local network.
//
// The proxy is a server of its own: it runs on its own thread (no byte a card sends or
// receives passes through the window's thread), answers only callers that present a
// card's credentials (each card view gets its own, which the engine answers the proxy's
// challenge with), counts connections per card, times out every phase of a connection
// and holds at most a small bound of unsent bytes in each direction of a connection, and
// for each card across its connections. What is carried is not bounded: a transfer the
// card keeps taking goes on whatever its size, and one it stops taking is cut off.

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace korvel {

class CardProxyServer;

class CardNetworkProxy : public QObject {
    Q_OBJECT
public:
    // The checks made on a request's address before its name is looked up (the card
    // view's own rule): false refuses it without a look-up. Called on the proxy's thread.
    using RequestRule = std::function<bool(const QUrl& url)>;
    // Which addresses count as local: the ones the proxy never connects to
    // (isLocalNetworkAddress until its owner sets its rule's). Called on the proxy's thread.
    using AddressRule = std::function<bool(const QHostAddress& address)>;

    struct Limits {
        // From the connection's start until its request head is in.
        std::chrono::milliseconds headTimeout{10'000};
        // From the head until the target is connected: the look-up and the connect.
        std::chrono::milliseconds decisionTimeout{15'000};
        // An open plain request that carries no byte either way for this long is closed.
        // A tunnel (CONNECT: secure pages, web sockets) has no idle limit while both its
        // ends are open: a quiet web socket is the card's to keep, within its count of
        // connections, until the card or the server closes it.
        std::chrono::milliseconds idleTimeout{300'000};
        // A connection holding bytes for the card that the card takes none of for this
        // long is reset: the engine reads what a page wants, so a transfer it stopped
        // taking is one the page abandoned. The bytes held are those of the connection's
        // buffer and, where the system tells (Linux), those of its socket's queue that
        // the card's end has not taken: a tail that fits the kernel's buffers is timed too.
        std::chrono::milliseconds stallTimeout{30'000};
        // Connections one card holds at once; the one past it is refused.
        int connectionsPerCard = 48;
        // Connections that have not shown a card's credentials yet.
        int connectionsWithoutCard = 64;
        // Unsent bytes one direction of a connection may hold before the proxy stops
        // reading the other side.
        qint64 unsentBytes = 256 * 1024;
        // Unsent bytes all of one card's connections may hold for it together: past
        // it the proxy reads from none of their servers until the card takes some.
        qint64 cardUnsentBytes = 2LL * 1024 * 1024;
        // The read buffer of each socket.
        qint64 readBufferBytes = 64 * 1024;
    };

    // What a card's view answers the proxy's challenge with. Never logged.
    struct Credentials {
        QString user;
        QString password;
    };

    explicit CardNetworkProxy(RequestRule requestRule, QObject* parent = nullptr);
    // Stops the proxy (see stop()).
    ~CardNetworkProxy() override;

    // Starts the proxy's thread and listens on 127.0.0.1 at a free port; false when it
    // cannot.
    bool listen();
    // Closes every connection, ends the proxy's thread and waits for it.
    void stop();
    quint16 port() const { return port_; }

    // Set before listen().
    void setLimits(const Limits& limits) { limits_ = limits; }
    const Limits& limits() const { return limits_; }
    // Also while it runs; empty for isLocalNetworkAddress.
    void setLocalAddressRule(AddressRule isLocal);

    // Fresh credentials for one card's view: the connections made with them are that
    // card's. Usable at once, from any thread.
    Credentials admitCard();
    // The card is gone: its credentials stop working and its connections are closed.
    void retireCard(const QString& user);

    // Whether a browser would refuse to connect to this port (the engine's list of
    // unsafe ports, and port 0); the proxy refuses them too.
    static bool isRefusedPort(int port);

    // Connections refused and connections made to an upstream address so far.
    int refusedCount() const { return counters_->refused.load(); }
    int openedCount() const { return counters_->opened.load(); }
    // Connections the proxy holds now, and bytes waiting in their buffers now.
    int connectionCount() const { return counters_->connections.load(); }
    qint64 bufferedBytes() const { return counters_->buffered.load(); }
    // The most bytes any one connection held in its buffers at once so far.
    qint64 mostBufferedByOneConnection() const { return counters_->mostBuffered.load(); }

    // Shared with the proxy's thread.
    struct Counters {
        std::atomic<int> refused{0};
        std::atomic<int> opened{0};
        std::atomic<int> connections{0};
        std::atomic<qint64> buffered{0};
        std::atomic<qint64> mostBuffered{0};
    };

signals:
    // A connection was refused: the host and port it asked for (tests, developer tools).
    void connectionRefused(const QString& host, quint16 port);

private:
    friend class CardProxyServer;
    // The one call into the resolver: looks `host` up on this object's thread and hands
    // the answer to connection `id` on the proxy's thread.
    void lookUp(const QString& host, quint64 id);

    RequestRule requestRule_;
    AddressRule isLocal_;
    Limits limits_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    struct CardTable;
    std::shared_ptr<CardTable> cards_;
    QThread thread_;
    CardProxyServer* server_ = nullptr;
    quint16 port_ = 0;
};

} // namespace korvel
