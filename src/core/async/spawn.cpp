/*
 * Detached tasks end here in a coroutine that absorbs whatever they throw, and plain callbacks are
 * deferred through the application object's event queue.
 */
#include "async/spawn.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <exception>

Q_LOGGING_CATEGORY(lcSpawn, "korvel.tasks")

namespace korvel {

namespace detail {

QCoro::Task<> runDetached(QCoro::Task<> task, const char* what)
{
    try {
        // `task` is a by-value parameter, so this coroutine's frame keeps it alive across the
        // suspension.
        co_await task;
    } catch (const TaskAbandoned&) {
        // Its owner is gone; nothing to report.
    } catch (const std::exception& error) {
        qCWarning(lcSpawn) << what << "failed:" << error.what();
    } catch (...) {
        qCWarning(lcSpawn) << what << "failed";
    }
}

void postToEventLoop(std::function<void()> work)
{
    // Queued even when called on the application's own thread, so the caller's stack, such as a
    // destructor ending its scope, unwinds first.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    else
        work();
}

} // namespace detail

template <>
void spawnDetached<void>(QCoro::Task<void> task, const char* what)
{
    detail::runDetached(std::move(task), what);
}

} // namespace korvel
