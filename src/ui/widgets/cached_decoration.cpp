#include "widgets/cached_decoration.h"

#include <QPaintDevice>
#include <QPixmap>
#include <QPixmapCache>

#include <cmath>

namespace korvel {

void drawCachedDecoration(QPainter& painter, QSize size, const QString& key,
                          const std::function<void(QPainter&)>& paint)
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
        pixmap = QPixmap(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter into(&pixmap);
        paint(into);
        into.end();
        QPixmapCache::insert(name, pixmap);
    }
    painter.drawPixmap(QPointF(0, 0), pixmap);
}

} // namespace korvel
