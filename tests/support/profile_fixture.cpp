/*
 * Signs a test user in and builds the JSON that support and profile tests feed to the code under
 * test. The builders nest: messages go into a conversation, and a conversation together with
 * summaries goes into the workspace answer. They share fixed identities, user 7 and support
 * account 1, so the nested pieces agree with each other. Each builder returns a new value and
 * touches neither the store nor the state; only the sign-in and the fixture's destructor do.
 */
#include "profile_fixture.h"

#include "task_runner.h"

#include "models/account.h"
#include "state/app_state.h"

namespace korvel::testing {

// Runs the save to its end before returning, so the store and the state both hold the user when
// the test goes on.
void signInForTest(StateFixture& f, qint64 userId, bool supportManager)
{
    Json session = StateFixture::sessionJson(userId);
    // Set before the save and the parse below, so both see the same flag.
    session["current_user"]["is_support_manager"] = supportManager;
    runTask(f.store().saveAuthBundle(session, QStringLiteral("t")));
    f.state().currentUser = AppUser::fromJson(session["current_user"]);
}

// A destructor body runs before bases and members are destroyed, so the store can still be used
// here.
ProfileStateFixture::~ProfileStateFixture()
{
    // Writes of the store file are serialised: this one ends after every earlier one.
    runTask(store().setUseCloudStorage());
}

// Any role other than "user" counts as support: "admin" gives sender 1, "user" gives sender 7. The
// times are constant, so messages differ in order only by id and position.
Json supportMessageJson(qint64 id, const QString& role, const QString& content)
{
    return Json{{"id", id},
                {"sender_user_id", role == u"user" ? 7 : 1},
                {"sender_role", role},
                {"sender_display_name", role == u"user" ? "小满" : "客服"},
                {"message_type", "text"},
                {"image_url", ""},
                {"content", content},
                {"created_at", "2024-05-01 10:00"},
                {"created_at_raw", "2024-05-01T10:00:00Z"}};
}

Json supportConversationJson(qint64 id, const Json& messages, bool hasUnread)
{
    // With no messages this is a JSON null; otherwise it is a copy of the final element, so pass
    // messages oldest first.
    Json last = messages.empty() ? Json() : messages.back();
    return Json{{"id", id},
                {"admin_user_id", 1},
                {"user", {{"id", 7}, {"display_name", "小满"}}},
                {"admin", {{"id", 1}, {"display_name", "客服"}}},
                {"messages", messages},
                {"last_message", last},
                {"created_at", "2024-05-01 09:00"},
                {"created_at_raw", "2024-05-01T09:00:00Z"},
                {"updated_at", "2024-05-01 10:00"},
                {"updated_at_raw", "2024-05-01T10:00:00Z"},
                {"has_unread", hasUnread}};
}

Json supportSummaryJson(qint64 id, bool hasUnread)
{
    // The user is derived from the id to keep rows distinct: id 5 gives user 105, named 用户5.
    return Json{{"id", id},
                {"user_id", 100 + id},
                {"user", {{"id", 100 + id}, {"display_name", "用户" + std::to_string(id)}}},
                {"admin", nullptr},
                {"last_message", nullptr},
                {"updated_at", "2024-05-01 10:00"},
                {"updated_at_raw", "2024-05-01T10:00:00Z"},
                {"has_unread", hasUnread}};
}

// activeId is not checked against the conversations; the caller keeps them consistent.
Json supportWorkspaceAnswer(const Json& conversation, const Json& conversations, qint64 activeId, bool manager)
{
    return Json{{"data",
                 {{"mode", manager ? "admin" : "user"},
                  {"is_support_manager", manager},
                  {"support_account", {{"id", 1}, {"display_name", "客服"}}},
                  {"conversations", conversations},
                  {"active_conversation_id", activeId},
                  {"conversation", conversation}}}};
}

Json supportTicketJson(qint64 id, const QString& subject)
{
    return Json{{"id", id},
                {"category", "账号"},
                {"subject", subject},
                {"content", "内容"},
                {"contact", ""},
                {"status", "open"},
                {"status_label", "待处理"},
                {"created_at", "2024-05-01 10:00"},
                {"messages", Json::array()}};
}

Json insightsJson(const QString& displayName, qint64 points, qint64 likes)
{
    Json summary = StateFixture::profileJson(displayName, points);
    summary["total_likes"] = likes;
    // The explicit array() and object() calls give empty containers, where bare braces would give
    // null.
    return Json{{"summary", summary},
                {"recharge_orders", Json::array()},
                {"promotion_records", Json::array()},
                {"point_transactions", Json::array()},
                {"promotion_config", Json::object()},
                {"membership_config", Json::object()}};
}

} // namespace korvel::testing
