/*
 * Tests how AppState chooses, saves and probes API routes, and how it checks for an app update.
 * TwoRoutes offers a dead address ahead of the fake service, so the preferred and the active route
 * can differ. The route tests compare the settings in memory and the address in use, with the
 * stored copy checked after successful saves; BlockedStoreWrites forces a save to fail so that the
 * restoring of the old connection can be seen. The last test covers version numbers that are odd
 * or cannot be read.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "state/app_state.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// Two routes: one where nothing listens (offered first), then the fake service.
struct TwoRoutes {
    // Must stay above f: members are initialised in the order of declaration, and the fixture's
    // route list is built from this string.
    QString dead = FakeService::refusedBaseUrl();
    StateFixture f{QStringList{dead}};
    QString live() { return f.service().baseUrl(); }
};

ApiConnectionSettings connection(bool autoConnect, const QString& endpoint)
{
    ApiConnectionSettings settings;
    settings.autoConnect = autoConnect;
    settings.preferredEndpoint = endpoint;
    return settings;
}

// Every write of the local store fails while this lives: a file takes the folder's place.
class BlockedStoreWrites {
public:
    // Deletes the folder with its contents and puts an empty file at the same path, so nothing can
    // be created beneath it.
    explicit BlockedStoreWrites(StateFixture& f) : folder_(f.sandbox().folder())
    {
        QDir(folder_).removeRecursively();
        QFile blocker(folder_);
        blocker.open(QIODevice::WriteOnly);
    }
    // Brings back an empty folder; what was stored before the block stays lost, so tests compare
    // the state in memory afterwards.
    ~BlockedStoreWrites()
    {
        QFile::remove(folder_);
        QDir().mkpath(folder_);
    }

private:
    QString folder_;
};

} // namespace

class TestAppStateRoutes : public QObject {
    Q_OBJECT
private slots:
    void connectionSettingsAreNormalisedAndProbed_data()
    {
        QTest::addColumn<bool>("autoConnect");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("preferred"); // 0 dead, 1 live
        QTest::addColumn<int>("active");
        // LIVE and DEAD are replaced with real addresses in the test body, because those exist
        // only once the fixture has been built. Spaces around a route are trimmed.
        QTest::newRow("spaces around a route") << false << QStringLiteral("  LIVE ") << 1 << 1;
        // An address that is no known route falls back to the first one, and without auto-connect
        // it becomes active even though it is dead.
        QTest::newRow("no route: the first one") << false << QStringLiteral("https://elsewhere.invalid/api") << 0 << 0;
        // Auto-connect moves the active route to the live one but leaves the saved preference on
        // the dead one.
        QTest::newRow("auto-connect leaves a dead route") << true << QStringLiteral("DEAD") << 0 << 1;
    }

    void connectionSettingsAreNormalisedAndProbed()
    {
        QFETCH(bool, autoConnect);
        QFETCH(QString, endpoint);
        QFETCH(int, preferred);
        QFETCH(int, active);
        TwoRoutes routes;
        const QStringList urls{routes.dead, routes.live()};
        endpoint.replace(QStringLiteral("LIVE"), routes.live()).replace(QStringLiteral("DEAD"), routes.dead);
        AppState& state = routes.f.state();

        runTask(state.saveApiConnectionSettings(connection(autoConnect, endpoint)));
        QCOMPARE(state.apiConnectionSettings, connection(autoConnect, urls.at(preferred)));
        QCOMPARE(routes.f.store().readApiConnectionSettings(), state.apiConnectionSettings);
        QCOMPARE(state.activeApiBaseUrl, urls.at(active));
        QCOMPARE(routes.f.client().baseUrl(), urls.at(active));
        // Every route was probed, in order, with or without auto-connect.
        QCOMPARE(state.apiRouteStatuses.size(), 2);
        QCOMPARE(state.apiRouteStatuses.at(0).baseUrl, routes.dead);
        QVERIFY(!state.apiRouteStatuses.at(0).reachable);
        QVERIFY(state.apiRouteStatuses.at(1).reachable);
        QCOMPARE(routes.f.notifications(), 2);
    }

    void failedSaveRestoresTheConnection()
    {
        TwoRoutes routes;
        AppState& state = routes.f.state();
        // A successful save gives the failing one below a known connection to return to.
        runTask(state.saveApiConnectionSettings(connection(false, routes.dead)));
        routes.f.resetNotifications();
        {
            BlockedStoreWrites blocked(routes.f);
            // The new route is live, so the failed write is the reason the change does not last.
            runTaskError(state.saveApiConnectionSettings(connection(false, routes.live())));
        }
        QCOMPARE(state.apiConnectionSettings, connection(false, routes.dead));
        QCOMPARE(state.activeApiBaseUrl, routes.dead);
        QCOMPARE(routes.f.client().baseUrl(), routes.dead);
        QCOMPARE(routes.f.notifications(), 2);
    }

    void selectingARoute()
    {
        TwoRoutes routes;
        AppState& state = routes.f.state();
        runTask(state.saveApiConnectionSettings(connection(false, routes.dead)));
        routes.f.resetNotifications();

        // An unknown route is refused here with an error, where saving settings would fall back to
        // the first route. Nothing changes and nobody is notified.
        const ApiError refused = runTaskError(state.selectApiRoute(QStringLiteral("https://elsewhere.invalid/api")));
        QCOMPARE(refused.message(), QStringLiteral("线路不可用"));
        QCOMPARE(state.apiConnectionSettings.preferredEndpoint, routes.dead);
        QCOMPARE(routes.f.notifications(), 0);

        runTask(state.selectApiRoute(routes.live()));
        QCOMPARE(state.apiConnectionSettings, connection(false, routes.live()));
        QCOMPARE(state.activeApiBaseUrl, routes.live());
        QCOMPARE(routes.f.store().readApiConnectionSettings().preferredEndpoint, routes.live());
        // Statuses keep the order of the routes, dead first, so index 1 is the live one.
        QVERIFY(state.apiRouteStatuses.at(1).isCurrent);
        QCOMPARE(routes.f.notifications(), 1);
    }

    void versionCheckWithAnOddOrUnreadableVersion()
    {
        StateFixture f;
        f.service().on("GET", QStringLiteral("/meta/app-version"),
                       FakeResponse::json({{"data", {{"has_update", true}, {"is_force_update", true}}}}));
        // 12b is not a whole number, so the build number is sent as 0, while the version text goes
        // out unchanged.
        f.setRunningVersion(RunningVersion{QStringLiteral("2.0.0"), QStringLiteral("12b")});
        runTask(f.state().checkAppVersion());
        QCOMPARE(f.service().lastRequest().queryValue(QStringLiteral("current_build_number")), QStringLiteral("0"));
        QCOMPARE(f.service().lastRequest().queryValue(QStringLiteral("current_version")), QStringLiteral("2.0.0"));
        QVERIFY(f.state().pendingAppUpdate->isForceUpdate);

        // A version that cannot be read reaches the caller after the flag is cleared.
        f.setRunningVersion(std::nullopt);
        f.resetNotifications();
        const ApiError error = runTaskError(f.state().checkAppVersion());
        QCOMPARE(error.message(), QStringLiteral("版本信息不可用"));
        QVERIFY(!f.state().isCheckingAppVersion);
        // One notification for setting the flag and one for clearing it, although the check
        // failed.
        QCOMPARE(f.notifications(), 2);
        // The count is still that of the first check, so the unreadable version stopped the second
        // before it asked the service.
        QCOMPARE(f.service().requestsTo(QStringLiteral("/meta/app-version")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestAppStateRoutes)
#include "test_app_state_routes.moc"
