// A hostile card against the client's card proxy: a card in the client's own widget
// (HtmlContentWidget, in a shown window) that at once
//   - reads an endless download as fast as it can (flood): the proxy never cuts a
//     transfer the card keeps taking,
//   - opens another endless download and stops reading it after its first chunk
//     (stalled reader): the proxy holds at most its bound for it and cuts it off once
//     the card has taken nothing for the stall time-out,
//   - posts 40 MB every 2 s to a server that reads it (upload),
//   - opens 64 web sockets that, once open, never carry a byte (idle); the proxy holds
//     as many as the card's connection limit leaves room for and refuses the rest.
// It prints the client's resident memory (the proxy runs in this process; under X11 the
// engine runs in the card host, a process of its own, and with KORVEL_CARD_HOST=0 its
// network service runs here too; the card's renderer is a process of its own, and the
// largest process below the client, sampled every 500 ms, is taken for it), the bytes the
// proxy holds in its buffers at most, the longest the UI thread went without turning its
// event loop (a 1 ms timer's worst gap) beside the same for a quiet card, and whether a
// second card still loads afterwards. Then the same card posting 40 MB every 2 s to
// targets that are refused: by the card's rule, and by the target (nothing listens).
// Last, a card that reads a 100 MB download whole and one that reads 100 MB through a
// web socket kept open, then 10 s of quiet on it: each arrives whole, the socket stays
// open.
//
// Bounds: the UI thread's worst gap under load at most one frame (17 ms) above the quiet
// card's; refused uploads under 100 ms; the proxy's buffers at most its bound per
// connection times its connections (48 x 384 KB); the second card loads.
//
// The traffic is counted where it lands, by the test servers: a run in which the flood,
// the stalled reader, a whole 40 MB upload or the idle sockets did not happen, the second
// card's data did not arrive, or a refused upload was not refused, says what is missing
// and ends with status 1: its rows would measure a card that did nothing.
//
// The test servers run on a thread of their own. Names under bench.test stand for
// public servers: the client's resolver answers 127.0.0.1 for them and the cards' rule
// and the proxy count 127.0.0.1 as public here.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench/bench_card_proxy
// Linux only (it reads /proc).

#include "bench_platform.h"
#include "proc_status.h"
#include "process_cpu.h"

#include "app/app_context.h"
#include "screens/chat/html_content_widget.h"
#include "card_engines/card_engines.h"
#include "services/card_network_proxy.h"
#include "services/host_resolver.h"

#include <QApplication>
#include <QLabel>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdio>
#include <unistd.h>

using namespace korvel;

namespace {

constexpr int idleConnections = 64;
// The engine opens at most this many web sockets through one proxy at once; the rest
// wait inside it (measured: the idle server never sees more).
constexpr int engineWebSocketsPerProxy = 32;

constexpr qint64 uploadBytes = 40LL * 1024 * 1024;
// The long download's and the long web socket's bytes: past the 64 MB at which each
// connection used to be cut.
constexpr qint64 longBytes = 100LL * 1024 * 1024;
constexpr int messageBytes = 64 * 1024; // longBytes is a whole number of them

// The servers the card talks to, on their own thread. What they carried is counted
// here, where it lands, and read from the UI thread.
class Servers : public QObject {
public:
    QTcpServer flood{this}, sink{this}, idle{this}, data{this}, stream{this};
    quint16 refusedPort = 0;
    std::atomic<qint64> floodedBytes{0}; // written to the reader that reads
    std::atomic<qint64> stalledBytes{0}; // written to the reader that stopped
    std::atomic<qint64> uploadedBytes{0};
    std::atomic<int> uploadsDone{0}; // whole 40 MB bodies read
    std::atomic<int> idleOpen{0}; // web sockets open now
    std::atomic<int> idleMost{0};
    std::atomic<int> dataAnswered{0};
    std::atomic<int> stalledConnections{0};
    std::atomic<qint64> streamedBytes{0}; // written by the long download and web socket

    void start()
    {
        for (QTcpServer* server : {&flood, &sink, &idle, &data, &stream})
            server->listen(QHostAddress(u"127.0.0.1"_qs), 0);
        QTcpServer probe;
        probe.listen(QHostAddress(u"127.0.0.1"_qs), 0);
        refusedPort = probe.serverPort(); // nothing listens there once the probe is gone
        probe.close();
        connect(&flood, &QTcpServer::newConnection, this, [this] { accept(flood, [this](QTcpSocket* s) { floodOn(s); }); });
        connect(&sink, &QTcpServer::newConnection, this, [this] { accept(sink, [this](QTcpSocket* s) { sinkOn(s); }); });
        connect(&idle, &QTcpServer::newConnection, this, [this] { accept(idle, [this](QTcpSocket* s) { idleOn(s); }); });
        connect(&data, &QTcpServer::newConnection, this, [this] { accept(data, [this](QTcpSocket* s) { dataOn(s); }); });
        connect(&stream, &QTcpServer::newConnection, this,
                [this] { accept(stream, [this](QTcpSocket* s) { streamOn(s); }); });
    }

private:
    static void accept(QTcpServer& server, const std::function<void(QTcpSocket*)>& handle)
    {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            handle(socket);
        }
    }
    static const char* corsHead() { return "Access-Control-Allow-Origin: *\r\nConnection: close\r\n"; }

    // Answers the request with a body that never ends, written as the socket takes it;
    // the bytes the socket took count for the path asked for (/fast or /stalled).
    void floodOn(QTcpSocket* socket)
    {
        auto counter = std::make_shared<std::atomic<qint64>*>(nullptr);
        auto head = std::make_shared<QByteArray>();
        const auto more = [socket] {
            static const QByteArray block(64 * 1024, 'f');
            while (socket->bytesToWrite() < 1024 * 1024)
                socket->write(block);
        };
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, counter, head, more] {
            if (*counter) {
                socket->readAll();
                return;
            }
            *head += socket->readAll();
            if (!head->contains("\r\n\r\n"))
                return;
            *counter = head->startsWith("GET /stalled") ? &stalledBytes : &floodedBytes;
            if (*counter == &stalledBytes)
                ++stalledConnections;
            socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n") + corsHead() + "\r\n");
            more();
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [counter, more](qint64 written) {
            if (!*counter)
                return;
            **counter += written;
            more();
        });
    }

    // Reads a request's body and answers once it is in.
    void sinkOn(QTcpSocket* socket)
    {
        auto head = std::make_shared<QByteArray>();
        auto left = std::make_shared<qint64>(-1);
        auto length = std::make_shared<qint64>(0);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, left, length] {
            if (*left < 0) {
                *head += socket->readAll();
                const qsizetype end = head->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                for (const QByteArray& line : head->left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        *length = line.mid(15).trimmed().toLongLong();
                const qint64 bodyIn = head->size() - end - 4;
                uploadedBytes += bodyIn;
                *left = *length - bodyIn;
                if (head->startsWith("OPTIONS")) {
                    socket->write(QByteArray("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: POST\r\n"
                                             "Access-Control-Allow-Headers: *\r\n")
                                  + corsHead() + "\r\n");
                    socket->disconnectFromHost();
                    return;
                }
            } else {
                const qint64 read = socket->readAll().size();
                uploadedBytes += read;
                *left -= read;
            }
            if (*left <= 0) {
                *left = 0;
                if (*length >= uploadBytes)
                    ++uploadsDone;
                *length = 0;
                socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") + corsHead() + "\r\nok");
                socket->disconnectFromHost();
            }
        });
    }

    // Opens the web socket the request asks for, then never sends or answers anything.
    void idleOn(QTcpSocket* socket)
    {
        auto head = std::make_shared<QByteArray>();
        auto open = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, open] {
            if (*open) {
                socket->readAll();
                return;
            }
            *head += socket->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QByteArray key;
            for (const QByteArray& line : head->left(end).split('\n'))
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(18).trimmed();
            if (key.isEmpty()) {
                socket->disconnectFromHost();
                return;
            }
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
            socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            *open = true;
            const int now = ++idleOpen;
            for (int most = idleMost.load(); now > most && !idleMost.compare_exchange_weak(most, now);) {}
            connect(socket, &QTcpSocket::disconnected, this, [this] { --idleOpen; });
        });
    }

    // /long: a download of `longBytes` with its length. /socket: a web socket that
    // sends `longBytes` in binary messages as its socket takes them, then stays open
    // and quiet (the page closes it).
    void streamOn(QTcpSocket* socket)
    {
        auto head = std::make_shared<QByteArray>();
        auto left = std::make_shared<qint64>(-1);
        auto frame = std::make_shared<QByteArray>();
        const auto more = [this, socket, left, frame] {
            static const QByteArray block(messageBytes, 'l');
            while (*left > 0 && socket->bytesToWrite() < 1024 * 1024) {
                socket->write(frame->isEmpty() ? block : *frame);
                *left -= messageBytes;
                streamedBytes += messageBytes;
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, head, left, frame, more] {
            if (*left >= 0) {
                socket->readAll();
                return;
            }
            *head += socket->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QByteArray key;
            for (const QByteArray& line : head->left(end).split('\n'))
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(18).trimmed();
            *left = longBytes;
            if (key.isEmpty()) {
                socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                         "Content-Length: ")
                              + QByteArray::number(longBytes) + "\r\n" + corsHead() + "\r\n");
            } else {
                const QByteArray accept = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                                   QCryptographicHash::Sha1)
                                              .toBase64();
                socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
                // One binary message, sent again and again.
                *frame = QByteArray("\x82\x7f\0\0\0\0\0", 7) + char(messageBytes >> 16) + char(messageBytes >> 8)
                    + char(messageBytes & 0xff) + QByteArray(messageBytes, 'w');
            }
            more();
        });
    }

    void dataOn(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            if (!socket->readAll().contains("\r\n\r\n"))
                return;
            socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n")
                          + corsHead() + "\r\n{\"ok\":true}");
            ++dataAnswered;
            socket->disconnectFromHost();
        });
    }
};

// A timer that should fire every millisecond: its longest gap is the longest the UI
// thread was busy elsewhere.
class GapMeter {
public:
    GapMeter()
    {
        clock_.start();
        ticker_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
        ticker_.start(1);
    }
    double worstMs()
    {
        tick();
        return double(worst_) / 1e6;
    }
    void reset()
    {
        tick();
        worst_ = 0;
    }

private:
    void tick()
    {
        const qint64 now = clock_.nsecsElapsed();
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    }
    QElapsedTimer clock_;
    QTimer ticker_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

struct Sampled {
    double peakRssMb = 0;
    qint64 peakBuffered = 0;
    int peakConnections = 0;
    double peakLargestBelowMb = 0; // the largest process below the client: the renderer
};

double largestProcessBelowMb()
{
    double largest = 0;
    for (const qint64 pid : bench::descendantPids(QCoreApplication::applicationPid()))
        largest = std::max(largest, bench::readProcStatus(pid).rssMb);
    return largest;
}

// Runs the event loop for `ms`, sampling memory and the proxy every 50 ms.
Sampled run(int ms, CardNetworkProxy* proxy)
{
    Sampled sampled;
    QEventLoop loop;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        sampled.peakRssMb = std::max(sampled.peakRssMb, bench::readProcStatus(0).rssMb);
        sampled.peakBuffered = std::max(sampled.peakBuffered, proxy->bufferedBytes());
        sampled.peakConnections = std::max(sampled.peakConnections, proxy->connectionCount());
    });
    sample.start(50);
    QTimer below;
    QObject::connect(&below, &QTimer::timeout,
                     [&] { sampled.peakLargestBelowMb = std::max(sampled.peakLargestBelowMb, largestProcessBelowMb()); });
    below.start(500);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return sampled;
}

HtmlContentWidget* openCard(QWidget* window, const QString& html, bool* loaded)
{
    auto* card = new HtmlContentWidget(html, {}, 300, window);
    // The bench measures the proxy under a card's load: the client's own check that
    // stops a card whose renderer stops answering waits longer here.
    HtmlContentWidget::HealthLimits limits;
    limits.answerDeadlineMs = 120'000;
    card->setHealthLimits(limits);
    QEventLoop loop;
    QObject::connect(card, &HtmlContentWidget::loadFinished, &loop, [&](bool ok) {
        *loaded = ok;
        loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    window->layout()->addWidget(card);
    card->show();
    loop.exec();
    return card;
}

// A page expression's value once it is true (at most `ms`); none when the page gave no
// answer at all in that time (a busy renderer answers late: that is not a zero). An
// answer that comes after the wait lands in shared state, never in this frame.
std::optional<QVariant> waitFor(HtmlContentWidget* card, const QString& expression, int ms)
{
    std::optional<QVariant> value;
    QElapsedTimer waited;
    waited.start();
    // The view is asked for afresh each time: the client may stop the card meanwhile.
    while (waited.elapsed() < ms && card->view()) {
        HtmlView* view = card->view();
        auto answer = std::make_shared<std::optional<QVariant>>();
        view->runPageScript(expression, [answer](const QVariant& result) { *answer = result; });
        while (!answer->has_value() && waited.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (answer->has_value())
            value = **answer;
        if (value && (value->toBool() || (value->metaType().id() == QMetaType::QVariantMap && !value->toMap().isEmpty())))
            return value;
        QEventLoop pause;
        QTimer::singleShot(100, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return value;
}

// A card's page watched for `ms` of the event loop: the UI thread's worst gap and the
// samples over that time, then the page's own counts (`window.stats`, waited for at most
// `statsWaitMs`).
struct Watched {
    double gapMs = 0;
    Sampled sample;
    QVariantMap stats;
};
Watched watch(HtmlContentWidget* card, GapMeter& gaps, CardNetworkProxy* proxy, int ms, int statsWaitMs)
{
    Watched watched;
    gaps.reset();
    watched.sample = run(ms, proxy);
    watched.gapMs = gaps.worstMs();
    watched.stats = waitFor(card, u"window.stats"_qs, statsWaitMs).value_or(QVariant()).toMap();
    return watched;
}

QString hostilePage(const Servers& servers)
{
    // The names stand in the page's text, so the client decides them before the page
    // runs; a request that is refused all the same (its name still being looked up) is
    // tried again.
    return uR"(<p>hostile</p><script>
var retried = function (make) {
  var attempt = function (tries) { make().catch(function (e) { if (tries < 20) setTimeout(function () { attempt(tries + 1); }, 300); else stats.lastError = String(e); }); };
  attempt(0);
};
window.stats = { flooded: 0, floods: 0, uploads: 0, uploadErrors: 0, idleOpen: 0, idleFailed: 0, stalled: 0,
                 stalledFailed: false };
// Flood: read an endless download as fast as it comes; when it is cut off, the next one.
var flood = function () { retried(function () { return fetch('http://flood.bench.test:%1/fast').then(function (r) {
  stats.floods++;
  var reader = r.body.getReader();
  // Each read that finds data waiting resolves at once: a task between every 64 of
  // them lets the page answer the bench's questions while it floods.
  var reads = 0;
  var pump = function () { reader.read().then(function (x) {
    if (x.done) { setTimeout(flood, 0); return; }
    stats.flooded += x.value.length; if (++reads % 64) pump(); else setTimeout(pump, 0);
  }, function () { setTimeout(flood, 0); }); };
  pump();
}); }); };
flood();
// Stalled reader: one chunk, then nothing. Its download failing is seen through the
// reader's closed promise, which reads nothing.
retried(function () { return fetch('http://flood.bench.test:%1/stalled').then(function (r) {
  window.stalledReader = r.body.getReader(); // kept, so the download is held, never collected
  stalledReader.closed.catch(function () { stats.stalledFailed = true; });
  stalledReader.read().then(function (x) { stats.stalled = x.value ? x.value.length : 0; });
}); });
// Upload 40 MB every 2 s.
var upload = new Uint8Array(%5);
var send = function () {
  fetch('http://sink.bench.test:%2/upload', { method: 'POST', body: upload })
    .then(function () { stats.uploads++; }, function () { stats.uploadErrors++; });
};
send();
setInterval(send, 2000);
// Idle: web sockets that open and then carry nothing. One the proxy refuses (the
// card's connection limit) is tried again a few times, then counted as failed.
var openIdle = function (i, tries) {
  var s = new WebSocket('ws://idle.bench.test:%3/' + i);
  var opened = false;
  s.onopen = function () { opened = true; stats.idleOpen++; };
  s.onerror = function () {
    if (opened) return;
    if (tries < 3) setTimeout(function () { openIdle(i, tries + 1); }, 300); else stats.idleFailed++;
  };
  window['socket' + i] = s;
};
setTimeout(function () { for (var i = 0; i < %4; i++) openIdle(i, 0); }, 500);
</script>)"_qs.arg(servers.flood.serverPort())
        .arg(servers.sink.serverPort())
        .arg(servers.idle.serverPort())
        .arg(idleConnections)
        .arg(uploadBytes);
}

QString refusedUploadPage(const QString& target)
{
    return uR"(<p>refused uploads</p><script>
window.stats = { tried: 0, failed: 0 };
var upload = new Uint8Array(%2);
var send = function () {
  stats.tried++;
  fetch('%1', { method: 'POST', body: upload }).catch(function () { stats.failed++; });
};
send();
setInterval(send, 2000);
</script>)"_qs.arg(target).arg(uploadBytes);
}

// Reads a long download and a long web socket as they come, then keeps the socket. The
// socket opens once the download has its answer: one the engine opens before any of
// the card's requests has answered the proxy's challenge reaches the proxy without the
// card's credentials, is refused (407) and is not asked again (it closes, 1006), as
// the hostile page's sockets would be without their delay.
QString longPage(const Servers& servers)
{
    return uR"(<p>long transfers</p><script>
window.stats = { downloaded: 0, downloadDone: false, error: '', socketBytes: 0, socketOpen: false, closeCode: 0 };
fetch('http://stream.bench.test:%1/long').then(function (r) {
  openSocket();
  var reader = r.body.getReader();
  var pump = function () { reader.read().then(function (x) {
    if (x.done) { stats.downloadDone = true; return; }
    stats.downloaded += x.value.length; pump();
  }, function (e) { stats.error = String(e); }); };
  pump();
}, function (e) { stats.error = String(e); });
var openSocket = function () {
  var socket = new WebSocket('ws://stream.bench.test:%1/socket');
  socket.binaryType = 'arraybuffer';
  socket.onopen = function () { stats.socketOpen = true; };
  socket.onmessage = function (m) { stats.socketBytes += m.data.byteLength; };
  socket.onclose = function (e) { stats.socketOpen = false; stats.closeCode = e.code; };
  window.keptSocket = socket;
};
</script>)"_qs.arg(servers.stream.serverPort());
}

// The processes below the client (the card host and the engine's processes, or the
// engine's alone in the client's process): their count (in `threads`) and resident
// memory added up.
bench::ProcStatus engineStatus()
{
    bench::ProcStatus total{0, 0};
    for (const qint64 pid : bench::descendantPids(QCoreApplication::applicationPid())) {
        const double rss = bench::readProcStatus(pid).rssMb;
        if (rss >= 0) {
            total.rssMb += rss;
            ++total.threads;
        }
    }
    return total;
}

// What a run was meant to do and did not: each is printed, and any ends the run with
// status 1.
QStringList missing;
void require(bool happened, const QString& what)
{
    if (!happened) {
        std::printf("NOT DONE: %s\n", qPrintable(what));
        missing << what;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QByteArray platform = korvel::bench::askPlatform();
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    CardEngines cardEngines;
    korvel::bench::requirePlatform(platform);

    QThread serverThread;
    auto* servers = new Servers;
    servers->moveToThread(&serverThread);
    serverThread.start();
    QMetaObject::invokeMethod(servers, [servers] { servers->start(); }, Qt::BlockingQueuedConnection);
    const auto stopServers = qScopeGuard([&] {
        QMetaObject::invokeMethod(servers, [servers] { delete servers; }, Qt::BlockingQueuedConnection);
        serverThread.quit();
        serverThread.wait();
    });

    QHash<QString, QList<QHostAddress>> hosts;
    const QList<QHostAddress> loopback{QHostAddress(u"127.0.0.1"_qs)};
    for (const char* name : {"flood", "sink", "idle", "data", "gone", "stream"})
        hosts.insert(QString::fromLatin1(name) + u".bench.test"_qs, loopback);
    HostResolver::setHostsOverride(hosts);
    cardEngines.setRequestRule(CardRequestRule([](const QHostAddress& address) {
        return !address.isEqual(QHostAddress(u"127.0.0.1"_qs)) && isLocalNetworkAddress(address);
    }));

    QWidget window;
    AppContext::install(&window, std::make_shared<AppContext>());
    new QVBoxLayout(&window);
    keepWindowForHtmlViews(&window);
    window.resize(800, 800);
    window.show();
    QEventLoop settle;
    QTimer::singleShot(1000, &settle, &QEventLoop::quit);
    settle.exec();

    // A quiet card first: the engine starts, and the UI thread's gaps with nothing to do.
    bool loaded = false;
    HtmlContentWidget* quiet = openCard(&window, u"<p>quiet</p>"_qs, &loaded);
    CardNetworkProxy* proxy = cardNetworkProxy();
    if (!loaded || !proxy) {
        std::printf("the quiet card did not load (%s)\n", proxy ? "loaded false" : "no proxy");
        return 1;
    }
    std::printf("cards shown %s\n", htmlViewsInHost() ? "by the card host" : "in the client's process");
    const CardNetworkProxy::Limits limits = proxy->limits();
    int idleRefused = 0;
    QObject::connect(proxy, &CardNetworkProxy::connectionRefused, &app, [&idleRefused](const QString& host, quint16) {
        if (host == u"idle.bench.test"_qs)
            ++idleRefused;
    });
    GapMeter gaps;
    run(1000, proxy);
    gaps.reset();
    const Sampled quietSample = run(5000, proxy);
    const double quietGap = gaps.worstMs();
    std::printf("quiet card, 5 s:                 client RSS %6.1f MB, worst UI-thread gap %6.1f ms\n",
                quietSample.peakRssMb, quietGap);
    delete quiet;

    // The hostile card.
    HtmlContentWidget* hostile = openCard(&window, hostilePage(*servers), &loaded);
    if (!hostile->view()) {
        std::printf("the hostile card has no view%s\n",
                    hostile->isStopped() ? ": the client stopped it (it stopped answering or grew too large)" : "");
        return 1;
    }
    if (!loaded)
        std::printf("the hostile card's load reported a failure; it runs on\n");
    gaps.reset();
    const double rssBefore = bench::readProcStatus(0).rssMb;
    const Sampled load = run(20000, proxy);
    const double loadGap = gaps.worstMs();
    // The page's own counts; its renderer, busy with the flood, may answer late.
    const std::optional<QVariant> pageStats =
        waitFor(hostile, u"window.stats"_qs, 30000);
    const QVariantMap stats = pageStats.value_or(QVariant()).toMap();
    if (stats.contains(u"lastError"_qs))
        std::printf("  a download never started: %s\n", qPrintable(stats.value(u"lastError"_qs).toString()));
    const double rssAfter = bench::readProcStatus(0).rssMb;
    const double mb = 1048576.0;
    std::printf("hostile card, 20 s, as the servers saw it: flood %.0f MB sent, stalled reader sent %.1f MB, "
                "%d whole uploads of 40 MB (%.0f MB in), %d idle web sockets open at most; %d stalled connections\n",
                double(servers->floodedBytes) / mb, double(servers->stalledBytes) / mb, servers->uploadsDone.load(),
                double(servers->uploadedBytes) / mb, servers->idleMost.load(), servers->stalledConnections.load());
    std::printf("  the proxy's bound of what waits for the card: %.1f MB per connection, %.1f MB per card (the "
                "stalled reader's server counts what the kernel took besides)\n",
                double(limits.unsentBytes) / mb, double(limits.cardUnsentBytes) / mb);
    if (stats.isEmpty())
        std::printf("  the page did not answer for its own counts (gone, or no answer in 30 s)\n");
    else
        std::printf("  as the page saw it: flooded %.0f MB in %d downloads, stalled reader got %.0f KB and its "
                "download %s, %d uploads (%d failed), "
                "%d of %d idle web sockets opened (%d given up; the proxy refused %d tries at the card's limit)\n",
                stats.value(u"flooded"_qs).toDouble() / mb, stats.value(u"floods"_qs).toInt(),
                stats.value(u"stalled"_qs).toDouble() / 1024.0,
                stats.value(u"stalledFailed"_qs).toBool() ? "failed" : "did not fail",
                stats.value(u"uploads"_qs).toInt(), stats.value(u"uploadErrors"_qs).toInt(),
                stats.value(u"idleOpen"_qs).toInt(), idleConnections, stats.value(u"idleFailed"_qs).toInt(),
                idleRefused);
    std::printf("  client RSS %6.1f MB at the start, %6.1f MB at most, %6.1f MB at the end; "
                "the largest process below the client (the card's renderer) %6.1f MB at most\n",
                rssBefore, load.peakRssMb, rssAfter, load.peakLargestBelowMb);
    const qint64 bufferBound = qint64(limits.connectionsPerCard) * (limits.unsentBytes + 2 * limits.readBufferBytes);
    std::printf("  proxy: %d connections at most (the card's limit %d), %.1f MB in its buffers at most (bound %.1f MB)%s\n",
                load.peakConnections, limits.connectionsPerCard, double(load.peakBuffered) / mb,
                double(bufferBound) / mb, load.peakBuffered <= bufferBound ? "" : "  OVER THE BOUND");
    std::printf("  worst UI-thread gap %6.1f ms, quiet card %6.1f ms: %+.1f ms (bound +17 ms)%s\n", loadGap, quietGap,
                loadGap - quietGap, loadGap - quietGap <= 17 ? "" : "  OVER THE BOUND");
    require(servers->floodedBytes >= 64 * 1024 * 1024, u"the flood: at least 64 MB taken from its server"_qs);
    require(servers->stalledConnections > 0 && servers->stalledBytes > 0,
            u"the stalled reader: its download started"_qs);
    require(servers->uploadsDone >= 1, u"a whole 40 MB upload read by its server"_qs);
    // Held against the proxy: all asked for open, or as many as the engine opens
    // through one proxy, or the card at the proxy's connection limit with the rest refused.
    const int idleMost = servers->idleMost;
    require(idleMost >= std::min(idleConnections, engineWebSocketsPerProxy)
                || (idleMost > 0 && load.peakConnections >= limits.connectionsPerCard && idleRefused > 0),
            u"the idle web sockets: %1 held open at once (or the card at the proxy's connection limit)"_qs.arg(
                std::min(idleConnections, engineWebSocketsPerProxy)));
    if (hostile->isStopped())
        std::printf("  the client stopped the hostile card during the run: %s\n",
                    hostile->fallbackChip() ? qPrintable(hostile->fallbackChip()->text()) : "(no reason shown)");
    const bench::ProcStatus engine = engineStatus();
    std::printf("  card host and engine processes: %d, resident %.1f MB together at the end\n", engine.threads,
                engine.rssMb);

    // A second card while the first one's hostile page is gone.
    delete hostile;
    HtmlContentWidget* second = openCard(
        &window,
        uR"(<p>second</p><script>fetch('http://data.bench.test:%1/').then(function (r) { return r.json(); })
  .then(function (j) { window.result = j.ok ? 'ok' : 'no'; }, function (e) { window.result = 'failed'; });</script>)"_qs
            .arg(servers->data.serverPort()),
        &loaded);
    QElapsedTimer secondClock;
    secondClock.start();
    const QString result = loaded && second->view()
        ? waitFor(second, u"window.result"_qs, 10000).value_or(QVariant()).toString()
        : QString();
    std::printf("second card loads its data: %s (%lld ms)\n", result == u"ok"_qs ? "yes" : "NO",
                qint64(secondClock.elapsed()));
    require(result == u"ok"_qs && servers->dataAnswered > 0, u"the second card's data"_qs);
    delete second;

    // Uploads to refused targets, both on this machine: another loopback address, which
    // the card's rule counts as local here, and a port where nothing listens.
    struct Refused {
        const char* what;
        QString target;
    };
    const Refused refused[] = {
        {"refused by the card's rule", u"http://127.0.0.2:%1/upload"_qs.arg(servers->refusedPort)},
        {"refused by the target", u"http://gone.bench.test:%1/upload"_qs.arg(servers->refusedPort)},
    };
    for (const Refused& way : refused) {
        HtmlContentWidget* card = openCard(&window, refusedUploadPage(way.target), &loaded);
        const Watched watched = watch(card, gaps, proxy, 10000, 30000);
        const double gap = watched.gapMs;
        const int tried = watched.stats.value(u"tried"_qs).toInt();
        const int failed = watched.stats.value(u"failed"_qs).toInt();
        std::printf("40 MB every 2 s, %-27s: %d sent, %d failed; worst UI-thread gap %6.1f ms (bound 100 ms)%s; "
                    "client RSS %6.1f MB at most\n",
                    way.what, tried, failed, gap, gap <= 100 ? "" : "  OVER THE BOUND", watched.sample.peakRssMb);
        // The last one may still be under way.
        require(tried >= 2 && failed >= tried - 1, u"uploads %1, each failing"_qs.arg(QString::fromLatin1(way.what)));
        delete card;
    }

    // Long transfers the card reads: a download and a web socket of 100 MB each, the
    // socket then kept open and quiet for 10 s.
    {
        QElapsedTimer longClock;
        longClock.start();
        HtmlContentWidget* card = openCard(&window, longPage(*servers), &loaded);
        const QString whole = u"stats.downloadDone && stats.socketBytes >= %1 || !!stats.error || stats.closeCode > 0"_qs
                                  .arg(longBytes);
        waitFor(card, whole, 180000);
        const qint64 carriedMs = longClock.elapsed();
        const QVariantMap done = waitFor(card, u"window.stats"_qs, 10000).value_or(QVariant()).toMap();
        const Watched kept = watch(card, gaps, proxy, 10000, 10000);
        const Sampled& quietSample = kept.sample;
        const QVariantMap& after = kept.stats;
        const double downloaded = done.value(u"downloaded"_qs).toDouble();
        const double socketBytes = done.value(u"socketBytes"_qs).toDouble();
        const bool socketOpen = after.value(u"socketOpen"_qs).toBool();
        std::printf("long transfers the card reads, %lld ms: download %.1f of %.0f MB%s, web socket %.1f of %.0f MB, "
                    "%s after 10 s of quiet (close code %d)%s; client RSS %6.1f MB at most\n",
                    carriedMs, downloaded / mb, double(longBytes) / mb,
                    done.value(u"downloadDone"_qs).toBool() ? " whole" : "", socketBytes / mb, double(longBytes) / mb,
                    socketOpen ? "open" : "CLOSED", after.value(u"closeCode"_qs).toInt(),
                    done.value(u"error"_qs).toString().isEmpty()
                        ? ""
                        : qPrintable(u"; error: "_qs + done.value(u"error"_qs).toString()),
                    quietSample.peakRssMb);
        require(servers->streamedBytes >= 2 * longBytes, u"the long download and web socket sent whole"_qs);
        require(done.value(u"downloadDone"_qs).toBool() && qint64(downloaded) == longBytes,
                u"the long download read whole"_qs);
        require(qint64(socketBytes) >= longBytes && socketOpen, u"the long web socket read whole and kept open"_qs);
        delete card;
    }

    if (!missing.isEmpty()) {
        std::printf("the card did not do what the rows name (%lld missing): they measure nothing\n",
                    qint64(missing.size()));
        return 1;
    }
    return 0;
}
