/*
 * Runs AppState::sendMessage against a fake service, a fake clock and a sandboxed store, and
 * checks what a chat turn leaves behind. A typical test queues scripted replies, sends a message,
 * then compares three views of the conversation: the published states gathered by a
 * ReplyTranscript, the messages held in the state or store, and the requests the service received.
 * Message ids are built from the clock, so tests read the clock before sending and move it between
 * sends. Sends that must be disturbed midway run detached, and the test waits for a visible sign
 * of progress before it interrupts, signs out, blocks storage or restarts.
 */
#include "support/chat_state_fixture.h"
#include "support/cloud_history.h"
#include "support/reply_fixture.h"
#include "support/state_fixture.h"
#include "support/small_disk.h"
#include "support/store_faults.h"
#include "support/message_lists.h"
#include "support/task_runner.h"

#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "repositories/app_repository_content.h"
#include "state/app_state.h"
#include "utils/api_error.h"

#include <cerrno>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace korvel {

// Forwards to AppState members so the tests below can call them directly. It sits in korvel rather
// than in the anonymous namespace, because a class declared there would be a different type that a
// declaration elsewhere could not name.
class AppStateTestAccess {
public:
    static QString failureText(const std::exception_ptr& error) { return AppState::chatFailureMessage(error); }
    static bool retryable(const std::exception_ptr& error) { return AppState::isRetryableReplyError(error); }
    static bool blocked(const QString& text) { return AppState::isBlockedReplyContent(text); }
    static void interrupt(AppState& state, qint64 conversationId) { state.interruptActiveReply(conversationId); }
};

} // namespace korvel

namespace {

// Most tests use this value as the conversation id too, so literals such as "/chats/5/messages",
// "5-%1-a", "empty-5" and "account_7_chat_5.json" depend on it. Changing it means changing those
// as well.
constexpr qint64 kCharacterId = 5;

// A conversation of `turns` finished user/assistant pairs, stored in the state.
QList<ChatMessage> priorTurns(StateFixture& f, int turns)
{
    QList<ChatMessage> messages;
    // The history starts 1,000,000,000 microseconds, or 1000 seconds, before the fixture's
    // present. Turn i takes the offsets i * 2000 and i * 2000 + 1000, so with 11 turns the last
    // answer is at 21,000 microseconds, still well before any message the test sends.
    const qint64 start = f.clock().micros - 1'000'000'000;
    for (int i = 0; i < turns; ++i) {
        messages.append(userMessage(QStringLiteral("old-u%1").arg(i), QStringLiteral("问%1").arg(i), start + i * 2000));
        messages.append(
            assistantMessage(QStringLiteral("old-a%1").arg(i), QStringLiteral("答%1").arg(i), start + i * 2000 + 1000));
    }
    return messages;
}

// The setting is kept in the state under the conversation's id, so call this before the send, with
// the id the send will use. A rebuilt state needs it again.
void useHumanizedReplies(StateFixture& f, const Character& character, qint64 conversationId)
{
    ConversationSettings settings = ConversationSettings::defaultsFor(character, conversationId);
    settings.humanizedReplyEnabled = true;
    f.state().conversationSettings.insert(conversationId, settings);
}

} // namespace

// Qt Test runs the private slots as test functions, and a slot with a matching _data function runs
// once per row of its table. A failing QCOMPARE or QVERIFY returns from the slot at once, so
// clean-up that must happen belongs in destructors.
class TestAppStateSend : public QObject {
    Q_OBJECT
private slots:
    // The whole road of one message: what the screen sees at each notification, what
    // is stored on the device and in the cloud, and the side effects.
    void streamedReplyIsPublishedThenStoredLocallyAndInTheCloud()
    {
        StateFixture f;
        // Signing in as account 7 decides the name of the chat file checked further down,
        // account_7_chat_5.json.
        runTask(f.store().saveAuthBundle(StateFixture::sessionJson(7), QStringLiteral("t7")));
        const Character character = replyCharacter(kCharacterId);
        f.state().characters = {character};
        FakeResponse reply = replyStream({QStringLiteral("你好"), QStringLiteral("，旅人。")}, 150);
        // The header value is percent-encoded; the finished message must carry the decoded form,
        // "Model X".
        reply.withHeader("x-ai-model-display", "Model%20X");
        serveReplies(f.service(), {reply});
        f.service().on("POST", QStringLiteral("/chats/5/messages"), FakeResponse::json({{"data", Json::object()}}));
        ReplyTranscript transcript(f.state(), kCharacterId);
        // Read before the send, because both new ids contain this clock value. The clock stands
        // still here unless moved, so the user's message and the reply share it.
        const qint64 micros = f.clock().micros;

        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")));

        const QString userId = QStringLiteral("5-%1-u").arg(micros);
        const QString replyId = QStringLiteral("5-%1-a").arg(micros);
        const QList<PublishedState>& states = transcript.states();
        // Four publications: the turn with an empty placeholder, the first chunk, the full text,
        // and the end of sending. The clock does not move between the chunks, so the second one is
        // held back by the throttle and its text first appears with the end of the stream.
        QCOMPARE(transcript.contents(),
                 (QList<QStringList>{{"嗨", ""}, {"嗨", "你好"}, {"嗨", "你好，旅人。"}, {"嗨", "你好，旅人。"}}));
        // The user's message and the placeholder arrive together in the first publication, and the
        // placeholder already has the id the finished reply keeps.
        QCOMPARE(ids(states.at(0).messages), (QStringList{userId, replyId}));
        QVERIFY(states.at(0).messages.at(1).isStreaming);
        // The new conversation's list appears, then each step changes the one reply.
        const QStringList replyChanged{QStringLiteral("replaced 1 ") + replyId};
        QCOMPARE(states.at(0).events, QStringList{QStringLiteral("reset")});
        QVERIFY(states.at(0).sending);
        QVERIFY(states.at(1).messages.at(1).isStreaming);
        // The message stops streaming one notification before the conversation stops sending, so a
        // screen can see finished text while the send is still open.
        QVERIFY(!states.at(2).messages.at(1).isStreaming && states.at(2).sending);
        QVERIFY(!states.at(3).sending);
        QCOMPARE(states.at(3).messages.at(1).modelName, QStringLiteral("Model X"));
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(states.at(i).events, replyChanged);
        QVERIFY2(transcript.faults().isEmpty(), qPrintable(transcript.faults().join(u'\n')));

        // Stored on the device and in the cloud, the reply under the placeholder's id.
        const QList<ChatMessage> stored = f.store().readMessages(kCharacterId);
        // Whole messages are compared here, not just their texts, so a field that is changed in
        // the state but not written would show up.
        QCOMPARE(stored, f.state().messagesFor(kCharacterId));
        const Json cloud = f.service().requestsTo(QStringLiteral("/chats/5/messages")).value(0).json();
        // The upload adds to the cloud history rather than replacing it, and holds just the two
        // messages of this turn.
        QCOMPARE(cloud["replace"], Json(false));
        QCOMPARE(cloud["messages"].size(), 2u);
        QCOMPARE(cloud["messages"][1]["id"], Json(replyId.toStdString()));
        const QStringList chatFiles = f.sandbox().fileNames(QStringLiteral("chats"));
        QCOMPARE(chatFiles, QStringList{QStringLiteral("account_7_chat_5.json")});
        // The search is for raw UTF-8 bytes, so it also requires that the file keeps the text
        // unescaped.
        QVERIFY(f.sandbox().fileBytes(QStringLiteral("chats/") + chatFiles.first())->contains("你好，旅人。"));

        // The request carried the prompt; the side effects followed.
        const Json request = f.service().requestsTo(QStringLiteral("/chat/stream")).value(0).json();
        QVERIFY(QString::fromStdString(request.dump()).contains(QStringLiteral("嗨")));
        QCOMPARE(f.state().characters.first().usageCount, 1);
        QCOMPARE(f.state().homeSnapshot->recentChats.first().lastMessage.content(), QStringLiteral("你好，旅人。"));
        QCOMPARE(f.state().homeSnapshot->recentChats.first().updatedAt, QStringLiteral("刚刚"));
        QVERIFY(f.service().requestsTo(QStringLiteral("/chats/5/read")).isEmpty()); // not the open conversation
    }

    // The throttle counts from the last publication, not from the last chunk; the end
    // of the stream is always published.
    void streamedTextIsPublishedAtMostEveryEightyMilliseconds()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        // With a reading every 30 ms, "a" is published at 0, "b" at 30 and "c" at 60 are held
        // back, and "d" at 90 passes the 80 ms limit and publishes "abcd". "e" and "f" come 30 and
        // 60 ms after that and wait for the end of the stream. Counting from the last chunk would
        // never reach 80 ms, and "abcd" would be missing.
        serveReplies(f.service(), {replyStream({"a", "b", "c", "d", "e", "f"}, 100)});
        ReplyTranscript transcript(f.state(), kCharacterId);
        // Every clock reading moves 30 ms on: chunks are read at 0, 30, 60, ... ms.
        f.clock().advancePerRead = 30ms;

        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")));

        // Only publications whose first event replaces a message are collected, which leaves out
        // the opening reset with its empty placeholder.
        QStringList streamed;
        for (const PublishedState& state : transcript.states()) {
            if (state.events.value(0).startsWith(QStringLiteral("replaced")))
                streamed.append(state.messages.last().content());
        }
        QCOMPARE(streamed, (QStringList{"a", "abcd", "abcdef"}));
    }

    void newerSendSupersedesARunningReply()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        // The long gap keeps the first stream open after its first chunk, so the second send is
        // sure to meet a running reply. The text of the second chunk says it must not appear.
        serveReplies(f.service(), {replyStream({QStringLiteral("旧的"), QStringLiteral("不该出现")}, 3000),
                                   replyStream({QStringLiteral("新的回复")})});
        auto firstDone = std::make_shared<bool>(false);
        startDetached(f.state().sendMessage(character, kCharacterId, QStringLiteral("第一句")), firstDone);
        // Waiting for the partial text makes sure there is something for the interrupt to remove;
        // an earlier second send would test a different case.
        QTRY_COMPARE(f.state().messagesFor(kCharacterId).value(1).content(), QStringLiteral("旧的"));
        const QString firstUserId = f.state().messagesFor(kCharacterId).first().id;

        // Ids come from the clock in microseconds. Without this step both turns would get the same
        // ids.
        f.clock().advance(1ms);
        // Created after the first chunk was shown, so the first state it records is the one the
        // interrupt publishes.
        ReplyTranscript transcript(f.state(), kCharacterId);
        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("第二句")));
        // The superseded task has to come to an end as well, not just lose its place in the
        // conversation.
        QTRY_VERIFY(*firstDone);

        // The interrupt removed the partial reply and cleared the flag in one notification.
        QCOMPARE(transcript.states().first().messages.size(), 1);
        QVERIFY(!transcript.states().first().sending);
        const QList<ChatMessage> messages = f.state().messagesFor(kCharacterId);
        QCOMPARE(contents(messages), (QStringList{"第一句", "第二句", "新的回复"}));
        QCOMPARE(messages.first().id, firstUserId);
        // The store must not hold the partial reply either: the first question stays, without an
        // answer.
        QCOMPARE(contents(f.store().readMessages(kCharacterId)), (QStringList{"第一句", "第二句", "新的回复"}));
        QVERIFY(!f.state().chatSendingFor(kCharacterId));
        // No run may stay registered after both sends, or the conversation would still count as
        // having an active reply.
        QVERIFY(f.state().activeReplyRuns.isEmpty());
    }

    // Refusals are failed attempts: a phrase split over chunks is caught once the
    // buffer holds it, the text shown so far stays until the retry restores the
    // placeholder; two refusals end with the generic failure text.
    void refusalSplitOverChunksIsRetriedThenFails_data()
    {
        QTest::addColumn<bool>("secondRefuses");
        QTest::addColumn<QString>("finalText");
        QTest::newRow("second attempt answers") << false << QStringLiteral("好的。");
        QTest::newRow("second attempt refuses too") << true << QStringLiteral("模型不可用");
    }
    void refusalSplitOverChunksIsRetriedThenFails()
    {
        QFETCH(bool, secondRefuses);
        QFETCH(QString, finalText);
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        // Neither chunk holds the whole phrase "request was rejected": the first ends in "rej" and
        // the second starts with "ected". A check of single chunks would miss it, a check of the
        // joined buffer finds it.
        const FakeResponse refusal = replyStream({"The request was rej", "ected because it was unsafe"}, 250);
        serveReplies(f.service(), {refusal, secondRefuses ? refusal : replyStream({QStringLiteral("好的。")})});
        ReplyTranscript transcript(f.state(), kCharacterId);
        const qint64 micros = f.clock().micros;

        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")));

        // Two requests in both rows, so a second refusal is not followed by a third attempt.
        QCOMPARE(f.service().requestsTo(QStringLiteral("/chat/stream")).size(), 2);
        const QList<QStringList> seen = transcript.contents();
        // The first half is shown because it is not yet a refusal; refusalPhrases has the row
        // "partial phrase" for the same rule.
        QCOMPARE(seen.at(1), (QStringList{"嗨", "The request was rej"}));
        QCOMPARE(seen.at(2), (QStringList{"嗨", ""})); // the retry restored the placeholder
        QVERIFY(transcript.states().at(2).sending);
        const QList<ChatMessage> messages = f.state().messagesFor(kCharacterId);
        QCOMPARE(contents(messages), (QStringList{"嗨", finalText}));
        // The id comes from the clock value taken before the first attempt, so the retry and the
        // failure text both reuse the placeholder instead of adding a message.
        QCOMPARE(messages.last().id, QStringLiteral("5-%1-a").arg(micros));
        QVERIFY(!messages.last().isStreaming);
        QCOMPARE(f.store().readMessages(kCharacterId), messages);
    }

    // Rows with a status test the choice by number; rows with status 0 build an error without one,
    // so the text has to decide. The retried column shows the rule next to the message: the
    // signed-out, no-points and missing-character results are final, network and model failures
    // are tried again.
    void failureTextsAndRetryRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("status"); // 0: none
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("retried");
        QTest::newRow("status 401") << "denied" << 401 << "登录已失效" << false;
        QTest::newRow("status 403") << "forbidden" << 403 << "登录已失效" << false;
        QTest::newRow("status 402") << "no" << 402 << "积分不足，请先充值" << false;
        QTest::newRow("status 404") << "gone" << 404 << "角色不存在" << false;
        // The text would match both the no-points and the timeout rules, yet the 500 gives the
        // general model failure. Once a status is present the wording does not count.
        QTest::newRow("status decides over text") << "积分不足 timeout" << 500 << "模型不可用" << true;
        QTest::newRow("text 401") << "API request failed (401)" << 0 << "登录已失效" << false;
        QTest::newRow("text 403") << "API request failed (403)" << 0 << "登录已失效" << false;
        QTest::newRow("text phrase signed out") << "登录已失效，请重新登录" << 0 << "登录已失效" << false;
        QTest::newRow("text 402") << "API request failed (402)" << 0 << "积分不足，请先充值" << false;
        QTest::newRow("text no points") << "积分不足" << 0 << "积分不足，请先充值" << false;
        QTest::newRow("text 404") << "API request failed (404)" << 0 << "角色不存在" << false;
        QTest::newRow("text missing character") << "角色不存在" << 0 << "角色不存在" << false;
        // Upper and mixed case in this row and in "timed out" make sure the phrases are matched
        // without regard to case.
        QTest::newRow("timeout any case") << "Request TIMEOUT" << 0 << "网络错误" << true;
        QTest::newRow("platform timeout") << "TimeoutException after 0:00:30" << 0 << "网络错误" << true;
        QTest::newRow("client exception") << "ClientException: x" << 0 << "网络错误" << true;
        QTest::newRow("socket") << "SocketException: refused" << 0 << "网络错误" << true;
        QTest::newRow("timed out") << "operation Timed Out" << 0 << "网络错误" << true;
        QTest::newRow("host lookup") << "Failed host lookup" << 0 << "网络错误" << true;
        QTest::newRow("reset") << "Connection reset by peer" << 0 << "网络错误" << true;
        QTest::newRow("closed") << "Connection closed before the answer was complete" << 0 << "网络错误" << true;
        QTest::newRow("curl") << "curl error 7" << 0 << "网络错误" << true;
        QTest::newRow("ssl") << "SSL handshake failed" << 0 << "网络错误" << true;
        QTest::newRow("transport refused") << "Connection refused" << 0 << "网络错误" << true;
        QTest::newRow("transport aborted") << "Connection aborted: network failure" << 0 << "网络错误" << true;
        QTest::newRow("unreachable") << "Network is unreachable" << 0 << "网络错误" << true;
        // An unknown text falls through to the model failure and is retried, so only recognised
        // causes make a failure final.
        QTest::newRow("anything else") << "upstream exploded" << 0 << "模型不可用" << true;
        // The text matches two rules, and the order of the checks settles it: "401" is looked for
        // before "timeout". Swapping them would turn an expired login into a retried network
        // error.
        QTest::newRow("signed-out text beats network text") << "401 timeout" << 0 << "登录已失效" << false;
    }
    void failureTextsAndRetryRule()
    {
        QFETCH(QString, text);
        QFETCH(int, status);
        QFETCH(QString, expected);
        QFETCH(bool, retried);
        // The explicit std::optional<int> gives the conditional a common type with std::nullopt; a
        // plain int there would not compile. The error travels as an exception_ptr because that is
        // what both functions take.
        const std::exception_ptr error = std::make_exception_ptr(
            ApiError(text, status == 0 ? std::nullopt : std::optional<int>(status)));
        QCOMPARE(AppStateTestAccess::failureText(error), expected);
        QCOMPARE(AppStateTestAccess::retryable(error), retried);
    }

    void refusalPhrases_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("full phrase") << "The request was rejected because it was considered high risk" << true;
        QTest::newRow("high risk, any case") << "CONSIDERED HIGH RISK" << true;
        QTest::newRow("rejected") << "your request was rejected." << true;
        // The sentence speaks of refusing a request in Chinese, but it is ordinary chat and must
        // pass.
        QTest::newRow("ordinary text") << "我拒绝了这个请求" << false;
        // A streamed refusal goes through this state on its way, so text cut off inside the phrase
        // must not count as blocked yet.
        QTest::newRow("partial phrase") << "request was rej" << false;
    }
    void refusalPhrases()
    {
        QFETCH(QString, text);
        QFETCH(bool, blocked);
        QCOMPARE(AppStateTestAccess::blocked(text), blocked);
    }

    // Real failures from the service: a marked failure is final at once; an unmarked
    // one is retried (the retry raises the sending flag again) and then fails; a
    // failure followed by a success leaves one reply.
    void serviceFailuresEndAsStoredFailureReplies_data()
    {
        // The statuses are answered in order, one per request, so the length of the list matches
        // the requests column: a row ends either with a final failure, a second failure or a
        // success.
        QTest::addColumn<QList<int>>("statuses"); // 200 answers "好的"
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("finalText");
        QTest::newRow("402 is final") << QList<int>{402} << 1 << "积分不足，请先充值";
        QTest::newRow("403 is final") << QList<int>{403} << 1 << "登录已失效";
        QTest::newRow("500 twice") << QList<int>{500, 500} << 2 << "模型不可用";
        QTest::newRow("500 then success") << QList<int>{500, 200} << 2 << "好的";
    }
    void serviceFailuresEndAsStoredFailureReplies()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, requests);
        QFETCH(QString, finalText);
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        QList<FakeResponse> responses;
        // All failing responses carry the same message, so the different final texts in the table
        // can only come from the status.
        for (int status : statuses)
            responses.append(status == 200 ? replyStream({QStringLiteral("好的")})
                                           : FakeResponse::json({{"message", "失败了"}}, status));
        serveReplies(f.service(), responses);
        ReplyTranscript transcript(f.state(), kCharacterId);
        const qint64 micros = f.clock().micros;

        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")));

        QCOMPARE(f.service().requestsTo(QStringLiteral("/chat/stream")).size(), requests);
        const QList<ChatMessage> messages = f.state().messagesFor(kCharacterId);
        QCOMPARE(contents(messages), (QStringList{"嗨", finalText}));
        // The failure text takes over the placeholder and its id, so the conversation has two
        // messages however the attempts went.
        QCOMPARE(messages.last().id, QStringLiteral("5-%1-a").arg(micros));
        QCOMPARE(f.store().readMessages(kCharacterId), messages);
        QVERIFY(!f.state().chatSendingFor(kCharacterId));
        // A sending state whose last message is empty is a fresh placeholder. One is published for
        // the first request and one for a retry, so {500, 200} gives 2 and {402} gives 1.
        int sendingNotifications = 0;
        for (const PublishedState& state : transcript.states())
            sendingNotifications += state.sending && state.messages.last().content().isEmpty() ? 1 : 0;
        QCOMPARE(sendingNotifications, requests); // the first request and every retry
    }

    // Local first, then the cloud, then the usage count and the recent chat, then
    // memory extraction (this is the sixth user message), then the read mark of the
    // open conversation.
    void finishedReplyIsStoredBeforeItsSideEffects()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        f.state().characters = {character};
        // Five finished pairs make ten messages and five user messages. The send adds a question
        // and an answer, which gives the "local 12" below, and its question is the sixth.
        f.state().mutableConversationChat(kCharacterId).messages = priorTurns(f, 5);
        // The read mark is sent for the open conversation; without this line the third request
        // would not come.
        f.state().activeConversationId = kCharacterId;
        serveReplies(f.service(), {replyStream({QStringLiteral("第六个回答")})});
        AppState& state = f.state();
        LocalStorageService& store = f.store();
        // The handlers write down what the store and the state hold at the moment a request
        // arrives, so each entry shows which steps were already done.
        QStringList order;
        // There is no home snapshot before the first update, so that case reads as an empty text
        // instead of dereferencing an empty optional.
        auto recentLast = [&state] {
            return state.homeSnapshot ? state.homeSnapshot->recentChats.first().lastMessage.content() : QString();
        };
        f.service().on("POST", QStringLiteral("/chats/5/messages"), [&](const FakeRequest&) {
            order.append(QStringLiteral("cloud: local %1, usage %2, recent %3")
                             .arg(store.readMessages(kCharacterId).size())
                             .arg(state.characters.first().usageCount)
                             .arg(recentLast()));
            return FakeResponse::json({{"data", Json::object()}});
        });
        f.service().on("POST", QStringLiteral("/chat/memories/extract"), [&](const FakeRequest& request) {
            order.append(QStringLiteral("memories: usage %1, recent %2, source %3")
                             .arg(state.characters.first().usageCount)
                             .arg(recentLast())
                             .arg(QString::fromStdString(request.json()["source_message_id"].get<std::string>())));
            return FakeResponse::json({{"data", Json::object()}});
        });
        f.service().on("POST", QStringLiteral("/chats/5/read"), [&](const FakeRequest& request) {
            order.append(QStringLiteral("read %1").arg(
                QString::fromStdString(request.json()["last_read_message_id"].get<std::string>())));
            return FakeResponse::json({{"data", Json::object()}});
        });
        const qint64 micros = f.clock().micros;

        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("第六个问题")));
        // The later requests may arrive after sendMessage has returned, so the test waits for all
        // three.
        QTRY_COMPARE(order.size(), 3);

        const QString replyId = QStringLiteral("5-%1-a").arg(micros);
        // The placeholder's empty text is the recent chat's last message until the end.
        QCOMPARE(order.at(0), QStringLiteral("cloud: local 12, usage 0, recent "));
        // Only the upload has a fixed place in the list. The read mark and the memory request are
        // looked up with contains, so their order relative to each other is left open.
        QVERIFY(order.contains(QStringLiteral("read ") + replyId));
        QVERIFY(order.contains(QStringLiteral("memories: usage 1, recent 第六个回答, source ") + replyId));
    }

    void memoryExtractionEverySixthUserMessage_data()
    {
        // The column counts user messages before the send, so the one being sent adds one: 5 gives
        // the sixth and 11 the twelfth, and both extract, while 4 and 6 give the fifth and seventh
        // and do not.
        QTest::addColumn<int>("priorUserMessages");
        QTest::addColumn<bool>("memoryEnabled");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("extracted");
        QTest::newRow("fifth message") << 4 << true << "好" << false;
        QTest::newRow("sixth message") << 5 << true << "好" << true;
        QTest::newRow("seventh message") << 6 << true << "好" << false;
        QTest::newRow("twelfth message") << 11 << true << "好" << true;
        QTest::newRow("memory switched off") << 5 << false << "好" << false;
        // The count is right for an extraction here, but there is no answer to learn from, so the
        // empty reply alone prevents the request.
        QTest::newRow("empty reply") << 5 << true << "" << false;
    }
    void memoryExtractionEverySixthUserMessage()
    {
        QFETCH(int, priorUserMessages);
        QFETCH(bool, memoryEnabled);
        QFETCH(QString, reply);
        QFETCH(bool, extracted);
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        f.state().mutableConversationChat(kCharacterId).messages = priorTurns(f, priorUserMessages);
        UserSettings settings;
        settings.memoryEnabled = memoryEnabled;
        f.state().userSettings = settings;
        // An empty reply is served as a stream with no chunks at all, not as one chunk with an
        // empty text.
        serveReplies(f.service(), {replyStream(reply.isEmpty() ? QStringList{} : QStringList{reply})});
        f.service().on("POST", QStringLiteral("/chat/memories/extract"), FakeResponse::json({{"data", Json::object()}}));

        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("问")));
        if (extracted) {
            QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/chat/memories/extract")).size(), 1);
        } else {
            // A request that must not happen cannot be waited for, so the test gives a late one
            // 200 ms to show up before it counts.
            QTest::qWait(200);
            QCOMPARE(f.service().requestsTo(QStringLiteral("/chat/memories/extract")).size(), 0);
        }
    }

    // A reply without text removes the placeholder but still counts and stores.
    void emptyReplyRemovesThePlaceholder()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        f.state().characters = {character};
        // The chunks hold nothing but spaces and a line break, so a reply counts as empty after
        // trimming, not only when no text arrives.
        serveReplies(f.service(), {replyStream({"  ", "\n"})});
        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")));
        QCOMPARE(contents(f.state().messagesFor(kCharacterId)), QStringList{"嗨"});
        QCOMPARE(contents(f.store().readMessages(kCharacterId)), QStringList{"嗨"});
        QCOMPARE(f.state().characters.first().usageCount, 1);
    }

    // Humanized mode: no placeholder, segments appear with pauses after all but the
    // last, ids from the character's id, each segment with its own notification.
    void humanizedReplyIsShownInTimedSegments()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        // The conversation's id differs from the character's, so the ids checked below, which
        // start with 5, show which of the two they are built from.
        const qint64 conversationId = 77;
        useHumanizedReplies(f, character, conversationId);
        const QString first = QStringLiteral("今天的风有点大，我把窗户都关好了，你那边冷不冷呀。"); // 25 runes
        const QString second = QStringLiteral("我刚煮了一壶热茶，想着等你回来一起喝，顺便聊聊今天遇到的那些有趣的小事情吧！");
        // The chunks are cut ten characters into the first sentence, and the rest comes joined to
        // the second. The segments must follow the sentences and not the chunks.
        serveReplies(f.service(), {replyStream({first.left(10), first.mid(10) + second})});
        ReplyTranscript transcript(f.state(), conversationId);
        const qint64 micros = f.clock().micros;

        runTask(f.state().sendMessage(character, conversationId, QStringLiteral("在吗")));

        const QList<QStringList> seen = transcript.contents();
        // The first state holds the user's message alone, as there is no placeholder. The last two
        // have the same texts and differ in the sending flag, which falls in a notification of its
        // own.
        QCOMPARE(seen, (QList<QStringList>{{"在吗"}, {"在吗", first}, {"在吗", first, second}, {"在吗", first, second}}));
        QVERIFY(transcript.states().at(2).sending);
        QVERIFY(!transcript.states().at(3).sending);
        // One pause, after the first segment: 25 runes * 24 + 540 + 260 for "。".
        QCOMPARE(f.clock().pauses, (QList<std::chrono::milliseconds>{1400ms}));
        const QList<ChatMessage> messages = f.state().messagesFor(conversationId);
        const QString firstId = QStringLiteral("5-%1-a").arg(micros);
        // The first segment has the plain reply id and the second adds "-2", so numbering starts
        // with the second segment.
        QCOMPARE(messages.at(1).id, firstId);
        QCOMPARE(messages.at(2).id, firstId + QStringLiteral("-2"));
        QVERIFY(!messages.at(2).isStreaming && messages.at(2).characterId == kCharacterId);
        QCOMPARE(f.store().readMessages(conversationId), messages);
    }

    // Stopping between two segments keeps what was shown, shows nothing more and
    // stores nothing.
    void interruptBetweenSegmentsEndsTheEmission()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        useHumanizedReplies(f, character, kCharacterId);
        // Three long sentences, so that two segments are still to come when the first is on
        // screen.
        const QString text = QStringLiteral("第一段话说得足够长一些，好让它自己成为单独的一段消息，不和后面合并。"
                                            "第二段话也要写得足够长才行，这样它才会另起一段，成为第二条消息！"
                                            "第三段话同样写得足够长，保证它也会单独出现在一条消息里，不被合并。");
        serveReplies(f.service(), {replyStream({text})});
        ReplyTranscript transcript(f.state(), kCharacterId);
        AppState& state = f.state();
        // Two messages while sending means the first segment has just been shown. The check of the
        // sending flag also keeps a notification caused by the interrupt itself, when the flag is
        // already down, from interrupting again.
        transcript.onChange = [&state](const PublishedState& published) {
            if (published.messages.size() == 2 && published.sending)
                AppStateTestAccess::interrupt(state, kCharacterId);
        };
        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("讲讲")));

        // The interrupt leaves two messages in the state, and the store must come to match them,
        // first segment included. That write may finish after sendMessage returns, so the
        // comparison is retried.
        QCOMPARE(f.state().messagesFor(kCharacterId).size(), 2);
        QVERIFY(!f.state().chatSendingFor(kCharacterId));
        // What was shown stays: the user's message and the first segment.
        QTRY_COMPARE(f.store().readMessages(kCharacterId), f.state().messagesFor(kCharacterId));
    }

    void humanizedFailureIsAppendedAsASeparateMessage()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        useHumanizedReplies(f, character, kCharacterId);
        serveReplies(f.service(), {FakeResponse::json({{"message", "积分不足"}}, 402)});
        const qint64 micros = f.clock().micros;
        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")));
        const QList<ChatMessage> messages = f.state().messagesFor(kCharacterId);
        QCOMPARE(contents(messages), (QStringList{"嗨", "积分不足，请先充值"}));
        // In this mode there is no placeholder to turn into the failure, so the text becomes a new
        // message with "-failure" added to the reply id.
        QCOMPARE(messages.last().id, QStringLiteral("5-%1-a-failure").arg(micros));
        QCOMPARE(f.store().readMessages(kCharacterId), messages);
    }

    // A reply that ends after the account changed is dropped: nothing is published,
    // nothing lands in the new account's store or goes with its token. The user's message
    // stays with the account it was sent from.
    void replyEndingAfterAnAccountChangeIsDropped()
    {
        StateFixture f;
        f.serveBootstrapRoutes();
        f.signIn(7);
        const Character character = replyCharacter(kCharacterId);
        serveReplies(f.service(), {replyStream({QStringLiteral("一半"), QStringLiteral("另一半")}, 400)});
        auto done = std::make_shared<bool>(false);
        startDetached(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")), done);
        // The account must change while half of the reply is shown and the stream is still open,
        // so the rest arrives in the other account's session.
        QTRY_COMPARE(f.state().messagesFor(kCharacterId).value(1).content(), QStringLiteral("一半"));

        f.signOut();
        f.signIn(8);
        const QList<ChatMessage> atChange = f.state().messagesFor(kCharacterId);
        QVERIFY(atChange.isEmpty());
        // Cleared after the second sign-in, because signing out and in notify too. Whatever is
        // counted from here on would come from the old reply.
        f.resetNotifications();
        QTRY_VERIFY(*done);
        // The extra wait catches a notification or write that the old task queued just before it
        // ended.
        QTest::qWait(100);

        QCOMPARE(f.notifications(), 0);
        QCOMPARE(f.state().messagesFor(kCharacterId), atChange);
        QVERIFY(f.store().readMessages(kCharacterId).isEmpty());
        // An upload of the user's message is allowed but not required, so the loop also passes
        // with no POST. One that was sent must carry the first account's token and hold the
        // question alone, without the half reply.
        for (const FakeRequest& request : f.service().requestsTo(QStringLiteral("/chats/5/messages"))) {
            if (request.method != "POST")
                continue;
            QCOMPARE(request.header("authorization"), QByteArray("Bearer token-7"));
            const Json sentList = request.json()["messages"];
            QCOMPARE(sentList.size(), 1u);
            QCOMPARE(ChatMessage::fromJson(sentList[0]).content(), QStringLiteral("嗨"));
        }
        // The store answers for the signed-in account, so going back to account 7 is the way to
        // see that its message was kept there.
        f.signOut();
        f.signIn(7);
        QCOMPARE(contents(f.store().readMessages(kCharacterId)), QStringList{"嗨"});
    }

    // A change still to be sent is never sent while a sign-out removes the account: not
    // with its token gone, while its session is still being removed.
    void aChangeLeftUnsentIsNotSentDuringASignOut()
    {
        StateFixture f;
        f.serveBootstrapRoutes();
        f.signIn(7);
        const Character character = replyCharacter(kCharacterId);
        CloudHistory cloud(f.service(), kCharacterId, {});
        cloud.setAccountBearer("Bearer token-7");
        // With the cloud refusing writes the finished turn is stored on the device but remains
        // unsent, which is the starting point this test needs.
        cloud.setWritesFail(true);
        serveReplies(f.service(), {replyStream({QStringLiteral("好")})});
        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")));
        // Writes work again before the sign-out starts, so a refusing service cannot be the reason
        // why nothing arrives.
        cloud.setWritesFail(false);
        QVERIFY(cloud.messages().isEmpty());

        // The moment a sign-out has begun removing the account: nothing is sent for it now.
        auto cleared = std::make_shared<bool>(false);
        // Started but not awaited: the next lines run while the removal is still under way.
        // Waiting here would test the state after the sign-out instead.
        startDetached(f.repository().clearAuthSession(), cleared);
        // Both counters are added up, so an attempt is noticed whichever token it carried.
        const int writes = cloud.writes() + cloud.foreignWrites();
        runTask(f.repository().chat().sendUnsentChatChange(kCharacterId));
        QTRY_VERIFY(*cleared);
        QCOMPARE(cloud.writes() + cloud.foreignWrites(), writes);
        QVERIFY(cloud.messages().isEmpty());
        // Back in, it goes with the account's token.
        f.signIn(7);
        // The same call that sent nothing during the sign-out now succeeds, so the unsent change
        // outlived it and kept both messages.
        QVERIFY(runTask(f.repository().chat().sendUnsentChatChange(kCharacterId)));
        QCOMPARE(contents(cloud.messages()), (QStringList{"嗨", "好"}));
        QCOMPARE(cloud.foreignWrites(), 0);
    }

    // A conversation cleared or deleted while its finished reply is being stored stays
    // as that left it: the reply's closing steps bring back no recent chat, neither in
    // the store nor in the cached home snapshot.
    void emptyingAConversationWhileItsReplyIsStoredSticks_data()
    {
        QTest::addColumn<bool>("deleting");
        QTest::newRow("clear") << false;
        QTest::newRow("delete") << true;
    }
    void emptyingAConversationWhileItsReplyIsStoredSticks()
    {
        QFETCH(bool, deleting);
        StateFixture f;
        AppState& state = f.state();
        const Character character = replyCharacter(kCharacterId);
        HomeSnapshot home;
        // The second conversation, 6, is there as a control: it must stay in the list in both
        // rows.
        home.recentChats = {recentChat(kCharacterId), recentChat(6)};
        state.homeSnapshot = home;
        // An open conversation normally gets a read mark after its reply, as
        // finishedReplyIsStoredBeforeItsSideEffects shows. This makes the check at the end, that
        // none was sent, meaningful.
        state.activeConversationId = kCharacterId;
        serveReplies(f.service(), {replyStream({QStringLiteral("好的")})});
        HeldFileWork held; // the reply's storage waits until released
        auto sent = std::make_shared<bool>(false);
        startDetached(state.sendMessage(character, kCharacterId, QStringLiteral("嗨")), sent);
        // The reply is finished on screen while the task has not returned, so it is waiting in its
        // storage step. The clear or delete has to start in this gap.
        QTRY_VERIFY(!state.chatSendingFor(kCharacterId) && state.messagesFor(kCharacterId).size() == 2);
        QVERIFY(!*sent);

        auto emptied = std::make_shared<bool>(false);
        startDetached(deleting ? state.deleteConversation(kCharacterId)
                               : state.clearConversationHistory(character, kCharacterId),
                      emptied);
        // Released only after the clear or delete has started; the other way round, the reply
        // could finish its closing steps first and the race would not occur.
        held.release();
        QTRY_VERIFY(*sent && *emptied);

        const auto recentIds = [](const HomeSnapshot& snapshot) {
            QList<qint64> ids;
            for (const RecentChat& chat : snapshot.recentChats)
                ids.append(chat.conversationId);
            return ids;
        };
        const std::optional<HomeSnapshot> cached = f.repository().content().fetchCachedHomeSnapshot();
        QVERIFY(cached);
        // The state's snapshot and the stored one are held to the same result, since a late step
        // could bring the chat back in either.
        for (const HomeSnapshot& snapshot : {*state.homeSnapshot, *cached}) {
            if (deleting) {
                // Deleting takes the conversation out of the recent chats. Clearing keeps its row,
                // with the message "empty-5" in place of the old text.
                QCOMPARE(recentIds(snapshot), QList<qint64>{6});
            } else {
                QCOMPARE(recentIds(snapshot), (QList<qint64>{kCharacterId, 6}));
                QCOMPARE(snapshot.recentChats.first().lastMessage.id, QStringLiteral("empty-5"));
            }
        }
        QVERIFY(state.messagesFor(kCharacterId).isEmpty());
        // Clearing leaves an entry with no messages, deleting removes the entry itself.
        // messagesFor is empty in both cases, so the key has to be checked separately.
        QCOMPARE(state.chatMessages.contains(kCharacterId), !deleting);
        QVERIFY(f.store().readMessages(kCharacterId).isEmpty());
        QVERIFY(f.service().requestsTo(QStringLiteral("/chats/5/read")).isEmpty());
    }

    // A reply that arrives but cannot be stored on a full disk stays as it came and goes
    // to the service with the message it answers, so nothing the user sent is lost; the
    // user is told the disk is full, naming the folder, and the model is not asked again.
    void aReplyThatCannotBeStoredSaysTheDiskIsFull()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        // The second reply is there to be caught: if a storage failure led to another attempt, its
        // text would replace the first one and the request count would be 2.
        serveReplies(f.service(), {replyStream({QStringLiteral("回复")}), replyStream({QStringLiteral("重来")})});
        // The folder has to exist before the small disk is set up on it.
        QVERIFY(QDir().mkpath(f.sandbox().folder()));
        korvel::testing::SmallDisk disk(f.sandbox().folder(), 256);
        // The write fault is a global setting, and a failing check leaves the test early. Clearing
        // it in a destructor keeps it from reaching the tests that follow.
        struct FaultGuard {
            ~FaultGuard() { store::testing::setWriteFault({}); }
        } guard;
        // Where the small disk could be mounted it is really filled up; elsewhere writes are made
        // to fail with ENOSPC, the error a full disk gives.
        if (disk.mounted())
            QVERIFY(disk.fill());
        else
            store::testing::setWriteFault([](const QString&) { return ENOSPC; });

        QSignalSpy told(&f.state(), &AppState::storeWriteFailed);
        QSignalSpy changed(&f.state(), &AppState::changed);
        runTask(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")));
        QCOMPARE(contents(f.state().messagesFor(kCharacterId)), (QStringList{"嗨", "回复"}));
        QVERIFY(!f.state().chatSendingFor(kCharacterId));
        QVERIFY(changed.count() > 0);

        // The user is told once for the whole turn, and the signal carries the conversation's id
        // first and the message second.
        QCOMPARE(told.count(), 1);
        QCOMPARE(told.first().at(0).toLongLong(), kCharacterId);
        const QString said = told.first().at(1).toString();
        QVERIFY2(said.contains(QStringLiteral("磁盘空间已满")), qPrintable(said));
        // The folder is compared with native separators, the form in which it is shown to the
        // user.
        QVERIFY2(said.contains(QDir::toNativeSeparators(f.sandbox().folder())), qPrintable(said));

        const QList<FakeRequest> uploads = f.service().requestsTo(QStringLiteral("/chats/5/messages"));
        QCOMPARE(uploads.size(), 1);
        const Json sent = uploads.first().json();
        // The fallback is true, so an upload that leaves the field out fails this check as well.
        QCOMPARE(sent.value("replace", true), false);
        QStringList uploaded;
        for (const Json& m : sent["messages"])
            uploaded.append(ChatMessage::fromJson(m).content());
        // The question and the answer travel in one request, although neither could be written to
        // the disk.
        QCOMPARE(uploaded, (QStringList{"嗨", "回复"}));
        QCOMPARE(f.service().requestsTo(QStringLiteral("/chat/stream")).size(), 1);
    }

    // A reply whose storage fails after a newer reply started leaves the conversation
    // to the newer one: no retry of the old reply supersedes it.
    void aFailedStorageAfterANewerReplyStartedRetriesNothing()
    {
        StateFixture f;
        AppState& state = f.state();
        const Character character = replyCharacter(kCharacterId);
        // The first reply ends at once and waits for storage. The second stays open after its
        // first chunk, so it is still running when the first one's write fails.
        serveReplies(f.service(), {replyStream({QStringLiteral("一")}),
                                   replyStream({QStringLiteral("二"), QStringLiteral("不该出现")}, 3000)});
        HeldFileWork held;
        auto firstDone = std::make_shared<bool>(false);
        startDetached(state.sendMessage(character, kCharacterId, QStringLiteral("问一")), firstDone);
        QTRY_VERIFY(!state.chatSendingFor(kCharacterId) && state.messagesFor(kCharacterId).size() == 2);
        // An optional lets the test lift the block before the end of the function, and
        // std::in_place builds it inside the optional from the fixture.
        std::optional<BlockedStore> blocked(std::in_place, f); // the held write of the first reply will fail

        f.clock().advance(1ms);
        auto secondDone = std::make_shared<bool>(false);
        startDetached(state.sendMessage(character, kCharacterId, QStringLiteral("问二")), secondDone);
        QTRY_COMPARE(state.messagesFor(kCharacterId).value(3).content(), QStringLiteral("二"));
        const QString secondReplyId = state.messagesFor(kCharacterId).at(3).id;
        // The pointer identifies the run. A retry of the first reply would put another run in its
        // place, even if the texts looked the same.
        const std::shared_ptr<ChatReplyRun> secondRun = state.activeReplyRuns.value(kCharacterId);
        QVERIFY(secondRun);

        // The held write now goes ahead, meets the blocked store and fails, while the second reply
        // is the conversation's active one.
        held.release();
        QTRY_VERIFY(*firstDone);
        QCOMPARE(state.activeReplyRuns.value(kCharacterId), secondRun);
        QVERIFY(state.chatSendingFor(kCharacterId));
        const QList<ChatMessage> shown = state.messagesFor(kCharacterId);
        QCOMPARE(contents(shown), (QStringList{"问一", "一", "问二", "二"}));
        QCOMPARE(shown.at(3).id, secondReplyId);
        // The first reply stays on screen as finished although its storage failed, and the second
        // is still streaming.
        QVERIFY(!shown.at(1).isStreaming && shown.at(3).isStreaming);
        QCOMPARE(f.service().requestsTo(QStringLiteral("/chat/stream")).size(), 2);

        // The block goes first so that nothing stored by the stop runs into it. Stopping then ends
        // the second stream without waiting out its long gap.
        blocked.reset();
        state.stopChatStreaming(kCharacterId);
        QTRY_VERIFY(*secondDone);
    }

    // Disposing during a reply or a pause, or deleting the state, resumes nothing into it;
    // the turn is stored as shown, the streaming reply left out.
    void disposeStopsRunningReplies()
    {
        StateFixture f;
        const Character character = replyCharacter(kCharacterId);
        CloudHistory cloud(f.service(), kCharacterId, {});
        serveReplies(f.service(), {replyStream({QStringLiteral("一半"), QStringLiteral("另一半")}, 300)});
        auto done = std::make_shared<bool>(false);
        startDetached(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")), done);
        QTRY_COMPARE(f.state().messagesFor(kCharacterId).value(1).content(), QStringLiteral("一半"));
        f.state().dispose();
        // The copy is taken right after dispose, so a change made by the task as it unwinds would
        // show in the later comparison.
        const QList<ChatMessage> atDispose = f.state().messagesFor(kCharacterId);
        QVERIFY(f.state().activeReplyRuns.isEmpty());
        QTRY_VERIFY(*done);
        // Longer than the 300 given as the gap between chunks, so the second half would have had
        // time to arrive.
        QTest::qWait(400);
        QCOMPARE(f.state().messagesFor(kCharacterId), atDispose);
        QCOMPARE(contents(f.store().readMessages(kCharacterId)), QStringList{"嗨"});
        QCOMPARE(contents(cloud.messages()), QStringList{"嗨"});

        // Deleted while a humanized reply pauses between segments.
        f.rebuildState();
        // Moves the clock so that the new turn's ids differ from those of the turn already in the
        // cloud history.
        f.clock().advance(1ms);
        useHumanizedReplies(f, character, kCharacterId);
        serveReplies(f.service(), {replyStream({QStringLiteral("第一段话说得足够长一些，好让它自己成为单独的一段消息，不和后面合并。"
                                                               "第二段话也要写得足够长才行，这样它才会另起一段，成为第二条消息！")})});
        auto rebuilt = std::make_shared<bool>(false);
        StateFixture* fixture = &f;
        auto transcript = std::make_unique<ReplyTranscript>(f.state(), kCharacterId);
        transcript->onChange = [fixture, rebuilt](const PublishedState& published) {
            // Right after the first segment, before the pause ends.
            if (published.messages.size() == 2 && !*rebuilt) {
                *rebuilt = true;
                // This runs inside a notification of the state that is to be deleted. The zero
                // timer puts the rebuild off until the call has returned to the event loop, and
                // the flag makes sure it is scheduled once.
                QTimer::singleShot(0, [fixture] { fixture->rebuildState(); });
            }
        };
        auto secondDone = std::make_shared<bool>(false);
        startDetached(f.state().sendMessage(character, kCharacterId, QStringLiteral("讲讲")), secondDone);
        QTRY_VERIFY(*rebuilt);
        QTest::qWait(200);
        // The messages belong to the deleted state, and the emission that was pausing must not
        // write into the new one.
        QVERIFY(f.state().messagesFor(kCharacterId).isEmpty());
        // The cloud has the earlier question, the new one and the first segment. The second
        // segment was never shown, so it is not sent.
        QTRY_COMPARE(contents(cloud.messages()),
                     (QStringList{"嗨", "讲讲", QStringLiteral("第一段话说得足够长一些，好让它自己成为单独的一段消息，不和后面合并。")}));
    }

    // A quit while the reply streams keeps the user's message on the device and at the
    // service, after a restart too; an upload the quit cut (a finished reply's) reaches
    // the service when the conversation is read again.
    void aQuitKeepsTheUsersMessage()
    {
        StateFixture f;
        runTask(f.store().saveAuthBundle(StateFixture::sessionJson(7), QStringLiteral("t7")));
        const Character character = replyCharacter(kCharacterId);
        // Held by pointer because the routes are installed a second time further down, with a new
        // object in place of this one.
        auto cloud = std::make_unique<CloudHistory>(f.service(), kCharacterId, QList<ChatMessage>{});
        serveReplies(f.service(), {replyStream({QStringLiteral("一半"), QStringLiteral("另一半")}, 3000)});
        // The restart cuts this task off, so its completion flag is never looked at.
        startDetached(f.state().sendMessage(character, kCharacterId, QStringLiteral("嗨")), std::make_shared<bool>());
        QTRY_COMPARE(f.state().messagesFor(kCharacterId).value(1).content(), QStringLiteral("一半"));

        f.restartProcess();
        QCOMPARE(contents(f.store().readMessages(kCharacterId)), QStringList{"嗨"});
        runTask(f.state().ensureChatLoaded(kCharacterId));
        QCOMPARE(contents(f.state().messagesFor(kCharacterId)), QStringList{"嗨"});
        // Loading the conversation after the restart must leave the question in the cloud as well,
        // and once only.
        QCOMPARE(contents(cloud->messages()), QStringList{"嗨"});

        // A short reply finishes; its upload is under way when the client ends.
        serveReplies(f.service(), {replyStream({QStringLiteral("好的")})});
        // Nothing in this test opens the gate, so the upload is received but not answered before
        // the restart.
        auto gate = std::make_shared<FakeGate>();
        const QString path = QStringLiteral("/chats/5/messages");
        // This handler takes over the POST route from the cloud history, so the held upload is not
        // recorded there.
        f.service().on("POST", path, FakeResponse::json({{"data", Json::object()}}).heldBy(gate));
        f.clock().advance(1s);
        startDetached(f.state().sendMessage(character, kCharacterId, QStringLiteral("再说")), std::make_shared<bool>());
        // The path is also used for reading, so the method of the last request is checked: the
        // restart must come after the upload has gone out.
        QTRY_VERIFY(!f.service().requestsTo(path).isEmpty() && f.service().requestsTo(path).last().method == "POST");
        f.restartProcess();
        QCOMPARE(contents(f.store().readMessages(kCharacterId)), (QStringList{"嗨", "再说", "好的"}));
        // The device has the finished turn and the cloud does not; this difference is what the
        // next load has to make good.
        QCOMPARE(contents(cloud->messages()), QStringList{"嗨"});
        // The old messages are read before the assignment destroys the old object, so the new
        // history starts where the previous one stopped and handles the routes again.
        cloud = std::make_unique<CloudHistory>(f.service(), kCharacterId, cloud->messages());
        runTask(f.state().ensureChatLoaded(kCharacterId));
        QCOMPARE(contents(cloud->messages()), (QStringList{"嗨", "再说", "好的"}));
        QCOMPARE(contents(f.state().messagesFor(kCharacterId)), (QStringList{"嗨", "再说", "好的"}));
    }
};

// Starts a QCoreApplication, so the tests have an event loop for their timers and waits but need
// no display. The moc file is included below because the Q_OBJECT class is defined in this source
// file rather than in a header.
QTEST_GUILESS_MAIN(TestAppStateSend)
#include "test_app_state_send.moc"
