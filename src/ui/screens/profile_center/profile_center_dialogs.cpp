/*
 * Builds the profile's dialogs and lets coroutines wait for their answers. showDialogAndWait shows
 * a widget through the navigator and hands the resulting route to the dialog, which needs both to
 * close itself; the answer comes back through the route's finished signal. The payment order
 * dialog works from one order snapshot: rebuild draws it and then starts or stops the poll timer.
 * Timer ticks and the refresh button share one query coroutine, which replaces the snapshot and
 * rebuilds, and closes the dialog once the order is paid.
 */
#include "screens/profile_center/profile_center_dialogs.h"

#include "app/navigator.h"
#include "async/spawn.h"
#include "screens/profile_center/profile_center_records.h"
#include "screens/profile_center/profile_center_widgets.h"
#include "state/app_state.h"
#include "state/state_tasks.h"
#include "theme/app_icons.h"
#include "utils/external_link.h"
#include "widgets/app_snack_bar.h"
#include "widgets/link_opening.h"
#include "widgets/widget_helpers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace korvel::centre {

namespace {

// An opaque dialog box in the theme's dialog surface: the page under the barrier must
// not show through the text.
void styleDialogSurface(QFrame* dialog)
{
    const AppTheme& theme = themeOf(dialog);
    QColor fill = theme.palette.dialogSurface.isValid() ? theme.palette.dialogSurface : theme.scheme.surface;
    fill.setAlphaF(1.0);
    // The rule selects by object name so that the border and fill stay off child labels, which are
    // QFrames too. The name must therefore be set before this call, as both dialog constructors
    // do.
    setStyleSheetIfChanged(dialog, QStringLiteral("QFrame#%1 { background-color: %2; border: 1px solid %3; border-radius: 24px; }")
                                       .arg(dialog->objectName(), rgba(fill), rgba(theme.dividerColor)));
}

} // namespace

QCoro::Task<QVariant> showDialogAndWait(Navigator* navigator, QWidget* content, DialogRoute** routeOut)
{
    DialogRoute* route = navigator->showDialog(content);
    // Filled in before the first co_await, so the caller's pointer is not used once the wait has
    // begun.
    if (routeOut)
        *routeOut = route;
    // Only these two dialog types receive the route; other content has to be closed through the
    // route itself.
    if (auto* dialog = qobject_cast<CentreDialog*>(content))
        dialog->setRoute(navigator, route);
    else if (auto* order = qobject_cast<PaymentOrderDialog*>(content))
        order->setRoute(navigator, route);
    restyleTree(content);
    // Completes when the dialog closes, and also when it goes away with its window
    // without closing, so no wait is left hanging.
    auto done = std::make_shared<OneShotCompletion>();
    // Starts as a null QVariant, which is what the caller gets if the route is destroyed without
    // finishing. Both objects are shared with the handlers, which stay connected as long as the
    // route lives and may outlast this coroutine.
    auto result = std::make_shared<QVariant>();
    QObject::connect(route, &DialogRoute::finished, [done, result](const QVariant& answer) {
        *result = answer;
        // A route normally finishes and is destroyed later, so both handlers run; the check lets
        // only the first complete the wait.
        if (!done->isCompleted())
            done->complete();
    });
    QObject::connect(route, &QObject::destroyed, [done] {
        if (!done->isCompleted())
            done->complete();
    });
    auto waiting = done->wait();
    co_await waiting;
    co_return QVariant(*result);
}

// The object must exist at the call: with no sender there is no connection, and the wait would not
// end. The signal is emitted from the QObject destructor, so the object must not be used after the
// wait.
QCoro::Task<void> waitUntilDestroyed(QObject* object)
{
    auto done = std::make_shared<OneShotCompletion>();
    QObject::connect(object, &QObject::destroyed, [done] { done->complete(); });
    auto waiting = done->wait();
    co_await waiting;
}

CentreDialog::CentreDialog(const QString& title, QWidget* body, const QString& confirmText, int width, QWidget* parent)
    : QFrame(parent), title_(title)
{
    setObjectName(QStringLiteral("centre-dialog"));
    setProperty("korvelRole", QStringLiteral("dialog"));
    setAccessibleName(title);
    // The width given is that of the content; 48 is the left and right margin of 24 each, so 400
    // makes a dialog 448 wide.
    setFixedWidth(width + 48);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(16);
    auto* titleLabel = plainLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("dialog-title"));
    QFont font = titleLabel->font();
    font.setPixelSize(20);
    font.setWeight(QFont::Bold);
    titleLabel->setFont(font);
    column->addWidget(titleLabel);
    // The body is optional. When given, it becomes a child of the dialog and is deleted with it.
    if (body) {
        body->setParent(this);
        column->addWidget(body);
    }
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_->setObjectName(QStringLiteral("dialog-cancel"));
    cancel_->setProperty("korvelVariant", QStringLiteral("text"));
    confirm_ = new QPushButton(confirmText, this);
    confirm_->setObjectName(QStringLiteral("dialog-confirm"));
    actions->addWidget(cancel_);
    actions->addWidget(confirm_);
    column->addLayout(actions);
    connect(cancel_, &QPushButton::clicked, this, [this] { finish(false); });
    connect(confirm_, &QPushButton::clicked, this, [this] { finish(true); });
}

// Has to run before the buttons can close anything. The highlight goes to the confirming button
// only; cancel keeps its text style.
void CentreDialog::setRoute(Navigator* navigator, DialogRoute* route)
{
    navigator_ = navigator;
    route_ = route;
    styleDialogSurface(this);
    applyHighlightActionButtonStyle(confirm_, 40);
}

void CentreDialog::finish(const QVariant& result)
{
    // Both are QPointers, so an answer given before setRoute, or after the navigator or route is
    // gone, does nothing.
    if (navigator_ && route_)
        navigator_->closeDialog(route_, result);
}

bool isFinalPaymentStatus(const QString& status)
{
    // An exact, case-sensitive match. Empty and unknown statuses count as not final, so an order
    // with one of them can still be polled and paid.
    return status == u"paid" || status == u"failed" || status == u"cancelled" || status == u"closed" ||
           status == u"expired";
}

QList<PaymentChannelOption> selectablePaymentChannels(const QList<PaymentChannelOption>& channels)
{
    QList<PaymentChannelOption> active;
    for (const PaymentChannelOption& channel : channels)
        if (channel.isActive)
            active.append(channel);
    // Equal sort orders keep the incoming order, which a plain sort would not promise: A(2), B(1),
    // C(2) becomes B, A, C. If no channel is active the result is empty.
    std::stable_sort(active.begin(), active.end(), [](const PaymentChannelOption& a, const PaymentChannelOption& b) {
        return a.sortOrder < b.sortOrder;
    });
    return active;
}

// The channels are copied in the given order, without filtering or sorting. selected() indexes the
// list directly, so it needs at least one channel.
PaymentChannelList::PaymentChannelList(const QList<PaymentChannelOption>& channels, QWidget* parent)
    : QWidget(parent), channels_(channels)
{
    setObjectName(QStringLiteral("payment-channels"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    for (const PaymentChannelOption& channel : channels_) {
        auto* tile = new QPushButton(this);
        tile->setObjectName(QStringLiteral("channel-tile"));
        tile->setProperty("channelId", channel.id);
        tile->setCheckable(true);
        tile->setCursor(Qt::PointingHandCursor);
        // A remark of nothing but spaces counts as missing, and the payment method takes its place
        // as the second line.
        const QString subtitle = channel.remark.trimmed().isEmpty() ? channel.paymentMethod : channel.remark;
        tile->setText(channel.name + QStringLiteral("\n") + subtitle);
        tile->setAccessibleName(channel.name);
        tile->setProperty("subtitle", subtitle);
        tile->setMinimumHeight(52);
        const qint64 id = channel.id;
        connect(tile, &QPushButton::clicked, this, [this, id] { choose(id); });
        // Tiles and channels share their indices; refresh relies on that to find the chosen tile.
        tiles_.append(tile);
        column->addWidget(tile);
    }
    refresh();
}

// With duplicate ids the first match wins, and an unknown id keeps the current selection. The
// refresh runs in either case because the click has already toggled the tile.
void PaymentChannelList::choose(qint64 channelId)
{
    for (int i = 0; i < channels_.size(); ++i) {
        if (channels_[i].id == channelId) {
            selected_ = i;
            break;
        }
    }
    refresh();
}

void PaymentChannelList::refresh()
{
    // The chosen tile is tinted and bordered in the accent colour (the selection border
    // in the minimal styles) with a filled radio mark; the others are plain with a thin
    // divider border and an empty mark.
    const AppTheme& theme = themeOf(this);
    const QColor accent = accentOf(theme);
    const QColor chosenBorder =
        theme.palette.isMinimal && theme.palette.selectionBorder.isValid() ? theme.palette.selectionBorder : accent;
    for (int i = 0; i < tiles_.size(); ++i) {
        const bool chosen = i == selected_;
        // A checkable button toggles itself when clicked, so a click on the chosen tile would
        // clear it. Setting the state from selected_ puts it back.
        tiles_[i]->setChecked(chosen);
        tiles_[i]->setIcon(AppIcons::icon(chosen ? StandardGlyph::radioButtonChecked : StandardGlyph::radioButtonUnchecked,
                                          chosen ? accent : mutedOf(theme)));
        // Each arg() call fills the lowest numbers still open, so the calls must keep this order:
        // text colour and background, border width, then border colour and weight.
        setStyleSheetIfChanged(
            tiles_[i],
            QStringLiteral("QPushButton { text-align: left; padding: 8px 12px; border-radius: 14px; color: %1;"
                           " background: %2; border: %3px solid %4; font-weight: %5; }")
                .arg(rgba(textOf(theme)), rgba(chosen ? tintedOf(theme) : softOf(theme)))
                .arg(chosen ? 2 : 1)
                .arg(rgba(chosen ? chosenBorder : theme.dividerColor), chosen ? QStringLiteral("700") : QStringLiteral("400")));
    }
}

PaymentOrderDialog::PaymentOrderDialog(AppState* state, std::shared_ptr<UrlOpener> opener, PaymentOrderSnapshot order,
                                       QWidget* parent)
    : QFrame(parent), state_(state), opener_(std::move(opener)), order_(std::move(order))
{
    setObjectName(QStringLiteral("payment-order-dialog"));
    setProperty("korvelRole", QStringLiteral("dialog"));
    setFixedWidth(460 + 48);
    poll_ = new QTimer(this);
    poll_->setInterval(pollIntervalMs);
    connect(poll_, &QTimer::timeout, this, &PaymentOrderDialog::pollTick);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(14);
    auto* title = plainLabel(QStringLiteral("支付订单"), this);
    QFont font = title->font();
    font.setPixelSize(20);
    font.setWeight(QFont::Bold);
    title->setFont(font);
    column->addWidget(title);
    auto* lines = new QWidget(this);
    lines_ = new QVBoxLayout(lines);
    lines_->setContentsMargins(0, 0, 0, 0);
    lines_->setSpacing(8);
    column->addWidget(lines);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    refresh_ = new QPushButton(this);
    refresh_->setObjectName(QStringLiteral("order-refresh"));
    refresh_->setProperty("korvelVariant", QStringLiteral("text"));
    continue_ = new QPushButton(QStringLiteral("继续支付"), this);
    continue_->setObjectName(QStringLiteral("order-continue"));
    continue_->setProperty("korvelVariant", QStringLiteral("text"));
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("order-close"));
    actions->addWidget(refresh_);
    actions->addWidget(continue_);
    actions->addWidget(close_);
    column->addLayout(actions);
    // Both actions run as tasks of the dialog's own scope, which ties them to its lifetime.
    connect(refresh_, &QPushButton::clicked, this, [this] { scope_.spawn(refreshStatus(), "refreshing an order"); });
    connect(continue_, &QPushButton::clicked, this, [this] { scope_.spawn(openPaymentPage(), "opening the payment page"); });
    connect(close_, &QPushButton::clicked, this, &PaymentOrderDialog::closeDialog);
    // Comes last because it writes to the lines and all three buttons and may start the timer. A
    // pending order can thus be polled before a route is set.
    rebuild();
}

PaymentOrderDialog::~PaymentOrderDialog()
{
    // scope_ is the last member declared and so the first destroyed, while the order and the
    // pointers its tasks read still exist.
    poll_->stop();
}

void PaymentOrderDialog::setRoute(Navigator* navigator, DialogRoute* route)
{
    navigator_ = navigator;
    route_ = route;
    styleDialogSurface(this);
    applyHighlightActionButtonStyle(close_, 40);
    // Every way of closing stops the poll.
    if (route)
        connect(route, &DialogRoute::finished, this, [this] { poll_->stop(); });
}

bool PaymentOrderDialog::isPolling() const
{
    return poll_->isActive();
}

void PaymentOrderDialog::updatePoll()
{
    // A missing route counts as open, since the constructor gets here before setRoute. An order
    // with id 7, a payment page and the status "pending" is polled; id 0, a blank address or the
    // status "expired" stops it.
    const bool wanted = (!route_ || !route_->isClosing()) && order_.id >= 1 && !order_.payUrl.trimmed().isEmpty() &&
                        !isFinalPaymentStatus(order_.status);
    // Starting a running timer would restart its interval, and each refresh rebuilds more than
    // once, so the next tick would keep being pushed back.
    if (wanted && !poll_->isActive())
        poll_->start();
    else if (!wanted)
        poll_->stop();
}

// Redraws the dialog from order_, refreshing_ and showPageAddress_. Any change to them has to be
// followed by a call here, which also brings the timer in line.
void PaymentOrderDialog::rebuild()
{
    while (QLayoutItem* item = lines_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater waits for the event loop, so the old line is hidden at once to keep it
            // from showing among the new ones.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the item over to the caller. Spacing items have no widget, but they still
        // have to be deleted.
        delete item;
    }
    const QWidget* host = lines_->parentWidget();
    const auto line = [&](const QString& text, const QString& name = {}) {
        auto* label = plainLabel(text, lines_->parentWidget());
        if (!name.isEmpty())
            label->setObjectName(name);
        lines_->addWidget(label);
        return label;
    };
    line(QStringLiteral("订单号：") + order_.orderNo, QStringLiteral("order-number"));
    line(QStringLiteral("金额：¥") + money(order_.amount), QStringLiteral("order-amount"));
    // The previous label is already due for deletion, so the pointer is renewed on each rebuild; a
    // label obtained from statusLabel() must not be kept across one.
    status_ = line(QStringLiteral("状态：") + rechargeOrderStatusText(order_.status), QStringLiteral("order-status"));
    line(QStringLiteral("渠道：") + (order_.channelCode.isEmpty() ? order_.paymentMethod : order_.channelCode),
         QStringLiteral("order-channel"));
    if (!order_.note.trimmed().isEmpty())
        line(QStringLiteral("说明：") + order_.note, QStringLiteral("order-note"));
    const bool hasPage = !order_.payUrl.trimmed().isEmpty();
    if (hasPage) {
        lines_->addSpacing(4);
        auto* hint = line(order_.isPaid() ? QStringLiteral("支付已完成，会员与积分卡片会自动同步刷新。")
                                          : QStringLiteral("系统会自动轮询支付结果，也可手动刷新状态。"),
                          QStringLiteral("order-hint"));
        const AppTheme& theme = themeOf(host);
        styleLabel(hint, theme.textTheme.bodySmall, mutedOf(theme));
        // The flag, not the row, is what survives: the row is thrown away and made again on each
        // rebuild.
        if (showPageAddress_) {
            auto* row = new QWidget(lines_->parentWidget());
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(8);
            auto* address = plainLabel(order_.payUrl.trimmed(), row);
            address->setObjectName(QStringLiteral("order-pay-url"));
            address->setTextInteractionFlags(Qt::TextSelectableByMouse);
            address->setWordWrap(true);
            styleLabel(address, theme.textTheme.bodySmall, textOf(theme));
            rowLayout->addWidget(address, 1);
            auto* copy = new QPushButton(QStringLiteral("复制地址"), row);
            copy->setObjectName(QStringLiteral("order-copy-url"));
            copy->setProperty("korvelVariant", QStringLiteral("text"));
            // Copied into the handler so that the button copies the address shown beside it.
            const QString url = order_.payUrl.trimmed();
            connect(copy, &QPushButton::clicked, this, [this, url] {
                QGuiApplication::clipboard()->setText(url);
                showAppSnackBar(this, QStringLiteral("支付地址已复制"));
            });
            rowLayout->addWidget(copy);
            lines_->addWidget(row);
        }
    }
    refresh_->setText(refreshing_ ? QStringLiteral("刷新中...") : QStringLiteral("刷新状态"));
    refresh_->setEnabled(!refreshing_);
    // "继续支付" only while the order can still be paid.
    continue_->setVisible(hasPage && !isFinalPaymentStatus(order_.status));
    close_->setText(order_.isPaid() ? QStringLiteral("完成") : QStringLiteral("关闭"));
    updatePoll();
}

void PaymentOrderDialog::showPageAddress()
{
    // Nothing resets this, so the address stays visible through later refreshes as long as the
    // order has one.
    showPageAddress_ = true;
    rebuild();
}

QCoro::Task<void> PaymentOrderDialog::openPaymentPage()
{
    // The dialog can be destroyed while the link is opening. The opener is held by a local shared
    // pointer, and after the wait no member is touched until self has been checked.
    const QPointer<PaymentOrderDialog> self(this);
    const std::shared_ptr<UrlOpener> opener = opener_;
    auto opening = openLinkForUser(this, opener, order_.payUrl.trimmed(), pageNotOpenedText);
    const bool opened = co_await opening;
    if (!self || opened)
        co_return;
    if (!showPageAddress_)
        showPageAddress();
}

void PaymentOrderDialog::pollTick()
{
    if (!isVisible() && route_ && route_->isClosing()) {
        poll_->stop();
        return;
    }
    // A tick during a running query returns at once from refreshStatus, so an answer that takes
    // longer than 3 s skips ticks instead of stacking queries.
    scope_.spawn(refreshStatus(), "polling an order");
}

void PaymentOrderDialog::closeDialog()
{
    poll_->stop();
    // The answer is true only for a paid order, and showDialogAndWait passes it on to its caller.
    if (navigator_ && route_)
        navigator_->closeDialog(route_, order_.isPaid());
}

QCoro::Task<void> PaymentOrderDialog::refreshStatus()
{
    if (refreshing_ || !state_)
        co_return;
    const QPointer<PaymentOrderDialog> self(this);
    // Set before the first wait, with no suspension in between, so the check above admits one
    // query at a time. The rebuild then disables the refresh button.
    refreshing_ = true;
    rebuild();
    // Stays empty when the query throws, which the code below treats as no news.
    std::optional<PaymentOrderSnapshot> answer;
    try {
        // Through the dialog's scope: closing the dialog aborts the query.
        AppState* state = state_;
        // The lambda captures plain copies of the state pointer and the id, so the query does not
        // read the dialog's members.
        const qint64 id = order_.id;
        auto querying = scope_.run([state, id] { return state->refreshPaymentOrderStatus(id); });
        answer = co_await querying;
    } catch (const std::exception&) {
        // Nothing is shown: the order stays as it was and the poll goes on.
    }
    if (!self)
        co_return;
    refreshing_ = false;
    // An answer that arrives while the dialog is closing is dropped, so a paid order does not try
    // to close it a second time.
    const bool closed = route_ && route_->isClosing();
    if (answer && !closed) {
        order_ = *answer;
        if (order_.isPaid()) {
            poll_->stop();
            // The snapshot is already the paid one here, so the rebuild shows the final texts,
            // listeners of refreshed can read the paid order, and closeDialog answers true. The
            // return keeps the rebuild and the signal below from running again.
            rebuild();
            emit refreshed();
            closeDialog();
            co_return;
        }
    }
    // Reached after a failure too: the button has to be enabled again. refreshed therefore means
    // that a query has ended, not that the order changed.
    rebuild();
    emit refreshed();
}

} // namespace korvel::centre
