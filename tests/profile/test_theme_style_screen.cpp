// The theme style page offscreen against the fake service: theme switching (and the
// repaint of every open page), fonts with their download progress and failure, the
// folding font section, the device background and opacities, and the chat display.

#include "editor_rig.h"
#include "support/restyle_check.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "app/navigator.h"
#include "screens/profile/character_editor_parts.h"
#include "screens/profile/profile_screen.h"
#include "screens/profile/theme_style_screen.h"
#include "services/local_storage_service.h"
#include "state/app_state.h"
#include "theme/app_font.h"
#include "state/state_tasks.h"
#include "widgets/background_settings_controls.h"
#include "widgets/chat_font_color_settings_tile.h"
#include "widgets/form_widgets.h"
#include "widgets/slider_wheel_guard.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>
#include <QScopeGuard>
#include <QTest>
#include <QVariantAnimation>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Every write of the local store fails while this lives: a file takes the folder's place.
class BlockedStoreWrites {
public:
    explicit BlockedStoreWrites(StateFixture& f) : folder_(f.sandbox().folder())
    {
        QDir(folder_).removeRecursively();
        QFile blocker(folder_);
        blocker.open(QIODevice::WriteOnly);
    }
    ~BlockedStoreWrites()
    {
        QFile::remove(folder_);
        QDir().mkpath(folder_);
    }

private:
    QString folder_;
};

struct Page {
    ScreenHarness h;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    QTemporaryDir dir;
    ThemeStyleScreen* page = nullptr;
    bool settingsFail = false;

    Page()
    {
        h.context->filePicker = picker;
        h.fixture.serveBootstrapRoutes();
        h.fixture.service().on("GET", u"/profile"_s,
                               FakeResponse::json({{"data", StateFixture::profileJson(u"星野"_s, 10)}}));
        h.fixture.signIn(7);
        h.fixture.service().on("POST", u"/profile/settings"_s, [this](const FakeRequest& request) {
            if (settingsFail)
                return FakeResponse::json({{"message", "云端忙"}}, 503);
            return FakeResponse::json({{"data", request.json()}});
        });
        h.fixture.service().on("POST", u"/uploads/images"_s,
                               FakeResponse::json({{"data", {{"url", "https://cdn.test/bg/1.png"}}}}));
        h.show(new QWidget);
        page = open();
    }
    ThemeStyleScreen* open()
    {
        auto* screen = new ThemeStyleScreen(*h.context);
        h.navigator->push(screen);
        QCoreApplication::processEvents();
        return screen;
    }
    AppState& state() { return h.fixture.state(); }
    void click(QAbstractButton* button) { button->click(); }
    int settingsPosts() { return int(h.fixture.service().requestsTo(u"/profile/settings"_s).size()); }
    // A drag of the slider that ends on `step`.
    static void drag(QSlider* slider, int step)
    {
        slider->setSliderDown(true);
        slider->setValue(step);
        slider->setSliderDown(false);
    }
};

} // namespace

class TestThemeStyleScreen : public QObject {
    Q_OBJECT

private slots:
    void opacityRules()
    {
        QCOMPARE(opacityPercentText(0.354), u"35%"_s);
        QCOMPARE(opacityPercentText(1.4), u"100%"_s);
        QCOMPARE(opacityPercentText(-1), u"0%"_s);
        // Every step of the slider saves its two-decimal value exactly.
        for (int step = 0; step <= 20; ++step)
            QCOMPARE(roundedOpacity(step * 0.05), QString::number(step * 5 / 100.0, 'f', 2).toDouble());
        QCOMPARE(roundedOpacity(7 * 0.05), 0.35);
    }

    void themeSwitch()
    {
        Page p;
        QVERIFY(p.page->isThemeCardSelected(u"pink"_s));
        // The selected one sends nothing.
        const int before = p.settingsPosts();
        p.click(p.page->themeCard(u"pink"_s));
        QTest::qWait(50);
        QCOMPARE(p.settingsPosts(), before);
        QVERIFY(p.h.messages.isEmpty());

        p.click(p.page->themeCard(u"dark"_s));
        QTRY_COMPARE(p.h.lastMessage(), u"主题已切换"_s);
        QCOMPARE(p.state().userSettings->themeMode, u"dark"_s);
        QVERIFY(p.page->isThemeCardSelected(u"dark"_s));
        QVERIFY(!p.page->isThemeCardSelected(u"pink"_s));

        // A cloud failure keeps the new style on this device.
        p.settingsFail = true;
        p.click(p.page->themeCard(u"purple"_s));
        QTRY_COMPARE(p.h.lastMessage(), u"主题已切换，云端同步失败：Exception: 云端忙"_s);
        QCOMPARE(p.state().userSettings->themeMode, u"purple"_s);

        // A key that is none of the four selects nothing.
        UserSettings odd = *p.state().userSettings;
        odd.themeMode = u"ocean"_s;
        p.state().userSettings = odd;
        emit p.state().settingsChanged();
        emit p.state().changed();
        for (const QString& key : ThemeStyleScreen::themeKeys())
            QVERIFY(!p.page->isThemeCardSelected(key));
    }

    void themeSwitchRepaintsOpenPages()
    {
        Page p;
        // The window follows the application's theme, as the frame sets it.
        AppTheme::removeFrom(&p.h.window);
        AppTheme::setApplicationTheme(AppTheme::pink());
        auto* tab = new ProfileScreen(*p.h.context, AppPages::standard());
        p.h.navigator->resetTo(tab);
        p.h.navigator->push(p.page = new ThemeStyleScreen(*p.h.context));
        QCoreApplication::processEvents();
        QLabel* name = tab->card()->hero()->nameLabel();
        auto* title = p.page->findChild<QLabel*>(u"page-title"_s);
        const QString pinkText = AppTheme::pink().palette.text.name(QColor::HexArgb);
        QVERIFY(name->styleSheet().contains(pinkText, Qt::CaseInsensitive));

        p.click(p.page->themeCard(u"dark"_s));
        QTRY_COMPARE(p.h.lastMessage(), u"主题已切换"_s);
        // What the frame does when the theme key changes.
        AppTheme::setApplicationTheme(AppTheme::forKey(p.state().userSettings->themeMode));
        QCoreApplication::processEvents();
        const QString darkText = AppTheme::dark().palette.text.name(QColor::HexArgb);
        QVERIFY2(name->styleSheet().contains(darkText, Qt::CaseInsensitive), qPrintable(name->styleSheet()));
        QVERIFY(title->styleSheet().contains(darkText, Qt::CaseInsensitive));
        // Same widgets: repainted, not rebuilt.
        QCOMPARE(tab->card()->hero()->nameLabel(), name);
        AppTheme::setApplicationTheme(AppTheme::pink());
    }

    // The page open while the style changes ends up as a page opened in that style:
    // back arrow, chips, colour rows and tiles included.
    void anOpenPageFollowsANewStyle_data()
    {
        QTest::addColumn<QString>("style");
        QTest::newRow("dark") << u"dark"_s;
        QTest::newRow("light") << u"light"_s;
        QTest::newRow("purple") << u"purple"_s;
    }

    void anOpenPageFollowsANewStyle()
    {
        QFETCH(QString, style);
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        AppTheme::setApplicationTheme(AppTheme::pink());
        Page changed;
        AppTheme::removeFrom(&changed.h.window);
        changed.page = changed.open();
        QCoreApplication::processEvents();
        AppTheme::setApplicationTheme(AppTheme::forKey(style));
        QCoreApplication::processEvents();

        Page fresh;
        AppTheme::removeFrom(&fresh.h.window);
        fresh.page = fresh.open();
        QCoreApplication::processEvents();
        const QImage shown = shownImage(changed.page);
        const QImage expected = shownImage(fresh.page);
        QCOMPARE(shown.size(), expected.size());
        const qsizetype off = differingPixels(shown, expected);
        if (off != 0) {
            shown.save(QDir::temp().filePath(u"theme-page-changed-%1.png"_s.arg(style)));
            expected.save(QDir::temp().filePath(u"theme-page-fresh-%1.png"_s.arg(style)));
        }
        QCOMPARE(off, 0);
    }

    // A change the page started belongs to the state: closing the page while the
    // service holds it neither aborts it nor leaves a message from the closed page.
    void closingThePageLetsItsSaveFinishSilently()
    {
        Page p;
        auto gate = std::make_shared<FakeGate>();
        p.h.fixture.service().on("POST", u"/profile/settings"_s,
                                 [gate](const FakeRequest& request) {
                                     return FakeResponse::json({{"data", request.json()}}).heldBy(gate);
                                 });
        Page::drag(p.page->fontSizeTile()->slider(), 19);
        QTRY_COMPARE(p.settingsPosts(), 1);
        QPointer<ThemeStyleScreen> page = p.page;
        p.h.navigator->pop();
        QTRY_VERIFY(!page);
        gate->open();
        // An aborted save would roll the value back once its failure arrives.
        QTest::qWait(300);
        QCOMPARE(p.state().userSettings->chatFontSize, 19.0);
        QVERIFY(p.h.fixture.service().abandonedRequests().isEmpty());
        QVERIFY(p.h.messages.isEmpty());
    }

    void fontDownloadProgressAndFailure()
    {
        Page p;
        const QString key = u"han_yi_kai_ti_jian"_s;
        auto gate = p.h.fixture.holdFontLoad(key);
        p.h.fixture.setFontLoadProgress({0.25, 0.5, 1.0});
        QList<int> shown;
        connect(&p.state(), &AppState::settingsChanged, p.page, [&] {
            if (p.state().fontDownloadProgress > 0 && p.page->fontProgress(key)->isVisibleTo(p.page))
                shown.append(p.page->fontProgress(key)->value());
        });
        p.click(p.page->fontSection()->header());
        QVERIFY(p.page->fontSection()->isExpanded());
        QCOMPARE(p.page->fontButton(u"system"_s)->text(), u"使用中"_s);
        p.click(p.page->fontButton(key));
        QTRY_COMPARE(p.state().fontDownloadKey, key);
        QProgressBar* bar = p.page->fontProgress(key);
        QVERIFY(bar->isVisibleTo(p.page));
        QCOMPARE(bar->maximum(), 0); // no value yet: indeterminate
        QVERIFY(!p.page->fontButton(key)->isEnabled());
        // Others stay enabled but do nothing meanwhile.
        QPushButton* other = p.page->fontButton(u"pearl_milk_tea"_s);
        QVERIFY(other->isEnabled());
        p.click(other);
        QTest::qWait(30);
        QCOMPARE(p.h.fixture.loadedFonts(), QStringList{key});

        gate->complete();
        QTRY_COMPARE(p.h.lastMessage(), u"界面字体已切换"_s);
        QCOMPARE(shown, (QList<int>{250, 500, 1000}));
        QCOMPARE(p.state().preferredFontKey, key);
        QVERIFY(!bar->isVisibleTo(p.page));
        QCOMPARE(p.page->fontButton(key)->text(), u"使用中"_s);
        QVERIFY(p.page->fontSection()->subtitle()->text().contains(u"汉仪楷体简"_s));
        // "使用中" does nothing.
        p.click(p.page->fontButton(key));
        QTest::qWait(30);
        QCOMPARE(p.h.fixture.loadedFonts().size(), 1);

        p.h.fixture.setFontLoadFails(true);
        p.click(p.page->fontButton(u"sunset_love"_s));
        QTRY_COMPARE(p.h.lastMessage(), u"字体加载失败：Exception: 字体下载失败"_s);
        QCOMPARE(p.state().preferredFontKey, key);
    }

    // A new interface font shows in the open window at once: the page changes, and looks
    // exactly like the same page built afresh in that font. The downloaded font is stood
    // in for by a monospaced face (the test service serves no font files).
    void aFontSwitchShowsInTheOpenWindow()
    {
        const QString key = u"han_yi_kai_ti_jian"_s;
        QFont::insertSubstitution(AppFont::optionFor(key).family, u"Noto Sans Mono CJK SC"_s);
        const auto restore = qScopeGuard([] {
            AppFont::setPreferredFontKey(u"system"_s);
            AppTheme::setApplicationTheme(AppTheme::pink());
        });
        // What the frame does when the preferred font changes: the theme is built again.
        const auto followFont = [](Page& page) {
            QObject::connect(&page.state(), &AppState::settingsChanged, page.page, [&page] {
                AppFont::setPreferredFontKey(page.state().preferredFontKey);
                AppTheme::setApplicationTheme(AppTheme::pink());
            });
        };
        AppFont::setPreferredFontKey(u"system"_s);
        AppTheme::setApplicationTheme(AppTheme::pink());
        Page p;
        AppTheme::removeFrom(&p.h.window);
        followFont(p);
        QTest::mouseClick(p.page->fontSection()->header(), Qt::LeftButton);
        QTRY_VERIFY(p.page->fontSection()->isExpanded());
        const QImage before = settledImage(p.page);

        QPushButton* button = p.page->fontButton(key);
        p.page->scrollArea()->ensureWidgetVisible(button);
        QTest::qWait(50);
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE(p.h.lastMessage(), u"界面字体已切换"_s);
        const QImage shown = settledImage(p.page);
        QVERIFY(differingPixels(shown, before) > 0);

        Page fresh;
        AppTheme::removeFrom(&fresh.h.window);
        fresh.state().preferredFontKey = key;
        emit fresh.state().settingsChanged();
        QTest::mouseClick(fresh.page->fontSection()->header(), Qt::LeftButton);
        QTRY_VERIFY(fresh.page->fontSection()->isExpanded());
        fresh.page->scrollArea()->ensureWidgetVisible(fresh.page->fontButton(key));
        const QImage expected = settledImage(fresh.page);
        const qsizetype off = differingPixels(shown, expected);
        if (off != 0) {
            shown.save(QDir::temp().filePath(u"font-switch-shown.png"_s));
            expected.save(QDir::temp().filePath(u"font-switch-fresh.png"_s));
        }
        QCOMPARE(off, qsizetype(0));
    }

    void fontSectionKeepsItsStateWhileOpen()
    {
        Page p;
        ExpandableSection* section = p.page->fontSection();
        QVERIFY(!section->isExpanded());
        // Titled as large as the page's other sections.
        auto* other = p.page->findChild<QLabel*>(u"section-title"_s);
        QVERIFY(other);
        QCOMPARE(section->title()->font().pointSizeF(), other->font().pointSizeF());
        QCOMPARE(section->chevronTurn(), 0.0);
        p.click(section->header());
        QVERIFY(section->isExpanded());
        // The chevron turns half a turn over 180 ms.
        QVariantAnimation* turn = section->chevronAnimation();
        QCOMPARE(turn->duration(), 180);
        QCOMPARE(turn->state(), QAbstractAnimation::Running);
        turn->pause();
        turn->setCurrentTime(90);
        QVERIFY(section->chevronTurn() > 0.2 && section->chevronTurn() < 0.3);
        turn->setCurrentTime(180);
        QCOMPARE(section->chevronTurn(), 0.5);
        turn->stop();
        QCOMPARE(p.page->pageValue(u"theme-style-fonts"_s), QVariant(true));
        // A rebuild from the state keeps it.
        emit p.state().settingsChanged();
        QCoreApplication::processEvents();
        QVERIFY(p.page->fontSection()->isExpanded());
        // A new page starts folded.
        p.h.navigator->pop();
        ThemeStyleScreen* again = p.open();
        QVERIFY(!again->fontSection()->isExpanded());
    }

    void opacitiesAreSavedPerDevice()
    {
        Page p;
        CardOpacityTile* card = p.page->opacityTile(0);
        Page::drag(card->slider(), 0);
        QCOMPARE(card->percentText(), u"0%"_s);
        QCOMPARE(card->previewText(), u"当前可完全透明"_s);
        QTRY_COMPARE(p.h.lastMessage(), u"显示设置已更新"_s);
        QCOMPARE(p.state().displaySettings.cardOpacity, 0.0);

        Page::drag(p.page->opacityTile(1)->slider(), 7);
        QTRY_COMPARE(p.state().displaySettings.buttonOpacity, 0.35);
        // Both saves are stored before the store is blocked below.
        QTRY_COMPARE(p.h.messages.size(), 2);
        QCOMPARE(p.h.fixture.store().readLocalDisplaySettings().buttonOpacity, 0.35);
        QCOMPARE(p.h.fixture.store().readLocalDisplaySettings().cardOpacity, 0.0);
        // Never sent to the cloud.
        QCOMPARE(p.settingsPosts(), 0);

        // A failed save puts the stored value back, on the slider too.
        {
            BlockedStoreWrites blocked(p.h.fixture);
            Page::drag(p.page->opacityTile(2)->slider(), 20);
            QTRY_VERIFY2_WITH_TIMEOUT(p.h.lastMessage().startsWith(u"显示设置保存失败："_s), qPrintable(p.h.lastMessage()),
                                      15000);
        }
        QCOMPARE(p.state().displaySettings.secondaryCardOpacity, 0.45);
        QCOMPARE(p.page->opacityTile(2)->percentText(), u"45%"_s);
        QCOMPARE(p.page->opacityTile(2)->slider()->value(), 9);

        // The switches of the device.
        p.click(p.page->avatarSwitch()->toggle());
        QTRY_VERIFY(p.state().displaySettings.showChatAvatar);
        p.click(p.page->showInChatSwitch()->toggle());
        QTRY_VERIFY(!p.state().backgroundSettings.showInChat);
        QVERIFY(!p.h.fixture.store().readLocalBackgroundSettings().showInChat);
    }

    // A wheel turn over a slider that has no focus scrolls the page; with the focus it
    // moves the slider, and a run of such steps is saved once, when it settles, with one
    // notice.
    void wheelOverSlidersScrollsAndStepsAreSavedOnce()
    {
        installSliderWheelGuard(qApp);
        Page p;
        p.h.window.resize(700, 600);
        QCoreApplication::processEvents();
        CardOpacityTile* tile = p.page->opacityTile(1);
        QSlider* slider = tile->slider();
        QScrollBar* bar = p.page->scrollArea()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        p.page->scrollArea()->ensureWidgetVisible(slider);
        QCoreApplication::processEvents();
        const auto wheel = [slider](int steps) {
            for (int i = 0; i < steps; ++i) {
                const QPointF at = QPointF(slider->rect().center());
                QWheelEvent event(at, slider->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                                  Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(slider, &event);
            }
        };
        const int startValue = slider->value();
        const int startScroll = bar->value();
        QVERIFY(startScroll < bar->maximum());
        wheel(1);
        QCOMPARE(slider->value(), startValue);
        QVERIFY(bar->value() > startScroll);

        p.page->scrollArea()->ensureWidgetVisible(slider);
        p.h.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&p.h.window));
        slider->setFocus(Qt::MouseFocusReason);
        QVERIFY(slider->hasFocus());
        wheel(6);
        QVERIFY(slider->value() != startValue);
        // The preview follows each step; nothing is saved yet.
        QCOMPARE(tile->percentText(), opacityPercentText(slider->value() * 0.05));
        QCOMPARE(p.state().displaySettings.buttonOpacity, 0.7);
        QVERIFY(p.h.messages.isEmpty());
        QTRY_COMPARE(p.h.messages, QStringList{u"显示设置已更新"_s});
        QCOMPARE(p.state().displaySettings.buttonOpacity, roundedOpacity(slider->value() * 0.05));
        QTest::qWait(sliderSettleMs + 100);
        QCOMPARE(p.h.messages.size(), 1);
    }

    void chatFontSizeGoesToTheCloud()
    {
        Page p;
        ChatFontSizeTile* tile = p.page->fontSizeTile();
        Page::drag(tile->slider(), 17);
        QCOMPARE(tile->sizeText(), u"17 px"_s);
        QTRY_COMPARE(p.h.lastMessage(), u"设置已更新"_s);
        QCOMPARE(p.state().userSettings->chatFontSize, 17.0);
        QCOMPARE(p.h.fixture.service().requestsTo(u"/profile/settings"_s).last().json().value("chat_font_size", 0.0), 17.0);

        p.settingsFail = true;
        Page::drag(tile->slider(), 21);
        QTRY_COMPARE(p.h.lastMessage(), u"设置保存失败：Exception: 云端忙"_s);
        QCOMPARE(tile->sizeText(), u"17 px"_s);
    }

    void backgroundsAndColours()
    {
        Page p;
        p.picker->answer = writeFile(p.dir, u"bg.png"_s, pngBytes(Qt::blue));
        // The device background is kept inline and never uploaded.
        p.click(p.page->globalBackground()->findChild<QAbstractButton*>(u"mode-custom_image"_s));
        QTRY_COMPARE(p.state().backgroundSettings.mode, u"custom_image"_s);
        QVERIFY(!p.state().backgroundSettings.imageBase64.isEmpty());
        QVERIFY(p.h.fixture.service().requestsTo(u"/uploads/images"_s).isEmpty());
        QCOMPARE(p.h.fixture.store().readLocalBackgroundSettings().mode, u"custom_image"_s);

        // The chat background is uploaded to "backgrounds" and only its address is kept.
        p.click(p.page->chatBackground()->findChild<QAbstractButton*>(u"mode-custom_image"_s));
        QTRY_COMPARE(p.state().userSettings->backgroundImageUrl, u"https://cdn.test/bg/1.png"_s);
        QCOMPARE(p.state().userSettings->backgroundMode, u"custom_image"_s);
        QCOMPARE(p.state().userSettings->backgroundImageBase64, QString());
        const FakeRequest upload = p.h.fixture.service().requestsTo(u"/uploads/images"_s).last();
        bool directory = false;
        for (const FakePart& part : upload.parts)
            directory |= part.name == "directory" && part.body == "backgrounds";
        QVERIFY(directory);

        // "跟随主题" stores an empty colour.
        runTask(p.state().saveLocalDisplaySettings([&] {
            LocalDisplaySettings d = p.state().displaySettings;
            d.appFontColor = u"#FF0000"_s;
            return d;
        }()));
        QCoreApplication::processEvents();
        auto* follow = p.page->appFontColorTile()->findChild<QAbstractButton*>(u"follow"_s);
        QVERIFY(follow);
        p.click(follow);
        QTRY_COMPARE(p.state().displaySettings.appFontColor, QString());
        QVERIFY(!p.page->chatFontColorTile()->findChild<QAbstractButton*>(u"follow"_s));
    }
};

QTEST_MAIN(TestThemeStyleScreen)
#include "test_theme_style_screen.moc"
