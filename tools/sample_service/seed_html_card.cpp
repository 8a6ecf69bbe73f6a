// A character whose opening is a whole HTML page with buttons the card's bridge turns
// into messages, and long-term memories kept per character, ten a page, with drafts
// proposed from replies.

#include "sample_world.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrlQuery>

#include <memory>

namespace korvel::sample {

namespace {

// The leading '<' matters: seedHome and longConversationCharacterId recognise a card by it. The
// page covers the cases a bridge has to handle: buttons with data-content, a button without
// data-action next to a preview area, a form with text, checkbox and radio fields, and a button
// added only on load, which a bridge that binds just the initial elements would miss.
const char cardOpening[] = R"HTML(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="utf-8">
<style>
  body { font-family: sans-serif; color: #4a3b52; padding: 14px; }
  .card { background: rgba(255, 255, 255, 0.72); border-radius: 18px; padding: 14px 16px; }
  h2 { margin: 0 0 8px; font-size: 18px; }
  button { border: none; border-radius: 999px; padding: 7px 14px; margin: 4px 6px 4px 0;
           background: #f4b6d2; color: #3b2340; font-size: 14px; cursor: pointer; }
  #preview-area { margin: 10px 0; padding: 10px; border-radius: 12px; background: #fff4fa; }
  form { margin-top: 12px; display: grid; gap: 6px; }
  label { font-size: 13px; }
</style>
</head>
<body>
<div class="card">
  <h2>🌙 夜航星港 · 登船手续</h2>
  <p>欢迎登上「夜航号」。请选择你今晚的第一步：</p>
  <button data-action="send" data-content="我想先去观景台看看星星。">去观景台</button>
  <button data-action="send" data-content="带我去餐厅吧，我有点饿了。">去餐厅</button>
  <div id="preview-area">零号，请帮我安排一间靠窗的舱房。</div>
  <button id="copy-btn">发送上面这句话</button>
  <form>
    <label>称呼 <input name="nickname" value="旅人"></label>
    <label>目的地 <input name="destination" placeholder="比如：天琴座"></label>
    <label><input type="checkbox" name="window_seat" checked> 靠窗座位</label>
    <label><input type="radio" name="cabin" value="经济舱" checked> 经济舱</label>
    <label><input type="radio" name="cabin" value="观景舱"> 观景舱</label>
    <button type="submit" data-action="send">提交登船信息</button>
  </form>
  <div id="later"></div>
</div>
<script>
  window.addEventListener('load', function () {
    var later = document.createElement('button');
    later.setAttribute('data-action', 'send');
    later.setAttribute('data-content', '零号，船什么时候起飞？');
    later.textContent = '问问起飞时间';
    document.getElementById('later').appendChild(later);
  });
</script>
</body>
</html>)HTML";

// The memories of every account, newest first, each with the id of the account it
// belongs to; ids are unique across accounts.
struct MemoryStore {
    // The first value of each pair is the owner's account id. It stays outside the JSON, so it is
    // never sent to the client and a request body cannot set it.
    QList<std::pair<qint64, Json>> memories;
    // Only ever counts up, so the id of a deleted memory is not given out again.
    qint64 nextId = 1;
};

} // namespace

// Puts its character at the front of the list, so seeds that read the list from the start meet the
// card first if they run later. The memory handlers share one store through a shared pointer,
// which keeps it alive after this function returns.
void seedHtmlCard(FakeService& service, SampleWorld& world)
{
    Character character;
    // Lies just outside 201 to 204, the range seedCreations gives to the demo account.
    character.id = 205;
    character.name = QStringLiteral("零号·夜航");
    character.subtitle = QStringLiteral("星港登船向导（互动卡片）");
    character.description = character.subtitle;
    character.openingText = QString::fromUtf8(cardOpening);
    character.category = QStringLiteral("科幻");
    character.categories = {character.category};
    character.tags = {QStringLiteral("科幻"), QStringLiteral("互动")};
    character.likes = 321;
    character.usageCount = 2048;
    character.coverGradient = {QStringLiteral("#1E1B4B"), QStringLiteral("#F472B6")};
    character.displayAreas = {QStringLiteral("home"), QStringLiteral("community")};
    const QString coverPath = QStringLiteral("/uploads/covers/%1.png").arg(character.id);
    // The client gets an absolute address while the route is registered under the bare path; both
    // come from coverPath so that they stay in step.
    character.coverImageUrl = world.baseUrl + coverPath;
    character.systemPrompt = QStringLiteral("你是%1，%2。").arg(character.name, character.subtitle);
    world.characters.prepend(character);
    // The picture is drawn with the same two colours as coverGradient above; change them together.
    service.on("GET", coverPath, FakeResponse::raw(coverPng(QColor(0x1E, 0x1B, 0x4B), QColor(0xF4, 0x72, 0xB6)), "image/png"));
    // toJson runs once, here, so this route gives the character as it was seeded.
    service.on("GET", QStringLiteral("/characters/%1").arg(character.id), dataAnswer(character.toJson()));
    // Its conversation starts empty, so the card shows as the opening.
    seedChatRoutes(service, world, character.id);

    // Memories of every character, ten a page; the demo account has a few to start with.
    auto store = std::make_shared<MemoryStore>();
    const qint64 demoId = world.demo().userId;
    const char* starters[] = {"用户喜欢靠窗的位置", "用户怕黑，夜里需要留一盏灯", "用户第一次来星港",
                              "用户叫零号“小零”", "用户不喜欢太甜的饮料"};
    const char* types[] = {"preference", "boundary", "plot", "relationship", "preference"};
    // Prepending lists the starters in reverse, from id 5 down to id 1. Importance runs 1, 2, 3,
    // 1, 2, and the fourth (id 4) is inactive. The bound must match the length of both arrays
    // above.
    for (int i = 0; i < 5; ++i)
        store->memories.prepend({demoId, Json{{"id", store->nextId++}, {"character_id", 205}, {"type", types[i]},
                                              {"content", starters[i]}, {"importance", 1 + i % 3}, {"is_active", i != 3}}});
    service.on("GET", QStringLiteral("/chat/memories"), [&world, store](const FakeRequest& request) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const qint64 characterId = request.queryValue(QStringLiteral("character_id")).toLongLong();
        // Text that is no number converts to 0, and the lower limit lifts that to page 1. The same
        // limit on the size keeps the division for the page count from dividing by zero.
        const int page = qMax(1, request.queryValue(QStringLiteral("page")).toInt());
        const int size = qMax(1, request.queryValue(QStringLiteral("page_size")).toInt());
        QList<Json> mine;
        // Only the caller's own memories count. One with a null character_id belongs to no single
        // character and is listed for all of them.
        for (const auto& [owner, memory] : store->memories)
            if (owner == account->userId
                && (memory["character_id"].is_null() || memory["character_id"].get<qint64>() == characterId))
                mine.append(memory);
        Json data = Json::array();
        // With 13 memories and a size of 10, page 2 runs from 10 to 12 and gives three entries. A
        // page past the end starts beyond the limit and gives an empty list.
        for (int i = (page - 1) * size; i < qMin<int>(page * size, mine.size()); ++i)
            data.push_back(mine[i]);
        // Rounds up: 13 memories at 10 a page give (13 + 9) / 10 = 2 pages, and no memories give
        // 0.
        const qint64 pages = (mine.size() + size - 1) / size;
        return FakeResponse::json(
            Json{{"data", data}, {"pagination", {{"page", page}, {"total_pages", pages}, {"total", mine.size()}}}});
    });
    // Shared by create and update: no id means create. Each route keeps its own copy of the
    // lambda, but all copies point to the same store.
    auto save = [&world, store](const FakeRequest& request, std::optional<qint64> id) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        // Fallbacks are passed as Json so that value returns whatever type the client sent,
        // without a conversion that could throw. An update goes through the same defaults and is a
        // full replacement, so a body without importance sets it back to 3.
        Json memory{{"id", id.value_or(store->nextId)},
                    {"character_id", body.value("character_id", Json(nullptr))},
                    {"type", body.value("type", Json("fact"))},
                    {"content", body.value("content", Json(""))},
                    {"importance", body.value("importance", Json(3))},
                    {"is_active", body.value("is_active", Json(true))}};
        // The new memory already carries nextId, which is advanced only now. After the five
        // starters the first created memory gets id 6.
        if (!id) {
            ++store->nextId;
            store->memories.prepend({account->userId, memory});
        } else {
            // Replaced in place, so an edited memory keeps its position and its owner. The account
            // test keeps one account from changing another's memory by its id.
            for (auto& [owner, existing] : store->memories)
                if (owner == account->userId && existing["id"] == Json(*id))
                    existing = memory;
        }
        return dataAnswer(memory);
    };
    service.on("POST", QStringLiteral("/chat/memories"),
               [save](const FakeRequest& request) { return save(request, std::nullopt); });
    // A memory draft of a reply: its first sentence as a plot memory; none for a reply
    // without text.
    service.on("POST", QStringLiteral("/chat/memories/suggest"), [](const FakeRequest& request) {
        const Json body = request.json();
        QString source = QString::fromStdString(body.value("source_content", std::string())).trimmed();
        // The ASCII full stop is not in the set, so a number such as 3.5 does not end the
        // sentence.
        const qsizetype end = source.indexOf(QRegularExpression(QStringLiteral("[。！？!?\\n]")));
        // The extra one keeps the closing mark: in "你好！走吧。" the mark is at index 2, so the draft
        // is "你好！". Text without a mark is used whole and cut at 80 UTF-16 units further down.
        if (end >= 0)
            source = source.left(end + 1);
        if (source.isEmpty())
            return dataAnswer(nullptr);
        // The draft is only returned, not stored. It has no id; the client has to post it to
        // /chat/memories to keep it.
        return dataAnswer(Json{{"character_id", body.value("character_id", Json(nullptr))},
                               {"type", "plot"},
                               {"content", source.left(80).toStdString()},
                               {"importance", 2},
                               {"source_message_id", body.value("source_message_id", Json(""))},
                               {"is_active", true}});
    });
    // Novel mode is offered to the demo account from the start.
    world.demo().settings["novel_mode_enabled"] = true;
    // Memory routes by id, for the ids the store can reach while the service runs.
    for (qint64 id = 1; id <= 200; ++id) {
        // The starters take ids 1 to 5, which leaves 195 routes for memories made during the run.
        // Raise the limit if a run needs more.
        const QString path = QStringLiteral("/chat/memories/%1").arg(id);
        service.on("POST", path, [save, id](const FakeRequest& request) { return save(request, id); });
        service.on("DELETE", path, [&world, store, id](const FakeRequest& request) {
            const SampleAccount* account = world.accountOf(request);
            if (!account)
                return errorAnswer(401, QStringLiteral("请先登录"));
            // The owner is part of the condition, so a request for another account's memory
            // removes nothing and still gets the empty answer.
            store->memories.removeIf([id, account](const std::pair<qint64, Json>& entry) {
                return entry.first == account->userId && entry.second["id"] == Json(id);
            });
            return dataAnswer(Json::object());
        });
    }
}

} // namespace korvel::sample
