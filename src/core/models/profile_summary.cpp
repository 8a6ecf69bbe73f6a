/*
 * Converts the account profile record to and from JSON and builds edited copies of it.
 * ProfileSummary::fromJson and toJson use the same key names, so a key changed in one must be
 * changed in the other. The usage counters form a nested object under "usage_summary", which
 * UsageSummary writes itself. copyWith works on a copy and leaves its source as it was, and no
 * function here keeps state between calls.
 */
#include "models/profile_summary.h"

#include "models/json_reader.h"
#include "models/record_helpers.h"

namespace korvel {

UsageSummary UsageSummary::fromJson(const Json& json)
{
    const JsonReader r(json, "UsageSummary");
    UsageSummary u;
    u.userInputChars = r.numberAsInt("user_input_chars", 0);
    u.inputChars = r.numberAsInt("input_chars", 0);
    u.outputChars = r.numberAsInt("output_chars", 0);
    // Totals come from their own keys and are not added up from the parts: input_tokens 3 and
    // output_tokens 4 do not make totalTokens 7 unless total_tokens says so.
    u.totalChars = r.numberAsInt("total_chars", 0);
    u.inputTokens = r.numberAsInt("input_tokens", 0);
    u.outputTokens = r.numberAsInt("output_tokens", 0);
    u.totalTokens = r.numberAsInt("total_tokens", 0);
    u.pointsCharged = r.numberAsInt("points_charged", 0);
    return u;
}

Json UsageSummary::toJson() const
{
    Json j = Json::object();
    j["user_input_chars"] = userInputChars;
    j["input_chars"] = inputChars;
    j["output_chars"] = outputChars;
    j["total_chars"] = totalChars;
    j["input_tokens"] = inputTokens;
    j["output_tokens"] = outputTokens;
    j["total_tokens"] = totalTokens;
    j["points_charged"] = pointsCharged;
    return j;
}

ProfileSummary ProfileSummary::fromJson(const Json& json)
{
    const JsonReader r(json, "ProfileSummary");
    ProfileSummary s;
    // The points, the likes and the recharge balance must be present, while the partial point
    // balances below fall back to 0. Nothing checks that the parts add up to points.
    s.points = r.requiredInt("points");
    s.subscriptionPoints = r.numberAsInt("subscription_points", 0);
    s.rechargePoints = r.numberAsInt("recharge_points", 0);
    s.giftPoints = r.numberAsInt("gift_points", 0);
    s.subscriptionPointsExpiresAt = r.text("subscription_points_expires_at");
    s.subscriptionPointsRefreshedAt = r.text("subscription_points_refreshed_at");
    s.totalLikes = r.requiredInt("total_likes");
    // The numeric read below takes a fallback, so without this check a missing balance would pass
    // as a real balance of 0.
    if (!r.has("recharge_balance"))
        r.fail("recharge_balance", "is required");
    s.rechargeBalance = r.numberAsReal("recharge_balance", 0.0);
    s.promotionCode = r.text("promotion_code");
    s.invitationBound = r.flag("invitation_bound", false);
    s.inviterInviteCode = r.text("inviter_invite_code");
    s.likedCharacterNames = r.textList("liked_character_names");
    s.displayName = r.textOrAbsent("display_name").value_or(QStringLiteral("SorvaneAI 用户"));
    s.email = r.trimmedText("email");
    // Age is read leniently: 30.9 becomes 30, while the text "30" gives no age and does not fail
    // the profile.
    s.age = anyNumberOrNone(r.value("age"));
    s.gender = r.trimmedText("gender");
    s.orientation = r.trimmedText("orientation");
    s.bio = r.trimmedText("bio");
    s.avatarPreset = r.textOrAbsent("avatar_preset").value_or(QStringLiteral("soft-pink"));
    s.avatarUrl = r.trimmedText("avatar_url");
    s.avatarBase64 = r.text("avatar_base64");
    s.membershipPlan = r.text("membership_plan");
    // This fallback label, like "soft-pink" above, repeats the member initializer in the struct.
    // Change both together, or a parsed profile and the empty summary will differ.
    s.membershipPlanLabel = r.textOrAbsent("membership_plan_label").value_or(QStringLiteral("未开通"));
    s.membershipStartedAt = r.text("membership_started_at");
    s.membershipExpiresAt = r.text("membership_expires_at");
    s.usageSummary = r.nested<UsageSummary>("usage_summary", UsageSummary{});
    return s;
}

// Writes the whole record, including balances and membership, and not just the fields that
// copyWith can change.
Json ProfileSummary::toJson() const
{
    Json j = Json::object();
    j["points"] = points;
    j["subscription_points"] = subscriptionPoints;
    j["recharge_points"] = rechargePoints;
    j["gift_points"] = giftPoints;
    j["subscription_points_expires_at"] = subscriptionPointsExpiresAt;
    j["subscription_points_refreshed_at"] = subscriptionPointsRefreshedAt;
    j["total_likes"] = totalLikes;
    j["recharge_balance"] = rechargeBalance;
    j["promotion_code"] = promotionCode;
    j["invitation_bound"] = invitationBound;
    j["inviter_invite_code"] = inviterInviteCode;
    j["liked_character_names"] = likedCharacterNames;
    j["display_name"] = displayName;
    j["email"] = email;
    j["age"] = age;
    j["gender"] = gender;
    j["orientation"] = orientation;
    j["bio"] = bio;
    j["avatar_preset"] = avatarPreset;
    j["avatar_url"] = avatarUrl;
    j["avatar_base64"] = avatarBase64;
    j["membership_plan"] = membershipPlan;
    j["membership_plan_label"] = membershipPlanLabel;
    j["membership_started_at"] = membershipStartedAt;
    j["membership_expires_at"] = membershipExpiresAt;
    j["usage_summary"] = usageSummary.toJson();
    return j;
}

ProfileSummary ProfileSummary::copyWith(const Changes& c) const
{
    // Starting from a full copy carries over the fields that Changes does not offer, such as
    // points, email and membership.
    ProfileSummary s = *this;
    // The outer optional decides whether to assign and the inner one is what gets assigned, so a
    // stored 30 can become empty.
    if (c.age)
        s.age = *c.age;
    // An empty string counts as a given value: a bio of "" replaces the old text, and only nullopt
    // keeps it.
    s.avatarBase64 = c.avatarBase64.value_or(avatarBase64);
    s.avatarPreset = c.avatarPreset.value_or(avatarPreset);
    s.avatarUrl = c.avatarUrl.value_or(avatarUrl);
    s.bio = c.bio.value_or(bio);
    s.displayName = c.displayName.value_or(displayName);
    s.gender = c.gender.value_or(gender);
    s.likedCharacterNames = c.likedCharacterNames.value_or(likedCharacterNames);
    s.orientation = c.orientation.value_or(orientation);
    s.promotionCode = c.promotionCode.value_or(promotionCode);
    s.totalLikes = c.totalLikes.value_or(totalLikes);
    return s;
}

ProfileSummary emptyProfileSummary()
{
    // Everything comes from the member initializers, since the fallbacks in fromJson do not run
    // here.
    return ProfileSummary{};
}

} // namespace korvel
