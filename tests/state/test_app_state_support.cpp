/*
 * Exercises the support chat and the support tickets of AppState, for an ordinary user and for a
 * manager. A chat answer feeds several places at once: the workspace, the open conversation, the
 * conversation list and, for a user, the summary in the home snapshot. Polling starts with a fetch
 * when a user's conversation is not yet known, followed by an immediate tick and then timer ticks,
 * which the tests fire by hand. The request count shows that a request was sent, the notification
 * count that its answer was applied, and held or delayed answers open the gap between the two.
 */
#include "support/profile_fixture.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "state/app_state.h"

#include <QTimer>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// Loading, sending and deleting share this path and differ by method. Query items are not part of
// it, so requestsTo(chatPath) also finds requests that carry a conversation_id.
const QString chatPath = QStringLiteral("/profile/support-chat");
const QString ticketsPath = QStringLiteral("/profile/support-tickets");

// Fires one tick of the running poll, as its 5 s timer would.
void firePollTick(AppState& state)
{
    // A failed QVERIFY leaves this helper only. QtTest records the failure, but the calling test
    // goes on with its next line.
    QVERIFY(state.supportPollTimer);
    // timeout is a private signal that other classes can't emit directly, so it is raised by name.
    // On the same thread the connected slots run before the call returns.
    QVERIFY(QMetaObject::invokeMethod(state.supportPollTimer.data(), "timeout"));
}

// The last message has id 3 and comes from the user, which the home summary test relies on.
// Messages from both sides are included.
Json userConversation(qint64 id, bool hasUnread = false)
{
    return supportConversationJson(
        id, Json::array({supportMessageJson(1, "user"), supportMessageJson(2, "admin"), supportMessageJson(3, "user")}),
        hasUnread);
}

// Lets queued work run, so that a request that should not happen would show.
void settleEvents()
{
    // Proves an absence, so there is no condition to wait for. processEvents returns early when
    // nothing is pending, which makes this about 100 ms at most and not a fixed delay.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

class TestAppStateSupport : public QObject {
    Q_OBJECT
private slots:
    void userPollFetchesTheConversationFirstThenEveryTick()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        // The summary is written into an existing home snapshot, so an empty one is put in place
        // first.
        f.state().homeSnapshot = HomeSnapshot{};
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(11))));

        // The task ends when polling has been set up, while the immediate tick may still be under
        // way. That is why the counts below are waited for.
        runTask(f.state().startSupportConversationPolling());
        // The fetch that found the conversation, then the poll's immediate tick; each
        // applied answer notifies once.
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 2);
        QTRY_COMPARE(f.notifications(), 2);
        // A user's first request carries no conversation_id: the answer is what reveals that the
        // conversation is 11.
        QVERIFY(!f.service().requestsTo(chatPath).at(0).hasQueryItem(QStringLiteral("conversation_id")));
        QCOMPARE(f.state().supportConversation->id, 11);
        // Stays 0 for a user, who has a single conversation. The active id is the manager's
        // selection.
        QCOMPARE(f.state().activeSupportConversationId, 0);
        QCOMPARE(f.state().supportAccount->displayName, QStringLiteral("客服"));
        // The conversations list of the user now shows the support summary.
        QCOMPARE(f.state().homeSnapshot->supportChat->id, 11);
        QCOMPARE(f.state().homeSnapshot->supportChat->userId, 7);
        QCOMPARE(f.state().homeSnapshot->supportChat->lastMessage->id, 3);
        QVERIFY(f.state().supportPollTimer);
        QVERIFY(f.state().supportPollTimer->isActive());
        // Every 5 s in the application; the fixture stretches it so only fired ticks run.
        QCOMPARE(AppStateEnvironment().supportPollInterval, std::chrono::milliseconds(5000));
        QCOMPARE(std::chrono::milliseconds(f.state().supportPollTimer->interval()),
                 f.state().environment().supportPollInterval);

        firePollTick(f.state());
        // The request count alone would not show that the answer was applied, so the notification
        // count is awaited as well.
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 3);
        QTRY_COMPARE(f.notifications(), 3);

        f.state().stopSupportConversationPolling();
        QVERIFY(!f.state().supportPollTimer);
    }

    void managerPollsTheActiveConversationOnly()
    {
        ProfileStateFixture f;
        signInForTest(f, 1, true);
        runTask(f.state().startSupportConversationPolling());
        // With no active conversation a manager has nothing to poll, so the start must send
        // nothing and create no timer.
        settleEvents();
        QVERIFY(f.service().requestsTo(chatPath).isEmpty());
        QVERIFY(!f.state().supportPollTimer);

        // The id is already known here, so the fetch that looks for a conversation is skipped and
        // one request, the immediate tick, is expected instead of two.
        f.state().activeSupportConversationId = 42;
        f.service().on("GET", chatPath,
                       FakeResponse::json(supportWorkspaceAnswer(userConversation(42), Json::array({supportSummaryJson(42)}),
                                                                 42, true)));
        runTask(f.state().startSupportConversationPolling());
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 1);
        QCOMPARE(f.service().requestsTo(chatPath).at(0).queryValue(QStringLiteral("conversation_id")),
                 QStringLiteral("42"));
        QVERIFY(f.state().supportPollTimer);
    }

    void failingTickChangesNothingAndKeepsPolling()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(11))));
        f.resetNotifications();
        runTask(f.state().startSupportConversationPolling());
        // The first fetch and the poll's immediate tick have both been applied.
        QTRY_COMPARE(f.notifications(), 2);
        QCOMPARE(f.service().requestsTo(chatPath).size(), 2);

        // Takes the place of the working answer, so the next tick fails with a 500.
        f.service().on("GET", chatPath, FakeResponse::json({{"message", "服务繁忙"}}, 500));
        const int before = f.notifications();
        firePollTick(f.state());
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 3);
        // The request has gone out, but its failure may not have been handled yet. Checking at
        // once would pass without testing anything.
        settleEvents();
        QCOMPARE(f.notifications(), before);
        QCOMPARE(f.state().supportConversation->id, 11);
        // A failed tick must leave the timer running, or one short outage would end the updates
        // until the screen is opened again.
        QVERIFY(f.state().supportPollTimer && f.state().supportPollTimer->isActive());
    }

    // The screen closes while the poll's first fetch is on its way: the answer is
    // applied but starts no poll.
    void aStopBeforeTheFirstFetchReturnsLeavesThePollOff()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        // Holds the answer back until open() is called, which fixes the order of events without
        // relying on delays. The test and the route share ownership of it.
        auto gate = std::make_shared<FakeGate>();
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(11))).heldBy(gate));
        auto starting = f.state().startSupportConversationPolling();
        // Waits until the request is really out, so the stop falls between the request and its
        // answer.
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 1);
        // There is no timer to stop yet. The stop has to be remembered by the start in progress,
        // which would otherwise create the timer once the answer is in.
        f.state().stopSupportConversationPolling();
        gate->open();
        runTask(std::move(starting));
        settleEvents();
        QVERIFY(!f.state().supportPollTimer);
        // Still one request: the immediate tick that follows a completed start did not happen.
        QCOMPARE(f.service().requestsTo(chatPath).size(), 1);

        // Asked again, it polls.
        runTask(f.state().startSupportConversationPolling());
        QVERIFY(f.state().supportPollTimer);
    }

    // A tick that waits for a slow answer is the only one: ticks meanwhile send nothing.
    void oneTickAtATime()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(11))));
        f.resetNotifications();
        runTask(f.state().startSupportConversationPolling());
        // The first fetch and the poll's immediate tick have both been applied.
        QTRY_COMPARE(f.notifications(), 2);
        QCOMPARE(f.service().requestsTo(chatPath).size(), 2);

        auto gate = std::make_shared<FakeGate>();
        // Conversation 12 instead of 11 makes it visible when the held answer is applied.
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(12))).heldBy(gate));
        firePollTick(f.state());
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 3);
        // These two ticks find one still waiting and must send nothing. Otherwise a slow service
        // would collect a new request with each interval.
        firePollTick(f.state());
        firePollTick(f.state());
        settleEvents();
        QCOMPARE(f.service().requestsTo(chatPath).size(), 3);

        gate->open();
        // Once the answer is applied the next tick must get through again, giving request 4. A
        // guard that stayed set would silence the poll after its first slow answer.
        QTRY_COMPARE(f.state().supportConversation->id, 12);
        firePollTick(f.state());
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 4);
    }

    void loadRunningMeansNoSecondFetch()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(11))));
        runTask(f.state().startSupportConversationPolling());
        // Both requests of the start must be finished, or they would mix with the load examined
        // next.
        QTRY_COMPARE(f.notifications(), 2);

        FakeResponse slow = FakeResponse::json(supportWorkspaceAnswer(userConversation(11)));
        // The delay keeps the load in flight while the second call and the tick are made.
        slow.withHeadDelay(200);
        f.service().on("GET", chatPath, slow);
        auto load = f.state().loadSupportConversation();
        // The flag is up as soon as the call returns, before any event has run. That is what lets
        // a second call right behind it see the load.
        QVERIFY(f.state().isLoadingSupportConversation);
        // Finishes without a request of its own, since a load is already running.
        runTask(f.state().loadSupportConversation());
        // A tick during the load only notifies.
        const int before = f.notifications();
        firePollTick(f.state());
        QTRY_COMPARE(f.notifications(), before + 1);
        runTask(std::move(load));
        // The first fetch, the immediate tick and one load make 3. The second load call and the
        // tick during the load added nothing.
        QCOMPARE(f.service().requestsTo(chatPath).size(), 3);
        QVERIFY(!f.state().isLoadingSupportConversation);
    }

    void pollStopsWhenTheAccountGoes_data()
    {
        // Both rows sign out; the second then signs another account in, so the late answer meets a
        // different user instead of none.
        QTest::addColumn<bool>("clearUser");
        QTest::newRow("signed out") << true;
        QTest::newRow("another account") << false;
    }

    void pollStopsWhenTheAccountGoes()
    {
        QFETCH(bool, clearUser);
        ProfileStateFixture f;
        // The real sign-in and sign-out of the fixture run the bootstrap, which needs these
        // routes.
        f.serveBootstrapRoutes();
        f.signIn(7);
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(11))));
        // Clears what the sign-in announced, so the count of 2 below stands for the two support
        // answers.
        f.resetNotifications();
        runTask(f.state().startSupportConversationPolling());
        // The first fetch and the poll's immediate tick have both been applied.
        QTRY_COMPARE(f.notifications(), 2);
        QCOMPARE(f.service().requestsTo(chatPath).size(), 2);

        // A tick whose answer arrives after the account changed applies nothing.
        auto gate = std::make_shared<FakeGate>();
        // 99 is used nowhere else in this test, so its appearance would mean that the old
        // account's answer was applied.
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(99))).heldBy(gate));
        firePollTick(f.state());
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 3);
        f.signOut();
        if (!clearUser)
            f.signIn(8);
        // The account change itself stops the poll.
        QVERIFY(!f.state().supportPollTimer);
        // Taken after the account change, which may notify by itself; from here on the late answer
        // must add nothing.
        const int before = f.notifications();
        gate->open();
        settleEvents();
        // Empty, and neither 11 nor 99: the account change removed the old conversation and the
        // late answer did not bring one back.
        QVERIFY(!f.state().supportConversation);
        QCOMPARE(f.notifications(), before);
        QCOMPARE(f.service().requestsTo(chatPath).size(), 3);
    }

    void disposeStopsThePollAndDropsTheTickInFlight()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(11))));
        f.resetNotifications();
        runTask(f.state().startSupportConversationPolling());
        // The first fetch and the poll's immediate tick have both been applied.
        QTRY_COMPARE(f.notifications(), 2);
        QCOMPARE(f.service().requestsTo(chatPath).size(), 2);

        FakeResponse late = FakeResponse::json(supportWorkspaceAnswer(userConversation(99)));
        // Long enough for dispose() to happen while the answer is still on its way.
        late.withHeadDelay(300);
        f.service().on("GET", chatPath, late);
        firePollTick(f.state());
        QTRY_COMPARE(f.service().requestsTo(chatPath).size(), 3);
        f.state().dispose();
        QVERIFY(!f.state().supportPollTimer);
        // Waits past the 300 ms delay, so the answer has had time to arrive before the
        // conversation is checked.
        QTest::qWait(500);
        // Dispose leaves the data as it was, unlike a sign-out, which clears the conversation.
        // Here 11 shows that the answer with 99 was dropped.
        QCOMPARE(f.state().supportConversation->id, 11);
    }

    void deletingTheManagersActiveConversationLoadsTheNextOne()
    {
        ProfileStateFixture f;
        signInForTest(f, 1, true);
        // Three conversations, so that after 5 is deleted there is both a next one to open, 6, and
        // another to delete later, 7.
        const Json list = Json::array({supportSummaryJson(5), supportSummaryJson(6), supportSummaryJson(7)});
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(5), list, 5, true)));
        runTask(f.state().loadSupportConversation(5));
        QCOMPARE(f.state().activeSupportConversationId, 5);

        // A manager's delete names the conversation in the path, while the user's own delete
        // further down uses the plain chat path.
        f.service().on("DELETE", chatPath + QStringLiteral("/5"), FakeResponse::json({{"data", nullptr}}));
        f.service().on("GET", chatPath,
                       FakeResponse::json(supportWorkspaceAnswer(
                           userConversation(6), Json::array({supportSummaryJson(6), supportSummaryJson(7)}), 6, true)));
        // Empties the request log so that positions 0 and 1 below are the delete and the load it
        // causes.
        f.service().clearLog();
        runTask(f.state().deleteSupportConversation(5));
        QCOMPARE(f.service().requests().size(), 2);
        QCOMPARE(f.service().requests().at(0).method, QByteArray("DELETE"));
        // The next conversation, 6, is chosen from the local list before the service is asked, so
        // its id is already in the request.
        QCOMPARE(f.service().requests().at(1).queryValue(QStringLiteral("conversation_id")), QStringLiteral("6"));
        QCOMPARE(f.state().activeSupportConversationId, 6);
        QCOMPARE(f.state().supportConversation->id, 6);
        QCOMPARE(f.state().supportConversations.size(), 2);
        QVERIFY(!f.state().isLoadingSupportConversation);

        // Deleting another than the active one keeps the open conversation.
        f.service().on("DELETE", chatPath + QStringLiteral("/7"), FakeResponse::json({{"data", nullptr}}));
        f.service().clearLog();
        runTask(f.state().deleteSupportConversation(7));
        // One request, the delete itself: the open conversation is not loaded again.
        QCOMPARE(f.service().requests().size(), 1);
        QCOMPARE(f.state().activeSupportConversationId, 6);
        QCOMPARE(f.state().supportConversation->id, 6);
        // Of 6 and 7 one remains. Without a reload, the entry has to be taken out of the workspace
        // list locally.
        QCOMPARE(f.state().supportWorkspace->conversations.size(), 1);
        QCOMPARE(f.state().supportWorkspace->conversation->id, 6);
    }

    void userDeleteClearsTheConversationOrResumesPollingOnFailure()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        f.state().homeSnapshot = HomeSnapshot{};
        f.service().on("GET", chatPath, FakeResponse::json(supportWorkspaceAnswer(userConversation(11))));
        f.resetNotifications();
        runTask(f.state().startSupportConversationPolling());
        // The first fetch and the poll's immediate tick have both been applied.
        QTRY_COMPARE(f.notifications(), 2);
        QCOMPARE(f.service().requestsTo(chatPath).size(), 2);

        // Refuses the delete first, to show that nothing is lost when the service says no.
        f.service().on("DELETE", chatPath, FakeResponse::json({{"message", "删除不了"}}, 500));
        // The error reaches the caller with the service's own message, so a page can show it.
        const ApiError error = runTaskError(f.state().deleteSupportConversation());
        QCOMPARE(error.message(), QStringLiteral("删除不了"));
        // After a refused delete the poll must be running and the conversation still there, or the
        // open chat would stop updating.
        QVERIFY(f.state().supportPollTimer && f.state().supportPollTimer->isActive());
        QCOMPARE(f.state().supportConversation->id, 11);
        // Lets requests of the resumed poll finish before the next delete, so their answers do not
        // mix with it.
        settleEvents();

        f.service().on("DELETE", chatPath, FakeResponse::json({{"data", nullptr}}));
        runTask(f.state().deleteSupportConversation());
        // Success ends the poll, since there is no conversation left to follow.
        QVERIFY(!f.state().supportPollTimer);
        QVERIFY(!f.state().supportConversation);
        QVERIFY(!f.state().homeSnapshot->supportChat);
        QCOMPARE(f.state().supportWorkspace->conversations.size(), 0);
        QVERIFY(!f.state().supportWorkspace->conversation);
        // The support account stays in the emptied workspace, so the page can still name whom a
        // new message would go to.
        QCOMPARE(f.state().supportWorkspace->supportAccount->displayName, QStringLiteral("客服"));
    }

    void markReadClearsUnreadFlagsAndTellsTheService_data()
    {
        QTest::addColumn<bool>("manager");
        QTest::addColumn<Json>("messages");
        QTest::addColumn<qint64>("expectedMessageId"); // 0: no read mark at all
        QTest::addColumn<int>("status");

        // A reader marks the newest message of the other side. The user therefore reports admin
        // message 1, although 2 and 3 are newer, and the manager reports 3, the later of the two
        // user messages.
        const Json mixed = Json::array(
            {supportMessageJson(1, "admin"), supportMessageJson(2, "user"), supportMessageJson(3, "user")});
        QTest::newRow("user reads the latest admin message") << false << mixed << qint64(1) << 200;
        QTest::newRow("manager reads the latest user message") << true << mixed << qint64(3) << 200;
        QTest::newRow("only own messages") << false << Json::array({supportMessageJson(2, "user")}) << qint64(0) << 200;
        // Only the status differs from the first row. The same checks apply: the flags end up
        // cleared locally and no error reaches the caller, even though the service refused the
        // mark.
        QTest::newRow("a refused mark keeps the local flag") << false << mixed << qint64(1) << 500;
    }

    void markReadClearsUnreadFlagsAndTellsTheService()
    {
        QFETCH(bool, manager);
        QFETCH(Json, messages);
        QFETCH(qint64, expectedMessageId);
        QFETCH(int, status);
        ProfileStateFixture f;
        signInForTest(f, 7, manager);
        HomeSnapshot home;
        // Starts out unread, as the conversation and its list entry do, so that each copy has a
        // flag to clear.
        home.supportChat = SupportConversationSummary::fromJson(supportSummaryJson(11, true));
        f.state().homeSnapshot = home;
        f.service().on("GET", chatPath,
                       FakeResponse::json(supportWorkspaceAnswer(supportConversationJson(11, messages, true),
                                                                 Json::array({supportSummaryJson(11, true)}), 11,
                                                                 manager)));
        runTask(f.state().loadSupportConversation(11));
        f.service().on("POST", chatPath + QStringLiteral("/read"), FakeResponse::json({{"data", nullptr}}, status));
        // Drops the notification of the load, so the count at the end is that of the read mark
        // alone.
        f.resetNotifications();

        runTask(f.state().markSupportConversationRead(11));
        const QList<FakeRequest> marks = f.service().requestsTo(chatPath + QStringLiteral("/read"));
        // Without a message from the other side there is no id to report. The call then does
        // nothing at all: the flag stays set and nobody is notified.
        if (expectedMessageId == 0) {
            QVERIFY(marks.isEmpty());
            QVERIFY(f.state().supportConversation->hasUnread);
            QCOMPARE(f.notifications(), 0);
            return;
        }
        QCOMPARE(marks.size(), 1);
        QCOMPARE(marks.at(0).json()["last_read_message_id"].get<qint64>(), expectedMessageId);
        QCOMPARE(marks.at(0).json()["conversation_id"].get<qint64>(), 11);
        // The unread flag exists in several copies: the open conversation, the list, both parts of
        // the workspace and the home summary. One left behind would keep an unread sign on some
        // page.
        QVERIFY(!f.state().supportConversation->hasUnread);
        QVERIFY(!f.state().supportConversations.at(0).hasUnread);
        QVERIFY(!f.state().supportWorkspace->conversation->hasUnread);
        QVERIFY(!f.state().supportWorkspace->conversations.at(0).hasUnread);
        if (!manager)
            QVERIFY(!f.state().homeSnapshot->supportChat->hasUnread);
        // The copies change together under a single notification, so pages don't see some cleared
        // and others not.
        QCOMPARE(f.notifications(), 1);
    }

    void sendingGoesToTheActiveConversationAndAppliesTheAnswer()
    {
        ProfileStateFixture f;
        signInForTest(f, 1, true);
        // The send call takes no conversation id; this field is where the 8 in the request body
        // comes from.
        f.state().activeSupportConversationId = 8;
        f.service().on("POST", chatPath,
                       FakeResponse::json(supportWorkspaceAnswer(userConversation(8), Json::array({supportSummaryJson(8)}),
                                                                 8, true)));
        const SupportChatWorkspace answer = runTask(
            f.state().sendSupportConversationMessage(QStringLiteral("看图"), std::nullopt, QStringLiteral("https://x/i.png")));
        const Json body = f.service().lastRequest().json();
        QCOMPARE(body["conversation_id"].get<qint64>(), 8);
        QCOMPARE(body["image_url"].get<std::string>(), "https://x/i.png");
        // The answer is handed to the caller and also applied to the state, so a page needs no
        // reload after sending.
        QCOMPARE(answer.conversation->id, 8);
        QCOMPARE(f.state().supportConversation->id, 8);
        QCOMPARE(f.notifications(), 1);
    }

    void ticketsLoadReplyAndCreate()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        Json five = Json::array();
        // Five tickets, so that the answered one lies in the middle and a change in the order of
        // the others would show.
        for (int id = 1; id <= 5; ++id)
            five.push_back(supportTicketJson(id, QStringLiteral("工单%1").arg(id)));
        f.service().on("GET", ticketsPath, FakeResponse::json({{"data", five}}));
        runTask(f.state().loadSupportTickets());
        QCOMPARE(f.state().supportTickets.size(), 5);
        QVERIFY(!f.state().isLoadingSupportTickets);

        // The answered third ticket moves to the front; the others keep their order.
        Json answered = supportTicketJson(3, QStringLiteral("工单3"));
        // The answered ticket has a message that the listed one lacks, which tells the replaced
        // entry from the old one.
        answered["messages"] = Json::array({{{"sender_role", "user"}, {"content", "补充"}}});
        f.service().on("POST", ticketsPath + QStringLiteral("/3/messages"), FakeResponse::json({{"data", answered}}));
        const SupportTicket reply = runTask(f.state().sendSupportTicketReply(QStringLiteral("补充"), 3));
        QCOMPARE(reply.messages.size(), 1);
        QList<qint64> order;
        for (const SupportTicket& ticket : f.state().supportTickets)
            order.append(ticket.id);
        // 3 is taken out of its place and put first, not added a second time, so the list still
        // has five entries.
        QCOMPARE(order, (QList<qint64>{3, 1, 2, 4, 5}));
        // The entry in the list is the service's new version, with its message, and not the old
        // one moved forward.
        QCOMPARE(f.state().supportTickets.first().messages.size(), 1);

        // A failed reload keeps the tickets shown instead of emptying the list.
        f.service().on("GET", ticketsPath, FakeResponse::json({{"message", "忙"}}, 500));
        // The failure stays inside the load, which finishes normally. A ticket creation, in
        // contrast, passes its error on.
        runTask(f.state().loadSupportTickets());
        QCOMPARE(f.state().supportTickets.size(), 5);
        // The loading flag must come down after a failure too, or the page would show a load that
        // never ends.
        QVERIFY(!f.state().isLoadingSupportTickets);
    }

    void createdTicketIsNotReportedFailedWhenTheSessionRefreshFails()
    {
        ProfileStateFixture f;
        signInForTest(f, 7);
        f.service().on("POST", ticketsPath, FakeResponse::json({{"data", supportTicketJson(9, QStringLiteral("新工单"))}}));
        // After a creation the session is fetched again, and here that fails. The ticket exists by
        // then, so reporting an error could lead the user to send it twice.
        f.service().on("GET", QStringLiteral("/session"), FakeResponse::json({{"message", "忙"}}, 503));
        f.service().on("GET", ticketsPath,
                       FakeResponse::json({{"data", Json::array({supportTicketJson(9, QStringLiteral("新工单"))})}}));

        runTask(f.state().createSupportTicket(QStringLiteral("账号"), QStringLiteral("qq"), QStringLiteral("内容"),
                                              QStringLiteral("新工单")));
        // The creation and the list reload use the same path. The creation comes first, so
        // position 0 is the request with the body.
        const Json body = f.service().requestsTo(ticketsPath).at(0).json();
        QCOMPARE(body["category"].get<std::string>(), "账号");
        QCOMPARE(body["contact"].get<std::string>(), "qq");
        QCOMPARE(f.state().supportTickets.size(), 1);
        QCOMPARE(f.state().supportTickets.at(0).id, 9);
        // A 503 on the session refresh leaves the user signed in, unlike the 401 at startup, which
        // ends the session.
        QCOMPARE(f.state().currentUser->id, 7);
        QCOMPARE(f.notifications(), 1);

        // A refused creation reaches the caller.
        f.service().on("POST", ticketsPath, FakeResponse::json({{"message", "内容太短"}}, 422));
        // Here the creation itself is refused, so no ticket exists and the caller has to learn of
        // it.
        const ApiError error = runTaskError(f.state().createSupportTicket(
            QStringLiteral("账号"), QString(), QStringLiteral("短"), QStringLiteral("x")));
        // The status code is optional, as an error without an HTTP answer has none; 0 stands in
        // for that case and would fail the comparison.
        QCOMPARE(error.statusCode().value_or(0), 422);
    }
};

QTEST_GUILESS_MAIN(TestAppStateSupport)
#include "test_app_state_support.moc"
