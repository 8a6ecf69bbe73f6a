#pragma once

// The seeded world of the sample service: the demo account, the accounts registered
// while it runs, and what they see. Each area
// of the service has its own seed function (one file per area) that scripts the routes
// of that area on the fake service; main calls them in turn.

#include "support/fake_service.h"

#include "models/character.h"
#include "models/chat_message.h"
#include "models/profile_summary.h"
#include "utils/json.h"

#include <QByteArray>
#include <QHash>
#include <functional>
#include <QColor>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringView>

namespace korvel::sample {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeService;

// One account of the sample service.
struct SampleAccount {
    QString email;
    QString password;
    QString token;
    qint64 userId = 0;
    QString displayName;
    int age = 22;
    QString gender;
    QString orientation;
    QString themeMode = QStringLiteral("pink");
    // Cloud settings the account saved (merged over the theme in the session).
    Json settings = Json::object();

    // The service's user object of the account, with the points it holds.
    Json userJson(qint64 points) const;
    // The signed-in session object ({"current_user", "settings"}).
    Json sessionJson(qint64 points) const;
};

// One conversation as the service keeps it: its stored history and its row among the
// recent chats of the home snapshot.
struct SampleConversation {
    QList<ChatMessage> messages; // oldest first
    bool listed = false;         // shown among the recent chats
    Json lastMessage;            // the row's last message
    QString title;
    QString updatedAt;
    qint64 touched = 0; // larger: changed more recently (rows are listed by it, newest first)
    bool hasUnread = false;
};

// The conversations of one account. A conversation the client stores messages in joins
// the recent chats, one emptied by a delete leaves them, one cleared stays with an empty
// last message.
struct SampleChats {
    // Conversations by id (a character's conversation has the character's id).
    QMap<qint64, SampleConversation> conversations;
    QSet<qint64> pinned;
    qint64 clock = 0;

    // Stores what the client sent to "/chats/<id>/messages" and updates the recent chats.
    void storeMessages(qint64 id, const Json& body);
};

struct SampleWorld {
    SampleWorld();

    // The demo account first, then every account registered since the service started.
    QList<SampleAccount> accounts;

    // Where the service answers ("http://127.0.0.1:<port>/api").
    QString baseUrl;

    // Every character, newest first: the seeded ones and those the demo account saved.
    QList<Character> characters;
    // The id the next saved character gets.
    qint64 nextCharacterId = 301;
    // Uploaded pictures, kept in memory; the n-th is served at "/uploads/images/<n>".
    QList<QByteArray> uploads;

    // The profile tab and the profile centre each keep part of an account's profile: the
    // editable profile with its usage statistics, and the points and membership. Each
    // fills its part into a summary that the other answers with.
    std::function<void(const SampleAccount&, ProfileSummary&)> fillProfileFields;
    std::function<void(const FakeRequest&, ProfileSummary&)> fillCentreFields;
    // Sets the requesting account's own invite code, which the centre keeps; answers the
    // refusal's message ("" when the code was taken on).
    std::function<QString(const FakeRequest&, const QString&)> setPromotionCode;
    // The summary of the requesting account's support conversation (null when it has
    // none) that the home snapshot carries.
    std::function<Json(const FakeRequest&)> supportChatSummary;
    // The points an account holds (the profile centre keeps them); none: 0.
    std::function<qint64(const SampleAccount&)> pointsOf;
    // Each account's conversations by account id; an account starts with none, the demo
    // account with the seeded ones.
    QHash<qint64, SampleChats> chats;
    // A character of the community's generated list by id; none when it has no such id.
    std::function<std::optional<Character>(qint64)> communityCharacter;

    // A character of the world or the community by id.
    std::optional<Character> characterById(qint64 id) const;
    // The demo account's conversations.
    SampleChats& demoChats() { return chats[demo().userId]; }
    // The conversations of the account whose token the request carries; none without one.
    SampleChats* chatsOf(const FakeRequest& request);
    // The session object of the account, with the points the centre holds for it.
    Json sessionOf(const SampleAccount& account) const;

    SampleAccount& demo() { return accounts.first(); }
    const SampleAccount& demo() const { return accounts.first(); }
    // The account whose token the request carries; none when it carries no known token.
    const SampleAccount* accountOf(const FakeRequest& request) const;
    // The account with this e-mail (compared without regard to case); none when unknown.
    SampleAccount* accountByEmail(const QString& email);
    // Adds an account with a new id and token.
    SampleAccount& addAccount(SampleAccount account);
};

// The one invite code of the sample: registration and the profile centre's inviter
// field both accept it (in any case); it is the inviter's code, so no account takes it
// as its own.
inline constexpr QStringView sampleInviteCode = u"FRIEND66";

// {"data": value}
FakeResponse dataAnswer(const Json& value);
// An error answer with the service's message.
FakeResponse errorAnswer(int status, const QString& message);
// A small PNG: a diagonal gradient between the two colours with soft circles.
QByteArray coverPng(const QColor& from, const QColor& to, int width = 360, int height = 480);

// Scripts every area of the world on the service.
void seedWorld(FakeService& service, SampleWorld& world);

void seedSession(FakeService& service, SampleWorld& world);
void seedCatalog(FakeService& service, SampleWorld& world);
void seedCharacters(FakeService& service, SampleWorld& world);
void seedCommunity(FakeService& service, SampleWorld& world);
void seedHome(FakeService& service, SampleWorld& world);
void seedChat(FakeService& service, SampleWorld& world);
// The routes of one character's conversation: its history, sending, reading, settings
// and meta (the pin lasts in the world).
void seedChatRoutes(FakeService& service, SampleWorld& world, qint64 characterId, const Json& history = Json::array());
// The demo account's long conversation and the long streamed replies.
void seedLongChat(FakeService& service, SampleWorld& world);
// The character that has the long conversation.
qint64 longConversationCharacterId(const SampleWorld& world);
QString longSampleReply(int turn);
FakeResponse longStreamedReply(int turn);
void seedProfile(FakeService& service, SampleWorld& world);
void seedAuth(FakeService& service, SampleWorld& world);
// Image uploads and the demo account's own characters: saving, editing and deleting.
void seedCreations(FakeService& service, SampleWorld& world);
// The fetch, like and comments of one character of the world's list.
void serveCharacterReactions(FakeService& service, SampleWorld& world, qint64 id);
// The character with an interactive HTML opening, and the long-term memories.
void seedHtmlCard(FakeService& service, SampleWorld& world);
// The profile centre: points, purchases and payments, rewards, support and campaigns.
void seedCentre(FakeService& service, SampleWorld& world);
// The profile tab: the profile with usage statistics, cloud settings, avatars, the
// model catalogue, interface fonts and the password change.
void seedProfileTab(FakeService& service, SampleWorld& world);

} // namespace korvel::sample
