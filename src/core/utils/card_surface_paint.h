#pragma once

#include <QColor>

class QBrush;
class QImage;
class QPainter;
class QPixmap;
class QRect;

namespace korvel {

// Paints a web card's surface over `rect`: its backdrop, scaled to the area it stands
// for (a picture sent at a low resolution still covers the card), which may be smaller
// than the card (from before a resize), so what it does not cover takes `window`; then
// the placeholder, when one is valid, as a rounded card.
void paintCardSurface(QPainter& painter, const QRect& rect, const QBrush& window, const QImage& backdrop,
                      QColor placeholder);
void paintCardSurface(QPainter& painter, const QRect& rect, const QBrush& window, const QPixmap& backdrop,
                      QColor placeholder);

} // namespace korvel
