#pragma once

// A repository wired to the fake service on loopback and to a local store in a fresh
// storage folder, signed in as an account with a token (or a guest without one).

#include "repositories/app_repository.h"
#include "services/api_client.h"
#include "services/local_storage_service.h"
#include "support/fake_service.h"
#include "support/memory_key_store.h"
#include "support/store_sandbox.h"
#include "support/task_runner.h"

#include <memory>
#include <optional>

namespace korvel::testing {

inline Json signedInSession(qint64 account)
{
    return Json{{"current_user", {{"id", account}, {"display_name", "Mira"}}},
                {"settings", {{"theme_mode", "pink"}}}};
}

struct FacetRig {
    StoreSandbox box;
    FakeService service;
    ApiClient client{{ApiRouteDefinition{QStringLiteral("test"), service.baseUrl()}}, newLoopbackHttpClient()};
    std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
    std::unique_ptr<LocalStorageService> store;
    std::unique_ptr<AppRepository> repository;

    explicit FacetRig(std::optional<qint64> account = 7, const QString& token = QStringLiteral("tok-7"))
    {
        client.configureRoutes(false, service.baseUrl());
        store = std::make_unique<LocalStorageService>(OrderedTextMap{}, std::make_shared<DataProtection>(keys));
        runTask(store->initialize());
        if (account)
            signIn(*account, token);
        repository = std::make_unique<AppRepository>(&client, store.get(), nullptr);
    }

    // A second service over the same files, as after a restart of the process.
    std::unique_ptr<LocalStorageService> reopenedStore() const
    {
        box.restart();
        auto reopened = std::make_unique<LocalStorageService>(
            OrderedTextMap{}, std::make_shared<DataProtection>(keys));
        runTask(reopened->initialize());
        return reopened;
    }

    // Stores the account's session and token, as a sign-in does.
    void signIn(qint64 account, const QString& token)
    {
        runTask(store->setAuthToken(token));
        runTask(store->saveAuthBundle(signedInSession(account), token));
    }

    // A service route that signs in another account before it answers, as a sign-in
    // finishing while the request waits would.
    FakeHandler switchingAccount(qint64 account, FakeResponse response)
    {
        return [this, account, response](const FakeRequest&) {
            signIn(account, QStringLiteral("tok-%1").arg(account));
            return response;
        };
    }
};

inline FakeResponse dataAnswer(const Json& data)
{
    return FakeResponse::json(Json{{"code", 0}, {"data", data}});
}

} // namespace korvel::testing
