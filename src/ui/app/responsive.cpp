/*
 * Measures a widget's window and passes the width to the inline breakpoint tests.
 */
#include "app/responsive.h"

#include <QWidget>

namespace korvel {

double Responsive::windowWidth(const QWidget* widget)
{
    // Width 0 is below both breakpoints: null is neither tablet nor desktop.
    if (!widget)
        return 0;
    return widget->window()->width();
}

bool Responsive::isDesktop(const QWidget* widget)
{
    return isDesktop(windowWidth(widget));
}

bool Responsive::isTablet(const QWidget* widget)
{
    return isTablet(windowWidth(widget));
}

} // namespace korvel
