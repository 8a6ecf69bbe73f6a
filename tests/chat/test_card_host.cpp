// Web cards shown by the card host program, a process of its own whose windows the
// client embeds. CTest runs this program offscreen (where the client cannot embed
// another process's windows: only the channel's cases run) and under Xvfb, where cards
// are shown by the host (and once more with KORVEL_CARD_HOST=0, where they are shown in
// the client's own process, to compare).
//
// Run with `--fake-host <kind>` the program stands in for a hostile card host.

#include "app/app_context.h"
#include "screens/chat/html_content_widget.h"
#include "screens/chat/html_view_engine.h"
#include "screens/chat/remote_html_view.h"
#include "services/card_host_channel.h"
#include "services/card_network_proxy.h"
#include "services/host_lookup_pool.h"
#include "services/host_resolver.h"
#include "support/work_meter.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace korvel;
using namespace korvel::testing;

namespace {

bool hostShowsCards()
{
    return htmlViewsInHost() && qgetenv("QT_XCB_GL_INTEGRATION") != "none";
}

// A shown window holding one card, as a chat page holds its opening.
struct CardPage {
    QWidget window;
    HtmlContentWidget* card = nullptr;
    std::unique_ptr<QSignalSpy> loads;

    explicit CardPage(const QString& page)
    {
        AppContext::install(&window, std::make_shared<AppContext>());
        auto* layout = new QVBoxLayout(&window);
        card = new HtmlContentWidget(page, {}, 240, &window);
        loads = std::make_unique<QSignalSpy>(card, &HtmlContentWidget::loadFinished);
        layout->addWidget(card);
        window.resize(480, 360);
        window.show();
    }
    // The view built and its page loaded.
    bool loaded(int timeoutMs = 60000)
    {
        return (!loads->isEmpty() || loads->wait(timeoutMs)) && loads->first().first().toBool() && card->view();
    }
    QVariant evaluate(const QString& script)
    {
        QVariant result;
        bool done = false;
        if (!card->view())
            return {};
        card->view()->runPageScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        QTest::qWaitFor([&] { return done; }, 10000);
        return result;
    }
};

// A server on a thread of its own that reads what it is sent and answers nothing: the
// far end of a card's uploads, costing the test's UI thread nothing.
class Sink final : public QObject {
public:
    Sink()
    {
        moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(
            this,
            [this] {
                server_ = new QTcpServer(this);
                server_->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
                port_ = server_->serverPort();
                connect(server_, &QTcpServer::newConnection, this, [this] {
                    while (QTcpSocket* socket = server_->nextPendingConnection())
                        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                            received_ += socket->readAll().size();
                        });
                });
            },
            Qt::BlockingQueuedConnection);
    }
    ~Sink() override
    {
        QMetaObject::invokeMethod(this, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }
    qint64 received() const { return received_; }

private:
    QThread thread_;
    QTcpServer* server_ = nullptr;
    quint16 port_ = 0;
    std::atomic<qint64> received_{0};
};

// The processes whose parent is `pid`.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 candidate = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(candidate));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            children.append(candidate);
    }
    return children;
}

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return !line.mid(line.lastIndexOf(')') + 2).startsWith('Z');
}

HostLookupPool::Addresses noNetworkLookup(const QString&)
{
    return {};
}

// Names under public.test stand for public servers on loopback: the cards' look-ups
// answer 127.0.0.1 for them, and the cards' rule and the proxy count it as public.
struct LoopbackStandsForPublic {
    CardNetworkProxy* proxy = cardNetworkProxy();
    LoopbackStandsForPublic()
    {
        HostLookupPool::setCardLookup([](const QString& host) -> HostLookupPool::Addresses {
            return host.endsWith(u".public.test"_qs) ? HostLookupPool::Addresses{QHostAddress(u"127.0.0.1"_qs)}
                                                     : HostLookupPool::Addresses{};
        });
        const auto loopbackIsPublic = [](const QHostAddress& address) {
            return !address.isEqual(QHostAddress(u"127.0.0.1"_qs)) && isLocalNetworkAddress(address);
        };
        HtmlContentWidget::setLocalAddressRule(loopbackIsPublic);
        if (proxy)
            proxy->setLocalAddressRule(loopbackIsPublic);
    }
    ~LoopbackStandsForPublic()
    {
        HostLookupPool::setCardLookup(&noNetworkLookup);
        HtmlContentWidget::setLocalAddressRule({});
        if (proxy)
            proxy->setLocalAddressRule({});
    }
};

// The hostile hosts: each writes what its kind says, for at most a few seconds.
int runFakeHost(const QByteArray& kind)
{
    const auto write = [](const QByteArray& bytes) {
        return ::write(1, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    };
    const QByteArray ready = cardhost::frame(cardhost::Event::ready, QString());
    QElapsedTimer clock;
    clock.start();
    QByteArray chunk(1024 * 1024, 'x');
    if (kind == "oversized") {
        // A frame that claims 2 GB, then as many bytes as the client takes.
        write(ready);
        write(QByteArray("\x7f\xff\xff\xff", 4));
        while (clock.elapsed() < 5000 && write(chunk)) {}
    } else if (kind == "garbage") {
        for (int i = 0; i < chunk.size(); ++i)
            chunk[i] = char((quint32(i) * 7919u) >> 3);
        while (clock.elapsed() < 5000 && write(chunk)) {}
    } else if (kind == "deaf") {
        // Up, then deaf to the end of its input.
        write(ready);
        ::signal(SIGPIPE, SIG_IGN);
        ::sleep(30);
    } else if (kind == "bad-json") {
        write(ready);
        write(cardhost::frame(cardhost::Event::hostCall, quint32(1), QStringLiteral("onAction"), QByteArray("[[[[")));
        ::sleep(5);
    } else if (kind == "short-values") {
        // A window event that ends before its values do.
        write(ready);
        QByteArray cut = cardhost::frame(cardhost::Event::viewWindow, quint32(1));
        write(cut);
        ::sleep(5);
    } else if (kind == "huge-string") {
        // A string that claims more than its frame holds.
        write(ready);
        QByteArray bytes(4, '\0');
        QDataStream out(&bytes, QIODevice::WriteOnly | QIODevice::Append);
        out.setVersion(cardhost::streamVersion);
        out << quint8(cardhost::Event::linkClicked) << quint32(1) << quint32(0x7ffffff0);
        const quint32 size = quint32(bytes.size() - 4);
        bytes[0] = char(size >> 24);
        bytes[1] = char(size >> 16);
        bytes[2] = char(size >> 8);
        bytes[3] = char(size);
        write(bytes);
        ::sleep(5);
    }
    return 0;
}

} // namespace

class TestCardHost : public QObject {
    Q_OBJECT

private slots:
    void init();
    void theHostEndsWhenItsInputCloses();
    void aHostileHostCannotHurtTheClient_data();
    void aHostileHostCannotHurtTheClient();
    void aHostThatDoesNotEndIsKilledAsTheClientQuits();
    void aCardUploadingLargeBodiesLeavesTheWindowThreadIdle();
    void aPagesNamesAreDecidedBeforeItsFirstRequests();
    void aHostThatDiesTurnsCardsIntoPlaceholders();
};

void TestCardHost::init()
{
    HostLookupPool::setCardLookup(&noNetworkLookup);
}

// The host ends when the client's end of its input closes (the client gone or
// crashed), and the engine's processes end with it: nothing is left behind.
void TestCardHost::theHostEndsWhenItsInputCloses()
{
    const QString program = RemoteHtmlViewEngine::hostProgram();
    QVERIFY2(!program.isEmpty(), "the card host program is not built");
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(program, {QStringLiteral("--proxy-port"), QStringLiteral("9")});
    QVERIFY(host.waitForStarted(10000));
    // Its first answer says it is up and reading.
    cardhost::FrameReader reader(cardhost::maxEventBytes);
    std::optional<QByteArray> first;
    QElapsedTimer waited;
    waited.start();
    while (!first && waited.elapsed() < 30000) {
        if (host.waitForReadyRead(200)) {
            const QByteArray bytes = host.readAll();
            reader.append(bytes.constData(), bytes.size());
            first = reader.next();
        }
    }
    QVERIFY2(first.has_value(), "the host did not answer");
    QCOMPARE(cardhost::PayloadReader(*first).kind(), quint8(cardhost::Event::ready));
    // The engine's processes, once it has started them (none where no view can be shown).
    QList<qint64> engineProcesses;
    QTest::qWaitFor([&] { return !(engineProcesses = childrenOf(host.processId())).isEmpty(); }, 5000);
    host.closeWriteChannel();
    QVERIFY2(host.waitForFinished(20000), "the host outlived its input");
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    for (qint64 pid : std::as_const(engineProcesses))
        QTRY_VERIFY2_WITH_TIMEOUT(!alive(pid), qPrintable(QStringLiteral("engine process %1 outlived the host").arg(pid)),
                                  20000);
}

// Whatever a host sends, the client reads at most one bounded frame, ends a host that
// sends what does not read, tells the card why, and goes on.
void TestCardHost::aHostileHostCannotHurtTheClient_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("frame over the bound") << QByteArray("oversized");
    QTest::newRow("garbage") << QByteArray("garbage");
    QTest::newRow("arguments that are not JSON") << QByteArray("bad-json");
    QTest::newRow("values cut short") << QByteArray("short-values");
    QTest::newRow("a string longer than its frame") << QByteArray("huge-string");
}

void TestCardHost::aHostileHostCannotHurtTheClient()
{
    QFETCH(QByteArray, kind);
    RemoteHtmlViewEngine engine(QString(), 9);
    engine.setProgram(QCoreApplication::applicationFilePath(), {QStringLiteral("--fake-host"), QString::fromLatin1(kind)});
    QWidget parent;
    parent.resize(200, 100);
    QString failure;
    HtmlViewRequest request;
    request.page = "<p>x</p>";
    request.failed = [&failure](const QString& reason) { failure = reason; };
    bool called = false;
    request.hostCall = [&called](const QString&, const QVariantList&) { called = true; };
    const qint64 heapBefore = liveHeapBytes();
    QSignalSpy ended(&engine, &RemoteHtmlViewEngine::hostEnded);
    std::unique_ptr<HtmlView> view(engine.createView(std::move(request), &parent));
    QVERIFY(ended.wait(10000));
    QCOMPARE(engine.hostProcessId(), qint64(0));
    QTRY_VERIFY(!failure.isEmpty());
    QCOMPARE(failure, QStringLiteral("网页开场白的显示进程已退出"));
    QVERIFY(!called);
    const qint64 grown = liveHeapBytes() - heapBefore;
    QVERIFY2(grown < 16LL * 1024 * 1024, qPrintable(QStringLiteral("the client grew by %1 bytes").arg(grown)));
}

// The client closes the host's input as it quits and waits a bounded while; a host
// still running then is killed, so the client's exit never hangs on it.
void TestCardHost::aHostThatDoesNotEndIsKilledAsTheClientQuits()
{
    RemoteHtmlViewEngine engine(QString(), 9);
    engine.setProgram(QCoreApplication::applicationFilePath(), {QStringLiteral("--fake-host"), QStringLiteral("deaf")});
    QString reason = QStringLiteral("not answered");
    engine.whenReady(this, [&reason](const QString& why) { reason = why; });
    QTRY_VERIFY_WITH_TIMEOUT(reason.isEmpty(), 10000);
    const qint64 pid = engine.hostProcessId();
    QVERIFY(pid > 0);
    QElapsedTimer stopping;
    stopping.start();
    engine.stop(300);
    QVERIFY2(stopping.elapsed() < 5000, qPrintable(QString::number(stopping.elapsed())));
    QCOMPARE(engine.hostProcessId(), qint64(0));
    QVERIFY(!alive(pid));
}

// A card that uploads 40 MB bodies: its bytes go from the host's engine to the card
// proxy's thread, never through the client's window thread.
void TestCardHost::aCardUploadingLargeBodiesLeavesTheWindowThreadIdle()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || qgetenv("QT_XCB_GL_INTEGRATION") == "none")
        QSKIP("cards are shown under X11 with GL");
    Sink sink;
    LoopbackStandsForPublic names;
    QVERIFY(names.proxy);
    const QString target = u"http://upload.public.test:%1/up"_qs.arg(sink.port());
    CardPage page(uR"(<p>上传</p><script>
window.posts = 0;
window.upload = function (count) {
  var body = new Uint8Array(40 * 1024 * 1024);
  for (var i = 0; i < count; i++) {
    fetch('%1?' + i, { method: 'POST', body: body }).catch(function () {});
    window.posts++;
  }
};
fetch('%1?warm').catch(function () {});
</script>)"_qs.arg(target));
    // The card's probe goes through the host's window thread, which the engine holds
    // while it copies these bodies: on a loaded machine for more than the card's 5 s
    // answer deadline, and the card is then stopped as unresponsive. This test measures
    // the client's window thread, not that guard.
    HtmlContentWidget::HealthLimits patient;
    patient.answerDeadlineMs = 120000;
    page.card->setHealthLimits(patient);
    QSignalSpy refused(names.proxy, &CardNetworkProxy::connectionRefused);
    QVERIFY(page.loaded());
    // The page's first request reaches the sink: the way is open before anything is measured.
    QTRY_VERIFY_WITH_TIMEOUT(sink.received() > 0, 30000);
    const auto uiCost = [](int ms) {
        const double before = threadCpuMs();
        QTest::qWait(ms);
        return threadCpuMs() - before;
    };
    const double still = uiCost(3000);
    const double startedAt = threadCpuMs();
    const QVariant posts = page.evaluate(QStringLiteral("window.upload(2); window.posts"));
    const qint64 expected = 2LL * 40 * 1024 * 1024;
    QElapsedTimer waited;
    waited.start();
    while (sink.received() < expected && waited.elapsed() < 120000)
        QTest::qWait(50);
    const double uploading = threadCpuMs() - startedAt;
    QVERIFY2(sink.received() >= expected,
             qPrintable(QStringLiteral("the sink got %1 of %2 bytes (posts started: %3, refused by the proxy: %4, "
                                       "view: %5)")
                            .arg(sink.received())
                            .arg(expected)
                            .arg(posts.toString())
                            .arg(refused.size())
                            .arg(page.card->view() ? u"live"_qs : u"gone"_qs)));
    // What the window thread did meanwhile is held to the still period's rate, with
    // room for the measuring itself and at most 8 ms per MB sent: a card shown in the
    // client's own process costs its window thread about 18 ms per MB (the engine copies
    // each body there), one shown by the host 1-5 ms per MB (its events and timers,
    // busier on a loaded machine).
    const double rate = still / 3000.0;
    const double allowed = 3 * rate * double(waited.elapsed()) + 8.0 * double(expected) / (1024 * 1024) + 150;
    qInfo("window thread: %.0f ms still over 3 s, %.0f ms over %lld ms of uploads (bound %.0f ms)", still, uploading,
          waited.elapsed(), allowed);
    QVERIFY2(uploading <= allowed, qPrintable(QStringLiteral("%1 ms of the window thread").arg(uploading)));
}

// The names the page text holds are looked up before its view is built: its first
// request to one of them, made at once, passes (the host is handed the client's verdicts).
void TestCardHost::aPagesNamesAreDecidedBeforeItsFirstRequests()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || qgetenv("QT_XCB_GL_INTEGRATION") == "none")
        QSKIP("cards are shown under X11 with GL");
    Sink sink;
    LoopbackStandsForPublic names;
    QVERIFY(names.proxy);
    CardPage page(uR"(<p>数据</p><script>
fetch('http://data.public.test:%1/first', { method: 'POST', body: 'first' }).catch(function () {});
</script>)"_qs.arg(sink.port()));
    QVERIFY(page.loaded());
    QTRY_VERIFY_WITH_TIMEOUT(sink.received() > 0, 10000);
}

// A host that dies (here killed) turns its cards into placeholders that say so; the
// next card starts a new host and loads.
void TestCardHost::aHostThatDiesTurnsCardsIntoPlaceholders()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    auto first = std::make_unique<CardPage>(u"<p>第一张</p>"_qs);
    QVERIFY(first->loaded());
    auto* engine = dynamic_cast<RemoteHtmlViewEngine*>(htmlViewEngine());
    QVERIFY(engine);
    const qint64 pid = engine->hostProcessId();
    QVERIFY(pid > 0);
    QVERIFY(first->card->cardFrame()->isVisible());
    ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(first->card->fallbackChip() != nullptr, 10000);
    QCOMPARE(first->card->fallbackChip()->text(), QStringLiteral("网页开场白的显示进程已退出"));
    QVERIFY(first->card->fallbackChip()->isVisible());
    QVERIFY(!first->card->view());
    QVERIFY(!first->card->cardFrame());
    first.reset();

    CardPage second(u"<p id=\"mark\">第二张</p>"_qs);
    QVERIFY(second.loaded());
    QVERIFY(engine->hostProcessId() > 0);
    QVERIFY(engine->hostProcessId() != pid);
    QCOMPARE(second.evaluate(u"document.getElementById('mark').textContent"_qs).toString(), u"第二张"_qs);
}

int main(int argc, char** argv)
{
    if (argc > 2 && QByteArray(argv[1]) == "--fake-host")
        return runFakeHost(argv[2]);
    // The web engine's sandbox cannot run as root: only then do the tests turn it off.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    TestCardHost test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_card_host.moc"
