/*
 * Builds the settings of a conversation by laying stored values over the defaults of its
 * character, and derives changed copies from them. fromJson starts from defaultsFor and then reads
 * two switches, default parameters and humanized replies, because they decide which other keys
 * count and what the fallbacks are. The two "with" methods go through copyWith, which clamps the
 * history length and takes the other values as given.
 */
#include "models/conversation_settings.h"

#include "models/json_reader.h"
#include "utils/model_utils.h"

namespace korvel {

ConversationSettings ConversationSettings::defaultsFor(const Character& character, qint64 conversationId)
{
    const CharacterAiConfig& ai = character.aiConfig;
    ConversationSettings s;
    s.conversationId = conversationId;
    s.characterId = character.id;
    s.aiModelId = std::nullopt;
    // The character's own limit, say 20, counts only while humanized replies are off.
    s.maxInputMessages = ai.humanizedReplyEnabled ? 100 : ai.maxInputMessages;
    s.temperature = ai.temperature;
    s.maxTokens = ai.maxTokens;
    s.topP = ai.topP;
    s.presencePenalty = ai.presencePenalty;
    s.frequencyPenalty = ai.frequencyPenalty;
    s.humanizedReplyEnabled = ai.humanizedReplyEnabled;
    s.useDefaultModelParameters = true;
    s.backgroundMode = QStringLiteral("default");
    return s;
}

ConversationSettings ConversationSettings::fromJson(const Json& json, const Character& character,
                                                   qint64 conversationId)
{
    const JsonReader r(json, "ConversationSettings");
    const ConversationSettings defaults = defaultsFor(character, conversationId);
    ConversationSettings s = defaults;

    s.useDefaultModelParameters = r.flag("use_default_model_parameters", true);
    const bool useDefaults = s.useDefaultModelParameters;
    // The character's mode is only the fallback; a stored flag overrides it, and every mode check
    // below uses the result.
    s.humanizedReplyEnabled = r.flag("humanized_reply_enabled", defaults.humanizedReplyEnabled);
    const bool humanized = s.humanizedReplyEnabled;

    // Humanized mode comes first and wins over both other cases: a stored "max_tokens" of 4000 is
    // ignored and 1024 used. Otherwise the character's value is taken unclamped while default
    // parameters are on, and the stored value is clamped when they are off.
    if (humanized)
        s.maxTokens = 1024;
    else if (useDefaults)
        s.maxTokens = defaults.maxTokens;
    else
        s.maxTokens = r.clampedInt("max_tokens", 1, 32768, defaults.maxTokens);

    s.aiModelId = r.numberAsIntOrAbsent("ai_model_id");
    // Read even while default parameters are on. The fallback depends on the mode alone, 100 or
    // 10, and not on the character's own limit.
    s.maxInputMessages = r.clampedInt("max_input_messages", 1, 500, humanized ? 100 : 10);

    // Stored values of these four are ignored in this case. The penalties become 0 here, whereas
    // defaultsFor takes them from the character.
    if (useDefaults) {
        s.temperature = defaults.temperature;
        s.topP = defaults.topP;
        s.presencePenalty = 0.0;
        s.frequencyPenalty = 0.0;
    } else {
        // Out-of-range values move to the nearest bound: a temperature of 3 becomes 2, and a
        // "top_p" of 0 becomes 0.1.
        s.temperature = r.clampedReal("temperature", 0.0, 2.0, defaults.temperature);
        s.topP = r.clampedReal("top_p", 0.1, 1.0, defaults.topP);
        s.presencePenalty = r.clampedReal("presence_penalty", -2.0, 2.0, 0.0);
        s.frequencyPenalty = r.clampedReal("frequency_penalty", -2.0, 2.0, 0.0);
    }

    // Checked as raw JSON first, because get<std::string> throws on a value that is not a string.
    const Json& mode = r.value("background_mode");
    s.backgroundMode = validBackgroundMode(mode) ? fromStd(mode.get<std::string>()) : QStringLiteral("default");
    s.backgroundColor = r.trimmedText("background_color");
    s.backgroundImageUrl = r.trimmedText("background_image_url");
    s.backgroundImageBase64 = r.trimmedText("background_image_base64");
    s.chatFontColor = r.trimmedText("chat_font_color");

    s.conversationId = conversationId;
    s.characterId = character.id;
    return s;
}

// Values are written as they stand, without clamping; fromJson applies the ranges when it reads
// them.
Json ConversationSettings::toJson() const
{
    Json j = Json::object();
    j["ai_model_id"] = aiModelId;
    j["max_input_messages"] = maxInputMessages;
    j["temperature"] = temperature;
    j["max_tokens"] = maxTokens;
    j["top_p"] = topP;
    j["presence_penalty"] = presencePenalty;
    j["frequency_penalty"] = frequencyPenalty;
    j["humanized_reply_enabled"] = humanizedReplyEnabled;
    j["use_default_model_parameters"] = useDefaultModelParameters;
    j["background_mode"] = backgroundMode;
    j["background_color"] = backgroundColor;
    j["background_image_url"] = backgroundImageUrl;
    j["background_image_base64"] = backgroundImageBase64;
    j["chat_font_color"] = chatFontColor;
    return j;
}

ConversationSettings ConversationSettings::copyWith(const Changes& changes) const
{
    ConversationSettings s = *this;
    if (changes.aiModelId)
        s.aiModelId = changes.aiModelId;
    if (changes.backgroundColor)
        s.backgroundColor = *changes.backgroundColor;
    if (changes.backgroundImageBase64)
        s.backgroundImageBase64 = *changes.backgroundImageBase64;
    if (changes.backgroundImageUrl)
        s.backgroundImageUrl = *changes.backgroundImageUrl;
    if (changes.backgroundMode)
        s.backgroundMode = *changes.backgroundMode;
    if (changes.chatFontColor)
        s.chatFontColor = *changes.chatFontColor;
    if (changes.frequencyPenalty)
        s.frequencyPenalty = *changes.frequencyPenalty;
    if (changes.humanizedReplyEnabled)
        s.humanizedReplyEnabled = *changes.humanizedReplyEnabled;
    // clampInt takes a JSON value, hence the wrapping. 900 becomes 500 and 0 becomes 1.
    if (changes.maxInputMessages)
        s.maxInputMessages = clampInt(Json(*changes.maxInputMessages), 1, 500, maxInputMessages);
    if (changes.maxTokens)
        s.maxTokens = *changes.maxTokens;
    if (changes.presencePenalty)
        s.presencePenalty = *changes.presencePenalty;
    if (changes.temperature)
        s.temperature = *changes.temperature;
    if (changes.topP)
        s.topP = *changes.topP;
    if (changes.useDefaultModelParameters)
        s.useDefaultModelParameters = *changes.useDefaultModelParameters;
    return s;
}

// Only model parameters and the mode are copied from the defaults, so characterId stays as it was
// even when another character is passed. The history length still meets the clamp in copyWith: a
// character limit of 800 becomes 500.
ConversationSettings ConversationSettings::withCharacterDefaults(const Character& character) const
{
    const ConversationSettings d = defaultsFor(character, conversationId);
    return copyWith({
        .frequencyPenalty = d.frequencyPenalty,
        .humanizedReplyEnabled = d.humanizedReplyEnabled,
        .maxInputMessages = d.maxInputMessages,
        .maxTokens = d.maxTokens,
        .presencePenalty = d.presencePenalty,
        .temperature = d.temperature,
        .topP = d.topP,
        .useDefaultModelParameters = true,
    });
}

ConversationSettings ConversationSettings::withHumanizedReplyEnabled(bool enabled) const
{
    // Default parameters must go off here, since with them on the request would not carry the 1024
    // tokens. fromJson forces the same token limit in this mode, so the value survives a save and
    // reload.
    if (enabled) {
        return copyWith({
            .humanizedReplyEnabled = true,
            .maxInputMessages = 100,
            .maxTokens = 1024,
            .useDefaultModelParameters = false,
        });
    }
    // Only the mode and history length change. The token limit stays at 1024 and default
    // parameters stay off if switching on had set them so.
    return copyWith({.humanizedReplyEnabled = false, .maxInputMessages = 10});
}

} // namespace korvel
