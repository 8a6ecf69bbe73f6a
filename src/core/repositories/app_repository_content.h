#pragma once

// The content the client browses and edits: the home snapshot and its copy on the
// device, the character lists of the home page and the community, community posts,
// the user's own characters and the device-side catalog of conversations per character.

#include "models/character.h"
#include "models/chat_conversation.h"
#include "models/chat_message.h"
#include "models/community.h"
#include "models/home_snapshot.h"
#include "repositories/app_repository.h"
#include "repositories/fetch_result.h"
#include "utils/json.h"

#include <QCoro/QCoroTask>

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// What the character editors hand to saveMyCharacter. The defaults are the ones the
// callers use for what an editor leaves out.
struct MyCharacterInput {
    QString creationMode = QStringLiteral("simple"); // "simple" or "professional"
    QString name = {};
    QString subtitle = {};
    QString description = {};
    QString openingText = {};
    std::optional<qint64> age = {};
    QString category = {};
    QStringList categories = {};
    QStringList tags = {};
    QStringList displayAreas = {};
    bool communityBlurEnabled = false;
    QStringList coverGradient = {};
    QString coverImageUrl = {};
    double aiTemperature = 0.8;
    int aiMaxTokens = 0;
    double aiTopP = 1.0;
    bool aiHumanizedReplyEnabled = false;
    bool realTimeEnabled = false;
    int aiMaxInputMessages = 10;
    double aiPresencePenalty = 0.0;
    double aiFrequencyPenalty = 0.0;
    QList<CharacterPromptMessage> promptMessages = {};
    qint64 likes = 0;
    qint64 usageCount = 0;

    bool operator==(const MyCharacterInput&) const = default;

    // The request body, members in the order the service expects.
    Json toJson() const;
};

class AppRepositoryContent {
public:
    static constexpr int homeCharacterPage = 1;
    static constexpr int homeCharacterLimit = 30;
    static constexpr int communityCharacterPageSize = 10;

    explicit AppRepositoryContent(AppRepository& repository) : repository_(repository) {}

    // The home snapshot from the service, stored on the device after each success.
    // When the service or the store fails: the stored snapshot, else the empty one
    // (marked as a fallback).
    QCoro::Task<FetchResult<HomeSnapshot>> fetchHomeSnapshot();
    std::optional<HomeSnapshot> fetchCachedHomeSnapshot() const;
    QCoro::Task<void> saveCachedHomeSnapshot(HomeSnapshot snapshot);
    // Puts the conversation's entry at the front of the stored snapshot's recent chats.
    QCoro::Task<void> upsertCachedRecentChat(Character character, ChatMessage lastMessage, qint64 conversationId,
                                             std::optional<bool> pinned, QString title);

    // Browsing lists: any failure (one malformed item included) gives an empty list
    // marked as a fallback.
    QCoro::Task<FetchResult<QList<Character>>> fetchCharacters();
    QCoro::Task<FetchResult<QList<Json>>> fetchCommunityFilters();
    QCoro::Task<FetchResult<QList<Character>>> fetchCommunityCharacters(QStringList categories, int page,
                                                                        QString query, QString sort,
                                                                        QStringList tags);
    QCoro::Task<FetchResult<QList<CommunityPost>>> fetchCommunityPosts();

    // These pass every failure on.
    QCoro::Task<Character> fetchCharacter(qint64 characterId);
    QCoro::Task<QList<Character>> fetchMyCharacters();
    // Creates the character when no id is given, else updates it.
    QCoro::Task<Character> saveMyCharacter(MyCharacterInput input, std::optional<qint64> characterId = std::nullopt);
    QCoro::Task<void> deleteMyCharacter(qint64 characterId);

    // Device-side conversation catalog of a character.
    QList<ChatConversation> fetchChatConversationsForCharacter(const Character& character) const;
    QCoro::Task<ChatConversation> ensureDefaultChatConversation(Character character);
    // Renames the conversation in the character's catalog (the other entries are
    // kept in order), then tells the service the new title; the service part never fails.
    QCoro::Task<ChatConversation> renameChatConversation(ChatConversation conversation, QString title);

    // The conversation a character has before any other: its id is the character's id.
    static ChatConversation defaultChatConversation(const Character& character);

private:
    AppRepository& repository_;
};

} // namespace korvel
