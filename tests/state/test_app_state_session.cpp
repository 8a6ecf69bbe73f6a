/*
 * Runs the session side of AppState against a fake service and a local store: applying a session,
 * merging a profile into the current user and refreshing the profile overview. A test builds its
 * own StateFixture, prepares the store, user or routes it needs, and runs the coroutine to its end
 * with runTask or runTaskError. It then compares the state and the number of change notifications.
 * Some steps are called alone through an accessor class, so they can be checked without the
 * requests around them.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "state/app_state.h"

#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace korvel {

// Static forwarders without state of their own. guestBootstrap hands the task back, so the caller
// still has to run it to its end.
class AppStateTestAccess {
public:
    static void applySession(AppState& state, const Json& session) { state.applySessionContext(session); }
    static void syncUserFromProfile(AppState& state) { state.syncCurrentUserFromProfile(); }
    static QCoro::Task<void> guestBootstrap(AppState& state) { return state.bootstrapGuestState(); }
};

} // namespace korvel

namespace {

// Only the /profile answer is delayed, which lets a test act while it is pending. The profile
// carries 5 points and the centers answer a single "points" entry, and the overview test checks
// both.
void serveProfile(StateFixture& f, const QString& name, int delayMs = 0)
{
    FakeResponse profile = FakeResponse::json({{"data", StateFixture::profileJson(name, 5)}});
    profile.withHeadDelay(delayMs);
    f.service().on("GET", QStringLiteral("/profile"), profile);
    f.service().on("GET", QStringLiteral("/profile/centers"),
                   FakeResponse::json({{"data", {{"points", {{"title", "积分"}, {"subtitle", ""}, {"items", Json::array()}}}}}}));
}

} // namespace

class TestAppStateSession : public QObject {
    Q_OBJECT
private slots:
    void applyingSessionSetsUserSettingsAndDeviceSettings()
    {
        StateFixture f;
        runTask(f.store().saveAuthBundle(StateFixture::sessionJson(7), QStringLiteral("t")));
        LocalDisplaySettings display;
        // Flipped from the default, so the comparison below cannot pass on an untouched default
        // value.
        display.showChatAvatar = !display.showChatAvatar;
        runTask(f.store().saveLocalDisplaySettings(display));
        Json session = StateFixture::sessionJson(7);
        session["settings"] = {{"theme_mode", "dark"}};

        AppStateTestAccess::applySession(f.state(), session);
        QCOMPARE(f.state().currentUser->id, 7);
        QCOMPARE(f.state().userSettings->themeMode, QStringLiteral("dark"));
        QCOMPARE(f.state().displaySettings, display);
        // Applying a session leaves the notification to its caller.
        QCOMPARE(f.notifications(), 0);
    }

    // The user is assigned before the missing settings raise the ApiError, so a caller must not
    // take this failure to mean that the state is unchanged.
    void sessionWithoutSettingsFailsAfterSettingTheUser()
    {
        StateFixture f;
        Json session = StateFixture::sessionJson(9);
        session.erase("settings");
        bool failed = false;
        try {
            AppStateTestAccess::applySession(f.state(), session);
        } catch (const ApiError&) {
            failed = true;
        }
        QVERIFY(failed);
        QCOMPARE(f.state().currentUser->id, 9);
        QVERIFY(!f.state().userSettings);
    }

    // The merge needs both a user and a summary; with either one missing it neither creates nor
    // alters a user. With both, only the name, points, likes and avatar are taken over.
    void userRebuildsFromProfileOnlyWithBoth()
    {
        StateFixture f;
        AppState& state = f.state();
        ProfileSummary summary;
        summary.displayName = QStringLiteral("新名字");
        summary.points = 321;
        summary.totalLikes = 4;
        summary.avatarUrl = QStringLiteral("https://example.com/a.png");
        // Differs from the user's own address, so an email copied from the profile would fail the
        // check below.
        summary.email = QStringLiteral("other@example.com");
        state.profileSummary = summary;
        AppStateTestAccess::syncUserFromProfile(state);
        QVERIFY(!state.currentUser);

        state.profileSummary.reset();
        state.currentUser = AppUser::fromJson(StateFixture::userJson(3, QStringLiteral("旧名字")));
        const AppUser before = *state.currentUser;
        AppStateTestAccess::syncUserFromProfile(state);
        QCOMPARE(*state.currentUser, before);

        state.profileSummary = summary;
        AppStateTestAccess::syncUserFromProfile(state);
        const AppUser& after = *state.currentUser;
        QCOMPARE(after.id, before.id);
        QCOMPARE(after.email, before.email);
        QCOMPARE(after.membershipTier, before.membershipTier);
        QCOMPARE(after.membershipTierLabel, before.membershipTierLabel);
        QCOMPARE(after.joinedAt, before.joinedAt);
        QCOMPARE(after.displayName, QStringLiteral("新名字"));
        QCOMPARE(after.points, 321);
        QCOMPARE(after.totalLikes, 4);
        QCOMPARE(after.avatarUrl, QStringLiteral("https://example.com/a.png"));
    }

    void overviewRefreshForGuestDoesNothing()
    {
        StateFixture f;
        runTask(f.state().refreshProfileOverview());
        QVERIFY(f.service().requests().isEmpty());
        QCOMPARE(f.notifications(), 0);
    }

    void overviewRefreshNotifiesOnceSilentNever()
    {
        StateFixture f;
        runTask(f.store().saveAuthBundle(StateFixture::sessionJson(7), QStringLiteral("t")));
        f.state().currentUser = AppUser::fromJson(StateFixture::userJson(7));
        // The session and the profile carry different names; the profile's has to win in the end.
        f.serveSignedInSession(7, QStringLiteral("会话名"));
        serveProfile(f, QStringLiteral("资料名"));

        runTask(f.state().refreshProfileOverviewSilently());
        QCOMPARE(f.notifications(), 0);
        QCOMPARE(f.state().currentUser->displayName, QStringLiteral("资料名"));
        QCOMPARE(f.state().profileSummary->points, 5);
        QCOMPARE(f.state().profileCenters.size(), 1);
        QVERIFY(f.state().userSettings);

        runTask(f.state().refreshProfileOverview());
        QCOMPARE(f.notifications(), 1);
    }

    void overviewAnswersForAPreviousAccountAreDropped()
    {
        StateFixture f;
        runTask(f.store().saveAuthBundle(StateFixture::sessionJson(7), QStringLiteral("t")));
        f.state().currentUser = AppUser::fromJson(StateFixture::userJson(7));
        f.serveSignedInSession(7);
        f.serveBootstrapRoutes();
        serveProfile(f, QStringLiteral("七号的资料"), 600);

        // The task starts with this call and goes on whenever runTask lets the event loop run.
        auto refreshing = f.state().refreshProfileOverview();
        // The account changes (here: to the guest) while the profile answer is on its way.
        runTask(AppStateTestAccess::guestBootstrap(f.state()));
        // Counted after the bootstrap, so only a notification from the outdated refresh could
        // change the number.
        const int afterSignOut = f.notifications();
        runTask(std::move(refreshing));
        QVERIFY(!f.state().currentUser);
        QVERIFY(!f.state().profileSummary);
        QCOMPARE(f.notifications(), afterSignOut);
    }

    // The 503 ends the refresh before a summary is stored, although /profile would have answered.
    void sessionFailureReachesTheCallerAndChangesNothing()
    {
        StateFixture f;
        f.state().currentUser = AppUser::fromJson(StateFixture::userJson(7));
        f.service().on("GET", QStringLiteral("/session"), FakeResponse::json({{"message", "服务维护中"}}, 503));
        serveProfile(f, QStringLiteral("资料名"));
        const ApiError error = runTaskError(f.state().refreshProfileOverview());
        QCOMPARE(error.statusCode(), std::optional<int>(503));
        QVERIFY(!f.state().profileSummary);
        QCOMPARE(f.notifications(), 0);
    }
};

// The .moc include below is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestAppStateSession)
#include "test_app_state_session.moc"
