// Loading on demand on the fake service: the user's characters, the AI models and
// the prompt presets.

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "state/app_state.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace korvel {

class AppStateTestAccess {
public:
    static void beginAccountChange(AppState& state) { state.beginAccountChange(); }
};

} // namespace korvel

namespace {

const QString kMyCharactersPath = QStringLiteral("/profile/characters");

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

} // namespace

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
        auto loading = state.loadMyCharacters(true);
        QVERIFY(state.isLoadingMyCharacters);
        QVERIFY(!state.myCharactersError);
        runTask(state.loadMyCharacters(true));
        runTask(std::move(loading));
        QCOMPARE(idsOf(state.myCharacters), QList<qint64>{6});
        QCOMPARE(f.service().requestsTo(kMyCharactersPath).size(), 3);
    }

    void myCharactersOfAPreviousAccountAreDropped()
    {
        StateFixture f;
        AppState& state = f.state();
        FakeResponse slow = FakeResponse::json(charactersAnswer({1}));
        slow.withHeadDelay(100);
        f.service().on("GET", kMyCharactersPath, slow);

        auto loading = state.loadMyCharacters();
        AppStateTestAccess::beginAccountChange(state);
        runTask(std::move(loading));
        QVERIFY(state.myCharacters.isEmpty());
        // The load that set the flag clears it, so the new account can load its own.
        QVERIFY(!state.isLoadingMyCharacters);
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
        QCOMPARE(f.notifications(), 0);

        f.service().on("GET", path, FakeResponse::json({{"data", {{{"id", 2}, {"name", "文风"}, {"content", "细腻"}}}}}));
        runTask(state.loadPromptPresets());
        QCOMPARE(state.promptPresets.size(), 1);
        QCOMPARE(state.promptPresets.at(0).name, QStringLiteral("文风"));
        QCOMPARE(f.notifications(), 1);

        runTask(state.loadPromptPresets());
        QCOMPARE(f.service().requestsTo(path).size(), 2);
    }
};

QTEST_MAIN(TestAppStateCatalogue)
#include "test_app_state_catalogue.moc"
