#include "services/card_network_proxy.h"

#include "services/host_lookup_pool.h"
#include "services/host_resolver.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace korvel {

namespace {

using Limits = CardNetworkProxy::Limits;

// The ports a browser never connects to (the fetch standard's "bad ports", which the
// engine refuses too).
constexpr int refusedPorts[] = {1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
                                42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
                                111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
                                465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
                                587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
                                5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

constexpr char realm[] = "korvel-card";
constexpr qsizetype maxHeadBytes = 32 * 1024;
constexpr qsizetype maxChunkLine = 4096;
constexpr qint64 moveChunk = 64 * 1024;

// Equal in time that does not depend on where the two differ.
bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

QString randomHex(int bytes)
{
    QString text;
    for (int i = 0; i < bytes; i += 4)
        text += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return text.left(bytes * 2);
}

// Finds where a chunked request body ends, fed the body's bytes in order.
class ChunkedBodyEnd {
public:
    // How many of `data`'s bytes belong to the body (all of them until its end); -1
    // when the body is malformed.
    qsizetype feed(const char* data, qsizetype size)
    {
        qsizetype at = 0;
        while (at < size && state_ != State::done) {
            if (state_ == State::data) {
                const qsizetype take = qsizetype(std::min<qint64>(left_, size - at));
                at += take;
                left_ -= take;
                if (left_ == 0)
                    state_ = State::dataEnd;
                continue;
            }
            const char c = data[at++];
            if (c != '\n') {
                line_ += c;
                if (line_.size() > maxChunkLine)
                    return -1;
                continue;
            }
            const QByteArray line = std::exchange(line_, {}).trimmed();
            if (state_ == State::size) {
                const qsizetype cut = line.indexOf(';');
                bool ok = false;
                left_ = line.left(cut < 0 ? line.size() : cut).trimmed().toLongLong(&ok, 16);
                if (!ok || left_ < 0)
                    return -1;
                state_ = left_ == 0 ? State::trailer : State::data;
            } else if (state_ == State::dataEnd) {
                if (!line.isEmpty())
                    return -1;
                state_ = State::size;
            } else if (line.isEmpty()) { // the trailer's end
                state_ = State::done;
            } else if ((trailerBytes_ += line.size()) > maxHeadBytes) {
                return -1;
            }
        }
        return at;
    }
    bool done() const { return state_ == State::done; }

private:
    enum class State { size, data, dataEnd, trailer, done };
    State state_ = State::size;
    qint64 left_ = 0;
    qint64 trailerBytes_ = 0;
    QByteArray line_;
};

} // namespace

// The credentials of the live cards, shared by the thread that admits cards and the
// proxy's thread that checks them.
struct CardNetworkProxy::CardTable {
    QMutex mutex;
    QHash<QString, QByteArray> passwords; // by user
};

class CardTunnel;

// Lives on the proxy's thread: the listener and every connection.
class CardProxyServer : public QObject {
public:
    CardProxyServer(CardNetworkProxy* owner, std::shared_ptr<CardNetworkProxy::CardTable> cards,
                    std::shared_ptr<CardNetworkProxy::Counters> counters, Limits limits,
                    CardNetworkProxy::RequestRule requestRule, CardNetworkProxy::AddressRule isLocal)
        : owner_(owner), cards_(std::move(cards)), counters_(std::move(counters)), limits_(limits),
          requestRule_(std::move(requestRule)), isLocal_(std::move(isLocal)), server_(this)
    {
        server_.setMaxPendingConnections(limits_.connectionsWithoutCard);
        connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    ~CardProxyServer() override;

    quint16 listen()
    {
        return server_.listen(QHostAddress::LocalHost, 0) ? server_.serverPort() : 0;
    }
    void lookedUp(quint64 id, const QList<QHostAddress>& addresses);
    void setLocalAddressRule(CardNetworkProxy::AddressRule isLocal) { isLocal_ = std::move(isLocal); }
    void closeCard(const QString& user);

    // The card `user` holds one connection more, if it may.
    bool claim(const QString& user)
    {
        int& held = perCard_[user];
        if (held >= limits_.connectionsPerCard)
            return false;
        ++held;
        return true;
    }
    void release(const QString& user)
    {
        auto found = perCard_.find(user);
        if (found != perCard_.end() && --found.value() <= 0)
            perCard_.erase(found);
    }
    // The user whose password this is; empty when none matches.
    QString cardOf(const QByteArray& authorization) const;
    void refused(const QString& host, int port)
    {
        ++counters_->refused;
        QMetaObject::invokeMethod(
            owner_, [owner = owner_, host, port = quint16(std::clamp(port, 0, 65535))] { emit owner->connectionRefused(host, port); },
            Qt::QueuedConnection);
    }
    // Names are looked up on the card look-up pool's threads, answered on this thread;
    // a test's stand-in for the system resolver answers on the owner's thread instead.
    void lookUp(const QString& host, quint64 id)
    {
        if (!HostResolver::hasSystemStandIn()) {
            if (const std::shared_ptr<HostLookupPool> pool = HostLookupPool::cards()) {
                pool->resolve(host, this, [this, id](const QList<QHostAddress>& addresses) { lookedUp(id, addresses); });
                return;
            }
        }
        QMetaObject::invokeMethod(owner_, [owner = owner_, host, id] { owner->lookUp(host, id); }, Qt::QueuedConnection);
    }
    void forget(quint64 id, bool withoutCard)
    {
        tunnels_.remove(id);
        if (withoutCard)
            --withoutCard_;
    }
    void attributed() { --withoutCard_; }
    // What the card's connections hold for it, unsent, changed by `change`. Once below
    // its bound again, its connections stopped at it are moved on (in a later turn).
    void noteCardUnsent(const QString& user, qint64 change);
    bool cardHasRoom(const QString& user) const { return cardUnsent_.value(user) < limits_.cardUnsentBytes; }

    const Limits& limits() const { return limits_; }
    const CardNetworkProxy::RequestRule& requestRule() const { return requestRule_; }
    bool isLocal(const QHostAddress& address) const
    {
        return isLocal_ ? isLocal_(address) : isLocalNetworkAddress(address);
    }
    CardNetworkProxy::Counters& counters() { return *counters_; }

private:
    void accept();

    CardNetworkProxy* owner_;
    std::shared_ptr<CardNetworkProxy::CardTable> cards_;
    std::shared_ptr<CardNetworkProxy::Counters> counters_;
    Limits limits_;
    CardNetworkProxy::RequestRule requestRule_;
    CardNetworkProxy::AddressRule isLocal_;
    QTcpServer server_;
    QHash<quint64, CardTunnel*> tunnels_;
    QHash<QString, int> perCard_;
    QHash<QString, qint64> cardUnsent_;
    int withoutCard_ = 0;
    quint64 nextId_ = 1;
};

// One client connection: its request head is read, its card and target decided, then
// bytes flow both ways between the client and the checked address until either side
// ends. Neither side is read while the other holds more than the bound unsent, nor the
// server while the card's connections together hold their bound for it; the client's
// side also has a small kernel send buffer, so little more than that runs ahead of what
// the client takes. A transfer the client stops taking is timed out.
class CardTunnel : public QObject {
public:
    CardTunnel(CardProxyServer* server, QTcpSocket* client, quint64 id)
        : QObject(server), server_(server), client_(client), id_(id)
    {
        client_->setParent(this);
        client_->setReadBufferSize(server_->limits().readBufferBytes);
        client_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption,
                                 int(std::min<qint64>(server_->limits().unsentBytes, 1 << 30)));
        ++server_->counters().connections;
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { timedOut(); });
        stall_.setSingleShot(true);
        connect(&stall_, &QTimer::timeout, this, [this] { stalled(); });
        timer_.start(server_->limits().headTimeout);
        connect(client_, &QTcpSocket::readyRead, this, [this] { readClient(); });
        connect(client_, &QTcpSocket::bytesWritten, this, [this] {
            clientTook();
            pump();
        });
        connect(client_, &QTcpSocket::disconnected, this, [this] { clientEnded(); });
        connect(client_, &QTcpSocket::errorOccurred, this, [this] { clientEnded(); });
        // Bytes may have come with the connection.
        QMetaObject::invokeMethod(this, [this] { readClient(); }, Qt::QueuedConnection);
    }
    ~CardTunnel() override
    {
        noteBuffered(true);
        --server_->counters().connections;
        if (!card_.isEmpty())
            server_->release(card_);
        server_->forget(id_, card_.isEmpty());
    }

    const QString& card() const { return card_; }
    // Moves bytes on (the card has room again).
    void wake() { pump(); }

    void lookedUp(const QList<QHostAddress>& addresses)
    {
        if (phase_ == Phase::deciding)
            connectTo(addresses);
    }
    // The card is gone.
    void close() { finish(); }

private:
    enum class Phase { head, deciding, connecting, open, closing };
    enum class Body { none, length, chunked };

    void readClient()
    {
        if (phase_ == Phase::head)
            readHead();
        else if (phase_ == Phase::open)
            pump();
        // Deciding or connecting: what the client sends waits in its socket (bounded
        // by the read buffer) until the target is open. Closing: ignored.
    }

    void readHead()
    {
        while (phase_ == Phase::head && client_->canReadLine()) {
            const QByteArray line = client_->readLine(maxHeadBytes + 1);
            headBytes_ += line.size();
            if (headBytes_ > maxHeadBytes || !line.endsWith('\n')) {
                refuse("431 Request Header Fields Too Large");
                return;
            }
            const QByteArray trimmed = line.trimmed();
            if (trimmed.isEmpty()) {
                if (!lines_.isEmpty())
                    decide();
                continue; // empty lines before a request are allowed
            }
            lines_.append(trimmed);
        }
        if (phase_ == Phase::head && headBytes_ + client_->bytesAvailable() > maxHeadBytes)
            refuse("431 Request Header Fields Too Large");
    }

    QByteArray header(const QByteArray& name, int* count = nullptr) const
    {
        QByteArray value;
        int seen = 0;
        for (qsizetype i = 1; i < lines_.size(); ++i) {
            const QByteArray& line = lines_[i];
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name) {
                value = line.mid(colon + 1).trimmed();
                ++seen;
            }
        }
        if (count)
            *count = seen;
        return value;
    }

    void decide()
    {
        const QList<QByteArray> parts = lines_.first().split(' ');
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
            refuse("400 Bad Request");
            return;
        }
        // The card first: a caller without a card's credentials learns nothing more.
        const QString card = server_->cardOf(header("proxy-authorization"));
        if (card.isEmpty()) {
            refuse("407 Proxy Authentication Required", true);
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
            if (!frameBody())
                return;
            QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
            if (path.isEmpty())
                path = "/";
            forwardHead_ = method + ' ' + path + ' ' + parts[2] + "\r\n";
            for (qsizetype i = 1; i < lines_.size(); ++i) {
                const QByteArray& line = lines_[i];
                const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
                if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection"
                    || name == "keep-alive")
                    continue;
                forwardHead_ += line + "\r\n";
            }
            // One request per connection: the upstream closes after its answer, and
            // the next request comes on a new connection, decided afresh.
            forwardHead_ += "Connection: close\r\n\r\n";
        }
        lines_.clear();
        if (host_.isEmpty() || port_ <= 0 || port_ > 65535) {
            refuse("400 Bad Request");
            return;
        }
        if (CardNetworkProxy::isRefusedPort(port_)) {
            refuse("403 Forbidden");
            return;
        }
        // The checks made before any look-up: no local literal, no name of one label
        // or under a local-network suffix.
        QUrl probe;
        probe.setScheme(scheme);
        probe.setHost(host_);
        probe.setPort(port_);
        probe.setPath(QStringLiteral("/"));
        if (!server_->requestRule() || !server_->requestRule()(probe)) {
            refuse("403 Forbidden");
            return;
        }
        if (!server_->claim(card)) {
            refuse("429 Too Many Requests");
            return;
        }
        card_ = card;
        server_->attributed();
        phase_ = Phase::deciding;
        timer_.start(server_->limits().decisionTimeout);
        QHostAddress literal;
        if (literal.setAddress(HostResolver::normalizedHost(host_)))
            connectTo({literal});
        else
            server_->lookUp(HostResolver::normalizedHost(host_), id_);
    }

    // How the plain request's body ends; false (refused) when it cannot be told.
    bool frameBody()
    {
        requestDone_ = true; // until a body is announced
        int lengths = 0;
        const QByteArray length = header("content-length", &lengths);
        int encodings = 0;
        const QByteArray encoding = header("transfer-encoding", &encodings).toLower();
        if (encodings > 0) {
            if (encodings > 1 || lengths > 0 || encoding != "chunked") {
                refuse("400 Bad Request");
                return false;
            }
            body_ = Body::chunked;
            requestDone_ = false;
            return true;
        }
        if (lengths == 0)
            return true;
        bool ok = false;
        bodyLeft_ = length.toLongLong(&ok);
        if (lengths > 1 || !ok || bodyLeft_ < 0) {
            refuse("400 Bad Request");
            return false;
        }
        body_ = bodyLeft_ > 0 ? Body::length : Body::none;
        requestDone_ = body_ == Body::none;
        return true;
    }

    void connectTo(const QList<QHostAddress>& addresses)
    {
        if (addresses.isEmpty()
            || std::any_of(addresses.cbegin(), addresses.cend(),
                           [this](const QHostAddress& address) { return server_->isLocal(address); })) {
            refuse("403 Forbidden");
            return;
        }
        // IPv4 first: it is the one more likely to be routed.
        const auto v4 = std::find_if(addresses.cbegin(), addresses.cend(), [](const QHostAddress& address) {
            return address.protocol() == QAbstractSocket::IPv4Protocol;
        });
        const QHostAddress target = v4 != addresses.cend() ? *v4 : addresses.first();
        phase_ = Phase::connecting;
        upstream_ = new QTcpSocket(this);
        upstream_->setReadBufferSize(server_->limits().readBufferBytes);
        connect(upstream_, &QTcpSocket::connected, this, [this] { upstreamConnected(); });
        connect(upstream_, &QTcpSocket::readyRead, this, [this] { pump(); });
        connect(upstream_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        connect(upstream_, &QTcpSocket::disconnected, this, [this] { upstreamEnded(); });
        connect(upstream_, &QTcpSocket::errorOccurred, this, [this] {
            if (phase_ == Phase::connecting)
                refuse("502 Bad Gateway");
            else
                upstreamEnded();
        });
        upstream_->connectToHost(target, quint16(port_));
    }

    void upstreamConnected()
    {
        if (phase_ != Phase::connecting)
            return;
        phase_ = Phase::open;
        ++server_->counters().opened;
        bool written = true;
        if (tunnel_)
            written = write(client_, "HTTP/1.1 200 Connection Established\r\n\r\n");
        else
            written = write(upstream_, forwardHead_);
        forwardHead_.clear();
        if (!written) {
            finish();
            return;
        }
        activity_.start();
        // A tunnel has no idle limit while both ends are open (see Limits::idleTimeout).
        if (tunnel_)
            timer_.stop();
        else
            timer_.start(server_->limits().idleTimeout);
        pump();
    }

    bool write(QTcpSocket* socket, const QByteArray& bytes)
    {
        return socket->write(bytes) == bytes.size();
    }

    // Moves what each side sent to the other while the other has room.
    void pump()
    {
        if (phase_ != Phase::open)
            return;
        const qint64 bound = server_->limits().unsentBytes;
        bool moved = false;
        // Upstream to client, while this connection and the card have room.
        while (upstream_->bytesAvailable() > 0 && client_->bytesToWrite() < bound && server_->cardHasRoom(card_)) {
            const QByteArray bytes = upstream_->read(std::min(moveChunk, bound - client_->bytesToWrite()));
            if (bytes.isEmpty())
                break;
            if (!write(client_, bytes)) {
                finish();
                return;
            }
            noteCardUnsent();
            if (!stall_.isActive())
                timeStall();
            moved = true;
            answered_ = true;
        }
        // Client to upstream, a plain request's body only.
        while (!requestDone_ && !upstreamGone_ && client_->bytesAvailable() > 0 && upstream_->bytesToWrite() < bound) {
            qint64 room = std::min(moveChunk, bound - upstream_->bytesToWrite());
            if (body_ == Body::length)
                room = std::min(room, bodyLeft_);
            QByteArray bytes = client_->read(room);
            if (bytes.isEmpty())
                break;
            if (body_ == Body::length) {
                bodyLeft_ -= bytes.size();
                requestDone_ = bodyLeft_ == 0;
            } else if (body_ == Body::chunked) {
                const qsizetype inBody = chunked_.feed(bytes.constData(), bytes.size());
                if (inBody < 0) {
                    finish();
                    return;
                }
                if (inBody < bytes.size()) {
                    // Past the body: the start of another request, which this
                    // connection does not carry.
                    bytes.truncate(inBody);
                    extraRequest_ = true;
                }
                requestDone_ = chunked_.done();
            }
            if (!write(upstream_, bytes)) {
                finish();
                return;
            }
            moved = true;
        }
        if (!tunnel_ && requestDone_ && client_->bytesAvailable() > 0)
            extraRequest_ = true;
        noteBuffered();
        if (moved)
            activity_.start();
        if (extraRequest_ && answered_) {
            // The engine sends another request on a connection only once it has read
            // the whole answer to the one before: the answer is complete, and the
            // connection ends (the engine sends the request again on a new one). The
            // bytes of a request sent before any answer wait unread.
            endGracefully();
            return;
        }
        if (upstreamGone_ && upstream_->bytesAvailable() == 0)
            endGracefully();
    }

    // What this connection holds for the card, as the card's count has it.
    void noteCardUnsent(bool gone = false)
    {
        const qint64 now = gone ? 0 : client_->bytesToWrite();
        if (now != cardUnsent_ && !card_.isEmpty())
            server_->noteCardUnsent(card_, now - cardUnsent_);
        cardUnsent_ = now;
    }

    // The client took bytes: the stall time-out starts again while more wait for it,
    // in this connection's buffer or in its socket's queue in the kernel.
    void clientTook()
    {
        noteCardUnsent();
        if (client_->bytesToWrite() > 0 || kernelUnsent() > 0)
            timeStall();
        else
            stall_.stop();
    }

    void timeStall()
    {
        stallMark_ = kernelUnsent();
        stall_.start(server_->limits().stallTimeout);
    }

    // The stall time-out passed with bytes waiting for the client. Those of this
    // connection's buffer go to the kernel as the client takes from there (each time
    // the time-out starts again); once all are in the kernel, its queue tells: it has
    // shrunk (the client took some: the time-out starts again), it is empty (nothing to
    // time), or the client took nothing the whole time, and the connection is reset.
    void stalled()
    {
        if (client_->bytesToWrite() == 0) {
            const qint64 queued = kernelUnsent();
            if (queued == 0)
                return;
            if (queued < stallMark_) {
                timeStall();
                return;
            }
        }
        reset();
    }

    // Bytes written to the client's socket that the client's end has not taken into its
    // own buffer yet. Known on Linux (the socket's send queue, sent or not, not yet
    // acknowledged); elsewhere 0, and only this connection's buffer is timed. Bytes that
    // reached the client's end are the client's, in its own buffer, which it bounds.
    qint64 kernelUnsent() const
    {
#ifdef Q_OS_LINUX
        const qintptr descriptor = client_->socketDescriptor();
        int queued = 0;
        if (descriptor != -1 && ::ioctl(int(descriptor), SIOCOUTQ, &queued) == 0)
            return qMax(0, queued);
#endif
        return 0;
    }

    // Ends the connection with a reset (no lingering, the unsent bytes dropped), which
    // the client takes as a failed transfer. A plain close would not do: it ends an
    // answer that has no length as if it were whole.
    void reset()
    {
        if (finished_)
            return;
        const qintptr descriptor = client_->socketDescriptor();
        if (descriptor != -1) {
            linger noLinger{};
            noLinger.l_onoff = 1;
            noLinger.l_linger = 0;
#ifdef Q_OS_WIN
            ::setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&noLinger),
                         sizeof(noLinger));
#else
            ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
#endif
        }
        finish();
    }

    void noteBuffered(bool gone = false)
    {
        qint64 now = 0;
        if (!gone) {
            now = client_->bytesToWrite() + client_->bytesAvailable();
            if (upstream_)
                now += upstream_->bytesToWrite() + upstream_->bytesAvailable();
        }
        server_->counters().buffered += now - buffered_;
        buffered_ = now;
        qint64 most = server_->counters().mostBuffered.load();
        while (now > most && !server_->counters().mostBuffered.compare_exchange_weak(most, now)) {
        }
    }

    void upstreamEnded()
    {
        if (phase_ == Phase::closing)
            return;
        if (phase_ != Phase::open) {
            finish();
            return;
        }
        // What it sent last still goes to the client, as the client takes it.
        upstreamGone_ = true;
        pump();
    }

    void clientEnded()
    {
        // Nothing is left to send to a client that is gone.
        finish();
    }

    void timedOut()
    {
        switch (phase_) {
        case Phase::head:
            refuse("408 Request Timeout");
            break;
        case Phase::deciding:
        case Phase::connecting:
            refuse("504 Gateway Timeout");
            break;
        case Phase::open: {
            const qint64 idle = server_->limits().idleTimeout.count();
            const qint64 quiet = activity_.elapsed();
            if (quiet >= idle)
                finish();
            else
                timer_.start(std::chrono::milliseconds(idle - quiet));
            break;
        }
        case Phase::closing:
            finish();
            break;
        }
    }

    void refuse(const char* status, bool challenge = false)
    {
        if (phase_ == Phase::closing)
            return;
        server_->refused(host_, port_);
        QByteArray answer = QByteArray("HTTP/1.1 ") + status + "\r\n";
        if (challenge)
            answer += QByteArray("Proxy-Authenticate: Basic realm=\"") + realm + "\"\r\n";
        answer += "Content-Length: 0\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n";
        dropUpstream();
        if (client_->state() != QAbstractSocket::ConnectedState || !write(client_, answer)) {
            finish();
            return;
        }
        endGracefully();
    }

    // Sends what the client still has to get, then closes; a client that does not take
    // it within the idle time-out is cut off.
    void endGracefully()
    {
        if (phase_ == Phase::closing)
            return;
        phase_ = Phase::closing;
        dropUpstream();
        timer_.start(std::min(server_->limits().idleTimeout, std::chrono::milliseconds(30'000)));
        // What the client still sends is read and dropped (a bounded amount), so the
        // close reaches it as a close and not as a reset that could lose the answer.
        disconnect(client_, &QTcpSocket::readyRead, this, nullptr);
        connect(client_, &QTcpSocket::readyRead, this, [this] { dropClientBytes(); });
        dropClientBytes();
        client_->disconnectFromHost();
        if (client_->state() == QAbstractSocket::UnconnectedState)
            finish();
    }

    void dropClientBytes()
    {
        constexpr qint64 mostDropped = 4 * 1024 * 1024;
        const qint64 available = client_->bytesAvailable();
        if (dropped_ + available > mostDropped) {
            finish();
            return;
        }
        dropped_ += std::max<qint64>(0, client_->skip(available));
    }

    void dropUpstream()
    {
        if (!upstream_)
            return;
        disconnect(upstream_, nullptr, this, nullptr);
        upstream_->abort();
    }

    void finish()
    {
        if (finished_)
            return;
        finished_ = true;
        phase_ = Phase::closing;
        timer_.stop();
        stall_.stop();
        disconnect(client_, nullptr, this, nullptr);
        client_->abort();
        dropUpstream();
        noteBuffered(true);
        noteCardUnsent(true);
        deleteLater();
    }

    CardProxyServer* server_;
    QTcpSocket* client_;
    QTcpSocket* upstream_ = nullptr;
    quint64 id_;
    Phase phase_ = Phase::head;
    QTimer timer_;
    // Runs while bytes wait for the client, from the last bytes it took.
    QTimer stall_;
    // The bytes in the kernel's queue for the client when the stall time-out started.
    qint64 stallMark_ = 0;
    QElapsedTimer activity_;
    QList<QByteArray> lines_;
    qsizetype headBytes_ = 0;
    QByteArray forwardHead_;
    QString host_;
    int port_ = -1;
    QString card_;
    bool tunnel_ = false;
    Body body_ = Body::none;
    qint64 bodyLeft_ = 0;
    ChunkedBodyEnd chunked_;
    bool requestDone_ = false;
    bool extraRequest_ = false;
    bool answered_ = false;
    bool upstreamGone_ = false;
    bool finished_ = false;
    qint64 buffered_ = 0;
    qint64 dropped_ = 0;
    // The bytes for the client this connection counts in its card's unsent bytes.
    qint64 cardUnsent_ = 0;
};

CardProxyServer::~CardProxyServer()
{
    // The tunnels are children: each leaves the table as it goes.
    const QList<CardTunnel*> tunnels = tunnels_.values();
    for (CardTunnel* tunnel : tunnels)
        delete tunnel;
}

void CardProxyServer::accept()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Only this machine can reach the loopback listener; connections that have
        // not shown a card are bounded apart from the cards' own.
        if (withoutCard_ >= limits_.connectionsWithoutCard || !socket->peerAddress().isLoopback()) {
            ++counters_->refused;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++withoutCard_;
        const quint64 id = nextId_++;
        tunnels_.insert(id, new CardTunnel(this, socket, id));
    }
}

void CardProxyServer::lookedUp(quint64 id, const QList<QHostAddress>& addresses)
{
    if (CardTunnel* tunnel = tunnels_.value(id))
        tunnel->lookedUp(addresses);
}

void CardProxyServer::noteCardUnsent(const QString& user, qint64 change)
{
    auto found = cardUnsent_.find(user);
    if (found == cardUnsent_.end())
        found = cardUnsent_.insert(user, 0);
    const bool wasFull = *found >= limits_.cardUnsentBytes;
    *found += change;
    const bool full = *found >= limits_.cardUnsentBytes;
    if (*found <= 0)
        cardUnsent_.erase(found);
    if (wasFull && !full)
        QMetaObject::invokeMethod(
            this,
            [this, user] {
                const QList<CardTunnel*> tunnels = tunnels_.values();
                for (CardTunnel* tunnel : tunnels)
                    if (tunnel->card() == user && cardHasRoom(user))
                        tunnel->wake();
            },
            Qt::QueuedConnection);
}

void CardProxyServer::closeCard(const QString& user)
{
    const QList<CardTunnel*> tunnels = tunnels_.values();
    for (CardTunnel* tunnel : tunnels)
        if (tunnel->card() == user)
            tunnel->close();
}

QString CardProxyServer::cardOf(const QByteArray& authorization) const
{
    const QList<QByteArray> parts = authorization.simplified().split(' ');
    if (parts.size() != 2 || parts[0].toLower() != "basic")
        return {};
    const auto result = QByteArray::fromBase64Encoding(parts[1], QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return {};
    const QByteArray* decoded = &result.decoded;
    const qsizetype colon = decoded->indexOf(':');
    if (colon <= 0)
        return {};
    const QString user = QString::fromUtf8(decoded->left(colon));
    QMutexLocker lock(&cards_->mutex);
    const auto found = cards_->passwords.constFind(user);
    // The user name only finds the card; the password is compared in constant time.
    if (found == cards_->passwords.cend() || !sameSecret(decoded->mid(colon + 1), *found))
        return {};
    return user;
}

CardNetworkProxy::CardNetworkProxy(RequestRule requestRule, QObject* parent)
    : QObject(parent), requestRule_(std::move(requestRule)), cards_(std::make_shared<CardTable>())
{
    thread_.setObjectName(QStringLiteral("card-proxy"));
}

CardNetworkProxy::~CardNetworkProxy()
{
    stop();
}

bool CardNetworkProxy::listen()
{
    if (server_)
        return true;
    thread_.start();
    auto* server = new CardProxyServer(this, cards_, counters_, limits_, requestRule_, isLocal_);
    server->moveToThread(&thread_);
    quint16 port = 0;
    QMetaObject::invokeMethod(server, [server, &port] { port = server->listen(); }, Qt::BlockingQueuedConnection);
    server_ = server;
    if (port == 0) {
        stop();
        return false;
    }
    port_ = port;
    return true;
}

void CardNetworkProxy::stop()
{
    if (server_) {
        CardProxyServer* server = std::exchange(server_, nullptr);
        QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    }
    port_ = 0;
    if (thread_.isRunning()) {
        thread_.quit();
        thread_.wait();
    }
}

void CardNetworkProxy::setLocalAddressRule(AddressRule isLocal)
{
    isLocal_ = std::move(isLocal);
    if (server_)
        QMetaObject::invokeMethod(server_, [server = server_, rule = isLocal_] { server->setLocalAddressRule(rule); },
                                  Qt::BlockingQueuedConnection);
}

CardNetworkProxy::Credentials CardNetworkProxy::admitCard()
{
    Credentials credentials{QStringLiteral("card-") + randomHex(8), randomHex(16)};
    QMutexLocker lock(&cards_->mutex);
    cards_->passwords.insert(credentials.user, credentials.password.toUtf8());
    return credentials;
}

void CardNetworkProxy::retireCard(const QString& user)
{
    {
        QMutexLocker lock(&cards_->mutex);
        cards_->passwords.remove(user);
    }
    if (server_)
        QMetaObject::invokeMethod(server_, [server = server_, user] { server->closeCard(user); }, Qt::QueuedConnection);
}

bool CardNetworkProxy::isRefusedPort(int port)
{
    return port <= 0 || port > 65535 || std::find(std::begin(refusedPorts), std::end(refusedPorts), port) != std::end(refusedPorts);
}

void CardNetworkProxy::lookUp(const QString& host, quint64 id)
{
    if (!server_)
        return;
    HostResolver::shared()->resolve(host, this, [this, id](const QList<QHostAddress>& addresses) {
        // The server goes only in stop(), on this thread.
        if (server_)
            QMetaObject::invokeMethod(server_, [server = server_, id, addresses] { server->lookedUp(id, addresses); },
                                      Qt::QueuedConnection);
    });
}

} // namespace korvel
