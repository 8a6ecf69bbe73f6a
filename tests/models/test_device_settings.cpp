/*
 * Checks the display, background, privacy and connection settings kept on the device: their
 * defaults, how they are read from JSON, how they are written back, and what their copies and
 * queries return. Reading is the step that cleans values, by trimming texts, clamping opacities
 * and replacing unknown modes, while copyWith and toJson pass on what they are given. The tests
 * compare whole records or the exact JSON text, so a new field or a changed key order shows up
 * here.
 */
#include "models/device_settings.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

// Only these two records serve as column types in the tables. The privacy and connection records
// are compared directly.
Q_DECLARE_METATYPE(korvel::LocalDisplaySettings)
Q_DECLARE_METATYPE(korvel::LocalBackgroundSettings)

namespace {

// Fixtures are written with single quotes, which stand for JSON's double quotes.
Json parse(const char* text)
{
    // The replacement touches every single quote, so a fixture can't hold an apostrophe inside a
    // value.
    return Json::parse(QByteArray(text).replace('\'', '"').toStdString());
}

// Does the reverse of parse, so expected output can be written in the same quoting as the
// fixtures. The text is compact and keeps the key order of the object, which makes comparisons
// sensitive to both.
QByteArray dump(const Json& json)
{
    return QByteArray::fromStdString(json.dump()).replace('"', '\'');
}

} // namespace

class TestDeviceSettings : public QObject {
    Q_OBJECT
private slots:
    void emptyObjectReadsDefaults()
    {
        // An object without keys is valid input for all four readers, so a first start with
        // nothing stored gives usable settings.
        const Json empty = Json::object();
        QCOMPARE(LocalDisplaySettings::fromJson(empty), LocalDisplaySettings::defaultValue());
        QCOMPARE(LocalBackgroundSettings::fromJson(empty), LocalBackgroundSettings::defaultValue());
        QCOMPARE(LocalPrivacySettings::fromJson(empty), LocalPrivacySettings::defaultValue());
        QCOMPARE(ApiConnectionSettings::fromJson(empty), ApiConnectionSettings::defaultValue());

        // The defaults themselves, as the settings screens and the store expect them.
        QCOMPARE(dump(LocalDisplaySettings::defaultValue().toJson()),
                 "{'app_font_color':'','chat_font_color':'','card_opacity':0.45,'button_opacity':0.7,"
                 "'secondary_card_opacity':0.45,'show_chat_avatar':false}");
        QCOMPARE(dump(LocalBackgroundSettings::defaultValue().toJson()),
                 "{'mode':'default','color':'','image_base64':'','show_in_chat':true}");
        QCOMPARE(dump(LocalPrivacySettings::defaultValue().toJson()),
                 "{'launch_pin_enabled':false,'launch_pin_hash':''}");
        QCOMPARE(dump(ApiConnectionSettings::defaultValue().toJson()),
                 "{'auto_connect':true,'preferred_endpoint':''}");
    }

    // Each expected record starts from the defaults in d and changes only the fields that the row
    // is about, so a reader that disturbs another field fails too.
    void displayReads_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<LocalDisplaySettings>("expected");
        const LocalDisplaySettings d;
        // Opacities are clamped to the range 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.0.
        QTest::newRow("opacity above 1") << parse("{'card_opacity':1.7}") << d.copyWith({.cardOpacity = 1.0});
        QTest::newRow("negative opacity") << parse("{'card_opacity':-0.2}") << d.copyWith({.cardOpacity = 0.0});
        // An opacity may also come as text that holds a number. Text that can't be parsed, a flag
        // or a list gives the default for that field and does not throw, unlike a wrong type in a
        // colour or a switch.
        QTest::newRow("opacity as text") << parse("{'card_opacity':'0.3'}") << d.copyWith({.cardOpacity = 0.3});
        QTest::newRow("opacity text that is no number") << parse("{'card_opacity':'half'}") << d;
        QTest::newRow("opacities of other types fall back")
            << parse("{'button_opacity':true,'secondary_card_opacity':[]}") << d;
        // The doubled backslash leaves \t for the JSON parser, which turns it into a real tab.
        // Trimming therefore has to cover tabs as well as spaces.
        QTest::newRow("colours trimmed")
            << parse("{'app_font_color':'  #112233 ','chat_font_color':'\\t#abc'}")
            << d.copyWith({.appFontColor = u"#112233"_s, .chatFontColor = u"#abc"_s});
        // The three opacities differ from each other and from their defaults, so mixing up two
        // keys can't go unnoticed.
        QTest::newRow("every field")
            << parse("{'app_font_color':'#fff','chat_font_color':'#000','card_opacity':0.1,"
                     "'button_opacity':0.2,'secondary_card_opacity':0.3,'show_chat_avatar':true}")
            << LocalDisplaySettings{u"#fff"_s, u"#000"_s, 0.1, 0.2, 0.3, true};
        QTest::newRow("nulls read as absent")
            << parse("{'app_font_color':null,'card_opacity':null,'show_chat_avatar':null}") << d;
    }
    void displayReads()
    {
        QFETCH(Json, json);
        QFETCH(LocalDisplaySettings, expected);
        QCOMPARE(LocalDisplaySettings::fromJson(json), expected);
    }

    void backgroundReads_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<LocalBackgroundSettings>("expected");
        const LocalBackgroundSettings d;
        QTest::newRow("colour mode") << parse("{'mode':'color','color':' #fff '}")
                                     << d.copyWith({.mode = u"color"_s, .color = u"#fff"_s});
        // The base64 text is trimmed at both ends, here of a space and a newline, and is otherwise
        // kept as it came.
        QTest::newRow("image mode") << parse("{'mode':'custom_image','image_base64':' QUJD\\n','show_in_chat':false}")
                                    << LocalBackgroundSettings{u"custom_image"_s, {}, u"QUJD"_s, false};
        // Modes are compared exactly. "Color" is not a known mode, so the mode stays "default",
        // yet the colour beside it is still read.
        QTest::newRow("capitalised mode") << parse("{'mode':'Color','color':'#fff'}") << d.copyWith({.color = u"#fff"_s});
        // The mode is the one text that is not trimmed before it is matched, so a leading space is
        // enough to make it unknown.
        QTest::newRow("mode with a leading space") << parse("{'mode':' color'}") << d;
        QTest::newRow("cover is not a device mode") << parse("{'mode':'cover'}") << d;
        // A number as mode falls back as well, whereas a colour of the wrong type makes the read
        // throw.
        QTest::newRow("mode of another type") << parse("{'mode':3}") << d;
    }
    void backgroundReads()
    {
        QFETCH(Json, json);
        QFETCH(LocalBackgroundSettings, expected);
        QCOMPARE(LocalBackgroundSettings::fromJson(json), expected);
    }

    // Switches must be real JSON booleans and texts real strings: neither 1 nor "true" passes for
    // a flag, and a numeric hash is not turned into text.
    void readFailsOnWrongType_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<Json>("json");
        QTest::newRow("avatar switch as a number") << u"display"_s << parse("{'show_chat_avatar':1}");
        QTest::newRow("font colour as a number") << u"display"_s << parse("{'app_font_color':255}");
        QTest::newRow("chat colour as an object") << u"display"_s << parse("{'chat_font_color':{}}");
        QTest::newRow("background colour as an array") << u"background"_s << parse("{'color':['#fff']}");
        QTest::newRow("show in chat as a text") << u"background"_s << parse("{'show_in_chat':'true'}");
        QTest::newRow("pin switch as a number") << u"privacy"_s << parse("{'launch_pin_enabled':1}");
        QTest::newRow("pin hash as a number") << u"privacy"_s << parse("{'launch_pin_hash':12345678}");
        QTest::newRow("auto connect as a text") << u"connection"_s << parse("{'auto_connect':'false'}");
        QTest::newRow("endpoint as a flag") << u"connection"_s << parse("{'preferred_endpoint':false}");
        // The fixture parses to a bare JSON string, so this row covers a top-level value that has
        // no keys at all.
        QTest::newRow("not an object") << u"connection"_s << parse("'auto'");
    }
    void readFailsOnWrongType()
    {
        QFETCH(QString, record);
        QFETCH(Json, json);
        // The record column selects the reader, because the four functions belong to unrelated
        // types. The last branch takes any other name, so a misspelt record would silently be
        // tested against ApiConnectionSettings.
        if (record == u"display")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, LocalDisplaySettings::fromJson(json));
        else if (record == u"background")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, LocalBackgroundSettings::fromJson(json));
        else if (record == u"privacy")
            QVERIFY_THROWS_EXCEPTION(RecordReadError, LocalPrivacySettings::fromJson(json));
        else
            QVERIFY_THROWS_EXCEPTION(RecordReadError, ApiConnectionSettings::fromJson(json));
    }

    void privacyAndConnectionRead()
    {
        // Both texts are padded with blanks to show that the hash and the endpoint are trimmed on
        // reading.
        const auto privacy = LocalPrivacySettings::fromJson(parse("{'launch_pin_enabled':true,'launch_pin_hash':' 811c9dc5 '}"));
        QCOMPARE(privacy, (LocalPrivacySettings{true, u"811c9dc5"_s}));
        const auto connection = ApiConnectionSettings::fromJson(
            parse("{'auto_connect':false,'preferred_endpoint':' https://a.example/api '}"));
        QCOMPARE(connection, (ApiConnectionSettings{false, u"https://a.example/api"_s}));
    }

    void writersKeepOrderAndRoundTrip()
    {
        // Reading back gives the same record only when the values are already trimmed and in
        // range, as they are here. An opacity of 1.5 would come back as 1.0.
        const LocalDisplaySettings display{u"#123456"_s, u"#654321"_s, 0.25, 1.0, 0.5, true};
        // The expected text fixes the key order and the number format: a whole opacity is written
        // as 1.0, so it stays a floating-point value.
        QCOMPARE(dump(display.toJson()),
                 "{'app_font_color':'#123456','chat_font_color':'#654321','card_opacity':0.25,'button_opacity':1.0,"
                 "'secondary_card_opacity':0.5,'show_chat_avatar':true}");
        QCOMPARE(LocalDisplaySettings::fromJson(display.toJson()), display);

        const LocalBackgroundSettings background{u"custom_image"_s, u"#fff"_s, u"QUJD"_s, false};
        QCOMPARE(dump(background.toJson()), "{'mode':'custom_image','color':'#fff','image_base64':'QUJD','show_in_chat':false}");
        QCOMPARE(LocalBackgroundSettings::fromJson(background.toJson()), background);

        const LocalPrivacySettings privacy{true, u"811c9dc5"_s};
        QCOMPARE(dump(privacy.toJson()), "{'launch_pin_enabled':true,'launch_pin_hash':'811c9dc5'}");
        QCOMPARE(LocalPrivacySettings::fromJson(privacy.toJson()), privacy);

        const ApiConnectionSettings connection{false, u"https://a.example/api"_s};
        QCOMPARE(dump(connection.toJson()), "{'auto_connect':false,'preferred_endpoint':'https://a.example/api'}");
        QCOMPARE(ApiConnectionSettings::fromJson(connection.toJson()), connection);
    }

    void copiesAndWriterNeitherTrimNorClamp()
    {
        // Cleaning belongs to fromJson alone. A caller of copyWith must pass values that are
        // already trimmed and within 0 to 1, since " #fff " and 1.5 reach the JSON unchanged.
        const auto display = LocalDisplaySettings{}.copyWith({.appFontColor = u" #fff "_s, .cardOpacity = 1.5});
        QCOMPARE(display.appFontColor, u" #fff "_s);
        QCOMPARE(display.cardOpacity, 1.5);
        const Json json = display.toJson();
        QVERIFY(json["app_font_color"] == " #fff ");
        QVERIFY(json["card_opacity"] == 1.5);
    }

    void copyWithKeepsWhatIsNotGiven()
    {
        const LocalDisplaySettings display{u"#1"_s, u"#2"_s, 0.1, 0.2, 0.3, true};
        QCOMPARE(display.copyWith({}), display);
        // An empty text and false count as given values and replace the old ones. Only a member
        // left out of the braces keeps its value, so a colour can be cleared by passing an empty
        // text.
        QCOMPARE(display.copyWith({.chatFontColor = u""_s, .showChatAvatar = false}),
                 (LocalDisplaySettings{u"#1"_s, u""_s, 0.1, 0.2, 0.3, false}));
        QCOMPARE(display.copyWith({.buttonOpacity = 0.9, .secondaryCardOpacity = 0.8}),
                 (LocalDisplaySettings{u"#1"_s, u"#2"_s, 0.1, 0.9, 0.8, true}));

        const LocalBackgroundSettings background{u"color"_s, u"#fff"_s, u"QUJD"_s, false};
        QCOMPARE(background.copyWith({}), background);
        // The blanks around the image text survive, as copyWith does not trim.
        QCOMPARE(background.copyWith({.mode = u"custom_image"_s, .imageBase64 = u" x "_s}),
                 (LocalBackgroundSettings{u"custom_image"_s, u"#fff"_s, u" x "_s, false}));
        QCOMPARE(background.copyWith({.color = u""_s, .showInChat = true}),
                 (LocalBackgroundSettings{u"color"_s, u""_s, u"QUJD"_s, true}));

        const ApiConnectionSettings connection{false, u"https://a.example/api"_s};
        QCOMPARE(connection.copyWith({}), connection);
        QCOMPARE(connection.copyWith({.autoConnect = true}), (ApiConnectionSettings{true, u"https://a.example/api"_s}));
        QCOMPARE(connection.copyWith({.preferredEndpoint = u""_s}), (ApiConnectionSettings{false, u""_s}));
    }

    // A background counts as visual when the mode is "color" or "custom_image" and the field for
    // that mode holds more than white space. The other field is filled in several rows to prove
    // that it is ignored.
    void hasVisualBackground_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("image");
        QTest::addColumn<bool>("expected");
        QTest::newRow("colour") << u"color"_s << u"#fff"_s << u""_s << true;
        QTest::newRow("colour of spaces only") << u"color"_s << u"   "_s << u"QUJD"_s << false;
        QTest::newRow("image") << u"custom_image"_s << u""_s << u"QUJD"_s << true;
        QTest::newRow("image of white space only") << u"custom_image"_s << u"#fff"_s << u" \n"_s << false;
        QTest::newRow("default mode, whatever its colour") << u"default"_s << u"#fff"_s << u"QUJD"_s << false;
        // fromJson would have replaced "cover" with "default", so this state arises only when a
        // record is built or copied in code. The query must then answer false.
        QTest::newRow("unknown mode set by a copy") << u"cover"_s << u"#fff"_s << u"QUJD"_s << false;
    }
    void hasVisualBackground()
    {
        QFETCH(QString, mode);
        QFETCH(QString, color);
        QFETCH(QString, image);
        QFETCH(bool, expected);
        QCOMPARE((LocalBackgroundSettings{mode, color, image, true}.hasVisualBackground()), expected);
    }

    // A PIN applies only when the switch is on and the hash is not blank. Either one alone gives
    // false, so an enabled switch without a hash doesn't demand a PIN.
    void hasLaunchPin_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("expected");
        QTest::newRow("enabled with a hash") << true << u"811c9dc5"_s << true;
        QTest::newRow("enabled with an empty hash") << true << u""_s << false;
        QTest::newRow("enabled with a blank hash") << true << u"  "_s << false;
        QTest::newRow("disabled with a hash") << false << u"811c9dc5"_s << false;
    }
    void hasLaunchPin()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, hash);
        QFETCH(bool, expected);
        QCOMPARE((LocalPrivacySettings{enabled, hash}.hasLaunchPin()), expected);
    }
};

QTEST_GUILESS_MAIN(TestDeviceSettings)
#include "test_device_settings.moc"
