/*
 * Builds service answers by filling the client's model structs and serialising them, then wrapping
 * the result in the "data" envelope. Character records made here feed both the community routes
 * and the recent chats, which parse them back into Character. The community handlers read shared
 * state at request time, so a test can change the served list or the failing page after installing
 * the routes.
 */
#pragma once

// What the browsing screen tests share: character records with categories, tags and
// counters, and the service routes of the home page, the recent chats and the
// community list (paged by "page" and "limit" as the service pages it).

#include "fake_service.h"

#include "models/character.h"
#include "models/home_snapshot.h"
#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace korvel::testing {

// The subtitle is derived from the name, and both display areas are set, so one record suits the
// home page and the community list alike.
inline Json browsingCharacter(qint64 id, const QString& name, const QStringList& categories = {},
                              const QStringList& tags = {}, qint64 usage = 0, const QString& cover = {})
{
    Character character;
    character.id = id;
    character.name = name;
    character.subtitle = name + QStringLiteral("的副标题");
    character.categories = categories;
    // The first category doubles as the single category; value(0) gives an empty string when the
    // list is empty, where indexing would be out of range.
    character.category = categories.value(0);
    character.tags = tags;
    character.usageCount = usage;
    character.displayAreas = {QStringLiteral("home"), QStringLiteral("community")};
    // Without a cover the field keeps the model's own default rather than being assigned an empty
    // string.
    if (!cover.isEmpty())
        character.coverImageUrl = cover;
    return character.toJson();
}

// Starting from Json::array() makes an empty list come out as [] and not as null.
inline Json dataOf(const QList<Json>& items)
{
    Json list = Json::array();
    for (const Json& item : items)
        list.push_back(item);
    return Json{{"data", list}};
}

// The community list: `all` served 10 a page by "page"; `failPage` answers 500.
struct CommunityRoutes {
    // Held by shared pointer, so copies of this struct and the installed handler all see the same
    // list.
    std::shared_ptr<QList<Json>> all = std::make_shared<QList<Json>>();
    // Page numbers start at 1, so the initial 0 matches no page and nothing fails.
    std::shared_ptr<int> failPage = std::make_shared<int>(0);

    void install(FakeService& service) const
    {
        // The handler captures copies of the pointers and not this, so the routes keep working
        // after the struct is gone.
        const auto list = all;
        const auto fail = failPage;
        service.on("GET", QStringLiteral("/community/characters"), [list, fail](const FakeRequest& request) {
            // A missing or non-numeric page converts to 0 and is raised to 1.
            const int page = std::max(1, request.queryValue(QStringLiteral("page")).toInt());
            if (page == *fail)
                return FakeResponse::json(Json{{"message", "busy"}}, 500);
            const QString query = request.queryValue(QStringLiteral("query"));
            const QString category = request.queryValue(QStringLiteral("categories"));
            QList<Json> matching;
            for (const Json& item : *list) {
                const Character character = Character::fromJson(item);
                if (!query.isEmpty() && !character.name.contains(query))
                    continue;
                if (!category.isEmpty() && !character.categories.contains(category))
                    continue;
                matching.append(item);
            }
            // Paging comes after filtering: with 23 matches, page 3 starts at index 20 and holds 3
            // items, and page 4 is an empty list.
            return FakeResponse::json(dataOf(matching.mid((page - 1) * 10, 10)));
        });
        service.on("GET", QStringLiteral("/community/filters"), FakeResponse::json({{"data", Json::array()}}));
        service.on("GET", QStringLiteral("/community/posts"), FakeResponse::json({{"data", Json::array()}}));
    }
};

// A recent chat of the home snapshot.
inline Json recentChatJson(qint64 conversationId, const Json& character, const QString& lastText,
                           const QString& createdAt, bool pinned = false, const QString& title = {})
{
    RecentChat chat;
    chat.conversationId = conversationId;
    chat.character = Character::fromJson(character);
    chat.title = title;
    chat.lastMessage.id = QStringLiteral("m%1").arg(conversationId);
    chat.lastMessage.characterId = chat.character.id;
    chat.lastMessage.role = QStringLiteral("assistant");
    chat.lastMessage.rawContent = lastText;
    // A time that does not parse becomes a default MicroDateTime instead of failing the fixture.
    chat.lastMessage.createdAt = MicroDateTime::parseIso(createdAt).value_or(MicroDateTime());
    chat.updatedAt = QStringLiteral("刚刚");
    chat.isPinned = pinned;
    return chat.toJson();
}

// The support_chat key is left out altogether when the argument is null, which is the default.
inline Json homeJson(const QList<Json>& recentChats, const Json& supportChat = nullptr)
{
    Json chats = Json::array();
    for (const Json& chat : recentChats)
        chats.push_back(chat);
    Json data{{"recent_chats", chats}, {"announcements", Json::array()}, {"notifications", Json::array()}};
    if (!supportChat.is_null())
        data["support_chat"] = supportChat;
    return Json{{"data", data}};
}

} // namespace korvel::testing
