/*
 * Reads, writes and edits character records together with their model settings, prompt messages
 * and comments. Reading does more than copy: it reconciles the single category with the category
 * list, and the plain system prompt with the prompt messages, so that later code can use either
 * form. toJson writes both forms out again. copyWith changes the counters, the like state and the
 * comments, and promptCharCount measures the prompt text that reading has settled.
 */
#include "models/character.h"

#include "models/json_reader.h"
#include "models/record_helpers.h"
#include "utils/text_utils.h"

namespace korvel {
namespace {

// The trimmed content of the first system message with text, else of the first
// message; "" for no messages.
QString primarySystemPrompt(const QList<CharacterPromptMessage>& messages)
{
    // Messages with another role are passed over at first and serve only as a last resort: a lone
    // user message "Hi" gives the prompt "Hi", while a user message followed by a system message
    // "Rules" gives "Rules".
    for (const CharacterPromptMessage& m : messages) {
        if (m.role == u"system" && !isBlank(m.content))
            return trimText(m.content);
    }
    return messages.isEmpty() ? QString() : trimText(messages.first().content);
}

// Prompt messages of an array: objects are read (a bad one fails), others skipped,
// messages without text dropped; anything but an array gives none.
QList<CharacterPromptMessage> promptMessagesFromJson(const Json& value)
{
    QList<CharacterPromptMessage> out;
    if (!value.is_array())
        return out;
    for (const Json& item : value) {
        if (!item.is_object())
            continue;
        CharacterPromptMessage message = CharacterPromptMessage::fromJson(item);
        // The message reader has already trimmed the content, so a plain empty test also drops
        // messages made only of spaces.
        if (!message.content.isEmpty())
            out.append(std::move(message));
    }
    return out;
}

} // namespace

CharacterAiConfig CharacterAiConfig::fromJson(const Json& json)
{
    // A null config counts as "nothing configured" and gives a default-constructed one, without
    // going through the reader.
    if (json.is_null())
        return {};
    const JsonReader r(json, "CharacterAiConfig");
    CharacterAiConfig c;
    // The provider and model fields may be absent and stay so, whereas the generation settings
    // further down each get a concrete fallback.
    c.providerId = r.intOrAbsent("provider_id");
    c.providerKey = r.textOrAbsent("provider_key");
    c.providerName = r.textOrAbsent("provider_name");
    c.modelId = r.intOrAbsent("model_id");
    c.modelKey = r.textOrAbsent("model_key");
    c.modelName = r.textOrAbsent("model_name");
    c.temperature = r.numberAsReal("temperature", 0.8);
    c.maxTokens = r.numberAsInt("max_tokens", 1024);
    c.topP = r.numberAsReal("top_p", 1.0);
    c.streamEnabled = r.flag("stream_enabled", true);
    c.humanizedReplyEnabled = r.flag("humanized_reply_enabled", false);
    c.maxInputMessages = r.numberAsInt("max_input_messages", 10);
    c.presencePenalty = r.numberAsReal("presence_penalty", 0.0);
    c.frequencyPenalty = r.numberAsReal("frequency_penalty", 0.0);
    return c;
}

Json CharacterAiConfig::toJson() const
{
    Json j = Json::object();
    j["provider_id"] = providerId;
    j["provider_key"] = providerKey;
    j["provider_name"] = providerName;
    j["model_id"] = modelId;
    j["model_key"] = modelKey;
    j["model_name"] = modelName;
    j["temperature"] = temperature;
    j["max_tokens"] = maxTokens;
    j["top_p"] = topP;
    j["stream_enabled"] = streamEnabled;
    j["humanized_reply_enabled"] = humanizedReplyEnabled;
    j["max_input_messages"] = maxInputMessages;
    j["presence_penalty"] = presencePenalty;
    j["frequency_penalty"] = frequencyPenalty;
    return j;
}

CharacterPromptMessage CharacterPromptMessage::fromJson(const Json& json)
{
    const JsonReader r(json, "CharacterPromptMessage");
    CharacterPromptMessage m;
    const QString role = r.trimmedText("role", QStringLiteral("system"));
    // The comparison is exact after trimming: " user " is accepted, but "User" or an unknown role
    // such as "tool" becomes "system".
    m.role = (role == u"user" || role == u"assistant") ? role : QStringLiteral("system");
    m.content = r.trimmedText("content");
    return m;
}

Json CharacterPromptMessage::toJson() const
{
    Json j = Json::object();
    j["role"] = role;
    j["content"] = content;
    return j;
}

CharacterComment CharacterComment::fromJson(const Json& json)
{
    const JsonReader r(json, "CharacterComment");
    CharacterComment c;
    c.id = r.requiredInt("id");
    // The author's id is optional, unlike the comment's own id, so a comment without a user is
    // still accepted.
    c.userId = anyNumberOrNone(r.value("user_id"));
    c.author = r.requiredText("author");
    c.content = r.requiredText("content");
    c.createdAt = r.requiredText("created_at");
    c.canDelete = r.flag("can_delete", false);
    return c;
}

Json CharacterComment::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["user_id"] = userId;
    j["author"] = author;
    j["content"] = content;
    j["created_at"] = createdAt;
    j["can_delete"] = canDelete;
    return j;
}

Character Character::fromJson(const Json& json)
{
    const JsonReader r(json, "Character");
    Character c;
    c.id = r.requiredInt("id");
    c.creatorUserId = r.intOrAbsent("creator_user_id");
    c.creatorDisplayName = r.textOrAbsent("creator_display_name");
    c.name = r.requiredText("name");
    c.subtitle = r.requiredText("subtitle");
    c.description = r.requiredText("description");
    c.openingText = r.text("opening_text");
    c.age = r.numberAsIntOrAbsent("age");
    c.realTimeEnabled = r.flag("real_time_enabled", false);

    // "categories" wins; without it a non-blank "category" is the one category.
    const QString categoryText = r.text("category");
    // The presence of the list decides, not its content. An empty "categories" with a "category"
    // of "Drama" leaves the list empty, and only the single field below becomes "Drama".
    if (r.has("categories"))
        c.categories = r.textList("categories");
    else if (!isBlank(categoryText))
        c.categories = QStringList{categoryText};
    // When the list has entries, the first one is the category, whatever "category" said: a list
    // of "A", "B" with the text "C" gives "A". copyWith restores the same rule.
    c.category = c.categories.isEmpty() ? categoryText : c.categories.first();

    c.tags = r.textList("tags");
    c.likes = r.requiredInt("likes");
    c.usageCount = r.requiredInt("usage_count");
    c.coverGradient = r.textList("cover_gradient");
    c.displayAreas = r.textList("display_areas");
    c.communityBlurEnabled = r.flag("community_blur_enabled", false);
    c.coverImageUrl = r.textOrAbsent("cover_image_url");
    c.aiConfig = r.nested<CharacterAiConfig>("ai_config", CharacterAiConfig{});

    const QString systemPromptText = r.trimmedText("system_prompt");
    c.promptMessages = promptMessagesFromJson(r.value("prompt_messages"));
    // A record with only a plain prompt gets one system message made from it, so code that walks
    // the messages still finds the text. This must run before systemPrompt is settled from the
    // messages.
    if (c.promptMessages.isEmpty() && !systemPromptText.isEmpty())
        c.promptMessages = {CharacterPromptMessage{QStringLiteral("system"), systemPromptText}};
    // The explicit text wins over the messages. When both are given they are kept side by side,
    // even if they differ.
    c.systemPrompt = systemPromptText.isEmpty() ? primarySystemPrompt(c.promptMessages) : systemPromptText;

    // The count is read on its own and not derived from the comments, so it may be larger than the
    // list, for example when only some comments were sent.
    c.commentCount = r.numberAsInt("comment_count", 0);
    c.comments = r.objectList<CharacterComment>("comments", QList<CharacterComment>{});
    // A record that does not say otherwise counts as complete; a partial one has to carry false
    // explicitly.
    c.detailsLoaded = r.flag("details_loaded", true);
    c.liked = r.flag("liked", false);
    return c;
}

// Category and system prompt are written as fromJson settled them, not as they first arrived, so a
// saved record may hold prompt messages that the received one lacked.
Json Character::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["creator_user_id"] = creatorUserId;
    j["creator_display_name"] = creatorDisplayName;
    j["name"] = name;
    j["subtitle"] = subtitle;
    j["description"] = description;
    j["opening_text"] = openingText;
    j["age"] = age;
    j["real_time_enabled"] = realTimeEnabled;
    j["category"] = category;
    j["categories"] = categories;
    j["tags"] = tags;
    j["likes"] = likes;
    j["usage_count"] = usageCount;
    j["cover_gradient"] = coverGradient;
    j["display_areas"] = displayAreas;
    j["community_blur_enabled"] = communityBlurEnabled;
    j["cover_image_url"] = coverImageUrl;
    j["ai_config"] = aiConfig.toJson();
    j["system_prompt"] = systemPrompt;
    j["prompt_messages"] = listToJson(promptMessages);
    j["comment_count"] = commentCount;
    j["comments"] = listToJson(comments);
    j["details_loaded"] = detailsLoaded;
    j["liked"] = liked;
    return j;
}

// Each test asks whether a change is present, not what it holds, so a like count of 0 or a liked
// state of false is applied. Fields do not affect each other: a caller replacing the comments must
// pass the new commentCount too.
Character Character::copyWith(const Changes& changes) const
{
    Character out = *this;
    if (changes.commentCount)
        out.commentCount = *changes.commentCount;
    if (changes.comments)
        out.comments = *changes.comments;
    if (changes.liked)
        out.liked = *changes.liked;
    if (changes.likes)
        out.likes = *changes.likes;
    if (changes.usageCount)
        out.usageCount = *changes.usageCount;
    // With an empty list the category is left alone, since it may hold text that came without a
    // list.
    if (!out.categories.isEmpty())
        out.category = out.categories.first();
    return out;
}

// Counts the trimmed messages joined by line breaks, and the breaks count too: "Hello" and "Hi"
// give 5 + 1 + 2 = 8. Messages without text add neither characters nor a break.
qint64 Character::promptCharCount() const
{
    QStringList parts;
    for (const CharacterPromptMessage& m : promptMessages) {
        const QString text = trimText(m.content);
        if (!text.isEmpty())
            parts.append(text);
    }
    // The system prompt is used only when no message has text. Adding it to the messages would
    // count it twice, because reading often makes one from the other.
    const QString text = parts.isEmpty() ? trimText(systemPrompt) : parts.join(u'\n');
    // Converting to UCS-4 counts code points. An emoji outside the basic plane counts as 1 here,
    // where QString::size() would give 2.
    return text.toUcs4().size();
}

// The match is exact and case-sensitive, so "Home" does not count. A character may list both
// areas, or neither and then appear in none of the two.
bool Character::showsOnHome() const
{
    return displayAreas.contains(QStringLiteral("home"));
}

bool Character::showsOnCommunity() const
{
    return displayAreas.contains(QStringLiteral("community"));
}

} // namespace korvel
