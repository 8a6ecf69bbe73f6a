/*
 * Checks how AppState loads a conversation's messages: first from the device's store, then from
 * the service, then in older pages, with a read mark sent once the open conversation is loaded.
 * Tests build their own StateFixture, fill the store and script the fake service's routes, then
 * run the state's coroutine to its end or keep the task in a variable so that something can change
 * while it waits. Results are read from the state's lists and flags, the requests the service
 * received and the number of change notifications. A route has to be registered before the load
 * that asks for it.
 */
#include "support/chat_state_fixture.h"
#include "support/state_fixture.h"
#include "support/store_faults.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "services/storage_store_io.h"
#include "state/app_state.h"

#include <QtTest>

// Has to stand at global scope, outside korvel. Once ChatMessage is known to the meta-type system,
// a QList of it can be a test data column and be read back with QFETCH.
Q_DECLARE_METATYPE(korvel::ChatMessage)

using namespace korvel;
using namespace korvel::testing;

namespace {

// The same number is written out in kMessagesPath and in the /chats/5/read routes below, so these
// have to change together.
constexpr qint64 kConversation = 5;
const QString kMessagesPath = QStringLiteral("/chats/5/messages");

// The service answers the first page with `newest` and an older page with `older`.
void serveHistory(StateFixture& f, const QList<ChatMessage>& newest, const QList<ChatMessage>& older = {})
{
    // The handler runs after this function has returned, so it holds its own copies of both lists.
    // One route serves both kinds of page: a request that carries before_created_at asks for an
    // older one. Calling serveHistory again puts new answers in place for the loads that follow.
    f.service().on("GET", kMessagesPath, [newest, older](const FakeRequest& request) {
        return FakeResponse::json(messagePage(request.hasQueryItem(QStringLiteral("before_created_at")) ? older : newest));
    });
}

// Loads the conversation from the given local history, with or without a stored token.
void loadFrom(StateFixture& f, const QList<ChatMessage>& local, bool token, const QList<ChatMessage>& newest = {})
{
    // The history has to be stored before the load, because a conversation that already has a list
    // is not read again.
    runTask(f.store().saveMessages(kConversation, local));
    // Without a token the load ends with what the device holds, so no history route is set up for
    // that case.
    if (token) {
        runTask(f.store().setAuthToken(QStringLiteral("tok")));
        serveHistory(f, newest);
    }
    runTask(f.state().ensureChatLoaded(kConversation));
}

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name ending in
// _data, which supplies its rows. Since no fixture is shared between tests, a test can't rely on
// what an earlier one stored.
class TestAppStateChatLoading : public QObject {
    Q_OBJECT
private slots:
    // The rows turn on a page of ten messages. The columns ending in AfterDevice describe the
    // first notification, when only the store has been read; finalShown and olderAtEnd describe
    // the state once the whole load is over.
    void firstLoadShowsTheDeviceThenTheService_data()
    {
        QTest::addColumn<int>("localCount");
        QTest::addColumn<bool>("token");
        QTest::addColumn<int>("serviceNewer");
        QTest::addColumn<int>("deviceShown");
        QTest::addColumn<bool>("loadingAfterDevice");
        QTest::addColumn<bool>("olderAfterDevice");
        QTest::addColumn<int>("finalShown");
        QTest::addColumn<bool>("olderAtEnd");

        QTest::newRow("25 local, no token") << 25 << false << 0 << 10 << false << true << 10 << true;
        // All ten stored messages are shown, so the device alone has nothing older. With a token a
        // full page leaves the question open, because the service may know more, and the flag
        // turns true even though its answer is empty.
        QTest::newRow("10 local, token: the service may hold older ones")
            << 10 << true << 0 << 10 << false << false << 10 << true;
        // An empty store gives nothing to show yet, so the conversation still counts as loading at
        // the first notification.
        QTest::newRow("nothing anywhere") << 0 << false << 0 << 0 << true << false << 0 << false;
        QTest::newRow("3 local, 4 newer from the service") << 3 << true << 4 << 3 << false << false << 7 << false;
        // Six stored and six newer make twelve, of which the last ten, 3 to 12, are shown.
        // Messages 1 and 2 are left over, so the older flag becomes true only after the merge.
        QTest::newRow("6 local, 6 newer: the merged history is longer")
            << 6 << true << 6 << 6 << false << false << 10 << true;
    }

    void firstLoadShowsTheDeviceThenTheService()
    {
        QFETCH(int, localCount);
        QFETCH(bool, token);
        QFETCH(int, serviceNewer);
        QFETCH(int, deviceShown);
        QFETCH(bool, loadingAfterDevice);
        QFETCH(bool, olderAfterDevice);
        QFETCH(int, finalShown);
        QFETCH(bool, olderAtEnd);

        StateFixture f;
        AppState& state = f.state();
        runTask(f.store().saveMessages(kConversation, chatMessages(1, localCount)));
        if (token) {
            runTask(f.store().setAuthToken(QStringLiteral("tok")));
            // The service's messages continue the local numbering: with 3 local and 4 newer it
            // answers 4 to 7. With none newer the range is empty and so is the page.
            serveHistory(f, chatMessages(localCount + 1, localCount + serviceNewer));
        }

        // What the screen sees at the first notification, before the service answers.
        std::optional<QStringList> shownAtFirst;
        bool entryAtFirst = false, loadingAtFirst = false, olderAtFirst = false;
        QObject::connect(&state, &AppState::changed, &state, [&] {
            // Only the first notification is recorded; the later one would overwrite the device's
            // view with the final one.
            if (shownAtFirst)
                return;
            shownAtFirst = idsOf(state.messagesFor(kConversation));
            entryAtFirst = state.chatMessages.contains(kConversation);
            loadingAtFirst = state.chatLoadingFor(kConversation);
            olderAtFirst = state.chatHasMoreOlderMessages(kConversation);
        });

        runTask(state.ensureChatLoaded(kConversation));

        QVERIFY(shownAtFirst);
        QCOMPARE(shownAtFirst->size(), deviceShown);
        // With nothing on the device no entry is made at this point, so an empty conversation can
        // be told apart from one that is still loading.
        QCOMPARE(entryAtFirst, deviceShown > 0);
        QCOMPARE(loadingAtFirst, loadingAfterDevice);
        QCOMPARE(olderAtFirst, olderAfterDevice);

        const int total = localCount + serviceNewer;
        // After the load an entry exists even when no message was found anywhere, which marks the
        // conversation as loaded.
        QVERIFY(state.chatMessages.contains(kConversation));
        // The newest messages are the ones kept. For 25 local and 10 shown the range starts at 25
        // - 10 + 1 = 16 and ends at 25.
        QCOMPARE(idsOf(state.messagesFor(kConversation)), idsOf(chatMessages(total - finalShown + 1, total)));
        QVERIFY(!state.chatLoadingFor(kConversation));
        QCOMPARE(state.chatHasMoreOlderMessages(kConversation), olderAtEnd);
        // One notification follows the device step and one ends the load, with or without a token.
        QCOMPARE(f.notifications(), 2);
    }

    // A history that is still on disk (the store opened from its files) is read off the UI
    // thread: opening the chat returns before the file is read, then shows the history.
    void aHistoryOnDiskIsReadOffTheUiThread()
    {
        StateFixture f;
        f.signIn(7);
        const QString key = QStringLiteral("account_7_chat_%1").arg(kConversation);
        const QList<ChatMessage> local = chatMessages(1, 25);
        runTask(f.store().saveMessages(kConversation, local));
        // The restart and the new opening of the store leave the history on disk but not in
        // memory. Without them the messages just saved would still be at hand and no file would
        // have to be read.
        f.sandbox().restart();
        runTask(initializeStorageStore());
        QVERIFY(unreadChatFile(key).has_value());
        serveHistory(f, {});

        // The pool is held busy, so the read cannot have finished (not even at once) when
        // opening returns.
        HeldFileWork held;
        auto loading = f.state().ensureChatLoaded(kConversation);
        QVERIFY(unreadChatFile(key).has_value());
        QVERIFY(f.state().messagesFor(kConversation).isEmpty());
        // The pool has to be released before the task is run to its end, since the load waits for
        // a file read that can't proceed while the pool is held.
        held.release();
        runTask(std::move(loading));
        QVERIFY(!unreadChatFile(key).has_value());
        const QList<ChatMessage> shown = f.state().messagesFor(kConversation);
        QCOMPARE(shown.size(), 10);
        QCOMPARE(shown.last().id, local.last().id);
    }

    void aLoadedConversationIsNotLoadedAgain()
    {
        StateFixture f;
        runTask(f.store().saveMessages(kConversation, chatMessages(1, 5)));
        // An entry with an empty list already counts as loaded. The five stored messages therefore
        // stay out of sight, and the load ends without a notification.
        f.state().mutableConversationChat(kConversation).messages = QList<ChatMessage>();

        runTask(f.state().ensureChatLoaded(kConversation));
        QVERIFY(f.state().messagesFor(kConversation).isEmpty());
        QCOMPARE(f.notifications(), 0);
    }

    void aReplyStartedDuringTheServiceStepKeepsItsList()
    {
        StateFixture f;
        AppState& state = f.state();
        runTask(f.store().saveMessages(kConversation, chatMessages(1, 10)));
        runTask(f.store().setAuthToken(QStringLiteral("tok")));
        serveHistory(f, chatMessages(11, 15));

        auto loading = state.ensureChatLoaded(kConversation);
        // The device step is already over when the call returns, as the history is in memory,
        // while the service's answer is still to come. This is the gap in which the reply is
        // started.
        QVERIFY(state.chatMessages.contains(kConversation) && !state.chatLoadingFor(kConversation));
        const QList<ChatMessage> replyList = chatMessages(1, 10) << chatMessage(99, QStringLiteral("user"));
        // The sending flag and the changed list stand for a reply in progress. If the load still
        // put its merged page in place, the list would become 6 to 15 and message 99 would be
        // lost.
        state.mutableConversationChat(kConversation).sending = true;
        state.mutableConversationChat(kConversation).messages = replyList;
        runTask(std::move(loading));

        QCOMPARE(state.messagesFor(kConversation), replyList);
        QVERIFY(!state.chatLoadingFor(kConversation));
        // 15 stored now, 10 answered: older ones are there.
        QVERIFY(state.chatHasMoreOlderMessages(kConversation));
    }

    void anAnswerAfterTheAccountChangedIsDropped()
    {
        StateFixture f;
        AppState& state = f.state();
        f.serveBootstrapRoutes();
        f.signIn(7);
        auto gate = std::make_shared<FakeGate>();
        const QString historyPath = kMessagesPath;
        f.service().on("GET", historyPath, FakeResponse::json(messagePage(chatMessages(1, 4))).heldBy(gate));

        auto loading = state.ensureChatLoaded(kConversation);
        // Waits until the request has really gone out for account 7. Signing out earlier would
        // test a load that never asked the service, not an answer that comes too late.
        QTRY_COMPARE(f.service().requestsTo(historyPath).size(), 1);
        QVERIFY(state.chatLoadingFor(kConversation));
        f.signOut();
        f.signIn(8);
        // Signing out and in may notify as well, so the count starts again here and the final zero
        // speaks only for the late answer.
        f.resetNotifications();
        gate->open();
        runTask(std::move(loading));

        // Nothing of the first account's conversation reaches the second one.
        QVERIFY(!state.chatMessages.contains(kConversation));
        QVERIFY(!state.chatLoadingFor(kConversation));
        QVERIFY(f.store().readMessages(kConversation).isEmpty());
        QCOMPARE(f.notifications(), 0);
    }

    void aLoadOutlivingItsStoreEndsQuietly()
    {
        StateFixture f;
        runTask(f.store().setAuthToken(QStringLiteral("tok")));
        serveHistory(f, chatMessages(1, 4));
        auto loading = f.state().ensureChatLoaded(kConversation);
        // The store is disposed and deleted while the load waits for the service.
        f.rebuildState();
        runTask(std::move(loading));
        // The state is fetched from the fixture again, because rebuildState has replaced the
        // object the load was started on; a reference taken earlier would dangle.
        QVERIFY(f.state().chatMessages.isEmpty());
        QCOMPARE(f.notifications(), 0);
    }

    void theOpenConversationIsMarkedReadAfterLoading()
    {
        StateFixture f;
        AppState& state = f.state();
        HomeSnapshot snapshot;
        snapshot.recentChats = {recentChat(kConversation, false, true), recentChat(6, false, true)};
        state.homeSnapshot = snapshot;
        ChatMessage hidden = chatMessage(3);
        hidden.hiddenFromChat = true;
        // Going back from the end, 5 is a user message, 4 has a blank id and 3 is hidden, so
        // message 2 is the newest reply that can be marked as read and m2 is the id sent.
        const QList<ChatMessage> history{chatMessage(1, QStringLiteral("user")), chatMessage(2), hidden,
                                         chatMessage(4, QStringLiteral("assistant"), QStringLiteral("  ")),
                                         chatMessage(5, QStringLiteral("user"))};
        runTask(f.store().saveMessages(kConversation, history));
        runTask(f.store().saveMessages(6, chatMessages(1, 2)));
        f.service().on("POST", QStringLiteral("/chats/5/read"), FakeResponse::json({{"data", nullptr}}));
        // Loading sends a read mark only for the conversation named here, which is why the later
        // load of conversation 6 leaves its unread mark alone.
        state.activeConversationId = kConversation;

        runTask(state.ensureChatLoaded(kConversation));
        QCOMPARE(f.service().requestsTo(QStringLiteral("/chats/5/read")).size(), 1);
        QCOMPARE(f.service().lastRequest().json(), (Json{{"last_read_message_id", "m2"}}));
        QVERIFY(!state.homeSnapshot->recentChats.at(0).hasUnread);
        QVERIFY(state.homeSnapshot->recentChats.at(1).hasUnread);

        // A conversation that is not the open one gets no read mark from loading.
        runTask(state.ensureChatLoaded(6));
        QVERIFY(state.chatMessages.contains(6));
        QVERIFY(f.service().requestsTo(QStringLiteral("/chats/6/read")).isEmpty());
        QVERIFY(state.homeSnapshot->recentChats.at(1).hasUnread);
    }

    // In none of these rows is there a message whose id could be sent, so the mark must neither
    // reach the service nor clear the unread mark on the device.
    void aReadMarkNeedsAVisibleAssistantReplyWithAnId_data()
    {
        QTest::addColumn<QList<ChatMessage>>("messages");
        ChatMessage hidden = chatMessage(2);
        hidden.hiddenFromChat = true;
        QTest::newRow("only user messages") << QList<ChatMessage>{chatMessage(1, QStringLiteral("user"))};
        QTest::newRow("hidden reply") << QList<ChatMessage>{chatMessage(1, QStringLiteral("user")), hidden};
        QTest::newRow("blank id") << QList<ChatMessage>{chatMessage(1, QStringLiteral("assistant"), QStringLiteral(" "))};
        QTest::newRow("nothing loaded") << QList<ChatMessage>{};
    }

    void aReadMarkNeedsAVisibleAssistantReplyWithAnId()
    {
        QFETCH(QList<ChatMessage>, messages);
        StateFixture f;
        AppState& state = f.state();
        HomeSnapshot snapshot;
        snapshot.recentChats = {recentChat(kConversation, false, true)};
        state.homeSnapshot = snapshot;
        // The empty row skips the assignment, so it covers a conversation that has no entry at all
        // and not one with an empty list.
        if (!messages.isEmpty())
            state.mutableConversationChat(kConversation).messages = messages;

        runTask(state.markChatConversationRead(kConversation));
        QCOMPARE(f.notifications(), 0);
        QVERIFY(f.service().requests().isEmpty());
        QVERIFY(state.homeSnapshot->recentChats.at(0).hasUnread);
    }

    void aFailedReadMarkStillClearsTheUnreadMark()
    {
        StateFixture f;
        AppState& state = f.state();
        HomeSnapshot snapshot;
        snapshot.recentChats = {recentChat(kConversation, false, true)};
        state.homeSnapshot = snapshot;
        state.mutableConversationChat(kConversation).messages = {chatMessage(1)};
        f.service().on("POST", QStringLiteral("/chats/5/read"), FakeResponse::json({{"message", "坏了"}}, 500));

        // The service's error does not reach the caller here, unlike a failed older page. The
        // unread mark is cleared on the device all the same, with one notification.
        runTask(state.markChatConversationRead(kConversation));
        QCOMPARE(f.service().requestsTo(QStringLiteral("/chats/5/read")).size(), 1);
        QVERIFY(!state.homeSnapshot->recentChats.at(0).hasUnread);
        QCOMPARE(f.notifications(), 1);
    }

    void olderLocalPagesMergeInFront()
    {
        StateFixture f;
        AppState& state = f.state();
        // Of 24 messages the load shows 15 to 24. The first older page brings 5 to 14, a full ten,
        // and the second brings 1 to 4, which is short and ends paging.
        loadFrom(f, chatMessages(1, 24), false);
        QCOMPARE(idsOf(state.messagesFor(kConversation)), idsOf(chatMessages(15, 24)));

        // A full page keeps the conversation in the set; a short one takes it out.
        runTask(state.loadOlderChatMessages(kConversation));
        QCOMPARE(idsOf(state.messagesFor(kConversation)), idsOf(chatMessages(5, 24)));
        QVERIFY(state.chatHasMoreOlderMessages(kConversation));

        f.resetNotifications();
        runTask(state.loadOlderChatMessages(kConversation));
        QCOMPARE(idsOf(state.messagesFor(kConversation)), idsOf(chatMessages(1, 24)));
        QVERIFY(!state.chatHasMoreOlderMessages(kConversation));
        QVERIFY(!state.chatOlderLoadingFor(kConversation));
        // One notification when the older page starts loading and one when it is done.
        QCOMPARE(f.notifications(), 2);

        // Out of the set: nothing more is asked.
        f.resetNotifications();
        runTask(state.loadOlderChatMessages(kConversation));
        QCOMPARE(f.notifications(), 0);
    }

    void anEmptyPageOrAnEmptyListOnlyLeavesTheSet()
    {
        StateFixture f;
        AppState& state = f.state();
        // The list and the flag are set by hand and nothing is stored, so the older page comes
        // back empty: the shown messages stay and only the flag is cleared.
        state.mutableConversationChat(kConversation).messages = chatMessages(1, 3);
        state.mutableConversationChat(kConversation).hasOlder = true;
        runTask(state.loadOlderChatMessages(kConversation));
        QCOMPARE(idsOf(state.messagesFor(kConversation)), idsOf(chatMessages(1, 3)));
        QVERIFY(!state.chatHasMoreOlderMessages(kConversation));

        state.mutableConversationChat(6).messages = QList<ChatMessage>();
        state.mutableConversationChat(6).hasOlder = true;
        f.resetNotifications();
        // An empty list has no oldest message to page back from, so the flag is dropped at once,
        // without a load and without a notification.
        runTask(state.loadOlderChatMessages(6));
        QVERIFY(!state.chatHasMoreOlderMessages(6));
        QCOMPARE(f.notifications(), 0);
    }

    void aServicePageRepeatingAShownMessageKeepsItOnce()
    {
        StateFixture f;
        AppState& state = f.state();
        loadFrom(f, chatMessages(11, 20), true);
        QVERIFY(state.chatHasMoreOlderMessages(kConversation));

        // Taken as a copy before the merge, since the expected result further down combines it
        // with the service's version of the same message.
        const ChatMessage shownFirst = state.messagesFor(kConversation).first();
        ChatMessage repeated = chatMessage(11);
        repeated.modelName = QStringLiteral("云端模型");
        serveHistory(f, {}, chatMessages(8, 10) << repeated);
        runTask(state.loadOlderChatMessages(kConversation));

        const FakeRequest& request = f.service().lastRequest();
        // The oldest shown message sets the cursor: the page asked for ends before the creation
        // time of message 11.
        QCOMPARE(request.queryValue(QStringLiteral("before_created_at")), chatMessage(11).createdAt.toIsoString());
        const QList<ChatMessage> shown = state.messagesFor(kConversation);
        QCOMPARE(idsOf(shown), idsOf(chatMessages(8, 20)));
        // Messages 8, 9 and 10 come in front, so message 11 is at index 3. The merge is called on
        // the page's copy with the shown one as its argument, and this order decides the result.
        // The page has four messages, fewer than ten, so paging ends.
        QCOMPARE(shown.at(3), repeated.mergeWith(shownFirst));
        QVERIFY(!state.chatHasMoreOlderMessages(kConversation));
    }

    void aFailedServicePageReachesTheCallerAndChangesNothing()
    {
        StateFixture f;
        AppState& state = f.state();
        loadFrom(f, chatMessages(11, 20), true);
        f.service().on("GET", kMessagesPath, FakeResponse::json({{"message", "服务器忙"}}, 503));
        f.resetNotifications();

        const ApiError error = runTaskError(state.loadOlderChatMessages(kConversation));
        QCOMPARE(error.message(), QStringLiteral("服务器忙"));
        QVERIFY(!state.chatOlderLoadingFor(kConversation));
        // The older flag survives the failure, so the same page can be asked for again. The two
        // notifications are the start and the end of loading.
        QVERIFY(state.chatHasMoreOlderMessages(kConversation));
        QCOMPARE(idsOf(state.messagesFor(kConversation)), idsOf(chatMessages(11, 20)));
        QCOMPARE(f.notifications(), 2);
    }

    // What counts is whether the list still begins with the message the page was asked for. A list
    // of 13 to 22 no longer starts at 11, and putting 1 to 10 in front would leave a gap at 11 and
    // 12. A list of 11 to 21 still fits and grows to 1 to 21.
    void aChangeDuringLoadMoreDecidesWhetherThePageStillFits_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("older");
        QTest::newRow("refresh replaces the list: page dropped")
            << QStringLiteral("refresh") << idsOf(chatMessages(13, 22)) << true;
        QTest::newRow("a reply appends: page merged, reply kept")
            << QStringLiteral("append") << idsOf(chatMessages(1, 21)) << true;
        QTest::newRow("history cleared: stays empty") << QStringLiteral("clear") << QStringList() << false;
    }

    void aChangeDuringLoadMoreDecidesWhetherThePageStillFits()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, expected);
        QFETCH(bool, older);
        StateFixture f;
        AppState& state = f.state();
        loadFrom(f, chatMessages(11, 20), true);
        serveHistory(f, {}, chatMessages(1, 10));

        auto loading = state.loadOlderChatMessages(kConversation);
        QVERIFY(state.chatOlderLoadingFor(kConversation));
        // Only the clear row starts a second task, which has to be kept and run to its end as well
        // before the results are compared.
        std::optional<QCoro::Task<void>> clearing;
        if (change == QStringLiteral("refresh"))
            state.mutableConversationChat(kConversation).messages = chatMessages(13, 22);
        else if (change == QStringLiteral("append"))
            state.mutableConversationChat(kConversation).messages = chatMessages(11, 21);
        else
            clearing = state.clearConversationHistory(chatCharacter(5), kConversation);
        runTask(std::move(loading));
        if (clearing)
            runTask(std::move(*clearing));

        QCOMPARE(idsOf(state.messagesFor(kConversation)), expected);
        QVERIFY(!state.chatOlderLoadingFor(kConversation));
        QCOMPARE(state.chatHasMoreOlderMessages(kConversation), older);
    }
};

// The guiless main creates a QCoreApplication, which gives the tasks their event loop without
// needing a display. The moc include that follows is needed because the Q_OBJECT class is defined
// in this source file.
QTEST_GUILESS_MAIN(TestAppStateChatLoading)
#include "test_app_state_chat_loading.moc"
