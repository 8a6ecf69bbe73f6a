/*
 * Reads payment and activity records in two steps: values the client keeps are stored in fields,
 * and the other known keys are read for their type alone, with the result dropped.
 * ActivityCenterSnapshot is the outermost activity record and reads campaigns and participations,
 * and each campaign reads its platforms. An exception at any depth ends the whole read, so no
 * half-filled record is returned.
 */
#include "models/payment.h"

#include "models/json_reader.h"

#include <initializer_list>

namespace korvel {
namespace {

// Keys the client does not keep are still checked for their form.
void checkTexts(const JsonReader& r, std::initializer_list<const char*> keys)
{
    // The call is made for its exception. A missing or null key passes, a number or an object
    // throws.
    for (const char* key : keys)
        r.text(key);
}

void checkNumbers(const JsonReader& r, std::initializer_list<const char*> keys)
{
    // Fractions pass here, as numberAsIntOrAbsent cuts them: 2.5 is accepted, the text "2" is not.
    for (const char* key : keys)
        r.numberAsIntOrAbsent(key);
}

} // namespace

PaymentChannelOption PaymentChannelOption::fromJson(const Json& json)
{
    const JsonReader r(json, "PaymentChannelOption");
    PaymentChannelOption c;
    c.id = r.numberAsInt("id", 0);
    c.name = r.text("name");
    c.paymentMethod = r.text("payment_method");
    c.sortOrder = r.numberAsInt("sort_order", 0);
    // A missing key reads as inactive, so the service has to send true for a channel to be
    // offered.
    c.isActive = r.flag("is_active", false);
    c.remark = r.text("remark");
    checkTexts(r, {"channel_code", "provider_key", "gateway_url"});
    return c;
}

PaymentOrderSnapshot PaymentOrderSnapshot::fromJson(const Json& json)
{
    const JsonReader r(json, "PaymentOrderSnapshot");
    PaymentOrderSnapshot o;
    o.id = r.numberAsInt("id", 0);
    o.orderNo = r.text("order_no");
    o.amount = r.numberAsReal("amount", 0.0);
    // The fallback covers only a missing or null status; an empty string is kept as "".
    o.status = r.text("status", QStringLiteral("pending"));
    o.note = r.text("note");
    // Kept for an order, whereas PaymentChannelOption checks the same key and drops it.
    o.channelCode = r.text("channel_code");
    o.paymentMethod = r.text("payment_method");
    o.payUrl = r.text("pay_url");
    checkTexts(r, {"order_type", "membership_plan", "provider_key", "upstream_order_no", "pay_display_mode",
                   "paid_at", "created_at", "updated_at"});
    checkNumbers(r, {"points_awarded", "recharge_points_awarded", "gift_points_awarded", "channel_id"});
    return o;
}

ActivityPlatform ActivityPlatform::fromJson(const Json& json)
{
    const JsonReader r(json, "ActivityPlatform");
    ActivityPlatform p;
    p.id = r.numberAsInt("id", 0);
    p.name = r.text("name");
    checkTexts(r, {"platform_key", "icon_key"});
    // Reads the flag only to check its type, as the helpers above cover texts and numbers.
    r.flag("is_active", false);
    return p;
}

ActivityCampaign ActivityCampaign::fromJson(const Json& json)
{
    const JsonReader r(json, "ActivityCampaign");
    ActivityCampaign c;
    c.id = r.numberAsInt("id", 0);
    c.title = r.text("title");
    c.subtitle = r.text("subtitle");
    c.description = r.text("description");
    c.submissionHint = r.text("submission_hint");
    // Passing an empty list makes the key optional; without this argument objectList would fail
    // when it is missing. One malformed platform still fails the campaign.
    c.platforms = r.objectList<ActivityPlatform>("platforms", QList<ActivityPlatform>{});
    checkTexts(r, {"activity_key", "badge_text"});
    checkNumbers(r, {"primary_reward_points", "secondary_reward_points", "countdown_days"});
    r.flag("is_active", false);
    return c;
}

ActivityParticipation ActivityParticipation::fromJson(const Json& json)
{
    const JsonReader r(json, "ActivityParticipation");
    ActivityParticipation p;
    p.id = r.numberAsInt("id", 0);
    p.campaignTitle = r.text("campaign_title");
    p.platformName = r.text("platform_name");
    p.submissionUrl = r.text("submission_url");
    p.primaryRewardPoints = r.numberAsInt("primary_reward_points", 0);
    p.secondaryRewardPoints = r.numberAsInt("secondary_reward_points", 0);
    // The 7 repeats the member initialiser in the header, so both must change together. An
    // explicit 0 stays 0.
    p.countdownDays = r.numberAsInt("countdown_days", 7);
    p.primaryReviewStatus = r.text("primary_review_status");
    p.secondaryReviewStatus = r.text("secondary_review_status");
    p.currentStage = r.text("current_stage");
    p.currentStatusLabel = r.text("current_status_label");
    p.failureReason = r.text("failure_reason");
    p.canClaimPrimary = r.flag("can_claim_primary", false);
    p.canClaimSecondary = r.flag("can_claim_secondary", false);
    p.countdownRemainingSeconds = r.numberAsInt("countdown_remaining_seconds", 0);
    p.countdownCompletedDays = r.numberAsInt("countdown_completed_days", 0);
    p.createdAt = r.text("created_at");
    checkNumbers(r, {"campaign_id", "platform_id"});
    // created_at_raw is only checked; the text kept for display is created_at.
    checkTexts(r, {"platform_key", "created_at_raw"});
    return p;
}

ActivityCenterSnapshot ActivityCenterSnapshot::fromJson(const Json& json)
{
    const JsonReader r(json, "ActivityCenterSnapshot");
    ActivityCenterSnapshot s;
    // Either list may be missing and is then empty, but one bad entry in either fails the
    // snapshot.
    s.campaigns = r.objectList<ActivityCampaign>("campaigns", QList<ActivityCampaign>{});
    s.participations = r.objectList<ActivityParticipation>("participations", QList<ActivityParticipation>{});
    return s;
}

} // namespace korvel
