/*
 * Asks a yes or no question in a dialog and returns the answer from a coroutine. confirmDeletion
 * builds the content, shows it through the navigator, connects both buttons to a shared answer and
 * then suspends in RouteFinished until the route finishes or is destroyed. A press stores the
 * answer before it closes the route, so the value is in place when the coroutine resumes. Closing
 * in another way leaves the initial false.
 */
#include "widgets/confirm_dialog.h"

#include "app/navigator.h"
#include "theme/app_theme.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <coroutine>
#include <memory>

namespace korvel {

namespace {

// Resumes the waiting coroutine once the dialog has finished or gone. Trivially
// destructible (GCC 12 and temporaries inside co_await).
struct RouteFinished {
    DialogRoute* route;
    // Does not suspend when there is no route to watch or it is already closing.
    bool await_ready() const noexcept { return !route || route->isClosing(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The array is shared because the lambda is created before the connections exist.
        // Whichever signal comes first drops both, as resuming the same suspension twice would be
        // undefined behaviour.
        auto connections = std::make_shared<std::array<QMetaObject::Connection, 2>>();
        // The finished connection is queued, so the coroutine resumes from the event loop and not
        // inside the route's own emit. The destroyed one is direct, and also covers a route
        // deleted before the queued call is delivered.
        auto resume = [handle, connections]() {
            const auto held = *connections;
            for (const auto& connection : held)
                QObject::disconnect(connection);
            handle.resume();
        };
        (*connections)[0] = QObject::connect(route, &DialogRoute::finished, route, resume, Qt::QueuedConnection);
        (*connections)[1] = QObject::connect(route, &QObject::destroyed, resume);
    }
    void await_resume() const noexcept {}
};

// Returns a widget without a parent. confirmDeletion looks the buttons up by object name, so the
// names set here and there must match.
QWidget* buildContent(const QString& title, const QString& text, QWidget* context)
{
    const auto theme = AppTheme::of(context);
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("confirm-dialog"));
    box->setFixedWidth(360);
    box->setStyleSheet(QStringLiteral("QFrame#confirm-dialog { background-color: %1; border-radius: 24px; }")
                           .arg(rgba(theme->palette.dialogSurface.isValid() ? theme->palette.dialogSurface
                                                                             : theme->scheme.surface)));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 22, 24, 16);
    column->setSpacing(12);
    auto* heading = plainLabel(title, box);
    heading->setObjectName(QStringLiteral("confirm-title"));
    styleLabel(heading, theme->textTheme.titleLarge, textOf(*theme), 700);
    column->addWidget(heading);
    auto* body = plainLabel(text, box);
    body->setObjectName(QStringLiteral("confirm-text"));
    styleLabel(body, theme->textTheme.bodyMedium, mutedOf(*theme));
    column->addWidget(body);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* no = new QPushButton(QStringLiteral("取消"), box);
    no->setObjectName(QStringLiteral("confirm-no"));
    auto* yes = new QPushButton(QStringLiteral("确认删除"), box);
    yes->setObjectName(QStringLiteral("confirm-yes"));
    for (QPushButton* button : {no, yes}) {
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QPushButton { color: %1; padding: 8px 14px; border: none; }")
                                  .arg(rgba(button == yes ? theme->scheme.error : textOf(*theme))));
        row->addWidget(button);
    }
    column->addLayout(row);
    return box;
}

} // namespace

QCoro::Task<bool> confirmDeletion(QWidget* context, QString title, QString text)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        co_return false;
    QWidget* content = buildContent(title, text, context);
    QPointer<DialogRoute> route = navigator->showDialog(content);
    const QPointer<Navigator> nav(navigator);
    auto answer = std::make_shared<bool>(false);
    for (const char* name : {"confirm-no", "confirm-yes"}) {
        auto* button = content->findChild<QPushButton*>(QString::fromLatin1(name));
        // Compares the characters; == on two char pointers would compare addresses.
        const bool yes = QByteArrayView(name) == "confirm-yes";
        // With content as context, the handlers are disconnected when it is destroyed. The guarded
        // pointers cover a navigator or route that has gone before the press.
        QObject::connect(button, &QPushButton::clicked, content, [nav, route, answer, yes] {
            *answer = yes;
            if (nav && route)
                nav->closeDialog(route, yes);
        });
    }
    co_await RouteFinished{route.data()};
    co_return *answer;
}

} // namespace korvel
