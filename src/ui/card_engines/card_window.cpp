#include "card_engines/card_window.h"

#include <QPainter>

namespace korvel {

CardWindow::CardWindow()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("html-card-window"));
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
    if (region.isEmpty())
        clearMask();
    else
        setMask(region);
}

void CardWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A backdrop from before a resize may not cover the window until the next one.
    const QSizeF covered = backdrop_.deviceIndependentSize();
    if (backdrop_.isNull() || covered.width() < width() || covered.height() < height())
        painter.fillRect(rect(), palette().window());
    if (!backdrop_.isNull())
        painter.drawPixmap(0, 0, backdrop_);
    if (!placeholder_.isValid())
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(placeholder_);
    painter.drawRoundedRect(QRectF(rect()), 14, 14);
}

} // namespace korvel
