/*
 * Exercises what the app state does to a single conversation besides chatting: loading and
 * updating its settings, clearing, deleting, renaming and pinning it. Each slot builds its own
 * StateFixture, seeds the state's maps and the device's store separately, then runs the state's
 * task and compares four places: memory, the store, the requests the fake service received and the
 * count of change notifications. Tasks start running when they are called, so a check between the
 * call and runTask() sees the state as it is at the first wait. BlockedStore makes the device
 * refuse writes and HeldFileWork delays them, which is how the rollback cases get their timing.
 */
#include "support/chat_state_fixture.h"
#include "support/state_fixture.h"
#include "support/store_faults.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"
#include "state/app_state.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// The number is also written out in the service paths such as "/chats/5/settings", in the id
// "empty-5" and in the chatCharacter(5) calls, so changing it here alone breaks the checks.
constexpr qint64 kConversation = 5;

// Settings whose model parameters belong to the conversation: with useDefaultModelParameters off,
// a later load leaves the temperature alone. The tests give each update its own temperature, so
// the number alone tells which update the state holds.
ConversationSettings ownSettings(double temperature)
{
    return ConversationSettings::defaultsFor(chatCharacter(5), kConversation)
        .copyWith({.temperature = temperature, .useDefaultModelParameters = false});
}

// Puts the conversation into the state of a running reply without any stream behind it. Both the
// run and the sending flag are set because clearing and deleting have to end both. The caller
// keeps a shared pointer, so it can still read run->cancelled after the state has dropped the run.
std::shared_ptr<ChatReplyRun> startFakeRun(AppState& state, qint64 conversationId)
{
    auto run = std::make_shared<ChatReplyRun>();
    state.mutableConversationChat(conversationId).replyRun = run;
    state.mutableConversationChat(conversationId).sending = true;
    return run;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership. The state must have a home snapshot; it is dereferenced without a check.
QList<qint64> recentIds(const AppState& state)
{
    QList<qint64> ids;
    for (const RecentChat& chat : state.homeSnapshot->recentChats)
        ids.append(chat.conversationId);
    return ids;
}

} // namespace

class TestAppStateConversations : public QObject {
    Q_OBJECT
private slots:
    // Loads the same conversation three times: first from the store, then with a character whose
    // parameters changed, then with parameters of the conversation's own. The notification count
    // goes 1, 2, 2, since the third load has nothing to change.
    void settingsLoadFromTheDeviceThenFollowTheCharacter()
    {
        StateFixture f;
        AppState& state = f.state();
        const ConversationSettings stored = ConversationSettings::defaultsFor(chatCharacter(5), kConversation)
                                                .copyWith({.aiModelId = 3,
                                                           .backgroundColor = QStringLiteral("#112233"),
                                                           .backgroundMode = QStringLiteral("color"),
                                                           .chatFontColor = QStringLiteral("#ffffff"),
                                                           .humanizedReplyEnabled = true});
        // Saved through the store and not through the state, so memory knows nothing of it yet and
        // the single notification below belongs to the load.
        runTask(f.store().saveConversationSettings(stored));

        runTask(state.ensureConversationSettingsLoaded(chatCharacter(5), kConversation));
        QCOMPARE(state.conversationSettings.value(kConversation), stored);
        QCOMPARE(f.notifications(), 1);

        // The character learned again: its parameters show, the conversation's choices stay.
        Character changed = chatCharacter(5);
        // Only the two model parameters change. The checks below split along that line:
        // temperature and maxTokens follow the character, while the model id, the humanized reply
        // flag and the colours stay as stored.
        changed.aiConfig.temperature = 1.3;
        changed.aiConfig.maxTokens = 2048;
        runTask(state.ensureConversationSettingsLoaded(changed, kConversation));
        const ConversationSettings refreshed = state.conversationSettings.value(kConversation);
        QCOMPARE(refreshed.temperature, 1.3);
        QCOMPARE(refreshed.maxTokens, 2048);
        QCOMPARE(refreshed.aiModelId, std::optional<qint64>(3));
        QVERIFY(refreshed.humanizedReplyEnabled);
        QCOMPARE(refreshed.backgroundMode, QStringLiteral("color"));
        QCOMPARE(refreshed.backgroundColor, QStringLiteral("#112233"));
        QCOMPARE(refreshed.chatFontColor, QStringLiteral("#ffffff"));
        QCOMPARE(f.notifications(), 2);
        // Refreshed in memory only.
        QCOMPARE(f.store().readConversationSettings(chatCharacter(5), kConversation), stored);

        // Own parameters are never replaced by the character's.
        state.conversationSettings.insert(kConversation, ownSettings(0.2));
        runTask(state.ensureConversationSettingsLoaded(changed, kConversation));
        QCOMPARE(state.conversationSettings.value(kConversation), ownSettings(0.2));
        QCOMPARE(f.notifications(), 2);
    }

    // Two updates overlap, and both are already applied in memory before either is waited for. The
    // value shown, the value stored and the last one sent must all be the second, 0.6.
    void settingsUpdatesSettleOnTheNewestValue()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("POST", QStringLiteral("/chats/5/settings"), FakeResponse::json({{"data", nullptr}}));
        auto first = state.updateConversationSettings(ownSettings(0.3));
        auto second = state.updateConversationSettings(ownSettings(0.6));
        QCOMPARE(state.conversationSettings.value(kConversation), ownSettings(0.6));
        runTask(std::move(first));
        runTask(std::move(second));

        QCOMPARE(state.conversationSettings.value(kConversation), ownSettings(0.6));
        // Each update raises the revision by one. The map has no entry at the start and value()
        // then gives 0, so two updates end at 2.
        QCOMPARE(state.conversationSettingsRevisions.value(kConversation), 2);
        QCOMPARE(f.store().readConversationSettings(chatCharacter(5), kConversation), ownSettings(0.6));
        const QList<FakeRequest> sent = f.service().requestsTo(QStringLiteral("/chats/5/settings"));
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.last().json().at("temperature").get<double>(), 0.6);
    }

    void aRefusedSaveRollsBackOnlyTheNewestUpdate()
    {
        StateFixture f;
        AppState& state = f.state();
        state.conversationSettings.insert(kConversation, ownSettings(0.1));
        QList<double> seen;
        // Records the temperature at every change signal and not just at the end, because a wrong
        // rollback that a later one covers up would only show in the sequence.
        QObject::connect(&state, &AppState::changed, &state,
                         [&] { seen.append(state.conversationSettings.value(kConversation).temperature); });

        BlockedStore blocked(f);
        // One refused update goes back to the value before it.
        const ApiError single = runTaskError(state.updateConversationSettings(ownSettings(0.2)));
        QVERIFY(!single.message().isEmpty());
        // The first entry is the new value shown at once, before the write was tried; the second
        // is the rollback after the refusal.
        QCOMPARE(seen, (QList<double>{0.2, 0.1}));

        // Two overlapping refused updates: the older one's failure must not undo the
        // newer one; only the newest rolls back, to the value it replaced.
        seen.clear();
        // Holds back the file work so that neither update can fail before the other has begun.
        // Without it the first could finish its rollback early and the two would not overlap.
        HeldFileWork held;
        auto older = state.updateConversationSettings(ownSettings(0.3));
        auto newer = state.updateConversationSettings(ownSettings(0.4));
        QVERIFY(!older.isReady());
        held.release();
        runTaskError(std::move(older));
        runTaskError(std::move(newer));
        // Starting from 0.1, the older update shows 0.3 and the newer one 0.4. The older failure
        // adds no entry because a newer update exists. The newer failure then returns to 0.3, the
        // value it replaced, and not to 0.1, although 0.3 was refused too.
        QCOMPARE(seen, (QList<double>{0.3, 0.4, 0.3}));
    }

    // With no earlier value in the map there is nothing to roll back to, so the refused settings
    // stay in memory. The single notification is the one that showed them; a rollback would have
    // added a second.
    void aRefusedFirstSaveKeepsTheNewSettings()
    {
        StateFixture f;
        BlockedStore blocked(f);
        runTaskError(f.state().updateConversationSettings(ownSettings(0.7)));
        QCOMPARE(f.state().conversationSettings.value(kConversation), ownSettings(0.7));
        QCOMPARE(f.notifications(), 1);
    }

    void clearingStopsTheReplyAndLeavesAnEmptyConversation()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("POST", QStringLiteral("/chats/5/messages"), FakeResponse::json({{"data", nullptr}}));
        runTask(f.store().saveMessages(kConversation, chatMessages(1, 4)));
        HomeSnapshot snapshot;
        // The entry starts pinned and unread, with a title of blanks only. Clearing must keep the
        // first, reset the second and replace the third, which is what the checks on the emptied
        // entry look for. Chat 6 is there to show that its neighbour is not touched.
        snapshot.recentChats = {recentChat(kConversation, true, true, QStringLiteral("  ")), recentChat(6)};
        state.homeSnapshot = snapshot;
        // The snapshot was assigned directly, so the set of pinned ids has to be brought in line
        // with it by hand.
        state.pinnedConversationIds = {kConversation};
        state.mutableConversationChat(kConversation).messages = chatMessages(1, 4);
        state.mutableConversationChat(kConversation).hasOlder = true;
        state.mutableConversationChat(kConversation).suggestions = QStringList{QStringLiteral("继续")};
        state.mutableConversationChat(kConversation).suggestionMeta = Json{{"message", "提示"}};
        state.mutableConversationChat(kConversation).aiExecutionMeta = Json{{"model_key", "m"}};
        state.conversationSettings.insert(kConversation, ownSettings(0.5));
        const auto run = startFakeRun(state, kConversation);

        auto clearing = state.clearConversationHistory(chatCharacter(5), kConversation);
        // The store is emptied before the first wait; the notification comes at the end.
        QVERIFY(run->cancelled);
        // The entry has to stay in the map with an empty list. messagesFor() is empty for an
        // unknown conversation too, so contains() is the check that tells "cleared" from "never
        // loaded", and the last step of this test depends on it.
        QVERIFY(state.chatMessages.contains(kConversation));
        QVERIFY(state.messagesFor(kConversation).isEmpty());
        QCOMPARE(f.notifications(), 0);
        runTask(std::move(clearing));

        // Everything that belonged to the old messages or the stopped reply is gone: the run, the
        // sending flag, the suggestions, both kinds of meta data and the promise of older
        // messages. Settings and pin belong to the conversation itself and survive.
        QVERIFY(!state.activeReplyRuns.contains(kConversation));
        QVERIFY(!state.chatSending.contains(kConversation));
        QVERIFY(!state.chatSuggestions.contains(kConversation));
        QVERIFY(!state.suggestionMeta.contains(kConversation));
        QVERIFY(!state.aiExecutionMeta.contains(kConversation));
        QVERIFY(!state.chatHasMoreOlderMessages(kConversation));
        QCOMPARE(state.conversationSettings.value(kConversation), ownSettings(0.5));
        QVERIFY(state.isConversationPinned(kConversation));

        const RecentChat emptied = state.homeSnapshot->recentChats.at(0);
        QCOMPARE(emptied.conversationId, kConversation);
        QCOMPARE(emptied.title, QStringLiteral("露娜"));
        QCOMPARE(emptied.lastMessage.id, QStringLiteral("empty-5"));
        QCOMPARE(emptied.lastMessage.role, QStringLiteral("assistant"));
        QCOMPARE(emptied.lastMessage.content(), QString());
        QCOMPARE(emptied.lastMessage.createdAt, MicroDateTime::fromMicrosecondsSinceEpoch(f.clock().micros, false));
        QCOMPARE(emptied.updatedAt, QStringLiteral("刚刚"));
        QVERIFY(!emptied.hasUnread);
        QVERIFY(emptied.isPinned);
        QCOMPARE(state.homeSnapshot->recentChats.at(1), recentChat(6));
        QCOMPARE(f.store().readHomeSnapshot(), state.homeSnapshot);

        QVERIFY(f.store().readMessages(kConversation).isEmpty());
        const Json body = f.service().lastRequest().json();
        // The messages call is the last request of a clearing, so lastRequest() is enough to find
        // it. Its two flags ask the service to drop the messages but keep the conversation and the
        // memories.
        QCOMPARE(body.at("preserve_conversation"), Json(true));
        QCOMPARE(body.at("keep_memories"), Json(true));
        QCOMPARE(f.notifications(), 1);

        // An emptied conversation counts as loaded.
        f.resetNotifications();
        runTask(state.ensureChatLoaded(kConversation));
        QCOMPARE(f.notifications(), 0);
    }

    void deletingRemovesTheConversationAndIsHarmlessTwice()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("POST", QStringLiteral("/chats/5/messages"), FakeResponse::json({{"data", nullptr}}));
        f.service().on("DELETE", QStringLiteral("/chats/5/settings"), FakeResponse::json({{"data", nullptr}}));
        runTask(f.store().saveMessages(kConversation, chatMessages(1, 4)));
        runTask(f.store().saveConversationSettings(ownSettings(0.5)));
        HomeSnapshot snapshot;
        snapshot.recentChats = {recentChat(kConversation, true), recentChat(6)};
        // Unlike the clearing test, this one passes the snapshot through the state's own ordering
        // before it is assigned, so the list the deletion works on is already in the state's
        // order.
        state.homeSnapshot = state.withOrderedRecentChats(snapshot);
        state.mutableConversationChat(kConversation).messages = chatMessages(1, 4);
        state.conversationSettings.insert(kConversation, ownSettings(0.5));
        state.conversationSettingsRevisions.insert(kConversation, 3);
        const auto run = startFakeRun(state, kConversation);

        runTask(state.deleteConversation(kConversation));
        QVERIFY(run->cancelled);
        QVERIFY(!state.chatMessages.contains(kConversation));
        QVERIFY(!state.chatSending.contains(kConversation));
        QVERIFY(!state.conversationSettings.contains(kConversation));
        // The revision outlives the settings it counted. value() would give 0 for a removed entry,
        // so 3 proves that it is still there; a count started again at 0 would hand out the
        // numbers 1 to 3 a second time.
        QCOMPARE(state.conversationSettingsRevisions.value(kConversation), 3);
        QVERIFY(!state.isConversationPinned(kConversation));
        QCOMPARE(recentIds(state), (QList<qint64>{6}));
        QCOMPARE(f.store().readHomeSnapshot(), state.homeSnapshot);
        QVERIFY(f.store().readMessages(kConversation).isEmpty());
        // A read without a stored entry falls back to the character's defaults, so getting them
        // here shows that the saved 0.5 is gone from the device.
        QCOMPARE(f.store().readConversationSettings(chatCharacter(5), kConversation),
                 ConversationSettings::defaultsFor(chatCharacter(5), kConversation));
        QCOMPARE(f.service().requestsTo(QStringLiteral("/chats/5/settings")).size(), 1);
        QCOMPARE(f.notifications(), 1);

        // The second call finds nothing to remove. It must still finish without an error and it
        // notifies again, so callers cannot take a notification as proof that something was
        // deleted.
        runTask(state.deleteConversation(kConversation));
        QCOMPARE(recentIds(state), (QList<qint64>{6}));
        QCOMPARE(f.notifications(), 2);
    }

    // A refused write puts back what clearing or deleting had already changed in memory:
    // the device still holds the conversation, so the page must too.
    void aRefusingDeviceLeavesTheConversationAsItWas_data()
    {
        // Both operations are run against each of the three failing steps, which makes six rows.
        QTest::addColumn<bool>("deleting");
        QTest::addColumn<int>("failingStep"); // 0 the home snapshot, 1 the history without a snapshot,
                                              // 2 the history after the snapshot was saved
        QTest::newRow("clear, snapshot refused") << false << 0;
        QTest::newRow("clear, history refused") << false << 1;
        QTest::newRow("clear, history refused after the snapshot") << false << 2;
        QTest::newRow("delete, snapshot refused") << true << 0;
        QTest::newRow("delete, history refused") << true << 1;
        QTest::newRow("delete, history refused after the snapshot") << true << 2;
    }

    void aRefusingDeviceLeavesTheConversationAsItWas()
    {
        QFETCH(bool, deleting);
        QFETCH(int, failingStep);
        StateFixture f;
        AppState& state = f.state();
        runTask(f.store().saveMessages(kConversation, chatMessages(1, 4)));
        HomeSnapshot snapshot;
        snapshot.recentChats = {recentChat(kConversation, true), recentChat(6)};
        // Step 1 leaves the state without a home snapshot, so there is none to write and the
        // history is the first thing the store refuses. The other steps put the same snapshot in
        // memory and on the device, so that there is an old one to return to.
        if (failingStep != 1) {
            state.homeSnapshot = state.withOrderedRecentChats(snapshot);
            runTask(f.repository().content().saveCachedHomeSnapshot(*state.homeSnapshot));
        }
        // In step 1 no snapshot carries the pin, so the set is filled directly to give the
        // rollback something to restore in every row.
        state.pinnedConversationIds.insert(kConversation);
        state.mutableConversationChat(kConversation).messages = chatMessages(1, 4);
        state.mutableConversationChat(kConversation).hasOlder = true;
        state.conversationSettings.insert(kConversation, ownSettings(0.5));
        const std::optional<HomeSnapshot> homeBefore = state.homeSnapshot;
        const auto run = startFakeRun(state, kConversation);

        // Optional, because the refusal has to begin midway in step 2 and to end before the slot
        // does, when the call is repeated.
        std::optional<BlockedStore> blocked;
        ApiError error(QString{});
        if (failingStep == 2) {
            // The snapshot's write goes through; the store refuses everything after it.
            HeldFileWork held;
            const Json storedBefore = f.sandbox().storedEntries();
            auto changing = deleting ? state.deleteConversation(kConversation)
                                     : state.clearConversationHistory(chatCharacter(5), kConversation);
            held.release();
            // Waits by blocking this thread, without running its event loop. The snapshot reaches
            // the disk, but the task cannot go on to the history until runTaskError() below, and
            // by then the store refuses writes.
            store::fileWorkPool().waitForDone();
            // Proves that the snapshot really was written. Otherwise this row would silently test
            // the same thing as step 0.
            QVERIFY(f.sandbox().storedEntries() != storedBefore);
            blocked.emplace(f);
            error = runTaskError(std::move(changing));
        } else {
            blocked.emplace(f);
            error = runTaskError(deleting ? state.deleteConversation(kConversation)
                                          : state.clearConversationHistory(chatCharacter(5), kConversation));
        }
        QVERIFY(!error.message().isEmpty());
        // The rollback restores data, not activity: the reply stays stopped even though its
        // conversation is back.
        QVERIFY(run->cancelled);
        QVERIFY(!state.chatSendingFor(kConversation));
        QCOMPARE(state.messagesFor(kConversation), chatMessages(1, 4));
        QVERIFY(state.chatHasMoreOlderMessages(kConversation));
        QCOMPARE(state.conversationSettings.value(kConversation), ownSettings(0.5));
        QVERIFY(state.isConversationPinned(kConversation));
        QCOMPARE(state.homeSnapshot, homeBefore);
        // One notification for the whole failed call. The service has heard nothing, because the
        // device is written first and its refusal ends the call.
        QCOMPARE(f.notifications(), 1);
        QVERIFY(f.service().requests().isEmpty());
        // The store is handed the old snapshot again, whatever it had taken in before.
        if (homeBefore)
            QTRY_COMPARE(f.store().readHomeSnapshot(), homeBefore);

        // Once the device takes writes again, the same call goes through.
        blocked.reset();
        f.service().on("POST", QStringLiteral("/chats/5/messages"), FakeResponse::json({{"data", nullptr}}));
        f.service().on("DELETE", QStringLiteral("/chats/5/settings"), FakeResponse::json({{"data", nullptr}}));
        runTask(deleting ? state.deleteConversation(kConversation)
                         : state.clearConversationHistory(chatCharacter(5), kConversation));
        QVERIFY(state.messagesFor(kConversation).isEmpty());
        QVERIFY(f.store().readMessages(kConversation).isEmpty());
    }

    void renamingTitlesTheRecentChat()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("POST", QStringLiteral("/chats/5/meta"), FakeResponse::json({{"data", nullptr}}));
        // The same value, with its old title, is passed to every rename below; the new title comes
        // back in the result and this object is never updated.
        const ChatConversation conversation{kConversation, chatCharacter(5), QStringLiteral("旧名")};

        // Without a home snapshot: stored and sent, nothing to notify.
        ChatConversation renamed = runTask(state.renameConversation(conversation, QStringLiteral("  新名 ")));
        // The blanks around "  新名 " are cut once, and the same short form is returned, stored and
        // sent.
        QCOMPARE(renamed.title, QStringLiteral("新名"));
        QCOMPARE(f.repository().content().fetchChatConversationsForCharacter(chatCharacter(5)).first().title,
                 QStringLiteral("新名"));
        QCOMPARE(f.service().lastRequest().json(), (Json{{"title", "新名"}}));
        QCOMPARE(f.notifications(), 0);

        HomeSnapshot snapshot;
        // The renamed chat stands second so that the checks also show that a new title does not
        // move it to the front.
        snapshot.recentChats = {recentChat(6), recentChat(kConversation)};
        state.homeSnapshot = snapshot;
        renamed = runTask(state.renameConversation(conversation, QStringLiteral("再改")));
        QCOMPARE(state.homeSnapshot->recentChats.at(1).title, QStringLiteral("再改"));
        QCOMPARE(state.homeSnapshot->recentChats.at(0), recentChat(6));
        QCOMPARE(f.store().readHomeSnapshot(), state.homeSnapshot);
        QCOMPARE(f.notifications(), 1);

        // The device refuses: the error reaches the caller before anything changes.
        {
            // The inner scope ends the refusal. Renaming writes to the device before it touches
            // memory, unlike a settings update, so there is no rollback: the title stays "再改" and
            // the count stays 1.
            BlockedStore blocked(f);
            runTaskError(state.renameConversation(conversation, QStringLiteral("失败")));
        }
        QCOMPARE(state.homeSnapshot->recentChats.at(1).title, QStringLiteral("再改"));
        QCOMPARE(f.notifications(), 1);
    }

    void pinningWithoutAHomeSnapshotUsesTheSet()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("POST", QStringLiteral("/chats/5/meta"), FakeResponse::json({{"data", nullptr}}));

        // The toggle returns no task to wait for. The pin changes within the call, while the
        // request goes out later, so the service is checked with QTRY_COMPARE.
        state.toggleConversationPinned(kConversation);
        QVERIFY(state.isConversationPinned(kConversation));
        QCOMPARE(state.pinnedConversationIds, (QSet<qint64>{kConversation}));
        QCOMPARE(f.notifications(), 1);
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/chats/5/meta")).size(), 1);
        QCOMPARE(f.service().lastRequest().json(), (Json{{"is_pinned", true}}));

        state.toggleConversationPinned(kConversation);
        QVERIFY(!state.isConversationPinned(kConversation));
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/chats/5/meta")).size(), 2);
        // The request carries the resulting value and not a "toggle", so the second call sends
        // false.
        QCOMPARE(f.service().lastRequest().json(), (Json{{"is_pinned", false}}));
    }

    void pinningReordersTheRecentChats()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("POST", QStringLiteral("/chats/6/meta"), FakeResponse::json({{"data", nullptr}}));
        f.service().on("POST", QStringLiteral("/chats/9/meta"), FakeResponse::json({{"data", nullptr}}));
        HomeSnapshot snapshot;
        snapshot.recentChats = {recentChat(kConversation), recentChat(6), recentChat(7)};
        state.homeSnapshot = snapshot;

        state.toggleConversationPinned(6);
        // From 5, 6, 7 the pinned 6 moves to the front, and the unpinned 5 and 7 keep their order
        // behind it.
        QCOMPARE(recentIds(state), (QList<qint64>{6, 5, 7}));
        QVERIFY(state.isConversationPinned(6));
        QCOMPARE(state.pinnedConversationIds, (QSet<qint64>{6}));
        QTRY_COMPARE(f.store().readHomeSnapshot(), state.homeSnapshot);

        // Not among the recent chats: the service hears of it, the device keeps its list.
        const HomeSnapshot before = *state.homeSnapshot;
        state.toggleConversationPinned(9);
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/chats/9/meta")).size(), 1);
        QCOMPARE(f.service().lastRequest().json(), (Json{{"is_pinned", true}}));
        QCOMPARE(*state.homeSnapshot, before);
        // Once there is a home snapshot, pins follow its list. Chat 9 is not in it, so it stays
        // unpinned here although the service was told true; without a snapshot, as in the test
        // before, the set alone would have taken it.
        QVERIFY(!state.isConversationPinned(9));
        QCOMPARE(state.pinnedConversationIds, (QSet<qint64>{6}));
    }
};

// Runs the slots under a QCoreApplication, whose event loop the tasks and the QTRY checks need.
// The moc include that follows is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestAppStateConversations)
#include "test_app_state_conversations.moc"
