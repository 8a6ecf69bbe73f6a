#pragma once

// The profile centre page behind one entry of the profile tab: an action area chosen
// by the centre key (purchases, invite codes, support, character creation) over a
// content area (records, tickets, character grids and the centre's own items). It
// reads everything from AppState and keeps two values of its own: the key of the
// guarded action that runs and the selected recharge tab.

#include "async/task_scope.h"
#include "models/character.h"
#include "models/payment.h"
#include "models/profile_center.h"

#include <QCoro/QCoroTask>

#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

struct AppContext;

class ProfileCenterScreen : public QWidget {
    Q_OBJECT
public:
    // The context (and its state) outlives the page.
    ProfileCenterScreen(AppContext& context, ProfileCenter center, QWidget* parent = nullptr);
    ~ProfileCenterScreen() override;

    // The centre the profile tab shows for a key when the service sent none.
    static ProfileCenter builtInCenter(const QString& key);
    // The centre's items minus the labels the page's own widgets already show.
    static QList<ProfileCenterEntry> visibleCenterItems(const ProfileCenter& center);
    static QString itemDescription(const QString& centerKey, const QString& label);

    // The centre shown: AppState's centre of the key when there is one, else the one
    // the page was opened with.
    ProfileCenter shownCenter() const;
    const std::optional<QString>& busyActionKey() const { return busyActionKey_; }
    QString rechargeTab() const { return rechargeTab_; }
    QLabel* titleLabel() const { return title_; }
    QWidget* content() const { return content_; }

    // The guarded runner: one action at a time; a second one is dropped. On success the
    // overview and the centre are refreshed and the success text shown; a failure of
    // the operation shows "操作失败：" and the error. A refresh failure after a
    // successful operation is reported on its own, after the success.
    QCoro::Task<void> runAction(QString key, std::function<QCoro::Task<void>()> operation, QString successText);
    template <typename T>
    QCoro::Task<std::optional<T>> runResultAction(QString key, std::function<QCoro::Task<T>()> operation,
                                                  QString successText);

    // Purchases and the payment flow.
    QCoro::Task<void> handleRecharge(QString busyKey, double amount, qint64 points, qint64 giftPoints, QString note);
    QCoro::Task<void> handleMembershipRecharge(QString busyKey, QString planKey, QString planLabel, double price);
    QCoro::Task<std::optional<PaymentChannelOption>> pickPaymentChannel(QList<PaymentChannelOption> channels);
    QCoro::Task<void> startPaymentFlow(PaymentOrderSnapshot order);
    // `pageNotOpened`: the browser could not open the order's payment page.
    QCoro::Task<void> showPaymentOrderDialog(PaymentOrderSnapshot order, bool pageNotOpened = false);
    QCoro::Task<void> continueRechargePayment(RechargeOrder order);

    // The dialogs.
    QCoro::Task<void> showCdkDialog();
    QCoro::Task<void> showPromotionDialog();
    QCoro::Task<void> showPromotionCodeDialog();
    QCoro::Task<void> showSupportDialog();
    QCoro::Task<void> showDeleteCharacterDialog(Character character);
    void openSupportConversation();

    // Characters.
    QCoro::Task<void> openSimpleCreate();
    QCoro::Task<void> openProfessionalCreate();
    void openAiCreate();
    void openCharacterDetail(const Character& character);
    // Opens the professional editor on the character's full details; completes with the
    // saved character, none when the editor closed without saving.
    QCoro::Task<std::optional<Character>> openCharacterEditor(Character character);
    QCoro::Task<void> refreshMyCharacters();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Which side of each width breakpoint the page's layout choices fall on (0 to 2).
    int layoutBand() const;
    void rebuild();
    void addActionArea(QVBoxLayout* column);
    void addContentArea(QVBoxLayout* column);
    QCoro::Task<void> openingLoads();
    QCoro::Task<void> refreshAfterAction();
    // The overview and the centre after a payment (or an order found closed); a failure is shown.
    QCoro::Task<void> reloadAfterPayment();
    // Channels, the channel choice, the guarded order creation and the payment flow.
    QCoro::Task<void> purchase(QString busyKey, QString successText,
                               std::function<QCoro::Task<PaymentOrderSnapshot>(qint64 channelId)> createOrder);
    void setBusy(std::optional<QString> key);
    std::shared_ptr<int> pageIndex(const QString& list);

    AppContext& context_;
    ProfileCenter center_;
    std::optional<QString> busyActionKey_;
    QString rechargeTab_ = QStringLiteral("points");
    // The tab just left, until the build that shows the switch moving away from it.
    QString tabSwitchedFrom_;
    bool continuing_ = false;
    bool builtShown_ = false;
    int builtBand_ = -1;
    QHash<QString, std::shared_ptr<int>> pageIndexes_;
    std::shared_ptr<QHash<qint64, QString>> replyDrafts_ = std::make_shared<QHash<qint64, QString>>();

    QLabel* title_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    // The page's loads and reloads: closing the page aborts them.
    TaskScope scope_;
};

} // namespace korvel
