#include "theme/app_font.h"

#include <QGuiApplication>
#include <QTest>

using namespace korvel;

class TestAppFont : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { AppFont::setPreferredFontKey(u"system"_qs); }

    void normalize_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("option") << u"love_romance"_qs << u"love_romance"_qs;
        QTest::newRow("last option") << u"after_rain_mountain"_qs << u"after_rain_mountain"_qs;
        QTest::newRow("other case") << u"Love_Romance"_qs << u"system"_qs;
        QTest::newRow("leading space") << u" love_romance"_qs << u"system"_qs;
        QTest::newRow("empty") << QString() << u"system"_qs;
        QTest::newRow("family is no key") << u"LoveRomance"_qs << u"system"_qs;
    }
    void normalize()
    {
        QFETCH(QString, key);
        QFETCH(QString, normalized);
        QCOMPARE(AppFont::normalizeFontKey(key), normalized);
        AppFont::setPreferredFontKey(key);
        QCOMPARE(AppFont::preferredFontKey(), normalized);
        QCOMPARE(AppFont::optionFor(key).key, normalized);
    }

    void options()
    {
        const QList<AppFontOption>& all = AppFont::options();
        QCOMPARE(all.size(), 11);
        QCOMPARE(all.first(), (AppFontOption{u"system"_qs, u"官方默认"_qs, u"Noto Sans SC"_qs, std::nullopt}));
        QCOMPARE(all.at(2).fileName, std::optional(u"MaoKenZhuYuanTi-MaokenZhuyuanTi-2.ttf"_qs));
        QCOMPARE(all.at(3).label, u"Aa可爱の日系中文"_qs);
        for (qsizetype i = 1; i < all.size(); ++i)
            QVERIFY2(all.at(i).fileName.has_value(), qPrintable(all.at(i).key));
    }

    void familiesFollowThePreferredFont()
    {
        QCOMPARE(AppFont::uiFamily(), u"Noto Sans SC"_qs);
        QCOMPARE(AppFont::numericFamily(), u"Arial"_qs);
        QFont font;
        font.setPixelSize(17);
        const QFont ui = AppFont::apply(font);
        QCOMPARE(ui.families(), AppFont::uiFallbackFamilies());
        QCOMPARE(ui.pixelSize(), 17);

        AppFont::setPreferredFontKey(u"love_romance"_qs);
        QCOMPARE(AppFont::uiFamily(), u"LoveRomance"_qs);
        QCOMPARE(AppFont::numericFamily(), u"LoveRomance"_qs);
        QCOMPARE(AppFont::apply(font).families().first(), u"LoveRomance"_qs);
        QCOMPARE(AppFont::apply(font).families().mid(1), AppFont::uiFallbackFamilies());
        font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
        const QFont numeric = AppFont::numeric(font);
        QCOMPARE(numeric.families().first(), u"LoveRomance"_qs);
        QCOMPARE(numeric.families().mid(1), AppFont::numericFallbackFamilies());
        QCOMPARE(numeric.letterSpacing(), 0.0);

        // An unknown key falls back to the built-in font.
        AppFont::setPreferredFontKey(u"nope"_qs);
        QCOMPARE(AppFont::uiFamily(), u"Noto Sans SC"_qs);
        QCOMPARE(AppFont::numeric(font).families().first(), u"Arial"_qs);
    }
};

QTEST_MAIN(TestAppFont)
#include "test_app_font.moc"
