/*
 * Draws a decoration into a transparent pixmap when the cache holds none under its name, then
 * copies that pixmap to the painter, either whole or as four side bands.
 */
#include "widgets/cached_decoration.h"

#include <QPaintDevice>
#include <QPixmap>
#include <QPixmapCache>

#include <cmath>

namespace korvel {

void drawCachedDecoration(QPainter& painter, QSize size, const QString& key,
                          const std::function<void(QPainter&)>& paint, int edge)
{
    if (size.isEmpty())
        return;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QString name = QStringLiteral("decoration/%1/%2x%3@%4")
                             .arg(key)
                             .arg(size.width())
                             .arg(size.height())
                             .arg(dpr);
    QPixmap pixmap;
    if (!QPixmapCache::find(name, &pixmap)) {
        // Rounding up keeps the last partial pixel: a width of 101 at ratio 1.25 needs 126.25
        // pixels and gets 127.
        pixmap = QPixmap(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter into(&pixmap);
        paint(into);
        into.end();
        QPixmapCache::insert(name, pixmap);
    }
    const int w = size.width();
    const int h = size.height();
    // Overlapping bands would blend translucent pixels twice, so a small box is drawn whole: with
    // an edge of 26, one up to 52 wide or high.
    if (edge <= 0 || 2 * edge >= w || 2 * edge >= h) {
        painter.drawPixmap(QPointF(0, 0), pixmap);
        return;
    }
    // The four bands along the sides, at one pixel of the pixmap per device pixel.
    const auto band = [&](const QRect& area) {
        const QRectF source(area.x() * dpr, area.y() * dpr, area.width() * dpr, area.height() * dpr);
        painter.drawPixmap(QRectF(area), pixmap, source);
    };
    band(QRect(0, 0, w, edge));
    band(QRect(0, h - edge, w, edge));
    band(QRect(0, edge, edge, h - 2 * edge));
    band(QRect(w - edge, edge, edge, h - 2 * edge));
}

} // namespace korvel
