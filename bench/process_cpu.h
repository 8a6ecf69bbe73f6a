#pragma once

// Processor time of processes (Linux, from /proc): this process, the processes started
// below it (a card host and the web engine's processes) and the X server of $DISPLAY, so
// a benchmark can say where a frame's work is done.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QString>

#include <unistd.h>

#include <algorithm>

namespace korvel::bench {

// The numeric entries of /proc: every process of this machine that this user can see.
inline QList<qint64> processIds()
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric)
            pids.append(pid);
    }
    return pids;
}

// The fields of /proc/<pid>/stat after the command (state, ppid, ...); empty when the
// process is gone. The command may hold spaces, so they are read after its ')'.
inline QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 ? QList<QByteArray>() : line.mid(close + 2).split(' ');
}

// User plus system processor time of the process in ms; -1 where it cannot be read.
inline double processCpuMs(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    if (fields.size() < 13)
        return -1;
    const double ticks = fields[11].toDouble() + fields[12].toDouble(); // utime, stime
    return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// How long the calling thread has waited, runnable, for a processor (ms; the second
// field of /proc/thread-self/schedstat); -1 where it cannot be read. Wall time of the
// thread's work beyond its processor time and this wait went to waiting for others.
inline double threadRunWaitMs()
{
    QFile schedstat(QStringLiteral("/proc/thread-self/schedstat"));
    if (!schedstat.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = schedstat.readAll().trimmed().split(' ');
    bool number = false;
    const double waited = fields.value(1).toDouble(&number);
    return number ? waited / 1e6 : -1;
}

// The live processes whose parent chain leads to `root` (not `root` itself). Zombies
// are left out: they hold no memory and do no more work.
inline QList<qint64> descendantPids(qint64 root)
{
    QHash<qint64, qint64> parentOf;
    for (const qint64 pid : processIds()) {
        const QList<QByteArray> fields = statFields(pid);
        if (fields.size() > 1 && fields[0] != "Z")
            parentOf.insert(pid, fields[1].toLongLong());
    }
    QList<qint64> result;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        qint64 up = it.value();
        for (int depth = 0; up > 1 && up != root && depth < 16; ++depth)
            up = parentOf.value(up, 0);
        if (up == root)
            result.append(it.key());
    }
    return result;
}

// The X server serving $DISPLAY: a process named Xvfb, Xorg or X whose arguments hold the
// display (":N"); 0 when none is found (no display, or a server of another user).
inline qint64 xServerPid()
{
    QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return 0;
    if (const qsizetype dot = display.indexOf('.', display.indexOf(':')); dot > 0)
        display.truncate(dot);
    display = display.mid(display.indexOf(':'));
    for (const qint64 pid : processIds()) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        const QByteArray program = args.value(0).mid(args.value(0).lastIndexOf('/') + 1);
        if ((program == "Xvfb" || program == "Xorg" || program == "X") && args.contains(display))
            return pid;
    }
    return 0;
}

// Processor time of this process, of the processes below it and of the X server, taken
// at two moments; the differences say where the work between them was done.
struct CpuSplit {
    double client = 0;
    double below = 0;
    double xServer = 0;

    static CpuSplit now(qint64 xServer)
    {
        CpuSplit split;
        const qint64 self = QCoreApplication::applicationPid();
        split.client = processCpuMs(self);
        for (const qint64 pid : descendantPids(self))
            split.below += std::max(0.0, processCpuMs(pid));
        split.xServer = xServer > 0 ? std::max(0.0, processCpuMs(xServer)) : 0;
        return split;
    }
};

} // namespace korvel::bench
