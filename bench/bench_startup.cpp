// Start-up cost of the client against a bare Qt Widgets window built beside it in the
// same run: the time from starting the process to its first shown window and to its main
// window's first painted frame (the client's first window is its main window), and its
// resident memory and threads 5 s after the main window. Both programs report their first
// window through the same probe (bench/startup/startup_probe.h); the client is its real
// entry (src/main.cpp) built with that probe, against no reachable service, in a fresh
// home folder. A third program, the bare window showing Chinese text and making one
// HTTPS request ("bare+"), shows what those two needs of every start cost by themselves.
// KORVEL_STARTUP_MAPS=1 prints the mappings holding the most memory for every run.
// Each program runs `KORVEL_STARTUP_RUNS` times (default 5), the three taking turns;
// medians are printed, the ratios last.
//
// Run it where the client would run: under a display server without a GPU
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench/bench_startup
// or offscreen (QT_QPA_PLATFORM=offscreen). Linux only (it reads /proc).

#include "bench_platform.h"
#include "proc_status.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample {
    QByteArray platform; // as the program reported it
    QByteArray failure;  // what the program said as it ended on its own, if it did
    double shownMs = -1;
    double mainMs = -1;
    double rssMb = -1;
    int threads = -1;
};

// VmRSS and Threads of /proc/<pid>/status.
void readStatus(qint64 pid, Sample& sample)
{
    const korvel::bench::ProcStatus status = korvel::bench::readProcStatus(pid);
    sample.rssMb = status.rssMb;
    sample.threads = status.threads;
}

// Resident memory by mapped file ([heap], [anon] and the like for the rest), largest
// first, from /proc/<pid>/smaps.
QList<QPair<qint64, QString>> residentByMapping(qint64 pid)
{
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    QHash<QString, qint64> kib;
    if (smaps.open(QIODevice::ReadOnly)) {
        QString current;
        for (const QByteArray& line : smaps.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':'))
                current = fields.size() > 5 ? QString::fromUtf8(fields[5]) : QStringLiteral("[anon]");
            else if (fields.size() >= 2 && fields[0] == "Rss:")
                kib[current] += fields[1].toLongLong();
        }
    }
    QList<QPair<qint64, QString>> sorted;
    for (auto it = kib.cbegin(); it != kib.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return sorted;
}

// With KORVEL_STARTUP_MAPS set: the mappings holding the most resident memory.
void printMappings(const char* name, qint64 pid)
{
    if (!qEnvironmentVariableIsSet("KORVEL_STARTUP_MAPS"))
        return;
    const auto mappings = residentByMapping(pid);
    for (qsizetype i = 0; i < std::min<qsizetype>(mappings.size(), 16); ++i)
        std::printf("%-8s   %7.1f MB  %s\n", name, double(mappings[i].first) / 1024.0,
                    qPrintable(mappings[i].second));
}

Sample runOnce(const char* name, const QString& program, const QStringList& args, int settleMs)
{
    Sample sample;
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return sample;
    QByteArray out;
    while (!out.contains("main\n") && clock.elapsed() < 30000 && process.state() == QProcess::Running) {
        process.waitForReadyRead(50);
        out += process.readAllStandardOutput();
        if (sample.shownMs < 0 && out.contains("shown\n"))
            sample.shownMs = double(clock.nsecsElapsed()) / 1e6;
    }
    if (out.contains("main\n")) {
        sample.mainMs = double(clock.nsecsElapsed()) / 1e6;
        QThread::msleep(settleMs);
        readStatus(process.processId(), sample);
        if (settleMs > 0)
            printMappings(name, process.processId());
    }
    if (const qsizetype at = out.indexOf("platform "); at >= 0)
        sample.platform = out.mid(at + 9, out.indexOf('\n', at) - at - 9);
    // A program that ended by itself (a name looked up outside this machine, no display)
    // left its reason on its error output.
    const bool endedItself = process.state() != QProcess::Running;
    process.kill();
    process.waitForFinished(5000);
    if (endedItself) {
        const QList<QByteArray> lines = process.readAllStandardError().trimmed().split('\n');
        sample.failure = "exit status " + QByteArray::number(process.exitCode()) + ": " + lines.last().left(300);
    } else {
        const QByteArray errors = process.readAllStandardError();
        if (const qsizetype at = errors.indexOf("benchmark: "); at >= 0)
            sample.failure = errors.mid(at, errors.indexOf('\n', at) - at).left(300);
    }
    return sample;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
    double shownMs;
    double mainMs;
    double rssMb;
    double threads;
};

// The runs of one program, and their medians.
struct Program {
    const char* name;
    QString path;
    QStringList args;
    std::vector<double> shown, main, rss, threads;

    void run(int index, int settleMs)
    {
        const Sample sample = runOnce(name, path, args, settleMs);
        check(name, sample);
        if (sample.shownMs < 0 || sample.rssMb < 0) {
            std::printf("%-8s run %d: no window shown\n", name, index + 1);
            return;
        }
        std::printf("%-8s run %d: first window %.1f ms, main window %.1f ms, RSS %.1f MB, %d threads\n", name,
                    index + 1, sample.shownMs, sample.mainMs, sample.rssMb, sample.threads);
        std::fflush(stdout);
        shown.push_back(sample.shownMs);
        main.push_back(sample.mainMs);
        rss.push_back(sample.rssMb);
        threads.push_back(sample.threads);
    }

    // Ends the benchmark (status 2) when the program did not run as asked: on another
    // platform, or ending by itself (a name it would have asked a name server for).
    static void check(const char* name, const Sample& sample)
    {
        if (!sample.failure.isEmpty()) {
            std::fprintf(stderr, "bench_startup: %s ended by itself (%s); nothing measured\n", name,
                         sample.failure.constData());
            std::exit(2);
        }
        if (!sample.platform.isEmpty() && sample.platform != askedPlatform) {
            std::fprintf(stderr, "bench_startup: asked for platform \"%s\" but %s ran on \"%s\"\n",
                         askedPlatform.constData(), name, sample.platform.constData());
            std::exit(2);
        }
    }
    static inline QByteArray askedPlatform;

    Summary summary() const
    {
        const Summary result{median(shown), median(main), median(rss), median(threads)};
        std::printf("%-8s median: first window %.1f ms, main window %.1f ms, RSS %.1f MB, %.0f threads\n", name,
                    result.shownMs, result.mainMs, result.rssMb, result.threads);
        return result;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QDir dir(QStringLiteral(KORVEL_STARTUP_DIR));
    const int runs = qEnvironmentVariableIsSet("KORVEL_STARTUP_RUNS") ? qEnvironmentVariableIntValue("KORVEL_STARTUP_RUNS") : 5;
    const int settleMs = 5000;
    Program::askedPlatform = korvel::bench::askPlatform();
    if (Program::askedPlatform.isEmpty()) {
        std::fprintf(stderr, "bench_startup: no platform: run it under a display server or set QT_QPA_PLATFORM\n");
        return 2;
    }
    std::printf("platform: %s\n", Program::askedPlatform.constData());
    const QString bareProgram = dir.filePath(QStringLiteral("startup_bare_window"));
    // bare+, for reading the rest: what Chinese text and one HTTPS request cost a bare window.
    Program programs[] = {{"bare", bareProgram, {}},
                          {"bare+", bareProgram, {QStringLiteral("--text"), QStringLiteral("--https")}},
                          {"client", dir.filePath(QStringLiteral("startup_client")), {}}};
    // One warm-up run of each, then the programs take turns, so that a load that comes
    // and goes on the machine weighs on all three alike.
    for (Program& program : programs)
        Program::check(program.name, runOnce(program.name, program.path, program.args, 0));
    for (int i = 0; i < runs; ++i)
        for (Program& program : programs)
            program.run(i, settleMs);
    const Summary bare = programs[0].summary();
    const Summary needs = programs[1].summary();
    const Summary client = programs[2].summary();
    if (bare.mainMs <= 0 || bare.rssMb <= 0 || client.mainMs <= 0 || client.rssMb <= 0) {
        std::printf("incomplete measurement\n");
        return 1;
    }
    if (needs.rssMb > 0)
        std::printf("RSS of a bare window with Chinese text and one HTTPS request (bare+): %.1f MB = %.2f x bare; "
                    "client / bare+: %.2f\n",
                    needs.rssMb, needs.rssMb / bare.rssMb, client.rssMb / needs.rssMb);
    std::printf("first window time ratio (client / bare): %.2f\n", client.shownMs / bare.shownMs);
    std::printf("main window first paint time ratio (client / bare): %.2f (target <= 1.2)\n",
                client.mainMs / bare.mainMs);
    std::printf("RSS ratio 5 s after the main window (client / bare): %.2f (target <= 1.5)\n",
                client.rssMb / bare.rssMb);
    return 0;
}
