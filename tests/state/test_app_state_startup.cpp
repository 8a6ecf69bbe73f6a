/*
 * Runs AppState's startup against a fake service and a local store, then checks what is left in
 * the state, the store and the request log. A test first puts a stored session, token or messages
 * in place and registers the answers, then runs initialize() or a single bootstrap step, and reads
 * the state afterwards. The cases go from guest, signed-in, refused and offline starts to
 * overlapping bootstraps, the first sync of conversations and the preload from the device.
 * bootstrapGeneration links the runs: a new bootstrap raises it, and an older run must then leave
 * the state alone.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "models/device_settings.h"
#include "repositories/app_repository.h"
#include "state/app_state.h"

#include <QSignalSpy>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace korvel {

// Reaches the bootstrap steps that sign-in and the resume refresh share.
class AppStateTestAccess {
public:
    // A QCoro task starts running when it is called, not when it is awaited. The overlap test
    // depends on this to have two bootstraps in flight at once.
    static QCoro::Task<void> bootstrap(AppState& state) { return state.bootstrapAppState(); }
    static QCoro::Task<void> guestBootstrap(AppState& state) { return state.bootstrapGuestState(); }
    // Gives the choice of conversations without loading their messages, so the selection rule can
    // be tested apart from the preload.
    static QList<qint64> startupConversationIds(const AppState& state) { return state.startupConversationIds(); }
    // Synchronous, unlike the bootstrap steps above: the messages are in the state when the call
    // returns, so tests compare them without waiting.
    static void preload(AppState& state) { state.preloadStartupConversationMessagesFromCache(); }
    static void applySession(AppState& state, const Json& session) { state.applySessionContext(session); }
    static void syncUserFromProfile(AppState& state) { state.syncCurrentUserFromProfile(); }
};

} // namespace korvel

namespace {

// One id serves as conversation id and character id, so an id found in the state leads straight
// back to the chat that was served. lastMessageId matters for the first sync, which compares
// conversations by their last message; left out, it stays empty.
Json recentChatJson(qint64 id, bool pinned, const QString& lastMessageId = QString())
{
    RecentChat chat;
    chat.conversationId = id;
    chat.character.id = id;
    chat.character.name = QStringLiteral("角色%1").arg(id);
    chat.title = QStringLiteral("对话%1").arg(id);
    chat.lastMessage.id = lastMessageId;
    chat.lastMessage.role = QStringLiteral("assistant");
    chat.lastMessage.rawContent = QStringLiteral("你好");
    chat.updatedAt = QStringLiteral("刚刚");
    chat.isPinned = pinned;
    return chat.toJson();
}

// Wraps the chats in the "data" envelope of the /home answer. The two other lists are present but
// empty, so a test that uses this answer gets nothing from them.
Json homeJson(const Json& recentChats)
{
    return Json{{"data",
                 {{"recent_chats", recentChats},
                  {"announcements", Json::array()},
                  {"notifications", Json::array()}}}};
}

// Builds the same list on each call, which lets a test save messages(1, 35) and later compare
// against a second messages(1, 35). Ids run from "1-m0" to "1-m34" in that case, with even indexes
// from the user and odd ones from the assistant.
QList<ChatMessage> messages(qint64 conversationId, int count)
{
    QList<ChatMessage> list;
    for (int i = 0; i < count; ++i) {
        ChatMessage message;
        message.id = QStringLiteral("%1-m%2").arg(conversationId).arg(i);
        message.characterId = conversationId;
        message.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
        message.rawContent = QStringLiteral("第%1条").arg(i);
        // One second per index keeps the time order equal to the list order. The offset is an int
        // product, which fits for indexes up to 2147.
        message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000 + i * 1'000'000, true);
        list.append(message);
    }
    return list;
}

// Signs the local store in as `userId`, as a previous run would have left it.
void storeSignedIn(StateFixture& f, qint64 userId)
{
    // Writes the session together with its token, and then the current token by itself, using the
    // same text for both so that they agree. Nothing is told to AppState here: the user shows up
    // there after a bootstrap or initialize().
    runTask(f.store().saveAuthBundle(StateFixture::sessionJson(userId), QStringLiteral("token-%1").arg(userId)));
    runTask(f.store().setAuthToken(QStringLiteral("token-%1").arg(userId)));
}

} // namespace

// Each test function builds its own StateFixture, so no state passes from one to the next and they
// can run singly or in any order.
class TestAppStateStartup : public QObject {
    Q_OBJECT
private slots:
    void guestStartupLoadsPublicConfiguration()
    {
        StateFixture f;
        f.serveSignedOutSession();
        f.serveBootstrapRoutes();
        // Registered after the general routes, because a later registration for the same method
        // and path replaces the earlier answer.
        f.service().on("GET", QStringLiteral("/meta/system-config"),
                       FakeResponse::json({{"data", {{"platform_name", "测试平台"}}}}));

        runTask(f.state().initialize());
        AppState& state = f.state();
        QVERIFY(!state.isBootstrapping);
        QVERIFY(!state.currentUser);
        QCOMPARE(state.systemMetaConfig.platformName, QStringLiteral("测试平台"));
        // A fresh store starts at generation 0, so 1 means that exactly one bootstrap ran.
        QCOMPARE(state.bootstrapGeneration, 1);
        QVERIFY(!state.isPrivacyLocked);
        // Without a user there is no profile to ask for, so a request here would mean the guest
        // path had strayed into signed-in work.
        QVERIFY(f.service().requestsTo(QStringLiteral("/profile")).isEmpty());
        QCOMPARE(f.loadedFonts(), QStringList{QStringLiteral("system")});
    }

    void guestBootstrapNotifiesAtStartAndEnd()
    {
        StateFixture f;
        f.serveBootstrapRoutes();
        // Bypasses initialize(), so the two notifications counted next belong to the bootstrap
        // alone. A third would mean that single answers are announced while it is still running.
        runTask(AppStateTestAccess::guestBootstrap(f.state()));
        QCOMPARE(f.notifications(), 2);
        QVERIFY(!f.state().isBootstrapping);
    }

    void signedInStartupWithStoredToken()
    {
        StateFixture f;
        // Stores a token but no cached session, so the user has to come from the /session answer.
        runTask(f.store().setAuthToken(QStringLiteral("token-7")));
        f.serveSignedInSession(7, QStringLiteral("阿七"));
        f.serveBootstrapRoutes();
        // The profile gives another display name than the session does, which lets the checks
        // below tell which source won.
        f.service().on("GET", QStringLiteral("/profile"),
                       FakeResponse::json({{"data", StateFixture::profileJson(QStringLiteral("资料里的名字"), 88)}}));
        f.service().on("GET", QStringLiteral("/notifications"),
                       FakeResponse::json({{"data", Json::array({AppNotification{1, QStringLiteral("欢迎")}.toJson()})}}));

        runTask(f.state().initialize());
        AppState& state = f.state();
        QVERIFY(!state.isBootstrapping);
        QVERIFY(state.currentUser);
        QCOMPARE(state.currentUser->id, 7);
        // The profile summary wins over the session for the fields it owns.
        QCOMPARE(state.currentUser->displayName, QStringLiteral("资料里的名字"));
        QCOMPARE(state.currentUser->points, 88);
        QCOMPARE(state.currentUser->email, QStringLiteral("user7@example.com"));
        // The sync mark is checked in memory and in the store: the stored one is what a later
        // start would read.
        QVERIFY(state.conversationsSynced);
        QVERIFY(f.store().readConversationsSynced());
        QCOMPARE(f.service().lastRequest().header("x-auth-token").isEmpty(), false);
        // Profile centres and notifications follow after the pages are shown.
        QTRY_COMPARE(state.notifications.size(), 1);
    }

    void unauthorizedAtStartupFallsBackToGuest()
    {
        StateFixture f;
        // Unlike a first guest start, this one begins with a token, so a signed-in bootstrap is
        // tried before the 401 arrives.
        runTask(f.store().setAuthToken(QStringLiteral("stale-token")));
        f.service().on("GET", QStringLiteral("/session"), FakeResponse::empty(401));
        f.serveBootstrapRoutes();

        // The 401 is dealt with inside initialize(), which finishes normally. Token and cached
        // session are gone afterwards, so the next start does not try them again.
        runTask(f.state().initialize());
        AppState& state = f.state();
        QVERIFY(!state.isBootstrapping);
        QVERIFY(!state.currentUser);
        QCOMPARE(f.store().authToken(), QString());
        QVERIFY(!f.store().readCachedSession());
        // The signed-in bootstrap, then the guest one.
        QCOMPARE(state.bootstrapGeneration, 2);
    }

    void cachedSessionWhileOfflineKeepsCachedPagesAndLocks()
    {
        StateFixture f;
        storeSignedIn(f, 7);
        // These settings lock the client only together with a signed-in user. The launch pin test
        // below stores the same values without a user and expects no lock.
        runTask(f.store().saveLocalPrivacySettings(LocalPrivacySettings{true, QStringLiteral("hash")}));
        f.service().close();

        // initialize() does report the failure, but the error has no status code because no HTTP
        // answer came. The cached user must still be in place, and the bootstrapping flag must be
        // down, or the client would stay on its loading state.
        const ApiError error = runTaskError(f.state().initialize(), 30000);
        QVERIFY(!error.statusCode());
        AppState& state = f.state();
        QVERIFY(state.currentUser);
        QCOMPARE(state.currentUser->id, 7);
        QVERIFY(!state.isBootstrapping);
        QVERIFY(state.isPrivacyLocked);
    }

    void unreadableCachedSessionIsDroppedAndStartupGoesOn()
    {
        StateFixture f;
        Json broken = StateFixture::sessionJson(7);
        // Spoils one member and leaves the rest and the token intact. The stored session can't be
        // read then, but the token can still fetch a new one.
        broken["settings"] = "not an object";
        runTask(f.store().saveAuthBundle(broken, QStringLiteral("token-7")));
        runTask(f.store().setAuthToken(QStringLiteral("token-7")));
        f.serveSignedInSession(7);
        f.serveBootstrapRoutes();

        runTask(f.state().initialize());
        QVERIFY(!f.state().isBootstrapping);
        QVERIFY(f.state().currentUser);
        // Dropping the unreadable session must not amount to a sign-out: the token has to survive
        // for the /session request.
        QCOMPARE(f.store().authToken(), QStringLiteral("token-7"));
        // The fresh session replaced the unreadable one.
        QVERIFY(f.store().readCachedSession()->at("settings").is_object());
    }

    void launchPinWithoutUserLeavesClientUnlocked()
    {
        StateFixture f;
        runTask(f.store().saveLocalPrivacySettings(LocalPrivacySettings{true, QStringLiteral("hash")}));
        f.serveSignedOutSession();
        f.serveBootstrapRoutes();
        runTask(f.state().initialize());
        QVERIFY(!f.state().isPrivacyLocked);
    }

    void olderBootstrapDropsItsLateAnswers()
    {
        StateFixture f;
        storeSignedIn(f, 7);
        f.serveSignedInSession(7);
        f.serveBootstrapRoutes();
        int homeCalls = 0;
        // Numbers the home requests and puts the number into the answer as its conversation id.
        // Request 1 gets conversation 1 after 1200 ms, request 2 gets conversation 2 after 300 ms,
        // so the id in the snapshot shows whose answer was applied.
        f.service().on("GET", QStringLiteral("/home"), [&homeCalls](const FakeRequest&) {
            ++homeCalls;
            // The first bootstrap's home answer arrives last.
            FakeResponse answer = FakeResponse::json(homeJson(Json::array({recentChatJson(homeCalls, false)})));
            answer.withHeadDelay(homeCalls == 1 ? 1200 : 300);
            return answer;
        });
        // Marks the first sync as done in the store and in the state, which keeps the conversation
        // loading of a first sync out of this test.
        runTask(f.store().saveConversationsSynced(true));
        f.state().conversationsSynced = true;

        auto first = AppStateTestAccess::bootstrap(f.state());
        // Waits until the first run's request has arrived. Otherwise the second run could become
        // request 1 and the delays would be swapped.
        QTRY_COMPARE(homeCalls, 1);
        auto second = AppStateTestAccess::bootstrap(f.state());
        runTask(std::move(second));
        QVERIFY(!f.state().isBootstrapping);
        // The second run is complete while the first answer is still held back, so conversation 2
        // is showing at this point.
        QCOMPARE(f.state().homeSnapshot->recentChats.first().conversationId, 2);

        // A third run now owns the flag; the first one's late end must leave it alone.
        f.state().isBootstrapping = true;
        // Raising the generation by hand stands for the start of a third run and makes the first
        // run outdated once more.
        f.state().bootstrapGeneration += 1;
        // Runs the outdated bootstrap to its end. Had it applied its answer, conversation 1 would
        // replace 2; had it closed the bootstrap as its own, the flag would be false.
        runTask(std::move(first));
        QVERIFY(f.state().isBootstrapping);
        QCOMPARE(f.state().homeSnapshot->recentChats.first().conversationId, 2);
    }

    void firstSyncLoadsStaleConversationsButSparesRunningReplies()
    {
        StateFixture f;
        storeSignedIn(f, 7);
        f.serveSignedInSession(7);
        f.serveBootstrapRoutes();
        // The last message ids match the ends of the pages below: 80 messages end in "1-m79", 79
        // in "2-m78" and 5 in "3-m4". Nothing is held locally for 1 and 2, so both count as stale.
        f.service().on("GET", QStringLiteral("/home"),
                       FakeResponse::json(homeJson(Json::array({recentChatJson(1, false, QStringLiteral("1-m79")),
                                                                recentChatJson(2, false, QStringLiteral("2-m78")),
                                                                recentChatJson(3, false, QStringLiteral("3-m4"))}))));
        const auto page = [](qint64 id, int count) {
            Json list = Json::array();
            for (const ChatMessage& message : messages(id, count))
                list.push_back(message.toJson());
            return FakeResponse::json({{"data", list}});
        };
        // 80 and 79 lie on both sides of the full page size. Conversation 1 fills its page and is
        // marked as having older messages; conversation 2 falls one short and is not, hence the
        // single key in chatHasOlder.
        f.service().on("GET", QStringLiteral("/chats/1/messages"), page(1, 80));
        f.service().on("GET", QStringLiteral("/chats/2/messages"), page(2, 79));
        f.service().on("GET", QStringLiteral("/chats/3/messages"), page(3, 5));
        // A reply is running in conversation 3.
        const QList<ChatMessage> running = messages(3, 2);
        // The state holds two messages where the service has five. Loading conversation 3 would
        // replace the list under the running reply; the sending flag is what holds the sync back.
        f.state().mutableConversationChat(3).messages = running;
        f.state().mutableConversationChat(3).sending = true;

        runTask(AppStateTestAccess::bootstrap(f.state()));
        AppState& state = f.state();
        QCOMPARE(state.chatMessages.value(1).size(), 80);
        QCOMPARE(state.chatMessages.value(2).size(), 79);
        QCOMPARE(state.chatMessages.value(3), running);
        QCOMPARE(state.chatHasOlder.keys(), QList<qint64>{1});
        QVERIFY(state.conversationsSynced);
        QVERIFY(f.store().readConversationsSynced());
        // Despite the name, the value kept for a conversation is the id of its last message, not a
        // time.
        QCOMPARE(state.syncTimestamps.value(1), QStringLiteral("1-m79"));
        // The stored copy is polled for, since it may be written after the bootstrap task has
        // finished.
        QTRY_COMPARE(f.store().readSyncTimestamps().value(2), QStringLiteral("2-m78"));
        // Start, the refreshed home after the sync, the end; then the secondary data.
        QCOMPARE(f.notifications(), 3);
        QTRY_COMPARE(f.notifications(), 4);
    }

    void startupPreloadTakesPinnedAndMostRecent_data()
    {
        // -1 chats stands for no home snapshot at all. Otherwise the expected count is 20, or the
        // number of pinned chats if that is larger, but never more than there are chats: 25 with 3
        // pinned gives 20, 30 with 22 pinned gives 22, and 12 gives 12.
        QTest::addColumn<int>("chats");
        QTest::addColumn<int>("pinned");
        QTest::addColumn<int>("expected");
        QTest::newRow("no snapshot") << -1 << 0 << 0;
        QTest::newRow("25 with 3 pinned") << 25 << 3 << 20;
        QTest::newRow("30 with 22 pinned") << 30 << 22 << 22;
        QTest::newRow("12 chats") << 12 << 2 << 12;
    }

    void startupPreloadTakesPinnedAndMostRecent()
    {
        QFETCH(int, chats);
        QFETCH(int, pinned);
        QFETCH(int, expected);
        StateFixture f;
        if (chats >= 0) {
            HomeSnapshot snapshot;
            for (int i = 0; i < chats; ++i) {
                RecentChat chat;
                chat.conversationId = 100 + i;
                // With 25 chats and 3 pinned, indexes 22 to 24 are pinned, which are conversations
                // 122 to 124.
                chat.isPinned = i >= chats - pinned; // pinned ones come last from the service
                snapshot.recentChats.append(chat);
            }
            // Ordering moves the pinned chats to the front, as for a real home answer. In the
            // 25-chat row the list then starts 122, 123, 124, 100, and its first 20 end at 116.
            f.state().homeSnapshot = f.state().withOrderedRecentChats(snapshot);
        }
        const QList<qint64> ids = AppStateTestAccess::startupConversationIds(f.state());
        // Pinned chats lead the ordered list, so the choice is always a prefix of it.
        QList<qint64> ordered;
        if (f.state().homeSnapshot) {
            for (const RecentChat& chat : f.state().homeSnapshot->recentChats)
                ordered.append(chat.conversationId);
        }
        // Compares the order as well as the members. Without a snapshot both lists are empty.
        QCOMPARE(ids, ordered.mid(0, expected));
    }

    void startupPreloadKeepsLast20AndLeavesLoadedConversations()
    {
        StateFixture f;
        storeSignedIn(f, 7);
        runTask(f.store().saveMessages(1, messages(1, 35)));
        runTask(f.store().saveMessages(2, messages(2, 5)));
        HomeSnapshot snapshot;
        for (qint64 id : {1, 2}) {
            RecentChat chat;
            chat.conversationId = id;
            snapshot.recentChats.append(chat);
        }
        f.state().homeSnapshot = snapshot;
        // One message in memory against five on the device, so a preload that overwrote the
        // conversation would be noticed.
        const QList<ChatMessage> open = messages(2, 1);
        f.state().mutableConversationChat(2).messages = open;

        AppStateTestAccess::preload(f.state());
        // Of 35 stored messages the last 20 are kept, so the list begins at index 15, with
        // "1-m15".
        QCOMPARE(f.state().chatMessages.value(1), messages(1, 35).mid(15));
        QCOMPARE(f.state().chatMessages.value(2), open);
        // The preload changes the state silently; announcing it is left to the step that runs it.
        QCOMPARE(f.notifications(), 0);
        // The 15 older ones stay reachable; the conversation already loaded is left alone.
        QCOMPARE(f.state().chatHasOlder.keys(), QList<qint64>{1});
    }

    // A preloaded conversation is not loaded again when its page opens, so the preload
    // marks the way to older messages: the device holds more than it shows, or it shows a
    // full page and the service may hold more (a session is stored).
    void startupPreloadMarksOlderMessages_data()
    {
        // The table brackets two limits. More than 20 stored messages mean that the device has
        // older ones, session or not. From 10 on, the page counts as full, and with a session the
        // service may have more: 10 gives true, 9 gives false, and 20 without a session gives
        // false.
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("hasOlder");
        QTest::newRow("80 stored, signed in") << 80 << true << true;
        QTest::newRow("35 stored, no session") << 35 << false << true;
        QTest::newRow("20 stored, signed in") << 20 << true << true;
        QTest::newRow("20 stored, no session") << 20 << false << false;
        QTest::newRow("10 stored, signed in") << 10 << true << true;
        QTest::newRow("9 stored, signed in") << 9 << true << false;
    }
    void startupPreloadMarksOlderMessages()
    {
        QFETCH(int, stored);
        QFETCH(bool, signedIn);
        QFETCH(bool, hasOlder);
        StateFixture f;
        if (signedIn)
            storeSignedIn(f, 7);
        runTask(f.store().saveMessages(1, messages(1, stored)));
        HomeSnapshot snapshot;
        RecentChat chat;
        chat.conversationId = 1;
        snapshot.recentChats.append(chat);
        f.state().homeSnapshot = snapshot;

        AppStateTestAccess::preload(f.state());
        // The preload shows at most 20 messages, however many are stored; the older-messages mark
        // is judged separately.
        QCOMPARE(f.state().messagesFor(1).size(), std::min(stored, 20));
        QCOMPARE(f.state().chatHasMoreOlderMessages(1), hasOlder);
    }
};

QTEST_GUILESS_MAIN(TestAppStateStartup)
#include "test_app_state_startup.moc"
