#pragma once

// Decorations of widgets that repaint often (the cards of a scrolling grid and their
// pills): antialiased outlines, rounded fills and gradients are drawn once into a pixmap
// of the process's pixmap cache and blitted on every later paint.

#include <QPainter>
#include <QSize>
#include <QString>

#include <functional>

namespace korvel {

// Draws at the painter's origin what `paint` draws into a box of `size`, from a pixmap
// cached under `key`, the size and the painter's device pixel ratio. `key` names
// everything else the drawing depends on (colours, widths, radii, states). With `edge`
// above 0 the drawing is an outline that leaves everything further than `edge` pixels
// from the box's sides transparent, and only the band along the sides is blended.
void drawCachedDecoration(QPainter& painter, QSize size, const QString& key,
                          const std::function<void(QPainter&)>& paint, int edge = 0);

} // namespace korvel
