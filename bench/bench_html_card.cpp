// What showing an HTML opening costs now that the web engine is a module the client
// loads on first use: the time from creating the first card to its page being loaded
// (the module loads, the engine's profile and the first renderer start here), the same
// for a second card, and the client's resident memory and threads before and once the
// first card settled, with the renderer's
// own memory beside it. The card is the client's own widget (HtmlContentWidget) in a
// shown window.
//
// While the first card loads it also prints the longest the UI thread went without
// turning its event loop (a 1 ms timer's worst gap; the target is 100 ms at most), and
// whether the shown window's native surface was destroyed and made again (the window
// recreated) or the window moved. KORVEL_BENCH_TEXTURE_WINDOW=1 makes the window able to
// show textures before it is first shown, which keeps it, and shows what that costs.
//
// Run it where the client would run: under a display server without a GPU
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench/bench_html_card
// Linux only (it reads /proc).

#include "proc_status.h"

#include "app/app_context.h"
#include "screens/chat/html_content_widget.h"
#include "screens/chat/html_view_engine.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QPlatformSurfaceEvent>
#include <QWindow>
#include <QOpenGLWidget>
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
    HtmlContentWidget* card = nullptr;
};

// Counts the native surfaces of a window destroyed and made again, and id changes.
class RecreationWatch : public QObject {
public:
    explicit RecreationWatch(QWidget* window) : window_(window)
    {
        window->installEventFilter(this);
        if (window->windowHandle())
            window->windowHandle()->installEventFilter(this);
    }
    int destroyed = 0;
    int idChanges = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::PlatformSurface
            && static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType()
                == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
            ++destroyed;
        if (event->type() == QEvent::WinIdChange && watched == window_) {
            ++idChanges;
            if (window_->windowHandle())
                window_->windowHandle()->installEventFilter(this); // a new window, watched too
        }
        return false;
    }

private:
    QWidget* window_;
};

// Creates a card in `host` and waits for its page to load (at most 60 s).
Opened openCard(QWidget* host)
{
    Opened opened;
    QElapsedTimer clock;
    clock.start();
    // A timer that should fire every millisecond: its longest gap is the longest the
    // UI thread was busy elsewhere.
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    qint64 lastTick = 0;
    qint64 worstGap = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worstGap = std::max(worstGap, now - lastTick);
        lastTick = now;
    });
    ticker.start(1);
    auto* card = new HtmlContentWidget(page, {}, 360, host);
    bool loaded = false;
    QEventLoop loop;
    QObject::connect(card, &HtmlContentWidget::loadFinished, &loop, [&](bool ok) {
        loaded = ok;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    host->layout()->addWidget(card);
    card->show();
    loop.exec();
    worstGap = std::max(worstGap, clock.nsecsElapsed() - lastTick);
    if (loaded)
        opened.ms = double(clock.nsecsElapsed()) / 1e6;
    opened.worstGapMs = double(worstGap) / 1e6;
    opened.card = card;
    return opened;
}

// The processes started below this one (the engine's renderer, GPU and helper
// processes) and their resident memory together.
struct Descendants {
    int count = 0;
    double rssMb = 0;
};

Descendants descendants()
{
    QHash<qint64, qint64> parentOf;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the command may hold spaces, so read after its ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, fields[1].toLongLong());
    }
    Descendants result;
    const qint64 self = QCoreApplication::applicationPid();
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        qint64 up = it.value();
        for (int depth = 0; up > 1 && up != self && depth < 16; ++depth)
            up = parentOf.value(up, 0);
        if (up == self) {
            ++result.count;
            result.rssMb += std::max(0.0, bench::readProcStatus(it.key()).rssMb);
        }
    }
    return result;
}

void printStatus(const char* when, const bench::ProcStatus& status)
{
    std::printf("%-28s client RSS %6.1f MB, %d threads\n", when, status.rssMb, status.threads);
}

} // namespace

int main(int argc, char** argv)
{
    // The engine's sandbox cannot run as root (the client's run script does the same).
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    QWidget window;
    AppContext::install(&window, std::make_shared<AppContext>());
    new QVBoxLayout(&window);
    if (qEnvironmentVariableIntValue("KORVEL_BENCH_TEXTURE_WINDOW") == 1) {
        // The way to keep the window: a render-to-texture child before the first show
        // makes Qt create the window with a GL surface at once, so the web view's own
        // texture child later needs no new surface. Its cost shows in "window shown".
        auto* texture = new QOpenGLWidget(&window);
        texture->setFixedSize(1, 1);
        texture->hide();
    }
    window.resize(800, 800);
    window.show();
    settle(2000);
    printStatus("window shown", bench::readProcStatus(0));

    // The first card loads the module itself, as in the client.
    RecreationWatch watch(&window);
    const QPoint placed = window.pos();
    const Opened first = openCard(&window);
    if (first.ms < 0) {
        std::printf("the first card did not load\n");
        return 1;
    }
    std::printf("first card (module, engine, view) loaded in %.1f ms\n", first.ms);
    std::printf("worst UI-thread gap while it loaded: %.1f ms (target <= 100 ms)\n", first.worstGapMs);
    std::printf("window recreated: %s (%d surfaces destroyed, %d id changes); moved: %s\n",
                watch.destroyed + watch.idChanges > 0 ? "yes" : "no", watch.destroyed, watch.idChanges,
                window.pos() != placed ? "yes" : "no");
    settle(3000);
    printStatus("first card, 3 s later", bench::readProcStatus(0));
    const HtmlView* view = first.card->view();
    const qint64 rendererPid = view ? view->rendererProcessId() : 0;
    if (rendererPid > 0)
        std::printf("%-28s renderer RSS %6.1f MB\n", "", bench::readProcStatus(rendererPid).rssMb);
    const Descendants engine = descendants();
    std::printf("%-28s %d engine processes, RSS %6.1f MB together\n", "", engine.count, engine.rssMb);

    // The client keeps one live view at a time: the second card replaces the first.
    const Opened second = openCard(&window);
    std::printf("second card loaded in %.1f ms, worst UI-thread gap %.1f ms\n", second.ms, second.worstGapMs);
    std::printf("first card (module + first view) = %.1f ms, second card = %.1f ms\n", first.ms, second.ms);
    return 0;
}
