/*
 * Pins how loosely typed JSON values become numbers, mode names, record fields and trimmed text.
 * The clamp functions are lenient: their tables show that unreadable input gives the fallback, not
 * an error. JsonReader is stricter: a field of the wrong form mostly throws RecordReadError, while
 * a missing or null one can give a default. The slots share no state.
 */
#include "models/json_reader.h"
#include "utils/model_utils.h"
#include "utils/text_utils.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace korvel;

class TestModelUtils : public QObject {
    Q_OBJECT
private slots:
    void clampIntCases_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<qint64>("min");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<qint64>("fallback");
        QTest::addColumn<qint64>("expected");
        // The LL suffixes are needed: QTest checks each streamed value against its column's type,
        // and a plain int does not match qint64.
        QTest::newRow("number") << Json(12) << 1LL << 500LL << 10LL << 12LL;
        QTest::newRow("string") << Json("12") << 1LL << 500LL << 10LL << 12LL;
        QTest::newRow("blanks") << Json(" 7 ") << 1LL << 500LL << 10LL << 7LL;
        // Text must be a whole integer, so "3.5" gives the fallback 10, while the number 3.9 is
        // cut to 3.
        QTest::newRow("fraction text") << Json("3.5") << 1LL << 500LL << 10LL << 10LL;
        QTest::newRow("fraction number") << Json(3.9) << 1LL << 500LL << 10LL << 3LL;
        // Truncation goes toward zero, giving -3 and not -4. The minimum of -10 keeps clamping
        // from hiding the difference.
        QTest::newRow("negative fraction truncates up") << Json(-3.9) << -10LL << 500LL << 10LL << -3LL;
        QTest::newRow("below") << Json(0) << 1LL << 500LL << 10LL << 1LL;
        QTest::newRow("above") << Json(900) << 1LL << 500LL << 10LL << 500LL;
        QTest::newRow("null") << Json() << 1LL << 500LL << 10LL << 10LL;
        QTest::newRow("true") << Json(true) << 1LL << 500LL << 10LL << 10LL;
        QTest::newRow("hex") << Json("0x10") << 1LL << 500LL << 10LL << 16LL;
        QTest::newRow("leading zero is decimal") << Json("010") << 1LL << 500LL << 10LL << 10LL;
        // The fallback is returned as given: 900 comes back although the maximum is 500, so a
        // caller must pass one that already suits it.
        QTest::newRow("fallback unclamped") << Json() << 1LL << 500LL << 900LL << 900LL;
        QTest::newRow("letters") << Json("12abc") << 1LL << 500LL << 10LL << 10LL;
        QTest::newRow("array") << Json::array({1}) << 1LL << 500LL << 10LL << 10LL;
        // Digits too many for qint64 still count as a number and land on the nearer bound, 500
        // here and 1 for the negative text.
        QTest::newRow("huge text saturates") << Json("99999999999999999999999") << 1LL << 500LL << 10LL << 500LL;
        QTest::newRow("huge negative saturates") << Json("-99999999999999999999999") << 1LL << 500LL << 10LL << 1LL;
        QTest::newRow("huge real saturates") << Json(1e300) << 1LL << 500LL << 10LL << 500LL;
        QTest::newRow("NaN text") << Json("NaN") << 1LL << 500LL << 10LL << 10LL;
        // Infinity is not taken as a very large value: it gives the fallback 10, while the finite
        // 1e300 gives 500.
        QTest::newRow("Infinity text") << Json("Infinity") << 1LL << 500LL << 10LL << 10LL;
        QTest::newRow("NaN number") << Json(std::nan("")) << 1LL << 500LL << 10LL << 10LL;
        QTest::newRow("infinite number") << Json(std::numeric_limits<double>::infinity()) << 1LL << 500LL << 10LL << 10LL;
        // Wrapped to a signed value this would be -1 and clamp to 1; 500 shows that it counts as
        // large and positive.
        QTest::newRow("unsigned max") << Json(std::numeric_limits<quint64>::max()) << 1LL << 500LL << 10LL << 500LL;
        QTest::newRow("sign only") << Json("-") << 1LL << 500LL << 10LL << 10LL;
        QTest::newRow("empty") << Json("") << 1LL << 500LL << 10LL << 10LL;
    }
    void clampIntCases()
    {
        QFETCH(Json, value);
        QFETCH(qint64, min);
        QFETCH(qint64, max);
        QFETCH(qint64, fallback);
        QFETCH(qint64, expected);
        QCOMPARE(clampInt(value, min, max, fallback), expected);
    }

    void clampDoubleCases_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<double>("min");
        QTest::addColumn<double>("max");
        QTest::addColumn<double>("fallback");
        QTest::addColumn<double>("expected");
        QTest::newRow("text") << Json("0.5") << 0.0 << 2.0 << 0.0 << 0.5;
        QTest::newRow("letters") << Json("abc") << 0.0 << 2.0 << 0.0 << 0.0;
        QTest::newRow("above") << Json(5) << 0.0 << 2.0 << 0.0 << 2.0;
        QTest::newRow("integer") << Json(1) << 0.0 << 2.0 << 0.0 << 1.0;
        QTest::newRow("below") << Json(-3) << -2.0 << 2.0 << 0.0 << -2.0;
        QTest::newRow("exponent") << Json(" 1e-1 ") << 0.0 << 2.0 << 0.0 << 0.1;
        QTest::newRow("NaN text") << Json("NaN") << 0.0 << 2.0 << 0.7 << 0.7;
        QTest::newRow("infinity text") << Json("Infinity") << 0.0 << 2.0 << 0.7 << 0.7;
        // 1e999 is beyond the range of double, so it gives the fallback 0.7, unlike clampInt,
        // where an overlong integer text saturates.
        QTest::newRow("overflowing text") << Json("1e999") << 0.0 << 2.0 << 0.7 << 0.7;
        QTest::newRow("NaN number") << Json(std::nan("")) << 0.0 << 2.0 << 0.7 << 0.7;
        QTest::newRow("null keeps fallback unclamped") << Json() << 0.0 << 2.0 << 9.0 << 9.0;
        // clampInt reads this text as 16. The maximum of 20 leaves room for 16 to show if the
        // prefix were accepted here too.
        QTest::newRow("hex is not decimal") << Json("0x10") << 0.0 << 20.0 << 1.0 << 1.0;
    }
    void clampDoubleCases()
    {
        QFETCH(Json, value);
        QFETCH(double, min);
        QFETCH(double, max);
        QFETCH(double, fallback);
        QFETCH(double, expected);
        QCOMPARE(clampDouble(value, min, max, fallback), expected);
    }

    void backgroundModes()
    {
        QVERIFY(validBackgroundMode(Json("color")));
        QVERIFY(validBackgroundMode(Json("default")));
        QVERIFY(validBackgroundMode(Json("custom_image")));
        QVERIFY(validBackgroundMode(Json("cover")));
        // Names match exactly, with no case folding and no trimming, and a value that is not text
        // is refused without an exception.
        QVERIFY(!validBackgroundMode(Json("Color")));
        QVERIFY(!validBackgroundMode(Json(" color")));
        QVERIFY(!validBackgroundMode(Json()));
        QVERIFY(!validBackgroundMode(Json(1)));
    }

    void readingForms()
    {
        const Json obj = Json::parse(R"({"i": 2.0, "n": 2, "list": ["a", 1], "none": null,
            "s": "  x  ", "blank": "   ", "b": true, "big": 18446744073709551615})");
        const JsonReader r(obj, "Sample");
        // 2.0 is parsed as a real, so requiredInt refuses it although its value is whole;
        // numberAsInt takes the same field.
        QVERIFY_THROWS_EXCEPTION(RecordReadError, r.requiredInt("i"));
        QCOMPARE(r.numberAsInt("i", 0), 2);
        QCOMPARE(r.requiredInt("n"), 2);
        QVERIFY_THROWS_EXCEPTION(RecordReadError, r.requiredInt("missing"));
        // 18446744073709551615 is the unsigned 64-bit maximum. It must throw, not wrap to a
        // negative number.
        QVERIFY_THROWS_EXCEPTION(RecordReadError, r.requiredInt("big"));
        // A single element that is not text fails the whole list; the 1 is neither skipped nor
        // converted.
        QVERIFY_THROWS_EXCEPTION(RecordReadError, r.textList("list"));
        QCOMPARE(r.textList("none", {QStringLiteral("d")}), QStringList{QStringLiteral("d")});
        QCOMPARE(r.text("s"), QStringLiteral("  x  "));
        QCOMPARE(r.trimmedText("s"), QStringLiteral("x"));
        // Blankness only decides whether there is a value: "  x  " comes back untrimmed, and three
        // spaces count as absent.
        QCOMPARE(r.textOrAbsent("s"), std::optional<QString>(QStringLiteral("  x  ")));
        QVERIFY(!r.textOrAbsent("blank").has_value());
        QVERIFY_THROWS_EXCEPTION(RecordReadError, r.text("n"));
        QVERIFY_THROWS_EXCEPTION(RecordReadError, r.flag("s", false));
        QCOMPARE(r.flag("missing", true), true);
        QVERIFY(r.exactTrue("b"));
        // The same text field makes flag throw but is simply not true for exactTrue.
        QVERIFY(!r.exactTrue("s"));
        QVERIFY_THROWS_EXCEPTION(RecordReadError, JsonReader(Json::array(), "Sample"));
        // The earlier check on this field proves that it throws; here the message is read, which
        // must name both record and field.
        try {
            r.text("n");
        } catch (const RecordReadError& e) {
            QVERIFY2(e.message().contains(QStringLiteral("Sample.n")), qPrintable(e.message()));
        }
    }

    void trimSet()
    {
        // The set goes beyond ASCII: U+3000, U+00A0 and U+FEFF are trimmed too, while the space
        // between a and b stays.
        QCOMPARE(trimText(QStringLiteral("\u3000\u00a0 a b\t\n\ufeff")), QStringLiteral("a b"));
        // U+200B is not in the set, and standing first it also shields the space behind it.
        QCOMPARE(trimText(QStringLiteral("\u200b a")), QStringLiteral("\u200b a"));
    }
};

QTEST_GUILESS_MAIN(TestModelUtils)
#include "test_model_utils.moc"
