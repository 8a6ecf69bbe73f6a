#pragma once

// The application state on real parts for tests: a fresh store folder, the local store,
// the REST client and the streamed-reply service pointed at a FakeService on loopback,
// the repository over them, and an AppState whose clock, pauses and font loading are
// driven by the test.
//
//   StateFixture f;
//   f.serveSignedInSession(7);
//   runTask(f.store().setAuthToken(u"token"_s));
//   runTask(f.state().initialize());

#include "fake_service.h"
#include "memory_key_store.h"
#include "store_sandbox.h"

#include "services/api_client.h"
#include "services/chat_stream_service.h"
#include "services/local_storage_service.h"
#include "state/state_environment.h"
#include "state/state_tasks.h"
#include "utils/json.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace korvel {
class AppRepository;
class AppState;
} // namespace korvel

namespace korvel::testing {

// A clock that moves only when told (or when the state pauses), and a record of pauses.
class FakeStateClock {
public:
    qint64 micros = 1'700'000'000'000'000; // 2023-11-14
    QList<std::chrono::milliseconds> pauses;
    // Moves the clock forward after every reading (0: it stands still between steps).
    std::chrono::milliseconds advancePerRead{0};

    void advance(std::chrono::milliseconds by) { micros += by.count() * 1000; }
};

// Delivers the events already posted, among them the unwinding of scopes that ended:
// a waiter cut off by an ended scope is resumed only from the event loop, so a test that
// tears its pages or its state down must let that happen before the loop stops turning
// (else the cut-off coroutines are never resumed nor freed).
void finishEndedWork();

class StateFixture {
public:
    StateFixture();
    // The same, with further routes offered before the fake service's (first preferred).
    explicit StateFixture(const QStringList& routesBeforeService);
    ~StateFixture();
    StateFixture(const StateFixture&) = delete;
    StateFixture& operator=(const StateFixture&) = delete;

    FakeService& service() { return *service_; }
    StoreSandbox& sandbox() { return sandbox_; }
    ApiClient& client() { return *client_; }
    LocalStorageService& store() { return *store_; }
    AppRepository& repository() { return *repository_; }
    AppState& state() { return *state_; }
    FakeStateClock& clock() { return *clock_; }

    // Font keys the state asked to load, and whether loading fails.
    QStringList& loadedFonts() { return *loadedFonts_; }
    void setFontLoadFails(bool fails) { *fontLoadFails_ = fails; }
    // Progress values every font load reports before it completes.
    void setFontLoadProgress(QList<double> reports) { *fontProgress_ = std::move(reports); }
    // Loading this key first waits `ms` of real time, then fails or completes.
    void setFontLoadPause(const QString& key, int ms, bool fails) { fontPauses_->insert(key, {ms, fails}); }
    // Loading this key waits until the returned completion completes (with an error:
    // the load fails), so the test decides when the download ends.
    std::shared_ptr<OneShotCompletion> holdFontLoad(const QString& key);
    // The version the running application reports ("1.2.0", build "12" by default);
    // none: reading it fails.
    void setRunningVersion(std::optional<RunningVersion> version) { *runningVersion_ = std::move(version); }

    // Counts changed() of the state from now on.
    int notifications() const { return *notifications_; }
    void resetNotifications() { *notifications_ = 0; }

    // A complete user object of the service, with the given id and name.
    static Json userJson(qint64 id, const QString& displayName = QStringLiteral("小满"));
    // A signed-in session object ({"current_user", "settings"}).
    static Json sessionJson(qint64 userId, const QString& displayName = QStringLiteral("小满"));
    // A character card object.
    static Json characterJson(qint64 id, const QString& name);

    // A complete profile summary object with the given name and points.
    static Json profileJson(const QString& displayName, qint64 points);

    // GET /session answers this user signed in / signed out.
    void serveSignedInSession(qint64 userId, const QString& displayName = QStringLiteral("小满"));
    void serveSignedOutSession();
    // The catalogue, home, character and profile routes of a bootstrap, answered with
    // small valid values (home: no recent chats).
    void serveBootstrapRoutes();

    // A real sign-in by password against the service: "/auth/login" answers the session
    // of `userId` with the token "token-<id>", and GET /session answers it from then on.
    // What the sign-in loads besides comes from the routes the test scripted (others
    // answer 404 and fall back).
    void signIn(qint64 userId, const QString& displayName = QStringLiteral("小满"));
    // A real sign-out: "/auth/logout" answers, then the guest start-up runs against a
    // signed-out GET /session.
    void signOut();

    // Builds a new AppState on the same services (the old one is disposed and deleted).
    void rebuildState();
    // A restart of the process on the same device: the state, repository, services and
    // the loaded store are dropped once the pending writes have landed, and built again
    // over the same storage folder (the fake service goes on).
    void restartProcess();

private:
    void buildServices();
    // Ends the state, then the repository and the client, unwinding what each ended.
    void releaseServices();
    // As the client's end: the queued writes land, those a full disk refused are tried once more.
    void drainStoreAtTheEnd();

    StoreSandbox sandbox_;
    QList<ApiRouteDefinition> routes_;
    std::unique_ptr<FakeService> service_;
    std::shared_ptr<MemoryKeyStore> keys_ = std::make_shared<MemoryKeyStore>();
    std::unique_ptr<ApiClient> client_;
    std::unique_ptr<LocalStorageService> store_;
    std::unique_ptr<ChatStreamService> streams_;
    std::unique_ptr<AppRepository> repository_;
    std::unique_ptr<AppState> state_;
    std::shared_ptr<FakeStateClock> clock_ = std::make_shared<FakeStateClock>();
    std::shared_ptr<QStringList> loadedFonts_ = std::make_shared<QStringList>();
    std::shared_ptr<bool> fontLoadFails_ = std::make_shared<bool>(false);
    std::shared_ptr<std::optional<RunningVersion>> runningVersion_ =
        std::make_shared<std::optional<RunningVersion>>(RunningVersion{QStringLiteral("1.2.0"), QStringLiteral("12")});
    std::shared_ptr<QList<double>> fontProgress_ = std::make_shared<QList<double>>();
    std::shared_ptr<QHash<QString, std::pair<int, bool>>> fontPauses_ =
        std::make_shared<QHash<QString, std::pair<int, bool>>>();
    std::shared_ptr<QHash<QString, std::shared_ptr<OneShotCompletion>>> fontGates_ =
        std::make_shared<QHash<QString, std::shared_ptr<OneShotCompletion>>>();
    std::shared_ptr<int> notifications_ = std::make_shared<int>(0);
    QMetaObject::Connection counting_;
};

} // namespace korvel::testing
