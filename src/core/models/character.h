#pragma once

// A role-play character card with its model defaults, prompt messages and comments.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// The model a character uses and the default parameters a conversation starts from.
// Read without clamping.
struct CharacterAiConfig {
    std::optional<qint64> providerId = {};
    std::optional<QString> providerKey = {};
    std::optional<QString> providerName = {};
    std::optional<qint64> modelId = {};
    std::optional<QString> modelKey = {};
    std::optional<QString> modelName = {};
    double temperature = 0.8;
    qint64 maxTokens = 1024;
    double topP = 1.0;
    bool streamEnabled = true;
    bool humanizedReplyEnabled = false;
    qint64 maxInputMessages = 10;
    double presencePenalty = 0.0;
    double frequencyPenalty = 0.0;

    bool operator==(const CharacterAiConfig&) const = default;

    // An object, or null read as an empty object (all defaults).
    static CharacterAiConfig fromJson(const Json& json);
    // All 14 keys, absent values as null.
    Json toJson() const;
};

// One prompt message: role "system", "user" or "assistant" and its trimmed text.
struct CharacterPromptMessage {
    QString role = QStringLiteral("system");
    QString content = {};

    bool operator==(const CharacterPromptMessage&) const = default;

    // The role is trimmed; any role outside the three (case counts) becomes "system".
    static CharacterPromptMessage fromJson(const Json& json);
    Json toJson() const;
};

struct CharacterComment {
    qint64 id = 0;
    std::optional<qint64> userId = {};
    QString author = {};
    QString content = {};
    // The service's time text, shown unchanged.
    QString createdAt = {};
    bool canDelete = false;

    bool operator==(const CharacterComment&) const = default;

    static CharacterComment fromJson(const Json& json);
    Json toJson() const;
};

struct Character {
    qint64 id = 0;
    std::optional<qint64> creatorUserId = {};
    std::optional<QString> creatorDisplayName = {};
    QString name = {};
    QString subtitle = {};
    QString description = {};
    QString openingText = {};
    std::optional<qint64> age = {};
    bool realTimeEnabled = false;
    // The first of `categories`, else the "category" text read.
    QString category = {};
    QStringList categories = {};
    QStringList tags = {};
    qint64 likes = 0;
    qint64 usageCount = 0;
    QStringList coverGradient = {};
    // Where the character is listed: "home", "community".
    QStringList displayAreas = {};
    bool communityBlurEnabled = false;
    std::optional<QString> coverImageUrl = {};
    CharacterAiConfig aiConfig = {};
    QString systemPrompt = {};
    QList<CharacterPromptMessage> promptMessages = {};
    qint64 commentCount = 0;
    QList<CharacterComment> comments = {};
    bool detailsLoaded = true;
    bool liked = false;

    bool operator==(const Character&) const = default;

    // The arguments of copyWith; designated initialisers must follow this order.
    struct Changes {
        std::optional<qint64> commentCount = {};
        std::optional<QList<CharacterComment>> comments = {};
        std::optional<bool> liked = {};
        std::optional<qint64> likes = {};
        std::optional<qint64> usageCount = {};
    };

    static Character fromJson(const Json& json);
    // All 25 keys in field order; absent values as null.
    Json toJson() const;
    // Replaces the given counters, comments and like state; `category` is derived anew
    // from `categories` (the old one when the list is empty).
    Character copyWith(const Changes& changes) const;

    // Code points of the prompt text shown on the detail pages: the non-empty trimmed
    // prompt contents joined by line breaks, else the trimmed system prompt.
    qint64 promptCharCount() const;
    bool showsOnHome() const;
    bool showsOnCommunity() const;
};

} // namespace korvel
