#include "services/image_loader.h"
#include "support/fake_service.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(korvel::testing::FakeResponse)

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

QByteArray pngOf(int width, int height, QColor color = Qt::red)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct Outcome {
    QImage image;
    QString error;
    bool done = false;
};

// Loads through the loader and waits for the one callback.
Outcome load(ImageLoader& loader, const QUrl& url, int maxWidth = 800)
{
    QObject receiver;
    auto outcome = std::make_shared<Outcome>();
    loader.load(url, maxWidth, &receiver, [outcome](const QImage& image, const QString& error) {
        outcome->image = image;
        outcome->error = error;
        outcome->done = true;
    });
    // The callback never runs inline.
    if (outcome->done)
        return {QImage(), QStringLiteral("ran inline"), true};
    if (!QTest::qWaitFor([&] { return outcome->done; }, 10000))
        return {QImage(), QStringLiteral("timed out"), false};
    return *outcome;
}

} // namespace

class TestImageLoader : public QObject {
    Q_OBJECT

    std::unique_ptr<ImageLoader> newLoader(const QString& dir, ImageLoaderLimits limits = {})
    {
        auto loader = std::make_unique<ImageLoader>(dir, limits);
        loader->network()->setProxy(QNetworkProxy::NoProxy);
        return loader;
    }

private slots:
    void fetchesOnlyHttpAndHttps_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("loadable");
        QTest::newRow("http") << u"http://127.0.0.1:1/a.png"_qs << true;
        QTest::newRow("https upper case") << u"HTTPS://example.invalid/a.png"_qs << true;
        QTest::newRow("file") << u"file:///etc/passwd"_qs << false;
        QTest::newRow("ftp") << u"ftp://example.invalid/a.png"_qs << false;
        QTest::newRow("data") << u"data:image/png;base64,iVBORw0KGgo="_qs << false;
        QTest::newRow("javascript") << u"javascript:alert(1)"_qs << false;
        QTest::newRow("relative") << u"/uploads/a.png"_qs << false;
        QTest::newRow("no host") << u"http:///a.png"_qs << false;
        QTest::newRow("empty") << QString() << false;
    }
    void fetchesOnlyHttpAndHttps()
    {
        QFETCH(QString, address);
        QFETCH(bool, loadable);
        QCOMPARE(ImageLoader::isLoadableUrl(QUrl(address)), loadable);
        if (loadable)
            return;
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        const Outcome outcome = load(*loader, QUrl(address));
        QVERIFY(outcome.image.isNull());
        QCOMPARE(outcome.error, u"不支持的图片地址"_qs);
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    void sendsNoSessionHeadersAndCachesOnDiskScaledDown()
    {
        FakeService service;
        service.on("GET", u"/img/wide.png"_qs, FakeResponse::raw(pngOf(1600, 400), "image/png"));
        QTemporaryDir dir;
        const QUrl url(service.baseUrl() + u"/img/wide.png"_qs);
        {
            auto loader = newLoader(dir.path());
            const Outcome first = load(*loader, url);
            QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
            QCOMPARE(first.image.size(), QSize(800, 200)); // decoded at most 800 wide, aspect kept
            QCOMPARE(service.requests().size(), 1);
            const FakeRequest& request = service.lastRequest();
            for (const QByteArray name : {"authorization", "x-auth-token", "cookie", "x-csrf-token"})
                QVERIFY2(!request.hasHeader(name), name.constData());
            // The stored copy is the scaled-down picture.
            QFile file(loader->cacheFilePath(url, 800));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QImage::fromData(file.readAll()).size(), QSize(800, 200));
        }
        // A new loader (a new run) finds the picture on disk: no second request.
        auto again = newLoader(dir.path());
        const Outcome second = load(*again, url);
        QCOMPARE(second.image.size(), QSize(800, 200));
        QCOMPARE(service.requests().size(), 1);
        // Smaller pictures are never enlarged.
        service.on("GET", u"/img/small.png"_qs, FakeResponse::raw(pngOf(40, 30), "image/png"));
        QCOMPARE(load(*again, QUrl(service.baseUrl() + u"/img/small.png"_qs)).image.size(), QSize(40, 30));
    }

    void concurrentLoadsShareOneDownload()
    {
        FakeService service;
        service.on("GET", u"/img/a.png"_qs, FakeResponse::raw(pngOf(10, 10), "image/png").withHeadDelay(50));
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        const QUrl url(service.baseUrl() + u"/img/a.png"_qs);
        QObject a;
        auto* b = new QObject;
        int delivered = 0;
        loader->load(url, 800, &a, [&](const QImage& image, const QString&) { delivered += image.isNull() ? 0 : 1; });
        loader->load(url, 800, b, [&](const QImage&, const QString&) { delivered += 100; });
        delete b; // a receiver that is gone is never called
        QTRY_COMPARE(delivered, 1);
        QCOMPARE(service.requests().size(), 1);
    }

    void refusesOversizedAnswersAndPictures_data()
    {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<QString>("error");
        const QByteArray big = pngOf(600, 600, Qt::transparent) + QByteArray(300'000, 'x');
        QTest::newRow("declared length over the cap") << FakeResponse::raw(big, "image/png") << u"图片过大"_qs;
        QTest::newRow("chunked body over the cap")
            << FakeResponse::stream({{big.left(150'000), 0}, {big.mid(150'000), 10}}, 200, "image/png")
            << u"图片过大"_qs;
        // A few kilobytes that unpack to more pixels than allowed.
        QTest::newRow("picture over the pixel cap") << FakeResponse::raw(pngOf(1200, 1000), "image/png")
                                                    << u"无法解码图片"_qs;
        QTest::newRow("no picture") << FakeResponse::raw("<html>hello</html>", "text/html") << u"无法解码图片"_qs;
        QTest::newRow("not found") << FakeResponse::empty(404) << u"图片加载失败 (404)"_qs;
    }
    void refusesOversizedAnswersAndPictures()
    {
        QFETCH(FakeResponse, response);
        QFETCH(QString, error);
        FakeService service;
        service.on("GET", u"/img/x.png"_qs, response);
        QTemporaryDir dir;
        ImageLoaderLimits limits;
        limits.maxDownloadBytes = 200'000;
        limits.maxSourcePixels = 1'000'000;
        auto loader = newLoader(dir.path(), limits);
        const Outcome outcome = load(*loader, QUrl(service.baseUrl() + u"/img/x.png"_qs));
        QVERIFY(outcome.image.isNull());
        QCOMPARE(outcome.error, error);
        QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty()); // nothing cached
    }
};

QTEST_MAIN(TestImageLoader)
#include "test_image_loader.moc"
