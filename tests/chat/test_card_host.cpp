// Web cards shown by the card host program, a process of its own whose windows the
// client embeds. CTest runs this program offscreen (where the client cannot embed
// another process's windows: only the channel's cases run) and under Xvfb, where cards
// are shown by the host (and once more with KORVEL_CARD_HOST=0, where they are shown in
// the client's own process, to compare).
//
// Run with `--fake-host <kind>` the program stands in for a hostile card host.

#include "app/app_context.h"
#include "screens/chat/html_content_widget.h"
#include "card_engines/card_engines.h"
#include "card_host_client/host_priority.h"
#include "card_host_client/remote_html_view.h"
#include "services/card_host_channel.h"
#include "services/card_network_proxy.h"
#include "services/host_lookup_pool.h"
#include "services/host_resolver.h"
#include "support/work_meter.h"
#include "support/test_seed.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScreen>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <cstdio>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace korvel;
using namespace korvel::testing;

namespace {

// How long a test waits for a started host (or the test program standing in for one) to
// say it is ready: a sanitized program starting on a busy two-processor machine has
// taken over 20 s. A wait ends as soon as the host is ready.
constexpr int kHostStartMs = 90000;
// How long a test waits for a card's page to load in the host (which runs below the
// client, so a busy machine gives it little time); the wait ends once it is loaded.
constexpr int kCardLoadMs = 180000;

bool hostShowsCards()
{
    return htmlViewsInHost() && qgetenv("QT_XCB_GL_INTEGRATION") != "none";
}

// A shown window holding one card, as a chat page holds its opening.
struct CardPage {
    QWidget window;
    HtmlContentWidget* card = nullptr;
    std::unique_ptr<QSignalSpy> loads;

    explicit CardPage(const QString& page, int cardHeight = 240, QSize windowSize = QSize(480, 360))
    {
        AppContext::install(&window, std::make_shared<AppContext>());
        auto* layout = new QVBoxLayout(&window);
        card = new HtmlContentWidget(page, {}, cardHeight, &window);
        loads = std::make_unique<QSignalSpy>(card, &HtmlContentWidget::loadFinished);
        layout->addWidget(card);
        window.resize(windowSize);
        window.show();
    }
    // The view built and its page loaded.
    bool loaded(int timeoutMs = kCardLoadMs)
    {
        return (!loads->isEmpty() || loads->wait(timeoutMs)) && loads->first().first().toBool() && card->view();
    }
    // The script's result; an answer that comes after the wait is given up lands in
    // the shared state, never in this frame.
    QVariant evaluate(const QString& script, bool bridgeWorld = false)
    {
        if (!card->view())
            return {};
        auto answer = std::make_shared<std::optional<QVariant>>();
        const auto done = [answer](const QVariant& value) { *answer = value; };
        if (bridgeWorld)
            card->view()->runBridgeScript(script, done);
        else
            card->view()->runPageScript(script, done);
        QTest::qWaitFor([&] { return answer->has_value(); }, 10000);
        return answer->value_or(QVariant());
    }
};

// The client's resident memory.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

// Drags the window's width to and fro in `steps` steps of `stepMs`, as a user dragging
// its edge; returns the most resident memory seen.
qint64 dragWidth(QWidget& window, int steps, int stepMs, int narrow, int wide)
{
    qint64 most = residentBytes();
    const int span = wide - narrow;
    for (int step = 0; step < steps; ++step) {
        const int phase = step % 40;
        const int offset = phase < 20 ? phase * span / 20 : (40 - phase) * span / 20;
        window.resize(wide - offset, window.height());
        QTest::qWait(stepMs);
        most = qMax(most, residentBytes());
    }
    return most;
}

// What the X server shows over the card (the card's own window included).
QImage shownCard(const HtmlContentWidget* card)
{
    const QPoint at = card->mapToGlobal(QPoint());
    return card->screen()->grabWindow(0, at.x(), at.y(), card->width(), card->height()).toImage();
}

bool nearColour(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= 40 && qAbs(a.green() - b.green()) <= 40 && qAbs(a.blue() - b.blue()) <= 40;
}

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

// Why the card was stopped; empty while it is live.
QString stoppedWhy(const HtmlContentWidget* card)
{
    return card->fallbackChip() ? card->fallbackChip()->text() : QString();
}

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return !line.mid(line.lastIndexOf(')') + 2).startsWith('Z');
}

// The niceness in a /proc stat file (its 19th field); none when it cannot be read.
std::optional<int> niceness(const QString& statPath)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    bool number = false;
    const int value = fields.value(16).toInt(&number);
    return number ? std::optional<int>(value) : std::nullopt;
}

HostLookupPool::Addresses noNetworkLookup(const QString&)
{
    return {};
}

// Names under public.test stand for public servers on loopback: the cards' look-ups
// answer 127.0.0.1 for them, and the cards' rule and the proxy count it as public.
struct LoopbackStandsForPublic {
    QPointer<CardEngines> engines = CardEngines::current();
    CardNetworkProxy* proxy = cardNetworkProxy();
    LoopbackStandsForPublic()
    {
        HostLookupPool::setCardLookup([](const QString& host) -> HostLookupPool::Addresses {
            return host.endsWith(u".public.test"_qs) ? HostLookupPool::Addresses{QHostAddress(u"127.0.0.1"_qs)}
                                                     : HostLookupPool::Addresses{};
        });
        if (engines)
            engines->setRequestRule(CardRequestRule([](const QHostAddress& address) {
                return !address.isEqual(QHostAddress(u"127.0.0.1"_qs)) && isLocalNetworkAddress(address);
            }));
    }
    ~LoopbackStandsForPublic()
    {
        HostLookupPool::setCardLookup(&noNetworkLookup);
        if (engines)
            engines->setRequestRule(CardRequestRule());
    }
};

bool writeOut(const QByteArray& bytes)
{
    return ::write(1, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
}

// A stand-in host reads the client's frames to the end of its input, handing each
// payload to `take`; false when one is over the bound.
bool readRequests(const std::function<void(const QByteArray& payload)>& take)
{
    cardhost::FrameReader reader(cardhost::maxRequestBytes);
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(0, buffer, sizeof buffer)) > 0) {
        if (!reader.append(buffer, got))
            return false;
        while (std::optional<QByteArray> payload = reader.next())
            take(*payload);
    }
    return true;
}

// Reads requests to the end of the input and answers each ping with the serial `answer`
// gives for it, once it returns; false on a frame that does not read.
bool answerPings(const std::function<quint64(quint64 serial)>& answer)
{
    return readRequests([&](const QByteArray& payload) {
        cardhost::PayloadReader in(payload);
        if (in.kind() != quint8(cardhost::Request::ping))
            return;
        quint64 serial = 0;
        in >> serial;
        writeOut(cardhost::frame(cardhost::Event::pong, answer(serial)));
    });
}

// A stand-in host answers the client's first bytes (its first view) with `window`, then
// reads to the end of its input.
void answerFirstViewWith(quint64 window)
{
    char buffer[65536];
    if (::read(0, buffer, sizeof buffer) <= 0)
        return;
    writeOut(cardhost::frame(cardhost::Event::viewWindow, quint32(1), window, QUrl(u"korvel-card://c1/"_qs)));
    while (::read(0, buffer, sizeof buffer) > 0) {}
}

// Reads the client's frames until its end of the channel closes (the client ended the
// stand-in, or quit).
void readToTheEnd()
{
    char buffer[65536];
    while (::read(0, buffer, sizeof buffer) > 0) {}
}

// The hostile hosts: each writes what its kind says (the endless writers for at most a
// few seconds), then those that sent a frame that does not read stay up until the client
// ends them, so that only the client's own check ends them.
int runFakeHost(const QByteArray& kind, const QByteArray& argument)
{
    const auto write = &writeOut;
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
    } else if (kind == "mute") {
        // Up, reads everything it is sent, answers nothing.
        write(ready);
        char buffer[65536];
        while (::read(0, buffer, sizeof buffer) > 0) {}
    } else if (kind == "starved-pong") {
        // Up; runs on processor `argument` alone, at the lowest priority; each ping takes
        // 120 ms of its own running before its answer.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(argument.toInt(), &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::setpriority(PRIO_PROCESS, 0, 19) != 0)
            return 1;
        write(ready);
        const auto ranMs = [] {
            timespec ran{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ran);
            return qint64(ran.tv_sec) * 1000 + ran.tv_nsec / 1000000;
        };
        const bool read = answerPings([&](quint64 serial) {
            const qint64 from = ranMs();
            while (ranMs() - from < 120) {}
            return serial;
        });
        if (!read)
            return 1;
    } else if (kind == "late-pong" || kind == "stale-pong") {
        // Up; answers every ping `argument` ms late, and only the pings; a stale one
        // answers each with the serial of the ping before it.
        write(ready);
        const int lateMs = argument.toInt();
        const quint64 behind = kind == "stale-pong" ? 1 : 0;
        const bool read = answerPings([&](quint64 serial) {
            ::usleep(useconds_t(lateMs) * 1000);
            return serial - behind;
        });
        if (!read)
            return 1;
    } else if (kind == "record") {
        // Up; notes each frame it reads in the file named, a line each: its kind, its
        // payload's size and, for a picture, the colour of its first pixel.
        write(ready);
        std::FILE* notes = std::fopen(argument.constData(), "w");
        if (!notes)
            return 1;
        const bool read = readRequests([notes](const QByteArray& payload) {
            cardhost::PayloadReader in(payload);
            QRgb colour = 0;
            if (in.kind() == quint8(cardhost::Request::backdrop)) {
                quint32 view = 0;
                cardhost::RawImage raw;
                in >> view >> raw;
                const QImage image = cardhost::fromRawImage(raw);
                colour = image.isNull() ? 0 : image.pixel(0, 0);
            }
            std::fprintf(notes, "%u %lld %08x\n", unsigned(in.kind()), static_cast<long long>(payload.size()),
                         unsigned(colour));
            std::fflush(notes);
        });
        std::fclose(notes);
        if (!read)
            return 1;
    } else if (kind == "forge-window") {
        // Up; writes its own process id on the window named, as the window manager's
        // process id property, then answers the client's first view with that window.
        const quint64 window = argument.toULongLong();
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW);
        auto open = x11 ? reinterpret_cast<void* (*)(const char*)>(::dlsym(x11, "XOpenDisplay")) : nullptr;
        auto atom = x11 ? reinterpret_cast<unsigned long (*)(void*, const char*, int)>(::dlsym(x11, "XInternAtom"))
                        : nullptr;
        auto change = x11 ? reinterpret_cast<int (*)(void*, unsigned long, unsigned long, unsigned long, int, int,
                                                     const unsigned char*, int)>(::dlsym(x11, "XChangeProperty"))
                          : nullptr;
        auto sync = x11 ? reinterpret_cast<int (*)(void*, int)>(::dlsym(x11, "XSync")) : nullptr;
        void* display = open && atom && change && sync ? open(nullptr) : nullptr;
        if (!display)
            return 1;
        const long pid = long(::getpid());
        constexpr unsigned long cardinal = 6; // XA_CARDINAL
        change(display, window, atom(display, "_NET_WM_PID", 0), cardinal, 32, 0 /* PropModeReplace */,
               reinterpret_cast<const unsigned char*>(&pid), 1);
        sync(display, 0);
        write(ready);
        answerFirstViewWith(window);
    } else if (kind == "send-window" || kind == "own-window") {
        // Up; once the client's first view is asked for, answers it with a window: the
        // one named, or one of its own.
        std::unique_ptr<QApplication> app;
        std::unique_ptr<QWidget> own;
        quint64 window = argument.toULongLong();
        if (kind == "own-window") {
            static int argc = 1;
            static char name[] = "fake-host";
            static char* argv[] = {name, nullptr};
            app = std::make_unique<QApplication>(argc, argv);
            own = std::make_unique<QWidget>();
            own->resize(100, 60);
            own->move(-32000, -32000);
            own->show();
            QCoreApplication::processEvents();
            window = quint64(own->winId());
        }
        write(ready);
        answerFirstViewWith(window);
    } else if (kind == "bad-json") {
        write(ready);
        write(cardhost::frame(cardhost::Event::hostCall, quint32(1), QStringLiteral("onAction"), QByteArray("[[[[")));
        readToTheEnd();
    } else if (kind == "short-values") {
        // A window event that ends before its values do.
        write(ready);
        QByteArray cut = cardhost::frame(cardhost::Event::viewWindow, quint32(1));
        write(cut);
        readToTheEnd();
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
        readToTheEnd();
    }
    return 0;
}

// Another program with a window of its own: it prints the window's id, then waits
// for its input to close.
int runOtherProgram(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(u"other program"_qs);
    window.resize(160, 100);
    window.show();
    QCoreApplication::processEvents();
    std::printf("%llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {}
    return 0;
}

// The X11 screen's root window.
quint64 rootWindow()
{
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW);
    if (!x11)
        return 0;
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
    auto root = reinterpret_cast<unsigned long (*)(void*)>(::dlsym(x11, "XDefaultRootWindow"));
    auto close = reinterpret_cast<int (*)(void*)>(::dlsym(x11, "XCloseDisplay"));
    void* display = open && root && close ? open(nullptr) : nullptr;
    if (!display)
        return 0;
    const quint64 id = root(display);
    close(display);
    return id;
}

// A card host stand-in of this program.
void useFakeHost(RemoteHtmlViewEngine& engine, const QString& kind, const QString& argument = QString())
{
    QStringList arguments{QStringLiteral("--fake-host"), kind};
    if (!argument.isEmpty())
        arguments << argument;
    engine.setProgram(QCoreApplication::applicationFilePath(), arguments);
}

// A request for a one-line page whose failure reason lands in `failure`.
HtmlViewRequest pageRequest(QString& failure)
{
    HtmlViewRequest request;
    request.page = "<p>x</p>";
    request.failed = [&failure](const QString& reason) { failure = reason; };
    return request;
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
    void aHostThatStopsAnsweringIsNamedNotThePage_data();
    void aHostThatStopsAnsweringIsNamedNotThePage();
    void aHostKeptWaitingForAProcessorIsNotEnded();
    void aHostAnsweringLateIsNotCountedAsAnswering();
    void scriptResultsAtTheirBoundGiveUpTheOldestButNeverAProbe();
    void aPageOverTheHostsBoundIsRefusedInTheClient();
    void aHostThatFailedToStartIsStartedAgain();
    void aViewsCreationCarriesNoPicture();
    void theHostTellsOfAWindowOnlyOnceItHasItsBackdrop();
    void onlyAWindowOfTheHostIsEmbedded_data();
    void onlyAWindowOfTheHostIsEmbedded();
    void aCardStaysLiveWhileItsWindowIsDragged();
    void aPausedHostIsNamedAndTheClientStaysSmall();
    void shortHostPausesAreNotChargedToABusyPage();
    void aBurstOfCardsUsesOneHost();
    void aSecondCardTellsTheFirstItEnded();
    void aHostCallOverTheClientsBoundIsDroppedInTheHost();
    void theHostRefusesANameWhileItsVerdictIsPending();
    void theHostAndItsEngineRunBelowTheClient();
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
    HtmlViewRequest request = pageRequest(failure);
    bool called = false;
    request.hostCall = [&called](const QString&, const QVariantList&) { called = true; };
    const qint64 heapBefore = liveHeapBytes();
    QSignalSpy ended(&engine, &RemoteHtmlViewEngine::hostEnded);
    // Ended for what it sent, not at the ping's deadline (which says the host does not
    // answer, and tells the card the host stalled).
    QTest::ignoreMessage(QtWarningMsg, "the card host sent a message that does not read: ending it");
    std::unique_ptr<HtmlView> view(engine.createView(std::move(request), &parent));
    // The stand-in starts as slowly as a sanitized program does on a busy machine.
    QVERIFY(ended.wait(kHostStartMs));
    QCOMPARE(engine.hostProcessId(), qint64(0));
    QTRY_VERIFY(!failure.isEmpty());
    QCOMPARE(failure, RemoteHtmlViewEngine::hostEndedText());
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
    QTRY_VERIFY_WITH_TIMEOUT(reason.isEmpty(), kHostStartMs);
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

// A host that is up but answers nothing, or answers each ping with the serial of the
// one before: it is ended within its deadline and the card names the host, whatever its
// page does.
void TestCardHost::aHostThatStopsAnsweringIsNamedNotThePage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("answers nothing") << u"mute"_qs;
    QTest::newRow("answers the ping before") << u"stale-pong"_qs;
}

void TestCardHost::aHostThatStopsAnsweringIsNamedNotThePage()
{
    QFETCH(QString, kind);
    RemoteHtmlViewEngine engine(QString(), 9);
    useFakeHost(engine, kind, u"0"_qs);
    engine.setHostLimits({50, 400, 100});
    QWidget parent;
    parent.resize(200, 100);
    QString failure;
    HtmlViewRequest request = pageRequest(failure);
    std::unique_ptr<HtmlView> view(engine.createView(std::move(request), &parent));
    QTRY_VERIFY_WITH_TIMEOUT(engine.hostProcessId() > 0 && engine.hostAnswering(), kHostStartMs);
    const qint64 pid = engine.hostProcessId();
    // Soon after its first ping is out, the host no longer counts as answering.
    QTRY_VERIFY_WITH_TIMEOUT(!view->processAnswering(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(failure, RemoteHtmlViewEngine::hostStalledText(), 10000);
    QCOMPARE(engine.hostProcessId(), qint64(0));
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
}

// A host kept waiting for a processor (the machine busy, the host below everything
// else) answers late but is not ended: the deadline counts the time it could run.
void TestCardHost::aHostKeptWaitingForAProcessorIsNotEnded()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    QVERIFY(::sched_getaffinity(0, sizeof allowed, &allowed) == 0);
    if (CPU_COUNT(&allowed) < 2)
        QSKIP("needs two processors: one is kept busy");
    int busy = CPU_SETSIZE - 1;
    while (!CPU_ISSET(busy, &allowed))
        --busy;
    RemoteHtmlViewEngine engine(QString(), 9);
    useFakeHost(engine, u"starved-pong"_qs, QString::number(busy));
    engine.setHostLimits({100, 1500, 300});
    QWidget parent;
    QString failure;
    HtmlViewRequest request = pageRequest(failure);
    std::unique_ptr<HtmlView> view(engine.createView(std::move(request), &parent));
    QTRY_VERIFY_WITH_TIMEOUT(engine.hostProcessId() > 0 && engine.hostAnswering(), kHostStartMs);
    const qint64 pid = engine.hostProcessId();
    // 6 s of a thread that never yields on the host's processor: the host's 120 ms per
    // ping take far longer than the 1.5 s deadline.
    std::atomic<bool> spin = true;
    std::thread spinner([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(busy, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        while (spin.load(std::memory_order_relaxed)) {}
    });
    const auto stop = qScopeGuard([&] {
        spin = false;
        spinner.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(!engine.hostAnswering(), 5000);
    QTest::qWait(6000);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(engine.hostProcessId(), pid);
    spin = false;
    // Given its processor again, it answers: its answer came far past the deadline on
    // the clock.
    QTRY_VERIFY_WITH_TIMEOUT(engine.hostAnswering(), 30000);
    const qint64 answering = view->processAnsweringMs(6000);
    qInfo("of the last 6000 ms the host answered %lld", answering);
    QVERIFY2(answering < 6000 - 1500, qPrintable(QString::number(answering)));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(engine.hostProcessId(), pid);
}

// A host that answers every ping past the grace time: the time from its answer before
// each late one to that answer does not count as answering (so a page's probe is not
// charged for it), and a ping out when the last view goes is forgotten.
void TestCardHost::aHostAnsweringLateIsNotCountedAsAnswering()
{
    RemoteHtmlViewEngine engine(QString(), 9);
    useFakeHost(engine, u"late-pong"_qs, u"400"_qs);
    engine.setHostLimits({50, 60000, 150});
    QWidget parent;
    HtmlViewRequest request;
    request.page = "<p>x</p>";
    std::unique_ptr<HtmlView> view(engine.createView(std::move(request), &parent));
    QTRY_VERIFY_WITH_TIMEOUT(engine.hostProcessId() > 0 && engine.hostAnswering(), kHostStartMs);
    // Once a ping is out past the grace time the host does not count as answering, and
    // after a few late answers little of the last 3 s counts.
    QTRY_VERIFY_WITH_TIMEOUT(!view->processAnswering(), 5000);
    QTest::qWait(3000);
    const qint64 answering = view->processAnsweringMs(3000);
    qInfo("of the last 3000 ms the host answered %lld", answering);
    QVERIFY2(answering < 1000, qPrintable(QString::number(answering)));
    QVERIFY(engine.hostProcessId() > 0);
    // The last view goes with a ping out: it is forgotten, its late answer counts for
    // nothing, and the host counts as answering again.
    QTRY_VERIFY_WITH_TIMEOUT(!engine.hostAnswering(), 5000);
    view.reset();
    QVERIFY(engine.hostAnswering());
    QTest::qWait(600);
    QVERIFY(engine.hostAnswering());
}

// At the bound of results waited for, the oldest script is given up and its caller
// told (an invalid value), in a later turn; a health probe is never given up.
void TestCardHost::scriptResultsAtTheirBoundGiveUpTheOldestButNeverAProbe()
{
    RemoteHtmlViewEngine engine(QString(), 9);
    useFakeHost(engine, u"mute"_qs);
    engine.setHostLimits({60000, 60000, 60000});
    QWidget parent;
    HtmlViewRequest request;
    request.page = "<p>x</p>";
    std::unique_ptr<HtmlView> view(engine.createView(std::move(request), &parent));
    QString ready = u"not yet"_qs;
    engine.whenReady(this, [&ready](const QString& reason) { ready = reason; });
    QTRY_VERIFY_WITH_TIMEOUT(ready.isEmpty(), kHostStartMs);
    auto probeAnswers = std::make_shared<QList<QVariant>>();
    view->runHealthProbe([probeAnswers](const QVariant& value) { probeAnswers->append(value); });
    constexpr int extra = 5;
    auto answered = std::make_shared<QList<std::pair<int, QVariant>>>();
    for (int i = 0; i < RemoteHtmlViewEngine::maxPendingScripts + extra; ++i)
        view->runBridgeScript(u"1"_qs, [answered, i](const QVariant& value) { answered->append({i, value}); });
    // Not inside the call that gave them up.
    QVERIFY(answered->isEmpty());
    QTRY_COMPARE(answered->size(), extra + 1);
    for (int i = 0; i <= extra; ++i) {
        QCOMPARE(answered->at(i).first, i);
        QVERIFY(!answered->at(i).second.isValid());
    }
    QCOMPARE(engine.pendingScripts(), RemoteHtmlViewEngine::maxPendingScripts);
    QVERIFY(probeAnswers->isEmpty());
    // A host that ends gives every caller its answer: a failure.
    engine.stop(500);
    QTRY_COMPARE(probeAnswers->size(), 1);
    QVERIFY(!probeAnswers->first().isValid());
    QTRY_COMPARE(answered->size(), RemoteHtmlViewEngine::maxPendingScripts + extra);
}

// A page larger than the host takes is refused by the client with its own reason; the
// host (and every other card) goes on.
void TestCardHost::aPageOverTheHostsBoundIsRefusedInTheClient()
{
    RemoteHtmlViewEngine engine(QString(), 9);
    useFakeHost(engine, u"mute"_qs);
    QWidget parent;
    QString failure;
    HtmlViewRequest request;
    request.page = QByteArray(qsizetype(cardhost::maxRequestBytes), Qt::Uninitialized);
    request.failed = [&failure](const QString& reason) { failure = reason; };
    QSignalSpy ended(&engine, &RemoteHtmlViewEngine::hostEnded);
    std::unique_ptr<HtmlView> view(engine.createView(std::move(request), &parent));
    QTRY_COMPARE(failure, RemoteHtmlViewEngine::pageTooLargeText());
    QVERIFY(engine.unsentBytes() < 1024 * 1024);
    QTRY_VERIFY_WITH_TIMEOUT(engine.hostProcessId() > 0, kHostStartMs);
    QTest::qWait(200);
    QVERIFY(ended.isEmpty());
    QVERIFY(engine.hostProcessId() > 0);
}

// A host that could not be started is a passing failure: the next card starts it.
void TestCardHost::aHostThatFailedToStartIsStartedAgain()
{
    RemoteHtmlViewEngine engine(QString(), 9);
    engine.setProgram(QDir::temp().filePath(u"korvel-no-such-host"_qs), {});
    QWidget parent;
    QString failure;
    HtmlViewRequest request = pageRequest(failure);
    std::unique_ptr<HtmlView> first(engine.createView(std::move(request), &parent));
    QTRY_COMPARE(failure, RemoteHtmlViewEngine::hostNotStartedText());
    QCOMPARE(engine.startFailure(), RemoteHtmlViewEngine::hostNotStartedText());
    // Not a lasting reason, as no GL would be.
    QCOMPARE(engine.unavailableReason(), QString());
    first.reset();

    useFakeHost(engine, u"mute"_qs);
    QString reason = u"not yet"_qs;
    engine.whenReady(this, [&reason](const QString& why) { reason = why; });
    QTRY_VERIFY_WITH_TIMEOUT(reason.isEmpty(), kHostStartMs);
    QCOMPARE(engine.startFailure(), QString());
    failure.clear();
    HtmlViewRequest second;
    second.page = "<p>y</p>";
    second.failed = [&failure](const QString& why) { failure = why; };
    std::unique_ptr<HtmlView> view(engine.createView(std::move(second), &parent));
    QTest::qWait(200);
    QCOMPARE(failure, QString());
    QVERIFY(engine.hostProcessId() > 0);
}

// A view's creation goes without its backdrop (up to a megabyte), which follows as a
// picture of its own: a script given after it does not wait behind the picture, and of
// pictures given while one is on its way only the newest goes.
void TestCardHost::aViewsCreationCarriesNoPicture()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString notes = folder.filePath(u"frames"_qs);
    RemoteHtmlViewEngine engine(QString(), 9);
    useFakeHost(engine, u"record"_qs, notes);
    engine.setHostLimits({60000, 60000, 60000});
    QWidget parent;
    parent.resize(1240, 900);
    const auto filled = [&parent](QColor colour) {
        QImage image(parent.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        return image;
    };
    const QByteArray page(2000, 'p');
    HtmlViewRequest request;
    request.page = page;
    request.backdrop = filled(QColor(0x10, 0x20, 0x30));
    request.placeholder = QColor(255, 250, 254, 200);
    std::unique_ptr<HtmlView> view(engine.createView(std::move(request), &parent));
    auto* surface = dynamic_cast<CardSurface*>(view.get());
    QVERIFY(surface);
    // Given while the first picture is on its way: the first replaced by the second.
    surface->setBackdrop(filled(QColor(0x40, 0x50, 0x60)));
    surface->setBackdrop(filled(QColor(0x70, 0x80, 0x90)));
    view->runBridgeScript(u"1"_qs, {});
    // What the host read, pings left out.
    const auto read = [&notes] {
        QStringList lines;
        QFile file(notes);
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty() && !line.startsWith(QByteArray::number(int(cardhost::Request::ping)) + ' '))
                    lines << QString::fromLatin1(line);
        return lines;
    };
    // Up to the newest picture, which goes last.
    QTRY_VERIFY_WITH_TIMEOUT(read().join(u'\n').contains(u"ff708090"_qs), kHostStartMs);
    const QStringList frames = read();
    QCOMPARE(frames.size(), 4);
    const auto kindOf = [](const QString& line) { return line.section(u' ', 0, 0).toInt(); };
    QCOMPARE(kindOf(frames[0]), int(cardhost::Request::createView));
    const qint64 creation = frames[0].section(u' ', 1, 1).toLongLong();
    QVERIFY2(creation < page.size() + 4096, qPrintable(QStringLiteral("the creation took %1 bytes").arg(creation)));
    QCOMPARE(kindOf(frames[1]), int(cardhost::Request::backdrop));
    QCOMPARE(frames[1].section(u' ', 2, 2), u"ff102030"_qs);
    QCOMPARE(kindOf(frames[2]), int(cardhost::Request::runScript));
    QCOMPARE(kindOf(frames[3]), int(cardhost::Request::backdrop));
    QCOMPARE(frames[3].section(u' ', 2, 2), u"ff708090"_qs);
    QCOMPARE(engine.unsentBytes(), qint64(0));
}

// The host tells the client of a view's window only once the view's backdrop is in: until
// then the card's area is the client's, which paints the placeholder over what really lies
// beneath it (the host's window would show its own plain fill there).
void TestCardHost::theHostTellsOfAWindowOnlyOnceItHasItsBackdrop()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(RemoteHtmlViewEngine::hostProgram(), {QStringLiteral("--proxy-port"), QStringLiteral("9")});
    QVERIFY(host.waitForStarted(10000));
    const auto end = qScopeGuard([&host] {
        host.closeWriteChannel();
        if (!host.waitForFinished(20000))
            host.kill();
    });
    cardhost::FrameReader reader(cardhost::maxEventBytes);
    // The kinds of the events up to the one of `kind`.
    const auto readUpTo = [&](cardhost::Event kind) {
        QList<quint8> kinds;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kHostStartMs && (host.state() == QProcess::Running || host.bytesAvailable() > 0)) {
            while (std::optional<QByteArray> payload = reader.next()) {
                kinds << cardhost::PayloadReader(*payload).kind();
                if (kinds.last() == quint8(kind))
                    return kinds;
            }
            if (host.bytesAvailable() == 0 && !host.waitForReadyRead(200))
                continue;
            const QByteArray bytes = host.readAll();
            reader.append(bytes.constData(), bytes.size());
        }
        return kinds;
    };
    QCOMPARE(readUpTo(cardhost::Event::ready).last(), quint8(cardhost::Event::ready));
    const QByteArray page = "<p>x</p>";
    host.write(cardhost::frameHead(cardhost::Request::createView, page.size(), cardhost::maxRequestBytes, quint32(1),
                                   QString(), QString(), QString(), QSize(300, 200), QColor(255, 250, 254, 200),
                                   QHash<QString, bool>()));
    host.write(page);
    // The ping after the creation is answered before any word of the window.
    host.write(cardhost::frame(cardhost::Request::ping, quint64(1)));
    const QList<quint8> beforeBackdrop = readUpTo(cardhost::Event::pong);
    QVERIFY(!beforeBackdrop.isEmpty() && beforeBackdrop.last() == quint8(cardhost::Event::pong));
    QVERIFY(!beforeBackdrop.contains(quint8(cardhost::Event::viewWindow)));
    QVERIFY(!beforeBackdrop.contains(quint8(cardhost::Event::viewFailed)));
    QImage backdrop(300, 200, QImage::Format_ARGB32_Premultiplied);
    backdrop.fill(Qt::darkGreen);
    host.write(cardhost::frame(cardhost::Request::backdrop, quint32(1), cardhost::rawImage(backdrop)));
    host.write(cardhost::frame(cardhost::Request::ping, quint64(2)));
    const QList<quint8> afterBackdrop = readUpTo(cardhost::Event::pong);
    QCOMPARE(afterBackdrop.count(quint8(cardhost::Event::viewWindow)), 1);
    QVERIFY(afterBackdrop.indexOf(quint8(cardhost::Event::viewWindow)) < afterBackdrop.indexOf(quint8(cardhost::Event::pong)));
    // A later backdrop (a resize) tells of no window again.
    host.write(cardhost::frame(cardhost::Request::backdrop, quint32(1), cardhost::rawImage(backdrop)));
    host.write(cardhost::frame(cardhost::Request::ping, quint64(3)));
    QVERIFY(!readUpTo(cardhost::Event::pong).contains(quint8(cardhost::Event::viewWindow)));
}

// The client embeds only a window of the host's own process: another program's
// window, the screen's root and an id naming no window leave the card a placeholder
// (and the other program's window where it was).
void TestCardHost::onlyAWindowOfTheHostIsEmbedded_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("the host's own") << u"own"_qs;
    QTest::newRow("another program's") << u"other"_qs;
    QTest::newRow("another program's, the host's process id written on it") << u"forged"_qs;
    QTest::newRow("the root window") << u"root"_qs;
    QTest::newRow("no window") << u"none"_qs;
}

void TestCardHost::onlyAWindowOfTheHostIsEmbedded()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("X11 windows");
    QFETCH(QString, which);
    QProcess other;
    RemoteHtmlViewEngine engine(QString(), 9);
    if (which == u"own"_qs) {
        useFakeHost(engine, u"own-window"_qs);
    } else if (which == u"other"_qs || which == u"forged"_qs) {
        other.start(QCoreApplication::applicationFilePath(), {u"--other-program"_qs});
        QVERIFY(other.waitForStarted(10000));
        QVERIFY(other.waitForReadyRead(20000));
        const quint64 id = other.readLine().trimmed().toULongLong();
        QVERIFY(id != 0);
        useFakeHost(engine, which == u"other"_qs ? u"send-window"_qs : u"forge-window"_qs, QString::number(id));
    } else if (which == u"root"_qs) {
        const quint64 root = rootWindow();
        QVERIFY(root != 0);
        useFakeHost(engine, u"send-window"_qs, QString::number(root));
    } else {
        useFakeHost(engine, u"send-window"_qs, QString::number(0x7ffffff0));
    }
    const auto closeOther = qScopeGuard([&other] {
        if (other.state() != QProcess::NotRunning) {
            other.closeWriteChannel();
            if (!other.waitForFinished(5000))
                other.kill();
        }
    });
    QWidget parent;
    parent.resize(200, 100);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QString failure;
    HtmlViewRequest request = pageRequest(failure);
    auto* view = static_cast<RemoteHtmlView*>(engine.createView(std::move(request), &parent));
    const std::unique_ptr<QWidget> owner(view->widget());
    if (which == u"own"_qs) {
        QTRY_VERIFY_WITH_TIMEOUT(view->embeddedWindow() != nullptr, 20000);
        QCOMPARE(failure, QString());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(failure, RemoteHtmlViewEngine::foreignWindowText(), 20000);
    QVERIFY(!view->embeddedWindow());
    QVERIFY(!view->findChild<QWidget*>(u"html-remote-window"_qs));
}

// A card's window dragged wider and narrower through 1,900 steps 16 ms apart (half a
// minute, as a user may) while the host shows it, and again with the card in the
// client's own process: the card stays live (its page answers, its probes held back by
// the resizing are not charged to it) and the client's memory stays within 64 MB of
// where it started. Each step used to send the host a full-size picture. Once the drag
// is over the card shows what a card sized once to its last size shows.
void TestCardHost::aCardStaysLiveWhileItsWindowIsDragged()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || qgetenv("QT_XCB_GL_INTEGRATION") == "none")
        QSKIP("cards are shown under X11 with GL");
    // A page whose every pixel depends on the card's width.
    const QString drawn = u"<div id=\"mark\" style=\"position:fixed;inset:0;display:flex;align-items:center;"
                          "justify-content:center;font-size:48px;color:#fff;"
                          "background:linear-gradient(to right,#c03,#03c)\">拖动</div>"_qs;
    // The width the drag below ends at.
    const QSize last(1213, 800);
    QImage sizedOnce;
    {
        CardPage once(drawn, 760, last);
        QVERIFY(once.loaded());
        QTRY_VERIFY_WITH_TIMEOUT(once.card->pageDrawn(), 20000);
        const int middle = once.card->height() / 2;
        // Shown once its page's colours reach both of the card's edges.
        const auto shown = [&] {
            sizedOnce = shownCard(once.card);
            return nearColour(sizedOnce.pixelColor(2, middle), QColor(0xcc, 0x00, 0x33))
                && nearColour(sizedOnce.pixelColor(sizedOnce.width() - 3, middle), QColor(0x00, 0x33, 0xcc));
        };
        QTRY_VERIFY_WITH_TIMEOUT(shown(), 20000);
    }
    CardPage page(drawn, 760, QSize(1240, 800));
    QVERIFY(page.loaded());
    auto* engine = dynamic_cast<RemoteHtmlViewEngine*>(htmlViewEngine());
    QCOMPARE(engine != nullptr, hostShowsCards());
    const qint64 pid = engine ? engine->hostProcessId() : 0;
    QTest::qWait(300);
    const qint64 start = residentBytes();
    QElapsedTimer dragged;
    dragged.start();
    // The client's memory over the first 120 steps (past them the sanitizer's quarantine
    // of freed memory grows it whatever the client holds), where the host shows the card
    // (in the client's process the engine's memory is the client's), then the rest.
    const qint64 most = dragWidth(page.window, 120, 16, 700, 1240);
    if (engine)
        QVERIFY2(most - start < 64LL * 1024 * 1024,
                 qPrintable(QStringLiteral("grew by %1 MB").arg((most - start) >> 20)));
    qint64 mostUnsent = 0;
    for (int steps = 120; steps < 1900 && !page.card->isStopped(); steps += 40) {
        dragWidth(page.window, 40, 16, 700, 1240);
        mostUnsent = qMax(mostUnsent, engine ? engine->unsentBytes() : 0);
    }
    qInfo("client resident: %lld MB at the start, at most %lld MB over the first 120 steps; %lld ms of dragging, "
          "at most %lld bytes unsent for the host",
          start >> 20, most >> 20, dragged.elapsed(), mostUnsent);
    QVERIFY2(!page.card->isStopped(), qPrintable(stoppedWhy(page.card)));
    QVERIFY(mostUnsent < 4LL * 1024 * 1024);
    // The page answers at once: nothing of the drag is still queued before its answer.
    QElapsedTimer answering;
    answering.start();
    QCOMPARE(page.evaluate(u"document.getElementById('mark').textContent"_qs).toString(), u"拖动"_qs);
    qInfo("the page answered %lld ms after the drag", answering.elapsed());
    QVERIFY2(answering.elapsed() < 2000, qPrintable(QString::number(answering.elapsed())));
    QCOMPARE(page.window.size(), last);
    if (!QTest::qWaitFor([&] { return shownCard(page.card) == sizedOnce; }, 20000)) {
        const QImage shown = shownCard(page.card).convertToFormat(sizedOnce.format());
        int differing = 0;
        QPoint first(-1, -1);
        for (int y = 0; y < qMin(shown.height(), sizedOnce.height()); ++y)
            for (int x = 0; x < qMin(shown.width(), sizedOnce.width()); ++x)
                if (shown.pixel(x, y) != sizedOnce.pixel(x, y) && differing++ == 0)
                    first = QPoint(x, y);
        QFAIL(qPrintable(QStringLiteral("the card shows %1x%2, sized once %3x%4; %5 pixels differ, the first at (%6, %7)")
                             .arg(shown.width()).arg(shown.height()).arg(sizedOnce.width()).arg(sizedOnce.height())
                             .arg(differing).arg(first.x()).arg(first.y())));
    }
    // The health checks went on meanwhile and the card is still live after them.
    QTest::qWait(1500);
    QVERIFY(!page.card->isStopped());
    if (engine) {
        QCOMPARE(engine->hostProcessId(), pid);
        QVERIFY(engine->unsentBytes() < 4LL * 1024 * 1024);
    }
}

// A host paused for 10 s while the window is resized: the client's memory stays within
// bounds, and the card's placeholder blames the host, not the page.
void TestCardHost::aPausedHostIsNamedAndTheClientStaysSmall()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    CardPage page(u"<p>暂停</p>"_qs, 760, QSize(1240, 800));
    QVERIFY(page.loaded());
    auto* engine = dynamic_cast<RemoteHtmlViewEngine*>(htmlViewEngine());
    QVERIFY(engine);
    const qint64 pid = engine->hostProcessId();
    QVERIFY(pid > 0);
    QTest::qWait(300);
    const qint64 start = residentBytes();
    ::kill(pid_t(pid), SIGSTOP);
    const auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
    const qint64 most = dragWidth(page.window, 100, 100, 700, 1240);
    qInfo("client resident: %lld MB at the start, at most %lld MB with the host paused", start >> 20, most >> 20);
    QVERIFY2(most - start < 64LL * 1024 * 1024, qPrintable(QStringLiteral("grew by %1 MB").arg((most - start) >> 20)));
    QTRY_VERIFY_WITH_TIMEOUT(page.card->fallbackChip() != nullptr, 10000);
    QCOMPARE(page.card->fallbackChip()->text(), RemoteHtmlViewEngine::hostStalledText());
    QVERIFY(engine->unsentBytes() < 4LL * 1024 * 1024);
}

// A host paused again and again, each time a little shorter than the page's answer
// deadline, under a page busy 600 ms of each second: the page's probes held up by the
// pauses are not charged to it, so neither the page nor the host is blamed.
void TestCardHost::shortHostPausesAreNotChargedToABusyPage()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    CardPage page(uR"(<p id="mark">忙碌</p><script>
setInterval(function () { var end = Date.now() + 600; while (Date.now() < end) {} }, 1000);
</script>)"_qs);
    QVERIFY(page.loaded());
    auto* engine = dynamic_cast<RemoteHtmlViewEngine*>(htmlViewEngine());
    QVERIFY(engine);
    // Half the usual times for the page, so six cycles take 16 s. The host's own
    // deadline is left far off: after each pause its threads catch up with the busy
    // page before it answers, which on a busy machine takes seconds (its own check has
    // tests of its own).
    engine->setHostLimits({500, 20000, 750});
    HtmlContentWidget::HealthLimits limits;
    limits.probeIntervalMs = 500;
    limits.answerDeadlineMs = 2500;
    page.card->setHealthLimits(limits);
    const auto restore = qScopeGuard([engine] { engine->setHostLimits({}); });
    const qint64 pid = engine->hostProcessId();
    QVERIFY(pid > 0);
    for (int cycle = 0; cycle < 6; ++cycle) {
        ::kill(pid_t(pid), SIGSTOP);
        QTest::qWait(2400);
        ::kill(pid_t(pid), SIGCONT);
        QTest::qWait(200);
        QVERIFY2(!page.card->isStopped(),
                 qPrintable(u"cycle %1: %2"_qs.arg(cycle).arg(stoppedWhy(page.card))));
    }
    QCOMPARE(engine->hostProcessId(), pid);
    QCOMPARE(page.evaluate(u"document.getElementById('mark').textContent"_qs).toString(), u"忙碌"_qs);
}

// Sixty cards opened and closed 0-60 ms apart while their window is resized, then one
// left open: one host shows them all (none is ended for what the client queued for
// cards already closed), no card blames the host, and the last one shows its page.
void TestCardHost::aBurstOfCardsUsesOneHost()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    const quint32 seed = korvel::testing::comparisonSeed();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    QWidget window;
    AppContext::install(&window, std::make_shared<AppContext>());
    auto* column = new QVBoxLayout(&window);
    window.resize(1240, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSet<qint64> hosts;
    const auto noteHost = [&hosts] {
        if (auto* engine = dynamic_cast<RemoteHtmlViewEngine*>(htmlViewEngine()); engine && engine->hostProcessId())
            hosts.insert(engine->hostProcessId());
    };
    QStringList blamed;
    for (int i = 0; i < 60; ++i) {
        auto* card = new HtmlContentWidget(u"<p>卡片 %1</p>"_qs.arg(i), {}, 700, &window);
        column->addWidget(card);
        window.resize(1240 - (i % 12) * 40, 800);
        QTest::qWait(random.bounded(61));
        noteHost();
        if (card->isStopped() && card->fallbackChip()->text() != cardhost::viewReplacedText())
            blamed << card->fallbackChip()->text();
        delete card;
    }
    auto* last = new HtmlContentWidget(u"<p id=\"mark\">最后一张</p>"_qs, {}, 700, &window);
    QSignalSpy loads(last, &HtmlContentWidget::loadFinished);
    column->addWidget(last);
    QVERIFY(loads.wait(60000));
    noteHost();
    QVERIFY2(blamed.isEmpty(), qPrintable(blamed.join(u'\n')));
    QVERIFY(!last->isStopped());
    QVERIFY(last->view());
    auto answer = std::make_shared<QVariant>();
    last->view()->runPageScript(u"document.getElementById('mark').textContent"_qs,
                                [answer](const QVariant& value) { *answer = value; });
    QTRY_COMPARE_WITH_TIMEOUT(answer->toString(), u"最后一张"_qs, 10000);
    QCOMPARE(hosts.size(), 1);
    auto* engine = dynamic_cast<RemoteHtmlViewEngine*>(htmlViewEngine());
    QVERIFY(engine);
    QVERIFY(engine->unsentBytes() < 4LL * 1024 * 1024);
}

// The host's engine keeps one live view: a second card ends the first, which says so
// instead of staying blank or later blaming its page.
void TestCardHost::aSecondCardTellsTheFirstItEnded()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    CardPage first(u"<p>第一张</p>"_qs);
    QVERIFY(first.loaded());
    CardPage second(u"<p id=\"mark\">第二张</p>"_qs);
    QVERIFY(second.loaded());
    QTRY_VERIFY_WITH_TIMEOUT(first.card->fallbackChip() != nullptr, 10000);
    QCOMPARE(first.card->fallbackChip()->text(), cardhost::viewReplacedText());
    QVERIFY(!first.card->view());
    QVERIFY(!second.card->isStopped());
    QCOMPARE(second.evaluate(u"document.getElementById('mark').textContent"_qs).toString(), u"第二张"_qs);
}

// A host call larger than the client takes is dropped in the host, which goes on:
// the call after it arrives.
void TestCardHost::aHostCallOverTheClientsBoundIsDroppedInTheHost()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    CardPage page(u"<p>调用</p>"_qs);
    QVERIFY(page.loaded());
    auto* engine = dynamic_cast<RemoteHtmlViewEngine*>(htmlViewEngine());
    QVERIFY(engine);
    const qint64 pid = engine->hostProcessId();
    QSignalSpy calls(page.card, &HtmlContentWidget::hostCalled);
    page.evaluate(u"__callHostHandler('big', 'x'.repeat(%1)); __callHostHandler('after', 'y'); 1"_qs.arg(
                      cardhost::maxEventBytes + 16),
                  true);
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(calls.cbegin(), calls.cend(),
                                         [](const QList<QVariant>& call) { return call.first() == u"after"_qs; }),
                             10000);
    for (const QList<QVariant>& call : std::as_const(calls))
        QVERIFY(call.first() != u"big"_qs);
    QCOMPARE(engine->hostProcessId(), pid);
    QVERIFY(!page.card->isStopped());
}

// While the client's verdict on a name is pending, the host refuses every request to
// it (the first and those after); once the verdict is in, it decides them.
void TestCardHost::theHostRefusesANameWhileItsVerdictIsPending()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    Sink sink;
    LoopbackStandsForPublic names;
    QVERIFY(names.proxy);
    // The look-up of the slow name is held until the test lets it go (at most 20 s).
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    auto held = std::make_shared<Held>();
    HostLookupPool::setCardLookup([held](const QString& host) -> HostLookupPool::Addresses {
        if (host.startsWith(u"slow."_qs)) {
            std::unique_lock lock(held->mutex);
            held->changed.wait_for(lock, std::chrono::seconds(20), [&] { return held->released; });
        }
        return host.endsWith(u".public.test"_qs) ? HostLookupPool::Addresses{QHostAddress(u"127.0.0.1"_qs)}
                                                 : HostLookupPool::Addresses{};
    });
    const auto release = qScopeGuard([held] {
        std::lock_guard lock(held->mutex);
        held->released = true;
        held->changed.notify_all();
    });
    // The name is built in the script, so the page text names no look-up for it.
    CardPage page(uR"(<p>等待</p><script>
window.outcomes = [];
window.tryFetch = function () {
  var host = 'slow' + '.public.test';
  return fetch('http://' + host + ':%1/p', { method: 'POST', body: 'x' })
    .then(function () { outcomes.push('passed'); }, function () { outcomes.push('refused'); });
};
tryFetch();
</script>)"_qs.arg(sink.port()));
    QVERIFY(page.loaded());
    const auto outcomes = [&page] { return page.evaluate(u"outcomes.join(',')"_qs).toString(); };
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(), u"refused"_qs, 10000);
    page.evaluate(u"tryFetch(); 1"_qs);
    QTRY_COMPARE_WITH_TIMEOUT(outcomes(), u"refused,refused"_qs, 10000);
    QCOMPARE(sink.received(), qint64(0));
    {
        std::lock_guard lock(held->mutex);
        held->released = true;
        held->changed.notify_all();
    }
    // The verdict comes in; the requests after it pass.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            page.evaluate(u"tryFetch(); 1"_qs);
            QTest::qWait(200);
            return sink.received() > 0;
        }(),
        15000);
}

// The host a card started, and the engine processes below it, run at a lower priority
// than the client: when processors are short, the client's window comes first.
void TestCardHost::theHostAndItsEngineRunBelowTheClient()
{
    if (!hostShowsCards())
        QSKIP("cards are shown by the host under X11 with GL");
    CardPage page(u"<p>优先</p>"_qs);
    QVERIFY(page.loaded());
    auto* engine = dynamic_cast<RemoteHtmlViewEngine*>(htmlViewEngine());
    QVERIFY(engine);
    const qint64 host = engine->hostProcessId();
    QVERIFY(host > 0);
    const std::optional<int> own = niceness(u"/proc/self/stat"_qs);
    const std::optional<int> hosts = niceness(u"/proc/%1/stat"_qs.arg(host));
    QVERIFY(own && hosts);
    QCOMPARE(*hosts, std::min(*own + cardHostNicenessStep, 19));
    // Every thread of the host and of the engine processes below it, which the engine
    // would put back at normal priority if it could.
    QList<qint64> processes{host};
    for (qsizetype i = 0; i < processes.size(); ++i)
        processes += childrenOf(processes[i]);
    QVERIFY2(processes.size() > 1, "the host started no engine process");
    int threads = 0;
    for (const qint64 pid : processes) {
        const QString tasks = u"/proc/%1/task"_qs.arg(pid);
        for (const QString& thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const std::optional<int> value = niceness(tasks + u'/' + thread + u"/stat"_qs);
            if (!value) // ended meanwhile
                continue;
            ++threads;
            QVERIFY2(*value >= *hosts, qPrintable(u"thread %1 of process %2 runs at niceness %3"_qs.arg(thread)
                                                      .arg(pid)
                                                      .arg(*value)));
        }
    }
    QVERIFY(threads > processes.size());
}

int main(int argc, char** argv)
{
    if (argc > 2 && QByteArray(argv[1]) == "--fake-host")
        return runFakeHost(argv[2], argc > 3 ? QByteArray(argv[3]) : QByteArray());
    if (argc > 1 && QByteArray(argv[1]) == "--other-program")
        return runOtherProgram(argc, argv);
    // The web engine's sandbox cannot run as root: only then do the tests turn it off.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    CardEngines cardEngines;
    TestCardHost test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_card_host.moc"
