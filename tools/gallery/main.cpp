// Draws every gallery entry offscreen in the four theme styles and writes one PNG per
// entry and style ("<entry>-<style>.png") into the folder given as the first argument.
// The styles are named as the app names them: pink (粉色主题), white (纯白主题, stored
// as the key "purple"), light (浅色主题) and dark (深色主题). A second argument keeps
// only the entries whose name contains it.

#include "card_engines/card_engines.h"
#include "gallery.h"

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "app/korvel_app.h"
#include "app/navigator.h"
#include "theme/theme_transition.h"
#include "state/app_state.h"
#include "utils/external_link.h"
#include "theme/app_theme.h"
#include "theme/focus_ring_style.h"
#include "widgets/staggered_reveal.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTextStream>

#include <algorithm>

#include <stdexcept>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace korvel;
using namespace korvel::gallery;

namespace korvel::gallery {

namespace {

class SilentOpener : public UrlOpener {
public:
    QCoro::Task<bool> openUrl(QUrl) override { co_return false; }
};

// Lets timers, layouts and posted work settle.
void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Painter warnings of the run: a widget painted on a device another painter holds, or
// through a painter that would not start. Each is a picture the window never shows.
QStringList& painterWarnings()
{
    static QStringList warnings;
    return warnings;
}

QtMessageHandler& previousHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

void recordPainterWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QStringLiteral("QPainter")) || message.contains(QStringLiteral("Painter not active")))
        painterWarnings().append(message);
    if (previousHandler())
        previousHandler()(type, context, message);
}

} // namespace

void settleUntil(const std::function<bool()>& done, const char* what)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 5000) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done())
        throw std::runtime_error(what);
}

void settleFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

GalleryScope::GalleryScope(QString themeKey) : themeKey_(std::move(themeKey)) {}

GalleryScope::~GalleryScope()
{
    context_.reset();
    state_.reset();
}

testing::StateFixture& GalleryScope::state()
{
    if (!state_) {
        state_ = std::make_unique<testing::StateFixture>();
        state_->serveBootstrapRoutes();
    }
    return *state_;
}

std::shared_ptr<AppContext> GalleryScope::context()
{
    if (!context_) {
        context_ = std::make_shared<AppContext>();
        context_->urlOpener = std::make_shared<SilentOpener>();
        context_->appState = &state().state();
        context_->repository = &state().repository();
    }
    return context_;
}

void GalleryScope::signIn()
{
    testing::StateFixture& f = state();
    f.serveSignedInSession(7, QStringLiteral("星野"));
    testing::runTask(f.store().setAuthToken(QStringLiteral("gallery-token")));
    testing::runTask(f.state().initialize());
    applyTheme();
}

void GalleryScope::applyTheme()
{
    AppState& s = state().state();
    UserSettings settings = s.userSettings.value_or(UserSettings{});
    settings.themeMode = themeKey_;
    s.userSettings = settings;
    // The window follows the settings' area.
    emit s.settingsChanged();
    emit s.changed();
}

} // namespace korvel::gallery

int main(int argc, char** argv)
{
    // The web view's sandbox cannot run as root, so only then is it off, for this run.
#ifdef Q_OS_UNIX
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    korvel::CardEngines cardEngines;
    FocusRingStyle::install();
    previousHandler() = qInstallMessageHandler(recordPainterWarnings);
    QTextStream err(stderr);
    if (argc < 2) {
        err << "usage: korvel_gallery <output folder> [name filter]\n";
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (!QDir().mkpath(folder)) {
        err << "cannot create " << folder << "\n";
        return 1;
    }

    Gallery gallery;
    registerFrameEntries(gallery);
    registerWidgetEntries(gallery);
    registerAuthEntries(gallery);
    registerEditorEntries(gallery);
    registerMessageEntries(gallery);
    registerConversationSettingsEntries(gallery);
    registerChatEntries(gallery);
    registerCentreEntries(gallery);
    registerProfileEntries(gallery);
    registerBrowseEntries(gallery);
    registerHtmlCardEntries(gallery);

    int written = 0;
    int failed = 0;
    // The stored theme key of each style and the name its pictures carry.
    const QList<std::pair<QString, QString>> styles = {{QStringLiteral("pink"), QStringLiteral("pink")},
                                                       {QStringLiteral("purple"), QStringLiteral("white")},
                                                       {QStringLiteral("light"), QStringLiteral("light")},
                                                       {QStringLiteral("dark"), QStringLiteral("dark")}};
    for (const auto& [themeKey, styleName] : styles) {
        for (const GalleryEntry& entry : gallery.entries()) {
            if (!filter.isEmpty() && !entry.name.contains(filter))
                continue;
            AppTheme::setApplicationTheme(AppTheme::forKey(themeKey));
            GalleryScope scope(themeKey);
            std::unique_ptr<QWidget> widget;
            try {
                widget.reset(entry.build(scope));
            } catch (const std::exception& error) {
                err << entry.name << ": " << error.what() << "\n";
                ++failed;
                continue;
            }
            widget->resize(entry.size);
            widget->show();
            settle(250);
            // Entrance animations (suggestion chips, cards) end before the shot.
            const auto revealing = [&widget] {
                const QList<StaggeredReveal*> reveals = widget->findChildren<StaggeredReveal*>();
                return std::any_of(reveals.begin(), reveals.end(),
                                   [](StaggeredReveal* reveal) { return reveal->isVisible() && reveal->progress() < 1; });
            };
            for (int waited = 0; waited < 2000 && revealing(); waited += 20)
                settle(20);
            // The window's move to the signed-in account's style ends before the shot.
            if (auto* app = qobject_cast<KorvelApp*>(widget.get()))
                for (int waited = 0; waited < 2000 && app->themeTransition()->isRunning(); waited += 20)
                    settle(20);
            const QString path = QDir(folder).filePath(entry.name + u'-' + styleName + QStringLiteral(".png"));
            if (!painterWarnings().isEmpty()) {
                err << entry.name << "-" << styleName << ": painter warnings: " << painterWarnings().join(QStringLiteral("; "))
                    << "\n";
                painterWarnings().clear();
                ++failed;
            }
            if (widget->grab().save(path)) {
                ++written;
            } else {
                err << "cannot write " << path << "\n";
                ++failed;
            }
            widget.reset();
            settle(10);
            if (!painterWarnings().isEmpty()) {
                err << entry.name << "-" << styleName << ": painter warnings after the shot: "
                    << painterWarnings().join(QStringLiteral("; ")) << "\n";
                painterWarnings().clear();
                ++failed;
            }
        }
    }
    QTextStream(stdout) << written << " pictures in " << folder << "\n";
    return failed == 0 && written > 0 ? 0 : 1;
}
