// JSON nested far deeper than any real value, wherever the client reads JSON from
// outside: service answers (success and refusal, plain requests and streams), the
// repository on top of them, and values kept in the store's files. A few kilobytes of
// brackets must give a clear refusal, never a stack overflow.

#include "repositories/app_repository.h"
#include "repositories/facet_rig.h"
#include "services/chat_stream_service.h"
#include "services/storage_store_io.h"
#include "utils/json.h"

#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// About twenty times the 512 levels named in kRefused, so these inputs lie far past the bound,
// while the rows built from maxJsonNesting probe its exact edge.
constexpr int kDeep = 10'000;

// `levels` arrays around 1: [[[1]]].
QByteArray nestedArrays(int levels)
{
    // Two bytes a level plus the 1: kDeep levels make 20,001 bytes, and zero levels leave a bare
    // 1.
    return QByteArray(levels, '[') + '1' + QByteArray(levels, ']');
}

// `levels` objects around 1: {"a":{"a":1}}.
QByteArray nestedObjects(int levels)
{
    QByteArray text;
    // The opener is five characters long, so it is appended level by level; the closer is one
    // character and can be filled in one go.
    for (int i = 0; i < levels; ++i)
        text += "{\"a\":";
    return text + '1' + QByteArray(levels, '}');
}

// Deepest nesting of a parsed value, walked without recursion.
int depthOf(const Json& root)
{
    int deepest = 0;
    // An explicit stack on the heap, so depth costs no call frames. It holds pointers into root,
    // which must stay alive and unchanged during the walk.
    QList<std::pair<const Json*, int>> pending{{&root, 0}};
    while (!pending.isEmpty()) {
        const auto [value, depth] = pending.takeLast();
        // Scalars add no level, but an empty array or object does. For [[1]] the root at depth 0
        // gives 1, the inner array at depth 1 gives 2, and the 1 is skipped.
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const Json& child : *value)
            pending.append({&child, depth + 1});
    }
    return deepest;
}

// Compared as a whole text, so a change to the wording or to the number in the message fails the
// tests below.
const QString kRefused = u"API response nests deeper than 512 levels"_s;

} // namespace

// The slots climb from the parse helper through the client and the repository to the store. Each
// slot that needs a rig builds its own, so no state passes between rows.
class TestNestedJson : public QObject {
    Q_OBJECT
private slots:
    void parseHelperBoundsNesting_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("depth"); // -1: refused
        // The bound is inclusive: exactly maxJsonNesting levels parse, and one more is refused.
        QTest::newRow("arrays at the bound") << nestedArrays(maxJsonNesting) << maxJsonNesting;
        QTest::newRow("objects at the bound") << nestedObjects(maxJsonNesting) << maxJsonNesting;
        QTest::newRow("one array past it") << nestedArrays(maxJsonNesting + 1) << -1;
        QTest::newRow("one object past it") << nestedObjects(maxJsonNesting + 1) << -1;
        QTest::newRow("10000 arrays") << nestedArrays(kDeep) << -1;
        // Broken JSON as well as deep, yet the nesting check must still report it as too deep
        // without seeing a closing bracket.
        QTest::newRow("10000 unclosed arrays") << QByteArray(kDeep, '[') << -1;
        QTest::newRow("10000 objects") << nestedObjects(kDeep) << -1;
        // One object around maxJsonNesting arrays is one level too many, so both kinds must count
        // towards the same bound.
        QTest::newRow("mixed, past it") << QByteArray("{\"a\":") + nestedArrays(maxJsonNesting) + '}' << -1;
        // Brackets inside texts are characters, escaped quotes included.
        QTest::newRow("brackets in a text") << "[\"" + QByteArray(kDeep, '[') + "\"]" << 1;
        // The text opens with an escaped quote and ends with an escaped backslash, so the quote
        // after that backslash really closes it. Misreading the first would count the braces;
        // misreading the last would hide [2], the second level.
        QTest::newRow("escaped quote then brackets")
            << "[\"\\\"" + QByteArray(kDeep, '{') + "\\\\\",[2]]" << 2;
        QTest::newRow("closing too much is no JSON") << "]]" + QByteArray(kDeep, '[') << -1;
    }
    void parseHelperBoundsNesting()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, depth);
        const std::optional<Json> json = parseJson(text);
        QCOMPARE(json.has_value(), depth >= 0);
        if (json)
            QCOMPARE(depthOf(*json), depth);
        // Too deep and unparsable coincide except in the row starting with "]]", which fails to
        // parse but must not be reported as nested too deeply.
        QCOMPARE(exceedsJsonNesting(text), depth < 0 && !text.startsWith("]"));
    }

    void answersNestedTooDeeplyAreRefused_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        const QByteArray arrays = "{\"data\":" + nestedArrays(kDeep) + '}';
        const QByteArray objects = "{\"data\":" + nestedObjects(kDeep) + '}';
        QTest::newRow("GET arrays") << QByteArray("GET") << u"/x"_s << 200 << arrays;
        QTest::newRow("GET objects") << QByteArray("GET") << u"/x"_s << 200 << objects;
        QTest::newRow("GET unclosed") << QByteArray("GET") << u"/x"_s << 200 << "{\"data\":" + QByteArray(kDeep, '[');
        QTest::newRow("POST objects") << QByteArray("POST") << u"/x"_s << 201 << objects;
        QTest::newRow("DELETE arrays") << QByteArray("DELETE") << u"/x"_s << 200 << arrays;
        QTest::newRow("upload objects") << QByteArray("POST") << u"/uploads/images"_s << 200 << objects;
        // The deep value sits where an error text would be, so reading the refusal's message must
        // be bounded too.
        QTest::newRow("refusal") << QByteArray("GET") << u"/x"_s << 500 << "{\"message\":" + nestedArrays(kDeep) + '}';
        QTest::newRow("stream refusal") << QByteArray("POST") << u"/chat/stream"_s << 503 << objects;
    }
    void answersNestedTooDeeplyAreRefused()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        FacetRig rig;
        rig.service.on(method, path, FakeResponse::raw(body, "application/json", status));
        ApiClient& client = rig.client;
        const auto call = [&]() -> QCoro::Task<Json> {
            // The two special paths are tested before the method, since their rows are also POST
            // and would otherwise go to postJson.
            if (path == u"/uploads/images")
                return client.postMultipartFile("x", {}, u"a.png"_s);
            if (path == u"/chat/stream") {
                // The client is passed as a parameter because a coroutine keeps its parameters in
                // its frame, while captures would die with this temporary lambda, possibly before
                // the task finishes.
                return [](ApiClient& c) -> QCoro::Task<Json> {
                    auto opening = c.postStream(Json::object());
                    co_await opening;
                    co_return Json();
                }(client);
            }
            if (method == "GET")
                return client.getJson(path);
            if (method == "POST")
                return client.postJson(path, Json::object());
            return client.deleteJson(path);
        };
        const ApiError error = runTaskError(call());
        QCOMPARE(error.message(), kRefused);
        // A refusal keeps its status (500 or 503), whereas an answer with 200 or 201 failed only
        // in its body and reports none.
        QCOMPARE(error.statusCode(), status >= 300 ? std::optional<int>(status) : std::nullopt);
    }

    // The repository reads "data" of a deep answer without copying it, and refuses one
    // that is too deep before anything reaches the store.
    void repositoryReadsDataAtTheBoundAndRefusesDeeper()
    {
        FacetRig rig;
        Json session = signedInSession(7);
        // Two levels are left for the answer's own object and the session under "data", so the
        // whole body lands exactly on the bound: 2 + (maxJsonNesting - 2).
        session["extra"] = *parseJson(nestedObjects(maxJsonNesting - 2));
        rig.service.on("GET", u"/session"_s, FakeResponse::json({{"data", session}}));
        const Json data = runTask(rig.repository->fetchSession());
        QCOMPARE(depthOf(data["extra"]), maxJsonNesting - 2);
        QCOMPARE(depthOf(rig.store->readCachedSession().value()["extra"]), maxJsonNesting - 2);

        // Registered for the same route, this answer must take over from the first for the next
        // fetch to be refused.
        rig.service.on("GET", u"/session"_s,
                       FakeResponse::raw("{\"data\":{\"current_user\":" + nestedObjects(kDeep) + "}}",
                                         "application/json"));
        QCOMPARE(runTaskError(rig.repository->fetchSession()).message(), kRefused);
        // Still the depth from the first fetch: the refused answer has not overwritten the cached
        // session.
        QCOMPARE(depthOf(rig.store->readCachedSession().value()["extra"]), maxJsonNesting - 2);
    }

    // A stored history nested too deeply reads as unreadable: no messages, and it is
    // kept aside before a new message replaces it.
    void storedValuesNestedTooDeeplyReadAsUnreadable()
    {
        FacetRig rig;
        const QString deep = QString::fromLatin1(nestedArrays(kDeep));
        // Written directly to storage, not through the store's own methods, to plant values that
        // the store then has to read.
        runTask(writeStorageValue(u"account_7_chat_5"_s, deep));
        runTask(writeStorageValue(u"account_7_home_snapshot"_s, QString::fromLatin1(nestedObjects(kDeep))));
        const auto reopened = rig.reopenedStore();
        QVERIFY(reopened->readMessages(5).isEmpty());
        QVERIFY(!reopened->readHomeSnapshot());

        ChatMessage message;
        message.id = u"m"_s;
        message.characterId = 3;
        message.role = u"user"_s;
        message.rawContent = u"hi"_s;
        message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'700'000'000'000'000LL, true);
        // Only the new message counts; the unreadable history contributes none and does not make
        // the merge fail.
        QCOMPARE(runTask(reopened->mergeMessages(5, {message})).size(), 1);
        QCOMPARE(reopened->readMessages(5).size(), 1);
        // The history's own file is kept aside next to it, in the chats folder.
        const QStringList aside = rig.box.fileNames(u"chats"_s).filter(u"account_7_chat_5.json.corrupt-"_s);
        QCOMPARE(aside.size(), 1);
        // The copy must match the planted bytes exactly, so nothing of the old history is lost.
        QCOMPARE(rig.box.fileBytes(u"chats/"_s + aside.first()).value(), nestedArrays(kDeep));
    }
};

QTEST_GUILESS_MAIN(TestNestedJson)
#include "test_nested_json.moc"
