#pragma once

// Awaiting the answer of a dialog shown by the navigator.

#include <QCoro/QCoroTask>

#include <QVariant>

class QWidget;

namespace korvel {

class Navigator;

// Shows `content` as a dialog and completes with its result once it closes (an invalid
// value when it was closed without one or went away). Without a navigator the content
// is deleted and the result is invalid at once.
QCoro::Task<QVariant> awaitDialog(Navigator* navigator, QWidget* content);

} // namespace korvel
