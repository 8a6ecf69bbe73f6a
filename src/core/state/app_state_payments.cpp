// Payment channels and orders, invite rewards and redeem codes. The client forwards
// what the user chose or typed; afterwards the store shows the account as the service
// reports it. Once the service accepted an action, a failed refresh after it does not
// turn the action into a failure.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "repositories/app_repository_profile.h"

namespace korvel {

namespace {

using namespace Qt::StringLiterals;

} // namespace

// Loads the channel list once. A filled list is kept and no request goes out; an empty answer
// leaves the list empty, so the next call asks again. The result is tied to the store's lifetime,
// not to an account, so no ticket is taken.
QCoro::Task<void> AppState::loadPaymentChannels()
{
    if (!paymentChannels.isEmpty())
        co_return;
    // The store can be destroyed while the coroutine waits, so this guarded pointer is tested
    // before a member is touched again.
    QPointer<AppState> self(this);
    auto fetching = repository_->profile().fetchPaymentChannels();
    const QList<PaymentChannelOption> channels = co_await fetching;
    if (!alive(self))
        co_return;
    paymentChannels = channels;
    notify();
}

// Creates an order for points and returns it even when the account changed or the store went away
// during the wait; lastPaymentOrder is then left alone. If the request throws, the error reaches
// the caller and nothing is stored.
QCoro::Task<PaymentOrderSnapshot> AppState::createRecharge(double amount, qint64 channelId, qint64 giftPoints,
                                                           QString note, qint64 points)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    PaymentOrderOptions options;
    options.giftPointsAwarded = giftPoints;
    // The same number fills two fields while gift points stay apart: points 100 with giftPoints 20
    // gives pointsAwarded 100, rechargePointsAwarded 100 and giftPointsAwarded 20.
    options.pointsAwarded = points;
    options.rechargePointsAwarded = points;
    auto creating = repository_->profile().createPaymentOrder(channelId, note, u"points"_s, amount, options);
    const PaymentOrderSnapshot order = co_await creating;
    if (alive(self) && isCurrentAccount(ticket)) {
        lastPaymentOrder = order;
        notify();
    }
    co_return order;
}

// Takes the same course as createRecharge, but the order type is membership and the plan key
// travels in the options; the awarded-points fields keep their defaults.
QCoro::Task<PaymentOrderSnapshot> AppState::createMembershipRecharge(double amount, qint64 channelId, QString planKey)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    PaymentOrderOptions options;
    options.membershipPlan = planKey;
    auto creating =
        repository_->profile().createPaymentOrder(channelId, u"会员在线支付"_s, u"membership"_s, amount, options);
    const PaymentOrderSnapshot order = co_await creating;
    if (alive(self) && isCurrentAccount(ticket)) {
        lastPaymentOrder = order;
        notify();
    }
    co_return order;
}

// Asks for one order and brings the store in line with it. An id below 1 gives nullopt without a
// request; otherwise the queried order is returned, also when the account changed during a later
// wait and the remaining steps are skipped.
QCoro::Task<std::optional<PaymentOrderSnapshot>> AppState::refreshPaymentOrderStatus(qint64 orderId)
{
    if (orderId < 1)
        co_return std::nullopt;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    // The lifetime test comes first because isCurrentAccount is a member call and must not run on
    // a destroyed store.
    const auto current = [&] { return alive(self) && isCurrentAccount(ticket); };
    auto querying = repository_->profile().queryPaymentOrder(orderId);
    const PaymentOrderSnapshot order = co_await querying;
    if (!current())
        co_return order;
    lastPaymentOrder = order;
    // The order list shows each order as last queried: an order the service now reports
    // as expired or paid no longer reads as pending there.
    if (profileInsights) {
        // The loop works on a copy that is written back only if a status moved, so untouched
        // insights keep sharing their data with what was last announced.
        QList<RechargeOrder> orders = profileInsights->rechargeOrders;
        bool moved = false;
        for (RechargeOrder& listed : orders) {
            if (listed.id == order.id && listed.status != order.status) {
                listed.status = order.status;
                moved = true;
            }
        }
        if (moved) {
            ProfileInsights next = *profileInsights;
            next.rechargeOrders = orders;
            profileInsights = next;
        }
    }

    if (order.isPaid()) {
        // The order is paid whatever the refreshes below do: their failures are dropped.
        try {
            auto refreshing = refreshSessionContext();
            co_await refreshing;
        } catch (const std::exception&) {
        }
        if (!current())
            co_return order;
        auto fetchingNotices = repository_->chat().fetchNotifications();
        const FetchResult<QList<AppNotification>> notices = co_await fetchingNotices;
        if (!current())
            co_return order;
        if (!notices.fromFallback)
            notifications = notices.value;
        // This refresh does not notify, so the notify at the end announces its result together
        // with the order and the notifications.
        auto refreshingInsights = refreshInsightsAfterPayment();
        co_await refreshingInsights;
        if (!current())
            co_return order;
    }
    notify();
    co_return order;
}

// Reads the insights without raising isLoadingProfileInsights and without notifying, which leaves
// the announcement to the caller. A fallback answer or one for another account changes nothing.
QCoro::Task<void> AppState::refreshInsightsAfterPayment()
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->profile().fetchProfileInsights();
    const FetchResult<ProfileInsights> insights = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket) || insights.fromFallback)
        co_return;
    profileInsights = insights.value;
    applyProfileInsightsSummary(insights.value);
}

// The request is already running when it is handed over; applyRewardAnswer awaits it and does the
// follow-up work shared with redeemCdk.
QCoro::Task<void> AppState::createPromotionReward(QString inviteCode)
{
    auto rewarding = applyRewardAnswer(repository_->profile().createPromotionReward(inviteCode));
    co_await rewarding;
}

QCoro::Task<void> AppState::redeemCdk(QString code)
{
    auto redeeming = applyRewardAnswer(repository_->profile().redeemCdk(code));
    co_await redeeming;
}

// Awaits a request that answers with the new profile summary, then refreshes session and insights.
// The first wait stands outside the try: if the request throws, the caller gets the error and the
// store is unchanged.
QCoro::Task<void> AppState::applyRewardAnswer(QCoro::Task<ProfileSummary> request)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const auto current = [&] { return alive(self) && isCurrentAccount(ticket); };
    const ProfileSummary summary = co_await request;
    if (!current())
        co_return;
    // Stored before the refreshes, so the accepted answer stays in the store even if
    // refreshSessionContext throws.
    profileSummary = summary;

    // The service accepted the code: failed refreshes below do not fail the call.
    try {
        auto refreshing = refreshSessionContext();
        co_await refreshing;
    } catch (const std::exception&) {
    }
    if (!current())
        co_return;
    auto refreshingInsights = refreshInsightsAfterPayment();
    co_await refreshingInsights;
    if (!current())
        co_return;
    notify();
}

} // namespace korvel
