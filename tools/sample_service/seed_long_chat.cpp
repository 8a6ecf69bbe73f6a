// A long conversation for the demo account: 500 messages of mixed lengths with
// Markdown, tables, HTML cards, quotes and reply alternatives, served page by page,
// and long streamed replies (10-20 KB) to watch the reveal.

#include "sample_world.h"

#include "models/chat_message.h"
#include "utils/micro_date_time.h"

#include <QStringList>

#include <algorithm>

namespace korvel::sample {

namespace {

// Numbers run from 1 to this value. An even length makes the conversation end with a reply of the
// assistant, since even numbers are the assistant's.
constexpr int longConversationLength = 500;
// 2026-12-01 08:00:00 UTC; one message a minute.
constexpr qint64 firstMessageMicros = 1'796'112'000'000'000LL;

// The text depends on n alone, which lets a later quote rebuild it instead of searching the list.
// Although replies have only even numbers, all nine cases occur, because 9 is odd: 2 gives case 2,
// 10 gives case 1, and the pattern repeats every 18 messages.
QString assistantText(int n)
{
    switch (n % 9) {
    case 0:
        return QStringLiteral("*靠在窗边，看着雨点一颗颗滑落*\n\n第 %1 条回复：今天的雨下得很温柔。").arg(n);
    case 1:
        return QStringLiteral("| 项目 | 状态 | 备注 |\n|---|---|---|\n| 补给 | ✅ | 第 %1 轮 |\n| 航线 | ⚠️ | 需要校准 |\n| 心情 | ☀️ | 不错 |\n\n要继续前进吗？")
            .arg(n);
    case 2:
        return QStringLiteral("<div style=\"background:#EEF6FF;border:1px solid #93C5FD;border-radius:12px;padding:10px\">"
                              "<b style=\"color:#1D4ED8\">📍 第 %1 站</b><br>天气：小雨<br>同伴：<b>2 人</b></div>\n\n"
                              "我们到了，先找个地方避雨吧。")
            .arg(n);
    case 3:
        return QStringLiteral("> 「有些路，只能一个人走。」\n\n这是第 %1 条回复。**但你不是一个人。**").arg(n);
    case 4:
        return QStringLiteral("嗯。");
    case 5: {
        QString text = QStringLiteral("## 第 %1 章\n\n").arg(n);
        for (int i = 0; i < 6; ++i)
            text += QStringLiteral("夜色渐深，城市的灯火一盏盏亮起。她走在长街上，脚步声在空荡的巷子里回响，"
                                   "像是在和过去的自己对话。\n\n");
        return text;
    }
    case 6:
        return QStringLiteral("A. 跟上去看看\nB. 留在原地等待\nC. 自定义\n\n（第 %1 条）").arg(n);
    case 7:
        return QStringLiteral("```\n日志 #%1\n状态：正常\n```\n\n一切如常。").arg(n);
    default:
        return QStringLiteral("好的，我记下了。这是第 %1 条回复，*轻轻点头*。").arg(n);
    }
}

QList<ChatMessage> longConversation(qint64 characterId)
{
    QList<ChatMessage> messages;
    for (int n = 1; n <= longConversationLength; ++n) {
        ChatMessage message;
        message.id = QStringLiteral("long-%1").arg(n);
        message.characterId = characterId;
        // The count starts at 1, so the first message is one minute after the start, at 08:01, and
        // message 500 falls at 16:20 UTC.
        message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(firstMessageMicros + n * 60'000'000LL, true);
        if (n % 2 == 1) {
            message.role = QStringLiteral("user");
            // Messages 1, 11, 21 and so on ask a full question; the other user messages are a
            // short request to continue.
            message.rawContent = n % 10 == 1 ? QStringLiteral("第 %1 条：给我讲讲接下来会发生什么？").arg(n)
                                             : QStringLiteral("（第 %1 条）继续").arg(n);
            // Within the odd numbers this picks 25, 75, 125 up to 475. Each quotes the reply just
            // before it: message 25 quotes long-24, whose text assistantText(24) gives again
            // exactly.
            if (n % 25 == 0 && n > 2) {
                const QString quoted = assistantText(n - 1);
                message.quote = ChatMessageQuote{QStringLiteral("long-%1").arg(n - 1), quoted,
                                                 quoted.left(80), false};
            }
        } else {
            message.role = QStringLiteral("assistant");
            message.rawContent = assistantText(n);
            message.modelName = QStringLiteral("示例模型");
            // Applies to replies 20, 40, 60 and so on. The first alternative is the message's own
            // text, so index 0 agrees with rawContent.
            if (n % 20 == 0) {
                message.alternatives = {message.rawContent, QStringLiteral("另一个版本的回复（第 %1 条）。").arg(n),
                                        QStringLiteral("第三个版本：*沉默片刻*。")};
                message.selectedAlternativeIndex = 0;
            }
        }
        messages.append(message);
    }
    return messages;
}

} // namespace

// The same turn always gives the same text. The paragraph count stays between 46 and 85: turn 1
// gives 53, turn 5 gives 81, and turn 6 wraps round to 48.
QString longSampleReply(int turn)
{
    // 10-20 KB of UTF-8: paragraphs, a table and a list, growing with the turn.
    const int paragraphs = 46 + (turn * 7) % 40;
    QString text = QStringLiteral("## 长篇回复 · 第 %1 回\n\n").arg(turn);
    for (int i = 0; i < paragraphs; ++i) {
        text += QStringLiteral("第 %1 段：风从山谷里吹来，带着松针和泥土的气味。她停下脚步，回头望向来时的路，"
                               "那里已经被薄雾吞没，只剩下几盏忽明忽暗的灯。**你还记得我们约定的地方吗？**\n\n")
                    .arg(i + 1);
        // Adds the table once, after the middle paragraph: with 53 paragraphs that is i = 26, the
        // 27th.
        if (i == paragraphs / 2)
            text += QStringLiteral("| 时间 | 地点 | 事件 |\n|---|---|---|\n| 清晨 | 山脚 | 出发 |\n| 正午 | 溪边 | 休息 |\n"
                                   "| 黄昏 | 山顶 | 重逢 |\n\n");
    }
    text += QStringLiteral("A. 继续向前\nB. 原路返回\nC. 自定义");
    return text;
}

// Cuts the text of longSampleReply into pieces and sends them as one stream. Joined in order, the
// pieces give the full text again.
FakeResponse longStreamedReply(int turn)
{
    const QString text = longSampleReply(turn);
    QList<testing::FakeChunk> chunks;
    qsizetype at = 0;
    while (at < text.size()) {
        // Lengths are in UTF-16 units, not bytes: 100 units become pieces of 48, 48 and 4.
        qsizetype length = std::min<qsizetype>(48, text.size() - at);
        // A character outside the basic plane takes two units. If a cut fell between them, toUtf8
        // would produce replacement characters on both sides, so the piece grows to 49 and takes
        // the second half along.
        if (text[at + length - 1].isHighSurrogate() && at + length < text.size())
            ++length;
        chunks.append({text.mid(at, length).toUtf8(), 30});
        at += length;
    }
    FakeResponse response = FakeResponse::stream(chunks);
    response.withHeader("x-ai-model-display", "示例模型");
    return response;
}

// Returns 0 when no character fits, which the caller takes as nothing to seed. The choice depends
// on the order of the list at the time of the call.
qint64 longConversationCharacterId(const SampleWorld& world)
{
    // Not the character whose opening is an HTML card: the card shows only while its
    // conversation is empty.
    for (const Character& character : world.characters) {
        if (!character.openingText.trimmed().startsWith(u'<'))
            return character.id;
    }
    return 0;
}

// The characters have to be in the world before this runs. It replaces the messages of the demo
// account's conversation and leaves its other fields alone, and it registers no routes itself.
void seedLongChat(FakeService&, SampleWorld& world)
{
    const qint64 characterId = longConversationCharacterId(world);
    if (characterId == 0)
        return;
    // Served page by page through the conversation's routes (seedChatRoutes).
    world.demoChats().conversations[characterId].messages = longConversation(characterId);
}

} // namespace korvel::sample
