#pragma once

// Runs work once a window has drawn its first frame: right after the window's first
// expose has been handled (its first frame painted), or after `fallback` when no frame
// comes (a window that starts hidden or minimised), whichever is first. The work runs
// once and never after the window is gone. Call it once the window has been shown.

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <functional>
#include <utility>

namespace korvel {

namespace detail {

// A child of the window: it goes with the window, and with it the work not yet run.
class FirstFrameWatch : public QObject {
public:
    FirstFrameWatch(QWidget* window, std::function<void()> work, std::chrono::milliseconds fallback)
        : QObject(window), work_(std::move(work))
    {
        if (QWindow* handle = window->windowHandle()) {
            handle_ = handle;
            handle->installEventFilter(this);
        }
        QTimer::singleShot(fallback, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == handle_ && event->type() == QEvent::Expose && handle_->isExposed()) {
            handle_->removeEventFilter(this);
            // Posted, so it runs after this expose has been handled and its frame painted.
            QTimer::singleShot(0, this, [this] { run(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void run()
    {
        if (!work_)
            return;
        if (handle_)
            handle_->removeEventFilter(this);
        std::function<void()> work = std::exchange(work_, nullptr);
        deleteLater();
        work();
    }

    std::function<void()> work_;
    QPointer<QWindow> handle_;
};

} // namespace detail

inline void runAfterFirstFrame(QWidget* window, std::function<void()> work,
                               std::chrono::milliseconds fallback = std::chrono::milliseconds(1000))
{
    if (!window || !work)
        return;
    new detail::FirstFrameWatch(window, std::move(work), fallback);
}

} // namespace korvel
