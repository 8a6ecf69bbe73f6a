// The home snapshot with recent chats (two of them pinned), the support conversation,
// the platform announcements and the account's notifications.

#include "sample_world.h"

#include <algorithm>

namespace korvel::sample {

namespace {

// Built anew on each call, so /home and /notifications show the same three entries. The last one
// has an empty title and type and no points, which gives the client a bare notification to
// display.
Json notificationsJson()
{
    return Json::array({
        Json{{"id", 1},
             {"title", "欢迎来到 SorvaneAI"},
             {"body", "新用户礼包已发放，**100 积分**已到账，快去和角色们聊聊吧！"},
             {"created_at", "2026-12-14 09:30:00"},
             {"type", "系统"},
             {"points_delta", 100}},
        Json{{"id", 2},
             {"title", "每日签到奖励"},
             {"body", "连续签到第 3 天，获得 20 积分。"},
             {"created_at", "2026-12-13 08:00:00"},
             {"type", "奖励"},
             {"points_delta", 20}},
        Json{{"id", 3},
             {"title", ""},
             {"body", "你关注的角色「林夏」更新了开场白。"},
             {"created_at", "2026-12-12 21:15:00"},
             {"type", ""},
             {"points_delta", 0}},
    });
}

} // namespace

// Takes the first five characters in their present order, so the characters and the demo account
// must be seeded before this runs. A character prepended earlier takes one of the five places.
void seedHome(FakeService& service, SampleWorld& world)
{
    const Json announcements = Json::array({
        "## 冬日版本上线 ❄️\n\n- 新增 **社区话题**，发现更多同好\n- 聊天支持表格、折叠块与卡片\n\n> 感谢每一位旅人的陪伴！",
        "### 服务维护通知\n\n12 月 20 日 02:00 - 04:00 进行服务器维护，期间聊天可能短暂中断。",
    });
    // The demo account's recent chats with the first few characters, newest first; the
    // chats with 陆沉 and 零号 start pinned. Conversations the client stores messages in join them.
    constexpr int recentCount = 5;
    // Runs from newest to oldest in step with the index below. recentCount sets the array's size,
    // so raising it without adding times would leave null pointers at the end.
    static const char* const times[recentCount] = {"2026-12-14 09:00", "2026-12-13 22:41", "2026-12-12 18:05",
                                                   "2026-12-10 07:30", "2026-12-02 12:00"};
    SampleChats& demo = world.demoChats();
    // Pinning is stored as character ids apart from the conversations. The sort in /home does not
    // look at it; a pinned chat is only marked with is_pinned.
    demo.pinned = {203, 204};
    for (int i = 0; i < recentCount && i < world.characters.size(); ++i) {
        const Character& character = world.characters[i];
        // A card whose opening is an HTML page previews with its subtitle.
        const QString preview =
            character.openingText.trimmed().startsWith(u'<') ? character.subtitle : character.openingText;
        // The subscript creates the conversation when the account has none with this character
        // yet. Only conversations with listed set appear in /home.
        SampleConversation& conversation = demo.conversations[character.id];
        conversation.listed = true;
        conversation.lastMessage = Json{{"id", QStringLiteral("%1-seed-a").arg(character.id)},
                                        {"character_id", character.id},
                                        {"role", "assistant"},
                                        {"content", preview},
                                        {"created_at", "2026-12-14T09:00:00Z"}};
        conversation.updatedAt = QString::fromLatin1(times[i]);
        // A higher number means more recent: the first chat gets 5, the fifth gets 1. The sort in
        // /home uses this and not updatedAt, which is only display text.
        conversation.touched = recentCount - i;
        conversation.hasUnread = i == 0;
    }
    // Starts the clock at the highest number given above, so a later stamp taken beyond it sorts
    // ahead of the seeded chats.
    demo.clock = recentCount;
    // The recent chats are the requesting account's (none without an account).
    service.on("GET", QStringLiteral("/home"), [&world, announcements](const FakeRequest& request) {
        // Stands in for a caller without an account. It must live as long as the handler runs,
        // because chats may refer to it.
        const SampleChats none;
        const SampleChats& chats = world.chatsOf(request) ? *world.chatsOf(request) : none;
        QList<qint64> ids;
        for (auto it = chats.conversations.cbegin(); it != chats.conversations.cend(); ++it)
            if (it->listed)
                ids.append(it.key());
        // Conversations with equal numbers keep the order in which the container listed them.
        std::stable_sort(ids.begin(), ids.end(), [&chats](qint64 a, qint64 b) {
            return chats.conversations.value(a).touched > chats.conversations.value(b).touched;
        });
        Json recent = Json::array();
        for (const qint64 id : std::as_const(ids)) {
            // A conversation can outlast its character, for example after a delete through the
            // profile routes. Such a chat is left out instead of being sent without a character.
            const std::optional<Character> character = world.characterById(id);
            if (!character)
                continue;
            const SampleConversation& conversation = chats.conversations[id];
            recent.push_back(Json{{"conversation_id", id},
                                  {"character", character->toJson()},
                                  {"title", conversation.title},
                                  {"last_message", conversation.lastMessage},
                                  {"updated_at", conversation.updatedAt},
                                  {"has_unread", conversation.hasUnread},
                                  {"is_pinned", chats.pinned.contains(id)}});
        }
        // supportChatSummary is an optional hook read at request time, so it may be set after this
        // function has run. Without it support_chat is null.
        return dataAnswer(Json{{"recent_chats", recent},
                               {"announcements", announcements},
                               {"notifications", notificationsJson()},
                               {"support_chat", world.supportChatSummary ? world.supportChatSummary(request) : Json()}});
    });
    // One fixed answer, built at seeding time and given with or without an account.
    service.on("GET", QStringLiteral("/notifications"), dataAnswer(notificationsJson()));
}

} // namespace korvel::sample
