/*
 * Checks how AiMetaCatalog::fromJson turns a JSON answer into providers, models and default ids,
 * and which answers it refuses. Cases start from one provider and one model that read, change a
 * key through withKey and wrap the pair with catalogWith. The accepting cases compare single
 * fields or whole catalogs, while the table in rejected_data feeds rejected(), which expects a
 * RecordReadError for each row. Fixtures are built anew on each call, so a change made by one case
 * does not reach another.
 */
#include "models/ai_catalog.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;

namespace {

// A provider and a model entry that read; cases change one key of them.
Json validProvider()
{
    Json p = Json::parse(R"({"id": 1, "provider_key": "openai", "name": "OpenAI",
        "endpoint_style": "chat", "is_active": true, "is_default": false})");
    // Kept out of the raw literal: moc's lexer reads the double slash as a comment.
    p["base_url"] = "https://example.test/v1";
    return p;
}

Json validModel()
{
    return Json::parse(R"({"id": 3, "provider_id": 1, "provider_key": "openai",
        "provider_name": "OpenAI", "name": "Fast", "model_key": "fast-1",
        "context_window": 128000, "max_output_tokens": 4096, "points_per_m_tokens": 1.5,
        "supports_stream": true, "is_active": true, "capabilities": ["chat"], "is_default": true})");
}

// Takes exactly one of each; a case that needs more pushes onto the returned arrays, as
// readsModelsInOrderWithDefaults does.
Json catalogWith(const Json& provider, const Json& model)
{
    Json c;
    // Json::array states that a list is wanted. A bare braced list around a single Json value can
    // be taken as that value itself instead of an array holding it.
    c["providers"] = Json::array({provider});
    c["models"] = Json::array({model});
    return c;
}

// The object comes in by value, so the caller's fixture stays whole and one base serves many rows.
// A discarded value asks for the key to be erased; null cannot play that part, because "model id
// null" needs null to be stored.
Json withKey(Json obj, const char* key, const Json& value)
{
    if (value.is_discarded())
        obj.erase(key);
    else
        obj[key] = value;
    return obj;
}

// Discarded is a state of its own, distinct from null, which lets withKey tell "remove" from "set
// to null". The parentheses matter, since braces could pick the initializer-list constructor and
// give an array.
const Json removed = Json(Json::value_t::discarded);

} // namespace

class TestAiCatalog : public QObject {
    Q_OBJECT
private slots:
    void emptyAnswerIsEmptyCatalog()
    {
        const AiMetaCatalog c = AiMetaCatalog::fromJson(Json::object());
        QCOMPARE(c, AiMetaCatalog{});
        QVERIFY(c.providers.isEmpty());
        QVERIFY(c.models.isEmpty());
        // Unset ids have to stay empty optionals; a 0 here would look like a real id.
        QVERIFY(!c.defaultProviderId && !c.defaultModelId);
        QCOMPARE(AiMetaCatalog::fromJson(Json::parse(R"({"providers": null, "models": null, "defaults": null})")),
                 AiMetaCatalog{});
    }

    void readsModelsInOrderWithDefaults()
    {
        Json second = withKey(withKey(validModel(), "id", 9), "name", "Deep");
        second.erase("provider_name");
        second.erase("is_default");
        Json json = catalogWith(validProvider(), validModel());
        json["models"].push_back(second);
        // The defaults name model 9 while model 3 carries is_default, so the checks below show
        // that the two are read independently: defaultModelId is 9 although models[0].isDefault is
        // true.
        json["defaults"] = Json::parse(R"({"provider_id": 1, "model_id": 9})");

        const AiMetaCatalog c = AiMetaCatalog::fromJson(json);
        QCOMPARE(c.providers.size(), 1);
        QCOMPARE(c.models.size(), 2);
        QCOMPARE(c.models[0].id, 3);
        QCOMPARE(c.models[0].providerId, 1);
        QCOMPARE(c.models[0].providerKey, QStringLiteral("openai"));
        QCOMPARE(c.models[0].providerName, QStringLiteral("OpenAI"));
        QCOMPARE(c.models[0].name, QStringLiteral("Fast"));
        QVERIFY(c.models[0].isDefault);
        QCOMPARE(c.models[1].id, 9);
        QCOMPARE(c.models[1].name, QStringLiteral("Deep"));
        // QString() equals any empty string, so this accepts a null as well as an empty provider
        // name.
        QCOMPARE(c.models[1].providerName, QString());
        QVERIFY(!c.models[1].isDefault);
        QCOMPARE(c.defaultProviderId, std::optional<qint64>(1));
        QCOMPARE(c.defaultModelId, std::optional<qint64>(9));
    }

    void untrimmedProviderTexts()
    {
        const AiModelOption m = AiModelOption::fromJson(withKey(validModel(), "provider_name", "  Open  "));
        QCOMPARE(m.providerName, QStringLiteral("  Open  "));
    }

    void onlyDefaultModel()
    {
        // Neither list is present and provider_id is left out, which shows that each default id is
        // optional by itself.
        Json json = Json::object();
        json["defaults"] = Json::parse(R"({"model_id": 7})");
        const AiMetaCatalog c = AiMetaCatalog::fromJson(json);
        QCOMPARE(c.defaultModelId, std::optional<qint64>(7));
        QVERIFY(!c.defaultProviderId);
    }

    // Rows built with catalogWith differ from a readable catalog in one key. The later rows are
    // bare fragments, which is enough because emptyAnswerIsEmptyCatalog shows that absent lists
    // are accepted.
    void rejected_data()
    {
        QTest::addColumn<Json>("json");
        const Json p = validProvider();
        const Json m = validModel();
        QTest::newRow("model without model_key") << catalogWith(p, withKey(m, "model_key", removed));
        // Json keeps 3.0 as a real number, so an id has to be of integer type; a whole value is
        // not enough.
        QTest::newRow("model id 3.0") << catalogWith(p, withKey(m, "id", 3.0));
        QTest::newRow("model without id") << catalogWith(p, withKey(m, "id", removed));
        QTest::newRow("model id null") << catalogWith(p, withKey(m, "id", nullptr));
        QTest::newRow("provider without id") << catalogWith(withKey(p, "id", removed), m);
        QTest::newRow("model without name") << catalogWith(p, withKey(m, "name", removed));
        QTest::newRow("model without provider_id") << catalogWith(p, withKey(m, "provider_id", removed));
        QTest::newRow("context_window text") << catalogWith(p, withKey(m, "context_window", "128k"));
        QTest::newRow("points_per_m_tokens text") << catalogWith(p, withKey(m, "points_per_m_tokens", "1"));
        QTest::newRow("supports_stream text") << catalogWith(p, withKey(m, "supports_stream", "yes"));
        QTest::newRow("capabilities holds a number") << catalogWith(p, withKey(m, "capabilities", Json::array({"chat", 1})));
        QTest::newRow("provider_name number") << catalogWith(p, withKey(m, "provider_name", 5));
        QTest::newRow("provider without base_url") << catalogWith(withKey(p, "base_url", removed), m);
        QTest::newRow("provider id text") << catalogWith(withKey(p, "id", "1"), m);
        QTest::newRow("provider is_default number") << catalogWith(withKey(p, "is_default", 1), m);
        QTest::newRow("provider item not an object") << Json::parse(R"({"providers": ["openai"]})");
        QTest::newRow("models not an array") << Json::parse(R"({"models": {}})");
        QTest::newRow("defaults not an object") << Json::parse(R"({"defaults": [1]})");
        QTest::newRow("default model id real") << Json::parse(R"({"defaults": {"model_id": 7.0}})");
        QTest::newRow("default provider id text") << Json::parse(R"({"defaults": {"provider_id": "1"}})");
        QTest::newRow("not an object") << Json::array();
    }
    void rejected()
    {
        QFETCH(Json, json);
        // The valid fixtures read, so the failure comes from the one changed key.
        QCOMPARE(AiMetaCatalog::fromJson(catalogWith(validProvider(), validModel())).models.size(), 1);
        // Passes only when exactly this kind of exception arrives; a normal return or an unrelated
        // exception fails the row.
        QVERIFY_THROWS_EXCEPTION(RecordReadError, AiMetaCatalog::fromJson(json));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestAiCatalog)
#include "test_ai_catalog.moc"
