/*
 * Checks the picture widgets from bytes to drawn pixels: filtering, shaped edges, covers fetched
 * over HTTP, and base64 pictures decoded in the background. Cover tests run a local fake service
 * and hand each cover an ImageLoader with its own temporary folder. Base64 tests go through the
 * one DecodedImageCache of the process, which keeps entries from test to test, so those that watch
 * decoding or eviction need texts no earlier test has used. Results arrive through the event loop,
 * so a test waits for the loaded, failed or decodeFinished signal before it looks at the outcome.
 */
#include "services/api_client.h"
#include "services/image_loader.h"
#include "support/fake_service.h"
#include "support/picture_bytes.h"
#include "support/smooth_edges.h"
#include "widgets/images.h"

#include <QBuffer>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;

// QTest::addColumn accepts only types declared to the meta-object system, and the shape is a
// column of the edge test below.
Q_DECLARE_METATYPE(korvel::PictureShape)

namespace {

// The tests' pictures carry no alpha channel.
QByteArray pngOf(int width, int height, QColor color)
{
    return pngBytes(color, width, height, QImage::Format_RGB32);
}

// A distinct picture per call, as base64 text: the decoded cache is process-wide.
QString freshBase64()
{
    static int serial = 0;
    ++serial;
    // The width alone keeps the pictures apart: the first call gives 5 by 3 with red 7, the second
    // 6 by 3 with red 14. Red wraps round at 256 and could not do so by itself.
    return QString::fromLatin1(pngOf(4 + serial, 3, QColor::fromRgb(serial * 7 % 256, 40, 90)).toBase64());
}

} // namespace

class TestImages : public QObject {
    Q_OBJECT
private slots:
    void filterQualityPicksRawOrSmoothedPixels()
    {
        // Two pixels, black and white, stretched over 100: raw pixels stay black or
        // white, smoothing blends them into greys where they meet.
        QImage pair(2, 1, QImage::Format_RGB32);
        pair.setPixelColor(0, 0, Qt::black);
        pair.setPixelColor(1, 0, Qt::white);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        pair.save(&buffer, "PNG");
        const QString text = QString::fromLatin1(bytes.toBase64());
        // Counts the pixels of one row through the middle of the 10 pixel height that are neither
        // nearly black nor nearly white. There is no wait before the grab, because a widget draws
        // its bytes before the background decode is done.
        const auto greys = [&](FilterQuality quality) {
            CachedBase64Image image(text, nullptr, ImageFit::fill);
            image.setFilterQuality(quality);
            image.resize(100, 10);
            const QImage shot = image.grab().toImage();
            int count = 0;
            for (int x = 0; x < shot.width(); ++x) {
                const int value = shot.pixelColor(x, 5).red();
                count += value > 20 && value < 235;
            }
            return count;
        };
        QCOMPARE(CachedBase64Image(text, nullptr).filterQuality(), FilterQuality::low);
        QCOMPARE(greys(FilterQuality::none), 0);
        QVERIFY(greys(FilterQuality::low) > 10);
    }

    // A picture cut to a shape has smooth edges at pixel ratios 1 and 2, whatever part of
    // it the fit shows; nothing is drawn outside the shape.
    void shapedPicturesHaveSmoothEdges_data()
    {
        QTest::addColumn<PictureShape>("shape");
        QTest::addColumn<int>("fit");
        QTest::addColumn<QSize>("box");
        QTest::newRow("circle, cover") << PictureShape::circle() << int(ImageFit::cover) << QSize(56, 56);
        QTest::newRow("rounded 20, cover, a tall box") << PictureShape::rounded(20) << int(ImageFit::cover) << QSize(90, 135);
        QTest::newRow("rounded 12, fill") << PictureShape::rounded(12) << int(ImageFit::fill) << QSize(120, 80);
        QTest::newRow("circle of an odd size") << PictureShape::circle() << int(ImageFit::cover) << QSize(37, 37);
    }
    void shapedPicturesHaveSmoothEdges()
    {
        QFETCH(PictureShape, shape);
        QFETCH(int, fit);
        QFETCH(QSize, box);
        // The picture is wider than every box in proportion, so the cover fit has to crop it: for
        // the 56 by 56 box it is scaled by 0.28 to 84 by 56, and 28 pixels of width fall outside.
        QImage picture(300, 200, QImage::Format_RGB32);
        picture.fill(QColor(30, 140, 90));
        // The braces matter: with round brackets the line would declare a function taking an
        // ImageFit named fit.
        ImageView view{ImageFit(fit)};
        view.setImage(picture);
        view.setShape(shape);
        view.resize(box);
        for (const qreal ratio : {1.0, 2.0}) {
            const EdgeReport edge = edgeOf(renderAt(&view, ratio), shape.path(QRectF(view.rect())));
            QVERIFY2(edge.smooth(), qPrintable(QStringLiteral("ratio %1: ").arg(ratio) + edge.describe()));
        }
        // The same through a cover from bytes and through base64 text.
        CachedBase64Image inline_(QString::fromLatin1(pngOf(300, 200, QColor(30, 140, 90)).toBase64()), nullptr, ImageFit(fit));
        inline_.setShape(shape);
        inline_.resize(box);
        // Either state will do, since the edges must be smooth whether the widget draws its bytes
        // or the decoded image.
        QTRY_VERIFY(inline_.hasImage() || inline_.hasBytes());
        const EdgeReport edge = edgeOf(renderAt(&inline_, 2), shape.path(QRectF(inline_.rect())));
        QVERIFY2(edge.smooth(), qPrintable(edge.describe()));
    }

    void coverShowsThePictureOrTheErrorWidget()
    {
        FakeService service;
        service.on("GET", u"/img/cover.png"_qs, FakeResponse::raw(pngOf(1000, 500, Qt::blue), "image/png"));
        ApiClient client({{u"test"_qs, service.baseUrl()}}, nullptr); // pictures of a loopback service
        client.configureRoutes(false, service.baseUrl());
        QTemporaryDir dir;
        // Locals are destroyed in reverse order, so the covers below go before the loader they
        // use, and the loader before its cache folder.
        ImageLoader loader(dir.path());
        // Keeps a proxy configured on the machine from getting between the loader and the loopback
        // service.
        loader.network()->setProxy(QNetworkProxy::NoProxy);

        CachedCoverImage cover(QUrl(service.baseUrl() + u"/img/cover.png"_qs), ImageFit::cover,
                               [](QWidget*, const QString&) { return new QLabel(u"x"_qs); }, nullptr, &loader);
        cover.resize(100, 100);
        QSignalSpy loaded(&cover, &CachedCoverImage::loaded);
        QVERIFY(loaded.wait(20000));
        // The picture is decoded smaller than it was sent, with its proportions kept: 1000 by 500
        // becomes 800 by 400, a factor of 0.8 both ways.
        QCOMPARE(cover.image().size(), QSize(800, 400));
        QVERIFY(!cover.errorWidget());
        // Cover fit fills the whole box with the picture.
        const QImage shot = cover.grab().toImage();
        // Points near the corners tell cover from a fit inside the box: a 2:1 picture fitted
        // inside would be 100 by 50 and leave rows 2 and 97 empty.
        QCOMPARE(QColor(shot.pixel(2, 2)), QColor(Qt::blue));
        QCOMPARE(QColor(shot.pixel(97, 97)), QColor(Qt::blue));

        // Declared before the cover because the error builder writes to it by reference, from a
        // later turn of the event loop.
        QString builtFor;
        CachedCoverImage missing(QUrl(service.baseUrl() + u"/img/none.png"_qs), ImageFit::cover,
                                 [&](QWidget* context, const QString& error) {
                                     builtFor = error;
                                     return new QLabel(u"封面"_qs, context);
                                 },
                                 nullptr, &loader);
        missing.resize(60, 40);
        QSignalSpy failed(&missing, &CachedCoverImage::failed);
        QVERIFY(failed.wait(20000));
        // No answer was registered for this path, so the service replies 404, and the status ends
        // up in the text given to the builder.
        QCOMPARE(builtFor, u"图片加载失败 (404)"_qs);
        QVERIFY(missing.errorWidget());
        QCOMPARE(missing.errorWidget()->parentWidget(), &missing);
        QCOMPARE(missing.errorWidget()->geometry(), missing.rect());
        QVERIFY(missing.image().isNull());
    }

    // A cover that goes before its picture arrives withdraws its request: nothing waits
    // for the picture any more, and the answer that comes later touches nothing.
    void coverThatGoesStopsWantingItsPicture()
    {
        FakeService service;
        // The delay holds the answer back long enough for a cover to be deleted while its request
        // is still open.
        service.on("GET", u"/img/slow.png"_qs, FakeResponse::raw(pngOf(40, 20, Qt::red), "image/png").withHeadDelay(100));
        ApiClient client({{u"test"_qs, service.baseUrl()}}, nullptr);
        client.configureRoutes(false, service.baseUrl());
        QTemporaryDir dir;
        ImageLoader loader(dir.path());
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        const QUrl url(service.baseUrl() + u"/img/slow.png"_qs);
        auto* gone = new CachedCoverImage(url, ImageFit::cover, nullptr, nullptr, &loader);
        CachedCoverImage stays(url, ImageFit::cover, nullptr, nullptr, &loader);
        // Two covers want the same address, yet only one request reaches the service; they share
        // it, so deleting one must not cancel it for the other.
        QTRY_COMPARE(service.requests().size(), 1);
        delete gone;
        QCOMPARE(loader.pendingCount(), 1); // the other cover still wants it
        QSignalSpy loaded(&stays, &CachedCoverImage::loaded);
        QVERIFY(loaded.wait(20000));

        // The query makes this a different address, so the picture just loaded cannot serve it and
        // a second request goes out, this time with a single cover waiting.
        auto* alone = new CachedCoverImage(QUrl(service.baseUrl() + u"/img/slow.png?b"_qs), ImageFit::cover, nullptr,
                                           nullptr, &loader);
        QTRY_COMPARE(service.requests().size(), 2);
        delete alone;
        QCOMPARE(loader.pendingCount(), 0);
    }

    void base64TextIsDecodedOnceAndShared()
    {
        const QString text = freshBase64();
        // The blanks around the text are dropped: the signal below reports the bare text, and the
        // cache finds the picture under it.
        CachedBase64Image first(u"  "_qs + text + u"\n"_qs, new QLabel(u"占位"_qs));
        // The bytes show at once; the picture itself is decoded in the background.
        QVERIFY(first.hasBytes());
        QVERIFY(!first.hasImage());
        QVERIFY(first.isDecoding());
        // The widget is never shown, so isVisible() would be false in any case; isHidden() tells
        // whether the placeholder itself was hidden.
        QVERIFY(!first.placeholder()->isHidden());
        QSignalSpy done(&first, &CachedBase64Image::decodeFinished);
        QVERIFY(done.wait(20000));
        QCOMPARE(done.first().at(0).toString(), text);
        QVERIFY(first.hasImage());
        QVERIFY(!first.hasBytes());
        QVERIFY(first.placeholder()->isHidden());
        QVERIFY(DecodedImageCache::instance().get(text).has_value());

        // A second widget with the same text shows the cached image without decoding.
        CachedBase64Image second(text, new QLabel);
        QVERIFY(second.hasImage());
        QVERIFY(!second.isDecoding());
        // Equal cache keys mean both widgets hold the same shared pixel data, not merely equal
        // pictures.
        QCOMPARE(second.image().cacheKey(), first.image().cacheKey());
    }

    void cacheEvictsTheFirstInsertedButShownImagesSurvive()
    {
        QStringList texts;
        for (int i = 0; i < 6; ++i)
            texts << freshBase64();
        CachedBase64Image firstShown(texts[0], new QLabel);
        QSignalSpy firstDone(&firstShown, &CachedBase64Image::decodeFinished);
        QVERIFY(firstDone.wait(20000));
        for (int i = 1; i < 6; ++i) {
            // Each decode is awaited before the next begins, so the pictures enter the cache in
            // the order of the list.
            CachedBase64Image other(texts[i], new QLabel);
            QSignalSpy done(&other, &CachedBase64Image::decodeFinished);
            QVERIFY(done.wait(20000));
        }
        // A lookup does not refresh an entry: eviction is first in, first out.
        QCOMPARE(DecodedImageCache::instance().texts(), texts.mid(1));
        QVERIFY(!DecodedImageCache::instance().get(texts[0]));
        // The widget holds an image of its own, so eviction from the cache takes nothing off the
        // screen.
        QVERIFY(firstShown.hasImage());
        QCOMPARE(firstShown.pictureView()->image().size(), firstShown.image().size());

        CachedBase64Image seventh(texts[0], new QLabel);
        QVERIFY(!seventh.hasImage());
        QVERIFY(seventh.isDecoding());
    }

    void aNewTextDuringADecodeLeavesTheStaleResultUnused()
    {
        const QString a = freshBase64();
        const QString b = freshBase64();
        const QString c = freshBase64();
        CachedBase64Image image(a, new QLabel);
        QSignalSpy done(&image, &CachedBase64Image::decodeFinished);
        // The event loop has not run since the constructor, so the decode of a cannot have been
        // delivered yet and is still the running one.
        image.setImageBase64(b);
        QCOMPARE(image.currentText(), b);
        QVERIFY(image.hasBytes());
        QVERIFY(image.isDecoding()); // the running decode is a's; b starts none of its own
        QVERIFY(done.wait(20000));
        QCOMPARE(done.first().at(0).toString(), a);
        QVERIFY(!image.hasImage());
        QVERIFY(image.hasBytes());
        QVERIFY(!image.isDecoding());
        // A result that no longer matches the current text is dropped altogether: it is neither
        // shown nor cached, though the signal still names the text it was for.
        QVERIFY(!DecodedImageCache::instance().get(a));
        QVERIFY(!image.pictureView()->image().isNull()); // b's bytes are on screen

        // With no decode running any more, a new text starts its own again and ends as a decoded
        // image.
        image.setImageBase64(c);
        QVERIFY(image.isDecoding());
        QVERIFY(done.wait(20000));
        QCOMPARE(done.last().at(0).toString(), c);
        QVERIFY(image.hasImage());
    }

    void unusableTextsShowThePlaceholder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bytes");
        QTest::newRow("blank") << u"   "_qs << false;
        QTest::newRow("invalid base64") << u"not base64 at all!"_qs << false;
        QTest::newRow("non-ASCII") << u"图片"_qs << false;
        // The only row that yields bytes: the base64 is valid, but its content is no picture, so
        // the failure shows only once the decode has reported back.
        QTest::newRow("valid base64, no picture") << QString::fromLatin1(QByteArray("plain words").toBase64()) << true;
    }
    void unusableTextsShowThePlaceholder()
    {
        QFETCH(QString, text);
        QFETCH(bool, bytes);
        CachedBase64Image image(text, new QLabel(u"占位"_qs));
        image.resize(40, 40);
        QCOMPARE(image.hasBytes(), bytes);
        if (bytes) {
            QSignalSpy done(&image, &CachedBase64Image::decodeFinished);
            QVERIFY(done.wait(20000));
            QCOMPARE(done.first().at(1).toBool(), false);
            // A failed decode leaves the bytes in place, so hasBytes() alone does not mean that
            // there is a picture to draw; the placeholder must stay.
            QVERIFY(image.hasBytes());
        }
        QVERIFY(!image.hasImage());
        QVERIFY(!image.placeholder()->isHidden());
        QVERIFY(image.pictureView()->image().isNull());
    }
};

QTEST_MAIN(TestImages)
#include "test_images.moc"
