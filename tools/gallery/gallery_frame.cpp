// The application frame: progress, sign-in and lock pages, the shell at both widths,
// the announcement sheet and the update prompts.

#include "gallery.h"

#include "support/browsing_world.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "app/korvel_app.h"
#include "app/navigator.h"
#include "screens/announcements/startup_announcement_overlay.h"
#include "state/app_state.h"

#include <QEventLoop>
#include <QTimer>

namespace korvel::gallery {

namespace {

// Creates the application without signing in, so each entry decides which session it shows. Page
// changes take no time, so a picture can't fall into the middle of one.
KorvelApp* newApp(GalleryScope& scope)
{
    auto* app = new KorvelApp(scope.context());
    app->navigator()->setTransitionMs(0);
    return app;
}

KorvelApp* signedInShell(GalleryScope& scope)
{
    KorvelApp* app = newApp(scope);
    // The application exists before the sign-in, so it goes through the change from its first page
    // to the shell as it would in use.
    scope.signIn();
    // The sheet goes first, so the shell itself shows.
    closeAnnouncementSheet(app);
    return app;
}

// The prompt as the window opens it: over the signed-in home page, once a version
// check has found the update.
QWidget* updatePrompt(GalleryScope& scope, bool forced, QSize size)
{
    // At the size of the picture before the prompt opens: the blur beneath is taken then.
    KorvelApp* app = newApp(scope);
    app->resize(size);
    app->show();
    scope.signIn();
    // The announcement sheet opens at sign-in and would otherwise lie between the home page and
    // the prompt.
    closeAnnouncementSheet(app);
    scope.state().state().setTab(0);
    // Lets the home page load and draw before the check, since what is visible now becomes the
    // blurred background.
    settleFor(200);
    // Registered after the sign-in, so a version check made during start-up can't have seen this
    // update and opened the prompt too early.
    scope.state().service().on(
        "GET", QStringLiteral("/meta/app-version"),
        testing::FakeResponse::json(
            {{"data",
              {{"has_update", true},
               {"is_force_update", forced},
               {"latest",
                {{"version_name", "1.1.0"},
                 {"title", forced ? "" : "SorvaneAI 1.1 来啦"},
                 {"update_content", "· 新增社区话题标签\n· 聊天界面支持更多 Markdown 样式\n· 修复若干已知问题"},
                 {"download_url", "https://example.com/download"}}}}}}));
    // Runs the check to its end. The prompt opens as a consequence and may come later, which is
    // why a second wait follows.
    testing::runTask(scope.state().state().checkAppVersion());
    settleUntil([app] { return app->updateRoute() != nullptr; }, "the update prompt did not open");
    return app;
}

} // namespace

// Closes the sheet and waits until it reports so, or returns at once if none is open. It needs the
// sheet to exist already, so callers sign in first.
void closeAnnouncementSheet(KorvelApp* app)
{
    if (StartupAnnouncementOverlay* sheet = app->announcementSheet()) {
        QEventLoop loop;
        // Connected before close() is called, so the signal can't be missed. The timer ends the
        // loop after 3000 ms if the signal doesn't arrive while it runs.
        QObject::connect(sheet, &StartupAnnouncementOverlay::closed, &loop, &QEventLoop::quit);
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        sheet->close();
        loop.exec();
    }
}

void registerFrameEntries(Gallery& gallery)
{
    // Neither signs in nor initializes the state, so the application stays on the progress page it
    // starts with.
    gallery.add(QStringLiteral("frame-progress"), QSize(900, 640), [](GalleryScope& scope) -> QWidget* {
        scope.applyTheme();
        return newApp(scope);
    });
    gallery.add(QStringLiteral("frame-sign-in"), QSize(900, 640), [](GalleryScope& scope) -> QWidget* {
        KorvelApp* app = newApp(scope);
        // The signed-out answer has to be in place before initialize(), which finds out whether
        // there is a session.
        scope.state().serveSignedOutSession();
        testing::runTask(scope.state().state().initialize());
        scope.applyTheme();
        return app;
    });
    gallery.add(QStringLiteral("frame-lock"), QSize(900, 640), [](GalleryScope& scope) -> QWidget* {
        KorvelApp* app = signedInShell(scope);
        // A plain field, so setting it tells nobody. The two signals below are emitted by hand for
        // that reason.
        scope.state().state().isPrivacyLocked = true;
        // The window follows the session's area.
        emit scope.state().state().sessionChanged();
        emit scope.state().state().changed();
        return app;
    });
    // Three widths of the same shell: 600 and 700 lie closer to each other than to 1280, so a
    // change of layout between them shows.
    gallery.add(QStringLiteral("shell-600"), QSize(600, 900), signedInShell);
    gallery.add(QStringLiteral("shell-700"), QSize(700, 900), signedInShell);
    gallery.add(QStringLiteral("shell-1280"), QSize(1280, 800), signedInShell);
    gallery.add(QStringLiteral("announcement-sheet"), QSize(600, 900), [](GalleryScope& scope) -> QWidget* {
        AppNotification welcome;
        welcome.id = 1;
        welcome.title = QStringLiteral("欢迎来到 SorvaneAI");
        welcome.body = QStringLiteral("新用户礼包已发放，100 积分已到账。");
        welcome.createdAt = QStringLiteral("2026-12-14 09:30:00");
        welcome.type = QStringLiteral("系统");
        // Agrees with the 100 points named in the body, so the two don't contradict each other in
        // the picture.
        welcome.pointsDelta = 100;
        // Has just an id and a time. Title, body and type keep their defaults, which shows how the
        // sheet draws a notification with almost nothing in it.
        AppNotification plain;
        plain.id = 2;
        plain.createdAt = QStringLiteral("2026-12-13 20:00:00");
        // Has to be registered before signIn() below, so that the home data loaded for the session
        // already holds the announcements and notifications.
        scope.state().service().on(
            "GET", QStringLiteral("/home"),
            testing::FakeResponse::json(
                {{"data",
                  // Rows of chats lie beneath the sheet: none may read through it.
                  {{"recent_chats",
                    Json::array({testing::recentChatJson(11, testing::browsingCharacter(1, QStringLiteral("Luna")),
                                                         QStringLiteral("早安，今天也一起加油吧 AI 2026"),
                                                         QStringLiteral("2026-12-14T08:00:00Z")),
                                 testing::recentChatJson(12, testing::browsingCharacter(2, QStringLiteral("小雪")),
                                                         QStringLiteral("晚安 Good night 1234"),
                                                         QStringLiteral("2026-12-13T22:00:00Z")),
                                 testing::recentChatJson(13, testing::browsingCharacter(3, QStringLiteral("阿树")),
                                                         QStringLiteral("你好 Hello"),
                                                         QStringLiteral("2026-12-12T08:00:00Z"))})},
                   {"announcements", Json::array({"## 冬日版本上线\n\n- 新增社区话题\n- 聊天支持表格与折叠块",
                                                  "12 月 20 日 02:00 - 04:00 进行服务器维护。"})},
                   {"notifications", Json::array({welcome.toJson(), plain.toJson()})}}}}));
        KorvelApp* app = newApp(scope);
        // Unlike signedInShell(), this entry doesn't close the sheet afterwards, as the sheet is
        // its subject.
        scope.signIn();
        return app;
    });
    // The size is given twice, to the gallery and to updatePrompt(), which resizes the window
    // itself before the prompt opens. The two have to stay equal, or the background would be taken
    // at another size than the picture.
    gallery.add(QStringLiteral("update-optional"), QSize(720, 560),
                [](GalleryScope& scope) { return updatePrompt(scope, false, QSize(720, 560)); });
    gallery.add(QStringLiteral("update-forced"), QSize(720, 560),
                [](GalleryScope& scope) { return updatePrompt(scope, true, QSize(720, 560)); });
}

} // namespace korvel::gallery
