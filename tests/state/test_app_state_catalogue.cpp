// Loading on demand on the fake service: the user's characters, the AI models and
// the prompt presets.

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "state/app_state.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;


namespace {

const QString kMyCharactersPath = QStringLiteral("/profile/characters");

// Shapes the answer of the characters route: a data list with one entry per id, so {4, 5} gives
// 角色4 and 角色5. Starting from Json::array() keeps the list an array even for no ids; a
// default-built Json would be null.
Json charactersAnswer(const QList<qint64>& ids)
{
    Json list = Json::array();
    for (qint64 id : ids)
        list.push_back(StateFixture::characterJson(id, QStringLiteral("角色%1").arg(id)));
    return Json{{"data", list}};
}

QList<qint64> idsOf(const QList<Character>& characters)
{
    QList<qint64> ids;
    for (const Character& character : characters)
        ids.append(character.id);
    return ids;
}

Json modelJson(qint64 id, const QString& name)
{
    return Json{{"id", id}, {"provider_id", 1}, {"name", name}, {"model_key", "k"}};
}

FakeResponse failure(const char* message, int status = 500)
{
    return FakeResponse::json({{"message", message}}, status);
}

Character named(qint64 id, const QString& name)
{
    Character character;
    character.id = id;
    character.name = name;
    return character;
}

RecentChat recentChatOf(qint64 conversationId, const Character& character)
{
    RecentChat chat;
    chat.conversationId = conversationId;
    chat.character = character;
    return chat;
}

} // namespace

// Each test slot builds its own StateFixture, so no state, route or request count carries over to
// the next. Calling on() again for the same method and path changes the answer to later requests.
// Requests and notifications keep adding up within a test, so the expected numbers are totals.
class TestAppStateCatalogue : public QObject {
    Q_OBJECT
private slots:
    void myCharactersLoadOnceUnlessForced()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("GET", kMyCharactersPath, FakeResponse::json(charactersAnswer({4, 5})));

        runTask(state.loadMyCharacters());
        QCOMPARE(idsOf(state.myCharacters), (QList<qint64>{4, 5}));
        QVERIFY(!state.isLoadingMyCharacters);
        QCOMPARE(f.notifications(), 2);

        runTask(state.loadMyCharacters());
        QCOMPARE(f.service().requestsTo(kMyCharactersPath).size(), 1);

        // A failed forced load keeps the list and the error text.
        f.service().on("GET", kMyCharactersPath, failure("角色服务维护中"));
        runTask(state.loadMyCharacters(true));
        QCOMPARE(idsOf(state.myCharacters), (QList<qint64>{4, 5}));
        QCOMPARE(state.myCharactersError, std::optional<QString>(QStringLiteral("角色服务维护中")));
        QVERIFY(!state.isLoadingMyCharacters);

        // The next forced load clears the error as it starts; a second load meanwhile sends nothing.
        FakeResponse slow = FakeResponse::json(charactersAnswer({6}));
        slow.withHeadDelay(100);
        f.service().on("GET", kMyCharactersPath, slow);
        // A QCoro task runs at once up to its first suspension, so the flag and the cleared error
        // can be checked before the event loop has delivered anything. The delay keeps this load
        // open while the second one is tried.
        auto loading = state.loadMyCharacters(true);
        QVERIFY(state.isLoadingMyCharacters);
        QVERIFY(!state.myCharactersError);
        runTask(state.loadMyCharacters(true));
        runTask(std::move(loading));
        QCOMPARE(idsOf(state.myCharacters), QList<qint64>{6});
        // The three are the first load, the failed forced one and the slow one; the unforced
        // repeat and the call made during the slow load added none.
        QCOMPARE(f.service().requestsTo(kMyCharactersPath).size(), 3);
    }

    void myCharactersOfAPreviousAccountAreDropped()
    {
        StateFixture f;
        AppState& state = f.state();
        f.serveBootstrapRoutes();
        f.signIn(7);
        // The gate holds back the answer meant for account 7 until account 8 is signed in, so it
        // lands in a state that belongs to someone else.
        auto gate = std::make_shared<FakeGate>();
        f.service().on("GET", kMyCharactersPath, FakeResponse::json(charactersAnswer({1})).heldBy(gate));

        auto loading = state.loadMyCharacters();
        // The request must have reached the service before the sign-out, or the test would not
        // cover an answer already under way.
        QTRY_COMPARE(f.service().requestsTo(kMyCharactersPath).size(), 1);
        f.signOut();
        f.signIn(8);
        gate->open();
        runTask(std::move(loading));
        QVERIFY(state.myCharacters.isEmpty());
        // The load that set the flag clears it, so the new account can load its own.
        QVERIFY(!state.isLoadingMyCharacters);
        f.service().on("GET", kMyCharactersPath, FakeResponse::json(charactersAnswer({2})));
        runTask(state.loadMyCharacters());
        QCOMPARE(state.myCharacters.size(), 1);
        QCOMPARE(state.myCharacters.first().id, 2);
    }

    void fetchedCharacterIsUpsertedIntoBothLists()
    {
        StateFixture f;
        AppState& state = f.state();
        state.characters = {named(1, QStringLiteral("甲")), named(2, QStringLiteral("乙"))};
        state.myCharacters = {named(2, QStringLiteral("乙"))};
        f.service().on("GET", QStringLiteral("/characters/3"),
                       FakeResponse::json({{"data", StateFixture::characterJson(3, QStringLiteral("丙"))}}));
        f.service().on("GET", QStringLiteral("/characters/2"),
                       FakeResponse::json({{"data", StateFixture::characterJson(2, QStringLiteral("乙改"))}}));

        const std::optional<Character> fresh = runTask(state.fetchCharacter(3));
        QCOMPARE(fresh->name, QStringLiteral("丙"));
        // An unknown character goes to the front of both lists: {1, 2} becomes {3, 1, 2} and {2}
        // becomes {3, 2}. Both changes share one notification.
        QCOMPARE(idsOf(state.characters), (QList<qint64>{3, 1, 2}));
        QCOMPARE(idsOf(state.myCharacters), (QList<qint64>{3, 2}));
        QCOMPARE(f.notifications(), 1);

        runTask(state.fetchCharacter(2));
        // A known character is replaced where it stands, so the order stays and only the name
        // changes.
        QCOMPARE(idsOf(state.characters), (QList<qint64>{3, 1, 2}));
        QCOMPARE(state.characters.at(2).name, QStringLiteral("乙改"));
        QCOMPARE(state.myCharacters.at(1).name, QStringLiteral("乙改"));
    }

    void fetchedCharacterRefreshesSettingsThatFollowIt()
    {
        StateFixture f;
        AppState& state = f.state();
        Character before = named(5, QStringLiteral("老师"));
        Character after = before;
        // Both values must differ from the defaults in before, or settings that were never
        // refreshed would pass as well.
        after.aiConfig.temperature = 1.3;
        after.aiConfig.maxTokens = 2048;
        f.service().on("GET", QStringLiteral("/characters/5"), FakeResponse::json({{"data", after.toJson()}}));

        // Conversation 50 is found through the recent chats, 51 and 52 through their settings.
        HomeSnapshot snapshot;
        snapshot.recentChats = {recentChatOf(50, before)};
        state.homeSnapshot = snapshot;
        // Model and background are the conversation's own choices, made while it still follows the
        // character's parameters. A refresh therefore has to merge: temperature and token limit
        // come from the character, the rest must survive.
        ConversationSettings following = ConversationSettings::defaultsFor(before, 50).copyWith(
            {.aiModelId = 9, .backgroundColor = QStringLiteral("#102030"), .backgroundMode = QStringLiteral("color")});
        // With useDefaultModelParameters off, the temperature of 0.2 belongs to the conversation,
        // and the fetched 1.3 must not replace it.
        ConversationSettings own = ConversationSettings::defaultsFor(before, 51).copyWith(
            {.temperature = 0.2, .useDefaultModelParameters = false});
        ConversationSettings alsoFollowing = ConversationSettings::defaultsFor(before, 52);
        ConversationSettings otherCharacter = ConversationSettings::defaultsFor(named(6, QStringLiteral("别人")), 60);
        state.conversationSettings.insert(50, following);
        state.conversationSettings.insert(51, own);
        state.conversationSettings.insert(52, alsoFollowing);
        state.conversationSettings.insert(60, otherCharacter);

        runTask(state.fetchCharacter(5));
        const ConversationSettings refreshed = state.conversationSettings.value(50);
        QCOMPARE(refreshed.temperature, 1.3);
        QCOMPARE(refreshed.maxTokens, 2048);
        QCOMPARE(refreshed.aiModelId, std::optional<qint64>(9));
        QCOMPARE(refreshed.backgroundMode, QStringLiteral("color"));
        QCOMPARE(refreshed.backgroundColor, QStringLiteral("#102030"));
        QVERIFY(refreshed.useDefaultModelParameters);
        QCOMPARE(state.conversationSettings.value(52).temperature, 1.3);
        QVERIFY(!state.conversationSettings.value(52).aiModelId);
        QCOMPARE(state.conversationSettings.value(51), own);
        QCOMPARE(state.conversationSettings.value(60), otherCharacter);
        // Nothing is saved: the settings routes were never called.
        QCOMPARE(f.service().requests().size(), 1);
    }

    void fetchCharacterFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("missing");
        // The missing column tells the two outcomes apart: a 404 ends in an empty optional, with
        // or without a text, while the 503 reaches the caller as an ApiError.
        QTest::newRow("deleted") << 404 << QStringLiteral("角色不存在或已被删除") << true;
        QTest::newRow("not found, no text") << 404 << QString() << true;
        QTest::newRow("service error") << 503 << QStringLiteral("服务器繁忙") << false;
    }

    void fetchCharacterFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, missing);
        StateFixture f;
        AppState& state = f.state();
        state.characters = {named(7, QStringLiteral("旧"))};
        // An empty message column selects an answer with no body at all, so that 404 has to be
        // recognised by its status alone.
        f.service().on("GET", QStringLiteral("/characters/7"),
                       message.isEmpty() ? FakeResponse::empty(status)
                                         : FakeResponse::json({{"message", message}}, status));
        if (missing) {
            QVERIFY(!runTask(state.fetchCharacter(7)));
        } else {
            const ApiError error = runTaskError(state.fetchCharacter(7));
            QCOMPARE(error.message(), message);
            QCOMPARE(error.statusCode(), std::optional<int>(status));
        }
        // Even a 404 leaves the cached copy in the list and sends no notification; the caller
        // alone learns of it.
        QCOMPARE(state.characters.at(0).name, QStringLiteral("旧"));
        QCOMPARE(f.notifications(), 0);
    }

    void fetchCharacterTimeOutReachesTheCaller()
    {
        StateFixture f;
        // Scaling the client's timeouts down to a hundredth lets them expire before the 1500 ms
        // delay is over, without a long wait in the test.
        f.client().setTimeoutScale(0.01);
        FakeResponse late = FakeResponse::json({{"data", StateFixture::characterJson(7, QStringLiteral("迟"))}});
        late.withHeadDelay(1500);
        f.service().on("GET", QStringLiteral("/characters/7"), late);
        const ApiError error = runTaskError(f.state().fetchCharacter(7));
        // No response head arrived in time, so there is no status to report; this sets the error
        // apart from the 503 case above.
        QVERIFY(!error.statusCode());
        QVERIFY(f.state().characters.isEmpty());
    }

    void aiModelsAreReplacedButNotLost()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("GET", QStringLiteral("/meta/ai-config"),
                       FakeResponse::json({{"data", {{"models", {modelJson(3, "快"), modelJson(4, "稳")}}}}}));
        runTask(state.refreshAiMeta());
        QCOMPARE(state.aiModels.size(), 2);
        QCOMPARE(state.aiModels.at(1).name, QStringLiteral("稳"));
        QCOMPARE(f.notifications(), 1);

        // A failed request keeps the models the state already has.
        f.service().on("GET", QStringLiteral("/meta/ai-config"), failure("busy", 503));
        // The refresh swallows the failure, so runTask is enough and runTaskError is not needed.
        // It still notifies, which brings the total to two.
        runTask(state.refreshAiMeta());
        QCOMPARE(state.aiModels.size(), 2);
        QCOMPARE(f.notifications(), 2);
    }

    void promptPresetsLoadOnceTheyExist()
    {
        StateFixture f;
        AppState& state = f.state();
        const QString path = QStringLiteral("/meta/prompt-presets");
        f.service().on("GET", path, failure("busy"));
        runTask(state.loadPromptPresets());
        QVERIFY(state.promptPresets.isEmpty());
        // Unlike a failed model refresh, a failed preset load is silent.
        QCOMPARE(f.notifications(), 0);

        f.service().on("GET", path, FakeResponse::json({{"data", {{{"id", 2}, {"name", "文风"}, {"content", "细腻"}}}}}));
        runTask(state.loadPromptPresets());
        QCOMPARE(state.promptPresets.size(), 1);
        QCOMPARE(state.promptPresets.at(0).name, QStringLiteral("文风"));
        QCOMPARE(f.notifications(), 1);

        runTask(state.loadPromptPresets());
        // Two requests for three calls: the failure left nothing loaded, so the second call tried
        // again, while the third found presets and sent nothing.
        QCOMPARE(f.service().requestsTo(path).size(), 2);
    }
};

// QTEST_MAIN supplies main() with an application object, whose event loop the delayed answers
// need. The .moc include has to follow because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestAppStateCatalogue)
#include "test_app_state_catalogue.moc"
