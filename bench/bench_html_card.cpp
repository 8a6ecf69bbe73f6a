// What showing an HTML opening costs now that the web engine is a module the client
// loads when it is first wanted: the time from creating the first card to its page
// being loaded, the same for a second card, and the client's resident memory and
// threads before the engine, once it started and once the first card settled, with the
// renderer's own memory beside it. The card is the client's own widget
// (HtmlContentWidget) in a shown window.
//
// While the first card loads it also prints the longest the UI thread went without
// turning its event loop (a 1 ms timer's worst gap; the target is 100 ms at most), every
// gap over 20 ms with the step the card was at and the processor time the UI thread
// spent in it (its own work; on a loaded machine the rest is waiting for a processor),
// and whether the shown window's native surface was destroyed and made again (the
// window recreated) or the window moved. The
// window is left as it is, as the client leaves its main window: the card shows its view
// in a window of its own embedded in the card (KORVEL_BENCH_KEEP_WINDOW=1 readies the
// window for web views before its first show instead, the former way). Then a 20 MB
// card, the same measures.
//
// The memory each way of keeping the window costs is measured in child processes that
// only show the window: as it is (the client's way), readied with a hidden
// render-to-texture child (the former way), with every window composed through GL
// (QT_WIDGETS_RHI=1), and with the shared GL context made at start
// (Qt::AA_ShareOpenGLContexts, which does not keep it).
//
// Under X11 the cards are shown by the card host, a process of its own whose windows
// the client embeds (its memory is among the engine processes'); KORVEL_CARD_HOST=0
// shows them in the client's process instead, as the figures before it did.
//
// The first card is opened the client's way: the page before it (the character's page,
// whose chat opens on an HTML card) starts the engine once nobody has acted for a while
// (warmHtmlViewEngine), and that start's own longest pause is printed beside the card's.
// A child process opens a first card with no engine started before it ("cold"), as a
// chat opened at once from that page would; KORVEL_BENCH_COLD=1 runs the whole bench so.
//
// Run it where the client would run: under a display server without a GPU
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench/bench_html_card
// Linux only (it reads /proc).

#include "bench_platform.h"
#include "proc_status.h"
#include "process_cpu.h"
#include "thread_cpu_clock.h"

#include "app/app_context.h"
#include "screens/chat/html_content_widget.h"
#include "card_engines/card_engines.h"
#include "support/surface_watch.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QWindow>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace korvel;

namespace {

// An opening like the sample service's: styled text, a picture drawn by CSS, buttons.
const QString page = QStringLiteral(R"(<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font-family: sans-serif; background: linear-gradient(#2a1d2e, #12101a); color: #f4e6ef; }
.card { margin: 16px; padding: 20px; border-radius: 16px; background: rgba(255,255,255,.08); }
.orb { width: 96px; height: 96px; border-radius: 50%; background: radial-gradient(#f4b6d2, #7a3d62); }
button { margin: 6px; padding: 8px 14px; border-radius: 10px; border: 0; background: #f4b6d2; }
</style></head><body><div class="card"><div class="orb"></div>
<h2>雨夜的旧书店</h2><p>推开门，风铃轻响。店主抬起头，向你点了点头。</p>
<button data-action="send" data-content="你好">打招呼</button>
<button data-action="send" data-content="看看书架">看看书架</button>
</div></body></html>)");

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Opened {
    double ms = -1;
    double worstGapMs = 0; // the longest pause of the UI thread while the card loaded
    double worstBusyMs = 0; // the most the UI thread worked in one pause
    HtmlContentWidget* card = nullptr;
};

// A timer that should fire every millisecond: its longest gap is the longest the UI
// thread was busy elsewhere. Gaps over 20 ms are listed with the step `phase` names.
class GapMeter {
public:
    explicit GapMeter(std::function<QString()> phase, bool list = true) : phase_(std::move(phase)), list_(list)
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
    // The most processor time the UI thread spent in one gap: its own work, which other
    // processes on a loaded machine do not lengthen.
    double worstBusyMs()
    {
        tick();
        return double(worstBusy_) / 1e6;
    }
    double elapsedMs() const { return double(clock_.nsecsElapsed()) / 1e6; }

private:
    void tick()
    {
        const qint64 now = clock_.nsecsElapsed();
        const qint64 gap = now - last_;
        const qint64 cpu = ThreadCpuClock::now().time_since_epoch().count();
        const qint64 busy = lastCpu_ < 0 ? 0 : cpu - lastCpu_;
        worst_ = std::max(worst_, gap);
        worstBusy_ = std::max(worstBusy_, busy);
        if (list_ && gap > 20'000'000)
            std::printf("    gap %6.1f ms (UI thread busy %6.1f ms) ending at %7.1f ms (%s)\n", double(gap) / 1e6,
                        double(busy) / 1e6, double(now) / 1e6, qPrintable(phase_()));
        last_ = now;
        lastCpu_ = cpu;
    }
    QElapsedTimer clock_;
    QTimer ticker_;
    std::function<QString()> phase_;
    bool list_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
    qint64 lastCpu_ = -1;
    qint64 worstBusy_ = 0;
};

// Creates a card of `html` in `host` and waits for its page to load (at most 120 s).
Opened openCard(QWidget* host, const QString& html)
{
    Opened opened;
    HtmlContentWidget* card = nullptr;
    bool loaded = false;
    GapMeter gaps([&] {
        if (!card)
            return QStringLiteral("making the card");
        if (loaded)
            return QStringLiteral("loaded");
        if (card->view())
            return QStringLiteral("view built, page loading");
        if (card->cardFrame())
            return QStringLiteral("card window embedded, its first frame");
        if (card->cardWindow())
            return QStringLiteral("card window made");
        return htmlViewEngine() ? QStringLiteral("engine up, no window yet") : QStringLiteral("GL and engine loading");
    });
    QElapsedTimer made;
    made.start();
    card = new HtmlContentWidget(html, {}, 360, host);
    const double makeMs = double(made.nsecsElapsed()) / 1e6;
    bool finished = false;
    QEventLoop loop;
    QObject::connect(card, &HtmlContentWidget::loadFinished, &loop, [&](bool ok) {
        loaded = ok;
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    host->layout()->addWidget(card);
    card->show();
    std::printf("    card made in %.1f ms, shown %.1f ms after the start\n", makeMs, double(made.nsecsElapsed()) / 1e6);
    if (!finished)
        loop.exec();
    opened.worstGapMs = gaps.worstMs();
    opened.worstBusyMs = gaps.worstBusyMs();
    if (loaded)
        opened.ms = gaps.elapsedMs();
    opened.card = card;
    return opened;
}

// The processes started below this one (the engine's renderer, GPU and helper
// processes) and their proportional share of memory together (resident sizes would count
// the pages they share with each other once per process).
struct Descendants {
    int count = 0;
    double pssMb = 0;
    int unreadable = 0; // processes whose share could not be read
};

Descendants descendants()
{
    Descendants result;
    for (const qint64 pid : bench::descendantPids(QCoreApplication::applicationPid())) {
        const double pss = bench::readPssMb(pid);
        if (pss >= 0) {
            ++result.count;
            result.pssMb += pss;
        } else if (QFile::exists(QStringLiteral("/proc/%1").arg(pid))) {
            ++result.count;
            ++result.unreadable;
        } // else it ended meanwhile
    }
    return result;
}

// The engine's processes; a share that cannot be read ends the benchmark (status 2), as
// a sum without it would say less than they hold.
void printEngine(const Descendants& engine)
{
    if (engine.unreadable > 0) {
        std::fprintf(stderr, "bench_html_card: the memory share of %d engine processes could not be read\n",
                     engine.unreadable);
        std::exit(2);
    }
    std::printf("%-28s %d engine processes, PSS %6.1f MB together\n", "", engine.count, engine.pssMb);
}

void printStatus(const char* when, const bench::ProcStatus& status)
{
    std::printf("%-28s client RSS %6.1f MB, %d threads\n", when, status.rssMb, status.threads);
}

// A child process that only shows the window, readied the way `mode` names, and prints
// its resident memory once it settled.
int showWindowOnly(int argc, char** argv, const QString& mode)
{
    if (mode == QLatin1String("share"))
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (mode == QLatin1String("rhi"))
        qputenv("QT_WIDGETS_RHI", "1");
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    CardEngines cardEngines;
    QWidget window;
    new QVBoxLayout(&window);
    if (mode == QLatin1String("readied") && !keepWindowForHtmlViews(&window))
        return 1;
    window.resize(800, 800);
    window.show();
    settle(2000);
    // Resident memory, and of it what the process alone holds (its heap and written
    // pages; the rest are shared library pages, the GL driver's mostly).
    double privateMb = -1;
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (rollup.open(QIODevice::ReadOnly)) {
        privateMb = 0;
        for (const QByteArray& line : rollup.readAll().split('\n'))
            if (line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))
                privateMb += line.mid(14).trimmed().split(' ').first().toDouble() / 1024;
    }
    std::printf("%.1f %.1f\n", bench::readProcStatus(0).rssMb, privateMb);
    return 0;
}

// A child process: the client's window, then a first card with no engine started before
// it. Prints the card's pauses and its longest.
int coldFirstCard(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    CardEngines cardEngines;
    QWidget window;
    AppContext::install(&window, std::make_shared<AppContext>());
    new QVBoxLayout(&window);
    window.resize(800, 800);
    window.show();
    settle(2000);
    const Opened first = openCard(&window, page);
    if (first.ms < 0)
        return 1;
    std::printf("cold first card loaded in %.1f ms, worst UI-thread gap %.1f ms (busy at most %.1f ms)\n", first.ms,
                first.worstGapMs, first.worstBusyMs);
    return 0;
}

// Runs this program as a window-only child for each way and prints the memory table.
void printWindowCosts(const char* program)
{
    struct Way {
        const char* mode;
        const char* what;
    };
    const Way ways[] = {{"plain", "window as it is (the client's way)"},
                        {"readied", "readied for web views (the former way)"},
                        {"rhi", "every window through GL (QT_WIDGETS_RHI=1)"},
                        {"share", "shared GL context at start (not kept)"}};
    double plain = -1;
    double plainOwn = 0;
    std::printf("window memory, shown and settled, each way in its own process:\n");
    for (const Way& way : ways) {
        QProcess child;
        child.start(QString::fromLocal8Bit(program), {QStringLiteral("--window-only"), QString::fromLatin1(way.mode)});
        child.waitForFinished(60000);
        bool ok = false;
        const QList<QByteArray> numbers = child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
        const double rss = numbers.value(0).toDouble(&ok);
        const double own = numbers.value(1).toDouble();
        if (!ok || child.exitCode() != 0) {
            std::printf("  %-50s (not measured on this platform)\n", way.what);
            continue;
        }
        if (plain < 0) {
            plain = rss;
            plainOwn = own;
        }
        std::printf("  %-50s RSS %6.1f MB (%+6.1f MB), private %6.1f MB (%+6.1f MB)\n", way.what, rss, rss - plain, own,
                    own - plainOwn);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The engine's sandbox cannot run as root (the client's run script does the same).
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (argc > 2 && qstrcmp(argv[1], "--window-only") == 0)
        return showWindowOnly(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc > 1 && qstrcmp(argv[1], "--cold-first-card") == 0)
        return coldFirstCard(argc, argv);
    const bool cold = qEnvironmentVariableIntValue("KORVEL_BENCH_COLD") == 1;
    const QByteArray platform = korvel::bench::askPlatform();
    printWindowCosts(argv[0]);
    if (!cold) {
        std::printf("first card with no engine started before it (a child process, the same window):\n");
        std::fflush(stdout);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        child.start(QString::fromLocal8Bit(argv[0]), {QStringLiteral("--cold-first-card")});
        child.waitForFinished(180000);
        if (child.exitCode() != 0)
            std::printf("    the cold card did not load\n");
        std::fflush(stdout);
    }
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    CardEngines cardEngines;
    korvel::bench::requirePlatform(platform);
    QWidget window;
    AppContext::install(&window, std::make_shared<AppContext>());
    new QVBoxLayout(&window);
    const bool keep = qEnvironmentVariableIntValue("KORVEL_BENCH_KEEP_WINDOW") == 1;
    const bool readied = keep && keepWindowForHtmlViews(&window);
    std::printf("window readied for web views: %s\n", readied ? "yes" : "no");
    window.resize(800, 800);
    window.move(200, 150);
    window.show();
    settle(2000);
    printStatus("window shown", bench::readProcStatus(0));

    testing::SurfaceWatch watch(&window);
    const QPoint placed = window.pos();
    if (!cold) {
        // The character's page shows (the window stands for it) and the user reads it.
        std::printf("engine started from the character page:\n");
        GapMeter gaps([] { return QStringLiteral("engine starting, nobody acting"); });
        warmHtmlViewEngine(&window);
        while (!htmlViewEngine() && gaps.elapsedMs() < 120000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!htmlViewEngine()) {
            std::printf("the engine did not start\n");
            return 1;
        }
        std::printf("engine up %.1f ms after the page showed (800 ms of them waiting for quiet), worst UI-thread "
                    "gap %.1f ms (busy at most %.1f ms)\n",
                    gaps.elapsedMs(), gaps.worstMs(), gaps.worstBusyMs());
        settle(1000);
        printStatus("engine started, no card", bench::readProcStatus(0));
        const Descendants engine = descendants();
        printEngine(engine);
    }
    std::printf("first card:\n");
    const Opened first = openCard(&window, page);
    if (first.ms < 0) {
        std::printf("the first card did not load\n");
        return 1;
    }
    std::printf("first card (%s) loaded in %.1f ms\n", cold ? "module, engine, view" : "view", first.ms);
    std::printf("worst UI-thread gap while it loaded: %.1f ms (target <= 100 ms), busy at most %.1f ms\n",
                first.worstGapMs, first.worstBusyMs);
    std::printf("window recreated: %s (%d surfaces destroyed, %d id changes); moved: %s\n",
                watch.destroyed + watch.idChanges > 0 ? "yes" : "no", watch.destroyed, watch.idChanges,
                window.pos() != placed ? "yes" : "no");
    settle(3000);
    printStatus("first card, 3 s later", bench::readProcStatus(0));
    const HtmlView* view = first.card->view();
    const qint64 rendererPid = view ? view->rendererProcessId() : 0;
    if (rendererPid > 0)
        std::printf("%-28s renderer PSS %6.1f MB\n", "", bench::readPssMb(rendererPid));
    const Descendants engine = descendants();
    printEngine(engine);

    // The client keeps one live view at a time: the second card replaces the first.
    std::printf("second card:\n");
    const Opened second = openCard(&window, page);
    std::printf("second card loaded in %.1f ms, worst UI-thread gap %.1f ms (busy at most %.1f ms)\n", second.ms,
                second.worstGapMs, second.worstBusyMs);
    std::printf("first card (%s) = %.1f ms, second card = %.1f ms\n", cold ? "module, engine, view" : "view", first.ms,
                second.ms);

    // The window dragged wider and narrower while the card is open, as a user drags its
    // edge: 100 steps of 16 ms between 1240 and 700 px. Each step used to grab what lies
    // beneath the card and send it whole to the host.
    {
        std::printf("window resized while a card is open (100 steps of 16 ms, 1240 <-> 700 px wide):\n");
        const QSize before = window.size();
        window.resize(1240, before.height());
        settle(1000);
        const double rssStart = bench::readProcStatus(0).rssMb;
        double rssMost = rssStart;
        double busyTotal = 0;
        double busyMost = 0;
        GapMeter gaps([] { return QStringLiteral("resizing"); }, false);
        for (int step = 0; step < 100; ++step) {
            const int phase = step % 40;
            const int offset = (phase < 20 ? phase : 40 - phase) * (1240 - 700) / 20;
            const qint64 cpu = ThreadCpuClock::now().time_since_epoch().count();
            window.resize(1240 - offset, before.height());
            settle(16);
            const double busy = double(ThreadCpuClock::now().time_since_epoch().count() - cpu) / 1e6;
            busyTotal += busy;
            busyMost = std::max(busyMost, busy);
            rssMost = std::max(rssMost, bench::readProcStatus(0).rssMb);
        }
        const double worstGap = gaps.worstMs();
        // The card's health checks go on after the drag: it must still be live.
        settle(6000);
        rssMost = std::max(rssMost, bench::readProcStatus(0).rssMb);
        std::printf("resize: UI thread %.1f ms per step on average, at most %.1f ms in one step, worst UI-thread gap "
                    "%.1f ms; client RSS %.1f MB at the start, at most %.1f MB (%+.1f MB); card %s\n",
                    busyTotal / 100, busyMost, worstGap, rssStart, rssMost, rssMost - rssStart,
                    second.card && second.card->view() && !second.card->isStopped() ? "live" : "stopped");
        window.resize(before);
        settle(500);
    }

    // A 20 MB opening: its text is read and encoded off the UI thread.
    QString huge = QStringLiteral("<button data-action=\"send\" data-content=\"到底了\">end</button><div hidden>");
    for (int i = 0; huge.size() < 19'000'000; ++i)
        huge += QStringLiteral("第%1段 见 https://cdn%2.example.com/a%1 说明。\n").arg(i).arg(i % 40);
    huge += QStringLiteral("</div>");
    // Alone in the window, as a chat page shows its card: the cards before would be
    // squeezed by the layout, and their views drawn again at the new size.
    delete first.card;
    delete second.card;
    settle(1000);
    std::printf("20 MB card (%.1f MB of page):\n", double(huge.toUtf8().size()) / 1e6);
    const Opened large = openCard(&window, huge);
    std::printf("20 MB card loaded in %.1f ms, worst UI-thread gap %.1f ms (busy at most %.1f ms)\n", large.ms,
                large.worstGapMs, large.worstBusyMs);
    return 0;
}
