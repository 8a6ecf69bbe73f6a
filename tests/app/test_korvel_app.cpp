/*
 * Drives the whole application window against a real state whose service answers are scripted, and
 * checks which page, lock, prompt or sheet shows. Most tests build an AppRig, script the answers,
 * call start() and then sign in or change the state; the window follows the state's signals.
 * Service answers have to be scripted before the call that fetches them. Link launches go to fake
 * openers that record the address, so no browser starts. Two tests of the update dialog use a bare
 * window with its own Navigator, and one builds the dialog alone.
 */
#include "screens/chat/chat_screen.h"
#include "app/app_context.h"
#include "app/korvel_app.h"
#include "app/navigator.h"
#include "screens/announcements/startup_announcement_overlay.h"
#include "screens/root_shell/root_shell.h"
#include "screens/update/app_update_dialog.h"
#include "state/app_state.h"
#include "state/state_tasks.h"
#include "utils/external_link.h"
#include "widgets/app_snack_bar.h"
#include "widgets/link_opening.h"

#include "services/store_files.h"
#include "support/reply_fixture.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <cerrno>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// Reports success at once, so a caller goes on as if the browser had started.
class RecordingOpener : public UrlOpener {
public:
    QList<QUrl> opened;
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        opened.append(url);
        co_return true;
    }
};

// An opener whose launch answers only when the test releases it.
class HeldOpener : public UrlOpener {
public:
    std::shared_ptr<OneShotCompletion> release = std::make_shared<OneShotCompletion>();
    QList<QUrl> asked;
    QList<QUrl> answered;
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        // The address is noted in asked before the wait and in answered after it, so a test can
        // tell a launch under way from a finished one.
        asked.append(url);
        // This copy lives in the coroutine frame and keeps the completion alive while the launch
        // is suspended, even if the opener itself is gone by then.
        const std::shared_ptr<OneShotCompletion> held = release;
        auto waiting = held->wait();
        co_await waiting;
        answered.append(url);
        co_return true;
    }
};

// An opener port that cannot start any browser.
class RefusingOpener : public UrlOpener {
public:
    QList<QUrl> asked;
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        asked.append(url);
        co_return false;
    }
};

// A page with an editor, so a test can tell whether the same page survived.
QWidget* pageWithEditor(const QString& name)
{
    auto* page = new QWidget;
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    auto* editor = new QLineEdit(page);
    editor->setObjectName(name + u"Editor"_s);
    layout->addWidget(editor);
    return page;
}

QLineEdit* editorOf(QWidget* page)
{
    // The search goes through all descendants and gives the first editor found, or null when there
    // is none. A null page gives null too.
    return page ? page->findChild<QLineEdit*>() : nullptr;
}

// The window on a real state over the fake service, with pages that count their builds.
struct AppRig {
    StateFixture f;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
    QList<int> tabBuilds;
    int lockBuilds = 0;
    // The page builders handed to the window capture this rig, so the window must not outlive the
    // rig's other members.
    std::unique_ptr<KorvelApp> app;

    AppRig()
    {
        context->urlOpener = opener;
        // These are plain pointers into the fixture, which keeps ownership. The fixture therefore
        // has to outlive the window.
        context->appState = &f.state();
        context->repository = &f.repository();
        f.serveBootstrapRoutes();
    }
    // Takes the window down while the state, the context and the build counters are all still
    // there for its pages.
    ~AppRig() { app.reset(); }

    AppPages pages()
    {
        // Starts from the standard pages and replaces the sign-in page, the lock and the tabs. The
        // other builders stay real.
        AppPages pages = AppPages::standard();
        pages.signIn = [](AppContext&) { return pageWithEditor(u"signInPage"_s); };
        pages.privacyLock = [this](AppContext&) {
            ++lockBuilds;
            return pageWithEditor(u"lockPage"_s);
        };
        pages.tab = [this](AppContext&, int tab, const ShellActions&) {
            // Appends on every build, so the list gives both the order and the number: {1, 0}
            // means tab 1 was built first, then tab 0, each once.
            tabBuilds.append(tab);
            return pageWithEditor(u"tab%1"_s.arg(tab));
        };
        return pages;
    }

    void start(int width = 1280)
    {
        app = std::make_unique<KorvelApp>(context, pages());
        // With no transition time, page and dialog counts can be compared right after a push, a
        // pop or a key press.
        app->navigator()->setTransitionMs(0);
        app->resize(width, 800);
        app->show();
    }

    void signIn()
    {
        // The session answer and the token are in place before initialize() runs, because that is
        // the step that turns them into a signed-in state.
        f.serveSignedInSession(7);
        runTask(f.store().setAuthToken(u"token-7"_s));
        runTask(f.state().initialize());
    }
    void startSignedOut()
    {
        f.serveSignedOutSession();
        runTask(f.state().initialize());
    }
    // Flags that no service answer sets directly here.
    void setFlags(std::optional<bool> bootstrapping, std::optional<bool> locked)
    {
        // An argument of nullopt leaves its flag as it is.
        if (bootstrapping)
            f.state().isBootstrapping = *bootstrapping;
        if (locked)
            f.state().isPrivacyLocked = *locked;
        // Assigning the fields tells nobody, so both signals are sent by hand to make the window
        // look at the state again.
        emit f.state().sessionChanged();
        emit f.state().changed();
    }
    void serveUpdate(bool forced, const QString& url)
    {
        // Only sets the answer. The prompt appears after a version check has fetched it, so call
        // this before signing in or before checkAppVersion().
        f.service().on("GET", u"/meta/app-version"_s,
                       FakeResponse::json({{"data",
                                            {{"has_update", true},
                                             {"is_force_update", forced},
                                             {"latest",
                                              {{"version_name", "2.0.1"},
                                               {"title", "大更新"},
                                               {"update_content", "修复问题"},
                                               {"download_url", url}}}}}}));
    }
    void pressEscape()
    {
        // The focused widget may be missing or belong to another window. In either case the key
        // goes to the application window itself.
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target && target->window() == app.get() ? target : app.get(), Qt::Key_Escape);
    }
    Navigator& nav() { return *app->navigator(); }
    void dismissSheet()
    {
        // Does nothing when no sheet is open, so tests can call it after any sign-in.
        if (StartupAnnouncementOverlay* sheet = app->announcementSheet()) {
            QSignalSpy closed(sheet, &StartupAnnouncementOverlay::closed);
            sheet->close();
            // A failed QVERIFY returns from this helper only. The failure is recorded, but the
            // calling test still runs on.
            QVERIFY(closed.wait(20000));
        }
    }
};

} // namespace

class TestKorvelApp : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test and every data row, so no row starts with a window left active by the
    // one before.
    void init() { QApplication::setActiveWindow(nullptr); }

    void firstPageFollowsTheState_data()
    {
        QTest::addColumn<int>("signedIn"); // -1: start-up still running
        QTest::addColumn<bool>("locked");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("pageName");
        using P = KorvelApp::FirstPage;
        QTest::newRow("starting") << -1 << false << int(P::progress) << u"progressPage"_s;
        QTest::newRow("starting and locked: progress wins") << -1 << true << int(P::progress) << u"progressPage"_s;
        QTest::newRow("signed in") << 1 << false << int(P::shell) << u"rootShell"_s;
        // The expected page is still the shell, because the lock is not the current page: it is
        // reached through lockPage() and lies in a layer of its own.
        QTest::newRow("signed in and locked: lock over the shell") << 1 << true << int(P::privacyLock) << u"rootShell"_s;
        QTest::newRow("signed out") << 0 << false << int(P::signIn) << u"signInPage"_s;
    }
    void firstPageFollowsTheState()
    {
        QFETCH(int, signedIn);
        QFETCH(bool, locked);
        QFETCH(int, expected);
        QFETCH(QString, pageName);
        AppRig rig;
        rig.start();
        // For -1 neither branch runs, so initialize() is never called and the state stays in
        // start-up.
        if (signedIn == 1)
            rig.signIn();
        else if (signedIn == 0)
            rig.startSignedOut();
        if (locked)
            rig.setFlags(std::nullopt, true);
        QCOMPARE(int(rig.app->firstPage()), expected);
        QVERIFY(rig.app->currentPage());
        QCOMPARE(rig.app->currentPage()->objectName(), pageName);
        // Checks both directions: a lock page exists in the locked, signed-in row and in no other,
        // not even when locked during start-up.
        QCOMPARE(rig.app->lockPage() != nullptr, expected == int(KorvelApp::FirstPage::privacyLock));
        QCOMPARE(rig.app->windowTitle(), u"SorvaneAI✨"_s);
    }

    void lockCoversEverythingAndPagesReturnOnUnlock()
    {
        AppRig rig;
        rig.start();
        rig.signIn();
        rig.dismissSheet();
        QWidget* shell = rig.app->currentPage();
        QWidget* pushed = pageWithEditor(u"pushed"_s);
        // Leaves two pages and one dialog beneath the lock. The draft text shows later that the
        // page was kept and not built anew.
        rig.nav().push(pushed);
        editorOf(pushed)->setText(u"未发送的草稿"_s);
        DialogRoute* dialog = rig.nav().showDialog(new QLabel(u"对话框"_s));

        rig.setFlags(std::nullopt, true);
        QWidget* lock = rig.app->lockPage();
        QVERIFY(lock);
        QCOMPARE(rig.lockBuilds, 1);
        // The lock lies over the navigator, its pages and its dialogs, and fills the window.
        QWidget* layer = lock->parentWidget();
        QCOMPARE(layer->geometry(), rig.app->rect());
        // Qt keeps sibling widgets in children() from bottom to top, so the higher index is the
        // one painted above.
        QVERIFY(rig.app->children().indexOf(layer) > rig.app->children().indexOf(rig.app->navigator()));
        // A disabled navigator takes no mouse or key input, nor do the pages and dialogs inside
        // it.
        QVERIFY(!rig.nav().isEnabled());

        // Escape belongs to the lock: no dialog closes, no page pops.
        QTest::keyClick(editorOf(lock), Qt::Key_Escape);
        QTest::keyClick(rig.app.get(), Qt::Key_Escape);
        QCOMPARE(rig.nav().dialogCount(), 1);
        QCOMPARE(rig.nav().pageCount(), 2);

        rig.setFlags(std::nullopt, false);
        QTRY_VERIFY(!rig.app->lockPage());
        QVERIFY(rig.nav().isEnabled());
        // Pointers are compared, so a page or dialog rebuilt with the same content would fail
        // here.
        QCOMPARE(rig.app->currentPage(), shell);
        QCOMPARE(rig.nav().topPage(), pushed);
        QCOMPARE(editorOf(pushed)->text(), u"未发送的草稿"_s);
        QCOMPARE(rig.nav().topDialog(), dialog);
    }

    void escapeLeavesOneLayerAtATime()
    {
        AppRig rig;
        rig.start();
        rig.signIn();
        rig.dismissSheet();
        QWidget* pushed = pageWithEditor(u"pushed"_s);
        rig.nav().push(pushed);
        rig.nav().showDialog(new QLabel(u"对话框"_s));

        // The dialog lies on top, so the first press takes it from one to none and leaves both
        // pages. It takes another press to pop the pushed page.
        rig.pressEscape();
        QCOMPARE(rig.nav().dialogCount(), 0);
        QCOMPARE(rig.nav().pageCount(), 2);
        // With a modifier held, Escape is not the shortcut.
        QTest::keyClick(editorOf(pushed), Qt::Key_Escape, Qt::ShiftModifier);
        QCOMPARE(rig.nav().pageCount(), 2);
        QTest::keyClick(editorOf(pushed), Qt::Key_Escape);
        QCOMPARE(rig.nav().pageCount(), 1);
        // On the first page Escape does nothing.
        rig.pressEscape();
        QCOMPARE(rig.nav().pageCount(), 1);
        QCOMPARE(rig.app->firstPage(), KorvelApp::FirstPage::shell);
    }

    void losingTheSessionReturnsToTheFirstPage()
    {
        AppRig rig;
        // Served before the sign-in, since this test runs no version check of its own and waits
        // for the prompt that start-up brings.
        rig.serveUpdate(true, u"https://example.com/app"_s);
        rig.start();
        rig.signIn();
        QTRY_VERIFY(rig.app->updateRoute());
        rig.nav().push(pageWithEditor(u"chat"_s));
        // A QPointer turns null when its dialog is deleted, which is how the check below sees that
        // the dialog is really gone and not merely closing.
        QPointer<DialogRoute> confirm = rig.nav().showDialog(new QLabel(u"确认"_s));

        // Back from the background, the service no longer knows the session.
        rig.f.serveSignedOutSession();
        rig.app->handleApplicationState(Qt::ApplicationActive);
        QTRY_COMPARE(rig.app->firstPage(), KorvelApp::FirstPage::signIn);
        QCOMPARE(rig.nav().pageCount(), 1);
        QTRY_VERIFY(!confirm);
        // The forced update prompt is not the account's: it stays.
        QVERIFY(rig.app->updateRoute() && !rig.app->updateRoute()->isClosing());
    }

    void lifecycleRecordsTheBackgroundAndRelocksOnResume()
    {
        AppRig rig;
        rig.start();
        rig.signIn();
        rig.dismissSheet();
        // The account locks again after five minutes away.
        Json session = StateFixture::sessionJson(7);
        // The refresh on resume reads /session again, so the served answer carries the same five
        // minutes as the local settings set below. Otherwise the refresh could put another limit
        // in their place.
        session["settings"] = {{"session_token_lifetime_minutes", 5}};
        rig.f.service().on("GET", u"/session"_s, FakeResponse::json({{"data", session}}));
        AppState& state = rig.f.state();
        state.privacySettings.launchPinEnabled = true;
        // No PIN is entered in this test, so the hash only has to be present.
        state.privacySettings.launchPinHash = u"0badc0de"_s;
        UserSettings settings = *state.userSettings;
        settings.sessionTokenLifetimeMinutes = 5;
        state.userSettings = settings;
        QWidget* chat = pageWithEditor(u"chat"_s);
        rig.nav().push(chat);

        rig.app->handleApplicationState(Qt::ApplicationInactive);
        QVERIFY(state.backgroundedAt);
        const QDateTime firstAway = *state.backgroundedAt;
        rig.app->handleApplicationState(Qt::ApplicationHidden); // records nothing
        rig.f.clock().advance(std::chrono::minutes(4));
        // Already away, so the first mark stays. If this event moved it, the time away would be
        // counted from the latest event and the lock would come too late.
        rig.app->handleApplicationState(Qt::ApplicationHidden);
        QCOMPARE(*state.backgroundedAt, firstAway);
        // Four minutes away: no lock, but the resume refresh runs.
        rig.f.service().clearLog();
        rig.app->handleApplicationState(Qt::ApplicationActive);
        QTRY_VERIFY(!rig.f.service().requestsTo(u"/session"_s).isEmpty());
        QTRY_VERIFY(!state.isRefreshingAfterResume);
        QCOMPARE(rig.app->firstPage(), KorvelApp::FirstPage::shell);

        // Minimising the window counts as going to the background.
        rig.app->setWindowState(Qt::WindowMinimized);
        // The test clock stands four minutes past the first mark, so a new mark is strictly later.
        QTRY_VERIFY(*state.backgroundedAt > firstAway);
        rig.app->setWindowState(Qt::WindowNoState);
        QTest::qWait(20);
        // The new mark was set at minute four and the clock now shows minute nine. That is exactly
        // the limit of five, and it is enough to lock.
        rig.f.clock().advance(std::chrono::minutes(5));
        rig.app->handleApplicationState(Qt::ApplicationActive);
        QTRY_COMPARE(rig.app->firstPage(), KorvelApp::FirstPage::privacyLock);
        // The first page is checked again once the refresh has ended, because its answer must not
        // take the lock away.
        QTRY_VERIFY(!state.isRefreshingAfterResume);
        // The pages beneath the lock survive.
        QCOMPARE(rig.nav().topPage(), chat);
        QCOMPARE(rig.app->firstPage(), KorvelApp::FirstPage::privacyLock);
    }

    void updatePromptButtons_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("later");
        QTest::addColumn<bool>("install");
        QTest::newRow("optional with address") << false << u"https://example.com/app.exe"_s << true << true;
        // An address of blanks counts as none, so the prompt offers no install button.
        QTest::newRow("optional without address") << false << u"  "_s << true << false;
        QTest::newRow("forced with address") << true << u"https://example.com/app.exe"_s << false << true;
        // With neither an address nor a way to postpone, this prompt has no button at all.
        QTest::newRow("forced without address") << true << u""_s << false << false;
    }
    void updatePromptButtons()
    {
        QFETCH(bool, forced);
        QFETCH(QString, url);
        QFETCH(bool, later);
        QFETCH(bool, install);
        AppRig rig;
        rig.serveUpdate(forced, url);
        rig.start();
        // The prompt opens over whatever shows, the progress page included.
        runTask(rig.f.state().checkAppVersion());
        QTRY_VERIFY(rig.app->updateRoute());
        QCOMPARE(rig.app->firstPage(), KorvelApp::FirstPage::progress);
        DialogRoute* route = rig.app->updateRoute();
        auto* dialog = qobject_cast<AppUpdateDialog*>(route->content());
        QVERIFY(dialog);
        // A form dialog: the page beneath is blurred past reading.
        QVERIFY(route->options().blurBelow && !route->blurredBelow().isNull());
        QCOMPARE(dialog->laterButton() != nullptr, later);
        QCOMPARE(dialog->updateButton() != nullptr, install);

        if (install) {
            QTest::mouseClick(dialog->updateButton(), Qt::LeftButton);
            QTRY_COMPARE(rig.opener->opened.size(), 1);
            // The address reaches the opener unchanged, and exactly once for one click.
            QCOMPARE(rig.opener->opened.first(), QUrl(url));
            QVERIFY(!route->isClosing()); // the prompt stays open
        }
        // Escape and the barrier close only an optional prompt.
        rig.pressEscape();
        // An optional prompt starts closing on Escape, a forced one ignores it.
        QCOMPARE(route->isClosing(), !forced);
        if (forced) {
            // The route covers the area around its content, so a click three pixels from its
            // corner lands on the barrier and not on the dialog.
            QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
            QVERIFY(!route->isClosing());
        }
        // The prompt opens once per run, whatever the check reports later.
        rig.f.state().pendingAppUpdate.reset();
        emit rig.f.state().sessionChanged();
        emit rig.f.state().changed();
        runTask(rig.f.state().checkAppVersion());
        // Gives a second prompt time to appear before counting. A forced run then still has its
        // first prompt, so 1, and an optional run has 0.
        QTest::qWait(20);
        QCOMPARE(rig.nav().dialogCount(), forced ? 1 : 0);
    }

    // Handing the address to the browser is what the user asked for: it finishes when
    // the prompt is closed while the launcher has not answered yet, and nothing of the
    // closed prompt is touched afterwards.
    void theDownloadLaunchOutlivesAClosedPrompt()
    {
        auto opener = std::make_shared<HeldOpener>();
        QWidget window;
        window.resize(720, 560);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        navigator->resetTo(new QWidget);
        window.show();
        AppVersionInfo latest;
        latest.downloadUrl = u"https://example.com/download"_s;
        AppVersionUpdate update;
        update.hasUpdate = true;
        update.latest = latest;
        // The dialog needs only a navigator, the update and an opener, so a bare window is enough
        // and no state or service takes part.
        QPointer<DialogRoute> route = AppUpdateDialog::open(navigator, update, opener);
        QVERIFY(route);
        QPointer<AppUpdateDialog> dialog = qobject_cast<AppUpdateDialog*>(route->content());
        QVERIFY(dialog && dialog->updateButton() && dialog->laterButton());
        QTest::mouseClick(dialog->updateButton(), Qt::LeftButton);
        // Compared without waiting: the click itself has to reach the opener before it returns.
        QCOMPARE(opener->asked.size(), 1);
        QTest::mouseClick(dialog->laterButton(), Qt::LeftButton);
        // Both objects must be destroyed before the launcher is released. Only then does the
        // resumed launch run with the prompt gone, which is the case under test.
        QTRY_VERIFY(!route && !dialog);
        QVERIFY(opener->answered.isEmpty());
        opener->release->complete();
        QTRY_COMPARE(opener->answered, QList<QUrl>{QUrl(u"https://example.com/download"_s)});
    }

    // 立即更新 pressed through the window when no browser can be started: the prompt
    // stays and the window says that the link could not be opened.
    // A reply the device cannot keep (its disk is full) is said in a snack bar over the
    // page that shows, naming the folder.
    void aReplyTheDeviceCannotKeepIsSaidOnThePage()
    {
        AppRig rig;
        rig.start();
        rig.signIn();
        rig.dismissSheet();
        serveReplies(rig.f.service(), {replyStream({u"回复"_s})});
        // The spy is attached before the message is sent, so a snack bar shown while the send is
        // still running is counted too.
        QSignalSpy shown(AppSnackBarHost::of(rig.app.get()), &AppSnackBarHost::snackBarShown);
        // The fault is installed after the sign-in, so the sign-in can still write its token. The
        // destructor removes it even when a failed check leaves the test early; otherwise later
        // tests could not write either.
        struct FullDisk {
            FullDisk() { store::testing::setWriteFault([](const QString&) { return ENOSPC; }); }
            ~FullDisk() { store::testing::setWriteFault({}); }
        } full;
        runTask(rig.f.state().sendMessage(replyCharacter(5), 5, u"嗨"_s));
        QTRY_VERIFY(!shown.isEmpty());
        const QString said = shown.last().at(0).toString();
        QVERIFY2(said.contains(u"磁盘空间已满"_s), qPrintable(said));
        // The folder is compared in the platform's own notation, with backslashes on Windows for
        // example.
        QVERIFY2(said.contains(QDir::toNativeSeparators(rig.f.sandbox().folder())), qPrintable(said));
    }

    void updatePromptSaysWhenNoBrowserOpens()
    {
        auto opener = std::make_shared<RefusingOpener>();
        QWidget window;
        window.resize(720, 560);
        auto* navigator = new Navigator(&window);
        navigator->setTransitionMs(0);
        navigator->resetTo(new QWidget);
        // No layout sizes the navigator in this bare window. It has to fill the window for the
        // button to lie where the click is aimed.
        navigator->resize(window.size());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        AppVersionInfo latest;
        latest.downloadUrl = u"https://example.com/download"_s;
        AppVersionUpdate update;
        update.hasUpdate = true;
        // A forced prompt offers no way to postpone, so it is the one that most needs to say why
        // nothing happened.
        update.isForceUpdate = true;
        update.latest = latest;
        QPointer<DialogRoute> route = AppUpdateDialog::open(navigator, update, opener);
        QVERIFY(route);
        auto* dialog = qobject_cast<AppUpdateDialog*>(route->content());
        QVERIFY(dialog && dialog->updateButton());
        QTRY_VERIFY(dialog->updateButton()->isVisible());
        QSignalSpy shown(AppSnackBarHost::of(&window), &AppSnackBarHost::snackBarShown);
        // The click goes to the window at this point, not straight to the button, so Qt's own hit
        // testing picks the receiver. Anything lying over the button would catch the click and
        // fail the test.
        const QPoint at = dialog->updateButton()->mapTo(&window, dialog->updateButton()->rect().center());
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown[0][0].toString(), linkNotOpenedText);
        QCOMPARE(opener->asked, QList<QUrl>{QUrl(u"https://example.com/download"_s)});
        QVERIFY(route && !route->isClosing());
    }

    void updatePromptOpensOnlyHttpAddresses()
    {
        RecordingOpener* raw = nullptr;
        auto opener = std::make_shared<RecordingOpener>();
        raw = opener.get();
        AppVersionInfo latest;
        // The address is not blank, so the button is there. The scheme is judged only when the
        // button is pressed.
        latest.downloadUrl = u"file:///etc/passwd"_s;
        AppVersionUpdate update;
        update.hasUpdate = true;
        update.latest = latest;
        AppUpdateDialog dialog(update, opener);
        QVERIFY(dialog.updateButton());
        QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
        // Lets a launch that was merely delayed arrive, so that an empty list means it was
        // refused.
        QTest::qWait(10);
        QVERIFY(raw->opened.isEmpty());

        // No latest version: the default title, a bare version line and only "稍后再说".
        AppVersionUpdate noLatest;
        noLatest.hasUpdate = true;
        AppUpdateDialog bare(noLatest, opener);
        QCOMPARE(bare.findChild<QLabel*>(u"updateTitle"_s)->text(), u"发现新版本"_s);
        QCOMPARE(bare.findChild<QLabel*>(u"updateVersion"_s)->text(), u"最新版本：v"_s);
        QVERIFY(bare.laterButton() && !bare.updateButton());
        // The notes come from the service, so they are shown as plain text and markup in them is
        // not interpreted.
        QCOMPARE(bare.findChild<QLabel*>(u"updateNotes"_s)->textFormat(), Qt::PlainText);
    }

    void announcementSheetOncePerRun()
    {
        AppRig rig;
        AppNotification homeNotice;
        homeNotice.id = 1;
        homeNotice.title = u"首页通知"_s;
        // Served before the sign-in, which loads the home snapshot that fills the sheet.
        rig.f.service().on("GET", u"/home"_s,
                           FakeResponse::json({{"data",
                                                {{"recent_chats", Json::array()},
                                                 {"announcements", Json::array({"公告一", "公告二"})},
                                                 {"notifications", Json::array({homeNotice.toJson()})}}}}));
        rig.start();
        rig.signIn();
        StartupAnnouncementOverlay* sheet = rig.app->announcementSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet->announcements(), (QStringList{u"公告一"_s, u"公告二"_s}));
        // The account's notifications win over the snapshot's once there are some.
        QTRY_COMPARE(sheet->notifications().size(), 1);
        AppNotification fresh;
        fresh.title = u"新通知"_s;
        // The snapshot has one notification and the account now has two, so the count tells which
        // list is shown. The sheet follows the signals at once, without a wait.
        rig.f.state().notifications = {fresh, fresh};
        emit rig.f.state().sessionChanged();
        emit rig.f.state().changed();
        QCOMPARE(sheet->notifications().size(), 2);

        // Not while locked; back on unlock.
        rig.setFlags(std::nullopt, true);
        QVERIFY(!rig.app->announcementSheet());
        rig.setFlags(std::nullopt, false);
        QVERIFY(rig.app->announcementSheet());

        // Escape does not close it; a click on the dimmed area does, for good.
        rig.pressEscape();
        QVERIFY(rig.app->announcementSheet());
        // Locking took the earlier sheet away, so the pointer has to be fetched again. The old one
        // must not be used after the unlock.
        sheet = rig.app->announcementSheet();
        QSignalSpy closed(sheet, &StartupAnnouncementOverlay::closed);
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(10, 10));
        QVERIFY(closed.wait(20000));
        QTRY_VERIFY(!rig.app->announcementSheet());

        // Signed out and in again: the sheet does not come back in this run.
        rig.f.signOut();
        QTRY_COMPARE(rig.app->firstPage(), KorvelApp::FirstPage::signIn);
        QVERIFY(!rig.app->announcementSheet());
        // Signing in again would normally be the moment for the sheet. Its absence shows that the
        // closing is remembered by the window and not by the session.
        rig.f.signIn(7);
        QTRY_COMPARE(rig.app->firstPage(), KorvelApp::FirstPage::shell);
        QVERIFY(!rig.app->announcementSheet());
    }

    void tabsAreBuiltOnFirstVisitAndKept()
    {
        AppRig rig;
        // 600 pixels is below the desktop breakpoint, so the tabs are reached through the bottom
        // bar.
        rig.start(600);
        rig.signIn();
        rig.dismissSheet();
        auto* shell = qobject_cast<RootShell*>(rig.app->currentPage());
        QVERIFY(shell);
        QCOMPARE(rig.tabBuilds, QList<int>{1}); // the chats tab only
        QVERIFY(!shell->isDesktopLayout());

        QTest::mouseClick(shell->barItems()[0], Qt::LeftButton);
        QCOMPARE(rig.f.state().currentTab, 0);
        QCOMPARE(shell->currentTab(), 0);
        QWidget* home = shell->pageAt(0);
        editorOf(home)->setText(u"搜索词"_s);
        QTest::mouseClick(shell->barItems()[1], Qt::LeftButton);
        QTest::mouseClick(shell->barItems()[0], Qt::LeftButton);
        // The tabs were shown in the order 1, 0, 1, 0, yet each was built once, on its first
        // visit.
        QCOMPARE(rig.tabBuilds, (QList<int>{1, 0}));
        QCOMPARE(shell->pageAt(0), home);
        QCOMPARE(editorOf(home)->text(), u"搜索词"_s);
        QVERIFY(!shell->pageAt(2) && !shell->pageAt(3));

        // The current tab again changes nothing.
        rig.f.resetNotifications();
        QTest::mouseClick(shell->barItems()[0], Qt::LeftButton);
        QCOMPARE(rig.f.notifications(), 0);
        QCOMPARE(rig.tabBuilds.size(), 2);

        // Crossing the desktop breakpoint swaps the bar for the rail; the pages stay.
        QWidget* chats = shell->pageAt(1);
        editorOf(chats)->setText(u"会话筛选"_s);
        // The window goes from 600 to 1280 and later to 700. Only 1280 gives the desktop layout,
        // so the breakpoint lies above 700.
        rig.app->resize(1280, 800);
        QVERIFY(shell->isDesktopLayout());
        QVERIFY(shell->findChild<QWidget*>(u"shellRail"_s)->isVisible());
        QVERIFY(!shell->findChild<QWidget*>(u"shellBottomBar"_s)->isVisible());
        QCOMPARE(shell->pageAt(0), home);
        QCOMPARE(shell->pageAt(1), chats);
        QCOMPARE(editorOf(chats)->text(), u"会话筛选"_s);
        // Lists the tabs in the order of their first visit, not by index. A change of layout
        // neither adds nor drops one.
        QCOMPARE(shell->visitedTabs(), (QList<int>{1, 0}));
        QCOMPARE(rig.tabBuilds.size(), 2);
        QTest::mouseClick(shell->railItems()[3], Qt::LeftButton);
        QCOMPARE(shell->currentTab(), 3);
        QVERIFY(shell->railItems()[3]->isSelected() && !shell->railItems()[0]->isSelected());
        rig.app->resize(700, 800);
        QVERIFY(!shell->isDesktopLayout());
        QCOMPARE(editorOf(shell->pageAt(0))->text(), u"搜索词"_s);
        // Tab 3 was chosen on the rail and is marked on the bar after the switch, so both follow
        // the same current tab.
        QVERIFY(shell->barItems()[3]->isSelected());
    }

    void shellOpensCharactersAndChatsAsPushedPages()
    {
        AppRig rig;
        ShellActions captured;
        AppPages pages = rig.pages();
        // The actions arrive when the shell builds its first tab, which happens during signIn().
        // Until then captured is empty and must not be called.
        pages.tab = [&captured](AppContext&, int, const ShellActions& actions) {
            captured = actions;
            return new QWidget;
        };
        // The window is made by hand because start() uses the rig's own pages, without the
        // replaced tab builder.
        rig.app = std::make_unique<KorvelApp>(rig.context, pages);
        rig.app->navigator()->setTransitionMs(0);
        rig.app->show();
        rig.signIn();
        Character character;
        character.id = 42;
        character.name = u"林夏"_s;
        captured.openChat(character, 4201);
        QCOMPARE(rig.nav().pageCount(), 2);
        auto* page = qobject_cast<ChatScreen*>(rig.nav().topPage());
        QVERIFY(page);
        QCOMPARE(page->character().name, u"林夏"_s);
        QCOMPARE(page->titleLabel()->text(), u"林夏"_s);
        // The character page goes on top of the chat and does not replace it, so the count rises
        // from 2 to 3.
        captured.openCharacter(character);
        QCOMPARE(rig.nav().pageCount(), 3);
    }
};

QTEST_MAIN(TestKorvelApp)
#include "test_korvel_app.moc"
