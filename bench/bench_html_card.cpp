// What showing an HTML opening costs now that the web engine is a module the client
// loads on first use: the time to load the module, the time from creating the first
// card to its page being loaded (the engine's profile and the first renderer start
// here), the same for a second card, and the client's resident memory and threads
// before, after the module loaded and once the first card settled, with the renderer's
// own memory beside it. The card is the client's own widget (HtmlContentWidget) in a
// shown window.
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
    HtmlContentWidget* card = nullptr;
};

// Creates a card in `host` and waits for its page to load (at most 60 s).
Opened openCard(QWidget* host)
{
    Opened opened;
    QElapsedTimer clock;
    clock.start();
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
    if (loaded)
        opened.ms = double(clock.nsecsElapsed()) / 1e6;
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
    window.resize(800, 800);
    window.show();
    settle(2000);
    printStatus("window shown", bench::readProcStatus(0));

    QElapsedTimer clock;
    clock.start();
    if (!htmlViewEngine()) {
        std::printf("the web view module could not be loaded\n");
        return 1;
    }
    const double loadMs = double(clock.nsecsElapsed()) / 1e6;
    std::printf("module loaded in %.1f ms\n", loadMs);
    printStatus("module loaded", bench::readProcStatus(0));

    const Opened first = openCard(&window);
    if (first.ms < 0) {
        std::printf("the first card did not load\n");
        return 1;
    }
    std::printf("first card loaded in %.1f ms\n", first.ms);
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
    std::printf("second card loaded in %.1f ms\n", second.ms);
    std::printf("first card (module + first view) = %.1f ms, second card = %.1f ms\n", loadMs + first.ms, second.ms);
    return 0;
}
