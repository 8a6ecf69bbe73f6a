/*
 * Exercises the repository's profile facet against a fake service and a local store: profile
 * reads, settings, rewards, activities and payments. A test registers an answer on its FacetRig,
 * runs the task and then checks both the parsed result and the JSON body that was sent. Reads of
 * the profile, insights and centres report failures through fromFallback, whereas saves, claims,
 * channels and order calls throw ApiError, which failureOf turns into a comparable string. Saving
 * settings also touches the cached session in the store, so those tests look at it after the call,
 * and in the refusal and account-switch cases its state depends on what happened during the
 * request.
 */
#include "repositories/app_repository_profile.h"

#include "facet_rig.h"
#include "support/json_compare.h"

#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// Starts from emptyProfileSummary, the same value the fallback returns, and changes the points and
// name so that a parsed summary can be told from a fallback.
ProfileSummary summaryWithPoints(qint64 points)
{
    ProfileSummary summary = emptyProfileSummary();
    summary.points = points;
    summary.displayName = u"Mira"_s;
    return summary;
}

// Returns the keys in the object's stored order, which lets a comparison check the order of fields
// as well as their presence.
QStringList keysOf(const Json& object)
{
    QStringList keys;
    for (const auto& item : object.items())
        keys.append(QString::fromStdString(item.key()));
    return keys;
}

// Runs the task to its end and returns the ApiError message, or the marker "<no failure>" when it
// succeeds. The task is taken by value and moved into runTask, so it is consumed; its result is
// dropped. Exceptions of another type pass through to the caller.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const ApiError& error) {
        return error.message();
    }
    return u"<no failure>"_s;
}

} // namespace

class TestAppRepositoryProfile : public QObject {
    Q_OBJECT
private slots:
    void profileReadsFallBackAndSayWhen()
    {
        FacetRig rig;
        AppRepositoryProfile& profile = rig.repository->profile();

        rig.service.on("GET", u"/profile"_s, dataAnswer(summaryWithPoints(42).toJson()));
        FetchResult<ProfileSummary> summary = runTask(profile.fetchProfile());
        QVERIFY(!summary.fromFallback);
        QCOMPARE(summary.value.points, 42);

        Json missingCounter = summaryWithPoints(42).toJson();
        // One missing counter makes the whole summary unreadable. The result is the complete empty
        // summary, not the received one with points set to zero, so the name "Mira" is gone too.
        missingCounter.erase("points");
        rig.service.on("GET", u"/profile"_s, dataAnswer(missingCounter));
        summary = runTask(profile.fetchProfile());
        QVERIFY(summary.fromFallback);
        QCOMPARE(summary.value, emptyProfileSummary());

        rig.service.on("GET", u"/profile/insights"_s, FakeResponse::json(Json{{"message", "busy"}}, 502));
        FetchResult<ProfileInsights> insights = runTask(profile.fetchProfileInsights());
        QVERIFY(insights.fromFallback);
        QCOMPARE(insights.value.summary, emptyProfileSummary());
        // The fallback for insights is not blank: its configurations carry working defaults, such
        // as 66 points per invitation and a rebate rate of 0.1, so a screen has figures to show
        // while the service is down.
        QCOMPARE(insights.value.promotionConfig.inviteRewardPoints, 66);
        QCOMPARE(insights.value.promotionConfig.rechargeRebateRate, 0.1);
        QCOMPARE(insights.value.membershipConfig.pointRechargeRatio, 100);
        QCOMPARE(insights.value.membershipConfig.registrationBonusPoints, 100);
        QVERIFY(insights.value.rechargeOrders.isEmpty());

        // Insights accept a partial answer. The membership configuration and the orders are
        // absent, yet this is no fallback, and the invitation reward of 80 replaces the default of
        // 66.
        rig.service.on("GET", u"/profile/insights"_s,
                       dataAnswer(Json{{"summary", summaryWithPoints(5).toJson()},
                                       {"promotion_config", {{"invite_reward_points", 80}}}}));
        insights = runTask(profile.fetchProfileInsights());
        QVERIFY(!insights.fromFallback);
        QCOMPARE(insights.value.summary.points, 5);
        QCOMPARE(insights.value.promotionConfig.inviteRewardPoints, 80);
    }

    void profileCentresKeepTheirOrderAndOneBadCentreEmptiesThem_data()
    {
        QTest::addColumn<Json>("data");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<bool>("fromFallback");

        // "points" comes before "likes", the reverse of alphabetical order, so a parser that
        // sorted the keys would fail the first row.
        const Json points{{"title", "积分"}, {"subtitle", "余额"}};
        // An empty subtitle is accepted, so the row without a title further down fails because of
        // the title and not because of its blank subtitle.
        const Json likes{{"title", "喜欢"}, {"subtitle", ""}};
        QTest::newRow("two centres") << Json{{"points", points}, {"likes", likes}}
                                     << QStringList{"points", "likes"} << false;
        QTest::newRow("no centres") << Json::object() << QStringList{} << false;
        // The first centre is well formed, but the bad second one discards it as well: the
        // expected list is empty, not {"points"}.
        QTest::newRow("a centre that is a list")
            << Json{{"points", points}, {"likes", Json::array()}} << QStringList{} << true;
        QTest::newRow("a centre without its title") << Json{{"points", Json{{"subtitle", ""}}}} << QStringList{}
                                                    << true;
        QTest::newRow("data a list") << Json::array({points}) << QStringList{} << true;
    }

    void profileCentresKeepTheirOrderAndOneBadCentreEmptiesThem()
    {
        QFETCH(Json, data);
        QFETCH(QStringList, keys);
        QFETCH(bool, fromFallback);

        FacetRig rig;
        rig.service.on("GET", u"/profile/centers"_s, dataAnswer(data));
        const auto result = runTask(rig.repository->profile().fetchProfileCenters());
        QStringList read;
        // The object key under which a centre arrives becomes its key member, and the list keeps
        // the order of the answer.
        for (const ProfileCenter& centre : result.value)
            read.append(centre.key);
        QCOMPARE(read, keys);
        QCOMPARE(result.fromFallback, fromFallback);
    }

    // The result is a merge. Five display choices come from what was sent, whatever the service
    // echoes, and the remaining fields come from the answer. The merged value, not the raw answer,
    // must then reach the cached session.
    void savedSettingsKeepTheSentDisplayChoicesAndRewriteTheCachedSession()
    {
        FacetRig rig;
        UserSettings sent;
        sent.appFontColor = u"#112233"_s;
        sent.chatFontColor = u"#445566"_s;
        sent.cardOpacity = 0.8;
        sent.showQuickInput = false;
        sent.novelModeEnabled = true;
        sent.themeMode = u"pink"_s;

        // The echo differs from the sent settings in each field set above, so the comparison can
        // tell which side a value came from. Opacity, for instance, is 0.8 when sent and 0.2 when
        // echoed, and 0.8 must win.
        UserSettings echoed;
        echoed.appFontColor = u"#000000"_s;
        echoed.chatFontColor = u"#ffffff"_s;
        echoed.cardOpacity = 0.2;
        echoed.showQuickInput = true;
        echoed.novelModeEnabled = false;
        echoed.themeMode = u"dark"_s;
        echoed.chatFontSize = 18;
        rig.service.on("POST", u"/profile/settings"_s, dataAnswer(echoed.toJson()));

        const SavedUserSettings saved = runTask(rig.repository->profile().saveUserSettings(sent));
        QVERIFY(!saved.localFailure);
        const UserSettings& result = saved.settings;
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), sent.toJson());

        // Theme mode and font size are not copied over here: the result has "dark" and 18 from the
        // answer, although "pink" was sent.
        UserSettings expected = echoed;
        expected.appFontColor = sent.appFontColor;
        expected.chatFontColor = sent.chatFontColor;
        expected.cardOpacity = sent.cardOpacity;
        expected.showQuickInput = sent.showQuickInput;
        expected.novelModeEnabled = sent.novelModeEnabled;
        QCOMPARE(result, expected);

        // The cached session now carries exactly that result; its user and token stay.
        const auto reopened = rig.reopenedStore();
        const std::optional<Json> cached = reopened->readCachedSession();
        // Ends the test when no session was found; dereferencing an empty optional in the lines
        // below would be undefined.
        QVERIFY(cached);
        KORVEL_COMPARE_JSON((*cached)["settings"], result.toJson());
        KORVEL_COMPARE_JSON((*cached)["current_user"], signedInSession(7)["current_user"]);
        QCOMPARE(reopened->authToken(), u"tok-7"_s);
    }

    // In these situations the answer must not alter the session on the device: there is none to
    // update, it belongs to someone else by then, or the service rejected the change.
    void savedSettingsLeaveTheDeviceAloneWhenNothingFits_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("no cached session") << u"guest"_s;
        QTest::newRow("another account signed in meanwhile") << u"switch"_s;
        QTest::newRow("the save is refused") << u"refused"_s;
    }

    void savedSettingsLeaveTheDeviceAloneWhenNothingFits()
    {
        QFETCH(QString, situation);
        // Guest builds a rig with no account signed in. The other two situations start as account
        // 7.
        FacetRig rig(situation == u"guest"_s ? std::nullopt : std::optional<qint64>(7));
        UserSettings sent;
        sent.themeMode = u"mint"_s;
        const FakeResponse answer = dataAnswer(sent.toJson());
        // The switch happens inside the handler, while the save is waiting for its answer. Writing
        // afterwards without looking at the account again would put account 7's settings into
        // account 8's session.
        if (situation == u"switch"_s)
            rig.service.on("POST", u"/profile/settings"_s, rig.switchingAccount(8, answer));
        else if (situation == u"refused"_s)
            rig.service.on("POST", u"/profile/settings"_s, FakeResponse::json(Json{{"message", "设置无效"}}, 422));
        else
            rig.service.on("POST", u"/profile/settings"_s, answer);
        // Taken after the answer is registered but before the save runs, since the switch takes
        // place during the call.
        const std::optional<Json> before = rig.store->readCachedSession();

        if (situation == u"refused"_s) {
            QCOMPARE(failureOf(rig.repository->profile().saveUserSettings(sent)), u"设置无效"_s);
        } else {
            // Without a cached session, or after a switch, the save still succeeds for the caller
            // and returns the settings; just the local update is left out.
            QCOMPARE(runTask(rig.repository->profile().saveUserSettings(sent)).settings.themeMode, u"mint"_s);
        }
        const std::optional<Json> after = rig.store->readCachedSession();
        // After a switch the session must equal a freshly signed-in account 8, so comparing with
        // the earlier one would be wrong. As a guest both are absent, which leaves the refused
        // save as the case where the contents are compared below.
        if (situation == u"switch"_s)
            KORVEL_COMPARE_JSON(*after, signedInSession(8));
        else
            QCOMPARE(after.has_value(), before.has_value());
        if (after && before && situation != u"switch"_s)
            KORVEL_COMPARE_JSON(*after, *before);
    }

    void profileEditsAndRewards()
    {
        FacetRig rig;
        AppRepositoryProfile& profile = rig.repository->profile();
        ProfileSummary summary = summaryWithPoints(3);
        summary.promotionCode = u"INV1"_s;
        rig.service.on("POST", u"/profile"_s, dataAnswer(summary.toJson()));

        // The flag decides whether the promotion code goes out. With false the key is missing from
        // the body, not sent as an empty string; with true the body is the full summary.
        QCOMPARE(runTask(profile.saveProfile(summary, false)), summary);
        QVERIFY(!rig.service.lastRequest().json().contains("promotion_code"));
        runTask(profile.saveProfile(summary, true));
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), summary.toJson());

        rig.service.on("POST", u"/profile/change-password"_s, FakeResponse::json(Json{{"success", true}}));
        // The order of arguments is new, current, confirmation, which differs from the order in
        // the body. They are all strings, so the compiler won't catch a swap. The spaces around
        // the new password are part of it and must be sent unchanged.
        runTask(profile.changePassword(u" new "_s, u"old"_s, u" new "_s));
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(),
                            Json({{"current_password", "old"}, {"new_password", " new "}, {"confirm_password", " new "}}));

        rig.service.on("POST", u"/profile/redeem-cdk"_s, dataAnswer(Json{{"summary", summaryWithPoints(99).toJson()}}));
        // The code goes out with its spaces, and the updated summary is read from the "summary"
        // member nested inside data.
        QCOMPARE(runTask(profile.redeemCdk(u" CDK-1 "_s)).points, 99);
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), Json({{"code", " CDK-1 "}}));

        // The summary of a reward answer is required.
        rig.service.on("POST", u"/profile/promotion"_s, dataAnswer(Json{{"points", 5}}));
        // Points at the top level don't replace the summary. The request had already gone out when
        // parsing failed, which is why its body can still be checked afterwards.
        QVERIFY(failureOf(profile.createPromotionReward(u"ABC"_s)) != u"<no failure>"_s);
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), Json({{"invite_code", "ABC"}}));

        rig.service.on("POST", u"/activity-center/participations/12/claim-secondary"_s,
                       dataAnswer(Json{{"summary", summaryWithPoints(150).toJson()}}));
        QCOMPARE(runTask(profile.claimActivitySecondaryReward(12)).points, 150);
        // A claim names its participation in the path and still posts a JSON object, though an
        // empty one.
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), Json::object());
        rig.service.on("POST", u"/activity-center/participations/12/claim-primary"_s,
                       FakeResponse::json(Json{{"message", "尚未通过审核"}}, 400));
        QCOMPARE(failureOf(profile.claimActivityPrimaryReward(12)), u"尚未通过审核"_s);
    }

    // Missing, null and blank content all mean that there is no text and give an empty string.
    // Content of the wrong type, or no data object at all, is a failure, marked in the expected
    // column by "<fails>".
    void activityParticipationAndCopy_data()
    {
        QTest::addColumn<Json>("data");
        QTest::addColumn<QString>("expected"); // "<fails>" for a failure

        QTest::newRow("text trimmed") << Json{{"content", "  快来玩 \n"}} << u"快来玩"_s;
        QTest::newRow("content null") << Json{{"content", nullptr}} << QString();
        QTest::newRow("content absent") << Json::object() << QString();
        QTest::newRow("only spaces") << Json{{"content", "   "}} << QString();
        QTest::newRow("content a number") << Json{{"content", 5}} << u"<fails>"_s;
        QTest::newRow("data null") << Json(nullptr) << u"<fails>"_s;
    }

    void activityParticipationAndCopy()
    {
        QFETCH(Json, data);
        QFETCH(QString, expected);

        FacetRig rig;
        AppRepositoryProfile& profile = rig.repository->profile();
        rig.service.on("POST", u"/activity-center/generate-copy"_s, dataAnswer(data));
        if (expected == u"<fails>"_s)
            QVERIFY(failureOf(profile.generateActivityPromotionCopy(2, 3)) != u"<no failure>"_s);
        else
            QCOMPARE(runTask(profile.generateActivityPromotionCopy(2, 3)), expected);
        // Holds for the failing rows too, because the answer is judged after the request has been
        // sent.
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), Json({{"campaign_id", 2}, {"platform_id", 3}}));

        rig.service.on("POST", u"/activity-center/participations"_s,
                       dataAnswer(Json{{"participation", {{"id", 31}, {"platform_name", "小红书"}}}}));
        // The participation is unwrapped from its own member of data. The submitted address keeps
        // its surrounding spaces, unlike the generated copy above, which is trimmed.
        const ActivityParticipation participation =
            runTask(profile.submitActivityParticipation(2, 3, u" https://x.test/p "_s));
        QCOMPARE(participation.id, 31);
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(),
                            Json({{"campaign_id", 2}, {"platform_id", 3}, {"submission_url", " https://x.test/p "}}));
    }

    void paymentOrderDefaults_data()
    {
        QTest::addColumn<QString>("orderType");
        QTest::addColumn<QString>("note");
        QTest::addColumn<std::optional<qint64>>("points");
        QTest::addColumn<std::optional<qint64>>("rechargePoints");
        QTest::addColumn<std::optional<qint64>>("giftPoints");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<Json>("awards"); // points, recharge points, gift points

        const std::optional<qint64> none;
        // Unset amounts are sent as zeros for a membership order.
        QTest::newRow("membership, no points") << u"membership"_s << u"会员在线支付"_s << none << none << none
                                               << u"vip_month"_s << Json::array({0, 0, 0});
        // When just the total is given, it counts as recharged in full: 500 points give 500
        // recharged and 0 as a gift.
        QTest::newRow("points, only points given") << u"points"_s << u"充值"_s << std::optional<qint64>(500) << none
                                                   << none << QString() << Json::array({500, 500, 0});
        // Amounts given explicitly are passed on as they are, so 450 recharged does not fall back
        // to the total of 500.
        QTest::newRow("points with recharge and gift")
            << u"points"_s << u"充值"_s << std::optional<qint64>(500) << std::optional<qint64>(450)
            << std::optional<qint64>(50) << QString() << Json::array({500, 450, 50});
    }

    void paymentOrderDefaults()
    {
        QFETCH(QString, orderType);
        QFETCH(QString, note);
        QFETCH(std::optional<qint64>, points);
        QFETCH(std::optional<qint64>, rechargePoints);
        QFETCH(std::optional<qint64>, giftPoints);
        QFETCH(QString, plan);
        QFETCH(Json, awards);

        FacetRig rig;
        rig.service.on("POST", u"/payment/orders"_s,
                       dataAnswer(Json{{"id", 77}, {"order_no", "P77"}, {"amount", 30}, {"pay_url", "https://pay.test/77"}}));
        // The note comes before the order type here, and both are strings, so a swap would
        // compile. The named members in the braces must follow the order in which the struct
        // declares them.
        const PaymentOrderSnapshot order = runTask(rig.repository->profile().createPaymentOrder(
            4, note, orderType, 30.0,
            {.giftPointsAwarded = giftPoints, .pointsAwarded = points, .rechargePointsAwarded = rechargePoints,
             .membershipPlan = plan}));
        QCOMPARE(order.orderNo, u"P77"_s);
        // The answer has no status, so "pending" is the default that parsing fills in for a new
        // order.
        QCOMPARE(order.status, u"pending"_s);

        const Json sent = rig.service.lastRequest().json();
        QCOMPARE(keysOf(sent), QStringList({"channel_id", "amount", "order_type", "points_awarded",
                                            "recharge_points_awarded", "gift_points_awarded", "membership_plan",
                                            "note"}));
        KORVEL_COMPARE_JSON(sent["channel_id"], Json(4));
        // Checks the number's type: a whole amount such as 30.0 must not be turned into the
        // integer 30 on its way out.
        QVERIFY(sent["amount"].is_number_float());
        KORVEL_COMPARE_JSON(sent["order_type"], Json(orderType.toStdString()));
        KORVEL_COMPARE_JSON(Json::array({sent["points_awarded"], sent["recharge_points_awarded"],
                                         sent["gift_points_awarded"]}),
                            awards);
        // The plan is sent even when it is empty, as in the points rows, where the key is present
        // with an empty string.
        KORVEL_COMPARE_JSON(sent["membership_plan"], Json(plan.toStdString()));
        KORVEL_COMPARE_JSON(sent["note"], Json(note.toStdString()));
    }

    void paymentChannelsAndOrderQuery()
    {
        FacetRig rig;
        AppRepositoryProfile& profile = rig.repository->profile();

        // Null means that there are no channels and is not an error, whereas a single object in
        // place of the list, tried further down, does fail.
        rig.service.on("GET", u"/payment/channels"_s, dataAnswer(nullptr));
        QVERIFY(runTask(profile.fetchPaymentChannels()).isEmpty());
        rig.service.on("GET", u"/payment/channels"_s,
                       dataAnswer(Json::array({Json{{"id", 2}, {"name", "支付宝"}}, Json{{"id", 1}}})));
        // The second channel has no name and is still accepted, and the list keeps the service's
        // order with id 2 first.
        const QList<PaymentChannelOption> channels = runTask(profile.fetchPaymentChannels());
        QCOMPARE(channels.size(), 2);
        QCOMPARE(channels.first().name, u"支付宝"_s);
        rig.service.on("GET", u"/payment/channels"_s, dataAnswer(Json{{"id", 2}}));
        QVERIFY(failureOf(profile.fetchPaymentChannels()) != u"<no failure>"_s);

        // A query answer may be as short as an id and a status; the missing order number and
        // amount don't make it fail.
        rig.service.on("POST", u"/payment/orders/77/query"_s, dataAnswer(Json{{"id", 77}, {"status", "paid"}}));
        QVERIFY(runTask(profile.queryPaymentOrder(77)).isPaid());
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), Json::object());
        rig.service.on("POST", u"/payment/orders/78/query"_s, FakeResponse::json(Json{{"message", "订单不存在"}}, 404));
        QCOMPARE(failureOf(profile.queryPaymentOrder(78)), u"订单不存在"_s);
    }
};

// Builds a main without a GUI application; the generated .moc that follows holds the meta-object
// through which Qt Test finds the slots.
QTEST_GUILESS_MAIN(TestAppRepositoryProfile)
#include "test_app_repository_profile.moc"
