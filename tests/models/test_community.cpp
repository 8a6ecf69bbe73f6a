/*
 * Checks how CommunityPost is read from JSON and written back. The tests start from one complete
 * post built by fullPost(), and the data-driven ones drop or replace a single key, so a failing
 * row points at that key alone. Two kinds of key are told apart: those that may be absent or null,
 * and those whose absence makes fromJson throw RecordReadError. The last test feeds toJson output
 * back into fromJson and expects an equal post.
 */
#include "models/community.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

// Fixtures are written with single quotes, which stand for JSON's double quotes.
Json parse(const char* text)
{
    // The replacement hits each single quote, so a fixture text cannot hold an apostrophe: it
    // would end the JSON string early.
    return Json::parse(QByteArray(text).replace('\'', '"').toStdString());
}

// The title, one tag and the cover address carry outer blanks to show that reading keeps them.
// comment_count is 9 while the list holds two comments, so a count taken from the list would be
// noticed. Each call builds a new object, which lets a row change its copy freely.
Json fullPost()
{
    return parse("{'id':7,'title':' Night ','summary':'s','author':'Ann','likes':3,'comment_count':9,"
                 "'tags':['a',' b '],'character_name':'Mira','created_at':'2026-05-01 10:00','content':'body',"
                 "'comments':[{'id':1,'author':'Bo','content':'hi','created_at':'t1'},"
                 "{'id':2,'author':'Cy','content':'yo','created_at':'t2'}],"
                 "'cover_image_url':' https://img.example/c.png ','cover_image_base64':'QUJD','liked':true}");
}

} // namespace

class TestCommunity : public QObject {
    Q_OBJECT
private slots:
    void readsEveryField()
    {
        const auto post = CommunityPost::fromJson(fullPost());
        QCOMPARE(post.id, 7);
        QCOMPARE(post.title, u" Night "_s);
        QCOMPARE(post.summary, u"s"_s);
        QCOMPARE(post.author, u"Ann"_s);
        QCOMPARE(post.likes, 3);
        QCOMPARE(post.commentCount, 9);
        QCOMPARE(post.tags, (QStringList{u"a"_s, u" b "_s}));
        QCOMPARE(post.characterName, u"Mira"_s);
        QCOMPARE(post.createdAt, u"2026-05-01 10:00"_s);
        QCOMPARE(post.content, u"body"_s);
        QCOMPARE(post.comments, (QList<CommunityComment>{{1, u"Bo"_s, u"hi"_s, u"t1"_s}, {2, u"Cy"_s, u"yo"_s, u"t2"_s}}));
        QCOMPARE(post.coverImageUrl, u" https://img.example/c.png "_s);
        QCOMPARE(post.coverImageBase64, u"QUJD"_s);
        QVERIFY(post.liked);
    }

    // A cover address counts as absent when it is empty or holds only white space, yet an address
    // with text keeps its outer blanks: " \t" becomes no value, while keptUrl still starts with a
    // space. The liked rows expect false for a missing or null flag and check that the address is
    // left alone.
    void optionalKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Json>("value");
        QTest::addColumn<bool>("remove");
        QTest::addColumn<std::optional<QString>>("coverUrl");
        QTest::addColumn<bool>("liked");
        const std::optional<QString> keptUrl = u" https://img.example/c.png "_s;
        QTest::newRow("empty cover address") << u"cover_image_url"_s << Json("") << false << std::optional<QString>() << true;
        QTest::newRow("blank cover address") << u"cover_image_url"_s << Json(" \t") << false << std::optional<QString>() << true;
        QTest::newRow("null cover address") << u"cover_image_url"_s << Json() << false << std::optional<QString>() << true;
        // With remove set, the Json() in this row is only a filler that optionalKeys() does not
        // store.
        QTest::newRow("missing cover address") << u"cover_image_url"_s << Json() << true << std::optional<QString>() << true;
        QTest::newRow("liked missing") << u"liked"_s << Json() << true << keptUrl << false;
        QTest::newRow("liked null") << u"liked"_s << Json() << false << keptUrl << false;
        QTest::newRow("liked false") << u"liked"_s << Json(false) << false << keptUrl << false;
    }
    void optionalKeys()
    {
        QFETCH(QString, key);
        QFETCH(Json, value);
        QFETCH(bool, remove);
        QFETCH(std::optional<QString>, coverUrl);
        QFETCH(bool, liked);
        Json json = fullPost();
        if (remove)
            json.erase(key.toStdString());
        else
            json[key.toStdString()] = value;
        const auto post = CommunityPost::fromJson(json);
        QCOMPARE(post.coverImageUrl, coverUrl);
        QCOMPARE(post.liked, liked);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Json>("value");
        QTest::addColumn<bool>("remove");
        // Each required key gets two rows, as a missing key and a stored null must both fail.
        for (const char* key : {"id", "title", "summary", "author", "likes", "comment_count", "tags",
                                "character_name", "created_at", "content", "comments"}) {
            QTest::addRow("%s missing", key) << QString::fromLatin1(key) << Json() << true;
            QTest::addRow("%s null", key) << QString::fromLatin1(key) << Json() << false;
        }
        // 3.0 equals 3 in value but is held as a real, and the reader goes by the held type, so it
        // is refused.
        QTest::newRow("likes as a real 3.0") << u"likes"_s << Json(3.0) << false;
        QTest::newRow("id as a text") << u"id"_s << Json("7") << false;
        QTest::newRow("comment count as a real") << u"comment_count"_s << Json(9.5) << false;
        QTest::newRow("title as a number") << u"title"_s << Json(1) << false;
        QTest::newRow("tag that is no text") << u"tags"_s << parse("['a',1]") << false;
        QTest::newRow("tags as a text") << u"tags"_s << Json("a") << false;
        QTest::newRow("comment that is no object") << u"comments"_s << parse("['hi']") << false;
        QTest::newRow("comment without created_at") << u"comments"_s << parse("[{'id':1,'author':'B','content':'c'}]") << false;
        QTest::newRow("comment id as a real") << u"comments"_s << parse("[{'id':1.0,'author':'B','content':'c','created_at':'t'}]") << false;
        QTest::newRow("comment author null") << u"comments"_s << parse("[{'id':1,'author':null,'content':'c','created_at':'t'}]") << false;
        // From here on the keys are optional ones: null is accepted for them, but a value of the
        // wrong type still throws instead of counting as absent.
        QTest::newRow("cover address as a number") << u"cover_image_url"_s << Json(1) << false;
        QTest::newRow("inline cover as an object") << u"cover_image_base64"_s << Json::object() << false;
        QTest::newRow("liked as a text") << u"liked"_s << Json("true") << false;
    }
    void failures()
    {
        QFETCH(QString, key);
        QFETCH(Json, value);
        QFETCH(bool, remove);
        Json json = fullPost();
        if (remove)
            json.erase(key.toStdString());
        else
            json[key.toStdString()] = value;
        QVERIFY_THROWS_EXCEPTION(RecordReadError, CommunityPost::fromJson(json));
    }

    void writerOrderAndRoundTrip()
    {
        const auto post = CommunityPost::fromJson(fullPost());
        const Json written = post.toJson();
        QStringList keys;
        for (const auto& [key, value] : written.items())
            keys << QString::fromStdString(key);
        // This is the writer's own order, not the input's: the fixture has comments before the
        // covers, and here they come after.
        QCOMPARE(keys, (QStringList{u"id"_s, u"title"_s, u"summary"_s, u"author"_s, u"likes"_s, u"comment_count"_s,
                                    u"tags"_s, u"character_name"_s, u"created_at"_s, u"content"_s,
                                    u"cover_image_url"_s, u"cover_image_base64"_s, u"comments"_s, u"liked"_s}));
        QVERIFY(written["comments"][0] == parse("{'id':1,'author':'Bo','content':'hi','created_at':'t1'}"));
        // A real such as 3.0 for likes would be refused when read back, so the number type matters
        // as well as the value.
        QVERIFY(written["id"].is_number_integer() && written["likes"].is_number_integer());
        QCOMPARE(CommunityPost::fromJson(written), post);

        // Absent covers are written as null and read back as absent.
        CommunityPost bare = post;
        bare.coverImageUrl.reset();
        bare.coverImageBase64.reset();
        bare.comments.clear();
        const Json bareJson = bare.toJson();
        QVERIFY(bareJson.contains("cover_image_url") && bareJson["cover_image_url"].is_null());
        QVERIFY(bareJson["cover_image_base64"].is_null());
        // An empty list has to be written as [], since fromJson throws when comments is null or
        // missing.
        QVERIFY(bareJson["comments"] == Json::array());
        QCOMPARE(CommunityPost::fromJson(bareJson), bare);
    }
};

QTEST_GUILESS_MAIN(TestCommunity)
#include "test_community.moc"
