#include "utils/card_surface_paint.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <type_traits>

namespace korvel {

namespace {

template <typename Picture>
void paintSurface(QPainter& painter, const QRect& rect, const QBrush& window, const Picture& backdrop,
                  QColor placeholder)
{
    const QSizeF covered = backdrop.deviceIndependentSize();
    if (backdrop.isNull() || covered.width() < rect.width() || covered.height() < rect.height())
        painter.fillRect(rect, window);
    // Drawn over the area it stands for, whatever its own resolution: a picture sent
    // shrunk (its pixel ratio lowered) is scaled back up to cover the card.
    if (!backdrop.isNull()) {
        const QRectF target(rect.topLeft(), covered);
        if constexpr (std::is_same_v<Picture, QImage>)
            painter.drawImage(target, backdrop, QRectF(backdrop.rect()));
        else
            painter.drawPixmap(target, backdrop, QRectF(backdrop.rect()));
    }
    if (!placeholder.isValid())
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(placeholder);
    painter.drawRoundedRect(QRectF(rect), 14, 14);
}

} // namespace

void paintCardSurface(QPainter& painter, const QRect& rect, const QBrush& window, const QImage& backdrop,
                      QColor placeholder)
{
    paintSurface(painter, rect, window, backdrop, placeholder);
}

void paintCardSurface(QPainter& painter, const QRect& rect, const QBrush& window, const QPixmap& backdrop,
                      QColor placeholder)
{
    paintSurface(painter, rect, window, backdrop, placeholder);
}

} // namespace korvel
