/*
 * Checks how profile JSON becomes typed records: defaults, number conversion, key order and the
 * inputs that raise RecordReadError. One fixture holds a complete insights document; the tests
 * compare its parsed fields or make damaged copies of it. The editing helpers work on copies, so
 * rows cannot affect each other. The rejecting test reads the intact fixture before each row, so a
 * throw from an insights row can be put down to that row's change. Two tables drive the plan
 * arithmetic and the rejections, each filled by a _data slot that QtTest runs before its partner.
 */
#include "models/profile_center.h"
#include "utils/api_error.h"

#include <QTest>

#include <functional>
#include <limits>

using namespace korvel;

namespace {

// Works on its own copy of obj and adds key or replaces its whole value, so one base document can
// serve many rows.
Json with(Json obj, const char* key, const Json& value)
{
    obj[key] = value;
    return obj;
}

// Works on a copy too. Erasing a key the object lacks does nothing, so a misspelt key would return
// the document unchanged.
Json without(Json obj, const char* key)
{
    obj.erase(key);
    return obj;
}

// A small summary that the reader accepts. It is shared by the fixture and the expected values,
// and the "bad summary" row shows that points cannot be left out.
Json summaryJson()
{
    return Json::parse(R"({"points": 5, "total_likes": 1, "recharge_balance": 2.5})");
}

// Lists pair a full entry with a sparse one to cover both values and defaults. The keys p30, p10
// and yearly, monthly are deliberately in reverse alphabetical order, so sorting them would be
// noticed. The yearly plan gives months and the monthly one gives days, which takes both routes to
// a plan's length. Config numbers differ from the fallbacks, for example 88 invite points against
// a default of 66.
Json insightsJson()
{
    Json j = Json::parse(R"({
        "recharge_orders": [
            {"id": 1, "amount": 30, "points_awarded": 3000, "recharge_points_awarded": 2800, "gift_points_awarded": 200,
             "order_type": "points", "points_bucket": "recharge", "membership_plan": "", "status": "paid",
             "note": "first", "created_at": "01-02 10:00", "created_at_raw": "2026-01-02T10:00:00"},
            {"id": 2, "amount": 19.9, "points_awarded": 500, "status": "pending", "note": "",
             "created_at": "01-03 09:00"}
        ],
        "promotion_records": [
            {"id": 7, "invited_user": "Ren", "invite_code": "ABC", "reward_points": 66, "reward_balance": 0,
             "reward_type": "recharge_rebate", "note": "rebate", "created_at": "01-04", "created_at_raw": "2026-01-04"}
        ],
        "point_transactions": [
            {"id": 9, "source_type": "cdk", "source_id": 3, "points_delta": -20, "balance_after": 80,
             "note": "code", "created_at": "01-05", "created_at_raw": "2026-01-05"},
            {"id": 10}
        ],
        "promotion_config": {"invite_reward_points": 88, "recharge_rebate_rate": 0.2, "description": "d",
                             "activity_copy_prompt": "p"},
        "membership_config": {"point_recharge_ratio": 120, "registration_bonus_points": 50,
            "recharge_packages": {"p30": {"label": "Small", "amount": 30, "points": 3000, "gift_points": 100},
                                  "p10": {"enabled": false}},
            "plans": {"yearly": {"label": "Year", "months": 12, "price": 198},
                      "monthly": {"label": "Month", "days": 31, "instant_points": 50, "daily_points": 5}}}
    })");
    // Reuses summaryJson so that insightsRead can compare the nested summary with one read
    // directly from the same source.
    j["summary"] = summaryJson();
    return j;
}

} // namespace

using Read = std::function<void(const Json&)>;
// Needed for a std::function to travel through QTest's table by addColumn and QFETCH.
Q_DECLARE_METATYPE(Read)

class TestProfileCenter : public QObject {
    Q_OBJECT
private slots:
    void centres()
    {
        const ProfileCenter c = ProfileCenter::fromJson(QStringLiteral("points"), Json::parse(
            R"({"title": "Points", "subtitle": "Your balance", "items": [{"label": "Total", "value": "120"},
                {"label": "Gift", "value": ""}]})"));
        // The key comes from the argument, as the JSON holds none.
        QCOMPARE(c.key, QStringLiteral("points"));
        QCOMPARE(c.title, QStringLiteral("Points"));
        QCOMPARE(c.subtitle, QStringLiteral("Your balance"));
        QCOMPARE(c.items, QList<ProfileCenterEntry>({{QStringLiteral("Total"), QStringLiteral("120")},
                                                     {QStringLiteral("Gift"), QString()}}));

        // items may be missing and title and subtitle may be empty, but those two keys must exist:
        // the rejected rows include a centre without subtitle.
        const ProfileCenter bare = ProfileCenter::fromJson(QStringLiteral("custom"),
                                                           Json::parse(R"({"title": "", "subtitle": ""})"));
        QCOMPARE(bare.key, QStringLiteral("custom"));
        QVERIFY(bare.items.isEmpty());
    }

    // The length is days when given, otherwise months times 30, with one month assumed when
    // neither is present. Expected values are wrapped in qint64 because a plain int would not
    // match the column type.
    void plans_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<qint64>("days");
        QTest::addColumn<qint64>("instantPoints");
        QTest::newRow("empty") << Json::object() << qint64(30) << qint64(0);
        QTest::newRow("months 3") << Json{{"months", 3}} << qint64(90) << qint64(0);
        QTest::newRow("days win over months") << Json{{"months", 3}, {"days", 10}} << qint64(10) << qint64(0);
        // Zero is a given value, not a missing one, so it does not fall back to 30.
        QTest::newRow("days 0 accepted") << Json{{"days", 0}} << qint64(0) << qint64(0);
        // Null counts as missing, so months decides: 2 * 30 = 60.
        QTest::newRow("null days falls back") << Json{{"days", nullptr}, {"months", 2}} << qint64(60) << qint64(0);
        // The fraction is dropped before multiplying: 2.9 becomes 2, then 2 * 30 = 60. Multiplying
        // first would give 87.
        QTest::newRow("months truncated") << Json{{"months", 2.9}} << qint64(60) << qint64(0);
        QTest::newRow("days truncated") << Json{{"days", 7.9}} << qint64(7) << qint64(0);
        QTest::newRow("monthly points") << Json{{"monthly_points", 200}} << qint64(30) << qint64(200);
        // monthly_points is only a fallback for instant_points: here 50 wins over 200, while the
        // row above uses 200 for lack of the other.
        QTest::newRow("instant points win") << Json{{"monthly_points", 200}, {"instant_points", 50}} << qint64(30) << qint64(50);
        // Half the qint64 maximum times 30 does not fit in 64 bits, so the result must stop at the
        // maximum instead of wrapping round.
        QTest::newRow("months beyond range saturate")
            << Json{{"months", std::numeric_limits<qint64>::max() / 2}} << std::numeric_limits<qint64>::max() << qint64(0);
    }
    void plans()
    {
        QFETCH(Json, json);
        QFETCH(qint64, days);
        QFETCH(qint64, instantPoints);
        const MembershipPlan p = MembershipPlan::fromJson(json);
        QCOMPARE(p.days, days);
        QCOMPARE(p.instantPoints, instantPoints);
    }

    void planAndPackageDefaults()
    {
        const MembershipPlan p = MembershipPlan::fromJson(Json::object());
        QCOMPARE(p.label, QStringLiteral("会员"));
        QCOMPARE(p.price, 0.0);
        QCOMPARE(p.dailyPoints, 0);
        QVERIFY(p.enabled);
        // The reader's fallbacks must match the struct's initial values; this fails if only one
        // side is changed.
        QCOMPARE(MembershipPlan{}, p);

        const RechargePackage k = RechargePackage::fromJson(Json::object());
        QCOMPARE(k.label, QStringLiteral("积分包"));
        QCOMPARE(k.amount, 0.0);
        QCOMPARE(k.points + k.giftPoints, 0);
        QVERIFY(k.enabled);
        QCOMPARE(RechargePackage{}, k);

        // Starts from an id, not an empty object, because a transaction without one is rejected.
        const PointTransaction t = PointTransaction::fromJson(Json{{"id", 1}});
        QCOMPARE(t.sourceType, QStringLiteral("manual"));
        QCOMPARE(t.pointsDelta, 0);
        // The joined text is empty only if all three parts are.
        QCOMPARE(t.note + t.createdAt + t.createdAtRaw, QString());
    }

    void insightsRead()
    {
        const ProfileInsights i = ProfileInsights::fromJson(insightsJson());
        // The nested summary must give the same result as reading that object by itself.
        QCOMPARE(i.summary, ProfileSummary::fromJson(summaryJson()));

        QCOMPARE(i.rechargeOrders.size(), 2);
        const RechargeOrder& o = i.rechargeOrders[0];
        QCOMPARE(o.id, 1);
        QCOMPARE(o.amount, 30.0);
        QCOMPARE(o.pointsAwarded, 3000);
        QCOMPARE(o.rechargePointsAwarded, 2800);
        QCOMPARE(o.giftPointsAwarded, 200);
        QCOMPARE(o.status, QStringLiteral("paid"));
        QCOMPARE(o.note, QStringLiteral("first"));
        QCOMPARE(o.createdAt, QStringLiteral("01-02 10:00"));
        QCOMPARE(o.createdAtRaw, QStringLiteral("2026-01-02T10:00:00"));
        const RechargeOrder& second = i.rechargeOrders[1];
        QCOMPARE(second.id, 2);
        QCOMPARE(second.orderType, QStringLiteral("points"));
        // The order has points_awarded 500 but no recharge_points_awarded; the missing part reads
        // as 0 and is not worked out from the total.
        QCOMPARE(second.rechargePointsAwarded, 0);
        QCOMPARE(second.createdAtRaw, QString());

        QCOMPARE(i.promotionRecords.size(), 1);
        const PromotionRecord& r = i.promotionRecords[0];
        QCOMPARE(r.invitedUser, QStringLiteral("Ren"));
        QCOMPARE(r.inviteCode, QStringLiteral("ABC"));
        QCOMPARE(r.rewardPoints, 66);
        QCOMPARE(r.rewardBalance, 0.0);
        QCOMPARE(r.rewardType, QStringLiteral("recharge_rebate"));
        QCOMPARE(r.note, QStringLiteral("rebate"));
        QCOMPARE(r.createdAtRaw, QStringLiteral("2026-01-04"));

        QCOMPARE(i.pointTransactions.size(), 2);
        QCOMPARE(i.pointTransactions[0].sourceType, QStringLiteral("cdk"));
        // Deltas are signed: a deduction keeps its minus sign.
        QCOMPARE(i.pointTransactions[0].pointsDelta, -20);
        QCOMPARE(i.pointTransactions[0].note, QStringLiteral("code"));
        // The second transaction holds only an id, so its source falls back to "manual".
        QCOMPARE(i.pointTransactions[1].sourceType, QStringLiteral("manual"));

        QCOMPARE(i.promotionConfig.inviteRewardPoints, 88);
        QCOMPARE(i.promotionConfig.rechargeRebateRate, 0.2);
        QCOMPARE(i.promotionConfig.description, QStringLiteral("d"));
        QCOMPARE(i.promotionConfig.activityCopyPrompt, QStringLiteral("p"));

        const MembershipConfig& m = i.membershipConfig;
        QCOMPARE(m.pointRechargeRatio, 120);
        QCOMPARE(m.registrationBonusPoints, 50);
        // The service's key order, not a sorted one.
        QCOMPARE(m.rechargePackages.size(), 2);
        QCOMPARE(m.rechargePackages[0].first, QStringLiteral("p30"));
        QCOMPARE(m.rechargePackages[0].second.label, QStringLiteral("Small"));
        QCOMPARE(m.rechargePackages[0].second.giftPoints, 100);
        QCOMPARE(m.rechargePackages[1].first, QStringLiteral("p10"));
        // A disabled package stays in the list with its flag cleared, so code that shows packages
        // has to check enabled itself.
        QVERIFY(!m.rechargePackages[1].second.enabled);
        QCOMPARE(m.plans.size(), 2);
        QCOMPARE(m.plans[0].first, QStringLiteral("yearly"));
        // 12 months * 30 = 360 days; a year is not treated as 365.
        QCOMPARE(m.plans[0].second.days, 360);
        QCOMPARE(m.plans[0].second.price, 198.0);
        QCOMPARE(m.plans[1].first, QStringLiteral("monthly"));
        // The explicit 31 is kept, with no rounding to a 30-day month.
        QCOMPARE(m.plans[1].second.days, 31);
        QCOMPARE(m.plans[1].second.instantPoints, 50);
        QCOMPARE(m.plans[1].second.dailyPoints, 5);
    }

    void insightsDefaults()
    {
        // The summary is the one part that must be present; lists and both configs may be missing.
        const ProfileInsights i = ProfileInsights::fromJson(Json{{"summary", summaryJson()}});
        QVERIFY(i.rechargeOrders.isEmpty() && i.promotionRecords.isEmpty() && i.pointTransactions.isEmpty());
        QCOMPARE(i.promotionConfig.inviteRewardPoints, 66);
        QCOMPARE(i.promotionConfig.rechargeRebateRate, 0.1);
        QCOMPARE(i.promotionConfig.description, QString());
        QCOMPARE(i.membershipConfig.pointRechargeRatio, 100);
        QCOMPARE(i.membershipConfig.registrationBonusPoints, 100);
        QVERIFY(i.membershipConfig.plans.isEmpty() && i.membershipConfig.rechargePackages.isEmpty());
        // A null config means the same as a missing one. A null summary, by contrast, is refused
        // in rejected_data.
        QCOMPARE(ProfileInsights::fromJson(Json{{"summary", summaryJson()}, {"promotion_config", nullptr},
                                                {"membership_config", nullptr}}),
                 i);

        // The fallback of a failed fetch: the empty summary and the same defaults.
        ProfileInsights fallback;
        QCOMPARE(fallback.summary, emptyProfileSummary());
        // With the summaries made equal, the next comparison tests only the other defaults: a
        // default-constructed value must match what the reader gives when those keys are missing.
        fallback.summary = i.summary;
        QCOMPARE(fallback, i);
    }

    // Rows cover wrong types, missing required keys and wrong containers, with a separate reader
    // for plans, centres and whole insights.
    void rejected_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<Read>("read");
        const Read insights = [](const Json& j) { ProfileInsights::fromJson(j); };
        const Read plan = [](const Json& j) { MembershipPlan::fromJson(j); };
        const Read centre = [](const Json& j) { ProfileCenter::fromJson(QStringLiteral("k"), j); };
        const Json full = insightsJson();
        // Edits one key of one list item in a copy of full. A discarded value means "erase the
        // key"; null cannot serve as that marker because null is itself a tested value, as in the
        // "order null amount" row. The captured references are used only while this function runs.
        auto changed = [&](const char* list, int index, const char* key, const Json& value) {
            Json j = full;
            if (value.is_discarded())
                j[list][index].erase(key);
            else
                j[list][index][key] = value;
            return j;
        };
        const Json gone(Json::value_t::discarded);

        // months is type-checked even though days would decide the result, so a bad unused value
        // still fails. The next row shows the same for monthly_points beside instant_points.
        QTest::newRow("plan months text with days") << Json{{"months", "3"}, {"days", 10}} << plan;
        QTest::newRow("plan monthly_points text with instant") << Json{{"monthly_points", "x"}, {"instant_points", 5}} << plan;
        QTest::newRow("plan price text") << Json{{"price", "9"}} << plan;
        QTest::newRow("plan label number") << Json{{"label", 1}} << plan;
        QTest::newRow("plan enabled text") << Json{{"enabled", "true"}} << plan;

        QTest::newRow("centre without subtitle") << Json{{"title", "t"}} << centre;
        QTest::newRow("centre title number") << Json{{"title", 1}, {"subtitle", "s"}} << centre;
        // Every centre line needs its value key, although the value may be empty text, as the
        // "Gift" line in centres shows.
        QTest::newRow("centre line without value") << Json::parse(R"({"title": "t", "subtitle": "s", "items": [{"label": "a"}]})") << centre;
        QTest::newRow("centre items object") << Json::parse(R"({"title": "t", "subtitle": "s", "items": {}})") << centre;

        QTest::newRow("no summary") << without(full, "summary") << insights;
        QTest::newRow("null summary") << with(full, "summary", nullptr) << insights;
        QTest::newRow("summary array") << with(full, "summary", Json::array()) << insights;
        QTest::newRow("bad summary") << with(full, "summary", without(summaryJson(), "points")) << insights;
        QTest::newRow("ledger line without id") << changed("point_transactions", 1, "id", gone) << insights;
        // Record ids must be JSON integers: 7.0 is refused despite being whole. Plan lengths are
        // looser, since days 7.9 is truncated to 7.
        QTest::newRow("ledger id 7.0") << changed("point_transactions", 1, "id", 7.0) << insights;
        QTest::newRow("ledger balance_after text") << changed("point_transactions", 0, "balance_after", "80") << insights;
        QTest::newRow("ledger source_id text") << changed("point_transactions", 0, "source_id", "3") << insights;
        QTest::newRow("ledger points_delta text") << changed("point_transactions", 0, "points_delta", "-20") << insights;
        // Promotion records are strict about missing keys: reward_balance, note, id and created_at
        // each have a row that removes them.
        QTest::newRow("record without reward_balance") << changed("promotion_records", 0, "reward_balance", gone) << insights;
        QTest::newRow("record reward_points 66.0") << changed("promotion_records", 0, "reward_points", 66.0) << insights;
        QTest::newRow("record without note") << changed("promotion_records", 0, "note", gone) << insights;
        QTest::newRow("record without id") << changed("promotion_records", 0, "id", gone) << insights;
        QTest::newRow("record without created_at") << changed("promotion_records", 0, "created_at", gone) << insights;
        // Null is not read as 0 here: an order must carry a real amount.
        QTest::newRow("order null amount") << changed("recharge_orders", 1, "amount", nullptr) << insights;
        QTest::newRow("order points_awarded real") << changed("recharge_orders", 0, "points_awarded", 1.5) << insights;
        QTest::newRow("order without status") << changed("recharge_orders", 1, "status", gone) << insights;
        QTest::newRow("order membership_plan number") << changed("recharge_orders", 0, "membership_plan", 1) << insights;
        QTest::newRow("order points_bucket number") << changed("recharge_orders", 0, "points_bucket", 1) << insights;
        QTest::newRow("order id text") << changed("recharge_orders", 0, "id", "1") << insights;
        QTest::newRow("orders not an array") << with(full, "recharge_orders", Json::object()) << insights;

        // Adds a third plan whose value is 5 beside two valid ones; the read must fail as a whole,
        // not leave the bad entry out.
        Json plansValue = full;
        plansValue["membership_config"]["plans"]["broken"] = 5;
        QTest::newRow("plans with a non-object value") << plansValue << insights;
        Json packagesArray = full;
        // An empty array is not accepted in place of an empty object, even though neither holds a
        // package.
        packagesArray["membership_config"]["recharge_packages"] = Json::array();
        QTest::newRow("packages array") << packagesArray << insights;
        // The monthly plan already has days 31, so this shows that the check on an unused months
        // value also applies inside the catalogue.
        Json badPlan = full;
        badPlan["membership_config"]["plans"]["monthly"]["months"] = "1";
        QTest::newRow("plan months text in catalogue") << badPlan << insights;
        QTest::newRow("promotion_config array") << with(full, "promotion_config", Json::array()) << insights;
        Json badRate = full;
        badRate["promotion_config"]["recharge_rebate_rate"] = "0.1";
        QTest::newRow("rebate rate text") << badRate << insights;
    }
    void rejected()
    {
        QFETCH(Json, json);
        QFETCH(Read, read);
        // Runs once per row, and an exception here fails that row before its own input is tried.
        // The result is dropped, since only the absence of a throw matters.
        ProfileInsights::fromJson(insightsJson()); // the unchanged fixture reads
        QVERIFY_THROWS_EXCEPTION(RecordReadError, read(json));
    }
};

// No GUI is started for these tests. The .moc include has to follow the class, because the
// generated code refers to its definition.
QTEST_GUILESS_MAIN(TestProfileCenter)
#include "test_profile_center.moc"
