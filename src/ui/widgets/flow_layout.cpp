/*
 * Wraps a widget's children into runs by width. heightForWidth and setGeometry share one pass,
 * arrange, which either measures or also places the items, so at the same width the height
 * reported is the height used. sizeHint describes one long run, minimumSize the largest single
 * item. The layout owns its QLayoutItems but not the widgets behind them; clear is what schedules
 * those for deletion.
 */
#include "widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace korvel {

FlowLayout::FlowLayout(QWidget* parent, int spacing, int runSpacing)
    : QLayout(parent), spacing_(spacing), runSpacing_(runSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::clear()
{
    while (QLayoutItem* item = takeAt(0)) {
        // Deleting an item leaves its widget alive, so the widget is freed separately; deleteLater
        // lets it finish if its own signal led here.
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); invalidate(); }

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= items_.size())
        return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const
{
    // One run when there is room for it.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty())
            continue;
        const QSize s = item->sizeHint();
        // Spacing goes before each shown item but the first: widths 30 and 50 with spacing 8 give
        // 88.
        width += s.width() + (shown++ ? spacing_ : 0);
        height = std::max(height, s.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int right = area.x() + std::max(area.width(), 1);
    struct Placed {
        QLayoutItem* item;
        QRect box;
    };
    QList<Placed> run;
    int x = area.x();
    int y = area.y();
    int runHeight = 0;
    bool any = false;
    auto flush = [&] {
        if (apply) {
            // QRect::right() is x + width - 1, hence the extra 1: in an area 100 wide at x 0, a
            // last box at 50 with width 30 ends at 79, which leaves 20 free and a shift of 10.
            const int shift = centreAcross_ && !run.isEmpty()
                                  ? std::max(0, (area.x() + area.width() - run.last().box.right() - 1) / 2)
                                  : 0;
            for (const Placed& p : run) {
                QRect box = p.box;
                box.translate(shift, 0);
                if (centreRuns_)
                    box.moveTop(y + (runHeight - box.height()) / 2);
                p.item->setGeometry(box);
            }
        }
        run.clear();
    };
    for (QLayoutItem* item : items_) {
        if (item->isEmpty())
            continue;
        QSize size = item->hasHeightForWidth() ? item->sizeHint() : item->sizeHint();
        size.setWidth(std::min(size.width(), std::max(area.width(), 1)));
        if (item->hasHeightForWidth())
            size.setHeight(item->heightForWidth(size.width()));
        // With width 100, both spacings 8 and three 40 x 20 items, the second ends at 88 and
        // stays; the third would end at 136, so it starts a run at y 28 and the total height is
        // 48.
        if (!run.isEmpty() && x + size.width() > right) {
            flush();
            x = area.x();
            y += runHeight + runSpacing_;
            runHeight = 0;
        }
        run.append({item, QRect(QPoint(x, y), size)});
        x += size.width() + spacing_;
        runHeight = std::max(runHeight, size.height());
        any = true;
    }
    flush();
    const QMargins m = contentsMargins();
    return (any ? y + runHeight - area.y() : 0) + m.top() + m.bottom();
}

} // namespace korvel
