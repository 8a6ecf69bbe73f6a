#pragma once

// The one facade through which the application state and a few screens reach the
// service and the local store: one operation per service call, mapping answers to
// records. The operations are spread over this class (session, sign-in, codes,
// uploads, catalogues, version) and its four facets.

#include "models/ai_catalog.h"
#include "models/avatar_preset.h"
#include "models/prompt_preset.h"
#include "models/register_flow.h"
#include "models/service_config.h"
#include "repositories/fetch_result.h"
#include "services/api_client.h"
#include "services/chat_stream_service.h"
#include "services/local_storage_service.h"
#include "utils/json.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace korvel {

// Reading the "data" member of a service answer. A value of another type there (or
// none) fails with RecordReadError, exactly as a failed request does.

// "data" as a JSON object: a reference into the answer, or, from an answer given up
// (an rvalue), the member moved out. Never a deep copy.
const Json& readDataObject(const Json& answer);
Json readDataObject(Json&& answer);
// "data" as a JSON array whose every item is an object (a reference into the answer).
const Json& readDataList(const Json& answer);
Json readDataList(Json&&) = delete; // would refer into a temporary
// "data" as a list of records read by T::fromJson; one bad item fails the whole list.
template <typename T>
QList<T> readDataRecords(const Json& answer)
{
    const Json& list = readDataList(answer);
    QList<T> out;
    out.reserve(static_cast<qsizetype>(list.size()));
    for (const Json& item : list)
        out.append(T::fromJson(item));
    return out;
}

// The account whose keys were in use when an operation started. A local write after
// an await goes ahead only while that account is still the current one, so an answer
// fetched for one account never lands under another account's keys.
class AccountScope {
public:
    explicit AccountScope(const LocalStorageService& storage)
        : storage_(&storage), userId_(storage.currentUserId()) {}

    std::optional<qint64> userId() const { return userId_; }
    bool stillCurrent() const { return storage_->currentUserId() == userId_; }

private:
    const LocalStorageService* storage_;
    std::optional<qint64> userId_;
};

class AppRepositoryChat;
class AppRepositoryContent;
class AppRepositoryProfile;
class AppRepositorySupport;

// The named arguments of AppRepository::registerAccount.
struct RegisterArguments {
    int age = 0;
    QString displayName = {};
    QString email = {};
    QString emailCode = {};
    QString gender = {};
    QString inviteCode = {};
    QString orientation = {};
    QString password = {};
    QString themeMode = {};
};

class AppRepository {
public:
    // The services outlive the repository.
    AppRepository(ApiClient* apiClient, LocalStorageService* localStorage, ChatStreamService* chatStreamService);
    ~AppRepository();
    AppRepository(const AppRepository&) = delete;
    AppRepository& operator=(const AppRepository&) = delete;

    ApiClient* apiClient() const { return apiClient_; }
    LocalStorageService* localStorage() const { return localStorage_; }
    ChatStreamService* chatStreamService() const { return chatStreamService_; }

    AppRepositoryChat& chat() const { return *chat_; }
    AppRepositoryContent& content() const { return *content_; }
    AppRepositoryProfile& profile() const { return *profile_; }
    AppRepositorySupport& support() const { return *support_; }

    // Captures the account current now; see AccountScope.
    AccountScope accountScope() const { return AccountScope(*localStorage_); }

    // Expires with the repository, so work resumed after an await can tell it is gone.
    std::weak_ptr<int> aliveToken() const { return alive_; }

    // ---- session and local state ----

    // Copies the stored token into the REST client (a blank token sends no token headers).
    void configureCurrentUser();
    QString authToken() const;
    std::optional<Json> cachedSession() const;
    // A stored token, or else a cached session.
    bool hasAuthenticatedUser() const;
    // "current_user" is a JSON object with at least one entry.
    static bool isAuthenticatedSession(const Json& session);
    // Caches an authenticated session with the stored token; removes the cache otherwise.
    QCoro::Task<void> saveCachedSession(Json session);
    // GET "/session": the session object; the cache follows it.
    QCoro::Task<Json> fetchSession();
    // Forgets the token and the cached session, here and in the REST client.
    QCoro::Task<void> clearAuthSession();
    QCoro::Task<void> setUseCloudStorage();
    QCoro::Task<void> clearApplicationCache();

    // ---- sign-in, registration and password ----

    // Both complete with the session and leave its token stored and in use.
    QCoro::Task<Json> login(QString email, QString password);
    QCoro::Task<Json> registerAccount(RegisterArguments arguments);
    // The local session is gone afterwards even when the request fails.
    QCoro::Task<void> logout();
    // The answer's data object (empty when there is none), e.g. with "cooldown_seconds".
    QCoro::Task<Json> sendRegisterEmailCode(QString email);
    QCoro::Task<void> verifyRegisterEmailCode(QString code, QString email);
    QCoro::Task<void> verifyRegisterInviteCode(QString code);
    QCoro::Task<Json> sendResetPasswordCode(QString email);
    QCoro::Task<void> resetPassword(QString code, QString confirmPassword, QString email, QString newPassword);

    // ---- image upload ----

    // The URL of the uploaded image; "" when the answer names none.
    QCoro::Task<QString> uploadImage(QByteArray bytes, QString directory, QString filename);

    // ---- catalogues, configuration and version (these never fail) ----

    QCoro::Task<FetchResult<AiMetaCatalog>> fetchAiMeta();
    QCoro::Task<FetchResult<QList<PromptPreset>>> fetchPromptPresets();
    // Each tag as the service's object; sent with whatever token the client holds.
    QCoro::Task<FetchResult<QList<Json>>> fetchPublicContentTags();
    QCoro::Task<FetchResult<QList<AvatarPresetOption>>> fetchAvatarPresets();
    QCoro::Task<FetchResult<SystemMetaConfig>> fetchSystemMetaConfig();
    QCoro::Task<FetchResult<RegisterFlowConfig>> fetchRegisterFlowConfig();
    // None when the service reports no version data.
    QCoro::Task<FetchResult<std::optional<AppVersionUpdate>>> fetchAppVersionUpdate(QString platform,
                                                                                    QString currentVersion,
                                                                                    qint64 currentBuildNumber);

private:
    // Stores the answer's token and caches its session; completes with the session.
    QCoro::Task<Json> acceptSessionAnswer(Json answer);
    QCoro::Task<Json> postCodeRequest(QString path, Json body);

    ApiClient* apiClient_;
    LocalStorageService* localStorage_;
    ChatStreamService* chatStreamService_;
    std::unique_ptr<AppRepositoryChat> chat_;
    std::unique_ptr<AppRepositoryContent> content_;
    std::unique_ptr<AppRepositoryProfile> profile_;
    std::unique_ptr<AppRepositorySupport> support_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace korvel
