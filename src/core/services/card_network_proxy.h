#pragma once

// The web engine's only way to the network. The engine is started with this proxy as
// its proxy for every address, loopback included, so every connection a card makes
// (pages, workers of every kind, WebRTC over TCP) arrives here as a CONNECT or a plain
// HTTP request. Each one is decided on the addresses the client's own resolver gives
// for its name, and the proxy then connects to exactly the address it checked: the
// engine never looks a name up itself, so a name that answers differently later
// (DNS rebinding) cannot lead a card into the local network.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <chrono>
#include <functional>

namespace korvel {

class CardNetworkProxy : public QObject {
    Q_OBJECT
public:
    // The checks made on a request's address before its name is looked up (the card
    // view's own rule): false refuses it without a look-up.
    using RequestRule = std::function<bool(const QUrl& url)>;

    explicit CardNetworkProxy(RequestRule requestRule, QObject* parent = nullptr);
    ~CardNetworkProxy() override;

    // Listens on 127.0.0.1 at a free port; false when it cannot.
    bool listen();
    quint16 port() const { return server_.serverPort(); }

    // How long a connection to an upstream address may take.
    void setConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }

    // Tests: which addresses count as local (isLocalNetworkAddress by default).
    void setLocalAddressRule(std::function<bool(const QHostAddress&)> isLocal);

    // Connections refused and connections made to an upstream address so far.
    int refusedCount() const { return refused_; }
    int openedCount() const { return opened_; }

    // Open tunnels are bounded; connections beyond are refused.
    static constexpr int maxTunnels = 64;
    // A request head larger than this is refused.
    static constexpr qsizetype maxHeadBytes = 32 * 1024;

signals:
    // A connection was refused: the host and port it asked for (tests, developer tools).
    void connectionRefused(const QString& host, quint16 port);

private:
    class Tunnel;
    friend class Tunnel;
    void acceptConnections();

    QTcpServer server_;
    RequestRule requestRule_;
    std::chrono::milliseconds connectTimeout_{15'000};
    std::function<bool(const QHostAddress&)> isLocal_;
    int tunnels_ = 0;
    int refused_ = 0;
    int opened_ = 0;
};

} // namespace korvel
