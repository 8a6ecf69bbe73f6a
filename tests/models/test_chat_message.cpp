/*
 * Checks ChatMessage and the MicroDateTime it uses for its time stamps: reading, writing, copying,
 * choosing among alternative replies, and merging single messages and lists. A message keeps its
 * raw text, alternatives and index as stored, while content(), currentAlternativeIndex() and
 * alternativeCount() work out what is shown. Many cases compare the stored values with these
 * derived ones. The time tests depend on initTestCase, which sets the zone before they run. The
 * helpers build small messages from ids, roles and ISO times, and the cases then change the fields
 * they care about.
 */
#include "models/chat_message.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

Json parse(const char* text)
{
    return Json::parse(text);
}

ChatMessage read(const char* text)
{
    return ChatMessage::fromJson(parse(text));
}

// Dereferences the optional without a check, so the text must be a time that parseIso accepts. The
// name describes the callers: each text passed here ends in Z.
MicroDateTime utcTime(const char* iso)
{
    return *MicroDateTime::parseIso(QString::fromLatin1(iso));
}

// The raw text repeats the id, so a message can be told from its neighbours by either one in
// ordering and merging checks.
ChatMessage message(const QString& id, const QString& role, const char* createdAt)
{
    return ChatMessage{.id = id, .characterId = 1, .role = role, .rawContent = id, .createdAt = utcTime(createdAt)};
}

// The raw text "raw" is not among the alternatives that the cases use, so a result shows at once
// whether it came from the raw text or from an alternative. The index is stored as given, even out
// of range.
ChatMessage assistantWith(const QStringList& alternatives, qint64 index)
{
    ChatMessage m = message(u"m1"_s, u"assistant"_s, "2024-01-01T00:00:00Z");
    m.rawContent = u"raw"_s;
    m.alternatives = alternatives;
    m.selectedAlternativeIndex = index;
    return m;
}

} // namespace

class TestChatMessage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once before the other test functions, so the zone is in place before a
    // local time is parsed. In the POSIX form of TZ the sign is turned round: the -8 means ahead
    // of UTC.
    void initTestCase()
    {
        // A fixed zone without daylight saving (eight hours ahead of UTC), so local
        // times have known instants.
        qputenv("TZ", "CST-8");
    }

    // The utc column tells whether the text named a zone. A Z or an offset gives UTC, and a text
    // without either stays local. The written column is the normalized form, which must read back
    // to the same value.
    void isoDateTimeRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("utc");
        QTest::addColumn<QString>("written");

        // Output has at least three fraction digits, and six once the microseconds go beyond whole
        // milliseconds.
        QTest::newRow("Z, no fraction") << u"2024-01-15T10:20:30Z"_s << true << u"2024-01-15T10:20:30.000Z"_s;
        QTest::newRow("lower-case z") << u"2024-01-15T10:20:30.123z"_s << true << u"2024-01-15T10:20:30.123Z"_s;
        QTest::newRow("microseconds kept") << u"2024-01-15T10:20:30.123456Z"_s << true
                                           << u"2024-01-15T10:20:30.123456Z"_s;
        QTest::newRow("only microseconds") << u"2024-01-15T10:20:30.000100Z"_s << true
                                           << u"2024-01-15T10:20:30.000100Z"_s;
        // The seventh digit is cut off, not rounded, so .1234569 gives .123456 and not .123457.
        QTest::newRow("digits beyond micros dropped") << u"2024-01-15T10:20:30.1234569Z"_s << true
                                                      << u"2024-01-15T10:20:30.123456Z"_s;
        // The comma works as a fraction mark and ",5" means half a second, 500 milliseconds. No
        // zone is named, so no Z is written.
        QTest::newRow("local, comma fraction, space") << u"2024-01-15 10:20:30,5"_s << false
                                                      << u"2024-01-15T10:20:30.500"_s;
        QTest::newRow("local with micros") << u"2024-01-15T10:20:30.000007"_s << false
                                           << u"2024-01-15T10:20:30.000007"_s;
        QTest::newRow("basic form") << u"20240115T102030Z"_s << true << u"2024-01-15T10:20:30.000Z"_s;
        QTest::newRow("date only is local midnight") << u"2024-01-15"_s << false << u"2024-01-15T00:00:00.000"_s;
        QTest::newRow("hours only") << u"2024-01-15T10"_s << false << u"2024-01-15T10:00:00.000"_s;
        // An offset is subtracted to reach UTC: 10:20:30 minus 5:30 gives 04:50:30. The offset
        // itself is not kept.
        QTest::newRow("positive offset") << u"2024-01-15T10:20:30+05:30"_s << true << u"2024-01-15T04:50:30.000Z"_s;
        // Subtracting a negative offset adds it: 10:20 plus 1:30 gives 11:50, with the missing
        // seconds as zero.
        QTest::newRow("negative offset, no colon, no seconds") << u"2024-01-15T10:20-0130"_s << true
                                                               << u"2024-01-15T11:50:00.000Z"_s;
        // 01:00 minus two hours crosses midnight, and here also the month and the year.
        QTest::newRow("offset of hours only, day rolls back") << u"2024-01-01T01:00:00+02"_s << true
                                                              << u"2023-12-31T23:00:00.000Z"_s;
        QTest::newRow("signed six-digit year") << u"+002024-01-15T00:00:00Z"_s << true
                                               << u"2024-01-15T00:00:00.000Z"_s;
        // Years below zero are written with a sign and four digits, while a year above 9999, as in
        // the next row, gets a sign and six digits.
        QTest::newRow("year before 1") << u"-000001-03-01T00:00:00Z"_s << true << u"-0001-03-01T00:00:00.000Z"_s;
        QTest::newRow("five-digit year") << u"12024-01-15T00:00:00Z"_s << true << u"+012024-01-15T00:00:00.000Z"_s;
        // February 2024 has 29 days, so day 30 is one too many and becomes 1 March. Such a date is
        // accepted, not refused.
        QTest::newRow("day beyond its month rolls over") << u"2024-02-30T00:00:00Z"_s << true
                                                         << u"2024-03-01T00:00:00.000Z"_s;
        // This is one microsecond before the epoch, a count of -1. Splitting it into seconds and a
        // fraction has to round down; cutting towards zero would leave a negative fraction.
        QTest::newRow("before the epoch with micros") << u"1969-12-31T23:59:59.999999Z"_s << true
                                                      << u"1969-12-31T23:59:59.999999Z"_s;
    }
    void isoDateTimeRoundTrip()
    {
        QFETCH(QString, text);
        QFETCH(bool, utc);
        QFETCH(QString, written);
        const auto parsed = MicroDateTime::parseIso(text);
        QVERIFY(parsed);
        QCOMPARE(parsed->isUtc(), utc);
        QCOMPARE(parsed->toIsoString(), written);
        // Compares the optionals as a whole, so the zone flag must survive as well as the instant.
        QCOMPARE(MicroDateTime::parseIso(written), parsed);
    }

    void isoDateTimeRejects_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("one-digit month") << u"2024-1-15"_s;
        QTest::newRow("T without time") << u"2024-01-15T"_s;
        QTest::newRow("zone without time") << u"2024-01-15Z"_s;
        QTest::newRow("day first") << u"15.01.2024"_s;
        QTest::newRow("dot without digits") << u"2024-01-15T10:20:30.Z"_s;
        // A year may have up to six digits, and this one has seven.
        QTest::newRow("seven-digit year") << u"1000000-01-01"_s;
        // These characters are digits to Unicode but not to ISO 8601, so a test for any Unicode
        // digit would wrongly let them in.
        QTest::newRow("full-width digits") << u"２０２４-01-15"_s;
        QTest::newRow("trailing text") << u"2024-01-15T10:20:30Z now"_s;
        // The form is fine, as the signed six-digit year above shows; it is the value that lies
        // outside the range, so syntax alone cannot decide.
        QTest::newRow("beyond the supported range") << u"+999999-01-01T00:00:00Z"_s;
    }
    void isoDateTimeRejects()
    {
        QFETCH(QString, text);
        QVERIFY(!MicroDateTime::parseIso(text));
    }

    // Local 10:20:30 is eight hours ahead, so its instant is 02:20:30Z, down to the microsecond.
    void localTimeHasItsInstant()
    {
        const auto local = MicroDateTime::parseIso(u"2024-01-15T10:20:30.250001"_s);
        const auto utc = MicroDateTime::parseIso(u"2024-01-15T02:20:30.250001Z"_s);
        QCOMPARE(local->microsecondsSinceEpoch(), utc->microsecondsSinceEpoch());
        // Equality includes the zone flag, so the same instant does not make two values equal.
        // Code that orders or matches by time has to compare microsecondsSinceEpoch.
        QVERIFY(local != utc);
        // QDateTime holds milliseconds, so the last microsecond of .250001 is dropped.
        QCOMPARE(local->toDateTime(), QDateTime(QDate(2024, 1, 15), QTime(10, 20, 30, 250), Qt::LocalTime));
        // One microsecond before the epoch lies in the millisecond numbered -1. Cutting towards
        // zero would move it to 0, which is later than the real time.
        QCOMPARE(MicroDateTime::fromMicrosecondsSinceEpoch(-1, true).toDateTime().toMSecsSinceEpoch(), -1);
        const MicroDateTime now = MicroDateTime::currentLocal();
        QVERIFY(!now.isUtc());
        // The clock moves on between the two readings, so the check allows up to a minute.
        QVERIFY(qAbs(now.toDateTime().toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) < 60'000);
    }

    void readsEveryField()
    {
        const ChatMessage m = read(R"({"id":"c1-5-a","character_id":7,"role":"assistant","content":"B",
            "created_at":"2024-01-15T10:20:30.123456Z","is_streaming":true,"hidden_from_chat":true,
            "ephemeral_prompt":true,"alternatives":["A","B"],"selected_alternative_index":0,
            "quote":{"message_id":" m0 ","content":" said \n","preview":" s ","is_user":true},
            "model_name":" GPT "})");
        const ChatMessage expected{
            .id = u"c1-5-a"_s,
            .characterId = 7,
            .role = u"assistant"_s,
            .rawContent = u"B"_s,
            .createdAt = utcTime("2024-01-15T10:20:30.123456Z"),
            .isStreaming = true,
            .hiddenFromChat = true,
            .ephemeralPrompt = true,
            .alternatives = {u"A"_s, u"B"_s},
            .selectedAlternativeIndex = 0,
            .quote = ChatMessageQuote{u"m0"_s, u"said"_s, u"s"_s, true},
            .modelName = u" GPT "_s,
        };
        // The quote's texts are expected trimmed, while the model name keeps its blanks. The raw
        // content stays "B" although index 0 selects "A".
        QCOMPARE(m, expected);
        QCOMPARE(m.content(), u"A"_s);
        // toJson writes the shown text "A" as content, so the raw "B" does not survive the round
        // trip. The copyWith call makes the same change on the expected side; alternative 0 is
        // already "A", so the list stays as it was.
        QCOMPARE(ChatMessage::fromJson(m.toJson()), m.copyWith({.content = u"A"_s}));
    }

    // The index column is the stored value, not the clamped one, which is why a row can expect -4.
    void readsDefaultsAndLooseValues_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<QStringList>("alternatives");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<bool>("hasQuote");
        QTest::addColumn<bool>("hasModelName");

        QTest::newRow("minimal") << parse(R"({"id":"a","character_id":1,"role":"user","content":"x",
            "created_at":"2024-01-01"})") << QStringList() << 0LL << false << false;
        QTest::newRow("nulls read as missing") << parse(R"({"id":"a","character_id":1,"role":"user","content":"x",
            "created_at":"2024-01-01","is_streaming":null,"alternatives":null,"quote":null,"model_name":null})")
                                               << QStringList() << 0LL << false << false;
        // Without an index, the content is looked up in the list and the first match counts: "B"
        // is at 1 and 2, and 1 is taken.
        QTest::newRow("no index: position of the content") << parse(R"({"id":"a","character_id":1,
            "role":"assistant","content":"B","created_at":"2024-01-01","alternatives":["A","B","B"]})")
                                                           << QStringList{u"A"_s, u"B"_s, u"B"_s} << 1LL << false
                                                           << false;
        // When the lookup finds nothing the index falls back to 0, so "A" will be shown and not
        // the content "C".
        QTest::newRow("no index, content not among them") << parse(R"({"id":"a","character_id":1,
            "role":"assistant","content":"C","created_at":"2024-01-01","alternatives":["A","B"]})")
                                                          << QStringList{u"A"_s, u"B"_s} << 0LL << false << false;
        // Each item becomes a text instead of being dropped, with null as an empty one and the
        // object as its compact JSON. Positions therefore stay the same and an index keeps its
        // meaning.
        QTest::newRow("loose alternatives") << parse(R"({"id":"a","character_id":1,"role":"assistant",
            "content":"x","created_at":"2024-01-01","alternatives":[null,"s",3,2.5,true,{"k":1}],
            "selected_alternative_index":-4})")
                                            << QStringList{QString(), u"s"_s, u"3"_s, u"2.5"_s, u"true"_s,
                                                           uR"({"k":1})"_s}
                                            << -4LL << false << false;
        // Wrong types for these two containers count as missing. A wrong type inside a quote
        // object does fail, as readFails_data shows.
        QTest::newRow("alternatives not an array, quote not an object, blank model")
            << parse(R"({"id":"a","character_id":1,"role":"assistant","content":"x","created_at":"2024-01-01",
                "alternatives":"A","quote":"q","model_name":" \t"})")
            << QStringList() << 0LL << false << false;
        // An empty object still makes a quote, with default fields; it is not the same as null or
        // a missing key.
        QTest::newRow("empty quote object") << parse(R"({"id":"a","character_id":1,"role":"user","content":"x",
            "created_at":"2024-01-01","quote":{},"model_name":"m"})") << QStringList() << 0LL << true << true;
    }
    void readsDefaultsAndLooseValues()
    {
        QFETCH(Json, json);
        QFETCH(QStringList, alternatives);
        QFETCH(qint64, index);
        QFETCH(bool, hasQuote);
        QFETCH(bool, hasModelName);
        const ChatMessage m = ChatMessage::fromJson(json);
        QCOMPARE(m.alternatives, alternatives);
        QCOMPARE(m.selectedAlternativeIndex, index);
        QCOMPARE(m.quote.has_value(), hasQuote);
        QCOMPARE(m.modelName.has_value(), hasModelName);
        QCOMPARE(m.isStreaming, false);
        QCOMPARE(m.hiddenFromChat, false);
        QCOMPARE(m.ephemeralPrompt, false);
        // The created_at of each row is a bare date without a zone, and such a date reads as local
        // time.
        QVERIFY(!m.createdAt.isUtc());
        if (hasQuote)
            QCOMPARE(*m.quote, ChatMessageQuote{});
    }

    void readFails_data()
    {
        QTest::addColumn<Json>("json");
        // Each call starts from a fresh message that reads and changes one key, so rows cannot
        // affect each other. As in the other fixtures, a discarded value erases the key.
        const auto with = [](const char* key, Json value) {
            Json j = parse(R"({"id":"a","character_id":1,"role":"user","content":"x","created_at":"2024-01-01"})");
            if (value.is_discarded())
                j.erase(key);
            else
                j[key] = value;
            return j;
        };
        const Json missing = Json(Json::value_t::discarded);
        QTest::newRow("not an object") << parse("[]");
        QTest::newRow("id missing") << with("id", missing);
        QTest::newRow("id a number") << with("id", 5);
        // Whole numbers written as reals are refused for the character id, and further down for
        // the alternative index too.
        QTest::newRow("character_id 2.0") << with("character_id", 2.0);
        QTest::newRow("character_id a text") << with("character_id", "2");
        QTest::newRow("character_id missing") << with("character_id", missing);
        QTest::newRow("role missing") << with("role", missing);
        // A required text has no default to fall back on, so null fails here, while a null in an
        // optional field such as quote reads as missing.
        QTest::newRow("content null") << with("content", nullptr);
        QTest::newRow("created_at missing") << with("created_at", missing);
        // The type is right but parseIso refuses the text, and that has to surface as the same
        // RecordReadError as a wrong type.
        QTest::newRow("created_at not a date") << with("created_at", "yesterday");
        QTest::newRow("created_at a number") << with("created_at", 1700000000);
        QTest::newRow("is_streaming a text") << with("is_streaming", "true");
        QTest::newRow("hidden_from_chat a number") << with("hidden_from_chat", 1);
        QTest::newRow("ephemeral_prompt a text") << with("ephemeral_prompt", "no");
        QTest::newRow("index 1.0") << with("selected_alternative_index", 1.0);
        QTest::newRow("model_name a number") << with("model_name", 5);
        QTest::newRow("quote with a numeric message_id") << with("quote", parse(R"({"message_id":5})"));
        QTest::newRow("quote with a numeric preview") << with("quote", parse(R"({"preview":1})"));
        QTest::newRow("quote with a text is_user") << with("quote", parse(R"({"is_user":"yes"})"));
    }
    void readFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, ChatMessage::fromJson(json));
    }

    // The stored index is brought into range only when it is used: 5 with two alternatives acts as
    // 1, and -3 acts as 0.
    void derivedValues_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("count");

        QTest::newRow("index beyond the end") << u"assistant"_s << 5LL << u"B"_s << 1 << 2;
        QTest::newRow("negative index") << u"assistant"_s << -3LL << u"A"_s << 0 << 2;
        // Alternatives count for the assistant role alone. Other roles show the raw text and
        // report index 0 and a count of 1, even with a list stored.
        QTest::newRow("user message ignores alternatives") << u"user"_s << 1LL << u"raw"_s << 0 << 1;
        QTest::newRow("role compared exactly") << u"Assistant"_s << 1LL << u"raw"_s << 0 << 1;
    }
    void derivedValues()
    {
        QFETCH(QString, role);
        QFETCH(qint64, index);
        QFETCH(QString, content);
        QFETCH(int, current);
        QFETCH(int, count);
        ChatMessage m = assistantWith({u"A"_s, u"B"_s}, index);
        m.role = role;
        QCOMPARE(m.content(), content);
        QCOMPARE(m.currentAlternativeIndex(), current);
        QCOMPARE(m.alternativeCount(), count);
        const Json j = m.toJson();
        // The JSON carries the derived values, so a reader of it sees the shown text and an index
        // that is in range, whatever was stored.
        QCOMPARE(dumpJson(j.at("content")), dumpJson(Json(toStd(content))));
        QCOMPARE(dumpJson(j.at("selected_alternative_index")), QString::number(current));
        // The list itself is written for the user role as well, although content() ignores it
        // there.
        QCOMPARE(dumpJson(j.at("alternatives")), uR"(["A","B"])"_s);

        // With an empty list the raw text is the one version there is. Any stored index, including
        // 5 and -3, then acts as 0.
        const ChatMessage empty = assistantWith({}, index);
        QCOMPARE(empty.content(), u"raw"_s);
        QCOMPARE(empty.currentAlternativeIndex(), 0);
        QCOMPARE(empty.alternativeCount(), 1);
    }

    void writesKeysInOrder()
    {
        // Index 7 is beyond the two alternatives, so the text below expects
        // "selected_alternative_index":1 and the content "B".
        ChatMessage full = assistantWith({u"A"_s, u"B"_s}, 7);
        full.createdAt = utcTime("2024-01-15T10:20:30.123456Z");
        full.isStreaming = true;
        full.hiddenFromChat = true;
        full.ephemeralPrompt = true;
        full.quote = ChatMessageQuote{u"m0"_s, u"c"_s, u"p"_s, false};
        full.modelName = u"M"_s;
        QCOMPARE(dumpJson(full.toJson()),
                 uR"({"id":"m1","character_id":1,"role":"assistant","content":"B",)"
                 uR"("created_at":"2024-01-15T10:20:30.123456Z","is_streaming":true,"hidden_from_chat":true,)"
                 uR"("ephemeral_prompt":true,"alternatives":["A","B"],"selected_alternative_index":1,)"
                 uR"("quote":{"message_id":"m0","content":"c","preview":"p","is_user":false},"model_name":"M"})"_s);

        ChatMessage minimal = message(u"u1"_s, u"user"_s, "2024-01-15T10:20:30Z");
        // A model name that is set but empty must be left out, just like one that is not set. Of
        // the flags, is_streaming is written even when false, while the two other flags, the
        // alternatives with their index and the quote are left out in this state.
        minimal.modelName = QString();
        QCOMPARE(dumpJson(minimal.toJson()),
                 uR"({"id":"u1","character_id":1,"role":"user","content":"u1",)"
                 uR"("created_at":"2024-01-15T10:20:30.000Z","is_streaming":false})"_s);

        const ChatMessage local = read(R"({"id":"l","character_id":1,"role":"user","content":"x",
            "created_at":"2024-01-15T10:20:30"})");
        // No Z is written for a local time, so reading it again gives a local time and not a UTC
        // one eight hours off.
        QCOMPARE(dumpJson(local.toJson().at("created_at")), uR"("2024-01-15T10:20:30.000")"_s);
    }

    // New content goes to two places: the raw text and the selected alternative. An index in the
    // same call applies first and decides which alternative is replaced.
    void copyWith_data()
    {
        QTest::addColumn<QStringList>("alternatives");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<std::optional<qint64>>("newIndex");
        QTest::addColumn<QStringList>("expectedAlternatives");
        QTest::addColumn<qint64>("expectedIndex");
        QTest::addColumn<QString>("shown");

        QTest::newRow("replaces the selected alternative")
            << QStringList{u"A"_s, u"B"_s} << 1LL << std::optional<qint64>() << QStringList{u"A"_s, u"X"_s} << 1LL
            << u"X"_s;
        // The given 0 beats the stored 1, so "A" is replaced and "B" stays.
        QTest::newRow("replaces at the given index")
            << QStringList{u"A"_s, u"B"_s} << 1LL << std::optional<qint64>(0) << QStringList{u"X"_s, u"B"_s} << 0LL
            << u"X"_s;
        // The 9 is stored as given, but the replacement lands on the last item, position 1.
        // content() clamps in the same way and so finds the new text.
        QTest::newRow("index stored unclamped, replaced clamped")
            << QStringList{u"A"_s, u"B"_s} << 0LL << std::optional<qint64>(9) << QStringList{u"A"_s, u"X"_s} << 9LL
            << u"X"_s;
        QTest::newRow("no alternatives: only the raw text")
            << QStringList() << 0LL << std::optional<qint64>() << QStringList() << 0LL << u"X"_s;
    }
    void copyWith()
    {
        QFETCH(QStringList, alternatives);
        QFETCH(qint64, index);
        QFETCH(std::optional<qint64>, newIndex);
        QFETCH(QStringList, expectedAlternatives);
        QFETCH(qint64, expectedIndex);
        QFETCH(QString, shown);
        const ChatMessage m = assistantWith(alternatives, index);
        const ChatMessage c = m.copyWith({.content = u"X"_s, .selectedAlternativeIndex = newIndex});
        QCOMPARE(c.alternatives, expectedAlternatives);
        QCOMPARE(c.selectedAlternativeIndex, expectedIndex);
        QCOMPARE(c.rawContent, u"X"_s);
        QCOMPARE(c.content(), shown);
        QCOMPARE(m.alternatives, alternatives); // the original is untouched
    }

    void copyWithKeepsWhatIsNotGiven()
    {
        ChatMessage m = assistantWith({u"A"_s, u"B"_s}, 1);
        m.hiddenFromChat = true;
        m.quote = ChatMessageQuote{u"q"_s, u"c"_s, u"p"_s, true};
        m.modelName = u"M"_s;
        // An empty set of changes must give an equal message.
        QCOMPARE(m.copyWith({}), m);
        // An empty optional means "not given" and not "clear it", so copyWith cannot remove a
        // quote or a model name.
        QCOMPARE(m.copyWith({.modelName = std::nullopt, .quote = std::nullopt}), m);

        // Designated initializers must follow the order in which the members are declared, so the
        // order of these names is not free.
        const ChatMessage c = m.copyWith({.ephemeralPrompt = true, .isStreaming = true, .modelName = u"N"_s,
                                          .quote = ChatMessageQuote{u"r"_s, {}, {}, false}});
        // Comparing with a copy changed by hand proves that the untouched fields, such as
        // hiddenFromChat, came through.
        ChatMessage expected = m;
        expected.ephemeralPrompt = true;
        expected.isStreaming = true;
        expected.modelName = u"N"_s;
        expected.quote = ChatMessageQuote{u"r"_s, {}, {}, false};
        QCOMPARE(c, expected);
    }

    void selectAlternative()
    {
        const ChatMessage m = assistantWith({u"A"_s, u"B"_s, u"C"_s}, 0);
        // The index is clamped before it is stored: 7 with three alternatives becomes 2. copyWith
        // differs here, as it stores the number as given.
        QCOMPARE(m.selectAlternative(7).selectedAlternativeIndex, 2);
        QCOMPARE(m.selectAlternative(-2).content(), u"A"_s);
        QCOMPARE(m.selectAlternative(1).content(), u"B"_s);
        ChatMessage user = m;
        user.role = u"user"_s;
        // For a role other than assistant the call changes nothing, so the index stays 0.
        QCOMPARE(user.selectAlternative(2), user);
    }

    // The stored message always starts with alternatives A and B, index 0 and a quote and model
    // named "stored". The expected columns then show which side each part came from; an empty
    // quoteId or modelName means there is none.
    void mergeWith_data()
    {
        QTest::addColumn<QString>("incomingId");
        QTest::addColumn<QStringList>("incomingAlternatives");
        QTest::addColumn<QString>("incomingContent");
        QTest::addColumn<bool>("incomingHasQuoteAndModel");
        QTest::addColumn<QStringList>("alternatives");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<QString>("quoteId");
        QTest::addColumn<QString>("modelName");

        const QStringList ab{u"A"_s, u"B"_s};
        // The incoming text "B" is found at position 1, so the selection moves there. The incoming
        // message brings no quote or model, so the stored ones stay.
        QTest::newRow("content among the alternatives moves the selection")
            << u"m1"_s << QStringList() << u"B"_s << false << ab << 1LL << u"stored"_s << u"stored"_s;
        // "Z" is not in the list, so neither the list nor the index changes and the text is not
        // taken over. The incoming quote and model still replace the stored ones.
        QTest::newRow("other content keeps the selection, takes quote and model")
            << u"m1"_s << QStringList() << u"Z"_s << true << ab << 0LL << u"incoming"_s << u"incoming"_s;
        // An incoming list replaces the whole message, with one exception: a missing quote is
        // filled from the stored message. The model name is not, hence the empty last column.
        QTest::newRow("incoming with alternatives wins, keeping the stored quote")
            << u"m1"_s << QStringList{u"Q"_s} << u"Q"_s << false << QStringList{u"Q"_s} << 0LL << u"stored"_s
            << QString();
        QTest::newRow("incoming quote replaces")
            << u"m1"_s << QStringList{u"Q"_s} << u"Q"_s << true << QStringList{u"Q"_s} << 0LL << u"incoming"_s
            << u"incoming"_s;
        // Messages with different ids are not merged at all, so nothing of the stored message may
        // appear, not even its quote.
        QTest::newRow("other id gives the incoming message")
            << u"m2"_s << QStringList() << u"B"_s << false << QStringList() << 0LL << QString() << QString();
    }
    void mergeWith()
    {
        QFETCH(QString, incomingId);
        QFETCH(QStringList, incomingAlternatives);
        QFETCH(QString, incomingContent);
        QFETCH(bool, incomingHasQuoteAndModel);
        QFETCH(QStringList, alternatives);
        QFETCH(qint64, index);
        QFETCH(QString, quoteId);
        QFETCH(QString, modelName);

        ChatMessage stored = assistantWith({u"A"_s, u"B"_s}, 0);
        // The stored message is streaming and the incoming one is not. The check for false below
        // then shows that the merged message never keeps the old state.
        stored.isStreaming = true;
        stored.quote = ChatMessageQuote{u"stored"_s, {}, {}, false};
        stored.modelName = u"stored"_s;

        ChatMessage incoming = assistantWith(incomingAlternatives, 0);
        incoming.id = incomingId;
        incoming.rawContent = incomingContent;
        if (incomingHasQuoteAndModel) {
            incoming.quote = ChatMessageQuote{u"incoming"_s, {}, {}, false};
            incoming.modelName = u"incoming"_s;
        }

        const ChatMessage merged = stored.mergeWith(incoming);
        QCOMPARE(merged.id, incomingId);
        QCOMPARE(merged.alternatives, alternatives);
        QCOMPARE(merged.selectedAlternativeIndex, index);
        QCOMPARE(merged.isStreaming, false);
        QCOMPARE(merged.quote ? merged.quote->messageId : QString(), quoteId);
        QCOMPARE(merged.modelName.value_or(QString()), modelName);
        // Without incoming alternatives the new text serves only to find a position, so the raw
        // text of the stored message must remain.
        if (incomingAlternatives.isEmpty() && incomingId == stored.id)
            QCOMPARE(merged.rawContent, stored.rawContent);
    }

    // Messages are ordered by instant, then by role with user first, assistant last and others
    // between, then by id. The ids here are chosen to sort differently, so ordering by id alone
    // would fail.
    void mergeChatMessagesOrdersAndMerges()
    {
        // "a" is a local time eight hours ahead: its instant is 02:00Z, the earliest.
        ChatMessage early = message(u"z-early"_s, u"assistant"_s, "2024-01-01T03:00:00Z");
        early.createdAt = *MicroDateTime::parseIso(u"2024-01-01T10:00:00"_s);
        const ChatMessage reply = message(u"b-reply"_s, u"assistant"_s, "2024-01-01T05:00:00Z");
        const ChatMessage user = message(u"c-user"_s, u"user"_s, "2024-01-01T05:00:00Z");
        const ChatMessage other = message(u"a-other"_s, u"system"_s, "2024-01-01T05:00:00Z");
        // One microsecond is enough to come after the assistant reply, although a user message
        // would win a tie. Comparing milliseconds only would put it too early.
        const ChatMessage laterMicro = message(u"0-late"_s, u"user"_s, "2024-01-01T05:00:00.000001Z");
        // One id appears twice in the existing list and once in the incoming one. A single message
        // has to remain, with the incoming text.
        ChatMessage firstCopy = message(u"dup"_s, u"user"_s, "2024-01-01T04:00:00Z");
        ChatMessage secondCopy = firstCopy;
        secondCopy.rawContent = u"second"_s;
        ChatMessage incomingDup = firstCopy;
        incomingDup.rawContent = u"incoming"_s;

        const QList<ChatMessage> existing{laterMicro, reply, firstCopy, other, secondCopy};
        const QList<ChatMessage> incoming{user, incomingDup, early};
        const QList<ChatMessage> merged = mergeChatMessages(existing, incoming);

        QStringList ids;
        for (const ChatMessage& m : merged)
            ids << m.id;
        // The instants are 02:00Z, 04:00Z, three times 05:00Z and one microsecond later. The three
        // equal ones are settled by role: user, system, assistant.
        QCOMPARE(ids, (QStringList{u"z-early"_s, u"dup"_s, u"c-user"_s, u"a-other"_s, u"b-reply"_s, u"0-late"_s}));
        QCOMPARE(merged.at(1).rawContent, u"incoming"_s);
        QCOMPARE(existing.at(2).rawContent, u"dup"_s); // inputs unchanged

        // The same pair in the other input order gives the same order.
        QCOMPARE(mergeChatMessages({user}, {reply}), mergeChatMessages({reply}, {user}));
        // Both messages share one instant, so the role decides, although "b-reply" sorts before
        // "c-user" by id.
        QCOMPARE(mergeChatMessages({reply}, {user}).first().id, u"c-user"_s);
        const ChatMessage longerId = message(u"b-reply2"_s, u"assistant"_s, "2024-01-01T05:00:00Z");
        // Time and role are equal, so the id decides, and "b-reply" comes before the longer
        // "b-reply2". The incoming list is empty, which shows that the existing messages get
        // sorted even when there is nothing to merge.
        QCOMPARE(mergeChatMessages({longerId, reply}, {}).first().id, u"b-reply"_s);
    }

    // Without a quote the text goes out as it is. With one, a heading that depends on isUser, the
    // quoted content, a blank line, a second heading and the raw text are joined.
    void aiContent()
    {
        ChatMessage m = message(u"m"_s, u"user"_s, "2024-01-01T00:00:00Z");
        m.rawContent = u"now"_s;
        QCOMPARE(m.aiContent(), u"now"_s);
        // The preview "e" differs from the content "earlier", so the expected text proves that the
        // full content is used.
        m.quote = ChatMessageQuote{u"q"_s, u"earlier"_s, u"e"_s, false};
        QCOMPARE(m.aiContent(), u"引用的AI 回复：\nearlier\n\n当前消息：\nnow"_s);
        m.quote->isUser = true;
        QCOMPARE(m.aiContent(), u"引用的用户消息：\nearlier\n\n当前消息：\nnow"_s);
    }
};

QTEST_GUILESS_MAIN(TestChatMessage)
#include "test_chat_message.moc"
