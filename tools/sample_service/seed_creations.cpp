// Image uploads (kept in memory and served back) and the demo account's own characters
// (the first four seeded ones and those it saves): a save adds the character to every
// list, an edit replaces it, a delete removes it.

#include "sample_world.h"

#include <QBuffer>
#include <QImageReader>

#include <exception>

namespace korvel::sample {

namespace {

// The record a save body describes, as the service would store it.
Character characterFromSave(const Json& body, qint64 id, const SampleAccount& owner)
{
    // The whole body is copied first, so fields that need no translation reach Character::fromJson
    // as sent. The id and creator are then overwritten, which keeps a save from naming another
    // account as owner or choosing its own id. An array or a plain value as body makes the string
    // subscript throw, and both callers turn that into a 400.
    Json record = body;
    record["id"] = id;
    record["creator_user_id"] = owner.userId;
    record["creator_display_name"] = owner.displayName;
    // A key sent as null counts as missing: {"ai_temperature": null} yields 0.8, just as an absent
    // key does. A value of the wrong type is passed on unchanged and left for fromJson to judge.
    const auto value = [&body](const char* key, const Json& fallback) {
        const auto it = body.find(key);
        return it != body.end() && !it->is_null() ? *it : fallback;
    };
    // Saves carry flat ai_* keys while the stored record nests them without the prefix, so
    // ai_max_tokens 2048 becomes ai_config.max_tokens 2048. The assignment replaces any ai_config
    // the body brought itself.
    record["ai_config"] = Json{{"temperature", value("ai_temperature", 0.8)},
                               {"max_tokens", value("ai_max_tokens", 1024)},
                               {"top_p", value("ai_top_p", 1.0)},
                               {"stream_enabled", value("ai_stream_enabled", true)},
                               {"humanized_reply_enabled", value("ai_humanized_reply_enabled", false)},
                               {"max_input_messages", value("ai_max_input_messages", 10)},
                               {"presence_penalty", value("ai_presence_penalty", 0.0)},
                               {"frequency_penalty", value("ai_frequency_penalty", 0.0)}};
    return Character::fromJson(record);
}

// The type comes from the bytes themselves, not from a file name or a header of the upload: PNG
// data gives "image/png". Data that no Qt image plugin recognises gives an empty result, which the
// upload route uses as its sign to refuse.
QByteArray imageContentType(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader(&buffer).format();
    return format.isEmpty() ? QByteArray() : "image/" + format;
}

// Linear search; -1 means no such character. The index holds only until the list changes, because
// saves prepend and deletes shift the rest, so handlers look it up again on each request instead
// of keeping it.
qsizetype indexOfId(const QList<Character>& characters, qint64 id)
{
    for (qsizetype i = 0; i < characters.size(); ++i)
        if (characters.at(i).id == id)
            return i;
    return -1;
}

// Adds the edit and delete routes of one character on top of the reaction routes. The handlers
// keep the id by value but the world by reference, so the world must outlive the service's use of
// them. The routes stay registered after a delete; the lookup by id is what then makes an edit
// answer 404.
void serveOwnCharacter(FakeService& service, SampleWorld& world, qint64 id)
{
    const QString path = QStringLiteral("/profile/characters/%1").arg(id);
    serveCharacterReactions(service, world, id);
    service.on("POST", path, [&world, id](const FakeRequest& request) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const qsizetype at = indexOfId(world.characters, id);
        if (at < 0)
            return errorAnswer(404, QStringLiteral("角色不存在"));
        // Tested after the lookup, so an unknown id answers 404 and 403 is kept for a character
        // that exists but belongs to someone else.
        if (world.characters.at(at).creatorUserId != account->userId)
            return errorAnswer(403, QStringLiteral("只能编辑自己的角色"));
        try {
            // The replacement is built and checked in full before the list is touched, so a
            // refused name or an exception leaves the stored character as it was.
            Character edited = characterFromSave(request.json(), id, *account);
            if (edited.name.trimmed().isEmpty())
                return errorAnswer(422, QStringLiteral("角色名称不能为空"));
            world.characters[at] = edited;
            return dataAnswer(edited.toJson());
        } catch (const std::exception&) {
            return errorAnswer(400, QStringLiteral("角色资料格式有误"));
        }
    });
    service.on("DELETE", path, [&world, id](const FakeRequest& request) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const qsizetype at = indexOfId(world.characters, id);
        // An id that is already gone passes this test and gets the same empty answer as a real
        // removal, so repeating a delete does no harm.
        if (at >= 0 && world.characters.at(at).creatorUserId != account->userId)
            return errorAnswer(403, QStringLiteral("只能删除自己的角色"));
        if (at >= 0)
            world.characters.removeAt(at);
        return dataAnswer(Json::object());
    });
}

} // namespace

// Serves what any visitor may do with a character: fetch it, like it, comment on it. It is called
// above its definition from serveOwnCharacter, so its declaration has to stay in sample_world.h.
void serveCharacterReactions(FakeService& service, SampleWorld& world, qint64 id)
{
    const QString path = QStringLiteral("/characters/%1").arg(id);
    // Read from the world, so a like or a comment shows in the next fetch.
    service.on("GET", path, [&world, id](const FakeRequest&) {
        const qsizetype at = indexOfId(world.characters, id);
        return at < 0 ? errorAnswer(404, QStringLiteral("角色不存在")) : dataAnswer(world.characters.at(at).toJson());
    });
    service.on("POST", path + QStringLiteral("/like"), [&world, id](const FakeRequest& request) {
        if (!world.accountOf(request))
            return errorAnswer(401, QStringLiteral("请先登录"));
        const qsizetype at = indexOfId(world.characters, id);
        if (at < 0)
            return errorAnswer(404, QStringLiteral("角色不存在"));
        Character& c = world.characters[at];
        // The flag sits on the character and not on the account, so each signed-in caller toggles
        // the same one. With liked false and 12 likes, the first call gives true and 13, the next
        // false and 12. The clamp matters for a character seeded as liked with 0 likes: unliking
        // stays at 0 instead of reaching -1.
        c.liked = !c.liked;
        c.likes = std::max<qint64>(0, c.likes + (c.liked ? 1 : -1));
        return dataAnswer(c.toJson());
    });
    // The service is captured as well, because each new comment registers its own delete route
    // from inside this handler.
    service.on("POST", path + QStringLiteral("/comments"), [&service, &world, id, path](const FakeRequest& request) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const qsizetype at = indexOfId(world.characters, id);
        if (at < 0)
            return errorAnswer(404, QStringLiteral("角色不存在"));
        const Json body = request.json();
        // Subscripting a const Json with a missing key is undefined, so contains has to come
        // first. A missing, non-string or blank content ends as an empty string and is refused
        // below.
        const QString text = body.contains("content") && body["content"].is_string()
                                 ? QString::fromStdString(body["content"].get<std::string>()).trimmed()
                                 : QString();
        if (text.isEmpty())
            return errorAnswer(422, QStringLiteral("评论内容不能为空"));
        // One counter for the comments of all characters, so two comments never share an id during
        // a run, whichever character they are on.
        static qint64 nextCommentId = 500000;
        const qint64 commentId = nextCommentId++;
        Character& c = world.characters[at];
        // Prepended, so the newest comment comes first. The count is then taken from the list's
        // size, here and after a delete, rather than counted up and down.
        c.comments.prepend(CharacterComment{.id = commentId,
                                            .author = account->displayName,
                                            .content = text,
                                            .createdAt = QStringLiteral("刚刚"),
                                            .canDelete = true});
        c.commentCount = c.comments.size();
        // The character is looked up afresh when this route runs, since the reference held above
        // would not survive later changes to the list. Only the ids are captured.
        service.on("DELETE", path + QStringLiteral("/comments/%1").arg(commentId), [&world, id, commentId](const FakeRequest&) {
            const qsizetype at = indexOfId(world.characters, id);
            if (at < 0)
                return errorAnswer(404, QStringLiteral("角色不存在"));
            Character& c = world.characters[at];
            // Matches nothing if the comment was removed before; the caller then gets the
            // character unchanged.
            c.comments.removeIf([commentId](const CharacterComment& x) { return x.id == commentId; });
            c.commentCount = c.comments.size();
            return dataAnswer(c.toJson());
        });
        return dataAnswer(c.toJson());
    });
}

// Needs the seeded characters and the demo account in the world already: the loop gives ids 201 to
// 204 to that account and registers routes only for those it finds.
void seedCreations(FakeService& service, SampleWorld& world)
{
    // The demo account made the first seeded characters, so its home grid is filled.
    for (Character& character : world.characters)
        if (character.id >= 201 && character.id <= 204) {
            character.creatorUserId = world.demo().userId;
            serveOwnCharacter(service, world, character.id);
        }
    service.on("POST", QStringLiteral("/uploads/images"), [&service, &world](const FakeRequest& request) {
        if (!world.accountOf(request))
            return errorAnswer(401, QStringLiteral("请先登录"));
        QByteArray bytes;
        // With several parts named "image" the last one wins; with none, bytes stays empty and the
        // request is refused.
        for (const testing::FakePart& part : request.parts)
            if (part.name == "image")
                bytes = part.body;
        const QByteArray contentType = imageContentType(bytes);
        if (bytes.isEmpty() || contentType.isEmpty())
            return errorAnswer(400, QStringLiteral("请上传图片文件"));
        // Appending comes first because the new size is the number in the path: the first upload
        // becomes /uploads/images/1. Paths stay unique as long as entries are not removed from
        // uploads.
        world.uploads.append(bytes);
        const QString path = QStringLiteral("/uploads/images/%1").arg(world.uploads.size());
        service.on("GET", path, FakeResponse::raw(bytes, contentType));
        return dataAnswer(Json{{"url", world.baseUrl + path}});
    });

    service.on("GET", QStringLiteral("/profile/characters"), [&world](const FakeRequest& request) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        Json own = Json::array();
        for (const Character& character : world.characters)
            if (character.creatorUserId == account->userId)
                own.push_back(character.toJson());
        return dataAnswer(own);
    });

    service.on("POST", QStringLiteral("/profile/characters"), [&service, &world](const FakeRequest& request) {
        const SampleAccount* account = world.accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        try {
            // The next id is only borrowed here and advanced after the name check, so a refused
            // save does not use one up.
            const Character created = characterFromSave(request.json(), world.nextCharacterId, *account);
            if (created.name.trimmed().isEmpty())
                return errorAnswer(422, QStringLiteral("角色名称不能为空"));
            ++world.nextCharacterId;
            world.characters.prepend(created);
            // A character made during the run needs its routes now, as the loop at seeding time
            // could not know it. The chat routes are separate and have to be added too.
            serveOwnCharacter(service, world, created.id);
            seedChatRoutes(service, world, created.id);
            return dataAnswer(created.toJson());
        } catch (const std::exception&) {
            return errorAnswer(400, QStringLiteral("角色资料格式有误"));
        }
    });
}

} // namespace korvel::sample
