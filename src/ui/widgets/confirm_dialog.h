#pragma once

// The confirmation dialog of deletions: a title, one sentence, "取消" answering no and
// "确认删除" answering yes. Dismissing it (barrier, Escape) answers no.

#include <QCoro/QCoroTask>

#include <QString>

class QWidget;

namespace korvel {

// Shows the dialog over the context's window and completes with the answer; false at
// once when the window has no navigator.
QCoro::Task<bool> confirmDeletion(QWidget* context, QString title, QString text);

} // namespace korvel
