/*
 * Turns wheel and left-drag events on a surface and its watched items into new offsets for a row.
 * All of them arrive in one eventFilter, which reads the row's offset and limit through the Row
 * callbacks and hands back a clamped target. A drag runs from press through move to release,
 * sharing pressAt_, pressOffset_ and dragging_.
 */
#include "widgets/sideways_scroll.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace korvel {

SidewaysScroller::SidewaysScroller(QWidget* surface, Row row, bool verticalWheel)
    : QObject(surface), row_(std::move(row)), verticalWheel_(verticalWheel)
{
    // The surface is also the parent, so the scroller is deleted along with it.
    surface->installEventFilter(this);
}

SidewaysScroller* SidewaysScroller::forScrollArea(QScrollArea* area, bool verticalWheel)
{
    QScrollBar* bar = area->horizontalScrollBar();
    auto* scroller = new SidewaysScroller(area->viewport(),
                                          Row{[bar] { return bar->value(); }, [bar] { return bar->maximum(); },
                                              [bar](int x) { bar->setValue(x); }},
                                          verticalWheel);
    return scroller;
}

void SidewaysScroller::watch(QWidget* item)
{
    item->installEventFilter(this);
}

bool SidewaysScroller::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const int max = row_.maxOffset();
        if (max <= 0)
            break;
        // Pixel deltas are used as they come; otherwise a notch of 120 becomes 48 pixels.
        QPoint delta = wheel->pixelDelta().isNull() ? wheel->angleDelta() * 48 / 120 : wheel->pixelDelta();
        if (delta.x() == 0 && (verticalWheel_ || (wheel->modifiers() & Qt::ShiftModifier)))
            delta = QPoint(delta.y(), 0);
        if (delta.x() == 0)
            break;
        const int offset = row_.offset();
        // A positive delta moves towards the start: offset 100 with delta 48 gives 52, while
        // offset 20 stops at 0.
        const int target = std::clamp(offset - delta.x(), 0, max);
        // At the row's end a vertical turn belongs to the page again.
        if (target == offset && wheel->angleDelta().x() == 0 && !(wheel->modifiers() & Qt::ShiftModifier))
            break;
        row_.scrollTo(target);
        wheel->accept();
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            // Global coordinates, because an item moves with the row and its local positions would
            // shift during the drag.
            pressAt_ = mouse->globalPosition();
            pressOffset_ = row_.offset();
            dragging_ = false;
        }
        // The press still reaches the item, so a press without a drag can click.
        break;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!pressAt_ || !(mouse->buttons() & Qt::LeftButton) || row_.maxOffset() <= 0)
            break;
        const double dx = mouse->globalPosition().x() - pressAt_->x();
        if (!dragging_ && std::abs(dx) >= QApplication::startDragDistance()) {
            dragging_ = true;
            if (auto* button = qobject_cast<QAbstractButton*>(watched))
                button->setDown(false); // a drag is not a click
        }
        if (dragging_) {
            // Counted from the offset at the press, so rounding does not add up: pressed at 100
            // and moved 30 to the left gives 130.
            row_.scrollTo(std::clamp(pressOffset_ - int(std::lround(dx)), 0, row_.maxOffset()));
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        pressAt_.reset();
        if (std::exchange(dragging_, false)) {
            if (auto* button = qobject_cast<QAbstractButton*>(watched))
                button->setDown(false);
            // The release that ends a drag is kept from the widget.
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace korvel
