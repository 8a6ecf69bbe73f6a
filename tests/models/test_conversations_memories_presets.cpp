/*
 * Checks how conversations, memories, memory drafts and prompt presets are built from JSON by
 * their fromJson functions. Tables of accepted input pair a JSON value with the result it must
 * give, and tables of rejected input hold values for which reading must throw RecordReadError.
 * Together they fix where a reader is lenient, by trimming, truncating, clamping or falling back
 * to a default, and where a wrong type stops it.
 */
#include "models/chat_conversation.h"
#include "models/chat_memory.h"
#include "models/prompt_preset.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(korvel::ChatMemory)
Q_DECLARE_METATYPE(korvel::PromptPreset)

namespace {

Json parse(const char* text)
{
    return Json::parse(text);
}

// A character that reads without error, so a conversation row built on it can fail only through
// its own id or title.
const char* kCharacter = R"({"id":3,"name":"N","subtitle":"S","description":"D","likes":1,"usage_count":2})";

} // namespace

// QTest pairs private slots by name: a slot ending in _data fills a table, and the slot without
// that ending runs once for each row. Renaming one of a pair without the other leaves QFETCH with
// no data to fetch.
class TestConversationsMemoriesPresets : public QObject {
    Q_OBJECT
private slots:
    void conversationReads_data()
    {
        QTest::addColumn<Json>("id");
        QTest::addColumn<Json>("title");
        QTest::addColumn<qint64>("expectedId");
        QTest::addColumn<QString>("expectedTitle");
        // A discarded value stands for a key that is left out, as opposed to Json(), which is an
        // explicit null. conversationReads tests for it before it adds a key.
        const Json missing(Json::value_t::discarded);
        // QTest checks the type of each cell against its column at run time, so the ids need the
        // LL suffix to match qint64.
        QTest::newRow("no id is conversation 0") << missing << Json(" Trip ") << 0LL << u"Trip"_s;
        QTest::newRow("12.0 reads as 12") << Json(12.0) << missing << 12LL << QString();
        // Truncation goes towards zero: -5.8 gives -5, where rounding or flooring would give -6.
        // The null title reads as an empty one, just like an absent title.
        QTest::newRow("fraction truncated") << Json(-5.8) << Json() << -5LL << QString();
    }
    void conversationReads()
    {
        QFETCH(Json, id);
        QFETCH(Json, title);
        QFETCH(qint64, expectedId);
        QFETCH(QString, expectedTitle);
        Json j = Json::object();
        if (!id.is_discarded())
            j["id"] = id;
        if (!title.is_discarded())
            j["title"] = title;
        j["character"] = parse(kCharacter);
        const ChatConversation c = ChatConversation::fromJson(j);
        QCOMPARE(c.id, expectedId);
        QCOMPARE(c.title, expectedTitle);
        QCOMPARE(c.character, Character::fromJson(parse(kCharacter)));
    }

    void conversationFails_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("no character") << parse(R"({"id":1})");
        QTest::newRow("character a list") << parse(R"({"id":1,"character":[]})");
        QTest::newRow("character without a name")
            << parse(R"({"character":{"id":3,"subtitle":"S","description":"D","likes":1,"usage_count":2}})");
        QTest::newRow("id a text") << Json::object({{"id", "1"}, {"character", parse(kCharacter)}});
        QTest::newRow("title a number") << Json::object({{"title", 1}, {"character", parse(kCharacter)}});
    }
    void conversationFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, ChatConversation::fromJson(json));
    }

    void memoryReads_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<ChatMemory>("expected");
        // The braces fill ChatMemory in the order id, character id, type, content, importance,
        // active.
        QTest::newRow("defaults") << parse(R"({"id":1})") << ChatMemory{1, {}, u"fact"_s, {}, 3, true};
        // Importance is cut to a whole number and kept within 1 to 3: 7 gives 3, 0 and -1 give 1,
        // and 2.9 gives 2.
        QTest::newRow("importance 7 is 3, id truncated") << parse(R"({"id":4.9,"importance":7})")
                                                         << ChatMemory{4, {}, u"fact"_s, {}, 3, true};
        QTest::newRow("importance 0 is 1") << parse(R"({"id":1,"importance":0})")
                                           << ChatMemory{1, {}, u"fact"_s, {}, 1, true};
        QTest::newRow("importance -1 is 1") << parse(R"({"id":1,"importance":-1})")
                                            << ChatMemory{1, {}, u"fact"_s, {}, 1, true};
        QTest::newRow("importance 2.9 is 2") << parse(R"({"id":1,"importance":2.9})")
                                             << ChatMemory{1, {}, u"fact"_s, {}, 2, true};
        // A type that is present but blank becomes empty, because the default "fact" is only for
        // an absent one. The character id 5.5 is truncated to 5.
        QTest::newRow("blank type is empty, texts trimmed, dropped keys accepted")
            << parse(R"({"id":2,"character_id":5.5,"type":"  ","content":" likes tea ","is_active":false,
                "user_id":9,"character_name":"N","source_message_id":"m","last_used_at":"t","created_at":"t",
                "updated_at":null})")
            << ChatMemory{2, 5, QString(), u"likes tea"_s, 3, false};
        QTest::newRow("unknown type kept") << parse(R"({"id":1,"type":" Secret "})")
                                           << ChatMemory{1, {}, u"Secret"_s, {}, 3, true};
    }
    void memoryReads()
    {
        QFETCH(Json, json);
        QFETCH(ChatMemory, expected);
        QCOMPARE(ChatMemory::fromJson(json), expected);
    }

    void memoryFails_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("no id") << parse(R"({"content":"x"})");
        QTest::newRow("id a text") << parse(R"({"id":"1"})");
        // Keys that leave no trace in the record are still checked for their type, so a number in
        // last_used_at fails the whole read.
        QTest::newRow("last_used_at a number, though dropped") << parse(R"({"id":1,"last_used_at":5})");
        QTest::newRow("user_id a text, though dropped") << parse(R"({"id":1,"user_id":"9"})");
        QTest::newRow("character_name a flag, though dropped") << parse(R"({"id":1,"character_name":true})");
        QTest::newRow("type a number") << parse(R"({"id":1,"type":1})");
        QTest::newRow("importance a text") << parse(R"({"id":1,"importance":"2"})");
        QTest::newRow("is_active 1") << parse(R"({"id":1,"is_active":1})");
        QTest::newRow("character_id a text") << parse(R"({"id":1,"character_id":"5"})");
    }
    void memoryFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, ChatMemory::fromJson(json));
    }

    void memoryDraft()
    {
        // A draft needs no id, so an empty object is enough. The expected value has its own
        // parentheses because the preprocessor does not treat braces as grouping and would split
        // the macro's arguments at the commas.
        QCOMPARE(ChatMemoryDraft::fromJson(parse("{}")), (ChatMemoryDraft{{}, u"fact"_s, {}, 3, {}, true}));
        QCOMPARE(ChatMemoryDraft::fromJson(parse(R"({"character_id":3,"type":" plot ","content":" c ",
                     "importance":9,"source_message_id":" m-1 ","is_active":false})")),
                 (ChatMemoryDraft{3, u"plot"_s, u"c"_s, 3, u"m-1"_s, false}));
        QVERIFY_THROWS_EXCEPTION(RecordReadError, ChatMemoryDraft::fromJson(parse(R"({"source_message_id":4})")));
        QVERIFY_THROWS_EXCEPTION(RecordReadError, ChatMemoryDraft::fromJson(parse(R"({"importance":null,"type":[]})")));
    }

    void presetReads_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<PromptPreset>("expected");
        // Fixes id 1, name "n" and content "c", so the JSON of a row must carry those values, give
        // or take blanks, and may vary only the three arguments.
        const auto preset = [](bool active, const char* position, const char* mode) {
            return PromptPreset{1, u"n"_s, u"c"_s, active, QString::fromLatin1(position), QString::fromLatin1(mode)};
        };
        QTest::newRow("defaults") << parse(R"({"id":1,"name":" n ","content":" c "})")
                                  << preset(false, "append", "multi");
        QTest::newRow("active 1, blanks around values")
            << parse(R"({"id":1.0,"name":"n","content":"c","is_active":1,"position":" prepend ",
                "selection_mode":" single\n"})")
            << preset(true, "prepend", "single");
        QTest::newRow("active true, 1.0") << parse(R"({"id":1,"name":"n","content":"c","is_active":true})")
                                          << preset(true, "append", "multi");
        QTest::newRow("active 1.0") << parse(R"({"id":1,"name":"n","content":"c","is_active":1.0})")
                                    << preset(true, "append", "multi");
        // Only true and a number equal to 1 switch a preset on, so the text "1" leaves it off.
        // Position and mode are matched by case, and an unknown text falls back to "append" or
        // "multi" without an error.
        QTest::newRow("text 1 and capitals")
            << parse(R"({"id":1,"name":"n","content":"c","is_active":"1","position":"PREPEND","selection_mode":"Single"})")
            << preset(false, "append", "multi");
        QTest::newRow("0 and explicit values")
            << parse(R"({"id":1,"name":"n","content":"c","is_active":0,"position":"append","selection_mode":"multi"})")
            << preset(false, "append", "multi");
        // The flag is more lenient here than in a memory, where is_active 1 already throws.
        QTest::newRow("is_active an object never fails")
            << parse(R"({"id":1,"name":"n","content":"c","is_active":{}})") << preset(false, "append", "multi");
    }
    void presetReads()
    {
        QFETCH(Json, json);
        QFETCH(PromptPreset, expected);
        QCOMPARE(PromptPreset::fromJson(json), expected);
    }

    void presetFails_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("no id") << parse(R"({"name":"n"})");
        QTest::newRow("id a text") << parse(R"({"id":"1"})");
        QTest::newRow("position a number") << parse(R"({"id":1,"position":1})");
        QTest::newRow("selection_mode a flag") << parse(R"({"id":1,"selection_mode":true})");
        QTest::newRow("name a number") << parse(R"({"id":1,"name":2})");
    }
    void presetFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, PromptPreset::fromJson(json));
    }
};

// Supplies a main function without a GUI application. The moc file has to be included because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestConversationsMemoriesPresets)
#include "test_conversations_memories_presets.moc"
