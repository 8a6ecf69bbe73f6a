/*
 * Tests the choice and the loading of fonts through AppFont against a fake service on loopback and
 * a cache in a temporary folder. A load goes from the cache to the download, then registers the
 * font and stores its bytes; the tests check this path by counting requests, reads and writes. The
 * preferred key and the set of loaded fonts belong to the process, not to a test. cleanup() resets
 * the first, but a loaded font stays loaded, so tests that need a real load use keys that no
 * earlier test has loaded successfully.
 */
#include "support/fake_service.h"
#include "support/task_runner.h"
#include "support/temp_app_data.h"
#include "theme/app_font.h"
#include "theme/app_theme.h"
#include "utils/api_error.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QTest>

#include <algorithm>

using namespace korvel;
using korvel::testing::FakeChunk;
using korvel::testing::FakeResponse;
using korvel::testing::FakeService;
using korvel::testing::runTask;
using korvel::testing::runTaskError;

namespace {

// Font files in a real folder, one "<key>.bin" each, counting what is asked of it.
class FolderFontCache : public FontFileCache {
public:
    // Removed with its files when the cache object ends, so every new cache starts empty.
    QTemporaryDir dir;
    int reads = 0;
    // Counts attempts: a write refused through failWrites is included.
    int writes = 0;
    bool failWrites = false;

    QString fileOf(const QString& key) const { return dir.filePath(key + u".bin"_qs); }
    // A file that cannot be opened is a miss, not an error: the task ends without a value and the
    // load can go on to the download.
    QCoro::Task<std::optional<QByteArray>> read(QString fontKey) override
    {
        ++reads;
        QFile file(fileOf(fontKey));
        if (!file.open(QIODevice::ReadOnly))
            co_return std::nullopt;
        co_return file.readAll();
    }
    QCoro::Task<void> write(QString fontKey, QByteArray bytes) override
    {
        ++writes;
        if (failWrites)
            throw ApiError(u"disk full"_qs);
        // The bytes reach the final name only at commit(), so a write that fails midway leaves no
        // truncated font to be read later.
        QSaveFile file(fileOf(fontKey));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            throw ApiError(u"write failed"_qs);
        co_return;
    }
    QCoro::Task<void> remove(QString fontKey) override
    {
        QFile::remove(fileOf(fontKey));
        co_return;
    }
    // Plants a file without touching the counters, so a test can still expect writes to be 0. A
    // failed check here marks the test as failed but returns from this helper alone.
    void put(const QString& key, const QByteArray& bytes)
    {
        QFile file(fileOf(key));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Looks at the disk without counting a read.
    std::optional<QByteArray> stored(const QString& key) const
    {
        QFile file(fileOf(key));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll();
    }
};

// A real font file to serve: the embedded icon font.
QByteArray fontBytes()
{
    QFile file(u":/korvel/icons/lucide.ttf"_qs);
    // A failed open gives empty bytes; downloadsRegistersAndCaches() checks for that before it
    // serves them.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

// Qt Test runs the slots in the order they are declared, and a slot with a "_data" partner once
// per row. Moving a test or giving it another key can make a later one find its font already
// loaded, and then no request is made.
class TestAppFont : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after every test function and data row, also after a failed one.
    // familiesFollowThePreferredFont() depends on it, as it expects the built-in families before
    // it sets a key.
    void cleanup() { AppFont::setPreferredFontKey(u"system"_qs); }

    // The romance theme is read after the preference has gone back to "system", so its families
    // can only be right if they were fixed when the theme was built.
    void aThemeCarriesTheFontPreferredWhenItWasBuilt()
    {
        AppFont::setPreferredFontKey(u"love_romance"_qs);
        const AppTheme romance = AppTheme::dark();
        AppFont::setPreferredFontKey(u"system"_qs);
        const AppTheme system = AppTheme::dark();
        const TextTheme& t = romance.textTheme;
        for (const TextStyle* style : {&t.headlineMedium, &t.headlineSmall, &t.titleLarge, &t.titleMedium,
                                       &t.titleSmall, &t.bodyLarge, &t.bodyMedium, &t.bodySmall, &t.labelLarge}) {
            const QStringList families = style->font().families();
            // The option's family comes first and the whole fallback list follows unchanged, so
            // characters the font lacks still find a face.
            QCOMPARE(families.value(0), u"LoveRomance"_qs);
            QCOMPARE(families.mid(1), AppFont::uiFallbackFamilies());
        }
        QCOMPARE(system.textTheme.bodyMedium.font().families().value(0), u"Noto Sans SC"_qs);
        // applyTheme() goes by the preference of the moment, now "system", so the romance styles
        // get the same families as the system theme.
        QCOMPARE(AppFont::applyTheme(romance.textTheme).bodySmall.fontFamilies,
                 system.textTheme.bodySmall.fontFamilies);
        // Sizes and weights are the styles' own.
        QCOMPARE(t.bodyMedium.font().pointSizeF(), system.textTheme.bodyMedium.font().pointSizeF());
    }

    void normalize_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("option") << u"love_romance"_qs << u"love_romance"_qs;
        QTest::newRow("last option") << u"after_rain_mountain"_qs << u"after_rain_mountain"_qs;
        // Keys are matched exactly: another case or a stray space makes a key unknown, and unknown
        // keys become "system".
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
        // The setter normalizes as well: after "Love_Romance" is set, "system" is read back.
        AppFont::setPreferredFontKey(key);
        QCOMPARE(AppFont::preferredFontKey(), normalized);
        QCOMPARE(AppFont::optionFor(key).key, normalized);
    }

    void options()
    {
        const QList<AppFontOption>& all = AppFont::options();
        QCOMPARE(all.size(), 11);
        // The built-in option has no file and so nothing to download. The loop below makes sure
        // that the other ten name one, which failures() relies on when it dereferences fileName.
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
        // The size given by the caller survives; apply() replaces the families.
        QCOMPARE(ui.pixelSize(), 17);

        AppFont::setPreferredFontKey(u"love_romance"_qs);
        QCOMPARE(AppFont::uiFamily(), u"LoveRomance"_qs);
        QCOMPARE(AppFont::numericFamily(), u"LoveRomance"_qs);
        QCOMPARE(AppFont::apply(font).families().first(), u"LoveRomance"_qs);
        QCOMPARE(AppFont::apply(font).families().mid(1), AppFont::uiFallbackFamilies());
        // Spacing set by the caller would pull figures apart, so numeric() drops it: 2 goes in and
        // 0 comes out.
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

    // Counts and times line up: with the built-in font every digit of the numeric font
    // takes the same width (its family's figures are tabular).
    void numericDigitsAreOfEqualWidth()
    {
        QFont font;
        font.setPixelSize(15);
        const QFontMetricsF metrics(AppFont::numeric(font));
        const double zero = metrics.horizontalAdvance(u'0');
        // Without this, a font that measures every digit as 0 would pass the comparisons below.
        QVERIFY(zero > 0);
        for (char16_t digit = u'1'; digit <= u'9'; ++digit)
            QCOMPARE(metrics.horizontalAdvance(QChar(digit)), zero);
        // Whole strings are measured too, since kerning between neighbouring digits would not show
        // in the single widths.
        QCOMPARE(metrics.horizontalAdvance(u"11:11"_qs), metrics.horizontalAdvance(u"88:88"_qs));
    }

    void builtInFontNeedsNothing_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("system") << u"system"_qs;
        // Becomes "system" through normalization, so it must not lead to a download of the
        // similarly named font.
        QTest::newRow("no option key") << u"Love_Romance"_qs;
    }
    void builtInFontNeedsNothing()
    {
        QFETCH(QString, key);
        FakeService service(QString{});
        FolderFontCache cache;
        QList<double> progress;
        runTask(AppFont::ensureLoaded(key, source(service, cache), [&](double p) { progress.append(p); }));
        // Completion is reported once even when there was nothing to load, so a caller waiting for
        // 1.0 is not left hanging.
        QCOMPARE(progress, QList<double>{1.0});
        QCOMPARE(cache.reads, 0);
        QVERIFY(service.requests().isEmpty());
    }

    void downloadsRegistersAndCaches()
    {
        const QByteArray bytes = fontBytes();
        QVERIFY(!bytes.isEmpty());
        FakeService service(QString{});
        // The path is "/uploads/fonts/" followed by the option's file name.
        service.on("GET", u"/uploads/fonts/love_romance.ttf"_qs, FakeResponse::raw(bytes, "font/ttf"));
        FolderFontCache cache;
        QList<double> progress;
        runTask(AppFont::ensureLoaded(u"love_romance"_qs, source(service, cache),
                                      [&](double p) { progress.append(p); }));
        QCOMPARE(service.requests().size(), 1);
        // The font is fetched without the user's token.
        QVERIFY(!service.lastRequest().hasHeader("authorization"));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), 1.0);
        for (qsizetype i = 0; i < progress.size(); ++i) {
            // Values lie above 0 and up to 1 and never step back, so a progress bar fed with them
            // does not jump. How many there are depends on how the body arrives, so their number
            // is not checked.
            QVERIFY(progress.at(i) > 0 && progress.at(i) <= 1.0);
            QVERIFY(i == 0 || progress.at(i) >= progress.at(i - 1));
        }
        QCOMPARE(cache.stored(u"love_romance"_qs), std::optional(bytes));
        // The option's family name now reaches the registered font.
        QVERIFY(QFontDatabase::families().contains(QFont::substitute(u"LoveRomance"_qs)));

        // A second load in this run needs neither the cache nor the network.
        progress.clear();
        // The counter already includes the miss of the first load, hence the comparison with this
        // value and not with 0.
        const int reads = cache.reads;
        runTask(AppFont::ensureLoaded(u"love_romance"_qs, source(service, cache),
                                      [&](double p) { progress.append(p); }));
        QCOMPARE(progress, QList<double>{1.0});
        QCOMPARE(service.requests().size(), 1);
        QCOMPARE(cache.reads, reads);
    }

    void cachedBytesAreUsed()
    {
        FakeService service(QString{});
        FolderFontCache cache;
        // No route is scripted, so the font can come from nowhere but this file. As put() does not
        // count, writes staying 0 shows that a cache hit is not written back.
        cache.put(u"meow_nine"_qs, fontBytes());
        QList<double> progress;
        runTask(AppFont::ensureLoaded(u"meow_nine"_qs, source(service, cache), [&](double p) { progress.append(p); }));
        QCOMPARE(progress, QList<double>{1.0});
        QVERIFY(service.requests().isEmpty());
        QCOMPARE(cache.writes, 0);
    }

    void unusableCachedBytesAreReplaced()
    {
        FakeService service(QString{});
        service.on("GET", u"/uploads/fonts/fresh_japanese.ttf"_qs, FakeResponse::raw(fontBytes(), "font/ttf"));
        FolderFontCache cache;
        // The read succeeds but the bytes cannot be registered as a font. The load must then go on
        // to the service and overwrite them, or this key would fail at every start.
        cache.put(u"fresh_japanese"_qs, "not a font");
        runTask(AppFont::ensureLoaded(u"fresh_japanese"_qs, source(service, cache)));
        QCOMPARE(service.requests().size(), 1);
        QCOMPARE(cache.stored(u"fresh_japanese"_qs), std::optional(fontBytes()));
    }

    void chunkedBodyReportsOnlyTheEnd()
    {
        const QByteArray bytes = fontBytes();
        // The body is sent in two pieces. A chunked HTTP body announces no total length, so no
        // share can be worked out on the way and 1.0 at the end is the one report. The cached
        // bytes must be both halves joined.
        const qsizetype half = bytes.size() / 2;
        FakeService service(QString{});
        service.on("GET", u"/uploads/fonts/pearl_milk_tea.ttf"_qs,
                   FakeResponse::stream({{bytes.left(half), 0}, {bytes.mid(half), 20}}, 200, "font/ttf"));
        FolderFontCache cache;
        QList<double> progress;
        runTask(AppFont::ensureLoaded(u"pearl_milk_tea"_qs, source(service, cache),
                                      [&](double p) { progress.append(p); }));
        QCOMPARE(progress, QList<double>{1.0});
        QCOMPARE(cache.stored(u"pearl_milk_tea"_qs), std::optional(bytes));
    }

    void cacheWriteFailureIsIgnored()
    {
        FakeService service(QString{});
        service.on("GET", u"/uploads/fonts/millennium_boy.ttf"_qs, FakeResponse::raw(fontBytes(), "font/ttf"));
        FolderFontCache cache;
        cache.failWrites = true;
        runTask(AppFont::ensureLoaded(u"millennium_boy"_qs, source(service, cache)));
        // Shows that the write was really tried, and that its error did not reach the caller.
        QCOMPARE(cache.writes, 1);
        // Registered all the same: the next load asks nobody.
        runTask(AppFont::ensureLoaded(u"millennium_boy"_qs, source(service, cache)));
        QCOMPARE(service.requests().size(), 1);
    }

    void failures_data()
    {
        // The key differs from row to row and none of them has been loaded by an earlier test, so
        // every row gets as far as the request.
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("not found") << u"sunset_love"_qs << 404 << u"字体下载失败 (404)"_qs;
        QTest::newRow("not a font") << u"aa_cute_japanese_cn"_qs << 200 << u"字体加载失败"_qs;
        QTest::newRow("too large") << u"han_yi_kai_ti_jian"_qs << 200 << u"字体文件过大"_qs;
        QTest::newRow("stalled") << u"mao_ken_zhu_yuan_ti"_qs << 200 << u"字体下载超时"_qs;
    }
    void failures()
    {
        QFETCH(QString, key);
        QFETCH(int, status);
        QFETCH(QString, message);
        const QString path = u"/uploads/fonts/"_qs + *AppFont::optionFor(key).fileName;
        FakeService service(QString{});
        FolderFontCache cache;
        FontDownloadSource src = source(service, cache);
        // The expected message also picks how the service misbehaves, so a new row with status 200
        // needs its own branch here or it is treated as a stalled download.
        if (status != 200)
            service.on("GET", path, FakeResponse::raw("missing", "text/plain", status));
        else if (message == u"字体加载失败")
            service.on("GET", path, FakeResponse::raw("garbage bytes", "font/ttf"));
        else if (message == u"字体文件过大") {
            // The first piece of 800 bytes is within the limit and the second brings the total to
            // 1600, so the limit is passed while the body is still arriving.
            src.maxBytes = 1000;
            service.on("GET", path, FakeResponse::stream({{QByteArray(800, 'x'), 0}, {QByteArray(800, 'x'), 10}}));
        } else {
            // The response head is held back for 3000 ms, far beyond the 150 ms allowed, so the
            // time limit ends the load before any byte of the font arrives.
            src.timeout = std::chrono::milliseconds(150);
            service.on("GET", path, FakeResponse::raw(fontBytes(), "font/ttf").withHeadDelay(3000));
        }
        const ApiError error = runTaskError(AppFont::ensureLoaded(key, src));
        QCOMPARE(error.message(), message);
        if (status != 200)
            QCOMPARE(error.statusCode(), std::optional(status));
        // Bytes that failed to download or to register must not reach the cache.
        QCOMPARE(cache.writes, 0);
        QVERIFY(!cache.stored(key));
        // Not marked loaded: the next load tries again.
        service.clearLog();
        // src still carries the lowered limits, so the second load fails the same way. The
        // returned error can be dropped, because runTaskError() itself fails the test if the task
        // succeeds.
        runTaskError(AppFont::ensureLoaded(key, src));
        QCOMPARE(service.requests().size(), 1);
    }

    void storeCacheKeepsFontsInTheStorageFolder()
    {
        // Has to outlive every cache call below: it keeps the real storage folder of the machine
        // out of the test.
        korvel::testing::TempAppData appData;
        StoreFontFileCache cache;
        QVERIFY(!runTask(cache.read(u"love_romance"_qs)));
        runTask(cache.write(u"love_romance"_qs, "abc"));
        // Opened directly to pin down the place on disk, "fonts/<key>.bin" below the application's
        // folder, and not just that read() returns what write() took.
        QFile file(QDir(appData.korvelPath()).filePath(u"fonts/love_romance.bin"_qs));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("abc"));
        QCOMPARE(runTask(cache.read(u"love_romance"_qs)), std::optional(QByteArray("abc")));
        runTask(cache.remove(u"love_romance"_qs));
        QVERIFY(!runTask(cache.read(u"love_romance"_qs)));
    }

    void noServiceOriginFailsWithoutARequest()
    {
        FakeService service(QString{});
        FolderFontCache cache;
        FontDownloadSource src = source(service, cache);
        src.serviceOrigin.clear();
        // This failure leaves the key unloaded, so aLoadedFontDrawsWhatItHasGlyphsFor() can still
        // download it later.
        runTaskError(AppFont::ensureLoaded(u"after_rain_mountain"_qs, src));
        QVERIFY(service.requests().isEmpty());
        QCOMPARE(cache.writes, 0);
    }

    // A downloaded font draws every character it has, right away and after a restart
    // (read from the cache): Latin letters and figures in the interface, figure and theme
    // fonts come from it, Chinese falls back to the CJK face. The file names a family of
    // its own (a serif face here), which the option's name must reach before any fallback.
    void aLoadedFontDrawsWhatItHasGlyphsFor_data()
    {
        QTest::addColumn<bool>("fromCache");
        QTest::newRow("downloaded") << false;
        QTest::newRow("cached") << true;
    }
    void aLoadedFontDrawsWhatItHasGlyphsFor()
    {
        QFETCH(bool, fromCache);
        // Two keys, because the font loaded in the first row stays loaded. Both were used by
        // earlier tests, but in loads that failed.
        const QString key = fromCache ? u"sunset_love"_qs : u"after_rain_mountain"_qs;
        // The test needs this font installed on the machine and fails at the next line without it.
        // Its family name differs from the option's, which is the case to be checked.
        QFile serif(u"/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"_qs);
        QVERIFY(serif.open(QIODevice::ReadOnly));
        const QByteArray bytes = serif.readAll();
        FakeService service(QString{});
        // The route is offered in both rows, so in the cached row an empty request log means that
        // the service was not needed, not that it had nothing to give.
        service.on("GET", u"/uploads/fonts/"_qs + *AppFont::optionFor(key).fileName, FakeResponse::raw(bytes, "font/ttf"));
        FolderFontCache cache;
        if (fromCache)
            cache.put(key, bytes);
        runTask(AppFont::ensureLoaded(key, source(service, cache)));
        QCOMPARE(service.requests().isEmpty(), fromCache);
        AppFont::setPreferredFontKey(key);

        // The family each run of the text is drawn in (as the font file names it, in lower case).
        const auto drawnIn = [](const QFont& font, const QString& text) {
            // Lays the text out as one line, since glyph runs exist only for lines that were
            // created. There is a run for each stretch drawn with one font, so a fallback shows up
            // as a further entry.
            QTextLayout layout(text, font);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            QStringList families;
            for (const QGlyphRun& run : layout.glyphRuns())
                families.append(run.rawFont().familyName().toLower());
            return families;
        };
        const AppTheme theme = AppTheme::pink();
        for (const QFont& font : {AppFont::apply(QFont()), AppFont::numeric(QFont()), theme.font(),
                                  theme.textTheme.bodyMedium.font()}) {
            // Exactly one run is expected: letters, space and figures all come from the loaded
            // font. A second entry would mean that a fallback drew part of the text.
            QCOMPARE(drawnIn(font, u"AI 2026"_qs), QStringList{u"liberation serif"_qs});
            const QStringList mixed = drawnIn(font, u"AI 角色"_qs);
            // The Chinese part must come from a face whose name starts with "noto sans cjk", so
            // that family has to be installed as well. The order and number of runs are left open.
            const bool cjk = std::any_of(mixed.cbegin(), mixed.cend(),
                                         [](const QString& f) { return f.startsWith(u"noto sans cjk"_qs); });
            QVERIFY2(mixed.contains(u"liberation serif"_qs) && cjk,
                     qPrintable(mixed.join(u", "_qs)));
        }
    }

private:
    // One client serves all tests and is freed with the test object, its parent.
    QNetworkAccessManager* network_ = korvel::testing::newLoopbackHttpClient(this);
    // The result points to the cache and does not own it, so the cache must live until the load
    // has ended; runTask() sees to that by waiting. Size and time limits keep their defaults
    // unless a test changes them.
    FontDownloadSource source(const FakeService& service, FolderFontCache& cache)
    {
        FontDownloadSource src;
        src.network = network_;
        src.serviceOrigin = service.baseUrl();
        src.cache = &cache;
        return src;
    }
};

// Where test_batch.h was included before, this registers the test's body under its batch name
// instead of defining main().
QTEST_MAIN(TestAppFont)
#include "test_app_font.moc"
