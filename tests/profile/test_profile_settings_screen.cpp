// The settings page and its four dialogs offscreen against the fake service: the tile
// texts, every switch with its rollback, language and lifetime choices, the route speed
// test with a dead route, the automatic connection switch, the launch PIN (also when the
// device refuses to store it), the password change and the cache clearing.

#include "support/screen_harness.h"
#include "support/store_faults.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "app/navigator.h"
#include "screens/profile/character_editor_parts.h"
#include "screens/profile/profile_settings_screen.h"
#include "state/app_state.h"
#include "utils/privacy_pin.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <tuple>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Fixture that a test builds on its own stack: a fake service with its routes stubbed, a signed-in
// user, and the settings page pushed over a blank root page. The helpers below look tiles up by
// title and dialog widgets by object name, so a test reads as a series of clicks followed by
// checks on the messages, the state and the requests sent. The settings handler captures this, so
// the object must stay where it was built.
struct Settings {
    ScreenHarness h;
    ProfileSettingsScreen* page = nullptr;
    // Read by the handler on each request, not when the route is registered, so a test can let one
    // save succeed and make the next one fail by flipping it in between.
    bool settingsFail = false;

    // The routes and the signed-in user have to be in place before the page is constructed,
    // because the page shows that state. The blank widget goes in first so that there is a page
    // left underneath when a test pops this one or signs out.
    Settings()
    {
        h.fixture.serveBootstrapRoutes();
        h.fixture.service().on("GET", u"/profile"_s,
                               FakeResponse::json({{"data", StateFixture::profileJson(u"星野"_s, 10)}}));
        h.fixture.signIn(7);
        h.fixture.service().on("POST", u"/profile/settings"_s, [this](const FakeRequest& request) {
            if (settingsFail)
                return FakeResponse::json({{"message", "设置服务维护中"}}, 503);
            // Echoes the request body back as the saved settings, so whatever the state holds
            // after a save is exactly what the page sent.
            return FakeResponse::json({{"data", request.json()}});
        });
        h.show(new QWidget);
        page = new ProfileSettingsScreen(*h.context);
        h.navigator->push(page);
        // Runs the events already queued by showing and pushing, so tests start from a settled
        // page.
        QCoreApplication::processEvents();
    }
    AppState& state() { return h.fixture.state(); }
    // The cast is unchecked: the title must belong to a switch row here, and to a choice row in
    // selectTile.
    pages::SwitchTile* switchTile(const QString& title) { return static_cast<pages::SwitchTile*>(page->tile(title)); }
    pages::SelectTile* selectTile(const QString& title) { return static_cast<pages::SelectTile*>(page->tile(title)); }
    // Null while no dialog is open, which lets tests use !dialog() as the check that one has
    // closed.
    QWidget* dialog() { return h.navigator->topDialog() ? h.navigator->topDialog()->content() : nullptr; }
    // Returns null both when no dialog is open and when the open one has no child of that type and
    // name, so it can be polled with QTRY_VERIFY while a dialog is still appearing. Anything other
    // than a QPushButton needs its type given.
    template <typename T = QPushButton>
    T* inDialog(const QString& name)
    {
        return dialog() ? dialog()->findChild<T*>(name) : nullptr;
    }
    // Presses 8 pixels in from the top left corner instead of at the centre, which is where QTest
    // would click by default. The button must be at least that large.
    void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, 8)); }
    // Narrowed to int so that QCOMPARE gets the same type on both sides when tests compare it with
    // int counters and literals.
    int settingsPosts() { return int(h.fixture.service().requestsTo(u"/profile/settings"_s).size()); }
};

} // namespace

// Qt Test runs each private slot as a test of its own, except that a slot ending in _data supplies
// the rows for the slot of the same name. A new slot is picked up without being registered
// anywhere.
class TestProfileSettingsScreen : public QObject {
    Q_OBJECT

private slots:
    // Checks the label functions directly, so it needs neither the fixture nor a page.
    void texts()
    {
        // The label uses the largest unit that fits and drops the remainder: 90 minutes is 1.5
        // hours and reads as 1 hour, 2000 minutes is about 1.39 days and reads as 1 day. Zero is a
        // special case meaning permanent. 60 and 1440 sit exactly on the switch to the next unit.
        const QList<std::pair<int, QString>> lifetimes = {
            {0, u"永久"_s},      {30, u"30 分钟"_s}, {60, u"1 小时"_s}, {90, u"1 小时"_s},     {180, u"3 小时"_s},
            {720, u"12 小时"_s}, {1440, u"1 天"_s},  {2000, u"1 天"_s}, {10080, u"7 天"_s}, {43200, u"30 天"_s},
        };
        for (const auto& [minutes, label] : lifetimes)
            QCOMPARE(sessionLifetimeLabel(minutes), label);

        // The four values differ in whether there is a latency and in the two flags. The last flag
        // marks the route in use, and it adds the "当前" to the label whether the route answers or
        // not.
        const ApiRouteStatus dead{u"https://a.test/api"_s, std::nullopt, false, false};
        const ApiRouteStatus deadCurrent{u"https://a.test/api"_s, std::nullopt, false, true};
        const ApiRouteStatus fast{u"https://b.test/api"_s, 85, true, false};
        const ApiRouteStatus fastCurrent{u"https://b.test/api"_s, 85, true, true};
        QCOMPARE(routeStatusLabel(dead), u"不可用"_s);
        QCOMPARE(routeStatusLabel(deadCurrent), u"当前不可用"_s);
        QCOMPARE(routeStatusLabel(fast), u"85ms"_s);
        QCOMPARE(routeStatusLabel(fastCurrent), u"85ms 当前"_s);
        QCOMPARE(currentRouteValue({}), u"--"_s);
        QCOMPARE(currentRouteSummary({}), u"尚未测速。"_s);
        // A list with routes but none marked current gives the same "--" as an empty list; only
        // the summary tells "not connected" from "not yet measured".
        QCOMPARE(currentRouteValue({dead, fast}), u"--"_s);
        QCOMPARE(currentRouteSummary({dead, fast}), u"尚未连接。"_s);
        // The number is the position in the list counted from one, dead routes included: the
        // current route is at index 1, so it is route 2.
        QCOMPARE(currentRouteValue({dead, fastCurrent}), u"线路 2"_s);
        QCOMPARE(currentRouteSummary({dead, fastCurrent}), u"85ms 当前"_s);
        QCOMPARE(currentRouteSummary({deadCurrent, fast}), u"当前不可用"_s);
    }

    // Writes odd values straight into the state and emits the signals by hand, since assigning the
    // fields does not notify the page.
    void tilesShowTheState()
    {
        Settings s;
        QVERIFY(!s.page->isLoading());
        UserSettings settings = *s.state().userSettings;
        // A code the page has no name for; the tile is expected to fall back to Simplified
        // Chinese.
        settings.languageCode = u"ja-JP"_s;
        settings.sessionTokenLifetimeMinutes = 2000;
        AppUser user = *s.state().currentUser;
        // An address of nothing but spaces has to count as not set.
        user.email = u"   "_s;
        s.state().userSettings = settings;
        s.state().currentUser = user;
        s.state().apiRouteStatuses = {};
        emit s.state().sessionChanged();
        emit s.state().settingsChanged();
        QCOMPARE(s.selectTile(u"界面语言"_s)->valueText(), u"简体中文"_s);
        QCOMPARE(s.selectTile(u"账号自动退出时间"_s)->valueText(), u"1 天"_s);
        QCOMPARE(s.page->emailLabel()->text(), u"当前登录邮箱账号：未设置"_s);
        QCOMPARE(s.selectTile(u"当前线路"_s)->valueText(), u"--"_s);
        QCOMPARE(s.selectTile(u"当前线路"_s)->subtitleText(), u"尚未测速。"_s);
        QVERIFY(!s.selectTile(u"当前线路"_s)->isTappable());
        QCOMPARE(s.selectTile(u"启动密码"_s)->valueText(), u"未设置"_s);

        settings.languageCode = u"en-US"_s;
        s.state().userSettings = settings;
        emit s.state().settingsChanged();
        QCOMPARE(s.selectTile(u"界面语言"_s)->valueText(), u"English"_s);

        // Without settings the page waits.
        s.state().userSettings.reset();
        emit s.state().settingsChanged();
        QVERIFY(s.page->isLoading());
    }

    // Each row pairs the title used to find the switch with the JSON key its save must carry.
    void everySwitchSavesAndRollsBack_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("key");
        QTest::newRow("suggestions") << u"回复建议"_s << u"stream_suggestions"_s;
        QTest::newRow("quick input") << u"输入指令"_s << u"show_quick_input"_s;
        QTest::newRow("novel mode") << u"小说模式"_s << u"novel_mode_enabled"_s;
        QTest::newRow("memory") << u"长期记忆"_s << u"memory_enabled"_s;
    }
    void everySwitchSavesAndRollsBack()
    {
        QFETCH(QString, title);
        QFETCH(QString, key);
        Settings s;
        pages::SwitchTile* tile = s.switchTile(title);
        // Read from the tile, so the test holds whichever way the switch starts out.
        const bool before = tile->value();
        s.click(tile->toggle());
        QTRY_COMPARE(s.h.lastMessage(), u"设置已更新"_s);
        const Json sent = s.h.fixture.service().requestsTo(u"/profile/settings"_s).last().json();
        // The old value is the default for a missing key, so a body without the key fails the
        // comparison instead of passing by accident.
        QCOMPARE(sent.value(key.toStdString(), before), !before);
        QCOMPARE(tile->value(), !before);

        // From here the saves are answered with 503. If the switch began on, the first click
        // stored off; this click asks for on, is refused, and the switch must end up off again.
        s.settingsFail = true;
        s.click(tile->toggle());
        QTRY_COMPARE(s.h.lastMessage(), u"设置保存失败：Exception: 设置服务维护中"_s);
        // Back to the stored value, on screen too.
        QCOMPARE(tile->value(), !before);
    }

    // Goes to English, back to Chinese and to English again, so each choice is also made when the
    // other language is the one in force.
    void eachLanguageSavesItsOwnCode()
    {
        Settings s;
        int posts = s.settingsPosts();
        for (const auto& [option, code, shown] : {std::tuple{1, "en-US", u"English"_s}, std::tuple{0, "zh-CN", u"简体中文"_s},
                                                   std::tuple{1, "en-US", u"English"_s}}) {
            s.click(s.selectTile(u"界面语言"_s));
            QTRY_VERIFY(s.inDialog(u"language-%1"_s.arg(option)));
            QPushButton* choice = s.inDialog(u"language-%1"_s.arg(option));
            // The press and release go to the native window at the button's mapped centre, so Qt
            // itself works out which widget is under the pointer. The click helper hands the
            // events directly to the button and would not notice another widget lying on top.
            QWidget* window = choice->window();
            const QPoint at = choice->mapTo(window, choice->rect().center());
            QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, at);
            // Lets the event loop run between press and release, as it does with a real click.
            QTest::qWait(10);
            QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, at);
            QTRY_VERIFY(!s.dialog());
            ++posts;
            QTRY_COMPARE(s.settingsPosts(), posts);
            QCOMPARE(s.h.fixture.service().requestsTo(u"/profile/settings"_s).last().json()["language_code"].get<std::string>(),
                     std::string(code));
            // The request is recorded before its reply has been handled, so the state needs a wait
            // of its own.
            QTRY_COMPARE(s.state().userSettings->languageCode, QString::fromLatin1(code));
            QCOMPARE(s.selectTile(u"界面语言"_s)->valueText(), shown);
        }
    }

    void aSaveOutlivesThePage()
    {
        Settings s;
        // Keeps the reply back until open() is called. The handler and the test share ownership of
        // the gate.
        auto held = std::make_shared<FakeGate>();
        s.h.fixture.service().on("POST", u"/profile/settings"_s, [held](const FakeRequest& request) {
            return FakeResponse::json({{"data", request.json()}}).heldBy(held);
        });
        pages::SwitchTile* tile = s.switchTile(u"长期记忆"_s);
        const bool before = tile->value();
        s.click(tile->toggle());
        // The request must have reached the service before the page goes away, otherwise the test
        // would not cover a save in progress.
        QTRY_COMPARE(s.settingsPosts(), 1);
        // Turns null when the page is destroyed. After the pop s.page dangles, so the tile helpers
        // must not be used in the rest of this test.
        const QPointer<ProfileSettingsScreen> page(s.page);
        s.h.navigator->pop();
        QTRY_VERIFY(!page);
        held->open();
        QTRY_COMPARE(s.state().userSettings->memoryEnabled, !before);
        // Leaves time for a late rollback or a cancelled request to show up before checking that
        // neither happened.
        QTest::qWait(30);
        QVERIFY(s.h.fixture.service().abandonedRequests().isEmpty());
        QCOMPARE(s.state().userSettings->memoryEnabled, !before);
    }

    void languageAndLifetimeDialogs()
    {
        Settings s;
        const int before = s.settingsPosts();
        // Dismissed: nothing changes.
        s.click(s.selectTile(u"界面语言"_s));
        QTRY_VERIFY(s.dialog());
        // Closes the dialog through the navigator, without pressing any of its buttons.
        s.h.navigator->closeDialog(s.h.navigator->topDialog());
        // There is no event to wait for when nothing should happen, so a fixed pause gives a stray
        // save or message the chance to appear.
        QTest::qWait(30);
        QCOMPARE(s.settingsPosts(), before);
        QVERIFY(s.h.messages.isEmpty());

        // The language already set still saves.
        s.click(s.selectTile(u"界面语言"_s));
        QTRY_VERIFY(s.inDialog(u"language-0"_s));
        s.click(s.inDialog(u"language-0"_s));
        QTRY_COMPARE(s.h.lastMessage(), u"设置已更新"_s);
        QCOMPARE(s.settingsPosts(), before + 1);

        s.click(s.selectTile(u"账号自动退出时间"_s));
        QTRY_VERIFY(s.inDialog(u"lifetime-6"_s));
        QCOMPARE(s.inDialog(u"lifetime-6"_s)->text(), u"7 天"_s);
        s.click(s.inDialog(u"lifetime-6"_s));
        // Seven days in minutes: 7 × 1440 = 10080.
        QTRY_COMPARE(s.state().userSettings->sessionTokenLifetimeMinutes, 10080);
        QCOMPARE(s.selectTile(u"账号自动退出时间"_s)->valueText(), u"7 天"_s);
    }

    // One route points at an address that refuses connections and the other at the fake service
    // itself, so the speed test meets both outcomes.
    void routeDialogWithADeadRoute()
    {
        Settings s;
        const QString live = s.h.fixture.service().baseUrl();
        const QString dead = FakeService::refusedBaseUrl();
        // Preset results, so the tile can be checked before any test runs. The dead route comes
        // first, which makes the live one route 2.
        s.state().apiRouteStatuses = {{dead, std::nullopt, false, false}, {live, 42, true, true}};
        emit s.state().settingsChanged();
        QCOMPARE(s.selectTile(u"当前线路"_s)->valueText(), u"线路 2"_s);
        QCOMPARE(s.selectTile(u"当前线路"_s)->subtitleText(), u"42ms 当前"_s);

        s.click(s.selectTile(u"线路测速"_s));
        // The row names count from one, like the route numbers on the tile.
        QTRY_VERIFY(s.inDialog(u"route-1"_s));
        QAbstractButton* deadRow = s.inDialog(u"route-1"_s);
        QVERIFY(!deadRow->isEnabled());
        QCOMPARE(deadRow->findChild<QLabel*>(u"route-label"_s)->text(), u"不可用"_s);
        // No address anywhere in the dialog.
        for (QLabel* label : s.dialog()->findChildren<QLabel*>())
            QVERIFY2(!label->text().contains(u"http"_s) && !label->text().contains(u"127.0.0.1"_s), qPrintable(label->text()));
        // A click on the disabled row must neither choose the route nor close the dialog.
        s.click(deadRow);
        QVERIFY(s.dialog());

        // The current route can be chosen again.
        s.click(s.inDialog(u"route-2"_s));
        QTRY_COMPARE(s.h.lastMessage(), u"线路已切换"_s);
        QVERIFY(!s.dialog());
        QCOMPARE(s.state().activeApiBaseUrl, live);

        // "关闭" answers nothing.
        s.click(s.selectTile(u"线路测速"_s));
        QTRY_VERIFY(s.inDialog(u"route-close"_s));
        s.click(s.inDialog(u"route-close"_s));
        QTRY_VERIFY(!s.dialog());
        QTest::qWait(30);
        // The single message is the one from switching routes; closing the dialog added none.
        QCOMPARE(s.h.messages.size(), 1);
    }

    void autoConnectSavesAndRollsBack()
    {
        Settings s;
        pages::SwitchTile* tile = s.switchTile(u"启动自动连接"_s);
        QVERIFY(tile->value());
        s.click(tile->toggle());
        QTRY_COMPARE(s.h.lastMessage(), u"连接设置已更新"_s);
        // The new value has to arrive in three places: the state in memory, the store on the
        // device and the switch.
        QVERIFY(!s.state().apiConnectionSettings.autoConnect);
        QVERIFY(!s.h.fixture.store().readApiConnectionSettings().autoConnect);
        QVERIFY(!tile->value());
        // Kept on the device only.
        QCOMPARE(s.settingsPosts(), 0);

        // The device refuses the write: the stored value comes back, on the switch too.
        {
            // Writes fail while this object lives. The wait for the message stays inside the block
            // so that the store is still blocked when the write is tried.
            BlockedStore blocked(s.h.fixture);
            s.click(tile->toggle());
            QTRY_VERIFY2(s.h.lastMessage().startsWith(u"连接设置保存失败："_s), qPrintable(s.h.lastMessage()));
        }
        QCOMPARE(s.h.messages.size(), 2);
        QVERIFY(!s.state().apiConnectionSettings.autoConnect);
        QVERIFY(!tile->value());

        // The refused click left the stored value at off, so this one asks for on again, and it
        // works because the store is writable once more.
        s.click(tile->toggle());
        QTRY_COMPARE(s.h.messages.size(), 3);
        QCOMPARE(s.h.lastMessage(), u"连接设置已更新"_s);
        QVERIFY(tile->value());
        QVERIFY(s.h.fixture.store().readApiConnectionSettings().autoConnect);
    }

    void aLaunchPinTheDeviceRefusesShowsTheStoredState()
    {
        Settings s;
        // The QTRY macros leave the enclosing function with a plain return, so this lambda and the
        // next must keep returning void.
        const auto savePin = [&s](const QString& digits) {
            s.click(s.selectTile(u"启动密码"_s));
            QTRY_VERIFY(s.inDialog(u"pin-save"_s));
            s.inDialog<QLineEdit>(u"pin-entry"_s)->setText(digits);
            s.inDialog<QLineEdit>(u"pin-confirm"_s)->setText(digits);
            s.click(s.inDialog(u"pin-save"_s));
        };
        const auto turnPinOff = [&s] {
            s.click(s.selectTile(u"启动密码"_s));
            QTRY_VERIFY(s.inDialog(u"pin-save"_s));
            s.click(s.dialog()->findChild<pages::SwitchTile*>(u"pin-turn-off"_s)->toggle());
            s.click(s.inDialog(u"pin-save"_s));
        };

        // Setting one fails: still none.
        {
            BlockedStore blocked(s.h.fixture);
            savePin(u"2468"_s);
            QTRY_VERIFY2(s.h.lastMessage().startsWith(u"启动密码保存失败："_s), qPrintable(s.h.lastMessage()));
        }
        QVERIFY(!s.state().privacySettings.hasLaunchPin());
        QCOMPARE(s.selectTile(u"启动密码"_s)->valueText(), u"未设置"_s);

        savePin(u"2468"_s);
        QTRY_COMPARE(s.h.lastMessage(), u"启动密码已保存"_s);
        QCOMPARE(s.selectTile(u"启动密码"_s)->valueText(), u"已启用"_s);

        // Replacing and removing it fail: the stored PIN stays.
        for (const bool removing : {false, true}) {
            // Both rounds end in a message with the same beginning, so the second could match the
            // first one's text. Counting the messages proves that a new one has arrived.
            const qsizetype shown = s.h.messages.size();
            {
                BlockedStore blocked(s.h.fixture);
                if (removing)
                    turnPinOff();
                else
                    savePin(u"1357"_s);
                QTRY_COMPARE(s.h.messages.size(), shown + 1);
            }
            QVERIFY2(s.h.lastMessage().startsWith(u"启动密码保存失败："_s), qPrintable(s.h.lastMessage()));
            // The hash must still be that of 2468, neither that of the refused 1357 nor empty.
            QCOMPARE(s.state().privacySettings.launchPinHash, hashPrivacyPin(u"2468"_s));
            QCOMPARE(s.selectTile(u"启动密码"_s)->valueText(), u"已启用"_s);
        }
    }

    void launchPinSetReplaceAndRemove()
    {
        Settings s;
        s.click(s.selectTile(u"启动密码"_s));
        QTRY_VERIFY(s.inDialog(u"pin-save"_s));
        // With no PIN stored there is nothing to turn off, so the dialog leaves the switch out.
        QVERIFY(!s.dialog()->findChild<QWidget*>(u"pin-turn-off"_s));
        auto* pin = s.inDialog<QLineEdit>(u"pin-entry"_s);
        auto* confirm = s.inDialog<QLineEdit>(u"pin-confirm"_s);
        QCOMPARE(pin->echoMode(), QLineEdit::Password);
        QCOMPARE(pin->maxLength(), 4);
        // Each pair breaks one rule: a leading space makes up the four characters, the two entries
        // differ, or a letter or a hyphen stands among the digits.
        const QList<std::pair<QString, QString>> refused = {
            {u" 123"_s, u" 123"_s}, {u"1234"_s, u"1235"_s}, {u"12a4"_s, u"12a4"_s}, {u"12-4"_s, u"12-4"_s}};
        for (const auto& [first, second] : refused) {
            pin->setText(first);
            confirm->setText(second);
            s.click(s.inDialog(u"pin-save"_s));
            QCOMPARE(s.h.lastMessage(), u"请输入一致的 4 位数字密码"_s);
            QVERIFY(s.dialog());
        }
        QVERIFY(!s.state().privacySettings.hasLaunchPin());
        pin->setText(u"2468"_s);
        confirm->setText(u"2468"_s);
        s.click(s.inDialog(u"pin-save"_s));
        QTRY_COMPARE(s.h.lastMessage(), u"启动密码已保存"_s);
        // The state keeps the hash of the PIN, so the comparison hashes the expected digits the
        // same way.
        QCOMPARE(s.state().privacySettings.launchPinHash, hashPrivacyPin(u"2468"_s));
        QCOMPARE(s.selectTile(u"启动密码"_s)->valueText(), u"已启用"_s);

        // Replace.
        s.click(s.selectTile(u"启动密码"_s));
        QTRY_VERIFY(s.inDialog(u"pin-save"_s));
        auto* turnOff = s.dialog()->findChild<pages::SwitchTile*>(u"pin-turn-off"_s);
        QVERIFY(turnOff);
        QVERIFY(!turnOff->value());
        s.inDialog<QLineEdit>(u"pin-entry"_s)->setText(u"1357"_s);
        s.inDialog<QLineEdit>(u"pin-confirm"_s)->setText(u"1357"_s);
        s.click(s.inDialog(u"pin-save"_s));
        QTRY_COMPARE(s.state().privacySettings.launchPinHash, hashPrivacyPin(u"1357"_s));

        // Remove: the switch hides the fields (which keep their text) and turns the button into "关闭".
        s.click(s.selectTile(u"启动密码"_s));
        QTRY_VERIFY(s.inDialog(u"pin-save"_s));
        turnOff = s.dialog()->findChild<pages::SwitchTile*>(u"pin-turn-off"_s);
        // Too short to be a PIN, which shows that the text survives hiding and, further down, that
        // unfinished entries do not stop the PIN from being removed.
        s.inDialog<QLineEdit>(u"pin-entry"_s)->setText(u"99"_s);
        s.click(turnOff->toggle());
        QVERIFY(turnOff->value());
        QVERIFY(!s.inDialog<QLineEdit>(u"pin-entry"_s)->isVisibleTo(s.dialog()));
        QCOMPARE(s.inDialog(u"pin-save"_s)->text(), u"关闭"_s);
        s.click(turnOff->toggle());
        QCOMPARE(s.inDialog<QLineEdit>(u"pin-entry"_s)->text(), u"99"_s);
        // The third press: on, off, and now on again, so saving removes the PIN.
        s.click(turnOff->toggle());
        s.click(s.inDialog(u"pin-save"_s));
        QTRY_COMPARE(s.h.lastMessage(), u"启动密码已关闭"_s);
        QVERIFY(!s.state().privacySettings.hasLaunchPin());
        QCOMPARE(s.state().privacySettings.launchPinHash, QString());

        // Cancelled: nothing.
        const int shown = int(s.h.messages.size());
        s.click(s.selectTile(u"启动密码"_s));
        QTRY_VERIFY(s.inDialog(u"pin-cancel"_s));
        s.click(s.inDialog(u"pin-cancel"_s));
        QTRY_VERIFY(!s.dialog());
        QTest::qWait(30);
        QCOMPARE(s.h.messages.size(), shown);
    }

    void changePassword()
    {
        Settings s;
        // Holds the successful reply back, so the dialog can be examined while the request is
        // still running.
        auto gate = std::make_shared<FakeGate>();
        // The handler looks at this on each request: first a 400 for a wrong current password,
        // then success once it is cleared.
        bool wrong = true;
        s.h.fixture.service().on("POST", u"/profile/change-password"_s, [&wrong, gate](const FakeRequest&) {
            if (wrong)
                return FakeResponse::json({{"message", "当前密码错误"}}, 400);
            return FakeResponse::json({{"data", nullptr}}).heldBy(gate);
        });
        s.click(static_cast<QAbstractButton*>(s.page->findChild<QWidget*>(u"action-password"_s)));
        QTRY_VERIFY(s.inDialog(u"password-save"_s));
        auto* current = s.inDialog<QLineEdit>(u"password-current"_s);
        auto* fresh = s.inDialog<QLineEdit>(u"password-new"_s);
        auto* confirm = s.inDialog<QLineEdit>(u"password-confirm"_s);
        QPushButton* save = s.inDialog(u"password-save"_s);
        // One failing rule per row. A current password of only spaces counts as missing; 1234567
        // has seven characters, one short of the minimum; the last pair differs in its final
        // digit. The three-letter "old" passes, so the minimum applies to the new password alone.
        const struct {
            QString current, fresh, confirm, message;
        } checks[] = {
            {u"   "_s, u"newpass88"_s, u"newpass88"_s, u"请完整填写当前密码与新密码"_s},
            {u"old"_s, u"1234567"_s, u"1234567"_s, u"新密码至少需要 8 位"_s},
            {u"old"_s, u"newpass88"_s, u"newpass89"_s, u"两次输入的新密码不一致"_s},
        };
        for (const auto& check : checks) {
            current->setText(check.current);
            fresh->setText(check.fresh);
            confirm->setText(check.confirm);
            s.click(save);
            QCOMPARE(s.h.lastMessage(), check.message);
        }
        // All three cases were turned down in the dialog, before any request was sent.
        QVERIFY(s.h.fixture.service().requestsTo(u"/profile/change-password"_s).isEmpty());

        // A wrong current password: the dialog stays usable with its entries.
        current->setText(u" old pass "_s);
        fresh->setText(u" newpass88"_s);
        confirm->setText(u" newpass88"_s);
        s.click(save);
        QTRY_COMPARE(s.h.lastMessage(), u"密码修改失败：Exception: 当前密码错误"_s);
        QVERIFY(save->isEnabled());
        QCOMPARE(save->text(), u"保存"_s);
        QCOMPARE(fresh->text(), u" newpass88"_s);

        // Success; a second press while the request runs sends nothing more.
        wrong = false;
        s.click(save);
        QTRY_COMPARE(save->text(), u"提交中..."_s);
        QVERIFY(!save->isEnabled());
        QVERIFY(!s.inDialog(u"password-cancel"_s)->isEnabled());
        s.click(save);
        // Two in total: the one answered with 400 and the one now held. The extra press on the
        // disabled button must not make it three.
        QTRY_COMPARE(s.h.fixture.service().requestsTo(u"/profile/change-password"_s).size(), 2);
        gate->open();
        QTRY_COMPARE(s.h.lastMessage(), u"登录密码已更新，其他设备登录已失效"_s);
        QVERIFY(!s.dialog());
        const Json body = s.h.fixture.service().requestsTo(u"/profile/change-password"_s).last().json();
        // Every password exactly as typed.
        QCOMPARE(body.value("current_password", ""), std::string(" old pass "));
        QCOMPARE(body.value("new_password", ""), std::string(" newpass88"));
        QCOMPARE(body.value("confirm_password", ""), std::string(" newpass88"));
    }

    void passwordDialogDismissedWhileRunning()
    {
        Settings s;
        auto gate = std::make_shared<FakeGate>();
        s.h.fixture.service().on("POST", u"/profile/change-password"_s,
                                 FakeResponse::json({{"data", nullptr}}).heldBy(gate));
        s.click(static_cast<QAbstractButton*>(s.page->findChild<QWidget*>(u"action-password"_s)));
        QTRY_VERIFY(s.inDialog(u"password-save"_s));
        s.inDialog<QLineEdit>(u"password-current"_s)->setText(u"oldpass1"_s);
        s.inDialog<QLineEdit>(u"password-new"_s)->setText(u"newpass88"_s);
        s.inDialog<QLineEdit>(u"password-confirm"_s)->setText(u"newpass88"_s);
        s.click(s.inDialog(u"password-save"_s));
        // Wait for the request to arrive first, so that closing the dialog really happens in the
        // middle of it.
        QTRY_COMPARE(s.h.fixture.service().requestsTo(u"/profile/change-password"_s).size(), 1);
        s.h.navigator->closeDialog(s.h.navigator->topDialog());
        gate->open();
        // Time for the released reply to come in. With its dialog gone, it must not produce a
        // message.
        QTest::qWait(100);
        QVERIFY(s.h.messages.isEmpty());
    }

    void clearCache()
    {
        Settings s;
        s.click(static_cast<QAbstractButton*>(s.page->findChild<QWidget*>(u"action-clear-cache"_s)));
        QTRY_VERIFY(s.inDialog(u"clear-cancel"_s));
        s.click(s.inDialog(u"clear-cancel"_s));
        QTRY_VERIFY(!s.dialog());
        QTest::qWait(30);
        QVERIFY(s.h.messages.isEmpty());

        // Runs the save to its end before going on, so a PIN is stored by the time the cache is
        // cleared.
        runTask(s.state().saveLocalPrivacySettings(LocalPrivacySettings{true, hashPrivacyPin(u"1111"_s)}));
        s.click(static_cast<QAbstractButton*>(s.page->findChild<QWidget*>(u"action-clear-cache"_s)));
        QTRY_VERIFY(s.inDialog(u"clear-confirm"_s));
        s.click(s.inDialog(u"clear-confirm"_s));
        QTRY_COMPARE(s.h.lastMessage(), u"本地缓存已清除"_s);
        // Still signed in, the PIN kept.
        QVERIFY(s.state().currentUser);
        QCOMPARE(s.state().privacySettings.launchPinHash, hashPrivacyPin(u"1111"_s));
    }

    void signOutReturnsToTheRoot()
    {
        Settings s;
        // The blank root from the fixture and the settings page on top of it.
        QCOMPARE(s.h.navigator->pageCount(), 2);
        s.h.fixture.service().on("POST", u"/auth/logout"_s, FakeResponse::json({{"data", nullptr}}));
        // The replies for the signed-out state have to be registered before the click that signs
        // out.
        s.h.fixture.serveSignedOutSession();
        s.click(static_cast<QAbstractButton*>(s.page->findChild<QWidget*>(u"action-logout"_s)));
        QTRY_COMPARE(s.h.navigator->pageCount(), 1);
        QVERIFY(!s.state().currentUser);
        QVERIFY(s.h.messages.isEmpty());
    }
};

// Supplies main with a QApplication, which the widgets need. The moc include below is required
// because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestProfileSettingsScreen)
#include "test_profile_settings_screen.moc"
