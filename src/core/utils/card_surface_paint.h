#pragma once

#include <QColor>

class QBrush;
class QImage;
class QPainter;
class QPixmap;
class QRect;

namespace korvel {

// Paints a web card's surface over `rect`: its backdrop, which may be smaller than the
// card (sent at a low resolution, or from before a resize), so what it does not cover
// takes `window`; then the placeholder, when one is valid, as a rounded card.
void paintCardSurface(QPainter& painter, const QRect& rect, const QBrush& window, const QImage& backdrop,
                      QColor placeholder);
void paintCardSurface(QPainter& painter, const QRect& rect, const QBrush& window, const QPixmap& backdrop,
                      QColor placeholder);

} // namespace korvel
