#pragma once

// Counts a top-level window's native surfaces destroyed and its native id changes, for
// checks that a window is not re-created (Qt re-creates one that gains a web view unless
// it was made ready for it).

#include <QEvent>
#include <QPlatformSurfaceEvent>
#include <QWidget>
#include <QWindow>

namespace korvel::testing {

class SurfaceWatch : public QObject {
public:
    explicit SurfaceWatch(QWidget* window) : window_(window)
    {
        window->installEventFilter(this);
        if (window->windowHandle())
            window->windowHandle()->installEventFilter(this);
    }
    int destroyed = 0;
    int idChanges = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::PlatformSurface
            && static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType()
                == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
            ++destroyed;
        if (event->type() == QEvent::WinIdChange && watched == window_) {
            ++idChanges;
            if (window_->windowHandle())
                window_->windowHandle()->installEventFilter(this); // a new window, watched too
        }
        return false;
    }

private:
    QWidget* window_;
};

} // namespace korvel::testing
