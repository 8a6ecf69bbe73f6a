// The sample service's profile centre, asked over HTTP on loopback as the client asks
// and read with the client's own records: a package bought through each demo channel
// ends paid, failed or expired after a few queries, and the rest of the centre answers.

#include "sample_world.h"

#include "support/task_runner.h"

#include "models/payment.h"
#include "models/profile_center.h"
#include "models/support_conversation.h"
#include "models/support_ticket.h"
#include "services/api_client.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace korvel::sample;
using korvel::testing::newLoopbackHttpClient;
using korvel::testing::runTask;
using namespace Qt::StringLiterals;

namespace {

// Runs the seeded sample service and a real client against each other, and checks payments,
// activities, support and invite codes by what comes back. Requests go through the client to the
// service's base URL, and the "data" member of each answer is parsed into the client's records or
// read as raw JSON. Each test builds its own instance, so orders, points and codes changed in one
// test do not reach the next. Within a test the order of calls matters, because several checks
// compare a later answer with an earlier one.
struct Demo {
    FakeService service;
    SampleWorld world;
    ApiClient client;

    // Members are initialised in declaration order, so the service must stay declared above the
    // client, whose route needs the service's base URL.
    Demo() : client({{u"sample"_s, service.baseUrl()}}, newLoopbackHttpClient())
    {
        seedWorld(service, world);
        client.configureRoutes(false, service.baseUrl());
        client.setAuthToken(world.demo().token);
    }
    Json get(const QString& path) { return runTask(client.getJson(path))["data"]; }
    Json post(const QString& path, const Json& body) { return runTask(client.postJson(path, body))["data"]; }
    ProfileInsights insights() { return ProfileInsights::fromJson(get(u"/profile/insights"_s)); }
};

} // namespace

class TestSampleCentre : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs a channel id with the status its order must have after the third query.
    void eachChannelEndsItsOrderItsOwnWay_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("status");
        QTest::newRow("paid") << 1 << u"paid"_s;
        QTest::newRow("failed") << 2 << u"failed"_s;
        QTest::newRow("expired") << 3 << u"expired"_s;
    }
    void eachChannelEndsItsOrderItsOwnWay()
    {
        QFETCH(int, channel);
        QFETCH(QString, status);
        Demo demo;
        // Read before the order is placed, as the baseline for the points comparison at the end.
        const ProfileInsights before = demo.insights();
        QCOMPARE(before.membershipConfig.rechargePackages.size(), 3);
        const PaymentOrderSnapshot created = PaymentOrderSnapshot::fromJson(demo.post(
            u"/payment/orders"_s, {{"channel_id", channel}, {"amount", 30}, {"order_type", "points"}, {"points_awarded", 3000},
                                   {"recharge_points_awarded", 3000}, {"gift_points_awarded", 300}, {"membership_plan", ""},
                                   {"note", "积分中心充值 进阶积分包"}}));
        QCOMPARE(created.status, u"pending"_s);
        QVERIFY(created.payUrl.startsWith(demo.service.baseUrl()));
        const QString query = u"/payment/orders/%1/query"_s.arg(created.id);
        // Every query counts here: the first two must still answer pending and the third gives the
        // final status. An added or dropped query would shift which answer each check sees.
        QCOMPARE(PaymentOrderSnapshot::fromJson(demo.post(query, Json::object())).status, u"pending"_s);
        QCOMPARE(PaymentOrderSnapshot::fromJson(demo.post(query, Json::object())).status, u"pending"_s);
        QCOMPARE(PaymentOrderSnapshot::fromJson(demo.post(query, Json::object())).status, status);
        const ProfileInsights after = demo.insights();
        // The new order is expected at the head of the list, ahead of the seeded ones.
        QCOMPARE(after.rechargeOrders.first().id, created.id);
        QCOMPARE(after.rechargeOrders.first().status, status);
        // A paid order credits the recharge and the gift together, 3000 + 300 = 3300 points; a
        // failed or expired one leaves the balance as it was.
        QCOMPARE(after.summary.points - before.summary.points, status == u"paid" ? 3300 : 0);
    }

    void centreAnswersReadAsTheClientReadsThem()
    {
        Demo demo;
        const ProfileInsights insights = demo.insights();
        QStringList statuses;
        for (const RechargeOrder& order : insights.rechargeOrders)
            statuses << order.status;
        // The seeded orders must already show these three statuses, as this test buys nothing
        // itself.
        QVERIFY(statuses.contains(u"pending"_s) && statuses.contains(u"paid"_s) && statuses.contains(u"failed"_s));
        QVERIFY(!insights.pointTransactions.isEmpty() && !insights.promotionRecords.isEmpty());
        QCOMPARE(runTask(demo.client.getJson(u"/payment/channels"_s))["data"].size(), 4u);
        QVERIFY(demo.get(u"/profile/centers"_s).contains("creator-lab"));

        const ActivityCenterSnapshot activity = ActivityCenterSnapshot::fromJson(demo.get(u"/activity-center"_s));
        QCOMPARE(activity.campaigns.size(), 1);
        QStringList stages;
        for (const ActivityParticipation& p : activity.participations)
            stages << p.currentStage;
        // The lists are compared whole, so the order of the seeded participations matters as well
        // as their stages.
        QCOMPARE(stages, (QStringList{u"primary_review"_s, u"primary_reward"_s, u"countdown"_s, u"secondary_reward"_s,
                                      u"secondary_failed"_s}));
        const ProfileSummary claimed =
            ProfileSummary::fromJson(demo.post(u"/activity-center/participations/802/claim-primary"_s, Json::object())["summary"]);
        // The claim must add exactly 200 points to the balance read at the start, so nothing that
        // changes points may be put between the two.
        QCOMPARE(claimed.points, insights.summary.points + 200);

        const QList<SupportTicket> tickets = [&] {
            QList<SupportTicket> list;
            for (const Json& t : demo.get(u"/profile/support-tickets"_s))
                list << SupportTicket::fromJson(t);
            return list;
        }();
        // Also guards tickets[0] below, since a failed comparison returns from the test.
        QCOMPARE(tickets.size(), 1);
        const SupportTicket replied =
            SupportTicket::fromJson(demo.post(u"/profile/support-tickets/%1/messages"_s.arg(tickets[0].id), {{"content", "补充"}}));
        QCOMPARE(replied.messages.size(), 4);
    }

    void ownInviteCodeIsStoredOrRefusedWithAReason()
    {
        Demo demo;
        // The whole profile is fetched and later posted back with only the promotion code changed.
        Json profile = demo.get(u"/profile"_s);
        QCOMPARE(profile["promotion_code"].get<std::string>(), "DEMO2024");
        // Works on a copy of the profile, so a refused code never carries over into the next
        // request. Returns the message of the error the post is expected to end in.
        const auto refusal = [&](const char* code) {
            Json body = profile;
            body["promotion_code"] = code;
            return korvel::testing::runTaskError(demo.client.postJson(u"/profile"_s, body)).message();
        };
        QCOMPARE(refusal("FRIEND66"), u"邀请码已被使用"_s);
        // "a!" breaks both rules named in the message: it has two characters where at least four
        // are needed, and "!" is not an allowed character.
        QCOMPARE(refusal("a!"), u"邀请码格式不正确，仅支持字母、数字、-、_，长度 4-20 位。"_s);
        // After both refusals the stored code must still be the seeded one.
        QCOMPARE(demo.get(u"/profile"_s)["promotion_code"].get<std::string>(), "DEMO2024");

        // Nine characters, using both permitted punctuation marks, so it passes the length and
        // character rules.
        profile["promotion_code"] = "MY-CODE_1";
        QCOMPARE(demo.post(u"/profile"_s, profile)["promotion_code"].get<std::string>(), "MY-CODE_1");
        QCOMPARE(demo.get(u"/profile"_s)["promotion_code"].get<std::string>(), "MY-CODE_1");
        // The insights summary must show the new code too, not just the profile.
        QCOMPARE(demo.insights().summary.promotionCode, u"MY-CODE_1"_s);
    }

    // One invite code works wherever the client asks for one: registration's check and
    // the centre's inviter field take it (in any case, with spaces around), and refuse
    // any other.
    void theInviteCodeWorksAtRegistrationAndInTheCentre_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the code") << sampleInviteCode.toString() << true;
        QTest::newRow("lower case, spaced") << u" friend66 "_s << true;
        QTest::newRow("another") << u"KORVEL"_s << false;
        QTest::newRow("empty") << QString() << false;
    }
    void theInviteCodeWorksAtRegistrationAndInTheCentre()
    {
        QFETCH(QString, code);
        QFETCH(bool, accepted);
        Demo demo;
        const Json body{{"invite_code", code.toStdString()}};
        const auto acceptedAt = [&](const QString& path, bool signedIn) {
            // Registration's check is asked without a token, the centre's with the demo's. The
            // token stays set on the client afterwards, so the signed-in call has to come last for
            // the profile read that follows.
            demo.client.setAuthToken(signedIn ? std::optional(demo.world.demo().token) : std::nullopt);
            try {
                runTask(demo.client.postJson(path, body));
                // Reached only if the post did not throw. An ApiError counts as a refusal; an
                // exception of another type is not caught here.
                return true;
            } catch (const ApiError&) {
                return false;
            }
        };
        QCOMPARE(acceptedAt(u"/auth/verify-invite-code"_s, false), accepted);
        QCOMPARE(acceptedAt(u"/profile/promotion"_s, true), accepted);
        // The stored form is compared, not what was typed: " friend66 " must come back as
        // "FRIEND66". After a refusal the inviter field must still be empty.
        QCOMPARE(demo.get(u"/profile"_s)["inviter_invite_code"].get<std::string>(),
                 accepted ? "FRIEND66" : "");
    }

    void staffRepliesArriveAPollAfterTheUsersMessage()
    {
        Demo demo;
        SupportChatWorkspace sent = SupportChatWorkspace::fromJson(
            demo.post(u"/profile/support-chat"_s, {{"content", "你好"}, {"image_url", ""}, {"conversation_id", 0}}));
        // Counted from the answer to the post, as the base for both polls below.
        const qsizetype count = sent.conversation->messages.size();
        // The first poll must bring nothing new; the second, just below, must bring exactly one
        // more message. Another read of the workspace in between could change which poll sees the
        // reply.
        QCOMPARE(SupportChatWorkspace::fromJson(demo.get(u"/profile/support-chat"_s)).conversation->messages.size(), count);
        const SupportChatWorkspace polled = SupportChatWorkspace::fromJson(demo.get(u"/profile/support-chat"_s));
        QCOMPARE(polled.conversation->messages.size(), count + 1);
        QVERIFY(polled.conversation->messages.last().isAdmin());
        // The poll that delivers the staff message must also report the conversation as unread.
        QVERIFY(polled.conversation->hasUnread);
    }
};

QTEST_MAIN(TestSampleCentre)
#include "test_sample_centre.moc"
