/*
 * Runs the account side of AppState (sign-in, registration, start-up, sign-out, profile loading
 * and PIN unlock) against a scripted service and checks what ends up in memory, in the local store
 * and in the sent requests. A test first scripts the answers on its StateFixture, then runs an
 * AppState task to its end, then compares. Tests about overlapping work start one task, wait until
 * its request has arrived, run a second task to completion, and only then finish the first. The
 * fixture also counts state notifications and records the pauses asked of its clock, so silent
 * outcomes and PIN delays can be checked by number.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "state/app_state.h"
#include "utils/privacy_pin.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// The answer of a sign-in or registration that signs `userId` in.
FakeResponse sessionAnswer(qint64 userId, const QString& name = QStringLiteral("小满"))
{
    // The token is derived from the user id, "token-7" for user 7, so a later check of the stored
    // token also tells which account's answer was applied last.
    return FakeResponse::json(
        {{"data", {{"token", "token-" + std::to_string(userId)}, {"session", StateFixture::sessionJson(userId, name)}}}});
}

// Builds a home answer with one recent chat whose character and message ids come from the same
// number: 9 gives character 9, "角色9" and message "9-m1". No chat title is set here, yet the
// sign-in test reads the title "角色9" back from the state.
Json homeWithRecentChat(qint64 conversationId)
{
    RecentChat chat;
    chat.conversationId = conversationId;
    chat.character.id = conversationId;
    chat.character.name = QStringLiteral("角色%1").arg(conversationId);
    chat.lastMessage.id = QStringLiteral("%1-m1").arg(conversationId);
    return Json{{"data",
                 {{"recent_chats", Json::array({chat.toJson()})},
                  {"announcements", Json::array()},
                  {"notifications", Json::array()}}}};
}

// Every follow-up load of a sign-in, answered with small recognisable values.
void serveAccountLoads(StateFixture& f, qint64 conversationId = 1)
{
    // Call this before scripting a test's own answers: several tests script one of these routes
    // again afterwards, such as "/profile" with a 500, and rely on the later answer being the one
    // served.
    f.serveBootstrapRoutes();
    f.service().on("GET", QStringLiteral("/home"), FakeResponse::json(homeWithRecentChat(conversationId)));
    f.service().on("GET", QStringLiteral("/profile"),
                   FakeResponse::json({{"data", StateFixture::profileJson(QStringLiteral("资料名"), 42)}}));
    f.service().on("GET", QStringLiteral("/characters"),
                   FakeResponse::json({{"data", Json::array({StateFixture::characterJson(5, QStringLiteral("小五"))})}}));
    f.service().on("GET", QStringLiteral("/profile/centers"),
                   FakeResponse::json({{"data", {{"points", {{"title", "积分"}, {"subtitle", ""}, {"items", Json::array()}}}}}}));
    f.service().on("GET", QStringLiteral("/notifications"),
                   FakeResponse::json({{"data", Json::array({{{"id", 3}, {"title", "欢迎"}, {"body", "你好"}, {"created_at", "2024-01-01"}, {"type", "system"}}})}}));
    // The path has to carry the same id as the chat in the home answer above, because the sync
    // after a sign-in asks for the messages of the conversations that home lists.
    f.service().on("GET", QStringLiteral("/chats/%1/messages").arg(conversationId),
                   FakeResponse::json({{"data", Json::array()}}));
}

// Scripts the login answer and runs the sign-in to its end, follow-up loads included. Script those
// loads first with serveAccountLoads(), or they are answered with 404.
void signIn(StateFixture& f, qint64 userId)
{
    f.service().on("POST", QStringLiteral("/auth/login"), sessionAnswer(userId));
    runTask(f.state().loginWithPassword(QStringLiteral("user@example.com"), QStringLiteral("secret")));
}

// Hands the task back without waiting for it, so the caller decides whether it should succeed
// (runTask) or fail (runTaskError). The code "123456", the age 20 and "dark" are looked up again
// in the sent request by the registration test.
QCoro::Task<void> registerDefault(AppState& state)
{
    return state.registerWithPassword(20, QStringLiteral("新人"), QStringLiteral("new@example.com"),
                                      QStringLiteral("123456"), QStringLiteral("女"), QString(),
                                      QStringLiteral("异性"), QStringLiteral("secret"), QStringLiteral("dark"));
}

// Stores the hash of the PIN, not its digits. unlockWithPin() is likewise given a hash, so both
// sides must go through hashPrivacyPin() for a right PIN to match.
LocalPrivacySettings pinSettings(const QString& pin)
{
    LocalPrivacySettings settings = LocalPrivacySettings::defaultValue();
    settings.launchPinEnabled = true;
    settings.launchPinHash = hashPrivacyPin(pin);
    return settings;
}

} // namespace

// Each test builds its own StateFixture, so scripted answers, recorded requests and notification
// counts start afresh and the tests do not depend on their order.
class TestAppStateAccount : public QObject {
    Q_OBJECT
private slots:
    void signInFillsTheStoreAndSyncsConversations()
    {
        StateFixture f;
        // Conversation 9 and user 7 differ on purpose of the checks below: a user id used where a
        // conversation id belongs would ask for "/chats/7/messages" and fail.
        serveAccountLoads(f, 9);
        signIn(f, 7);

        AppState& state = f.state();
        QCOMPARE(state.currentUser->id, 7);
        QVERIFY(state.userSettings);
        // The user is not rebuilt from the profile here.
        QCOMPARE(state.currentUser->displayName, QStringLiteral("小满"));
        // The 42 comes from the "/profile" answer, whereas the display name checked above is the
        // session's: the profile fills the summary and leaves the user alone.
        QCOMPARE(state.profileSummary->points, 42);
        QCOMPARE(state.characters.size(), 1);
        QCOMPARE(state.profileCenters.size(), 1);
        QCOMPARE(state.notifications.size(), 1);
        QCOMPARE(state.homeSnapshot->recentChats.first().conversationId, 9);
        QCOMPARE(state.homeSnapshot->recentChats.first().title, QStringLiteral("角色9"));
        QVERIFY(!state.isBootstrapping);
        QVERIFY(state.conversationsSynced);
        QCOMPARE(f.store().currentUserId(), std::optional<qint64>(7));
        // The sync marker is kept twice, in the state and in the store under the current account;
        // both must be set once the sync is through.
        QVERIFY(f.store().readConversationsSynced());
        QCOMPARE(f.service().requestsTo(QStringLiteral("/chats/9/messages")).size(), 1);
        QCOMPARE(f.repository().authToken(), QStringLiteral("token-7"));
        const Json sent = f.service().requestsTo(QStringLiteral("/auth/login")).first().json();
        QCOMPARE(sent.value("email", ""), std::string("user@example.com"));
    }

    void refusedSignInReachesTheCallerAndKeepsTheGuest()
    {
        StateFixture f;
        serveAccountLoads(f);
        f.service().on("POST", QStringLiteral("/auth/login"), FakeResponse::json({{"message", "密码错误"}}, 401));
        // runTaskError() runs the task and returns the ApiError it ended with, so the service's
        // own message can be compared. The 401 must leave neither a user nor a token behind.
        const ApiError error =
            runTaskError(f.state().loginWithPassword(QStringLiteral("user@example.com"), QStringLiteral("wrong")));
        QCOMPARE(error.message(), QStringLiteral("密码错误"));
        QVERIFY(!f.state().currentUser);
        QVERIFY(f.repository().authToken().isEmpty());
        QCOMPARE(f.notifications(), 0);
    }

    void bootstrapStartedBeforeSignInAppliesNothing()
    {
        StateFixture f;
        runTask(f.store().setAuthToken(QStringLiteral("token-3")));
        serveAccountLoads(f);
        // The start-up's session answer (user 3) arrives after the sign-in of user 7.
        FakeResponse lateSession = FakeResponse::json({{"data", StateFixture::sessionJson(3, QStringLiteral("旧账号"))}});
        // The delay has to outlast the complete sign-in of user 7. If the session answer came
        // sooner, the start-up would finish first and the test would no longer cover the overlap.
        lateSession.withHeadDelay(800);
        f.service().on("GET", QStringLiteral("/session"), lateSession);

        // A QCoro task begins running when it is called, up to its first suspension, so the
        // start-up is already under way here. The handle is kept to finish it later.
        auto starting = f.state().initialize();
        // Without this wait the sign-in could begin before the start-up had asked for its session,
        // and the two would not overlap in the intended order.
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/session")).size(), 1);
        QVERIFY(f.state().isBootstrapping);
        signIn(f, 7);
        QCOMPARE(f.state().currentUser->id, 7);
        runTask(std::move(starting));

        QCOMPARE(f.state().currentUser->id, 7);
        QVERIFY(!f.state().isBootstrapping);
        // The late answer for user 3 must not reach the disk either: the cached session and the
        // token are what the next start would use.
        QCOMPARE(f.repository().cachedSession()->at("current_user").value("id", 0), 7);
        QCOMPARE(f.repository().authToken(), QStringLiteral("token-7"));
        // The old run stopped at its session: it loaded none of its catalogues (a
        // sign-in does not ask for the registration flow; a bootstrap does).
        QVERIFY(f.service().requestsTo(QStringLiteral("/meta/register-flow")).isEmpty());
    }

    void laterSignInWinsOverAnEarlierOneStillLoading()
    {
        StateFixture f;
        serveAccountLoads(f);
        FakeResponse slowFirst = sessionAnswer(7, QStringLiteral("先登录"));
        slowFirst.withHeadDelay(600);
        // Both sign-ins post to the same route, so the handler tells them apart by the email in
        // the body. Only the first one is held back, by 600 ms.
        f.service().on("POST", QStringLiteral("/auth/login"), [&](const FakeRequest& request) {
            return request.json().value("email", "") == "first@example.com" ? slowFirst
                                                                             : sessionAnswer(8, QStringLiteral("后登录"));
        });
        auto first = f.state().loginWithPassword(QStringLiteral("first@example.com"), QStringLiteral("a"));
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/auth/login")).size(), 1);
        runTask(f.state().loginWithPassword(QStringLiteral("second@example.com"), QStringLiteral("b")));
        // Taken once the second sign-in is complete. The first one's answer for user 7 arrives
        // after that and must change neither the user nor this count.
        const int afterSecond = f.notifications();
        runTask(std::move(first));
        QCOMPARE(f.state().currentUser->id, 8);
        QCOMPARE(f.notifications(), afterSecond);
    }

    void registrationEndsSignedInEvenWhenFollowUpsFail()
    {
        StateFixture f;
        f.service().on("POST", QStringLiteral("/auth/register"), sessionAnswer(11, QStringLiteral("新人")));
        // Every follow-up load fails (unscripted routes answer 404; these answer 500).
        for (const char* path : {"/meta/ai-config", "/meta/avatar-presets", "/profile", "/home", "/characters",
                                 "/profile/centers", "/notifications"})
            f.service().on("GET", QString::fromLatin1(path), FakeResponse::json({{"message", "维护"}}, 500));
        // One placeholder entry goes into each list, so that finding them empty afterwards proves
        // the registration cleared them, not merely that nothing was loaded.
        f.state().characters = {Character()};
        f.state().aiModels = {AiModelOption()};

        runTask(registerDefault(f.state()));
        AppState& state = f.state();
        QCOMPARE(state.currentUser->id, 11);
        QVERIFY(!state.isBootstrapping);
        QVERIFY(state.characters.isEmpty());
        QVERIFY(state.aiModels.isEmpty());
        // The fallbacks differ: failed avatar presets give the built-in set, failed models give an
        // empty list, and a failed home gives a snapshot without chats instead of no snapshot.
        QCOMPARE(state.avatarPresets, defaultAvatarPresets());
        QVERIFY(state.homeSnapshot);
        QVERIFY(state.homeSnapshot->recentChats.isEmpty());
        QVERIFY(state.conversationsSynced);
        const Json sent = f.service().requestsTo(QStringLiteral("/auth/register")).first().json();
        QCOMPARE(sent.value("email_code", ""), std::string("123456"));
        QCOMPARE(sent.value("theme_mode", ""), std::string("dark"));
        QCOMPARE(sent.value("age", 0), 20);
    }

    void refusedRegistrationReachesTheCaller()
    {
        StateFixture f;
        f.service().on("POST", QStringLiteral("/auth/register"), FakeResponse::json({{"message", "验证码错误"}}, 400));
        const ApiError error = runTaskError(registerDefault(f.state()));
        QCOMPARE(error.message(), QStringLiteral("验证码错误"));
        QCOMPARE(error.statusCode(), std::optional<int>(400));
        QVERIFY(!f.state().currentUser);
        QVERIFY(f.state().isBootstrapping); // untouched
    }

    void signOutResetsTheAccountAndRestartsAsGuest_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::newRow("service answers") << true;
        QTest::newRow("service unreachable") << false;
    }

    // Both rows share the checks at the end, so the local reset must be the same whether or not
    // the service hears of the sign-out.
    void signOutResetsTheAccountAndRestartsAsGuest()
    {
        QFETCH(bool, reachable);
        StateFixture f;
        serveAccountLoads(f);
        signIn(f, 7);
        f.state().mutableConversationChat(1).messages = QList<ChatMessage>{ChatMessage()};
        // Tab 3 and the message above are marks of the old account; the reset has to take the tab
        // back to 1 and drop the message.
        f.state().currentTab = 3;
        f.serveSignedOutSession();
        f.service().on("POST", QStringLiteral("/auth/logout"), FakeResponse::json({{"data", nullptr}}));
        // Closed only now, because the sign-in above still needs a service that answers.
        if (!reachable)
            f.service().close();

        if (reachable) {
            runTask(f.state().logout());
            // The request must still carry "token-7" although the token is gone from the
            // repository afterwards, so it has to be built before the local token is cleared.
            QCOMPARE(f.service().requestsTo(QStringLiteral("/auth/logout")).size(), 1);
            QCOMPARE(f.service().requestsTo(QStringLiteral("/auth/logout")).first().header("x-auth-token"),
                     QByteArray("token-7"));
        } else {
            // The failure is reported after the client has signed out locally.
            runTaskError(f.state().logout());
        }
        AppState& state = f.state();
        QVERIFY(!state.currentUser);
        QVERIFY(!state.profileSummary);
        QVERIFY(state.chatMessages.isEmpty());
        QVERIFY(state.characters.isEmpty());
        QCOMPARE(state.currentTab, 1);
        QVERIFY(!state.isBootstrapping);
        QVERIFY(!state.conversationsSynced);
        QVERIFY(f.repository().authToken().isEmpty());
        QVERIFY(!f.repository().cachedSession());
        // The signed-out account's sync marker was cleared under its own key.
        runTask(f.store().saveAuthBundle(StateFixture::sessionJson(7), QStringLiteral("token-7")));
        // Saving the bundle makes user 7 the current account again, and the marker is read for
        // that account. One left behind at sign-out would show up here as true.
        QVERIFY(!f.store().readConversationsSynced());
    }

    // A profile fetch that fails on any road into an account leaves what the session
    // said about the user, and a later save never posts the stand-in defaults.
    void failedProfileFetchNeitherOverwritesNorGetsSaved_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("start-up") << QStringLiteral("start-up");
        QTest::newRow("sign-in") << QStringLiteral("sign-in");
        QTest::newRow("registration") << QStringLiteral("registration");
    }

    void failedProfileFetchNeitherOverwritesNorGetsSaved()
    {
        QFETCH(QString, road);
        StateFixture f;
        serveAccountLoads(f);
        f.service().on("GET", QStringLiteral("/profile"), FakeResponse::json({{"message", "服务繁忙"}}, 500));
        // The save route is scripted to succeed, so a wrongly posted profile would be accepted and
        // then show up as a POST in the request list below.
        f.service().on("POST", QStringLiteral("/profile"),
                       FakeResponse::json({{"data", StateFixture::profileJson(QString(), 0)}}));
        // The three roads differ only in how the session arrives: a stored token read at start-up,
        // a login answer or a registration answer. All name user 7 "阿七", so the checks afterwards
        // are shared.
        if (road == u"start-up") {
            runTask(f.store().setAuthToken(QStringLiteral("token-7")));
            f.serveSignedInSession(7, QStringLiteral("阿七"));
            runTask(f.state().initialize());
        } else if (road == u"sign-in") {
            f.service().on("POST", QStringLiteral("/auth/login"), sessionAnswer(7, QStringLiteral("阿七")));
            runTask(f.state().loginWithPassword(QStringLiteral("user@example.com"), QStringLiteral("secret")));
        } else {
            f.service().on("POST", QStringLiteral("/auth/register"), sessionAnswer(7, QStringLiteral("阿七")));
            runTask(registerDefault(f.state()));
        }
        AppState& state = f.state();
        QVERIFY(state.currentUser);
        QCOMPARE(state.currentUser->displayName, QStringLiteral("阿七"));
        QCOMPARE(state.currentUser->points, 10);
        QVERIFY(state.profileSummary != std::optional<ProfileSummary>(emptyProfileSummary()));

        runTask(f.state().saveProfile());
        // Makes sure the loop below has something to look at; with no recorded request it would
        // pass without checking anything.
        QVERIFY(f.service().requestsTo(QStringLiteral("/profile")).size() >= 1);
        for (const FakeRequest& request : f.service().requestsTo(QStringLiteral("/profile")))
            QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(state.currentUser->displayName, QStringLiteral("阿七"));
    }

    void sessionAndConfigurationRefreshes()
    {
        StateFixture f;
        serveAccountLoads(f);
        signIn(f, 7);
        f.serveSignedInSession(7, QStringLiteral("改名了"));
        // The sign-in has already notified, so the count is set back to zero. From here a session
        // refresh adds none and each configuration refresh adds one.
        f.resetNotifications();
        runTask(f.state().refreshSessionContext());
        QCOMPARE(f.state().currentUser->displayName, QStringLiteral("改名了"));
        QCOMPARE(f.notifications(), 0);

        f.service().on("GET", QStringLiteral("/meta/system-config"),
                       FakeResponse::json({{"data", {{"register_email_verification_enabled", false}}}}));
        runTask(f.state().refreshSystemMetaConfig());
        QCOMPARE(f.state().systemMetaConfig,
                 SystemMetaConfig::fromJson(Json{{"register_email_verification_enabled", false}}));
        QCOMPARE(f.notifications(), 1);
        // A failing configuration request gives the built-in default.
        f.state().registerFlowConfig.registrationBonusPoints = 999;
        f.service().on("GET", QStringLiteral("/meta/register-flow"), FakeResponse::json({{"message", "x"}}, 500));
        runTask(f.state().refreshRegisterFlowConfig());
        // The 999 set above would still be there if a failed refresh kept the old configuration;
        // equality with the default shows it was replaced.
        QCOMPARE(f.state().registerFlowConfig, RegisterFlowConfig::defaultValue());
        QCOMPARE(f.notifications(), 2);
    }

    void unlockWithPin_data()
    {
        QTest::addColumn<bool>("pinSet");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("unlocks");
        QTest::newRow("right PIN") << true << QStringLiteral("2580") << true;
        QTest::newRow("wrong PIN") << true << QStringLiteral("2581") << false;
        // With no PIN set, any typed value unlocks, since there is no hash to hold it against.
        QTest::newRow("no PIN set") << false << QStringLiteral("0000") << true;
    }

    void unlockWithPin()
    {
        QFETCH(bool, pinSet);
        QFETCH(QString, typed);
        QFETCH(bool, unlocks);
        StateFixture f;
        f.state().privacySettings = pinSet ? pinSettings(QStringLiteral("2580")) : LocalPrivacySettings::defaultValue();
        f.state().isPrivacyLocked = true;
        QCOMPARE(runTask(f.state().unlockWithPin(hashPrivacyPin(typed))), unlocks);
        QCOMPARE(f.state().isPrivacyLocked, !unlocks);
        // An unlock notifies once and a wrong PIN not at all. A first attempt does not pause in
        // either case.
        QCOMPARE(f.notifications(), unlocks ? 1 : 0);
        QVERIFY(f.clock().pauses.isEmpty());
    }

    void repeatedWrongPinsSlowDownGuessing()
    {
        StateFixture f;
        AppState& state = f.state();
        state.privacySettings = pinSettings(QStringLiteral("2580"));
        state.isPrivacyLocked = true;
        const QString wrong = hashPrivacyPin(QStringLiteral("1111"));
        // The first five failures cost no pause; the fifth sets the delay for the sixth attempt to
        // 5000 ms.
        for (int i = 0; i < 5; ++i)
            QVERIFY(!runTask(state.unlockWithPin(wrong)));
        QCOMPARE(state.failedPinAttempts(), 5);
        QVERIFY(f.clock().pauses.isEmpty());
        QCOMPARE(state.pinAttemptDelay(), std::chrono::milliseconds(5000));

        // Each further attempt waits first, longer after every failure.
        QVERIFY(!runTask(state.unlockWithPin(wrong)));
        QVERIFY(!runTask(state.unlockWithPin(wrong)));
        // The sixth attempt paused 5000 ms and the seventh 10000 ms. The delay doubles with each
        // failure, so seven failures leave 20000 ms for the next one.
        QCOMPARE(f.clock().pauses, (QList<std::chrono::milliseconds>{std::chrono::milliseconds(5000),
                                                                    std::chrono::milliseconds(10000)}));
        QCOMPARE(state.pinAttemptDelay(), std::chrono::milliseconds(20000));

        // A guess made while an attempt waits is not compared, even when it is right.
        auto waiting = state.unlockWithPin(wrong);
        // The task has run as far as its pause and is suspended there. An attempt made in this
        // state is turned down at once, without a pause of its own.
        QVERIFY(state.isWaitingForPinAttempt());
        QVERIFY(!runTask(state.unlockWithPin(hashPrivacyPin(QStringLiteral("2580")))));
        QVERIFY(!runTask(std::move(waiting)));
        QVERIFY(state.isPrivacyLocked);

        // The right PIN still unlocks (after its pause) and starts the count afresh.
        QVERIFY(runTask(state.unlockWithPin(hashPrivacyPin(QStringLiteral("2580")))));
        QVERIFY(!state.isPrivacyLocked);
        QCOMPARE(state.failedPinAttempts(), 0);
        QCOMPARE(state.pinAttemptDelay(), std::chrono::milliseconds(0));
        // The four pauses are 5000 and 10000 ms, the one of the attempt held in waiting, and the
        // one before the right PIN. The guess turned down meanwhile added none.
        QCOMPARE(f.clock().pauses.size(), 4);

        // The pause never exceeds five minutes.
        for (int i = 0; i < 20; ++i)
            runTask(state.unlockWithPin(wrong));
        // The count restarted at zero, so doubling from 5000 ms after five failures gives 160000
        // ms after ten and would give 320000 ms after eleven. The limit of 300000 ms applies from
        // there on, well within these 20 attempts.
        QCOMPARE(state.pinAttemptDelay(), std::chrono::milliseconds(300000));
    }
};

// Runs the tests under a QCoreApplication without a GUI; its event loop is what lets the tasks and
// the delayed answers make progress.
QTEST_GUILESS_MAIN(TestAppStateAccount)
#include "test_app_state_account.moc"
