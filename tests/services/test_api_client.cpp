/*
 * Drives an API client over loopback HTTP against a local fake service and checks both what the
 * client sends and what it makes of the answers. A test scripts a route with `on`, starts a client
 * call, and lets `runTask` or `runTaskError` wait for the coroutine's value or its `ApiError`; the
 * request the service recorded is then inspected. Routes have to be configured and the answer
 * registered before the call starts. Timing tests shrink the client's limits with a scale factor
 * and pick server delays on either side of them.
 */
#include "services/api_client.h"
#include "support/fake_service.h"
#include "support/json_compare.h"
#include "support/task_runner.h"

#include <QDateTime>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;

// Declared before the first QFETCH that uses them.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(korvel::testing::FakeResponse)
using namespace std::chrono_literals;

namespace {

// A client on one route: the fake service, without failover.
struct Fixture {
    // Must stay above `client`: members are initialised in declaration order and the client's
    // initialiser reads `service.baseUrl()`. Destruction runs in reverse, so the client is gone
    // before the service it talks to.
    FakeService service;
    ApiClient client{{ApiRouteDefinition{QStringLiteral("test"), service.baseUrl()}}, newLoopbackHttpClient()};

    Fixture() { client.configureRoutes(false, service.baseUrl()); }
};

// Pulls from the stream until `next` yields an empty optional, which marks the end. Unlike
// `readAll`, it keeps the chunk boundaries, so a test can look at each delivered piece. A stream
// error leaves through `runTask` as an exception.
QStringList collectChunks(const std::shared_ptr<TextChunkStream>& stream)
{
    QStringList chunks;
    // The condition tests the optional, not its text, so an empty chunk would not end the loop.
    while (const auto chunk = runTask(stream->next()))
        chunks.append(*chunk);
    return chunks;
}

} // namespace

// Qt Test runs the private slots. A slot ending in `_data` fills a table, and the slot of the same
// name without that suffix runs once per row. The class holds no fields and each test builds its
// own service, so request and connection counts start from zero for every row.
class TestApiClient : public QObject {
    Q_OBJECT
private slots:
    // The boolean columns state what the recorded request must show for each kind of call.
    // `tokenPair` covers two headers that are sent or left out together.
    void headersPerRequestKind_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<bool>("jsonBody");
        QTest::addColumn<bool>("noCache");
        QTest::addColumn<bool>("tokenPair");
        QTest::addColumn<bool>("cacheBust");
        // The surrounding blanks are deliberate: the headers must carry the trimmed `tok-1`.
        const std::optional<QString> token = QStringLiteral("  tok-1 ");
        QTest::newRow("get") << "get" << token << false << true << true << true;
        QTest::newRow("post") << "post" << token << true << false << true << false;
        QTest::newRow("delete") << "delete" << token << false << false << true << false;
        QTest::newRow("upload") << "upload" << token << false << false << true << false;
        QTest::newRow("stream") << "stream" << token << true << false << true << false;
        // Three blanks trim to nothing, so a blank token has to behave like no token at all and
        // neither token header may appear.
        QTest::newRow("get, blank token") << "get" << std::optional<QString>(u"   "_qs) << false << true << false << true;
        QTest::newRow("post, no token") << "post" << std::optional<QString>() << true << false << false << false;
    }
    // Every route is registered for every row, although a row calls just one of them. This keeps
    // the setup independent of `kind`.
    void headersPerRequestKind()
    {
        QFETCH(QString, kind);
        QFETCH(std::optional<QString>, token);
        QFETCH(bool, jsonBody);
        QFETCH(bool, noCache);
        QFETCH(bool, tokenPair);
        QFETCH(bool, cacheBust);

        Fixture f;
        const auto ok = FakeResponse::json({{"data", 1}});
        f.service.on("GET", "/thing", ok);
        f.service.on("POST", "/thing", ok);
        f.service.on("DELETE", "/thing", ok);
        f.service.on("POST", "/uploads/images", ok);
        f.service.on("POST", "/chat/stream", FakeResponse::stream({{"hi", 0}}));
        f.client.setAuthToken(token);

        // In the final branch the inner `runTask` waits for the response head and the outer one
        // drains the text, so the exchange is complete before the request is examined.
        if (kind == u"get")
            runTask(f.client.getJson(u"/thing"_qs));
        else if (kind == u"post")
            runTask(f.client.postJson(u"/thing"_qs, Json{{"a", 1}}));
        else if (kind == u"delete")
            runTask(f.client.deleteJson(u"/thing"_qs));
        else if (kind == u"upload")
            runTask(f.client.postMultipartFile("bytes", {}, u"a.png"_qs));
        else
            QCOMPARE(runTask(runTask(f.client.postStream(Json{{"a", 1}})).stream->readAll()), u"hi"_qs);

        // Exactly one request per call: a hidden retry or a preliminary request would fail here.
        QCOMPARE(f.service.requests().size(), 1);
        const FakeRequest& request = f.service.lastRequest();
        // Comparing two booleans checks both directions. Where `jsonBody` is false the header must
        // differ from the JSON type but need not be absent, since an upload carries its multipart
        // type.
        QCOMPARE(request.header("content-type") == "application/json; charset=utf-8", jsonBody);
        if (kind == u"upload")
            QVERIFY(request.header("content-type").startsWith("multipart/form-data; boundary="));
        QCOMPARE(request.header("cache-control") == "no-cache, no-store, must-revalidate", noCache);
        QCOMPARE(request.header("pragma") == "no-cache", noCache);
        QCOMPARE(request.hasHeader("authorization"), tokenPair);
        QCOMPARE(request.hasHeader("x-auth-token"), tokenPair);
        if (tokenPair) {
            QCOMPARE(request.header("authorization"), QByteArray("Bearer tok-1"));
            QCOMPARE(request.header("x-auth-token"), QByteArray("tok-1"));
        }
        QCOMPARE(request.hasQueryItem(u"_t"_qs), cacheBust);
        if (jsonBody)
            KORVEL_COMPARE_JSON(request.json(), (Json{{"a", 1}}));
    }

    // The caller's query must survive the client's rewriting of the URL, while a `_t` already
    // present gives way to a fresh timestamp.
    void getKeepsFormEncodedQueryAndReplacesCacheBust()
    {
        Fixture f;
        f.service.on("GET", "/search", FakeResponse::json({{"data", Json::array()}}));
        f.service.on("GET", "/empty", FakeResponse::empty(200));
        // The clock is read on both sides of the call, so the stamp can be checked against a
        // range. The bounds are inclusive because the whole exchange may fit in one millisecond.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // `%2B` stands for a plus sign and a bare `+` for a blank, so `C%2B%2B+%26` must arrive as
        // `C++ &`. Decoding and re-encoding carelessly would turn the pluses into blanks, or let
        // `%26` and `%23` cut the value short.
        runTask(f.client.getJson(u"/search?q=C%2B%2B+%26+%E7%8C%AB%231%3D2&page=2&_t=5"_qs));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        const FakeRequest& request = f.service.lastRequest();
        QCOMPARE(request.path, u"/search"_qs);
        QCOMPARE(request.queryValue(u"q"_qs), u"C++ & 猫#1=2"_qs);
        QCOMPARE(request.queryValue(u"page"_qs), u"2"_qs);
        // Looking up `_t` by name would not reveal a duplicate. Counting the pairs does: appending
        // a stamp without removing `_t=5` would give 2.
        int stamps = 0;
        for (const auto& item : request.queryItems())
            stamps += item.first == u"_t" ? 1 : 0;
        QCOMPARE(stamps, 1);
        // `toLongLong` returns 0 for text that is not a number; the flag tells that apart from a
        // real value.
        bool digits = false;
        const qint64 stamp = request.queryValue(u"_t"_qs).toLongLong(&digits);
        QVERIFY(digits);
        QVERIFY(stamp >= before && stamp <= after);

        // The empty-answer error names the caller's path, query included, without "_t".
        const ApiError error = runTaskError(f.client.getJson(u"/empty?x=1"_qs));
        QCOMPARE(error.message(), u"API returned an empty response for GET /empty?x=1"_qs);
    }

    // An empty `error` column marks a row that must succeed, and then `result` is compared.
    // Otherwise the message and `errorStatus` are compared and `result` is ignored, which is why
    // those rows carry the null `none`.
    void answersPerMethod_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("errorStatus"); // -1: no status
        QTest::addColumn<Json>("result");
        const QByteArray json = "application/json";
        const Json none;
        // Stands in for the missing answer when a DELETE succeeds with an empty body.
        const Json success = {{"success", true}};
        QTest::newRow("GET empty") << "GET" << 200 << json << QByteArray() << "API returned an empty response for GET /session" << -1 << none;
        QTest::newRow("GET blanks") << "GET" << 200 << json << QByteArray(" \r\n\t ") << "API returned an empty response for GET /session" << -1 << none;
        QTest::newRow("GET html") << "GET" << 200 << QByteArray("text/html") << QByteArray("<p>hi</p>") << "API returned an empty response for GET /session" << -1 << none;
        // `null` is valid JSON, so it gets past the check for an empty answer and fails the later
        // one that demands an object. Arrays and bare strings end the same way.
        QTest::newRow("GET null") << "GET" << 200 << json << QByteArray("null") << "API response is not a JSON object" << -1 << none;
        QTest::newRow("GET object") << "GET" << 200 << json << QByteArray(R"({"data":{"b":2,"a":1}})") << QString() << -1 << Json{{"data", {{"b", 2}, {"a", 1}}}};
        QTest::newRow("POST empty") << "POST" << 200 << json << QByteArray() << "API returned an empty response for POST /session" << -1 << none;
        QTest::newRow("POST array") << "POST" << 200 << json << QByteArray("[]") << "API response is not a JSON object" << -1 << none;
        QTest::newRow("POST text") << "POST" << 201 << json << QByteArray("\"ok\"") << "API response is not a JSON object" << -1 << none;
        QTest::newRow("DELETE empty") << "DELETE" << 200 << json << QByteArray() << QString() << -1 << success;
        QTest::newRow("DELETE blanks 204") << "DELETE" << 204 << QByteArray() << QByteArray() << QString() << -1 << success;
        // Success is assumed for DELETE when the body is blank, not when it is unreadable: `<p>`
        // has content that is no JSON, so it is an error.
        QTest::newRow("DELETE html") << "DELETE" << 200 << QByteArray("text/html") << QByteArray("<p>") << "API returned an empty or invalid JSON response" << -1 << none;
        QTest::newRow("DELETE object") << "DELETE" << 200 << json << QByteArray(R"({"deleted":3})") << QString() << -1 << Json{{"deleted", 3}};
        // With no usable `message`, the raw body becomes the error text, with its outer blanks
        // removed. With no body either, as in the next row, the text is built from the status.
        QTest::newRow("500 object without message") << "GET" << 500 << json << QByteArray(R"( {"error":"x"} )") << R"({"error":"x"})" << 500 << none;
        QTest::newRow("404 empty") << "GET" << 404 << json << QByteArray() << "API request failed (404)" << 404 << none;
        QTest::newRow("400 message trimmed") << "POST" << 400 << json << QByteArray(R"({"message":"  名字太长 "})") << "名字太长" << 400 << none;
        // The message trims to nothing and so counts as missing. The fallback is the whole body,
        // whose inner blanks stay as they were.
        QTest::newRow("401 blank message") << "DELETE" << 401 << json << QByteArray(R"({"message":"  "})") << R"({"message":"  "})" << 401 << none;
        // A number is not accepted as message text, so this row also falls back to the raw body.
        QTest::newRow("403 message not text") << "GET" << 403 << json << QByteArray(R"({"message":5})") << R"({"message":5})" << 403 << none;
        QTest::newRow("502 html page") << "GET" << 502 << QByteArray("text/html") << QByteArray("\n<h1>Bad gateway</h1>\n") << "<h1>Bad gateway</h1>" << 502 << none;
        QTest::newRow("500 array") << "POST" << 500 << json << QByteArray("[1]") << "[1]" << 500 << none;
        // The byte 0xFF never occurs in UTF-8. In a successful answer that is a decoding error of
        // its own, reported without a status.
        QTest::newRow("malformed UTF-8") << "GET" << 200 << json << QByteArray("{\"a\":\"\xFF\"}") << "Malformed UTF-8 in the response body" << -1 << none;
        // A refusal is decoded leniently: the bad byte becomes U+FFFD and the message is still
        // extracted. Strict decoding here would hide the 401 behind a text error.
        QTest::newRow("refusal keeps its status despite malformed UTF-8") << "GET" << 401 << json << QByteArray("{\"message\":\"bad\xFF\"}") << "bad\uFFFD" << 401 << none;
    }
    void answersPerMethod()
    {
        QFETCH(QString, method);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(int, errorStatus);
        QFETCH(Json, result);

        Fixture f;
        f.service.on(method.toLatin1(), u"/session"_qs, FakeResponse::raw(body, contentType, status));
        // Picks the client method for the row and hands its task straight back. The request starts
        // when `call` is invoked, so either branch below issues one request.
        auto call = [&]() -> QCoro::Task<Json> {
            if (method == u"GET")
                return f.client.getJson(u"/session"_qs);
            if (method == u"POST")
                return f.client.postJson(u"/session"_qs, Json::object());
            return f.client.deleteJson(u"/session"_qs);
        };
        if (error.isEmpty()) {
            KORVEL_COMPARE_JSON(runTask(call()), result);
            return;
        }
        const ApiError failure = runTaskError(call());
        QCOMPARE(failure.message(), error);
        // An absent status maps to -1, the table's mark for failures that carry none.
        QCOMPARE(failure.statusCode().value_or(-1), errorStatus);
    }

    // JSON media types default to UTF-8 and other or missing types to Latin-1, while a recognised
    // `charset` overrides the default. `猫é` is five bytes in UTF-8 (E7 8C AB C3 A9), so reading it
    // as Latin-1 gives five separate characters, which the last three rows expect.
    void bodyCharsets_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("name");
        const QByteArray utf8 = R"({"name":"猫é"})";
        QTest::newRow("json without charset is UTF-8") << QByteArray("application/json") << utf8 << u"猫é"_qs;
        QTest::newRow("+json media type") << QByteArray("application/problem+json") << utf8 << u"猫é"_qs;
        QTest::newRow("explicit utf-8") << QByteArray("text/plain; charset=UTF-8") << utf8 << u"猫é"_qs;
        QTest::newRow("quoted charset") << QByteArray("application/json; charset=\"utf-8\"") << utf8 << u"猫é"_qs;
        // A lone E9 is `é` in Latin-1 but malformed in UTF-8, so this row passes only if the
        // declared charset is honoured over the JSON default.
        QTest::newRow("latin-1 charset") << QByteArray("application/json; charset=iso-8859-1") << QByteArray("{\"name\":\"caf\xE9\"}") << u"café"_qs;
        QTest::newRow("text without charset is Latin-1") << QByteArray("text/plain") << utf8 << QString::fromLatin1("\xE7\x8C\xAB\xC3\xA9");
        QTest::newRow("no content type is Latin-1") << QByteArray() << utf8 << QString::fromLatin1("\xE7\x8C\xAB\xC3\xA9");
        // An unknown charset also cancels the JSON default: the result is Latin-1, not UTF-8.
        QTest::newRow("unknown charset is Latin-1") << QByteArray("application/json; charset=x-unknown") << utf8 << QString::fromLatin1("\xE7\x8C\xAB\xC3\xA9");
    }
    void bodyCharsets()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, name);
        Fixture f;
        f.service.on("GET", "/me", FakeResponse::raw(body, contentType));
        const Json answer = runTask(f.client.getJson(u"/me"_qs));
        QCOMPARE(fromStd(answer.at("name").get<std::string>()), name);
    }

    // For a GET the limit spans the whole answer, body included, and a caller may pass a longer
    // one.
    void wholeResponseDeadline_data()
    {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<int>("timeoutMs"); // 0: the default
        QTest::addColumn<bool>("timesOut");
        // The first piece goes out at once, and the 400 ms pause after it already outlasts the
        // scaled limit of 300 ms. A deadline that stopped at the response head would let this
        // answer through.
        auto trickle = FakeResponse::stream({{"{\"data\":", 0}, {"1", 400}, {"", 400}, {"}", 400}}, 200, "application/json");
        QTest::newRow("slow head") << FakeResponse::json({{"data", 1}}).withHeadDelay(1500) << 0 << true;
        QTest::newRow("body trickles past the deadline") << trickle << 0 << true;
        // The 600 ms delay exceeds the default of 300 ms but stays below the caller's scaled 1125
        // ms, so success shows that the passed limit was used.
        QTest::newRow("caller's longer limit") << FakeResponse::json({{"data", 1}}).withHeadDelay(600) << 45'000 << false;
    }
    void wholeResponseDeadline()
    {
        QFETCH(FakeResponse, response);
        QFETCH(int, timeoutMs);
        QFETCH(bool, timesOut);
        Fixture f;
        f.client.setTimeoutScale(0.025); // 12 s -> 300 ms, 45 s -> 1125 ms
        f.service.on("GET", "/slow", response);
        // Zero turns into an empty optional, which selects the client's default. The explicit
        // `Timeout` gives both arms of the conditional a common type.
        const ApiClient::Timeout timeout = timeoutMs ? ApiClient::Timeout(std::chrono::milliseconds(timeoutMs)) : std::nullopt;
        if (!timesOut) {
            KORVEL_COMPARE_JSON(runTask(f.client.getJson(u"/slow"_qs, timeout)), (Json{{"data", 1}}));
            return;
        }
        const ApiError error = runTaskError(f.client.getJson(u"/slow"_qs, timeout));
        QVERIFY2(error.message().contains(u"timeout"), qPrintable(error.message()));
        // A timeout carries no HTTP status, even in the trickle row, where the head may already
        // have arrived.
        QVERIFY(!error.statusCode());
    }

    // For uploads and streams the limit covers the wait for the head; a body that has begun may
    // take longer. Each half first passes with a slow body and then times out on a slow head.
    void headDeadlines()
    {
        Fixture f;
        f.client.setTimeoutScale(0.01); // upload head 450 ms, stream head 3 s
        // Three pauses of 300 ms add up to 900 ms, twice the upload limit of 450 ms, and the
        // pieces join into `{"data":1}`.
        auto slowBody = [](QByteArray last) {
            return FakeResponse::stream({{"{\"data\":", 0}, {"1", 300}, {"", 300}, {last, 300}}, 201, "application/json");
        };
        f.service.on("POST", "/uploads/images", slowBody("}"));
        KORVEL_COMPARE_JSON(runTask(f.client.postMultipartFile("x", {}, u"a.png"_qs)), (Json{{"data", 1}}));

        // Registering the route again replaces the slow body. Now the head itself is late, 1500 ms
        // against 450 ms.
        f.service.on("POST", "/uploads/images", FakeResponse::json({{"data", 1}}).withHeadDelay(1500));
        ApiError error = runTaskError(f.client.postMultipartFile("x", {}, u"a.png"_qs));
        QVERIFY2(error.message().contains(u"timeout"), qPrintable(error.message()));

        // A smaller scale keeps the stream half short. The pauses below total 1200 ms against a
        // head limit of 600 ms, so a limit on the whole stream would cut off `abcd`.
        f.client.setTimeoutScale(0.002); // stream head 600 ms
        f.service.on("POST", "/chat/stream", FakeResponse::stream({{"a", 0}, {"b", 400}, {"c", 400}, {"d", 400}}));
        const ApiStreamResponse response = runTask(f.client.postStream(Json::object()));
        QCOMPARE(runTask(response.stream->readAll()), u"abcd"_qs);

        f.service.on("POST", "/chat/stream", FakeResponse::stream({{"a", 0}}).withHeadDelay(2000));
        error = runTaskError(f.client.postStream(Json::object()));
        QVERIFY2(error.message().contains(u"timeout"), qPrintable(error.message()));
        QVERIFY(!error.statusCode());
    }

    void transportFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("phrase");
        QTest::newRow("refused port") << "refused" << "connection refused";
        QTest::newRow("dropped mid-body") << "drop" << "connection closed";
        QTest::newRow("dropped mid-chunks") << "dropChunked" << "connection closed";
    }
    // Checks that each failure is described by its kind, without a status and without the port
    // number in the text.
    void transportFailures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, phrase);
        Fixture f;
        FakeResponse response = FakeResponse::json({{"data", "a long enough body to cut in half"}});
        // The plain `drop` row cuts a single JSON body, this one an answer sent in pieces, so the
        // loss has to be noticed in both forms.
        if (fault == u"dropChunked")
            response = FakeResponse::stream({{"{\"data\":", 0}, {"1", 50}}, 200, "application/json");
        response.dropMidBody = true;
        f.service.on("GET", "/x", response);
        QString base = f.service.baseUrl();
        // A refused connection needs an address where nothing answers, so this row builds a second
        // client on that URL and leaves the fixture's client unused.
        if (fault == u"refused") {
            base = FakeService::refusedBaseUrl();
            ApiClient refused({{u"r"_qs, base}}, newLoopbackHttpClient());
            refused.configureRoutes(false, base);
            const ApiError error = runTaskError(refused.getJson(u"/x"_qs));
            QVERIFY2(error.message().toLower().contains(phrase), qPrintable(error.message()));
            QVERIFY(!error.statusCode());
            QVERIFY(!error.message().contains(QString::number(QUrl(base).port())));
            return;
        }
        const ApiError error = runTaskError(f.client.getJson(u"/x"_qs));
        QVERIFY2(error.message().toLower().contains(phrase), qPrintable(error.message()));
        QVERIFY(!error.statusCode());
        QVERIFY(!error.message().contains(QString::number(f.service.port())));
    }

    // Characters cut across network pieces must come out whole, which means the decoder has to
    // hold back incomplete bytes until the rest arrives.
    void streamCarriesSplitCharacters()
    {
        Fixture f;
        const QByteArray cat = "猫";      // 3 bytes
        const QByteArray smile = "😀";    // 4 bytes
        // The cuts fall after byte 1 of the cat and after bytes 1 and 2 of the smile. The third
        // piece is a single middle byte and completes no character. The 20 ms pauses help the
        // pieces arrive separately.
        f.service.on("POST", "/chat/stream",
                     FakeResponse::stream({{"a" + cat.left(1), 0},
                                           {cat.mid(1) + smile.left(1), 20},
                                           {smile.mid(1, 1), 20},
                                           {smile.mid(2) + "z", 20}}));
        const ApiStreamResponse response = runTask(f.client.postStream(Json::object()));
        const QStringList chunks = collectChunks(response.stream);
        // Joining first keeps the check independent of how the network groups the pieces.
        QCOMPARE(chunks.join(QString()), u"a猫😀z"_qs);
        for (const QString& chunk : chunks)
            QVERIFY2(!chunk.contains(QChar::ReplacementCharacter), qPrintable(chunk));
        QVERIFY(chunks.size() >= 2); // delivered as it arrived, not gathered
    }

    // Every row sends good text first and then a fault, so the failure has to surface on a later
    // read.
    void streamBodyFailures_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<QString>("phrase");
        // The literal is split because `b` is a hex digit and would otherwise be read as part of
        // the `\xFF` escape.
        QTest::newRow("invalid byte") << QByteArray("\xFF" "b") << false << "malformed utf-8";
        QTest::newRow("lone continuation byte") << QByteArray("\x80") << false << "malformed utf-8";
        // These are the first two bytes of a three-byte character. They could still be completed,
        // so they become an error only when the stream ends, hence the separate phrase.
        QTest::newRow("truncated tail") << QByteArray("\xE7\x8C") << false << "truncated";
        QTest::newRow("connection dropped") << QByteArray("more") << true << "connection closed";
    }
    void streamBodyFailures()
    {
        QFETCH(QByteArray, tail);
        QFETCH(bool, drop);
        QFETCH(QString, phrase);
        Fixture f;
        // The 80 ms pause keeps the tail out of the first chunk, which the test expects to be
        // exactly `first`.
        FakeResponse response = FakeResponse::stream({{"first", 0}, {tail, 80}});
        response.dropMidBody = drop;
        f.service.on("POST", "/chat/stream", response);
        const auto stream = runTask(f.client.postStream(Json::object())).stream;
        QCOMPARE(runTask(stream->next()), std::optional<QString>(u"first"_qs));
        // Declared outside the `try` so that text delivered before the error can still be checked
        // for replacement characters.
        QString all;
        try {
            while (const auto chunk = runTask(stream->next()))
                all += *chunk;
            // Reached when the stream ends normally, which would mean the fault was taken for a
            // complete answer.
            QFAIL("the stream ended without an error");
        } catch (const ApiError& error) {
            QVERIFY2(error.message().toLower().contains(phrase), qPrintable(error.message()));
        }
        QVERIFY(!all.contains(QChar::ReplacementCharacter));
    }

    void streamRefusals_data()
    {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<QString>("message");
        QTest::newRow("message") << FakeResponse::json({{"message", " busy "}}, 503) << "busy";
        QTest::newRow("empty body") << FakeResponse::empty(500) << "API stream failed (500)";
        QTest::newRow("html body") << FakeResponse::html("<b>down</b>", 502) << "<b>down</b>";
    }
    // The refusal comes out of `postStream` itself, so a caller never gets a stream for it.
    // Message rules match those of plain requests, except that an empty body gives a text naming
    // the stream.
    void streamRefusals()
    {
        QFETCH(FakeResponse, response);
        QFETCH(QString, message);
        Fixture f;
        f.service.on("POST", "/chat/stream", response);
        const ApiError error = runTaskError(f.client.postStream(Json::object()));
        QCOMPARE(error.message(), message);
        QCOMPARE(error.statusCode(), std::optional<int>(response.status));
    }

    void streamHeadersAndCancel()
    {
        Fixture f;
        // The 3000 ms pause holds the stream open, so `cancel` acts while more text is still due.
        f.service.on("POST", "/chat/stream",
                     FakeResponse::stream({{"one", 0}, {"two", 3000}})
                         .withHeader("X-AI-Model-Display", "%E7%8C%AB  ")
                         .withHeader("X-Multi", "a")
                         .withHeader("X-Multi", "b"));
        const ApiStreamResponse response = runTask(f.client.postStream(Json{{"k", "v"}}));
        // Names are looked up in lower case and trailing blanks are dropped, but percent escapes
        // stay encoded; decoding is left to the caller.
        QCOMPARE(response.headers.value(u"x-ai-model-display"_qs), u"%E7%8C%AB"_qs);
        // Repeated headers are joined in order. Removing blanks accepts both `a,b` and `a, b`.
        QVERIFY2(response.headers.value(u"x-multi"_qs).remove(u' ') == u"a,b", qPrintable(response.headers.value(u"x-multi"_qs)));
        QCOMPARE(runTask(response.stream->next()), std::optional<QString>(u"one"_qs));
        response.stream->cancel();
        // A cancelled stream ends like a finished one, with an empty optional rather than an
        // error, and well before `two` would have been sent.
        QCOMPARE(runTask(response.stream->next(), 1000), std::optional<QString>());
    }

    // The client going away (the application closing) ends every wait on it with an
    // error: a request waiting for its answer, a stream waiting for its head, and a
    // stream reading its body, whether it was already waiting or reads afterwards.
    void destroyingTheClientEndsEveryWait()
    {
        // `Fixture` does not fit here because the client has to be destroyed while the service
        // lives on, so the clients are held by `unique_ptr`.
        FakeService service;
        service.on("GET", "/slow", FakeResponse::json({{"data", 1}}).withHeadDelay(3000));
        service.on("POST", "/chat/stream", FakeResponse::stream({{"one", 0}, {"two", 5000}}));
        auto client = std::make_unique<ApiClient>(
            QList<ApiRouteDefinition>{{QStringLiteral("test"), service.baseUrl()}}, newLoopbackHttpClient());
        client->configureRoutes(false, service.baseUrl());

        const auto stream = runTask(client->postStream(Json::object())).stream;
        QCOMPARE(runTask(stream->next()), std::optional<QString>(u"one"_qs));
        // Both tasks are started without being waited for, so a request and a stream read are
        // pending together when the client goes away.
        auto request = client->getJson(u"/slow"_qs);
        auto reading = stream->next();
        // Waits until the service has seen the request. Without this the client might be destroyed
        // before anything was sent, which is a different case.
        QTRY_COMPARE(service.requestsTo(u"/slow"_qs).size(), 1);
        client.reset();

        // The 2000 ms limit is shorter than the delays of 3000 and 5000 ms, so these waits cannot
        // be ended by the scripted answers. The last of the three reads starts after the client is
        // gone.
        QCOMPARE(runTaskError(std::move(request), 2000).message(), u"Connection aborted"_qs);
        QCOMPARE(runTaskError(std::move(reading), 2000).message(), u"Connection aborted"_qs);
        QCOMPARE(runTaskError(stream->next(), 2000).message(), u"Connection aborted"_qs);

        service.on("POST", "/chat/stream", FakeResponse::stream({{"x", 0}}).withHeadDelay(3000));
        auto other = std::make_unique<ApiClient>(
            QList<ApiRouteDefinition>{{QStringLiteral("test"), service.baseUrl()}}, newLoopbackHttpClient());
        other->configureRoutes(false, service.baseUrl());
        auto head = other->postStream(Json::object());
        // Three counts everything so far: the first stream, `/slow` and this stream, whose head is
        // still held back.
        QTRY_COMPARE(service.requests().size(), 3);
        other.reset();
        QCOMPARE(runTaskError(std::move(head), 2000).message(), u"Connection aborted"_qs);
    }

    void multipartUpload()
    {
        Fixture f;
        f.service.on("POST", "/uploads/images", FakeResponse::empty(201));
        // The length is given because the data contains a zero byte, where the constructor would
        // otherwise stop. It counts 1 + 3 + 2 + 1 + 1 + 5 = 13 bytes.
        const QByteArray bytes("\x89PNG\r\n\0\xFF tail", 13);
        // The file name mixes both path separators, quotes and a line break. Everything up to the
        // last separator goes, then the quotes and the CR LF, leaving `my cat.png`; left in, they
        // could break the quoted name in the part's header.
        const Json answer = runTask(f.client.postMultipartFile(
            bytes, {{u"kind"_qs, u"avatar"_qs}, {u"note"_qs, u"猫"_qs}}, u"C:\\photos/my \"cat\"\r\n.png"_qs));
        // The 201 came without a body, and an upload treats that as success, as DELETE does.
        KORVEL_COMPARE_JSON(answer, (Json{{"success", true}}));

        const FakeRequest& request = f.service.lastRequest();
        QCOMPARE(request.path, u"/uploads/images"_qs);
        QVERIFY(request.rawQuery.isEmpty());
        // The text fields come first in the order given, and the file follows as a part named
        // `image`.
        QCOMPARE(request.parts.size(), 3);
        QCOMPARE(request.parts[0].name, QByteArray("kind"));
        QCOMPARE(request.parts[0].body, QByteArray("avatar"));
        QCOMPARE(request.parts[1].name, QByteArray("note"));
        QCOMPARE(request.parts[1].body, QByteArray("猫"));
        QCOMPARE(request.parts[2].name, QByteArray("image"));
        QCOMPARE(request.parts[2].fileName, std::optional<QByteArray>("my cat.png"));
        QCOMPARE(request.parts[2].contentType, QByteArray("application/octet-stream"));
        QCOMPARE(request.parts[2].body, bytes);
    }

    void uploadAnswers()
    {
        Fixture f;
        // Always UTF-8, whatever the charset says.
        f.service.on("POST", "/uploads/images", FakeResponse::raw("{\"url\":\"caf\xE9\"}", "application/json; charset=iso-8859-1", 201));
        // The same answer to a GET would be read as Latin-1 and succeed; an upload ignores the
        // charset, so the lone E9 is malformed.
        ApiError error = runTaskError(f.client.postMultipartFile("x", {}, u"a.png"_qs));
        QCOMPARE(error.message(), u"Malformed UTF-8 in the response body"_qs);
        // Here UTF-8 is used although `text/plain` would mean Latin-1 for a GET, and the JSON
        // `message` is extracted despite the media type.
        f.service.on("POST", "/uploads/images", FakeResponse::raw("{\"message\":\"caf\xC3\xA9\"}", "text/plain", 413));
        error = runTaskError(f.client.postMultipartFile("x", {}, u"a.png"_qs));
        QCOMPARE(error.message(), u"café"_qs);
        QCOMPARE(error.statusCode(), std::optional<int>(413));

        f.service.on("POST", "/uploads/images", FakeResponse::raw("<p>", "text/html"));
        error = runTaskError(f.client.postMultipartFile("x", {}, u"a.png"_qs));
        QCOMPARE(error.message(), u"API returned an empty or invalid JSON response"_qs);

        f.service.on("POST", "/uploads/images", FakeResponse::json({{"url", "/u/1.png"}}));
        KORVEL_COMPARE_JSON(runTask(f.client.postMultipartFile("x", {}, u"a.png"_qs)), (Json{{"url", "/u/1.png"}}));
    }

    // The calls run one after another, since overlapping requests could need more than one
    // connection. GET and POST have to share the same one.
    void connectionsAreReused()
    {
        Fixture f;
        f.service.on("GET", "/a", FakeResponse::json({{"data", 1}}));
        f.service.on("POST", "/b", FakeResponse::json({{"data", 2}}));
        runTask(f.client.getJson(u"/a"_qs));
        runTask(f.client.postJson(u"/b"_qs, Json::object()));
        runTask(f.client.getJson(u"/a"_qs));
        QCOMPARE(f.service.requests().size(), 3);
        QCOMPARE(f.service.connectionCount(), 1);
    }

    // The second service has its own address and so is a different origin. A token is set, because
    // following the redirect there could carry it to a foreign host.
    void redirectNeverLeavesTheOrigin()
    {
        Fixture f;
        FakeService other;
        other.on("GET", "/x", FakeResponse::json({{"data", 1}}));
        f.service.on("GET", "/x", FakeResponse::empty(302).withHeader("Location", (other.baseUrl() + QStringLiteral("/x")).toUtf8()));
        // The target includes the `/api` prefix of the base URL, which the service leaves out of
        // the paths it matches and records.
        f.service.on("GET", "/moved", FakeResponse::empty(302).withHeader("Location", "/api/x"));
        f.client.setAuthToken(u"secret"_qs);

        // Only the failure itself is required, not its wording; what matters is that the other
        // service received nothing.
        runTaskError(f.client.getJson(u"/x"_qs));
        QVERIFY(other.requests().isEmpty());

        // Inside the origin the redirect is followed, headers and all.
        f.service.on("GET", "/x", FakeResponse::json({{"data", 3}}));
        KORVEL_COMPARE_JSON(runTask(f.client.getJson(u"/moved"_qs)), (Json{{"data", 3}}));
        QCOMPARE(f.service.lastRequest().path, u"/x"_qs);
    }
};


// Provides an application object and `main` without a GUI, so the tests run without a display. The
// `.moc` include below is needed because the class with `Q_OBJECT` is defined in a source file.
QTEST_GUILESS_MAIN(TestApiClient)
#include "test_api_client.moc"
