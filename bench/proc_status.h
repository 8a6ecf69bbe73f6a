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

} // namespace korvel::bench
