#pragma once

// The profile centre pages (title, subtitle and label/value lines per centre key) and
// the account's money and points detail: recharge orders, invitation rewards, the
// points ledger, the promotion settings and the membership and recharge catalogue.
// Read-only records.

#include "models/profile_summary.h"
#include "utils/json.h"

#include <QList>
#include <QString>

#include <utility>

namespace korvel {

// Records under text keys, in the order of the JSON object they were read from.
template <typename T>
using OrderedRecordMap = QList<std::pair<QString, T>>;

struct ProfileCenterEntry {
    QString label;
    QString value;

    bool operator==(const ProfileCenterEntry&) const = default;
    static ProfileCenterEntry fromJson(const Json& json);
};

// One centre page. Known keys: "membership", "points", "characters", "ambassador",
// "support", "activity-center", "likes"; others are kept as well.
struct ProfileCenter {
    QString key; // the key the centre stands under in the answer, not a JSON field
    QString title;
    QString subtitle;
    QList<ProfileCenterEntry> items;

    bool operator==(const ProfileCenter&) const = default;
    static ProfileCenter fromJson(const QString& key, const Json& json);
};

struct MembershipPlan {
    QString label = QStringLiteral("会员");
    double price = 0.0;
    qint64 days = 30;         // "days", else "months" × 30
    qint64 instantPoints = 0; // "instant_points", else "monthly_points"
    qint64 dailyPoints = 0;
    bool enabled = true;

    bool operator==(const MembershipPlan&) const = default;
    static MembershipPlan fromJson(const Json& json);
};

struct RechargePackage {
    QString label = QStringLiteral("积分包");
    double amount = 0.0;
    qint64 points = 0;
    qint64 giftPoints = 0;
    bool enabled = true;

    bool operator==(const RechargePackage&) const = default;
    static RechargePackage fromJson(const Json& json);
};

// A default-constructed catalogue is what an empty object reads as.
struct MembershipConfig {
    qint64 pointRechargeRatio = 100;
    qint64 registrationBonusPoints = 100;
    OrderedRecordMap<RechargePackage> rechargePackages;
    OrderedRecordMap<MembershipPlan> plans; // ProfileSummary::membershipPlan names the current one

    bool operator==(const MembershipConfig&) const = default;
    static MembershipConfig fromJson(const Json& json);
};

// A default-constructed config is what an empty object reads as.
struct PromotionConfig {
    qint64 inviteRewardPoints = 66;
    double rechargeRebateRate = 0.1;
    QString description;
    QString activityCopyPrompt;

    bool operator==(const PromotionConfig&) const = default;
    static PromotionConfig fromJson(const Json& json);
};

// One line of the points ledger. `createdAtRaw` orders the points timeline: its text
// order is the time order.
struct PointTransaction {
    QString sourceType = QStringLiteral("manual");
    qint64 pointsDelta = 0;
    QString note;
    QString createdAt;
    QString createdAtRaw;

    bool operator==(const PointTransaction&) const = default;
    static PointTransaction fromJson(const Json& json);
};

// One invitation reward: "invite_reward" or "recharge_rebate".
struct PromotionRecord {
    QString invitedUser;
    QString inviteCode;
    qint64 rewardPoints = 0;
    double rewardBalance = 0.0;
    QString rewardType = QStringLiteral("invite_reward");
    QString note;
    QString createdAt;
    QString createdAtRaw;

    bool operator==(const PromotionRecord&) const = default;
    static PromotionRecord fromJson(const Json& json);
};

// One recharge ("points") or membership order; status as for payment orders.
struct RechargeOrder {
    qint64 id = 0;
    double amount = 0.0;
    qint64 pointsAwarded = 0;
    qint64 rechargePointsAwarded = 0;
    qint64 giftPointsAwarded = 0;
    QString orderType = QStringLiteral("points");
    QString status;
    QString note;
    QString createdAt;
    QString createdAtRaw;

    bool operator==(const RechargeOrder&) const = default;
    static RechargeOrder fromJson(const Json& json);
};

// A default-constructed value is the fallback of a failed fetch: the empty summary,
// no orders, records or ledger lines, and the default configurations.
struct ProfileInsights {
    ProfileSummary summary;
    QList<RechargeOrder> rechargeOrders;
    QList<PromotionRecord> promotionRecords;
    QList<PointTransaction> pointTransactions;
    PromotionConfig promotionConfig;
    MembershipConfig membershipConfig;

    bool operator==(const ProfileInsights&) const = default;
    static ProfileInsights fromJson(const Json& json);
};

} // namespace korvel
