/*
 * Checks the JSON body that a chat stream request sends and the model details taken from the
 * reply's headers. Tests that send a request build their own Fixture, which ties a fake service, a
 * client and the stream service to a predictable clock. Its send() runs one request, reads the
 * reply to the end and hands back the body the fake service received, which the tests compare with
 * expected JSON. Message times in those comparisons depend on how many times the clock was read
 * before, so the order in which messages are built matters. Header decoding and meta normalizing
 * are also tested directly, with no service.
 */
#include "services/chat_stream_service.h"
#include "support/fake_service.h"
#include "support/json_compare.h"
#include "support/task_runner.h"

#include <QTest>

#include <ctime>

using namespace korvel;
using namespace korvel::testing;

namespace {

// The result of the parse is dereferenced unchecked, so pass only well-formed text.
MicroDateTime localTime(const QString& iso)
{
    return *MicroDateTime::parseIso(iso);
}

// A clock that moves one second on every reading, from 2025-03-07 09:05:02 local time.
ChatStreamService::Clock steppingClock()
{
    // The count lives behind a shared pointer so that copies of the returned clock go on from one
    // another instead of each starting again at zero.
    auto next = std::make_shared<int>(0);
    return [next] {
        const MicroDateTime start = localTime(u"2025-03-07T09:05:02"_qs);
        // The count is raised after use, so the first reading is the start itself and the third is
        // 09:05:04. Multiplying as qint64 keeps the microseconds from overflowing an int, which
        // would happen past 2147 readings.
        return MicroDateTime::fromMicrosecondsSinceEpoch(start.microsecondsSinceEpoch() + qint64(1'000'000) * (*next)++,
                                                         false);
    };
}

Character characterWithPrompts(int count)
{
    Character character;
    character.id = 42;
    // Counts from 1 so that the text matches the position: 3 gives a system "prompt 1", then
    // assistant "prompt 2" and "prompt 3". With 0 the list stays empty.
    for (int i = 1; i <= count; ++i)
        character.promptMessages.append(CharacterPromptMessage{i == 1 ? u"system"_qs : u"assistant"_qs,
                                                               u"prompt %1"_qs.arg(i)});
    return character;
}

ChatMessage message(const QString& id, const QString& role, const QString& text, const QString& createdAt)
{
    ChatMessage m;
    m.id = id;
    m.characterId = 42;
    m.role = role;
    m.rawContent = text;
    m.createdAt = *MicroDateTime::parseIso(createdAt);
    return m;
}

Json wire(const char* role, const char* content, const char* createdAt)
{
    return Json{{"role", role}, {"content", content}, {"created_at", createdAt}};
}

// The order of the members matters: the client is built from the service's address and the stream
// service holds a pointer to the client, so each must be declared after what it uses. A new
// Fixture also starts its clock again at 09:05:02.
struct Fixture {
    FakeService service;
    ApiClient client{{ApiRouteDefinition{u"test"_qs, service.baseUrl()}}, newLoopbackHttpClient()};
    ChatStreamService streams{&client, steppingClock()};

    Fixture()
    {
        client.configureRoutes(false, service.baseUrl());
        // The reply comes in two pieces, which send() expects to read back joined as one text.
        service.on("POST", "/chat/stream", FakeResponse::stream({{"你", 0}, {"好", 10}}));
    }

    Json send(const Character& character, const QList<Json>& extra, const QList<ChatMessage>& history,
              const ConversationSettings& settings = {})
    {
        const ChatStreamResponse response = runTask(streams.streamReply(character, extra, history, u"写下去"_qs, settings));
        // A lost reply is thrown because QCOMPARE leaves a function with a bare return, which one
        // returning Json cannot do.
        if (runTask(response.stream->readAll()) != u"你好")
            throw std::runtime_error("reply text lost");
        return service.lastRequest().json();
    }
};

} // namespace

class TestChatStreamService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A zone away from UTC, so a UTC time written as local time would show.
        qputenv("TZ", "Asia/Shanghai");
        // Makes the C library take up the new TZ value before a test converts a time. The zone is
        // eight hours ahead of UTC, so 08:03:09 UTC wrongly written as local time would read
        // 16:03:09.
        tzset();
    }

    void noPromptMessagesAndNoHistory()
    {
        Fixture f;
        // Covers the gaps an extra message may have: a missing role becomes "user", missing
        // content becomes empty text, and given values are kept.
        const Json body = f.send(characterWithPrompts(0),
                                 {Json{{"content", "继续"}}, Json{{"role", "assistant"}}, Json{{"role", "system"}, {"content", "x"}}},
                                 {});
        QCOMPARE(f.service.lastRequest().path, u"/chat/stream"_qs);
        KORVEL_COMPARE_JSON(body.at("character_id"), 42);
        KORVEL_COMPARE_JSON(body.at("prompt_messages"), Json::array());
        KORVEL_COMPARE_JSON(body.at("prompt"), "写下去");
        // One clock reading goes to each extra message in order, giving seconds 02, 03 and 04. A
        // reading taken before them would shift all three.
        KORVEL_COMPARE_JSON(body.at("messages"), (Json::array({wire("user", "继续", "2025-03-07 09:05:02"),
                                                               wire("assistant", "", "2025-03-07 09:05:03"),
                                                               wire("system", "x", "2025-03-07 09:05:04")})));
    }

    void promptMessagesOnlyOpenAnEmptyHistory()
    {
        Fixture f;
        // With no history, only the first prompt goes to prompt_messages; the other two lead the
        // messages and take the clock's first two readings, so the extra message gets 09:05:04.
        Json body = f.send(characterWithPrompts(3), {Json{{"role", "user"}, {"content", "hi"}}}, {});
        KORVEL_COMPARE_JSON(body.at("prompt_messages"), (Json::array({{{"role", "system"}, {"content", "prompt 1"}}})));
        KORVEL_COMPARE_JSON(body.at("messages"), (Json::array({wire("assistant", "prompt 2", "2025-03-07 09:05:02"),
                                                               wire("assistant", "prompt 3", "2025-03-07 09:05:03"),
                                                               wire("user", "hi", "2025-03-07 09:05:04")})));

        ChatMessage quoted = message(u"1-2-u"_qs, u"user"_qs, u"然后呢"_qs, u"2025-01-05T08:03:09.250Z"_qs);
        quoted.quote = ChatMessageQuote{u"1-1-a"_qs, u"他走了"_qs, u"他走了"_qs, false};
        // Once there is history, prompts 2 and 3 are left out of the messages. History keeps its
        // own times, with the .250 fraction dropped, and the quoted text is written into the
        // user's message ahead of the new text.
        body = f.send(characterWithPrompts(3), {},
                      {message(u"1-1-a"_qs, u"assistant"_qs, u"他走了"_qs, u"2025-01-05T08:03:09"_qs), quoted});
        KORVEL_COMPARE_JSON(body.at("prompt_messages"), (Json::array({{{"role", "system"}, {"content", "prompt 1"}}})));
        // A UTC time keeps its UTC fields; a local time its local ones.
        KORVEL_COMPARE_JSON(body.at("messages"),
                            (Json::array({wire("assistant", "他走了", "2025-01-05 08:03:09"),
                                          wire("user", "引用的AI 回复：\n他走了\n\n当前消息：\n然后呢", "2025-01-05 08:03:09")})));
    }

    void settingsDecideTheModelKeys()
    {
        Fixture f;
        ConversationSettings defaults;
        defaults.maxInputMessages = 30;
        Json body = f.send(characterWithPrompts(1), {}, {}, defaults);
        QStringList keys;
        for (const auto& item : body.items())
            keys.append(fromStd(item.key()));
        // The lists are compared in order, so this also fixes the order of keys in the body. With
        // default settings neither ai_model_id nor any of the sampling keys may appear.
        QCOMPARE(keys, (QStringList{u"character_id"_qs, u"prompt_messages"_qs, u"prompt"_qs, u"messages"_qs,
                                    u"max_input_messages"_qs, u"humanized_reply_enabled"_qs, u"stream"_qs}));
        KORVEL_COMPARE_JSON(body.at("max_input_messages"), 30);
        KORVEL_COMPARE_JSON(body.at("humanized_reply_enabled"), false);
        KORVEL_COMPARE_JSON(body.at("stream"), true);

        ConversationSettings own = defaults;
        own.aiModelId = 7;
        own.humanizedReplyEnabled = true;
        // Turning the defaults off is paired with the five values below, which then follow
        // "stream" in the body.
        own.useDefaultModelParameters = false;
        own.temperature = 1.0;
        own.maxTokens = 2048;
        own.topP = 0.9;
        own.presencePenalty = 0.5;
        own.frequencyPenalty = -0.25;
        body = f.send(characterWithPrompts(1), {}, {}, own);
        keys.clear();
        for (const auto& item : body.items())
            keys.append(fromStd(item.key()));
        QCOMPARE(keys, (QStringList{u"character_id"_qs, u"prompt_messages"_qs, u"prompt"_qs, u"messages"_qs,
                                    u"ai_model_id"_qs, u"max_input_messages"_qs, u"humanized_reply_enabled"_qs,
                                    u"stream"_qs, u"temperature"_qs, u"max_tokens"_qs, u"top_p"_qs,
                                    u"presence_penalty"_qs, u"frequency_penalty"_qs}));
        KORVEL_COMPARE_JSON(body.at("ai_model_id"), 7);
        KORVEL_COMPARE_JSON(body.at("humanized_reply_enabled"), true);
        // The same reply text still has to come through response.stream here, since send() checks
        // it although the body asks for no streaming.
        KORVEL_COMPARE_JSON(body.at("stream"), false);
        QVERIFY(body.at("temperature").is_number_float()); // 1.0 stays a fraction on the wire
        // The written text is checked too, because comparing by value could let a plain 1 pass.
        QCOMPARE(dumpJson(body.at("temperature")), u"1.0"_qs);
        KORVEL_COMPARE_JSON(body.at("max_tokens"), 2048);
        KORVEL_COMPARE_JSON(body.at("top_p"), 0.9);
        KORVEL_COMPARE_JSON(body.at("presence_penalty"), 0.5);
        KORVEL_COMPARE_JSON(body.at("frequency_penalty"), -0.25);
    }

    void malformedExtraMessageSendsNothing_data()
    {
        QTest::addColumn<Json>("extra");
        QTest::newRow("role not text") << Json{{"role", 1}, {"content", "x"}};
        // Null counts as a wrong type, not as missing content, which would have become empty text.
        QTest::newRow("content null") << Json{{"role", "user"}, {"content", nullptr}};
        QTest::newRow("not an object") << Json("hello");
    }
    void malformedExtraMessageSendsNothing()
    {
        QFETCH(Json, extra);
        Fixture f;
        // Calls the service directly because send() expects a reply. The character is valid, so
        // the extra message alone must cause the error, and before any request leaves.
        runTaskError(f.streams.streamReply(characterWithPrompts(1), {extra}, {}, u"p"_qs, {}));
        QVERIFY(f.service.requests().isEmpty());
    }

    void modelHeadersFromTheResponse()
    {
        Fixture f;
        // Answers the route that Fixture has already set up, now with headers. Their names differ
        // in capitals to show that case is ignored.
        f.service.on("POST", "/chat/stream",
                     FakeResponse::stream({{"ok", 0}})
                         .withHeader("X-AI-Model-Display", "%E7%8C%AB%E5%A8%98+Pro%202")
                         .withHeader("x-ai-provider-key", "acme")
                         .withHeader("X-Ai-Model-Key", "cat-2"));
        const ChatStreamResponse response =
            runTask(f.streams.streamReply(characterWithPrompts(0), {}, {}, u"p"_qs, {}));
        // Percent escapes are decoded but a plus sign stays: "%202" is an escaped space followed
        // by 2, giving "猫娘+Pro 2". Headers that were not sent still get a key, with empty text.
        KORVEL_COMPARE_JSON(parseAiStreamHeaders(response.headers),
                            (Json{{"provider_key", "acme"}, {"provider_name", ""}, {"model_key", "cat-2"},
                                  {"model_name", ""}, {"model_display", "猫娘+Pro 2"}}));
    }

    void headerDecoding_data()
    {
        QTest::addColumn<HttpHeaders>("headers");
        QTest::addColumn<QString>("display"); // empty with `fails`
        QTest::addColumn<bool>("fails");
        QTest::newRow("none") << HttpHeaders{{u"content-type"_qs, u"text/plain"_qs}} << QString() << false;
        QTest::newRow("capitals in the name") << HttpHeaders{{u"X-AI-MODEL-DISPLAY"_qs, u"%E7%8C%AB"_qs}} << u"猫"_qs << false;
        QTest::newRow("plain text") << HttpHeaders{{u"x-ai-model-display"_qs, u"GPT a+b"_qs}} << u"GPT a+b"_qs << false;
        // The second escape is cut off after one hex digit.
        QTest::newRow("broken escape") << HttpHeaders{{u"x-ai-model-display"_qs, u"%E7%8"_qs}} << QString() << true;
        QTest::newRow("bad hex") << HttpHeaders{{u"x-ai-model-display"_qs, u"%zz"_qs}} << QString() << true;
        // The escape itself is well formed, but the byte FF cannot occur in UTF-8.
        QTest::newRow("not UTF-8") << HttpHeaders{{u"x-ai-model-display"_qs, u"%FF"_qs}} << QString() << true;
    }
    void headerDecoding()
    {
        QFETCH(HttpHeaders, headers);
        QFETCH(QString, display);
        QFETCH(bool, fails);
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(ApiError, parseAiStreamHeaders(headers));
            return;
        }
        const Json meta = parseAiStreamHeaders(headers);
        // All five keys are present even when no model header came, so readers need not test for
        // them.
        QCOMPARE(meta.size(), std::size_t(5));
        KORVEL_COMPARE_JSON(meta.at("model_display"), toStd(display));
        KORVEL_COMPARE_JSON(meta.at("provider_key"), "");
    }

    void normalizeMeta()
    {
        const Json meta = {{"model_display", "x"}, {"n", 1}};
        // An object passes unchanged, unfamiliar keys and numbers included; null and an array both
        // turn into an empty object.
        KORVEL_COMPARE_JSON(normalizeAiExecutionMeta(meta), meta);
        KORVEL_COMPARE_JSON(normalizeAiExecutionMeta(Json()), Json::object());
        KORVEL_COMPARE_JSON(normalizeAiExecutionMeta(Json::array({1})), Json::object());
    }
};


// Supplies a main() with an event loop but no display, which the network calls need. The moc file
// has to be included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestChatStreamService)
#include "test_chat_stream_service.moc"
