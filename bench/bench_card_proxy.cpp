// A hostile card against the client's card proxy: a card in the client's own widget
// (HtmlContentWidget, in a shown window) that at once
//   - reads an endless download as fast as it can (flood),
//   - opens another endless download and stops reading it after its first chunk
//     (stalled reader),
//   - posts 40 MB every 2 s to a server that reads it (upload),
//   - opens 64 connections that are never answered (idle).
// It prints the client's resident memory (the proxy runs in this process; under X11 the
// engine runs in the card host, a process of its own, and with KORVEL_CARD_HOST=0 its
// network service runs here too; the card's renderer is a process of its own), the bytes the
// proxy holds in its buffers at most, the longest the UI thread went without turning its
// event loop (a 1 ms timer's worst gap) beside the same for a quiet card, and whether a
// second card still loads afterwards. Then the same card posting 40 MB every 2 s to
// targets that are refused: by the card's rule, and by the target (nothing listens).
//
// Bounds: the UI thread's worst gap under load at most one frame (17 ms) above the quiet
// card's; refused uploads under 100 ms; the proxy's buffers at most its bound per
// connection times its connections (48 x 384 KB); the second card loads.
//
// The test servers run on a thread of their own. Names under bench.test stand for
// public servers: the client's resolver answers 127.0.0.1 for them and the cards' rule
// and the proxy count 127.0.0.1 as public here.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench/bench_card_proxy
// Linux only (it reads /proc).

#include "bench_platform.h"
#include "proc_status.h"

#include "app/app_context.h"
#include "screens/chat/html_content_widget.h"
#include "card_engines/card_engines.h"
#include "services/card_network_proxy.h"
#include "services/host_resolver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace korvel;

namespace {

constexpr int idleConnections = 64;

// The servers the card talks to, on their own thread.
class Servers : public QObject {
public:
    QTcpServer flood{this}, sink{this}, idle{this}, data{this};
    quint16 refusedPort = 0;

    void start()
    {
        for (QTcpServer* server : {&flood, &sink, &idle, &data})
            server->listen(QHostAddress(u"127.0.0.1"_qs), 0);
        QTcpServer probe;
        probe.listen(QHostAddress(u"127.0.0.1"_qs), 0);
        refusedPort = probe.serverPort(); // nothing listens there once the probe is gone
        probe.close();
        connect(&flood, &QTcpServer::newConnection, this, [this] { accept(flood, [this](QTcpSocket* s) { floodOn(s); }); });
        connect(&sink, &QTcpServer::newConnection, this, [this] { accept(sink, [this](QTcpSocket* s) { sinkOn(s); }); });
        connect(&idle, &QTcpServer::newConnection, this, [this] { accept(idle, [](QTcpSocket*) {}); });
        connect(&data, &QTcpServer::newConnection, this, [this] { accept(data, [this](QTcpSocket* s) { dataOn(s); }); });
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

    // Answers the request with a body that never ends, written as the socket takes it.
    void floodOn(QTcpSocket* socket)
    {
        auto started = std::make_shared<bool>(false);
        auto head = std::make_shared<QByteArray>();
        const auto more = [socket] {
            static const QByteArray block(64 * 1024, 'f');
            while (socket->bytesToWrite() < 1024 * 1024)
                socket->write(block);
        };
        connect(socket, &QTcpSocket::readyRead, socket, [socket, started, head, more] {
            *head += socket->readAll();
            if (*started || !head->contains("\r\n\r\n"))
                return;
            *started = true;
            socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n") + corsHead() + "\r\n");
            more();
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, [started, more] {
            if (*started)
                more();
        });
    }

    // Reads a request's body and answers once it is in.
    void sinkOn(QTcpSocket* socket)
    {
        auto head = std::make_shared<QByteArray>();
        auto left = std::make_shared<qint64>(-1);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, head, left] {
            if (*left < 0) {
                *head += socket->readAll();
                const qsizetype end = head->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                qint64 length = 0;
                for (const QByteArray& line : head->left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                *left = length - (head->size() - end - 4);
                if (head->startsWith("OPTIONS")) {
                    socket->write(QByteArray("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: POST\r\n"
                                             "Access-Control-Allow-Headers: *\r\n")
                                  + corsHead() + "\r\n");
                    socket->disconnectFromHost();
                    return;
                }
            } else {
                *left -= socket->readAll().size();
            }
            if (*left <= 0) {
                *left = 0;
                socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") + corsHead() + "\r\nok");
                socket->disconnectFromHost();
            }
        });
    }

    void dataOn(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (!socket->readAll().contains("\r\n\r\n"))
                return;
            socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n")
                          + corsHead() + "\r\n{\"ok\":true}");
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
};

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

// A page expression's value once it is true (at most `ms`).
QVariant waitFor(HtmlView* view, const QString& expression, int ms)
{
    QVariant value;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms && view) {
        bool done = false;
        view->runPageScript(expression, [&](const QVariant& result) {
            value = result;
            done = true;
        });
        while (!done && waited.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (value.toBool() || (value.metaType().id() == QMetaType::QVariantMap && !value.toMap().isEmpty()))
            return value;
        QEventLoop pause;
        QTimer::singleShot(100, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return value;
}

QString hostilePage(const Servers& servers)
{
    // Names are made by the script: the card looks each up on its first use and refuses
    // that use, so every request is tried again until it passes.
    return uR"(<p>hostile</p><script>
var base = function (name, port) { return 'http://' + name + '.bench.test:' + port + '/'; };
var retried = function (make) {
  var attempt = function (tries) { make().catch(function (e) { if (tries < 20) setTimeout(function () { attempt(tries + 1); }, 300); else stats.lastError = String(e); }); };
  attempt(0);
};
window.stats = { flooded: 0, uploads: 0, uploadErrors: 0, idleOpen: 0, stalled: 0 };
// Flood: read an endless download as fast as it comes.
retried(function () { return fetch(base('flood', %1) + 'fast').then(function (r) {
  var reader = r.body.getReader();
  var pump = function () { reader.read().then(function (x) { if (!x.done) { stats.flooded += x.value.length; pump(); } }); };
  pump();
}); });
// Stalled reader: one chunk, then nothing.
retried(function () { return fetch(base('flood', %1) + 'stalled').then(function (r) {
  r.body.getReader().read().then(function (x) { stats.stalled = x.value ? x.value.length : 0; });
}); });
// Upload 40 MB every 2 s.
var upload = new Uint8Array(40 * 1024 * 1024);
var send = function () {
  fetch(base('sink', %2) + 'upload', { method: 'POST', body: upload })
    .then(function () { stats.uploads++; }, function () { stats.uploadErrors++; });
};
send();
setInterval(send, 2000);
// Idle: connections that never get an answer (each name is looked up on its first
// use, which the card's rule refuses until the answer is in: tried again).
var openIdle = function (i, tries) {
  var s = new WebSocket('ws://idle' + i + '.bench.test:%3/');
  var opened = false;
  s.onopen = function () { opened = true; stats.idleOpen++; };
  s.onerror = function () { if (!opened && tries < 10) setTimeout(function () { openIdle(i, tries + 1); }, 300); };
  window['socket' + i] = s;
};
for (var i = 0; i < %4; i++) openIdle(i, 0);
</script>)"_qs.arg(servers.flood.serverPort())
        .arg(servers.sink.serverPort())
        .arg(servers.idle.serverPort())
        .arg(idleConnections);
}

QString refusedUploadPage(const QString& target)
{
    return uR"(<p>refused uploads</p><script>
window.stats = { tried: 0, failed: 0 };
var upload = new Uint8Array(40 * 1024 * 1024);
var send = function () {
  stats.tried++;
  fetch('%1', { method: 'POST', body: upload }).catch(function () { stats.failed++; });
};
send();
setInterval(send, 2000);
</script>)"_qs.arg(target);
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
    for (const char* name : {"flood", "sink", "data", "gone"})
        hosts.insert(QString::fromLatin1(name) + u".bench.test"_qs, loopback);
    for (int i = 0; i < idleConnections; ++i)
        hosts.insert(u"idle%1.bench.test"_qs.arg(i), loopback);
    HostResolver::setHostsOverride(hosts);
    const auto loopbackIsPublic = [](const QHostAddress& address) {
        return !address.isEqual(QHostAddress(u"127.0.0.1"_qs)) && isLocalNetworkAddress(address);
    };
    HtmlContentWidget::setLocalAddressRule(loopbackIsPublic);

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
    proxy->setLocalAddressRule(loopbackIsPublic);
    const CardNetworkProxy::Limits limits = proxy->limits();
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
    const QVariantMap stats = waitFor(hostile->view(), u"window.stats"_qs, 5000).toMap();
    if (stats.contains(u"lastError"_qs))
        std::printf("  a download never started: %s\n", qPrintable(stats.value(u"lastError"_qs).toString()));
    const double rssAfter = bench::readProcStatus(0).rssMb;
    std::printf("hostile card, 20 s: flooded %.0f MB, stalled reader got %.0f KB, %d uploads of 40 MB (%d failed), "
                "%d web sockets asked for (the idle server never answers them: the proxy's count below shows them held)\n",
                stats.value(u"flooded"_qs).toDouble() / 1048576.0, stats.value(u"stalled"_qs).toDouble() / 1024.0,
                stats.value(u"uploads"_qs).toInt(), stats.value(u"uploadErrors"_qs).toInt(), idleConnections);
    std::printf("  client RSS %6.1f MB at the start, %6.1f MB at most, %6.1f MB at the end\n", rssBefore,
                load.peakRssMb, rssAfter);
    const qint64 bufferBound = qint64(limits.connectionsPerCard) * (limits.unsentBytes + 2 * limits.readBufferBytes);
    std::printf("  proxy: %d connections at most (the card's limit %d), %.1f MB in its buffers at most (bound %.1f MB)%s\n",
                load.peakConnections, limits.connectionsPerCard, double(load.peakBuffered) / 1048576.0,
                double(bufferBound) / 1048576.0, load.peakBuffered <= bufferBound ? "" : "  OVER THE BOUND");
    std::printf("  worst UI-thread gap %6.1f ms, quiet card %6.1f ms: %+.1f ms (bound +17 ms)%s\n", loadGap, quietGap,
                loadGap - quietGap, loadGap - quietGap <= 17 ? "" : "  OVER THE BOUND");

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
    const QString result = loaded && second->view() ? waitFor(second->view(), u"window.result"_qs, 10000).toString() : QString();
    std::printf("second card loads its data: %s (%lld ms)\n", result == u"ok"_qs ? "yes" : "NO",
                qint64(secondClock.elapsed()));
    delete second;

    // Uploads to refused targets.
    struct Refused {
        const char* what;
        QString target;
    };
    const Refused refused[] = {
        {"refused by the card's rule", u"http://10.0.0.1/upload"_qs},
        {"refused by the target", u"http://gone.bench.test:%1/upload"_qs.arg(servers->refusedPort)},
    };
    for (const Refused& way : refused) {
        HtmlContentWidget* card = openCard(&window, refusedUploadPage(way.target), &loaded);
        gaps.reset();
        const Sampled sample = run(10000, proxy);
        const double gap = gaps.worstMs();
        const QVariantMap counts = card->view() ? waitFor(card->view(), u"window.stats"_qs, 5000).toMap() : QVariantMap();
        std::printf("40 MB every 2 s, %-27s: %d sent, %d failed; worst UI-thread gap %6.1f ms (bound 100 ms)%s; "
                    "client RSS %6.1f MB at most\n",
                    way.what, counts.value(u"tried"_qs).toInt(), counts.value(u"failed"_qs).toInt(), gap,
                    gap <= 100 ? "" : "  OVER THE BOUND", sample.peakRssMb);
        delete card;
    }

    return 0;
}
