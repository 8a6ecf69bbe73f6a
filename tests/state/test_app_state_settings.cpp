/*
 * Checks how AppState changes settings before they are confirmed and how it settles afterwards,
 * for the user settings held by the service, the device settings and launch PIN in the local
 * store, and the preferred font. A change is shown first, and then the service, the store or the
 * font loader decides whether it stays or is rolled back. Failures are forced by status codes, by
 * a store folder that cannot be written, or by a font load that fails. Overlap tests start one
 * task, let something newer happen, and only then run the first to its end. The last test clears
 * the cache and follows the start-up that comes after it.
 */
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include "repositories/app_repository.h"
#include "state/app_state.h"
#include "theme/app_font.h"
#include "utils/privacy_pin.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// The service's answer to a settings save: what was sent, with the given changes.
FakeHandler echoSettings(std::function<void(Json&)> change = {}, std::function<int(const Json&)> delayFor = {},
                         std::function<int(const Json&)> statusFor = {})
{
    // Captures by value, because the handler is called long after echoSettings has returned. The
    // status is chosen from the request as sent, the delay from the JSON after the change.
    // Left-out functions give status 200, no delay and an unaltered echo.
    return [=](const FakeRequest& request) {
        Json sent = request.json();
        const int status = statusFor ? statusFor(sent) : 200;
        if (change)
            change(sent);
        FakeResponse answer = status == 200 ? FakeResponse::json({{"data", sent}})
                                            : FakeResponse::json({{"message", "保存失败"}}, status);
        answer.withHeadDelay(delayFor ? delayFor(sent) : 0);
        return answer;
    };
}

// The other fields keep their defaults, so two values made here differ by theme alone.
UserSettings withTheme(const QString& theme)
{
    UserSettings settings;
    settings.themeMode = theme;
    return settings;
}

// Every write of the local store fails while this lives: a file takes the folder's place.
class BlockedStoreWrites {
public:
    explicit BlockedStoreWrites(StateFixture& f) : folder_(f.sandbox().folder())
    {
        // The folder has to go first, since a file cannot be opened under the name of an existing
        // directory.
        QDir(folder_).removeRecursively();
        QFile blocker(folder_);
        blocker.open(QIODevice::WriteOnly);
    }
    ~BlockedStoreWrites()
    {
        // The file must be gone before mkpath can create the folder again. It comes back empty:
        // whatever was stored before the block is lost.
        QFile::remove(folder_);
        QDir().mkpath(folder_);
    }

private:
    QString folder_;
};

} // namespace

class TestAppStateSettings : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls the function with the _data suffix first and then runs the test once for each
    // row.
    void savedSettingsKeepTheSentSwitches_data()
    {
        QTest::addColumn<bool>("suggestionsOn");
        QTest::newRow("suggestions turned off") << false;
        QTest::newRow("suggestions left on") << true;
    }

    // The answer contradicts the sent quick input and novel mode switches, and the sent values
    // win, while the language is taken from the answer. The sent suggestions switch is the same in
    // both rows, so the answer alone decides whether suggestions are cleared.
    void savedSettingsKeepTheSentSwitches()
    {
        QFETCH(bool, suggestionsOn);
        StateFixture f;
        AppState& state = f.state();
        // Conversation 4 holds a finished suggestion and conversation 5 one still loading, so both
        // kinds of leftover are covered.
        state.mutableConversationChat(4).suggestions = QStringList{QStringLiteral("好呀")};
        state.mutableConversationChat(5).suggestionsLoading = true;
        f.service().on("POST", QStringLiteral("/profile/settings"), echoSettings([=](Json& answer) {
            answer["show_quick_input"] = true;
            answer["novel_mode_enabled"] = false;
            answer["stream_suggestions"] = suggestionsOn;
            answer["language_code"] = "en";
        }));
        UserSettings sent = withTheme(QStringLiteral("dark"));
        sent.showQuickInput = false;
        sent.novelModeEnabled = true;

        // The task runs up to its first suspension inside this call, which is why the checks below
        // hold before runTask.
        auto saving = state.updateSettings(sent);
        // Shown before the service answers.
        QCOMPARE(state.userSettings, std::optional<UserSettings>(sent));
        QCOMPARE(f.notifications(), 1);
        runTask(std::move(saving));

        // The second notification comes from settling on the answer.
        QCOMPARE(f.notifications(), 2);
        QCOMPARE(state.userSettings->languageCode, QStringLiteral("en"));
        QVERIFY(!state.userSettings->showQuickInput);
        QVERIFY(state.userSettings->novelModeEnabled);
        QCOMPARE(state.chatSuggestions.value(4).isEmpty(), !suggestionsOn);
        // value() returns a default for a missing key, so a removed entry and a flag set to false
        // look the same here.
        QCOMPARE(state.chatSuggestionsLoading.value(5), suggestionsOn);
    }

    void settingsTheServiceSavedStayWhenOnlyTheLocalMarkFails_data()
    {
        // Signed in, the save also rewrites the cached session, which fails first.
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("guest") << false;
        QTest::newRow("signed in") << true;
    }

    // Once the service has accepted the change, a failed local write is reported as
    // SettingsMarkError and nothing is rolled back. Undoing it would leave the state at odds with
    // what the service holds.
    void settingsTheServiceSavedStayWhenOnlyTheLocalMarkFails()
    {
        QFETCH(bool, signedIn);
        StateFixture f;
        AppState& state = f.state();
        if (signedIn) {
            f.serveBootstrapRoutes();
            f.signIn(7);
        }
        state.userSettings = withTheme(QStringLiteral("pink"));
        f.service().on("POST", QStringLiteral("/profile/settings"), echoSettings());
        runTask(state.updateSettings(withTheme(QStringLiteral("light")))); // loads the store
        bool markFailed = false;
        {
            BlockedStoreWrites blocked(f);
            try {
                runTask(state.updateSettings(withTheme(QStringLiteral("dark"))));
            } catch (const SettingsMarkError& error) {
                // The error must also carry the failure that caused it; an empty reason fails the
                // test.
                markFailed = bool(error.reason());
            }
        }
        QVERIFY(markFailed);
        // One request for "light" and one for "dark": the failed local write does not send the
        // settings again.
        QCOMPARE(f.service().requestsTo(QStringLiteral("/profile/settings")).size(), 2);
        QCOMPARE(state.userSettings->themeMode, QStringLiteral("dark"));
    }

    void refusedSettingsRollBack()
    {
        StateFixture f;
        AppState& state = f.state();
        state.userSettings = withTheme(QStringLiteral("pink"));
        f.service().on("POST", QStringLiteral("/profile/settings"), FakeResponse::json({{"message", "不允许"}}, 400));
        const ApiError error = runTaskError(state.updateSettings(withTheme(QStringLiteral("dark"))));
        QCOMPARE(error.message(), QStringLiteral("不允许"));
        QCOMPARE(state.userSettings->themeMode, QStringLiteral("pink"));
        // One notification for showing "dark" and one for returning to "pink".
        QCOMPARE(f.notifications(), 2);

        // The theme switch keeps the new theme when saving fails.
        const ApiError themeError = runTaskError(state.updateThemeSettingsOptimistically(withTheme(QStringLiteral("purple"))));
        QCOMPARE(themeError.statusCode(), std::optional<int>(400));
        QCOMPARE(state.userSettings->themeMode, QStringLiteral("purple"));
    }

    void overlappingSettingsChangesSettleOnTheNewest_data()
    {
        QTest::addColumn<bool>("olderFails");
        QTest::addColumn<bool>("newerFails");
        QTest::addColumn<QString>("finalTheme");
        QTest::newRow("both saved") << false << false << QStringLiteral("dark");
        QTest::newRow("older refused late") << true << false << QStringLiteral("dark");
        // The newer change restores what it found: the older one's optimistic value.
        QTest::newRow("newer refused") << false << true << QStringLiteral("light");
    }

    // The older change "light" is answered after 600 ms, the newer "dark" at once. In the row
    // "newer refused" the theme goes from pink to light to dark and back to light, and the older
    // call's late success leaves it there.
    void overlappingSettingsChangesSettleOnTheNewest()
    {
        QFETCH(bool, olderFails);
        QFETCH(bool, newerFails);
        QFETCH(QString, finalTheme);
        StateFixture f;
        AppState& state = f.state();
        state.userSettings = withTheme(QStringLiteral("pink"));
        // The handler sees only the JSON that was sent, so the theme is what tells the two calls
        // apart.
        const auto isOlder = [](const Json& sent) { return sent.value("theme_mode", "") == "light"; };
        f.service().on("POST", QStringLiteral("/profile/settings"),
                       echoSettings({}, [=](const Json& sent) { return isOlder(sent) ? 600 : 0; },
                                    [=](const Json& sent) {
                                        return (isOlder(sent) ? olderFails : newerFails) ? 500 : 200;
                                    }));

        auto older = state.updateSettings(withTheme(QStringLiteral("light")));
        // Waits until the first request has reached the service, so the newer change surely comes
        // second.
        QTRY_COMPARE(f.service().requestsTo(QStringLiteral("/profile/settings")).size(), 1);
        auto newer = state.updateSettings(withTheme(QStringLiteral("dark")));
        if (newerFails)
            runTaskError(std::move(newer));
        else
            runTask(std::move(newer));
        // Taken between the two endings, so a notification from the older call would show up as a
        // difference.
        const int settled = f.notifications();
        // The older call's answer or failure arrives last and changes nothing.
        if (olderFails)
            runTaskError(std::move(older));
        else
            runTask(std::move(older));
        QCOMPARE(state.userSettings->themeMode, finalTheme);
        QCOMPARE(f.notifications(), settled);
    }

    void failedDeviceSettingsSavesRollBack()
    {
        StateFixture f;
        AppState& state = f.state();
        LocalDisplaySettings display = state.displaySettings;
        display.cardOpacity = 0.9;
        runTask(state.saveLocalDisplaySettings(display));
        QCOMPARE(f.store().readLocalDisplaySettings(), display);
        QCOMPARE(f.notifications(), 1);

        LocalDisplaySettings dimmer = display;
        dimmer.cardOpacity = 0.2;
        LocalBackgroundSettings background = state.backgroundSettings;
        background.mode = QStringLiteral("color");
        background.color = QStringLiteral("#123456");
        {
            BlockedStoreWrites blocked(f);
            runTaskError(state.saveLocalDisplaySettings(dimmer));
            runTaskError(state.saveLocalBackgroundSettings(background));
        }
        // The rollback goes to the value before the failed change: the saved opacity of 0.9 for
        // the display, and the default for the background, which was never saved.
        QCOMPARE(state.displaySettings, display);
        QCOMPARE(state.backgroundSettings, LocalBackgroundSettings::defaultValue());
        // The successful save notifies once, and each of the two failed saves twice, for the
        // change and for the rollback: 1 + 2 + 2 = 5.
        QCOMPARE(f.notifications(), 5);
    }

    void removingThePinUnlocksEvenWhenSavingFails()
    {
        StateFixture f;
        AppState& state = f.state();
        LocalPrivacySettings pin = LocalPrivacySettings::defaultValue();
        pin.launchPinEnabled = true;
        pin.launchPinHash = hashPrivacyPin(QStringLiteral("2580"));
        runTask(state.saveLocalPrivacySettings(pin));
        // Setting a PIN does not lock by itself.
        QVERIFY(!state.isPrivacyLocked);
        QCOMPARE(f.store().readLocalPrivacySettings(), pin);

        // Set by hand, because the lock must be on for the failed removal to show that it takes it
        // off.
        state.isPrivacyLocked = true;
        {
            BlockedStoreWrites blocked(f);
            runTaskError(state.saveLocalPrivacySettings(LocalPrivacySettings::defaultValue()));
        }
        // The rollback brings the PIN settings back but not the lock, so the two can differ after
        // a failed save.
        QCOMPARE(state.privacySettings, pin);
        QVERIFY(!state.isPrivacyLocked);

        // The folder exists again here, so the same removal now reaches the store.
        runTask(state.saveLocalPrivacySettings(LocalPrivacySettings::defaultValue()));
        QVERIFY(!f.store().readLocalPrivacySettings().hasLaunchPin());
    }

    void fontSwitchShowsProgressAndSaves()
    {
        StateFixture f;
        AppState& state = f.state();
        const QString key = AppFont::options().last().key;
        QList<std::pair<QString, double>> shown;
        // Records the key and progress at the moment of each notification, as a listening view
        // would read them.
        QObject::connect(&state, &AppState::changed,
                         [&] { shown.append({state.fontDownloadKey, state.fontDownloadProgress}); });
        // 1.7 lies beyond the end of the range on purpose; it must be shown as 1.0.
        f.setFontLoadProgress({0.5, 1.7});

        runTask(state.savePreferredFontKey(key));
        QCOMPARE(state.preferredFontKey, key);
        QCOMPARE(AppFont::preferredFontKey(), key);
        QCOMPARE(f.store().readPreferredFontKey(), key);
        QVERIFY(state.fontDownloadKey.isEmpty());
        // The start at 0, the two progress reports, and the end, where the key is emptied and the
        // progress returns to 0.
        const QList<std::pair<QString, double>> expected{{key, 0.0}, {key, 0.5}, {key, 1.0}, {QString(), 0.0}};
        QCOMPARE(shown, expected);

        // The current key, or an unknown one while "system" is current, does nothing.
        shown.clear();
        runTask(state.savePreferredFontKey(key));
        QVERIFY(shown.isEmpty());
        // An unknown key resolves to "system". Another font is current at this point, so this
        // first call is a real switch, and only its repetition does nothing.
        runTask(state.savePreferredFontKey(QStringLiteral("no-such-font")));
        QCOMPARE(state.preferredFontKey, QStringLiteral("system"));
        shown.clear();
        runTask(state.savePreferredFontKey(QStringLiteral("no-such-font")));
        QVERIFY(shown.isEmpty());
    }

    // The key is kept in AppState and in AppFont, and a failed load must leave both at "system"
    // with the progress indicator cleared.
    void failedFontSwitchRollsBack()
    {
        StateFixture f;
        AppState& state = f.state();
        f.setFontLoadFails(true);
        const ApiError error = runTaskError(state.savePreferredFontKey(AppFont::options().last().key));
        QCOMPARE(error.message(), QStringLiteral("字体下载失败"));
        QCOMPARE(state.preferredFontKey, QStringLiteral("system"));
        QCOMPARE(AppFont::preferredFontKey(), QStringLiteral("system"));
        QVERIFY(state.fontDownloadKey.isEmpty());
        QCOMPARE(state.fontDownloadProgress, 0.0);
    }

    void olderFontDownloadNeverOverridesANewerSwitch_data()
    {
        QTest::addColumn<bool>("olderFails");
        QTest::newRow("older download fails late") << true;
        QTest::newRow("older download finishes late") << false;
    }

    void olderFontDownloadNeverOverridesANewerSwitch()
    {
        QFETCH(bool, olderFails);
        StateFixture f;
        AppState& state = f.state();
        const QString slowKey = AppFont::options().at(1).key;
        const QString fastKey = AppFont::options().last().key;
        // Guards the setup: with only two options, at(1) and last() would be the same font and
        // nothing would overlap.
        QVERIFY(slowKey != fastKey);
        // Only the slow key pauses, so the newer switch can finish while the older download is
        // still open.
        f.setFontLoadPause(slowKey, 300, olderFails);

        auto older = state.savePreferredFontKey(slowKey);
        QCOMPARE(state.fontDownloadKey, slowKey);
        runTask(state.savePreferredFontKey(fastKey));
        QCOMPARE(state.preferredFontKey, fastKey);
        if (olderFails)
            runTaskError(std::move(older));
        else
            runTask(std::move(older));
        // Whichever way the older download ends, the state, AppFont and the store must all still
        // hold the newer key.
        QCOMPARE(state.preferredFontKey, fastKey);
        QCOMPARE(AppFont::preferredFontKey(), fastKey);
        QCOMPARE(f.store().readPreferredFontKey(), fastKey);
        QVERIFY(state.fontDownloadKey.isEmpty());
    }

    // The account changes while a font downloads: the download's end, whatever it is,
    // takes the indicator down and switches nothing for the new account.
    void fontDownloadIndicatorEndsWhenTheAccountChanges_data()
    {
        QTest::addColumn<bool>("downloadFails");
        QTest::newRow("download finishes") << false;
        QTest::newRow("download fails") << true;
    }

    void fontDownloadIndicatorEndsWhenTheAccountChanges()
    {
        QFETCH(bool, downloadFails);
        StateFixture f;
        f.serveBootstrapRoutes();
        f.setFontLoadProgress({0.5});
        const QString key = AppFont::options().at(1).key;
        // The load stays open until the test completes it, so the account change falls in between
        // without relying on timing.
        const auto download = f.holdFontLoad(key);
        f.signIn(7);
        auto switching = f.state().savePreferredFontKey(key);
        QCOMPARE(f.state().fontDownloadKey, key);

        f.signOut();
        f.signIn(8);
        const QString secondAccountFont = f.state().preferredFontKey;
        // If the second account already used this font, the final checks could not tell a late
        // switch from none.
        QVERIFY(secondAccountFont != key);
        // Drops the notifications from signing in and out, so that the count below covers only the
        // end of the download.
        f.resetNotifications();
        if (downloadFails) {
            download->completeError(std::make_exception_ptr(ApiError(QStringLiteral("字体下载失败"))));
            runTaskError(std::move(switching));
        } else {
            download->complete();
            runTask(std::move(switching));
        }
        QVERIFY(f.state().fontDownloadKey.isEmpty());
        QCOMPARE(f.state().fontDownloadProgress, 0.0);
        // Listeners have to be told that the indicator is gone; how many notifications that takes
        // is left open.
        QVERIFY(f.notifications() >= 1);
        QCOMPARE(f.state().preferredFontKey, secondAccountFont);
        QVERIFY(f.store().readPreferredFontKey() != key);
    }

    void clearingTheCacheKeepsDeviceSettingsAndSignsInAgain()
    {
        StateFixture f;
        runTask(f.store().saveAuthBundle(StateFixture::sessionJson(7), QStringLiteral("token-7")));
        runTask(f.store().setAuthToken(QStringLiteral("token-7")));
        f.serveSignedInSession(7);
        f.serveBootstrapRoutes();
        runTask(f.state().initialize());
        AppState& state = f.state();
        QCOMPARE(state.currentUser->id, 7);

        LocalPrivacySettings pin = LocalPrivacySettings::defaultValue();
        pin.launchPinEnabled = true;
        pin.launchPinHash = hashPrivacyPin(QStringLiteral("1234"));
        // Saving a PIN does not lock, so the lock found at the end must come from the start-up
        // after clearing.
        runTask(state.saveLocalPrivacySettings(pin));
        LocalDisplaySettings display = state.displaySettings;
        display.buttonOpacity = 0.3;
        runTask(state.saveLocalDisplaySettings(display));
        // The sync timestamps and the chat message stand for cached data that must disappear,
        // while the PIN, the display settings and the token must survive.
        runTask(f.store().saveSyncTimestamps({{1, QStringLiteral("1-m1")}}));
        state.mutableConversationChat(1).messages = QList<ChatMessage>{ChatMessage()};
        QList<bool> bootstrapping;
        // Collects the flag at each notification, since looking only after the call would miss
        // that it was ever on.
        QObject::connect(&state, &AppState::changed, [&] { bootstrapping.append(state.isBootstrapping); });

        runTask(state.clearApplicationCache());
        // The first notification must already show the bootstrapping state. first() needs a list
        // that is not empty, so at least one notification is required too.
        QVERIFY(bootstrapping.first());
        QVERIFY(!state.isBootstrapping);
        QCOMPARE(state.currentUser->id, 7);
        QCOMPARE(state.privacySettings, pin);
        QCOMPARE(state.displaySettings, display);
        QVERIFY(f.store().readSyncTimestamps().isEmpty());
        // The token has to outlive the clearing, as the new start-up signs in to account 7 with no
        // further input.
        QCOMPARE(f.repository().authToken(), QStringLiteral("token-7"));
        QVERIFY(state.chatMessages.isEmpty());
        // Signed in again with a launch PIN: the start-up locks.
        QVERIFY(state.isPrivacyLocked);
    }
};

// Runs on a QCoreApplication, so a test added here cannot use anything that needs a
// QGuiApplication.
QTEST_GUILESS_MAIN(TestAppStateSettings)
#include "test_app_state_settings.moc"
