/*
 * Builds ticket records from the service's JSON, with SupportTicket::fromJson as the way in. It
 * passes the messages to the message reader and an assigned administrator to the administrator
 * reader, whose result it discards. Reader calls with an unused result are checks: removing one
 * would let through answers that now fail.
 */
#include "models/support_ticket.h"

#include "models/json_reader.h"

namespace korvel {

SupportTicketAdmin SupportTicketAdmin::fromJson(const Json& json)
{
    const JsonReader r(json, "SupportTicketAdmin");
    // Read for their types only.
    r.numberAsRealOrAbsent("id");
    for (const char* key : {"display_name", "full_name", "avatar_preset", "avatar_url", "avatar_base64"})
        r.text(key);
    // The struct has no members, so the only thing a caller learns is whether the reads above
    // threw.
    return {};
}

SupportTicketMessage SupportTicketMessage::fromJson(const Json& json)
{
    const JsonReader r(json, "SupportTicketMessage");
    SupportTicketMessage m;
    r.numberAsRealOrAbsent("id");
    m.senderRole = r.trimmedText("sender_role", QStringLiteral("user"));
    m.senderDisplayName = r.trimmedText("sender_display_name");
    m.content = r.trimmedText("content");
    m.createdAtRaw = r.trimmedText("created_at_raw");
    // Read for their types only; "sender_user_id" is never checked.
    for (const char* key : {"sender_full_name", "sender_avatar_preset", "sender_avatar_url", "sender_avatar_base64",
                            "created_at"})
        r.text(key);
    return m;
}

SupportTicket SupportTicket::fromJson(const Json& json)
{
    const JsonReader r(json, "SupportTicket");
    SupportTicket t;
    const auto id = r.numberAsIntOrAbsent("id");
    // Tests for presence, not value, so an id of 0 passes. The dereference below relies on fail()
    // not returning.
    if (!id)
        r.fail("id", "is required");
    t.id = *id;
    t.category = r.requiredText("category");
    t.subject = r.requiredText("subject");
    t.content = r.requiredText("content");
    t.contact = r.text("contact");
    t.statusLabel = r.text("status_label", QStringLiteral("待处理"));
    t.replyContent = r.text("reply_content");
    t.repliedAtRaw = r.text("replied_at_raw");
    t.createdAt = r.requiredText("created_at");
    t.messages = r.objectList<SupportTicketMessage>("messages", QList<SupportTicketMessage>{});

    // Read for their shape only: a wrong type fails the ticket, the values are dropped.
    r.requiredText("status");
    r.text("assigned_admin_display_name");
    // Only an object is checked; null or a text here is passed over and does not fail the ticket.
    if (r.value("assigned_admin").is_object())
        SupportTicketAdmin::fromJson(r.value("assigned_admin"));
    for (const char* key : {"replied_at", "created_at_raw", "updated_at_raw"})
        r.text(key);
    return t;
}

} // namespace korvel
