/*
 * Checks the home screen's snapshot and its parts, recent chats and notifications, in reading, in
 * failing and in a full round trip through JSON. Two builders return valid records, and their
 * variants change or remove a single key, so a failing row can be traced to that key. Nested
 * records are read as part of their parent, and an error inside one makes the whole read throw
 * RecordReadError.
 */
#include "models/home_snapshot.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

Json parse(const char* text)
{
    return Json::parse(text);
}

// A complete chat without conversation_id, title, has_unread or is_pinned, so the tests can see
// the fallbacks for those four. The time in updated_at is free text and is expected back
// unchanged.
Json recentChat()
{
    return parse(R"({"character":{"id":3,"name":"N","subtitle":"S","description":"D","likes":1,"usage_count":2},
        "last_message":{"id":"3-1-a","character_id":3,"role":"assistant","content":"hi",
            "created_at":"2024-01-01T08:00:00.000001Z"},
        "updated_at":"刚刚"})");
}

// Sets one key on a fresh valid chat, adding it if it is not there yet. A discarded value removes
// the key, while nullptr stores an explicit null, so the two cases can be tested apart.
Json recentChatWith(const char* key, const Json& value)
{
    Json j = recentChat();
    if (value.is_discarded())
        j.erase(key);
    else
        j[key] = value;
    return j;
}

// Holds one entry in each list and an explicit null as support chat, which is a valid way to say
// that there is none.
Json snapshot()
{
    Json j = Json::object();
    j["recent_chats"] = Json::array({recentChat()});
    j["support_chat"] = nullptr;
    j["announcements"] = Json::array({"**New**"});
    j["notifications"] = parse(R"([{"id":1,"title":"T","body":"B","created_at":"t","type":"reward","points_delta":5}])");
    return j;
}

Json snapshotWith(const char* key, const Json& value)
{
    Json j = snapshot();
    if (value.is_discarded())
        j.erase(key);
    else
        j[key] = value;
    return j;
}

// Lists the keys in the order in which the object stores them. Comparing the result with a list
// therefore checks for absent keys, extra keys and a changed order at once.
QStringList keysOf(const Json& j)
{
    QStringList keys;
    for (const auto& item : j.items())
        keys << QString::fromStdString(item.key());
    return keys;
}

} // namespace

class TestHomeSnapshot : public QObject {
    Q_OBJECT
private slots:
    void recentChatReads_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<qint64>("conversationId");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("hasUnread");
        QTest::addColumn<bool>("isPinned");
        // Without conversation_id the chat takes the id of its character, which is 3 in the
        // fixture.
        QTest::newRow("no id takes the character's") << recentChat() << 3LL << QString() << false << false;
        Json titled = recentChatWith("conversation_id", 15.0);
        titled["title"] = " Trip ";
        QTest::newRow("15.0 is 15, title trimmed") << titled << 15LL << u"Trip"_s << false << false;
        // The two flags follow different rules. Unread is set by true alone, so 1 gives false,
        // while pinned accepts true, 1 and 1.0 but neither 2 nor the text "1". A wrong type gives
        // false in both and does not throw.
        QTest::newRow("unread only for true") << recentChatWith("has_unread", true) << 3LL << QString() << true << false;
        QTest::newRow("unread 1 is false") << recentChatWith("has_unread", 1) << 3LL << QString() << false << false;
        QTest::newRow("unread text is false") << recentChatWith("has_unread", "true") << 3LL << QString() << false
                                              << false;
        QTest::newRow("pinned 1") << recentChatWith("is_pinned", 1) << 3LL << QString() << false << true;
        QTest::newRow("pinned 1.0") << recentChatWith("is_pinned", 1.0) << 3LL << QString() << false << true;
        QTest::newRow("pinned true") << recentChatWith("is_pinned", true) << 3LL << QString() << false << true;
        QTest::newRow("pinned text 1 is false") << recentChatWith("is_pinned", "1") << 3LL << QString() << false
                                                << false;
        QTest::newRow("pinned 2 is false") << recentChatWith("is_pinned", 2) << 3LL << QString() << false << false;
    }
    void recentChatReads()
    {
        QFETCH(Json, json);
        QFETCH(qint64, conversationId);
        QFETCH(QString, title);
        QFETCH(bool, hasUnread);
        QFETCH(bool, isPinned);
        const RecentChat c = RecentChat::fromJson(json);
        QCOMPARE(c.conversationId, conversationId);
        QCOMPARE(c.title, title);
        QCOMPARE(c.hasUnread, hasUnread);
        QCOMPARE(c.isPinned, isPinned);
        QCOMPARE(c.character.name, u"N"_s);
        QCOMPARE(c.lastMessage.id, u"3-1-a"_s);
        QCOMPARE(c.updatedAt, u"刚刚"_s);
    }

    void readersFail_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<Json>("json");
        const Json missing(Json::value_t::discarded);
        QTest::newRow("recent chat without character") << u"recent"_s << recentChatWith("character", missing);
        QTest::newRow("recent chat with a bad character")
            << u"recent"_s << recentChatWith("character", parse(R"({"id":3})"));
        QTest::newRow("recent chat without last message") << u"recent"_s << recentChatWith("last_message", missing);
        QTest::newRow("recent chat whose last message is a text") << u"recent"_s << recentChatWith("last_message", "x");
        QTest::newRow("recent chat without updated_at") << u"recent"_s << recentChatWith("updated_at", missing);
        QTest::newRow("conversation id a text") << u"recent"_s << recentChatWith("conversation_id", "15");
        QTest::newRow("title a number") << u"recent"_s << recentChatWith("title", 1);
        QTest::newRow("snapshot without announcements") << u"snapshot"_s << snapshotWith("announcements", missing);
        // The lists are required: a null is refused just like an absent key. Only an empty list
        // stands for no entries.
        QTest::newRow("announcements null") << u"snapshot"_s << snapshotWith("announcements", nullptr);
        QTest::newRow("an announcement a number") << u"snapshot"_s << snapshotWith("announcements", parse("[1]"));
        QTest::newRow("snapshot without recent chats") << u"snapshot"_s << snapshotWith("recent_chats", missing);
        QTest::newRow("snapshot without notifications") << u"snapshot"_s << snapshotWith("notifications", missing);
        QTest::newRow("a recent chat a text") << u"snapshot"_s << snapshotWith("recent_chats", parse(R"(["x"])"));
        // The list is not filtered. One valid chat followed by an empty object fails the whole
        // snapshot, and the valid chat is lost with it.
        QTest::newRow("one bad recent chat fails all")
            << u"snapshot"_s << snapshotWith("recent_chats", Json::array({recentChat(), Json::object()}));
        QTest::newRow("a notification without type")
            << u"snapshot"_s << snapshotWith("notifications", parse(R"([{"id":1,"title":"T","body":"B","created_at":"t"}])"));
        // Any object given as support chat is really read, so its errors come through. Values that
        // are not objects are treated as no support chat, as snapshotWithoutSupportChat shows.
        QTest::newRow("a support chat that does not read")
            << u"snapshot"_s << snapshotWith("support_chat", parse(R"({"id":"2"})"));
        // A notification id must be a JSON integer, so 1.0 is refused here although a conversation
        // id of 15.0 is accepted.
        QTest::newRow("notification id 1.0")
            << u"notification"_s << parse(R"({"id":1.0,"title":"T","body":"B","created_at":"t","type":"x"})");
        QTest::newRow("notification points a text")
            << u"notification"_s
            << parse(R"({"id":1,"title":"T","body":"B","created_at":"t","type":"x","points_delta":"3"})");
        QTest::newRow("notification body null")
            << u"notification"_s << parse(R"({"id":1,"title":"T","body":null,"created_at":"t","type":"x"})");
    }
    void readersFail()
    {
        QFETCH(QString, record);
        QFETCH(Json, json);
        // The last branch takes every name other than "recent" and "snapshot", so a misspelt
        // record would be tested as a notification.
        if (record == u"recent")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, RecentChat::fromJson(json));
        else if (record == u"snapshot")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, HomeSnapshot::fromJson(json));
        else
            QVERIFY_THROWS_EXCEPTION(RecordReadError, AppNotification::fromJson(json));
    }

    void snapshotWithoutSupportChat()
    {
        // A null, a text and an absent key all lead to an empty supportChat.
        QVERIFY(!HomeSnapshot::fromJson(snapshot()).supportChat);
        QVERIFY(!HomeSnapshot::fromJson(snapshotWith("support_chat", "chat")).supportChat);
        QVERIFY(!HomeSnapshot::fromJson(snapshotWith("support_chat", Json::value_t::discarded)).supportChat);
        const HomeSnapshot s = HomeSnapshot::fromJson(snapshotWith("support_chat", parse(R"({"id":2,"has_unread":true})")));
        QVERIFY(s.supportChat && s.supportChat->hasUnread);
        QCOMPARE(HomeSnapshot::fromJson(parse(R"({"recent_chats":[],"announcements":[],"notifications":[]})")),
                 HomeSnapshot{});
    }

    void notificationPoints()
    {
        const char* base = R"({"id":1,"title":"T","body":"B","created_at":"t","type":"x"})";
        QCOMPARE(AppNotification::fromJson(parse(base)).pointsDelta, 0);
        Json j = parse(base);
        j["points_delta"] = 2.5;
        // Points may be fractional and are truncated towards zero, so 2.5 gives 2. An absent value
        // gives 0, and negative values are kept.
        QCOMPARE(AppNotification::fromJson(j).pointsDelta, 2);
        j["points_delta"] = -7;
        const AppNotification n = AppNotification::fromJson(j);
        QCOMPARE(n.pointsDelta, -7);
        QCOMPARE(dumpJson(n.toJson()),
                 uR"({"id":1,"title":"T","body":"B","created_at":"t","type":"x","points_delta":-7})"_s);
    }

    void writesAndReadsBack()
    {
        HomeSnapshot s = HomeSnapshot::fromJson(snapshot());
        // This is a copy, so the changes below leave the first chat in the list as it was.
        RecentChat pinned = s.recentChats.first();
        pinned.conversationId = 30;
        pinned.title = u"Second"_s;
        pinned.isPinned = true;
        pinned.hasUnread = true;
        pinned.updatedAt = u"2024-01-02 10:00"_s;
        // Prepending puts the pinned chat at index 0 and moves the original to index 1, which the
        // checks below rely on.
        s.recentChats.prepend(pinned);

        const Json j = s.toJson();
        QCOMPARE(keysOf(j), (QStringList{u"recent_chats"_s, u"support_chat"_s, u"announcements"_s, u"notifications"_s}));
        // An absent support chat is written as null and its key is kept, so the written object has
        // the same four keys either way.
        QVERIFY(j.at("support_chat").is_null());
        QCOMPARE(keysOf(j.at("recent_chats").at(0)),
                 (QStringList{u"conversation_id"_s, u"character"_s, u"title"_s, u"last_message"_s, u"updated_at"_s,
                              u"has_unread"_s, u"is_pinned"_s}));
        // The reader would also accept 1, but the writer must give a real boolean.
        QVERIFY(j.at("recent_chats").at(1).at("is_pinned").is_boolean());
        QCOMPARE(HomeSnapshot::fromJson(j), s);
        // The message time keeps its microseconds through the cache.
        QCOMPARE(HomeSnapshot::fromJson(j).recentChats.at(1).lastMessage.createdAt.toIsoString(),
                 u"2024-01-01T08:00:00.000001Z"_s);

        // Only two members are set, so this round trip also shows that the remaining defaults
        // survive being written and read.
        s.supportChat = SupportConversationSummary{.id = 2, .lastMessage = SupportConversationMessage{.content = u"q"_s}};
        QCOMPARE(HomeSnapshot::fromJson(s.toJson()), s);
    }
};

QTEST_GUILESS_MAIN(TestHomeSnapshot)
#include "test_home_snapshot.moc"
