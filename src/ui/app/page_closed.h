#pragma once

// Awaiting the end of a pushed page: resumes once the navigator pops the page or the
// page is destroyed, whichever comes first. Trivially destructible (GCC 12 and
// temporaries inside co_await).
//
//   navigator->push(page);
//   co_await PageClosed{navigator, page};

#include "app/navigator.h"

#include <QPointer>

#include <array>
#include <coroutine>
#include <memory>

namespace korvel {

struct PageClosed {
    Navigator* navigator;
    QWidget* page;

    bool await_ready() const noexcept { return !navigator || !page || !navigator->pages().contains(page); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto connections = std::make_shared<std::array<QMetaObject::Connection, 3>>();
        auto done = std::make_shared<bool>(false);
        auto resume = [handle, connections, done]() {
            if (*done)
                return;
            *done = true;
            const auto held = *connections;
            for (const auto& connection : held)
                QObject::disconnect(connection);
            handle.resume();
        };
        QWidget* watched = page;
        (*connections)[0] = QObject::connect(navigator, &Navigator::pagePopped, page,
                                             [resume, watched](QWidget* popped) {
                                                 if (popped == watched)
                                                     resume();
                                             });
        (*connections)[1] = QObject::connect(page, &QObject::destroyed, resume);
        (*connections)[2] = QObject::connect(navigator, &QObject::destroyed, resume);
    }
    void await_resume() const noexcept {}
};

} // namespace korvel
