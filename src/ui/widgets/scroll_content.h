#pragma once

// Scroll content that lets the page's backdrop show through.

class QScrollArea;
class QWidget;

namespace korvel {

// Makes `content` the scroll area's widget and keeps it see-through: setWidget turns the
// widget's background filling on, which would paint the palette over the backdrop; and
// on a widget with a translucent background it paints nothing yet marks the widget
// opaque, so a repaint skips what lies beneath it (the backdrop keeps the pixels of the
// previous theme, and a snack bar's corners show the window's own colour).
void setTransparentContent(QScrollArea* scroll, QWidget* content);

} // namespace korvel
