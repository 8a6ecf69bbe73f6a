/*
 * Reads the profile page's records: entries, plans, packages, configs, transactions, orders and
 * the insights that gather them. Required keys throw when missing, while optional ones take the
 * fallback written at the call. Plans and packages arrive as objects keyed by name and pass
 * through readRecordMap, which keeps each name beside its record. MembershipPlan also picks
 * between alternative keys for its length and its points.
 */
#include "models/profile_center.h"

#include "models/json_reader.h"

#include <limits>

namespace korvel {
namespace {

// An object of objects, each read by T::fromJson, keeping the object's key order.
template <typename T>
OrderedRecordMap<T> readRecordMap(const JsonReader& r, const char* key)
{
    const Json& v = r.value(key);
    OrderedRecordMap<T> out;
    // A missing map is empty, not an error.
    if (v.is_null())
        return out;
    if (!v.is_object())
        r.fail(key, "expected an object");
    for (const auto& item : v.items()) {
        if (!item.value().is_object())
            r.fail(key, "expected an object of objects");
        // The name exists only as the object's key, so it is stored next to the record, which does
        // not hold it. A throw from T::fromJson discards the entries read so far.
        out.append({fromStd(item.key()), T::fromJson(item.value())});
    }
    return out;
}

qint64 saturatingMul(qint64 a, qint64 b)
{
    qint64 out = 0;
    // On overflow the sign of the true product picks the limit: the largest qint64 times 30 gives
    // the maximum, the smallest times 30 gives the minimum. Neither factor can be zero at this
    // point.
    if (qMulOverflow(a, b, &out))
        return (a < 0) != (b < 0) ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return out;
}

} // namespace

ProfileCenterEntry ProfileCenterEntry::fromJson(const Json& json)
{
    const JsonReader r(json, "ProfileCenterEntry");
    ProfileCenterEntry e;
    e.label = r.requiredText("label");
    e.value = r.requiredText("value");
    return e;
}

// The key comes from the caller, because it is not read from the object. With this extra parameter
// the type does not fit objectList or nested, which call fromJson with the JSON alone.
ProfileCenter ProfileCenter::fromJson(const QString& key, const Json& json)
{
    const JsonReader r(json, "ProfileCenter");
    ProfileCenter c;
    c.key = key;
    c.title = r.requiredText("title");
    c.subtitle = r.requiredText("subtitle");
    c.items = r.objectList<ProfileCenterEntry>("items", QList<ProfileCenterEntry>{});
    return c;
}

MembershipPlan MembershipPlan::fromJson(const Json& json)
{
    const JsonReader r(json, "MembershipPlan");
    // Every numeric key must be a number when present, whichever one is used.
    for (const char* key : {"months", "monthly_points", "days", "instant_points", "daily_points", "price"})
        r.numberAsRealOrAbsent(key);

    // The checks above are needed because a fallback key is not read when the preferred one is
    // present: a text under "months" would otherwise go unnoticed beside a valid "days".
    MembershipPlan p;
    p.label = r.text("label", QStringLiteral("会员"));
    p.price = r.numberAsReal("price", 0.0);
    // Presence decides, not size: days 7 with months 3 gives 7, and days 0 stays 0. Without days,
    // months 3 gives 90, and with neither key the plan lasts 30 days.
    if (const auto days = r.numberAsIntOrAbsent("days"))
        p.days = *days;
    else
        p.days = saturatingMul(r.numberAsInt("months", 1), 30);
    // The same rule applies here: instant_points wins whenever it is present, even as 0, and
    // monthly_points is the fallback.
    if (const auto instant = r.numberAsIntOrAbsent("instant_points"))
        p.instantPoints = *instant;
    else
        p.instantPoints = r.numberAsInt("monthly_points", 0);
    p.dailyPoints = r.numberAsInt("daily_points", 0);
    p.enabled = r.flag("enabled", true);
    return p;
}

RechargePackage RechargePackage::fromJson(const Json& json)
{
    const JsonReader r(json, "RechargePackage");
    RechargePackage p;
    p.label = r.text("label", QStringLiteral("积分包"));
    p.amount = r.numberAsReal("amount", 0.0);
    p.points = r.numberAsInt("points", 0);
    p.giftPoints = r.numberAsInt("gift_points", 0);
    p.enabled = r.flag("enabled", true);
    return p;
}

MembershipConfig MembershipConfig::fromJson(const Json& json)
{
    const JsonReader r(json, "MembershipConfig");
    MembershipConfig c;
    c.pointRechargeRatio = r.numberAsInt("point_recharge_ratio", 100);
    c.registrationBonusPoints = r.numberAsInt("registration_bonus_points", 100);
    c.rechargePackages = readRecordMap<RechargePackage>(r, "recharge_packages");
    c.plans = readRecordMap<MembershipPlan>(r, "plans");
    return c;
}

PromotionConfig PromotionConfig::fromJson(const Json& json)
{
    const JsonReader r(json, "PromotionConfig");
    PromotionConfig c;
    c.inviteRewardPoints = r.numberAsInt("invite_reward_points", 66);
    c.rechargeRebateRate = r.numberAsReal("recharge_rebate_rate", 0.1);
    c.description = r.text("description");
    c.activityCopyPrompt = r.text("activity_copy_prompt");
    return c;
}

PointTransaction PointTransaction::fromJson(const Json& json)
{
    const JsonReader r(json, "PointTransaction");
    // The id must be a whole number, so 7.5 or a missing key fails the record, although the value
    // is not kept.
    r.requiredInt("id");
    PointTransaction t;
    t.sourceType = r.text("source_type", QStringLiteral("manual"));
    t.pointsDelta = r.numberAsInt("points_delta", 0);
    t.note = r.text("note");
    t.createdAt = r.text("created_at");
    t.createdAtRaw = r.text("created_at_raw");
    // This and the next call check types only; both keys may be missing.
    r.numberAsIntOrAbsent("source_id");
    r.numberAsIntOrAbsent("balance_after");
    return t;
}

PromotionRecord PromotionRecord::fromJson(const Json& json)
{
    const JsonReader r(json, "PromotionRecord");
    r.requiredInt("id");
    PromotionRecord p;
    p.invitedUser = r.requiredText("invited_user");
    p.inviteCode = r.text("invite_code");
    p.rewardPoints = r.requiredInt("reward_points");
    // numberAsReal would read a missing balance as 0.0, so presence is tested first and a real
    // zero stays distinct from no value.
    if (!r.has("reward_balance"))
        r.fail("reward_balance", "is required");
    p.rewardBalance = r.numberAsReal("reward_balance", 0.0);
    p.rewardType = r.text("reward_type", QStringLiteral("invite_reward"));
    p.note = r.requiredText("note");
    p.createdAt = r.requiredText("created_at");
    p.createdAtRaw = r.text("created_at_raw");
    return p;
}

RechargeOrder RechargeOrder::fromJson(const Json& json)
{
    const JsonReader r(json, "RechargeOrder");
    RechargeOrder o;
    o.id = r.requiredInt("id");
    // Required in the same way as reward_balance above, because numberAsReal alone would accept a
    // missing amount.
    if (!r.has("amount"))
        r.fail("amount", "is required");
    o.amount = r.numberAsReal("amount", 0.0);
    // The total must be a whole number, so 10.5 fails here, while the two parts below are cut and
    // would read 10.5 as 10.
    o.pointsAwarded = r.requiredInt("points_awarded");
    o.rechargePointsAwarded = r.numberAsInt("recharge_points_awarded", 0);
    o.giftPointsAwarded = r.numberAsInt("gift_points_awarded", 0);
    o.orderType = r.text("order_type", QStringLiteral("points"));
    o.status = r.requiredText("status");
    o.note = r.requiredText("note");
    o.createdAt = r.requiredText("created_at");
    o.createdAtRaw = r.text("created_at_raw");
    // The bucket and the plan are checked for their type and dropped.
    r.text("points_bucket");
    r.text("membership_plan");
    return o;
}

ProfileInsights ProfileInsights::fromJson(const Json& json)
{
    const JsonReader r(json, "ProfileInsights");
    ProfileInsights i;
    // The one required part: without a summary the read fails, while the lists and configs below
    // may be missing.
    i.summary = r.nested<ProfileSummary>("summary");
    i.rechargeOrders = r.objectList<RechargeOrder>("recharge_orders", QList<RechargeOrder>{});
    i.promotionRecords = r.objectList<PromotionRecord>("promotion_records", QList<PromotionRecord>{});
    i.pointTransactions = r.objectList<PointTransaction>("point_transactions", QList<PointTransaction>{});
    // A missing config is default-constructed and never reaches PromotionConfig::fromJson, so the
    // fallbacks there, such as 66 and 0.1, apply only when an object is sent, even an empty one.
    // The membership config follows the same rule.
    i.promotionConfig = r.nested<PromotionConfig>("promotion_config", PromotionConfig{});
    i.membershipConfig = r.nested<MembershipConfig>("membership_config", MembershipConfig{});
    return i;
}

} // namespace korvel
