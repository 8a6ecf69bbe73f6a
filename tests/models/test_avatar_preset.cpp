/*
 * Checks how AvatarPresetOption::fromJson fills a preset from loose JSON, and what
 * defaultAvatarPresets holds. Most inputs pass through parse, which lets fixtures be written with
 * single quotes. The tables cover one concern each: colour texts, icon names with their glyphs,
 * trimmed key and label, and types that must raise RecordReadError. The pattern they pin is that
 * blank, missing or unusable content falls back to defaults, while a field of the wrong JSON type
 * fails. The last test ties both sides together by reading a built-in preset back from JSON.
 */
#include "models/avatar_preset.h"
#include "utils/api_error.h"

#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

using ColorList = QList<QRgb>;

namespace {

// Fixtures are written with single quotes, which stand for JSON's double quotes.
Json parse(const char* text)
{
    // The replacement hits every apostrophe, so a fixture text cannot contain one of its own.
    // Other bytes pass through unchanged, which keeps the UTF-8 labels intact.
    return Json::parse(QByteArray(text).replace('\'', '"').toStdString());
}

// QRgb is laid out as 0xAARRGGBB, so the leading FF is full opacity and the text form of the first
// colour would be #FFE5F0.
const ColorList defaultPair{0xFFFFE5F0, 0xFFF6C7DB};

} // namespace

class TestAvatarPreset : public QObject {
    Q_OBJECT
private slots:
    void emptyObjectReadsTheDefaultPreset()
    {
        const auto preset = AvatarPresetOption::fromJson(Json::object());
        QCOMPARE(preset.key, u"soft-pink"_s);
        QCOMPARE(preset.label, u"默认头像"_s);
        QCOMPARE(preset.colors, defaultPair);
        QCOMPARE(preset.iconName, u"sparkles"_s);
        QCOMPARE(preset.icon, char32_t(0xE412));
    }

    void colors_data()
    {
        QTest::addColumn<Json>("colors");
        QTest::addColumn<ColorList>("expected");
        // Three digits are doubled one by one and full opacity is added: #fff becomes ffffff and
        // then 0xFFFFFFFF.
        QTest::newRow("short form") << parse("['#fff','#000000']") << ColorList{0xFFFFFFFF, 0xFF000000};
        // Eight digits mean AARRGGBB. FF000080 is therefore an opaque dark blue; read with alpha
        // last it would be a half transparent red.
        QTest::newRow("alpha first, also for eight digits")
            << parse("['#80FF0000','FF000080']") << ColorList{0x80FF0000, 0xFF000080};
        QTest::newRow("without number sign, either case, trimmed")
            << parse("['abcdef',' #ABCDEF ']") << ColorList{0xFFABCDEF, 0xFFABCDEF};
        // Number signs are taken out wherever they stand, so 12#34#56 becomes 123456 before the
        // digits are counted.
        QTest::newRow("number signs between the digits") << parse("['12#34#56','#fff']") << ColorList{0xFF123456, 0xFFFFFFFF};
        // The JSON number 123 turns into the text "123" and then follows the short form, 1-2-3 to
        // 11-22-33.
        QTest::newRow("number read by its digits") << parse("[123,'#000']") << ColorList{0xFF112233, 0xFF000000};
        QTest::newRow("three valid colours kept in order")
            << parse("['#111','#222','#333']") << ColorList{0xFF111111, 0xFF222222, 0xFF333333};
        // Six of the eight items drop out without an error: one has five digits, two hold letters
        // that are not hexadecimal, and the flag, null and object give no colour. The two
        // survivors keep their order.
        QTest::newRow("invalid ones dropped, two left")
            << parse("['#12345','#111','xyz','#ggg','#222',true,null,{}]") << ColorList{0xFF111111, 0xFF222222};
        // A preset needs at least two colours. A lone survivor is not padded with one default
        // colour; the whole default pair takes its place.
        QTest::newRow("one valid and one invalid give the default pair") << parse("['#111','#12']") << defaultPair;
        QTest::newRow("empty list gives the default pair") << parse("[]") << defaultPair;
        QTest::newRow("null gives the default pair") << Json() << defaultPair;
        QTest::newRow("four or seven digits are no colour") << parse("['#1234','1234567']") << defaultPair;
        // Full-width digits count as digits in Unicode-aware checks, so this row demands a plain
        // ASCII test. With them refused, #000 is alone and the default pair results.
        QTest::newRow("non-ASCII digits are no colour") << parse("['１２３４５６','#000']") << defaultPair;
    }
    void colors()
    {
        QFETCH(Json, colors);
        QFETCH(ColorList, expected);
        Json json = Json::object();
        json["colors"] = colors;
        QCOMPARE(AvatarPresetOption::fromJson(json).colors, expected);
    }

    // Two results are checked per row: the normalized name, in lower case with hyphens, and the
    // glyph found for that name.
    void icons_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("glyph");
        QTest::newRow("joined words") << u"MoonStar"_s << u"moon-star"_s << 0xE410u;
        QTest::newRow("underscore") << u"moon_star"_s << u"moon-star"_s << 0xE410u;
        QTest::newRow("space") << u"Moon Star"_s << u"moon-star"_s << 0xE410u;
        QTest::newRow("already normal") << u"moon-star"_s << u"moon-star"_s << 0xE410u;
        // The ends are trimmed first, then the mixed run of blanks, underscore and tab shrinks to
        // a single hyphen.
        QTest::newRow("run of blanks and underscores") << u" moon _\t star "_s << u"moon-star"_s << 0xE410u;
        QTest::newRow("three words") << u"userRoundCheck"_s << u"user-round-check"_s << 0xE469u;
        // A capital after a digit starts a new word, but no hyphen goes between the letter and the
        // digit. The resulting name gets the same glyph as sparkles.
        QTest::newRow("digit before a capital") << u"flower2Heart"_s << u"flower2-heart"_s << 0xE412u;
        QTest::newRow("digit after an underscore") << u"flower_2"_s << u"flower-2"_s << 0xE2D4u;
        // Capitals next to each other are not split, otherwise ZAP would become z-a-p.
        QTest::newRow("capitals in a row") << u"ZAP"_s << u"zap"_s << 0xE1B4u;
        QTest::newRow("stars is sparkles") << u"stars"_s << u"stars"_s << 0xE412u;
        QTest::newRow("sparkles") << u"sparkles"_s << u"sparkles"_s << 0xE412u;
        // An alias borrows the glyph of the other name but keeps its own spelling in iconName.
        QTest::newRow("alias of circle-user") << u"user-circle"_s << u"user-circle"_s << 0xE461u;
        QTest::newRow("circle-user") << u"circle-user"_s << u"circle-user"_s << 0xE461u;
        QTest::newRow("alias of circle-user-round") << u"UserRoundCircle"_s << u"user-round-circle"_s << 0xE462u;
        QTest::newRow("unknown name kept, sparkles glyph") << u"Dragon"_s << u"dragon"_s << 0xE412u;
        // A blank text replaces the name as well, unlike the unknown name above, which survives
        // and only gets the sparkles glyph.
        QTest::newRow("blank name") << u"   "_s << u"sparkles"_s << 0xE412u;
    }
    void icons()
    {
        QFETCH(QString, icon);
        QFETCH(QString, name);
        QFETCH(uint, glyph);
        Json json = Json::object();
        json["icon"] = icon;
        const auto preset = AvatarPresetOption::fromJson(json);
        QCOMPARE(preset.iconName, name);
        // QCOMPARE wants the same type on both sides, and the glyph column is declared as uint.
        QCOMPARE(uint(preset.icon), glyph);
    }

    void keyAndLabel_data()
    {
        QTest::addColumn<Json>("json");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("label");
        // The doubled backslash leaves the JSON escape \t in the text. A raw tab inside a JSON
        // string would already fail in the parser.
        QTest::newRow("trimmed") << parse("{'key':' sunset ','label':'\\t落日 '}") << u"sunset"_s << u"落日"_s;
        QTest::newRow("spaces only") << parse("{'key':'   ','label':''}") << u"soft-pink"_s << u"默认头像"_s;
        QTest::newRow("null") << parse("{'key':null,'label':null}") << u"soft-pink"_s << u"默认头像"_s;
    }
    void keyAndLabel()
    {
        QFETCH(Json, json);
        QFETCH(QString, key);
        QFETCH(QString, label);
        const auto preset = AvatarPresetOption::fromJson(json);
        QCOMPARE(preset.key, key);
        QCOMPARE(preset.label, label);
    }

    // Strictness applies to the fields themselves. A list under colors may hold unusable items, as
    // colors_data shows, but a text or an object in place of that list fails.
    void failsOnlyOnWrongTypes_data()
    {
        QTest::addColumn<Json>("json");
        QTest::newRow("colors as a text") << parse("{'colors':'#fff,#000'}");
        QTest::newRow("colors as an object") << parse("{'colors':{}}");
        QTest::newRow("icon as a number") << parse("{'icon':3}");
        QTest::newRow("key as a number") << parse("{'key':1}");
        QTest::newRow("label as a list") << parse("{'label':['a']}");
        QTest::newRow("not an object") << parse("['soft-pink']");
    }
    void failsOnlyOnWrongTypes()
    {
        QFETCH(Json, json);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, AvatarPresetOption::fromJson(json));
    }

    void builtInPresets()
    {
        const QList<AvatarPresetOption>& presets = defaultAvatarPresets();
        QCOMPARE(presets.size(), 6);
        QStringList keys;
        for (const auto& p : presets)
            keys << p.key;
        // The order of the presets is part of the contract, and the first one has to carry the
        // default key.
        QCOMPARE(keys, (QStringList{u"soft-pink"_s, u"rose-gold"_s, u"pearl-blue"_s, u"mint-cream"_s,
                                    u"violet-haze"_s, u"sunset"_s}));
        QCOMPARE(presets[0].key, defaultAvatarPresetKey.toString());
        // The built-in soft-pink has its own label. The default label from
        // emptyObjectReadsTheDefaultPreset appears only when a label is missing or blank on
        // reading.
        QCOMPARE(presets[0].label, u"柔粉"_s);
        QCOMPARE(presets[0].colors, defaultPair);
        // The name stays "stars" even though its glyph is the one of sparkles.
        QCOMPARE(presets[2].iconName, u"stars"_s);
        QCOMPARE(presets[2].icon, char32_t(0xE412));
        QCOMPARE(presets[4].colors, (ColorList{0xFFF2EDFF, 0xFFD7CEF7}));
        QCOMPARE(presets[4].icon, char32_t(0xE410));
        QCOMPARE(presets[5].label, u"落日"_s);
        QCOMPARE(presets[5].icon, char32_t(0xE2B1));
        // A built-in preset reads back the same from the service's form of it.
        const auto read = AvatarPresetOption::fromJson(parse("{'key':'rose-gold','label':'玫瑰金','colors':['#FFEBDD','#F2C9B4'],'icon':'crown'}"));
        // Compares whole presets, so the glyph looked up while reading must match the one in the
        // built-in list too.
        QCOMPARE(read, presets[1]);
    }
};

QTEST_GUILESS_MAIN(TestAvatarPreset)
#include "test_avatar_preset.moc"
