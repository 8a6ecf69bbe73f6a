/*
 * Drives the chat side of an AppRepository against a scriptable fake service and checks two
 * things: the requests that go out and what is left in the device's store. A test builds its own
 * Fixture, scripts answers by method and path, runs a coroutine to its end with runTask or
 * runTaskError, and then reads the request log and the cached history. Scripting the same method
 * and path again replaces the earlier answer, so the order of those calls within a test matters.
 * The small builders at the top derive a message's id and time from one number, which lets
 * expected histories be written as number ranges.
 */
#include "repositories/app_repository_chat.h"

#include "services/api_client.h"
#include "services/chat_stream_service.h"
#include "services/local_storage_service.h"
#include "support/cloud_history.h"
#include "support/fake_service.h"
#include "support/json_compare.h"
#include "support/memory_key_store.h"
#include "support/store_faults.h"
#include "support/store_sandbox.h"
#include "support/message_lists.h"
#include "support/task_runner.h"
#include "support/test_seed.h"

#include <QRandomGenerator>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Request paths spell this number out as "/chats/12/...", so changing it means changing those
// literals too.
constexpr qint64 kConversation = 12;

// The id and the time are separate arguments, so tests can give several messages one time. The
// text is "text " plus the id, and the suggestion test expects exactly "text a" on the wire.
ChatMessage message(const QString& id, qint64 second, const QString& role = QStringLiteral("user"))
{
    ChatMessage m;
    m.id = id;
    m.characterId = 3;
    m.role = role;
    m.rawContent = QStringLiteral("text ") + id;
    // second is an offset in whole seconds from 1'700'000'000 s after the epoch, which is
    // 2023-11-14T22:13:20Z. It may be negative: -3 lies three seconds before message "0".
    m.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000LL + second * 1'000'000LL, true);
    return m;
}

// The second argument is a count, not a last number: messages(4, 4) holds "4" to "7" and
// messages(-3, 2) holds "-3" and "-2". Times rise with the numbers, so the list is oldest first.
QList<ChatMessage> messages(int first, int count)
{
    QList<ChatMessage> out;
    for (int i = first; i < first + count; ++i)
        out.append(message(QString::number(i), i));
    return out;
}

// Serves both directions: it is the body of a scripted history page and the expected "messages"
// array of an upload.
Json wireList(const QList<ChatMessage>& list)
{
    Json out = Json::array();
    for (const ChatMessage& m : list)
        out.push_back(m.toJson());
    return out;
}

// Name and missing fields are the same for equal arguments, so two characters built alike can be
// compared as whole values.
Character character(qint64 id, bool liked = false, qint64 likes = 0)
{
    Character c;
    c.id = id;
    c.name = QStringLiteral("Ava");
    c.liked = liked;
    c.likes = likes;
    return c;
}

// Stands in for a real wait: it notes the length asked for and finishes at once. It is a free
// function so that its arguments live in the coroutine's own frame; a lambda that was itself the
// coroutine would reach its captures through a closure that may be gone.
QCoro::Task<void> recordPause(QList<std::chrono::milliseconds>* log, std::chrono::milliseconds pause)
{
    log->append(pause);
    co_return;
}

// A signed-in device (account 7, token "tok") talking to the fake service.
struct Fixture {
    // Declaration order matters from here on. Members are built top to bottom and destroyed bottom
    // to top, so the sandbox outlives the storage, the service has its address before the client
    // asks for it, and the repository goes before the three objects it points to.
    StoreSandbox box;
    FakeService service;
    ApiClient client{{ApiRouteDefinition{QStringLiteral("test"), service.baseUrl()}}, newLoopbackHttpClient()};
    // The key store lives in memory, so a fixture shares no keys with another one.
    LocalStorageService storage{OrderedTextMap{},
                                std::make_shared<DataProtection>(std::make_shared<MemoryKeyStore>())};
    ChatStreamService streams{&client};
    AppRepository repository{&client, &storage, &streams};
    // Refers into repository above, so it must stay declared after it. The reference also makes a
    // Fixture impossible to reassign.
    AppRepositoryChat& chat = repository.chat();
    // Lengths of the pauses the chat code asked for, in order. The suggestion tests read them
    // instead of measuring time.
    QList<std::chrono::milliseconds> pauses;

    // With signedIn false, neither a token nor an account is stored, which is the guest case of
    // the tests.
    explicit Fixture(bool signedIn = true)
    {
        client.configureRoutes(false, service.baseUrl());
        // The store is initialized before the token and the account are written to it.
        runTask(storage.initialize());
        if (signedIn) {
            runTask(storage.setAuthToken(QStringLiteral("tok")));
            // The id in "current_user" decides whose history is read and written. Tests change
            // accounts by saving another bundle, with id 9 and token "tok9", and come back by
            // saving this one again.
            runTask(storage.saveAuthBundle(Json{{"current_user", {{"id", 7}}}}, QStringLiteral("tok")));
        }
        // The lambda only starts recordPause and hands its task back. It captures this, so the
        // fixture has to stay where it was built.
        chat.setDelay([this](std::chrono::milliseconds pause) { return recordPause(&pauses, pause); });
    }

    QList<FakeRequest> requestsTo(const char* path) const { return service.requestsTo(QString::fromUtf8(path)); }
};

} // namespace

// Qt Test runs the private slots as test functions. A slot ending in _data fills a table, and the
// slot of the same name without the ending then runs once per row, reading the row with QFETCH.
class TestAppRepositoryChat : public QObject {
    Q_OBJECT
private slots:
    // ---- the streamed reply ----

    // The reply request goes out with the stored token, whatever the client held, and
    // carries what the caller gave; a refusal reaches the caller with its message.
    void streamReplySendsTheStoredTokenAndForwardsTheRequest()
    {
        Fixture f;
        // With the client's own token cleared, the "x-auth-token" header checked below can only
        // come from the storage.
        f.client.setAuthToken(std::nullopt);
        f.service.on("POST", u"/chat/stream"_s,
                     FakeResponse::stream({{QByteArray("你好"), 0}}).withHeader("x-ai-model-name", "m1"));
        const Character ava = character(3);
        ConversationSettings settings = ConversationSettings::defaultsFor(ava, kConversation);
        settings.aiModelId = 9;
        const ChatStreamResponse response =
            runTask(f.chat.streamReply(ava, {}, {message(u"1"_s, 1)}, u"嗨"_s, settings));
        QVERIFY(response.stream);
        QCOMPARE(response.headers.value(u"x-ai-model-name"_s), u"m1"_s);
        // value(0) gives a default request when none was sent, so the header comparison fails with
        // a message where at(0) would stop the run.
        const FakeRequest sent = f.requestsTo("/chat/stream").value(0);
        QCOMPARE(sent.header("x-auth-token"), QByteArray("tok"));
        const Json body = sent.json();
        QVERIFY(body["character_id"] == 3);
        QVERIFY(body["prompt"] == "嗨");
        QVERIFY(body["ai_model_id"] == 9);
        // The one earlier message. The new prompt travels in "prompt" and is not counted among the
        // messages.
        QCOMPARE(body["messages"].size(), std::size_t(1));

        f.service.on("POST", u"/chat/stream"_s, FakeResponse::json({{"message", "积分不足"}}, 402));
        // The refusal is plain JSON on a path that otherwise streams. Its status and its "message"
        // text both have to survive in the ApiError.
        const ApiError error = runTaskError(f.chat.streamReply(ava, {}, {}, u"再来"_s, settings));
        QCOMPARE(error.statusCode(), std::optional<int>(402));
        QCOMPARE(error.message(), u"积分不足"_s);
    }

    // ---- message histories ----

    void historyAnswersLocallyWithoutTokenOrService()
    {
        Fixture guest(false);
        runTask(guest.storage.saveMessages(kConversation, messages(0, 30)));
        // Of "0" to "29" the newest ten are answered, "20" to "29", still oldest first. Without a
        // token the request count below stays at zero.
        QCOMPARE(ids(runTask(guest.chat.fetchChatMessages(kConversation, 10))), ids(messages(20, 10)));
        QCOMPARE(guest.service.requests().size(), 0);

        Fixture offline;
        runTask(offline.storage.saveMessages(kConversation, messages(0, 30)));
        // From here requests fail to connect. The signed-in read must swallow that and answer from
        // the store just as the guest read does.
        offline.service.close();
        QCOMPARE(ids(runTask(offline.chat.fetchChatMessages(kConversation, 10))), ids(messages(20, 10)));
        QCOMPARE(offline.chat.cachedChatMessageCount(kConversation), 30);
        // Asking for more than there is gives what there is: 50 asked, 30 answered.
        QCOMPARE(ids(offline.chat.fetchCachedChatMessages(kConversation, 50)), ids(messages(0, 30)));
    }

    void cloudPageIsMergedBeforeTheLocalAnswer()
    {
        Fixture f;
        runTask(f.storage.saveMessages(kConversation, messages(0, 5)));
        // The page "4" to "7" overlaps the stored "0" to "4" in one message, so the merge leaves 5
        // + 4 - 1 = 8 in the store.
        f.service.on("GET", "/chats/12/messages", FakeResponse::json({{"data", wireList(messages(4, 4))}}));

        const QList<ChatMessage> result = runTask(f.chat.fetchChatMessages(kConversation, 6));
        // The newest six of the eight merged messages. Had the answer been taken before the merge,
        // it would have ended at "4".
        QCOMPARE(ids(result), QStringList({u"2"_s, u"3"_s, u"4"_s, u"5"_s, u"6"_s, u"7"_s}));
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 8);
        const FakeRequest& request = f.service.lastRequest();
        QCOMPARE(request.header("authorization"), QByteArray("Bearer tok"));
        QCOMPARE(request.queryValue(u"limit"_s), u"6"_s);
        // The latest page is asked for without a time; a time is sent when older messages are
        // wanted.
        QVERIFY(!request.hasQueryItem(u"before_created_at"_s));
    }

    // The count asked for is held to 1 to 200 before it goes out as "limit": 0 becomes 1, 80
    // stays, 500 becomes 200.
    void cloudPageLimitIsClamped_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("limit");
        QTest::newRow("zero asks one") << 0 << u"1"_s;
        QTest::newRow("within range") << 80 << u"80"_s;
        QTest::newRow("above the page size") << 500 << u"200"_s;
    }

    void cloudPageLimitIsClamped()
    {
        QFETCH(int, count);
        QFETCH(QString, limit);
        Fixture f;
        // An empty page is enough, since the test looks at nothing but the query.
        f.service.on("GET", "/chats/12/messages", FakeResponse::json({{"data", Json::array()}}));
        runTask(f.chat.fetchChatMessages(kConversation, count));
        QCOMPARE(f.service.lastRequest().queryValue(u"limit"_s), limit);
    }

    void pageOfAnotherAccountIsNotStored()
    {
        Fixture f;
        // Holds the running account change outside the handler, so the test can wait for its end
        // after the fetch has returned.
        std::optional<QCoro::Task<void>> switching;
        // The change is started but not waited for here, so it overlaps the answer to the page.
        // The captures are references to locals that outlive the fetch.
        f.service.on("GET", "/chats/12/messages", [&](const FakeRequest&) {
            // The user signs in as someone else while the page is on its way.
            switching.emplace(f.storage.saveAuthBundle(Json{{"current_user", {{"id", 9}}}}, u"tok9"_s));
            return FakeResponse::json({{"data", wireList(messages(0, 3))}});
        });
        // The page was asked for as account 7. Once the account has changed it belongs to nobody
        // present, so it is neither answered nor stored.
        QVERIFY(runTask(f.chat.fetchChatMessages(kConversation, 10)).isEmpty());
        // The change has to be complete before the store is looked at; the first count is then
        // account 9's and the second, after signing back in, account 7's.
        runTask(std::move(*switching));
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 0);
        runTask(f.storage.saveAuthBundle(Json{{"current_user", {{"id", 7}}}}, u"tok"_s));
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 0);
    }

    void startupSyncAsksEachPositiveIdInTurn()
    {
        Fixture guest(false);
        guest.service.on("GET", "/chats/7/messages", FakeResponse::json({{"data", wireList(messages(0, 2))}}));
        // 0 and -3 are passed over without a request or an entry in the result, which leaves
        // conversation 7 alone. Unlike fetchChatMessages, this sync does ask the service for a
        // guest, without an authorization header.
        const auto histories = runTask(guest.chat.syncStartupConversationMessages({0, -3, 7}));
        QCOMPARE(histories.keys(), QList<qint64>({7}));
        QCOMPARE(ids(histories.value(7)), QStringList({u"0"_s, u"1"_s}));
        QCOMPARE(guest.service.requests().size(), 1);
        QVERIFY(!guest.service.lastRequest().hasHeader("authorization"));
        QCOMPARE(guest.service.lastRequest().queryValue(u"limit"_s), u"80"_s);

        // A failing page still answers from the local history.
        Fixture f;
        // No answer is scripted for conversation 5, so its page fails, and the stored message "0"
        // is what comes back. The failure does not stop conversation 8 from being asked after it.
        runTask(f.storage.saveMessages(5, messages(0, 1)));
        f.service.on("GET", "/chats/8/messages", FakeResponse::json({{"data", wireList(messages(3, 1))}}));
        const auto both = runTask(f.chat.syncStartupConversationMessages({5, 8}));
        QCOMPARE(ids(both.value(5)), QStringList({u"0"_s}));
        QCOMPARE(ids(both.value(8)), QStringList({u"3"_s}));
        // Reading from the cache drops the id 0 in the same way and sends nothing.
        QCOMPARE(f.chat.readCachedConversationMessages({0, 5, 8}).keys(), QList<qint64>({5, 8}));
    }

    void olderMessagesComeLocallyThenFromTheCloud()
    {
        Fixture f;
        runTask(f.storage.saveMessages(kConversation, messages(0, 30)));
        // The id "x" is a filler; such messages are built just to get the time of a given second.
        const MicroDateTime before = message(u"x"_s, 25).createdAt;
        // The time itself is excluded and at most ten messages come back, the ones nearest to it:
        // before 25 that is "15" to "24".
        QCOMPARE(ids(runTask(f.chat.fetchOlderChatMessages(kConversation, before))), ids(messages(15, 10)));
        // As long as the store has something older, the service is not asked at all.
        QCOMPARE(f.service.requests().size(), 0);

        // Nothing older locally: one cloud page of at most 10, merged in.
        f.service.on("GET", "/chats/12/messages", FakeResponse::json({{"data", wireList(messages(-3, 2))}}));
        // The time of the oldest stored message. Nothing local lies before it, which is what sends
        // the read to the service.
        const MicroDateTime first = message(u"x"_s, 0).createdAt;
        QCOMPARE(ids(runTask(f.chat.fetchOlderChatMessages(kConversation, first))), QStringList({u"-3"_s, u"-2"_s}));
        const FakeRequest& request = f.service.lastRequest();
        QCOMPARE(request.queryValue(u"limit"_s), u"10"_s);
        QCOMPARE(request.queryValue(u"before_created_at"_s), first.toIsoString());
        // queryValue gives the decoded text, so the raw query is checked as well: the colons of
        // the time must be escaped as %3A.
        QVERIFY2(request.rawQuery.contains("before_created_at=2023-11-14T22%3A13%3A20.000Z"), request.rawQuery);
        // 30 stored messages plus the two from the page, so older pages are kept on the device.
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 32);

        // The cloud page's failure reaches the caller.
        f.service.on("GET", "/chats/12/messages", FakeResponse::json({{"message", "boom"}}, 500));
        // Ten seconds before the base lies before "-3", the oldest message now stored, so the
        // cloud is asked again and its failure shows.
        const MicroDateTime earliest = message(u"x"_s, -10).createdAt;
        QCOMPARE(runTaskError(f.chat.fetchOlderChatMessages(kConversation, earliest)).message(), u"boom"_s);

        Fixture guest(false);
        // A guest with nothing older on the device gets an empty list, not an error, and no
        // request is made.
        QVERIFY(runTask(guest.chat.fetchOlderChatMessages(kConversation, first)).isEmpty());
        QCOMPARE(guest.service.requests().size(), 0);
    }

    // The whole history before a time: page after page (the service may answer fewer
    // than asked) until an empty one, oldest first, nothing merged into the device.
    void theWholeCloudHistoryIsReadPageByPage_data()
    {
        // The row of 200 traced: 252 to 451, then 53 to 252, then 1 to 53, then "1" alone at its
        // own time, then nothing strictly before it. That makes five requests.
        QTest::addColumn<int>("pageCap");
        QTest::addColumn<int>("pages"); // requests made
        // Each page is asked for at the oldest time seen, that time included; one more
        // page strictly before the oldest message ends the walk.
        QTest::newRow("full pages") << 200 << 5;
        // Pages share one message, so after the first 100 a page adds 99: the lower edges are 352,
        // 253, 154, 55 and 1, which is five pages. The look at the time of "1" and the empty page
        // make seven.
        QTest::newRow("the service caps pages at 100") << 100 << 7;
        // The first page gives 7 messages and later ones 6 new ones: 444 / 6 = 74, so 75 pages
        // reach "1", and the two closing requests make 77.
        QTest::newRow("pages of 7") << 7 << 77;
    }
    void theWholeCloudHistoryIsReadPageByPage()
    {
        QFETCH(int, pageCap);
        QFETCH(int, pages);
        Fixture f;
        // The cloud holds 19 messages newer than the time asked for, "452" to "470". They must not
        // appear in the answer.
        CloudHistory cloud(f.service, kConversation, messages(1, 470), pageCap);
        const MicroDateTime before = message(u"x"_s, 451).createdAt;

        const QList<ChatMessage> history = runTask(f.chat.fetchCloudHistoryBefore(kConversation, before));

        // "451" itself is included, unlike in fetchOlderChatMessages, where the time given is left
        // out.
        QCOMPARE(history, messages(1, 451));
        QCOMPARE(cloud.pagesServed(), pages);
        // The service answers messages strictly before the time in the query. One microsecond is
        // added so that messages at exactly the given time are on the first page.
        const MicroDateTime justAfter =
            MicroDateTime::fromMicrosecondsSinceEpoch(before.microsecondsSinceEpoch() + 1, true);
        QCOMPARE(f.service.requests().first().queryValue(u"before_created_at"_s), justAfter.toIsoString());
        // The walk ends with a request strictly before the oldest message, and its empty answer is
        // the proof that nothing is left.
        QCOMPARE(f.service.lastRequest().queryValue(u"before_created_at"_s), message(u"x"_s, 1).createdAt.toIsoString());
        // The read goes around the store: what it returns is for the caller, and the device's
        // count stays at zero.
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 0);
    }

    // A history that cannot be read whole fails: a failed page, a service that answers
    // the same page whatever is asked, a history over the bound.
    void aHistoryThatCannotBeReadWholeFails()
    {
        // Far later than any message used in this test, so where it is passed the whole cloud
        // history lies before it.
        const MicroDateTime before = message(u"x"_s, 1'000'000).createdAt;
        {
            Fixture f;
            CloudHistory cloud(f.service, kConversation, messages(1, 300));
            // The handler keeps its own copy of the pointer, so the count lives as long as the
            // handler does.
            auto served = std::make_shared<int>(0);
            // Replaces the GET answer that CloudHistory has just set up. The order of the two
            // lines matters.
            f.service.on("GET", "/chats/12/messages", [served](const FakeRequest&) {
                // The second page fails.
                if (++*served > 1)
                    return FakeResponse::json({{"message", "boom"}}, 500);
                return FakeResponse::json({{"data", wireList(messages(101, 200))}});
            });
            // The 200 messages of the first page are thrown away: a part of the history is never
            // passed off as the whole.
            QCOMPARE(runTaskError(f.chat.fetchCloudHistoryBefore(kConversation, before)).message(), u"boom"_s);
        }
        {
            Fixture f;
            // "4" and "5" are newer than the time asked for and do not count. A page strictly
            // before "1" that still is not empty shows that the service ignores the time.
            f.service.on("GET", "/chats/12/messages", FakeResponse::json({{"data", wireList(messages(1, 5))}}));
            const MicroDateTime early = message(u"x"_s, 3).createdAt;
            // Page one gives "1" to "3"; pages two (at "1") and three (before "1") answer
            // the same five again.
            runTaskError(f.chat.fetchCloudHistoryBefore(kConversation, early));
            // Exactly three requests: the read notices that it makes no progress and stops instead
            // of asking forever.
            QCOMPARE(f.service.requests().size(), 3);
        }
        {
            Fixture f;
            CloudHistory cloud(f.service, kConversation, messages(1, 20'001), 200);
            runTaskError(f.chat.fetchCloudHistoryBefore(kConversation, before), 60000);
            // After 100 pages the read holds 200 + 99 * 199 = 19'901 messages. Page 101 brings the
            // last 100, which makes 20'001, and there the read fails.
            QCOMPARE(cloud.pagesServed(), 101);
        }
    }

    // Messages that share one time are read whole wherever a page's edge falls, the
    // first loaded message's time included; each message once.
    void messagesOfOneTimeAreReadWholeAtPageEdges_data()
    {
        QTest::addColumn<int>("pageCap");
        QTest::addColumn<int>("groupFirst"); // the messages groupFirst..groupLast share one time
        QTest::addColumn<int>("groupLast");
        QTest::addColumn<int>("before");     // the time asked before: that of this message
        QTest::newRow("a group across a page's edge") << 100 << 85 << 95 << 600;
        // The first page is "401" to "600" and cuts the group, whose members all have the time of
        // "405". The next page is asked at that time, included, and gives "206" to "405", so "395"
        // to "400" are not lost.
        QTest::newRow("a group across an edge of full pages") << 200 << 395 << 405 << 600;
        // "590" has the same time as the message asked before. A read strictly before that time
        // would leave out both.
        QTest::newRow("the first loaded message's group") << 100 << 590 << 591 << 591;
        // Both messages carry the time asked for, so the history has nothing strictly before it.
        QTest::newRow("one time for the whole history") << 100 << 1 << 2 << 2;
        // 99 messages of one time on pages of 100. The third page, "303" to "402", cuts the group;
        // the next one, at its time, holds all 99 and one older message, "299". That one free
        // place is what lets the walk go on.
        QTest::newRow("a group as long as a page less one") << 100 << 300 << 398 << 600;
    }
    void messagesOfOneTimeAreReadWholeAtPageEdges()
    {
        QFETCH(int, pageCap);
        QFETCH(int, groupFirst);
        QFETCH(int, groupLast);
        QFETCH(int, before);
        Fixture f;
        // Members of the group all take the time of its last number, so the list stays ordered by
        // time while the ids keep their own numbers.
        QList<ChatMessage> all;
        for (int i = 1; i <= before; ++i)
            all.append(message(QStringLiteral("m%1").arg(i), i >= groupFirst && i <= groupLast ? groupLast : i));
        CloudHistory cloud(f.service, kConversation, all, pageCap);

        const QList<ChatMessage> history =
            runTask(f.chat.fetchCloudHistoryBefore(kConversation, message(u"x"_s, before).createdAt));

        // Comparing ids in order catches a lost message, a doubled one and a changed order within
        // a group.
        QCOMPARE(ids(history), ids(all));
    }

    // More messages of one time than the service sends on a page, met by a page's edge:
    // they cannot be read whole, and the read fails rather than answer without some.
    void aGroupLongerThanAPageFails()
    {
        Fixture f;
        // "150" to "300" are 151 messages with one time, on pages of 100. A page asked at that
        // time holds "201" to "300" and no older message, so "150" to "200" can't be reached by
        // any time in the query.
        QList<ChatMessage> all;
        for (int i = 1; i <= 400; ++i)
            all.append(message(QStringLiteral("m%1").arg(i), i >= 150 && i <= 300 ? 300 : i));
        CloudHistory cloud(f.service, kConversation, all, 100);
        const ApiError error = runTaskError(f.chat.fetchCloudHistoryBefore(kConversation, message(u"x"_s, 401).createdAt));
        // The text is checked so that another failure, such as a broken request, does not pass for
        // this one.
        QVERIFY2(error.message().contains(u"share one time"_s), qPrintable(error.message()));
    }

    // A service whose pages overlap (each repeats the newest message of the page before):
    // every message is kept once, in order.
    void aMessageOnTwoPagesIsKeptOnce()
    {
        Fixture f;
        const QList<ChatMessage> all = messages(1, 250);
        f.service.on("GET", "/chats/12/messages", [&all](const FakeRequest& request) {
            const auto before = MicroDateTime::parseIso(request.queryValue(u"before_created_at"_s));
            // Becomes the number of messages strictly before the time asked for. The scan can stop
            // at the first later one because the list is ordered by time.
            qsizetype end = 0;
            while (end < all.size() && all.at(end).createdAt.compareInstant(*before) < 0)
                ++end;
            // One newer message than asked for rides along with a page that has any.
            const qsizetype last = end == 0 ? 0 : std::min<qsizetype>(all.size(), end + 1);
            // At most 60 messages, ending one past the time asked for. The first request, just
            // after "200", gets "142" to "201": "201" is too new and must be dropped. With nothing
            // before the time the page is empty, which lets the walk end.
            return FakeResponse::json({{"data", wireList(all.mid(std::max<qsizetype>(0, last - 60), last - std::max<qsizetype>(0, last - 60)))}});
        });
        const QList<ChatMessage> history = runTask(f.chat.fetchCloudHistoryBefore(kConversation, message(u"x"_s, 200).createdAt));
        QCOMPARE(ids(history), ids(messages(1, 200)));
    }

    // An account change while the history is read page by page ends the read: it fails,
    // and nothing of it lands on the device.
    void anAccountChangeDuringTheReadStopsIt()
    {
        Fixture f;
        const QList<ChatMessage> all = messages(1, 300);
        auto served = std::make_shared<int>(0);
        f.service.on("GET", "/chats/12/messages", [&f, &all, served](const FakeRequest& request) {
            // The account change runs to its end inside the handler, so it is complete before the
            // second page is answered.
            if (++*served == 2)
                runTask(f.storage.saveAuthBundle(Json{{"current_user", {{"id", 9}}}}, u"tok9"_s));
            const auto before = MicroDateTime::parseIso(request.queryValue(u"before_created_at"_s));
            qsizetype end = 0;
            while (end < all.size() && all.at(end).createdAt.compareInstant(*before) < 0)
                ++end;
            // A page holds the last 100 messages before the time, or fewer at the start of the
            // history.
            const qsizetype first = std::max<qsizetype>(0, end - 100);
            return FakeResponse::json({{"data", wireList(all.mid(first, end - first))}});
        });
        const ApiError error = runTaskError(f.chat.fetchCloudHistoryBefore(kConversation, message(u"x"_s, 300).createdAt));
        QVERIFY2(error.message().contains(u"account changed"_s), qPrintable(error.message()));
        // The second page is the last one asked for: no further request goes out once the account
        // differs from the one the read began with.
        QCOMPARE(*served, 2);
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 0);
    }

    // The paged read against the simple way (every message at or before the time, in
    // order), over generated histories with many messages sharing times and services with
    // small pages. A read may fail only where a group of one time fills a page.
    void thePagedReadAgreesWithTheWholeHistory()
    {
        // The seed goes into the failure text together with the round, so a failing history can be
        // generated again.
        const quint32 seed = korvel::testing::comparisonSeed();
        QRandomGenerator random(seed);
        for (int round = 0; round < 40; ++round) {
            Fixture f;
            // The upper bound is excluded: pages hold 2 to 29 messages, and the count below runs
            // from 1 to 199.
            const int pageCap = random.bounded(2, 30);
            const int count = random.bounded(1, 200);
            QList<ChatMessage> all;
            qint64 second = 0;
            int longestGroup = 0;
            int group = 0;
            for (int i = 0; i < count; ++i) {
                // The first message always opens a time; later ones do so one time in three, which
                // gives runs of about three messages on average.
                if (i == 0 || random.bounded(3) == 0) {
                    second += 1;
                    group = 0;
                }
                longestGroup = std::max(longestGroup, ++group);
                all.append(message(QStringLiteral("r%1").arg(i), second));
            }
            CloudHistory cloud(f.service, kConversation, all, pageCap);
            // The time asked before is that of an existing message, often one in the middle of a
            // group, so the included edge is tried as well.
            const int beforeIndex = random.bounded(count);
            const MicroDateTime before = all.at(beforeIndex).createdAt;
            QList<ChatMessage> expected;
            for (const ChatMessage& m : all) {
                // The given time is included here, as fetchCloudHistoryBefore includes it. The two
                // sides would differ by a group otherwise.
                if (m.createdAt.compareInstant(before) <= 0)
                    expected.append(m);
            }
            const QString context = QStringLiteral("seed %1, round %2, page %3, %4 messages, longest group %5")
                                        .arg(seed).arg(round).arg(pageCap).arg(count).arg(longestGroup);
            // A history that is one time's messages alone, more than a page of them, cannot
            // be told from a page of all there is when the service cuts pages short.
            if (expected.first().createdAt == expected.last().createdAt && expected.size() >= pageCap)
                continue;
            // Stays empty when the read fails, which keeps a failure apart from an answer.
            std::optional<QList<ChatMessage>> read;
            QString failure;
            try {
                read = runTask(f.chat.fetchCloudHistoryBefore(kConversation, before));
            } catch (const ApiError& error) {
                failure = error.message();
            }
            if (read) {
                QVERIFY2(ids(*read) == ids(expected), qPrintable(context));
            } else {
                // A group shorter than a page leaves room for an older message, so the walk can
                // always move on. A failure is therefore accepted just when some group reaches the
                // page size.
                QVERIFY2(longestGroup >= pageCap, qPrintable(context + QStringLiteral(": ") + failure));
                // Even then the failure has to be the one about messages sharing a time.
                QVERIFY2(failure.contains(u"share one time"_s), qPrintable(context + QStringLiteral(": ") + failure));
            }
        }
    }

    // A change is made for the account it was asked for: an account change between the
    // device's write and the upload sends nothing with the other account's token; the
    // change waits on the device and goes with its own account's token once that account
    // reads the history again.
    void aChangeAfterAnAccountChangeWaitsForItsAccount()
    {
        Fixture f;
        CloudHistory cloud(f.service, kConversation, {});
        {
            // The device's write waits on the file work while the account changes.
            HeldFileWork held;
            QCoro::Task<void> persisting = f.chat.persistMessages(kConversation, messages(1, 2), false);
            QCoro::Task<void> switching = f.storage.saveAuthBundle(Json{{"current_user", {{"id", 9}}}}, u"tok9"_s);
            // Both tasks must be let go before they are waited for, or the first runTask would
            // wait on work that is held back.
            held.release();
            runTask(std::move(persisting));
            runTask(std::move(switching));
        }
        QCOMPARE(cloud.writes(), 0);
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 0); // not in account 9's history
        // Account 9 reads the same conversation number. The waiting change belongs to account 7,
        // so this read must not send it.
        runTask(f.chat.fetchChatMessages(kConversation, 10));
        QCOMPARE(cloud.writes(), 0);

        runTask(f.storage.saveAuthBundle(Json{{"current_user", {{"id", 7}}}}, u"tok"_s));
        // The device's write did land, in the history of the account it was made for.
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 2);
        // Reading the history as account 7 is what triggers the waiting upload; the single write
        // counted below carries both messages.
        QCOMPARE(ids(runTask(f.chat.fetchChatMessages(kConversation, 10))), ids(messages(1, 2)));
        QCOMPARE(cloud.writes(), 1);
        QCOMPARE(ids(cloud.messages()), ids(messages(1, 2)));
        // Looks through the whole log, including the reads made as account 9, and checks the token
        // on the uploads among them.
        for (const FakeRequest& request : f.requestsTo("/chats/12/messages")) {
            if (request.method == "POST")
                QCOMPARE(request.header("authorization"), QByteArray("Bearer tok"));
        }
    }

    // An upload the service did not answer (a broken connection, a busy service) is kept on
    // the device and sent before the history is read again, joined with later changes; a
    // page of the service is not merged while it waits, so what a replace removed does
    // not come back. A refusal is not sent again.
    void anUnansweredUploadIsSentBeforeTheNextRead()
    {
        Fixture f;
        CloudHistory cloud(f.service, kConversation, messages(1, 4));
        const QString path = u"/chats/12/messages"_s;
        // The service is busy for uploads; its history reads as before.
        f.service.on("POST", path, FakeResponse::json({{"message", "busy"}}, 503));
        // A replace that keeps "1" and "2" only, then a new message, both unanswered.
        runTask(f.chat.persistMessages(kConversation, messages(1, 2), true));
        runTask(f.chat.persistMessages(kConversation, messages(5, 1), false));
        QCOMPARE(ids(cloud.messages()), ids(messages(1, 4)));
        // The read tries the waiting upload first and gets 503 again, so it answers from the
        // store. Merging the cloud's page at this point would bring "3" and "4" back.
        QCOMPARE(ids(runTask(f.chat.fetchChatMessages(kConversation, 10))), QStringList({u"1"_s, u"2"_s, u"5"_s}));
        QCOMPARE(cloud.pagesServed(), 0);

        // The service answers again: the joined change goes first, then the page is read.
        CloudHistory answering(f.service, kConversation, messages(1, 4));
        QCOMPARE(ids(runTask(f.chat.fetchChatMessages(kConversation, 10))), QStringList({u"1"_s, u"2"_s, u"5"_s}));
        // The replace and the later addition arrive as one replace with "1", "2" and "5". Two
        // separate uploads would be counted as two writes.
        QCOMPARE(answering.replaces(), 1);
        QCOMPARE(ids(answering.messages()), QStringList({u"1"_s, u"2"_s, u"5"_s}));
        QCOMPARE(answering.pagesServed(), 1);
        runTask(f.chat.fetchChatMessages(kConversation, 10));
        // Still the one write from before: a change that was accepted is not sent a second time.
        QCOMPARE(answering.writes(), 1);

        // A refusal is final.
        f.service.on("POST", path, FakeResponse::json({{"message", "bad"}}, 422));
        runTask(f.chat.persistMessages(kConversation, messages(6, 1), false));
        // Starts with "1", "2" and "5", without the refused "6", so a repeated upload would show
        // up as a write.
        CloudHistory after(f.service, kConversation, answering.messages());
        runTask(f.chat.fetchChatMessages(kConversation, 10));
        QCOMPARE(after.writes(), 0);
        // The page is read again, so the refused change no longer holds the merge back.
        QCOMPARE(after.pagesServed(), 1);
    }

    void persistWritesLocallyThenMirrors()
    {
        Fixture f;
        f.service.on("POST", "/chats/12/messages", FakeResponse::json({{"data", nullptr}}));
        runTask(f.storage.saveMessages(kConversation, messages(0, 3)));

        runTask(f.chat.persistMessages(kConversation, messages(3, 1), false));
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 4);
        // The upload carries the added message alone, not the four now stored, and "replace" tells
        // the service to keep the rest.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(),
                            (Json{{"replace", false}, {"messages", wireList(messages(3, 1))}}));

        f.service.close();
        // With the service gone the call still ends normally, and the replace has dropped "0" to
        // "3" from the device.
        runTask(f.chat.persistMessages(kConversation, messages(9, 2), true));
        QCOMPARE(ids(f.chat.fetchCachedChatMessages(kConversation, 10)), QStringList({u"9"_s, u"10"_s}));
    }

    void deletingAConversationClearsLocalFirst()
    {
        Fixture f;
        const Character ava = character(3);
        ConversationSettings settings = ConversationSettings::defaultsFor(ava, kConversation);
        // A marker value: it tells stored settings from the defaults in the checks below.
        settings.backgroundColor = u"#112233"_s;
        runTask(f.storage.saveMessages(kConversation, messages(0, 3)));
        runTask(f.storage.saveConversationSettings(settings));

        // Clearing the history keeps the settings and sends the keep flags.
        f.service.on("POST", "/chats/12/messages", FakeResponse::json({{"data", nullptr}}));
        runTask(f.chat.clearConversationHistory(kConversation));
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 0);
        QCOMPARE(f.chat.fetchLocalConversationSettings(ava, kConversation).backgroundColor, u"#112233"_s);
        // The two extra flags set clearing apart from deleting; the delete request further down is
        // compared without them.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"replace", true},
                                                                  {"messages", Json::array()},
                                                                  {"preserve_conversation", true},
                                                                  {"keep_memories", true}}));

        // Deleting: POST, then DELETE of the settings; a failed POST sends no DELETE.
        runTask(f.storage.saveMessages(kConversation, messages(0, 3)));
        // Empties the request log, so the counts that follow cover the delete alone.
        f.service.clearLog();
        f.service.on("POST", "/chats/12/messages", FakeResponse::json({{"message", "no"}}, 500));
        runTask(f.chat.deleteConversationMessages(kConversation));
        // The 500 does not bring the messages back and does not reach the caller: the device is
        // cleared whatever the service says.
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 0);
        QCOMPARE(f.chat.fetchLocalConversationSettings(ava, kConversation).backgroundColor, QString());
        // The POST alone. The settings are gone on the device, but the service is not asked to
        // drop them after it refused the first step.
        QCOMPARE(f.service.requests().size(), 1);
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"replace", true}, {"messages", Json::array()}}));

        f.service.clearLog();
        f.service.on("POST", "/chats/12/messages", FakeResponse::json({{"data", nullptr}}));
        f.service.on("DELETE", "/chats/12/settings", FakeResponse::empty());
        // The conversation is already empty on the device, yet both requests go out, so a delete
        // that failed before can be repeated.
        runTask(f.chat.deleteConversationMessages(kConversation));
        QCOMPARE(f.service.requests().size(), 2);
        QCOMPARE(f.service.lastRequest().method, QByteArray("DELETE"));

        f.service.close();
        runTask(f.storage.saveMessages(kConversation, messages(0, 3)));
        runTask(f.chat.deleteConversationMessages(kConversation));
        QCOMPARE(f.chat.cachedChatMessageCount(kConversation), 0);
    }

    void readMarkIsSentOnlyForARealMessageId()
    {
        Fixture f;
        f.service.on("POST", "/chats/12/read", FakeResponse::json({{"data", nullptr}}));
        // An id of blanks counts as none, so nothing is sent and the call still succeeds.
        runTask(f.chat.markChatConversationRead(kConversation, u"   "_s));
        QCOMPARE(f.service.requests().size(), 0);
        runTask(f.chat.markChatConversationRead(kConversation, u" m1 "_s));
        // Trimming serves the check for blanks alone; the id goes out as it was given, spaces
        // included.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"last_read_message_id", " m1 "}}));

        f.service.on("POST", "/chats/12/read", FakeResponse::json({{"message", "gone"}}, 404));
        // Here a refusal reaches the caller, unlike the history uploads and
        // saveChatConversationMeta.
        QCOMPARE(runTaskError(f.chat.markChatConversationRead(kConversation, u"m1"_s)).statusCode(), 404);
    }

    // ---- conversation settings and meta ----

    void settingsAreStoredThenSent()
    {
        Fixture f;
        f.service.on("POST", "/chats/12/settings", FakeResponse::json({{"data", nullptr}}));
        f.service.on("DELETE", "/chats/12/settings", FakeResponse::empty());
        const Character ava = character(3);
        ConversationSettings settings = ConversationSettings::defaultsFor(ava, kConversation);
        // Default parameters with no model chosen mean there is nothing of the user's to keep on
        // the service, so saving sends a DELETE. Choosing a model below turns the same call into a
        // POST, though the default parameters stay on.
        settings.useDefaultModelParameters = true;
        settings.backgroundMode = u"color"_s;
        settings.backgroundColor = u"#112233"_s;

        runTask(f.chat.saveConversationSettings(settings));
        QCOMPARE(f.service.lastRequest().method, QByteArray("DELETE"));
        // The colour is kept on the device alone: neither the DELETE nor the body of the POST
        // below carries it.
        QCOMPARE(f.chat.fetchLocalConversationSettings(ava, kConversation).backgroundColor, u"#112233"_s);

        settings.aiModelId = 4;
        settings.maxTokens = 2048;
        runTask(f.chat.saveConversationSettings(settings));
        QCOMPARE(f.service.lastRequest().method, QByteArray("POST"));
        // Values the test did not set are read from settings, so the check holds when the defaults
        // change.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"ai_model_id", 4},
                                                                  {"use_default_model_parameters", true},
                                                                  {"max_input_messages", settings.maxInputMessages},
                                                                  {"temperature", settings.temperature},
                                                                  {"max_tokens", 2048},
                                                                  {"top_p", settings.topP},
                                                                  {"presence_penalty", settings.presencePenalty},
                                                                  {"frequency_penalty", settings.frequencyPenalty},
                                                                  {"humanized_reply_enabled", false}}));

        // Own parameters without a model send the model as null.
        settings = ConversationSettings::defaultsFor(ava, kConversation);
        settings.useDefaultModelParameters = false;
        runTask(f.chat.saveConversationSettings(settings));
        QVERIFY(f.service.lastRequest().json()["ai_model_id"].is_null());

        f.service.close();
        settings.temperature = 0.3;
        // The local write does not depend on the service: 0.3 is readable afterwards, and the call
        // ends without an error.
        runTask(f.chat.saveConversationSettings(settings));
        QCOMPARE(f.chat.fetchLocalConversationSettings(ava, kConversation).temperature, 0.3);
    }

    void conversationMetaSendsOnlyWhatIsGiven()
    {
        Fixture f;
        f.service.on("POST", "/chats/12/meta", FakeResponse::json({{"data", nullptr}}));
        runTask(f.chat.saveChatConversationMeta(kConversation));
        // With neither a pin nor a title the body is an empty object, but the request is still
        // made.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), Json::object());
        runTask(f.chat.saveChatConversationMeta(kConversation, false, u"  Night walk "_s));
        // false is a value that was given, so it is sent and not taken for an absent one. The
        // title is trimmed, unlike message ids and memory texts.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"title", "Night walk"}, {"is_pinned", false}}));

        f.service.on("POST", "/chats/12/meta", FakeResponse::json({{"message", "no"}}, 500));
        // The refusal is swallowed: runTask would fail the test if it came through.
        runTask(f.chat.saveChatConversationMeta(kConversation, true));
    }

    // ---- memories ----

    void memoriesAreListedSavedAndDeleted()
    {
        Fixture f;
        // The one record that the list, create and update answers below all share.
        const Json memory{{"id", 5}, {"character_id", 3}, {"type", "preference"}, {"content", "tea"}, {"importance", 2}};
        f.service.on("GET", "/chat/memories",
                     FakeResponse::json({{"data", Json::array({memory})}, {"pagination", {{"page", 2}}}}));
        ChatMemoryPage page = runTask(f.chat.fetchChatMemories(3, 2));
        QCOMPARE(page.data.size(), 1);
        QCOMPARE(page.data.first().content, u"tea"_s);
        KORVEL_COMPARE_JSON(page.pagination, (Json{{"page", 2}}));
        QCOMPARE(f.service.lastRequest().queryValue(u"character_id"_s), u"3"_s);
        QCOMPARE(f.service.lastRequest().queryValue(u"page"_s), u"2"_s);
        // The page size is fixed by the repository; callers choose the page alone.
        QCOMPARE(f.service.lastRequest().queryValue(u"page_size"_s), u"10"_s);

        f.service.on("GET", "/chat/memories", FakeResponse::json({{"data", Json::array({memory})}}));
        // An answer without "pagination" is accepted and read as an empty object. One of the wrong
        // kind, the array below, fails the call.
        KORVEL_COMPARE_JSON(runTask(f.chat.fetchChatMemories(3, 1)).pagination, Json::object());
        f.service.on("GET", "/chat/memories",
                     FakeResponse::json({{"data", Json::array({memory})}, {"pagination", Json::array()}}));
        runTaskError(f.chat.fetchChatMemories(3, 1));
        // One item that is not an object fails the whole page; the good one next to it is not
        // returned alone.
        f.service.on("GET", "/chat/memories", FakeResponse::json({{"data", Json::array({memory, 1})}}));
        runTaskError(f.chat.fetchChatMemories(3, 1));

        f.service.on("POST", "/chat/memories", FakeResponse::json({{"data", memory}}));
        f.service.on("POST", "/chat/memories/5", FakeResponse::json({{"data", memory}}));
        // No memory id is given, so the POST goes to the collection. The second save passes 5 and
        // goes to "/chat/memories/5", which makes it an update.
        const ChatMemory saved =
            runTask(f.chat.saveChatMemory(3, u" tea "_s, std::nullopt, 2, true, u"m1"_s, u"preference"_s));
        QCOMPARE(saved.id, 5);
        QCOMPARE(f.service.lastRequest().path, u"/chat/memories"_s);
        // The content keeps its spaces: the text is sent as the user wrote it.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"character_id", 3},
                                                                  {"type", "preference"},
                                                                  {"content", " tea "},
                                                                  {"importance", 2},
                                                                  {"source_message_id", "m1"},
                                                                  {"is_active", true}}));
        runTask(f.chat.saveChatMemory(3, u"tea"_s, 5, 2, false, u""_s, u"fact"_s));
        QCOMPARE(f.service.lastRequest().path, u"/chat/memories/5"_s);

        // An array where the saved memory should be is a failure, even though the status says
        // success.
        f.service.on("POST", "/chat/memories/5", FakeResponse::json({{"data", Json::array()}}));
        runTaskError(f.chat.saveChatMemory(3, u"tea"_s, 5, 2, false, u""_s, u"fact"_s));

        f.service.on("DELETE", "/chat/memories/5", FakeResponse::empty());
        runTask(f.chat.deleteChatMemory(5));
        QCOMPARE(f.service.lastRequest().method, QByteArray("DELETE"));
        // No answer is set for memory 6. The fake service replies 404, and the call passes it on.
        QVERIFY(runTaskError(f.chat.deleteChatMemory(6)).statusCode() == 404);
    }

    void memoryAnalysisSendsTheConversation()
    {
        Fixture f;
        ChatMessage quoted = message(u"b"_s, 2, u"assistant"_s);
        // The quote is what makes aiContent() and content() differ for this message.
        quoted.quote = ChatMessageQuote{u"a"_s, u"earlier"_s, u"earl"_s, true};
        const QList<ChatMessage> history{message(u"a"_s, 1), quoted};
        const Json conversation = Json::array({Json{{"role", "user"}, {"content", history[0].aiContent()}},
                                               Json{{"role", "assistant"}, {"content", quoted.aiContent()}}});
        // Guards the test itself: if the two texts were equal, the checks below could not tell
        // which of them was sent.
        QVERIFY(quoted.aiContent() != quoted.content());

        f.service.on("POST", "/chat/memories/extract", FakeResponse::json({{"data", nullptr}}));
        runTask(f.chat.extractMemories(character(3), history, u"b"_s));
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(),
                            (Json{{"character_id", 3}, {"source_message_id", "b"}, {"messages", conversation}}));

        f.service.on("POST", "/chat/memories/suggest",
                     FakeResponse::json({{"data", {{"content", "likes tea"}, {"importance", 1}}}}));
        const auto draft = runTask(f.chat.suggestMemoryForMessage(character(3), history, quoted));
        QVERIFY(draft);
        QCOMPARE(draft->content, u"likes tea"_s);
        // The message in question goes out twice in two forms: its plain content() as
        // "source_content", and its aiContent() within the conversation.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"character_id", 3},
                                                                  {"source_message_id", "b"},
                                                                  {"source_content", quoted.content()},
                                                                  {"messages", conversation}}));

        // A successful answer without an object means that there is nothing to suggest: the result
        // is empty, and no error is raised. The 503 below does raise one.
        for (const Json& data : {Json(nullptr), Json::array(), Json("text")}) {
            f.service.on("POST", "/chat/memories/suggest", FakeResponse::json({{"data", data}}));
            QVERIFY(!runTask(f.chat.suggestMemoryForMessage(character(3), history, quoted)));
        }
        f.service.on("POST", "/chat/memories/suggest", FakeResponse::json({{"message", "busy"}}, 503));
        QCOMPARE(runTaskError(f.chat.suggestMemoryForMessage(character(3), history, quoted)).message(), u"busy"_s);
    }

    void memoryAndSuggestionCallsWaitLonger()
    {
        // Deadlines shrunk a hundredfold: 120 ms by default, 450 ms and 600 ms for the
        // slow calls. Every answer arrives after 300 ms.
        Fixture f;
        f.client.setTimeoutScale(0.01);
        const Json memory{{"id", 5}, {"content", "tea"}};
        // 300 ms lies between the shrunken default of 120 ms and the shorter slow deadline of 450
        // ms, so a call given the wrong deadline fails here.
        const auto slow = [](const Json& body) { return FakeResponse::json(body).withHeadDelay(300); };
        f.service.on("GET", "/chat/memories", slow({{"data", Json::array({memory})}}));
        f.service.on("POST", "/chat/memories", slow({{"data", memory}}));
        f.service.on("DELETE", "/chat/memories/5", slow({{"data", nullptr}}));
        f.service.on("POST", "/chat/memories/extract", slow({{"data", nullptr}}));
        f.service.on("POST", "/chat/memories/suggest", slow({{"data", memory}}));
        f.service.on("POST", "/chat/suggestions", slow({{"data", {"hi"}}}));
        f.service.on("POST", "/chats/12/read", slow({{"data", nullptr}}));

        QCOMPARE(runTask(f.chat.fetchChatMemories(3, 1)).data.size(), 1);
        QCOMPARE(runTask(f.chat.saveChatMemory(3, u"tea"_s, std::nullopt, 3, true, u""_s, u"fact"_s)).id, 5);
        runTask(f.chat.deleteChatMemory(5));
        runTask(f.chat.extractMemories(character(3), {}, u"m"_s));
        QVERIFY(runTask(f.chat.suggestMemoryForMessage(character(3), {}, message(u"m"_s, 1))));
        QCOMPARE(runTask(f.chat.buildPromptSuggestions(character(3), u""_s, {})).data, QStringList({u"hi"_s}));
        // An ordinary call gives up first.
        QCOMPARE(runTaskError(f.chat.markChatConversationRead(kConversation, u"m"_s)).message(),
                 u"Request timeout: the service did not answer in time"_s);
    }

    void closingTheRepositoryMidRequestFailsTheWait()
    {
        Fixture f;
        f.service.on("GET", "/chats/12/messages",
                     FakeResponse::json({{"data", wireList(messages(0, 2))}}).withHeadDelay(100));
        // A second repository on the fixture's client, storage and streams, so it can be destroyed
        // while those stay alive.
        auto repository = std::make_unique<AppRepository>(&f.client, &f.storage, &f.streams);
        auto task = repository->chat().fetchChatMessages(kConversation, 10);
        // The answer is held back for 100 ms, so the fetch is still waiting when its repository
        // goes. The task must then end with an error and not wait forever.
        repository.reset();
        QCOMPARE(runTaskError(std::move(task)).message(), u"the repository was closed"_s);
        // The answer came after the repository went: nothing of it reached the store.
        QCOMPARE(f.requestsTo("/chats/12/messages").size(), 1);
        // Read through the storage, which outlives the repository, to see that no late write took
        // place.
        QVERIFY(f.storage.readMessages(kConversation).isEmpty());
    }

    // ---- suggestions ----

    void suggestionsRetryOnce_data()
    {
        // Each attempt: {"status": code, "body": answer}; "expected" is the result,
        // or {"error": text} when the failure must reach the caller.
        QTest::addColumn<Json>("attempts");
        QTest::addColumn<Json>("expected");
        QTest::addColumn<int>("requests");
        // Builds an attempt that succeeds with the given body; fail below builds one with an error
        // status and a message.
        const auto ok = [](const Json& body) { return Json{{"status", 200}, {"body", body}}; };
        const auto fail = [](int status, const char* text) {
            return Json{{"status", status}, {"body", {{"message", text}}}};
        };
        // An empty list is a reason to try again, so the second answer is the one returned, with
        // its meta.
        QTest::newRow("empty, then suggestions")
            << Json::array({ok({{"data", Json::array()}}), ok({{"data", {"hi"}}, {"meta", {{"n", 1}}}})})
            << Json{{"data", {"hi"}}, {"meta", {{"n", 1}}}} << 2;
        // After the second attempt an empty list is accepted. The meta is that of the last answer,
        // n = 2, not of the first.
        QTest::newRow("two empty lists keep the second meta")
            << Json::array({ok({{"data", Json::array()}, {"meta", {{"n", 1}}}}),
                            ok({{"data", Json::array()}, {"meta", {{"n", 2}}}})})
            << Json{{"data", Json::array()}, {"meta", {{"n", 2}}}} << 2;
        // A meta that is not an object is read as an empty one. It does not fail the attempt, so
        // one request is enough.
        QTest::newRow("first answer used at once")
            << Json::array({ok({{"data", {"a", "b"}}, {"meta", Json::array()}})})
            << Json{{"data", {"a", "b"}}, {"meta", Json::object()}} << 1;
        // The 1 spoils the whole first list: "a" is not kept, and the second attempt supplies the
        // result.
        QTest::newRow("a non-text item fails the attempt")
            << Json::array({ok({{"data", {"a", 1}}}), ok({{"data", {"c"}}})})
            << Json{{"data", {"c"}}, {"meta", Json::object()}} << 2;
        // Ordinary failures end in empty lists and stay hidden from the caller; the three rows
        // that follow are the exception.
        QTest::newRow("two failures give empty lists")
            << Json::array({fail(500, "boom"), fail(500, "boom")})
            << Json{{"data", Json::array()}, {"meta", Json::object()}} << 2;
        // A lack of points is final: it is not tried again, and it reaches the caller. Here the
        // text alone tells, since the status is 400.
        QTest::newRow("no points in the text") << Json::array({fail(400, "积分不足")})
                                               << Json{{"error", "积分不足"}} << 1;
        // The number in the message is enough, although the status is 500.
        QTest::newRow("402 in the text") << Json::array({fail(500, "error 402")})
                                         << Json{{"error", "error 402"}} << 1;
        // The text holds neither mark of the two rows above, yet the 402 reaches the caller. The
        // rule also holds on the second attempt, after an empty first one.
        QTest::newRow("no points in the second attempt")
            << Json::array({ok({{"data", Json::array()}}), fail(402, "payment required")})
            << Json{{"error", "payment required"}} << 2;
    }

    void suggestionsRetryOnce()
    {
        QFETCH(Json, attempts);
        QFETCH(Json, expected);
        QFETCH(int, requests);
        Fixture f;
        int served = 0;
        f.service.on("POST", "/chat/suggestions", [&](const FakeRequest&) {
            // Past the end of the list the last attempt is repeated, so one request too many shows
            // up in the count below instead of reading out of range.
            const Json& attempt = attempts[std::min<size_t>(served++, attempts.size() - 1)];
            return FakeResponse::json(attempt["body"], attempt["status"].get<int>());
        });
        auto task = f.chat.buildPromptSuggestions(character(3), u"dra"_s, {message(u"a"_s, 1)});
        if (expected.contains("error")) {
            // The text must arrive unchanged, as the service sent it.
            QCOMPARE(runTaskError(std::move(task)).message(), fromStd(expected["error"].get<std::string>()));
        } else {
            const PromptSuggestions result = runTask(std::move(task));
            KORVEL_COMPARE_JSON(result.data, expected["data"]);
            KORVEL_COMPARE_JSON(result.meta, expected["meta"]);
        }
        QCOMPARE(served, requests);
        // One pause of 500 ms lies between two attempts and none after the last: one request gives
        // an empty list, two give a single entry.
        QCOMPARE(f.pauses, QList<std::chrono::milliseconds>(requests - 1, 500ms));
        // Looks at the last request, so in rows with two attempts it is the repeat that must still
        // carry the full body.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(),
                            (Json{{"character_id", 3},
                                  {"draft", "dra"},
                                  {"messages", Json::array({Json{{"role", "user"}, {"content", "text a"}}})}}));
    }

    void suggestionsSurviveAnUnreachableService()
    {
        Fixture f;
        f.service.close();
        const PromptSuggestions result =
            runTask(f.chat.buildPromptSuggestions(character(3), u""_s, {}));
        QVERIFY(result.data.isEmpty());
        // A broken connection counts as a failed attempt like an error status: one pause, a second
        // try, then empty lists.
        QCOMPARE(f.pauses.size(), 1);
    }

    // ---- notifications, comments and likes ----

    void notificationsFallBackToAnEmptyMarkedList()
    {
        Fixture f;
        const Json item{{"id", 1}, {"title", "t"}, {"body", "b"}, {"created_at", "now"}, {"type", "points"}};
        f.service.on("GET", "/notifications", FakeResponse::json({{"data", Json::array({item})}}));
        const auto answered = runTask(f.chat.fetchNotifications());
        QVERIFY(!answered.fromFallback);
        QCOMPARE(answered.value.size(), 1);

        // The second item has an id and nothing else. It makes the whole list unusable, so the
        // good first item is dropped as well.
        f.service.on("GET", "/notifications", FakeResponse::json({{"data", Json::array({item, {{"id", 2}}})}}));
        const auto bad = runTask(f.chat.fetchNotifications());
        // The mark is what lets a caller tell a failed read from an account that has no
        // notifications.
        QVERIFY(bad.fromFallback);
        QVERIFY(bad.value.isEmpty());

        f.service.close();
        QVERIFY(runTask(f.chat.fetchNotifications()).fromFallback);
    }

    void commentsAndLikesComeFromTheService()
    {
        Fixture f;
        Character ava = character(3, false, 0);
        // The state the service claims after the change. It differs from ava, so the comparisons
        // show that the answer is returned and not a locally altered copy.
        Character answered = ava;
        answered.liked = true;
        answered.likes = 1;
        answered.commentCount = 1;
        answered.comments = {CharacterComment{8, 7, u"me"_s, u"nice"_s, u"now"_s, true}};
        f.service.on("POST", "/characters/3/like", FakeResponse::json({{"data", answered.toJson()}}));
        f.service.on("POST", "/characters/3/comments", FakeResponse::json({{"data", answered.toJson()}}));
        f.service.on("DELETE", "/characters/3/comments/8", FakeResponse::json({{"data", ava.toJson()}}));

        QCOMPARE(runTask(f.chat.toggleCharacterLike(ava)), answered);
        // The request names the state wanted, the opposite of what the character passed in has:
        // ava is not liked, so true is sent, and answered is liked, so false is sent.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"liked", true}}));
        runTask(f.chat.toggleCharacterLike(answered));
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"liked", false}}));

        QCOMPARE(runTask(f.chat.addCharacterComment(ava, u" nice "_s)), answered);
        // The comment keeps its outer spaces on the wire.
        KORVEL_COMPARE_JSON(f.service.lastRequest().json(), (Json{{"content", " nice "}}));
        QCOMPARE(runTask(f.chat.deleteCharacterComment(answered, answered.comments.first())), ava);

        // Failures reach the caller: no locally invented comment or like.
        f.service.on("DELETE", "/characters/3/comments/8", FakeResponse::json({{"data", nullptr}}));
        runTaskError(f.chat.deleteCharacterComment(answered, answered.comments.first()));
        f.service.close();
        runTaskError(f.chat.toggleCharacterLike(ava));
        runTaskError(f.chat.addCharacterComment(ava, u"hi"_s));
    }
};

// Runs the tests on a QCoreApplication without a GUI, which still provides the event loop. The moc
// include after it is needed because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(TestAppRepositoryChat)
#include "test_app_repository_chat.moc"
