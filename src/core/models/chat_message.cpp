/*
 * Reads and writes chat messages, decides which text of a message is shown, and merges two message
 * lists into one sorted list. The shown text comes from content(), and the JSON output, the text
 * for the model and the merge all build on it. The selected index is stored as given and clamped
 * when used, so an index out of range never reaches the list. copyWith, selectAlternative and
 * mergeWith return a new message and leave the original unchanged.
 */
#include "models/chat_message.h"

#include "models/json_reader.h"
#include "models/record_helpers.h"

#include <QHash>

#include <algorithm>

namespace korvel {
namespace {

const QString kAssistantRole = QStringLiteral("assistant");
const QString kUserRole = QStringLiteral("user");

// The loose reading of "alternatives": one text per item of an array (null as "",
// strings unchanged, anything else as its JSON text); anything but an array is empty.
QStringList stringListFromJson(const Json& value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    out.reserve(static_cast<qsizetype>(value.size()));
    for (const Json& item : value) {
        if (item.is_null())
            out.append(QString());
        else if (item.is_string())
            out.append(fromStd(item.get_ref<const std::string&>()));
        else
            out.append(dumpJson(item));
    }
    return out;
}

// The index read when "selected_alternative_index" is absent: the first alternative
// equal to the content, else 0.
qint64 selectedAlternativeIndexFromContent(const QStringList& alternatives, const QString& text)
{
    const qsizetype index = alternatives.indexOf(text);
    return index < 0 ? 0 : index;
}

// The user sorts ahead of every other role, so a question and a reply of the same instant stay in
// reading order.
int chatRoleOrder(const QString& role)
{
    return role == kUserRole ? 0 : 1;
}

// Needs a count of at least 1: with 0 the upper bound would be -1, below the lower one, which
// std::clamp does not allow. With 3 items, 5 becomes 2 and -1 becomes 0.
int clampIndex(qint64 index, qsizetype count)
{
    return static_cast<int>(std::clamp<qint64>(index, 0, count - 1));
}

} // namespace

ChatMessageQuote ChatMessageQuote::fromJson(const Json& json)
{
    const JsonReader r(json, "ChatMessageQuote");
    ChatMessageQuote q;
    q.messageId = r.trimmedText("message_id");
    q.content = r.trimmedText("content");
    q.preview = r.trimmedText("preview");
    q.isUser = r.flag("is_user", false);
    return q;
}

Json ChatMessageQuote::toJson() const
{
    Json j = Json::object();
    j["message_id"] = messageId;
    j["content"] = content;
    j["preview"] = preview;
    j["is_user"] = isUser;
    return j;
}

ChatMessage ChatMessage::fromJson(const Json& json)
{
    const JsonReader r(json, "ChatMessage");
    ChatMessage m;
    m.id = r.requiredText("id");
    m.characterId = r.requiredInt("character_id");
    m.role = r.requiredText("role");
    m.rawContent = r.requiredText("content");
    // A time that does not parse fails the whole message, because mergeChatMessages sorts by it.
    const auto createdAt = MicroDateTime::parseIso(r.requiredText("created_at"));
    if (!createdAt)
        r.fail("created_at", "is not an ISO-8601 date-time");
    m.createdAt = *createdAt;
    m.isStreaming = r.flag("is_streaming", false);
    m.hiddenFromChat = r.flag("hidden_from_chat", false);
    m.ephemeralPrompt = r.flag("ephemeral_prompt", false);
    // Must be read before the index, whose fallback searches this list. With alternatives "a" and
    // "b", content "b" and no stored index, the selection becomes 1.
    m.alternatives = stringListFromJson(r.value("alternatives"));
    m.selectedAlternativeIndex = r.intOrAbsent("selected_alternative_index")
                                     .value_or(selectedAlternativeIndexFromContent(m.alternatives, m.rawContent));
    m.quote = objectOrNone<ChatMessageQuote>(r, "quote");
    m.modelName = r.textOrAbsent("model_name");
    return m;
}

Json ChatMessage::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["character_id"] = characterId;
    j["role"] = role;
    // Writes the shown text, not rawContent, so a message read back has the selected alternative
    // as its rawContent.
    j["content"] = content();
    j["created_at"] = createdAt.toIsoString();
    j["is_streaming"] = isStreaming;
    if (hiddenFromChat)
        j["hidden_from_chat"] = true;
    if (ephemeralPrompt)
        j["ephemeral_prompt"] = true;
    // The index is written clamped, so 9 over 3 alternatives is stored as 2; for a role other than
    // "assistant" it is written as 0.
    if (!alternatives.isEmpty()) {
        j["alternatives"] = alternatives;
        j["selected_alternative_index"] = currentAlternativeIndex();
    }
    if (quote)
        j["quote"] = quote->toJson();
    // An empty name is left out just like an absent one.
    if (modelName && !modelName->isEmpty())
        j["model_name"] = *modelName;
    return j;
}

bool ChatMessage::isAssistantWithAlternatives() const
{
    return role == kAssistantRole && !alternatives.isEmpty();
}

// Looks at the list but not at the role, which the callers check first. The early return keeps a
// count of 0 away from clampIndex.
int ChatMessage::normalizedAlternativeIndex() const
{
    if (alternatives.isEmpty())
        return 0;
    return clampIndex(selectedAlternativeIndex, alternatives.size());
}

QString ChatMessage::content() const
{
    return isAssistantWithAlternatives() ? alternatives.at(normalizedAlternativeIndex()) : rawContent;
}

int ChatMessage::currentAlternativeIndex() const
{
    return isAssistantWithAlternatives() ? normalizedAlternativeIndex() : 0;
}

int ChatMessage::alternativeCount() const
{
    return isAssistantWithAlternatives() ? static_cast<int>(alternatives.size()) : 1;
}

QString ChatMessage::aiContent() const
{
    if (!quote)
        return content();
    // The Chinese labels say whether the quote is a user message or an AI reply and then mark the
    // current message, so the model can tell the two texts apart.
    return QStringLiteral("引用的") + (quote->isUser ? QStringLiteral("用户消息") : QStringLiteral("AI 回复"))
           + QStringLiteral("：\n") + quote->content + QStringLiteral("\n\n当前消息：\n") + content();
}

// A text that matches no alternative leaves the selection where it is.
qint64 ChatMessage::selectedIndexFor(const QString& text) const
{
    const qsizetype index = alternatives.indexOf(text);
    return index < 0 ? selectedAlternativeIndex : index;
}

ChatMessage ChatMessage::copyWith(const Changes& changes) const
{
    ChatMessage out = *this;
    // Set before the content, because the new text goes into the alternative this index selects.
    // Given index 1 and content "x" together, alternative 1 becomes "x" and the old selection
    // keeps its text.
    out.selectedAlternativeIndex = changes.selectedAlternativeIndex.value_or(selectedAlternativeIndex);
    if (changes.content) {
        out.rawContent = *changes.content;
        if (isAssistantWithAlternatives())
            out.alternatives[clampIndex(out.selectedAlternativeIndex, out.alternatives.size())] = *changes.content;
    }
    if (changes.isStreaming)
        out.isStreaming = *changes.isStreaming;
    if (changes.ephemeralPrompt)
        out.ephemeralPrompt = *changes.ephemeralPrompt;
    if (changes.quote)
        out.quote = changes.quote;
    if (changes.modelName)
        out.modelName = changes.modelName;
    return out;
}

ChatMessage ChatMessage::selectAlternative(qint64 index) const
{
    if (!isAssistantWithAlternatives())
        return *this;
    // Only the index changes; rawContent keeps its text, and content() follows the new index.
    return copyWith({.selectedAlternativeIndex = clampIndex(index, alternatives.size())});
}

ChatMessage ChatMessage::mergeWith(const ChatMessage& incoming) const
{
    if (incoming.id != id)
        return incoming;
    // The stored message stays the base so that its alternatives survive a copy that lacks them.
    // With "a" and "b" stored, an incoming "b" selects index 1, while an incoming "c" leaves the
    // selection alone.
    if (incoming.alternatives.isEmpty() && !alternatives.isEmpty()) {
        return copyWith({
            .isStreaming = incoming.isStreaming,
            .modelName = incoming.modelName ? incoming.modelName : modelName,
            .quote = incoming.quote ? incoming.quote : quote,
            .selectedAlternativeIndex = selectedIndexFor(incoming.content()),
        });
    }
    // Here the incoming copy wins as a whole, and only the quote it lacks is carried over.
    if (!incoming.quote && quote) {
        ChatMessage out = incoming;
        out.quote = quote;
        return out;
    }
    return incoming;
}

QList<ChatMessage> mergeChatMessages(const QList<ChatMessage>& existing, const QList<ChatMessage>& incoming)
{
    // An insertion-ordered map from id to message: a later message of a known id
    // replaces the value and keeps the first position.
    QList<ChatMessage> values;
    // Maps each id to its index in values. The indexes hold because values only grows until the
    // sort, after which the map is not used.
    QHash<QString, qsizetype> positions;
    values.reserve(existing.size() + incoming.size());
    for (const ChatMessage& message : existing) {
        const auto it = positions.constFind(message.id);
        if (it != positions.cend()) {
            // A repeated id within the stored list replaces the earlier message outright; only
            // incoming copies go through mergeWith.
            values[*it] = message;
        } else {
            positions.insert(message.id, values.size());
            values.append(message);
        }
    }
    for (const ChatMessage& message : incoming) {
        // Also finds messages added by this loop, so a second incoming copy of a new id merges
        // into the first.
        const auto it = positions.constFind(message.id);
        if (it != positions.cend()) {
            values[*it] = values.at(*it).mergeWith(message);
        } else {
            // The size before the append is the index the message is about to get.
            positions.insert(message.id, values.size());
            values.append(message);
        }
    }
    // Ids are unique by now, so the last key settles every tie. It compares text, not numbers:
    // "10" comes before "9".
    std::stable_sort(values.begin(), values.end(), [](const ChatMessage& a, const ChatMessage& b) {
        if (const auto order = a.createdAt.compareInstant(b.createdAt); order != 0)
            return order < 0;
        if (const int ra = chatRoleOrder(a.role), rb = chatRoleOrder(b.role); ra != rb)
            return ra < rb;
        return a.id < b.id;
    });
    return values;
}

} // namespace korvel
