#pragma once

// The per-conversation settings: chosen model, model parameters, humanized reply mode,
// background and font colour. They start from the character's defaults.

#include "models/character.h"
#include "utils/json.h"

#include <QString>

#include <optional>

namespace korvel {

struct ConversationSettings {
    // Neither id is written: the reader is given both.
    qint64 conversationId = 0;
    qint64 characterId = 0;
    // Absent means the character's model.
    std::optional<qint64> aiModelId = {};
    qint64 maxInputMessages = 10;
    double temperature = 0.8;
    qint64 maxTokens = 1024;
    double topP = 1.0;
    double presencePenalty = 0.0;
    double frequencyPenalty = 0.0;
    bool humanizedReplyEnabled = false;
    // While true the reply request carries none of the five model parameters.
    bool useDefaultModelParameters = true;
    // "default", "color", "custom_image" or "cover".
    QString backgroundMode = QStringLiteral("default");
    QString backgroundColor = {};
    QString backgroundImageUrl = {};
    QString backgroundImageBase64 = {};
    // "" uses the global setting.
    QString chatFontColor = {};

    bool operator==(const ConversationSettings&) const = default;

    // The arguments of copyWith; designated initialisers must follow this order.
    struct Changes {
        std::optional<qint64> aiModelId = {};
        std::optional<QString> backgroundColor = {};
        std::optional<QString> backgroundImageBase64 = {};
        std::optional<QString> backgroundImageUrl = {};
        std::optional<QString> backgroundMode = {};
        std::optional<QString> chatFontColor = {};
        std::optional<double> frequencyPenalty = {};
        std::optional<bool> humanizedReplyEnabled = {};
        std::optional<qint64> maxInputMessages = {};
        std::optional<qint64> maxTokens = {};
        std::optional<double> presencePenalty = {};
        std::optional<double> temperature = {};
        std::optional<double> topP = {};
        std::optional<bool> useDefaultModelParameters = {};
    };

    // The character's defaults, unclamped; 100 history messages in humanized mode.
    static ConversationSettings defaultsFor(const Character& character, qint64 conversationId);
    // Stored settings over the character's defaults: parameters are read only when the
    // conversation has its own, every number is clamped to its range, and unusable
    // values fall back. Fails only on a value of the wrong type.
    static ConversationSettings fromJson(const Json& json, const Character& character, qint64 conversationId);
    // The 14 stored keys; the two ids are not written.
    Json toJson() const;

    // Replaces the given values; maxInputMessages is clamped to 1..500, the rest is
    // taken unchanged. The ids are kept and the model choice cannot be cleared.
    ConversationSettings copyWith(const Changes& changes) const;
    // The character's model parameters and humanized mode, with
    // useDefaultModelParameters on; model choice, background and font colour stay.
    ConversationSettings withCharacterDefaults(const Character& character) const;
    // On: 100 history messages, 1024 tokens, own parameters. Off: 10 history messages.
    ConversationSettings withHumanizedReplyEnabled(bool enabled) const;
};

} // namespace korvel
