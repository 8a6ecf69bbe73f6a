// The model page offscreen against the fake service: the catalogue refresh on opening,
// provider chips, choosing a model or the platform default, and failures.

#include "support/screen_harness.h"
#include "support/task_runner.h"

#include "app/navigator.h"
#include "screens/profile/model_management_screen.h"
#include "state/app_state.h"

#include <QAbstractButton>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Builds one catalogue entry as the service sends it. The two keys are derived from the ids, so
// provider 10 always carries "key-10" and model 3 carries "m3"; a test that knows the ids knows
// the keys.
Json modelJson(qint64 id, qint64 provider, const std::string& providerName, const std::string& name, bool isDefault = false)
{
    return Json{{"id", id},
                {"provider_id", provider},
                {"provider_key", "key-" + std::to_string(provider)},
                {"provider_name", providerName},
                {"name", name},
                {"model_key", "m" + std::to_string(id)},
                {"is_default", isDefault}};
}

// The same kind of entry as a parsed struct, for the rule tests that need no service. The provider
// key follows the pattern of modelJson, which is why a blank name at provider 20 is expected to
// show as "key-20".
AiModelOption model(qint64 id, qint64 provider, const QString& providerName, bool isDefault = false)
{
    AiModelOption m;
    m.id = id;
    m.providerId = provider;
    m.providerKey = u"key-%1"_s.arg(provider);
    m.providerName = providerName;
    m.name = u"模型%1"_s.arg(id);
    m.isDefault = isDefault;
    return m;
}

// A signed-in user with the model page pushed on the navigator. The settings route reads gate and
// fail when a request arrives, so a test can change both between two clicks without registering
// the route again.
struct Models {
    ScreenHarness h;
    ModelManagementScreen* page = nullptr;
    std::shared_ptr<FakeGate> gate;
    bool fail = false;

    // The order matters: the bootstrap routes have to answer during sign-in, and the test's
    // catalogue is put in place after it. The models therefore reach the state through the page's
    // own refresh, and tests wait for aiModels before looking at cards.
    explicit Models(const Json& models)
    {
        h.fixture.serveBootstrapRoutes();
        h.fixture.signIn(7);
        serve(models);
        // The reply is the request body handed back, so the settings the state ends up with are
        // the ones the page sent. The handler captures this, so the struct must stay where it was
        // built.
        h.fixture.service().on("POST", u"/profile/settings"_s, [this](const FakeRequest& request) {
            FakeResponse response = fail ? FakeResponse::json({{"message", "模型不可用"}}, 400)
                                         : FakeResponse::json({{"data", request.json()}});
            // Without a gate the reply goes out at once; with one it stays back until the test
            // opens it, which leaves time to look at the page while it saves.
            if (gate)
                response.heldBy(gate);
            return response;
        });
        h.show(new QWidget);
        // The page goes on top of a plain root widget, because the navigator needs something below
        // it that stays when a test pops a page.
        page = new ModelManagementScreen(*h.context);
        h.navigator->push(page);
        QCoreApplication::processEvents();
    }
    // Registering the route again replaces its answer for later requests, which is how a test
    // changes the catalogue in the middle of its run.
    void serve(const Json& models)
    {
        h.fixture.service().on("GET", u"/meta/ai-config"_s, FakeResponse::json({{"data", {{"models", models}}}}));
    }
    AppState& state() { return h.fixture.state(); }
    // Counts the requests to the path whatever their method. The cast makes the result an int,
    // since QCOMPARE wants both sides to have the same type.
    int posts() { return int(h.fixture.service().requestsTo(u"/profile/settings"_s).size()); }
    // Object names in the order the page lists its cards, so one comparison checks both which
    // cards there are and how they are sorted.
    QStringList cardNames() const
    {
        QStringList names;
        for (QAbstractButton* card : page->choiceCards())
            names.append(card->objectName());
        return names;
    }
};

// Provider 10 appears twice with provider 20 between, so grouping has to merge entries that are
// not neighbours. Model 2 is the default without being the first, which keeps "the default" and
// "the first" apart, and its blank provider name forces the fallback to the key.
Json catalogue()
{
    return Json::array({modelJson(1, 10, "甲方", "快"), modelJson(2, 20, "  ", "稳", true), modelJson(3, 10, "甲方", "强")});
}

} // namespace

class TestModelManagementScreen : public QObject {
    Q_OBJECT

private slots:
    void rules()
    {
        const QList<AiModelOption> models = {model(1, 10, u"甲方"_s), model(2, 20, u" "_s, true), model(3, 10, u"甲方"_s),
                                             model(4, 30, u" 丙 "_s)};
        const QList<ProviderGroup> groups = providerGroups(models);
        // Four models give three groups, since models 1 and 3 share provider 10, and the groups
        // keep the order of first appearance. A name that is blank once trimmed is replaced by the
        // key; any other name keeps its spaces.
        QCOMPARE(groups.size(), 3);
        QCOMPARE(groups[0], (ProviderGroup{10, u"甲方"_s}));
        QCOMPARE(groups[1], (ProviderGroup{20, u"key-20"_s}));
        QCOMPARE(groups[2], (ProviderGroup{30, u" 丙 "_s})); // as sent

        // The choice falls back step by step: a known id wins, an absent or unknown id such as 99
        // gives the model marked as default, a list without a default gives its first model, and
        // an empty list gives null.
        UserSettings settings;
        QCOMPARE(selectedModel(settings, models)->id, 2); // the default
        settings.aiModelId = 3;
        QCOMPARE(selectedModel(settings, models)->id, 3);
        settings.aiModelId = 99;
        QCOMPARE(selectedModel(settings, models)->id, 2);
        QCOMPARE(selectedModel(settings, {model(5, 1, u"x"_s), model(6, 1, u"x"_s)})->id, 5);
        QVERIFY(!selectedModel(settings, {}));
    }

    void opensAndChooses()
    {
        Models m(catalogue());
        QTRY_COMPARE(m.state().aiModels.size(), 3);
        QCOMPARE(m.h.fixture.service().requestsTo(u"/meta/ai-config"_s).size(), 2); // sign-in, then the page
        QCOMPARE(m.page->headerText(), u"稳"_s);
        QCOMPARE(m.cardNames(), (QStringList{u"default"_s, u"model-1"_s, u"model-2"_s, u"model-3"_s}));
        QVERIFY(m.page->isCardSelected(m.page->choiceCard(u"default"_s)));

        // Already the default: nothing is sent.
        m.page->choiceCard(u"default"_s)->click();
        // There is no event to wait for when nothing should happen, so the test gives a wrongly
        // sent request some time to show up before counting.
        QTest::qWait(30);
        QCOMPARE(m.posts(), 0);

        // The gate must be in place before the click, or the reply could arrive before the saving
        // state has been looked at.
        m.gate = std::make_shared<FakeGate>();
        m.page->choiceCard(u"model-3"_s)->click();
        QTRY_VERIFY(m.page->isSaving());
        // The choice shows at once; every card is dimmed while saving, the chips are not.
        QTRY_VERIFY(m.page->isCardSelected(m.page->choiceCard(u"model-3"_s)));
        for (QAbstractButton* card : m.page->choiceCards())
            QVERIFY(!card->isEnabled());
        for (QAbstractButton* chip : m.page->providerChips())
            QVERIFY(chip->isEnabled());
        // Clicking a disabled button does nothing, so the count below stays at one request
        // although two cards were clicked.
        m.page->choiceCard(u"model-1"_s)->click();
        QTRY_COMPARE(m.posts(), 1);
        m.gate->open();
        QTRY_COMPARE(m.h.lastMessage(), u"模型已切换"_s);
        QVERIFY(!m.page->isSaving());
        // The route echoes the body, so a 3 in the state is the id that travelled to the service
        // and back.
        QCOMPARE(m.state().userSettings->aiModelId, 3);
        QCOMPARE(m.page->headerText(), u"强"_s);
        QCOMPARE(m.h.fixture.service().requestsTo(u"/profile/settings"_s).last().json().value("ai_model_id", 0), 3);

        // Refused: the previous choice comes back.
        m.gate.reset();
        // With the gate gone the refusal comes back at once. Its message is appended to the page's
        // own text, as the next expected message shows.
        m.fail = true;
        m.page->choiceCard(u"model-1"_s)->click();
        QTRY_COMPARE(m.h.lastMessage(), u"模型切换失败：Exception: 模型不可用"_s);
        QCOMPARE(m.state().userSettings->aiModelId, 3);
        QVERIFY(m.page->isCardSelected(m.page->choiceCard(u"model-3"_s)));
        QVERIFY(m.page->choiceCard(u"model-1"_s)->isEnabled());

        // Back to the platform default: no model id is sent.
        m.fail = false;
        m.page->choiceCard(u"default"_s)->click();
        // The last message was the failure, so waiting for this text really waits for the new save
        // and does not match the earlier success.
        QTRY_COMPARE(m.h.lastMessage(), u"模型已切换"_s);
        QVERIFY(!m.state().userSettings->aiModelId);
        const Json sent = m.h.fixture.service().requestsTo(u"/profile/settings"_s).last().json();
        // A missing key and an explicit null both count as "no model chosen".
        QVERIFY(!sent.contains("ai_model_id") || sent["ai_model_id"].is_null());
    }

    void cardsMoveBetweenTheirLooksInsteadOfJumping()
    {
        Models m(catalogue());
        QTRY_COMPARE(m.state().aiModels.size(), 3);
        // Built without a change: already at rest.
        QCOMPARE(m.page->cardSelection(m.page->choiceCard(u"default"_s)), 1.0);
        // Selection runs from 0.0 for an unchosen card to 1.0 for the chosen one; opacity is 1.0
        // while nothing is being saved.
        QCOMPARE(m.page->cardSelection(m.page->choiceCard(u"model-3"_s)), 0.0);
        QCOMPARE(m.page->cardOpacity(m.page->choiceCard(u"model-3"_s)), 1.0);

        // The held reply keeps the page saving for as long as the animations need to reach their
        // dimmed end values.
        m.gate = std::make_shared<FakeGate>();
        m.page->choiceCard(u"model-3"_s)->click();
        QTRY_VERIFY(m.page->isSaving());
        // Right after the choice the looks are on their way, not yet there.
        QAbstractButton* chosen = m.page->choiceCard(u"model-3"_s);
        QAbstractButton* left = m.page->choiceCard(u"default"_s);
        // The bounds are strict on purpose: a card that jumped would already stand at 1.0, 0.0 and
        // 0.62 here.
        QVERIFY(m.page->cardSelection(chosen) < 1.0);
        QVERIFY(m.page->cardSelection(left) > 0.0);
        QVERIFY(m.page->cardOpacity(chosen) > 0.62);
        QTRY_COMPARE(m.page->cardSelection(m.page->choiceCard(u"model-3"_s)), 1.0);
        QTRY_COMPARE(m.page->cardSelection(m.page->choiceCard(u"default"_s)), 0.0);
        QTRY_VERIFY(qFuzzyCompare(m.page->cardOpacity(m.page->choiceCard(u"model-3"_s)), 0.62));
        // The cards brighten again only once the save has ended, so opacity has to travel from
        // 0.62 back to 1.0.
        m.gate->open();
        QTRY_VERIFY(!m.page->isSaving());
        QTRY_VERIFY(qFuzzyCompare(m.page->cardOpacity(m.page->choiceCard(u"model-3"_s)), 1.0));
    }

    // An id outside the catalogue differs from no id at all. The header falls back to the default
    // model's name, but no card is marked, not even "default", because the settings do name a
    // model.
    void unknownModelSelectsNothing()
    {
        Models m(catalogue());
        QTRY_COMPARE(m.state().aiModels.size(), 3);
        UserSettings settings = *m.state().userSettings;
        settings.aiModelId = 77;
        m.state().userSettings = settings;
        // Assigning the member tells nobody, so the signal is sent by hand to make the page read
        // the settings again.
        emit m.state().settingsChanged();
        QCOMPARE(m.page->headerText(), u"稳"_s);
        for (QAbstractButton* card : m.page->choiceCards())
            QVERIFY(!m.page->isCardSelected(card));
    }

    void providerFilter()
    {
        Models m(catalogue());
        QTRY_COMPARE(m.state().aiModels.size(), 3);
        // Chip 0 stands for all providers; the others follow in order of first appearance, so
        // provider 10 is chip 1 and provider 20 is chip 2.
        QCOMPARE(m.page->providerChips().size(), 3);
        QCOMPARE(m.page->providerChips()[2]->text(), u"key-20"_s);
        m.page->providerChips()[1]->click(); // provider 10
        // The "default" card belongs to no provider and stays whatever the filter is.
        QCOMPARE(m.cardNames(), (QStringList{u"default"_s, u"model-1"_s, u"model-3"_s}));
        QVERIFY(m.page->isChipSelected(m.page->providerChips()[1]));

        // The provider leaves the catalogue: all models, "全部" selected.
        m.serve(Json::array({modelJson(2, 20, "乙", "稳", true)}));
        // Runs the refresh to its end, so the new catalogue is in the state before the next check.
        runTask(m.state().refreshAiMeta());
        QCOMPARE(m.cardNames(), (QStringList{u"default"_s, u"model-2"_s}));
        QVERIFY(m.page->isChipSelected(m.page->providerChips()[0]));
        // And comes back: the filter applies again.
        m.serve(catalogue());
        runTask(m.state().refreshAiMeta());
        // The page kept provider 10 as its filter while that provider was gone, so no new click is
        // needed.
        QCOMPARE(m.cardNames(), (QStringList{u"default"_s, u"model-1"_s, u"model-3"_s}));
        m.page->providerChips()[0]->click();
        QCOMPARE(m.cardNames().size(), 4);
    }

    void closingThePageAbortsItsCatalogueRefresh()
    {
        Models m(catalogue());
        // A second page whose refresh the service holds; the page closes before it ends.
        auto held = std::make_shared<FakeGate>();
        QTRY_COMPARE(m.state().aiModels.size(), 3); // the first page's refresh has landed
        m.h.fixture.service().on("GET", u"/meta/ai-config"_s,
                                 FakeResponse::json({{"data", {{"models", Json::array({modelJson(9, 90, "乙方", "晚到")})}}}})
                                     .heldBy(held));
        // A baseline, so the check does not depend on how many requests sign-in and the first page
        // have made.
        const qsizetype asked = m.h.fixture.service().requestsTo(u"/meta/ai-config"_s).size();
        // The guarded pointer turns null when the page is destroyed, which lets the test see that
        // the pop really deleted it.
        const QPointer<ModelManagementScreen> second = new ModelManagementScreen(*m.h.context);
        m.h.navigator->push(second);
        QTRY_COMPARE(m.h.fixture.service().requestsTo(u"/meta/ai-config"_s).size(), asked + 1);
        m.h.navigator->pop();
        QTRY_VERIFY(!second);
        QTRY_COMPARE(m.h.fixture.service().abandonedRequests().size(), 1);
        QCOMPARE(m.h.fixture.service().abandonedRequests()[0].path, u"/meta/ai-config"_s);
        const QList<AiModelOption> before = m.state().aiModels;
        held->open();
        // The service would now answer; the aborted refresh must not land anywhere.
        QTest::qWait(200);
        // The whole list is compared, and then id 9 is looked for by itself, because only the held
        // reply contains it.
        QCOMPARE(m.state().aiModels, before);
        for (const AiModelOption& model : m.state().aiModels)
            QVERIFY(model.id != 9);
    }

    void emptyCatalogue()
    {
        Models m(Json::array());
        // The model list is empty before and after the refresh and cannot be waited on, so the
        // request count is: one from sign-in, one from the page.
        QTRY_COMPARE(m.h.fixture.service().requestsTo(u"/meta/ai-config"_s).size(), 2);
        QTRY_VERIFY(m.page->showsEmptyCatalogue());
        QCOMPARE(m.page->headerText(), u"跟随平台默认"_s);
        QVERIFY(m.page->choiceCards().isEmpty());
        QVERIFY(m.page->providerChips().isEmpty());
    }
};

QTEST_MAIN(TestModelManagementScreen)
#include "test_model_management_screen.moc"
