// What the store says changed: one signal per area for the store's real operations,
// the message events of a conversation through send, stream, finish, regenerate,
// delete and paging, and the events rebuilding any list change.

#include "support/chat_state_fixture.h"
#include "support/message_events.h"
#include "support/reply_fixture.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "state/app_state.h"

#include <QRandomGenerator>
#include <QtTest>

#include <functional>

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace korvel {

// Tests edit a record straight through mutableConversationChat(), which leaves the edit
// unannounced; calling notify() afterwards makes the state emit the signals for it.
class AppStateTestAccess {
public:
    static void notify(AppState& state) { state.notify(); }
};

} // namespace korvel

namespace {

// The number is also written out in the expected texts ("appended 5 2 2", "conversation 5") and in
// the route /chats/5/messages, so those have to change with it.
constexpr qint64 kConversation = 5;

// Every finer signal of the state as a short text, grouped by the notification
// (changed()) that ended them.
class SignalLog {
public:
    // The connections belong to the state and their lambdas hold this pointer, so the log must
    // stay at its address for as long as the state can still emit.
    explicit SignalLog(AppState& state)
    {
        const auto add = [this](QString text) { pending_ << std::move(text); };
        // Connects a signal without arguments under a fixed text. The inner lambda copies `add`,
        // because the local one is gone once the constructor returns, and `name` must be a literal
        // that outlives the connection.
        const auto area = [&state, add](void (AppState::*signal)(), const char* name) {
            QObject::connect(&state, signal, &state, [add, name] { add(QString::fromLatin1(name)); });
        };
        area(&AppState::sessionChanged, "session");
        area(&AppState::homeChanged, "home");
        area(&AppState::conversationsChanged, "conversations");
        area(&AppState::communityChanged, "community");
        area(&AppState::settingsChanged, "settings");
        area(&AppState::profileCentreChanged, "profile centre");
        area(&AppState::supportChanged, "support");
        // The id is part of the text, so a signal for a different conversation would show up and
        // break the exact comparisons.
        QObject::connect(&state, &AppState::conversationChanged, &state,
                         [add](qint64 id) { add(QStringLiteral("conversation %1").arg(id)); });
        QObject::connect(&state, &AppState::messagesReset, &state,
                         [add](qint64 id) { add(QStringLiteral("reset %1").arg(id)); });
        // First index, then count: "appended 5 2 2" means two messages of conversation 5, from
        // index 2 on.
        QObject::connect(&state, &AppState::messagesAppended, &state, [add](qint64 id, qsizetype first, qsizetype n) {
            add(QStringLiteral("appended %1 %2 %3").arg(id).arg(first).arg(n));
        });
        // The third argument is dropped here; index and conversation are enough for the
        // comparisons made with this log.
        QObject::connect(&state, &AppState::messageReplaced, &state, [add](qint64 id, qsizetype index, QString) {
            add(QStringLiteral("replaced %1 %2").arg(id).arg(index));
        });
        QObject::connect(&state, &AppState::messagesRemoved, &state, [add](qint64 id, qsizetype first, qsizetype n) {
            add(QStringLiteral("removed %1 %2 %3").arg(id).arg(first).arg(n));
        });
        QObject::connect(&state, &AppState::olderMessagesPrepended, &state,
                         [add](qint64 id, qsizetype n) { add(QStringLiteral("prepended %1 %2").arg(id).arg(n)); });
        // Closes a group: std::exchange moves the pending texts out and leaves an empty list for
        // the next one. A changed() with nothing before it still adds an empty group, and signals
        // that come after the last changed() stay pending and are not seen by notifications().
        QObject::connect(&state, &AppState::changed, &state, [this] { notifications_ << std::exchange(pending_, {}); });
    }

    const QList<QStringList>& notifications() const { return notifications_; }
    // The distinct area names of every notification so far, in the order first seen.
    QStringList areas() const
    {
        // These must match the texts given in the constructor. Texts with an id, such as
        // "conversation 5" or "replaced 5 3", match none of them and are left out of the result.
        static const QStringList names{"session", "home", "conversations", "community", "settings", "profile centre",
                                       "support"};
        QStringList seen;
        for (const QStringList& notification : notifications_) {
            for (const QString& text : notification) {
                if (names.contains(text) && !seen.contains(text))
                    seen << text;
            }
        }
        return seen;
    }

private:
    // Texts received since the last changed().
    QStringList pending_;
    // One entry for each changed(), in order of arrival.
    QList<QStringList> notifications_;
};

// Builds messages from short ids: "u2" becomes a user message saying "问2", and an id with any
// other first letter becomes an assistant message, so "a1" and "o1" both say "答1". Times rise by
// one second per entry, which keeps list order and time order the same.
QList<ChatMessage> turns(const QStringList& ids, qint64 startMicros)
{
    QList<ChatMessage> out;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const QString& id = ids.at(i);
        const qint64 at = startMicros + i * 1'000'000;
        out << (id.startsWith(u'u') ? userMessage(id, QStringLiteral("问") + id.mid(1), at)
                                    : assistantMessage(id, QStringLiteral("答") + id.mid(1), at));
    }
    return out;
}

// The state and the device hold the conversation `ids`, as after a load.
void seed(StateFixture& f, const QStringList& ids)
{
    // The start lies 100 seconds before the fixture's clock, so these messages are older than
    // whatever the test sends next.
    const QList<ChatMessage> messages = turns(ids, f.clock().micros - 100'000'000);
    runTask(f.store().saveMessages(kConversation, messages));
    f.state().mutableConversationChat(kConversation).messages = messages;
    // Announces the seeded list now; otherwise its events would fall into the first notification
    // of the operation under test.
    AppStateTestAccess::notify(f.state());
}

} // namespace

// Each test builds its own StateFixture, so no list, route or log carries over between tests or
// data rows. Expected events are compared exactly, so an additional signal fails a test just as a
// missing one does.
class TestAppStateEvents : public QObject {
    Q_OBJECT
private slots:
    // Each operation announces its own area only (changed() comes as before).
    void operationsAnnounceTheirArea_data()
    {
        // The key picks the branch in the test body. The last branch there is a plain else, so a
        // new row without its own branch would silently load the support tickets.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("areas");
        QTest::newRow("tab") << "tab" << QStringList{"session"};
        QTest::newRow("home category") << "category" << QStringList{"home"};
        QTest::newRow("pin") << "pin" << QStringList{"conversations"};
        QTest::newRow("suggestions dismissed") << "suggestions" << QStringList{"conversations"};
        QTest::newRow("community filters") << "filters" << QStringList{"community"};
        QTest::newRow("display settings") << "display" << QStringList{"settings"};
        QTest::newRow("payment channels") << "channels" << QStringList{"profile centre"};
        QTest::newRow("support tickets") << "tickets" << QStringList{"support"};
    }
    void operationsAnnounceTheirArea()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, areas);
        StateFixture f;
        AppState& state = f.state();
        // The three loading operations get their answers here, before a row runs. The ticket list
        // is empty, and its row still expects the support area to be announced.
        f.service().on("GET", QStringLiteral("/community/filters"),
                       FakeResponse::json({{"data", Json::array({Json{{"key", "tags"}, {"label", "标签"}}})}}));
        f.service().on("GET", QStringLiteral("/payment/channels"),
                       FakeResponse::json({{"data", Json::array({Json{{"id", 1}, {"name", "支付宝"}}})}}));
        f.service().on("GET", QStringLiteral("/profile/support-tickets"), FakeResponse::json({{"data", Json::array()}}));
        // clearSuggestions() needs something to clear, or there would be no change to announce.
        state.mutableConversationChat(kConversation).suggestions = QStringList{QStringLiteral("好")};
        AppStateTestAccess::notify(state); // the seeded record is announced before the log starts
        SignalLog log(state);

        if (operation == "tab")
            state.setTab(3);
        else if (operation == "category")
            state.updateCategory(QStringLiteral("古风"));
        else if (operation == "pin")
            state.toggleConversationPinned(7);
        else if (operation == "suggestions")
            state.clearSuggestions(kConversation);
        else if (operation == "filters")
            runTask(state.ensureCommunityFiltersLoaded());
        else if (operation == "display")
            runTask(state.saveLocalDisplaySettings(state.displaySettings.copyWith({.showChatAvatar = true})));
        else if (operation == "channels")
            runTask(state.loadPaymentChannels());
        else
            runTask(state.loadSupportTickets());

        // Also guards first() below: a failed QVERIFY returns from the slot, so an empty list is
        // never read.
        QVERIFY(!log.notifications().isEmpty());
        QCOMPARE(log.areas(), areas);
        const bool conversationNamed = log.notifications().first().contains(QStringLiteral("conversation 5"));
        // Checked in both directions: clearing suggestions must name conversation 5, and the other
        // operations, including the pin of conversation 7, must not.
        QCOMPARE(conversationNamed, operation == "suggestions");
    }

    // A conversation of two turns through the whole road of a reply: each notification
    // names exactly the messages that moved; a streaming tick is one replaced event
    // and nothing else.
    void sendStreamAndFinishNameTheMessagesThatMoved()
    {
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        // The two seeded messages take indexes 0 and 1, so the sent question lands at 2 and its
        // reply at 3.
        seed(f, {"u1", "a1"});
        serveReplies(f.service(), {replyStream({QStringLiteral("你"), QStringLiteral("好")}, 50)});
        f.service().on("POST", QStringLiteral("/chats/5/messages"), FakeResponse::json({{"data", Json::object()}}));
        MessageEventLog mirror(f.state(), kConversation);
        SignalLog log(f.state());
        f.clock().advancePerRead = 100ms; // every chunk is published

        runTask(f.state().sendMessage(character, kConversation, QStringLiteral("问2")));

        const QList<QStringList>& seen = log.notifications();
        // The count is compared first because the at() calls below need five entries.
        QCOMPARE(seen.size(), 5);
        // The question and the still unfinished reply arrive as one append of two messages
        // starting at index 2.
        QCOMPARE(seen.at(0), (QStringList{"appended 5 2 2", "conversation 5", "home", "conversations"}));
        // "你", with the details of the response that came before it.
        QCOMPARE(seen.at(1), (QStringList{"replaced 5 3", "conversation 5", "conversations"}));
        QCOMPARE(seen.at(2), QStringList{"replaced 5 3"}); // "你好"
        QCOMPARE(seen.at(3), QStringList{"replaced 5 3"}); // finished, no longer streaming
        // Ending the stream changes the message itself, so it is one more replacement at index 3
        // and touches no list of conversations.
        QCOMPARE(seen.at(4), (QStringList{"conversation 5", "home", "conversations"})); // stored, not sending
        // The mirror is built from events, so equality shows that the events above were enough to
        // follow the list.
        QCOMPARE(mirror.mirror(), f.state().messagesFor(kConversation));
        QCOMPARE(f.state().messagesFor(kConversation).last().content(), QStringLiteral("你好"));
        QVERIFY(mirror.faults().isEmpty());
    }

    void turnEditsAndPagingNameTheMessagesThatMoved_data()
    {
        QTest::addColumn<QString>("operation");
        // These texts come from MessageEventLog and carry no conversation id: "replaced 1 a1" is
        // index and message id, "removed 1 1" is first index and count.
        QTest::addColumn<QStringList>("events");
        // The regenerated reply takes the old one's place, then streams, ends and takes
        // the earlier text as an alternative there.
        QTest::newRow("regenerate") << "regenerate"
                                    << QStringList{"replaced 3 placeholder", "replaced 3 placeholder",
                                                   "replaced 3 placeholder", "replaced 3 placeholder"};
        QTest::newRow("delete one") << "delete" << QStringList{"removed 1 1"};
        // Naming a1 takes its question along, so both messages of the turn go, from index 0.
        QTest::newRow("delete a turn") << "revoke" << QStringList{"removed 0 2"};
        QTest::newRow("alternative") << "alternative" << QStringList{"replaced 1 a1"};
        // The six messages o1 to o6, which are in the store but not in the loaded list.
        QTest::newRow("older page") << "older" << QStringList{"prepended 6"};
        // Four is the size of the loaded list; the older stored messages have no index in it and
        // are not counted.
        QTest::newRow("clear") << "clear" << QStringList{"removed 0 4"};
        QTest::newRow("delete conversation") << "forget" << QStringList{"reset"};
    }
    void turnEditsAndPagingNameTheMessagesThatMoved()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, events);
        StateFixture f;
        const Character character = replyCharacter(kConversation);
        // Ten messages go to the store and the last four into the state, where u1, a1, u2 and a2
        // have indexes 0 to 3.
        QList<ChatMessage> stored = turns({"o1", "o2", "o3", "o4", "o5", "o6", "u1", "a1", "u2", "a2"},
                                          f.clock().micros - 100'000'000);
        // Index 7 is a1. Its second alternative is selected, so choosing index 0 in the
        // "alternative" row is a real change.
        stored[7].alternatives = {QStringLiteral("甲"), QStringLiteral("乙")};
        stored[7].selectedAlternativeIndex = 1;
        runTask(f.store().saveMessages(kConversation, stored));
        f.state().mutableConversationChat(kConversation).messages = stored.mid(6);
        // Matches the seeded data: six stored messages come before the loaded ones.
        f.state().mutableConversationChat(kConversation).hasOlder = true;
        AppStateTestAccess::notify(f.state());
        serveReplies(f.service(), {replyStream({QStringLiteral("新")})});
        MessageEventLog mirror(f.state(), kConversation);

        if (operation == "regenerate")
            runTask(f.state().regenerateTurnReply(character, kConversation, QStringLiteral("a2")));
        else if (operation == "delete")
            runTask(f.state().deleteMessagesForCharacter(character, kConversation, {QStringLiteral("a1")}));
        else if (operation == "revoke")
            runTask(f.state().removeTurnForMessage(character, kConversation, QStringLiteral("a1")));
        else if (operation == "alternative")
            runTask(f.state().selectAssistantAlternative(kConversation, QStringLiteral("a1"), 0));
        else if (operation == "older")
            runTask(f.state().loadOlderChatMessages(kConversation));
        else if (operation == "clear")
            runTask(f.state().clearConversationHistory(character, kConversation));
        else
            runTask(f.state().deleteConversation(kConversation));

        QStringList seen = mirror.events();
        const QList<ChatMessage> now = f.state().messagesFor(kConversation);
        // The new reply gets its id during the run, so the id found at index 3 afterwards is
        // swapped for a fixed word. An event naming a different id would keep it and fail the
        // comparison. value() yields a default message if the list is too short, where at() would
        // not be allowed.
        if (operation == "regenerate")
            seen.replaceInStrings(now.value(3).id, QStringLiteral("placeholder"));
        QCOMPARE(seen, events);
        QCOMPARE(mirror.mirror(), now);
        QVERIFY(mirror.faults().isEmpty());
    }

    // Whatever a notification does to a list, its events rebuild it: random edits of
    // every kind (appends, older pages, removals, replacements, mixed changes, whole
    // new lists) checked against a mirror that sees only the events.
    void eventsRebuildAnyChangeOfTheList()
    {
        StateFixture f;
        AppState& state = f.state();
        // The fixed seed repeats the same edits on each run, so a failing round can be reproduced
        // by its number.
        QRandomGenerator random(20240611);
        int serial = 0;
        // The serial only rises, so an id is never used twice and a replaced message can always be
        // told from one that stayed.
        const auto fresh = [&] {
            ChatMessage message = chatMessage(++serial);
            message.id = QStringLiteral("r%1").arg(serial);
            return message;
        };
        MessageEventLog mirror(state, kConversation);
        // The expected list, edited from round to round, so later rounds start from whatever mix
        // the earlier ones left.
        QList<ChatMessage> list;
        for (int round = 0; round < 3000; ++round) {
            const int size = static_cast<int>(list.size());
            // A valid index, or 0 for an empty list, which avoids a draw from an empty range. The
            // cases below must cope with size 0 themselves.
            const int at = size == 0 ? 0 : static_cast<int>(random.bounded(size));
            const int n = 1 + static_cast<int>(random.bounded(3));
            // Draws 0 to 7: seven kinds of edit, and 7 falls to the default.
            switch (random.bounded(8)) {
            case 0: // a new reply or a humanized segment
                for (int i = 0; i < n; ++i)
                    list << fresh();
                break;
            case 1: { // an older page
                QList<ChatMessage> page;
                for (int i = 0; i < n; ++i)
                    page << fresh();
                list = page + list;
                break;
            }
            // The count is cut at the end of the list: with size 5, at 4 and n 3, one message
            // goes. On an empty list it is 0.
            case 2: // deleted messages
                list.remove(at, std::min(n, size - at));
                break;
            // The id stays and the content changes; the round number makes the new text differ
            // from earlier ones.
            case 3: // a streaming tick or an alternative
                if (size > 0)
                    list[at] = list.at(at).copyWith({.content = QStringLiteral("改%1").arg(round)});
                break;
            case 4: // a regenerated turn: a reply replaced by another, later turns kept
                if (size > 0)
                    list[at] = fresh();
                break;
            // With size 5, at 3 and n 3, indexes 3 and 4 are replaced and the new message goes in
            // at 4, between them. On an empty list the loop does not run and the insert position
            // is cut to 0.
            case 5: // several messages changed at once, one inserted inside
                for (int i = at; i < std::min(size, at + n); ++i)
                    list[i] = fresh();
                list.insert(std::min<qsizetype>(list.size(), at + 1), fresh());
                break;
            case 6: // a whole new list (a refresh), sometimes empty
                list.clear();
                // The count is drawn once, in the initialiser, and lies between 0 and 5.
                for (int i = 0, count = static_cast<int>(random.bounded(6)); i < count; ++i)
                    list << fresh();
                break;
            default: // nothing moved
                break;
            }
            state.mutableConversationChat(kConversation).messages = list;
            // Drops the events of earlier rounds, so the failure text below lists just those of
            // the failing round.
            mirror.takeEvents();
            AppStateTestAccess::notify(state);
            QVERIFY2(mirror.faults().isEmpty(), qPrintable(mirror.faults().join(u'\n')));
            QVERIFY2(mirror.mirror() == list, qPrintable(QStringLiteral("round %1: %2")
                                                             .arg(round)
                                                             .arg(mirror.events().join(u", "))));
        }
    }

    // A list that appears or goes away is a reset; a notification without a change of
    // the list says nothing about it.
    void appearingAndVanishingListsAreResets()
    {
        StateFixture f;
        AppState& state = f.state();
        MessageEventLog mirror(state, kConversation);
        // Creates the record without giving it a list, so the notification has a change to
        // announce but nothing to say about messages.
        state.mutableConversationChat(kConversation).sending = true;
        AppStateTestAccess::notify(state);
        QVERIFY(mirror.events().isEmpty());
        // An empty list differs from no list: assigning one where there was none counts as
        // appearing, although it holds no message.
        state.mutableConversationChat(kConversation).messages = QList<ChatMessage>();
        AppStateTestAccess::notify(state);
        // Taking the events also empties the log, so the next comparison sees the deletion alone.
        QCOMPARE(mirror.takeEvents(), QStringList{"reset"});
        runTask(state.deleteConversation(kConversation));
        QCOMPARE(mirror.takeEvents(), QStringList{"reset"});
        // The whole record is gone after the deletion, not just its list.
        QVERIFY(!state.conversationChat(kConversation));
    }
};

// The Q_OBJECT class is defined in a .cpp, so its generated moc code has to be included after it;
// without that include the build would lack the meta-object through which QtTest finds the slots.
QTEST_MAIN(TestAppStateEvents)
#include "test_app_state_events.moc"
