// The payment flow of the membership centre against the fake service: channel choice,
// order creation, the payment page handed to the browser port, the order dialog's
// 3 s poll driven tick by tick until the order is paid, fails or expires, and
// "继续支付" on pending orders.

#include "centre_rig.h"
#include "support/task_runner.h"

#include "screens/profile_center/profile_center_widgets.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QSignalSpy>

using namespace korvel;
using namespace korvel::centre;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// PaymentRig opens the membership page with its insights and channels in place. buyPackage() then
// registers the answer to the order creation, confirms the channel dialog and hands back the order
// dialog, whose poll the tests step with tick() or pollTick(). Each step asks the fake service
// anew, so a test sets the next answer before it triggers the step. Outcomes are read from the
// dialog, the recorded requests, the URLs given to the opener and the messages. Gates hold an
// answer back where a test needs to act while a request is out.
Json channels()
{
    // The list order differs from the sort order on purpose: id 3 has to come before id 2. The
    // inactive id 4 has the lowest sort order and would come first if it were not filtered out.
    return Json{{"data",
                 {{{"id", 2}, {"name", "支付宝"}, {"payment_method", "alipay"}, {"sort_order", 2}, {"is_active", true}},
                  {{"id", 3}, {"name", "微信"}, {"payment_method", "wechat"}, {"sort_order", 1}, {"is_active", true},
                   {"remark", "  "}},
                  {{"id", 4}, {"name", "停用"}, {"sort_order", 0}, {"is_active", false}}}}};
}

// The membership page with insights loaded and the channels served.
struct PaymentRig : CentreRig {
    ProfileCenterScreen* page = nullptr;
    PaymentRig()
    {
        // These answers have to be in place before open(), because the page starts loading as soon
        // as it is pushed.
        h.fixture.service().on("GET", u"/payment/channels"_s, FakeResponse::json(channels()));
        h.fixture.service().on("GET", u"/notifications"_s, FakeResponse::json({{"data", Json::array()}}));
        page = open(u"membership"_s);
        // A failed wait returns from the constructor only; the failure is recorded and the test
        // body still runs with this rig.
        QTRY_VERIFY(h.fixture.state().profileInsights.has_value());
        QTRY_VERIFY(shownChild(page, u"recharge-package-list"_s));
    }

    // Compares the button's label() and returns the first shown match, or null. With the insights
    // of CentreRig, "立即充值" finds the small package for 12.0.
    QPushButton* tileButton(const QString& label)
    {
        for (ActionButton* button : shownChildren<ActionButton>(page))
            if (button->label() == label)
                return button;
        return nullptr;
    }

    // Buys the package through the channel dialog, confirming the preselected channel.
    PaymentOrderDialog* buyPackage(const Json& created)
    {
        // Registered before the buttons are pressed, since confirming the channel sends the order
        // at once. Each early exit returns null, which callers check before they use the dialog.
        h.fixture.service().on("POST", u"/payment/orders"_s, FakeResponse::json(created));
        QPushButton* buy = tileButton(u"立即充值"_s);
        if (!buy)
            return nullptr;
        QTest::mouseClick(buy, Qt::LeftButton);
        // Waits by hand and reports with qFail, because the QTRY macros return without a value and
        // do not fit a function that returns a pointer.
        if (!QTest::qWaitFor([&] { return dialog<CentreDialog>() != nullptr; }, 20000)) {
            QTest::qFail("the channel dialog did not open", __FILE__, __LINE__);
            return nullptr;
        }
        QTest::mouseClick(dialog<CentreDialog>()->confirmButton(), Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return dialog<PaymentOrderDialog>() != nullptr; }, 20000)) {
            QTest::qFail("the order dialog did not open", __FILE__, __LINE__);
            return nullptr;
        }
        return dialog<PaymentOrderDialog>();
    }

    // Sets what the next query for this order reports. It sends nothing itself, and a later call
    // for the same id moves the order on.
    void answerQuery(qint64 id, const QString& status)
    {
        h.fixture.service().on("POST", u"/payment/orders/%1/query"_s.arg(id),
                               FakeResponse::json(paymentOrderAnswer(id, status)));
    }

    // One poll tick, waited out.
    void tick(PaymentOrderDialog* dialog)
    {
        // The spy is connected before the tick starts. wait() counts signals that arrive while it
        // runs, so the refresh is expected to end in the event loop and not inside pollTick().
        QSignalSpy refreshed(dialog, &PaymentOrderDialog::refreshed);
        dialog->pollTick();
        // On a timeout this leaves only tick(), and the calling test continues, already marked as
        // failed.
        QVERIFY(refreshed.wait(20000));
    }
};

} // namespace

class TestCentrePayments : public QObject {
    Q_OBJECT
private slots:
    // Waits that were cut off when a test's window went away resume here and end.
    void cleanup() { QTest::qWait(0); }

    void packagePurchasePollsUntilPaidThenClosesAndRefreshes()
    {
        PaymentRig rig;
        PaymentOrderDialog* dialog = rig.buyPackage(paymentOrderAnswer(31, u"pending"_s));
        QVERIFY(dialog);
        // The channel dialog listed the active channels by sort order; the first was sent.
        const Json body = rig.requestsTo(u"/payment/orders"_s).value(0).json();
        QCOMPARE(body["channel_id"].get<qint64>(), 3);
        QCOMPARE(body["amount"].get<double>(), 12.0);
        // The points, the gift points and the label in the note come from the "small" package in
        // the insights.
        QCOMPARE(body["points_awarded"].get<qint64>(), 100);
        QCOMPARE(body["gift_points_awarded"].get<qint64>(), 20);
        QCOMPARE(body["note"].get<std::string>(), "积分中心充值 小包");
        QVERIFY(rig.h.messages.contains(u"充值订单已创建"_s));
        QCOMPARE(rig.opener->opened, QList<QUrl>{QUrl(u"https://pay.test/o"_s)});
        QVERIFY(dialog->isPolling());
        QCOMPARE(dialog->statusLabel()->text(), u"状态：待支付"_s);
        // isVisibleTo() asks whether the button would show together with the dialog, so the result
        // does not depend on the window being on screen.
        QVERIFY(dialog->continueButton()->isVisibleTo(dialog));
        QCOMPARE(dialog->closeButton()->text(), u"关闭"_s);

        rig.answerQuery(31, u"pending"_s);
        rig.tick(dialog);
        QVERIFY(dialog->isPolling());
        // One query so far, the one tick() caused; creating the order sent none.
        QCOMPARE(rig.requestsTo(u"/payment/orders/31/query"_s).size(), 1);

        // Paid: the dialog closes itself, the poll ends and the page refreshes its centre.
        rig.insights["recharge_orders"] = Json::array({orderJson(31, u"paid"_s)});
        // The registered answer holds a copy of the insights, so changing the member has no effect
        // until it is served again.
        rig.serveInsights();
        rig.answerQuery(31, u"paid"_s);
        // The dialog may be deleted once it closes, so it is watched through a QPointer. The check
        // below accepts either a deleted dialog or one that has stopped polling.
        const QPointer<PaymentOrderDialog> watched(dialog);
        dialog->pollTick();
        QTRY_VERIFY(!rig.dialog<PaymentOrderDialog>());
        QVERIFY(!watched || !watched->isPolling());
        // The row reads "已支付" only if the page fetched the insights again after the payment.
        QTRY_VERIFY(shownTexts(rig.page, u"record-subtitle"_s).join(u"|"_s).contains(u"已支付"_s));
        // The messages are joined first because contains() on a list matches whole entries, while
        // this looks for a part of one.
        QVERIFY(!rig.h.messages.join(u"|"_s).contains(u"操作失败"_s));
    }

    // Qt runs the test once per row, each time with a rig of its own. Every row is a status that
    // ends the poll without a payment.
    void finalStatusesStopThePollAndKeepTheDialog_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("label");
        QTest::newRow("failed") << u"failed"_s << u"状态：支付失败"_s;
        QTest::newRow("expired") << u"expired"_s << u"状态：已过期"_s;
        QTest::newRow("closed") << u"closed"_s << u"状态：已关闭"_s;
        QTest::newRow("cancelled") << u"cancelled"_s << u"状态：已取消"_s;
    }
    void finalStatusesStopThePollAndKeepTheDialog()
    {
        QFETCH(QString, status);
        QFETCH(QString, label);
        PaymentRig rig;
        PaymentOrderDialog* dialog = rig.buyPackage(paymentOrderAnswer(32, u"pending"_s));
        QVERIFY(dialog && dialog->isPolling());
        rig.answerQuery(32, status);
        rig.tick(dialog);
        QCOMPARE(dialog->statusLabel()->text(), label);
        QVERIFY(!dialog->isPolling());
        QVERIFY(!dialog->continueButton()->isVisibleTo(dialog));
        // Unlike a paid order, one that ended without payment leaves the dialog open, so the user
        // can read the status.
        QCOMPARE(rig.dialog<PaymentOrderDialog>(), dialog);
        // "刷新状态" still asks by hand.
        QTest::mouseClick(dialog->refreshButton(), Qt::LeftButton);
        // Two queries: one from the tick above and one from the button.
        QTRY_COMPARE(rig.requestsTo(u"/payment/orders/32/query"_s).size(), 2);
        // The button is enabled again when the answer has been handled, so the next check sees the
        // final state: asking by hand does not restart the poll.
        QTRY_VERIFY(dialog->refreshButton()->isEnabled());
        QVERIFY(!dialog->isPolling());
    }

    void closingTheDialogStopsThePollAndAFailedQueryKeepsIt()
    {
        PaymentRig rig;
        PaymentOrderDialog* dialog = rig.buyPackage(paymentOrderAnswer(33, u"pending"_s));
        QVERIFY(dialog);
        rig.h.fixture.service().on("POST", u"/payment/orders/33/query"_s, FakeResponse::json({{"message", "忙"}}, 500));
        // The refreshed signal also comes after a failed query; otherwise tick() would time out
        // here. The failure keeps the last known status and the poll goes on.
        rig.tick(dialog);
        QVERIFY(dialog->isPolling());
        QCOMPARE(dialog->statusLabel()->text(), u"状态：待支付"_s);
        QVERIFY(dialog->refreshButton()->isEnabled());
        const QPointer<PaymentOrderDialog> watched(dialog);
        // Dismissed by Escape: every way of closing ends the poll.
        QVERIFY(rig.h.navigator->handleEscape());
        QTRY_VERIFY(!rig.dialog<PaymentOrderDialog>());
        QVERIFY(!watched || !watched->isPolling());
    }

    // Three orders run through one rig: one without a payment page, one without an id, and one
    // already paid when created.
    void ordersWithoutPageOrIdNeverPoll()
    {
        PaymentRig rig;
        PaymentOrderDialog* noPage = rig.buyPackage(paymentOrderAnswer(34, u"pending"_s, u""_s));
        QVERIFY(noPage);
        QVERIFY(!noPage->isPolling());
        // With no page to open there is nothing to continue and no hint to show, and the browser
        // is not asked.
        QVERIFY(!noPage->continueButton()->isVisibleTo(noPage));
        QVERIFY(!noPage->findChild<QLabel*>(u"order-hint"_s));
        QVERIFY(rig.opener->opened.isEmpty());
        rig.click(noPage->closeButton());
        // The dialog must be gone before the next purchase, because buyPackage() takes whatever
        // dialog is on top.
        QTRY_VERIFY(!rig.dialog<PaymentOrderDialog>());

        // Id 0 counts as no id, so there is no order to ask about, even though this one has a
        // payment page.
        PaymentOrderDialog* noId = rig.buyPackage(paymentOrderAnswer(0, u"pending"_s));
        QVERIFY(noId);
        QVERIFY(!noId->isPolling());
        rig.click(noId->closeButton());
        QTRY_VERIFY(!rig.dialog<PaymentOrderDialog>());

        PaymentOrderDialog* paid = rig.buyPackage(paymentOrderAnswer(35, u"paid"_s));
        QVERIFY(paid);
        QVERIFY(!paid->isPolling());
        // A paid order offers "完成" where an open one offers "关闭".
        QCOMPARE(paid->closeButton()->text(), u"完成"_s);
    }

    void membershipPurchaseSendsThePlanAndItsSuccessText()
    {
        PaymentRig rig;
        // The plans are on their own tab, so tileButton() finds "开通会员" only after the switch.
        rig.click(shownChild<QPushButton>(rig.page, u"tab-membership"_s));
        QTRY_VERIFY(shownChild(rig.page, u"membership-plan-list"_s));
        // The first attempt is refused: the service's text appears behind a fixed prefix, and
        // neither the order dialog nor the browser opens.
        rig.h.fixture.service().on("POST", u"/payment/orders"_s, FakeResponse::json({{"message", "渠道维护"}}, 400));
        rig.click(rig.tileButton(u"开通会员"_s));
        QTRY_VERIFY(rig.dialog<CentreDialog>());
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"操作失败：Exception: 渠道维护"_s);
        QVERIFY(!rig.dialog<PaymentOrderDialog>());
        QVERIFY(rig.opener->opened.isEmpty());
        // The refused request was recorded as well, so its body already shows what a plan purchase
        // sends: the key "month" from the configuration and the order type.
        const Json body = rig.requestsTo(u"/payment/orders"_s).value(0).json();
        QCOMPARE(body["membership_plan"].get<std::string>(), "month");
        QCOMPARE(body["order_type"].get<std::string>(), "membership");

        rig.h.fixture.service().on("POST", u"/payment/orders"_s, FakeResponse::json(paymentOrderAnswer(36, u"pending"_s)));
        rig.click(rig.tileButton(u"开通会员"_s));
        QTRY_VERIFY(rig.dialog<CentreDialog>());
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        QTRY_VERIFY(rig.dialog<PaymentOrderDialog>());
        // The success text is built from the plan's label, where a package purchase says
        // "充值订单已创建". The list is searched because a later message may have followed.
        QVERIFY(rig.h.messages.contains(u"月卡 订单已创建"_s));
    }

    void membershipPurchasePollsUntilPaidAndTheHeroShowsTheMembership()
    {
        PaymentRig rig;
        FakeService& service = rig.h.fixture.service();
        rig.click(shownChild<QPushButton>(rig.page, u"tab-membership"_s));
        QTRY_VERIFY(shownChild(rig.page, u"membership-plan-list"_s));
        // Read before the purchase, so the change to "会员状态" below can be put down to the payment.
        QCOMPARE(shownChild<QLabel>(rig.page, u"hero-badge"_s)->text(), u"会员权益"_s);
        service.on("POST", u"/payment/orders"_s, FakeResponse::json(paymentOrderAnswer(37, u"pending"_s)));
        rig.click(rig.tileButton(u"开通会员"_s));
        QTRY_VERIFY(rig.dialog<CentreDialog>());
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        QTRY_VERIFY(rig.dialog<PaymentOrderDialog>());
        PaymentOrderDialog* dialog = rig.dialog<PaymentOrderDialog>();
        QVERIFY(dialog->isPolling());
        QCOMPARE(rig.opener->opened, QList<QUrl>{QUrl(u"https://pay.test/o"_s)});

        rig.answerQuery(37, u"pending"_s);
        rig.tick(dialog);
        QVERIFY(dialog->isPolling());

        // Paid: the service now holds the membership and the paid order.
        Json member = StateFixture::profileJson(u"小满"_s, 900);
        member["membership_plan"] = "month";
        member["membership_plan_label"] = "月卡";
        member["membership_expires_at"] = "2099-03-07T10:00:00";
        service.on("GET", u"/profile"_s, FakeResponse::json({{"data", member}}));
        // The same member data goes into the profile and the insights summary, so both loads agree
        // on the membership whichever finishes last.
        rig.insights["summary"] = member;
        rig.insights["recharge_orders"] = Json::array({orderJson(37, u"paid"_s, u"membership"_s)});
        rig.serveInsights();
        rig.answerQuery(37, u"paid"_s);
        const QPointer<PaymentOrderDialog> watched(dialog);
        dialog->pollTick();
        QTRY_VERIFY(!rig.dialog<PaymentOrderDialog>());
        QVERIFY(!watched || !watched->isPolling());
        // One query for the pending tick and one for the paid one.
        QCOMPARE(rig.requestsTo(u"/payment/orders/37/query"_s).size(), 2);
        QTRY_COMPARE(shownChild<QLabel>(rig.page, u"hero-badge"_s)->text(), u"会员状态"_s);
        QCOMPARE(rig.h.fixture.state().profileSummary->membershipPlan, u"month"_s);
        // The row's title joins the order type and the amount: 12.0 becomes "会员 ¥12.00".
        QTRY_VERIFY(shownTexts(rig.page, u"record-title"_s).contains(u"会员 ¥12.00"_s));
        QVERIFY(shownTexts(rig.page, u"record-subtitle"_s).join(u"|"_s).contains(u"已支付"_s));
        QVERIFY(!rig.h.messages.join(u"|"_s).contains(u"操作失败"_s));
    }

    void noActiveChannelStopsBeforeAnyOrder()
    {
        PaymentRig rig;
        rig.h.fixture.service().on(
            "GET", u"/payment/channels"_s,
            FakeResponse::json({{"data", {{{"id", 4}, {"name", "停用"}, {"is_active", false}}}}}));
        // Clears channels the state may already hold, so the purchase depends on the answer
        // registered just above, which has no active one.
        rig.h.fixture.state().paymentChannels.clear();
        rig.click(rig.tileButton(u"立即充值"_s));
        QTRY_COMPARE(rig.h.lastMessage(), u"后台暂未启用支付渠道"_s);
        // The purchase stops before the channel dialog, so there is nothing to confirm and no
        // order is sent.
        QVERIFY(!rig.dialog());
        QVERIFY(rig.requestsTo(u"/payment/orders"_s).isEmpty());
    }

    // One row per theme key; the row carries the key's name so a failure tells which theme it was.
    void theChosenChannelTileStandsOutInEveryStyle_data()
    {
        QTest::addColumn<QString>("style");
        for (const char* style : {"pink", "purple", "light", "dark"})
            QTest::newRow(style) << QString::fromLatin1(style);
    }
    void theChosenChannelTileStandsOutInEveryStyle()
    {
        QFETCH(QString, style);
        PaymentRig rig;
        // The theme is applied before the purchase starts, so the channel tiles are created under
        // it.
        AppTheme::forKey(style).applyTo(&rig.h.window);
        restyleTree(&rig.h.window);
        rig.h.fixture.service().on("POST", u"/payment/orders"_s, FakeResponse::json(paymentOrderAnswer(50, u"pending"_s)));
        rig.click(rig.tileButton(u"立即充值"_s));
        QTRY_VERIFY(rig.dialog<CentreDialog>());
        auto* list = rig.dialog<CentreDialog>()->findChild<PaymentChannelList*>();
        QVERIFY(list);
        const QList<QPushButton*> tiles = list->findChildren<QPushButton*>(u"channel-tile"_s);
        // Two tiles for three served channels: the inactive one is left out.
        QCOMPARE(tiles.size(), 2);
        // The border row of a tile, in the middle of its top edge.
        const auto edge = [](QPushButton* tile) {
            // Pending events are handled first, so the grab shows the tile after its change of
            // state. The middle of the edge keeps clear of the corners.
            QCoreApplication::processEvents();
            return tile->grab().toImage().pixelColor(tile->width() / 2, 1);
        };
        const auto far = [](const QColor& a, const QColor& b) {
            // Adds up the differences of the three colour channels. For example (255, 100, 150)
            // against (230, 130, 140) gives 25 + 30 + 10 = 65, just over the limit of 60 used
            // below.
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        // Tile 0 is id 3, which is preselected, and tile 1 is id 2, so the second round is the one
        // that moves the selection.
        for (int chosen = 0; chosen < 2; ++chosen) {
            QWidget* window = tiles[chosen]->window();
            // The press goes to the window at the tile's position and not to the tile itself, so
            // it also proves that nothing covers the tile.
            const QPoint at = tiles[chosen]->mapTo(window, tiles[chosen]->rect().center());
            QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, at);
            QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, at);
            QCOMPARE(list->selected().id, chosen == 0 ? 3 : 2);
            const QColor picked = edge(tiles[chosen]);
            const QColor other = edge(tiles[1 - chosen]);
            QVERIFY2(far(picked, other) > 60, qPrintable(picked.name() + u" vs "_s + other.name()));
            QVERIFY(tiles[chosen]->isChecked());
            // Choosing one tile has to release the other.
            QVERIFY(!tiles[1 - chosen]->isChecked());
        }
    }

    void channelChoiceSubtitlesAndDuplicateIds()
    {
        QList<PaymentChannelOption> list;
        PaymentChannelOption a;
        a.id = 7;
        a.name = u"甲"_s;
        a.paymentMethod = u"alipay"_s;
        a.remark = u"   "_s;
        a.isActive = true;
        a.sortOrder = 1;
        // A copy that keeps id 7 and sort order 1, so the two differ in name and remark only. This
        // sets up the equal ids and the tie in sorting.
        PaymentChannelOption b = a;
        b.name = u"乙"_s;
        b.remark = u"推荐"_s;
        PaymentChannelOption c = a;
        c.id = 8;
        c.name = u"丙"_s;
        c.sortOrder = 0;
        // Sort orders 1, 1 and 0 put 丙 first, followed by 甲 and 乙 in the order given.
        const QList<PaymentChannelOption> sorted = selectablePaymentChannels({a, b, c});
        QCOMPARE(sorted.size(), 3);
        QCOMPARE(sorted[0].name, u"丙"_s);
        QCOMPARE(sorted[1].name, u"甲"_s); // equal sort orders keep the service's order
        CentreRig rig;
        rig.h.show(new QWidget);
        PaymentChannelList picker(sorted);
        QList<QString> subtitles;
        for (QPushButton* tile : picker.findChildren<QPushButton*>(u"channel-tile"_s))
            subtitles << tile->property("subtitle").toString();
        // A remark of spaces counts as none, and the payment method stands in for it. 丙 was copied
        // from 甲 and has the same blank remark; only 乙 shows its own.
        QCOMPARE(subtitles, (QList<QString>{u"alipay"_s, u"alipay"_s, u"推荐"_s}));
        QCOMPARE(picker.selected().name, u"丙"_s);
        // Two channels with one id: choosing either selects the first of them.
        QTest::mouseClick(picker.findChildren<QPushButton*>(u"channel-tile"_s)[2], Qt::LeftButton);
        // The clicked tile is 乙, but the selection is resolved by id 7, and 甲 is the first entry
        // with that id.
        QCOMPARE(picker.selected().name, u"甲"_s);
    }

    void continuePaymentOnlyForPendingOrdersAndOnlyOnce()
    {
        PaymentRig rig;
        // Of the four orders the two pending ones get a button, including the one with id 0; the
        // paid and the failed order get none.
        rig.insights["recharge_orders"] = Json::array(
            {orderJson(41, u"pending"_s), orderJson(42, u"paid"_s), orderJson(43, u"failed"_s), orderJson(0, u"pending"_s)});
        rig.serveInsights();
        runTask(rig.h.fixture.state().hydrateProfileCenter(u"membership"_s));
        QTRY_COMPARE(shownChildren<QPushButton>(rig.page, u"continue-payment"_s).size(), 2);
        // The buttons follow the order of the list: index 0 is order 41, index 1 the order with id
        // 0.
        const QList<QPushButton*> buttons = shownChildren<QPushButton>(rig.page, u"continue-payment"_s);

        // The order without an id does nothing.
        QTest::mouseClick(buttons[1], Qt::LeftButton);
        // There is no event to wait for when nothing should happen, so a short pause gives a wrong
        // request time to appear.
        QTest::qWait(30);
        QVERIFY(rig.requestsTo(u"/payment/orders/0/query"_s).isEmpty());
        QVERIFY(!rig.dialog());

        // A second press while the first one starts is ignored; the query reports the
        // order still pending: its page opens again and the dialog polls it.
        auto gate = std::make_shared<FakeGate>();
        rig.h.fixture.service().on("POST", u"/payment/orders/41/query"_s,
                                   FakeResponse::json(paymentOrderAnswer(41, u"pending"_s)).heldBy(gate));
        // Both clicks land while the query is held at the gate, so the second meets a payment that
        // is still starting.
        QTest::mouseClick(buttons[0], Qt::LeftButton);
        QTest::mouseClick(buttons[0], Qt::LeftButton);
        gate->open();
        QTRY_VERIFY(rig.dialog<PaymentOrderDialog>());
        PaymentOrderDialog* dialog = rig.dialog<PaymentOrderDialog>();
        QCOMPARE(rig.requestsTo(u"/payment/orders/41/query"_s).size(), 1);
        // One opening for two clicks, which shows that the ignored click did not reach the browser
        // either.
        QCOMPARE(rig.opener->opened.size(), 1);
        QVERIFY(dialog->isPolling());
        rig.click(dialog->closeButton());
        QTRY_VERIFY(!rig.dialog());
    }

    // Each row pairs the status the service reports with the message the user should see.
    void continuingAnOrderThatIsNoLongerOpenShowsItsStatus_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("paid") << u"paid"_s << u"订单已支付"_s;
        QTest::newRow("closed") << u"closed"_s << u"订单已关闭"_s;
        QTest::newRow("expired") << u"expired"_s << u"订单已过期"_s;
    }
    void continuingAnOrderThatIsNoLongerOpenShowsItsStatus()
    {
        QFETCH(QString, status);
        QFETCH(QString, message);
        PaymentRig rig;
        rig.insights["recharge_orders"] = Json::array({orderJson(41, u"pending"_s)});
        rig.serveInsights();
        runTask(rig.h.fixture.state().hydrateProfileCenter(u"membership"_s));
        QTRY_COMPARE(shownChildren<QPushButton>(rig.page, u"continue-payment"_s).size(), 1);
        // The service has moved the order on meanwhile.
        rig.insights["recharge_orders"] = Json::array({orderJson(41, status)});
        // The page is not reloaded here, so it still offers the button for an order that is no
        // longer pending. That is the situation under test.
        rig.serveInsights();
        rig.answerQuery(41, status);
        // Counted before the click, so a higher number later proves that the click led to a new
        // load.
        const qsizetype insightsAsked = rig.requestsTo(u"/profile/insights"_s).size();
        rig.click(shownChildren<QPushButton>(rig.page, u"continue-payment"_s)[0]);
        QTRY_VERIFY(rig.h.messages.contains(message));
        // No browser and no dialog; the list reloads and offers nothing to pay.
        QTRY_VERIFY(rig.requestsTo(u"/profile/insights"_s).size() > insightsAsked);
        QVERIFY(rig.opener->opened.isEmpty());
        QVERIFY(!rig.dialog());
        QTRY_VERIFY(shownChildren<QPushButton>(rig.page, u"continue-payment"_s).isEmpty());
    }

    void failedReloadAfterAPaymentIsReported()
    {
        PaymentRig rig;
        PaymentOrderDialog* dialog = rig.buyPackage(paymentOrderAnswer(36, u"pending"_s));
        QVERIFY(dialog);
        // All four reads of the refresh now fail, while the order query itself succeeds.
        rig.h.fixture.service().on("GET", u"/profile/insights"_s, FakeResponse::json({{"message", "忙"}}, 500));
        for (const QString& path : {u"/profile"_s, u"/session"_s, u"/profile/centers"_s})
            rig.h.fixture.service().on("GET", path, FakeResponse::json({{"message", "忙"}}, 500));
        rig.answerQuery(36, u"paid"_s);
        dialog->pollTick();
        // The payment went through, so the dialog closes even though the refresh behind it fails.
        // The failure is reported in a message of its own.
        QTRY_VERIFY(!rig.dialog<PaymentOrderDialog>());
        QTRY_VERIFY(rig.h.messages.join(u"|"_s).contains(u"刷新失败："_s));
    }

    void aPaymentPageTheBrowserCannotOpenIsSaidAndItsAddressOffered()
    {
        PaymentRig rig;
        // The opener still records the URL but reports that it could not be opened.
        rig.opener->answer = false;
        PaymentOrderDialog* dialog = rig.buyPackage(paymentOrderAnswer(37, u"pending"_s));
        QVERIFY(dialog);
        QVERIFY(rig.h.messages.contains(PaymentOrderDialog::pageNotOpenedText));
        auto* address = shownChild<QLabel>(dialog, u"order-pay-url"_s);
        QVERIFY(address);
        QCOMPARE(address->text(), u"https://pay.test/o"_s);
        // Plain text keeps the label from reading characters in the address as markup.
        QCOMPARE(address->textFormat(), Qt::PlainText);
        // Emptied first, so the text found afterwards must come from the copy button.
        QGuiApplication::clipboard()->clear();
        rig.click(shownChild<QPushButton>(dialog, u"order-copy-url"_s));
        QCOMPARE(QGuiApplication::clipboard()->text(), u"https://pay.test/o"_s);
        // The address stays after a poll rebuilt the dialog.
        rig.answerQuery(37, u"pending"_s);
        rig.tick(dialog);
        QVERIFY(shownChild<QLabel>(dialog, u"order-pay-url"_s));

        // "继续支付" that fails again says so; one that works shows no address.
        rig.h.messages.clear();
        rig.click(dialog->continueButton());
        QTRY_VERIFY(rig.h.messages.contains(PaymentOrderDialog::pageNotOpenedText));
        rig.click(dialog->closeButton());
        QTRY_VERIFY(!rig.dialog());
        // From here opening succeeds. The messages are cleared again so an earlier failure cannot
        // be mistaken for one from the new order.
        rig.opener->answer = true;
        rig.h.messages.clear();
        PaymentOrderDialog* opened = rig.buyPackage(paymentOrderAnswer(38, u"pending"_s));
        QVERIFY(opened);
        QVERIFY(!shownChild<QLabel>(opened, u"order-pay-url"_s));
        QVERIFY(!rig.h.messages.contains(PaymentOrderDialog::pageNotOpenedText));
    }

    void closingTheDialogAbortsItsQuery()
    {
        PaymentRig rig;
        PaymentOrderDialog* dialog = rig.buyPackage(paymentOrderAnswer(44, u"pending"_s));
        QVERIFY(dialog);
        auto held = std::make_shared<FakeGate>();
        // The held answer says "paid", which would change the state and close the order if it were
        // applied after the abort.
        rig.h.fixture.service().on("POST", u"/payment/orders/44/query"_s,
                                   FakeResponse::json(paymentOrderAnswer(44, u"paid"_s)).heldBy(held));
        dialog->pollTick();
        // The query has to be out before the dialog is dismissed, or there would be no request to
        // abandon.
        QTRY_COMPARE(rig.requestsTo(u"/payment/orders/44/query"_s).size(), 1);
        const QPointer<PaymentOrderDialog> watched(dialog);
        QVERIFY(rig.h.navigator->handleEscape());
        QTRY_VERIFY(!watched);
        QTRY_COMPARE(rig.h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(rig.h.fixture.service().abandonedRequests()[0].path, u"/payment/orders/44/query"_s);
        // The answer is released only after the dialog is gone, and 50 ms leave it time to do harm
        // if something were still listening.
        held->open();
        QTest::qWait(50);
        // Nothing of the paid answer was applied, and no dialog came back.
        QVERIFY(!rig.h.fixture.state().lastPaymentOrder || rig.h.fixture.state().lastPaymentOrder->status != u"paid");
        QVERIFY(!rig.dialog());
        QCOMPARE(rig.requestsTo(u"/payment/orders/44/query"_s).size(), 1);
    }

    void manualRefreshDuringAPollTickSendsOneQuery()
    {
        PaymentRig rig;
        PaymentOrderDialog* dialog = rig.buyPackage(paymentOrderAnswer(39, u"pending"_s));
        QVERIFY(dialog);
        auto gate = std::make_shared<FakeGate>();
        // "expired" is a final status, so once this answer is applied the poll ends and adds no
        // further query to the count.
        rig.h.fixture.service().on("POST", u"/payment/orders/39/query"_s,
                                   FakeResponse::json(paymentOrderAnswer(39, u"expired"_s)).heldBy(gate));
        dialog->pollTick();
        QTRY_COMPARE(rig.requestsTo(u"/payment/orders/39/query"_s).size(), 1);
        // The user presses "刷新状态" through the window while the tick is out.
        QWidget* window = dialog->window();
        const QPoint at = dialog->refreshButton()->mapTo(window, dialog->refreshButton()->rect().center());
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, at);
        // The pause lets the event loop run between press and release, so the dialog can react to
        // the press before the click is complete.
        QTest::qWait(20);
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, at);
        // A third request for a refresh while the first query is still held; it has to be dropped
        // like the button press.
        dialog->pollTick();
        QTest::qWait(50);
        gate->open();
        QTRY_COMPARE(dialog->statusLabel()->text(), u"状态：已过期"_s);
        // Leaves time for a query that was merely postponed to show up. The tick, the press and
        // the second tick together must have sent exactly one.
        QTest::qWait(50);
        QCOMPARE(rig.requestsTo(u"/payment/orders/39/query"_s).size(), 1);
        QCOMPARE(dialog->statusLabel()->text(), u"状态：已过期"_s);
    }
};

QTEST_MAIN(TestCentrePayments)
#include "test_centre_payments.moc"
