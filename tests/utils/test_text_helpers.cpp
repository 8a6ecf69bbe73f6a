/*
 * Checks four text helpers: the PIN hash, the hex colour reader, the filling of character
 * templates and the merging of presets into a prompt. Most slots take their rows from the _data
 * slot of the same name, while the viewer name cases call the helpers directly. The merge is also
 * run on its own result, which must not change.
 */
#include "utils/character_text_template.h"
#include "utils/hex_color.h"
#include "utils/privacy_pin.h"
#include "utils/prompt_preset_merge.h"

#include <QRegularExpression>
#include <QTest>

using namespace korvel;

// QTest keeps table cells by meta-type, so the list type must be known there to serve as a column
// of presetMerge_data.
Q_DECLARE_METATYPE(QList<korvel::PromptPreset>)

namespace {

PromptPreset preset(const QString& content, const QString& position)
{
    PromptPreset p;
    p.content = content;
    p.position = position;
    return p;
}

} // namespace

class TestTextHelpers : public QObject {
    Q_OBJECT
private slots:
    void pinHash_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("expected");
        // The expected values are 32-bit FNV-1a: no input leaves the starting value 811c9dc5, and
        // each unit is XORed in before the multiplication.
        QTest::newRow("empty is the offset basis") << u""_qs << u"811c9dc5"_qs;
        QTest::newRow("one letter") << u"a"_qs << u"e40c292c"_qs;
        QTest::newRow("digits") << u"1234"_qs << u"fdc422fd"_qs;
        // This hash has only seven significant digits, de8d5a3, so it fails if the zero padding to
        // eight is lost.
        QTest::newRow("leading zero kept") << u"68"_qs << u"0de8d5a3"_qs;
        // The hash steps over 16-bit units, so these two characters take two steps; as UTF-8 they
        // would take six.
        QTest::newRow("whole UTF-16 units") << u"用户"_qs << u"c4ec0f60"_qs;
        QTest::newRow("surrogate pair as two units") << u"😀"_qs << u"cb31c4b8"_qs;
    }
    void pinHash()
    {
        QFETCH(QString, pin);
        QFETCH(QString, expected);
        const QString hash = hashPrivacyPin(pin);
        QCOMPARE(hash, expected);
        QVERIFY(QRegularExpression(u"^[0-9a-f]{8}$"_qs).match(hash).hasMatch());
    }

    void hexColorText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<uint>("argb");
        // The number is laid out as AARRGGBB. The text carries no alpha, so a valid colour is
        // always expected opaque, with FF in front.
        QTest::newRow("hash mixed case") << u"#1A2b3C"_qs << true << 0xFF1A2B3Cu;
        QTest::newRow("no hash") << u"1a2b3c"_qs << true << 0xFF1A2B3Cu;
        QTest::newRow("outer spaces") << u"  #1a2b3c  "_qs << true << 0xFF1A2B3Cu;
        // One # is removed wherever it stands, so 1a2b#3c reads as 1a2b3c. In the next row a
        // second one is left over and is no hex digit.
        QTest::newRow("hash inside") << u"1a2b#3c"_qs << true << 0xFF1A2B3Cu;
        QTest::newRow("only the first hash goes") << u"##1a2b3c"_qs << false << 0u;
        QTest::newRow("five digits") << u"#1a2b3"_qs << false << 0u;
        QTest::newRow("eight digits") << u"#1a2b3c4d"_qs << false << 0u;
        QTest::newRow("inner space") << u"1a 2b3c"_qs << false << 0u;
        QTest::newRow("three digits") << u"#fff"_qs << false << 0u;
        QTest::newRow("not hex") << u"#1a2g3c"_qs << false << 0u;
        // Unicode classes these as digits too, so a check by character class would let them
        // through; only ASCII digits count.
        QTest::newRow("full-width digits") << u"１２３４５６"_qs << false << 0u;
        QTest::newRow("colour word") << u"red"_qs << false << 0u;
        QTest::newRow("empty") << u""_qs << false << 0u;
    }
    void hexColorText()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(uint, argb);
        const std::optional<QColor> colour = parseHexColorText(text);
        QCOMPARE(colour.has_value(), valid);
        // A mismatch has already ended the slot at the comparison above, so the optional surely
        // holds a colour here.
        if (valid)
            QCOMPARE(colour->rgba(), argb);
    }

    void characterTemplate_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("timeEnabled");
        QTest::addColumn<QString>("expected");
        QTest::newRow("user twice") << u"  {{user}}, hi {{user}}  "_qs << false << u"Ann, hi Ann"_qs;
        QTest::newRow("time switch off keeps the marker") << u"now {{time}}"_qs << false << u"now {{time}}"_qs;
        QTest::newRow("time padded") << u"{{time}} {{time}}"_qs << true
                                     << u"2026-02-03 07:05:09 2026-02-03 07:05:09"_qs;
        QTest::newRow("trimmed after filling") << u"{{user}}  "_qs << false << u"Ann"_qs;
    }
    void characterTemplate()
    {
        QFETCH(QString, text);
        QFETCH(bool, timeEnabled);
        QFETCH(QString, expected);
        // The time is passed in, so the filled text is the same on every run; its one-digit parts
        // test the padding, 7:05:09 giving 07:05:09.
        const QDateTime at(QDate(2026, 2, 3), QTime(7, 5, 9));
        QCOMPARE(resolveCharacterTemplateText(text, timeEnabled, u"Ann"_qs, at), expected);
    }

    // The order matters: trimming before filling would turn the text into the bare marker and then
    // leave the two spaces of the name.
    void characterTemplateUserNameEndsBlank()
    {
        // A blank user name leaves nothing of a text that only names the user.
        QCOMPARE(resolveCharacterTemplateText(u" {{user}} "_qs, false, u"  "_qs), QString());
    }

    void viewerName()
    {
        QCOMPARE(characterTemplateViewerName(std::nullopt), u"用户"_qs);
        QCOMPARE(characterTemplateViewerName(u"   "_qs), u"用户"_qs);
        QCOMPARE(characterTemplateViewerName(u"  小雨 "_qs), u"小雨"_qs);
        Character character;
        // The switch of a new Character is off, so the time marker stays, while the absent viewer
        // name becomes 用户.
        QCOMPARE(resolveCharacterTemplateTextForViewer(std::nullopt, character, u"你好 {{user}} {{time}}"_qs),
                 u"你好 用户 {{time}}"_qs);
        // With the real-time switch the current time replaces the marker.
        character.realTimeEnabled = true;
        const QString filled = resolveCharacterTemplateTextForViewer(u"Li"_qs, character, u"{{user}} {{time}}"_qs);
        // The current time cannot be known beforehand, so only its shape is checked, and the
        // anchors rule out anything around it.
        QVERIFY2(QRegularExpression(u"^Li \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"_qs).match(filled).hasMatch(),
                 qPrintable(filled));
    }

    void presetMerge_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QList<PromptPreset>>("presets");
        QTest::addColumn<QString>("expected");
        const PromptPreset headA = preset(u" A "_qs, u"prepend"_qs);
        const PromptPreset headB = preset(u"B"_qs, u"prepend"_qs);
        const PromptPreset tailC = preset(u"C"_qs, u"append"_qs);
        const PromptPreset tailOther = preset(u"D"_qs, u"Prepend"_qs); // case counts: not a head
        const PromptPreset blank = preset(u"   "_qs, u"prepend"_qs);
        QTest::newRow("no presets trims") << u"  base  "_qs << QList<PromptPreset>{} << u"base"_qs;
        QTest::newRow("only blank presets") << u" base "_qs << QList{blank} << u"base"_qs;
        // Heads keep their list order even with a tail between them, so A, C, B gives A and B
        // before the base and C after it.
        QTest::newRow("head and tail")
            << u"base"_qs << QList{headA, tailC, headB} << u"A\n\nB\n\nbase\n\nC"_qs;
        QTest::newRow("other position is tail") << u"base"_qs << QList{tailOther} << u"base\n\nD"_qs;
        // The base already holds the presets of an earlier merge. They are taken off before being
        // added again, so they do not pile up.
        QTest::newRow("earlier merge stripped")
            << u"A\n\nB\n\nbase\n\nC"_qs << QList{headA, headB, tailC} << u"A\n\nB\n\nbase\n\nC"_qs;
        // Stripping leaves the base empty but its place remains: the separators on both sides meet
        // and give four line breaks before C.
        QTest::newRow("base equal to head")
            << u"A\n\nB"_qs << QList{headA, headB, tailC} << u"A\n\nB\n\n\n\nC"_qs;
        QTest::newRow("base equal to tail") << u" C "_qs << QList{tailC} << u"C"_qs;
        QTest::newRow("empty base") << u""_qs << QList{headA} << u"A"_qs;
        // One line break is not the separator, so the leading A belongs to the base and another is
        // put in front.
        QTest::newRow("head without blank line is kept")
            << u"A\nbase"_qs << QList{headA} << u"A\n\nA\nbase"_qs;
    }
    void presetMerge()
    {
        QFETCH(QString, base);
        QFETCH(QList<PromptPreset>, presets);
        QFETCH(QString, expected);
        const QString merged = mergePromptPresetContent(base, presets);
        QCOMPARE(merged, expected);
        // Merging twice must equal merging once, for every row, so a text that was already merged
        // can be passed in again.
        QCOMPARE(mergePromptPresetContent(merged, presets), merged);
    }
};

QTEST_GUILESS_MAIN(TestTextHelpers)
#include "test_text_helpers.moc"
