/*
 * Tests how AppState keeps the home snapshot's recent chats up to date: syncing a finished
 * message, choosing a title, clearing the unread flag, swapping edited characters and refreshing
 * from the service. AppStateTestAccess opens the internal steps, and the small builders below it
 * make characters, chats and messages with predictable ids. Tests usually assign homeSnapshot
 * directly, run one step, then compare order, fields and notification count. Where a step also
 * writes the cache in the background, settle() has to run before the stored copy is read.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"
#include "services/local_storage_service.h"
#include "state/app_state.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace korvel {

// Forwards to AppState members the tests could not call otherwise. It stands in korvel and not in
// the unnamed namespace, because a class declared there would be a different type from one named
// in a header.
class AppStateTestAccess {
public:
    static void signIn(AppState& state, qint64 userId) { state.applySessionContext(StateFixture::sessionJson(userId)); }
    static QString titleFor(AppState& state, qint64 id, const Character& c) { return state.conversationTitleFor(id, c); }
    static void sync(AppState& state, qint64 id, const Character& c, const QString& title, const ChatMessage& last)
    {
        state.syncRecentChats(id, c, title, last);
    }
    // The call clears hasUnread for the given conversation;
    // markingReadClearsTheFlagAndStoresTheSnapshot pins that down.
    static void markRead(AppState& state, qint64 id) { state.markRecentChatUnread(id); }
    static std::optional<ChatMessage> latest(const QList<ChatMessage>& m) { return AppState::latestAssistantMessage(m); }
    static QList<Character> upsert(const QList<Character>& l, const Character& c) { return AppState::upsertCharacterInList(l, c); }
    static QList<Character> replace(const QList<Character>& l, const Character& c) { return AppState::replaceCharacterInList(l, c); }
    static void replaceEverywhere(AppState& state, const Character& c) { state.replaceCharacterEverywhere(c); }
};

} // namespace korvel

namespace {

Character character(qint64 id, const QString& name)
{
    Character c;
    c.id = id;
    c.name = name;
    return c;
}

// The character id is ten times the conversation id (conversation 4 has character 40), so code
// that mixes up the two ids fails a test. The fixed updatedAt makes a later change of that field
// visible.
RecentChat recent(qint64 conversationId, bool pinned, const QString& title = QString(), bool unread = false)
{
    RecentChat chat;
    chat.conversationId = conversationId;
    chat.character = character(conversationId * 10, QStringLiteral("角色%1").arg(conversationId));
    chat.title = title;
    chat.isPinned = pinned;
    chat.hasUnread = unread;
    chat.updatedAt = QStringLiteral("昨天");
    return chat;
}

// The id doubles as the raw content, so a message read back through content() can be checked
// against its id.
ChatMessage message(const QString& id, const QString& role, bool hidden = false)
{
    ChatMessage m;
    m.id = id;
    m.role = role;
    m.rawContent = id;
    m.hiddenFromChat = hidden;
    return m;
}

// Reads through homeSnapshot without a check, so a snapshot must exist before this is called.
QList<qint64> order(const AppState& state)
{
    QList<qint64> ids;
    for (const RecentChat& chat : state.homeSnapshot->recentChats)
        ids.append(chat.conversationId);
    return ids;
}

// Lets the background cache writes finish.
void settle()
{
    // The accessors above hand back nothing to wait on, so the loop gives the event loop twenty
    // turns of at most about 5 ms. It is a bounded chance to finish, not a signal that the writes
    // are done.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

Json homeJson(const QList<RecentChat>& chats)
{
    HomeSnapshot snapshot;
    snapshot.recentChats = chats;
    return snapshot.toJson();
}

} // namespace

class TestAppStateRecentChats : public QObject {
    Q_OBJECT
private slots:
    // The list starts as 1 and 3 pinned, then 2 unpinned. Conversation 3 passes 1 inside the
    // pinned group, 2 already leads the unpinned group, and the unknown 9 enters ahead of 2 but
    // stays behind the pinned ones.
    void syncMovesTheConversationToTheFrontOfItsGroup_data()
    {
        QTest::addColumn<qint64>("conversation");
        QTest::addColumn<QList<qint64>>("expected");
        QTest::addColumn<bool>("pinned");
        QTest::newRow("pinned entry") << qint64(3) << QList<qint64>{3, 1, 2} << true;
        QTest::newRow("unpinned entry") << qint64(2) << QList<qint64>{1, 3, 2} << false;
        QTest::newRow("new conversation") << qint64(9) << QList<qint64>{1, 3, 9, 2} << false;
    }

    void syncMovesTheConversationToTheFrontOfItsGroup()
    {
        QFETCH(qint64, conversation);
        QFETCH(QList<qint64>, expected);
        QFETCH(bool, pinned);
        StateFixture f;
        AppStateTestAccess::signIn(f.state(), 7);
        HomeSnapshot snapshot;
        // Conversation 2 starts unread with no title, so its row also proves that a sync clears
        // the flag and fills in the title.
        snapshot.recentChats = {recent(1, true), recent(3, true), recent(2, false, QString(), true)};
        snapshot.announcements = {QStringLiteral("公告")};
        f.state().homeSnapshot = snapshot;
        // Signing in may notify too; resetting here makes the later count cover the sync alone.
        f.resetNotifications();

        const ChatMessage last = message(QStringLiteral("m1"), QStringLiteral("assistant"));
        AppStateTestAccess::sync(f.state(), conversation, character(5, QStringLiteral("小狐")), QStringLiteral("标题"), last);

        QCOMPARE(order(f.state()), expected);
        // The order was compared just above, so the index from the expected list is also the
        // entry's place in the real one.
        const RecentChat& entry = f.state().homeSnapshot->recentChats.at(expected.indexOf(conversation));
        QCOMPARE(entry.lastMessage, last);
        QCOMPARE(entry.updatedAt, QStringLiteral("刚刚"));
        QCOMPARE(entry.title, QStringLiteral("标题"));
        QCOMPARE(entry.character.name, QStringLiteral("小狐"));
        QVERIFY(!entry.hasUnread);
        QCOMPARE(entry.isPinned, pinned);
        // The snapshot was assigned without going through a refresh, so the sync itself has to
        // bring this set in line with the list. Syncing 2 or 9 must not add them.
        QCOMPARE(f.state().pinnedConversationIds, (QSet<qint64>{1, 3}));
        QCOMPARE(f.state().homeSnapshot->announcements, QStringList{QStringLiteral("公告")});
        QCOMPARE(f.notifications(), 0);
        // Lets the cache write end while the fixture it uses is still alive.
        settle();
    }

    void syncWithoutSnapshotCreatesOneAndCachesIt()
    {
        StateFixture f;
        AppStateTestAccess::signIn(f.state(), 7);
        const ChatMessage last = message(QStringLiteral("m1"), QStringLiteral("user"));
        AppStateTestAccess::sync(f.state(), 4, character(40, QStringLiteral("阿离")), QStringLiteral("阿离"), last);

        QCOMPARE(order(f.state()), QList<qint64>{4});
        settle();
        // Reads the stored copy through the repository, so the check does not pass on the
        // in-memory snapshot alone.
        const std::optional<HomeSnapshot> cached = f.repository().content().fetchCachedHomeSnapshot();
        QVERIFY(cached);
        QCOMPARE(cached->recentChats.size(), 1);
        QCOMPARE(cached->recentChats.first().conversationId, 4);
        QCOMPARE(cached->recentChats.first().lastMessage.content(), QStringLiteral("m1"));
    }

    // With neither snapshot nor catalogue, the character's name is the title. Each later stage
    // adds a stronger source and expects it to win, with the spaces around the title trimmed.
    void titleComesFromSnapshotThenCatalogueThenName()
    {
        StateFixture f;
        AppStateTestAccess::signIn(f.state(), 7);
        const Character fox = character(40, QStringLiteral("阿离"));
        QCOMPARE(AppStateTestAccess::titleFor(f.state(), 4, fox), QStringLiteral("阿离"));

        // Both catalogue entries belong to conversation 4. The blank one is passed over and the
        // next is used, unlike in the snapshot, where a blank first entry ends the search there.
        runTask(f.store().saveChatConversationCatalog(
            40, {ChatConversation{4, fox, QStringLiteral("   ")}, ChatConversation{4, fox, QStringLiteral("  夜谈 ")}}));
        QCOMPARE(AppStateTestAccess::titleFor(f.state(), 4, fox), QStringLiteral("夜谈"));

        HomeSnapshot snapshot;
        snapshot.recentChats = {recent(4, false, QStringLiteral(" ")), recent(4, false, QStringLiteral("后一个"))};
        f.state().homeSnapshot = snapshot;
        // The first entry of the id decides: blank goes on to the catalogue.
        QCOMPARE(AppStateTestAccess::titleFor(f.state(), 4, fox), QStringLiteral("夜谈"));
        snapshot.recentChats = {recent(4, false, QStringLiteral(" 服务端标题 "))};
        f.state().homeSnapshot = snapshot;
        QCOMPARE(AppStateTestAccess::titleFor(f.state(), 4, fox), QStringLiteral("服务端标题"));
    }

    void latestAssistantMessageSkipsHiddenAndBlankIds()
    {
        // Read from the end, the blank id, the hidden a2 and the user's u1 all drop out, which
        // leaves a1.
        const QList<ChatMessage> messages = {
            message(QStringLiteral("a1"), QStringLiteral("assistant")),
            message(QStringLiteral("u1"), QStringLiteral("user")),
            message(QStringLiteral("a2"), QStringLiteral("assistant"), true),
            message(QStringLiteral("   "), QStringLiteral("assistant")),
        };
        QCOMPARE(AppStateTestAccess::latest(messages)->id, QStringLiteral("a1"));
        QVERIFY(!AppStateTestAccess::latest({message(QStringLiteral("u"), QStringLiteral("user"))}));
    }

    void characterListUpdates()
    {
        const Character x = character(1, QStringLiteral("X"));
        const Character y = character(2, QStringLiteral("Y"));
        const Character fresh = character(3, QStringLiteral("新"));
        const Character y2 = character(2, QStringLiteral("Y2"));
        // The two list helpers differ. Upsert puts an unknown id at the front and changes the
        // first match in place, leaving a second match alone; replace changes all matches and
        // ignores an unknown id.
        QCOMPARE(AppStateTestAccess::upsert({x, y}, fresh), (QList<Character>{fresh, x, y}));
        QCOMPARE(AppStateTestAccess::upsert({x, y, y}, y2), (QList<Character>{x, y2, y}));
        QCOMPARE(AppStateTestAccess::replace({y, x, y}, y2), (QList<Character>{y2, x, y2}));
        QCOMPARE(AppStateTestAccess::replace({x}, fresh), QList<Character>{x});

        StateFixture f;
        AppState& state = f.state();
        state.characters = {x, y};
        state.myCharacters = {y};
        state.communityCharacters = {y};
        HomeSnapshot snapshot;
        RecentChat chat = recent(8, true);
        chat.character = y;
        // The unpinned chat is put before the pinned one on purpose: a replacement that also
        // sorted the list would give 8, 1.
        snapshot.recentChats = {recent(1, false), chat};
        state.homeSnapshot = snapshot;
        AppStateTestAccess::replaceEverywhere(state, y2);
        QCOMPARE(state.characters, (QList<Character>{x, y2}));
        QCOMPARE(state.myCharacters, QList<Character>{y2});
        // The community list keeps the old character although it holds the same id.
        QCOMPARE(state.communityCharacters, QList<Character>{y});
        QCOMPARE(state.homeSnapshot->recentChats.at(1).character, y2);
        QCOMPARE(order(state), (QList<qint64>{1, 8})); // not re-ordered
    }

    void markingReadClearsTheFlagAndStoresTheSnapshot()
    {
        StateFixture f;
        AppStateTestAccess::signIn(f.state(), 7);
        AppStateTestAccess::markRead(f.state(), 2);
        QVERIFY(!f.state().homeSnapshot);
        // Without this wait, a cache write that was still on its way would escape the check that
        // nothing was stored.
        settle();
        QVERIFY(!f.repository().content().fetchCachedHomeSnapshot());

        HomeSnapshot snapshot;
        snapshot.recentChats = {recent(1, false, QString(), true), recent(2, false, QString(), true)};
        f.state().homeSnapshot = snapshot;
        AppStateTestAccess::markRead(f.state(), 2);
        // Conversation 1 is unread as well, to show that the flag is cleared by id and not for the
        // whole list.
        QVERIFY(f.state().homeSnapshot->recentChats.at(0).hasUnread);
        QVERIFY(!f.state().homeSnapshot->recentChats.at(1).hasUnread);
        settle();
        QCOMPARE(f.repository().content().fetchCachedHomeSnapshot(), f.state().homeSnapshot);
    }

    void refreshOrdersResolvesAndNotifies()
    {
        StateFixture f;
        // The service lists the unpinned chat first and gives it no title. The refresh has to put
        // pinned 2 ahead of it and fall back to the character's name, 角色1, for the title.
        f.service().on("GET", QStringLiteral("/home"),
                       FakeResponse::json({{"data", homeJson({recent(1, false), recent(2, true, QStringLiteral("置顶"))})}}));
        runTask(f.state().refreshHomeSnapshot());
        QVERIFY(f.service().requestsTo(QStringLiteral("/home")).isEmpty()); // guests do not ask

        AppStateTestAccess::signIn(f.state(), 7);
        f.resetNotifications();
        runTask(f.state().refreshHomeSnapshot());
        QCOMPARE(order(f.state()), (QList<qint64>{2, 1}));
        QCOMPARE(f.state().homeSnapshot->recentChats.at(1).title, QStringLiteral("角色1"));
        QCOMPARE(f.notifications(), 1);
    }

    void refreshKeepsTheSnapshotWhenTheServiceFails()
    {
        StateFixture f;
        AppStateTestAccess::signIn(f.state(), 7);
        HomeSnapshot shown;
        shown.recentChats = {recent(5, false, QStringLiteral("在看"))};
        f.state().homeSnapshot = shown;
        f.service().on("GET", QStringLiteral("/home"), FakeResponse::json({{"message", "坏了"}}, 500));
        f.resetNotifications();
        runTask(f.state().refreshHomeSnapshot());
        // The 500 answer leaves the shown snapshot whole, and since nothing changed there is no
        // notification either.
        QCOMPARE(f.state().homeSnapshot, std::optional<HomeSnapshot>(shown));
        QCOMPARE(f.notifications(), 0);
    }

    void refreshAnswerAfterAnAccountChangeIsDropped()
    {
        StateFixture f;
        f.serveBootstrapRoutes();
        f.signIn(7);
        auto gate = std::make_shared<FakeGate>();
        // The held answer is installed after the sign-in, so a home request made by the sign-in
        // cannot get stuck on the gate.
        f.service().on("GET", QStringLiteral("/home"),
                       FakeResponse::json({{"data", homeJson({recent(1, false)})}}).heldBy(gate));
        // Signing in may already have asked for /home, so the wait below counts from here.
        const qsizetype asked = f.service().requestsTo(QStringLiteral("/home")).size();
        auto refreshing = f.state().refreshHomeSnapshot();
        // The request must have reached the service before the sign-out; otherwise the refresh
        // might start as a guest and never meet the gate.
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/home")).size(), asked + 1);
        f.signOut();
        f.resetNotifications();
        // Opened after the sign-out and the reset, so the answer for user 7 arrives in a guest's
        // state. It must neither fill the snapshot nor notify.
        gate->open();
        runTask(std::move(refreshing));
        QVERIFY(!f.state().homeSnapshot);
        QCOMPARE(f.notifications(), 0);
    }
};

// Runs on a QCoreApplication, without a GUI. The moc file is included below because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestAppStateRecentChats)
#include "test_app_state_recent_chats.moc"
