#pragma once

// Reports on standard output, once, that the process's first window has been shown:
// the line "shown" right after the first expose of a window has been handled (its
// first frame painted). The start-up benchmark times its programs up to that line.

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace korvel::bench {

class StartupProbe : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!reported_ && event->type() == QEvent::Expose) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window && window->isExposed()) {
                reported_ = true;
                // After the expose is handled, so the frame it asked for is painted.
                QTimer::singleShot(0, this, [] {
                    std::fputs("shown\n", stdout);
                    std::fflush(stdout);
                });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool reported_ = false;
};

inline void installStartupProbe()
{
    QCoreApplication::instance()->installEventFilter(new StartupProbe(QCoreApplication::instance()));
}

} // namespace korvel::bench
