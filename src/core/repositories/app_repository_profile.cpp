#include "repositories/app_repository_profile.h"

#include "models/json_reader.h"
#include "utils/text_utils.h"

#include <chrono>
#include <exception>
#include <memory>

namespace korvel {

namespace {

using namespace Qt::StringLiterals;

// Passed as the client's optional timeout, so it replaces the default limit for the copy
// generation request only. The client still multiplies it by its own timeout scale.
constexpr std::chrono::milliseconds generateCopyTimeout{45'000};

// A member of the "data" object, read as an object.
Json dataMemberObject(const Json& answer, const char* key)
{
    // The iterator below points into this object, so the member is copied out by the return and
    // the result does not depend on the answer's lifetime.
    const Json& data = readDataObject(answer);
    const auto it = data.find(key);
    // An absent member, a null and a value of another type such as a list all end in the same
    // error, so callers never receive a non-object.
    if (it == data.end() || !it->is_object())
        throw RecordReadError(QStringLiteral("data.%1: expected an object").arg(QLatin1String(key)));
    return *it;
}

} // namespace

// Only these three parts are set explicitly; the rest of the record keeps what its own default
// construction gives. It needs no repository state, which lets the fallback work even when
// configuring the user has failed.
ProfileInsights AppRepositoryProfile::defaultProfileInsights()
{
    ProfileInsights insights;
    insights.summary = emptyProfileSummary();
    insights.promotionConfig = PromotionConfig{};
    insights.membershipConfig = MembershipConfig{};
    return insights;
}

// ---- profile reads with a fallback ----

QCoro::Task<FetchResult<ProfileSummary>> AppRepositoryProfile::fetchProfile()
{
    // The block covers configuring, requesting and reading, so a well-delivered answer with an
    // unreadable record takes the same fallback as a lost connection.
    try {
        repository_.configureCurrentUser();
        // The task gets a name before it is awaited because GCC 12 mishandles temporaries with
        // destructors inside co_await expressions; keep this shape when adding calls.
        auto request = repository_.apiClient()->getJson(u"/profile"_s);
        const Json answer = co_await request;
        co_return FetchResult<ProfileSummary>::answered(ProfileSummary::fromJson(readDataObject(answer)));
    } catch (const std::exception&) {
    }
    co_return FetchResult<ProfileSummary>::fallback(emptyProfileSummary());
}

QCoro::Task<FetchResult<QList<ProfileCenter>>> AppRepositoryProfile::fetchProfileCenters()
{
    try {
        repository_.configureCurrentUser();
        auto request = repository_.apiClient()->getJson(u"/profile/centers"_s);
        const Json answer = co_await request;
        QList<ProfileCenter> centers;
        const Json& data = readDataObject(answer);
        // Here "data" is a map and not a list: each member's key is handed to the record together
        // with its value. For {"a": {...}, "b": {...}} two centers are built, one with key "a" and
        // one with "b". If "b" were a number, requireObject would fail and the whole list would
        // give way to the fallback, "a" included.
        for (const auto& [key, value] : data.items()) {
            requireObject(value, "ProfileCenter");
            centers.append(ProfileCenter::fromJson(QString::fromStdString(key), value));
        }
        co_return FetchResult<QList<ProfileCenter>>::answered(std::move(centers));
    } catch (const std::exception&) {
    }
    co_return FetchResult<QList<ProfileCenter>>::fallback({});
}

QCoro::Task<FetchResult<ProfileInsights>> AppRepositoryProfile::fetchProfileInsights()
{
    try {
        repository_.configureCurrentUser();
        auto request = repository_.apiClient()->getJson(u"/profile/insights"_s);
        const Json answer = co_await request;
        co_return FetchResult<ProfileInsights>::answered(ProfileInsights::fromJson(readDataObject(answer)));
    } catch (const std::exception&) {
    }
    co_return FetchResult<ProfileInsights>::fallback(defaultProfileInsights());
}

// ---- account edits ----

QCoro::Task<SavedUserSettings> AppRepositoryProfile::saveUserSettings(UserSettings settings)
{
    // The cached session to rewrite is the one of the account that saved.
    const AccountScope account = repository_.accountScope();
    // Both are taken before the first suspension. The account may change and the repository may go
    // away while the request is in flight, and neither could be detected afterwards without these
    // earlier marks.
    const std::weak_ptr<int> alive = repository_.aliveToken();
    repository_.configureCurrentUser();
    auto request = repository_.apiClient()->postJson(u"/profile/settings"_s, settings.toJson());
    const Json answer = co_await request;

    // The device-side display choices win over what the service echoes back.
    const UserSettings result = UserSettings::fromJson(readDataObject(answer)).copyWith({
        .appFontColor = settings.appFontColor,
        .cardOpacity = settings.cardOpacity,
        .chatFontColor = settings.chatFontColor,
        .novelModeEnabled = settings.novelModeEnabled,
        .showQuickInput = settings.showQuickInput,
    });

    // From here on the service has already accepted the change, so a local failure is carried in
    // the result and not thrown. A throw would tell the caller that the save itself was refused.
    std::exception_ptr localFailure;
    // The alive token is tested first because everything after it reaches into the repository. The
    // account test then keeps one user's settings out of another user's cached session.
    if (!alive.expired() && account.stillCurrent()) {
        // The session is read after the answer and not before the request, so changes made to it
        // in the meantime are kept. Only its "settings" member is replaced, and a missing or
        // signed-out session is left as it is.
        const std::optional<Json> cached = repository_.cachedSession();
        if (cached && AppRepository::isAuthenticatedSession(*cached)) {
            Json session = *cached;
            session["settings"] = result.toJson();
            try {
                auto saving = repository_.saveCachedSession(std::move(session));
                co_await saving;
            } catch (...) {
                // Catches every exception type, since whatever went wrong locally must not hide
                // the accepted settings returned below.
                localFailure = std::current_exception();
            }
        }
    }
    co_return SavedUserSettings{.settings = result, .localFailure = localFailure};
}

QCoro::Task<ProfileSummary> AppRepositoryProfile::saveProfile(ProfileSummary summary, bool includePromotionCode)
{
    repository_.configureCurrentUser();
    // The full summary is serialized first and the promotion code is then removed from this copy,
    // so the field is absent from the request instead of being sent empty.
    Json body = summary.toJson();
    if (!includePromotionCode)
        body.erase("promotion_code");
    auto request = repository_.apiClient()->postJson(u"/profile"_s, std::move(body));
    const Json answer = co_await request;
    co_return ProfileSummary::fromJson(readDataObject(answer));
}

// All three parameters are plain strings in alphabetical order, confirmation first, so a swapped
// argument still compiles. The body below assigns them by name.
QCoro::Task<void> AppRepositoryProfile::changePassword(QString confirmPassword, QString currentPassword,
                                                       QString newPassword)
{
    repository_.configureCurrentUser();
    Json body = Json::object();
    body["current_password"] = currentPassword;
    body["new_password"] = newPassword;
    body["confirm_password"] = confirmPassword;
    auto request = repository_.apiClient()->postJson(u"/profile/change-password"_s, std::move(body));
    // The answer's content is dropped; completing without an exception is the only sign of
    // success.
    co_await request;
}

QCoro::Task<ProfileSummary> AppRepositoryProfile::postForSummary(QString path, Json body)
{
    repository_.configureCurrentUser();
    auto request = repository_.apiClient()->postJson(std::move(path), std::move(body));
    const Json answer = co_await request;
    co_return ProfileSummary::fromJson(dataMemberObject(answer, "summary"));
}

QCoro::Task<ProfileSummary> AppRepositoryProfile::createPromotionReward(QString inviteCode)
{
    auto posting = postForSummary(u"/profile/promotion"_s, Json{{"invite_code", inviteCode}});
    co_return co_await posting;
}

QCoro::Task<ProfileSummary> AppRepositoryProfile::redeemCdk(QString code)
{
    auto posting = postForSummary(u"/profile/redeem-cdk"_s, Json{{"code", code}});
    co_return co_await posting;
}

// ---- activity centre ----

QCoro::Task<ActivityCenterSnapshot> AppRepositoryProfile::fetchActivityCenter()
{
    repository_.configureCurrentUser();
    auto request = repository_.apiClient()->getJson(u"/activity-center"_s);
    const Json answer = co_await request;
    co_return ActivityCenterSnapshot::fromJson(readDataObject(answer));
}

QCoro::Task<ActivityParticipation> AppRepositoryProfile::submitActivityParticipation(qint64 campaignId,
                                                                                     qint64 platformId,
                                                                                     QString submissionUrl)
{
    repository_.configureCurrentUser();
    Json body = Json::object();
    body["campaign_id"] = campaignId;
    body["platform_id"] = platformId;
    body["submission_url"] = submissionUrl;
    auto request = repository_.apiClient()->postJson(u"/activity-center/participations"_s, std::move(body));
    const Json answer = co_await request;
    co_return ActivityParticipation::fromJson(dataMemberObject(answer, "participation"));
}

QCoro::Task<ProfileSummary> AppRepositoryProfile::claimActivityPrimaryReward(qint64 participationId)
{
    // For participation 7 the path is "/activity-center/participations/7/claim-primary". The id in
    // the path says everything, so the body is an empty object.
    auto posting = postForSummary(
        u"/activity-center/participations/"_s + QString::number(participationId) + u"/claim-primary"_s,
        Json::object());
    co_return co_await posting;
}

QCoro::Task<ProfileSummary> AppRepositoryProfile::claimActivitySecondaryReward(qint64 participationId)
{
    auto posting = postForSummary(
        u"/activity-center/participations/"_s + QString::number(participationId) + u"/claim-secondary"_s,
        Json::object());
    co_return co_await posting;
}

QCoro::Task<QString> AppRepositoryProfile::generateActivityPromotionCopy(qint64 campaignId, qint64 platformId)
{
    repository_.configureCurrentUser();
    Json body = Json::object();
    body["campaign_id"] = campaignId;
    body["platform_id"] = platformId;
    auto request =
        repository_.apiClient()->postJson(u"/activity-center/generate-copy"_s, std::move(body), generateCopyTimeout);
    const Json answer = co_await request;
    // Three outcomes follow: an absent or null "content" gives an empty text, a value of another
    // type throws, and a text is trimmed. A text of blanks only therefore also comes back empty.
    const Json& data = readDataObject(answer);
    const auto it = data.find("content");
    if (it == data.end() || it->is_null())
        co_return QString();
    if (!it->is_string())
        throw RecordReadError(u"content: expected a text"_s);
    co_return trimText(fromStd(it->get<std::string>()));
}

// ---- payments ----

QCoro::Task<QList<PaymentChannelOption>> AppRepositoryProfile::fetchPaymentChannels()
{
    repository_.configureCurrentUser();
    auto request = repository_.apiClient()->getJson(u"/payment/channels"_s);
    const Json answer = co_await request;
    // An object answer with no "data", or with null there, counts as having no channels.
    // Everything else, including an answer that is not an object, goes to readDataRecords, which
    // decides what is readable.
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (answer.is_object() && (data == answer.end() || data->is_null()))
        co_return QList<PaymentChannelOption>{};
    co_return readDataRecords<PaymentChannelOption>(answer);
}

// The client does not resend a POST after switching routes, so one call here sends the order at
// most once through that recovery. Whether to try again is the caller's decision.
QCoro::Task<PaymentOrderSnapshot> AppRepositoryProfile::createPaymentOrder(qint64 channelId, QString note,
                                                                           QString orderType, double amount,
                                                                           PaymentOrderOptions options)
{
    repository_.configureCurrentUser();
    Json body = Json::object();
    body["channel_id"] = channelId;
    body["amount"] = amount;
    body["order_type"] = orderType;
    body["points_awarded"] = options.pointsAwarded.value_or(0);
    // Unset recharge points fall back to the total, and the total to 0. With pointsAwarded 100 and
    // nothing else, the body carries 100, 100 and 0 for gifts; with rechargePointsAwarded 80 as
    // well it carries 100, 80 and 0. An explicit 0 is kept as 0.
    body["recharge_points_awarded"] = options.rechargePointsAwarded.value_or(options.pointsAwarded.value_or(0));
    body["gift_points_awarded"] = options.giftPointsAwarded.value_or(0);
    body["membership_plan"] = options.membershipPlan;
    body["note"] = note;
    auto request = repository_.apiClient()->postJson(u"/payment/orders"_s, std::move(body));
    const Json answer = co_await request;
    co_return PaymentOrderSnapshot::fromJson(readDataObject(answer));
}

QCoro::Task<PaymentOrderSnapshot> AppRepositoryProfile::queryPaymentOrder(qint64 orderId)
{
    // The state is asked for with a POST, so unlike a GET it is not repeated on another route
    // after a network failure.
    repository_.configureCurrentUser();
    auto request = repository_.apiClient()->postJson(u"/payment/orders/"_s + QString::number(orderId) + u"/query"_s,
                                                     Json::object());
    const Json answer = co_await request;
    co_return PaymentOrderSnapshot::fromJson(readDataObject(answer));
}

} // namespace korvel
