// The application frame: progress, sign-in and lock pages, the shell at both widths,
// the announcement sheet and the update prompts.

#include "gallery.h"

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "app/korvel_app.h"
#include "app/navigator.h"
#include "screens/announcements/startup_announcement_overlay.h"
#include "screens/update/app_update_dialog.h"
#include "state/app_state.h"

#include <QEventLoop>
#include <QTimer>

namespace korvel::gallery {

namespace {

KorvelApp* newApp(GalleryScope& scope)
{
    auto* app = new KorvelApp(scope.context());
    app->navigator()->setTransitionMs(0);
    return app;
}

KorvelApp* signedInShell(GalleryScope& scope)
{
    KorvelApp* app = newApp(scope);
    scope.signIn();
    // The sheet goes first, so the shell itself shows.
    closeAnnouncementSheet(app);
    return app;
}

QWidget* updatePrompt(GalleryScope& scope, bool forced)
{
    auto* window = new QWidget;
    auto* navigator = new Navigator(window);
    navigator->setTransitionMs(0);
    navigator->resetTo(new PlaceholderPage(QStringLiteral("聊天")));
    AppVersionInfo latest;
    latest.versionName = QStringLiteral("1.1.0");
    latest.title = forced ? QString() : QStringLiteral("SorvaneAI 1.1 来啦");
    latest.updateContent = QStringLiteral("· 新增社区话题标签\n· 聊天界面支持更多 Markdown 样式\n· 修复若干已知问题");
    latest.downloadUrl = QStringLiteral("https://example.com/download");
    AppVersionUpdate update;
    update.hasUpdate = true;
    update.isForceUpdate = forced;
    update.latest = latest;
    navigator->showDialog(new AppUpdateDialog(update, scope.context()->urlOpener),
                          DialogOptions{.barrierDismissible = !forced, .canPop = [forced] { return !forced; }});
    return window;
}

} // namespace

void closeAnnouncementSheet(KorvelApp* app)
{
    if (StartupAnnouncementOverlay* sheet = app->announcementSheet()) {
        QEventLoop loop;
        QObject::connect(sheet, &StartupAnnouncementOverlay::closed, &loop, &QEventLoop::quit);
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        sheet->close();
        loop.exec();
    }
}

void registerFrameEntries(Gallery& gallery)
{
    gallery.add(QStringLiteral("frame-progress"), QSize(900, 640), [](GalleryScope& scope) -> QWidget* {
        scope.applyTheme();
        return newApp(scope);
    });
    gallery.add(QStringLiteral("frame-sign-in"), QSize(900, 640), [](GalleryScope& scope) -> QWidget* {
        KorvelApp* app = newApp(scope);
        scope.state().serveSignedOutSession();
        testing::runTask(scope.state().state().initialize());
        scope.applyTheme();
        return app;
    });
    gallery.add(QStringLiteral("frame-lock"), QSize(900, 640), [](GalleryScope& scope) -> QWidget* {
        KorvelApp* app = signedInShell(scope);
        scope.state().state().isPrivacyLocked = true;
        emit scope.state().state().changed();
        return app;
    });
    gallery.add(QStringLiteral("shell-600"), QSize(600, 900), signedInShell);
    gallery.add(QStringLiteral("shell-1280"), QSize(1280, 800), signedInShell);
    gallery.add(QStringLiteral("announcement-sheet"), QSize(600, 900), [](GalleryScope& scope) -> QWidget* {
        AppNotification welcome;
        welcome.id = 1;
        welcome.title = QStringLiteral("欢迎来到 SorvaneAI");
        welcome.body = QStringLiteral("新用户礼包已发放，100 积分已到账。");
        welcome.createdAt = QStringLiteral("2026-12-14 09:30:00");
        welcome.type = QStringLiteral("系统");
        welcome.pointsDelta = 100;
        AppNotification plain;
        plain.id = 2;
        plain.createdAt = QStringLiteral("2026-12-13 20:00:00");
        scope.state().service().on(
            "GET", QStringLiteral("/home"),
            testing::FakeResponse::json(
                {{"data",
                  {{"recent_chats", Json::array()},
                   {"announcements", Json::array({"## 冬日版本上线\n\n- 新增社区话题\n- 聊天支持表格与折叠块",
                                                  "12 月 20 日 02:00 - 04:00 进行服务器维护。"})},
                   {"notifications", Json::array({welcome.toJson(), plain.toJson()})}}}}));
        KorvelApp* app = newApp(scope);
        scope.signIn();
        return app;
    });
    gallery.add(QStringLiteral("update-optional"), QSize(720, 560),
                [](GalleryScope& scope) { return updatePrompt(scope, false); });
    gallery.add(QStringLiteral("update-forced"), QSize(720, 560),
                [](GalleryScope& scope) { return updatePrompt(scope, true); });
}

} // namespace korvel::gallery
