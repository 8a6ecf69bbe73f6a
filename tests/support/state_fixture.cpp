/*
 * Runs a real AppState, repository, API client and store against the fake service, with time, font
 * loading and the running version replaced by values the test controls. The constructor lists the
 * routes, builds the services and then the state on top of them. Teardown runs the other way: the
 * state is disposed, its store writes are drained, and only then are state and services released.
 * The clock, font and version settings sit behind shared pointers, so they carry over to a rebuilt
 * state and a test can change them while it runs.
 */
#include "state_fixture.h"

#include "task_runner.h"

#include "models/character.h"
#include "models/profile_summary.h"
#include "repositories/app_repository.h"
#include "services/data_protection.h"
#include "services/store_files.h"
#include "state/app_state.h"
#include "state/state_tasks.h"
#include "utils/api_error.h"

#include <QCoreApplication>
#include <QTest>

namespace korvel::testing {

namespace {

// The clock has already moved by the full pause when the caller resumes, so a 30 second delay
// costs one turn of the event loop. The parameters are taken by value so that they live in the
// coroutine's frame across the suspension.
QCoro::Task<void> fakePause(std::shared_ptr<FakeStateClock> clock, std::chrono::milliseconds pause)
{
    clock->pauses.append(pause);
    clock->advance(pause);
    // Resumes from the event loop, as a real timer would, but without waiting.
    PauseAwaitable nextTurn{std::chrono::milliseconds(0)};
    co_await nextTurn;
}

QCoro::Task<void> fakeFontLoad(std::shared_ptr<QStringList> loaded, std::shared_ptr<bool> fails, QString key)
{
    // Recorded before the failure check, so failed loads are listed too.
    loaded->append(key);
    if (*fails)
        throw ApiError(QStringLiteral("字体下载失败"));
    co_return;
}

// The steps run in a fixed order: record the key, wait at its gate, wait out its pause, fail if
// told to, then report progress. A load that fails therefore reports none.
QCoro::Task<void> fakeFontLoadWithProgress(std::shared_ptr<QStringList> loaded, std::shared_ptr<bool> fails,
                                           std::shared_ptr<QList<double>> progress,
                                           std::shared_ptr<QHash<QString, std::pair<int, bool>>> pauses,
                                           std::shared_ptr<QHash<QString, std::shared_ptr<OneShotCompletion>>> gates,
                                           QString key, std::function<void(double)> onProgress)
{
    loaded->append(key);
    // A key without a gate yields a null pointer and goes straight on.
    if (const auto gate = gates->value(key)) {
        auto waiting = gate->wait();
        co_await waiting;
    }
    if (pauses->contains(key)) {
        // Copied before the wait, so changing the entry meanwhile does not affect this load. An
        // entry of 200 and true waits 200 ms, then throws; the fake clock is not advanced.
        const auto [ms, pauseFails] = pauses->value(key);
        PauseAwaitable waiting{std::chrono::milliseconds(ms)};
        co_await waiting;
        if (pauseFails)
            throw ApiError(QStringLiteral("字体下载失败 (503)"));
    }
    // Read after the waits, so a test can still switch the outcome while the load is held.
    if (*fails)
        throw ApiError(QStringLiteral("字体下载失败"));
    for (double report : *progress) {
        if (onProgress)
            onProgress(report);
    }
}

} // namespace

StateFixture::StateFixture() : StateFixture(QStringList()) {}

StateFixture::StateFixture(const QStringList& routesBeforeService) : service_(std::make_unique<FakeService>())
{
    for (const QString& url : routesBeforeService)
        routes_.append({QStringLiteral("线路%1").arg(routes_.size() + 1), url});
    // The fake service comes last. With one URL given first, that URL is the route the client
    // starts on, and this one is the second.
    routes_.append({QStringLiteral("测试线路"), service_->baseUrl()});
    buildServices();
    // Route probes of the start-up ask for the system configuration.
    service_->on("GET", QStringLiteral("/meta/system-config"), FakeResponse::json({{"data", Json::object()}}));
    rebuildState();
}

void StateFixture::buildServices()
{
    // Built in order of dependence: the stream service takes the client's raw pointer, and the
    // repository takes those of client, store and streams.
    client_ = std::make_unique<ApiClient>(routes_, newLoopbackHttpClient());
    client_->configureRoutes(false, routes_.first().baseUrl);
    store_ = std::make_unique<LocalStorageService>(OrderedTextMap{}, std::make_shared<DataProtection>(keys_));
    runTask(store_->initialize());
    streams_ = std::make_unique<ChatStreamService>(client_.get());
    repository_ = std::make_unique<AppRepository>(client_.get(), store_.get(), streams_.get());
}

void StateFixture::restartProcess()
{
    // Writes started without waiting (markers, snapshots) land before the "process" ends.
    QTest::qWait(100);
    if (state_)
        state_->dispose();
    // As the client's end: what the state stored on its way out lands before the
    // services go.
    drainStoreAtTheEnd();
    releaseServices();
    // releaseServices() leaves the store alone, so it is dropped here, before the sandbox restarts
    // and a new store is opened.
    store_.reset();
    sandbox_.restart();
    buildServices();
    rebuildState();
}

// Delivers events that are already posted; it does not wait for timers or the network.
void finishEndedWork()
{
    // Unwinding one scope can end another (a page's coroutine owning a child's scope).
    for (int round = 0; round < 4; ++round)
        QCoreApplication::sendPostedEvents();
}

StateFixture::~StateFixture()
{
    // What the state stored on its way out lands while the event loop still runs, so no
    // write's waiter is left suspended when the process ends.
    if (state_)
        state_->dispose();
    drainStoreAtTheEnd();
    releaseServices();
}

void StateFixture::drainStoreAtTheEnd()
{
    // The second drain waits for the writes that the retry started. Each drain has its own limit
    // of 20 seconds.
    store::FileWork::current().drain(std::chrono::milliseconds(20000));
    retryFailedWrites();
    store::FileWork::current().drain(std::chrono::milliseconds(20000));
}

void StateFixture::releaseServices()
{
    // The state holds a raw pointer to the repository, so it goes first, and its ended coroutines
    // unwind while the repository still exists.
    state_.reset();
    finishEndedWork();
    repository_.reset();
    // The client goes before the store: requests it aborts resume their waiters, which
    // may still read the store before they notice the repository is gone.
    streams_.reset();
    client_.reset();
    finishEndedWork();
}

void StateFixture::rebuildState()
{
    // The services stay as they are; only the state is replaced. After restartProcess() there is
    // no old state left to dispose.
    if (state_)
        state_->dispose();
    state_.reset();
    AppStateEnvironment environment;
    auto clock = clock_;
    // Returns the time before the step: starting at 1000 with an advance worth 5 microseconds,
    // reads give 1000, 1005, 1010.
    environment.nowMicros = [clock] {
        const qint64 now = clock->micros;
        clock->advance(clock->advancePerRead);
        return now;
    };
    environment.delay = [clock](std::chrono::milliseconds pause) { return fakePause(clock, pause); };
    auto loaded = loadedFonts_;
    auto fails = fontLoadFails_;
    environment.loadFont = [loaded, fails](QString key) { return fakeFontLoad(loaded, fails, key); };
    auto progress = fontProgress_;
    auto pauses = fontPauses_;
    auto gates = fontGates_;
    environment.loadFontWithProgress = [loaded, fails, progress, pauses, gates](
                                           QString key, std::function<void(double)> onProgress) {
        return fakeFontLoadWithProgress(loaded, fails, progress, pauses, gates, std::move(key), std::move(onProgress));
    };
    auto version = runningVersion_;
    // Looks at the version on each call, so a test may set or clear it after the state is built.
    environment.runningVersion = [version]() -> QCoro::Task<RunningVersion> {
        if (!*version)
            throw ApiError(QStringLiteral("版本信息不可用"));
        co_return RunningVersion(**version);
    };
    // The poll's timer never fires on its own within a test: tests fire its ticks.
    environment.supportPollInterval = std::chrono::hours(1);
    state_ = std::make_unique<AppState>(repository_.get(), std::move(environment));
    *notifications_ = 0;
    auto counter = notifications_;
    // Connected once the state is constructed, so the count covers only signals sent after that.
    counting_ = QObject::connect(state_.get(), &AppState::changed, [counter] { ++*counter; });
}

Json StateFixture::userJson(qint64 id, const QString& displayName)
{
    return Json{{"id", id},
                {"display_name", displayName},
                {"email", "user" + std::to_string(id) + "@example.com"},
                {"age", 20},
                {"gender", ""},
                {"orientation", ""},
                {"bio", ""},
                {"avatar_preset", "soft-pink"},
                {"avatar_url", ""},
                {"avatar_base64", ""},
                {"membership_tier", "free"},
                {"membership_tier_label", "免费"},
                {"is_support_manager", false},
                {"points", 10},
                {"total_likes", 0},
                {"joined_at", "2024-01-01T00:00:00Z"}};
}

Json StateFixture::sessionJson(qint64 userId, const QString& displayName)
{
    return Json{{"current_user", userJson(userId, displayName)}, {"settings", Json::object()}};
}

Json StateFixture::characterJson(qint64 id, const QString& name)
{
    // Going through the model's own toJson() keeps the field names in step with it; fields not set
    // here carry the model's defaults.
    Character character;
    character.id = id;
    character.name = name;
    return character.toJson();
}

Json StateFixture::profileJson(const QString& displayName, qint64 points)
{
    ProfileSummary summary;
    summary.displayName = displayName;
    summary.points = points;
    return summary.toJson();
}

void StateFixture::serveSignedInSession(qint64 userId, const QString& displayName)
{
    service_->on("GET", QStringLiteral("/session"), FakeResponse::json({{"data", sessionJson(userId, displayName)}}));
}

void StateFixture::serveSignedOutSession()
{
    service_->on("GET", QStringLiteral("/session"),
                 FakeResponse::json({{"data", {{"current_user", nullptr}, {"settings", Json::object()}}}}));
}

// Call this before the load starts, since a load looks up its gate once. The gate stays registered
// for later loads of the key, and a second call for the same key replaces it without releasing
// loads that wait on the first.
std::shared_ptr<OneShotCompletion> StateFixture::holdFontLoad(const QString& key)
{
    auto gate = std::make_shared<OneShotCompletion>();
    fontGates_->insert(key, gate);
    return gate;
}

void StateFixture::signIn(qint64 userId, const QString& displayName)
{
    service_->on("POST", QStringLiteral("/auth/login"),
                 FakeResponse::json({{"data",
                                      {{"token", "token-" + std::to_string(userId)},
                                       {"session", sessionJson(userId, displayName)}}}}));
    // The session route must name the same user before the login runs, so that a session read
    // during or after it agrees with the login's answer.
    serveSignedInSession(userId, displayName);
    runTask(state_->loginWithPassword(QStringLiteral("user%1@example.com").arg(userId), QStringLiteral("secret")));
}

void StateFixture::signOut()
{
    service_->on("POST", QStringLiteral("/auth/logout"), FakeResponse::json({{"data", nullptr}}));
    // Switched before logout() runs, so a session read from then on finds no user.
    serveSignedOutSession();
    runTask(state_->logout());
}

// Gives the start-up requests empty answers. The session is not among them: serve a signed-in or
// signed-out one separately.
void StateFixture::serveBootstrapRoutes()
{
    service_->on("GET", QStringLiteral("/meta/ai-config"), FakeResponse::json({{"data", Json::object()}}));
    service_->on("GET", QStringLiteral("/meta/avatar-presets"), FakeResponse::json({{"data", Json::array()}}));
    service_->on("GET", QStringLiteral("/meta/register-flow"), FakeResponse::json({{"data", Json::object()}}));
    service_->on("GET", QStringLiteral("/meta/system-config"), FakeResponse::json({{"data", Json::object()}}));
    service_->on("GET", QStringLiteral("/home"),
                 FakeResponse::json({{"data",
                                      {{"recent_chats", Json::array()},
                                       {"announcements", Json::array()},
                                       {"notifications", Json::array()}}}}));
}

} // namespace korvel::testing
