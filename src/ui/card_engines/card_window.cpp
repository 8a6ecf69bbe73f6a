/*
 * Stores the backdrop and placeholder colour for the next paint, and applies the shown region at
 * once as the window's mask.
 */
#include "card_engines/card_window.h"

#include "utils/card_surface_paint.h"

#include <QPainter>

namespace korvel {

CardWindow::CardWindow()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("html-card-window"));
    // Qt does not erase the window before paintEvent, so the painting must cover all of rect().
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CardWindow::setBackdrop(const QImage& backdrop)
{
    backdrop_ = QPixmap::fromImage(backdrop);
    update();
}

void CardWindow::setPlaceholder(const QColor& colour)
{
    placeholder_ = colour;
    update();
}

void CardWindow::setShownRegion(const QRegion& region)
{
    // An empty region lifts the mask: the whole window shows, not none of it.
    if (region.isEmpty())
        clearMask();
    else
        setMask(region);
}

void CardWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintCardSurface(painter, rect(), palette().window(), backdrop_, placeholder_);
}

} // namespace korvel
