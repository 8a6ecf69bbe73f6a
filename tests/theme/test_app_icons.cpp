#include "theme/app_icons.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QTest>

#include "support/allocated_bytes.h"

using namespace korvel;

Q_DECLARE_METATYPE(korvel::StandardGlyph)

namespace {

// How many pixels of the icon are drawn, and whether all of them are in the colour.
struct Coverage {
    int drawn = 0;
    bool onlyColour = true;
};

Coverage coverage(const QIcon& icon, const QColor& colour, int size = 48, QIcon::Mode mode = QIcon::Normal)
{
    const QImage image = icon.pixmap(QSize(size, size), 1.0, mode).toImage().convertToFormat(QImage::Format_ARGB32);
    Coverage c;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor px = image.pixelColor(x, y);
            if (px.alpha() < 128)
                continue;
            ++c.drawn;
            if (qAbs(px.red() - colour.red()) > 2 || qAbs(px.green() - colour.green()) > 2
                || qAbs(px.blue() - colour.blue()) > 2)
                c.onlyColour = false;
        }
    return c;
}

} // namespace

class TestAppIcons : public QObject {
    Q_OBJECT
private slots:
    // First, so the font is registered here: registering the icon font and drawing with
    // it leave no copy of its megabyte in the heap (it is used where it is embedded).
    void iconFontIsNotCopiedIntoTheHeap()
    {
        // The system's font list is read first: it is not the icon font's to pay for.
        QVERIFY(!QFontDatabase::families().isEmpty());
        const qint64 before = korvel::testing::allocatedBytes();
        if (before < 0)
            QSKIP("no heap counter on this platform");
        QVERIFY(!AppIcons::fontFamily().isEmpty());
        QVERIFY(coverage(AppIcons::icon(u"heart"_qs, Qt::black), Qt::black).drawn > 40);
        const qint64 grown = korvel::testing::allocatedBytes() - before;
        // Less than one copy of the font (registering it by path held two).
        const qint64 fontBytes = QFileInfo(u":/korvel/icons/lucide.ttf"_qs).size();
        QVERIFY(fontBytes > 512 * 1024);
        QVERIFY2(grown < fontBytes, qPrintable(QStringLiteral("%1 of %2 bytes").arg(grown).arg(fontBytes)));
        qInfo("icon font registered and drawn: %lld bytes of heap", grown);
    }

    void codePoints_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("codePoint");
        QTest::newRow("first") << u"activity"_qs << 57400u;
        QTest::newRow("arrow-left") << u"arrow-left"_qs << 57416u;
        QTest::newRow("megaphone") << u"megaphone"_qs << 0xE235u;
        QTest::newRow("stars") << u"stars"_qs << 0xE412u;
        QTest::newRow("chevron-right") << u"chevron-right"_qs << 0xE06Fu;
        QTest::newRow("unknown") << u"no-such-icon"_qs << 0u;
        QTest::newRow("case counts") << u"Activity"_qs << 0u;
    }
    void codePoints()
    {
        QFETCH(QString, name);
        QFETCH(uint, codePoint);
        const std::optional<char32_t> found = AppIcons::codePoint(name);
        QCOMPARE(found.has_value(), codePoint != 0);
        if (found)
            QCOMPARE(uint(*found), codePoint);
        QCOMPARE(AppIcons::icon(name, Qt::black).isNull(), codePoint == 0);
    }

    void fontHasTheGlyphs()
    {
        const QString family = AppIcons::fontFamily();
        QVERIFY(!family.isEmpty());
        QVERIFY(QFontDatabase::families().contains(family));
        const QFontMetrics metrics(AppIcons::font(24));
        QVERIFY(metrics.inFontUcs4(*AppIcons::codePoint(u"stars"_qs)));
        QVERIFY(metrics.inFontUcs4(0xE06F));
        QCOMPARE(AppIcons::glyph(0xE06F), QString(QChar(0xE06F)));
    }

    void glyphIconDrawsInItsColour()
    {
        const QColor colour(0xB7, 0x6B, 0x8F);
        const Coverage normal = coverage(AppIcons::icon(u"heart"_qs, colour), colour);
        QVERIFY2(normal.drawn > 40, qPrintable(QString::number(normal.drawn)));
        QVERIFY(normal.onlyColour);
        // Disabled icons are faint: no pixel reaches half opacity.
        QCOMPARE(coverage(AppIcons::icon(u"heart"_qs, colour), colour, 48, QIcon::Disabled).drawn, 0);
        // Different names draw different shapes.
        const QImage a = AppIcons::icon(u"heart"_qs, colour).pixmap(32, 32).toImage();
        const QImage b = AppIcons::icon(u"star"_qs, colour).pixmap(32, 32).toImage();
        QVERIFY(a != b);
    }

    void standardGlyphs_data()
    {
        QTest::addColumn<StandardGlyph>("glyph");
        QTest::addColumn<bool>("centreFilled");
        QTest::newRow("filled heart") << StandardGlyph::favorite << true;
        QTest::newRow("outlined heart") << StandardGlyph::favoriteBorder << false;
        QTest::newRow("back arrow") << StandardGlyph::arrowBack << true;
        QTest::newRow("ticked box") << StandardGlyph::checkBox << true;
        QTest::newRow("empty box") << StandardGlyph::checkBoxOutlineBlank << false;
        QTest::newRow("radio on") << StandardGlyph::radioButtonChecked << true;
        QTest::newRow("radio off") << StandardGlyph::radioButtonUnchecked << false;
    }
    void standardGlyphs()
    {
        QFETCH(StandardGlyph, glyph);
        QFETCH(bool, centreFilled);
        const QPainterPath path = AppIcons::standardGlyphPath(glyph);
        QVERIFY(!path.isEmpty());
        QVERIFY(QRectF(0, 0, 24, 24).contains(path.boundingRect()));
        QCOMPARE(path.contains(QPointF(12, 12)), centreFilled);
        const QColor colour(Qt::darkGreen);
        const Coverage c = coverage(AppIcons::icon(glyph, colour), colour);
        QVERIFY(c.drawn > 40);
        QVERIFY(c.onlyColour);
    }

    void standardGlyphShapes()
    {
        // The ticked box keeps its corners filled and its tick open; the empty box is a ring.
        const QPainterPath ticked = AppIcons::standardGlyphPath(StandardGlyph::checkBox);
        QVERIFY(ticked.contains(QPointF(4.5, 4.5)));
        QVERIFY(ticked.contains(QPointF(12, 7)));
        QVERIFY(!ticked.contains(QPointF(10, 16)));
        const QPainterPath blank = AppIcons::standardGlyphPath(StandardGlyph::checkBoxOutlineBlank);
        QVERIFY(blank.contains(QPointF(4, 12)));
        QVERIFY(!blank.contains(QPointF(7, 12)));
        // The filled heart covers more than its outline; the arrow points left.
        const QPainterPath arrow = AppIcons::standardGlyphPath(StandardGlyph::arrowBack);
        QVERIFY(arrow.contains(QPointF(5.5, 12)));
        QVERIFY(!arrow.contains(QPointF(19, 6)));
        const QColor colour(Qt::black);
        QVERIFY(coverage(AppIcons::icon(StandardGlyph::favorite, colour), colour).drawn
                > coverage(AppIcons::icon(StandardGlyph::favoriteBorder, colour), colour).drawn * 2);
    }
};

QTEST_MAIN(TestAppIcons)
#include "test_app_icons.moc"
