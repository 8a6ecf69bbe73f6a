/*
 * Drives the app version check against a fake service, one table row per answer. Each row seeds an
 * older pending update, starts a check, overlaps a second one, then runs both to the end before
 * looking at the stored state, the notifications and the request sent.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "state/app_state.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

// Needed for a column of this type in the data table; the macro must stand outside any namespace.
Q_DECLARE_METATYPE(korvel::testing::FakeResponse)

class TestAppStateVersion : public QObject {
    Q_OBJECT
private slots:
    void versionCheckKeepsOnlyRealUpdates_data()
    {
        QTest::addColumn<FakeResponse>("answer");
        QTest::addColumn<bool>("pending");
        QTest::newRow("update") << FakeResponse::json({{"data", {{"has_update", true}, {"is_force_update", false}}}}) << true;
        QTest::newRow("no update") << FakeResponse::json({{"data", {{"has_update", false}}}}) << false;
        QTest::newRow("no version data") << FakeResponse::json({{"data", nullptr}}) << false;
        QTest::newRow("service error") << FakeResponse::json({{"message", "维护"}}, 500) << false;
    }

    void versionCheckKeepsOnlyRealUpdates()
    {
        QFETCH(FakeResponse, answer);
        QFETCH(bool, pending);
        StateFixture f;
        // Seeding a value means the false rows pass only if the check clears it, even on a 500
        // answer.
        f.state().pendingAppUpdate = AppVersionUpdate{true, false, std::nullopt}; // an earlier result
        f.service().on("GET", QStringLiteral("/meta/app-version"), answer);

        auto checking = f.state().checkAppVersion();
        // The flag is already set before the task is run, which is what the overlapping call
        // meets.
        QVERIFY(f.state().isCheckingAppVersion);
        // A second check while one runs does nothing.
        runTask(f.state().checkAppVersion());
        runTask(std::move(checking));

        QVERIFY(!f.state().isCheckingAppVersion);
        QCOMPARE(f.state().pendingAppUpdate.has_value(), pending);
        QCOMPARE(f.notifications(), 2);
        const QList<FakeRequest> asked = f.service().requestsTo(QStringLiteral("/meta/app-version"));
        // One request for two calls shows that the overlapping check never reached the service.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().queryValue(QStringLiteral("platform")), QStringLiteral("windows"));
        QCOMPARE(asked.first().queryValue(QStringLiteral("current_version")), QStringLiteral("1.2.0"));
        QCOMPARE(asked.first().queryValue(QStringLiteral("current_build_number")), QStringLiteral("12"));
    }
};

QTEST_GUILESS_MAIN(TestAppStateVersion)
#include "test_app_state_version.moc"
