#pragma once

// The dialogs of the profile centre: a titled box with "取消" and a confirming button,
// the payment channel choice and the payment order dialog with its 3 s status poll.

#include "async/task_scope.h"
#include "models/payment.h"
#include "widgets/widget_helpers.h"

#include <QCoro/QCoroTask>

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace korvel {
class AppState;
class DialogRoute;
class Navigator;
class UrlOpener;
} // namespace korvel

namespace korvel::centre {

// Shows the content as a dialog and completes with its result when it closes (null
// when it was dismissed). The navigator must outlive the wait.
QCoro::Task<QVariant> showDialogAndWait(Navigator* navigator, QWidget* content, DialogRoute** route = nullptr);

// Completes once the object has been destroyed (a pushed page that was closed).
QCoro::Task<void> waitUntilDestroyed(QObject* object);

// A title, a body and the two actions: "取消" answers false, the confirming button true.
class CentreDialog : public QFrame {
    Q_OBJECT
public:
    CentreDialog(const QString& title, QWidget* body, const QString& confirmText, int width, QWidget* parent = nullptr);
    void setRoute(Navigator* navigator, DialogRoute* route);
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* confirmButton() const { return confirm_; }
    QString title() const { return title_; }
    // Closes the dialog with the answer.
    void finish(const QVariant& result);

private:
    QString title_;
    QPointer<Navigator> navigator_;
    QPointer<DialogRoute> route_;
    QPushButton* cancel_;
    QPushButton* confirm_;
};

// Statuses after which an order never changes: its poll stops and it is not paid again.
bool isFinalPaymentStatus(const QString& status);
// The channels the user may choose: active ones by ascending sort order, listing order kept on ties.
QList<PaymentChannelOption> selectablePaymentChannels(const QList<PaymentChannelOption>& channels);

// The radio list of "选择支付方式"; the first channel starts selected.
class PaymentChannelList : public QWidget, public Themed {
    Q_OBJECT
public:
    explicit PaymentChannelList(const QList<PaymentChannelOption>& channels, QWidget* parent = nullptr);
    const PaymentChannelOption& selected() const { return channels_[selected_]; }
    // Selects the first channel with this id.
    void choose(qint64 channelId);
    void restyle() override { refresh(); }

private:
    void refresh();
    QList<PaymentChannelOption> channels_;
    int selected_ = 0;
    QList<QPushButton*> tiles_;
};

// "支付订单": the order's fields, "刷新状态", "继续支付" and "完成"/"关闭". While the order
// is pending, has an id and a payment page, it asks the service for its state every
// 3 s; a paid order closes the dialog, any final status stops the poll.
class PaymentOrderDialog : public QFrame {
    Q_OBJECT
public:
    static constexpr int pollIntervalMs = 3000;
    // Said when the browser did not take the payment page.
    static inline const QString pageNotOpenedText = QStringLiteral("无法打开浏览器，请复制支付地址到浏览器中打开");

    PaymentOrderDialog(AppState* state, std::shared_ptr<UrlOpener> opener, PaymentOrderSnapshot order,
                       QWidget* parent = nullptr);
    ~PaymentOrderDialog() override;
    void setRoute(Navigator* navigator, DialogRoute* route);

    const PaymentOrderSnapshot& order() const { return order_; }
    bool isPolling() const;
    bool isRefreshing() const { return refreshing_; }
    // One tick of the poll, as the timer gives it.
    void pollTick();
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* closeButton() const { return close_; }
    QLabel* statusLabel() const { return status_; }
    // Shows the payment address as plain text with "复制地址" (the browser did not open it).
    void showPageAddress();
    bool showsPageAddress() const { return showPageAddress_; }

signals:
    void refreshed();

private:
    void rebuild();
    void updatePoll();
    void closeDialog();
    QCoro::Task<void> refreshStatus();
    QCoro::Task<void> openPaymentPage();

    QPointer<AppState> state_;
    std::shared_ptr<UrlOpener> opener_;
    PaymentOrderSnapshot order_;
    bool refreshing_ = false;
    bool showPageAddress_ = false;
    QTimer* poll_;
    QPointer<Navigator> navigator_;
    QPointer<DialogRoute> route_;
    QVBoxLayout* lines_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* continue_ = nullptr;
    QPushButton* close_ = nullptr;
    // The dialog's queries: closing it aborts them.
    TaskScope scope_;
};

} // namespace korvel::centre
