#include "app/dialog_await.h"

#include "app/navigator.h"
#include "async/spawn.h"
#include "widgets/widget_helpers.h"

#include <QPointer>

#include <coroutine>
#include <memory>

namespace korvel {

namespace {

// Resumes the awaiting coroutine once the dialog closes (or goes), with its result, on
// a later turn of the event loop and exactly once.
struct RouteFinished {
    struct Shared {
        bool done = false;
        QVariant value;
        QMetaObject::Connection finished;
        QMetaObject::Connection destroyed;
    };
    QPointer<DialogRoute> route;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    bool await_ready() const noexcept { return !route; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        std::weak_ptr<Shared> weak = shared;
        auto finish = [handle, weak](const QVariant& value) {
            const std::shared_ptr<Shared> state = weak.lock();
            if (!state || state->done)
                return;
            state->done = true;
            state->value = value;
            QObject::disconnect(state->finished);
            QObject::disconnect(state->destroyed);
            detail::postToEventLoop([handle] { handle.resume(); });
        };
        shared->finished = QObject::connect(route.data(), &DialogRoute::finished, finish);
        shared->destroyed = QObject::connect(route.data(), &QObject::destroyed, [finish] { finish(QVariant()); });
    }
    QVariant await_resume() const { return shared->value; }
};

} // namespace

QCoro::Task<QVariant> awaitDialog(Navigator* navigator, QWidget* content)
{
    if (!navigator) {
        delete content;
        co_return QVariant();
    }
    DialogRoute* route = navigator->showDialog(content);
    restyleTree(content);
    // A named awaiter: GCC 12 mishandles non-trivial temporaries inside co_await.
    RouteFinished waiting{route};
    const QVariant result = co_await waiting;
    co_return result;
}

} // namespace korvel
