#include "widgets/pull_to_refresh.h"

#include "async/spawn.h"
#include "widgets/progress_ring.h"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

namespace korvel {

PullToRefresh::PullToRefresh(QScrollArea* scrollArea, std::function<bool()> allowed,
                             std::function<QCoro::Task<>()> refresh, double strokeWidth)
    : QObject(scrollArea), viewport_(scrollArea->viewport()), bar_(scrollArea->verticalScrollBar()), allowed_(std::move(allowed)), refresh_(std::move(refresh))
{
    ring_ = new ProgressRing(strokeWidth, scrollArea);
    ring_->setObjectName(QStringLiteral("pull-refresh-indicator"));
    ring_->setFixedSize(28, 28);
    ring_->hide();
    scrollArea->viewport()->installEventFilter(this);
}

bool PullToRefresh::pull()
{
    if (refreshing_ || !refresh_ || (allowed_ && !allowed_()))
        return false;
    refreshing_ = true;
    placeRing();
    ring_->show();
    ring_->raise();
    scope_.spawn(run(), "pull to refresh");
    return true;
}

namespace {

// Runs the refresh with a copy of it kept in this frame: a refresh that is a coroutine
// lambda reads its captures from the callable, which must live until it ends.
QCoro::Task<> refreshHolding(std::function<QCoro::Task<>()> refresh)
{
    auto refreshing = refresh();
    co_await refreshing;
}

} // namespace

QCoro::Task<> PullToRefresh::run()
{
    const QPointer<PullToRefresh> self(this);
    try {
        auto refreshing = scope_.run([refresh = refresh_] { return refreshHolding(refresh); });
        co_await refreshing;
    } catch (...) {
        // A failed refresh ends the indicator and shows nothing; an abandoned one too.
    }
    if (!self)
        co_return;
    refreshing_ = false;
    ring_->hide();
    emit refreshFinished();
}

void PullToRefresh::placeRing()
{
    if (QWidget* area = ring_->parentWidget())
        ring_->move((area->width() - ring_->width()) / 2, 12);
}

bool PullToRefresh::eventFilter(QObject* watched, QEvent* event)
{
    if (viewport_ && bar_ && watched == viewport_ && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const int delta = wheel->angleDelta().y();
        if (delta > 0 && bar_->value() <= bar_->minimum()) {
            accumulated_ += delta;
            if (accumulated_ >= pullDistance) {
                accumulated_ = 0;
                pull();
            }
        } else {
            accumulated_ = 0;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace korvel
