/*
 * Checks how ConversationSettings are built from a character and from stored JSON, changed through
 * copies and written back. fromJson takes the stored object, a Character that fills gaps and the
 * conversation id, while defaultsFor works from the character alone. These paths and the copying
 * methods treat message count, tokens, penalties and clamping differently, and the tests pin those
 * differences down. Fallback numbers such as 0.5 and 2000 come from the character() fixture.
 */
#include "models/conversation_settings.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

Json parse(const char* text)
{
    return Json::parse(text);
}

// A character whose defaults differ from every built-in default.
Character character(bool humanized = false, qint64 maxInputMessages = 30)
{
    // The default count of 30 differs from both 10 and 100, the counts fromJson uses when none is
    // stored, so a test can tell which source was taken.
    Character c;
    c.id = 7;
    c.aiConfig.temperature = 0.5;
    c.aiConfig.maxTokens = 2000;
    c.aiConfig.topP = 0.9;
    c.aiConfig.presencePenalty = 0.3;
    c.aiConfig.frequencyPenalty = 0.4;
    c.aiConfig.humanizedReplyEnabled = humanized;
    c.aiConfig.maxInputMessages = maxInputMessages;
    return c;
}

} // namespace

class TestConversationSettings : public QObject {
    Q_OBJECT
private slots:
    // Cells must match the column types exactly, which is why whole numbers are written as 10LL
    // for qint64 and zero penalties as 0.0 for double.
    void readsOverCharacterDefaults_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<bool>("humanizedCharacter");
        QTest::addColumn<bool>("useDefaults");
        QTest::addColumn<bool>("humanized");
        QTest::addColumn<qint64>("maxInputMessages");
        QTest::addColumn<double>("temperature");
        QTest::addColumn<qint64>("maxTokens");
        QTest::addColumn<double>("topP");
        QTest::addColumn<double>("presencePenalty");
        QTest::addColumn<double>("frequencyPenalty");

        const char* own = R"({"temperature":1.5,"top_p":0.2,"max_tokens":50,"presence_penalty":1,
            "frequency_penalty":-1,"max_input_messages":40,"use_default_model_parameters":false})";
        // The penalties come out as 0.0, not the character's 0.3 and 0.4, and the message count is
        // 10, not its 30. Temperature, top_p and max tokens do come from the character.
        QTest::newRow("empty: the character's values, 10 messages, no penalties")
            << parse("{}") << false << true << false << 10LL << 0.5 << 2000LL << 0.9 << 0.0 << 0.0;
        QTest::newRow("defaults on: stored parameters ignored, message count read")
            << parse(R"({"temperature":1.5,"top_p":0.2,"max_tokens":50,"presence_penalty":1,
                "frequency_penalty":1,"max_input_messages":40,"use_default_model_parameters":true})")
            << false << true << false << 40LL << 0.5 << 2000LL << 0.9 << 0.0 << 0.0;
        QTest::newRow("own parameters read") << parse(own) << false << false << false << 40LL << 1.5 << 50LL << 0.2
                                             << 1.0 << -1.0;
        // The stored 4000 comes out as 1024 although the default parameters are switched off, so
        // humanized mode overrides a stored value too.
        QTest::newRow("humanized: 1024 tokens, 100 messages when missing")
            << parse(R"({"humanized_reply_enabled":true,"use_default_model_parameters":false,"max_tokens":4000})")
            << false << false << true << 100LL << 0.5 << 1024LL << 0.9 << 0.0 << 0.0;
        // Out-of-range values move to the nearest bound instead of failing: temperature 3.5 to
        // 2.0, top_p 0 to 0.1, presence penalty -5 to -2.0, 99999 tokens to 32768 and 0 messages
        // to 1. The "1.5" shows that a number given as text is parsed.
        QTest::newRow("clamped to their ranges")
            << parse(R"({"use_default_model_parameters":false,"temperature":3.5,"top_p":0,"presence_penalty":-5,
                "frequency_penalty":"1.5","max_tokens":99999,"max_input_messages":0})")
            << false << false << false << 1LL << 2.0 << 32768LL << 0.1 << -2.0 << 1.5;
        QTest::newRow("message count above range")
            << parse(R"({"max_input_messages":9999})") << false << true << false << 500LL << 0.5 << 2000LL << 0.9
            << 0.0 << 0.0;
        QTest::newRow("message count as text") << parse(R"({"max_input_messages":"20"})") << false << true << false
                                               << 20LL << 0.5 << 2000LL << 0.9 << 0.0 << 0.0;
        // Values that cannot be read as numbers act as if nothing was stored. The character
        // supplies 0.5, 0.9 and 2000, but the presence penalty goes to 0.0 and the message count
        // to 10.
        QTest::newRow("unusable values fall back to the character")
            << parse(R"({"use_default_model_parameters":false,"temperature":"hot","top_p":null,"max_tokens":true,
                "presence_penalty":"x","max_input_messages":[]})")
            << false << false << false << 10LL << 0.5 << 2000LL << 0.9 << 0.0 << 0.0;
        // Without a stored flag the character's own is used, which gives 100 messages and 1024
        // tokens even though the default parameters are on.
        QTest::newRow("humanized character, nothing stored")
            << parse("{}") << true << true << true << 100LL << 0.5 << 1024LL << 0.9 << 0.0 << 0.0;
        QTest::newRow("humanized character switched off")
            << parse(R"({"humanized_reply_enabled":false})") << true << true << false << 10LL << 0.5 << 2000LL << 0.9
            << 0.0 << 0.0;
    }
    void readsOverCharacterDefaults()
    {
        QFETCH(Json, json);
        QFETCH(bool, humanizedCharacter);
        QFETCH(bool, useDefaults);
        QFETCH(bool, humanized);
        QFETCH(qint64, maxInputMessages);
        QFETCH(double, temperature);
        QFETCH(qint64, maxTokens);
        QFETCH(double, topP);
        QFETCH(double, presencePenalty);
        QFETCH(double, frequencyPenalty);

        const ConversationSettings s = ConversationSettings::fromJson(json, character(humanizedCharacter), 42);
        QCOMPARE(s.conversationId, 42);
        QCOMPARE(s.characterId, 7);
        QCOMPARE(s.useDefaultModelParameters, useDefaults);
        QCOMPARE(s.humanizedReplyEnabled, humanized);
        QCOMPARE(s.maxInputMessages, maxInputMessages);
        QCOMPARE(s.temperature, temperature);
        QCOMPARE(s.maxTokens, maxTokens);
        QCOMPARE(s.topP, topP);
        QCOMPARE(s.presencePenalty, presencePenalty);
        QCOMPARE(s.frequencyPenalty, frequencyPenalty);
    }

    // ai_model_id is cut to a whole number, 3.7 becoming 3, and null or a missing key gives no
    // model. The mode must match exactly, case and blanks included, or it becomes "default"; the
    // colour is trimmed instead.
    void readsModelAndBackground_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<std::optional<qint64>>("aiModelId");
        QTest::addColumn<QString>("backgroundMode");
        QTest::addColumn<QString>("backgroundColor");

        QTest::newRow("cover kept, model truncated, colour trimmed")
            << parse(R"({"background_mode":"cover","ai_model_id":3.7,"background_color":" teal "})")
            << std::optional<qint64>(3) << u"cover"_s << u"teal"_s;
        QTest::newRow("capital C") << parse(R"({"background_mode":"Cover","ai_model_id":null})")
                                   << std::optional<qint64>() << u"default"_s << QString();
        QTest::newRow("a number") << parse(R"({"background_mode":5,"ai_model_id":12})") << std::optional<qint64>(12)
                                  << u"default"_s << QString();
        QTest::newRow("leading blank") << parse(R"({"background_mode":" color"})") << std::optional<qint64>()
                                       << u"default"_s << QString();
        QTest::newRow("custom image") << parse(R"({"background_mode":"custom_image"})") << std::optional<qint64>()
                                      << u"custom_image"_s << QString();
    }
    void readsModelAndBackground()
    {
        QFETCH(Json, json);
        QFETCH(std::optional<qint64>, aiModelId);
        QFETCH(QString, backgroundMode);
        QFETCH(QString, backgroundColor);
        const ConversationSettings s = ConversationSettings::fromJson(json, character(), 1);
        QCOMPARE(s.aiModelId, aiModelId);
        QCOMPARE(s.backgroundMode, backgroundMode);
        QCOMPARE(s.backgroundColor, backgroundColor);
    }

    // Unlike the numeric parameters, which fall back, these keys make the whole read fail on a
    // wrong type. The text "3" is refused for ai_model_id although "20" is accepted for
    // max_input_messages. A wrong background_mode has no row here because it gives "default".
    void readFails_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("not an object") << parse("[]");
        QTest::newRow("use_default a text") << parse(R"({"use_default_model_parameters":"true"})");
        QTest::newRow("humanized 1") << parse(R"({"humanized_reply_enabled":1})");
        QTest::newRow("ai_model_id a text") << parse(R"({"ai_model_id":"3"})");
        QTest::newRow("background_color a number") << parse(R"({"background_color":5})");
        QTest::newRow("background_image_url a flag") << parse(R"({"background_image_url":true})");
        QTest::newRow("background_image_base64 an object") << parse(R"({"background_image_base64":{}})");
        QTest::newRow("chat_font_color a list") << parse(R"({"chat_font_color":[]})");
    }
    void readFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, ConversationSettings::fromJson(json, character(), 1));
    }

    void writesKeysInOrderAndReadsBack()
    {
        // Designated initialisers must follow the declaration order of the members, so a new entry
        // goes in its proper place. The numbers lie inside fromJson's ranges and the
        // default-parameters flag is off; otherwise the read-back below would clamp them or
        // replace them with the character's.
        ConversationSettings s = ConversationSettings::defaultsFor(character(), 5).copyWith({
            .backgroundColor = u"white"_s,
            .backgroundImageBase64 = u"AAAA"_s,
            .backgroundImageUrl = u"/bg.png"_s,
            .backgroundMode = u"custom_image"_s,
            .chatFontColor = u"black"_s,
            .frequencyPenalty = -0.5,
            .maxInputMessages = 20,
            .maxTokens = 300,
            .presencePenalty = 0.25,
            .temperature = 1.0,
            .topP = 0.5,
            .useDefaultModelParameters = false,
        });
        // Comparing text fixes the key order and the number form, such as 1.0 for a real. The
        // conversation and character ids are not written, so fromJson must be given them again.
        QCOMPARE(dumpJson(s.toJson()),
                 uR"({"ai_model_id":null,"max_input_messages":20,"temperature":1.0,"max_tokens":300,"top_p":0.5,)"
                 uR"("presence_penalty":0.25,"frequency_penalty":-0.5,"humanized_reply_enabled":false,)"
                 uR"("use_default_model_parameters":false,"background_mode":"custom_image","background_color":"white",)"
                 uR"("background_image_url":"/bg.png","background_image_base64":"AAAA","chat_font_color":"black"})"_s);
        QCOMPARE(ConversationSettings::fromJson(s.toJson(), character(), 5), s);

        s = s.copyWith({.aiModelId = 9});
        QCOMPARE(dumpJson(s.toJson().at("ai_model_id")), u"9"_s);
        QCOMPARE(ConversationSettings::fromJson(s.toJson(), character(), 5), s);
    }

    void defaultsFor()
    {
        // A humanized character gets 100 messages here in place of its 30, but keeps its 2000
        // tokens and its presence penalty of 0.3, where fromJson on an empty object gives 1024 and
        // 0.0.
        const ConversationSettings humanized = ConversationSettings::defaultsFor(character(true, 30), 3);
        QCOMPARE(humanized.maxInputMessages, 100);
        QCOMPARE(humanized.maxTokens, 2000);
        QCOMPARE(humanized.conversationId, 3);
        QCOMPARE(humanized.characterId, 7);
        QCOMPARE(humanized.presencePenalty, 0.3);
        QVERIFY(humanized.useDefaultModelParameters);
        QCOMPARE(humanized.backgroundMode, u"default"_s);
        QVERIFY(!humanized.aiModelId);

        // defaultsFor passes the character's 0 through unchanged, while withCharacterDefaults
        // raises it to 1.
        const ConversationSettings zero = ConversationSettings::defaultsFor(character(false, 0), 3);
        QCOMPARE(zero.maxInputMessages, 0);
        QCOMPARE(zero.withCharacterDefaults(character(false, 0)).maxInputMessages, 1);
    }

    void withCharacterDefaultsKeepsLook()
    {
        const ConversationSettings own = ConversationSettings::defaultsFor(character(), 3).copyWith({
            .aiModelId = 4,
            .backgroundColor = u"red"_s,
            .backgroundMode = u"color"_s,
            .chatFontColor = u"blue"_s,
            .maxTokens = 10,
            .temperature = 1.9,
            .useDefaultModelParameters = false,
        });
        const ConversationSettings reset = own.withCharacterDefaults(character(true, 30));
        // Fresh defaults with the model id and the look put back: 1.9 and 10 must return to 0.5
        // and 2000, and the default-parameters flag must be on again. Comparing whole objects also
        // catches changes in fields not named here.
        ConversationSettings expected = ConversationSettings::defaultsFor(character(true, 30), 3);
        expected.aiModelId = 4;
        expected.backgroundColor = u"red"_s;
        expected.backgroundMode = u"color"_s;
        expected.chatFontColor = u"blue"_s;
        QCOMPARE(reset, expected);
    }

    void humanizedSwitch()
    {
        const ConversationSettings base = ConversationSettings::defaultsFor(character(), 3);
        const ConversationSettings on = base.withHumanizedReplyEnabled(true);
        QVERIFY(on.humanizedReplyEnabled);
        QCOMPARE(on.maxInputMessages, 100);
        QCOMPARE(on.maxTokens, 1024);
        QVERIFY(!on.useDefaultModelParameters);
        // Switching off does not undo switching on. The message count drops to 10, not back to the
        // character's 30, while the 1024 tokens and the cleared default-parameters flag remain.
        const ConversationSettings off = on.withHumanizedReplyEnabled(false);
        QVERIFY(!off.humanizedReplyEnabled);
        QCOMPARE(off.maxInputMessages, 10);
        QCOMPARE(off.maxTokens, 1024);
        QVERIFY(!off.useDefaultModelParameters);
        QCOMPARE(off.temperature, base.temperature);
    }

    void copyWith()
    {
        const ConversationSettings s = ConversationSettings::defaultsFor(character(), 3).copyWith({.aiModelId = 8});
        QCOMPARE(s.copyWith({}), s);
        // An empty optional means no change, so copyWith cannot clear a model id: 8 stays.
        QCOMPARE(s.copyWith({.aiModelId = std::nullopt}).aiModelId, 8);
        QCOMPARE(s.copyWith({.maxInputMessages = 800}).maxInputMessages, 500);
        QCOMPARE(s.copyWith({.maxInputMessages = -4}).maxInputMessages, 1);
        // Temperature, max tokens, the mode and top_p are taken as given, unlike in fromJson,
        // where a temperature of 9 would come back as 2.0. The message count above is held to 1 to
        // 500 in both.
        QCOMPARE(s.copyWith({.temperature = 9}).temperature, 9.0);
        QCOMPARE(s.copyWith({.maxTokens = 0}).maxTokens, 0);
        QCOMPARE(s.copyWith({.backgroundMode = u"anything"_s}).backgroundMode, u"anything"_s);
        const ConversationSettings c = s.copyWith({.humanizedReplyEnabled = true, .topP = 0.05});
        QCOMPARE(c.conversationId, 3);
        QCOMPARE(c.characterId, 7);
        QVERIFY(c.humanizedReplyEnabled);
        QCOMPARE(c.topP, 0.05);
        // Setting the flag through copyWith leaves the count alone;
        // withHumanizedReplyEnabled(true) is what moves it to 100.
        QCOMPARE(c.maxInputMessages, s.maxInputMessages);
    }
};

QTEST_GUILESS_MAIN(TestConversationSettings)
#include "test_conversation_settings.moc"
