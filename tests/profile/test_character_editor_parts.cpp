// The editors' texts and checks: the save error text, cuts that keep characters whole,
// the cover gradient colours and the tag list without repeats.

#include "screens/profile/character_editor_parts.h"

#include "theme/app_theme.h"
#include "utils/api_error.h"

#include <QPushButton>
#include <array>

#include <QRandomGenerator>
#include <QTest>
#include <QTextBoundaryFinder>

using namespace korvel;
using namespace korvel::editor;
using namespace Qt::Literals::StringLiterals;

namespace {

// Asks Qt whether a position lies between two user-visible characters, as a measure independent of
// the function under test. Positions are UTF-16 units: in an emoji made of a surrogate pair, 0 and
// 2 are boundaries and 1 is not.
bool endsOnBoundary(const QString& whole, qsizetype at)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
    finder.setPosition(at);
    return finder.isAtBoundary();
}

} // namespace

// The texts and colours are checked by calling the editor functions directly, mostly with rows
// from the _data slots; cuts are also tried on generated texts. Only the chip test opens a window,
// because it compares drawn pixels.
class TestCharacterEditorParts : public QObject {
    Q_OBJECT
private slots:
    // The rows fix the order of the steps: a message field that is not blank wins, even inside
    // text that is not valid JSON; otherwise one leading "Exception:" is dropped and the rest
    // trimmed; if nothing remains, the caller's fallback is used.
    void saveErrorText_data()
    {
        QTest::addColumn<QString>("textForm");
        QTest::addColumn<QString>("expected");
        QTest::newRow("message field") << uR"(Exception: {"code":1,"message" : "  名称重复 "})"_s << u"名称重复"_s;
        QTest::newRow("first message field wins") << uR"({"message":"甲"} {"message":"乙"})"_s << u"甲"_s;
        // A blank field does not count as a message, so the text goes on to the prefix step and
        // keeps its JSON.
        QTest::newRow("blank message field") << uR"(Exception: {"message":"   "})"_s << uR"({"message":"   "})"_s;
        QTest::newRow("empty message field") << uR"(Exception: bad {"message":""})"_s << uR"(bad {"message":""})"_s;
        QTest::newRow("exception prefix") << u"Exception:  网络超时 "_s << u"网络超时"_s;
        QTest::newRow("only the first prefix") << u"Exception: Exception: x"_s << u"Exception: x"_s;
        QTest::newRow("prefix alone") << u"Exception: "_s << u"保存失败，请重试"_s;
        QTest::newRow("blank") << u"   "_s << u"保存失败，请重试"_s;
        QTest::newRow("case counts") << uR"({"Message":"x"})"_s << uR"({"Message":"x"})"_s;
    }
    void saveErrorText()
    {
        QFETCH(QString, textForm);
        QFETCH(QString, expected);
        QCOMPARE(normalizeSaveError(textForm, u"保存失败，请重试"_s), expected);
    }

    // The overload for a caught exception has to follow the same rules: the error's text is
    // trimmed, and an empty one gives the fallback.
    void saveErrorTextOfAThrownFailure()
    {
        const auto error = std::make_exception_ptr(ApiError(u"  服务繁忙  "_s, 503));
        QCOMPARE(normalizeSaveError(error, u"创建失败，请重试"_s), u"服务繁忙"_s);
        const auto empty = std::make_exception_ptr(ApiError(QString()));
        QCOMPARE(normalizeSaveError(empty, u"创建失败，请重试"_s), u"创建失败，请重试"_s);
    }

    // The limit is 30 UTF-16 units, and the dots come on top of it, so a cut text can be 33 units
    // long.
    void subtitleFromDescription_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("expected");
        const QString thirty = QString(30, u'字');
        QTest::newRow("30 units whole") << thirty << thirty;
        QTest::newRow("31 units cut") << thirty + u"尾"_s << thirty + u"..."_s;
        // The emoji takes units 30 and 31. Cutting at 30 would leave half a surrogate pair, so the
        // cut moves back to 29.
        QTest::newRow("emoji on the edge") << QString(29, u'a') + u"😀b"_s << QString(29, u'a') + u"..."_s;
        // Here unit 30 is the letter e and unit 31 its accent. Both go, since keeping the e alone
        // would change the character.
        QTest::newRow("combining mark on the edge") << QString(29, u'a') + u"e\u0301b"_s << QString(29, u'a') + u"..."_s;
    }
    void subtitleFromDescription()
    {
        QFETCH(QString, description);
        QFETCH(QString, expected);
        // The namespace is needed: inside the class the plain name means this test slot.
        QCOMPARE(editor::subtitleFromDescription(description), expected);
    }

    // Over generated texts mixing plain letters, surrogate pairs and combining marks,
    // a cut is the longest start within the limit that ends between characters.
    void cutsNeverSplitACharacter()
    {
        // The pieces are 1, 1, 2, 2, 4 and 3 units long, so a random limit often falls inside a
        // character.
        const QStringList pieces{u"a"_s, u"字"_s, u"😀"_s, u"e\u0301"_s, u"👍🏽"_s, u"\u0915\u094D\u0937"_s};
        // The fixed seed gives the same texts on every run, so a failure can be repeated.
        QRandomGenerator random(20261214);
        for (int round = 0; round < 500; ++round) {
            QString text;
            const int count = int(random.bounded(1, 25));
            for (int i = 0; i < count; ++i)
                text += pieces.at(int(random.bounded(qint64(pieces.size()))));
            // The upper bound is exclusive, so limits run from 0 to one more than the text's
            // length. Both the empty cut and the uncut text can come up.
            const int limit = int(random.bounded(0, int(text.size()) + 2));
            const QString cut = cutAtCharacterBoundary(text, limit);
            QVERIFY(cut.size() <= limit);
            QVERIFY(text.startsWith(cut));
            QVERIFY2(endsOnBoundary(text, cut.size()), qPrintable(text));
            // Longest: no later boundary fits the limit.
            for (qsizetype at = cut.size() + 1; at <= std::min<qsizetype>(limit, text.size()); ++at)
                QVERIFY2(!endsOnBoundary(text, at), qPrintable(text));
        }
    }

    // A colour may come with or without the leading #. Fewer than two colours give the whole
    // default pair and never a mix of given and default; from three on, the rest is ignored.
    void coverGradientColours_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QColor>("first");
        QTest::addColumn<QColor>("second");
        QTest::newRow("two colours") << QStringList{u"#112233"_s, u"445566"_s} << QColor(0x11, 0x22, 0x33)
                                     << QColor(0x44, 0x55, 0x66);
        QTest::newRow("one colour: default pair")
            << QStringList{u"#000000"_s} << QColor(0xFF, 0xE5, 0xF0) << QColor(0xF4, 0xE8, 0xF8);
        QTest::newRow("none: default pair") << QStringList{} << QColor(0xFF, 0xE5, 0xF0) << QColor(0xF4, 0xE8, 0xF8);
        QTest::newRow("third ignored") << QStringList{u"#FFFFFF"_s, u"#000000"_s, u"#123456"_s} << QColor(Qt::white)
                                       << QColor(Qt::black);
    }
    void coverGradientColours()
    {
        QFETCH(QStringList, texts);
        QFETCH(QColor, first);
        QFETCH(QColor, second);
        const QList<QColor> colors = coverGradientColors(texts);
        QCOMPARE(colors.at(0), first);
        QCOMPARE(colors.at(1), second);
        QCOMPARE(colors.at(0).alpha(), 255);
    }

    // A selected chip stands out in every style: its border and label take the accent,
    // which no unselected chip shows.
    void selectedChipsCarryTheAccent_data()
    {
        QTest::addColumn<int>("style");
        QTest::newRow("pink") << 0;
        QTest::newRow("white") << 1;
        QTest::newRow("light") << 2;
        QTest::newRow("dark") << 3;
    }
    void selectedChipsCarryTheAccent()
    {
        QFETCH(int, style);
        // The style number is an index into this array, so its order and the data rows must change
        // together.
        const AppTheme theme = std::array{AppTheme::pink(), AppTheme::purple(), AppTheme::lightCream(), AppTheme::dark()}[style];
        QWidget window;
        theme.applyTo(&window);
        auto* group = new ChipGroup(8, 0, &window);
        group->setOptions({u"治愈"_s, u"冒险"_s});
        // One chip of each kind in the same group, so the two images differ by selection and label
        // alone.
        group->setSelected({true, false});
        group->resize(group->sizeHint().expandedTo(QSize(300, 60)));
        window.resize(320, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The chip's fill (left of its label) and its border (its left edge, halfway
        // down) against the same points of the unselected chip.
        const auto distance = [](const QColor& a, const QColor& b) {
            // Adds up the differences of the three channels, from 0 for equal colours to 765 for
            // black against white.
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        const QImage selected = group->chips().at(0)->grab().toImage();
        const QImage unselected = group->chips().at(1)->grab().toImage();
        const int mid = selected.height() / 2;
        const int fill = distance(selected.pixelColor(7, mid), unselected.pixelColor(7, mid));
        // Takes the larger difference of the two outermost columns, so the border may be drawn in
        // either.
        const int edge = std::max(distance(selected.pixelColor(0, mid), unselected.pixelColor(0, mid)),
                                  distance(selected.pixelColor(1, mid), unselected.pixelColor(1, mid)));
        qInfo("fill %d, edge %d", fill, edge);
        // The border has to differ more than the fill. A shift of 20 in each channel adds up to
        // 60, just enough for the edge.
        QVERIFY2(fill >= 30 && edge >= 60, qPrintable(u"fill %1, edge %2"_s.arg(fill).arg(edge)));
        // Selecting never changes a chip's size.
        const QSize before = group->chips().at(1)->sizeHint();
        // Swaps the selection, so the chip measured before as unselected is measured again as
        // selected.
        group->setSelected({false, true});
        QCOMPARE(group->chips().at(1)->sizeHint().height(), before.height());
    }

    // The first occurrence decides the place, and case counts: "A" stays beside "a".
    void mergeDistinctKeepsFirstOccurrences()
    {
        QCOMPARE(mergeDistinct({u"a"_s, u"b"_s, u"a"_s, u"A"_s, u"b"_s}), (QStringList{u"a"_s, u"b"_s, u"A"_s}));
    }
};

// Creates a QApplication and not just a core application, because the chip test shows a window.
QTEST_MAIN(TestCharacterEditorParts)
#include "test_character_editor_parts.moc"
