#include "services/card_network_proxy.h"

#include "services/host_resolver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace korvel {

// One client connection: its request head is read, its target decided, then bytes
// flow both ways between the client and the checked address until either side ends.
class CardNetworkProxy::Tunnel : public QObject {
public:
    Tunnel(CardNetworkProxy* proxy, QTcpSocket* client)
        : QObject(proxy), proxy_(proxy), client_(client), upstream_(new QTcpSocket(this))
    {
        client_->setParent(this);
        ++proxy_->tunnels_;
        connect(client_, &QTcpSocket::readyRead, this, &Tunnel::readClient);
        connect(client_, &QTcpSocket::disconnected, this, &Tunnel::end);
        connect(client_, &QTcpSocket::errorOccurred, this, &Tunnel::end);
        connect(upstream_, &QTcpSocket::connected, this, &Tunnel::upstreamConnected);
        connect(upstream_, &QTcpSocket::readyRead, this, [this] {
            if (client_->state() == QAbstractSocket::ConnectedState)
                client_->write(upstream_->readAll());
        });
        connect(upstream_, &QTcpSocket::disconnected, this, &Tunnel::end);
        connect(upstream_, &QTcpSocket::errorOccurred, this, [this] {
            if (phase_ == Phase::connecting)
                refuse("502 Bad Gateway");
            else
                end();
        });
    }
    ~Tunnel() override
    {
        if (proxy_)
            --proxy_->tunnels_;
    }

private:
    enum class Phase { head, deciding, connecting, open, done };

    void readClient()
    {
        if (phase_ == Phase::done)
            return;
        if (phase_ == Phase::open) {
            upstream_->write(client_->readAll());
            return;
        }
        if (phase_ != Phase::head) {
            pending_ += client_->readAll(); // held until the upstream is open
            if (pending_.size() > maxHeadBytes)
                refuse("413 Content Too Large");
            return;
        }
        head_ += client_->readAll();
        const qsizetype end = head_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head_.size() > maxHeadBytes)
                refuse("431 Request Header Fields Too Large");
            return;
        }
        pending_ = head_.mid(end + 4);
        head_.truncate(end + 2); // keeps the last header line's CRLF
        parseHead();
    }

    void parseHead()
    {
        const qsizetype lineEnd = head_.indexOf("\r\n");
        const QList<QByteArray> parts = head_.left(lineEnd).split(' ');
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
            refuse("400 Bad Request");
            return;
        }
        const QByteArray method = parts[0];
        QString scheme;
        if (method == "CONNECT") {
            tunnel_ = true;
            const QUrl authority(QStringLiteral("https://") + QString::fromLatin1(parts[1]));
            host_ = authority.host();
            port_ = authority.port(-1);
            scheme = QStringLiteral("https");
        } else {
            // Plain HTTP goes through as an absolute address; anything else (a request
            // for the proxy itself) is refused.
            const QUrl target = QUrl::fromEncoded(parts[1], QUrl::StrictMode);
            if (target.scheme().toLower() != u"http" || target.host().isEmpty()) {
                refuse("400 Bad Request");
                return;
            }
            host_ = target.host();
            port_ = target.port(80);
            scheme = QStringLiteral("http");
            QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
            if (path.isEmpty())
                path = "/";
            forwardHead_ = method + ' ' + path + ' ' + parts[2] + "\r\n";
            for (const QByteArray& line : head_.mid(lineEnd + 2).split('\n')) {
                const QByteArray trimmed = line.trimmed();
                if (trimmed.isEmpty())
                    continue;
                const QByteArray name = trimmed.left(trimmed.indexOf(':')).trimmed().toLower();
                if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection"
                    || name == "keep-alive")
                    continue;
                forwardHead_ += trimmed + "\r\n";
            }
            // One request per connection: the next one is decided afresh.
            forwardHead_ += "Connection: close\r\n\r\n";
        }
        if (host_.isEmpty() || port_ <= 0 || port_ > 65535) {
            refuse("400 Bad Request");
            return;
        }
        // The checks made before any look-up: no local literal, no name of one label
        // or under a local-network suffix.
        QUrl probe;
        probe.setScheme(scheme);
        probe.setHost(host_);
        probe.setPort(port_);
        probe.setPath(QStringLiteral("/"));
        if (!proxy_ || !proxy_->requestRule_ || !proxy_->requestRule_(probe)) {
            refuse("403 Forbidden");
            return;
        }
        phase_ = Phase::deciding;
        QHostAddress literal;
        if (literal.setAddress(HostResolver::normalizedHost(host_))) {
            connectTo({literal});
            return;
        }
        QPointer<Tunnel> self(this);
        HostResolver::shared()->resolve(HostResolver::normalizedHost(host_), this, [self](const QList<QHostAddress>& addresses) {
            if (self)
                self->connectTo(addresses);
        });
    }

    void connectTo(const QList<QHostAddress>& addresses)
    {
        const auto isLocal = [this](const QHostAddress& address) {
            return proxy_ && proxy_->isLocal_ ? proxy_->isLocal_(address) : isLocalNetworkAddress(address);
        };
        if (addresses.isEmpty() || std::any_of(addresses.cbegin(), addresses.cend(), isLocal)) {
            refuse("403 Forbidden");
            return;
        }
        // IPv4 first: it is the one more likely to be routed.
        const auto v4 = std::find_if(addresses.cbegin(), addresses.cend(), [](const QHostAddress& address) {
            return address.protocol() == QAbstractSocket::IPv4Protocol;
        });
        const QHostAddress target = v4 != addresses.cend() ? *v4 : addresses.first();
        phase_ = Phase::connecting;
        QPointer<Tunnel> self(this);
        QTimer::singleShot(proxy_ ? proxy_->connectTimeout_ : std::chrono::milliseconds(15'000), this, [self] {
            if (self && self->phase_ == Phase::connecting)
                self->refuse("504 Gateway Timeout");
        });
        upstream_->connectToHost(target, quint16(port_));
    }

    void upstreamConnected()
    {
        if (phase_ != Phase::connecting)
            return;
        phase_ = Phase::open;
        if (proxy_)
            ++proxy_->opened_;
        if (tunnel_)
            client_->write("HTTP/1.1 200 Connection Established\r\n\r\n");
        else
            upstream_->write(forwardHead_);
        if (!pending_.isEmpty())
            upstream_->write(std::exchange(pending_, {}));
        if (client_->bytesAvailable() > 0)
            upstream_->write(client_->readAll());
    }

    void refuse(const char* status)
    {
        if (phase_ == Phase::done)
            return;
        if (proxy_) {
            ++proxy_->refused_;
            emit proxy_->connectionRefused(host_, quint16(std::clamp(port_, 0, 65535)));
        }
        if (phase_ != Phase::open && client_->state() == QAbstractSocket::ConnectedState)
            client_->write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        end();
    }

    void end()
    {
        if (phase_ == Phase::done)
            return;
        phase_ = Phase::done;
        if (upstream_->bytesAvailable() > 0 && client_->state() == QAbstractSocket::ConnectedState)
            client_->write(upstream_->readAll());
        upstream_->abort();
        // The client socket outlives the tunnel until what was written to it is sent.
        QTcpSocket* client = client_;
        client->disconnect(this);
        client->setParent(nullptr);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        QTimer::singleShot(5000, client, &QObject::deleteLater);
        client->disconnectFromHost();
        if (client->state() == QAbstractSocket::UnconnectedState)
            client->deleteLater();
        deleteLater();
    }

    QPointer<CardNetworkProxy> proxy_;
    QTcpSocket* client_;
    QTcpSocket* upstream_;
    Phase phase_ = Phase::head;
    QByteArray head_;
    QByteArray pending_;
    QByteArray forwardHead_;
    QString host_;
    int port_ = -1;
    bool tunnel_ = false;
};

CardNetworkProxy::CardNetworkProxy(RequestRule requestRule, QObject* parent)
    : QObject(parent), requestRule_(std::move(requestRule))
{
    server_.setMaxPendingConnections(maxTunnels);
    connect(&server_, &QTcpServer::newConnection, this, &CardNetworkProxy::acceptConnections);
}

CardNetworkProxy::~CardNetworkProxy() = default;

void CardNetworkProxy::setLocalAddressRule(std::function<bool(const QHostAddress&)> isLocal)
{
    isLocal_ = std::move(isLocal);
}

bool CardNetworkProxy::listen()
{
    return server_.isListening() || server_.listen(QHostAddress::LocalHost, 0);
}

void CardNetworkProxy::acceptConnections()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Only this machine can reach the loopback listener; the engine is the one
        // client it expects.
        if (tunnels_ >= maxTunnels || !socket->peerAddress().isLoopback()) {
            ++refused_;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        new Tunnel(this, socket);
    }
}

} // namespace korvel
