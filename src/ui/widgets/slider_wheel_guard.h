#pragma once

// A wheel turn over a slider that does not have the focus scrolls the page around it
// instead of changing the slider: scrolling a settings page never moves a slider that
// the pointer happens to pass. A slider with the focus (clicked or tabbed to) still
// takes the wheel. Installed once for the application; covers every slider of it
// (scroll bars keep their wheel).

class QCoreApplication;

namespace korvel {

void installSliderWheelGuard(QCoreApplication* application);

} // namespace korvel
