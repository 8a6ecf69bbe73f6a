/*
 * Tests what AppState does when the app returns from the background and when the user switches
 * tabs. A resume first decides whether the privacy lock applies, then refreshes session, profile
 * and home, and fetches messages for conversations whose last message id differs from the stored
 * one. signedInWithPin puts the fixture into a signed-in state and serveResumeRoutes supplies the
 * answers; a test then overrides single routes before it resumes. The remaining cases cover
 * overlapping resumes, expired sessions, failures and a sign-out while the refresh is running.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "state/app_state.h"
#include "utils/privacy_pin.h"

#include <QSignalSpy>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

// Lets FakeResponse be a column type for addColumn and QFETCH. The macro has to stand outside any
// namespace, hence the full name.
Q_DECLARE_METATYPE(korvel::testing::FakeResponse)

namespace {

constexpr qint64 kUser = 7;

Json homeJson(const Json& recentChats)
{
    return Json{{"data",
                 {{"recent_chats", recentChats},
                  {"announcements", Json::array()},
                  {"notifications", Json::array()}}}};
}

// The last message id is what a resume compares with the stored sync marker, so choosing it
// decides whether the conversation counts as changed.
Json recentChatJson(qint64 id, const QString& lastMessageId)
{
    RecentChat chat;
    chat.conversationId = id;
    chat.character.id = id;
    chat.character.name = QStringLiteral("角色%1").arg(id);
    chat.lastMessage.id = lastMessageId;
    return chat.toJson();
}

// Ids count from zero: three messages for conversation 2 end in 2-m2, which must match the last
// message id given to recentChatJson. No creation time is set; a test that depends on the order
// adds its own.
Json messagePage(qint64 conversationId, int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        ChatMessage message;
        message.id = QStringLiteral("%1-m%2").arg(conversationId).arg(i);
        message.characterId = conversationId;
        message.role = QStringLiteral("user");
        message.rawContent = QStringLiteral("第%1条").arg(i);
        list.push_back(message.toJson());
    }
    return Json{{"data", list}};
}

// The store as a finished start-up leaves it for a signed-in user with a launch PIN.
void signedInWithPin(StateFixture& f, int lifetimeMinutes)
{
    runTask(f.store().saveAuthBundle(StateFixture::sessionJson(kUser), QStringLiteral("token-7")));
    runTask(f.store().setAuthToken(QStringLiteral("token-7")));
    f.repository().configureCurrentUser();
    AppState& state = f.state();
    // User, settings and PIN are written straight into the state, so the tests need no sign-in
    // exchange with the service.
    state.currentUser = AppUser::fromJson(StateFixture::userJson(kUser));
    state.userSettings = UserSettings::fromJson(Json{{"session_token_lifetime_minutes", lifetimeMinutes}});
    state.privacySettings.launchPinEnabled = true;
    state.privacySettings.launchPinHash = hashPrivacyPin(QStringLiteral("2580"));
    // A resume during start-up runs no refresh, so tests that expect requests depend on this being
    // false.
    state.isBootstrapping = false;
}

// The routes a resume refresh asks for; the session keeps the lifetime setting.
void serveResumeRoutes(StateFixture& f, int sessionDelayMs = 0)
{
    Json session = StateFixture::sessionJson(kUser, QStringLiteral("回来了"));
    // The refresh replaces the user's settings with these, so leaving the lifetime out could
    // change the lock rule in the middle of a test.
    session["settings"] = {{"session_token_lifetime_minutes", 30}};
    FakeResponse answer = FakeResponse::json({{"data", session}});
    // A delay keeps the /session answer pending, which gives a test time to act while the refresh
    // is running.
    answer.withHeadDelay(sessionDelayMs);
    f.service().on("GET", QStringLiteral("/session"), answer);
    // The profile's name differs from the session's 回来了, so finding 资料名 in the user shows that the
    // profile was applied on top of the session.
    f.service().on("GET", QStringLiteral("/profile"),
                   FakeResponse::json({{"data", StateFixture::profileJson(QStringLiteral("资料名"), 77)}}));
    f.service().on("GET", QStringLiteral("/profile/centers"), FakeResponse::json({{"data", Json::object()}}));
    f.service().on("GET", QStringLiteral("/home"), FakeResponse::json(homeJson(Json::array())));
}

} // namespace

class TestAppStateResume : public QObject {
    Q_OBJECT
private slots:
    // The limit is inclusive: with 30 minutes, 1799 seconds away leaves the app open and 1800 lock
    // it. A lifetime of 0 means no limit, and without a PIN or a user a whole day away does not
    // lock either.
    void resumeLocksAfterTheSessionLifetime_data()
    {
        QTest::addColumn<int>("lifetime");
        QTest::addColumn<bool>("pin");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("awaySeconds");
        QTest::addColumn<bool>("locked");
        QTest::newRow("29:59 of 30") << 30 << true << true << 29 * 60 + 59 << false;
        QTest::newRow("30:00 of 30") << 30 << true << true << 30 * 60 << true;
        QTest::newRow("long away, no limit") << 0 << true << true << 24 * 3600 << false;
        QTest::newRow("long away, no PIN") << 30 << false << true << 24 * 3600 << false;
        QTest::newRow("long away, signed out") << 30 << true << false << 24 * 3600 << false;
    }

    void resumeLocksAfterTheSessionLifetime()
    {
        QFETCH(int, lifetime);
        QFETCH(bool, pin);
        QFETCH(bool, signedIn);
        QFETCH(int, awaySeconds);
        QFETCH(bool, locked);
        StateFixture f;
        signedInWithPin(f, lifetime);
        AppState& state = f.state();
        if (!pin)
            state.privacySettings = LocalPrivacySettings::defaultValue();
        if (!signedIn)
            state.currentUser.reset();
        // A start-up is running: the lock rule applies, but no refresh runs.
        state.isBootstrapping = true;

        state.recordAppBackgrounded();
        // The time away passes on the fixture's clock, so a day costs no real waiting.
        f.clock().advance(std::chrono::seconds(awaySeconds));
        runTask(state.refreshAfterAppResume());
        QCOMPARE(state.isPrivacyLocked, locked);
        // Locking notifies once; a resume that changes nothing stays silent.
        QCOMPARE(f.notifications(), locked ? 1 : 0);
        QVERIFY(!state.isRefreshingAfterResume);
        QVERIFY(f.service().requestsTo(QStringLiteral("/session")).isEmpty());
    }

    void twoResumesMakeOneRefresh()
    {
        StateFixture f;
        signedInWithPin(f, 30);
        // The delay of 300 ms holds the first refresh open while the second resume is made.
        serveResumeRoutes(f, 300);
        AppState& state = f.state();

        auto first = state.refreshAfterAppResume();
        // The flag has to be set before the first wait inside the refresh, since the second call
        // relies on it to see that one is running.
        QVERIFY(state.isRefreshingAfterResume);
        runTask(state.refreshAfterAppResume());
        runTask(std::move(first));

        QVERIFY(!state.isRefreshingAfterResume);
        QCOMPARE(f.service().requestsTo(QStringLiteral("/profile")).size(), 1);
        QCOMPARE(f.service().requestsTo(QStringLiteral("/home")).size(), 1);
        QCOMPARE(state.currentUser->displayName, QStringLiteral("资料名"));
        QCOMPARE(state.profileSummary->points, 77);
        QVERIFY(state.homeSnapshot);
    }

    // The home fetch falls back and keeps the shown snapshot: the new session and
    // profile still reach the screens.
    void resumeWithAFallenBackHomeStillNotifies()
    {
        StateFixture f;
        signedInWithPin(f, 30);
        serveResumeRoutes(f);
        // Registered after serveResumeRoutes so that it takes the place of the normal /home
        // answer.
        f.service().on("GET", QStringLiteral("/home"), FakeResponse::json({{"message", "维护中"}}, 503));
        AppState& state = f.state();
        // Gives the failing home fetch a shown snapshot to keep, the case in which the home step
        // has no change of its own to announce.
        state.homeSnapshot = HomeSnapshot{};
        QSignalSpy changes(&state, &AppState::changed);
        QString nameAtLastChange;
        // Records the name that listeners could read at the latest signal. A single signal sent
        // before the profile arrived would leave 回来了 here and fail the last check.
        connect(&state, &AppState::changed, &state, [&] { nameAtLastChange = state.currentUser->displayName; });

        runTask(state.refreshAfterAppResume());
        QCOMPARE(state.currentUser->displayName, QStringLiteral("资料名"));
        QCOMPARE(state.profileSummary->points, 77);
        QVERIFY(changes.size() >= 1);
        QCOMPARE(nameAtLastChange, QStringLiteral("资料名"));
    }

    void resumeSyncsChangedConversationsButSparesRunningReplies()
    {
        StateFixture f;
        signedInWithPin(f, 30);
        serveResumeRoutes(f);
        // Conversation 1 matches its marker, 2 has moved on from 2-m0 to 2-m2, and 3 has no marker
        // at all and so counts as changed.
        runTask(f.store().saveSyncTimestamps({{1, QStringLiteral("1-m0")}, {2, QStringLiteral("2-m0")}}));
        f.service().on("GET", QStringLiteral("/home"),
                       FakeResponse::json(homeJson(Json::array({recentChatJson(1, QStringLiteral("1-m0")),
                                                                recentChatJson(2, QStringLiteral("2-m2")),
                                                                recentChatJson(3, QStringLiteral("3-m1"))}))));
        f.service().on("GET", QStringLiteral("/chats/2/messages"), FakeResponse::json(messagePage(2, 3)));
        f.service().on("GET", QStringLiteral("/chats/3/messages"), FakeResponse::json(messagePage(3, 2)));
        AppState& state = f.state();
        const QList<ChatMessage> running{ChatMessage()};
        state.mutableConversationChat(3).messages = running;
        // A running reply protects the messages on screen: conversation 3 must still hold its
        // single message afterwards, although the service offers two.
        state.mutableConversationChat(3).sending = true;

        runTask(state.refreshAfterAppResume());
        // Only the conversations whose last message moved were asked for.
        QVERIFY(f.service().requestsTo(QStringLiteral("/chats/1/messages")).isEmpty());
        QCOMPARE(state.chatMessages.value(2).size(), 3);
        QCOMPARE(state.chatMessages.value(3), running);
        QCOMPARE(state.syncTimestamps.value(2), QStringLiteral("2-m2"));
        // The marker of 3 is stored even though its shown messages were spared. The store may be
        // written after the refresh returns, so this check waits.
        QTRY_COMPARE(f.store().readSyncTimestamps().value(3), QStringLiteral("3-m1"));
    }

    // A synced conversation opens on the messages the sync left shown; the way to older
    // ones is marked when the device holds more than that, or when a full page shows and
    // the service may hold more.
    void resumeSyncMarksOlderMessages_data()
    {
        // The service adds three new messages in each row. 120 + 3 is cut to the 80 shown, so
        // older ones remain on the device; 77 + 3 fills the page exactly, so the service may hold
        // more; 5 + 3 = 8 does not fill it.
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("shown");
        QTest::addColumn<bool>("hasOlder");
        QTest::newRow("120 stored") << 120 << 80 << true;
        QTest::newRow("77 stored, a full page with the new ones") << 77 << 80 << true;
        QTest::newRow("5 stored") << 5 << 8 << false;
    }
    void resumeSyncMarksOlderMessages()
    {
        QFETCH(int, stored);
        QFETCH(int, shown);
        QFETCH(bool, hasOlder);
        StateFixture f;
        signedInWithPin(f, 30);
        serveResumeRoutes(f);
        QList<ChatMessage> history;
        for (int i = 0; i < stored; ++i) {
            ChatMessage message;
            message.id = QStringLiteral("2-s%1").arg(i);
            message.characterId = 2;
            message.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
            message.rawContent = QStringLiteral("旧的第%1条").arg(i);
            // One second apart and starting in 2020, so the stored history sorts before the
            // service's messages from 2024.
            message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'600'000'000'000'000 + i * 1'000'000, true);
            history.append(message);
        }
        runTask(f.store().saveMessages(2, history));
        // Any marker other than 2-m2 would do; the difference is what makes the resume fetch this
        // conversation.
        runTask(f.store().saveSyncTimestamps({{2, QStringLiteral("2-s0")}}));
        f.service().on("GET", QStringLiteral("/home"),
                       FakeResponse::json(homeJson(Json::array({recentChatJson(2, QStringLiteral("2-m2"))}))));
        Json page = messagePage(2, 3);
        // messagePage leaves the creation time out; without these stamps, 2-m2 would have no sure
        // place at the end.
        for (int i = 0; i < 3; ++i)
            page["data"][i]["created_at"] = "2024-01-01T00:00:0" + std::to_string(i) + "Z";
        f.service().on("GET", QStringLiteral("/chats/2/messages"), FakeResponse::json(page));
        AppState& state = f.state();

        runTask(state.refreshAfterAppResume());
        QCOMPARE(state.chatMessages.value(2).size(), shown);
        QCOMPARE(state.chatMessages.value(2).last().id, QStringLiteral("2-m2"));
        QCOMPARE(state.chatHasMoreOlderMessages(2), hasOlder);
    }

    // The service can report an ended session in two ways, a normal answer without a user or a
    // 401, and both must lead to the same guest state.
    void expiredSessionTurnsTheClientIntoAGuest_data()
    {
        QTest::addColumn<FakeResponse>("sessionAnswer");
        QTest::newRow("signed-out session")
            << FakeResponse::json({{"data", {{"current_user", nullptr}, {"settings", Json::object()}}}});
        QTest::newRow("401") << FakeResponse::json({{"message", "登录已过期"}}, 401);
    }

    void expiredSessionTurnsTheClientIntoAGuest()
    {
        QFETCH(FakeResponse, sessionAnswer);
        StateFixture f;
        signedInWithPin(f, 30);
        serveResumeRoutes(f);
        f.service().on("GET", QStringLiteral("/session"), sessionAnswer);
        AppState& state = f.state();
        // A leftover chat and a tab other than 1 make the clean-up visible: the messages must go
        // and the tab must return to 1.
        state.mutableConversationChat(1).messages = QList<ChatMessage>{ChatMessage()};
        state.currentTab = 2;

        runTask(state.refreshAfterAppResume());
        QVERIFY(!state.currentUser);
        QVERIFY(state.chatMessages.isEmpty());
        QCOMPARE(state.currentTab, 1);
        QVERIFY(!state.isRefreshingAfterResume);
        QVERIFY(!state.isBootstrapping);
        // Both the token and the stored session must be gone, or the next start could bring the
        // old user back.
        QVERIFY(f.repository().authToken().isEmpty());
        QVERIFY(!f.repository().cachedSession());
        QCOMPARE(f.notifications(), 1);
        // No guest bootstrap follows.
        QVERIFY(f.service().requestsTo(QStringLiteral("/meta/register-flow")).isEmpty());
    }

    // Unlike a 401, a 503 says nothing about the session. The error goes to the caller, user and
    // token stay, and the refreshing flag is still cleared so that a later resume can try again.
    void otherResumeFailuresKeepTheUser()
    {
        StateFixture f;
        signedInWithPin(f, 30);
        f.service().on("GET", QStringLiteral("/session"), FakeResponse::json({{"message", "维护中"}}, 503));
        AppState& state = f.state();
        const ApiError error = runTaskError(state.refreshAfterAppResume());
        QCOMPARE(error.statusCode(), std::optional<int>(503));
        QCOMPARE(state.currentUser->id, kUser);
        QVERIFY(!state.isRefreshingAfterResume);
        QVERIFY(!f.repository().authToken().isEmpty());
    }

    void signOutDuringResumeRefreshWins()
    {
        StateFixture f;
        signedInWithPin(f, 30);
        serveResumeRoutes(f, 500);
        f.service().on("POST", QStringLiteral("/auth/logout"), FakeResponse::json({{"data", nullptr}}));
        AppState& state = f.state();
        auto refreshing = state.refreshAfterAppResume();
        // Waits until the resume's request has arrived, so that the logout really overlaps it and
        // does not simply come first.
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/session")).size(), 1);
        f.serveSignedOutSession();
        f.serveBootstrapRoutes();
        runTask(state.logout());
        // The resume ends after the logout and may then hold an answer for user 7; applying it
        // would sign the user back in.
        runTask(std::move(refreshing));
        QVERIFY(!state.currentUser);
        QVERIFY(!state.profileSummary);
        QVERIFY(!state.isRefreshingAfterResume);
    }

    void tabSwitch()
    {
        StateFixture f;
        signedInWithPin(f, 30);
        serveResumeRoutes(f);
        AppState& state = f.state();
        // Tab 1 is already current, so choosing it again neither notifies nor loads anything.
        state.setTab(1);
        QCOMPARE(f.notifications(), 0);
        // A request would be sent through the event loop, so its absence means something only
        // after the loop has run for a while.
        QTest::qWait(50);
        QVERIFY(f.service().requestsTo(QStringLiteral("/home")).isEmpty());

        state.setTab(0);
        QCOMPARE(state.currentTab, 0);
        QCOMPARE(f.notifications(), 1);
        // Switching to tab 0 starts the home refresh without giving the caller a task, hence the
        // polling.
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/home")).size(), 1);
        QTRY_VERIFY(state.homeSnapshot.has_value());

        // A guest switches tabs without a home refresh.
        f.signOut();
        QVERIFY(!state.currentUser);
        state.setTab(3);
        QCOMPARE(state.currentTab, 3);
        QTest::qWait(50);
        // Still the single request from the signed-in switch to tab 0.
        QCOMPARE(f.service().requestsTo(QStringLiteral("/home")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestAppStateResume)
#include "test_app_state_resume.moc"
