// The profile centre of the sample accounts: points, membership plans and packages,
// payment channels and orders (paid, failed or expired after a few status queries,
// depending on the channel), a sample payment page, point transactions, invitation
// rewards, redeem codes, support tickets, the support chat with staff replies that
// arrive a poll later, and the promotion campaign with submissions in every review state.

#include "sample_world.h"

#include "models/profile_summary.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>

#include <memory>

namespace korvel::sample {

namespace {

// What one account holds in the centre.
struct CentreAccount {
    // An account's spendable total is the sum of these three balances, computed when asked for and
    // not stored. A payment, code or claim adds to one of them. The balances are kept on their own
    // and are not worked out from the orders and transactions below, so a handler that credits
    // points must change the balance as well as the history.
    qint64 rechargePoints = 0;
    qint64 giftPoints = 0;
    qint64 subscriptionPoints = 0;
    // Empty means no membership. The plan id, its label and its expiry are set together when a
    // membership order is paid, and the id is one of the keys of plans().
    QString membershipPlan;
    QString membershipPlanLabel = QStringLiteral("未开通");
    QString membershipExpiresAt;
    QString promotionCode;
    // Empty until the account enters an inviter's code. A non-empty value counts as bound, and the
    // promotion route then refuses a second code.
    QString inviterCode;
    // The order route puts new orders at the front, while transactions are appended at the end.
    // The demo's seeded rows are not in date order either, so a timeline has to sort by
    // created_at_raw instead of relying on the array order.
    Json orders = Json::array();
    Json transactions = Json::array();
    Json promotions = Json::array();
    Json tickets = Json::array();
    Json supportMessages = Json::array();
    // Set when the user deletes the conversation and cleared by the user's next message. The flag
    // alone does not hide the conversation: it is hidden while the flag is set and supportMessages
    // is empty, so a staff reply still due at the deletion brings it back.
    bool supportDeleted = false;
    bool supportUnread = false;
    int staffReplyAfterPolls = -1; // polls left before the next staff reply; -1: none due
    Json participations = Json::array();
    // Status queries answered so far, by order id.
    QHash<qint64, int> queries;
};

// State shared by the handlers that seedCentre registers, which keep it alive through a shared
// pointer. The accounts are filled on first use, and world is a plain pointer, so the SampleWorld
// must outlive the handlers.
struct CentreWorld {
    SampleWorld* world = nullptr;
    QHash<qint64, CentreAccount> accounts;
    // The id counters serve all accounts together, so no two accounts get the same order, ticket
    // or participation id. That matters because the order, ticket and claim routes are registered
    // by id alone. The demo's own orders use fixed ids from 8001 to 8004, below this start.
    qint64 nextOrderId = 9001;
    qint64 nextTicketId = 501;
    qint64 nextMessageId = 1001;
    qint64 nextParticipationId = 801;
    // Seconds added to the current time by nowRaw, raised by one on each call.
    qint64 clockSerial = 0;
};

// Two calls within the same second still differ: at 10:00:00 the first gives 10:00:00 and the next
// 10:00:01. The price is that stamps run ahead of the clock, by 60 seconds after 60 calls.
QString nowRaw(CentreWorld& centre)
{
    // Distinct, increasing raw times, so the timeline orders the new records first.
    const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(centre.clockSerial++);
    // The ISO form has whole seconds, which is why the step in the serial is a full second. The
    // time is UTC, so the text ends in Z and shownTime can convert it to local time.
    return at.toString(Qt::ISODate);
}

// Turns a raw UTC stamp into the short local form, so 2026-11-02T10:00:00Z reads 11-02 18:00 in a
// zone eight hours ahead. Text that does not parse as an ISO date is returned unchanged, so the
// function never yields an empty string for a non-empty input.
QString shownTime(const QString& raw)
{
    const QDateTime at = QDateTime::fromString(raw, Qt::ISODate);
    return at.isValid() ? at.toLocalTime().toString(QStringLiteral("MM-dd HH:mm")) : raw;
}

// The keys are the plan ids that orders carry in membership_plan. The table is sent to the client
// and is also read when an order is created (daily_points) and when it is paid (label, length,
// instant_points). A plan gives its length in days or in months, and the payment code handles
// both.
Json plans()
{
    return Json{{"month", {{"label", "月度会员"}, {"price", 18}, {"days", 30}, {"instant_points", 600}, {"daily_points", 30}}},
                {"season", {{"label", "季度会员"}, {"price", 48}, {"months", 3}, {"instant_points", 2000}, {"daily_points", 40}}},
                {"year", {{"label", "年度会员"}, {"price", 168}, {"days", 365}, {"instant_points", 9000}, {"daily_points", 60}}},
                {"trial", {{"label", "体验会员"}, {"price", 1}, {"days", 1}, {"enabled", false}}}};
}

// Sent to the client with the insights answer. The order route does not look packages up: it takes
// amount and points from the request body. The demo's seeded point orders repeat these rows by
// hand, for example order 8001 with 30, 3000 and 300 from p300, so change them together.
Json packages()
{
    return Json{{"p100", {{"label", "入门积分包"}, {"amount", 6}, {"points", 600}, {"gift_points", 0}}},
                {"p300", {{"label", "进阶积分包"}, {"amount", 30}, {"points", 3000}, {"gift_points", 300}}},
                {"p1000", {{"label", "豪华积分包"}, {"amount", 98}, {"points", 10000}, {"gift_points", 1500}}}};
}

// The payment channels; the channel decides how the sample order ends.
Json channels()
{
    // The ids matter beyond this list: registerQuery picks the outcome and the channel code by id,
    // and the order route accepts 1 to 3. The remarks describe those outcomes and must follow
    // them. Channel 4 is inactive but has the lowest sort_order, so a client that sorts without
    // checking is_active shows it first.
    return Json::array({{{"id", 1}, {"name", "支付宝（示例）"}, {"payment_method", "alipay"}, {"sort_order", 1},
                         {"is_active", true}, {"remark", "查询两次后支付成功"}},
                        {{"id", 2}, {"name", "微信支付（示例）"}, {"payment_method", "wechat"}, {"sort_order", 2},
                         {"is_active", true}, {"remark", "查询两次后支付失败"}},
                        {{"id", 3}, {"name", "银行卡（示例）"}, {"payment_method", "card"}, {"sort_order", 3},
                         {"is_active", true}, {"remark", "查询两次后订单过期"}},
                        {{"id", 4}, {"name", "停用渠道"}, {"payment_method", "none"}, {"sort_order", 0},
                         {"is_active", false}}});
}

// Joins the identity fields of the sample account with the centre's figures. The total is computed
// here from the three balances, for the seeded demo 1200 + 260 + 0 = 1460, and the bound flag
// follows from a non-empty inviter code.
ProfileSummary summaryOf(const SampleAccount& account, const CentreAccount& centre)
{
    ProfileSummary summary;
    summary.displayName = account.displayName;
    summary.email = account.email;
    summary.age = account.age;
    summary.gender = account.gender;
    summary.orientation = account.orientation;
    summary.rechargePoints = centre.rechargePoints;
    summary.giftPoints = centre.giftPoints;
    summary.subscriptionPoints = centre.subscriptionPoints;
    summary.points = centre.rechargePoints + centre.giftPoints + centre.subscriptionPoints;
    summary.membershipPlan = centre.membershipPlan;
    summary.membershipPlanLabel = centre.membershipPlanLabel;
    summary.membershipExpiresAt = centre.membershipExpiresAt;
    summary.promotionCode = centre.promotionCode;
    summary.invitationBound = !centre.inviterCode.isEmpty();
    summary.inviterInviteCode = centre.inviterCode;
    return summary;
}

// The fields of a profile summary that the centre keeps: points and membership.
void copyCentreFields(const ProfileSummary& from, ProfileSummary& to)
{
    // The total is copied together with its three parts, so the target cannot show a sum that
    // disagrees with them. Name, e-mail, age, gender and orientation of the target stay as they
    // are. A new field kept by the centre has to be added both here and in summaryOf.
    to.rechargePoints = from.rechargePoints;
    to.giftPoints = from.giftPoints;
    to.subscriptionPoints = from.subscriptionPoints;
    to.points = from.points;
    to.membershipPlan = from.membershipPlan;
    to.membershipPlanLabel = from.membershipPlanLabel;
    to.membershipExpiresAt = from.membershipExpiresAt;
    to.promotionCode = from.promotionCode;
    to.invitationBound = from.invitationBound;
    to.inviterInviteCode = from.inviterInviteCode;
}

// Builds one order row. The display time is derived from raw, so the two cannot disagree. The
// points count as recharge points for the type "points" alone; for a membership order
// points_awarded holds the plan's daily points and recharge_points_awarded is 0, as in the demo's
// order 8002 with 30 daily points.
Json orderJson(qint64 id, double amount, qint64 points, qint64 gift, const QString& type, const QString& status,
               const QString& note, const QString& raw, const QString& plan = {})
{
    return Json{{"id", id},
                {"amount", amount},
                {"points_awarded", points},
                {"recharge_points_awarded", type == u"points" ? points : 0},
                {"gift_points_awarded", gift},
                {"order_type", type},
                {"status", status},
                {"note", note},
                {"membership_plan", plan},
                {"created_at", shownTime(raw)},
                {"created_at_raw", raw}};
}

// The delta is signed: a credit is positive and use is negative, like the seeded -42 for a
// conversation. The row is a record and changes no balance, so callers adjust the balance
// themselves.
Json transactionJson(qint64 id, const QString& source, qint64 delta, const QString& note, const QString& raw)
{
    return Json{{"id", id}, {"source_type", source}, {"points_delta", delta}, {"note", note},
                {"created_at", shownTime(raw)}, {"created_at_raw", raw}};
}

Json ticketMessage(const QString& role, const QString& name, const QString& content, const QString& raw)
{
    return Json{{"sender_role", role}, {"sender_display_name", name}, {"content", content}, {"created_at_raw", raw}};
}

// One staff account is used for the home snapshot's row, the conversation and the support_account
// field, so they show the same sender. Its id 1 matches admin_user_id in the conversation.
Json supportAccountJson()
{
    return Json{{"id", 1}, {"display_name", "Korvel 客服"}, {"avatar_url", ""}, {"avatar_base64", ""}};
}

// Builds a participation with the campaign's defaults and then lays extra over them. The platform
// id is derived from the name, with 3 for a name that is neither of the first two. The day shown
// comes from the last digit of the id: 801 gives 04-21 and 805 gives 04-25.
Json participationJson(qint64 id, const QString& platform, const QString& stage, const QString& label, const Json& extra)
{
    Json p{{"id", id},
           {"campaign_id", 71},
           {"campaign_title", "春日安利计划"},
           {"platform_id", platform == u"小红书" ? 1 : platform == u"抖音" ? 2 : 3},
           {"platform_name", platform},
           {"submission_url", "https://example.com/post/" + std::to_string(id)},
           {"primary_reward_points", 200},
           {"secondary_reward_points", 500},
           {"countdown_days", 7},
           {"current_stage", stage},
           {"current_status_label", label},
           {"primary_review_status", ""},
           {"secondary_review_status", ""},
           {"created_at", "04-2" + std::to_string(id % 10)}};
    // Runs last so that a key in extra wins over the default above. New submissions use this to
    // replace the example link with the user's text, and the seeded rows use it to set review
    // states and claim flags.
    for (const auto& [key, value] : extra.items())
        p[key] = value;
    return p;
}

// Builds the demo account's centre. Ticket, message and participation ids come from the shared
// counters, so this must run once per service; centreOf ensures that. The balances are set by hand
// and do not add up from the rows that follow.
CentreAccount seededDemo(CentreWorld& centre)
{
    CentreAccount a;
    a.rechargePoints = 1200;
    a.giftPoints = 260;
    a.subscriptionPoints = 0;
    a.promotionCode = QStringLiteral("DEMO2024");
    // One order in each of the states paid, failed, pending and closed. The pending one, 8003, has
    // a query route registered in seedCentre and can therefore still be completed.
    a.orders = Json::array({orderJson(8001, 30, 3000, 300, QStringLiteral("points"), QStringLiteral("paid"),
                                      QStringLiteral("积分中心充值 进阶积分包"), QStringLiteral("2026-11-02T10:00:00Z")),
                            orderJson(8002, 18, 30, 0, QStringLiteral("membership"), QStringLiteral("failed"),
                                      QStringLiteral("会员在线支付"), QStringLiteral("2026-11-20T09:30:00Z"),
                                      QStringLiteral("month")),
                            orderJson(8003, 6, 600, 0, QStringLiteral("points"), QStringLiteral("pending"),
                                      QStringLiteral("积分中心充值 入门积分包"), QStringLiteral("2026-12-01T08:00:00Z")),
                            orderJson(8004, 98, 10000, 1500, QStringLiteral("points"), QStringLiteral("closed"),
                                      QStringLiteral("积分中心充值 豪华积分包"), QStringLiteral("2026-10-15T20:00:00Z"))});
    a.transactions = Json::array(
        {transactionJson(1, QStringLiteral("cdk"), 100, QStringLiteral("新人兑换码"), QStringLiteral("2026-11-05T12:00:00Z")),
         transactionJson(2, QStringLiteral("ai_usage"), -42, QStringLiteral("与「星野」的对话"), QStringLiteral("2026-12-02T21:10:00Z")),
         transactionJson(3, QStringLiteral("manual"), 50, QStringLiteral("活动补偿"), QStringLiteral("2026-11-28T15:00:00Z"))});
    a.promotions = Json::array({{{"id", 1}, {"invited_user", "小鹿"}, {"invite_code", "DEMO2024"}, {"reward_points", 66},
                                 {"reward_balance", 0}, {"reward_type", "invite_reward"}, {"note", "邀请注册奖励"},
                                 {"created_at", "11-08 18:20"}, {"created_at_raw", "2026-11-08T10:20:00Z"}},
                                {{"id", 2}, {"invited_user", "小鹿"}, {"invite_code", "DEMO2024"}, {"reward_points", 0},
                                 {"reward_balance", 3.0}, {"reward_type", "recharge_rebate"}, {"note", "充值返利"},
                                 {"created_at", "11-12 09:00"}, {"created_at_raw", "2026-11-12T01:00:00Z"}}});
    // The reply fields at the top of the ticket repeat the last staff message in the messages
    // list. The reply route keeps the same two places in step, so a change to one needs the other.
    a.tickets = Json::array({{{"id", centre.nextTicketId++},
                              {"category", "payment"},
                              {"subject", "充值后积分未到账"},
                              {"content", "昨晚充值的进阶积分包还没有到账。"},
                              {"contact", "demo@korvel.test"},
                              {"status", "replied"},
                              {"status_label", "已回复"},
                              {"reply_content", "已为你补发，请刷新查看。"},
                              {"replied_at_raw", "2026-11-03 09:12"},
                              {"created_at", "11-02 22:40"},
                              {"messages", Json::array({ticketMessage("user", "演示用户", "昨晚充值的进阶积分包还没有到账。", "2026-11-02 22:40"),
                                                        ticketMessage("admin", "Korvel 客服", "已为你补发，请刷新查看。", "2026-11-03 09:12")})}}});
    a.supportMessages = Json::array(
        {{{"id", centre.nextMessageId++}, {"sender_role", "admin"}, {"sender_display_name", "Korvel 客服"},
          {"message_type", "text"}, {"image_url", ""}, {"content", "你好，这里是 Korvel 客服，有什么可以帮你？常见问题见 https://help.korvel.test/faq?from=chat，也可以直接留言。"},
          {"created_at", "12-01 10:00"}, {"created_at_raw", "2026-12-01 10:00"}}});
    // One participation for each stage a client has to draw: in review, first reward claimable,
    // counting down, second reward claimable, and refused. A braced list is evaluated from left to
    // right, so a counter starting at 801 gives these rows 801 to 805 in this order. The countdown
    // row has 3 of 7 days done and 4 * 86400 - 3600 = 342000 seconds left, which is 3 days and 23
    // hours.
    a.participations = Json::array(
        {participationJson(centre.nextParticipationId++, QStringLiteral("小红书"), QStringLiteral("primary_review"),
                           QStringLiteral("首轮审核中"), Json::object()),
         participationJson(centre.nextParticipationId++, QStringLiteral("抖音"), QStringLiteral("primary_reward"),
                           QStringLiteral("首轮已通过"),
                           {{"primary_review_status", "approved"}, {"can_claim_primary", true}}),
         participationJson(centre.nextParticipationId++, QStringLiteral("微博"), QStringLiteral("countdown"),
                           QStringLiteral("7 天进度中"),
                           {{"primary_review_status", "approved"}, {"countdown_completed_days", 3},
                            {"countdown_remaining_seconds", 4 * 86400 - 3600}}),
         participationJson(centre.nextParticipationId++, QStringLiteral("小红书"), QStringLiteral("secondary_reward"),
                           QStringLiteral("二轮已通过"),
                           {{"primary_review_status", "approved"}, {"secondary_review_status", "approved"},
                            {"can_claim_secondary", true}}),
         participationJson(centre.nextParticipationId++, QStringLiteral("抖音"), QStringLiteral("secondary_failed"),
                           QStringLiteral("二轮未通过"),
                           {{"primary_review_status", "approved"}, {"secondary_review_status", "rejected"},
                            {"failure_reason", "帖子已删除，无法完成 7 天展示。"}})});
    return a;
}

} // namespace

// Registers the centre's routes on the service and fills in the hooks that other seeders call
// through the world. The handlers keep pointers to both arguments, so both must outlive them. Some
// handlers register further routes while they answer a request, so FakeService::on is also called
// during a request, not just at start-up.
void seedCentre(FakeService& service, SampleWorld& world)
{
    auto centre = std::make_shared<CentreWorld>();
    centre->world = &world;
    FakeService* svc = &service;

    // The account's centre, made on first use.
    const auto centreOf = [centre, svc](const SampleAccount* account) -> CentreAccount* {
        // The check makes the seeding and the route registration below happen once per account.
        // The demo account gets the prepared data and the others start empty, with all balances at
        // 0.
        if (!centre->accounts.contains(account->userId)) {
            centre->accounts.insert(account->userId, account->userId == centre->world->demo().userId
                                                         ? seededDemo(*centre)
                                                         : CentreAccount{});
            // The account's own conversation is deleted by its id.
            const qint64 userId = account->userId;
            // The conversation id is 70000 plus the user id, so user 7 has conversation 70007. The
            // same sum appears in the home snapshot's row and in workspace, and all of them must
            // agree for this route to be reached. The handler looks the account up again by id
            // instead of keeping a pointer into the hash.
            svc->on("DELETE", QStringLiteral("/profile/support-chat/%1").arg(70000 + userId), [centre, userId](const FakeRequest&) {
                CentreAccount& a = centre->accounts[userId];
                a.supportMessages = Json::array();
                a.supportDeleted = true;
                a.supportUnread = false;
                return dataAnswer(Json::object());
            });
        }
        // The pointer leads into the hash. Use it within the current request and do not store it,
        // because inserting another account may move the values.
        return &centre->accounts[account->userId];
    };
    // The account of the request with its centre.
    const auto accountOf = [centre, centreOf](const FakeRequest& request) -> std::pair<const SampleAccount*, CentreAccount*> {
        // Both pointers are null without a signed-in account and both are set otherwise, so
        // handlers need to test the first one alone. Looking up the account also creates its
        // centre when this is the first request.
        const SampleAccount* account = centre->world->accountOf(request);
        if (!account)
            return {nullptr, nullptr};
        return {account, centreOf(account)};
    };
    // The one figure of an account's points: the session, the profile and the centre agree.
    world.pointsOf = [centreOf](const SampleAccount& account) {
        // Must stay the same sum as in summaryOf, or the session and the profile would show
        // different totals. Asking for the points of an account without a centre creates one.
        const CentreAccount* a = centreOf(&account);
        return a->rechargePoints + a->giftPoints + a->subscriptionPoints;
    };
    // The home snapshot's row of the account's support conversation.
    world.supportChatSummary = [accountOf](const FakeRequest& request) -> Json {
        auto [account, a] = accountOf(request);
        // A null value means there is no row: nobody is signed in, or the conversation was deleted
        // and nothing has arrived since. An account that has never written still gets a row, with
        // a null last message and empty times.
        if (!account || (a->supportDeleted && a->supportMessages.empty()))
            return nullptr;
        const Json last = a->supportMessages.empty() ? Json() : a->supportMessages.back();
        return Json{{"id", 70000 + account->userId},
                    {"user_id", account->userId},
                    {"user", {{"id", account->userId}, {"display_name", account->displayName}}},
                    {"admin", supportAccountJson()},
                    {"last_message", last},
                    {"updated_at", last.is_object() ? last.value("created_at", "") : ""},
                    {"updated_at_raw", last.is_object() ? last.value("created_at_raw", "") : ""},
                    {"has_unread", a->supportUnread}};
    };
    // The centre's fields over the profile tab's editable profile, when there is one.
    const auto fullSummary = [centre](const SampleAccount& account, const CentreAccount& a) {
        // The editable profile is filled first and the centre's fields are copied over it
        // afterwards; in the other order the profile's values could replace the real points and
        // membership. The hook is looked up at each request, so it may be set after seedCentre has
        // run. Without it the plain summary is returned.
        ProfileSummary summary = summaryOf(account, a);
        if (centre->world->fillProfileFields) {
            ProfileSummary profile;
            centre->world->fillProfileFields(account, profile);
            copyCentreFields(summary, profile);
            return profile;
        }
        return summary;
    };
    // The hook for code that builds its own profile summary: it replaces the centre's fields in it
    // and leaves the rest. Without a signed-in account the summary stays unchanged.
    world.fillCentreFields = [accountOf](const FakeRequest& request, ProfileSummary& summary) {
        auto [account, a] = accountOf(request);
        if (!account)
            return;
        copyCentreFields(summaryOf(*account, *a), summary);
    };
    // Returns an empty string on success and otherwise the message to show to the user. The checks
    // run from the cheapest to the search through the accounts, and the code is stored after the
    // last of them, so a refused code leaves the old one in place.
    world.setPromotionCode = [centre, accountOf](const FakeRequest& request, const QString& code) -> QString {
        auto [account, a] = accountOf(request);
        if (!account)
            return QStringLiteral("请先登录");
        // Saving the current code again succeeds without further checks, and so does an empty code
        // for an account that has none. The comparison is case-sensitive, so changing DEMO2024 to
        // demo2024 goes on to the checks below.
        if (code == a->promotionCode)
            return {};
        // One letter or digit and then 3 to 19 more characters give the total length of 4 to 20
        // named in the message. For example a-bc fits, while -abc fails at its first character and
        // abc is too short.
        static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_-]{3,19}$"));
        if (!shape.match(code).hasMatch())
            return QStringLiteral("邀请码格式不正确，仅支持字母、数字、-、_，长度 4-20 位。");
        // The inviter's code of the demo, and every other account's own code, are taken.
        bool taken = code.compare(sampleInviteCode, Qt::CaseInsensitive) == 0;
        // The search ignores case and stops at the first match. The account's own entry is skipped
        // by comparing addresses, which lets a user change just the case of the code. The constant
        // iterators avoid a detach of the hash, which could move the entries away from the address
        // held in a.
        for (auto it = centre->accounts.cbegin(); it != centre->accounts.cend() && !taken; ++it)
            taken = &it.value() != a && it.value().promotionCode.compare(code, Qt::CaseInsensitive) == 0;
        if (taken)
            return QStringLiteral("邀请码已被使用");
        a->promotionCode = code;
        return {};
    };
    // The answer to actions that change the points: the fresh summary under a "summary" key, while
    // GET /profile sends the same object without that wrapper. Both pointers must be set, so
    // callers check for a signed-in account first.
    const auto summaryAnswer = [fullSummary](const SampleAccount* account, CentreAccount* a) {
        return dataAnswer(Json{{"summary", fullSummary(*account, *a).toJson()}});
    };

    service.on("GET", QStringLiteral("/profile"), [accountOf, fullSummary](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        return dataAnswer(fullSummary(*account, *a).toJson());
    });

    service.on("GET", QStringLiteral("/profile/centers"), [accountOf](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        // The plain summary is enough, because the cards use the points total and the plan label
        // and no editable profile field. The other figures on the cards are fixed sample values
        // and do not follow the account.
        const ProfileSummary s = summaryOf(*account, *a);
        const auto item = [](const QString& label, const QString& value) { return Json{{"label", label}, {"value", value}}; };
        return dataAnswer(Json{
            {"membership",
             {{"title", "会员中心"},
              {"subtitle", "查看会员权益与充值"},
              {"items", Json::array({item(QStringLiteral("积分余额"), QString::number(s.points)),
                                     item(QStringLiteral("当前套餐"), s.membershipPlanLabel),
                                     item(QStringLiteral("会员折扣"), QStringLiteral("9 折")),
                                     item(QStringLiteral("专属剧情包"), QStringLiteral("3 个"))})}}},
            {"points",
             {{"title", "积分中心"},
              {"subtitle", "积分构成与明细"},
              {"items", Json::array({item(QStringLiteral("当前积分"), QString::number(s.points)),
                                     item(QStringLiteral("本月消耗"), QStringLiteral("42")),
                                     item(QStringLiteral("签到天数"), QStringLiteral("5 天"))})}}},
            {"ambassador", {{"title", "邀请奖励"}, {"subtitle", "邀请好友"}, {"items", Json::array()}}},
            {"characters", {{"title", "我的角色"}, {"subtitle", "创建与管理"}, {"items", Json::array()}}},
            {"support", {{"title", "人工客服"}, {"subtitle", "工单与联系管理"}, {"items", Json::array()}}},
            {"activity-center",
             {{"title", "推广活动"},
              {"subtitle", "发布并领取奖励"},
              {"items", Json::array({item(QStringLiteral("进行中活动"), QStringLiteral("1 个"))})}}},
            {"likes", {{"title", "点赞记录"}, {"subtitle", "喜欢的角色"}, {"items", Json::array()}}},
            {"creator-lab",
             {{"title", "创作者实验室"},
              {"subtitle", "服务新增的页面"},
              {"items", Json::array({item(QStringLiteral("内测资格"), QStringLiteral("已开通"))})}}}});
    });

    service.on("GET", QStringLiteral("/profile/insights"), [accountOf, fullSummary](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        // Gathers the histories and the price tables in one answer. The configured invitation
        // reward of 66 is repeated as a number in the promotion route, and the registration bonus
        // of 100 also stands in the register-flow answer, so change each pair together.
        return dataAnswer(Json{{"summary", fullSummary(*account, *a).toJson()},
                               {"recharge_orders", a->orders},
                               {"promotion_records", a->promotions},
                               {"point_transactions", a->transactions},
                               {"promotion_config",
                                {{"invite_reward_points", 66},
                                 {"recharge_rebate_rate", 0.1},
                                 {"description", "填写好友的邀请码后双方各得 66 积分，好友充值时你可获得 10% 返积分。"}}},
                               {"membership_config",
                                {{"point_recharge_ratio", 100},
                                 {"registration_bonus_points", 100},
                                 {"recharge_packages", packages()},
                                 {"plans", plans()}}}});
    });

    // A fixed answer built once at seeding, the same with or without a signed-in account, unlike
    // the handlers around it that build theirs per request.
    service.on("GET", QStringLiteral("/payment/channels"), dataAnswer(channels()));

    // The order's status query: pending for two queries, then the channel's outcome.
    const auto registerQuery = [svc, centre, accountOf](qint64 orderId, qint64 channelId) {
        // Each order gets its own route with the channel captured at creation, because the order
        // row itself does not store its channel.
        svc->on("POST", QStringLiteral("/payment/orders/%1/query").arg(orderId),
                [centre, accountOf, orderId, channelId](const FakeRequest& request) {
                    auto [account, a] = accountOf(request);
                    if (!account)
                        return errorAnswer(401, QStringLiteral("请先登录"));
                    // The search covers the orders of the requesting account, so an id that
                    // belongs to another account ends in the 404 below.
                    for (Json& order : a->orders) {
                        if (order["id"].get<qint64>() != orderId)
                            continue;
                        const int asked = ++a->queries[orderId];
                        // Queries one and two leave the order pending and the third settles it.
                        // The test for "pending" also keeps the credit below from running twice:
                        // after the third query the status has changed, and later queries just
                        // report it.
                        if (order["status"] == "pending" && asked >= 3) {
                            // Channel 2 fails, channel 3 expires and the others pay. A failed or
                            // expired order changes its status and nothing else, so no points are
                            // credited.
                            const QString outcome = channelId == 2   ? QStringLiteral("failed")
                                                    : channelId == 3 ? QStringLiteral("expired")
                                                                     : QStringLiteral("paid");
                            order["status"] = outcome.toStdString();
                            if (outcome == u"paid") {
                                const QString raw = nowRaw(*centre);
                                if (order["order_type"] == "membership") {
                                    const Json plan = plans()[order["membership_plan"].get<std::string>()];
                                    // The quarterly plan has no days entry, so its 3 months become
                                    // 3 * 30 = 90 days, while the monthly plan gives its 30 days
                                    // directly.
                                    const qint64 days = plan.contains("days") ? plan["days"].get<qint64>()
                                                                              : plan["months"].get<qint64>() * 30;
                                    a->membershipPlan = QString::fromStdString(order["membership_plan"].get<std::string>());
                                    a->membershipPlanLabel = QString::fromStdString(plan["label"].get<std::string>());
                                    // The term is counted from now and replaces the earlier
                                    // expiry; time left on a running membership is not added.
                                    a->membershipExpiresAt =
                                        QDateTime::currentDateTime().addDays(days).toString(Qt::ISODate);
                                    // What is credited on payment is the plan's instant_points,
                                    // not the points_awarded of the order, which holds the daily
                                    // amount. The monthly plan adds 600 here although its order
                                    // shows 30.
                                    const qint64 instant = plan["instant_points"].get<qint64>();
                                    a->subscriptionPoints += instant;
                                    a->transactions.push_back(transactionJson(order["id"].get<qint64>(), QStringLiteral("membership"),
                                                                              instant, QStringLiteral("会员开通赠送"), raw));
                                } else {
                                    // A points order credits its two parts separately: order 8003
                                    // adds 600 recharge points and 0 gift points. No transaction
                                    // is written in this branch, so the paid order itself is the
                                    // record of the credit.
                                    a->rechargePoints += order["recharge_points_awarded"].get<qint64>();
                                    a->giftPoints += order["gift_points_awarded"].get<qint64>();
                                }
                            }
                        }
                        return dataAnswer(Json{{"id", orderId},
                                               {"order_no", "KV" + std::to_string(orderId)},
                                               {"amount", order["amount"]},
                                               {"status", order["status"]},
                                               {"note", order["note"]},
                                               {"channel_code", channelId == 2 ? "wechat" : channelId == 3 ? "card" : "alipay"},
                                               {"payment_method", "online"},
                                               {"pay_url", centre->world->baseUrl.toStdString() + "/pay/" +
                                                               std::to_string(orderId)}});
                    }
                    return errorAnswer(404, QStringLiteral("订单不存在"));
                });
        // The page that pay_url points to. Opening it does not touch the order; the status moves
        // on through the query route alone.
        svc->on("GET", QStringLiteral("/pay/%1").arg(orderId), [orderId](const FakeRequest&) {
            return FakeResponse::raw(
                QStringLiteral("<!doctype html><meta charset=utf-8><title>示例支付页</title>"
                               "<h1>Korvel 示例支付页</h1><p>订单 #%1：这是示例服务的支付页，无需付款；"
                               "回到客户端等待状态刷新即可。</p>")
                    .arg(orderId)
                    .toUtf8(),
                "text/html; charset=utf-8");
        });
    };
    // The demo's pending order can be continued; it is paid after two more queries.
    registerQuery(8003, 1);

    service.on("POST", QStringLiteral("/payment/orders"), [centre, accountOf, registerQuery](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        const qint64 channelId = body.value("channel_id", qint64(0));
        // A missing channel id reads as 0 and is refused along with the inactive channel 4. The
        // check comes before the id is drawn, so a refused request uses up no order number.
        if (channelId < 1 || channelId > 3)
            return errorAnswer(400, QStringLiteral("支付渠道不可用"));
        const qint64 id = centre->nextOrderId++;
        const QString type = QString::fromStdString(body.value("order_type", std::string("points")));
        const QString plan = QString::fromStdString(body.value("membership_plan", std::string()));
        // For a known plan the points come from the table, for example 30 for "month", and the
        // client's figure is ignored. For a points order, or a plan name that is not in the table,
        // the figure in the body is used.
        const qint64 points = type == u"membership" && plans().contains(plan.toStdString())
                                  ? plans()[plan.toStdString()].value("daily_points", qint64(0))
                                  : body.value("points_awarded", qint64(0));
        // Placed at the front so that the newest order comes first in the list.
        a->orders.insert(a->orders.begin(),
                         orderJson(id, body.value("amount", 0.0), points, body.value("gift_points_awarded", qint64(0)), type,
                                   QStringLiteral("pending"), QString::fromStdString(body.value("note", std::string())),
                                   nowRaw(*centre), plan));
        // The query route must exist before the answer hands the id to the client, which may ask
        // for the status at once.
        registerQuery(id, channelId);
        return dataAnswer(Json{{"id", id},
                               {"order_no", "KV" + std::to_string(id)},
                               {"amount", body.value("amount", 0.0)},
                               {"status", "pending"},
                               {"note", body.value("note", std::string())},
                               {"channel_code", channelId == 2 ? "wechat" : channelId == 3 ? "card" : "alipay"},
                               {"payment_method", "online"},
                               {"pay_url", centre->world->baseUrl.toStdString() + "/pay/" + std::to_string(id)}});
    });

    service.on("POST", QStringLiteral("/profile/redeem-cdk"), [centre, accountOf, summaryAnswer](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const std::string code = request.json().value("code", std::string());
        if (code != "KORVEL-100")
            return errorAnswer(400, QStringLiteral("兑换码无效或已使用"));
        // The points go to the gift balance, and the answer carries the new summary, so the client
        // needs no second request to show them.
        a->giftPoints += 100;
        // The size is read before the row is added, so the demo's first new row gets 3 + 10 = 13
        // and an empty account starts at 10. This keeps clear of the seeded ids 1 to 3, and ids
        // stay distinct because rows are never removed.
        a->transactions.push_back(transactionJson(a->transactions.size() + 10, QStringLiteral("cdk"), 100,
                                                  QStringLiteral("兑换码 KORVEL-100"), nowRaw(*centre)));
        return summaryAnswer(account, a);
    });

    service.on("POST", QStringLiteral("/profile/promotion"), [centre, accountOf, summaryAnswer](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        // A body that is not an object, a missing code and a code that is not text all become an
        // empty string, which the comparison below refuses as unknown. Spaces around a pasted code
        // are trimmed.
        const QString code = body.is_object() && body.contains("invite_code") && body["invite_code"].is_string()
            ? QString::fromStdString(body["invite_code"].get<std::string>()).trimmed()
            : QString();
        // Checked before the code itself, so an account that is already bound gets this message
        // whatever it sends, and the bonus cannot be credited twice.
        if (!a->inviterCode.isEmpty())
            return errorAnswer(400, QStringLiteral("已绑定邀请人"));
        if (code.compare(sampleInviteCode, Qt::CaseInsensitive) != 0)
            return errorAnswer(400, QStringLiteral("邀请码不存在"));
        // Stores the code in its own spelling and not as typed, since the comparison above ignores
        // case. From here on the summary reports the invitation as bound.
        a->inviterCode = sampleInviteCode.toString();
        a->giftPoints += 66;
        a->transactions.push_back(transactionJson(a->transactions.size() + 10, QStringLiteral("manual"), 66,
                                                  QStringLiteral("填写邀请码奖励"), nowRaw(*centre)));
        return summaryAnswer(account, a);
    });

    // Support tickets, each with its own reply route.
    const auto registerTicketReplies = [svc, centre, accountOf](qint64 ticketId) {
        svc->on("POST", QStringLiteral("/profile/support-tickets/%1/messages").arg(ticketId),
                [centre, accountOf, ticketId](const FakeRequest& request) {
                    auto [account, a] = accountOf(request);
                    if (!account)
                        return errorAnswer(401, QStringLiteral("请先登录"));
                    // Walks the requester's own tickets, so the route of a ticket that belongs to
                    // another account answers 404.
                    for (Json& ticket : a->tickets) {
                        if (ticket["id"].get<qint64>() != ticketId)
                            continue;
                        const QString raw = shownTime(nowRaw(*centre));
                        // The user's message and the staff answer are added in one step with the
                        // same time, so the array order alone tells which came first. Unlike in
                        // the support chat, the client does not have to poll for this answer.
                        ticket["messages"].push_back(ticketMessage(QStringLiteral("user"), account->displayName,
                                                                   QString::fromStdString(request.json().value("content", std::string())),
                                                                   raw));
                        ticket["messages"].push_back(ticketMessage(QStringLiteral("admin"), QStringLiteral("Korvel 客服"),
                                                                   QStringLiteral("收到补充说明，我们会尽快处理。"), raw));
                        ticket["status_label"] = "已回复";
                        // A ticket created through the route below has no reply fields yet; these
                        // assignments add them on the first reply and overwrite them on later
                        // ones.
                        ticket["reply_content"] = "收到补充说明，我们会尽快处理。";
                        ticket["replied_at_raw"] = raw.toStdString();
                        return dataAnswer(ticket);
                    }
                    return errorAnswer(404, QStringLiteral("工单不存在"));
                });
    };
    // 501 is the first value of nextTicketId, which seededDemo takes for the demo's ticket when
    // the counter is fresh. Tickets created later register their own route.
    registerTicketReplies(501);
    service.on("GET", QStringLiteral("/profile/support-tickets"), [accountOf](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        return dataAnswer(a->tickets);
    });
    service.on("POST", QStringLiteral("/profile/support-tickets"),
               [centre, accountOf, registerTicketReplies](const FakeRequest& request) {
                   auto [account, a] = accountOf(request);
                   if (!account)
                       return errorAnswer(401, QStringLiteral("请先登录"));
                   const Json body = request.json();
                   // The subject is the one required field. The category falls back to "general",
                   // and content and contact may be empty.
                   if (body.value("subject", std::string()).empty())
                       return errorAnswer(400, QStringLiteral("请填写工单标题"));
                   const qint64 id = centre->nextTicketId++;
                   Json ticket{{"id", id},
                               {"category", body.value("category", std::string("general"))},
                               {"subject", body.value("subject", std::string())},
                               {"content", body.value("content", std::string())},
                               {"contact", body.value("contact", std::string())},
                               {"status", "open"},
                               {"status_label", "待处理"},
                               {"created_at", shownTime(nowRaw(*centre)).toStdString()},
                               {"messages", Json::array()}};
                   // The list gets a copy at the front, newest first. The reply route registered
                   // next finds the ticket by its id, so the local object is needed just for the
                   // answer.
                   a->tickets.insert(a->tickets.begin(), ticket);
                   registerTicketReplies(id);
                   return dataAnswer(ticket);
               });

    // The support chat: a staff reply arrives one poll after each message of the user.
    const auto workspace = [](const SampleAccount* account, CentreAccount* a) {
        Json conversation = nullptr;
        // The same condition as in the home snapshot's hook, so both agree on whether the
        // conversation exists. When it does not, the conversation is null and the active id is 0.
        if (!a->supportDeleted || !a->supportMessages.empty()) {
            conversation = Json{{"id", 70000 + account->userId},
                                {"admin_user_id", 1},
                                {"user", {{"id", account->userId}, {"display_name", account->displayName}}},
                                {"admin", supportAccountJson()},
                                {"messages", a->supportMessages},
                                {"last_message", a->supportMessages.empty() ? Json() : a->supportMessages.back()},
                                {"has_unread", a->supportUnread}};
        }
        return dataAnswer(Json{{"mode", "user"},
                               {"is_support_manager", false},
                               {"support_account", supportAccountJson()},
                               {"conversations", Json::array()},
                               {"active_conversation_id", conversation.is_null() ? 0 : 70000 + account->userId},
                               {"conversation", conversation}});
    };
    service.on("GET", QStringLiteral("/profile/support-chat"), [centre, accountOf, workspace](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        // A message sets the counter to 1. The next poll lowers it to 0 and brings nothing new,
        // and the poll after that adds the reply and sets -1, which stops further replies. A
        // second message before the reply is due sets the counter to 1 again, so two quick
        // messages get one reply.
        if (a->staffReplyAfterPolls > 0) {
            --a->staffReplyAfterPolls;
        } else if (a->staffReplyAfterPolls == 0) {
            a->staffReplyAfterPolls = -1;
            const QString raw = shownTime(nowRaw(*centre));
            a->supportMessages.push_back({{"id", centre->nextMessageId++}, {"sender_role", "admin"},
                                          {"sender_display_name", "Korvel 客服"}, {"message_type", "text"},
                                          {"image_url", ""},
                                          {"content", "收到～我们已经记录下来，稍后会给你答复。"},
                                          {"created_at", raw.toStdString()}, {"created_at_raw", raw.toStdString()}});
            // Raised by the arrival of a reply and not lowered by fetching the chat; the read
            // route or a deletion clears it. The home snapshot reads the same flag.
            a->supportUnread = true;
        }
        return workspace(account, a);
    });
    service.on("POST", QStringLiteral("/profile/support-chat"), [centre, accountOf, workspace](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        const std::string content = body.value("content", std::string());
        const std::string image = body.value("image_url", std::string());
        // Text or an image is enough. When an image is present the message has the type "image",
        // even if it carries text as well.
        if (content.empty() && image.empty())
            return errorAnswer(400, QStringLiteral("消息不能为空"));
        const QString raw = shownTime(nowRaw(*centre));
        // Writing again reopens a deleted conversation. It keeps its id, which depends on the user
        // id alone, but the earlier messages are gone.
        a->supportDeleted = false;
        a->supportMessages.push_back({{"id", centre->nextMessageId++}, {"sender_role", "user"},
                                      {"sender_display_name", account->displayName}, {"message_type", image.empty() ? "text" : "image"},
                                      {"image_url", image}, {"content", content},
                                      {"created_at", raw.toStdString()}, {"created_at_raw", raw.toStdString()}});
        a->staffReplyAfterPolls = 1;
        return workspace(account, a);
    });
    service.on("POST", QStringLiteral("/profile/support-chat/read"), [accountOf](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        a->supportUnread = false;
        return dataAnswer(Json::object());
    });
    service.on("DELETE", QStringLiteral("/profile/support-chat"), [accountOf](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        // Does the same as the route with the conversation id made in centreOf, here for the
        // account of the request. A staff reply still due is not cancelled by either of them.
        a->supportMessages = Json::array();
        a->supportDeleted = true;
        a->supportUnread = false;
        return dataAnswer(Json::object());
    });

    // The promotion campaign and its two-stage rewards.
    const Json campaigns = Json::array(
        {{{"id", 71},
          {"title", "春日安利计划"},
          {"subtitle", "发布 Korvel 的使用体验，两轮审核各得积分"},
          {"description", "## 参与方式\\n1. 选择平台并生成推广文案\\n2. 发布图文或视频后提交链接\\n\\n| 阶段 ｜ 奖励 |\\n"
                          "|---|---|\\n| 首轮审核 ｜ 200 积分 |\\n| 7 天展示 ｜ 500 积分 |"},
          {"submission_hint", "粘贴帖子链接，或带链接的整段分享文字"},
          {"is_active", true},
          {"platforms", Json::array({{{"id", 1}, {"name", "小红书"}}, {{"id", 2}, {"name", "抖音"}}, {{"id", 3}, {"name", "微博"}}})}}});
    service.on("GET", QStringLiteral("/activity-center"), [accountOf, campaigns](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        return dataAnswer(Json{{"campaigns", campaigns}, {"participations", a->participations}});
    });
    service.on("POST", QStringLiteral("/activity-center/generate-copy"), [](const FakeRequest& request) {
        // An id other than 1 or 2, including a missing one that reads as 0, gets the text for the
        // third platform. No account is needed, because the text depends on the platform alone.
        const qint64 platform = request.json().value("platform_id", qint64(0));
        const std::string name = platform == 1 ? "小红书" : platform == 2 ? "抖音" : "微博";
        return dataAnswer(Json{{"content", "在 " + name + " 分享一个宝藏应用：Korvel 里的角色会记得你说过的话，"
                                              "陪你聊天、写故事。#AI陪伴 #Korvel"}});
    });
    const auto registerClaims = [svc, centre, accountOf, summaryAnswer](qint64 participationId) {
        // Registers two routes per participation, one for each reward. The captured flag selects
        // the claim key, the reward field and the next stage, so both share the code below.
        for (const bool primary : {true, false}) {
            svc->on("POST",
                    QStringLiteral("/activity-center/participations/%1/%2")
                        .arg(participationId)
                        .arg(primary ? QStringLiteral("claim-primary") : QStringLiteral("claim-secondary")),
                    [centre, accountOf, summaryAnswer, participationId, primary](const FakeRequest& request) {
                        auto [account, a] = accountOf(request);
                        if (!account)
                            return errorAnswer(401, QStringLiteral("请先登录"));
                        for (Json& p : a->participations) {
                            if (p["id"].get<qint64>() != participationId)
                                continue;
                            const char* flag = primary ? "can_claim_primary" : "can_claim_secondary";
                            // A missing flag counts as false, so a participation that is still in
                            // review or was refused gets the same answer as one whose reward has
                            // been collected.
                            if (!p.value(flag, false))
                                return errorAnswer(400, QStringLiteral("奖励已领取"));
                            // Cleared before the credit, so a repeated claim stops at the check
                            // above. For the demo, claiming the first reward of 802 raises the
                            // gift points from 260 to 460, and the second reward of 804 adds 500.
                            p[flag] = false;
                            const qint64 points = p[primary ? "primary_reward_points" : "secondary_reward_points"].get<qint64>();
                            a->giftPoints += points;
                            p["current_stage"] = primary ? "countdown" : "completed";
                            p["current_status_label"] = primary ? "7 天进度中" : "已完成";
                            // The first claim starts a full countdown of 7 * 86400 = 604800
                            // seconds. The value is a plain number that no handler here counts
                            // down. After the second claim the participation is completed and
                            // needs no countdown.
                            if (primary)
                                p["countdown_remaining_seconds"] = 7 * 86400;
                            a->transactions.push_back(transactionJson(a->transactions.size() + 10, QStringLiteral("manual"),
                                                                      points, QStringLiteral("推广活动奖励"), nowRaw(*centre)));
                            return summaryAnswer(account, a);
                        }
                        return errorAnswer(404, QStringLiteral("参与记录不存在"));
                    });
        }
    };
    // The five ids that seededDemo draws from a fresh counter. Participations submitted later get
    // no claim routes; they start in the first review without a claim flag.
    for (qint64 id = 801; id < 806; ++id)
        registerClaims(id);
    service.on("POST", QStringLiteral("/activity-center/participations"), [centre, accountOf, campaigns](const FakeRequest& request) {
        auto [account, a] = accountOf(request);
        if (!account)
            return errorAnswer(401, QStringLiteral("请先登录"));
        const Json body = request.json();
        const std::string text = body.value("submission_url", std::string());
        // The text just has to contain "http" somewhere, so a whole shared message with a link
        // inside is accepted, as the submission hint promises. It is stored as sent, without
        // cutting the link out.
        if (text.find("http") == std::string::npos)
            return errorAnswer(400, QStringLiteral("请填写有效链接"));
        const qint64 platform = body.value("platform_id", qint64(0));
        const QString name = platform == 1 ? QStringLiteral("小红书") : platform == 2 ? QStringLiteral("抖音") : QStringLiteral("微博");
        // Starts in the first review with the default rewards. The last argument replaces the
        // generated example link with the user's text, and the platform id is worked out again
        // from the name chosen above, so an unknown platform id is stored as 3.
        Json p = participationJson(centre->nextParticipationId++, name, QStringLiteral("primary_review"),
                                   QStringLiteral("首轮审核中"), {{"submission_url", text}});
        a->participations.insert(a->participations.begin(), p);
        return dataAnswer(Json{{"participation", p}});
    });
}

} // namespace korvel::sample
