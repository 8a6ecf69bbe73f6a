#pragma once

// Scroll content that lets the page's backdrop show through.

class QScrollArea;
class QWidget;

namespace korvel {

// Makes `content` the scroll area's widget and keeps it see-through: setWidget turns the
// widget's background filling on, which would paint the palette over the backdrop.
void setTransparentContent(QScrollArea* scroll, QWidget* content);

} // namespace korvel
