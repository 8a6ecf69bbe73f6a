/*
 * Checks the reading of single CSS values, such as colours, lengths and font weights, and of whole
 * style attributes together with the align, width and height attributes. Tables fix the expected
 * result for chosen texts, with styles compared as dumps. Two further slots compare parseHtmlStyle
 * with referenceStyle, a slower reading kept in this file, over random styles and over a small
 * pool read again and again. The reference calls the same public value readers, so those slots
 * test which declaration is chosen and how it is cut out of the text, while the tables test the
 * values.
 */
#include "markdown/inline_css.h"
#include "generated_texts.h"
#include "utils/text_utils.h"

#include <QtTest>

using namespace korvel;

namespace {

// The form is #aarrggbb with alpha first, so opaque colours begin with ff.
QString colorDump(const std::optional<QColor>& color)
{
    return color ? color->name(QColor::HexArgb) : u"none"_qs;
}

// A null string means there is no style attribute at all, whereas an empty one adds the attribute
// with no declarations in it.
HtmlStyleData styleOf(const QString& style, const QList<HtmlAttributeMap::Entry>& extra = {})
{
    HtmlAttributeMap attributes;
    if (!style.isNull())
        attributes.insert(u"style"_qs, style);
    for (const auto& [name, value] : extra)
        attributes.insert(name, value);
    return parseHtmlStyle(attributes);
}

// The style of attributes read the long way: every declaration into a table (a later one
// wins), names trimmed and lower-cased, then each field from the public readers.
HtmlStyleData referenceStyle(const HtmlAttributeMap& attributes)
{
    QHash<QString, QString> declared;
    // A missing attribute reads as an empty string, which splits into one empty part and is
    // skipped below for having no colon.
    for (const QString& part : trimText(attributes.value(u"style"_qs).value_or(QString())).split(u';')) {
        // Only the first colon separates name from value; later ones belong to the value. At
        // position 0 there is no name, so the part is ignored like one without a colon.
        const qsizetype colon = part.indexOf(u':');
        if (colon <= 0)
            continue;
        const QString name = trimText(part.left(colon)).toLower();
        const QString value = trimText(part.mid(colon + 1));
        // An empty value is not stored and so does not erase an earlier one: color:red;color:
        // still gives red.
        if (!name.isEmpty() && !value.isEmpty())
            declared.insert(name, value);
    }
    auto get = [&](const QString& name) -> std::optional<QString> {
        return declared.contains(name) ? std::optional<QString>(declared.value(name)) : std::nullopt;
    };
    // The fallback depends on whether the name was declared, not on whether its value can be read.
    // With background-color:nope;background:red the result is no colour at all.
    auto either = [&](const QString& name, const std::optional<QString>& second) {
        return declared.contains(name) ? get(name) : second;
    };
    // Adding 0.0 turns a negative zero, which passes the comparison, into plain zero, so -0px
    // yields 0 and not -0.
    auto nonNegative = [](std::optional<double> v) {
        return v && *v >= 0 ? std::optional<double>(*v + 0.0) : std::nullopt;
    };
    HtmlStyleData style;
    style.color = tryParseCssColor(get(u"color"_qs));
    style.backgroundColor = tryParseCssColor(either(u"background-color"_qs, get(u"background"_qs)));
    style.fontWeight = tryParseFontWeight(get(u"font-weight"_qs));
    style.fontStyle = tryParseFontStyle(get(u"font-style"_qs));
    style.decoration = tryParseTextDecoration(get(u"text-decoration"_qs));
    style.textAlign = tryParseTextAlign(either(u"text-align"_qs, attributes.value(u"align"_qs)));
    // The border shorthand serves as fallback twice, once for the colour and once for the width,
    // and each reader takes from it what it can read.
    style.borderColor = tryParseCssColor(either(u"border-color"_qs, get(u"border"_qs)));
    style.borderWidth = tryParseBorderWidth(either(u"border-width"_qs, get(u"border"_qs)));
    style.borderRadius = tryParseBorderRadius(get(u"border-radius"_qs));
    style.padding = tryParseEdgeInsets(get(u"padding"_qs));
    style.margin = tryParseEdgeInsets(get(u"margin"_qs));
    style.width = nonNegative(tryParseCssLength(either(u"width"_qs, attributes.value(u"width"_qs))));
    style.height = nonNegative(tryParseCssLength(either(u"height"_qs, attributes.value(u"height"_qs))));
    style.maxWidth = nonNegative(tryParseCssLength(get(u"max-width"_qs)));
    // Just the declared width counts here, not the width attribute. A percentage is no length, so
    // width itself stays unset in this case.
    style.fullWidth = get(u"width"_qs) == u"100%"_qs;
    return style;
}

} // namespace

class TestInlineCss : public QObject {
    Q_OBJECT

private slots:
    void colors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("color");
        // Each digit is repeated, F0a giving ff, 00 and aa, and alpha is added as ff. Blanks
        // around the value do not matter.
        QTest::newRow("three digits doubled") << u" #F0a "_qs << u"#ffff00aa"_qs;
        QTest::newRow("six digits") << u"#123456"_qs << u"#ff123456"_qs;
        QTest::newRow("eight digits alpha first") << u"#80FF0000"_qs << u"#80ff0000"_qs;
        // The first pair is alpha here too, unlike in CSS: this text gives an opaque dark blue and
        // not a half-transparent red.
        QTest::newRow("eight digits written rgba") << u"#ff000080"_qs << u"#ff000080"_qs;
        QTest::newRow("non-hex of a valid count") << u"#ggg"_qs << u"none"_qs;
        QTest::newRow("four digits") << u"#abcd"_qs << u"none"_qs;
        QTest::newRow("seven digits") << u"#abcdef0"_qs << u"none"_qs;
        // 0.5 * 255 is 127.5, which rounds to 128, hexadecimal 80.
        QTest::newRow("rgba half alpha") << u"rgba(255, 0, 0, 0.5)"_qs << u"#80ff0000"_qs;
        // 300 is cut to 255, -5 is raised to 0, and 12.6 rounds to 13, hexadecimal 0d.
        QTest::newRow("channels rounded and clamped") << u"rgb(300,-5,12.6)"_qs << u"#ffff000d"_qs;
        QTest::newRow("half rounds away from zero") << u"rgb(0.5, 1.5, 2.4)"_qs << u"#ff010202"_qs;
        QTest::newRow("upper-case function") << u"RGB(0,0,255)"_qs << u"#ff0000ff"_qs;
        QTest::newRow("exponent") << u"rgb(1e2, 0, 0)"_qs << u"#ff640000"_qs;
        // A number that overflows is refused, while a finite one outside the range, such as 300,
        // is clamped.
        QTest::newRow("huge exponent is no colour") << u"rgb(1e999, 0, 0)"_qs << u"none"_qs;
        QTest::newRow("infinity and nan do not read")
            << u"rgb(Infinity, 0, 0)"_qs << u"none"_qs;
        // An unreadable alpha leaves the colour usable, whereas an unreadable channel, as in the
        // row before, gives none.
        QTest::newRow("unreadable alpha is opaque") << u"rgba(0,0,0,nan)"_qs << u"#ff000000"_qs;
        QTest::newRow("alpha clamped") << u"rgba(0,0,0,7)"_qs << u"#ff000000"_qs;
        // Empty parts go before the parts are counted, so 3 is the blue channel here and not an
        // alpha.
        QTest::newRow("empty parts dropped") << u"rgb(1,,2,3)"_qs << u"#ff010203"_qs;
        QTest::newRow("two parts") << u"rgb(1,2)"_qs << u"none"_qs;
        QTest::newRow("percentages") << u"rgb(100%,0%,0%)"_qs << u"none"_qs;
        QTest::newRow("blank-separated") << u"rgb(1 2 3)"_qs << u"none"_qs;
        // A function is found inside a longer value, but a colour name must be the whole value, as
        // the later row with 1px solid red shows.
        QTest::newRow("function anywhere") << u"1px solid rgb(1,2,3)"_qs << u"#ff010203"_qs;
        // A function without arguments does not end the search; the next one is tried.
        QTest::newRow("empty function then a real one")
            << u"rgb() rgb(4,5,6)"_qs << u"#ff040506"_qs;
        // Names give the Material palette and not the CSS colours: red is f44336, not ff0000. CSS
        // names outside the known set, such as salmon, give none.
        QTest::newRow("material red") << u"Red"_qs << u"#fff44336"_qs;
        QTest::newRow("grey") << u"grey"_qs << u"#ff9e9e9e"_qs;
        QTest::newRow("transparent") << u"transparent"_qs << u"#00000000"_qs;
        QTest::newRow("unknown name") << u"salmon"_qs << u"none"_qs;
        QTest::newRow("name inside a value") << u"1px solid red"_qs << u"none"_qs;
        QTest::newRow("empty") << u"  "_qs << u"none"_qs;
    }
    void colors()
    {
        QFETCH(QString, text);
        QFETCH(QString, color);
        QCOMPARE(colorDump(tryParseCssColor(text)), color);
    }

    void absentTextReadsAsEmpty()
    {
        QCOMPARE(tryParseCssColor(std::nullopt), std::nullopt);
        QCOMPARE(tryParseCssLength(std::nullopt), std::nullopt);
        QCOMPARE(tryParseEdgeInsets(std::nullopt), std::nullopt);
        QCOMPARE(tryParseFontWeight(std::nullopt), std::nullopt);
    }

    void lengths_data()
    {
        QTest::addColumn<QString>("text");
        // No row may expect a true length of -1, since it would look the same as an unread one.
        QTest::addColumn<double>("value"); // -1 for none
        QTest::newRow("bare") << u"12"_qs << 12.0;
        QTest::newRow("px upper case") << u" 12.5PX "_qs << 12.5;
        // Both em and rem count as 16 pixels, whatever the font size of the element.
        QTest::newRow("em") << u"1em"_qs << 16.0;
        QTest::newRow("rem") << u"2rem"_qs << 32.0;
        QTest::newRow("negative kept for callers") << u"-3px"_qs << -3.0;
        QTest::newRow("percent") << u"50%"_qs << -1.0;
        QTest::newRow("auto") << u"auto"_qs << -1.0;
        // This row and the next four show how strict the form is: no plus sign, digits on both
        // sides of a dot, and px, em or rem directly after the number or nothing.
        QTest::newRow("plus sign") << u"+3"_qs << -1.0;
        QTest::newRow("leading dot") << u".5px"_qs << -1.0;
        QTest::newRow("trailing dot") << u"5.px"_qs << -1.0;
        QTest::newRow("blank before unit") << u"5 px"_qs << -1.0;
        QTest::newRow("other unit") << u"5pt"_qs << -1.0;
        QTest::newRow("capped") << u"100000px"_qs << maxCssLength;
        // The cap applies after conversion: 300 * 16 is 4800, which is above the limit although
        // 300 is not.
        QTest::newRow("em capped") << u"300em"_qs << maxCssLength;
        // 400 nines exceed the range of a double. The text is then refused, not capped as a large
        // but finite length would be.
        QTest::newRow("overflowing digits do not read") << u"9"_qs.repeated(400) << -1.0;
    }
    void lengths()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        const std::optional<double> length = tryParseCssLength(text);
        QCOMPARE(length.value_or(-1), value);
    }

    void fontWeights_data()
    {
        QTest::addColumn<QString>("text");
        // Zero can stand for none because the weights that are read lie between 100 and 900.
        QTest::addColumn<int>("weight"); // 0 for none
        QTest::newRow("normal") << u"Normal"_qs << 400;
        QTest::newRow("bold") << u"bold"_qs << 700;
        // 550 goes down to the hundred below it. The next rows show the limits: 50 is raised to
        // 100 and 1000 lowered to 900.
        QTest::newRow("550") << u"550"_qs << 500;
        QTest::newRow("50") << u"50"_qs << 100;
        QTest::newRow("1000") << u"1000"_qs << 900;
        QTest::newRow("negative") << u"-700"_qs << 100;
        QTest::newRow("fraction") << u"400.5"_qs << 0;
        QTest::newRow("bolder") << u"bolder"_qs << 0;
        // Forty nines do not fit an integer, so nothing is read, although 1000 is lowered to 900.
        QTest::newRow("too large for a number") << u"9"_qs.repeated(40) << 0;
    }
    void fontWeights()
    {
        QFETCH(QString, text);
        QFETCH(int, weight);
        QCOMPARE(tryParseFontWeight(text).value_or(0), weight);
    }

    void styles_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QList<HtmlAttributeMap::Entry>>("attributes");
        QTest::addColumn<QString>("dump");
        using Attrs = QList<HtmlAttributeMap::Entry>;
        QTest::newRow("no style") << QString() << Attrs{} << u"{}"_qs;
        // Names match in any case and with blanks around them, so the second colour replaces the
        // first. Oblique is read as italic.
        QTest::newRow("declarations, case and later wins")
            << u" COLOR : Blue ; color:#000; font-style:Oblique;font-weight:bold "_qs << Attrs{}
            << u"{color:#ff000000; weight:700; italic}"_qs;
        QTest::newRow("empty value, missing name and no colon ignored")
            << u"color:;:red;background;font-style:normal"_qs << Attrs{} << u"{normal}"_qs;
        QTest::newRow("background shorthand only when not declared")
            << u"background:red"_qs << Attrs{} << u"{background:#fff44336}"_qs;
        QTest::newRow("declared but unreadable does not fall back")
            << u"background-color:nope;background:red"_qs << Attrs{} << u"{}"_qs;
        // The width is taken from the shorthand, but the colour is not, because a name counts only
        // when it is the whole value.
        QTest::newRow("border width and name colour")
            << u"border:2px solid red"_qs << Attrs{} << u"{borderWidth:2}"_qs;
        // The reverse of the row before: thin is not a length, so there is no width, while the
        // function is found inside the value.
        QTest::newRow("border with a function colour")
            << u"border:thin solid rgb(1,2,3)"_qs << Attrs{} << u"{borderColor:#ff010203}"_qs;
        // With three radii the missing fourth repeats the second, giving 1,2,3,2.
        QTest::newRow("border parts")
            << u"border-color:#fff;border-width:3px;border-radius:1px 2px 3px"_qs << Attrs{}
            << u"{borderColor:#ffffffff; borderWidth:3; radius:1,2,3,2}"_qs;
        // The slash only separates the two values, which are then spread over the corners like any
        // pair: 4,8,4,8.
        QTest::newRow("radius with a slash")
            << u"border-radius:4px / 8px"_qs << Attrs{} << u"{radius:4,8,4,8}"_qs;
        QTest::newRow("padding two values, margin one em")
            << u"padding:8px 16px;margin:1em"_qs << Attrs{}
            << u"{padding:8,16,8,16; margin:16,16,16,16}"_qs;
        // Dropping auto moves the later values forward, so the four sides get 1, 2, 3 and 4, and
        // the 5 is ignored.
        QTest::newRow("padding four and more, unreadable parts dropped")
            << u"padding:1 2 auto 3 4 5"_qs << Attrs{} << u"{padding:1,2,3,4}"_qs;
        // Negative sides turn into 0 and keep their place, so the missing fourth side still
        // repeats the 8. The sizes in the next row are dropped instead.
        QTest::newRow("negative margins become zero")
            << u"margin:-4px 8px -2px"_qs << Attrs{} << u"{margin:0,8,0,8}"_qs;
        QTest::newRow("negative sizes dropped")
            << u"width:-10px;height:-1em;max-width:-5;border-width:-2px"_qs << Attrs{}
            << u"{}"_qs;
        // 1000em would be 16000 pixels; each side is capped on its own at 4096.
        QTest::newRow("huge sizes capped")
            << u"width:99999px;padding:1000em"_qs << Attrs{}
            << u"{padding:4096,4096,4096,4096; width:4096}"_qs;
        QTest::newRow("full width") << u"width: 100%"_qs << Attrs{} << u"{fullWidth}"_qs;
        QTest::newRow("other percentage") << u"width:50%"_qs << Attrs{} << u"{}"_qs;
        QTest::newRow("width and height attributes")
            << QString() << Attrs{{u"width"_qs, u"320"_qs}, {u"height"_qs, u"10em"_qs}}
            << u"{width:320; height:160}"_qs;
        // 100% is no length, yet its declaration is enough to keep the attribute's 320 from being
        // used.
        QTest::newRow("style width over the attribute")
            << u"width:100%"_qs << Attrs{{u"width"_qs, u"320"_qs}} << u"{fullWidth}"_qs;
        QTest::newRow("align attribute when text-align is absent")
            << u"max-width:20rem"_qs << Attrs{{u"align"_qs, u" Center"_qs}}
            << u"{align:center; maxWidth:320}"_qs;
        QTest::newRow("text-align over the attribute")
            << u"text-align:justify"_qs << Attrs{{u"align"_qs, u"right"_qs}}
            << u"{align:justify}"_qs;
        // The word wavy is skipped, and the two known lines are combined.
        QTest::newRow("decorations")
            << u"text-decoration:underline wavy line-through"_qs << Attrs{}
            << u"{underline+line-through}"_qs;
        QTest::newRow("overline only") << u"text-decoration:overline"_qs << Attrs{} << u"{}"_qs;
        // "red !important" as a whole is no known name, so the colour is lost, while the next
        // declaration is read as usual.
        QTest::newRow("importance marker stays in the value")
            << u"color:red !important;text-decoration:LINE-THROUGH"_qs << Attrs{}
            << u"{line-through}"_qs;
    }
    void styles()
    {
        QFETCH(QString, style);
        QFETCH(QList<HtmlAttributeMap::Entry>, attributes);
        QFETCH(QString, dump);
        QCOMPARE(dumpHtmlStyle(styleOf(style, attributes)), dump);
    }

    // Declarations are read from views of the style text with the known names matched once;
    // over generated styles (names in any case, repeated, unknown, blank or without a
    // colon, values of every kind) and presentational attributes, the style must equal
    // the one read declaration by declaration.
    void stylesOverGeneratedDeclarations()
    {
        // The last two names test trimming and case at the edges: one starts with U+0085, the
        // other has the Kelvin sign U+212A, which lower-cases to k and so makes background.
        // Matching ASCII letters alone would miss it.
        static const QStringList names = {
            u"color"_qs, u"COLOR"_qs, u"background-color"_qs, u"background"_qs, u"font-weight"_qs,
            u"Font-Style"_qs, u"text-decoration"_qs, u"text-align"_qs, u"border-color"_qs,
            u"border"_qs, u"border-width"_qs, u"border-radius"_qs, u"padding"_qs, u"margin"_qs,
            u"width"_qs, u"height"_qs, u"max-width"_qs, u"x"_qs, u""_qs, u" color "_qs,
            u"\u0085width"_qs, u"bac\u212Aground"_qs};
        static const QStringList values = {
            u"red"_qs, u"RED"_qs, u"#fff"_qs, u"#FfF"_qs, u"#80ff0000"_qs, u"#ggg"_qs,
            u"rgb(1,2,3)"_qs, u"rgba(255, 0, 0, 0.5)"_qs, u"rgb(,1,2,3,4)"_qs, u"1px solid #ccc"_qs,
            u"8px"_qs, u"1em"_qs, u"2REM"_qs, u"-3px"_qs, u"12.5"_qs, u"100%"_qs, u"1 2 3 4 5"_qs,
            u"bold"_qs, u"700"_qs, u"+900"_qs, u"99999999999999999999"_qs, u"oblique"_qs,
            u"underline line-through"_qs, u"none"_qs, u"Center"_qs, u" justify "_qs, u""_qs,
            u"\u0085 4px \u0085"_qs, u"\u212A"_qs, u"1e999"_qs, u"中文"_qs};
        testing::SeededRandom random(0x5EED0201);
        int styled = 0;
        for (int i = 0; i < 20000; ++i) {
            HtmlAttributeMap attributes;
            // Some rounds have no style attribute, so the presentational attributes are also tried
            // on their own.
            if (random.chance(80)) {
                QString style;
                const qsizetype n = random.below(6);
                for (qsizetype k = 0; k < n; ++k) {
                    style += random.pick(names);
                    // Without the colon the name runs into its value, and without the semicolon
                    // further down one declaration runs into the next: color:red and width:8px
                    // become color with the value redwidth:8px.
                    if (!random.chance(10))
                        style += u':';
                    style += random.pick(values);
                    if (random.chance(30))
                        style += u' ' + random.pick(values);
                    if (!random.chance(10))
                        style += u';';
                }
                attributes.insert(u"style"_qs, style);
            }
            // The title attribute is here as a control: it has no part in the style, so its value
            // must change nothing.
            for (const QString& name : {u"align"_qs, u"width"_qs, u"height"_qs, u"title"_qs}) {
                if (random.chance(20))
                    attributes.insert(name, random.pick(values));
            }
            const HtmlStyleData style = parseHtmlStyle(attributes);
            styled += style.isDefault() ? 0 : 1;
            // The dumps are compared first because a failure then prints both styles in readable
            // form; the comparison after it covers the values themselves.
            QCOMPARE(dumpHtmlStyle(style), dumpHtmlStyle(referenceStyle(attributes)));
            QVERIFY(style == referenceStyle(attributes));
        }
        QVERIFY(styled > 5000); // most generated styles do read
    }

    // Styles read again come from what was read before: a pool of styles larger than
    // what is kept, some differing only in case or a blank, read in a random order, each
    // equal to its reading declaration by declaration every time.
    void repeatedStylesReadTheSame()
    {
        // The two long styles have the same length and differ only in the last character, so
        // taking one for the other gives a wrong background. The pairs that differ in case or in a
        // blank must agree in their result, whether or not they are kept as one.
        const QStringList pool = {
            u"color:red"_qs, u"color:RED"_qs, u"color:red "_qs, u"color: red"_qs,
            u"border:1px solid #ccc;padding:8px;border-radius:6px;background-color:#fafafa"_qs,
            u"border:1px solid #ccc;padding:8px;border-radius:6px;background-color:#fafafb"_qs,
            u"width:100%"_qs, u"width:100% "_qs, u"max-width:300px;height:2em"_qs,
            u"font-weight:bold;font-style:italic"_qs, u"text-align:center"_qs, u""_qs,
            u"text-decoration:underline line-through"_qs, u"margin:1px 2px 3px"_qs};
        testing::SeededRandom random(0x5EED0202);
        for (int i = 0; i < 3000; ++i) {
            HtmlAttributeMap attributes;
            attributes.insert(u"style"_qs, random.pick(pool));
            const HtmlStyleData style = parseHtmlStyle(attributes);
            // The reference is computed anew in each round, so a result that was stored wrongly,
            // or changed after it was stored, shows up at a later draw.
            QCOMPARE(dumpHtmlStyle(style), dumpHtmlStyle(referenceStyle(attributes)));
            QVERIFY(style == referenceStyle(attributes));
        }
    }

    void hostileColorValueFinishesQuickly()
    {
        // In the first text no parenthesis ever closes, so looking for one from each opening would
        // scan the rest 100000 times. In the second each function is empty and must be passed over
        // until the text ends.
        QCOMPARE(tryParseCssColor(u"rgb("_qs.repeated(100000)), std::nullopt);
        QCOMPARE(tryParseCssColor(u"rgb()"_qs.repeated(100000)), std::nullopt);
    }
};

// QColor is a plain value type and works without a GUI application, so this test needs no display
// either.
QTEST_GUILESS_MAIN(TestInlineCss)
#include "test_inline_css.moc"
