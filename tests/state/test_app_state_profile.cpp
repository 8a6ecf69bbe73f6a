/*
 * Checks how the app state loads, edits, saves and refreshes the profile, activity and support
 * data of a signed-in user, using a fake HTTP service. Most tests place a profile in the state
 * directly, register routes, run one task and then compare fields, loading flags, the profile
 * revision and the notification count. Two kinds of load are kept apart: insights and overview
 * reads swallow failures and keep the old data, while an activity load, a claim or a save reports
 * its error. Registering a path again replaces its earlier answer, so the order of setup calls
 * matters.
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

const QString insightsPath = QStringLiteral("/profile/insights");
const QString activityPath = QStringLiteral("/activity-center");

// Campaign 3 is fixed and only the participation id varies. Tests read that id back to tell
// whether the stored activity centre came from this answer.
Json activityAnswer(qint64 participationId)
{
    return Json{{"data",
                 {{"campaigns", Json::array({{{"id", 3}, {"title", "推广季"}, {"platforms", Json::array()}}})},
                  {"participations", Json::array({{{"id", participationId}, {"campaign_title", "推广季"}}})}}}};
}

// Here the profile is nested under "data" and "summary", the shape of a claim answer. The GET
// /profile answer puts the same object directly under "data", so the two are not interchangeable.
Json summaryAnswer(const QString& name, qint64 points)
{
    return Json{{"data", {{"summary", StateFixture::profileJson(name, points)}}}};
}

// One id feeds the conversation, the character and the message: 2 gives conversation 2, character
// 2 and message "m2". All timestamps are equal, so between two such chats the pin is what can
// decide the order.
Json recentChatJson(qint64 id, bool pinned)
{
    return Json{{"conversation_id", id},
                {"character", StateFixture::characterJson(id, QStringLiteral("角色%1").arg(id))},
                {"title", "对话" + std::to_string(id)},
                {"last_message",
                 {{"id", "m" + std::to_string(id)},
                  {"character_id", id},
                  {"role", "assistant"},
                  {"content", "在呢"},
                  {"created_at", "2024-05-01T10:00:00Z"}}},
                {"updated_at", "2024-05-01 10:00"},
                {"has_unread", false},
                {"is_pinned", pinned}};
}

// The session, profile and centre routes of an overview refresh for user 7.
void serveOverview(StateFixture& f, const QString& name, qint64 points)
{
    f.serveSignedInSession(7);
    // Tests that need the profile read to fail register this path again afterwards; the session
    // and centre answers then still succeed.
    f.service().on("GET", QStringLiteral("/profile"), FakeResponse::json({{"data", StateFixture::profileJson(name, points)}}));
    f.service().on("GET", QStringLiteral("/profile/centers"),
                   FakeResponse::json({{"data", {{"points", {{"title", "积分"}, {"subtitle", ""}, {"items", Json::array()}}}}}}));
}

// A signed-in user 7 whose profile shows the given name and points.
void signInWithProfile(StateFixture& f, const QString& name, qint64 points)
{
    signInForTest(f, 7);
    // The summary and the user record are two separate copies of the name and points. Both are set
    // here so that they agree at the start, and a later difference comes from the call under test.
    ProfileSummary summary = ProfileSummary::fromJson(StateFixture::profileJson(name, points));
    f.state().profileSummary = summary;
    // The user is dereferenced here, so the sign-in above has to run first.
    f.state().currentUser->displayName = name;
    f.state().currentUser->points = points;
}

// Gives the log as "METHOD path" strings in logged order. A caller that does not care about the
// sequence sorts the result before comparing.
QStringList requestedPaths(StateFixture& f)
{
    QStringList paths;
    for (const FakeRequest& request : f.service().requests())
        paths.append(QString::fromLatin1(request.method) + u' ' + request.path);
    return paths;
}

} // namespace

// QTest runs the private slots as tests and pairs a slot with the rows of its _data slot. Each
// test function creates its own fixture, so routes, flags and counts start fresh.
class TestAppStateProfile : public QObject {
    Q_OBJECT
private slots:
    // Each row names a section key and the requests it may cause. The lists must be written in
    // sorted order, because the test sorts the logged paths; "support-chat" therefore comes before
    // "support-tickets".
    void centreSectionLoadsWhatItShows_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("expected");
        const QStringList insights{QStringLiteral("GET /profile/insights")};
        QTest::newRow("points") << QStringLiteral("points") << insights;
        QTest::newRow("membership") << QStringLiteral("membership") << insights;
        QTest::newRow("ambassador") << QStringLiteral("ambassador") << insights;
        QTest::newRow("activity") << QStringLiteral("activity-center") << QStringList{QStringLiteral("GET /activity-center")};
        QTest::newRow("support") << QStringLiteral("support")
                                 << QStringList{QStringLiteral("GET /profile/support-chat"),
                                                QStringLiteral("GET /profile/support-tickets")};
        QTest::newRow("likes") << QStringLiteral("likes") << QStringList{};
        // Keys are matched with their exact case: "Points" is not "points", so it counts as
        // unknown and loads nothing, without an error.
        QTest::newRow("unknown") << QStringLiteral("Points") << QStringList{};
    }

    void centreSectionLoadsWhatItShows()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, expected);
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        // All the section routes are served in every row, so a request the section should not make
        // is answered normally and shows up in the path list.
        f.service().on("GET", insightsPath, FakeResponse::json({{"data", insightsJson(QStringLiteral("小满"), 20)}}));
        f.service().on("GET", activityPath, FakeResponse::json(activityAnswer(1)));
        f.service().on("GET", QStringLiteral("/profile/support-chat"),
                       FakeResponse::json(supportWorkspaceAnswer(nullptr)));
        f.service().on("GET", QStringLiteral("/profile/support-tickets"),
                       FakeResponse::json({{"data", Json::array({supportTicketJson(1, QStringLiteral("工单"))})}}));

        runTask(f.state().hydrateProfileCenter(key));
        QStringList paths = requestedPaths(f);
        // Support makes two requests, and the order in which they reach the service is not part of
        // what is checked.
        paths.sort();
        QCOMPARE(paths, expected);
        // A flag left up would make a later load believe one is still running, so all four are
        // checked, including those of sections the key does not touch.
        QVERIFY(!f.state().isLoadingProfileInsights);
        QVERIFY(!f.state().isLoadingActivityCenter);
        QVERIFY(!f.state().isLoadingSupportTickets);
        QVERIFY(!f.state().isLoadingSupportConversation);
        if (key == u"support")
            QCOMPARE(f.state().supportTickets.size(), 1);
    }

    void secondSectionWhileInsightsLoadSharesTheFirstLoad()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        FakeResponse slow = FakeResponse::json({{"data", insightsJson(QStringLiteral("小满"), 20)}});
        // The delay keeps the first load open while the second call runs. It has to outlast that
        // call, or the check that the flag is still up would fail.
        slow.withHeadDelay(200);
        f.service().on("GET", insightsPath, slow);

        auto first = f.state().hydrateProfileCenter(QStringLiteral("points"));
        // The second section also needs the insights but finds a load under way. It returns at
        // once instead of waiting or sending its own request, which is why the flag is still up
        // afterwards.
        runTask(f.state().hydrateProfileCenter(QStringLiteral("membership")));
        QVERIFY(f.state().isLoadingProfileInsights);
        // Waiting for the first task lets its answer arrive before the request count and the
        // points are read.
        runTask(std::move(first));
        QCOMPARE(f.service().requestsTo(insightsPath).size(), 1);
        QCOMPARE(f.state().profileInsights->summary.points, 20);
    }

    void insightsRebuildTheUserFromTheirSummary()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        const int revision = f.state().profileRevision;
        // The third argument ends up as the total likes. Name, points and likes all differ from
        // the signed-in values, so a field that was not copied over stands out.
        f.service().on("GET", insightsPath, FakeResponse::json({{"data", insightsJson(QStringLiteral("新名"), 321, 9)}}));

        runTask(f.state().loadProfileInsights());
        QCOMPARE(f.state().currentUser->points, 321);
        QCOMPARE(f.state().currentUser->totalLikes, 9);
        QCOMPARE(f.state().currentUser->displayName, QStringLiteral("新名"));
        QCOMPARE(f.state().currentUser->membershipTierLabel, QStringLiteral("免费"));
        QCOMPARE(f.state().profileSummary->points, 321);
        QCOMPARE(f.state().profileRevision, revision + 1);
        // The load notifies twice, though the revision rises once: listeners also hear about the
        // loading state, which is not a change of the profile.
        QCOMPARE(f.notifications(), 2);
    }

    // Read-only fetches that fall back to their defaults keep what the store shows.
    void failedReadsNeverBlankTheProfile()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 88);
        f.service().on("GET", insightsPath, FakeResponse::json({{"message", "忙"}}, 500));
        const int revision = f.state().profileRevision;

        // A 500 still ends this task normally, hence runTask and not runTaskError. The failure is
        // visible only in that nothing changed: no insights, the same revision, the flag down.
        runTask(f.state().loadProfileInsights());
        QVERIFY(!f.state().profileInsights);
        QVERIFY(!f.state().isLoadingProfileInsights);
        QCOMPARE(f.state().profileRevision, revision);
        QCOMPARE(f.state().profileSummary->displayName, QStringLiteral("小满"));
        QCOMPARE(f.state().profileSummary->points, 88);

        // The overview refresh: a failing profile request keeps name and points.
        serveOverview(f, QStringLiteral("不该出现"), 0);
        // Only the profile route is replaced. The session and centres still succeed, so the
        // refresh is a partial failure and not a complete one.
        f.service().on("GET", QStringLiteral("/profile"), FakeResponse::json({{"message", "忙"}}, 502));
        runTask(f.state().refreshProfileOverview());
        QCOMPARE(f.state().profileSummary->displayName, QStringLiteral("小满"));
        QCOMPARE(f.state().profileSummary->points, 88);
        QCOMPARE(f.state().currentUser->points, 88);
        QCOMPARE(f.state().currentUser->displayName, QStringLiteral("小满"));
        // The centres that did arrive are applied even though the profile read failed, while name
        // and points keep their old values.
        QCOMPARE(f.state().profileCenters.size(), 1);
    }

    void loadsInFlightAcrossAnAccountChangeApplyNothing()
    {
        ProfileStateFixture f;
        // This test goes through the fixture's real sign-in and sign-out, so it needs the start-up
        // routes that tests with a directly prepared state leave out.
        f.serveBootstrapRoutes();
        f.service().on("GET", QStringLiteral("/profile"),
                       FakeResponse::json({{"data", StateFixture::profileJson(QStringLiteral("小满"), 10)}}));
        f.signIn(7);
        QCOMPARE(f.state().profileSummary->points, 10);
        const QString ticketsPath = QStringLiteral("/profile/support-tickets");
        // Both held answers share this gate, so opening it once releases them together. The shared
        // pointer keeps it alive for the responses as well as for the test.
        auto gate = std::make_shared<FakeGate>();
        f.service().on("GET", insightsPath,
                       FakeResponse::json({{"data", insightsJson(QStringLiteral("别人"), 999)}}).heldBy(gate));
        f.service().on(
            "GET", ticketsPath,
            FakeResponse::json({{"data", Json::array({supportTicketJson(1, QStringLiteral("别人的工单"))})}}).heldBy(gate));

        auto insightsLoad = f.state().loadProfileInsights();
        auto ticketsLoad = f.state().loadSupportTickets();
        // Both requests must have reached the service before the account changes. Without this
        // wait the sign-out could come first, and the test would no longer cover a load in flight.
        QTRY_COMPARE(f.service().requestsTo(insightsPath).size(), 1);
        QTRY_COMPARE(f.service().requestsTo(ticketsPath).size(), 1);
        // Changed only now, after user 7 has signed in with 10 points, so that user 8 gets 20 and
        // the two accounts can be told apart.
        f.service().on("GET", QStringLiteral("/profile"),
                       FakeResponse::json({{"data", StateFixture::profileJson(QStringLiteral("新账号"), 20)}}));
        f.signOut();
        f.signIn(8);
        // The gate opens only once user 8 is signed in. The old answers, with 999 points and one
        // ticket, then arrive in the wrong account and must be dropped.
        gate->open();
        runTask(std::move(insightsLoad));
        runTask(std::move(ticketsLoad));
        QVERIFY(!f.state().profileInsights);
        QCOMPARE(f.state().profileSummary->points, 20);
        QVERIFY(f.state().supportTickets.isEmpty());
        // The guards came back down: the next loads run and apply.
        QVERIFY(!f.state().isLoadingProfileInsights);
        QVERIFY(!f.state().isLoadingSupportTickets);
        // The points are 999 again, this time without a gate. They are applied now, so it was the
        // account change and not the content that kept the first answer out.
        f.service().on("GET", insightsPath, FakeResponse::json({{"data", insightsJson(QStringLiteral("新账号"), 999)}}));
        f.service().on("GET", ticketsPath,
                       FakeResponse::json({{"data", Json::array({supportTicketJson(1, QStringLiteral("新工单"))})}}));
        runTask(f.state().loadProfileInsights());
        runTask(f.state().loadSupportTickets());
        QCOMPARE(f.state().profileInsights->summary.points, 999);
        QCOMPARE(f.state().supportTickets.size(), 1);
    }

    void activityCentreLoadsAndKeepsTheOldOneOnFailure()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        f.service().on("GET", activityPath, FakeResponse::json(activityAnswer(4)));
        runTask(f.state().loadActivityCenter());
        QCOMPARE(f.state().activityCenter->participations.at(0).id, 4);
        // One load notifies twice, and so does the failed one below, which brings the total to 4.
        QCOMPARE(f.notifications(), 2);

        f.service().on("GET", activityPath, FakeResponse::json({{"message", "活动维护中"}}, 503));
        // Unlike the insights, an activity load hands its failure to the caller. The flag still
        // has to come down, and participation 4 from the first load stays in place.
        const ApiError error = runTaskError(f.state().loadActivityCenter());
        QCOMPARE(error.message(), QStringLiteral("活动维护中"));
        QVERIFY(!f.state().isLoadingActivityCenter);
        QCOMPARE(f.state().activityCenter->participations.at(0).id, 4);
        QCOMPARE(f.notifications(), 4);
    }

    // The two rewards differ in the last part of the route and in the method called; everything
    // after the claim is expected to be the same.
    void claimShowsItsSummaryThenTheRefreshedAccount_data()
    {
        QTest::addColumn<bool>("primary");
        QTest::newRow("primary") << true;
        QTest::newRow("secondary") << false;
    }

    void claimShowsItsSummaryThenTheRefreshedAccount()
    {
        QFETCH(bool, primary);
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        const QString claimPath = QStringLiteral("/activity-center/participations/4/") +
                                  (primary ? QStringLiteral("claim-primary") : QStringLiteral("claim-secondary"));
        // Three answers carry three values: 80 from the claim, 85 from the profile and 90 from the
        // insights. The order in which they appear shows which step wrote the points.
        f.service().on("POST", claimPath, FakeResponse::json(summaryAnswer(QStringLiteral("小满"), 80)));
        serveOverview(f, QStringLiteral("小满"), 85);
        f.service().on("GET", activityPath, FakeResponse::json(activityAnswer(4)));
        f.service().on("GET", insightsPath, FakeResponse::json({{"data", insightsJson(QStringLiteral("小满"), 90)}}));
        const int revision = f.state().profileRevision;
        QList<qint64> seenPoints;
        // Connected after the setup, so the list holds only the points seen at changes caused by
        // the claim.
        QObject::connect(&f.state(), &AppState::changed, [&] { seenPoints.append(f.state().profileSummary->points); });

        if (primary)
            runTask(f.state().claimActivityPrimaryReward(4));
        else
            runTask(f.state().claimActivitySecondaryReward(4));
        // Checked first because first() needs a non-empty list. A first value of 80 then proves
        // that the claim's own summary was shown before the refreshes came in.
        QVERIFY(!seenPoints.isEmpty());
        QCOMPARE(seenPoints.first(), 80);
        QCOMPARE(f.state().profileInsights->summary.points, 90);
        QVERIFY(f.state().activityCenter);
        // The activity centre and the insights are reloaded along with the account, and one
        // request per path shows that no refresh is done twice.
        QCOMPARE(f.service().requestsTo(QStringLiteral("/session")).size(), 1);
        QCOMPARE(f.service().requestsTo(activityPath).size(), 1);
        QCOMPARE(f.service().requestsTo(insightsPath).size(), 1);
        // The claim and the insights each raise the revision once.
        QCOMPARE(f.state().profileRevision, revision + 2);
    }

    void claimOutcomes()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        const QString claimPath = QStringLiteral("/activity-center/participations/4/claim-primary");

        // A refused claim changes nothing.
        f.service().on("POST", claimPath, FakeResponse::json({{"message", "尚未满足条件"}}, 400));
        const int revision = f.state().profileRevision;
        // The only request is the claim itself: a refusal ends the call before any refresh, and
        // neither the points nor the revision move.
        const ApiError refused = runTaskError(f.state().claimActivityPrimaryReward(4));
        QCOMPARE(refused.message(), QStringLiteral("尚未满足条件"));
        QCOMPARE(f.state().profileSummary->points, 10);
        QCOMPARE(f.state().profileRevision, revision);
        QCOMPARE(f.service().requests().size(), 1);

        // A granted claim stays granted when every refresh after it fails.
        f.service().on("POST", claimPath, FakeResponse::json(summaryAnswer(QStringLiteral("小满"), 80)));
        f.service().on("GET", QStringLiteral("/session"), FakeResponse::json({{"message", "忙"}}, 500));
        f.service().on("GET", activityPath, FakeResponse::json({{"message", "忙"}}, 500));
        f.service().on("GET", insightsPath, FakeResponse::json({{"message", "忙"}}, 500));
        // A failed activity load is an error when called directly, but here it must not surface,
        // since the reward has already been granted.
        runTask(f.state().claimActivityPrimaryReward(4));
        QCOMPARE(f.state().profileSummary->points, 80);
        // The revision rises by one, for the claim's summary. With working refreshes it would rise
        // by two, as the insights add their own step.
        QCOMPARE(f.state().profileRevision, revision + 1);
        QVERIFY(!f.state().isLoadingActivityCenter);
        QVERIFY(!f.state().isLoadingProfileInsights);
    }

    void participationIsSubmittedAndRefreshes()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        f.service().on("POST", QStringLiteral("/activity-center/participations"),
                       FakeResponse::json({{"data", {{"participation", {{"id", 9}}}}}}));
        serveOverview(f, QStringLiteral("小满"), 10);
        // The reload of the activity centre fails on purpose: the participation was accepted, so
        // the submission must still end as a success with the flag down.
        f.service().on("GET", activityPath, FakeResponse::json({{"message", "忙"}}, 500));

        // The arguments are the campaign, the platform and the link, in that order. Two plain
        // numbers are easy to swap, so the test gives them different values and checks both in the
        // body.
        runTask(f.state().submitActivityParticipation(3, 2, QStringLiteral("https://example.com/post/1")));
        const Json body = f.service().requestsTo(QStringLiteral("/activity-center/participations")).at(0).json();
        QCOMPARE(body["campaign_id"].get<qint64>(), qint64(3));
        QCOMPARE(body["platform_id"].get<qint64>(), qint64(2));
        QCOMPARE(body["submission_url"].get<std::string>(), "https://example.com/post/1");
        QCOMPARE(f.service().requestsTo(activityPath).size(), 1);
        QCOMPARE(f.service().requestsTo(QStringLiteral("/session")).size(), 1);
        QVERIFY(!f.state().isLoadingActivityCenter);
    }

    void promotionCopyFlagFollowsTheRequest()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        bool flagWhileWaiting = false;
        // A handler instead of a fixed answer, because the flag has to be read while the request
        // is open; before and after the call it is down.
        f.service().on("POST", QStringLiteral("/activity-center/generate-copy"), [&](const FakeRequest&) {
            flagWhileWaiting = f.state().isGeneratingPromotionCopy;
            return FakeResponse::json({{"data", {{"content", "  快来玩！ \n"}}}});
        });
        // The text is trimmed at both ends, so the leading spaces, the trailing space and the line
        // break are gone from the result.
        QCOMPARE(runTask(f.state().generateActivityPromotionCopy(3, 2)), QStringLiteral("快来玩！"));
        QVERIFY(flagWhileWaiting);
        QVERIFY(!f.state().isGeneratingPromotionCopy);
        QCOMPARE(f.notifications(), 2);

        f.service().on("POST", QStringLiteral("/activity-center/generate-copy"),
                       FakeResponse::json({{"message", "生成失败"}}, 500));
        // The error path has to lower the flag too, or the state would look busy after one failed
        // attempt.
        runTaskError(f.state().generateActivityPromotionCopy(3, 2));
        QVERIFY(!f.state().isGeneratingPromotionCopy);
    }

    void profileEditsStayLocalUntilSaved()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        // Both records get an age of 30 so that the edit below has something to clear in each of
        // them.
        f.state().profileSummary = f.state().profileSummary->copyWith({.age = std::optional<qint64>(30)});
        f.state().currentUser->age = 30;
        // The summary reports other balances than the user record; edits keep the user's.
        f.state().profileSummary = f.state().profileSummary->copyWith({.totalLikes = 99});
        const int revision = f.state().profileRevision;

        // An empty age means clear it, not keep it. The arguments are positional: of those checked
        // below, the first is the age, the third the avatar preset, the fifth the bio and the
        // sixth the display name.
        f.state().updateProfile(std::nullopt, QString(), QStringLiteral("night"), QStringLiteral("https://x/a.png"),
                                QStringLiteral("简介"), QStringLiteral("新名字"), QStringLiteral("女"), QString());
        QVERIFY(!f.state().profileSummary->age);
        QVERIFY(!f.state().currentUser->age);
        QCOMPARE(f.state().currentUser->displayName, QStringLiteral("新名字"));
        QCOMPARE(f.state().currentUser->avatarPreset, QStringLiteral("night"));
        // The summary says 99 likes and the user 0. The user keeps 0, so an edit must not rebuild
        // the whole user from the summary as the insights do.
        QCOMPARE(f.state().currentUser->totalLikes, 0);
        QCOMPARE(f.state().currentUser->points, 10);
        QCOMPARE(f.state().profileSummary->bio, QStringLiteral("简介"));
        QCOMPARE(f.state().profileRevision, revision + 1);
        QCOMPARE(f.notifications(), 1);

        // Changing the code notifies listeners but leaves the revision alone, unlike an edit of
        // the profile.
        f.state().updatePromotionCode(QStringLiteral("MYCODE"));
        QCOMPARE(f.state().profileSummary->promotionCode, QStringLiteral("MYCODE"));
        QCOMPARE(f.state().profileRevision, revision + 1);
        QCOMPARE(f.notifications(), 2);
        QVERIFY(f.service().requests().isEmpty());

        // Without a summary there is nothing to edit or send. All three calls below must return
        // quietly, so the notification count stays at 2 and the request log stays empty.
        f.state().profileSummary.reset();
        f.state().updateProfile(20, QString(), QString(), QString(), QString(), QStringLiteral("x"), QString(), QString());
        f.state().updatePromotionCode(QStringLiteral("X"));
        runTask(f.state().saveProfile());
        QCOMPARE(f.notifications(), 2);
        QVERIFY(f.service().requests().isEmpty());
    }

    // The invite code is sent only on demand, and a failing session read must not change the
    // outcome, so the rows vary those two things.
    void savingReloadsTheAccountAndOrdersRecentChats_data()
    {
        QTest::addColumn<bool>("includeCode");
        QTest::addColumn<bool>("sessionFails");
        QTest::newRow("profile only") << false << false;
        QTest::newRow("with invite code") << true << false;
        QTest::newRow("session refresh fails") << false << true;
    }

    void savingReloadsTheAccountAndOrdersRecentChats()
    {
        QFETCH(bool, includeCode);
        QFETCH(bool, sessionFails);
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        // Set in every row, so that leaving the code out of the body is the result of the flag and
        // not of an empty code.
        f.state().updatePromotionCode(QStringLiteral("MYCODE"));
        // The community page and search are moved away from their defaults, so the reset to page 1
        // and an empty query after saving can be seen.
        f.state().communityPage = 4;
        f.state().communityQuery = QStringLiteral("猫");
        // The general routes go first. The overview, the failing session, the home and the
        // character answers that follow replace them, so this order must be kept.
        f.serveBootstrapRoutes();
        serveOverview(f, QStringLiteral("小满"), 10);
        if (sessionFails)
            f.service().on("GET", QStringLiteral("/session"), FakeResponse::json({{"message", "忙"}}, 500));
        // The save answers with a new name and 12 points, while GET /profile still serves the old
        // name and 10. The final state must show the saved values, not the older ones.
        f.service().on("POST", QStringLiteral("/profile"),
                       FakeResponse::json({{"data", StateFixture::profileJson(QStringLiteral("已保存"), 12)}}));
        // The unpinned chat 1 is served before the pinned chat 2, so finding 2 at the front proves
        // that the state sorted the list.
        f.service().on("GET", QStringLiteral("/home"),
                       FakeResponse::json({{"data",
                                            {{"recent_chats", Json::array({recentChatJson(1, false), recentChatJson(2, true)})},
                                             {"announcements", Json::array()},
                                             {"notifications", Json::array()}}}}));
        f.service().on("GET", QStringLiteral("/characters"),
                       FakeResponse::json({{"data", Json::array({StateFixture::characterJson(5, QStringLiteral("阿五"))})}}));
        const int revision = f.state().profileRevision;
        // Setting the promotion code above has already notified once. Resetting the count leaves
        // only what the save itself raises.
        f.resetNotifications();

        runTask(f.state().saveProfile(includeCode));
        // Later reads may use the same path, so the first logged request is taken: the save has to
        // be sent before any reload.
        const Json body = f.service().requestsTo(QStringLiteral("/profile")).first().json();
        QCOMPARE(body.contains("promotion_code"), includeCode);
        if (includeCode)
            QCOMPARE(body["promotion_code"].get<std::string>(), "MYCODE");
        QCOMPARE(f.state().profileSummary->displayName, QStringLiteral("已保存"));
        QCOMPARE(f.state().currentUser->displayName, QStringLiteral("已保存"));
        QCOMPARE(f.state().currentUser->points, 12);
        QCOMPARE(f.state().homeSnapshot->recentChats.size(), 2);
        QCOMPARE(f.state().homeSnapshot->recentChats.at(0).conversationId, 2);
        // The pin flag in the home answer also fills the set of pinned conversations.
        QVERIFY(f.state().pinnedConversationIds.contains(2));
        QCOMPARE(f.state().characters.size(), 1);
        QCOMPARE(f.state().profileCenters.size(), 1);
        QCOMPARE(f.state().communityPage, 1);
        QVERIFY(f.state().communityQuery.isEmpty());
        QCOMPARE(f.state().profileRevision, revision + 1);
        // The save and its reloads are shown to listeners as one change, with one step of the
        // revision.
        QCOMPARE(f.notifications(), 1);
        // The user's identity has to survive the save in the row where the session read fails as
        // well.
        QCOMPARE(f.state().currentUser->id, 7);
    }

    void refusedSaveKeepsTheEditsAndReportsTheError()
    {
        ProfileStateFixture f;
        signInWithProfile(f, QStringLiteral("小满"), 10);
        f.state().updateProfile(std::nullopt, QString(), QString(), QString(), QString(), QStringLiteral("草稿"),
                                QString(), QString());
        f.service().on("POST", QStringLiteral("/profile"), FakeResponse::json({{"message", "昵称不可用"}}, 422));
        // Read after the edit, which raises the revision itself; from here on the refused save
        // must not move it.
        const int revision = f.state().profileRevision;
        const ApiError error = runTaskError(f.state().saveProfile());
        QCOMPARE(error.statusCode().value_or(0), 422);
        // The draft stays in the state so the user can correct it and try again. The single
        // request shows that a refusal does not start the reloads.
        QCOMPARE(f.state().profileSummary->displayName, QStringLiteral("草稿"));
        QCOMPARE(f.state().profileRevision, revision);
        QCOMPARE(f.service().requests().size(), 1);
    }
};

// Runs the tests without a GUI. As the Q_OBJECT class is defined in a source file, its .moc has to
// be included after it.
QTEST_GUILESS_MAIN(TestAppStateProfile)
#include "test_app_state_profile.moc"
