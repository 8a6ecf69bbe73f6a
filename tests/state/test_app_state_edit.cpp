/*
 * Tests what changes messages already in a conversation: regenerating, editing, revoking and
 * deleting, along with choosing among replies, stopping one and the hidden continuation. A
 * conversation lives in up to three places, the loaded page in memory, the newest 500 messages on
 * the device and the whole history at the service, and most checks compare them after an
 * operation. seed() fills the first two with lists that may differ, and LongConversation adds a
 * CloudHistory as the third. Replies come from canned streams; for tests that act in the middle of
 * one, the send is started detached and the test waits for its first chunk to show.
 */
#include "support/cloud_history.h"
#include "support/reply_fixture.h"
#include "support/state_fixture.h"
#include "support/store_faults.h"
#include "support/message_lists.h"
#include "support/task_runner.h"

#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "state/app_state.h"

#include <cerrno>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

// Also written out in the path "/chats/5/messages" and in the id pattern "5-%1-ephemeral-a"
// further down, which have to change with it.
constexpr qint64 kConversation = 5;

// Turns "u1 a1 u2 a2" of a conversation, one second apart, ids as given.
QList<ChatMessage> conversation(const QStringList& messageIds, qint64 startMicros)
{
    QList<ChatMessage> out;
    for (qsizetype i = 0; i < messageIds.size(); ++i) {
        const QString& id = messageIds.at(i);
        // Times are in microseconds, so the third id gets the start time plus 2,000,000. The
        // rising times match the order of the list.
        const qint64 at = startMicros + i * 1'000'000;
        // Only a leading "u" makes a user message; every other prefix gives an assistant message.
        // The text keeps just what follows the first letter, so "o1" and "a1" both read "答1" and
        // can only be told apart by id.
        out.append(id.startsWith(u'u') ? userMessage(id, QStringLiteral("问") + id.mid(1), at)
                                       : assistantMessage(id, QStringLiteral("答") + id.mid(1), at));
    }
    return out;
}

// The state holds `loaded`; the device holds `stored`.
void seed(StateFixture& f, const QList<ChatMessage>& loaded, const QList<ChatMessage>& stored)
{
    runTask(f.store().saveMessages(kConversation, stored));
    f.state().mutableConversationChat(kConversation).messages = loaded;
}

// Runs a turn edit by name: "edit", "regenerate", "revoke" or "delete" (one message).
QCoro::Task<void> turnEdit(StateFixture& f, const Character& character, const QString& operation, const QString& id)
{
    // An edit always sets the text "改", which the checks look for. A name that matches none of the
    // three branches falls through to a deletion, so a misspelt operation in a data row deletes
    // the message instead of failing.
    if (operation == "edit")
        return f.state().editTurnAndRegenerate(character, kConversation, id, QStringLiteral("改"));
    if (operation == "regenerate")
        return f.state().regenerateTurnReply(character, kConversation, id);
    if (operation == "revoke")
        return f.state().removeTurnForMessage(character, kConversation, id);
    return f.state().deleteMessagesForCharacter(character, kConversation, {id});
}

// A signed-in device showing the newest page of a long conversation: the service holds
// 600 messages "m1".."m600" (user first), the device its newest 500, the page 10.
struct LongConversation {
    // Declared before the cloud, which is built on this fixture's service. Members are destroyed
    // in reverse order, so the cloud goes first.
    StateFixture f;
    // The history as it was before the test's operation, with message "mN" at index N - 1. Later
    // checks cut their expected lists out of it.
    QList<ChatMessage> all;
    std::unique_ptr<CloudHistory> cloud;

    // Messages sameTime.first..sameTime.second (numbers from 1) carry one time, the last one's.
    explicit LongConversation(std::optional<std::pair<int, int>> sameTime = std::nullopt)
    {
        QStringList names;
        // Odd numbers are questions and even ones replies, so "m599" and "m600" form the last
        // turn.
        for (int i = 1; i <= 600; ++i)
            names << (i % 2 ? QStringLiteral("u") : QStringLiteral("a")) + QString::number(i);
        // Starts 10,000 seconds before the fixture's present. With 600 messages a second apart the
        // last one is still 9,401 seconds old, so whatever a test adds is newer than all of them.
        all = conversation(names, f.clock().micros - 10'000'000'000);
        // The ids are replaced only now because conversation() reads the role from the first
        // letter. The texts stay, so "m600" still says "答600".
        for (qsizetype i = 0; i < all.size(); ++i)
            all[i].id = QStringLiteral("m%1").arg(i + 1);
        if (sameTime) {
            // With 85 and 95, messages 85 to 94 take the time of 95. Moving the earlier ones up to
            // the last keeps the times from ever going backwards along the list.
            for (int n = sameTime->first; n < sameTime->second; ++n)
                all[n - 1].createdAt = all.at(sameTime->second - 1).createdAt;
        }
        runTask(f.store().setAuthToken(QStringLiteral("token-7")));
        cloud = std::make_unique<CloudHistory>(f.service(), kConversation, all);
        // The page is m591 to m600. The store is given all 600 but keeps the newest 500, m101 to
        // m600, so the first hundred exist only at the service.
        seed(f, all.mid(590), all);
        // Set by hand because the page was placed in memory directly, without a load that could
        // have found out that older messages exist.
        f.state().mutableConversationChat(kConversation).hasOlder = true;
    }
};

// Goes into the loaded settings only; the device is not told. The conversation then gets its reply
// as segments appended at the end instead of as a stream.
void useHumanizedReplies(StateFixture& f, const Character& character)
{
    ConversationSettings settings = ConversationSettings::defaultsFor(character, kConversation);
    settings.humanizedReplyEnabled = true;
    f.state().conversationSettings.insert(kConversation, settings);
}

} // namespace

class TestAppStateEdit : public QObject {
    Q_OBJECT
private slots:
    void regeneratingKeepsEarlierRepliesAsAlternatives_data()
    {
        QTest::addColumn<QStringList>("alternatives"); // of the old reply; empty: plain reply "答1"
        QTest::addColumn<int>("selected");
        QTest::addColumn<bool>("hasReply");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("expectedSelected");
        // The new reply C joins at the end and becomes the shown one, at index 2, whichever of the
        // old ones was chosen; the next row differs only in that choice.
        QTest::newRow("A and B, B shown") << QStringList{"A", "B"} << 1 << true << QStringList{"A", "B", "C"} << 2;
        QTest::newRow("A and B, A shown") << QStringList{"A", "B"} << 0 << true << QStringList{"A", "B", "C"} << 2;
        // A reply without alternatives is turned into the first of them, so its own text "答1" is
        // kept beside C. In the row after this there is no old reply to keep, and the new one has
        // no alternatives at all.
        QTest::newRow("plain reply") << QStringList{} << 0 << true << QStringList{"答1", "C"} << 1;
        QTest::newRow("no reply") << QStringList{} << 0 << false << QStringList{} << 0;
    }
    void regeneratingKeepsEarlierRepliesAsAlternatives()
    {
        QFETCH(QStringList, alternatives);
        QFETCH(int, selected);
        QFETCH(bool, hasReply);
        QFETCH(QStringList, expected);
        QFETCH(int, expectedSelected);
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        QList<ChatMessage> messages = conversation(hasReply ? QStringList{"u1", "a1"} : QStringList{"u1"},
                                                   f.clock().micros - 10'000'000);
        // Index 1 is the reply. Rows that name alternatives all have one, so the access stays
        // inside the list.
        if (!alternatives.isEmpty()) {
            messages[1].alternatives = alternatives;
            messages[1].selectedAlternativeIndex = selected;
        }
        seed(f, messages, messages);
        serveReplies(f.service(), {replyStream({"C"})});

        // The turn is named by its question, which also works in the row where it has no reply
        // yet.
        runTask(f.state().regenerateTurnReply(character, kConversation, QStringLiteral("u1")));

        const QList<ChatMessage> result = f.state().messagesFor(kConversation);
        QCOMPARE(contents(result), (QStringList{"问1", "C"}));
        QCOMPARE(result.last().alternatives, expected);
        QCOMPARE(result.last().currentAlternativeIndex(), expectedSelected);
        QCOMPARE(f.store().readMessages(kConversation), result);
        const Json request = f.service().requestsTo(QStringLiteral("/chat/stream")).value(0).json();
        QCOMPARE(request["prompt"], Json("问1"));
        QCOMPARE(request["messages"].size(), 1u); // the history ends with the turn's question
    }

    // Editing a turn that is not the last: streamed replies take the old reply's place,
    // humanized segments come at the end; the stored list is replaced as a whole.
    void editingATurnKeepsTheLaterTurns_data()
    {
        // The rows differ in where the new reply lands: "新回答" stands second when streamed and last
        // when humanized. Both keep the later turn, "问2" and "答2".
        QTest::addColumn<bool>("humanized");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("streamed") << false << QStringList{"新问题", "新回答", "问2", "答2"};
        QTest::newRow("humanized") << true << QStringList{"新问题", "问2", "答2", "新回答"};
    }
    void editingATurnKeepsTheLaterTurns()
    {
        QFETCH(bool, humanized);
        QFETCH(QStringList, expected);
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        if (humanized)
            useHumanizedReplies(f, character);
        const QList<ChatMessage> messages = conversation({"u1", "a1", "u2", "a2"}, f.clock().micros - 10'000'000);
        seed(f, messages, messages);
        serveReplies(f.service(), {replyStream({QStringLiteral("新回答")})});

        runTask(f.state().editTurnAndRegenerate(character, kConversation, QStringLiteral("u1"), QStringLiteral("  新问题 ")));

        const QList<ChatMessage> result = f.state().messagesFor(kConversation);
        QCOMPARE(contents(result), expected);
        // The edited question keeps its id and its time. A new time would put it behind the second
        // turn, which it has to precede.
        QCOMPARE(result.first().id, QStringLiteral("u1"));
        QCOMPARE(result.first().createdAt, messages.first().createdAt);
        QCOMPARE(f.store().readMessages(kConversation), result);
        const Json cloud = f.service().requestsTo(QStringLiteral("/chats/5/messages")).value(0).json();
        QCOMPARE(cloud["replace"], Json(true));
        // No home snapshot was seeded, so the edit itself must have created one and listed the
        // conversation in it.
        QCOMPARE(f.state().homeSnapshot->recentChats.first().conversationId, kConversation);
    }

    // Either message of a turn can name it: "a1" takes "u1" along, and "u2" takes "a2".
    void revokingTurns()
    {
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        const QList<ChatMessage> messages = conversation({"u1", "a1", "u2", "a2"}, f.clock().micros - 10'000'000);
        seed(f, messages, messages);

        runTask(f.state().removeTurnForMessage(character, kConversation, QStringLiteral("a1")));
        QCOMPARE(ids(f.state().messagesFor(kConversation)), (QStringList{"u2", "a2"}));
        QCOMPARE(ids(f.store().readMessages(kConversation)), (QStringList{"u2", "a2"}));

        // Revoking the only turn deletes the conversation.
        runTask(f.state().removeTurnForMessage(character, kConversation, QStringLiteral("u2")));
        QVERIFY(f.state().messagesFor(kConversation).isEmpty());
        QVERIFY(f.store().readMessages(kConversation).isEmpty());
    }

    // Revoking the turn whose reply streams stops the run and removes the placeholder.
    void revokingTheStreamingTurnCancelsItsReply()
    {
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        const QList<ChatMessage> messages = conversation({"u1", "a1"}, f.clock().micros - 10'000'000);
        seed(f, messages, messages);
        // The large second argument keeps the second chunk back, so the revocation lands while the
        // reply is still incomplete.
        serveReplies(f.service(), {replyStream({QStringLiteral("正在"), QStringLiteral("说")}, 3000)});
        // Shared, because a failed check leaves the slot early while the detached task may still
        // be running and set the flag later.
        auto done = std::make_shared<bool>(false);
        startDetached(f.state().sendMessage(character, kConversation, QStringLiteral("第二问")), done);
        QTRY_COMPARE(f.state().messagesFor(kConversation).last().content(), QStringLiteral("正在"));
        // The seeded turn fills indexes 0 and 1, so the new question is the third message. Its id
        // is made during the send and can only be read from the list.
        const QString userId = f.state().messagesFor(kConversation).at(2).id;

        runTask(f.state().removeTurnForMessage(character, kConversation, userId));
        // Waits for the send itself to end before the store is read. Its closing work must not
        // write the revoked turn back.
        QTRY_VERIFY(*done);

        QCOMPARE(ids(f.state().messagesFor(kConversation)), (QStringList{"u1", "a1"}));
        QVERIFY(!f.state().chatSendingFor(kConversation));
        QVERIFY(f.state().activeReplyRuns.isEmpty());
        QCOMPARE(ids(f.store().readMessages(kConversation)), (QStringList{"u1", "a1"}));
    }

    // Messages stored before the loaded window survive every turn edit; the
    // conversation is deleted only when nothing at all is left.
    void storedOlderMessagesSurviveTurnEdits_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("expectedStored");
        // The edited or regenerated turn keeps "u2", and "r" stands for the new reply. Revoking
        // through "a2" removes "u2" as well, and deleting all four loaded messages leaves only the
        // two that were never loaded.
        QTest::newRow("edit") << "edit" << QStringList{"o1", "o2", "u1", "a1", "u2", "r"};
        QTest::newRow("regenerate") << "regenerate" << QStringList{"o1", "o2", "u1", "a1", "u2", "r"};
        QTest::newRow("revoke") << "revoke" << QStringList{"o1", "o2", "u1", "a1"};
        QTest::newRow("delete all loaded") << "delete" << QStringList{"o1", "o2"};
    }
    void storedOlderMessagesSurviveTurnEdits()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, expectedStored);
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        const QList<ChatMessage> stored = conversation({"o1", "o2", "u1", "a1", "u2", "a2"}, f.clock().micros - 10'000'000);
        // Skips "o1" and "o2", so the state has no idea of their content and a save of just the
        // loaded list would lose them.
        seed(f, stored.mid(2), stored);
        f.state().mutableConversationChat(kConversation).hasOlder = true;
        serveReplies(f.service(), {replyStream({"r"})});

        if (operation == "edit")
            runTask(f.state().editTurnAndRegenerate(character, kConversation, QStringLiteral("u2"), QStringLiteral("改")));
        else if (operation == "regenerate")
            runTask(f.state().regenerateTurnReply(character, kConversation, QStringLiteral("a2")));
        else if (operation == "revoke")
            runTask(f.state().removeTurnForMessage(character, kConversation, QStringLiteral("a2")));
        else
            runTask(f.state().deleteMessagesForCharacter(character, kConversation, {"u1", "a1", "u2", "a2"}));

        const QList<ChatMessage> result = f.store().readMessages(kConversation);
        QStringList resultIds = ids(result);
        if (operation == "edit" || operation == "regenerate")
            resultIds.last() = QStringLiteral("r"); // the new reply's id comes from the clock
        QCOMPARE(resultIds, expectedStored);
        // The number in the text does not name the message: "答1" is the text of "a1" here, while
        // "答2" after a deletion is that of "o2".
        QCOMPARE(contents(result).last(), operation == "revoke" ? QStringLiteral("答1")
                                          : operation == "delete" ? QStringLiteral("答2")
                                                                  : QStringLiteral("r"));
        // With every loaded message gone, the stored older ones are shown in their place.
        QCOMPARE(f.state().messagesFor(kConversation), operation == "delete" ? result : result.mid(2));
    }

    // Deleting every loaded message leaves the older stored ones reachable: the newest
    // page of them is shown and the rest pages in as before.
    void deletingEveryLoadedMessageKeepsOlderOnesReachable()
    {
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        QStringList older;
        for (int i = 1; i <= 14; ++i)
            older << QStringLiteral("o%1").arg(i);
        // Sixteen messages, of which only the last two are loaded. Deleting those leaves 14 on the
        // device, more than one page of 10, so that something remains to be paged in.
        const QList<ChatMessage> stored = conversation(older + QStringList{"u1", "a1"}, f.clock().micros - 100'000'000);
        seed(f, stored.mid(14), stored);
        f.state().mutableConversationChat(kConversation).hasOlder = true;

        runTask(f.state().deleteMessagesForCharacter(character, kConversation, {"u1", "a1"}));
        QCOMPARE(ids(f.store().readMessages(kConversation)), older);
        // The newest ten of the 14 are shown, "o5" to "o14"; mid(4) skips the four older ones,
        // which the next load brings in.
        QCOMPARE(ids(f.state().messagesFor(kConversation)), older.mid(4));
        QVERIFY(f.state().chatHasMoreOlderMessages(kConversation));

        runTask(f.state().loadOlderChatMessages(kConversation));
        QCOMPARE(ids(f.state().messagesFor(kConversation)), older);
        QVERIFY(!f.state().chatHasMoreOlderMessages(kConversation));

        // Opening the conversation again keeps what is shown.
        runTask(f.state().ensureChatLoaded(kConversation));
        QCOMPARE(ids(f.state().messagesFor(kConversation)), older);
    }

    // The service's history older than the loaded page and than the device's 500 is read
    // whole before a replace and sent ahead of the page: only what the user changed goes.
    void aReplaceKeepsTheWholeHistoryOfTheService_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("expected"); // messages at the service afterwards
        // A new reply replaces the old one, so the total stays at 600, as it does for an edit.
        // Revoking removes question and reply and leaves 598; deleting a single message leaves
        // 599.
        QTest::newRow("regenerate") << "regenerate" << "m600" << 600;
        QTest::newRow("edit") << "edit" << "m599" << 600;
        QTest::newRow("revoke") << "revoke" << "m600" << 598;
        QTest::newRow("delete one") << "delete" << "m596" << 599;
    }
    void aReplaceKeepsTheWholeHistoryOfTheService()
    {
        QFETCH(QString, operation);
        QFETCH(QString, target);
        QFETCH(int, expected);
        LongConversation c;
        const Character character = replyCharacter(kConversation);
        serveReplies(c.f.service(), {replyStream({QStringLiteral("新回答")})});
        // Confirms the starting point: the device lacks m1 to m100, so a replace built from what
        // it holds would cut them off at the service.
        QCOMPARE(c.f.store().readMessages(kConversation).size(), 500);

        runTask(turnEdit(c.f, character, operation, target));

        const QList<ChatMessage>& cloud = c.cloud->messages();
        // The whole change must arrive as one replace. Sending it in parts would leave the service
        // with a partial history in between.
        QCOMPARE(c.cloud->replaces(), 1);
        // After a revocation 598 messages remain and the newest 500 start at m99, which the device
        // did not hold before. The next check on the store therefore also shows that it was
        // refilled from the service's history.
        QCOMPARE(cloud.size(), expected);
        QCOMPARE(ids(cloud.mid(0, 590)), ids(c.all.mid(0, 590)));
        QCOMPARE(cloud.first().id, QStringLiteral("m1"));
        QCOMPARE(ids(cloud.mid(590)), ids(c.f.state().messagesFor(kConversation)));
        // The device keeps the newest 500 of the same history.
        QCOMPARE(ids(c.f.store().readMessages(kConversation)), ids(cloud.mid(cloud.size() - 500)));
        if (operation == "regenerate")
            QCOMPARE(cloud.last().alternatives, (QStringList{"答600", "新回答"}));
        // Index 598 is m599, the edited question.
        if (operation == "edit")
            QCOMPARE(cloud.at(598).content(), QStringLiteral("改"));
    }

    // Messages that share one time survive a replace, wherever they meet the edge of a
    // page of the service or of the device's newest 500.
    void messagesOfOneTimeSurviveAReplace_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::newRow("across a page of the service") << 85 << 95;
        // m591 is the first loaded message and m590, just before the page, has the same time.
        // Joining the two parts by time alone would either lose m590 or take one of them twice.
        QTest::newRow("with the first loaded message") << 590 << 591;
        // The device begins at m101, so this group of one time is split: m98 to m100 are only at
        // the service, m101 to m103 are in both places.
        QTest::newRow("across the device's edge") << 98 << 103;
    }
    void messagesOfOneTimeSurviveAReplace()
    {
        QFETCH(int, first);
        QFETCH(int, last);
        LongConversation c(std::pair{first, last});
        const Character character = replyCharacter(kConversation);
        serveReplies(c.f.service(), {replyStream({QStringLiteral("新回答")})});

        runTask(turnEdit(c.f, character, QStringLiteral("regenerate"), QStringLiteral("m600")));

        const QList<ChatMessage>& cloud = c.cloud->messages();
        QCOMPARE(cloud.size(), 600);
        // Comparing the ids in order finds a lost, doubled or swapped message alike. The last one
        // is left out because the regenerated reply has a new id.
        QCOMPARE(ids(cloud.mid(0, 599)), ids(c.all.mid(0, 599)));
        QCOMPARE(cloud.last().alternatives, (QStringList{"答600", "新回答"}));
        QCOMPARE(ids(c.f.store().readMessages(kConversation)), ids(cloud.mid(100)));
    }

    // A stop keeps the turn as the page shows it: the user's message (an edited one as
    // edited), without the stopped reply's text, on the device and at the service, with
    // the service's older history kept by a replace.
    void aStoppedTurnIsKeptAsShown_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("target");
        QTest::newRow("send") << "send" << "";
        QTest::newRow("regenerate") << "regenerate" << "m600";
        QTest::newRow("edit") << "edit" << "m599";
    }
    void aStoppedTurnIsKeptAsShown()
    {
        QFETCH(QString, operation);
        QFETCH(QString, target);
        LongConversation c;
        const Character character = replyCharacter(kConversation);
        serveReplies(c.f.service(), {replyStream({QStringLiteral("说到"), QStringLiteral("一半")}, 3000)});
        auto done = std::make_shared<bool>(false);
        // A send has to branch off here, since turnEdit() would treat the unknown name as a
        // deletion.
        if (operation == "send")
            startDetached(c.f.state().sendMessage(character, kConversation, QStringLiteral("新问题")), done);
        else
            startDetached(turnEdit(c.f, character, operation, target), done);
        // Stopping before the first chunk shows would not test whether text already on the page is
        // removed.
        QTRY_COMPARE(c.f.state().messagesFor(kConversation).last().content(), QStringLiteral("说到"));

        c.f.state().stopChatStreaming(kConversation);
        QTRY_VERIFY(*done);

        const QList<ChatMessage> shown = c.f.state().messagesFor(kConversation);
        // For a regenerated turn the last message is its question, "问599": the old reply was
        // already taken away when the new one started, and the stopped one is not kept.
        QCOMPARE(contents(shown).last(), operation == "send" ? QStringLiteral("新问题")
                                         : operation == "edit" ? QStringLiteral("改")
                                                               : QStringLiteral("问599"));
        // The page holds 11 messages after a send and 9 after a stopped edit or regeneration, so
        // the expected history is 601 or 599 long.
        const QList<ChatMessage> expected = c.all.mid(0, 590) + shown;
        // The writes may still be under way when the task has ended, so the ids are waited for.
        // Once they match, the texts can be compared directly.
        QTRY_COMPARE(ids(c.cloud->messages()), ids(expected));
        QCOMPARE(contents(c.cloud->messages()), contents(expected));
        QTRY_COMPARE(ids(c.f.store().readMessages(kConversation)), ids(expected.mid(expected.size() - 500)));
    }

    // A replace the device cannot keep (a full disk) still goes to the service whole, the
    // page shows the change, and the user is told the disk is full.
    void aReplaceTheDeviceCannotKeepGoesToTheServiceAndIsSaid()
    {
        QFETCH(QString, operation);
        QFETCH(QString, target);
        QFETCH(int, expected);
        LongConversation c;
        const Character character = replyCharacter(kConversation);
        serveReplies(c.f.service(), {replyStream({QStringLiteral("新回答")})});
        // The write fault is set through a free function and is not tied to this fixture. The
        // guard clears it even when a failed check leaves the slot early, so it cannot spill over
        // into later tests, and it does so before the fixture is destroyed.
        struct FaultGuard {
            ~FaultGuard() { store::testing::setWriteFault({}); }
        } guard;
        // Set only after LongConversation has been built, because seeding the store needs its
        // writes to succeed. From here on every write fails with "no space left".
        store::testing::setWriteFault([](const QString&) { return ENOSPC; });
        QSignalSpy told(&c.f.state(), &AppState::storeWriteFailed);

        runTask(turnEdit(c.f, character, operation, target));

        // Exactly one message for the whole operation, however many writes were refused on the
        // way. It carries the conversation's id and the text for the user.
        QCOMPARE(told.count(), 1);
        QCOMPARE(told.first().at(0).toLongLong(), kConversation);
        const QString said = told.first().at(1).toString();
        QVERIFY2(said.contains(QStringLiteral("磁盘空间已满")), qPrintable(said));
        const QList<ChatMessage>& cloud = c.cloud->messages();
        QCOMPARE(c.cloud->replaces(), 1);
        QCOMPARE(cloud.size(), expected);
        QCOMPARE(ids(cloud.mid(0, 590)), ids(c.all.mid(0, 590)));
        QCOMPARE(ids(cloud.mid(590)), ids(c.f.state().messagesFor(kConversation)));
        QVERIFY(!c.f.state().chatSendingFor(kConversation));
        if (operation == "regenerate")
            QCOMPARE(cloud.last().alternatives, (QStringList{"答600", "新回答"}));
        if (operation == "edit")
            QCOMPARE(cloud.at(598).content(), QStringLiteral("改"));
    }
    // Runs the same rows as the test with a working device, so the expected numbers at the service
    // are the same by construction: a full disk must make no difference there.
    void aReplaceTheDeviceCannotKeepGoesToTheServiceAndIsSaid_data() { aReplaceKeepsTheWholeHistoryOfTheService_data(); }

    // When the service's older history cannot be read, nothing changes anywhere and the
    // user is told why.
    void anUnreadableHistoryChangesNothing_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("target");
        QTest::newRow("regenerate") << "regenerate" << "m600";
        QTest::newRow("edit") << "edit" << "m599";
        QTest::newRow("revoke") << "revoke" << "m600";
        QTest::newRow("delete one") << "delete" << "m600";
    }
    void anUnreadableHistoryChangesNothing()
    {
        QFETCH(QString, operation);
        QFETCH(QString, target);
        LongConversation c;
        const Character character = replyCharacter(kConversation);
        // The reply is on offer although nobody should ask for it. A stream started too early
        // would then succeed and show up in the last check.
        serveReplies(c.f.service(), {replyStream({QStringLiteral("新回答")})});
        c.cloud->setPagesFail(true);
        const QList<ChatMessage> storedBefore = c.f.store().readMessages(kConversation);

        const ApiError error = runTaskError(turnEdit(c.f, character, operation, target));

        QVERIFY2(error.message().contains(QStringLiteral("未能读取完整的聊天记录")), qPrintable(error.message()));
        // No write of any kind reached the service, which is more than "no replace". The checks
        // after it compare whole messages and not just ids, so a changed text would be noticed
        // too.
        QCOMPARE(c.cloud->writes(), 0);
        QCOMPARE(c.cloud->messages(), c.all);
        QCOMPARE(c.f.store().readMessages(kConversation), storedBefore);
        QCOMPARE(c.f.state().messagesFor(kConversation), c.all.mid(590));
        // The older history has to be read before the reply is requested. In the other order a
        // reply would have been produced that nothing could keep.
        QVERIFY(c.f.service().requestsTo(QStringLiteral("/chat/stream")).isEmpty());
    }

    void deletingMessages()
    {
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        const QList<ChatMessage> messages = conversation({"u1", "a1", "u2", "a2"}, f.clock().micros - 10'000'000);
        seed(f, messages, messages);

        // Only the named message goes and its question "u1" stays, unlike a revocation, which
        // takes the whole turn. The id that matches nothing is passed over without an error.
        runTask(f.state().deleteMessagesForCharacter(character, kConversation, {"a1", "missing"}));
        QCOMPARE(ids(f.state().messagesFor(kConversation)), (QStringList{"u1", "u2", "a2"}));
        QCOMPARE(ids(f.store().readMessages(kConversation)), (QStringList{"u1", "u2", "a2"}));
        QCOMPARE(f.state().homeSnapshot->recentChats.first().lastMessage.id, QStringLiteral("a2"));

        runTask(f.state().deleteMessagesForCharacter(character, kConversation, {"u1", "u2", "a2"}));
        QVERIFY(f.state().messagesFor(kConversation).isEmpty());
        QVERIFY(f.store().readMessages(kConversation).isEmpty());
    }

    // Deleting another turn and choosing an alternative while a reply streams are
    // neither undone by its publications nor by its final save.
    void changesDuringARunningReplyStay()
    {
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        QList<ChatMessage> messages = conversation({"u1", "a1", "u2", "a2"}, f.clock().micros - 10'000'000);
        messages[3].alternatives = {"甲", "乙"};
        messages[3].selectedAlternativeIndex = 0;
        seed(f, messages, messages);
        serveReplies(f.service(),
                     {replyStream({QStringLiteral("第一段"), QStringLiteral("第二段"), QStringLiteral("第三段")}, 300)});
        auto done = std::make_shared<bool>(false);
        startDetached(f.state().sendMessage(character, kConversation, QStringLiteral("第三问")), done);
        QTRY_COMPARE(f.state().messagesFor(kConversation).last().content(), QStringLiteral("第一段"));

        // Removing the first turn shifts the streaming reply two places forward in the list, so a
        // run that remembered its index would now write to the wrong place.
        runTask(f.state().deleteMessagesForCharacter(character, kConversation, {"u1", "a1"}));
        QVERIFY(f.state().chatSendingFor(kConversation)); // the run goes on
        runTask(f.state().selectAssistantAlternative(kConversation, QStringLiteral("a2"), 1));
        f.clock().advance(100ms); // the next chunk is published
        QTRY_VERIFY(*done);

        const QList<ChatMessage> result = f.state().messagesFor(kConversation);
        // The deleted turn stays away, "乙" stays chosen, and the reply is complete with all three
        // chunks.
        QCOMPARE(contents(result), (QStringList{"问2", "乙", "第三问", "第一段第二段第三段"}));
        const QList<ChatMessage> stored = f.store().readMessages(kConversation);
        QCOMPARE(contents(stored), contents(result));
        // Choosing an alternative stores nothing by itself, as choosingAlternatives() checks. The
        // choice gets to the device with the save that ends the reply, so that save must use the
        // current list and not a copy from its start.
        QCOMPARE(stored.at(1).currentAlternativeIndex(), 1);
        QVERIFY(!stored.last().isStreaming);
    }

    void choosingAlternatives_data()
    {
        QTest::addColumn<QString>("messageId");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("notifications");
        // "a1" has three alternatives with index 1 shown, so choosing 0 is a change and notifies
        // once.
        QTest::newRow("another one") << "a1" << 0 << 0 << 1;
        QTest::newRow("the shown one") << "a1" << 1 << 1 << 0;
        // An index past the end is brought down to the last one, so 9 becomes 2.
        QTest::newRow("beyond the last") << "a1" << 9 << 2 << 1;
        QTest::newRow("without alternatives") << "a2" << 1 << 0 << 0;
        // Nothing happens to a user message, so the row looks at "a1" instead and expects it still
        // at 1.
        QTest::newRow("a user message") << "u1" << 0 << 1 << 0;
    }
    void choosingAlternatives()
    {
        QFETCH(QString, messageId);
        QFETCH(int, index);
        QFETCH(int, shown);
        QFETCH(int, notifications);
        StateFixture f;
        QList<ChatMessage> messages = conversation({"u1", "a1", "u2", "a2"}, f.clock().micros - 10'000'000);
        messages[1].alternatives = {"A", "B", "C"};
        messages[1].selectedAlternativeIndex = 1;
        seed(f, messages, messages);
        const QList<ChatMessage> storedBefore = f.store().readMessages(kConversation);
        // Seeding is over; from here the count belongs to the choice alone.
        f.resetNotifications();

        runTask(f.state().selectAssistantAlternative(kConversation, messageId, index));

        const QList<ChatMessage> result = f.state().messagesFor(kConversation);
        QCOMPARE(f.notifications(), notifications);
        QCOMPARE(result.at(messageId == "a2" ? 3 : 1).currentAlternativeIndex(), shown);
        QCOMPARE(f.store().readMessages(kConversation), storedBefore); // nothing stored
    }

    void stoppingAReply()
    {
        StateFixture f;
        runTask(f.store().saveAuthBundle(StateFixture::sessionJson(7), QStringLiteral("t7")));
        CloudHistory cloud(f.service(), kConversation, {});
        const Character character = replyCharacter(kConversation);
        // Stopping when nothing runs must have no effect: no notification, and no empty entry in
        // the map that would make the conversation count as loaded.
        f.state().stopChatStreaming(kConversation);
        QCOMPARE(f.notifications(), 0);
        QVERIFY(!f.state().chatMessages.contains(kConversation));

        serveReplies(f.service(), {replyStream({QStringLiteral("说到"), QStringLiteral("一半")}, 3000)});
        auto done = std::make_shared<bool>(false);
        startDetached(f.state().sendMessage(character, kConversation, QStringLiteral("问")), done);
        QTRY_COMPARE(f.state().messagesFor(kConversation).last().content(), QStringLiteral("说到"));
        f.resetNotifications();
        f.state().stopChatStreaming(kConversation);
        // Read right after the call, before the event loop turns again, so the stop has already
        // cleaned up the page by itself and does not wait for the send to wind down.
        QCOMPARE(f.notifications(), 2);
        QCOMPARE(contents(f.state().messagesFor(kConversation)), QStringList{"问"});
        QVERIFY(!f.state().chatSendingFor(kConversation));
        QTRY_VERIFY(*done);
        // The user's message is stored, on the device and at the service; nothing of the
        // stopped reply is.
        QTRY_COMPARE(contents(f.store().readMessages(kConversation)), QStringList{"问"});
        QTRY_COMPARE(contents(cloud.messages()), QStringList{"问"});
        // Drops what was held in memory. The list checked below is therefore loaded anew, which
        // shows that the stop left nothing half finished behind.
        f.restartProcess();
        runTask(f.state().ensureChatLoaded(kConversation));
        QCOMPARE(contents(f.state().messagesFor(kConversation)), QStringList{"问"});
    }

    // The hidden continuation sends no visible user message; its reply is marked so
    // that edit, regenerate and revoke leave it alone.
    void hiddenContinuation()
    {
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        serveReplies(f.service(), {replyStream({QStringLiteral("她继续说道。")})});
        // Read before the send, because the reply's id is built from the conversation's number and
        // this time.
        const qint64 micros = f.clock().micros;

        QCOMPARE(runTask(f.state().sendEphemeralAssistantPrompt(character, kConversation)), std::nullopt);

        const Json request = f.service().requestsTo(QStringLiteral("/chat/stream")).value(0).json();
        // The marker "（继续）" goes out as the prompt and as the only message of the request, in the
        // user's role. The conversation itself gets just the reply, hence a single message below.
        QCOMPARE(request["prompt"], Json("（继续）"));
        QCOMPARE(request["messages"].size(), 1u);
        QCOMPARE(request["messages"][0]["role"], Json("user"));
        QCOMPARE(request["messages"][0]["content"], Json("（继续）"));
        const QList<ChatMessage> result = f.state().messagesFor(kConversation);
        QCOMPARE(result.size(), 1);
        QCOMPARE(result.first().id, QStringLiteral("5-%1-ephemeral-a").arg(micros));
        QVERIFY(result.first().ephemeralPrompt);
        // The comparison covers the ephemeralPrompt mark too, so it is kept on the device and
        // still protects the reply after a reload.
        QCOMPARE(f.store().readMessages(kConversation), result);

        // Nothing happens to a reply of a hidden prompt.
        const QString id = result.first().id;
        f.resetNotifications();
        runTask(f.state().regenerateTurnReply(character, kConversation, id));
        runTask(f.state().editTurnAndRegenerate(character, kConversation, id, QStringLiteral("改")));
        runTask(f.state().removeTurnForMessage(character, kConversation, id));
        QCOMPARE(f.notifications(), 0);
        QCOMPARE(f.state().messagesFor(kConversation), result);
        // Still the one request of the continuation itself: neither the regeneration nor the edit
        // asked for another reply before giving up.
        QCOMPARE(f.service().requestsTo(QStringLiteral("/chat/stream")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestAppStateEdit)
#include "test_app_state_edit.moc"
