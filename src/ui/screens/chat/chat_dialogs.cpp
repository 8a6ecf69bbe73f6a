/*
 * Both dialogs follow one path: a card is built from the shared frame and button helpers, the
 * navigator shows it and returns a route, a button closes that route, and the route's finished
 * signal calls the caller's callback. The confirmation sends its answer as the route's result. The
 * edit dialog keeps its text in a shared slot instead, because the finished handler ignores the
 * result there. The buttons are named and styled through object names and properties.
 */
#include "screens/chat/chat_dialogs.h"

#include "app/navigator.h"
#include "screens/chat/message_bubble.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "widgets/widget_helpers.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <memory>

namespace korvel {

namespace {

// The button row is not part of the column yet. The caller adds it after its own content, which
// puts it at the bottom of the card and gives the layout an owner.
struct DialogFrame {
    QFrame* frame;
    QVBoxLayout* column;
    QHBoxLayout* buttons;
};

// The frame is created without a parent, so the theme is read from themeSource. The caller passes
// the finished frame to the navigator.
DialogFrame dialogFrame(QWidget* themeSource, const QString& title)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("chat-dialog"));
    frame->setProperty("korvelRole", QStringLiteral("dialog"));
    frame->setMinimumWidth(320);
    frame->setMaximumWidth(480);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(14);
    auto* heading = plainLabel(title, frame);
    heading->setObjectName(QStringLiteral("dialog-title"));
    const AppTheme& theme = themeOf(themeSource);
    styleLabel(heading, theme.textTheme.titleLarge, textOf(theme), 700);
    column->addWidget(heading);
    auto* buttons = new QHBoxLayout;
    // The leading stretch pushes the buttons that follow to the right edge.
    buttons->addStretch();
    buttons->setSpacing(8);
    return {frame, column, buttons};
}

QPushButton* dialogButton(const QString& label, bool primary, QWidget* parent)
{
    auto* button = new QPushButton(label, parent);
    if (!primary)
        button->setProperty("korvelVariant", QStringLiteral("text"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

void showChatConfirmDialog(Navigator* navigator, const QString& title, const QString& text, const QString& yesLabel,
                           std::function<void(bool)> done)
{
    // Without a navigator the callback runs before this function returns, so the caller's state
    // must be ready by then.
    if (!navigator) {
        if (done)
            done(false);
        return;
    }
    DialogFrame d = dialogFrame(navigator, title);
    auto* body = plainLabel(text, d.frame);
    body->setObjectName(QStringLiteral("dialog-text"));
    // The card is translucent over the darkened page: muted text would not read on it.
    const AppTheme& theme = themeOf(navigator);
    styleLabel(body, theme.textTheme.bodyMedium, textOf(theme));
    d.column->addWidget(body);
    auto* no = dialogButton(QStringLiteral("取消"), false, d.frame);
    no->setObjectName(QStringLiteral("confirm-no"));
    auto* yes = dialogButton(yesLabel, true, d.frame);
    yes->setObjectName(QStringLiteral("confirm-yes"));
    d.buttons->addWidget(no);
    d.buttons->addWidget(yes);
    d.column->addLayout(d.buttons);
    DialogRoute* route = navigator->showDialog(d.frame);
    restyleTree(d.frame);
    // The route is the context object of these connections, so they end with it and the captured
    // pointer is not used after it is gone.
    QObject::connect(no, &QPushButton::clicked, route, [navigator, route] { navigator->closeDialog(route, false); });
    QObject::connect(yes, &QPushButton::clicked, route, [navigator, route] { navigator->closeDialog(route, true); });
    // A close without a value arrives as an invalid QVariant and is answered with false, the same
    // as the cancel button.
    QObject::connect(route, &DialogRoute::finished, route, [done](const QVariant& result) {
        if (done)
            done(result.isValid() && result.toBool());
    });
}

void showChatEditDialog(Navigator* navigator, const QString& text, std::function<void(std::optional<QString>)> done)
{
    if (!navigator) {
        if (done)
            done(std::nullopt);
        return;
    }
    DialogFrame d = dialogFrame(navigator, QStringLiteral("重新编辑消息"));
    d.frame->setMinimumWidth(400);
    auto* field = new QPlainTextEdit(d.frame);
    field->setObjectName(QStringLiteral("edit-field"));
    field->setPlaceholderText(QStringLiteral("输入新的消息内容"));
    field->setPlainText(text);
    const QFontMetrics metrics(field->font());
    // The field is kept between three and eight text lines plus 24 pixels: with a line spacing of
    // 20 that is 84 to 184.
    field->setMinimumHeight(3 * metrics.lineSpacing() + 24);
    field->setMaximumHeight(8 * metrics.lineSpacing() + 24);
    d.column->addWidget(field);
    auto* cancel = dialogButton(QStringLiteral("取消"), false, d.frame);
    cancel->setObjectName(QStringLiteral("edit-cancel"));
    auto* confirm = dialogButton(QStringLiteral("重新生成"), true, d.frame);
    confirm->setObjectName(QStringLiteral("edit-confirm"));
    confirm->setIcon(AppIcons::icon(chatglyph::regenerate, Qt::white));
    d.buttons->addWidget(cancel);
    d.buttons->addWidget(confirm);
    d.column->addLayout(d.buttons);
    DialogRoute* route = navigator->showDialog(d.frame);
    restyleTree(d.frame);
    field->setFocus();
    // Shared by the two handlers below, as it must outlive this function. It stays empty until the
    // confirm button fills it, so every other way of closing answers none, while a cleared field
    // that is confirmed answers an empty string.
    auto answer = std::make_shared<std::optional<QString>>();
    QObject::connect(cancel, &QPushButton::clicked, route, [navigator, route] { navigator->closeDialog(route); });
    // The text is stored before the route is closed, since the finished handler reads the slot.
    QObject::connect(confirm, &QPushButton::clicked, route, [navigator, route, field, answer] {
        *answer = field->toPlainText();
        navigator->closeDialog(route, true);
    });
    QObject::connect(route, &DialogRoute::finished, route, [done, answer](const QVariant&) {
        if (done)
            done(*answer);
    });
}

} // namespace korvel
