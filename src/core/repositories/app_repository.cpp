#include "repositories/app_repository.h"

#include "repositories/app_repository_chat.h"
#include "repositories/app_repository_content.h"
#include "repositories/app_repository_profile.h"
#include "repositories/app_repository_support.h"

namespace korvel {

AppRepository::AppRepository(ApiClient* apiClient, LocalStorageService* localStorage,
                             ChatStreamService* chatStreamService)
    : apiClient_(apiClient),
      localStorage_(localStorage),
      chatStreamService_(chatStreamService),
      chat_(std::make_unique<AppRepositoryChat>(*this)),
      content_(std::make_unique<AppRepositoryContent>(*this)),
      profile_(std::make_unique<AppRepositoryProfile>(*this)),
      support_(std::make_unique<AppRepositorySupport>(*this))
{
}

AppRepository::~AppRepository() = default;

void AppRepository::configureCurrentUser()
{
    const QString token = localStorage_->authToken();
    apiClient_->setAuthToken(token);
}

} // namespace korvel
