/*
 * Checks how payment and activity records are built from JSON by their fromJson functions: the
 * defaults an empty object gives, the fields a full object fills, and the inputs that raise
 * RecordReadError. The accepting tests parse a literal and compare the resulting fields. The
 * rejecting test is table-driven, each row pairing a JSON value with the reader it goes to. One
 * fixture function feeds both the successful center read and the rows that damage one part of it;
 * it builds a new value on each call, so no test depends on another. QtTest runs a slot ending in
 * _data first, to fill the table for the slot it is named after.
 */
#include "models/payment.h"
#include "utils/api_error.h"

#include <QTest>

#include <functional>

using namespace korvel;

namespace {

// Takes obj by value, so the caller's JSON stays as it was and the edited copy can be used inline
// in a row. An existing value under key is replaced whole, not merged.
Json with(Json obj, const char* key, const Json& value)
{
    obj[key] = value;
    return obj;
}

// The first campaign is complete and the second has only an id, so one read covers both filled
// fields and defaults. Values are picked to differ from fallbacks: countdown_days is 10 in the
// participation, where a missing key would read as 7. The fractional 3600.9 exercises truncation.
Json centerJson()
{
    return Json::parse(R"({
        "campaigns": [
            {"id": 3, "activity_key": "share", "title": "Share", "subtitle": "Post about us",
             "description": "Publish a post", "submission_hint": "Paste the link", "badge_text": "Hot",
             "primary_reward_points": 50, "secondary_reward_points": 100, "countdown_days": 7, "is_active": true,
             "platforms": [{"id": 1, "platform_key": "weibo", "name": "Weibo", "icon_key": "w", "is_active": true},
                           {"id": 2, "name": "Forum"}]},
            {"id": 4}
        ],
        "participations": [
            {"id": 11, "campaign_id": 3, "campaign_title": "Share", "platform_id": 1, "platform_key": "weibo",
             "platform_name": "Weibo", "submission_url": "link", "primary_reward_points": 50,
             "secondary_reward_points": 100, "countdown_days": 10, "primary_review_status": "approved",
             "secondary_review_status": "", "current_stage": "countdown", "current_status_label": "Counting down",
             "failure_reason": "", "can_claim_primary": true, "can_claim_secondary": false,
             "countdown_remaining_seconds": 3600.9, "countdown_completed_days": 2,
             "created_at": "2026-01-02 10:00", "created_at_raw": "2026-01-02T10:00:00"}
        ]})");
}

} // namespace

using Read = std::function<void(const Json&)>;
// Lets QTest store the std::function in its data table, since addColumn and QFETCH handle values
// by metatype.
Q_DECLARE_METATYPE(Read)

class TestPayment : public QObject {
    Q_OBJECT
private slots:
    void emptyOrder()
    {
        const PaymentOrderSnapshot o = PaymentOrderSnapshot::fromJson(Json::object());
        QCOMPARE(o.id, 0);
        QCOMPARE(o.amount, 0.0);
        QCOMPARE(o.status, QStringLiteral("pending"));
        // QString() compares equal to any empty string, so this accepts null and empty text alike.
        for (const QString& text : {o.orderNo, o.note, o.channelCode, o.paymentMethod, o.payUrl})
            QCOMPARE(text, QString());
        QVERIFY(!o.isPaid());
        // Ties the struct's own initial values to the reader's fallbacks: changing one default
        // without the other fails here.
        QCOMPARE(PaymentOrderSnapshot{}, o);
    }

    void fullOrder()
    {
        const PaymentOrderSnapshot o = PaymentOrderSnapshot::fromJson(Json::parse(
            R"({"id": 12, "order_no": "P2026", "order_type": "points", "membership_plan": "",
                "amount": 30, "status": "paid", "note": "n", "channel_code": "alipay", "channel_id": 2,
                "payment_method": "qr", "pay_url": "https:\/\/pay.example.test\/p", "provider_key": "x",
                "upstream_order_no": "U1", "pay_display_mode": "qrcode", "points_awarded": 3000,
                "recharge_points_awarded": 3000, "gift_points_awarded": 0, "paid_at": "2026-01-02",
                "created_at": "2026-01-01", "updated_at": "2026-01-02"})"));
        QCOMPARE(o.id, 12);
        QCOMPARE(o.orderNo, QStringLiteral("P2026"));
        // The JSON holds the integer 30, so this also shows that a whole number is accepted for a
        // floating-point field.
        QCOMPARE(o.amount, 30.0);
        QVERIFY(o.isPaid());
        QCOMPARE(o.channelCode, QStringLiteral("alipay"));
        QCOMPARE(o.paymentMethod, QStringLiteral("qr"));
        // The raw string passes \/ unchanged to the JSON parser, which decodes it to a plain
        // slash.
        QCOMPARE(o.payUrl, QStringLiteral("https://pay.example.test/p"));
        QCOMPARE(o.note, QStringLiteral("n"));
    }

    // Only the exact text "paid" counts as paid: the match is case-sensitive and nothing is
    // trimmed.
    void paidStatus_data()
    {
        QTest::addColumn<Json>("status");
        QTest::addColumn<bool>("paid");
        QTest::newRow("paid") << Json("paid") << true;
        QTest::newRow("capitals") << Json("PAID") << false;
        QTest::newRow("blank around") << Json(" paid") << false;
        QTest::newRow("closed") << Json("closed") << false;
        QTest::newRow("unknown kept") << Json("refunding") << false;
        // Json() is null, which reads like a missing key and gives "pending".
        QTest::newRow("null reads pending") << Json() << false;
    }
    void paidStatus()
    {
        QFETCH(Json, status);
        QFETCH(bool, paid);
        const PaymentOrderSnapshot o = PaymentOrderSnapshot::fromJson(Json{{"status", status}});
        QCOMPARE(o.isPaid(), paid);
        // Text must come through verbatim, even an unknown status such as "refunding"; only the
        // null row expects the fallback.
        QCOMPARE(o.status, status.is_string() ? QString::fromStdString(status.get<std::string>())
                                              : QStringLiteral("pending"));
    }

    void channels()
    {
        const PaymentChannelOption c = PaymentChannelOption::fromJson(Json::parse(
            R"({"id": 2, "name": "Alipay", "channel_code": "alipay", "provider_key": "p", "payment_method": "qr",
                "gateway_url": "g", "sort_order": -1.5, "is_active": true, "remark": "fast"})"));
        QCOMPARE(c.id, 2);
        QCOMPARE(c.name, QStringLiteral("Alipay"));
        QCOMPARE(c.paymentMethod, QStringLiteral("qr"));
        // -1.5 is truncated toward zero, giving -1; rounding down would give -2.
        QCOMPARE(c.sortOrder, -1);
        QVERIFY(c.isActive);
        QCOMPARE(c.remark, QStringLiteral("fast"));

        const PaymentChannelOption bare = PaymentChannelOption::fromJson(Json::parse(R"({"id": 5})"));
        // A channel without is_active reads as inactive, so the flag has to be sent for a channel
        // to count as active.
        QVERIFY(!bare.isActive);
        QCOMPARE(bare.sortOrder, 0);
        QCOMPARE(bare.name, QString());
    }

    void emptyParticipation()
    {
        const ActivityParticipation p = ActivityParticipation::fromJson(Json::object());
        QCOMPARE(p.countdownDays, 7);
        // countdownDays is left out of this zero check because its default is 7.
        QCOMPARE(p.id + p.primaryRewardPoints + p.secondaryRewardPoints + p.countdownRemainingSeconds
                     + p.countdownCompletedDays,
                 0);
        QVERIFY(!p.canClaimPrimary && !p.canClaimSecondary);
        for (const QString& text : {p.campaignTitle, p.platformName, p.submissionUrl, p.primaryReviewStatus,
                                    p.secondaryReviewStatus, p.currentStage, p.currentStatusLabel, p.failureReason,
                                    p.createdAt})
            QCOMPARE(text, QString());
        QCOMPARE(ActivityParticipation{}, p);
    }

    void activityCenter()
    {
        const ActivityCenterSnapshot s = ActivityCenterSnapshot::fromJson(centerJson());
        QCOMPARE(s.campaigns.size(), 2);
        const ActivityCampaign& c = s.campaigns[0];
        QCOMPARE(c.id, 3);
        QCOMPARE(c.title, QStringLiteral("Share"));
        QCOMPARE(c.subtitle, QStringLiteral("Post about us"));
        QCOMPARE(c.description, QStringLiteral("Publish a post"));
        QCOMPARE(c.submissionHint, QStringLiteral("Paste the link"));
        QCOMPARE(c.platforms.size(), 2);
        QCOMPARE(c.platforms[0].id, 1);
        QCOMPARE(c.platforms[0].name, QStringLiteral("Weibo"));
        // This platform has no platform_key, icon_key or is_active, so their absence must not fail
        // the read.
        QCOMPARE(c.platforms[1].name, QStringLiteral("Forum"));
        // A campaign read from {"id": 4} must equal a default one with just the id set, which
        // covers the remaining defaults in one comparison.
        ActivityCampaign bare;
        bare.id = 4;
        QCOMPARE(s.campaigns[1], bare);

        QCOMPARE(s.participations.size(), 1);
        const ActivityParticipation& p = s.participations[0];
        QCOMPARE(p.id, 11);
        QCOMPARE(p.campaignTitle, QStringLiteral("Share"));
        QCOMPARE(p.platformName, QStringLiteral("Weibo"));
        QCOMPARE(p.submissionUrl, QStringLiteral("link"));
        QCOMPARE(p.countdownDays, 10);
        QCOMPARE(p.primaryRewardPoints, 50);
        QCOMPARE(p.secondaryRewardPoints, 100);
        QCOMPARE(p.primaryReviewStatus, QStringLiteral("approved"));
        QCOMPARE(p.currentStage, QStringLiteral("countdown"));
        QCOMPARE(p.currentStatusLabel, QStringLiteral("Counting down"));
        QVERIFY(p.canClaimPrimary);
        QVERIFY(!p.canClaimSecondary);
        // 3600.9 loses its fraction and reads as 3600.
        QCOMPARE(p.countdownRemainingSeconds, 3600);
        QCOMPARE(p.countdownCompletedDays, 2);
        QCOMPARE(p.createdAt, QStringLiteral("2026-01-02 10:00"));

        // Both lists may be missing; the result is then the same as a default-constructed
        // snapshot.
        QCOMPARE(ActivityCenterSnapshot::fromJson(Json::object()), ActivityCenterSnapshot{});
    }

    // A missing key falls back to a default, but a present value of the wrong type must throw.
    // Each row breaks one such rule.
    void rejected_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<Read>("read");
        // Declared as Read, not auto, because the type streamed into a row must match the column's
        // type, and a bare lambda has a type of its own.
        const Read order = [](const Json& j) { PaymentOrderSnapshot::fromJson(j); };
        const Read channel = [](const Json& j) { PaymentChannelOption::fromJson(j); };
        const Read participation = [](const Json& j) { ActivityParticipation::fromJson(j); };
        const Read center = [](const Json& j) { ActivityCenterSnapshot::fromJson(j); };

        QTest::newRow("order paid_at number") << Json{{"paid_at", 1700000000}} << order;
        QTest::newRow("order amount text") << Json{{"amount", "30"}} << order;
        QTest::newRow("order status number") << Json{{"status", 1}} << order;
        // The type is checked here although fullOrder does not compare this value.
        QTest::newRow("order points_awarded text") << Json{{"points_awarded", "10"}} << order;
        QTest::newRow("order not an object") << Json::array() << order;
        QTest::newRow("channel is_active text") << Json{{"is_active", "true"}} << channel;
        QTest::newRow("channel gateway_url number") << Json{{"gateway_url", 1}} << channel;
        QTest::newRow("channel id text") << Json{{"id", "2"}} << channel;
        QTest::newRow("participation created_at_raw number") << Json{{"created_at_raw", 1}} << participation;
        QTest::newRow("participation campaign_id text") << Json{{"campaign_id", "3"}} << participation;
        // Numbers are not converted to bool, so 1 is refused where true is expected.
        QTest::newRow("participation can_claim_primary number") << Json{{"can_claim_primary", 1}} << participation;

        // Appends a string after two valid platforms: a single bad item deep in the tree fails the
        // whole snapshot instead of being skipped.
        Json stringPlatform = centerJson();
        stringPlatform["campaigns"][0]["platforms"].push_back("weibo");
        QTest::newRow("platform item is a string") << stringPlatform << center;
        QTest::newRow("platform is_active text") << with(centerJson(), "campaigns",
            Json::parse(R"([{"platforms": [{"is_active": "yes"}]}])")) << center;
        QTest::newRow("campaign badge_text number") << with(centerJson(), "campaigns",
            Json::parse(R"([{"badge_text": 1}])")) << center;
        QTest::newRow("campaign countdown_days text") << with(centerJson(), "campaigns",
            Json::parse(R"([{"countdown_days": "7"}])")) << center;
        // The first participation is fine and the second is not, so the reader must go past the
        // first item and must not return a partial list.
        QTest::newRow("one bad participation") << with(centerJson(), "participations",
            Json::parse(R"([{"id": 1}, {"countdown_days": "7"}])")) << center;
        // An empty object is not taken as an empty list, unlike a missing key, which is.
        QTest::newRow("participations not an array") << with(centerJson(), "participations", Json::object()) << center;
    }
    void rejected()
    {
        QFETCH(Json, json);
        QFETCH(Read, read);
        // Passes only if a RecordReadError is thrown; a normal return or an unrelated exception
        // type fails the row.
        QVERIFY_THROWS_EXCEPTION(RecordReadError, read(json));
    }
};

// Runs the tests with a core application and no GUI. The .moc include after it is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestPayment)
#include "test_payment.moc"
