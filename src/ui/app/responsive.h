#pragma once

class QWidget;

namespace korvel {

// The two layout breakpoints, tested on the logical width of the window.
struct Responsive {
    static constexpr double desktopMinWidth = 1100;
    static constexpr double tabletMinWidth = 700;

    static bool isDesktop(double windowWidth) { return windowWidth >= desktopMinWidth; }
    static bool isTablet(double windowWidth) { return windowWidth >= tabletMinWidth; }
    // The width of the widget's top-level window (the widget's own when it has none).
    static bool isDesktop(const QWidget* widget);
    static bool isTablet(const QWidget* widget);
    static double windowWidth(const QWidget* widget);
};

} // namespace korvel
