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
    if (!backdrop.isNull()) {
        if constexpr (std::is_same_v<Picture, QImage>)
            painter.drawImage(rect.topLeft(), backdrop);
        else
            painter.drawPixmap(rect.topLeft(), backdrop);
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
