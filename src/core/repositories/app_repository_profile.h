#pragma once

// The signed-in user's account pages: the profile summary and its edits, the profile
// centre pages, the insights page, the cloud settings, the password change, the
// promotion reward and redeem codes, the activity centre and payments. The service
// decides every balance, price, reward and order state; the client sends what the
// user chose and reads what the service answers.

#include "models/account.h"
#include "models/payment.h"
#include "models/profile_center.h"
#include "models/profile_summary.h"
#include "repositories/app_repository.h"
#include "repositories/fetch_result.h"

#include <QCoro/QCoroTask>

#include <QList>
#include <QString>

#include <exception>

#include <optional>

namespace korvel {

// The optional arguments of createPaymentOrder.
struct PaymentOrderOptions {
    std::optional<qint64> giftPointsAwarded = {};
    std::optional<qint64> pointsAwarded = {};
    std::optional<qint64> rechargePointsAwarded = {};
    QString membershipPlan = {};
};

// A settings save the service accepted: the settings it holds, and the failure of
// rewriting the cached session with them, if that failed (the service's change stands).
struct SavedUserSettings {
    UserSettings settings;
    std::exception_ptr localFailure = nullptr;
};

class AppRepositoryProfile {
public:
    explicit AppRepositoryProfile(AppRepository& repository) : repository_(repository) {}

    // These three never fail: on any failure they answer emptyProfileSummary, an empty
    // list and defaultProfileInsights, marked as a fallback.
    QCoro::Task<FetchResult<ProfileSummary>> fetchProfile();
    QCoro::Task<FetchResult<QList<ProfileCenter>>> fetchProfileCenters();
    QCoro::Task<FetchResult<ProfileInsights>> fetchProfileInsights();

    // Saves the cloud settings. The result keeps the sent font colours, card opacity,
    // quick-input and novel-mode values over the service's; it also becomes the
    // "settings" of the cached signed-in session. Throws only when the service did not
    // take the change.
    QCoro::Task<SavedUserSettings> saveUserSettings(UserSettings settings);
    // Sends "promotion_code" only when includePromotionCode is true.
    QCoro::Task<ProfileSummary> saveProfile(ProfileSummary summary, bool includePromotionCode = false);
    QCoro::Task<void> changePassword(QString confirmPassword, QString currentPassword, QString newPassword);
    QCoro::Task<ProfileSummary> createPromotionReward(QString inviteCode);
    QCoro::Task<ProfileSummary> redeemCdk(QString code);

    QCoro::Task<ActivityCenterSnapshot> fetchActivityCenter();
    QCoro::Task<ActivityParticipation> submitActivityParticipation(qint64 campaignId, qint64 platformId,
                                                                   QString submissionUrl);
    QCoro::Task<ProfileSummary> claimActivityPrimaryReward(qint64 participationId);
    QCoro::Task<ProfileSummary> claimActivitySecondaryReward(qint64 participationId);
    // The generated copy, trimmed; "" when the service gives none.
    QCoro::Task<QString> generateActivityPromotionCopy(qint64 campaignId, qint64 platformId);

    QCoro::Task<QList<PaymentChannelOption>> fetchPaymentChannels();
    QCoro::Task<PaymentOrderSnapshot> createPaymentOrder(qint64 channelId, QString note, QString orderType,
                                                         double amount, PaymentOrderOptions options = {});
    QCoro::Task<PaymentOrderSnapshot> queryPaymentOrder(qint64 orderId);

    // What fetchProfileInsights answers when it fails.
    static ProfileInsights defaultProfileInsights();

private:
    QCoro::Task<ProfileSummary> postForSummary(QString path, Json body);

    AppRepository& repository_;
};

} // namespace korvel
