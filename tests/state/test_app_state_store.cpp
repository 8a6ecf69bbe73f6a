/*
 * Checks how AppState behaves as a store: its initial values, its fallbacks for unknown
 * conversations, settings kept per account, disposal, the community reset, and the order and
 * titles of recent chats. Most tests set public fields by hand, call one method and compare the
 * fields or the returned snapshot. The settings test instead goes through sign-in and sign-out,
 * because the account change is what it examines. Where a change must stay silent, the
 * notification count is compared as well.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "models/chat_conversation.h"
#include "repositories/app_repository.h"
#include "state/app_state.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// Goes through fromJson, so the character carries whatever the parser fills in, as one received
// from the service would.
Character character(qint64 id, const QString& name)
{
    return Character::fromJson(StateFixture::characterJson(id, name));
}

// The conversation and its character share one id, and the character name is derived from it: id
// 12 gives "角色12", which the title test expects as its fallback.
RecentChat recent(qint64 id, bool pinned, const QString& title = QStringLiteral("标题"))
{
    RecentChat chat;
    chat.conversationId = id;
    chat.character = character(id, QStringLiteral("角色%1").arg(id));
    chat.title = title;
    chat.isPinned = pinned;
    return chat;
}

// Keeps the snapshot's order, so comparing the result checks the sequence and not just the
// members.
QList<qint64> idsOf(const HomeSnapshot& snapshot)
{
    QList<qint64> ids;
    for (const RecentChat& chat : snapshot.recentChats)
        ids.append(chat.conversationId);
    return ids;
}

// The run is taken by value, so the coroutine holds a share of it and the completer survives after
// the store lets go of the run. resumed points at a variable of the caller, which must outlive the
// wait.
QCoro::Task<void> waitForRun(std::shared_ptr<ChatReplyRun> run, bool* resumed)
{
    auto wait = run->completer->wait();
    co_await wait;
    *resumed = true;
}

} // namespace

class TestAppStateStore : public QObject {
    Q_OBJECT
private slots:
    void freshStoreHoldsInitialValues()
    {
        StateFixture f;
        AppState& state = f.state();
        QCOMPARE(state.currentTab, 1);
        QVERIFY(state.isBootstrapping);
        QCOMPARE(state.bootstrapGeneration, 0);
        QCOMPARE(state.preferredFontKey, QStringLiteral("system"));
        QCOMPARE(state.avatarPresets, defaultAvatarPresets());
        QCOMPARE(state.communitySort, QStringLiteral("latest"));
        QVERIFY(state.communityHasMore);
        QVERIFY(!state.currentUser);

        // 42 is a conversation the store has never seen. The getters must answer with empty or
        // false and must not create an entry, which the isEmpty() check at the end confirms.
        QVERIFY(state.messagesFor(42).isEmpty());
        QVERIFY(!state.chatSendingFor(42));
        QVERIFY(!state.chatLoadingFor(42));
        QVERIFY(!state.chatOlderLoadingFor(42));
        QVERIFY(!state.chatHasMoreOlderMessages(42));
        QVERIFY(state.chatMessages.isEmpty());
    }

    void conversationSettingsFallBackToCharacterDefaults()
    {
        StateFixture f;
        AppState& state = f.state();
        const Character luna = character(5, QStringLiteral("露娜"));
        // The defaults are worked out for the caller but not stored. Code that needs to know
        // whether settings were really loaded has to ask conversationSettingsOrNull().
        QCOMPARE(state.conversationSettingsFor(luna, 9), ConversationSettings::defaultsFor(luna, 9));
        QVERIFY(state.conversationSettings.isEmpty());
        QVERIFY(!state.conversationSettingsOrNull(9));

        ConversationSettings loaded = ConversationSettings::defaultsFor(luna, 9);
        // Inverting the flag makes the loaded settings differ from the defaults whichever default
        // the character has, so the check can't pass by falling back.
        loaded.humanizedReplyEnabled = !loaded.humanizedReplyEnabled;
        state.conversationSettings.insert(9, loaded);
        QCOMPARE(state.conversationSettingsFor(luna, 9), loaded);
        QCOMPARE(state.conversationSettingsOrNull(9), std::optional<ConversationSettings>(loaded));
    }

    // Settings chosen under one account never reach the next one: each account sees its
    // own device copy after a real sign-out and sign-in.
    void conversationSettingsFollowTheAccount()
    {
        StateFixture f;
        f.serveBootstrapRoutes();
        f.service().on("POST", QStringLiteral("/chats/9/settings"), FakeResponse::json({{"data", nullptr}}));
        const Character luna = character(5, QStringLiteral("露娜"));
        const ConversationSettings defaults = ConversationSettings::defaultsFor(luna, 9);

        f.signIn(7);
        runTask(f.state().ensureConversationSettingsLoaded(luna, 9));
        ConversationSettings chosen = f.state().conversationSettingsFor(luna, 9);
        chosen.aiModelId = 12;
        // Differs from the defaults on purpose, so that a value carried over to account 8 would
        // show up in the comparisons.
        chosen.humanizedReplyEnabled = !defaults.humanizedReplyEnabled;
        chosen.backgroundImageUrl = QStringLiteral("https://example.com/bg.png");
        runTask(f.state().updateConversationSettings(chosen));
        QCOMPARE(f.state().conversationSettingsFor(luna, 9), chosen);

        f.signOut();
        f.signIn(8);
        // Checked before anything is loaded for account 8: the settings of account 7 must already
        // have left memory at the account change, not be overwritten by a later load.
        QVERIFY(!f.state().conversationSettingsOrNull(9));
        QCOMPARE(f.state().conversationSettingsFor(luna, 9), defaults);
        runTask(f.state().ensureConversationSettingsLoaded(luna, 9));
        QCOMPARE(f.state().conversationSettingsFor(luna, 9), defaults);

        f.signOut();
        f.signIn(7);
        runTask(f.state().ensureConversationSettingsLoaded(luna, 9));
        // The sign-out cleared account 7's settings from memory but not its device copy, from
        // which they return here.
        QCOMPARE(f.state().conversationSettingsFor(luna, 9), chosen);
    }

    void resolvedConversationIsTheCharactersDefault()
    {
        StateFixture f;
        const Character luna = character(5, QStringLiteral("露娜"));
        const ChatConversation conversation = runTask(f.state().ensureResolvedConversation(luna));
        // The default conversation takes the id of its character, so character 5 leads to
        // conversation 5.
        QCOMPARE(conversation.id, 5);
        QCOMPARE(conversation.character.id, 5);
    }

    void disposeStopsRunsAndPollAndSilencesTheStore()
    {
        StateFixture f;
        AppState& state = f.state();
        auto run = std::make_shared<ChatReplyRun>();
        bool streamStopped = false;
        // The subscription is a callable that stops the stream, so the flag shows whether
        // dispose() called it.
        run->subscription = [&streamStopped] { streamStopped = true; };
        state.mutableConversationChat(3).replyRun = run;
        // The state is the timer's parent and so owns it; the test must not delete it.
        auto* poll = new QTimer(&state);
        poll->start(5000);
        state.supportPollTimer = poll;

        // The attempt waiting on the run wakes from the event loop, not inside dispose.
        bool attemptResumed = false;
        // Runs to its co_await at once, so the waiter is already suspended on the run when
        // dispose() is called.
        auto waiting = waitForRun(run, &attemptResumed);

        // Set up right before dispose(), so the zero expected at the end covers the disposal and
        // the two calls made after it.
        QSignalSpy changes(&state, &AppState::changed);
        state.dispose();
        QVERIFY(run->cancelled);
        QVERIFY(streamStopped);
        QVERIFY(state.activeReplyRuns.isEmpty());
        QVERIFY(!state.supportPollTimer);
        QVERIFY(!attemptResumed);
        QTRY_VERIFY(attemptResumed);

        // Late calls are still allowed after dispose(), for example from a page that is closing,
        // but they must not emit changed().
        state.resetCommunityState();
        state.stopSupportConversationPolling();
        QCOMPARE(changes.count(), 0);
    }

    void resetCommunityStateRestoresInitialSlices()
    {
        StateFixture f;
        AppState& state = f.state();
        state.communityCharacters = {character(1, QStringLiteral("甲"))};
        state.communityPage = 4;
        state.communityHasMore = false;
        state.communityLoading = true;
        state.communityQuery = QStringLiteral("猫");
        state.communitySort = QStringLiteral("hot");
        state.communityCategories = {QStringLiteral("奇幻")};
        state.communityTags = {QStringLiteral("治愈")};
        // Both counters start at 3, so the checks can tell a step forward from a return to 0. A
        // counter set back could reach 3 again and match a request begun before the reset.
        state.communityListGeneration = 3;
        state.communityRefreshToken = 3;
        const int changesBefore = f.notifications();

        state.resetCommunityState();
        QVERIFY(state.communityCharacters.isEmpty());
        QCOMPARE(state.communityPage, 1);
        QVERIFY(state.communityHasMore);
        QVERIFY(!state.communityLoading);
        QCOMPARE(state.communityQuery, QString());
        QCOMPARE(state.communitySort, QStringLiteral("latest"));
        QVERIFY(state.communityCategories.isEmpty());
        QVERIFY(state.communityTags.isEmpty());
        // The counters move on rather than back to 0, equal to each other.
        QVERIFY(state.communityListGeneration > 3);
        QCOMPARE(state.communityRefreshToken, state.communityListGeneration);
        // The reset is silent: a caller that wants the pages to update has to notify by itself.
        QCOMPARE(f.notifications(), changesBefore);
    }

    void recentChatsOrderPinnedFirst()
    {
        StateFixture f;
        HomeSnapshot snapshot;
        snapshot.recentChats = {recent(1, true), recent(2, false), recent(3, true), recent(4, false)};
        // 99 isn't among the chats. Ordering replaces this set with the pinned ids of the
        // snapshot, {1, 3}, instead of adding to it.
        f.state().pinnedConversationIds = {99};
        const HomeSnapshot ordered = f.state().withOrderedRecentChats(snapshot);
        // Within the pinned and the unpinned group the incoming order is kept, so 1, 2, 3, 4
        // becomes 1, 3, 2, 4.
        QCOMPARE(idsOf(ordered), (QList<qint64>{1, 3, 2, 4}));
        QCOMPARE(f.state().pinnedConversationIds, (QSet<qint64>{1, 3}));
    }

    void recentChatTitlesResolveFromLocalCatalogue()
    {
        StateFixture f;
        // One chat for each step of the title lookup. A title of nothing but spaces counts as
        // missing.
        const RecentChat catalogued = recent(11, false, QStringLiteral("   "));
        const RecentChat untitled = recent(12, false, QString());
        const RecentChat own = recent(13, false, QStringLiteral("  自己的  "));
        // Just chat 11 has a local catalogue entry, so chat 12 has to fall through to its
        // character's name.
        runTask(f.store().saveChatConversationCatalog(
            11, {ChatConversation{11, catalogued.character, QStringLiteral("  本地标题 ")}}));

        HomeSnapshot snapshot;
        snapshot.recentChats = {catalogued, untitled, own};
        const HomeSnapshot resolved = f.state().withResolvedRecentChatTitles(snapshot);
        QCOMPARE(resolved.recentChats.at(0).title, QStringLiteral("本地标题"));
        QCOMPARE(resolved.recentChats.at(1).title, untitled.character.name);
        // A title of its own wins, but is trimmed, as the catalogue title is.
        QCOMPARE(resolved.recentChats.at(2).title, QStringLiteral("自己的"));
    }
};

QTEST_GUILESS_MAIN(TestAppStateStore)
#include "test_app_state_store.moc"
