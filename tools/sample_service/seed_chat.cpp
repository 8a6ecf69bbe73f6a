// Conversations: stored histories, the streamed replies (Chinese, with Markdown,
// tables, details and HTML cards), suggestions and memories.

#include "sample_world.h"

#include "utils/micro_date_time.h"

#include <algorithm>

#include <memory>

namespace korvel::sample {

namespace {

// Adjacent literals join into one reply and only the commas separate replies, so a dropped comma
// would merge two of them. The texts are UTF-8 and are decoded when a turn is answered.
const char* const replies[] = {
    "*轻轻放下手中的杯子，抬头冲你笑了笑*\n\n"
    "今天的推荐是**肉桂拿铁**和*海盐焦糖玛奇朵*。要不要试试？\n\n"
    "| 饮品 | 甜度 | 推荐指数 |\n|---|---|---|\n| 肉桂拿铁 | 中 | ★★★★☆ |\n| 海盐焦糖玛奇朵 | 高 | ★★★★★ |\n| 冷萃 | 无 | ★★★☆☆ |\n\n"
    "A. 来一杯肉桂拿铁\nB. 听你的，随便推荐\nC. 自定义",

    "「跟紧我，森林里的路会自己移动。」\n\n"
    "<details><summary>📜 森林守则（点击展开）</summary>\n\n"
    "1. 不要回应呼唤你名字的声音\n2. 月光照到的石头可以踩\n3. 遇到白鹿要让路\n\n</details>\n\n"
    "> 远处传来一阵低沉的鹿鸣……\n\n你决定怎么做？",

    "<div style=\"background:#FFF1F7;border:1px solid #F9A8D4;border-radius:12px;padding:12px\">"
    "<b style=\"color:#DB2777\">📋 今日状态</b><br>"
    "心情：<span style=\"color:#16A34A\">晴朗</span><br>好感度：<b>62 / 100</b><br>"
    "地点：学校天台</div>\n\n"
    "……咳，别误会，我只是顺路路过而已。\n\n`伞` 给你，明天记得还我。",

    "## 星港日志 · 第 42 天\n\n"
    "- [x] 校准轨道\n- [x] 补给水培舱\n- [ ] 陪你聊天 ← *正在进行*\n\n"
    "```\n系统状态：正常\n能源储备：87%\n```\n\n"
    "需要我为你播放一段 **白噪音** 吗？",
};
// Computed from the array, so adding or removing a reply needs no other change to the rotation in
// seedChat.
constexpr int replyCount = int(sizeof(replies) / sizeof(replies[0]));

// Splits the reply into small chunks sent 40 ms apart, never inside a character.
FakeResponse streamedReply(const QString& text)
{
    QList<testing::FakeChunk> chunks;
    qsizetype at = 0;
    while (at < text.size()) {
        // Lengths count UTF-16 units, not bytes: a text of 20 units goes out as chunks of 6, 6, 6
        // and 2. An empty text yields no chunks at all.
        qsizetype length = std::min<qsizetype>(6, text.size() - at);
        // An emoji such as 📜 takes two units. If the sixth unit is its first half, the chunk grows
        // to seven, because toUtf8 on a lone half would produce a replacement character instead of
        // the emoji. The bound keeps a text that ends in an unpaired half from being read past its
        // end.
        if (text[at + length - 1].isHighSurrogate() && at + length < text.size())
            ++length;
        chunks.append({text.mid(at, length).toUtf8(), 40});
        at += length;
    }
    FakeResponse response = FakeResponse::stream(chunks);
    response.withHeader("x-ai-provider-key", "sample")
        .withHeader("x-ai-provider-name", "Sample")
        .withHeader("x-ai-model-key", "sample-chat")
        .withHeader("x-ai-model-name", "sample-chat")
        .withHeader("x-ai-model-display", "示例模型");
    return response;
}

} // namespace

// Registers the conversation routes of one character; seedChat calls it for the characters of the
// world and seedCommunity for the generated ones. The handlers copy id but refer to world, which
// must outlive them. Handlers that touch stored chats look up the caller's account on each request
// and answer 401 when there is none.
void seedChatRoutes(FakeService& service, SampleWorld& world, qint64 id, const Json& history)
{
    // Indexing conversations creates a missing entry, so without this test a character with no
    // history would still get an empty conversation in the demo account.
    if (!history.empty()) {
        QList<ChatMessage>& stored = world.demoChats().conversations[id].messages;
        for (const Json& message : history)
            stored.append(ChatMessage::fromJson(message));
    }
    const QString base = QStringLiteral("/chats/%1").arg(id);
    // The requesting account's stored history page by page: the newest `limit` messages
    // created before "before_created_at" (all of them without it).
    service.on("GET", base + QStringLiteral("/messages"), [&world, id](const FakeRequest& request) {
        const SampleChats* chats = world.chatsOf(request);
        if (!chats)
            return errorAnswer(401, QStringLiteral("请先登录"));
        // Unlike indexing, value() gives an empty conversation for an unknown id without inserting
        // one, so merely reading a history leaves the account unchanged.
        const QList<ChatMessage> messages = chats->conversations.value(id).messages;
        // Text that is not a number converts to 0 and is raised to 1, so a request without a
        // usable limit gets a single message; 500 is lowered to 100.
        const int limit = std::clamp(request.queryValue(QStringLiteral("limit")).toInt(), 1, 100);
        const auto before = MicroDateTime::parseIso(request.queryValue(QStringLiteral("before_created_at")));
        // The end is exclusive. The scan stops at the first message that is not older than the
        // cursor, so it relies on messages being stored oldest first. The strict comparison leaves
        // out the cursor message itself, which keeps successive pages from overlapping.
        qsizetype end = messages.size();
        if (before) {
            end = 0;
            while (end < messages.size() && messages.at(end).createdAt.compareInstant(*before) < 0)
                ++end;
        }
        Json page = Json::array();
        // With ten messages, a limit of 3 and no cursor, this sends indexes 7 to 9. Passing the
        // time of message 7 as the cursor then gives end 7 and indexes 4 to 6, provided the times
        // differ. The lower bound of 0 covers a last page shorter than the limit.
        for (qsizetype i = std::max<qsizetype>(0, end - limit); i < end; ++i)
            page.push_back(messages.at(i).toJson());
        return dataAnswer(page);
    });
    service.on("POST", base + QStringLiteral("/messages"), [&world, id](const FakeRequest& request) {
        SampleChats* chats = world.chatsOf(request);
        if (!chats)
            return errorAnswer(401, QStringLiteral("请先登录"));
        chats->storeMessages(id, request.json());
        return dataAnswer(Json::object());
    });
    service.on("POST", base + QStringLiteral("/read"), [&world, id](const FakeRequest& request) {
        SampleChats* chats = world.chatsOf(request);
        if (!chats)
            return errorAnswer(401, QStringLiteral("请先登录"));
        // Marking a chat as read must not create a conversation, which indexing an unknown id
        // would do.
        if (chats->conversations.contains(id))
            chats->conversations[id].hasUnread = false;
        return dataAnswer(Json::object());
    });
    service.on("POST", base + QStringLiteral("/settings"), dataAnswer(Json::object()));
    service.on("DELETE", base + QStringLiteral("/settings"), dataAnswer(Json::object()));
    // A pin, unpin or new title lasts into the next home snapshot.
    service.on("POST", base + QStringLiteral("/meta"), [&world, id](const FakeRequest& request) {
        SampleChats* chats = world.chatsOf(request);
        if (!chats)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        // The key is tested before it is read because indexing a const Json needs an existing key,
        // and the type is tested because get throws on a mismatch. A body without a usable value
        // changes nothing and still gets the normal answer.
        if (body.is_object() && body.contains("is_pinned") && body["is_pinned"].is_boolean()) {
            if (body["is_pinned"].get<bool>())
                chats->pinned.insert(id);
            else
                chats->pinned.remove(id);
        }
        // Independent of the pin, so one request can change both. Indexing creates the
        // conversation if the chat had none yet.
        if (body.is_object() && body.contains("title") && body["title"].is_string())
            chats->conversations[id].title = QString::fromStdString(body["title"].get<std::string>());
        return dataAnswer(Json::object());
    });
}

// Runs after the characters have been added, since only those present now get chat routes.
void seedChat(FakeService& service, SampleWorld& world)
{
    for (const Character& character : std::as_const(world.characters)) {
        Json history = Json::array();
        // Only the first character starts with a stored message, its opening line. Calling first()
        // is valid here because the loop body runs only when the list has an entry.
        if (character.id == world.characters.first().id)
            history.push_back(Json{{"id", QStringLiteral("%1-seed-a").arg(character.id)},
                                   {"character_id", character.id},
                                   {"role", "assistant"},
                                   {"content", character.openingText},
                                   {"created_at", "2026-12-14T09:00:00Z"}});
        seedChatRoutes(service, world, character.id, history);
    }

    // The counter outlives this function through the shared pointer, and copies of the handler
    // advance the same value. It is one sequence for the whole service, not one for each chat or
    // account.
    auto turn = std::make_shared<int>(0);
    service.on("POST", QStringLiteral("/chat/stream"), [turn](const FakeRequest&) {
        // Every third reply is a long one (10-20 KB), to watch the reveal.
        const int current = (*turn)++;
        // Turns 0 and 1 send replies 0 and 1, turn 2 is long, turns 3 and 4 send replies 3 and 0,
        // turn 5 is long, and turns 6 and 7 send replies 2 and 3. With four replies each one still
        // gets its turn, although every third number is skipped.
        if (current % 3 == 2)
            return longStreamedReply(current);
        return streamedReply(QString::fromUtf8(replies[current % replyCount]));
    });
    service.on("POST", QStringLiteral("/chat/suggestions"),
               FakeResponse::json(Json{{"data", Json::array({"好呀，就这么办", "再多说一点？", "我有点犹豫……"})},
                                       {"meta", Json::object()}}));
    service.on("GET", QStringLiteral("/chat/memories"),
               FakeResponse::json(Json{{"data", Json::array()},
                                       {"pagination", {{"page", 1}, {"total_pages", 1}, {"total", 0}}}}));
}

} // namespace korvel::sample
