/*
 * Takes the whole application window through its two gates, the sign-in page and the privacy lock.
 * Each test starts the state with a signed-out session, fills in the gate's fields and presses its
 * button, both found by object name, then waits for the window to move on. The service's answers
 * must be set before the step that asks for them.
 */
#include "app/app_context.h"
#include "app/korvel_app.h"
#include "app/navigator.h"
#include "screens/auth/auth_parts.h"
#include "screens/auth/auth_screen.h"
#include "screens/auth/privacy_lock_screen.h"
#include "state/app_state.h"
#include "utils/privacy_pin.h"

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// The application window with its standard pages on a real state.
struct AppWindow {
    // Declared first and so destroyed last: the context keeps plain pointers to this fixture's
    // state and repository.
    StateFixture f;
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
    std::unique_ptr<KorvelApp> app;

    AppWindow()
    {
        context->appState = &f.state();
        context->repository = &f.repository();
        f.serveBootstrapRoutes();
        app = std::make_unique<KorvelApp>(context);
        // Page changes take no animation time, which keeps the waits in the tests short.
        app->navigator()->setTransitionMs(0);
        app->resize(1000, 800);
        app->show();
    }
    ~AppWindow()
    {
        // The window goes first, while the state it works on is still there.
        app.reset();
        // Follow-up loads of a sign-in end while the services live.
        QTest::qWait(200);
    }
};

} // namespace

class TestAuthGates : public QObject {
    Q_OBJECT
private slots:
    void signedOutShowsTheSignInPageUntilLoginSucceeds()
    {
        AppWindow w;
        w.f.serveSignedOutSession();
        runTask(w.f.state().initialize());
        QTRY_COMPARE(w.app->firstPage(), KorvelApp::FirstPage::signIn);
        auto* page = qobject_cast<AuthScreen*>(w.app->currentPage());
        QVERIFY(page);

        w.f.service().on("POST", u"/auth/login"_s,
                         FakeResponse::json({{"data", {{"token", "t-7"}, {"session", StateFixture::sessionJson(7)}}}}));
        // From here the session route answers for user 7, the same user as in the login answer. It
        // has to be in place before the click, because the login may ask for the session straight
        // away.
        w.f.serveSignedInSession(7);
        page->findChild<QLineEdit*>(u"login-email"_s)->setText(u"demo@example.com"_s);
        page->findChild<QLineEdit*>(u"login-password"_s)->setText(u"password1"_s);
        QTest::mouseClick(page->findChild<QPushButton*>(u"login-submit"_s), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.app->firstPage(), KorvelApp::FirstPage::shell, 8000);
        // The sign-in page may outlast the change to the shell for a moment, so its removal is
        // waited for separately.
        QTRY_VERIFY(!w.app->findChild<AuthScreen*>());
    }

    void lockedShowsTheLockUntilTheRightPin()
    {
        AppWindow w;
        w.f.serveSignedOutSession();
        runTask(w.f.state().initialize());
        AppState& state = w.f.state();
        // Locked as at a start with a PIN; the PIN's saving announces it.
        state.isPrivacyLocked = true;
        // Only the hash of the PIN goes into the settings; it has to be made from the same 1357
        // that is typed below.
        runTask(state.saveLocalPrivacySettings(
            LocalPrivacySettings{.launchPinEnabled = true, .launchPinHash = hashPrivacyPin(u"1357"_s)}));
        QTRY_VERIFY(qobject_cast<PrivacyLockScreen*>(w.app->lockPage()));
        auto* lock = qobject_cast<PrivacyLockScreen*>(w.app->lockPage());
        lock->findChild<QLineEdit*>(u"pin"_s)->setText(u"1357"_s);
        QTest::mouseClick(lock->findChild<QPushButton*>(u"unlock"_s), Qt::LeftButton);
        QTRY_VERIFY(!w.app->lockPage());
        // Unlocking must clear the flag in the state as well as remove the page.
        QVERIFY(!state.isPrivacyLocked);
    }
};

QTEST_MAIN(TestAuthGates)
#include "test_auth_gates.moc"
