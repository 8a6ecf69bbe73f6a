#pragma once

// Resident memory and threads of a process, from /proc/<pid>/status (Linux); -1 where
// they cannot be read.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace korvel::bench {

struct ProcStatus {
    double rssMb = -1;
    int threads = -1;
};

inline ProcStatus readProcStatus(qint64 pid)
{
    ProcStatus result;
    QFile status(pid > 0 ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields[0] == "VmRSS:")
            result.rssMb = fields[1].toDouble() / 1024.0;
        else if (fields[0] == "Threads:")
            result.threads = fields[1].toInt();
    }
    return result;
}

// The process's proportional share of memory (Pss of /proc/<pid>/smaps_rollup: each page
// shared with other processes counted in part), in MB; -1 where it cannot be read. Unlike
// resident sizes, the shares of several processes add up to what they hold together.
inline double readPssMb(qint64 pid)
{
    QFile rollup(pid > 0 ? QStringLiteral("/proc/%1/smaps_rollup").arg(pid) : QStringLiteral("/proc/self/smaps_rollup"));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "Pss:")
            return fields[1].toDouble() / 1024.0;
    }
    return -1;
}

} // namespace korvel::bench
