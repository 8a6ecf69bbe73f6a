#include "widgets/widget_task.h"

#include "utils/api_error.h"

#include <QDebug>

#include <exception>

namespace korvel {

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, const char* what)
{
    try {
        co_await task;
    } catch (const ApiError& error) {
        qWarning().noquote() << what << "failed:" << error.message();
    } catch (const std::exception&) {
        qWarning().noquote() << what << "failed";
    } catch (...) {
        qWarning().noquote() << what << "failed";
    }
}

} // namespace

void spawnWidgetTask(QCoro::Task<> task, const char* what)
{
    // The returned task may be dropped: the coroutine runs on and frees itself.
    [[maybe_unused]] auto running = guarded(std::move(task), what);
}

} // namespace korvel
