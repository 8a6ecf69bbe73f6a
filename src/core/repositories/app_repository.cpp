#include "repositories/app_repository.h"

#include "repositories/app_repository_chat.h"
#include "repositories/app_repository_content.h"
#include "repositories/app_repository_profile.h"
#include "repositories/app_repository_support.h"

namespace korvel {

namespace {

const Json& dataMember(const Json& answer)
{
    static const Json null;
    if (!answer.is_object())
        return null;
    const auto it = answer.find("data");
    return it == answer.end() ? null : *it;
}

[[noreturn]] void failData(const char* expected, const Json& data)
{
    throw RecordReadError(QStringLiteral("data: expected %1 (got %2)")
                              .arg(QLatin1String(expected), QLatin1String(data.type_name())));
}

} // namespace

Json readDataObject(const Json& answer)
{
    const Json& data = dataMember(answer);
    if (!data.is_object())
        failData("an object", data);
    return data;
}

Json readDataList(const Json& answer)
{
    const Json& data = dataMember(answer);
    if (!data.is_array())
        failData("a list", data);
    for (const Json& item : data) {
        if (!item.is_object())
            failData("a list of objects", item);
    }
    return data;
}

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
