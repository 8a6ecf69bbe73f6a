/*
 * Exercises the chat state around the messages themselves: memories, reply suggestions, notices,
 * comments and likes. Each test sets answers on the fake service, runs the task an AppState method
 * returns, and compares the resulting state, often with the request sent and the number of
 * notifications. Suggestions and notices belong to a per-conversation entry that tests can fill
 * through mutableConversationChat, while comments and likes must reach each list that holds a copy
 * of the character. Answers that have to come too late wait behind a FakeGate, so their order does
 * not depend on timing.
 */
#include "support/chat_state_fixture.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "models/account.h"
#include "models/profile_summary.h"
#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "state/app_state.h"

#include <QtTest>

// Lets the notice column of a data table store the optional and QFETCH read it back. The macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<QString>)

using namespace korvel;
using namespace korvel::testing;

namespace {

// The character used with this conversation also has the id 5, so the digit in a route can mean
// either: /chats/5/messages names the conversation, /characters/5/like the character.
constexpr qint64 kConversation = 5;
const QString kSuggestionsPath = QStringLiteral("/chat/suggestions");

// Takes the place of the chat repository's delay function. It finishes without suspending, so a
// pause the repository asks for costs the test no time.
QCoro::Task<void> noPause(std::chrono::milliseconds)
{
    co_return;
}

Json memoryJson(qint64 id, const QString& content)
{
    return Json{{"id", id}, {"character_id", 5}, {"type", "preference"}, {"content", content},
                {"importance", 2},  {"is_active", true}};
}

Character withComment(const QString& text)
{
    Character character = chatCharacter(5);
    CharacterComment comment;
    comment.id = 3;
    comment.author = QStringLiteral("小满");
    comment.content = text;
    character.comments = {comment};
    return character;
}

Character liked(bool isLiked, qint64 likes)
{
    Character character = chatCharacter(5);
    character.liked = isLiked;
    character.likes = likes;
    return character;
}

// The character in the home list, the user's list and a recent chat, next to another one.
void placeCharacterEverywhere(AppState& state)
{
    // Character 6 is a bystander, there to show that an update touches only the entry with the
    // matching id.
    state.characters = {chatCharacter(5), chatCharacter(6, QStringLiteral("别人"))};
    state.myCharacters = {chatCharacter(5)};
    HomeSnapshot snapshot;
    snapshot.recentChats = {recentChat(kConversation)};
    state.homeSnapshot = snapshot;
}

// Works only after placeCharacterEverywhere: it relies on the positions set there and on
// homeSnapshot holding a value. A failing QCOMPARE returns from this helper alone; the test is
// marked as failed, but the calling slot runs on.
void verifyCharacterEverywhere(const AppState& state, const Character& expected)
{
    QCOMPARE(state.characters.at(0), expected);
    QCOMPARE(state.characters.at(1), chatCharacter(6, QStringLiteral("别人")));
    QCOMPARE(state.myCharacters.at(0), expected);
    QCOMPARE(state.homeSnapshot->recentChats.at(0).character, expected);
}

} // namespace

class TestAppStateChatExtras : public QObject {
    Q_OBJECT
private slots:
    void memoryOperationsPassThroughTheRepository()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("GET", QStringLiteral("/chat/memories"),
                       FakeResponse::json({{"data", Json::array({memoryJson(1, "喜欢猫")})},
                                           {"pagination", {{"page", 2}, {"total", 11}}}}));
        const ChatMemoryPage page = runTask(state.fetchChatMemories(5, 2));
        QCOMPARE(page.data.size(), 1);
        QCOMPARE(page.data.first().content, QStringLiteral("喜欢猫"));
        QCOMPARE(page.pagination.at("total"), Json(11));
        QCOMPARE(f.service().lastRequest().queryValue(QStringLiteral("page")), QStringLiteral("2"));

        f.service().on("POST", QStringLiteral("/chat/memories/12"),
                       FakeResponse::json({{"data", memoryJson(12, "不吃辣")}}));
        // The id 12 among the arguments sends the save to that memory's own route. The service
        // answers with is_active true while false is passed in, so the body check below can only
        // be met by the argument.
        const ChatMemory saved = runTask(state.saveChatMemory(5, QStringLiteral("不吃辣"), 2, false,
                                                              QStringLiteral("preference"), 12, QStringLiteral("m3")));
        QCOMPARE(saved.id, 12);
        const Json body = f.service().lastRequest().json();
        QCOMPARE(body.at("is_active"), Json(false));
        QCOMPARE(body.at("source_message_id"), Json("m3"));
        QCOMPARE(body.at("type"), Json("preference"));

        f.service().on("DELETE", QStringLiteral("/chat/memories/12"), FakeResponse::json({{"message", "不存在"}}, 404));
        QCOMPARE(runTaskError(state.deleteChatMemory(12)).message(), QStringLiteral("不存在"));
        // None of these memory calls notifies, the failed deletion included; results and errors go
        // straight to the caller.
        QCOMPARE(f.notifications(), 0);
    }

    void aMemoryDraftTakesTheFinishedMessagesUpToTheChosenOne()
    {
        StateFixture f;
        AppState& state = f.state();
        ChatMessage placeholder = chatMessage(6, QStringLiteral("assistant"));
        placeholder.isStreaming = true;
        state.mutableConversationChat(kConversation).messages = chatMessages(1, 5) << placeholder;
        f.service().on("POST", QStringLiteral("/chat/memories/suggest"),
                       FakeResponse::json({{"data", {{"content", "用户怕黑"}, {"importance", 3}}}}));

        const auto draft = runTask(state.suggestMemoryForMessage(chatCharacter(5), kConversation, QStringLiteral("m3")));
        QVERIFY(draft);
        QCOMPARE(draft->content, QStringLiteral("用户怕黑"));
        const Json body = f.service().lastRequest().json();
        QCOMPARE(body.at("source_message_id"), Json("m3"));
        // Choosing m3 sends m1, m2 and m3: the chosen message is included, and the finished m4 and
        // m5 after it are left out.
        QCOMPARE(body.at("messages").size(), 3u);
        QCOMPARE(body.at("messages").at(2).at("content"), Json("第3条"));

        // A message that is only a streaming placeholder is not offered.
        f.service().clearLog();
        // m6 exists but is still streaming, so the call ends with an empty optional. The log was
        // cleared first, so an empty one proves that no request went out.
        QVERIFY(!runTask(state.suggestMemoryForMessage(chatCharacter(5), kConversation, QStringLiteral("m6"))));
        QVERIFY(f.service().requests().isEmpty());
    }

    void suggestionsAreStoredWithTheirNotice_data()
    {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("suggestions");
        QTest::addColumn<std::optional<QString>>("notice");
        QTest::newRow("two with a notice")
            << Json{{"data", {"好呀", "再说一遍"}}, {"meta", {{"message", "  本次消耗 1 积分 "}}}} << true
            << QStringList{QStringLiteral("好呀"), QStringLiteral("再说一遍")}
            << std::optional<QString>(QStringLiteral("本次消耗 1 积分"));
        // An empty list is a valid answer: the call returns false, yet an entry is stored for the
        // conversation.
        QTest::newRow("none offered") << Json{{"data", Json::array()}} << false << QStringList()
                                      << std::optional<QString>();
        // A number in place of the text must give no notice, and must not spoil the suggestion
        // that came with it.
        QTest::newRow("a notice that is not a text")
            << Json{{"data", {"嗯"}}, {"meta", {{"message", 3}}}} << true << QStringList{QStringLiteral("嗯")}
            << std::optional<QString>();
    }

    void suggestionsAreStoredWithTheirNotice()
    {
        QFETCH(Json, answer);
        QFETCH(bool, result);
        QFETCH(QStringList, suggestions);
        QFETCH(std::optional<QString>, notice);
        StateFixture f;
        AppState& state = f.state();
        f.repository().chat().setDelay(noPause);
        ChatMessage placeholder = chatMessage(3);
        placeholder.isStreaming = true;
        // m3 is still streaming and must not be sent, which is why the body checked below holds
        // two messages.
        state.mutableConversationChat(kConversation).messages = chatMessages(1, 2) << placeholder;
        f.service().on("POST", kSuggestionsPath, FakeResponse::json(answer));

        // The loading flag is down again when the task ends, so it has to be observed from the
        // changed signal. The or keeps a true value once seen, since a later notification can find
        // the flag down.
        bool loadingSeen = false;
        QObject::connect(&state, &AppState::changed, &state,
                         [&] { loadingSeen = loadingSeen || state.suggestionsLoadingFor(kConversation); });
        QCOMPARE(runTask(state.refreshSuggestions(chatCharacter(5), kConversation, QStringLiteral("草稿"))), result);

        QVERIFY(loadingSeen);
        QVERIFY(!state.suggestionsLoadingFor(kConversation));
        // Checked apart from the list, because suggestionsFor() is empty both for an empty answer
        // and for a conversation without an entry.
        QVERIFY(state.chatSuggestions.contains(kConversation));
        QCOMPARE(state.suggestionsFor(kConversation), suggestions);
        QCOMPARE(state.suggestionNoticeFor(kConversation), notice);
        QCOMPARE(f.notifications(), 2);
        const Json body = f.service().lastRequest().json();
        QCOMPARE(body.at("draft"), Json("草稿"));
        QCOMPARE(body.at("messages").size(), 2u);
    }

    void suggestionsDoNothingWhenOffOrAlreadyLoading()
    {
        StateFixture f;
        AppState& state = f.state();
        UserSettings off;
        off.streamSuggestions = false;
        state.userSettings = off;
        QVERIFY(!runTask(state.refreshSuggestions(chatCharacter(5), kConversation, QString())));
        QVERIFY(!state.chatSuggestions.contains(kConversation));
        QCOMPARE(f.notifications(), 0);

        // With no user settings at all, suggestions count as switched on: the next call does send
        // a request.
        state.userSettings.reset();
        f.service().on("POST", kSuggestionsPath, FakeResponse::json({{"data", {"一"}}}));
        // The task runs up to its first suspension when called, so it has claimed the loading flag
        // before the second call is made. That one returns false and must leave the flag to the
        // first.
        auto first = state.refreshSuggestions(chatCharacter(5), kConversation, QString());
        QVERIFY(!runTask(state.refreshSuggestions(chatCharacter(5), kConversation, QString())));
        QVERIFY(state.suggestionsLoadingFor(kConversation));
        QVERIFY(runTask(std::move(first)));
        QCOMPARE(state.suggestionsFor(kConversation), QStringList{QStringLiteral("一")});
        QCOMPARE(f.service().requestsTo(kSuggestionsPath).size(), 1);
    }

    void aStaleSuggestionAnswerIsDropped_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("entryKept");
        // In all four rows the entry itself must be gone, not only its texts; the late answer must
        // not bring it back, even as an empty list.
        QTest::newRow("suggestions switched off") << QStringLiteral("off") << false;
        QTest::newRow("dismissed by sending") << QStringLiteral("dismissed") << false;
        QTest::newRow("conversation cleared") << QStringLiteral("cleared") << false;
        QTest::newRow("account changed") << QStringLiteral("account") << false;
    }

    void aStaleSuggestionAnswerIsDropped()
    {
        QFETCH(QString, change);
        QFETCH(bool, entryKept);
        StateFixture f;
        AppState& state = f.state();
        if (change == QStringLiteral("account")) {
            f.serveBootstrapRoutes();
            f.signIn(7);
        }
        state.userSettings = UserSettings{};
        // The answer waits until the change has happened.
        auto gate = std::make_shared<FakeGate>();
        f.service().on("POST", kSuggestionsPath,
                       FakeResponse::json({{"data", {"旧的"}}, {"meta", {{"message", "旧提示"}}}}).heldBy(gate));
        f.service().on("POST", QStringLiteral("/chats/5/messages"), FakeResponse::json({{"data", nullptr}}));

        auto refreshing = state.refreshSuggestions(chatCharacter(5), kConversation, QString());
        // Waits until the request is with the service, so that the change below falls between
        // request and answer.
        QTRY_COMPARE(f.service().requestsTo(kSuggestionsPath).size(), 1);
        // Clearing the history runs alongside the refresh, so its task is kept here and finished
        // only after the late answer has been handled.
        std::optional<QCoro::Task<void>> clearing;
        if (change == QStringLiteral("off")) {
            UserSettings off;
            off.streamSuggestions = false;
            state.userSettings = off;
        } else if (change == QStringLiteral("dismissed")) {
            state.clearSuggestions(kConversation);
        } else if (change == QStringLiteral("cleared")) {
            clearing = state.clearConversationHistory(chatCharacter(5), kConversation);
        } else {
            f.signOut();
            f.signIn(8);
        }
        gate->open();
        // A dropped answer is no error: the refresh returns false, just as it does for an empty
        // one.
        QVERIFY(!runTask(std::move(refreshing)));
        if (clearing)
            runTask(std::move(*clearing));

        QVERIFY(state.suggestionsFor(kConversation).isEmpty());
        QCOMPARE(state.chatSuggestions.contains(kConversation), entryKept);
        QVERIFY(!state.suggestionNoticeFor(kConversation));
        QCOMPARE(f.service().requestsTo(kSuggestionsPath).size(), 1);
    }

    void aFailedSuggestionRequestReachesTheCaller()
    {
        StateFixture f;
        AppState& state = f.state();
        f.service().on("POST", kSuggestionsPath, FakeResponse::json({{"message", "积分不足"}}, 402));
        const ApiError error = runTaskError(state.refreshSuggestions(chatCharacter(5), kConversation, QString()));
        QCOMPARE(error.statusCode(), std::optional<int>(402));
        QVERIFY(!state.suggestionsLoadingFor(kConversation));
        // After a failure the entry remains, with an empty list and no meta, and the loading flag
        // is down. The notifications are as many as for a successful refresh.
        QVERIFY(state.chatSuggestions.contains(kConversation));
        QVERIFY(state.suggestionsFor(kConversation).isEmpty());
        QVERIFY(!state.suggestionMeta.contains(kConversation));
        QCOMPARE(f.notifications(), 2);
    }

    void clearingSuggestionsNotifiesOnlyWhenSomethingGoes()
    {
        StateFixture f;
        AppState& state = f.state();
        state.clearSuggestions(kConversation);
        QCOMPARE(f.notifications(), 0);

        state.mutableConversationChat(kConversation).suggestions = QStringList{QStringLiteral("一")};
        state.mutableConversationChat(kConversation).suggestionMeta = Json{{"message", "提示"}};
        // Set to show that clearing leaves the flag alone: it tells of a request under way, not of
        // the texts being removed.
        state.mutableConversationChat(kConversation).suggestionsLoading = true;
        state.clearSuggestions(kConversation);
        QVERIFY(!state.chatSuggestions.contains(kConversation));
        QVERIFY(!state.suggestionNoticeFor(kConversation));
        QVERIFY(state.suggestionsLoadingFor(kConversation));
        QCOMPARE(f.notifications(), 1);
    }

    void aReplysExecutionNoticeShowsOnlyAText()
    {
        StateFixture f;
        AppState& state = f.state();
        // Having execution meta is not enough; without a message member there is no notice.
        state.mutableConversationChat(kConversation).aiExecutionMeta = Json{{"provider_key", "p"}, {"model_key", "m"}};
        QVERIFY(!state.aiExecutionNoticeFor(kConversation));
        // Spaces are trimmed before the check for an empty text, so a message of three spaces
        // counts as none.
        state.mutableConversationChat(kConversation).aiExecutionMeta = Json{{"message", "   "}};
        QVERIFY(!state.aiExecutionNoticeFor(kConversation));
        state.mutableConversationChat(kConversation).aiExecutionMeta = Json{{"message", " 已切换备用模型 "}};
        QCOMPARE(state.aiExecutionNoticeFor(kConversation), std::optional<QString>(QStringLiteral("已切换备用模型")));
        QVERIFY(!state.aiExecutionNoticeFor(6));
    }

    void commentsReplaceTheCharacterEverywhere()
    {
        StateFixture f;
        AppState& state = f.state();
        placeCharacterEverywhere(state);
        f.service().on("POST", QStringLiteral("/characters/5/comments"),
                       FakeResponse::json({{"data", withComment(QStringLiteral("好可爱")).toJson()}}));
        runTask(state.submitCharacterComment(chatCharacter(5), QStringLiteral("好可爱")));
        QCOMPARE(f.service().lastRequest().json(), (Json{{"content", "好可爱"}}));
        // The answer is the whole character, and it replaces the copy in the home list, the user's
        // list and the recent chat, with one notification for all of them.
        verifyCharacterEverywhere(state, withComment(QStringLiteral("好可爱")));
        QCOMPARE(f.notifications(), 1);

        f.service().on("DELETE", QStringLiteral("/characters/5/comments/3"),
                       FakeResponse::json({{"data", chatCharacter(5).toJson()}}));
        // The comment handed over has an empty text while the stored one does not: its id 3, which
        // goes into the route, is what identifies it.
        runTask(state.deleteCharacterComment(withComment(QStringLiteral("好可爱")), withComment(QString()).comments.first()));
        verifyCharacterEverywhere(state, chatCharacter(5));
        QCOMPARE(f.notifications(), 2);
    }

    void aFailedCommentOrLikeChangesNothing_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("comment") << QStringLiteral("comment");
        QTest::newRow("delete comment") << QStringLiteral("delete");
        QTest::newRow("like") << QStringLiteral("like");
    }

    void aFailedCommentOrLikeChangesNothing()
    {
        QFETCH(QString, operation);
        StateFixture f;
        AppState& state = f.state();
        placeCharacterEverywhere(state);
        ProfileSummary summary;
        summary.totalLikes = 2;
        state.profileSummary = summary;
        const FakeResponse refusal = FakeResponse::json({{"message", "操作太频繁"}}, 429);
        f.service().on("POST", QStringLiteral("/characters/5/comments"), refusal);
        f.service().on("DELETE", QStringLiteral("/characters/5/comments/3"), refusal);
        f.service().on("POST", QStringLiteral("/characters/5/like"), refusal);

        QCoro::Task<void> task = operation == QStringLiteral("comment")
                                     ? state.submitCharacterComment(chatCharacter(5), QStringLiteral("嗨"))
                                 : operation == QStringLiteral("delete")
                                     ? state.deleteCharacterComment(withComment(QStringLiteral("嗨")),
                                                                    withComment(QStringLiteral("嗨")).comments.first())
                                     : state.toggleCharacterLike(chatCharacter(5));
        QCOMPARE(runTaskError(std::move(task)).message(), QStringLiteral("操作太频繁"));
        verifyCharacterEverywhere(state, chatCharacter(5));
        QCOMPARE(state.profileSummary, std::optional<ProfileSummary>(summary));
        // No notification at all means that a like is not announced ahead of the answer and then
        // taken back.
        QCOMPARE(f.notifications(), 0);
    }

    void aLikeMovesTheProfileCounters_data()
    {
        QTest::addColumn<bool>("isLiked");
        QTest::addColumn<QStringList>("namesBefore");
        QTest::addColumn<qint64>("totalBefore");
        QTest::addColumn<QStringList>("namesAfter");
        QTest::addColumn<qint64>("totalAfter");
        const QString luna = QStringLiteral("露娜");
        const QString other = QStringLiteral("别人");
        // The name is there twice: the first one stays, the repeat goes and none is appended,
        // while the total still moves from 4 to 5. The qint64 casts are needed because a table
        // value must have exactly the type of its column.
        QTest::newRow("like, name already there once") << true << QStringList{luna, other, luna} << qint64(4)
                                                       << QStringList{luna, other} << qint64(5);
        QTest::newRow("like, new name goes last") << true << QStringList{other} << qint64(0)
                                                  << QStringList{other, luna} << qint64(1);
        QTest::newRow("unlike") << false << QStringList{luna, other} << qint64(3) << QStringList{other} << qint64(2);
        // The name is removed, but the total stops at 0 instead of going to -1.
        QTest::newRow("unlike at zero stays zero") << false << QStringList{luna} << qint64(0) << QStringList{}
                                                   << qint64(0);
    }

    void aLikeMovesTheProfileCounters()
    {
        QFETCH(bool, isLiked);
        QFETCH(QStringList, namesBefore);
        QFETCH(qint64, totalBefore);
        QFETCH(QStringList, namesAfter);
        QFETCH(qint64, totalAfter);
        StateFixture f;
        AppState& state = f.state();
        placeCharacterEverywhere(state);
        ProfileSummary summary;
        summary.likedCharacterNames = namesBefore;
        summary.totalLikes = totalBefore;
        state.profileSummary = summary;
        state.profileRevision = 7;
        f.service().on("POST", QStringLiteral("/characters/5/like"),
                       FakeResponse::json({{"data", liked(isLiked, 9).toJson()}}));

        // The character passed in has the opposite state and 8 likes. The request names the state
        // wanted rather than asking for a bare toggle: liked false going in puts liked true in the
        // body.
        runTask(state.toggleCharacterLike(liked(!isLiked, 8)));
        QCOMPARE(f.service().lastRequest().json(), (Json{{"liked", isLiked}}));
        // Both directions end at 9 likes, even the unlike that starts from 8, so the count has to
        // come from the answer and not from adding or subtracting one.
        verifyCharacterEverywhere(state, liked(isLiked, 9));
        QCOMPARE(state.profileSummary->likedCharacterNames, namesAfter);
        QCOMPARE(state.profileSummary->totalLikes, totalAfter);
        // Set to 7 above and still 7: adjusting the counters in place does not raise the revision.
        QCOMPARE(state.profileRevision, 7);
        QCOMPARE(f.notifications(), 1);
    }
};

// The guiless variant creates a QCoreApplication, which provides the event loop without needing a
// display. As the Q_OBJECT class is declared in this source file, its .moc output is included
// below.
QTEST_GUILESS_MAIN(TestAppStateChatExtras)
#include "test_app_state_chat_extras.moc"
