#pragma once

class QToolButton;
class QWidget;

namespace korvel {

// The leading control of the transparent app bars of full-page screens: the back
// arrow with the tooltip "Back" in the transparent app-bar icon-button look. A press
// pops the current page of the window's navigator when that page may be popped; it
// does nothing otherwise (the root page, or a page whose guard refuses).
QToolButton* buildTransparentAppBarBackButton(QWidget* parent);

} // namespace korvel
