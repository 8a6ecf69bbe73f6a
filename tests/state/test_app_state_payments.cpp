/*
 * Runs the app state's payment and reward calls against a fake HTTP service that returns canned
 * answers. A test signs in user 7, registers routes, runs a task to its end, then compares the
 * request log, the state's fields and the number of change notifications. Registering a path again
 * replaces its earlier answer, which lets one test move from a success to a refusal. Point values
 * differ between answers so that a field shows which answer it came from.
 */
#include "support/profile_fixture.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "state/app_state.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

const QString ordersPath = QStringLiteral("/payment/orders");
const QString insightsPath = QStringLiteral("/profile/insights");

// The payload sits under "data", and the id also shapes the order number and pay link: 31 gives
// "NO31". The amount is 30.0 whatever was ordered, so it says nothing about the amount a test
// asked for.
Json orderAnswer(qint64 id, const QString& status)
{
    return Json{{"data",
                 {{"id", id},
                  {"order_no", "NO" + std::to_string(id)},
                  {"amount", 30.0},
                  {"status", status},
                  {"note", ""},
                  {"pay_url", "https://pay.example.com/" + std::to_string(id)}}}};
}

// Ids run from 1 to count. Starting from Json::array() matters for a count of 0: the answer then
// holds an empty list, where a default Json value would be null.
Json notificationsAnswer(int count)
{
    Json list = Json::array();
    for (int i = 1; i <= count; ++i)
        list.push_back({{"id", i}, {"title", "充值成功"}, {"body", "积分已到账"}, {"created_at", "2024-05-01"}, {"type", "points"}});
    return Json{{"data", list}};
}

// Answers the two account reads for user 7. The centres answer holds a single section, "points",
// which is why a successful refresh is expected to leave one profile centre.
void serveSessionAndCentres(StateFixture& f)
{
    f.serveSignedInSession(7);
    f.service().on("GET", QStringLiteral("/profile/centers"),
                   FakeResponse::json({{"data", {{"points", {{"title", "积分"}, {"subtitle", ""}, {"items", Json::array()}}}}}}));
}

// Covers four GET routes and no POST, so the order query or reward call under test keeps its own
// answer. Called late in a test, it replaces successful answers set earlier on those paths.
void failEveryRefresh(StateFixture& f)
{
    const FakeResponse busy = FakeResponse::json({{"message", "服务繁忙"}}, 500);
    for (const char* path : {"/session", "/profile/centers", "/notifications", "/profile/insights"})
        f.service().on("GET", QString::fromLatin1(path), busy);
}

// Turns the log into "METHOD path" strings in logged order, so one comparison checks which
// requests were sent, how many, and in what sequence.
QStringList requestedPaths(StateFixture& f)
{
    QStringList paths;
    for (const FakeRequest& request : f.service().requests())
        paths.append(QString::fromLatin1(request.method) + u' ' + request.path);
    return paths;
}

// A signed-in user 7 with 10 points in both records and one notification.
void signInWithPoints(StateFixture& f)
{
    signInForTest(f, 7);
    // The fields are written straight into the state, so the request log and the notification
    // count are still empty when a test makes its first call.
    f.state().profileSummary = ProfileSummary::fromJson(StateFixture::profileJson(QStringLiteral("小满"), 10));
    // One entry serves as the baseline: a later count of 2 means the served list replaced it, and
    // a count still at 1 means a failed read left it alone.
    AppNotification old;
    old.title = QStringLiteral("旧通知");
    f.state().notifications = {old};
}

} // namespace

// QTest runs the private slots as tests, and rewardCodes once for each row of rewardCodes_data.
// Each test function builds its own fixture, so no state or route carries over from one to the
// next.
class TestAppStatePayments : public QObject {
    Q_OBJECT
private slots:
    void channelsAreAskedForOnce()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        f.service().on("GET", QStringLiteral("/payment/channels"),
                       FakeResponse::json({{"data", Json::array({{{"id", 2}, {"name", "支付宝"}, {"is_active", true}}})}}));
        runTask(f.state().loadPaymentChannels());
        QCOMPARE(f.state().paymentChannels.size(), 1);
        QCOMPARE(f.notifications(), 1);

        // The channels are already in the state, so this call must end without a request and
        // without a notification; both counts stay at 1.
        runTask(f.state().loadPaymentChannels());
        QCOMPARE(f.service().requests().size(), 1);
        QCOMPARE(f.notifications(), 1);
    }

    void ordersCarryTheirTypeNoteAndPoints()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        f.service().on("POST", ordersPath, FakeResponse::json(orderAnswer(31, QStringLiteral("pending"))));

        // The third argument is sent as the gift points and the fifth as the recharge points. The
        // total in points_awarded leaves the gift out: with 500 and 50 it is 500, not 550.
        const PaymentOrderSnapshot points =
            runTask(f.state().createRecharge(50.0, 2, 50, QStringLiteral("积分充值"), 500));
        Json body = f.service().lastRequest().json();
        QCOMPARE(body["order_type"].get<std::string>(), "points");
        QCOMPARE(body["note"].get<std::string>(), "积分充值");
        QCOMPARE(body["points_awarded"].get<qint64>(), qint64(500));
        QCOMPARE(body["recharge_points_awarded"].get<qint64>(), qint64(500));
        QCOMPARE(body["gift_points_awarded"].get<qint64>(), qint64(50));
        QCOMPARE(body["channel_id"].get<qint64>(), qint64(2));
        QCOMPARE(points.id, 31);
        // The caller's snapshot and the stored one must be equal, so a screen may read either.
        QCOMPARE(*f.state().lastPaymentOrder, points);
        QCOMPARE(f.notifications(), 1);

        f.service().on("POST", ordersPath, FakeResponse::json(orderAnswer(32, QStringLiteral("pending"))));
        // A membership order takes no note or points from the caller: the state fills in a fixed
        // note and sends 0 points, and the plan travels in its own field.
        runTask(f.state().createMembershipRecharge(30.0, 2, QStringLiteral("monthly")));
        body = f.service().lastRequest().json();
        QCOMPARE(body["order_type"].get<std::string>(), "membership");
        QCOMPARE(body["note"].get<std::string>(), "会员在线支付");
        QCOMPARE(body["membership_plan"].get<std::string>(), "monthly");
        QCOMPARE(body["points_awarded"].get<qint64>(), qint64(0));
        QCOMPARE(f.state().lastPaymentOrder->id, 32);

        // A refused order leaves the last order as it was.
        f.service().on("POST", ordersPath, FakeResponse::json({{"message", "渠道不可用"}}, 400));
        runTaskError(f.state().createRecharge(50.0, 9, 0, QString(), 500));
        QCOMPARE(f.state().lastPaymentOrder->id, 32);
    }

    void orderStatusOfNoOrderAsksNothing()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        // Id 0 stands for no order. The call returns an empty result before any request is made,
        // and since nothing changed it does not notify.
        QVERIFY(!runTask(f.state().refreshPaymentOrderStatus(0)));
        QVERIFY(f.service().requests().isEmpty());
        QCOMPARE(f.notifications(), 0);
    }

    void pendingOrderIsOnlyQueried()
    {
        ProfileStateFixture f;
        signInWithPoints(f);
        f.service().on("POST", ordersPath + QStringLiteral("/31/query"),
                       FakeResponse::json(orderAnswer(31, QStringLiteral("pending"))));
        const auto order = runTask(f.state().refreshPaymentOrderStatus(31));
        QCOMPARE(order->status, QStringLiteral("pending"));
        QCOMPARE(f.state().lastPaymentOrder->id, 31);
        // A status other than paid must not set off the account refreshes, so the query is the
        // only request. The single notification comes from storing the order.
        QCOMPARE(requestedPaths(f), QStringList{QStringLiteral("POST /payment/orders/31/query")});
        QCOMPARE(f.notifications(), 1);
    }

    void queriedStatusReplacesTheListedOrdersStatus()
    {
        // The order list read "pending"; the query says the order expired: the list
        // follows, the other order stays as it was, and the old list is not changed in place.
        ProfileStateFixture f;
        signInWithPoints(f);
        ProfileInsights insights;
        // Both orders start as pending, so a change that touched the whole list instead of the
        // matching id would show up on order 40.
        for (const qint64 id : {31, 40}) {
            RechargeOrder order;
            order.id = id;
            order.status = QStringLiteral("pending");
            insights.rechargeOrders << order;
        }
        f.state().profileInsights = insights;
        // A QList copy shares its data with the source until one side is written to. This copy
        // therefore keeps the list as it was before the query.
        const QList<RechargeOrder> before = f.state().profileInsights->rechargeOrders;
        f.service().on("POST", ordersPath + QStringLiteral("/31/query"),
                       FakeResponse::json(orderAnswer(31, QStringLiteral("expired"))));
        runTask(f.state().refreshPaymentOrderStatus(31));
        const QList<RechargeOrder>& after = f.state().profileInsights->rechargeOrders;
        QCOMPARE(after.size(), 2);
        QCOMPARE(after[0].status, QStringLiteral("expired"));
        QCOMPARE(after[1].status, QStringLiteral("pending"));
        QCOMPARE(before[0].status, QStringLiteral("pending"));
        QCOMPARE(f.notifications(), 1);
    }

    void paidOrderRefreshesSessionNotificationsAndInsightsInOrder()
    {
        ProfileStateFixture f;
        signInWithPoints(f);
        serveSessionAndCentres(f);
        f.service().on("POST", ordersPath + QStringLiteral("/31/query"),
                       FakeResponse::json(orderAnswer(31, QStringLiteral("paid"))));
        f.service().on("GET", QStringLiteral("/notifications"), FakeResponse::json(notificationsAnswer(2)));
        // The insights carry 510 points against the 10 set at sign-in. Finding 510 in the summary
        // and the user as well shows that the insights' summary was copied into both records.
        f.service().on("GET", insightsPath, FakeResponse::json({{"data", insightsJson(QStringLiteral("小满"), 510)}}));
        const int revision = f.state().profileRevision;

        const auto order = runTask(f.state().refreshPaymentOrderStatus(31));
        QVERIFY(order->isPaid());
        // The inner parentheses are needed: the preprocessor does not group by braces, so the
        // commas in the list would otherwise split it into extra QCOMPARE arguments.
        QCOMPARE(requestedPaths(f), (QStringList{QStringLiteral("POST /payment/orders/31/query"),
                                                 QStringLiteral("GET /session"), QStringLiteral("GET /profile/centers"),
                                                 QStringLiteral("GET /notifications"),
                                                 QStringLiteral("GET /profile/insights")}));
        QCOMPARE(f.state().notifications.size(), 2);
        QCOMPARE(f.state().profileSummary->points, 510);
        QCOMPARE(f.state().currentUser->points, 510);
        QCOMPARE(f.state().profileInsights->summary.points, 510);
        QCOMPARE(f.state().profileCenters.size(), 1);
        // Several fields were replaced by four reads, yet the revision rises by one and listeners
        // are told once, after a combined update.
        QCOMPARE(f.state().profileRevision, revision + 1);
        QCOMPARE(f.notifications(), 1);
    }

    void paidOrderIsReportedPaidWhenItsRefreshesFail()
    {
        ProfileStateFixture f;
        signInWithPoints(f);
        failEveryRefresh(f);
        f.service().on("POST", ordersPath + QStringLiteral("/31/query"),
                       FakeResponse::json(orderAnswer(31, QStringLiteral("paid"))));
        const int revision = f.state().profileRevision;

        // runTask expects success: the payment has already gone through, so failing follow-up
        // reads must not turn the call into an error.
        const auto order = runTask(f.state().refreshPaymentOrderStatus(31));
        QVERIFY(order->isPaid());
        QVERIFY(f.state().lastPaymentOrder->isPaid());
        // Failed reads keep what is shown: no blank notifications, summary or insights.
        QCOMPARE(f.state().notifications.size(), 1);
        QCOMPARE(f.state().profileSummary->points, 10);
        // No insights were loaded before, so a failed read has to leave them unset rather than
        // store an empty default.
        QVERIFY(!f.state().profileInsights);
        QCOMPARE(f.state().profileRevision, revision);
        QCOMPARE(f.notifications(), 1);

        // A failed query reaches the caller and keeps the last order.
        f.service().on("POST", ordersPath + QStringLiteral("/32/query"), FakeResponse::json({{"message", "订单不存在"}}, 404));
        // Unlike the follow-up reads, the query itself is what the caller asked for, so its 404
        // comes back as an error. With value_or(0), an error without a status fails the comparison
        // cleanly.
        const ApiError error = runTaskError(f.state().refreshPaymentOrderStatus(32));
        QCOMPARE(error.statusCode().value_or(0), 404);
        QCOMPARE(f.state().lastPaymentOrder->id, 31);
    }

    // Two calls share one contract and differ in route, in the JSON key that carries the code, and
    // in the method called, so each row supplies those three.
    void rewardCodes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("redeem");
        QTest::newRow("invite code") << QStringLiteral("/profile/promotion") << QStringLiteral("invite_code") << false;
        QTest::newRow("redeem code") << QStringLiteral("/profile/redeem-cdk") << QStringLiteral("code") << true;
    }

    void rewardCodes()
    {
        QFETCH(QString, path);
        QFETCH(QString, key);
        QFETCH(bool, redeem);
        // The conditional needs both calls to yield the same task type; that lets the rest of the
        // test run unchanged for either row.
        const auto apply = [redeem](AppState& state, const QString& code) {
            return redeem ? state.redeemCdk(code) : state.createPromotionReward(code);
        };
        ProfileStateFixture f;
        signInWithPoints(f);
        const int revision = f.state().profileRevision;

        // Refused: the error reaches the caller and nothing changes.
        f.service().on("POST", path, FakeResponse::json({{"message", "兑换码无效"}}, 400));
        const ApiError refused = runTaskError(apply(f.state(), QStringLiteral("BAD")));
        QCOMPARE(refused.message(), QStringLiteral("兑换码无效"));
        QCOMPARE(f.state().profileSummary->points, 10);
        QCOMPARE(f.notifications(), 0);

        // Accepted: the returned summary, then the session, centres and insights.
        f.service().clearLog();
        // The reward answer says 76 and the insights say 77. The final value of 77 shows that the
        // insights were applied after the returned summary.
        f.service().on("POST", path,
                       FakeResponse::json({{"data", {{"summary", StateFixture::profileJson(QStringLiteral("小满"), 76)}}}}));
        serveSessionAndCentres(f);
        f.service().on("GET", insightsPath, FakeResponse::json({{"data", insightsJson(QStringLiteral("小满"), 77)}}));
        // The spaces around the code are deliberate: the state must pass the text on exactly as
        // given, without trimming it.
        runTask(apply(f.state(), QStringLiteral(" CODE-1 ")));
        QCOMPARE(QString::fromStdString(f.service().requestsTo(path).at(0).json()[key.toStdString()].get<std::string>()),
                 QStringLiteral(" CODE-1 "));
        // A reward does not reload the notifications, which a paid order does.
        QCOMPARE(requestedPaths(f), (QStringList{QStringLiteral("POST ") + path, QStringLiteral("GET /session"),
                                                 QStringLiteral("GET /profile/centers"),
                                                 QStringLiteral("GET /profile/insights")}));
        QCOMPARE(f.state().profileSummary->points, 77);
        QCOMPARE(f.state().currentUser->points, 77);
        QCOMPARE(f.state().profileRevision, revision + 1);
        QCOMPARE(f.notifications(), 1);

        // Accepted while every refresh fails: still a success, showing the returned summary.
        failEveryRefresh(f);
        // The summary drops from 77 back to 76 because only the reward answer arrived, while the
        // insights keep the 77 of the previous round.
        runTask(apply(f.state(), QStringLiteral("CODE-2")));
        QCOMPARE(f.state().profileSummary->points, 76);
        QCOMPARE(f.state().profileInsights->summary.points, 77);
        QCOMPARE(f.notifications(), 2);
    }
};

// Starts the tests under a QCoreApplication, without a GUI. The .moc include has to stay below,
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestAppStatePayments)
#include "test_app_state_payments.moc"
