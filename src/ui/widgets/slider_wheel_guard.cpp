/*
 * Keeps a wheel turn over an unfocused slider from changing its value and scrolls the surrounding
 * page instead. One application-wide filter sees the events before their widgets do and sends a
 * copy to the viewport of the nearest enclosing scroll area.
 */
#include "widgets/slider_wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollBar>
#include <QVariant>
#include <QWheelEvent>

namespace korvel {
namespace {

class SliderWheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        auto* slider = qobject_cast<QAbstractSlider*>(watched);
        // Scroll bars are QAbstractSliders too and must keep their wheel, as does a slider that
        // has focus.
        if (!slider || qobject_cast<QScrollBar*>(slider) || slider->hasFocus())
            return false;
        QAbstractScrollArea* page = nullptr;
        for (QWidget* up = slider->parentWidget(); up && !page; up = up->parentWidget())
            page = qobject_cast<QAbstractScrollArea*>(up);
        if (!page)
            return false;
        // The turn goes to the scrolling page, as if the slider were not there.
        auto* wheel = static_cast<QWheelEvent*>(event);
        QWidget* viewport = page->viewport();
        const QPointF at = viewport->mapFromGlobal(wheel->globalPosition());
        // Rebuilt because the local position must be in viewport coordinates; the other values
        // carry over.
        QWheelEvent passed(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                           wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source());
        QCoreApplication::sendEvent(viewport, &passed);
        return true;
    }
};

} // namespace

void installSliderWheelGuard(QCoreApplication* application)
{
    // The property marks the application, so a second call adds no second filter.
    if (!application || application->property("korvelSliderWheelGuard").toBool())
        return;
    application->setProperty("korvelSliderWheelGuard", true);
    application->installEventFilter(new SliderWheelGuard(application));
}

} // namespace korvel
