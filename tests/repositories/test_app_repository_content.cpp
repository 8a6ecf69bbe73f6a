/*
 * Exercises the repository's content facet against a fake service and a local store: home
 * snapshot, character browsing, community filters and posts, own characters and chat
 * conversations. A test builds a FacetRig, registers an answer for a method and path, drives the
 * returned task to its end with runTask, then compares the value, the last request or the stored
 * state. Registering the same method and path again replaces the earlier answer, so the order of
 * those calls sets the stages of a test. Browsing reads turn failures into a flagged fallback,
 * while single-character and own-character calls throw ApiError.
 */
#include "repositories/app_repository_content.h"

#include "facet_rig.h"
#include "support/json_compare.h"

#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// An empty name is replaced by one built from the id, so character(2) is named "Ava 2". Tests that
// compare conversation titles pass a name themselves.
Character character(qint64 id, const QString& name = {})
{
    Character c;
    c.id = id;
    c.name = name.isEmpty() ? u"Ava %1"_s.arg(id) : name;
    return c;
}

// Goes through Character::toJson so that the payload has the fields the parser wants; hand-written
// objects such as {"id": 2} play the incomplete items.
Json characterJson(qint64 id)
{
    return character(id).toJson();
}

// The announcement text is the marker that tells one snapshot from another in the comparisons.
HomeSnapshot snapshotWith(const QString& announcement)
{
    HomeSnapshot snapshot;
    snapshot.announcements = {announcement};
    return snapshot;
}

// Keeps list order, so one comparison covers count and sequence while ignoring the other fields.
QList<qint64> ids(const QList<Character>& list)
{
    QList<qint64> out;
    for (const Character& c : list)
        out.append(c.id);
    return out;
}

// Writes conversations as "id:title" in list order, for example "55:夜谈", so a wrong id, title,
// position or count fails the same comparison.
QStringList titles(const QList<ChatConversation>& list)
{
    QStringList out;
    for (const ChatConversation& c : list)
        out.append(u"%1:%2"_s.arg(c.id).arg(c.title));
    return out;
}

// The query as sent, without the cache-busting parameter the client appends.
QByteArray queryWithoutCacheBust(const FakeRequest& request)
{
    QByteArray query = request.rawQuery;
    // Cuts from the marker to the end: "page=1&_t=5" becomes "page=1". This relies on the
    // parameter coming last, since anything placed after it would vanish from the comparison too.
    const qsizetype at = query.indexOf("&_t=");
    return at < 0 ? query : query.left(at);
}

} // namespace

// Qt Test runs the private slots one after another and pairs a test with its _data twin by name,
// so the two must be renamed together. Test slots create their own FacetRig and don't rely on
// state left by another slot or row.
class TestAppRepositoryContent : public QObject {
    Q_OBJECT
private slots:
    // Three stages on one rig: failure with nothing stored, success that fills the store, then a
    // broken answer that must leave the store as it was. Their order matters, because the last
    // stage expects the snapshot saved by the second.
    void homeSnapshotIsStoredAndAnswersWhenTheServiceFails()
    {
        FacetRig rig;
        AppRepositoryContent& content = rig.repository->content();

        // Nothing stored and the service down: the empty snapshot, marked as a stand-in.
        rig.service.on("GET", u"/home"_s, FakeResponse::json(Json{{"message", "维护中"}}, 503));
        FetchResult<HomeSnapshot> result = runTask(content.fetchHomeSnapshot());
        // An empty snapshot could also be a genuine answer, so the flag is checked along with the
        // value.
        QVERIFY(result.fromFallback);
        QCOMPARE(result.value, HomeSnapshot{});

        const HomeSnapshot fresh = snapshotWith(u"上新"_s);
        rig.service.on("GET", u"/home"_s, dataAnswer(fresh.toJson()));
        result = runTask(content.fetchHomeSnapshot());
        QVERIFY(!result.fromFallback);
        QCOMPARE(result.value, fresh);
        QCOMPARE(content.fetchCachedHomeSnapshot(), std::optional<HomeSnapshot>(fresh));
        // A rig built without arguments is signed in as account 7, hence this token.
        QCOMPARE(rig.service.lastRequest().header("authorization"), QByteArray("Bearer tok-7"));

        // An answer without its recent chats is a failure: the stored copy answers and stays.
        Json broken = snapshotWith(u"坏"_s).toJson();
        // The announcement in this answer is readable and differs from the stored one, so a
        // half-parsed result or an early write would show up as "坏" below.
        broken.erase("recent_chats");
        rig.service.on("GET", u"/home"_s, dataAnswer(broken));
        result = runTask(content.fetchHomeSnapshot());
        QVERIFY(result.fromFallback);
        QCOMPARE(result.value, fresh);
        QCOMPARE(content.fetchCachedHomeSnapshot(), std::optional<HomeSnapshot>(fresh));
    }

    // The account changes while the request is under way. The caller still gets the answer it
    // asked for, but storing it under the id that is current at completion would show account 7's
    // home page to account 8.
    void homeSnapshotIsNotStoredUnderAnAccountThatSignedInMeanwhile()
    {
        FacetRig rig(7);
        const HomeSnapshot answer = snapshotWith(u"七号的"_s);
        // The handler performs the switch as it answers, which puts it after the request has left
        // and before the result is handled.
        rig.service.on("GET", u"/home"_s, rig.switchingAccount(8, dataAnswer(answer.toJson())));

        const FetchResult<HomeSnapshot> result = runTask(rig.repository->content().fetchHomeSnapshot());
        QCOMPARE(result.value, answer);
        QCOMPARE(rig.store->currentUserId(), std::optional<qint64>(8));
        // The cache is read for the current account, now 8, so nullopt shows that nothing was
        // written under its id.
        QCOMPARE(rig.repository->content().fetchCachedHomeSnapshot(), std::nullopt);
    }

    // The two lists treat null differently: the home list counts it as a failure, the community
    // list as an empty success. Both give an empty list, so the fromFallback column is what
    // separates the cases.
    void browsingListsFallBackToEmptyOnAnyFailure_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<Json>("answer");
        QTest::addColumn<QList<qint64>>("expectedIds");
        QTest::addColumn<bool>("fromFallback");

        const Json two = Json::array({characterJson(1), characterJson(2)});
        // The second item has an id and nothing else. One unreadable item rejects the whole list,
        // so the row expects {} and not {1}.
        const Json badItem = Json::array({characterJson(1), Json{{"id", 2}}});
        QTest::newRow("home list") << u"home"_s << Json{{"data", two}} << QList<qint64>{1, 2} << false;
        QTest::newRow("home list, one bad item") << u"home"_s << Json{{"data", badItem}} << QList<qint64>{} << true;
        QTest::newRow("home list, data null") << u"home"_s << Json{{"data", nullptr}} << QList<qint64>{} << true;
        QTest::newRow("community") << u"community"_s << Json{{"data", two}} << QList<qint64>{1, 2} << false;
        QTest::newRow("community, data null") << u"community"_s << Json{{"data", nullptr}} << QList<qint64>{}
                                              << false;
        QTest::newRow("community, no data") << u"community"_s << Json{{"code", 0}} << QList<qint64>{} << false;
        QTest::newRow("community, data object") << u"community"_s << Json{{"data", Json::object()}}
                                                << QList<qint64>{} << true;
        QTest::newRow("community, item not an object")
            << u"community"_s << Json{{"data", Json::array({characterJson(1), 3})}} << QList<qint64>{} << true;
    }

    // Runs once per data row. QFETCH finds a column by name, and its type must match the one given
    // to addColumn.
    void browsingListsFallBackToEmptyOnAnyFailure()
    {
        QFETCH(QString, list);
        QFETCH(Json, answer);
        QFETCH(QList<qint64>, expectedIds);
        QFETCH(bool, fromFallback);

        FacetRig rig;
        AppRepositoryContent& content = rig.repository->content();
        FetchResult<QList<Character>> result;
        if (list == u"home"_s) {
            rig.service.on("GET", u"/characters"_s, FakeResponse::json(answer));
            result = runTask(content.fetchCharacters());
            // fetchCharacters is called without arguments, so this pins its defaults: page 1, 30
            // items, latest first.
            QCOMPARE(queryWithoutCacheBust(rig.service.lastRequest()), QByteArray("page=1&limit=30&sort=latest"));
        } else {
            rig.service.on("GET", u"/community/characters"_s, FakeResponse::json(answer));
            result = runTask(content.fetchCommunityCharacters({}, 1, {}, u"latest"_s, {}));
        }
        QCOMPARE(ids(result.value), expectedIds);
        QCOMPARE(result.fromFallback, fromFallback);
    }

    void communityQueryIsFormEncodedWithOptionalParameters_data()
    {
        QTest::addColumn<QStringList>("categories");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QByteArray>("expected");

        // Three spaces trim to nothing, so the query parameter is left out. Tags are joined with a
        // comma and then encoded as one value: 甜 and "a b" become "甜,a b", which gives %2C for the
        // comma and + for the space.
        QTest::newRow("blank query, tags only")
            << QStringList{} << 2 << u"   "_s << QStringList{u"甜"_s, u"a b"_s}
            << QByteArray("page=2&limit=10&sort=latest&tags=%E7%94%9C%2Ca+b");
        // Trimming removes the outer spaces while the inner one survives as +. The tilde in "x~y"
        // stays unescaped, and query comes before categories.
        QTest::newRow("query trimmed, categories")
            << QStringList{u"奇幻"_s, u"x~y"_s} << 1 << u"  猫 娘 "_s << QStringList{}
            << QByteArray("page=1&limit=10&sort=latest&query=%E7%8C%AB+%E5%A8%98"
                          "&categories=%E5%A5%87%E5%B9%BB%2Cx~y");
        QTest::newRow("nothing optional") << QStringList{} << 3 << QString() << QStringList{}
                                          << QByteArray("page=3&limit=10&sort=latest");
    }

    void communityQueryIsFormEncodedWithOptionalParameters()
    {
        QFETCH(QStringList, categories);
        QFETCH(int, page);
        QFETCH(QString, query);
        QFETCH(QStringList, tags);
        QFETCH(QByteArray, expected);

        FacetRig rig;
        // An empty array is a valid answer, so the call succeeds and the test turns on the query
        // alone.
        rig.service.on("GET", u"/community/characters"_s, dataAnswer(Json::array()));
        const auto result =
            runTask(rig.repository->content().fetchCommunityCharacters(categories, page, query, u"latest"_s, tags));
        QVERIFY(!result.fromFallback);
        QCOMPARE(queryWithoutCacheBust(rig.service.lastRequest()), expected);
    }

    void communityFiltersAndPosts()
    {
        FacetRig rig;
        AppRepositoryContent& content = rig.repository->content();

        // The second filter is an empty object and still counts, so an item must be an object but
        // needs no particular key.
        const Json filters = Json::array({Json{{"key", "tags"}, {"items", Json::array({"甜"})}}, Json::object()});
        rig.service.on("GET", u"/community/filters"_s, dataAnswer(filters));
        FetchResult<QList<Json>> read = runTask(content.fetchCommunityFilters());
        QVERIFY(!read.fromFallback);
        QCOMPARE(read.value.size(), 2);
        KORVEL_COMPARE_JSON(read.value.first(), filters[0]);

        rig.service.on("GET", u"/community/filters"_s, dataAnswer(nullptr));
        read = runTask(content.fetchCommunityFilters());
        QVERIFY(!read.fromFallback);
        QVERIFY(read.value.isEmpty());

        // The string "tags" is not an object, and it discards the valid object before it as well.
        rig.service.on("GET", u"/community/filters"_s, dataAnswer(Json::array({Json::object(), "tags"})));
        read = runTask(content.fetchCommunityFilters());
        QVERIFY(read.fromFallback);
        QVERIFY(read.value.isEmpty());

        CommunityPost post;
        post.id = 4;
        post.title = u"帖子"_s;
        rig.service.on("GET", u"/community/posts"_s, dataAnswer(Json::array({post.toJson()})));
        const auto posts = runTask(content.fetchCommunityPosts());
        QVERIFY(!posts.fromFallback);
        QCOMPARE(posts.value.size(), 1);
        QCOMPARE(posts.value.first().title, u"帖子"_s);

        // Posts are parsed into a type, so, unlike a filter, an object with just an id is not
        // enough.
        rig.service.on("GET", u"/community/posts"_s, dataAnswer(Json::array({Json{{"id", 4}}})));
        QVERIFY(runTask(content.fetchCommunityPosts()).fromFallback);
    }

    void ownCharactersPassFailuresOn()
    {
        FacetRig rig;
        AppRepositoryContent& content = rig.repository->content();

        rig.service.on("GET", u"/characters/5"_s, dataAnswer(characterJson(5)));
        QCOMPARE(runTask(content.fetchCharacter(5)).id, 5);

        rig.service.on("GET", u"/characters/6"_s, FakeResponse::json(Json{{"message", "角色不存在"}}, 404));
        try {
            runTask(content.fetchCharacter(6));
            // Reached when nothing was thrown. Without it, a call that wrongly succeeded would
            // skip the catch block and the test would pass.
            QFAIL("a refused request must fail");
        } catch (const ApiError& error) {
            QCOMPARE(error.message(), u"角色不存在"_s);
            QCOMPARE(error.statusCode(), std::optional<int>(404));
        }

        rig.service.on("GET", u"/profile/characters"_s, dataAnswer(Json::array({characterJson(9)})));
        QCOMPARE(ids(runTask(content.fetchMyCharacters())), QList<qint64>{9});
        // Null is an error here, unlike in the community lists: an empty result would be
        // indistinguishable from an account that owns no characters.
        rig.service.on("GET", u"/profile/characters"_s, dataAnswer(nullptr));
        QVERIFY_THROWS_EXCEPTION(ApiError, runTask(content.fetchMyCharacters()));
        // The request succeeds but carries a list where an object is expected. Such shape errors
        // surface as the same ApiError as a refusal, so callers need one catch.
        rig.service.on("GET", u"/characters/7"_s, dataAnswer(Json::array()));
        QVERIFY_THROWS_EXCEPTION(ApiError, runTask(content.fetchCharacter(7)));

        rig.service.on("DELETE", u"/profile/characters/9"_s, FakeResponse::empty());
        runTask(content.deleteMyCharacter(9));
        QCOMPARE(rig.service.lastRequest().method, QByteArray("DELETE"));
        rig.service.on("DELETE", u"/profile/characters/9"_s, FakeResponse::json(Json{{"message", "无权删除"}}, 403));
        QVERIFY_THROWS_EXCEPTION(ApiError, runTask(content.deleteMyCharacter(9)));
    }

    void saveMyCharacterPostsTheEditorFieldsInOrder()
    {
        FacetRig rig;
        AppRepositoryContent& content = rig.repository->content();
        // The two routes answer with different ids, so the returned 30 or 12 shows whether the
        // input was posted as a new character or to an existing one.
        rig.service.on("POST", u"/profile/characters"_s, dataAnswer(characterJson(30)));
        rig.service.on("POST", u"/profile/characters/12"_s, dataAnswer(characterJson(12)));

        MyCharacterInput input;
        input.creationMode = u"professional"_s;
        input.name = u" 艾娃 "_s;
        input.categories = {u"奇幻"_s};
        input.category = u"奇幻"_s;
        input.promptMessages = {CharacterPromptMessage{.role = u"user"_s, .content = u"你好"_s}};
        input.aiMaxTokens = 800;

        QCOMPARE(runTask(content.saveMyCharacter(input)).id, 30);
        const Json sent = rig.service.lastRequest().json();
        QStringList keys;
        for (const auto& item : sent.items())
            keys.append(QString::fromStdString(item.key()));
        // The comparison depends on order, and items() walks the object as it is stored, so moving
        // a field in the serialised input fails here even if its value is right.
        QCOMPARE(keys, QStringList({"creation_mode", "name", "subtitle", "description", "opening_text", "age",
                                    "category", "categories", "tags", "display_areas", "community_blur_enabled",
                                    "cover_gradient", "cover_image_url", "ai_temperature", "ai_max_tokens",
                                    "ai_top_p", "ai_stream_enabled", "ai_humanized_reply_enabled",
                                    "real_time_enabled", "ai_max_input_messages", "ai_presence_penalty",
                                    "ai_frequency_penalty", "prompt_messages", "likes", "usage_count"}));
        KORVEL_COMPARE_JSON(sent["name"], Json(" 艾娃 "));
        // An unset age is sent as an explicit null and keeps its key. Temperature and streaming,
        // also unset above, go out with their defaults of 0.8 and true.
        QVERIFY(sent["age"].is_null());
        KORVEL_COMPARE_JSON(sent["ai_temperature"], Json(0.8));
        KORVEL_COMPARE_JSON(sent["prompt_messages"], Json::array({Json{{"role", "user"}, {"content", "你好"}}}));
        KORVEL_COMPARE_JSON(sent["ai_stream_enabled"], Json(true));

        input.age = 19;
        QCOMPARE(runTask(content.saveMyCharacter(input, 12)).id, 12);
        QCOMPARE(rig.service.lastRequest().path, u"/profile/characters/12"_s);
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json()["ai_stream_enabled"], Json(true));
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json()["age"], Json(19));
    }

    void ensureDefaultConversationStoresItOnlyWhenTheCatalogLacksIt()
    {
        FacetRig rig;
        AppRepositoryContent& content = rig.repository->content();
        const Character ava = character(3, u"Ava"_s);

        // The default conversation takes the character's id and name. With an empty catalog it is
        // returned but not stored, as the next check shows.
        QCOMPARE(runTask(content.ensureDefaultChatConversation(ava)),
                 (ChatConversation{.id = 3, .character = ava, .title = u"Ava"_s}));
        QVERIFY(rig.store->readChatConversationCatalog(ava).isEmpty());

        // A catalog that holds 55 but not 3 does get the default written, in front: "3:Ava" then
        // "55:夜谈". The positional initialiser follows the member order id, character, title.
        runTask(rig.store->saveChatConversationCatalog(3, {ChatConversation{55, ava, u"夜谈"_s}}));
        QCOMPARE(runTask(content.ensureDefaultChatConversation(ava)).id, 3);
        QCOMPARE(titles(rig.store->readChatConversationCatalog(ava)), QStringList({"3:Ava", "55:夜谈"}));
        QCOMPARE(titles(content.fetchChatConversationsForCharacter(ava)), QStringList({"3:Ava", "55:夜谈"}));
    }

    void renameKeepsTheOtherConversationsAndTellsTheService()
    {
        FacetRig rig;
        AppRepositoryContent& content = rig.repository->content();
        const Character ava = character(3, u"Ava"_s);
        // Three entries make it visible that a rename replaces one title in place, without
        // dropping or reordering its neighbours.
        runTask(rig.store->saveChatConversationCatalog(
            3, {ChatConversation{3, ava, u"Ava"_s}, ChatConversation{55, ava, u"夜谈"_s},
                ChatConversation{56, ava, u"晨读"_s}}));
        rig.service.on("POST", u"/chats/55/meta"_s, dataAnswer(Json::object()));

        const ChatConversation renamed =
            runTask(content.renameChatConversation(ChatConversation{55, ava, u"夜谈"_s}, u"  星空  "_s));
        // The new title is trimmed before use, so the returned value, the stored entry and the
        // request body agree on "星空".
        QCOMPARE(renamed.title, u"星空"_s);
        QCOMPARE(titles(rig.store->readChatConversationCatalog(ava)), QStringList({"3:Ava", "55:星空", "56:晨读"}));
        KORVEL_COMPARE_JSON(rig.service.lastRequest().json(), Json({{"title", "星空"}}));

        // A refused meta call leaves the local rename in place and does not fail.
        rig.service.on("POST", u"/chats/56/meta"_s, FakeResponse::json(Json{{"message", "no"}}, 500));
        QCOMPARE(runTask(content.renameChatConversation(ChatConversation{56, ava, u"晨读"_s}, u"午后"_s)).title,
                 u"午后"_s);
        QCOMPARE(titles(rig.store->readChatConversationCatalog(ava)), QStringList({"3:Ava", "55:星空", "56:午后"}));
    }
};

// Supplies a main with a core application and no GUI. The .moc include after it is needed because
// the Q_OBJECT class is defined in a source file; without it the meta-object code would be missing
// from the build.
QTEST_GUILESS_MAIN(TestAppRepositoryContent)
#include "test_app_repository_content.moc"
