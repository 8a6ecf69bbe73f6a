// The card proxy spoken to as the web engine speaks to it: CONNECT tunnels and plain
// HTTP requests in absolute form with a card's credentials, decided on the client's own
// look-ups; and as hostile peers use it: callers without credentials, peers that stop
// reading or flood, connections that never finish, never answer or hold every slot.

#include "services/card_network_proxy.h"

#include "services/card_rules.h"
#include "services/host_resolver.h"
#include "support/fake_service.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <memory>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

QByteArray authorization(const CardNetworkProxy::Credentials& card)
{
    return "Proxy-Authorization: Basic " + (card.user + u':' + card.password).toUtf8().toBase64() + "\r\n";
}

// Reads from `socket` until `until` shows up, the peer closes or `timeoutMs` passes.
QByteArray readUntil(QTcpSocket& socket, const QByteArray& until, int timeoutMs = 5000)
{
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs && socket.state() == QAbstractSocket::ConnectedState
           && (until.isEmpty() || !answer.contains(until))) {
        QTest::qWait(5);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    return answer;
}

// Sends `request` to the proxy and reads until the proxy closes or `until` shows up.
QByteArray exchange(quint16 port, const QByteArray& request, const QByteArray& until = {}, int timeoutMs = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return "not connected";
    socket.write(request);
    return readUntil(socket, until, timeoutMs);
}

// A proxy with the card view's rule, where 127.0.0.1 counts as public so the test's
// servers can stand for public ones, and one admitted card.
struct Rig {
    std::unique_ptr<CardNetworkProxy> proxy;
    CardNetworkProxy::Credentials card;

    explicit Rig(CardNetworkProxy::Limits limits = {}, bool loopbackIsPublic = true)
        : proxy(std::make_unique<CardNetworkProxy>(&cardRequestPassesBeforeLookup))
    {
        proxy->setLimits(limits);
        if (loopbackIsPublic)
            proxy->setLocalAddressRule([](const QHostAddress& address) {
                return !address.isEqual(QHostAddress(u"127.0.0.1"_qs)) && isLocalNetworkAddress(address);
            });
        proxy->listen();
        card = proxy->admitCard();
    }
    quint16 port() const { return proxy->port(); }
    QByteArray auth() const { return authorization(card); }

    // A CONNECT to outside.test (127.0.0.1) at `port`; open when the proxy said so.
    std::unique_ptr<QTcpSocket> tunnel(quint16 target, const QByteArray& credentials, QByteArray* answer = nullptr)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port());
        socket->waitForConnected(5000);
        socket->write("CONNECT outside.test:" + QByteArray::number(target) + " HTTP/1.1\r\n" + credentials + "\r\n");
        const QByteArray head = readUntil(*socket, "\r\n\r\n");
        if (answer)
            *answer = head;
        return socket;
    }
};

// A server on 127.0.0.1 that keeps every connection and does what the test says with it.
struct RawServer {
    QTcpServer server;
    QList<QTcpSocket*> sockets;
    std::function<void(QTcpSocket*)> onConnection;
    std::function<void(QTcpSocket*)> onData;

    RawServer()
    {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                sockets.append(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (onData)
                        onData(socket);
                });
                if (onConnection)
                    onConnection(socket);
            }
        });
        server.listen(QHostAddress(u"127.0.0.1"_qs), 0);
    }
    quint16 port() const { return server.serverPort(); }
};

// A listener that never completes a connect: its accept queue is full (one waiting
// connection with a backlog of none), so the kernel drops every further handshake.
struct SilentListener {
    int fd = -1;
    int filler = -1;
    quint16 port = 0;
    SilentListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 0) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            port = 0;
    }
    ~SilentListener()
    {
        ::close(filler);
        ::close(fd);
    }
};

// A server on 127.0.0.1 that answers each connection's first bytes with `size` bytes
// (after a response head when the bytes are a plain request), written as its socket
// takes them, then closes.
struct StreamingServer {
    RawServer raw;
    qint64 size;

    explicit StreamingServer(qint64 bytes) : size(bytes)
    {
        raw.onData = [this](QTcpSocket* socket) {
            socket->readAll();
            if (socket->property("left").isValid())
                return;
            socket->setProperty("left", size);
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { more(socket); });
            more(socket);
        };
    }
    quint16 port() const { return raw.port(); }

private:
    void more(QTcpSocket* socket)
    {
        static const QByteArray block(64 * 1024, 's');
        qint64 left = socket->property("left").toLongLong();
        while (left > 0 && socket->bytesToWrite() < 512 * 1024) {
            const qint64 now = std::min<qint64>(left, block.size());
            socket->write(block.constData(), now);
            left -= now;
        }
        socket->setProperty("left", left);
        if (left == 0 && socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    }
};

// What a reader that takes everything at once got through the proxy, and how the
// connection ended: a reset is what the engine takes as a failed request.
struct Drained {
    enum class End { open, closed, reset };
    qint64 bytes = 0;
    End end = End::open;
};

Drained drain(quint16 proxyPort, const QByteArray& request, int timeoutMs = 20000)
{
    Drained drained;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(proxyPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::send(fd, request.constData(), size_t(request.size()), 0) != ssize_t(request.size()))
        return drained;
    QElapsedTimer waited;
    waited.start();
    char buffer[64 * 1024];
    while (drained.end == Drained::End::open && waited.elapsed() < timeoutMs) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0)
            drained.bytes += got;
        else if (got == 0)
            drained.end = Drained::End::closed;
        else if (errno == ECONNRESET)
            drained.end = Drained::End::reset;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            QTest::qWait(1); // the test's servers run on this thread
        else
            break;
    }
    return drained;
}

} // namespace

class TestCardNetworkProxy : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        HostResolver::setHostsOverride({
            {u"loop.test"_qs, {QHostAddress(u"127.0.0.1"_qs)}},
            {u"mapped.test"_qs, {QHostAddress(u"::ffff:127.0.0.1"_qs)}},
            {u"private.test"_qs, {QHostAddress(u"93.184.216.34"_qs), QHostAddress(u"192.168.1.2"_qs)}},
            {u"nowhere.test"_qs, {}},
            {u"outside.test"_qs, {QHostAddress(u"127.0.0.1"_qs)}},
            {u"other.test"_qs, {QHostAddress(u"127.0.0.1"_qs)}},
        });
    }
    void cleanup()
    {
        HostResolver::setHostsOverride({});
        HostResolver::setSystemStandIn({});
    }

    // Every way into the local network is refused before a byte goes out.
    void refusesTheLocalNetwork_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        const QList<QPair<const char*, const char*>> cases = {
            {"CONNECT 127.0.0.1:%1 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n%A\r\n", "403"},
            {"CONNECT [::1]:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT [::ffff:7f00:1]:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT localhost:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT intranet:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT loop.test:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT Loop.Test.:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT mapped.test:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT private.test:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT nowhere.test:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT 10.1.2.3:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"CONNECT 100.64.0.1:%1 HTTP/1.1\r\n%A\r\n", "403"},
            {"GET http://127.0.0.1:%1/api/leak HTTP/1.1\r\nHost: 127.0.0.1\r\n%A\r\n", "403"},
            {"GET http://loop.test:%1/api/leak HTTP/1.1\r\nHost: loop.test\r\n%A\r\n", "403"},
            {"POST http://2130706433:%1/api/leak HTTP/1.1\r\nContent-Length: 1\r\n%A\r\nx", "403"},
            {"GET /api/leak HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n%A\r\n", "400"},
            {"GET file:///etc/passwd HTTP/1.1\r\n%A\r\n", "400"},
            {"GARBAGE\r\n\r\n", "400"},
            // A body whose end could be read two ways (request smuggling) is refused
            // before its target is looked at.
            {"POST http://outside.test:%1/api/leak HTTP/1.1\r\nHost: outside.test\r\n%A"
             "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "400"},
            {"POST http://outside.test:%1/api/leak HTTP/1.1\r\nHost: outside.test\r\n%A"
             "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
             "400"},
            {"POST http://outside.test:%1/api/leak HTTP/1.1\r\nHost: outside.test\r\n%A"
             "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
             "400"},
        };
        for (const auto& [request, status] : cases)
            QTest::newRow(request) << QByteArray(request) << QByteArray(status);
    }
    void refusesTheLocalNetwork()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        FakeService service;
        service.on("GET", u"/leak"_qs, FakeResponse::json({{"leaked", true}}));
        service.on("POST", u"/leak"_qs, FakeResponse::json({{"leaked", true}}));
        Rig rig({}, false);
        QVERIFY(rig.port());
        request.replace("%1", QByteArray::number(service.port())).replace("%A", rig.auth());
        const QByteArray answer = exchange(rig.port(), request);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.constData());
        QCOMPARE(rig.proxy->openedCount(), 0);
        QTRY_COMPARE(rig.proxy->refusedCount(), 1);
        QTest::qWait(20);
        QVERIFY(service.requests().isEmpty());
    }

    // A name of one label is refused without a look-up.
    void singleLabelNamesAreNotLookedUp()
    {
        QStringList asked;
        HostResolver::setSystemStandIn([&](const QString& host, auto) {
            asked.append(host);
            return true;
        });
        Rig rig({}, false);
        QVERIFY(exchange(rig.port(), "CONNECT wpad:443 HTTP/1.1\r\n" + rig.auth() + "\r\n").startsWith("HTTP/1.1 403"));
        QVERIFY(asked.isEmpty());
    }

    // Allowed targets are reached at the address the client checked: a CONNECT tunnel
    // carries bytes both ways; a plain request goes out in origin form, without the
    // proxy's headers, with its body. (The test lets 127.0.0.1 count as outside, so the
    // fake service can stand for a public server.)
    void carriesAllowedTraffic()
    {
        FakeService service;
        service.on("GET", u"/page"_qs, FakeResponse::json({{"ok", true}}));
        service.on("POST", u"/form"_qs, FakeResponse::json({{"posted", true}}));
        Rig rig;
        QVERIFY(rig.port());
        const QByteArray port = QByteArray::number(service.port());

        const QByteArray tunnelled = exchange(
            rig.port(),
            "CONNECT outside.test:" + port + " HTTP/1.1\r\nHost: outside.test:" + port + "\r\n" + rig.auth()
                + "\r\nGET /api/page HTTP/1.1\r\nHost: outside.test\r\nConnection: close\r\n\r\n",
            "\"ok\"");
        QVERIFY2(tunnelled.startsWith("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200"), tunnelled.constData());
        QVERIFY(tunnelled.contains("\"ok\""));

        const QByteArray plain = exchange(rig.port(),
                                          "POST http://outside.test:" + port
                                              + "/api/form?x=1 HTTP/1.1\r\nHost: outside.test:" + port
                                              + "\r\nProxy-Connection: keep-alive\r\n" + rig.auth()
                                              + "Content-Length: 5\r\n\r\nhello",
                                          "\"posted\"");
        QVERIFY2(plain.startsWith("HTTP/1.1 200"), plain.constData());
        QCOMPARE(service.requests().size(), 2);
        const FakeRequest& posted = service.lastRequest();
        QCOMPARE(posted.target, QByteArray("/api/form?x=1"));
        QCOMPARE(posted.body, QByteArray("hello"));
        QCOMPARE(posted.header("host"), "outside.test:" + port);
        QVERIFY(posted.header("proxy-connection").isEmpty());
        QVERIFY(posted.header("proxy-authorization").isEmpty());
        QCOMPARE(posted.header("connection").toLower(), QByteArray("close"));
        QCOMPARE(rig.proxy->openedCount(), 2);
        QCOMPARE(rig.proxy->refusedCount(), 0);
    }

    // Only a live card's credentials open anything (the answer challenges for them), and
    // only ports a browser would use are reached.
    void refusesCallersWithoutACardAndUnsafePorts_data()
    {
        QTest::addColumn<QByteArray>("credentials"); // %A: the card's own
        QTest::addColumn<int>("port");               // 0: the service's
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("no credentials") << QByteArray() << 0 << QByteArray("407");
        QTest::newRow("wrong password") << QByteArray("%U:wrong") << 0 << QByteArray("407");
        QTest::newRow("password one character short") << QByteArray("%U:%S") << 0 << QByteArray("407");
        QTest::newRow("unknown user") << QByteArray("someone:%P") << 0 << QByteArray("407");
        QTest::newRow("retired card") << QByteArray("%R") << 0 << QByteArray("407");
        QTest::newRow("not base64") << QByteArray("raw:%%%") << 0 << QByteArray("407");
        QTest::newRow("the card's own") << QByteArray("%A") << 0 << QByteArray("200");
        for (int unsafe : {25, 22, 6667, 10080, 4190, 6679, 5060})
            QTest::addRow("port %d", unsafe) << QByteArray("%A") << unsafe << QByteArray("403");
    }
    void refusesCallersWithoutACardAndUnsafePorts()
    {
        QFETCH(QByteArray, credentials);
        QFETCH(int, port);
        QFETCH(QByteArray, status);
        FakeService service;
        Rig rig;
        const CardNetworkProxy::Credentials retired = rig.proxy->admitCard();
        rig.proxy->retireCard(retired.user);
        const auto basic = [](const QByteArray& pair) { return "Proxy-Authorization: Basic " + pair.toBase64() + "\r\n"; };
        QByteArray header;
        if (credentials == "%A")
            header = rig.auth();
        else if (credentials == "%R")
            header = authorization(retired);
        else if (credentials == "raw:%%%")
            header = "Proxy-Authorization: Basic %%%\r\n";
        else if (!credentials.isEmpty())
            header = basic(QByteArray(credentials)
                               .replace("%U", rig.card.user.toUtf8())
                               .replace("%P", rig.card.password.toUtf8())
                               .replace("%S", rig.card.password.chopped(1).toUtf8()));
        QByteArray answer;
        auto socket = rig.tunnel(port ? quint16(port) : service.port(), header, &answer);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.constData());
        if (status == "407")
            QVERIFY(answer.contains("Proxy-Authenticate: Basic realm="));
        QCOMPARE(rig.proxy->openedCount(), status == "200" ? 1 : 0);
    }

    // A peer that stops reading while the other side keeps sending: the proxy stops
    // reading the sender once a small bound is unsent, in either direction, and
    // everything arrives once the reader reads again.
    void backPressureBoundsEachDirection_data()
    {
        QTest::addColumn<bool>("download");
        QTest::newRow("server floods, client stalls") << true;
        QTest::newRow("client uploads, server stalls") << false;
    }
    void backPressureBoundsEachDirection()
    {
        QFETCH(bool, download);
        constexpr qint64 offered = 48LL * 1024 * 1024;
        const QByteArray block(64 * 1024, 'k');
        RawServer server;
        QPointer<QTcpSocket> far;
        server.onConnection = [&](QTcpSocket* socket) {
            far = socket;
            socket->setReadBufferSize(64 * 1024);
        };
        Rig rig;
        QByteArray answer;
        auto near = rig.tunnel(server.port(), rig.auth(), &answer);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        QTRY_VERIFY(far);
        near->setReadBufferSize(64 * 1024);
        QTcpSocket* sender = download ? far.data() : near.get();
        QTcpSocket* reader = download ? near.get() : far.data();
        // The sender writes while its own socket takes it; the reader reads nothing.
        qint64 sent = 0;
        qint64 lastSent = -1;
        QElapsedTimer still;
        still.start();
        while (sent < offered && still.elapsed() < 1000) {
            while (sent < offered && sender->bytesToWrite() < 256 * 1024) {
                sender->write(block);
                sent += block.size();
            }
            QTest::qWait(5);
            if (sent != lastSent) {
                lastSent = sent;
                still.restart();
            }
        }
        // Kernel buffers hold a few megabytes; the proxy only its bound.
        QVERIFY2(sent < offered / 2, qPrintable(QString::number(sent)));
        const CardNetworkProxy::Limits limits = rig.proxy->limits();
        QVERIFY2(rig.proxy->mostBufferedByOneConnection() <= limits.unsentBytes + 2 * limits.readBufferBytes,
                 qPrintable(QString::number(rig.proxy->mostBufferedByOneConnection())));
        // The reader reads again: every byte arrives, the sender finishes.
        qint64 received = 0;
        QElapsedTimer waited;
        waited.start();
        while (received < offered && waited.elapsed() < 30000) {
            received += reader->readAll().size();
            while (sent < offered && sender->bytesToWrite() < 256 * 1024) {
                sender->write(block);
                sent += block.size();
            }
            QTest::qWait(1);
        }
        QCOMPARE(received, offered);
    }

    // A transfer the card reads as fast as it comes is never cut for its size: past 64 MB
    // (where each connection used to be reset) a plain answer and a tunnel arrive whole
    // and end as they should.
    void aTransferTheCardReadsIsNeverCutForItsSize_data()
    {
        QTest::addColumn<bool>("tunnel");
        QTest::newRow("plain answer") << false;
        QTest::newRow("tunnel") << true;
    }
    void aTransferTheCardReadsIsNeverCutForItsSize()
    {
        QFETCH(bool, tunnel);
        constexpr qint64 served = 72LL * 1024 * 1024;
        StreamingServer server(served);
        Rig rig;
        const QByteArray port = QByteArray::number(server.port());
        const QByteArray established = "HTTP/1.1 200 Connection Established\r\n\r\n";
        const QByteArray request = tunnel
            ? "CONNECT outside.test:" + port + " HTTP/1.1\r\n" + rig.auth() + "\r\nhello"
            : "GET http://outside.test:" + port + "/download HTTP/1.1\r\nHost: outside.test\r\n" + rig.auth() + "\r\n";
        const Drained drained = drain(rig.port(), request, 120000);
        const qint64 overhead = tunnel ? established.size() : 0;
        QCOMPARE(drained.bytes, served + overhead);
        QCOMPARE(int(drained.end), int(Drained::End::closed));
        QTRY_COMPARE(rig.proxy->connectionCount(), 0);
    }

    // One card's connections together hold at most the card's bound of unsent bytes
    // while it reads none of them, and every byte arrives once it reads again.
    void aCardsConnectionsTogetherHoldItsBound()
    {
        CardNetworkProxy::Limits limits;
        limits.unsentBytes = 1024 * 1024;
        limits.cardUnsentBytes = 1024 * 1024;
        constexpr qint64 served = 24LL * 1024 * 1024;
        constexpr int count = 4;
        StreamingServer server(served);
        Rig rig(limits);
        std::vector<std::unique_ptr<QTcpSocket>> tunnels;
        for (int i = 0; i < count; ++i) {
            QByteArray answer;
            tunnels.push_back(rig.tunnel(server.port(), rig.auth(), &answer));
            QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
            tunnels.back()->setReadBufferSize(64 * 1024);
            tunnels.back()->write("go");
        }
        // Nobody reads: what the proxy holds settles.
        qint64 last = -1;
        QElapsedTimer still;
        still.start();
        QElapsedTimer waited;
        waited.start();
        while (still.elapsed() < 1000 && waited.elapsed() < 20000) {
            QTest::qWait(50);
            if (rig.proxy->bufferedBytes() != last) {
                last = rig.proxy->bufferedBytes();
                still.restart();
            }
        }
        // Each connection may hold a read buffer of the server's bytes and one chunk past
        // the card's bound.
        const qint64 allowed = limits.cardUnsentBytes + count * (2 * limits.readBufferBytes + 64 * 1024);
        qInfo("held for the card: %lld bytes (bound %lld)", rig.proxy->bufferedBytes(), allowed);
        QVERIFY2(rig.proxy->bufferedBytes() <= allowed, qPrintable(QString::number(rig.proxy->bufferedBytes())));
        // The card reads again: everything arrives on every connection.
        std::vector<qint64> received(count, 0);
        waited.restart();
        const auto done = [&] {
            return std::all_of(received.cbegin(), received.cend(), [](qint64 bytes) { return bytes >= served; });
        };
        while (!done() && waited.elapsed() < 60000) {
            for (int i = 0; i < count; ++i)
                received[size_t(i)] += tunnels[size_t(i)]->readAll().size();
            QTest::qWait(1);
        }
        for (int i = 0; i < count; ++i)
            QCOMPARE(received[size_t(i)], served);
    }

    // A transfer the card stops taking is reset once it has taken nothing for the stall
    // time-out, well before the idle one; a slow reader that keeps taking is left alone.
    void aTransferTheCardStopsTakingIsReset()
    {
        CardNetworkProxy::Limits limits;
        limits.stallTimeout = 2000ms;
        limits.idleTimeout = 120'000ms;
        StreamingServer server(64LL * 1024 * 1024);
        Rig rig(limits);
        const QByteArray request = "GET http://outside.test:" + QByteArray::number(server.port())
            + "/download HTTP/1.1\r\nHost: outside.test\r\n" + rig.auth() + "\r\n";
        const auto open = [&] {
            auto socket = std::make_unique<QTcpSocket>();
            socket->setReadBufferSize(64 * 1024);
            socket->connectToHost(QHostAddress::LocalHost, rig.port());
            socket->write(request);
            return socket;
        };
        auto stalled = open();
        QVERIFY(QTest::qWaitFor([&] { return stalled->bytesAvailable() > 0; }, 10000));
        QTRY_COMPARE(server.raw.sockets.size(), 1);
        const QPointer<QTcpSocket> stalledFar = server.raw.sockets.first();
        auto slow = open();
        QTRY_COMPARE(server.raw.sockets.size(), 2);
        const QPointer<QTcpSocket> slowFar = server.raw.sockets.last();
        // The slow reader takes 64 KB every 50 ms; the stalled one nothing after its first bytes.
        qint64 slowRead = 0;
        QElapsedTimer waited;
        waited.start();
        while (stalledFar && stalledFar->state() == QAbstractSocket::ConnectedState && waited.elapsed() < 30000) {
            slowRead += slow->read(64 * 1024).size();
            QTest::qWait(50);
        }
        QVERIFY2(!stalledFar || stalledFar->state() != QAbstractSocket::ConnectedState,
                 "the stalled transfer is still open");
        // The slow reader's transfer goes on.
        const qint64 before = slowRead;
        for (int i = 0; i < 20; ++i) {
            slowRead += slow->read(64 * 1024).size();
            QTest::qWait(50);
        }
        QVERIFY(slowRead > before);
        QVERIFY(slowFar && slowFar->state() == QAbstractSocket::ConnectedState);
        QCOMPARE(slow->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(rig.proxy->connectionCount(), 1);
    }

    // A tunnel whose server sent less than the kernel's buffers hold, then went quiet:
    // all of it leaves the proxy's own buffer for its socket's queue. A card that takes
    // none of it is reset once the stall time-out has passed; one that took it all keeps
    // its quiet tunnel past the time-out, as a web socket.
    void aTailTheCardLeavesInTheKernelIsTimedToo()
    {
        CardNetworkProxy::Limits limits;
        limits.stallTimeout = 500ms;
        const QByteArray tail(192 * 1024, 't');
        RawServer server;
        server.onConnection = [&tail](QTcpSocket* socket) { socket->write(tail); };
        Rig rig(limits);
        // A card's end of a tunnel with a small receive buffer of its own, past the
        // proxy's answer; -1 when the proxy refused.
        const auto open = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(rig.port());
            const QByteArray request =
                "CONNECT outside.test:" + QByteArray::number(server.port()) + " HTTP/1.1\r\n" + rig.auth() + "\r\n";
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
                || ::send(fd, request.constData(), size_t(request.size()), 0) != ssize_t(request.size())) {
                ::close(fd);
                return -1;
            }
            QByteArray head;
            QElapsedTimer waited;
            waited.start();
            while (!head.endsWith("\r\n\r\n") && waited.elapsed() < 10000) {
                char byte = 0;
                if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 1)
                    head += byte;
                else
                    QTest::qWait(1);
            }
            if (!head.startsWith("HTTP/1.1 200")) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        const int stalled = open();
        QVERIFY(stalled >= 0);
        const auto closeStalled = qScopeGuard([stalled] { ::close(stalled); });
        QTRY_COMPARE(server.sockets.size(), 1);
        const QPointer<QTcpSocket> stalledFar = server.sockets.first();
        const int reading = open();
        QVERIFY(reading >= 0);
        const auto closeReading = qScopeGuard([reading] { ::close(reading); });
        QTRY_COMPARE(server.sockets.size(), 2);
        const QPointer<QTcpSocket> readingFar = server.sockets.last();
        // The reading card takes the whole tail while the stalled one takes nothing.
        qint64 received = 0;
        const auto readAll = [&] {
            char buffer[64 * 1024];
            ssize_t got = 0;
            while ((got = ::recv(reading, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                received += got;
            return received;
        };
        QTRY_COMPARE_WITH_TIMEOUT(readAll(), qint64(tail.size()), 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(!stalledFar || stalledFar->state() != QAbstractSocket::ConnectedState,
                                  "the tunnel whose card took nothing is still open", 20 * limits.stallTimeout.count());
        QTRY_COMPARE(rig.proxy->connectionCount(), 1);
        // Past the time-out again, the quiet tunnel of the card that took everything still
        // carries what its server sends.
        QTest::qWait(int(3 * limits.stallTimeout.count()));
        QVERIFY(readingFar && readingFar->state() == QAbstractSocket::ConnectedState);
        readingFar->write("more");
        QTRY_COMPARE_WITH_TIMEOUT(readAll(), qint64(tail.size() + 4), 10000);
        QCOMPARE(rig.proxy->connectionCount(), 1);
    }

    // A plain request's body that arrives while the target is still looked up and
    // connected waits for it and goes through whole.
    void bodyWaitsWhileTheTargetConnects()
    {
        FakeService service;
        service.on("POST", u"/upload"_qs, FakeResponse::json({{"stored", true}}));
        HostResolver::setSystemStandIn([](const QString& host, auto answer) {
            if (host != u"slow.test"_qs)
                return false;
            QTimer::singleShot(200, [answer] { answer({QHostAddress(u"127.0.0.1"_qs)}); });
            return true;
        });
        Rig rig;
        const QByteArray body(200 * 1024, 'b');
        const QByteArray port = QByteArray::number(service.port());
        const QByteArray answer = exchange(rig.port(),
                                           "POST http://slow.test:" + port + "/api/upload HTTP/1.1\r\nHost: slow.test:"
                                               + port + "\r\n" + rig.auth() + "Content-Length: "
                                               + QByteArray::number(body.size()) + "\r\n\r\n" + body,
                                           "\"stored\"");
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(200).constData());
        QCOMPARE(service.requests().size(), 1);
        QCOMPARE(service.lastRequest().body.size(), body.size());
    }

    // A plain connection carries one request: what follows its body (the next request,
    // for another host) never reaches the first host, even one that keeps connections
    // alive, and the connection ends.
    void keptAliveConnectionsCarryOneRequest_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("body"); // as the server must get it
        QTest::newRow("no body") << QByteArray("GET http://outside.test:%1/a HTTP/1.1\r\nHost: outside.test\r\n%A\r\n")
                                 << QByteArray();
        QTest::newRow("length") << QByteArray("POST http://outside.test:%1/a HTTP/1.1\r\nContent-Length: 3\r\n%A\r\nabc")
                                << QByteArray("abc");
        QTest::newRow("chunked") << QByteArray("POST http://outside.test:%1/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n%A"
                                               "\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n")
                                 << QByteArray("3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n");
    }
    void keptAliveConnectionsCarryOneRequest()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, body);
        // A server that answers every request it sees and never closes.
        RawServer server;
        QByteArray received;
        server.onData = [&](QTcpSocket* socket) {
            const QByteArray bytes = socket->readAll();
            received += bytes;
            if (bytes.contains("HTTP/1.1\r\n"))
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
        };
        Rig rig;
        const QByteArray auth = rig.auth();
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, rig.port());
        QVERIFY(client.waitForConnected(5000));
        client.write(QByteArray(first).replace("%1", QByteArray::number(server.port())).replace("%A", auth));
        const QByteArray answer = readUntil(client, "\r\n\r\nok");
        QVERIFY2(answer.startsWith("HTTP/1.1 200") && answer.endsWith("ok"), answer.constData());
        client.write("GET http://other.test:" + QByteArray::number(server.port()) + "/leak HTTP/1.1\r\n" + auth + "\r\n");
        readUntil(client, {}, 3000);
        QCOMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QVERIFY2(!received.contains("/leak"), received.constData());
        QCOMPARE(received.count("HTTP/1.1\r\n"), 1);
        QVERIFY2(received.endsWith("\r\n\r\n" + body), received.constData());
    }

    // Each phase has its time-out: a head that never ends, a connect that is never
    // answered, a plain request that carries nothing. A tunnel that carries bytes stays
    // open past every one of them, and so does a quiet one (a web socket the card keeps)
    // while both its ends are open; it closes with its server.
    void eachPhaseIsTimedOut()
    {
        CardNetworkProxy::Limits limits;
        limits.headTimeout = 300ms;
        limits.decisionTimeout = 300ms;
        limits.idleTimeout = 2000ms;
        RawServer echo;
        echo.onData = [](QTcpSocket* socket) { socket->write(socket->readAll()); };
        SilentListener silent;
        QVERIFY(silent.port);
        Rig rig(limits);
        QByteArray answer;
        auto busy = rig.tunnel(echo.port(), rig.auth(), &answer);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        auto quiet = rig.tunnel(echo.port(), rig.auth(), &answer);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        QTRY_COMPARE(echo.sockets.size(), 2);
        const QPointer<QTcpSocket> quietFar = echo.sockets.last();
        // A plain request whose server never answers.
        RawServer mute;
        QTcpSocket idle;
        idle.connectToHost(QHostAddress::LocalHost, rig.port());
        QVERIFY(idle.waitForConnected(5000));
        idle.write("GET http://outside.test:" + QByteArray::number(mute.port()) + "/a HTTP/1.1\r\nHost: outside.test\r\n"
                   + rig.auth() + "\r\n");

        QTcpSocket partial;
        partial.connectToHost(QHostAddress::LocalHost, rig.port());
        QVERIFY(partial.waitForConnected(5000));
        partial.write("CONNECT outside.test:443 HTTP/1.1\r\n");
        QTcpSocket unanswered;
        unanswered.connectToHost(QHostAddress::LocalHost, rig.port());
        QVERIFY(unanswered.waitForConnected(5000));
        unanswered.write("CONNECT outside.test:" + QByteArray::number(silent.port) + " HTTP/1.1\r\n" + rig.auth() + "\r\n");

        QElapsedTimer clock;
        clock.start();
        QByteArray partialAnswer;
        QByteArray unansweredAnswer;
        int rounds = 0;
        int echoes = 0;
        // The busy tunnel sends a byte every 100 ms and gets it back until every other
        // connection has been timed out: past every time-out. (The idle time-out is long
        // against that pace, so a loaded machine's stall does not leave the busy tunnel
        // idle.)
        const auto allTimedOut = [&] {
            return partialAnswer.startsWith("HTTP/1.1 408") && unansweredAnswer.startsWith("HTTP/1.1 504")
                && partial.state() == QAbstractSocket::UnconnectedState
                && unanswered.state() == QAbstractSocket::UnconnectedState
                && idle.state() == QAbstractSocket::UnconnectedState;
        };
        while (!allTimedOut() && clock.elapsed() < 30000) {
            busy->write("x");
            const QByteArray back = readUntil(*busy, "x");
            ++rounds;
            echoes += back == "x" ? 1 : 0;
            partialAnswer += partial.readAll();
            unansweredAnswer += unanswered.readAll();
            QTest::qWait(100);
        }
        QVERIFY2(partialAnswer.startsWith("HTTP/1.1 408"), partialAnswer.constData());
        QVERIFY2(unansweredAnswer.startsWith("HTTP/1.1 504"), unansweredAnswer.constData());
        QCOMPARE(partial.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(unanswered.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(idle.state(), QAbstractSocket::UnconnectedState);
        // The busy tunnel still carries bytes after the idle request went, and so does
        // the quiet one, past the idle time-out.
        busy->write("x");
        QCOMPARE(readUntil(*busy, "x"), QByteArray("x"));
        QCOMPARE(busy->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(echoes, rounds);
        QTest::qWait(int(qMax<qint64>(0, 2 * limits.idleTimeout.count() - clock.elapsed())));
        quiet->write("q");
        QCOMPARE(readUntil(*quiet, "q"), QByteArray("q"));
        QVERIFY(quietFar);
        quietFar->disconnectFromHost();
        QTRY_COMPARE(quiet->state(), QAbstractSocket::UnconnectedState);
    }

    // The limit on a card's connections holds exactly: the last one within it is
    // served, the one past it refused, and another card is served meanwhile. Retiring
    // a card closes its connections and frees its slots.
    void connectionLimitHoldsExactly()
    {
        CardNetworkProxy::Limits limits;
        limits.connectionsPerCard = 5;
        RawServer server; // accepts and answers nothing
        Rig rig(limits);
        std::vector<std::unique_ptr<QTcpSocket>> held;
        QByteArray answer;
        for (int i = 0; i < limits.connectionsPerCard; ++i) {
            held.push_back(rig.tunnel(server.port(), rig.auth(), &answer));
            QVERIFY2(answer.startsWith("HTTP/1.1 200"), qPrintable(QString::number(i) + u' ' + QString::fromLatin1(answer)));
        }
        auto past = rig.tunnel(server.port(), rig.auth(), &answer);
        QVERIFY2(answer.startsWith("HTTP/1.1 429"), answer.constData());
        const CardNetworkProxy::Credentials other = rig.proxy->admitCard();
        auto another = rig.tunnel(server.port(), authorization(other), &answer);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        // One of the card's own ends: its slot is free again.
        held.back()->disconnectFromHost();
        held.pop_back();
        QTRY_COMPARE(rig.proxy->connectionCount(), limits.connectionsPerCard);
        held.push_back(rig.tunnel(server.port(), rig.auth(), &answer));
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        // The card goes: its connections close, the other card's stays.
        rig.proxy->retireCard(rig.card.user);
        for (const auto& socket : held)
            QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(another->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(rig.proxy->connectionCount(), 1);
    }

    // Connections that never show a card hold their own few slots: the one past them
    // is refused while a card is still served, and their time-out frees them.
    void connectionsWithoutACardAreBounded()
    {
        CardNetworkProxy::Limits limits;
        limits.connectionsWithoutCard = 4;
        limits.headTimeout = 400ms;
        FakeService service;
        service.on("GET", u"/page"_qs, FakeResponse::json({{"ok", true}}));
        Rig rig(limits);
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < limits.connectionsWithoutCard; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, rig.port());
            QVERIFY(silent.back()->waitForConnected(5000));
        }
        QTRY_COMPARE(rig.proxy->connectionCount(), limits.connectionsWithoutCard);
        QTcpSocket past;
        past.connectToHost(QHostAddress::LocalHost, rig.port());
        QVERIFY(past.waitForConnected(5000));
        QTRY_COMPARE(past.state(), QAbstractSocket::UnconnectedState);
        // Their time-out ends them; a card then gets through.
        for (const auto& socket : silent)
            QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        const QByteArray port = QByteArray::number(service.port());
        const QByteArray answer = exchange(rig.port(),
                                           "GET http://outside.test:" + port + "/api/page HTTP/1.1\r\n" + rig.auth() + "\r\n",
                                           "\"ok\"");
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    }

    // The proxy works on its own thread: once open, a tunnel carries megabytes while
    // the thread that made the proxy (the window's) does not turn its event loop at all.
    // (The decision before it asks the client's resolver, on the window's thread.)
    void carriesTrafficWhileTheWindowThreadIsBusy()
    {
        RawServer echo;
        echo.onData = [](QTcpSocket* socket) { socket->write(socket->readAll()); };
        Rig rig;
        const quint16 proxyPort = rig.port();
        const quint16 echoPort = echo.port();
        const QByteArray auth = rig.auth();
        // The echo server needs an event loop: it runs on a thread of its own.
        QThread echoThread;
        echo.server.moveToThread(&echoThread);
        echoThread.start();
        const auto stopEcho = qScopeGuard([&] {
            QMetaObject::invokeMethod(
                &echo.server,
                [&] {
                    qDeleteAll(echo.sockets);
                    echo.sockets.clear();
                    echo.server.close();
                    echo.server.moveToThread(QCoreApplication::instance()->thread());
                },
                Qt::BlockingQueuedConnection);
            echoThread.quit();
            echoThread.wait();
        });
        QSemaphore opened;
        qint64 echoed = 0;
        constexpr qint64 total = 8LL * 1024 * 1024;
        std::unique_ptr<QThread> client(QThread::create([&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, proxyPort);
            QByteArray head;
            if (socket.waitForConnected(5000)) {
                socket.write("CONNECT outside.test:" + QByteArray::number(echoPort) + " HTTP/1.1\r\n" + auth + "\r\n");
                while (!head.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
                    head += socket.readAll();
            }
            opened.release();
            if (!head.startsWith("HTTP/1.1 200"))
                return;
            const QByteArray block(64 * 1024, 'e');
            qint64 written = 0;
            QElapsedTimer deadline;
            deadline.start();
            while (echoed < total && deadline.elapsed() < 20000) {
                if (written < total && socket.bytesToWrite() < 256 * 1024) {
                    socket.write(block);
                    written += block.size();
                }
                socket.waitForBytesWritten(10);
                if (socket.waitForReadyRead(10))
                    echoed += socket.readAll().size();
                if (socket.state() != QAbstractSocket::ConnectedState)
                    return;
            }
        }));
        client->start();
        QVERIFY(QTest::qWaitFor([&] { return opened.tryAcquire(); }, 10000));
        // From here this thread waits without an event loop.
        QVERIFY(client->wait(30000));
        QCOMPARE(echoed, total);
    }
};

QTEST_GUILESS_MAIN(TestCardNetworkProxy)

#include "test_card_network_proxy.moc"
