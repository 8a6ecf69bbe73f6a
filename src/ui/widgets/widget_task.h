#pragma once

#include <QCoro/QCoroTask>

namespace korvel {

// Starts a task that nobody awaits (a press handler's work). A failure is logged
// without details that could hold secrets and dropped, so nothing throws across the
// event loop.
void spawnWidgetTask(QCoro::Task<> task, const char* what);

} // namespace korvel
