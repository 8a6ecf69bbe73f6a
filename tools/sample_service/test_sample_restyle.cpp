// The demo account changes the style with each page of the client open: the tab pages,
// the pages and dialogs pushed from them, the PIN lock, and the sign-in and registration
// pages after signing out. The style is changed the way the theme page changes it (the
// state's settings), and the window animates to it; afterwards every label and button in
// view on the page still reads: the strokes of its text or icon stand out from what is
// painted behind them; nothing warned of a painter that would not paint; and the window
// shows, pixel for pixel, what it shows with the same page built afresh in the new style.
// One window on the sample world serves every page in turn.

#include "sample_world.h"

#include "support/restyle_check.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "app/app_context.h"
#include "app/app_pages.h"
#include "app/korvel_app.h"
#include "app/navigator.h"
#include "screens/announcements/startup_announcement_overlay.h"
#include "screens/chat/chat_glyph_button.h"
#include "screens/chat/chat_screen.h"
#include "screens/conversations/conversations_screen.h"
#include "screens/profile/profile_screen.h"
#include "screens/root_shell/root_shell.h"
#include "state/app_state.h"
#include "theme/app_font.h"
#include "theme/theme_transition.h"
#include "utils/external_link.h"
#include "widgets/app_snack_bar.h"
#include "widgets/recent_chat_card.h"
#include "widgets/staggered_reveal.h"

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>

#include <array>
#include <functional>
#include <memory>

using namespace korvel;
using namespace korvel::sample;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// A page left in the old style's colours measures 1.0 to 1.6 here; the styles' own
// filled buttons (white text on the accent at the style's button opacity) measure
// about 2.5 in the light and pink styles, and every other text 3 or more.
constexpr double readableContrast = 2.25;

class SilentOpener : public UrlOpener {
public:
    QCoro::Task<bool> openUrl(QUrl) override { co_return false; }
};

struct Window {
    StateFixture f;
    SampleWorld world;
    std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
    std::unique_ptr<KorvelApp> app;

    Window()
    {
        f.serveBootstrapRoutes();
        seedWorld(f.service(), world);
        context->urlOpener = std::make_shared<SilentOpener>();
        context->appState = &f.state();
        context->repository = &f.repository();
        app = std::make_unique<KorvelApp>(context, AppPages::standard());
        app->navigator()->setTransitionMs(0);
        app->resize(1280, 860);
        app->show();
        if (!QTest::qWaitForWindowExposed(app.get()))
            qFatal("the window was not exposed");
        runTask(f.store().setAuthToken(world.demo().token));
        runTask(f.state().initialize());
    }
    ~Window() { app.reset(); }

    AppState& state() { return f.state(); }
    Navigator& navigator() { return *app->navigator(); }
    RootShell* shell() const { return qobject_cast<RootShell*>(app->currentPage()); }
};

// What the style is changed for: the page's root, and how it is closed again.
struct Opened {
    QWidget* root = nullptr;
    std::function<void()> close;
};

} // namespace

// Painter warnings seen since the last look: a widget painted outside its paint event
// or on a device that would not paint (a repaint the window never shows).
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
    if (message.contains(u"QPainter"_s) || message.contains(u"Painter not active"_s))
        painterWarnings().append(message);
    if (previousHandler())
        previousHandler()(type, context, message);
}

// The window's pixels that differ from the twin's by more than antialiasing does.
constexpr int pixelTolerance = 3;

class TestSampleRestyle : public QObject {
    Q_OBJECT

    std::unique_ptr<Window> w;
#ifdef KORVEL_SANITIZED_BUILD
    int pagesRestyled = 0;
#endif

    // The style as the theme page sets it: the account's settings with the new key.
    void chooseStyle(const QString& key)
    {
        AppState& state = w->state();
        UserSettings next = state.userSettings.value_or(UserSettings{});
        next.themeMode = key;
        try {
            runTask(state.updateThemeSettingsOptimistically(next));
        } catch (...) {
            // Signed out the service refuses to store it; the window shows it all the same.
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w->app->themeTransition()->isRunning(), 20000);
        QCOMPARE(AppTheme::of(w->app.get())->style, AppTheme::forKey(key).style);
    }

    // Lets reveals, loads and layouts of a just opened page settle.
    void settle(QWidget* root)
    {
        const auto revealing = [root] {
            const QList<StaggeredReveal*> reveals = root->findChildren<StaggeredReveal*>();
            return std::any_of(reveals.begin(), reveals.end(),
                               [](StaggeredReveal* reveal) { return reveal->isVisible() && reveal->progress() < 1; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(!revealing(), 20000);
        qsizetype seen = -1;
        for (int quiet = 0, turn = 0; quiet < 3 && turn < 200; ++turn) {
            QTest::qWait(30);
            const qsizetype now = w->f.service().requests().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }

    QWidget* openTab(int tab)
    {
        RootShell* shell = w->shell();
        if (!shell)
            return nullptr;
        QTest::mouseClick(shell->railItems()[tab], Qt::LeftButton);
        return shell->currentTab() == tab ? shell->pageAt(tab) : nullptr;
    }

    Opened pushed(QWidget* page)
    {
        w->navigator().push(page);
        return {page, [this, page] {
                    if (w->navigator().topPage() == page)
                        w->navigator().pop();
                }};
    }

    Opened pushedByClick(QAbstractButton* button)
    {
        QWidget* before = w->navigator().topPage();
        if (!button)
            return {};
        QTest::mouseClick(button, Qt::LeftButton);
        QWidget* page = w->navigator().topPage();
        if (page == before)
            return {};
        return {page, [this, page] {
                    if (w->navigator().topPage() == page)
                        w->navigator().pop();
                }};
    }

    ProfileScreen* profileTab() { return qobject_cast<ProfileScreen*>(openTab(3)); }

    // A character with a short conversation and a plain opening.
    Character chatCharacter()
    {
        const qint64 longOne = longConversationCharacterId(w->world);
        for (const Character& c : std::as_const(w->world.characters))
            if (c.id != longOne && !c.openingText.trimmed().startsWith(u'<'))
                return c;
        return w->world.characters.value(0);
    }

    Opened open(const QString& page)
    {
        const AppPages pages = AppPages::standard();
        AppContext& context = *w->context;
        if (page == u"home")
            return {openTab(0), {}};
        if (page == u"conversations")
            return {openTab(1), {}};
        if (page == u"community")
            return {openTab(2), {}};
        if (page == u"profile tab")
            return Opened{profileTab(), {}};
        ProfileScreen* profile = page.contains(u"centre") || page == u"settings" || page == u"theme and style"
                                         || page == u"models" || page == u"profile editor"
                                     ? profileTab()
                                     : nullptr;
        const auto tile = [profile](const QString& title) { return profile ? profile->tile(title) : nullptr; };
        if (page == u"settings")
            return pushedByClick(tile(u"设置"_s));
        if (page == u"theme and style")
            return pushedByClick(tile(u"主题样式"_s));
        if (page == u"models")
            return pushedByClick(tile(u"模型管理"_s));
        if (page == u"profile editor") {
            auto* badge = profile ? profile->findChild<QAbstractButton*>(u"edit-profile-badge"_s) : nullptr;
            if (!badge)
                return {};
            QSignalSpy opened(&w->navigator(), &Navigator::dialogOpened);
            QTest::mouseClick(badge, Qt::LeftButton);
            // The dialog usually opens within the click: wait only when it has not.
            if (opened.isEmpty() && !opened.wait(20000))
                return {};
            auto* route = opened.first().first().value<DialogRoute*>();
            return {route->content(), [this, route] { w->navigator().closeDialog(route); }};
        }
        if (page == u"profile centre")
            return pushedByClick(tile(u"会员中心"_s));
        if (page == u"activity centre")
            return pushedByClick(tile(u"推广活动"_s));
        if (page == u"character detail")
            return pushed(pages.characterDetail(context, chatCharacter()));
        if (page == u"own character detail") {
            const Character own = w->state().myCharacters.isEmpty() ? chatCharacter() : w->state().myCharacters.first();
            return pushed(pages.profileCharacterDetail(context, own, [](const Character&) {}));
        }
        if (page == u"professional editor")
            return pushed(pages.professionalEditor(context, std::nullopt, {}));
        if (page == u"simple editor")
            return pushed(pages.simpleEditor(context, {}));
        if (page == u"chat")
            return pushed(pages.chat(context, chatCharacter(), 0));
        if (page == u"conversation settings") {
            auto* chat = static_cast<ChatScreen*>(pages.chat(context, chatCharacter(), 0));
            w->navigator().push(chat);
            if (!QTest::qWaitFor([chat] { return chat->settingsButton() && chat->settingsButton()->isEnabled(); }, 20000))
                return {};
            Opened settings = pushedByClick(chat->settingsButton());
            const auto closeSettings = settings.close;
            settings.close = [this, closeSettings, chat] {
                if (closeSettings)
                    closeSettings();
                if (w->navigator().topPage() == chat)
                    w->navigator().pop();
            };
            return settings;
        }
        if (page == u"support chat")
            return pushed(pages.supportChat(context, std::nullopt));
        if (page == u"PIN lock") {
            w->state().isPrivacyLocked = true;
            emit w->state().sessionChanged();
            emit w->state().changed();
            return {w->app->lockPage(), [this] {
                        w->state().isPrivacyLocked = false;
                        emit w->state().sessionChanged();
                        emit w->state().changed();
                    }};
        }
        if (page == u"sign-in" || page == u"registration") {
            if (w->state().currentUser) {
                runTask(w->state().logout());
                if (!QTest::qWaitFor([this] { return w->app->firstPage() == KorvelApp::FirstPage::signIn; }, 20000))
                    return {};
            }
            QWidget* signIn = w->app->currentPage();
            if (page == u"registration") {
                auto* mode = signIn->findChild<QAbstractButton*>(u"mode-register"_s);
                if (!mode)
                    return {};
                QTest::mouseClick(mode, Qt::LeftButton);
            }
            return {signIn, {}};
        }
        return {};
    }

    // Lets a page that was just opened, or just restyled, finish its deferred work.
    void quiet()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
    }

    // The window as the screen shows it: the pixels last flushed, not a new rendering.
    QImage onScreen()
    {
        QCoreApplication::processEvents();
        return w->app->screen()->grabWindow(w->app->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    }

    // The same page built afresh in the style now shown, in the same place of the window;
    // its close brings the window back to the page it stands in for (or, for a page that
    // was closed and opened again, leaves the new one: `replaces` is then true).
    struct Twin {
        Opened opened;
        bool replaces = false;
    };
    Twin twinOf(const QString& page, const Opened& shown)
    {
        const auto pushedTwin = [this](QWidget* twin) -> Opened {
            w->navigator().push(twin);
            return {twin, [this, twin] {
                        if (w->navigator().topPage() == twin)
                            w->navigator().pop();
                    }};
        };
        const QStringList tabs{u"home"_s, u"conversations"_s, u"community"_s, u"profile tab"_s};
        if (const int tab = int(tabs.indexOf(page)); tab >= 0) {
            auto* shell = new RootShell(w->context, AppPages::standard());
            Opened twin = pushedTwin(shell);
            QTest::mouseClick(shell->railItems()[tab], Qt::LeftButton);
            twin.root = shell->pageAt(tab);
            return {twin, false};
        }
        if (page == u"sign-in" || page == u"registration") {
            QWidget* signIn = AppPages::standard().signIn(*w->context);
            Opened twin = pushedTwin(signIn);
            if (page == u"registration")
                if (auto* mode = signIn->findChild<QAbstractButton*>(u"mode-register"_s))
                    QTest::mouseClick(mode, Qt::LeftButton);
            return {twin, false};
        }
        if (shown.close)
            shown.close();
        quiet();
        return {open(page), true};
    }

    // Changes the style of the window with `page` open to `key`; then every label and
    // button in view still reads, and, when `compare`, the window shows what the page
    // built afresh in that style shows (`opened` then names the page kept open).
    void changeStyleOn(const QString& page, Opened& opened, const char* key, bool compare)
    {
        chooseStyle(QString::fromLatin1(key));
        if (QTest::currentTestFailed())
            return;
        quiet();
        // As the screen shows it: a fresh rendering of the widgets would hide pixels
        // a repaint left behind.
        const QImage shot = onScreen();
        QVERIFY2(painterWarnings().isEmpty(), qPrintable(painterWarnings().join(u"; "_s)));

        const QList<QWidget*> inked = inkWidgetsInView(opened.root);
        // The page shows at least its title and a control, not a blank.
        QVERIFY2(inked.size() >= 2, qPrintable(QString::number(inked.size())));
        QStringList unreadable;
        for (QWidget* widget : inked) {
            const QRect area(widget->mapTo(w->app.get(), QPoint()), widget->size());
            const InkReading reading = readInk(shot, area);
            if (reading.ratio < readableContrast) {
                QString text;
                if (auto* label = qobject_cast<QLabel*>(widget))
                    text = label->text();
                else if (auto* button = qobject_cast<QAbstractButton*>(widget))
                    text = button->text();
                else if (auto* elided = qobject_cast<ElidedText*>(widget))
                    text = elided->text();
                unreadable << u"%1 %2 \"%3\": %4 on %5 (%6)"_s.arg(QString::fromLatin1(widget->metaObject()->className()),
                                                                 widget->objectName(), text.left(24), reading.ink.name(),
                                                                 reading.ground.name())
                                  .arg(reading.ratio, 0, 'f', 2);
            }
        }
        if (!unreadable.isEmpty())
            shot.save(QDir::temp().filePath(u"restyle-%1-%2.png"_s.arg(page, QString::fromLatin1(key))));
        QVERIFY2(unreadable.isEmpty(), qPrintable(u"in the %1 style: "_s.arg(QString::fromLatin1(key))
                                                  + unreadable.join(u"; "_s)));

        // Every pixel of the window as a page built afresh in this style shows it.
        if (!compare)
            return;
        Twin twin = twinOf(page, opened);
        QVERIFY2(twin.opened.root, "the twin did not open");
        settle(twin.opened.root);
        quiet();
        const QImage fresh = onScreen();
        const qsizetype off = differingPixels(shot, fresh, pixelTolerance);
        if (off != 0) {
            shot.save(QDir::temp().filePath(u"restyle-%1-%2-shown.png"_s.arg(page, QString::fromLatin1(key))));
            fresh.save(QDir::temp().filePath(u"restyle-%1-%2-fresh.png"_s.arg(page, QString::fromLatin1(key))));
        }
        if (twin.replaces) {
            opened = twin.opened;
        } else if (twin.opened.close) {
            twin.opened.close();
            quiet();
        }
        const QString differs = u"in the %1 style %2 pixels differ from the page built afresh"_s
                                    .arg(QString::fromLatin1(key))
                                    .arg(off);
        QVERIFY2(off == 0, qPrintable(differs));
    }

private slots:
    void initTestCase()
    {
        previousHandler() = qInstallMessageHandler(recordPainterWarnings);
        // A focused field's caret blinks on a timer, and a page and its twin are grabbed at
        // different moments: the caret shows steadily, so both grabs show it alike.
        QGuiApplication::styleHints()->setCursorFlashTime(0);
        w = std::make_unique<Window>();
        QTRY_VERIFY_WITH_TIMEOUT(w->shell(), 20000);
        if (StartupAnnouncementOverlay* sheet = w->app->announcementSheet()) {
            QSignalSpy closed(sheet, &StartupAnnouncementOverlay::closed);
            sheet->close();
            QVERIFY(closed.wait(20000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(w->app->updateRoute(), 20000);
        w->navigator().closeDialog(w->app->updateRoute());
        QTRY_VERIFY(!w->app->updateRoute());
        QCOMPARE(AppTheme::of(w->app.get())->style, AppTheme::Style::pink);
    }
    // No flow of a test (opening its pages and dialogs, the style changes, closing them
    // again) may warn of a painter; what the first test's start did is counted with it.
    void cleanup()
    {
        const QStringList seen = std::exchange(painterWarnings(), {});
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(u"; "_s)));
    }
    void cleanupTestCase()
    {
        w.reset();
        qInstallMessageHandler(previousHandler());
    }


    // The theme page reports a new style on a snack bar. What reaches the screen (the
    // window's flushed pixels, not a fresh rendering of its widgets) is what the window's
    // widgets paint now, while the bar shows and after it left: the page beneath shows
    // in the new style around the bar's rounded corners and where it was.
    void aSnackBarOverANewStyleShowsThePageAroundIt()
    {
        Opened opened = open(u"theme and style"_s);
        QVERIFY2(opened.root, "the page did not open");
        const auto closing = qScopeGuard([&opened] {
            if (opened.close)
                opened.close();
        });
        settle(opened.root);
        AppSnackBarHost* host = AppSnackBarHost::of(w->app.get());
        for (const char* key : {"dark", "light", "pink"}) {
            auto* option = opened.root->findChild<QAbstractButton*>(u"theme-"_s + QString::fromLatin1(key));
            QVERIFY(option);
            QSignalSpy shown(host, &AppSnackBarHost::snackBarShown);
            QSignalSpy gone(host, &AppSnackBarHost::snackBarDismissed);
            QTest::mouseClick(option, Qt::LeftButton, {}, option->rect().center());
            QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(!w->app->themeTransition()->isRunning(), 20000);
            QCOMPARE(AppTheme::of(w->app.get())->style, AppTheme::forKey(QString::fromLatin1(key)).style);
            QTRY_VERIFY(host->current() && host->current()->presence() == 1.0);
            quiet();
            const QRect bar(host->current()->mapTo(w->app.get(), QPoint()), host->current()->size());
            const auto compare = [this, key, bar](const char* when) {
                const QImage screen = onScreen();
                const QImage fresh = w->app->grab().toImage();
                const qsizetype off = differingPixels(screen, fresh, pixelTolerance);
                const qsizetype offAtBar = differingPixels(screen.copy(bar), fresh.copy(bar), pixelTolerance);
                if (off != 0) {
                    const QString name = u"snack-%1-%2"_s.arg(QString::fromLatin1(key), QString::fromLatin1(when));
                    screen.save(QDir::temp().filePath(name + u"-screen.png"_s));
                    fresh.save(QDir::temp().filePath(name + u"-fresh.png"_s));
                }
                QVERIFY2(off == 0, qPrintable(u"in the %1 style, %2: %3 pixels on screen differ from the window's widgets, %4 of them at the bar"_s
                                                  .arg(QString::fromLatin1(key), QString::fromLatin1(when))
                                                  .arg(off)
                                                  .arg(offAtBar)));
            };
            compare("bar shown");
            if (QTest::currentTestFailed())
                return;
            QTRY_VERIFY_WITH_TIMEOUT(!gone.isEmpty(), 20000);
            quiet();
            compare("bar gone");
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY2(painterWarnings().isEmpty(), qPrintable(painterWarnings().join(u"; "_s)));
    }


    // A new interface font shows on the open page at once: every label and button whose
    // text has Latin letters or figures is drawn anew, and the window shows, pixel for
    // pixel, the page built afresh in that font; choosing the built-in font again brings
    // the first picture back. The font is downloaded from the sample service for real
    // (a serif face whose file names a family of its own, without Chinese glyphs).
    void aNewInterfaceFontShowsOnTheOpenPage_data()
    {
        QTest::addColumn<QString>("page");
        for (const char* page : {"conversations", "theme and style", "settings", "models"})
            QTest::newRow(page) << QString::fromUtf8(page);
    }
    void aNewInterfaceFontShowsOnTheOpenPage()
    {
        QFETCH(QString, page);
        const QString key = u"love_romance"_s;
        FontDownloadSource source;
        source.network = newLoopbackHttpClient(this);
        source.serviceOrigin = w->f.service().baseUrl();
        runTask(AppFont::ensureLoaded(key, source));
        const auto choose = [this](const QString& font) {
            runTask(w->state().savePreferredFontKey(font));
            QTRY_VERIFY_WITH_TIMEOUT(!w->app->themeTransition()->isRunning(), 20000);
            QCOMPARE(AppFont::preferredFontKey(), font);
        };
        const auto builtIn = qScopeGuard([&choose] { choose(u"system"_s); });

        Opened opened = open(page);
        QVERIFY2(opened.root, "the page did not open");
        const auto closing = qScopeGuard([&opened] {
            if (opened.close)
                opened.close();
        });
        settle(opened.root);
        quiet();
        const QImage before = onScreen();
        // Where each such text is shown (a row may be built again when the font changes).
        QList<QPair<QRect, QString>> latin;
        static const QRegularExpression letters(u"[A-Za-z0-9]"_s);
        for (QWidget* widget : inkWidgetsInView(opened.root)) {
            QString text;
            if (auto* label = qobject_cast<QLabel*>(widget))
                text = label->text();
            else if (auto* button = qobject_cast<QAbstractButton*>(widget))
                text = button->text();
            else if (auto* elided = qobject_cast<ElidedText*>(widget))
                text = elided->text();
            if (text.contains(letters))
                latin.append({QRect(widget->mapTo(w->app.get(), QPoint()), widget->size()),
                              u"%1 %2 \"%3\""_s.arg(QString::fromLatin1(widget->metaObject()->className()),
                                                    widget->objectName(), text.left(24))});
        }
        QVERIFY2(!latin.isEmpty(), "no Latin text in view");

        choose(key);
        quiet();
        const QImage shown = onScreen();
        QStringList unchanged;
        for (const auto& [area, what] : std::as_const(latin))
            if (differingPixels(before.copy(area), shown.copy(area), pixelTolerance) == 0)
                unchanged << what;
        if (!unchanged.isEmpty()) {
            before.save(QDir::temp().filePath(u"font-%1-before.png"_s.arg(page)));
            shown.save(QDir::temp().filePath(u"font-%1-shown.png"_s.arg(page)));
        }
        QVERIFY2(unchanged.isEmpty(), qPrintable(u"still in the old font: "_s + unchanged.join(u"; "_s)));

        Twin twin = twinOf(page, opened);
        QVERIFY2(twin.opened.root, "the twin did not open");
        settle(twin.opened.root);
        quiet();
        const QImage fresh = onScreen();
        const qsizetype off = differingPixels(shown, fresh, pixelTolerance);
        if (off != 0) {
            shown.save(QDir::temp().filePath(u"font-%1-shown.png"_s.arg(page)));
            fresh.save(QDir::temp().filePath(u"font-%1-fresh.png"_s.arg(page)));
        }
        if (twin.replaces) {
            opened = twin.opened;
        } else if (twin.opened.close) {
            twin.opened.close();
            quiet();
        }
        QVERIFY2(off == 0, qPrintable(u"%1 pixels differ from the page built afresh in the new font"_s.arg(off)));

        choose(u"system"_s);
        quiet();
        const QImage back = onScreen();
        const qsizetype again = differingPixels(before, back, pixelTolerance);
        if (again != 0)
            back.save(QDir::temp().filePath(u"font-%1-back.png"_s.arg(page)));
        QVERIFY2(again == 0, qPrintable(u"%1 pixels differ after the built-in font was chosen again"_s.arg(again)));
    }

    // Each page in the pink style the window starts in goes through the other styles and
    // back; and each page built in another style changes to a second one (a table of such
    // changes: every style a start and a target, the window's own pink a target only),
    // which shows a colour, a picture or a cache that is right only for the pink start.
    void everyOpenPageFollowsANewStyle_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("target");
        const std::array<std::pair<const char*, const char*>, 4> fromAnother{
            {{"light", "purple"}, {"purple", "dark"}, {"dark", "light"}, {"dark", "pink"}}};
        size_t index = 0;
        // Signing out comes last: the pages before it belong to the signed-in account.
        for (const char* page : {"home", "conversations", "community", "profile tab", "settings", "theme and style",
                                 "models", "profile editor", "profile centre", "activity centre", "character detail",
                                 "own character detail", "professional editor", "simple editor", "chat",
                                 "conversation settings", "support chat", "PIN lock", "sign-in", "registration"}) {
            QTest::addRow("%s", page) << QString::fromUtf8(page) << u"pink"_s << QString();
            for (size_t k = 0; k < fromAnother.size(); ++k) {
                // Each page takes two of these changes in the release build and a third
                // under the sanitizers, turning from page to page: every change runs on
                // half the pages in the release build, and each page takes three of the
                // four across the two builds.
#ifdef KORVEL_SANITIZED_BUILD
                if (k != (index + 2) % fromAnother.size())
                    continue;
#else
                if (k != (index + 1) % fromAnother.size() && k != (index + 3) % fromAnother.size())
                    continue;
#endif
                const auto [start, target] = fromAnother[k];
                QTest::addRow("%s, %s to %s", page, start, target)
                    << QString::fromUtf8(page) << QString::fromLatin1(start) << QString::fromLatin1(target);
            }
            ++index;
        }
    }

    void everyOpenPageFollowsANewStyle()
    {
        QFETCH(QString, page);
        QFETCH(QString, start);
        QFETCH(QString, target);
        // The window goes back to its pink for the rows after, whatever happened here
        // (after the page closed: the guards end in reverse order).
        const auto pink = qScopeGuard([this] {
            if (AppTheme::of(w->app.get())->style != AppTheme::Style::pink)
                chooseStyle(u"pink"_s);
        });
        if (start != u"pink") {
            chooseStyle(start);
            if (QTest::currentTestFailed())
                return;
        }
        Opened opened = open(page);
        QVERIFY2(opened.root, "the page did not open");
        const auto closing = qScopeGuard([&opened] {
            if (opened.close)
                opened.close();
        });
        settle(opened.root);
        if (!target.isEmpty()) {
            quiet();
            changeStyleOn(page, opened, target.toLatin1().constData(), true);
            return;
        }
        // Each page starts in the pink style and ends in it again.
        const std::array<const char*, 4> keys{"dark", "light", "purple", "pink"};
        // Changes after which the window is compared with the page built afresh: the first
        // and the change back (the costly twin is not built for the changes between).
        std::array<bool, 4> compared{true, false, false, true};
        std::array<bool, 4> made{true, true, true, true};
#ifdef KORVEL_SANITIZED_BUILD
        // Under the sanitizers most pages change to one of the other three styles (the
        // next one for each page, so every style is compared on some) and back, compared
        // once; a tab page, a dialog and the first signed-out page go through all four.
        if (page != u"home" && page != u"profile editor" && page != u"sign-in") {
            const size_t chosen = size_t(pagesRestyled % 3);
            for (size_t k = 0; k + 1 < keys.size(); ++k)
                made[k] = compared[k] = k == chosen;
            compared[keys.size() - 1] = false;
        }
        ++pagesRestyled;
#endif
        for (size_t change = 0; change < keys.size(); ++change) {
            if (!made[change])
                continue;
            changeStyleOn(page, opened, keys[change], compared[change]);
            if (QTest::currentTestFailed())
                return;
        }
    }
};

QTEST_MAIN(TestSampleRestyle)
#include "test_sample_restyle.moc"
