// The community grid with 1,000 characters, scrolled from top to bottom in steps of half
// a window at 1280 x 800, with covers served over loopback and decoded by the shared
// image loader. Prints: the peak number of live card widgets, the time of each scroll
// step (p50, p99, max: moving the scroll bar, building and dropping cards, painting the
// viewport), the widest decoded cover against the grid's decode width, the loader's
// memory cache against its bound, and the process's resident memory before and after.
//
// Run with no platform asked for (under a display server), it measures the grid twice,
// each in a process of its own, offscreen and on X11, and prints the ratio of the steps:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench/bench_community_grid
// With QT_QPA_PLATFORM set it measures on that platform alone. Either way a platform Qt
// does not run as asked ends it with status 2.

#include "bench_platform.h"
#include "support/fake_service.h"

#include "models/character.h"
#include "services/api_client.h"
#include "services/image_loader.h"
#include "theme/app_theme.h"
#include "widgets/character_card.h"
#include "widgets/character_grid.h"
#include "widgets/images.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QNetworkProxy>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace korvel;

namespace {

constexpr int characterCount = 1000;

// Resident memory of the process in KiB, from /proc; -1 where there is none.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

QByteArray coverPng(int index)
{
    QImage image(480, 720, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 480, 720);
    gradient.setColorAt(0, QColor::fromHsv(index * 37 % 360, 120, 240));
    gradient.setColorAt(1, QColor::fromHsv(index * 53 % 360, 200, 120));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(255, 255, 255, 60));
    painter.drawEllipse(QPointF(360, 160), 140, 140);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void processFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    do
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    while (clock.elapsed() < ms);
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

// The step's p50 and p99 from a measuring run's output; false where it printed none.
bool readSteps(const QString& output, double& p50, double& p99)
{
    static const QRegularExpression row(QStringLiteral("per scroll step \\(ms\\): p50 ([0-9.]+), p99 ([0-9.]+)"));
    const QRegularExpressionMatch match = row.match(output);
    if (!match.hasMatch())
        return false;
    p50 = match.captured(1).toDouble();
    p99 = match.captured(2).toDouble();
    return true;
}

// Runs this program once offscreen and once on X11, each a process of its own, and prints
// their outputs and the ratio of X11's steps to offscreen's.
int compareOnBothPlatforms(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_community_grid: no display for the X11 run: start it under xvfb-run -a, or set "
                             "QT_QPA_PLATFORM to measure one platform\n");
        return 2;
    }
    double p50[2] = {}, p99[2] = {};
    const char* platforms[] = {"offscreen", "xcb"};
    for (int i = 0; i < 2; ++i) {
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(platforms[i]));
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(QCoreApplication::applicationFilePath(), {});
        if (!run.waitForFinished(600000)) {
            run.kill();
            run.waitForFinished(5000);
        }
        const QString output = QString::fromUtf8(run.readAllStandardOutput());
        std::fputs(qPrintable(output), stdout);
        if (run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0 || !readSteps(output, p50[i], p99[i])) {
            std::fprintf(stderr, "bench_community_grid: the %s run failed (status %d)\n", platforms[i], run.exitCode());
            return 2;
        }
    }
    std::printf("scroll step on X11 against offscreen: p50 %.2fx, p99 %.2fx (target <= 1.3x): %s\n",
                p50[1] / std::max(p50[0], 0.001), p99[1] / std::max(p99[0], 0.001),
                p99[1] <= 1.3 * p99[0] ? "met" : "MISSED");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return compareOnBothPlatforms(argc, argv);
    const QByteArray platform = bench::askPlatform();
    QApplication app(argc, argv);
    bench::requirePlatform(platform);
    AppTheme::setApplicationTheme(AppTheme::pink());

    // Twelve distinct cover pictures behind 1,000 addresses: every address is fetched and
    // decoded on its own, as distinct covers would be.
    testing::FakeService service;
    QList<QByteArray> pictures;
    for (int i = 0; i < 12; ++i)
        pictures.append(coverPng(i));
    QList<Character> characters;
    for (int i = 0; i < characterCount; ++i) {
        Character c;
        c.id = 5000 + i;
        c.name = QStringLiteral("角色%1").arg(i);
        c.subtitle = QStringLiteral("社区里的第 %1 张卡").arg(i);
        c.category = QStringLiteral("奇幻");
        c.tags = {QStringLiteral("冒险"), QStringLiteral("魔法")};
        c.likes = i * 7 % 500;
        c.usageCount = i * 13 % 5000;
        const QString path = QStringLiteral("/covers/%1.png").arg(c.id);
        c.coverImageUrl = service.baseUrl() + path;
        service.on("GET", path, testing::FakeResponse::raw(pictures[i % pictures.size()], "image/png"));
        characters.append(c);
    }
    {
        // The service's address makes loopback pictures loadable, as the app's client does.
        ApiClient client({{QStringLiteral("bench"), service.baseUrl()}}, nullptr);
        client.configureRoutes(false, service.baseUrl());
    }
    QTemporaryDir cacheDir;
    ImageLoader loader(cacheDir.path());
    loader.network()->setProxy(QNetworkProxy::NoProxy);
    ImageLoader::setShared(&loader);

    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* grid = new CharacterGrid(QStringLiteral("bench-"), true, content);
    column->addWidget(grid);
    column->addStretch(1);
    scroll.setWidget(content);
    grid->setScrollArea(&scroll);
    grid->setCacheExtent(1400);
    scroll.resize(1280, 800);
    scroll.show();
    // The window is on the screen (mapped and exposed, on X11) before anything is timed.
    for (QElapsedTimer shown; !shown.isValid() || shown.elapsed() < 10000;) {
        if (!shown.isValid())
            shown.start();
        if (scroll.windowHandle() && scroll.windowHandle()->isExposed())
            break;
        processFor(10);
    }
    if (!scroll.windowHandle() || !scroll.windowHandle()->isExposed()) {
        std::fprintf(stderr, "bench_community_grid: the window was never shown\n");
        return 2;
    }
    processFor(200);
    const qint64 rssBefore = residentKiB();

    grid->setCharacters(characters);
    processFor(300);
    QScrollBar* bar = scroll.verticalScrollBar();
    const int step = scroll.viewport()->height() / 2;
    std::vector<double> stepMs;
    int widestCover = 0;
    QElapsedTimer total;
    total.start();
    for (int value = 0;; value = std::min(bar->maximum(), value + step)) {
        QElapsedTimer timer;
        timer.start();
        bar->setValue(value);
        QCoreApplication::processEvents();
        scroll.viewport()->repaint();
        stepMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        // Covers arriving between steps, as they would while a person scrolls.
        processFor(16);
        for (CachedCoverImage* cover : grid->findChildren<CachedCoverImage*>())
            widestCover = std::max(widestCover, cover->image().width());
        if (value >= bar->maximum())
            break;
    }
    const double scrollSeconds = double(total.elapsed()) / 1000.0;
    processFor(500);
    const qint64 rssAfter = residentKiB();

    QTextStream out(stdout);
    out << "community grid (" << QGuiApplication::platformName() << "), " << characterCount << " characters, " << grid->columnCount() << " columns, "
        << stepMs.size() << " scroll steps of " << step << " px in " << QString::number(scrollSeconds, 'f', 1) << " s\n";
    out << "live card widgets: peak " << grid->peakLiveCardCount() << ", at the end " << grid->liveCardCount()
        << ", built in all " << grid->cardsBuilt() << "\n";
    out << "per scroll step (ms): p50 " << QString::number(percentile(stepMs, 0.5), 'f', 2) << ", p99 "
        << QString::number(percentile(stepMs, 0.99), 'f', 2) << ", max "
        << QString::number(*std::max_element(stepMs.begin(), stepMs.end()), 'f', 2) << "\n";
    out << "covers: widest decoded " << widestCover << " px, decode width " << grid->coverDecodeWidth()
        << " px (source 480 px)\n";
    out << "image memory cache: " << loader.memoryCacheBytes() / 1024 << " KiB of at most "
        << loader.limits().memoryCacheBytes / 1024 << " KiB\n";
    out << "resident memory: before " << rssBefore / 1024 << " MiB, after " << rssAfter / 1024 << " MiB\n";
    out.flush();
    ImageLoader::setShared(nullptr);
    return 0;
}
