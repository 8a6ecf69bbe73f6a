// The community of the world: 320 generated characters with covers across categories
// and tags, the filter entries, a list paged and filtered as the service pages it, and
// comments and likes on every community character.

#include "sample_world.h"

#include <QUrlQuery>

#include <algorithm>
#include <memory>

namespace korvel::sample {

namespace {

// The ids run from 1001 to 1320, clear of the 201 to 204 used by seedCharacters. They must stay
// apart because both sets register routes under the same /characters/ prefix.
constexpr int communitySize = 320;
constexpr qint64 firstCommunityId = 1001;

struct Theme {
    const char* category;
    QStringList tags;
    QColor from;
    QColor to;
};

// Built on the first call and kept until the program ends, so references to its entries remain
// valid after the call.
const QList<Theme>& themes()
{
    static const QList<Theme> list{
        {"恋爱", {"甜宠", "校园", "暗恋"}, QColor(0xF9, 0xA8, 0xD4), QColor(0xFB, 0x71, 0x85)},
        {"奇幻", {"魔法", "冒险", "精灵"}, QColor(0x34, 0xD3, 0x99), QColor(0x0E, 0xA5, 0xE9)},
        {"科幻", {"星际", "机甲", "赛博"}, QColor(0x63, 0x66, 0xF1), QColor(0x11, 0x18, 0x27)},
        {"治愈", {"日常", "陪伴", "萌宠"}, QColor(0xFD, 0xE6, 0x8A), QColor(0xF4, 0x72, 0xB6)},
        {"悬疑", {"推理", "密室", "都市"}, QColor(0x47, 0x55, 0x69), QColor(0x1E, 0x29, 0x3B)},
        {"古风", {"江湖", "宫廷", "仙侠"}, QColor(0xFB, 0xBF, 0x24), QColor(0xB4, 0x53, 0x09)},
    };
    return list;
}

// The sizes 12 and 10 are written out as divisors in generated(), so a change in the length of
// either array has to be made there too.
const char* const surnames[] = {"白", "苏", "沈", "顾", "林", "叶", "温", "江", "陆", "萧", "楚", "秦"};
const char* const givenNames[] = {"若雪", "星河", "清歌", "予安", "听澜", "知夏", "惊鸿", "念初", "微澜", "长风"};

// Held by one shared pointer that the handlers copy, so likes and comments changed on one route
// are seen by the others. The comment counter is common to all characters.
struct Community {
    QList<Character> characters;
    qint64 nextCommentId = 1;
};

// Everything is derived from the index without randomness, so a restart yields the same
// characters. The order matters: the subtitle takes the first tag, and the description and prompt
// use the finished name and subtitle.
Character generated(int index, const QString& baseUrl)
{
    const Theme& theme = themes()[index % themes().size()];
    Character c;
    c.id = firstCommunityId + index;
    // The surname changes with each index and the given name after every twelve: index 13 gives
    // surname 1 and given name 1, 苏星河.
    c.name = QString::fromUtf8(surnames[index % 12]) + QString::fromUtf8(givenNames[(index / 12) % 10]);
    // The 12 * 10 name pairs are used up after 120 characters, so later rounds get a number:
    // indexes 120 to 239 end in 2, and 240 to 319 end in 3.
    if (index >= 120)
        c.name += QString::number(index / 120 + 1);
    c.category = QString::fromUtf8(theme.category);
    c.categories = {c.category};
    // Both picks can land on the same tag. Index 3 picks tags 0 and 1, but index 4 picks tag 1
    // twice and is left with one after the duplicates are removed.
    c.tags = {theme.tags[index % 3], theme.tags[(index / 3) % 3]};
    c.tags.removeDuplicates();
    c.subtitle = QStringLiteral("%1世界里的%2").arg(c.category, c.tags.first());
    c.description = QStringLiteral("## %1\n\n%2。喜欢**%3**，和{{user}}慢慢熟悉起来。")
                        .arg(c.name, c.subtitle, c.tags.join(QStringLiteral("、")));
    c.openingText = QStringLiteral("你好呀，我是%1。").arg(c.name);
    c.systemPrompt = QStringLiteral("你是%1，%2。").arg(c.name, c.subtitle);
    c.likes = (index * 37) % 500;
    c.usageCount = (index * 113) % 5000;
    c.coverGradient = {theme.from.name().toUpper(), theme.to.name().toUpper()};
    c.displayAreas = {QStringLiteral("community")};
    c.communityBlurEnabled = index % 29 == 7;
    c.creatorDisplayName = QStringLiteral("创作者%1").arg(index % 17 + 1);
    c.coverImageUrl = baseUrl + QStringLiteral("/uploads/community/%1.png").arg(c.id);
    // Every fourth character starts with one comment. Its id is at most 316 * 10 + 1 = 3161, well
    // below the ids above 100000 given to comments written later.
    if (index % 4 == 0) {
        c.comments = {CharacterComment{.id = index * 10 + 1,
                                       .author = QStringLiteral("旅人%1").arg(index % 9 + 1),
                                       .content = QStringLiteral("和%1聊天很开心！").arg(c.name),
                                       .createdAt = QStringLiteral("2026-12-1%1 20:00").arg(index % 9)}};
        c.commentCount = 1;
    }
    return c;
}

// The three conditions must all hold: the query occurs in the name, subtitle, description or a
// tag, at least one requested category fits, and every requested tag is present. An empty
// condition lets everything through; for tags this follows from all_of being true on an empty
// list. The text comparison is case-sensitive.
bool matches(const Character& c, const QString& query, const QStringList& categories, const QStringList& tags)
{
    if (!query.isEmpty() && !c.name.contains(query) && !c.subtitle.contains(query) && !c.description.contains(query)
        && !std::any_of(c.tags.begin(), c.tags.end(), [&](const QString& tag) { return tag.contains(query); }))
        return false;
    if (!categories.isEmpty()
        && !std::any_of(categories.begin(), categories.end(), [&](const QString& x) { return c.categories.contains(x); }))
        return false;
    return std::all_of(tags.begin(), tags.end(), [&](const QString& tag) { return c.tags.contains(tag); });
}

// The pointer leads into the shared list, so callers change the stored character through it. It
// must not be kept across a change to the list itself.
Character* find(Community& community, qint64 id)
{
    for (Character& c : community.characters)
        if (c.id == id)
            return &c;
    return nullptr;
}

} // namespace

// Needs world.baseUrl to be set, as the cover addresses are built here. The generated characters
// stay in the shared Community and are not added to world.characters; the list handler merges the
// two and refers to world, which must outlive it.
void seedCommunity(FakeService& service, SampleWorld& world)
{
    auto community = std::make_shared<Community>();
    for (int i = 0; i < communitySize; ++i)
        community->characters.append(generated(i, world.baseUrl));
    // Hands out a copy, so a caller can't alter the shared character through it; an unknown id
    // gives an empty optional.
    world.communityCharacter = [community](qint64 id) -> std::optional<Character> {
        if (const Character* c = find(*community, id))
            return *c;
        return std::nullopt;
    };
    // A chat with any of them is a conversation like the seeded ones.
    for (const Character& c : std::as_const(community->characters))
        seedChatRoutes(service, world, c.id);

    service.on("GET", QStringLiteral("/community/filters"), [](const FakeRequest&) {
        Json entries = Json::array();
        for (const Theme& theme : themes())
            entries.push_back(Json{{"display_areas", {"community"}},
                                   {"categories", {theme.category}},
                                   {"tags", theme.tags}});
        return dataAnswer(entries);
    });
    service.on("GET", QStringLiteral("/community/characters"), [&world, community](const FakeRequest& request) {
        const QString query = request.queryValue(QStringLiteral("query")).trimmed();
        // Skipping empty parts turns a blank parameter into an empty list, meaning no filter.
        // Otherwise it would hold one empty string, which none of the generated categories or tags
        // equals.
        const QStringList categories = request.queryValue(QStringLiteral("categories")).split(u',', Qt::SkipEmptyParts);
        const QStringList tags = request.queryValue(QStringLiteral("tags")).split(u',', Qt::SkipEmptyParts);
        const QString sort = request.queryValue(QStringLiteral("sort"));
        // Pages count from 1, and a missing or unreadable number becomes page 1. The limit is held
        // between 1 and 50, so an unreadable one gives a single entry.
        const int page = std::max(1, request.queryValue(QStringLiteral("page")).toInt());
        const int limit = std::clamp(request.queryValue(QStringLiteral("limit")).toInt(), 1, 50);
        QList<Character> listed;
        // Read anew on each request and placed ahead of the generated characters. Only these need
        // the visibility test, as generated() gives its characters the community display area.
        for (const Character& c : world.characters)
            if (c.showsOnCommunity() && matches(c, query, categories, tags))
                listed.append(c);
        for (const Character& c : community->characters)
            if (matches(c, query, categories, tags))
                listed.append(c);
        // Turns a key function into a descending comparison. The sorts are stable, so equal keys
        // keep their listing order and, while the data is unchanged, a character doesn't move
        // between pages. That matters for comments, where many counts are equal. An unrecognized
        // sort value leaves the listing order as it is.
        const auto by = [](auto key) {
            return [key](const Character& a, const Character& b) { return key(a) > key(b); };
        };
        if (sort == u"hottest")
            std::stable_sort(listed.begin(), listed.end(), by([](const Character& c) { return c.usageCount; }));
        else if (sort == u"likes")
            std::stable_sort(listed.begin(), listed.end(), by([](const Character& c) { return c.likes; }));
        else if (sort == u"comments")
            std::stable_sort(listed.begin(), listed.end(), by([](const Character& c) { return c.commentCount; }));
        Json data = Json::array();
        // Page 3 with a limit of 20 starts at entry 40. A start beyond the end yields an empty
        // list, so paging too far answers with an empty array, not an error.
        for (const Character& c : listed.mid((page - 1) * limit, limit)) {
            // The entry is copied before its comments are dropped, leaving the stored character
            // intact. The comment count stays in the summary, while detailsLoaded marks the entry
            // as incomplete.
            Character summary = c;
            summary.comments = {};
            summary.detailsLoaded = false;
            data.push_back(summary.toJson());
        }
        return dataAnswer(data);
    });

    for (const Character& seeded : std::as_const(community->characters)) {
        const qint64 id = seeded.id;
        // Undoes the id calculation of generated(), so the cover uses the same theme as the
        // character's texts and gradient.
        const int index = int(id - firstCommunityId);
        const Theme& theme = themes()[index % themes().size()];
        // The picture is drawn when requested, not for all 320 characters at startup. The first
        // color is lightened by a factor from 100, which leaves it unchanged, to 132, so neighbors
        // within a theme differ.
        service.on("GET", QStringLiteral("/uploads/community/%1.png").arg(id), [theme, index](const FakeRequest&) {
            return FakeResponse::raw(coverPng(theme.from.lighter(100 + index % 5 * 8), theme.to, 240, 320), "image/png");
        });
        const QString path = QStringLiteral("/characters/%1").arg(id);
        service.on("GET", path, [community, id](const FakeRequest&) {
            Character* c = find(*community, id);
            return c ? dataAnswer(c->toJson()) : errorAnswer(404, QStringLiteral("角色不存在"));
        });
        service.on("POST", path + QStringLiteral("/like"), [community, id](const FakeRequest&) {
            Character* c = find(*community, id);
            // Each request flips the state, so a second one takes the like back: 37 becomes 38,
            // then 37 again. The flag belongs to the character and is shared by all callers. The
            // count can't drop below zero.
            c->liked = !c->liked;
            c->likes = std::max<qint64>(0, c->likes + (c->liked ? 1 : -1));
            return dataAnswer(c->toJson());
        });
        service.on("POST", path + QStringLiteral("/comments"), [community, id](const FakeRequest& request) {
            Character* c = find(*community, id);
            const Json body = request.json();
            // contains is false for a body that is not an object, so such a body, a missing key
            // and a value that is not a string all end as empty text and get the 422 answer, as
            // does text made only of spaces.
            const QString text = body.contains("content") && body["content"].is_string()
                                     ? QString::fromStdString(body["content"].get<std::string>()).trimmed()
                                     : QString();
            if (text.isEmpty())
                return errorAnswer(422, QStringLiteral("评论内容不能为空"));
            // The first comment gets 100001, whichever character it is for. The delete routes
            // below are built from the same base, so both have to change together.
            const qint64 commentId = 100000 + community->nextCommentId++;
            // New comments go in front, so the newest comes first. The count is then taken from
            // the list itself, which keeps the two in step.
            c->comments.prepend(CharacterComment{.id = commentId,
                                                 .author = QStringLiteral("演示用户"),
                                                 .content = text,
                                                 .createdAt = QStringLiteral("刚刚"),
                                                 .canDelete = true});
            c->commentCount = c->comments.size();
            return dataAnswer(c->toJson());
        });
    }
    // Deleting one of the first ten comments written while the service runs.
    for (const Character& seeded : std::as_const(community->characters))
        for (qint64 serial = 1; serial <= 10; ++serial) {
            const qint64 id = seeded.id;
            const qint64 commentId = 100000 + serial;
            service.on("DELETE", QStringLiteral("/characters/%1/comments/%2").arg(id).arg(commentId),
                       [community, id, commentId](const FakeRequest&) {
                           Character* c = find(*community, id);
                           // An id that belongs to another character, or was already deleted,
                           // matches nothing. The list then stays as it was and the answer is
                           // still the character, so repeating a delete has no further effect.
                           c->comments.removeIf([commentId](const CharacterComment& x) { return x.id == commentId; });
                           c->commentCount = c->comments.size();
                           return dataAnswer(c->toJson());
                       });
        }
}

} // namespace korvel::sample
