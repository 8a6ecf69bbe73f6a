#pragma once

// The one facade through which the application state and a few screens reach the
// service and the local store: one operation per service call, mapping answers to
// records. The operations are spread over this class (session, sign-in, codes,
// uploads, catalogues, version) and its four facets.

#include "services/api_client.h"
#include "services/chat_stream_service.h"
#include "services/local_storage_service.h"
#include "utils/json.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace korvel {

class AppRepositoryChat;
class AppRepositoryContent;
class AppRepositoryProfile;
class AppRepositorySupport;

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

    // Copies the stored token into the REST client (a blank token sends no token headers).
    void configureCurrentUser();

private:
    ApiClient* apiClient_;
    LocalStorageService* localStorage_;
    ChatStreamService* chatStreamService_;
    std::unique_ptr<AppRepositoryChat> chat_;
    std::unique_ptr<AppRepositoryContent> content_;
    std::unique_ptr<AppRepositoryProfile> profile_;
    std::unique_ptr<AppRepositorySupport> support_;
};

} // namespace korvel
