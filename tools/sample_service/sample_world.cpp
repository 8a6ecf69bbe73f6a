/*
 * Keeps the sample service's accounts, characters and conversations in memory and builds the JSON
 * and picture answers that come from them. A request is tied to an account by the token in its
 * headers, and that account's user id then selects its conversations. Points and community
 * characters come through callbacks stored in the world, which may still be unset, so each is
 * tested before it is called. Seeding fills the world and registers the routes area by area, in an
 * order that matters.
 */
#include "sample_world.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

namespace korvel::sample {

// The points are a parameter because the account record holds none; sessionOf gets them through
// the pointsOf callback.
Json SampleAccount::userJson(qint64 points) const
{
    return Json{{"id", userId},
                {"display_name", displayName},
                {"email", email},
                {"age", age},
                {"gender", gender},
                {"orientation", orientation},
                {"bio", "喜欢在深夜和角色们聊天。"},
                {"avatar_preset", "soft-pink"},
                {"avatar_url", ""},
                {"avatar_base64", ""},
                {"membership_tier", "free"},
                {"membership_tier_label", "免费"},
                {"is_support_manager", false},
                {"points", points},
                {"total_likes", 12},
                {"joined_at", "2024-03-01T08:00:00Z"}};
}

Json SampleAccount::sessionJson(qint64 points) const
{
    // The account's theme goes in first so that a saved setting can override it: themeMode "pink"
    // with a saved "theme_mode" of "dark" gives "dark".
    Json merged = Json{{"theme_mode", themeMode}};
    for (const auto& [key, value] : settings.items())
        merged[key] = value;
    return Json{{"current_user", userJson(points)}, {"settings", merged}};
}

SampleWorld::SampleWorld()
{
    // This entry has to stay first, since demo() returns the first account. The list must not
    // become empty either, because addAccount derives the next id from the last one.
    accounts.append(SampleAccount{.email = QStringLiteral("demo@korvel.test"),
                                  .password = QStringLiteral("korvel-demo"),
                                  .token = QStringLiteral("sample-demo-token"),
                                  .userId = 1001,
                                  .displayName = QStringLiteral("星野"),
                                  .gender = QString(),
                                  .orientation = QString()});
}

// The result points into the accounts list, so don't hold it across addAccount, which may move the
// elements.
const SampleAccount* SampleWorld::accountOf(const FakeRequest& request) const
{
    for (const SampleAccount& account : accounts) {
        const QByteArray expected = account.token.toUtf8();
        // Either header is enough: the bare token, or "Bearer", one space and the token. The match
        // is exact, letter case included.
        if (request.header("x-auth-token") == expected || request.header("authorization") == "Bearer " + expected)
            return &account;
    }
    return nullptr;
}

SampleAccount* SampleWorld::accountByEmail(const QString& email)
{
    for (SampleAccount& account : accounts)
        if (account.email.compare(email, Qt::CaseInsensitive) == 0)
            return &account;
    return nullptr;
}

SampleAccount& SampleWorld::addAccount(SampleAccount account)
{
    // Replaces any id and token the caller set. After the demo account's 1001 the next account
    // gets 1002 and "sample-token-1002". The returned reference holds only until the list changes
    // again.
    account.userId = accounts.last().userId + 1;
    account.token = QStringLiteral("sample-token-%1").arg(account.userId);
    accounts.append(std::move(account));
    return accounts.last();
}

std::optional<Character> SampleWorld::characterById(qint64 id) const
{
    for (const Character& character : characters)
        if (character.id == id)
            return character;
    // The world's own characters win over a community character with the same id.
    return communityCharacter ? communityCharacter(id) : std::nullopt;
}

SampleChats* SampleWorld::chatsOf(const FakeRequest& request)
{
    const SampleAccount* account = accountOf(request);
    // Indexing creates an empty set of conversations on an account's first request, so null means
    // only that no account matched. Inserting another account's chats may move the entry.
    return account ? &chats[account->userId] : nullptr;
}

Json SampleWorld::sessionOf(const SampleAccount& account) const
{
    return account.sessionJson(pointsOf ? pointsOf(account) : 0);
}

void SampleChats::storeMessages(qint64 id, const Json& body)
{
    // The lookups below need a JSON object: value() throws on anything else.
    if (!body.is_object())
        return;
    // A missing or non-array "messages" counts as an empty list. Together with "replace" that
    // empties the history; without it the messages stay, but the conversation still counts as just
    // changed.
    QList<ChatMessage> incoming;
    if (body.contains("messages") && body["messages"].is_array())
        for (const Json& message : body["messages"])
            incoming.append(ChatMessage::fromJson(message));
    const bool replace = body.value("replace", false);
    SampleConversation& conversation = conversations[id];
    if (replace) {
        conversation.messages = incoming;
    } else {
        // Merges by message id: stored a, b and incoming b, c give a, the new b, c.
        for (const ChatMessage& message : std::as_const(incoming)) {
            const auto same = std::find_if(conversation.messages.begin(), conversation.messages.end(),
                                           [&](const ChatMessage& stored) { return stored.id == message.id; });
            if (same != conversation.messages.end())
                *same = message;
            else
                conversation.messages.append(message);
        }
        // Puts a late-arriving older message in its place; being stable, the sort keeps messages
        // of the same instant in their order. A replaced history skips this and keeps the order
        // sent.
        std::stable_sort(conversation.messages.begin(), conversation.messages.end(),
                         [](const ChatMessage& a, const ChatMessage& b) { return a.createdAt.compareInstant(b.createdAt) < 0; });
    }

    conversation.updatedAt = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    // The text above is only exact to the minute, so this counter, shared by the account's
    // conversations, orders changes made within the same minute.
    conversation.touched = ++clock;
    if (!conversation.messages.isEmpty()) {
        conversation.listed = true;
        conversation.lastMessage = conversation.messages.last().toJson();
    } else if (body.value("preserve_conversation", false)) {
        // Cleared: the row stays, with nothing said yet.
        conversation.lastMessage = Json{{"id", QStringLiteral("empty-%1").arg(id)},
                                        {"character_id", id},
                                        {"role", "assistant"},
                                        {"content", ""},
                                        {"created_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
    } else {
        // Emptied without keeping the conversation: it is deleted.
        conversation.listed = false;
        // The entry itself stays in the map, so title and pin are dropped here; otherwise they
        // would return with the next message stored under this id.
        conversation.title.clear();
        pinned.remove(id);
    }
}

// Seeds that add characters must run before the closing loop, which covers only those listed by
// then. Handlers may hold the world by reference, as those of seedAuth do, so it must stay in
// place while requests are answered.
void seedWorld(FakeService& service, SampleWorld& world)
{
    world.baseUrl = service.baseUrl();
    seedSession(service, world);
    seedCatalog(service, world);
    seedCharacters(service, world);
    seedCommunity(service, world);
    seedCreations(service, world);
    seedChat(service, world);
    seedHtmlCard(service, world);
    seedLongChat(service, world);
    // The recent chats start with the first characters listed, the HTML card's among them.
    seedHome(service, world);
    seedProfile(service, world);
    seedCentre(service, world);
    seedAuth(service, world);
    seedProfileTab(service, world);
    // Every character listed answers likes and comments (those saved later get theirs
    // when they are made).
    for (const Character& character : std::as_const(world.characters))
        serveCharacterReactions(service, world, character.id);
}

FakeResponse dataAnswer(const Json& value)
{
    return FakeResponse::json(Json{{"data", value}});
}

FakeResponse errorAnswer(int status, const QString& message)
{
    return FakeResponse::json(Json{{"message", message}}, status);
}

QByteArray coverPng(const QColor& from, const QColor& to, int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    // A new QImage has uninitialised pixels, so this fill must cover the whole image, and the two
    // colours should be opaque.
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 60));
    // Both radii derive from the width, which keeps the circles round at any proportion. At 360 by
    // 480 this one is centred at (270, 105.6) with radius 100.8, so the right edge cuts it.
    painter.drawEllipse(QPointF(width * 0.75, height * 0.22), width * 0.28, width * 0.28);
    painter.setBrush(QColor(255, 255, 255, 36));
    painter.drawEllipse(QPointF(width * 0.2, height * 0.78), width * 0.36, width * 0.36);
    // Painting has to end before the image is encoded below.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace korvel::sample
