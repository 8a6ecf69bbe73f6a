#pragma once

// The account's profile as the service reports it: balances, likes, invitation state,
// the editable profile fields, the membership and the usage counters.

#include "utils/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

struct UsageSummary {
    qint64 userInputChars = 0;
    qint64 inputChars = 0;
    qint64 outputChars = 0;
    qint64 totalChars = 0;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 totalTokens = 0;
    qint64 pointsCharged = 0;

    bool operator==(const UsageSummary&) const = default;
    static UsageSummary fromJson(const Json& json);
    Json toJson() const;
};

// A default-constructed summary is emptyProfileSummary().
struct ProfileSummary {
    qint64 points = 0;
    qint64 subscriptionPoints = 0;
    qint64 rechargePoints = 0;
    qint64 giftPoints = 0;
    QString subscriptionPointsExpiresAt;
    QString subscriptionPointsRefreshedAt;
    qint64 totalLikes = 0;
    double rechargeBalance = 0.0;
    QString promotionCode;
    bool invitationBound = false;
    QString inviterInviteCode;
    QStringList likedCharacterNames;
    QString displayName;
    QString email;
    std::optional<qint64> age;
    QString gender;
    QString orientation;
    QString bio;
    QString avatarPreset = QStringLiteral("soft-pink");
    QString avatarUrl;
    QString avatarBase64;
    QString membershipPlan; // "" means none
    QString membershipPlanLabel = QStringLiteral("未开通");
    QString membershipStartedAt;
    QString membershipExpiresAt;
    UsageSummary usageSummary;

    // Fields left out keep their value; nothing is trimmed or checked. `age` tells
    // "not given" (outer nullopt: keep) from "given empty" (inner nullopt: clear):
    // `.age = std::optional<qint64>()` clears the age, `.age = 30` replaces it.
    struct Changes {
        std::optional<std::optional<qint64>> age = std::nullopt;
        std::optional<QString> avatarBase64 = std::nullopt;
        std::optional<QString> avatarPreset = std::nullopt;
        std::optional<QString> avatarUrl = std::nullopt;
        std::optional<QString> bio = std::nullopt;
        std::optional<QString> displayName = std::nullopt;
        std::optional<QString> gender = std::nullopt;
        std::optional<QStringList> likedCharacterNames = std::nullopt;
        std::optional<QString> orientation = std::nullopt;
        std::optional<QString> promotionCode = std::nullopt;
        std::optional<qint64> totalLikes = std::nullopt;
    };

    bool operator==(const ProfileSummary&) const = default;
    static ProfileSummary fromJson(const Json& json);
    // The body of the profile save.
    Json toJson() const;
    ProfileSummary copyWith(const Changes& changes) const;
};

// The built-in summary answered when a profile fetch fails. Its display name is "",
// not the reader's default for a blank name.
ProfileSummary emptyProfileSummary();

} // namespace korvel
