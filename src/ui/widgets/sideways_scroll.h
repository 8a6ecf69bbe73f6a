#pragma once

// Moves a one-line row that is wider than its box sideways with the mouse: a sideways
// wheel (or Shift with the wheel), optionally a plain vertical wheel, and a drag that
// starts on the row or on one of its items. A drag never clicks the button it started
// on. The row's own widget keeps its offset; the scroller only asks it to move.

#include <QObject>
#include <QPointF>

#include <functional>
#include <optional>

class QScrollArea;
class QWidget;

namespace korvel {

class SidewaysScroller : public QObject {
    Q_OBJECT
public:
    struct Row {
        std::function<int()> offset;
        std::function<int()> maxOffset;
        std::function<void(int)> scrollTo;
    };

    // Watches `surface` (wheel, and a drag on its empty part). With `verticalWheel` a
    // plain vertical turn moves the row too, until the row's end in that direction; past
    // it the turn goes on to whatever lies behind (the page).
    SidewaysScroller(QWidget* surface, Row row, bool verticalWheel);

    // The same for a scroll area whose horizontal bar holds the offset.
    static SidewaysScroller* forScrollArea(QScrollArea* area, bool verticalWheel);

    // A press on the item may start a drag (each item the row holds is watched).
    void watch(QWidget* item);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Row row_;
    bool verticalWheel_;
    std::optional<QPointF> pressAt_;
    int pressOffset_ = 0;
    bool dragging_ = false;
};

} // namespace korvel
