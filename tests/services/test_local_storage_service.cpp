/*
 * Exercises the local storage service from outside: seeds a temporary storage folder, starts a
 * service over it, then checks both what the service answers and what the store or its files hold.
 * The store belongs to the process and is reached through free functions such as readStorageValue,
 * so a service and a direct read see the same values. Starting a device again drops that in-memory
 * state and reloads from the files, which is how the tests tell a persisted value from a merely
 * cached one. The secret store outlives such restarts, so text protected by one service can be
 * read by the next. Seeding files therefore has to come before the start that should see them.
 */
#include "services/local_storage_service.h"
#include "services/storage_store_io.h"
#include "support/task_runner.h"
#include "support/memory_key_store.h"
#include "support/store_sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace korvel;
using korvel::testing::runTask;
using korvel::testing::MemoryKeyStore;
using korvel::testing::StoreSandbox;

namespace {

// A storage folder, a secret store in memory and services started over them.
struct Device {
    // Created anew with each Device, so one test's files do not reach the next test.
    StoreSandbox box;
    // Held by the fixture and shared with every service started from it; tests also use this
    // handle to count key writes or to put in another store, which must happen before start().
    std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();

    // A fresh process: the store is loaded again and a new service initialised.
    std::unique_ptr<LocalStorageService> start(OrderedTextMap cache = {}) const
    {
        // Reloading comes first because initialize() works on the store: without it the service
        // would meet values left in memory by the previous start instead of the files a test has
        // just written.
        box.restart();
        // Only the key store is shared between starts. DataProtection is new each time, so a key
        // created earlier has to come back out of `keys`.
        auto service = std::make_unique<LocalStorageService>(std::move(cache), std::make_shared<DataProtection>(keys));
        // Runs to its end before the service is handed out, because callers read the token and the
        // account straight away.
        runTask(service->initialize());
        return service;
    }

    // The plain entries the store's files hold, as one compact JSON object.
    QByteArray mainFile() const { return dumpJsonBytes(box.storedEntries()); }

    // Values as an older version stored them: every plain key in one "storage.json".
    void putMainFile(const Json& object) const { box.putFile(QStringLiteral("storage.json"), dumpJsonBytes(object)); }
    // Values as this version stores them: each key (lower-case letters, digits, "_") in
    // its own file.
    void putValueFiles(const Json& object) const
    {
        // The key appears twice, as the file name and as the single member inside: {"a_b": "x"}
        // becomes values/a_b.json holding {"a_b":"x"}. The key goes into the path unescaped, hence
        // the limit on its characters.
        for (auto it = object.begin(); it != object.end(); ++it)
            box.putFile(QStringLiteral("values/%1.json").arg(fromStd(it.key())),
                        dumpJsonBytes(Json{{it.key(), it.value()}}));
    }
};

// Builds the stored form of a cached session: bundle({{"id", 42}}) gives
// {"token":"tok","session":{"current_user":{"id":42}}}. saveAuthBundle() takes the inner session
// object and the token as separate arguments instead.
Json bundle(const Json& currentUser, const std::string& token = "tok")
{
    return Json{{"token", token}, {"session", Json{{"current_user", currentUser}}}};
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data fills the rows for
// the slot it is named after. No state is kept in the class; every run builds its own Device.
class TestLocalStorageService : public QObject {
    Q_OBJECT
private slots:
    // The two expectations are separate because a session can be readable without naming an
    // account: `prefix` is the account whose settings apply, `session` tells whether
    // readCachedSession() returns anything.
    void cachedSessionSelectsTheAccount_data()
    {
        QTest::addColumn<Json>("stored");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("session");
        QTest::newRow("no session") << Json() << "account_guest" << false;
        QTest::newRow("numeric id") << bundle({{"id", 42}}) << "account_42" << true;
        // The fraction is cut off and not rounded, so 42.9 selects account 42 and not 43.
        QTest::newRow("real id truncates") << bundle({{"id", 42.9}}) << "account_42" << true;
        QTest::newRow("text id") << bundle({{"id", "42"}}) << "account_42" << true;
        // An id that cannot be read as a number still leaves a valid session; only the account
        // falls back to guest. The rows below lose the session as well.
        QTest::newRow("text id no number") << bundle({{"id", "abc"}}) << "account_guest" << true;
        QTest::newRow("empty current user") << bundle(Json::object()) << "account_guest" << false;
        QTest::newRow("blank token") << bundle({{"id", 42}}, "  ") << "account_guest" << false;
        QTest::newRow("bundle not JSON") << Json("{oops") << "account_guest" << false;
    }

    void cachedSessionSelectsTheAccount()
    {
        QFETCH(Json, stored);
        QFETCH(QString, prefix);
        QFETCH(bool, session);
        Device device;
        Json main = Json::object();
        // The bundle is stored as JSON text inside a string value, so objects are dumped first.
        // The "{oops" row is already a string and goes in raw; dumping it would add quotes and
        // turn it into valid JSON. A null row leaves the key out altogether.
        if (!stored.is_null())
            main["auth_bundle"] = stored.is_string() ? stored : Json(dumpJson(stored));
        // Each account gets a colour spelling its own prefix, such as "#account_42", so the colour
        // read back reveals which account the service selected.
        for (const char* account : {"account_guest", "account_42"})
            main[std::string(account) + "_local_display_settings"] =
                dumpJson(Json{{"app_font_color", std::string("#") + account}});
        device.putMainFile(main);

        auto service = device.start();
        QCOMPARE(service->readLocalDisplaySettings().appFontColor, u'#' + prefix);
        QCOMPARE(service->readCachedSession().has_value(), session);
    }

    // Reading the cached session selects its account even after start-up: here a
    // second service of the process stores a session under the first one's feet.
    void readingTheCachedSessionSelectsItsAccount()
    {
        Device device;
        device.putMainFile({{"account_9_local_display_settings", dumpJson(Json{{"app_font_color", "#nine"}})}});
        auto service = device.start();
        QCOMPARE(service->currentUserId(), std::nullopt);

        // Built directly and not through start(), since a restart would reload the store; this way
        // both services work on the same in-memory values.
        LocalStorageService other(OrderedTextMap{}, std::make_shared<DataProtection>(device.keys));
        runTask(other.initialize());
        runTask(other.saveAuthBundle(Json{{"current_user", {{"id", 9}}}}, QStringLiteral("tok")));
        QCOMPARE(service->currentUserId(), std::nullopt); // nothing read yet

        const std::optional<Json> session = service->readCachedSession();
        QVERIFY(session.has_value());
        QCOMPARE(service->currentUserId(), std::optional<qint64>(9));
        QCOMPARE(service->readLocalDisplaySettings().appFontColor, QStringLiteral("#nine"));

        // No session to read leaves the account as it is.
        runTask(other.clearCachedSession());
        QVERIFY(!service->readCachedSession());
        QCOMPARE(service->currentUserId(), std::optional<qint64>(9));
    }

    // The padded bundle token shows that trimming happens on reading. Taking the token from the
    // bundle does not write an auth_token entry, and an explicitly set token wins over the bundle.
    void tokenComesFromTheBundleUntilSetOrCleared()
    {
        Device device;
        device.putMainFile({{"auth_bundle", dumpJson(bundle({{"id", 7}}, "  bundle-token  "))}});
        auto service = device.start();
        QCOMPARE(service->authToken(), QStringLiteral("bundle-token"));
        QCOMPARE(service->currentUserId(), std::optional<qint64>(7));
        QVERIFY(!readStorageValue(QStringLiteral("auth_token")));

        runTask(service->setAuthToken(QStringLiteral("  fresh  ")));
        QCOMPARE(service->authToken(), QStringLiteral("fresh"));
        // A blank token counts as clearing: the entry is removed and authToken() turns empty,
        // without falling back to "bundle-token" from the bundle stored at the beginning.
        runTask(service->setAuthToken(QStringLiteral(" \t ")));
        QCOMPARE(service->authToken(), QString());
        QVERIFY(!readStorageValue(QStringLiteral("auth_token")));
    }

    // A stored token that is no text ({"auth_token":5}, null) is damage: it is kept aside
    // and the token of the cached session applies, in an older version's single file and
    // in the key's own file alike.
    void tokenThatIsNoTextGivesWayToTheBundle_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QByteArray>("member");
        for (const char* where : {"storage.json", "values/auth_token.json"}) {
            // Raw JSON fragments, pasted unquoted into the file by the test: a number, null, a
            // boolean and an array. With two locations this makes eight rows.
            for (const char* member : {"5", "null", "false", "[\"t\"]"})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QString::fromLatin1(where), QString::fromLatin1(member))))
                    << QString::fromLatin1(where) << QByteArray(member);
        }
    }

    void tokenThatIsNoTextGivesWayToTheBundle()
    {
        QFETCH(QString, where);
        QFETCH(QByteArray, member);
        Device device;
        // Dumped twice on purpose: the inner dump makes the bundle's text, the outer one quotes
        // and escapes it as a JSON string, which is the form a stored value has.
        const QByteArray bundleMember = "\"auth_bundle\":" + dumpJsonBytes(Json(dumpJson(bundle({{"id", 7}}, "bundle-token")).toStdString()));
        if (where == QStringLiteral("storage.json")) {
            device.box.putFile(where, "{\"auth_token\":" + member + ',' + bundleMember + "}");
        } else {
            // With one file per key, the damaged token sits alone in its file, so the bundle needs
            // a file of its own to be found.
            device.box.putFile(QStringLiteral("values/auth_bundle.json"), "{" + bundleMember + "}");
            device.box.putFile(where, "{\"auth_token\":" + member + "}");
        }
        // The second start finds what the first one left behind. It has to give the same answers
        // and must not set the damaged file aside again, which the count after the loop confirms.
        for (int start = 0; start < 2; ++start) {
            auto service = device.start();
            QCOMPARE(service->authToken(), QStringLiteral("bundle-token"));
            QCOMPARE(service->currentUserId(), std::optional<qint64>(7));
            QVERIFY(!readStorageValue(QStringLiteral("auth_token")));
        }
        // The copy is looked for beside the original under its full name plus a suffix, for
        // instance auth_token.json.corrupt-*. Exactly one may exist after both starts.
        const QFileInfo file(device.box.filePath(where));
        QCOMPARE(QDir(file.path()).entryList({file.fileName() + QStringLiteral(".corrupt-*")}).size(), 1);
    }

    void sessionValuesAreProtectedAtRest()
    {
        Device device;
        const QString token = QStringLiteral("tok-5f2a9c81-secret");
        {
            // The inner scope destroys this service before the files are examined and later ones
            // are started, so nothing below can lean on its plain-text copy.
            auto service = device.start();
            runTask(service->setAuthToken(token));
            runTask(service->saveAuthBundle(Json{{"current_user", {{"id", 9}, {"name", "n"}}}}, token));
            QCOMPARE(service->currentUserId(), std::optional<qint64>(9));
            // The service's own copy and its interface are plain text.
            QCOMPARE(service->cache().value(QStringLiteral("auth_token")).value(), token);
            QCOMPARE(service->authToken(), token);
        }
        // The key names stay readable while the values do not: neither the token nor a field name
        // from inside the session may show up in the entries.
        const QByteArray file = device.mainFile();
        QVERIFY(file.contains("auth_token") && file.contains("auth_bundle"));
        QVERIFY(!file.contains(token.toUtf8()));
        QVERIFY(!file.contains("current_user"));
        // Two values were protected but the key was written once, so the second save reused the
        // key of the first. The count must stay at 1 through the later starts too; a new key there
        // would make the stored values unreadable.
        QCOMPARE(device.keys->writes(), 1);

        // Every later start with the same secret store reads the key again and both
        // values back (a key store that hands its key out only once fails the second).
        for (int start = 1; start <= 2; ++start) {
            auto again = device.start();
            QCOMPARE(again->authToken(), token);
            QCOMPARE(again->currentUserId(), std::optional<qint64>(9));
            const std::optional<Json> session = again->readCachedSession();
            QVERIFY(session && (*session)["current_user"]["name"] == "n");
            QCOMPARE(device.keys->writes(), 1);
        }
        const std::optional<QByteArray> first = runTask(device.keys->readKey());
        QVERIFY(first && !first->isEmpty());
        QCOMPARE(runTask(device.keys->readKey()), first);
    }

    void plainOrForeignStoredTokensReadAsPlainText()
    {
        Device device;
        device.putMainFile({{"auth_token", "older-plain-token"}});
        auto service = device.start();
        QCOMPARE(service->authToken(), QStringLiteral("older-plain-token"));
        // Saves the very text that is already current. The write must still take place, because it
        // is what replaces the plain entry with a protected one.
        runTask(service->setAuthToken(QStringLiteral("older-plain-token")));
        QVERIFY(!device.mainFile().contains("older-plain-token"));

        // Text protected with a key that is gone is taken as it is.
        const QString stored = readStorageValue(QStringLiteral("auth_token")).value();
        // Has its own key store, which never held the key this text was protected with.
        Device other;
        other.putMainFile({{"auth_token", toStd(stored)}});
        QCOMPARE(other.start()->authToken(), stored);
    }

    void withoutSecretStoreValuesStayPlainWithOneWarning()
    {
        Device device;
        device.keys = std::make_shared<MemoryKeyStore>(false);
        // Has to be registered before the start that may trigger the message. It also acts as a
        // check: Qt Test fails the test if no matching warning arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("stored unencrypted")));
        auto service = device.start();
        runTask(service->setAuthToken(QStringLiteral("plain-token-1")));
        runTask(service->saveAuthBundle(Json{{"current_user", {{"id", 3}}}}, QStringLiteral("plain-token-1")));
        QVERIFY(device.mainFile().contains("\"auth_token\":\"plain-token-1\""));
        QCOMPARE(service->authToken(), QStringLiteral("plain-token-1"));
        QVERIFY(service->readCachedSession().has_value());
    }

    // The second row does carry a user with an id, but under "user"; only "current_user" counts.
    void saveAuthBundleWithoutUserOrTokenClearsTheSession_data()
    {
        QTest::addColumn<Json>("session");
        QTest::addColumn<QString>("token");
        QTest::newRow("empty current user") << Json{{"current_user", Json::object()}} << "tok";
        QTest::newRow("no current user") << Json{{"user", {{"id", 1}}}} << "tok";
        QTest::newRow("blank token") << Json{{"current_user", {{"id", 1}}}} << "  ";
    }

    void saveAuthBundleWithoutUserOrTokenClearsTheSession()
    {
        QFETCH(Json, session);
        QFETCH(QString, token);
        Device device;
        auto service = device.start();
        // Saves a valid session first, so that the checks below show it being removed and not
        // merely absent. Unlike reading when no session is left, saving an unusable one also
        // resets the account.
        runTask(service->saveAuthBundle(Json{{"current_user", {{"id", 5}}}}, QStringLiteral("t")));
        QCOMPARE(service->currentUserId(), std::optional<qint64>(5));
        runTask(service->saveAuthBundle(session, token));
        QCOMPARE(service->currentUserId(), std::nullopt);
        QVERIFY(!readStorageValue(QStringLiteral("auth_bundle")));
        QVERIFY(!service->readCachedSession());
    }

    void migrationMovesLegacyKeysIntoTheAccount()
    {
        static constexpr char kFileThree[] = "[{\"id\":\"f3\",\"character_id\":1,\"role\":\"user\","
                                             "\"content\":\"file three\",\"created_at\":\"2024-01-01T00:00:00Z\"}]";
        Device device;
        // Covers each outcome for account 42: chat_5 loses to the account's own copy, chat_9 and
        // conversation_settings_7 move over, and keys whose ending is 0, empty or no number are
        // dropped. home_snapshot is copied and stays under its old name as well.
        device.putMainFile({
            {"auth_bundle", dumpJson(bundle({{"id", 42}}))},
            {"chat_5", "[\"legacy five\"]"},
            {"account_42_chat_5", "[\"own five\"]"},
            {"chat_9", "[\"legacy nine\"]"},
            {"chat_0", "[0]"},
            {"chat_x", "[1]"},
            {"chat_", "[2]"},
            {"conversation_settings_abc", "{}"},
            {"conversation_settings_7", "{\"a\":1}"},
            {"home_snapshot", "{\"legacy\":true}"},
        });
        // A history held only in its chat file must survive: its in-memory copy begins
        // with "chat_" as well.
        device.box.putFile(QStringLiteral("chats/account_42_chat_3.json"), kFileThree);
        // Entries handed to the constructor are migrated like stored ones: chat_11 exists in no
        // file, yet must end up as account_42_chat_11.
        OrderedTextMap cache;
        cache.insert(QStringLiteral("chat_11"), QStringLiteral("[\"cached eleven\"]"));

        auto service = device.start(cache);
        QCOMPARE(service->currentUserId(), std::optional<qint64>(42));
        const auto value = [](const char* key) { return readStorageValue(QString::fromLatin1(key)); };
        QCOMPARE(value("account_42_chat_5").value(), QStringLiteral("[\"own five\"]"));
        QCOMPARE(value("account_42_chat_9").value(), QStringLiteral("[\"legacy nine\"]"));
        QCOMPARE(value("account_42_chat_11").value(), QStringLiteral("[\"cached eleven\"]"));
        QCOMPARE(value("account_42_conversation_settings_7").value(), QStringLiteral("{\"a\":1}"));
        QCOMPARE(value("account_42_chat_3").value(), QString::fromLatin1(kFileThree));
        QCOMPARE(value("account_42_home_snapshot").value(), QStringLiteral("{\"legacy\":true}"));
        QCOMPARE(value("home_snapshot").value(), QStringLiteral("{\"legacy\":true}"));
        // Old names must vanish from the store and from the service's own cache alike, whether
        // their value was moved, dropped or outranked.
        for (const char* gone : {"chat_5", "chat_9", "chat_11", "chat_0", "chat_x", "chat_", "conversation_settings_abc",
                                 "conversation_settings_7"}) {
            QVERIFY2(!value(gone), gone);
            QVERIFY2(!service->cache().contains(QString::fromLatin1(gone)), gone);
        }
        // A zero id is no valid chat: it may neither move to the signed-in account nor be split
        // off into an account 0.
        QVERIFY(!value("account_0_chat_0") && !value("account_42_chat_0"));
        // The signed-in account's histories went to their own files.
        QCOMPARE(*device.box.fileBytes(QStringLiteral("chats/account_42_chat_9.json")), QByteArray("[\"legacy nine\"]"));
        QCOMPARE(*device.box.fileBytes(QStringLiteral("chats/account_42_chat_3.json")), QByteArray(kFileThree));

        // The legacy snapshot never overwrites an account's own one.
        runTask(service->saveAuthBundle(Json{{"current_user", {{"id", 42}}}}, QStringLiteral("t")));
        device.start();
        QCOMPARE(value("account_42_home_snapshot").value(), QStringLiteral("{\"legacy\":true}"));
    }

    void failingMigrationDoesNotStopStartUp()
    {
        Device device;
        OrderedTextMap cache;
        // The legacy key comes in through the cache because no file can be seeded in a folder that
        // is about to be blocked. With no session, its target is the guest account.
        cache.insert(QStringLiteral("chat_4"), QStringLiteral("[]"));
        // A file where the storage folder belongs: every write and removal fails.
        QDir().mkpath(QFileInfo(device.box.folder()).path());
        // Opening for writing creates an empty file under the folder's name, so no directory can
        // be made there. The parent must exist beforehand, and the file must be in place before
        // start() runs the migration.
        QFile blocker(device.box.folder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("migrating older keys failed")));
        auto service = device.start(cache);
        // The in-memory state went on: the account's copy exists for this process.
        QCOMPARE(readStorageValue(QStringLiteral("account_guest_chat_4")).value(), QStringLiteral("[]"));
    }

    void clearApplicationCacheKeepsOnlyTheDeviceSettings()
    {
        Device device;
        // Mixes keys that must survive with close neighbours that must not: the same display
        // settings key appears for the signed-in account 42 and for account 7, and the bundle and
        // storage_mode stand next to the token and installation_id.
        device.putMainFile({
            {"auth_bundle", dumpJson(bundle({{"id", 42}}))},
            {"auth_token", "t"},
            {"installation_id", "i"},
            {"storage_mode", "cloud"},
            {"local_privacy_settings", "{}"},
            {"account_42_local_display_settings", "{}"},
            {"account_42_local_background_settings", "{}"},
            {"account_42_api_connection_settings", "{}"},
            {"account_42_preferred_font_key", "love_romance"},
            {"account_7_local_display_settings", "{}"},
            {"account_42_home_snapshot", "{}"},
            {"account_guest_chat_1", "[]"},
            {"home_snapshot", "{}"},
        });
        device.box.putFile(QStringLiteral("chats/account_42_chat_8.json"), "[]");
        auto service = device.start();
        QCOMPARE(service->currentUserId(), std::optional<qint64>(42));
        runTask(service->clearApplicationCache());

        // The comparison covers order as well as content. Settings of account 42 stay and those of
        // account 7 go, so the selected account decides what is kept; chats go for every account,
        // including those in their own files.
        const QStringList kept{"auth_token", "installation_id", "local_privacy_settings",
                               "account_42_local_display_settings", "account_42_local_background_settings",
                               "account_42_api_connection_settings", "account_42_preferred_font_key"};
        QCOMPARE(storageKeys(), kept);
        QVERIFY(!device.box.fileBytes(QStringLiteral("chats/account_42_chat_8.json")));
        // The service's own cache shrinks to the token alone, although the store still holds the
        // device settings listed above.
        QCOMPARE(service->cache().keys(), QStringList({"auth_token"}));
        QCOMPARE(service->authToken(), QStringLiteral("t"));
    }

    void deviceSettingsRoundTripAndFallBackToDefaults()
    {
        Device device;
        auto service = device.start();
        QCOMPARE(service->readLocalDisplaySettings(), LocalDisplaySettings::defaultValue());
        QCOMPARE(service->readApiConnectionSettings(), ApiConnectionSettings::defaultValue());
        QCOMPARE(service->readPreferredFontKey(), QString());

        // Changes two fields on top of the defaults; reading them back after a restart proves that
        // they came from the files and not from default values.
        runTask(service->saveLocalDisplaySettings(
            LocalDisplaySettings::defaultValue().copyWith({.cardOpacity = 0.2, .showChatAvatar = true})));
        runTask(service->saveLocalBackgroundSettings(LocalBackgroundSettings::defaultValue().copyWith(
            {.mode = QStringLiteral("color"), .color = QStringLiteral("#123456")})));
        runTask(service->saveLocalPrivacySettings(LocalPrivacySettings{true, QStringLiteral("0badc0de")}));
        runTask(service->saveApiConnectionSettings(
            ApiConnectionSettings{false, QStringLiteral("https://b.example/api")}));
        runTask(service->savePreferredFontKey(QStringLiteral("  love_romance  ")));

        auto again = device.start();
        QCOMPARE(again->readLocalDisplaySettings().cardOpacity, 0.2);
        QVERIFY(again->readLocalDisplaySettings().showChatAvatar);
        QCOMPARE(again->readLocalBackgroundSettings().color, QStringLiteral("#123456"));
        QCOMPARE(again->readLocalPrivacySettings().launchPinHash, QStringLiteral("0badc0de"));
        QCOMPARE(again->readApiConnectionSettings().preferredEndpoint, QStringLiteral("https://b.example/api"));
        QCOMPARE(again->readPreferredFontKey(), QStringLiteral("love_romance"));
        // Without a session, display settings are filed under the guest prefix, while privacy
        // settings carry no account prefix and so apply to the whole device.
        QVERIFY(readStorageValue(QStringLiteral("account_guest_local_display_settings")).has_value());
        QVERIFY(readStorageValue(QStringLiteral("local_privacy_settings")).has_value());

        // Unusable stored values give the defaults.
        for (const char* bad : {"", "[1]", "{oops", "{\"launch_pin_enabled\":\"yes\"}"}) {
            // Saving comes before the file is planted; the other way round, the defaults would
            // overwrite the bad value and the check would pass without testing it. The font key is
            // planted with spaces to show that reading trims too, not just saving.
            runTask(service->saveLocalPrivacySettings(LocalPrivacySettings{}));
            device.putValueFiles({{"local_privacy_settings", bad}, {"account_guest_preferred_font_key", " x "}});
            auto reread = device.start();
            QCOMPARE(reread->readLocalPrivacySettings(), LocalPrivacySettings::defaultValue());
            QCOMPARE(reread->readPreferredFontKey(), QStringLiteral("x"));
        }
    }
};

// Supplies main() with a core application only, so the tests run without a display. The generated
// moc source is included after it because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestLocalStorageService)
#include "test_local_storage_service.moc"
