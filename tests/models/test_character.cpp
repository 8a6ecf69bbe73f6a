/*
 * Checks how a Character is read from JSON, written back, copied with changes and queried. Cases
 * pass through minimal, which merges a few extra keys into the smallest payload that reads, so
 * each row shows just what it is about. The tables pin the derived values (category from
 * categories, system prompt from prompt messages), the defaults, and the split between fields that
 * tolerate odd input and fields that raise RecordReadError. Round trips through toJson and
 * fromJson then require that the derived values come out the same a second time. The last tests
 * set fields directly, without the reader, to check what the methods do by themselves.
 */
#include "models/character.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

// Makes the list usable as a column type in prompts_data and promptCharCount_data. The macro
// specializes a Qt template, so it has to stand at global scope, outside the unnamed namespace,
// with the type fully qualified.
Q_DECLARE_METATYPE(QList<korvel::CharacterPromptMessage>)

namespace {

Json parse(const char* text)
{
    return Json::parse(text);
}

// The smallest character payload that reads, with extra keys merged in.
Json minimal(const Json& extra = Json::object())
{
    // The three numbers differ (id 3, likes 1, usage_count 2), so fields mixed up by the reader
    // would show in defaults().
    Json j = parse(R"({"id":3,"name":"N","subtitle":"S","description":"D","likes":1,"usage_count":2})");
    // A key in extra replaces or adds a value, and a discarded value removes the key. Null is
    // stored as null, which keeps "absent" and "null" apart as separate inputs.
    for (const auto& [key, value] : extra.items()) {
        if (value.is_discarded())
            j.erase(key);
        else
            j[key] = value;
    }
    return j;
}

// Builds messages for the data tables. In prompts_data they are the expected result, so role and
// text are given as they look after trimming and role mapping. In promptCharCount_data they are
// raw input that never passes the reader.
CharacterPromptMessage prompt(const QString& role, const QString& content)
{
    return CharacterPromptMessage{role, content};
}

} // namespace

class TestCharacter : public QObject {
    Q_OBJECT
private slots:
    // The rule behind the rows: a given list decides, and its first item becomes the category.
    // Only when the list is missing does a category text that is not blank become a list of one.
    void categories_data()
    {
        QTest::addColumn<Json>("extra");
        QTest::addColumn<QStringList>("categories");
        QTest::addColumn<QString>("category");

        QTest::newRow("neither") << Json::object() << QStringList() << QString();
        // The blank text makes no list entry, yet it stays in category as it came.
        QTest::newRow("blank category, no list") << parse(R"({"category":"  "})") << QStringList() << u"  "_s;
        QTest::newRow("category alone becomes the list, untrimmed")
            << parse(R"({"category":" Fantasy "})") << QStringList{u" Fantasy "_s} << u" Fantasy "_s;
        // An empty list is not a missing one. It stays empty instead of turning into ["X"], and
        // since it has no first item the category text remains.
        QTest::newRow("empty list keeps the category text")
            << parse(R"({"categories":[],"category":"X"})") << QStringList() << u"X"_s;
        // The category is taken from the list, so it ends as "B" and the "X" of the payload is
        // lost.
        QTest::newRow("list wins") << parse(R"({"categories":["B","C"],"category":"X"})")
                                   << QStringList{u"B"_s, u"C"_s} << u"B"_s;
        QTest::newRow("null list reads as missing") << parse(R"({"categories":null,"category":"X"})")
                                                    << QStringList{u"X"_s} << u"X"_s;
    }
    void categories()
    {
        QFETCH(Json, extra);
        QFETCH(QStringList, categories);
        QFETCH(QString, category);
        const Character c = Character::fromJson(minimal(extra));
        QCOMPARE(c.categories, categories);
        QCOMPARE(c.category, category);
        // Written and read back, the pair stays the same.
        const Character back = Character::fromJson(c.toJson());
        // This holds for the empty list only if toJson writes it out. Left out, the category "X"
        // would come back as the list ["X"].
        QCOMPARE(back.categories, categories);
        QCOMPARE(back.category, category);
    }

    // The system prompt is chosen in steps: an explicit system_prompt, then the first system
    // message with text, then the first message with text. Contents are trimmed and blank ones
    // dropped before that choice.
    void prompts_data()
    {
        QTest::addColumn<Json>("extra");
        QTest::addColumn<QList<CharacterPromptMessage>>("messages");
        QTest::addColumn<QString>("systemPrompt");

        // The system message trims to nothing and is gone, so the first remaining content, " hi "
        // trimmed to "hi", serves as the prompt.
        QTest::newRow("blank system message dropped, user text becomes the prompt")
            << parse(R"({"prompt_messages":[{"role":"system","content":"  "},{"role":"user","content":" hi "}]})")
            << QList{prompt(u"user"_s, u"hi"_s)} << u"hi"_s;
        // The derivation also runs the other way: without messages, the trimmed prompt becomes a
        // single system message.
        QTest::newRow("system prompt alone makes one system message")
            << parse(R"({"system_prompt":"  sys \n"})") << QList{prompt(u"system"_s, u"sys"_s)} << u"sys"_s;
        // Blanks around a role are removed but case counts, so " user " is a user and "User" is
        // not recognized. Unrecognized, missing and null roles all end as system, which makes "a"
        // the first system text and thus the prompt.
        QTest::newRow("roles: capitals become system, blanks trimmed")
            << parse(R"({"prompt_messages":[{"role":"User","content":"a"},{"role":" user ","content":"b"},
                {"content":"c"},{"role":null,"content":"d"}]})")
            << QList{prompt(u"system"_s, u"a"_s), prompt(u"user"_s, u"b"_s), prompt(u"system"_s, u"c"_s),
                     prompt(u"system"_s, u"d"_s)}
            << u"a"_s;
        // A text in place of the list is tolerated here, whereas the same mistake under categories
        // fails in readFails_data.
        QTest::newRow("not an array is ignored") << parse(R"({"prompt_messages":"x"})")
                                                 << QList<CharacterPromptMessage>() << QString();
        QTest::newRow("items that are not objects are skipped")
            << parse(R"({"prompt_messages":[1,"x",null,{"role":"assistant","content":"c"}]})")
            << QList{prompt(u"assistant"_s, u"c"_s)} << u"c"_s;
        // The explicit prompt does not add a system message when the list already has a message;
        // the list keeps its single assistant entry.
        QTest::newRow("explicit system prompt wins")
            << parse(R"({"prompt_messages":[{"role":"assistant","content":"x"}],"system_prompt":" own "})")
            << QList{prompt(u"assistant"_s, u"x"_s)} << u"own"_s;
        // The system message wins although the assistant message stands before it, so the role
        // counts before the position.
        QTest::newRow("first system message with text")
            << parse(R"({"prompt_messages":[{"role":"assistant","content":"first"},{"role":"system","content":" s "}]})")
            << QList{prompt(u"assistant"_s, u"first"_s), prompt(u"system"_s, u"s"_s)} << u"s"_s;
    }
    void prompts()
    {
        QFETCH(Json, extra);
        QFETCH(QList<CharacterPromptMessage>, messages);
        QFETCH(QString, systemPrompt);
        const Character c = Character::fromJson(minimal(extra));
        QCOMPARE(c.promptMessages, messages);
        QCOMPARE(c.systemPrompt, systemPrompt);
    }

    void defaults()
    {
        const Character c = Character::fromJson(minimal());
        QCOMPARE(c.id, 3);
        QCOMPARE(c.likes, 1);
        QCOMPARE(c.usageCount, 2);
        QCOMPARE(c.openingText, QString());
        QVERIFY(!c.age && !c.creatorUserId && !c.creatorDisplayName && !c.coverImageUrl);
        // The one flag of the character that defaults to true; the flags checked in the next line
        // default to false.
        QVERIFY(c.detailsLoaded);
        QVERIFY(!c.liked && !c.realTimeEnabled && !c.communityBlurEnabled);
        QCOMPARE(c.commentCount, 0);
        QVERIFY(c.comments.isEmpty() && c.tags.isEmpty() && c.displayAreas.isEmpty());

        const CharacterAiConfig& ai = c.aiConfig;
        QCOMPARE(ai.temperature, 0.8);
        QCOMPARE(ai.maxTokens, 1024);
        QCOMPARE(ai.topP, 1.0);
        QCOMPARE(ai.streamEnabled, true);
        QCOMPARE(ai.humanizedReplyEnabled, false);
        QCOMPARE(ai.maxInputMessages, 10);
        QCOMPARE(ai.presencePenalty, 0.0);
        QCOMPARE(ai.frequencyPenalty, 0.0);
        QVERIFY(!ai.providerId && !ai.providerKey && !ai.providerName && !ai.modelId && !ai.modelKey && !ai.modelName);
        // A null ai_config, and a config read straight from null, must give the same defaults as
        // an absent one.
        QCOMPARE(Character::fromJson(minimal(parse(R"({"ai_config":null})"))).aiConfig, ai);
        QCOMPARE(CharacterAiConfig::fromJson(Json()), ai);

        // Numbers read as integers truncate; blank optional texts are absent.
        const Character d = Character::fromJson(minimal(parse(R"({"age":17.9,"comment_count":4.5,
            "creator_display_name":"  ","cover_image_url":" /a.png ",
            "ai_config":{"max_tokens":2000.7,"temperature":3,"model_key":" k ","model_id":9}})")));
        // The fraction is cut off, not rounded: 17.9 gives 17, and below 4.5 gives 4 and 2000.7
        // gives 2000. Ids are stricter, as creator_user_id 1.5 fails in readFails_data.
        QCOMPARE(d.age, 17);
        QCOMPARE(d.commentCount, 4);
        QVERIFY(!d.creatorDisplayName);
        // Blanks only decide whether an optional text counts as absent. A text with content keeps
        // its surrounding spaces, as the model key below does too.
        QCOMPARE(d.coverImageUrl, u" /a.png "_s);
        QCOMPARE(d.aiConfig.maxTokens, 2000);
        // An integer is accepted where a real number is expected, so 3 reads as 3.0.
        QCOMPARE(d.aiConfig.temperature, 3.0);
        QCOMPARE(d.aiConfig.modelKey, u" k "_s);
        QCOMPARE(d.aiConfig.modelId, 9);
    }

    // Each row spoils one thing in a payload that reads, so the failure can be traced to that key.
    // The rows also mark where the tolerance seen in the other tables ends.
    void readFails_data()
    {
        QTest::addColumn<Json>("json");
        // The marker that minimal understands as "erase this key".
        const Json missing(Json::value_t::discarded);
        // Json takes a braced list of pairs that start with a text as an object, so this argument
        // is an object with the single key id.
        QTest::newRow("id missing") << minimal({{"id", missing}});
        QTest::newRow("id 3.0") << minimal({{"id", 3.0}});
        QTest::newRow("likes a text") << minimal({{"likes", "1"}});
        QTest::newRow("usage_count missing") << minimal({{"usage_count", missing}});
        QTest::newRow("name missing") << minimal({{"name", missing}});
        QTest::newRow("description a number") << minimal({{"description", 1}});
        QTest::newRow("creator_user_id 1.5") << minimal({{"creator_user_id", 1.5}});
        QTest::newRow("creator_display_name a number") << minimal({{"creator_display_name", 1}});
        QTest::newRow("opening_text a flag") << minimal({{"opening_text", true}});
        QTest::newRow("category a number") << minimal({{"category", 1}});
        QTest::newRow("cover_image_url an object") << minimal({{"cover_image_url", Json::object()}});
        QTest::newRow("system_prompt a list") << minimal({{"system_prompt", Json::array()}});
        QTest::newRow("age a text") << minimal({{"age", "17"}});
        QTest::newRow("comment_count a text") << minimal({{"comment_count", "2"}});
        // Flags have to be JSON booleans; 1 is not taken for true, nor is the text "true" in the
        // next row.
        QTest::newRow("liked 1") << minimal({{"liked", 1}});
        QTest::newRow("details_loaded a text") << minimal({{"details_loaded", "true"}});
        QTest::newRow("categories a text") << minimal({{"categories", "B"}});
        QTest::newRow("a category item a number") << minimal({{"categories", parse(R"(["B",2])")}});
        // A null item inside a list fails, while a null in place of the whole categories list
        // reads as missing.
        QTest::newRow("a tag null") << minimal({{"tags", parse(R"(["a",null])")}});
        QTest::newRow("display_areas an object") << minimal({{"display_areas", Json::object()}});
        QTest::newRow("comments an object") << minimal({{"comments", Json::object()}});
        QTest::newRow("a comment a text") << minimal({{"comments", parse(R"(["c"])")}});
        // The other three keys are present, so the missing author is the only reason to fail.
        QTest::newRow("a comment without author")
            << minimal({{"comments", parse(R"([{"id":1,"content":"c","created_at":"t"}])")}});
        QTest::newRow("ai_config a list") << minimal({{"ai_config", Json::array()}});
        QTest::newRow("ai_config model_id a text") << minimal({{"ai_config", parse(R"({"model_id":"1"})")}});
        QTest::newRow("ai_config provider_key a number") << minimal({{"ai_config", parse(R"({"provider_key":1})")}});
        QTest::newRow("ai_config top_p a text") << minimal({{"ai_config", parse(R"({"top_p":"1"})")}});
        QTest::newRow("ai_config stream_enabled 1") << minimal({{"ai_config", parse(R"({"stream_enabled":1})")}});
        // Items that are not objects are skipped, but an object among the prompts must have texts
        // for its role and content. Skipping this one as well would hide a malformed message.
        QTest::newRow("a prompt with a numeric content")
            << minimal({{"prompt_messages", parse(R"([{"role":"user","content":5}])")}});
        QTest::newRow("a prompt with a numeric role")
            << minimal({{"prompt_messages", parse(R"([{"role":1,"content":"x"}])")}});
    }
    void readFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, Character::fromJson(json));
    }

    // The user id of a comment is read loosely: a number that fits is truncated, and whatever else
    // comes gives an empty optional instead of an error. The creator_user_id of a character, by
    // contrast, fails on a fraction.
    void commentUserId_data()
    {
        QTest::addColumn<Json>("userId");
        QTest::addColumn<std::optional<qint64>>("expected");
        QTest::newRow("integer") << Json(5) << std::optional<qint64>(5);
        QTest::newRow("real truncated") << Json(12.7) << std::optional<qint64>(12);
        // Digits inside a text are not converted, so the result is empty and not 12.
        QTest::newRow("numeric text") << Json("12") << std::optional<qint64>();
        QTest::newRow("flag") << Json(true) << std::optional<qint64>();
        QTest::newRow("null") << Json() << std::optional<qint64>();
        // The largest qint64 is about 9.2e18. Converting a larger real number is undefined
        // behaviour in C++, so the range has to be tested before the conversion.
        QTest::newRow("too large") << Json(1e300) << std::optional<qint64>();
    }
    void commentUserId()
    {
        QFETCH(Json, userId);
        QFETCH(std::optional<qint64>, expected);
        Json j = parse(R"({"id":1,"author":"a","content":"c","created_at":"t"})");
        j["user_id"] = userId;
        const CharacterComment c = CharacterComment::fromJson(j);
        QCOMPARE(c.userId, expected);
        QCOMPARE(c.canDelete, false);
        // Covers the empty id as well: what toJson writes for it must read as empty again.
        QCOMPARE(CharacterComment::fromJson(c.toJson()), c);
    }

    // The payload sets values away from their defaults, such as details_loaded and stream_enabled
    // to false, so a field that is not read or not written shows up in the text.
    void writesAllKeysInOrder()
    {
        const Character c = Character::fromJson(parse(R"({"id":3,"creator_user_id":8,"creator_display_name":"Ann",
            "name":"N","subtitle":"S","description":"D","opening_text":"Hi {{time}}","age":20,"real_time_enabled":true,
            "categories":["B"],"tags":["t"],"likes":1,"usage_count":2,"cover_gradient":["red","blue"],
            "display_areas":["home"],"community_blur_enabled":true,"cover_image_url":"/c.png",
            "ai_config":{"provider_id":1,"provider_key":"pk","provider_name":"P","model_id":2,"model_key":"mk",
                "model_name":"M","temperature":0.5,"max_tokens":100,"top_p":0.9,"stream_enabled":false,
                "humanized_reply_enabled":true,"max_input_messages":30,"presence_penalty":0.1,"frequency_penalty":-0.1},
            "system_prompt":"sp","prompt_messages":[{"role":"user","content":"u"}],"comment_count":1,
            "comments":[{"id":4,"user_id":8,"author":"Ann","content":"c","created_at":"t","can_delete":true}],
            "details_loaded":false,"liked":true})"));
        // Comparing the dumped text pins the order of the keys along with the values. The payload
        // has no category key, yet the output holds "category":"B", derived from the first item of
        // categories.
        QCOMPARE(dumpJson(c.toJson()),
                 uR"({"id":3,"creator_user_id":8,"creator_display_name":"Ann","name":"N","subtitle":"S",)"
                 uR"("description":"D","opening_text":"Hi {{time}}","age":20,"real_time_enabled":true,"category":"B",)"
                 uR"("categories":["B"],"tags":["t"],"likes":1,"usage_count":2,"cover_gradient":["red","blue"],)"
                 uR"("display_areas":["home"],"community_blur_enabled":true,"cover_image_url":"/c.png",)"
                 uR"("ai_config":{"provider_id":1,"provider_key":"pk","provider_name":"P","model_id":2,"model_key":"mk",)"
                 uR"("model_name":"M","temperature":0.5,"max_tokens":100,"top_p":0.9,"stream_enabled":false,)"
                 uR"("humanized_reply_enabled":true,"max_input_messages":30,"presence_penalty":0.1,)"
                 uR"("frequency_penalty":-0.1},"system_prompt":"sp","prompt_messages":[{"role":"user","content":"u"}],)"
                 uR"("comment_count":1,"comments":[{"id":4,"user_id":8,"author":"Ann","content":"c","created_at":"t",)"
                 uR"("can_delete":true}],"details_loaded":false,"liked":true})"_s);
        QCOMPARE(Character::fromJson(c.toJson()), c);

        // Absent values are written as null, never left out; reals stay reals.
        const Character m = Character::fromJson(minimal());
        const Json j = m.toJson();
        // The count catches a key that was dropped or added without notice. The cast is there
        // because QCOMPARE wants both sides of the same type.
        QCOMPARE(j.size(), size_t(25));
        QVERIFY(j.at("creator_user_id").is_null() && j.at("age").is_null() && j.at("cover_image_url").is_null());
        QCOMPARE(j.at("ai_config").size(), size_t(14));
        QVERIFY(j.at("ai_config").at("model_id").is_null());
        // A real number without a fraction must not shrink to "1", or it would come back as an
        // integer.
        QCOMPARE(dumpJson(j.at("ai_config").at("top_p")), u"1.0"_s);
        QCOMPARE(Character::fromJson(j), m);
    }

    // Covers both sides of copyWith: fields that are not named keep their value, and the category
    // is worked out again from the list on every copy shown here.
    void copyWithKeepsAndDerivesCategory()
    {
        const Character c = Character::fromJson(minimal(parse(R"({"category":"Solo","tags":["t"],"liked":true,
            "comments":[{"id":4,"author":"a","content":"c","created_at":"t"}]})")));
        // Changing one field of a copy and comparing whole characters proves that nothing else
        // moved.
        Character expected = c;
        expected.likes = 99;
        QCOMPARE(c.copyWith({.likes = 99}), expected);
        QCOMPARE(c.copyWith({}), c);

        // Zero, false and an empty list are real values here, not signs of "not given". A copyWith
        // that tested values for being truthy would keep the old comments and likes.
        const Character changed = c.copyWith({.commentCount = 0, .comments = QList<CharacterComment>{}, .liked = false,
                                              .likes = 0, .usageCount = 7});
        QCOMPARE(changed.commentCount, 0);
        QVERIFY(changed.comments.isEmpty());
        QCOMPARE(changed.liked, false);
        QCOMPARE(changed.likes, 0);
        QCOMPARE(changed.usageCount, 7);
        QCOMPARE(changed.category, u"Solo"_s);

        // A character built with a category that is not the first of its list.
        Character built = c;
        built.categories = {u"B"_s};
        built.category = u"X"_s;
        // Only the usage count is given, yet the category changes from "X" to "B", because the
        // first item of the list takes precedence over the stored text.
        QCOMPARE(built.copyWith({.usageCount = 1}).category, u"B"_s);
        built.categories = {};
        // With an empty list there is nothing to derive from, so the stored "X" remains.
        QCOMPARE(built.copyWith({.usageCount = 1}).category, u"X"_s);
    }

    // The count covers the trimmed contents that are not blank, joined with one line break each.
    // Only when none is left is the trimmed system prompt counted instead.
    void promptCharCount_data()
    {
        QTest::addColumn<QList<CharacterPromptMessage>>("messages");
        QTest::addColumn<QString>("systemPrompt");
        QTest::addColumn<qint64>("count");
        // Two letters, one line break and one emoji make 4. QString stores the emoji as two UTF-16
        // units, so taking the size of the joined text would give 5.
        QTest::newRow("emoji counts once, line break counts")
            << QList{prompt(u"user"_s, u"ab"_s), prompt(u"system"_s, u"😀"_s)} << QString() << 4LL;
        // The blank message adds neither characters nor a line break, and " ab " counts 2. The
        // system prompt plays no part because a content exists.
        QTest::newRow("blank contents dropped, others trimmed")
            << QList{prompt(u"user"_s, u"  "_s), prompt(u"user"_s, u" ab "_s)} << u"ignored"_s << 2LL;
        // The only content trims to nothing, so " abc " is counted after trimming, which gives 3.
        QTest::newRow("no contents: the system prompt")
            << QList{prompt(u"user"_s, u" "_s)} << u" abc "_s << 3LL;
        QTest::newRow("nothing") << QList<CharacterPromptMessage>() << QString() << 0LL;
    }
    void promptCharCount()
    {
        QFETCH(QList<CharacterPromptMessage>, messages);
        QFETCH(QString, systemPrompt);
        QFETCH(qint64, count);
        // The fields are set directly, so the reader has not cleaned them and promptCharCount has
        // to do its own trimming.
        Character c;
        c.promptMessages = messages;
        c.systemPrompt = systemPrompt;
        QCOMPARE(c.promptCharCount(), count);
    }

    void displayAreas()
    {
        Character c;
        c.displayAreas = {u"home"_s};
        QVERIFY(c.showsOnHome());
        QVERIFY(!c.showsOnCommunity());
        // Area names are compared exactly; a capital letter or a leading blank is enough to miss.
        c.displayAreas = {u"Home"_s, u" community"_s};
        QVERIFY(!c.showsOnHome());
        QVERIFY(!c.showsOnCommunity());
        c.displayAreas = {u"community"_s};
        QVERIFY(c.showsOnCommunity());
    }
};

QTEST_GUILESS_MAIN(TestCharacter)
#include "test_character.moc"
