/*
 * Checks how account records are read from JSON, written back and, for the settings record, copied
 * with changes. The user tests start from one complete sample object and swap or drop a key, so
 * that a different result can come only from that key. The settings tests go the other way, from
 * an empty or nearly empty object, because missing settings keys fall back to defaults.
 * Table-driven tests take their rows from a paired data slot. Two kinds of reading are told apart
 * throughout: keys where a bad value is replaced, and keys where it makes the read throw
 * RecordReadError.
 */
#include "models/account.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;

namespace {

// Builds a new object on every call. The blanks around the values are there on purpose: they show
// which fields the reader trims and which it keeps as they came.
Json userJson()
{
    // In the raw string the backslashes reach the JSON parser, where \/ is an escape for a plain
    // slash. The address is therefore expected back with ordinary slashes, and without its outer
    // blanks.
    return Json::parse(R"({"id": 42, "display_name": " Mia ", "email": "  mia@example.test ",
        "age": 30, "gender": " f ", "orientation": "", "bio": "  hi  ", "avatar_preset": "soft-pink",
        "avatar_url": " https:\/\/img.example.test\/a.png ", "avatar_base64": " QUJD ",
        "membership_tier": "vip", "membership_tier_label": "VIP", "is_support_manager": true,
        "points": 120, "total_likes": 7, "joined_at": "2026-01-02 10:00"})");
}

// Takes the object by value, so the caller's copy is untouched. A key already present is
// overwritten, an absent one is added.
Json with(Json obj, const char* key, const Json& value)
{
    obj[key] = value;
    return obj;
}

// Erasing a key that is not there does nothing. A misspelled key in a rejection row would leave a
// complete record, which reads without an exception and so fails that row.
Json without(Json obj, const char* key)
{
    obj.erase(key);
    return obj;
}

// Lists the keys in the object's own iteration order. The order checks rely on Json keeping
// insertion order: a type that sorts its keys would put age before id.
QStringList keysOf(const Json& obj)
{
    QStringList keys;
    for (const auto& item : obj.items())
        keys << QString::fromStdString(item.key());
    return keys;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name without the suffix, which then runs once per
// row.
class TestAccount : public QObject {
    Q_OBJECT
private slots:
    void userReadsAndWritesInFieldOrder()
    {
        const AppUser u = AppUser::fromJson(userJson());
        QCOMPARE(u.id, 42);
        QCOMPARE(u.displayName, QStringLiteral(" Mia "));  // required text: untrimmed
        // Trimmed, unlike the display name: trimming is decided field by field, so a new field
        // needs its own check here.
        QCOMPARE(u.email, QStringLiteral("mia@example.test"));
        QCOMPARE(u.age, std::optional<qint64>(30));
        QCOMPARE(u.gender, QStringLiteral("f"));
        QCOMPARE(u.bio, QStringLiteral("  hi  "));
        QCOMPARE(u.avatarUrl, QStringLiteral("https://img.example.test/a.png"));
        // Text that keeps its blanks, although the image address just before it loses them.
        QCOMPARE(u.avatarBase64, QStringLiteral(" QUJD "));
        QCOMPARE(u.membershipTierLabel, QStringLiteral("VIP"));
        QVERIFY(u.isSupportManager);
        QCOMPARE(u.points, 120);
        QCOMPARE(u.totalLikes, 7);
        QCOMPARE(u.joinedAt, QStringLiteral("2026-01-02 10:00"));

        const Json out = u.toJson();
        // List equality covers order as well as content, so a missing, added or moved key fails
        // here.
        QCOMPARE(keysOf(out),
                 QStringList({"id", "display_name", "email", "age", "gender", "orientation", "bio",
                              "avatar_preset", "avatar_url", "avatar_base64", "membership_tier",
                              "membership_tier_label", "is_support_manager", "points", "total_likes",
                              "joined_at"}));
        // The type matters because the reader takes only a literal true: a flag written as 1 would
        // come back as false.
        QVERIFY(out["is_support_manager"].is_boolean());
        // Holds although the input had blanks: the first read already trimmed the email, gender
        // and address, and trimming them again changes nothing.
        QCOMPARE(AppUser::fromJson(out), u);

        // A missing age must survive the trip through JSON as no age, not turn into 0.
        const AppUser noAge = AppUser::fromJson(without(userJson(), "age"));
        QVERIFY(noAge.toJson()["age"].is_null());
        QCOMPARE(AppUser::fromJson(noAge.toJson()), noAge);
    }

    // Drops all seven optional keys at once. Being optional covers absence only: an email that is
    // present but a number is still rejected, as userRejected shows.
    void userDefaults()
    {
        Json json = userJson();
        for (const char* key : {"email", "age", "gender", "orientation", "avatar_url", "avatar_base64",
                                "is_support_manager"})
            json.erase(key);
        const AppUser u = AppUser::fromJson(json);
        // QString() compares equal to any empty string, so these lines check for emptiness and not
        // for a null string.
        QCOMPARE(u.email, QString());
        QVERIFY(!u.age);
        QCOMPARE(u.gender, QString());
        QCOMPARE(u.orientation, QString());
        QCOMPARE(u.avatarUrl, QString());
        QCOMPARE(u.avatarBase64, QString());
        QVERIFY(!u.isSupportManager);
    }

    // A value that cannot be an age gives no age instead of an exception, so one odd value does
    // not cost the whole user record. Reals lose their fraction toward zero: 30.9 gives 30, and
    // -2.5 gives -2, not -3.
    void userAge_data()
    {
        QTest::addColumn<Json>("age");
        QTest::addColumn<std::optional<qint64>>("expected");
        QTest::newRow("real truncates") << Json(30.9) << std::optional<qint64>(30);
        QTest::newRow("negative real truncates toward zero") << Json(-2.5) << std::optional<qint64>(-2);
        QTest::newRow("digits in a string") << Json("30") << std::optional<qint64>();
        QTest::newRow("null") << Json() << std::optional<qint64>();
        QTest::newRow("flag") << Json(true) << std::optional<qint64>();
        // 1e300 is far above the qint64 limit of about 9.2e18, and converting such a double is
        // undefined in C++, so the range has to be checked before the cast. The result is no age,
        // not the nearest limit.
        QTest::newRow("beyond the integer range") << Json(1e300) << std::optional<qint64>();
    }
    void userAge()
    {
        QFETCH(Json, age);
        QFETCH(std::optional<qint64>, expected);
        QCOMPARE(AppUser::fromJson(with(userJson(), "age", age)).age, expected);
    }

    // Anything but the JSON literal true reads as false, without an exception. The settings
    // switches are stricter: there a number or a text is rejected.
    void userSupportManagerIsExactTrue_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("literal true") << Json(true) << true;
        QTest::newRow("string true") << Json("true") << false;
        QTest::newRow("number 1") << Json(1) << false;
        QTest::newRow("false") << Json(false) << false;
    }
    void userSupportManagerIsExactTrue()
    {
        QFETCH(Json, value);
        QFETCH(bool, expected);
        QCOMPARE(AppUser::fromJson(with(userJson(), "is_support_manager", value)).isSupportManager, expected);
    }

    // Every row breaks one thing in an otherwise complete record, except the last, where the root
    // itself is not an object.
    void userRejected_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("no joined_at") << without(userJson(), "joined_at");
        // The value is whole but stored as a real, and that is enough to reject it. Age is looser
        // and accepts 30.9.
        QTest::newRow("points 12.0") << with(userJson(), "points", 12.0);
        QTest::newRow("no id") << without(userJson(), "id");
        QTest::newRow("total_likes text") << with(userJson(), "total_likes", "7");
        QTest::newRow("null bio") << with(userJson(), "bio", nullptr);
        QTest::newRow("display_name number") << with(userJson(), "display_name", 1);
        QTest::newRow("email number") << with(userJson(), "email", 1);
        QTest::newRow("avatar_base64 number") << with(userJson(), "avatar_base64", 1);
        QTest::newRow("no membership_tier_label") << without(userJson(), "membership_tier_label");
        QTest::newRow("not an object") << Json("user");
    }
    // The exception type is part of the check: an exception unrelated to RecordReadError, such as
    // one from the JSON library, fails the row.
    void userRejected()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, AppUser::fromJson(json));
    }

    // An empty object is a valid settings record. Changing a default means changing it here and in
    // the lenient rows, which repeat five of them.
    void settingsDefaults()
    {
        const UserSettings s = UserSettings::fromJson(Json::object());
        QVERIFY(!s.notifySystem && !s.notifyUpdates && !s.notifyMarketing && !s.soundEnabled);
        QVERIFY(s.streamSuggestions);
        QVERIFY(s.showQuickInput);
        QVERIFY(!s.novelModeEnabled);
        QVERIFY(s.memoryEnabled);
        QVERIFY(s.showBackgroundGrid);
        QCOMPARE(s.backgroundMode, QStringLiteral("default"));
        QCOMPARE(s.backgroundColor, QString());
        QCOMPARE(s.backgroundImageUrl, QString());
        QCOMPARE(s.backgroundImageBase64, QString());
        QCOMPARE(s.appFontColor, QString());
        QCOMPARE(s.chatFontColor, QString());
        QCOMPARE(s.chatFontSize, 16.0);
        QCOMPARE(s.cardOpacity, 0.45);
        QCOMPARE(s.themeMode, QStringLiteral("pink"));
        QCOMPARE(s.languageCode, QStringLiteral("zh-CN"));
        QCOMPARE(s.sessionTokenLifetimeMinutes, 0);
        QVERIFY(!s.aiModelId);
        // A default-built record is the same as the empty object's.
        QCOMPARE(UserSettings{}, s);
    }

    // Each row sets one key but states all five results, so a bad value is also shown not to
    // disturb its neighbours. The untouched ones stay at 16.0, 0.45, 0, default and pink.
    void settingsLenientKeys_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<double>("chatFontSize");
        QTest::addColumn<double>("cardOpacity");
        QTest::addColumn<int>("lifetime");
        QTest::addColumn<QString>("backgroundMode");
        QTest::addColumn<QString>("themeMode");

        const QString def = QStringLiteral("default");
        const QString pink = QStringLiteral("pink");
        // The font size is held between 12 and 22, so 30 becomes 22 and 8 becomes 12. Digits in a
        // text count as a number, while letters give the default 16, not a limit.
        QTest::newRow("font 30 clamps") << Json::parse(R"({"chat_font_size": 30})") << 22.0 << 0.45 << 0 << def << pink;
        QTest::newRow("font 8 clamps") << Json::parse(R"({"chat_font_size": 8})") << 12.0 << 0.45 << 0 << def << pink;
        QTest::newRow("font text 18") << Json::parse(R"({"chat_font_size": "18"})") << 18.0 << 0.45 << 0 << def << pink;
        QTest::newRow("font letters") << Json::parse(R"({"chat_font_size": "big"})") << 16.0 << 0.45 << 0 << def << pink;
        // A number below the range moves to the limit 0.0, but a flag is no number and gives the
        // default 0.45.
        QTest::newRow("opacity -1") << Json::parse(R"({"card_opacity": -1})") << 16.0 << 0.0 << 0 << def << pink;
        QTest::newRow("opacity flag") << Json::parse(R"({"card_opacity": true})") << 16.0 << 0.45 << 0 << def << pink;
        // The upper limit of 43200 minutes is 30 days (30 x 24 x 60). Negative values become 0.
        QTest::newRow("lifetime 100000") << Json::parse(R"({"session_token_lifetime_minutes": 100000})") << 16.0 << 0.45 << 43200 << def << pink;
        QTest::newRow("lifetime -5") << Json::parse(R"({"session_token_lifetime_minutes": -5})") << 16.0 << 0.45 << 0 << def << pink;
        QTest::newRow("lifetime text 60") << Json::parse(R"({"session_token_lifetime_minutes": "60"})") << 16.0 << 0.45 << 60 << def << pink;
        // Too large for any integer type, yet it ends at the upper limit, so the clamp must come
        // before the conversion. An age of the same size is dropped instead.
        QTest::newRow("lifetime beyond 64 bits") << Json::parse(R"({"session_token_lifetime_minutes": 1e300})") << 16.0 << 0.45 << 43200 << def << pink;
        // Modes are matched exactly: another case, a leading blank or a number all give default.
        QTest::newRow("mode Cover") << Json::parse(R"({"background_mode": "Cover"})") << 16.0 << 0.45 << 0 << def << pink;
        QTest::newRow("mode with blank") << Json::parse(R"({"background_mode": " color"})") << 16.0 << 0.45 << 0 << def << pink;
        QTest::newRow("mode number") << Json::parse(R"({"background_mode": 2})") << 16.0 << 0.45 << 0 << def << pink;
        QTest::newRow("mode cover kept") << Json::parse(R"({"background_mode": "cover"})") << 16.0 << 0.45 << 0 << QStringLiteral("cover") << pink;
        QTest::newRow("mode custom_image kept") << Json::parse(R"({"background_mode": "custom_image"})") << 16.0 << 0.45 << 0 << QStringLiteral("custom_image") << pink;
        // The theme is not checked against a list: any text is kept as it is, even empty or with
        // blanks. Null gives the default, while a number is rejected.
        QTest::newRow("empty theme stays empty") << Json::parse(R"({"theme_mode": ""})") << 16.0 << 0.45 << 0 << def << QString();
        QTest::newRow("unknown theme kept") << Json::parse(R"({"theme_mode": " Neon"})") << 16.0 << 0.45 << 0 << def << QStringLiteral(" Neon");
        QTest::newRow("null theme") << Json::parse(R"({"theme_mode": null})") << 16.0 << 0.45 << 0 << def << pink;
    }
    void settingsLenientKeys()
    {
        QFETCH(Json, json);
        QFETCH(double, chatFontSize);
        QFETCH(double, cardOpacity);
        QFETCH(int, lifetime);
        QFETCH(QString, backgroundMode);
        QFETCH(QString, themeMode);
        const UserSettings s = UserSettings::fromJson(json);
        QCOMPARE(s.chatFontSize, chatFontSize);
        QCOMPARE(s.cardOpacity, cardOpacity);
        QCOMPARE(s.sessionTokenLifetimeMinutes, lifetime);
        QCOMPARE(s.backgroundMode, backgroundMode);
        QCOMPARE(s.themeMode, themeMode);
    }

    void settingsTextsAndModel()
    {
        const UserSettings s = UserSettings::fromJson(Json::parse(
            R"({"background_color": " fff ", "language_code": " en-US ", "ai_model_id": 3.7})"));
        // The colour is trimmed but the language code is not, and the model id 3.7 is cut to 3.
        QCOMPARE(s.backgroundColor, QStringLiteral("fff"));
        QCOMPARE(s.languageCode, QStringLiteral(" en-US "));
        QCOMPARE(s.aiModelId, std::optional<qint64>(3));
    }

    // These keys may be absent but not of the wrong type. The model id is stricter than the font
    // size: a number in a text is refused here and accepted there.
    void settingsRejected_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("stream_suggestions text") << Json::parse(R"({"stream_suggestions": "true"})");
        QTest::newRow("notify_system number") << Json::parse(R"({"notify_system": 1})");
        QTest::newRow("theme_mode number") << Json::parse(R"({"theme_mode": 1})");
        QTest::newRow("background_color number") << Json::parse(R"({"background_color": 255})");
        QTest::newRow("ai_model_id text") << Json::parse(R"({"ai_model_id": "3"})");
        QTest::newRow("not an object") << Json::array();
    }
    void settingsRejected()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, UserSettings::fromJson(json));
    }

    void settingsWriterOrderAndRoundTrip()
    {
        // Font size and opacity are given as integers on purpose, to show below that they are
        // written as reals.
        const UserSettings s = UserSettings::fromJson(Json::parse(
            R"({"notify_updates": true, "sound_enabled": true, "show_background_grid": false,
                "background_mode": "color", "background_color": "ffeeee", "chat_font_color": "333",
                "chat_font_size": 18, "card_opacity": 1, "theme_mode": "dark", "language_code": "en-US",
                "session_token_lifetime_minutes": 1440, "ai_model_id": 5})"));
        const Json out = s.toJson();
        const QStringList keys = keysOf(out);
        QCOMPARE(keys,
                 QStringList({"notify_system", "notify_updates", "notify_marketing", "sound_enabled",
                              "stream_suggestions", "show_quick_input", "novel_mode_enabled", "memory_enabled",
                              "show_background_grid", "background_mode", "background_color",
                              "background_image_url", "background_image_base64", "app_font_color",
                              "chat_font_color", "chat_font_size", "card_opacity", "storage_mode", "theme_mode",
                              "language_code", "session_token_lifetime_minutes", "ai_model_id"}));
        // Counted from 0, between card_opacity and theme_mode. The key is not in the input: the
        // writer adds it with the value cloud, and reading the output back still gives an equal
        // record.
        QCOMPARE(keys.indexOf(QStringLiteral("storage_mode")), 17);
        QVERIFY(out["storage_mode"] == "cloud");
        QVERIFY(out["chat_font_size"].is_number_float());
        QVERIFY(out["card_opacity"].is_number_float());
        QVERIFY(out["session_token_lifetime_minutes"].is_number_integer());
        QVERIFY(out["ai_model_id"] == 5);
        QCOMPARE(UserSettings::fromJson(out), s);

        const Json plain = UserSettings{}.toJson();
        QVERIFY(plain["ai_model_id"].is_null());
        // The text must keep its decimal point, 16.0 and not 16, so that the number stays a real
        // for whoever reads it.
        QCOMPARE(dumpJson(plain["chat_font_size"]), QStringLiteral("16.0"));
        QCOMPARE(UserSettings::fromJson(plain), UserSettings{});
    }

    // The arguments use designated initializers, which C++ requires in declaration order.
    // Reordering the members of the argument struct would stop these calls from compiling.
    void settingsCopyWith()
    {
        UserSettings base = UserSettings::fromJson(Json::parse(
            R"({"notify_system": true, "sound_enabled": true, "show_background_grid": false, "ai_model_id": 4,
                "theme_mode": "dark", "chat_font_size": 20})"));

        // Nothing given: the same values.
        QCOMPARE(base.copyWith({}), base);

        // Clearing wins over a given id.
        QVERIFY(!base.copyWith({.aiModelId = 9, .clearAiModelId = true}).aiModelId);
        // Leaving the id out keeps the 4 of the base, so an absent id cannot also mean no model.
        // That is why clearing has a flag of its own.
        QCOMPARE(base.copyWith({.aiModelId = 9}).aiModelId, std::optional<qint64>(9));
        QCOMPARE(base.copyWith({.themeMode = QStringLiteral("light")}).aiModelId, std::optional<qint64>(4));

        // No clamping or checking in a copy.
        const UserSettings odd = base.copyWith({.backgroundMode = QStringLiteral("tiles"), .cardOpacity = 5.0,
                                                .chatFontSize = 40.0, .sessionTokenLifetimeMinutes = 99999});
        // These values last only in memory: read back from JSON, a font size of 40 would become 22
        // and a lifetime of 99999 would become 43200.
        QCOMPARE(odd.cardOpacity, 5.0);
        QCOMPARE(odd.chatFontSize, 40.0);
        QCOMPARE(odd.sessionTokenLifetimeMinutes, 99999);
        QCOMPARE(odd.backgroundMode, QStringLiteral("tiles"));

        // Given fields change; every other field, the switches without an argument included, is kept.
        const UserSettings changed = base.copyWith({.appFontColor = QStringLiteral("#111"),
                                                    .backgroundColor = QStringLiteral("#222"),
                                                    .backgroundImageBase64 = QStringLiteral("AAA"),
                                                    .backgroundImageUrl = QStringLiteral("u"),
                                                    .chatFontColor = QStringLiteral("#333"),
                                                    .languageCode = QStringLiteral("en-US"),
                                                    .memoryEnabled = false,
                                                    .novelModeEnabled = true,
                                                    .showQuickInput = false,
                                                    .streamSuggestions = false});
        // The expected record is built by plain assignment on a copy of the base, so comparing
        // whole records catches a field that copyWith forgot as well as one it changed unasked.
        UserSettings expected = base;
        expected.appFontColor = QStringLiteral("#111");
        expected.backgroundColor = QStringLiteral("#222");
        expected.backgroundImageBase64 = QStringLiteral("AAA");
        expected.backgroundImageUrl = QStringLiteral("u");
        expected.chatFontColor = QStringLiteral("#333");
        expected.languageCode = QStringLiteral("en-US");
        expected.memoryEnabled = false;
        expected.novelModeEnabled = true;
        expected.showQuickInput = false;
        expected.streamSuggestions = false;
        QCOMPARE(changed, expected);
        // The base values here differ from the defaults, so a copy that started from a default
        // record instead of the base would show up.
        QVERIFY(changed.notifySystem && changed.soundEnabled && !changed.showBackgroundGrid);
        QCOMPARE(changed.themeMode, QStringLiteral("dark"));
        QCOMPARE(changed.chatFontSize, 20.0);
    }
};

// Starts a QCoreApplication without any GUI, which is enough for plain records. The moc include
// after it is needed because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestAccount)
#include "test_account.moc"
