#include "async/spawn.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcSpawn, "korvel.tasks")

namespace korvel {

namespace detail {

QCoro::Task<> runDetached(QCoro::Task<> task, const char* what)
{
    try {
        co_await task;
    } catch (const std::exception& error) {
        qCWarning(lcSpawn) << what << "failed:" << error.what();
    } catch (...) {
        qCWarning(lcSpawn) << what << "failed";
    }
}

} // namespace detail

template <>
void spawnDetached<void>(QCoro::Task<void> task, const char* what)
{
    detail::runDetached(std::move(task), what);
}

} // namespace korvel
