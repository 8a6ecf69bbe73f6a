#pragma once

// Pull-to-refresh for a scroll view: turning the wheel further up while the view is at
// its top (two notches' worth) runs the refresh, when the owner allows it (the browsing
// pages allow it only on windows below the desktop breakpoint). A ring spins at the
// top of the view until the refresh completes; a pull meanwhile does nothing.

#include "async/task_scope.h"

#include <QCoro/QCoroTask>

#include <QObject>
#include <QPointer>

#include <functional>

class QScrollArea;
class QScrollBar;

namespace korvel {

class ProgressRing;

class PullToRefresh : public QObject {
    Q_OBJECT
public:
    static constexpr int pullDistance = 240; // wheel angle, in eighths of a degree

    PullToRefresh(QScrollArea* scrollArea, std::function<bool()> allowed, std::function<QCoro::Task<>()> refresh,
                  double strokeWidth = 2.5);

    bool isRefreshing() const { return refreshing_; }
    // A completed pull: starts the refresh when allowed and none runs; true when started.
    bool pull();
    ProgressRing* indicator() const { return ring_; }

signals:
    void refreshFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<> run();
    void placeRing();

    // Not the scroll view itself: events reach the filter while it is being destroyed.
    QPointer<QWidget> viewport_;
    QPointer<QScrollBar> bar_;
    std::function<bool()> allowed_;
    std::function<QCoro::Task<>()> refresh_;
    ProgressRing* ring_;
    int accumulated_ = 0;
    bool refreshing_ = false;
    TaskScope scope_; // the last member: a refresh ends with its scroll view's page
};

} // namespace korvel
