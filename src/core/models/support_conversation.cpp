/*
 * Turns the support chat's JSON into records and writes some of them back. Reading runs from the
 * top down: the workspace reads its thread list as summaries and its open thread as a full
 * conversation, and both of these read their accounts and messages through the same two readers.
 * Accounts, messages and summaries also have a toJson that uses the keys fromJson reads, so a key
 * renamed in one must be renamed in the other. The full conversation and the workspace are only
 * read.
 */
#include "models/support_conversation.h"

#include "models/json_reader.h"
#include "models/record_helpers.h"
#include "utils/text_utils.h"

namespace korvel {

SupportConversationAccount SupportConversationAccount::fromJson(const Json& json)
{
    const JsonReader r(json, "SupportConversationAccount");
    SupportConversationAccount a;
    a.id = r.numberAsInt("id", 0);
    a.displayName = r.trimmedText("display_name");
    a.fullName = r.trimmedText("full_name");
    a.avatarPreset = r.trimmedText("avatar_preset");
    a.avatarUrl = r.trimmedText("avatar_url");
    a.avatarBase64 = r.trimmedText("avatar_base64");
    return a;
}

Json SupportConversationAccount::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["display_name"] = displayName;
    j["full_name"] = fullName;
    j["avatar_preset"] = avatarPreset;
    j["avatar_url"] = avatarUrl;
    j["avatar_base64"] = avatarBase64;
    return j;
}

SupportConversationMessage SupportConversationMessage::fromJson(const Json& json)
{
    const JsonReader r(json, "SupportConversationMessage");
    SupportConversationMessage m;
    m.id = r.numberAsInt("id", 0);
    // Kept optional so that a message without a sender id stays distinct from one sent by id 0;
    // the message's own id simply falls back to 0.
    m.senderUserId = anyNumberOrNone(r.value("sender_user_id"));
    // The fallbacks "user" here and "text" below repeat the member initialisers in the header.
    // Change them together, or a default-built message and one read without these keys will
    // differ.
    m.senderRole = r.trimmedText("sender_role", QStringLiteral("user"));
    m.senderDisplayName = r.trimmedText("sender_display_name");
    m.senderFullName = r.trimmedText("sender_full_name");
    m.senderAvatarPreset = r.trimmedText("sender_avatar_preset");
    m.senderAvatarUrl = r.trimmedText("sender_avatar_url");
    m.senderAvatarBase64 = r.trimmedText("sender_avatar_base64");
    m.messageType = r.trimmedText("message_type", QStringLiteral("text"));
    m.imageUrl = r.trimmedText("image_url");
    m.content = r.trimmedText("content");
    m.createdAt = r.trimmedText("created_at");
    m.createdAtRaw = r.trimmedText("created_at_raw");
    return m;
}

Json SupportConversationMessage::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["sender_user_id"] = senderUserId;
    j["sender_role"] = senderRole;
    j["sender_display_name"] = senderDisplayName;
    j["sender_full_name"] = senderFullName;
    j["sender_avatar_preset"] = senderAvatarPreset;
    j["sender_avatar_url"] = senderAvatarUrl;
    j["sender_avatar_base64"] = senderAvatarBase64;
    j["message_type"] = messageType;
    j["image_url"] = imageUrl;
    j["content"] = content;
    j["created_at"] = createdAt;
    j["created_at_raw"] = createdAtRaw;
    return j;
}

// Goes by the address alone and ignores messageType: a message of type "text" with an address has
// an image, while one of another type with a blank address has none.
bool SupportConversationMessage::hasImage() const
{
    return !isBlank(imageUrl);
}

// Text wins over the image, so a captioned image shows its caption only. fromJson has already
// trimmed the content, but the fields are public and may be filled directly, so it is trimmed
// again here.
QString SupportConversationMessage::previewText() const
{
    const QString text = trimText(content);
    if (!text.isEmpty())
        return text;
    return hasImage() ? QStringLiteral("[图片]") : QString();
}

SupportConversationSummary SupportConversationSummary::fromJson(const Json& json)
{
    const JsonReader r(json, "SupportConversationSummary");
    SupportConversationSummary s;
    s.id = r.numberAsInt("id", 0);
    s.userId = r.numberAsInt("user_id", 0);
    s.user = objectOrNone<SupportConversationAccount>(r, "user");
    s.admin = objectOrNone<SupportConversationAccount>(r, "admin");
    s.lastMessage = objectOrNone<SupportConversationMessage>(r, "last_message");
    s.updatedAt = r.trimmedText("updated_at");
    s.updatedAtRaw = r.trimmedText("updated_at_raw");
    s.hasUnread = r.exactTrue("has_unread");
    return s;
}

// userId and user are written independently: the id is still there when the account is none and
// goes out as null.
Json SupportConversationSummary::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["user_id"] = userId;
    j["user"] = optionalToJson(user);
    j["admin"] = optionalToJson(admin);
    j["last_message"] = optionalToJson(lastMessage);
    j["updated_at"] = updatedAt;
    j["updated_at_raw"] = updatedAtRaw;
    j["has_unread"] = hasUnread;
    return j;
}

SupportConversation SupportConversation::fromJson(const Json& json)
{
    const JsonReader r(json, "SupportConversation");
    SupportConversation c;
    c.id = r.numberAsInt("id", 0);
    c.adminUserId = anyNumberOrNone(r.value("admin_user_id"));
    c.user = objectOrNone<SupportConversationAccount>(r, "user");
    c.admin = objectOrNone<SupportConversationAccount>(r, "admin");
    c.messages = r.objectList<SupportConversationMessage>("messages", QList<SupportConversationMessage>{});
    // Read from its own key and not taken from the end of the messages, so the two can differ and
    // neither is corrected from the other.
    c.lastMessage = objectOrNone<SupportConversationMessage>(r, "last_message");
    c.createdAt = r.trimmedText("created_at");
    c.createdAtRaw = r.trimmedText("created_at_raw");
    c.updatedAt = r.trimmedText("updated_at");
    c.updatedAtRaw = r.trimmedText("updated_at_raw");
    c.hasUnread = r.exactTrue("has_unread");
    return c;
}

// The parts are read independently: activeConversationId is not checked against the list or
// against the id of the open conversation, and the mode does not have to agree with
// isSupportManager.
SupportChatWorkspace SupportChatWorkspace::fromJson(const Json& json)
{
    const JsonReader r(json, "SupportChatWorkspace");
    SupportChatWorkspace w;
    w.mode = r.trimmedText("mode", QStringLiteral("user"));
    w.isSupportManager = r.exactTrue("is_support_manager");
    w.supportAccount = objectOrNone<SupportConversationAccount>(r, "support_account");
    w.conversations = r.objectList<SupportConversationSummary>("conversations", QList<SupportConversationSummary>{});
    w.activeConversationId = r.numberAsInt("active_conversation_id", 0);
    w.conversation = objectOrNone<SupportConversation>(r, "conversation");
    return w;
}

} // namespace korvel
