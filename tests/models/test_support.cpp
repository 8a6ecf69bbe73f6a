/*
 * Checks the support chat records and the support tickets, which follow different reading rules.
 * Chat messages, summaries and workspaces fill in defaults for absent keys and trim their texts,
 * while a ticket insists on several keys and keeps its own texts untrimmed. Nested records are
 * read by their own readers, so a bad field deep inside a workspace fails the outer read. A nested
 * value that is no object at all is often read as none instead. The chat tests also write messages
 * and summaries back to JSON and expect the same record from a second read.
 */
#include "models/support_conversation.h"
#include "models/support_ticket.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

// Needed for the expected column of messageReads_data, which holds whole messages. It must stay
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(korvel::SupportConversationMessage)

namespace {

Json parse(const char* text)
{
    // The fixtures in this test are raw string literals, so they hold ordinary double quotes and
    // reach the parser unchanged.
    return Json::parse(text);
}

// A small valid ticket that the failing rows alter one key at a time. The subject and content have
// outer spaces, so that trimming them by mistake would show.
const char* kTicket = R"({"id":5,"category":"bug","subject":" Crash ","content":" It crashed ","status":"open",
    "created_at":"2024-01-01"})";

// Parses a fresh ticket on each call, so one row's change cannot reach another. A discarded value
// asks for the key to be removed; any other value, null included, would be stored.
Json ticketWith(const char* key, const Json& value)
{
    Json j = parse(kTicket);
    if (value.is_discarded())
        j.erase(key);
    else
        j[key] = value;
    return j;
}

} // namespace

class TestSupport : public QObject {
    Q_OBJECT
private slots:
    void messageReads_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<SupportConversationMessage>("expected");

        QTest::newRow("empty object") << parse("{}") << SupportConversationMessage{};
        // A role of only spaces becomes an empty text and does not fall back to the user role. The
        // default applies to an absent or null role.
        QTest::newRow("blank role is neither user nor admin")
            << parse(R"({"sender_role":"   "})") << SupportConversationMessage{.senderRole = QString()};
        // A sender id given as text is dropped to none, whereas the message's own id given as text
        // is an error.
        QTest::newRow("null role is user, text sender id is none")
            << parse(R"({"sender_role":null,"sender_user_id":"7"})") << SupportConversationMessage{};
        // 3.9 and 7.9 are cut to 3 and 7. The expected record is filled by position, so a new
        // member in the middle of the struct would shift these values.
        QTest::newRow("numbers truncated, texts trimmed, type kept")
            << parse(R"({"id":3.9,"sender_user_id":7.9,"sender_role":" admin ","sender_display_name":" A ",
                "sender_full_name":" F ","sender_avatar_preset":" p ","sender_avatar_url":" u ",
                "sender_avatar_base64":" b ","message_type":" sticker ","image_url":" /i.png ","content":" hi ",
                "created_at":" today ","created_at_raw":" 2024 "})")
            << SupportConversationMessage{3, 7, u"admin"_s, u"A"_s, u"F"_s, u"p"_s, u"u"_s, u"b"_s, u"sticker"_s,
                                          u"/i.png"_s, u"hi"_s, u"today"_s, u"2024"_s};
    }
    void messageReads()
    {
        QFETCH(Json, json);
        QFETCH(SupportConversationMessage, expected);
        const SupportConversationMessage m = SupportConversationMessage::fromJson(json);
        QCOMPARE(m, expected);
        // The second read must give the same message for every row. In the blank role row this
        // shows that an empty role is written as empty and does not come back as user.
        QCOMPARE(SupportConversationMessage::fromJson(m.toJson()), m);
    }

    // The first column names the reader to call. Rows that nest one record in another prove that
    // an inner error is passed on and not swallowed.
    void readersFail_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<Json>("json");
        QTest::newRow("message id a text") << u"message"_s << parse(R"({"id":"1"})");
        QTest::newRow("message content a number") << u"message"_s << parse(R"({"content":5})");
        QTest::newRow("message role a flag") << u"message"_s << parse(R"({"sender_role":true})");
        QTest::newRow("account name a number") << u"account"_s << parse(R"({"display_name":1})");
        QTest::newRow("summary user with a text id") << u"summary"_s << parse(R"({"user":{"id":"1"}})");
        QTest::newRow("summary last message with a bad content")
            << u"summary"_s << parse(R"({"last_message":{"content":[]}})");
        QTest::newRow("summary user_id a text") << u"summary"_s << parse(R"({"user_id":"2"})");
        // The entries of a list must be objects. A single 'conversation' given as text is
        // tolerated, as workspaceAndConversation shows.
        QTest::newRow("workspace with a text conversation") << u"workspace"_s << parse(R"({"conversations":["x"]})");
        QTest::newRow("workspace conversations an object") << u"workspace"_s << parse(R"({"conversations":{}})");
        // The bad id sits two levels down, in a message within the conversation, and still fails
        // the workspace.
        QTest::newRow("workspace whose conversation has a bad message")
            << u"workspace"_s << parse(R"({"conversation":{"messages":[{"id":"x"}]}})");
        QTest::newRow("workspace mode a number") << u"workspace"_s << parse(R"({"mode":1})");
        QTest::newRow("workspace support account with a bad url")
            << u"workspace"_s << parse(R"({"support_account":{"avatar_url":2}})");
        QTest::newRow("conversation messages a text") << u"conversation"_s << parse(R"({"messages":"m"})");
        QTest::newRow("conversation created_at a number") << u"conversation"_s << parse(R"({"created_at":1})");
    }
    void readersFail()
    {
        QFETCH(QString, record);
        QFETCH(Json, json);
        // The last branch takes every name not listed before it, so a misspelled record name would
        // be tried as a workspace.
        if (record == u"message")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, SupportConversationMessage::fromJson(json));
        else if (record == u"account")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, SupportConversationAccount::fromJson(json));
        else if (record == u"summary")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, SupportConversationSummary::fromJson(json));
        else if (record == u"conversation")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, SupportConversation::fromJson(json));
        else
            QVERIFY_THROWS_EXCEPTION(RecordReadError, SupportChatWorkspace::fromJson(json));
    }

    void messageDerivedValues_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("imageUrl");
        QTest::addColumn<bool>("hasImage");
        QTest::addColumn<QString>("preview");
        // With blank content and an image the preview is a fixed label; with neither, in the next
        // row, it is empty.
        QTest::newRow("spaces and an image") << u"   "_s << u"/a.png"_s << true << u"[图片]"_s;
        QTest::newRow("neither") << u" "_s << u"  "_s << false << QString();
        QTest::newRow("text wins, trimmed") << u" hi "_s << u"/a.png"_s << true << u"hi"_s;
    }
    void messageDerivedValues()
    {
        QFETCH(QString, content);
        QFETCH(QString, imageUrl);
        QFETCH(bool, hasImage);
        QFETCH(QString, preview);
        // Built directly, so the texts are not trimmed by a reader.
        const SupportConversationMessage m{.imageUrl = imageUrl, .content = content};
        // Both functions have to ignore outer spaces themselves, because a message built in code
        // has not passed through the reader.
        QCOMPARE(m.hasImage(), hasImage);
        QCOMPARE(m.previewText(), preview);
    }

    void roles()
    {
        const SupportConversationMessage admin{.senderRole = u"admin"_s};
        const SupportConversationMessage other{.senderRole = u"Admin"_s};
        QVERIFY(admin.isAdmin() && !admin.isUser());
        // The role is matched by exact case, so "Admin" is neither role. Code that treats "not
        // admin" as "user" would be wrong for such a message.
        QVERIFY(!other.isAdmin() && !other.isUser());
        QVERIFY(SupportConversationMessage{}.isUser());
        QVERIFY(SupportTicketMessage{.senderRole = u"admin"_s}.isAdmin());
        // A ticket message without a role is not from an admin.
        QVERIFY(!SupportTicketMessage{}.isAdmin());
    }

    void summaryToleratesNonObjects()
    {
        const SupportConversationSummary s = SupportConversationSummary::fromJson(
            parse(R"({"id":2,"user":[1],"admin":"a","last_message":"text","has_unread":1,"updated_at":" now "})"));
        // A list or a text in place of a nested record gives none. An object with a bad field in
        // the same place fails the read, as readersFail checks.
        QVERIFY(!s.user && !s.admin && !s.lastMessage);
        // The number 1 is not a true flag; only a JSON true sets it, as the two checks below
        // confirm.
        QVERIFY(!s.hasUnread);
        QCOMPARE(s.updatedAt, u"now"_s);
        QVERIFY(!SupportConversationSummary::fromJson(parse(R"({"has_unread":"true"})")).hasUnread);
        QVERIFY(SupportConversationSummary::fromJson(parse(R"({"has_unread":true})")).hasUnread);
    }

    void summaryWritesAndReadsBack()
    {
        const SupportConversationSummary empty{.id = 4, .userId = 9, .updatedAt = u"t"_s, .hasUnread = true};
        // Comparing the dumped text fixes the key order as well as the values. Absent nested
        // records are written as null and their keys are not left out.
        QCOMPARE(dumpJson(empty.toJson()),
                 uR"({"id":4,"user_id":9,"user":null,"admin":null,"last_message":null,"updated_at":"t",)"
                 uR"("updated_at_raw":"","has_unread":true})"_s);
        // The nulls written for the absent records must read back as none for this to hold.
        QCOMPARE(SupportConversationSummary::fromJson(empty.toJson()), empty);

        const SupportConversationSummary full{
            .id = 4,
            .userId = 9,
            .user = SupportConversationAccount{9, u"U"_s, u"User"_s, u"soft-pink"_s, u"/u.png"_s, u"QUJD"_s},
            .admin = SupportConversationAccount{.id = 1, .displayName = u"Admin"_s},
            .lastMessage = SupportConversationMessage{.id = 8, .senderRole = u"admin"_s, .content = u"ok"_s},
        };
        const Json j = full.toJson();
        // at() throws when the key is absent, so a writer that dropped it could not pass
        // unnoticed.
        QCOMPARE(dumpJson(j.at("user")),
                 uR"({"id":9,"display_name":"U","full_name":"User","avatar_preset":"soft-pink","avatar_url":"/u.png",)"
                 uR"("avatar_base64":"QUJD"})"_s);
        // Members that were not set appear with their defaults: a null sender id, the type "text"
        // and empty texts.
        QCOMPARE(dumpJson(j.at("last_message")),
                 uR"({"id":8,"sender_user_id":null,"sender_role":"admin","sender_display_name":"",)"
                 uR"("sender_full_name":"","sender_avatar_preset":"","sender_avatar_url":"","sender_avatar_base64":"",)"
                 uR"("message_type":"text","image_url":"","content":"ok","created_at":"","created_at_raw":""})"_s);
        QCOMPARE(SupportConversationSummary::fromJson(j), full);
    }

    void workspaceAndConversation()
    {
        const SupportChatWorkspace empty = SupportChatWorkspace::fromJson(parse("{}"));
        QCOMPARE(empty, SupportChatWorkspace{});
        QCOMPARE(empty.mode, u"user"_s);
        // A text for 'conversation' and a null for 'conversations' are both tolerated. An object
        // for 'conversations' is not, as the failing rows show.
        QVERIFY(!SupportChatWorkspace::fromJson(parse(R"({"conversation":"none","conversations":null})")).conversation);

        // Several forms are mixed in one object: a mode with spaces, an active id written as 3.0,
        // and an admin id given as text, which reads as none.
        const SupportChatWorkspace w = SupportChatWorkspace::fromJson(parse(R"({"mode":" manager ",
            "is_support_manager":true,"support_account":{"id":1,"display_name":"Support"},
            "conversations":[{"id":2},{"id":3,"has_unread":true}],"active_conversation_id":3.0,
            "conversation":{"id":3,"admin_user_id":"1","messages":[{"id":1,"content":"a"},{"id":2}],
                "last_message":{"id":2},"has_unread":true,"created_at":" c ","updated_at_raw":" r "}})"));
        QCOMPARE(w.mode, u"manager"_s);
        QVERIFY(w.isSupportManager);
        QCOMPARE(w.supportAccount->displayName, u"Support"_s);
        QCOMPARE(w.conversations.size(), 2);
        QVERIFY(w.conversations.at(1).hasUnread);
        QCOMPARE(w.activeConversationId, 3);
        // This must come before the reference below, which points into the optional and is valid
        // only while it holds a conversation.
        QVERIFY(w.conversation);
        const SupportConversation& c = *w.conversation;
        QCOMPARE(c.id, 3);
        QVERIFY(!c.adminUserId);
        QCOMPARE(c.messages.size(), 2);
        QCOMPARE(c.messages.at(0).content, u"a"_s);
        QCOMPARE(c.lastMessage->id, 2);
        QCOMPARE(c.createdAt, u"c"_s);
        QCOMPARE(c.updatedAtRaw, u"r"_s);
        QVERIFY(c.hasUnread);
        QVERIFY(!SupportChatWorkspace::fromJson(parse(R"({"is_support_manager":"true"})")).isSupportManager);
    }

    void ticketReads()
    {
        const SupportTicket t = SupportTicket::fromJson(parse(kTicket));
        QCOMPARE(t.id, 5);
        // The ticket's own subject and content keep their spaces, unlike the texts of its
        // messages.
        QCOMPARE(t.subject, u" Crash "_s);
        QCOMPARE(t.content, u" It crashed "_s);
        // The fixture has no status_label, so this text is the reader's fallback. A label that is
        // given replaces it, as the second ticket shows.
        QCOMPARE(t.statusLabel, u"待处理"_s);
        QCOMPARE(t.contact, QString());
        QVERIFY(t.messages.isEmpty());

        // The id is cut from 5.7 to 5. The text ids of the assigned admin and of the message's
        // sender are accepted, while a message's own id has to be a number. The nulls stand in for
        // absent texts.
        const SupportTicket full = SupportTicket::fromJson(parse(R"({"id":5.7,"category":"bug","subject":"s",
            "content":"c","contact":" mail@x ","status":"closed","status_label":"已解决","reply_content":"done",
            "replied_at_raw":"r","created_at":"t","assigned_admin_user_id":"x","assigned_admin_display_name":" A ",
            "assigned_admin":{"id":1,"display_name":"A","full_name":null},"replied_at":"r","created_at_raw":"c",
            "updated_at_raw":null,"messages":[{"id":1,"sender_user_id":"u","sender_role":" admin ",
            "sender_display_name":" A ","content":" fixed ","created_at_raw":" r ","sender_full_name":"F",
            "created_at":"t"},{}]})"));
        QCOMPARE(full.id, 5);
        QCOMPARE(full.contact, u" mail@x "_s);
        QCOMPARE(full.statusLabel, u"已解决"_s);
        QCOMPARE(full.replyContent, u"done"_s);
        QCOMPARE(full.repliedAtRaw, u"r"_s);
        // A ticket message keeps four texts, each trimmed: role, name, content and raw creation
        // time. The empty object still yields a message, so the list has two entries.
        QCOMPARE(full.messages, (QList<SupportTicketMessage>{{u"admin"_s, u"A"_s, u"fixed"_s, u"r"_s}, {}}));
        QVERIFY(full.messages.at(0).isAdmin());
    }

    void ticketFails_data()
    {
        QTest::addColumn<Json>("json");
        // Serves as the signal for ticketWith to remove the key, since no fixture would contain a
        // discarded value.
        const Json missing(Json::value_t::discarded);
        // The status is demanded although the record does not keep it, so a ticket without it
        // cannot be read.
        QTest::newRow("no status, though not kept") << ticketWith("status", missing);
        QTest::newRow("status a number") << ticketWith("status", 1);
        QTest::newRow("no id") << ticketWith("id", missing);
        // A number written as text is refused, although a fractional number is accepted and cut.
        QTest::newRow("id a text") << ticketWith("id", "5");
        QTest::newRow("no subject") << ticketWith("subject", missing);
        QTest::newRow("no created_at") << ticketWith("created_at", missing);
        QTest::newRow("contact a number") << ticketWith("contact", 1);
        QTest::newRow("status_label a flag") << ticketWith("status_label", false);
        // When assigned_admin is an object its fields are checked, even though the ticket keeps
        // nothing of it.
        QTest::newRow("assigned admin with a numeric name") << ticketWith("assigned_admin", parse(R"({"display_name":1})"));
        QTest::newRow("assigned admin with a text id") << ticketWith("assigned_admin", parse(R"({"id":"1"})"));
        QTest::newRow("assigned_admin_display_name a number") << ticketWith("assigned_admin_display_name", 5);
        QTest::newRow("replied_at a number") << ticketWith("replied_at", 5);
        QTest::newRow("updated_at_raw a list") << ticketWith("updated_at_raw", Json::array());
        QTest::newRow("messages a text") << ticketWith("messages", "m");
        // One bad message fails the whole ticket; the others are not read without it.
        QTest::newRow("a message with a text id") << ticketWith("messages", parse(R"([{"id":"1"}])"));
        QTest::newRow("a message with a numeric created_at") << ticketWith("messages", parse(R"([{"created_at":1}])"));
        QTest::newRow("a message that is a text") << ticketWith("messages", parse(R"(["m"])"));
    }
    void ticketFails()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, SupportTicket::fromJson(json));
    }

    void ticketIgnoresLooseDroppedKeys()
    {
        // A plain text in place of the admin object is ignored, so the ticket equals the unchanged
        // fixture. The list given as admin id below is ignored in the same way.
        QCOMPARE(SupportTicket::fromJson(ticketWith("assigned_admin", "someone")), SupportTicket::fromJson(parse(kTicket)));
        QCOMPARE(SupportTicket::fromJson(ticketWith("assigned_admin_user_id", parse("[]"))),
                 SupportTicket::fromJson(parse(kTicket)));
    }
};

// No graphical application is created, since these records need only Qt's core types.
QTEST_GUILESS_MAIN(TestSupport)
#include "test_support.moc"
