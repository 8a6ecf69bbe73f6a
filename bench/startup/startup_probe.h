#pragma once

// Reports on standard output, once each, that the process's first window has been shown
// ("shown") and that its main window has been shown ("main"): each line right after the
// first expose of that window has been handled (its first frame painted), the first after a
// line "platform <name>" with the platform Qt runs. A program whose
// first window is its main window prints both at once. The start-up benchmark times its
// programs up to these lines.

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace korvel::bench {

class StartupProbe : public QObject {
public:
    // `mainWindow`: the start of the main window's native window's object name (a
    // widget's is its own name followed by "Window"); empty when the first window is it.
    StartupProbe(QString mainWindow, QObject* parent)
        : QObject(parent),
          mainWindow_(std::move(mainWindow))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && !(shown_ && main_)) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window && window->isExposed()) {
                const bool isMain = mainWindow_.isEmpty() || window->objectName().startsWith(mainWindow_);
                QByteArray lines;
                if (!shown_)
                    lines += "platform " + QGuiApplication::platformName().toUtf8() + "\nshown\n";
                if (isMain && !main_)
                    lines += "main\n";
                shown_ = true;
                main_ = main_ || isMain;
                // After the expose is handled, so the frame it asked for is painted.
                if (!lines.isEmpty())
                    QTimer::singleShot(0, this, [lines] {
                        std::fputs(lines.constData(), stdout);
                        std::fflush(stdout);
                    });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QString mainWindow_;
    bool shown_ = false;
    bool main_ = false;
};

inline void installStartupProbe(const QString& mainWindow = {})
{
    QCoreApplication::instance()->installEventFilter(new StartupProbe(mainWindow, QCoreApplication::instance()));
}

} // namespace korvel::bench
