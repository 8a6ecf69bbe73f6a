#include "card_host_client/host_priority.h"

#include <QLoggingCategory>
#include <QProcess>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <cerrno>
#include <sys/resource.h>
#endif
#if defined(Q_OS_LINUX)
#include <linux/capability.h>
#include <sys/prctl.h>
#endif

namespace korvel {

namespace {
Q_LOGGING_CATEGORY(hostPriorityLog, "korvel.cardhost")
} // namespace

void startBelowClientPriority(QProcess& process)
{
#if defined(Q_OS_WIN)
    // Processes the host starts get its class too (a below-normal parent's default).
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= BELOW_NORMAL_PRIORITY_CLASS; });
#else
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0)
        return;
    const int lowered = own + cardHostNicenessStep > 19 ? 19 : own + cardHostNicenessStep;
    // Runs in the forked child before exec: system calls only, nothing that allocates.
    process.setChildProcessModifier([lowered] {
        ::setpriority(PRIO_PROCESS, 0, lowered);
#if defined(Q_OS_LINUX)
        // A client run as root would hand the host the right to raise priorities, which
        // the engine uses to put its threads and processes back at normal priority:
        // the host and everything it starts go without it. Others never had it (this
        // call then fails and changes nothing).
        ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
#endif
    });
    QObject::connect(&process, &QProcess::started, &process, [&process, lowered] {
        errno = 0;
        const int niceness = ::getpriority(PRIO_PROCESS, id_t(process.processId()));
        if (errno == 0 && niceness < lowered)
            qCWarning(hostPriorityLog) << "the card host runs at niceness" << niceness << "not" << lowered;
    });
#endif
}

} // namespace korvel
