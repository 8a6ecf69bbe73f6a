#pragma once

// Payment channels and orders, and the promotion activity centre: campaigns, their
// platforms and the user's submissions. Read-only records; every key has a default,
// but a value of the wrong type fails the read, also under keys the client drops.

#include "utils/json.h"

#include <QList>
#include <QString>

namespace korvel {

struct PaymentChannelOption {
    qint64 id = 0;
    QString name;
    QString paymentMethod;
    qint64 sortOrder = 0;  // the picker lists active channels in ascending order
    bool isActive = false; // inactive channels are not offered
    QString remark;

    bool operator==(const PaymentChannelOption&) const = default;
    static PaymentChannelOption fromJson(const Json& json);
};

// An order as created or queried. Status values: "pending" (also when absent), "paid",
// "failed", "cancelled", "closed"; any other value is kept and treated like "pending".
struct PaymentOrderSnapshot {
    qint64 id = 0; // an id below 1 is never queried
    QString orderNo;
    double amount = 0.0;
    QString status = QStringLiteral("pending");
    QString note;
    QString channelCode;
    QString paymentMethod;
    QString payUrl;

    // True exactly for the status "paid" (case counts).
    bool isPaid() const { return status == u"paid"; }

    bool operator==(const PaymentOrderSnapshot&) const = default;
    static PaymentOrderSnapshot fromJson(const Json& json);
};

struct ActivityPlatform {
    qint64 id = 0;
    QString name;

    bool operator==(const ActivityPlatform&) const = default;
    static ActivityPlatform fromJson(const Json& json);
};

struct ActivityCampaign {
    qint64 id = 0;
    QString title;
    QString subtitle;
    QString description;
    QString submissionHint;
    QList<ActivityPlatform> platforms;

    bool operator==(const ActivityCampaign&) const = default;
    static ActivityCampaign fromJson(const Json& json);
};

// One submission of the user, passing through two reward stages with a review and
// a countdown between them.
struct ActivityParticipation {
    qint64 id = 0;
    QString campaignTitle;
    QString platformName;
    QString submissionUrl;
    qint64 primaryRewardPoints = 0;
    qint64 secondaryRewardPoints = 0;
    qint64 countdownDays = 7;
    QString primaryReviewStatus;
    QString secondaryReviewStatus;
    QString currentStage;
    QString currentStatusLabel;
    QString failureReason;
    bool canClaimPrimary = false;
    bool canClaimSecondary = false;
    qint64 countdownRemainingSeconds = 0;
    qint64 countdownCompletedDays = 0;
    QString createdAt;

    bool operator==(const ActivityParticipation&) const = default;
    static ActivityParticipation fromJson(const Json& json);
};

struct ActivityCenterSnapshot {
    QList<ActivityCampaign> campaigns;
    QList<ActivityParticipation> participations;

    bool operator==(const ActivityCenterSnapshot&) const = default;
    static ActivityCenterSnapshot fromJson(const Json& json);
};

} // namespace korvel
