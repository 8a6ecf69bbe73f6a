#include "services/api_client.h"
#include "services/host_resolver.h"
#include "services/image_loader.h"
#include "support/fake_service.h"
#include "support/picture_bytes.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QApplication>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <vector>

Q_DECLARE_METATYPE(korvel::testing::FakeResponse)

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

// The tests' pictures carry no alpha channel.
QByteArray pngOf(int width, int height, QColor color = Qt::red)
{
    return pngBytes(color, width, height, QImage::Format_RGB32);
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

// Makes `baseUrl` the service's address, as the application's client does when it
// picks a route.
void serviceAt(const QString& baseUrl)
{
    ApiClient client({{QStringLiteral("test"), baseUrl}}, nullptr);
    client.configureRoutes(false, baseUrl);
}

// A decoder that records on which thread and at which width it ran, and can be held
// until the test lets it go on.
struct WatchedDecoder {
    std::mutex mutex;
    QList<QThread*> threads;
    QList<int> widths;
    QSemaphore gate{1000};
    std::atomic<int> entered{0};

    ImageLoader::Decoder decoder()
    {
        return [this](const QByteArray& bytes, QSize maxSize, const ImageLoaderLimits& limits) {
            ++entered;
            gate.acquire(); // held while the test holds every permit
            gate.release();
            {
                const std::lock_guard lock(mutex);
                threads.append(QThread::currentThread());
                widths.append(maxSize.width());
            }
            return decodeImageBytes(bytes, maxSize, limits);
        };
    }
    int count()
    {
        const std::lock_guard lock(mutex);
        return int(threads.size());
    }
};

// A certificate for "pictures.test" only, and its key.
const char testCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBoTCCAUegAwIBAgIUSd1N0a2YvG/jYJMbHLq6OYLYgv8wCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNcGljdHVyZXMudGVzdDAgFw0yNjEyMTUyMzM2NTRaGA8yMTI2
MTEyMTIzMzY1NFowGDEWMBQGA1UEAwwNcGljdHVyZXMudGVzdDBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABMQqYIg29Hx7R6czrRM/Ay3VRiDD1CAem76GL9CqSs8Q
Qam+ejWo0xaWvMNFKywL/8aMSR4/9cxVJ96Jip3TlyajbTBrMB0GA1UdDgQWBBSA
HVXWlKsUMETmBfSK98GxpFqfZTAfBgNVHSMEGDAWgBSAHVXWlKsUMETmBfSK98Gx
pFqfZTAPBgNVHRMBAf8EBTADAQH/MBgGA1UdEQQRMA+CDXBpY3R1cmVzLnRlc3Qw
CgYIKoZIzj0EAwIDSAAwRQIhAJhyNEl900Occm6EfdMYEy72Am71cVWVmtG4K+LF
YQ0bAiBzag72h13tzCeO1Hq+TMU2JPQif9HaEk3s4o6XQvobxQ==
-----END CERTIFICATE-----
)";
const char testKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgZf+c+2krbj+d8ZMV
NPRdr+iuokJ4H2iDKMgvIOcHpOKhRANCAATEKmCINvR8e0enM60TPwMt1UYgw9Qg
Hpu+hi/QqkrPEEGpvno1qNMWlrzDRSssC//GjEkeP/XMVSfeiYqd05cm
-----END PRIVATE KEY-----
)";

// An HTTPS server on 127.0.0.1 with the certificate above: answers every request with
// one canned response and counts the requests whose TLS handshake succeeded.
class TlsPictureServer : public QObject {
public:
    explicit TlsPictureServer(QByteArray response) : response_(std::move(response))
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(QByteArray(testCertificate)));
        config.setPrivateKey(QSslKey(QByteArray(testKey), QSsl::Ec));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server_.setSslConfiguration(config);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    buffer_[socket] += socket->readAll();
                    if (!buffer_[socket].contains("\r\n\r\n"))
                        return;
                    buffer_.remove(socket);
                    ++requests;
                    socket->write(response_);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        server_.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return server_.serverPort(); }
    int requests = 0;

private:
    QSslServer server_;
    QByteArray response_;
    QHash<QTcpSocket*, QByteArray> buffer_;
};

// Trusts the test certificate for the loaders of one test.
struct TrustTestCertificate {
    QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    TrustTestCertificate()
    {
        QSslConfiguration config = before;
        config.addCaCertificate(QSslCertificate(QByteArray(testCertificate)));
        QSslConfiguration::setDefaultConfiguration(config);
    }
    ~TrustTestCertificate() { QSslConfiguration::setDefaultConfiguration(before); }
};

QByteArray svgNaming(const QString& path)
{
    const QString svg = QString::fromLatin1(
        "<svg xmlns='http:/" "/www.w3.org/2000/svg' xmlns:xlink='http:/" "/www.w3.org/1999/xlink' width='40' height='40'>"
        "<image x='0' y='0' width='40' height='40' xlink:href='%1' href='%1'/></svg>");
    return svg.arg(path).toUtf8();
}

} // namespace

// The child program of quitsWithDecodesAndCacheWritesQueued: an application whose loaders
// have downloads, decodes and cache writes queued when it goes.
constexpr auto kQuitMode = "--quit-with-work-queued";

int runQuitWithWorkQueued(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString cacheDir = QString::fromLocal8Bit(argv[2]);
    FakeService service;
    serviceAt(service.baseUrl());
    // Pictures large enough that decoding them keeps every worker busy for a while.
    QImage big(1600, 1600, QImage::Format_RGB32);
    big.fill(Qt::darkGreen);
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        big.save(&buffer, "JPEG");
    }
    const QByteArray png = pngOf(1600, 1600);
    constexpr int pictures = 40;
    for (int i = 0; i < pictures; ++i)
        service.on("GET", u"/img/%1.jpg"_qs.arg(i), FakeResponse::raw(i % 2 ? jpeg : png, "image/jpeg"));

    auto started = std::make_shared<std::atomic<int>>(0);
    const ImageLoader::Decoder slow = [started](const QByteArray& bytes, QSize maxSize,
                                                const ImageLoaderLimits& limits) {
        ++*started;
        QThread::msleep(40);
        return decodeImageBytes(bytes, maxSize, limits);
    };
    // A loader that goes while its downloads wait for decoding and their cache writes.
    auto* loader = new ImageLoader(cacheDir);
    loader->network()->setProxy(QNetworkProxy::NoProxy);
    loader->setDecoder(slow);
    std::vector<ImageRequest> requests;
    for (int i = 0; i < pictures; ++i)
        requests.push_back(loader->request(QUrl(service.baseUrl() + u"/img/%1.jpg"_qs.arg(i)), 0,
                                           [](const QImage&, const QString&) {}));
    if (!QTest::qWaitFor([&] { return service.requests().size() == pictures && started->load() > 0; }, 20000))
        return 3;
    QTest::qWait(50); // the last answers reach their decodes
    requests.clear();
    delete loader;
    std::printf("stopped\n");
    std::fflush(stdout);

    // The application's loader decoding pictures held in memory when the application goes.
    ImageLoader::shared()->setDecoder(slow);
    for (int i = 0; i < 200; ++i)
        (void)ImageLoader::shared()->decode(i % 2 ? jpeg : png, 0, [](const QImage&, const QString&) {});
    QTest::qWait(20);
    return 0;
}

class TestImageLoader : public QObject {
    Q_OBJECT

    std::unique_ptr<ImageLoader> newLoader(const QString& dir, ImageLoaderLimits limits = {})
    {
        auto loader = std::make_unique<ImageLoader>(dir, limits);
        loader->network()->setProxy(QNetworkProxy::NoProxy);
        return loader;
    }

private slots:
    // The sample service and the fake one run on loopback: pictures there are allowed.
    void init() { serviceAt(u"http://127.0.0.1:1/api"_qs); }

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

    void localNetworkHosts_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("local");
        const QList<QPair<const char*, bool>> cases = {
            {"http://127.0.0.1/a.png", true},
            {"http://127.200.3.4:8080/a.png", true},
            {"http://2130706433/a.png", true},       // 127.0.0.1 written as one number
            {"http://0x7f.1/a.png", true},           // and in hex, shortened
            {"http://0.0.0.0/a.png", true},
            {"http://10.20.30.40/a.png", true},
            {"http://172.16.0.1/a.png", true},
            {"http://172.31.255.255/a.png", true},
            {"http://172.15.255.255/a.png", false},
            {"http://172.32.0.1/a.png", false},
            {"http://192.168.1.1/a.png", true},
            {"http://192.169.0.1/a.png", false},
            {"http://169.254.169.254/latest", true},
            {"http://8.8.8.8/a.png", false},
            {"http://[::1]/a.png", true},
            {"http://[::]/a.png", true},
            {"http://[fc00::1]/a.png", true},
            {"http://[fdff:ffff::1]/a.png", true},
            {"http://[fe80::1]/a.png", true},
            {"http://[fe80::1%25eth0]/a.png", true},
            {"http://[febf::1]/a.png", true},
            {"http://[fec0::1]/a.png", true},
            {"http://100.64.0.1/a.png", true},
            {"http://224.0.0.1/a.png", true},
            {"http://255.255.255.255/a.png", true},
            {"http://[::127.0.0.1]/a.png", true},
            {"http://[64:ff9b::7f00:1]/a.png", true},
            {"http://[2001:db8::1]/a.png", false},
            {"http://[::ffff:127.0.0.1]/a.png", true},
            {"http://[::ffff:c0a8:101]/a.png", true},  // 192.168.1.1
            {"http://[::ffff:8.8.8.8]/a.png", false},
            {"http://localhost/a.png", true},
            {"http://LocalHost./a.png", true},
            {"http://img.localhost/a.png", true},
            {"http://localhost.example.test/a.png", false},
            {"https://cdn.example.test/a.png", false},
            {"http://10.example.test/a.png", false},
        };
        for (const auto& [address, local] : cases)
            QTest::newRow(address) << QString::fromLatin1(address) << local;
    }
    void localNetworkHosts()
    {
        QFETCH(QString, address);
        QFETCH(bool, local);
        QCOMPARE(ImageLoader::isLocalNetworkHost(QUrl(address).host()), local);
        // Local-network pictures are refused, whether the service is on a public host or
        // on another local one; only the service's own host is allowed.
        for (const QString& base : {u"https://api.example.test/api"_qs, u"http://192.168.0.10:8000/api"_qs}) {
            serviceAt(base);
            QCOMPARE(ImageLoader::mayFetch(QUrl(address)), !local);
        }
        QVERIFY(ImageLoader::mayFetch(QUrl(u"http://192.168.0.10/media/a.png"_qs)));
        QVERIFY(ImageLoader::mayFetch(QUrl(u"https://192.168.0.10:9000/a.png"_qs)));
        serviceAt(u"http://LOCALHOST:8000/api"_qs);
        QVERIFY(ImageLoader::mayFetch(QUrl(u"http://localhost./a.png"_qs)));
        QVERIFY(!ImageLoader::mayFetch(QUrl(u"http://127.0.0.1/a.png"_qs)));
    }

    // A public service's data cannot make the client probe the local network: no
    // request leaves, nothing is cached, and a redirect into it is refused too.
    void localNetworkPicturesOfAPublicServiceAreRefused()
    {
        FakeService service;
        service.on("GET", u"/img/a.png"_qs, FakeResponse::raw(pngOf(10, 10), "image/png"));
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        serviceAt(u"https://api.example.test/api"_qs);
        const Outcome outcome = load(*loader, QUrl(service.baseUrl() + u"/img/a.png"_qs));
        QCOMPARE(outcome.error, u"不支持的图片地址"_qs);
        QVERIFY(outcome.image.isNull());
        QCOMPARE(service.requests().size(), 0);
        QVERIFY(QDir(dir.path()).isEmpty());

        // Allowed to reach the fake service, but not to follow it into another local host.
        serviceAt(service.baseUrl());
        service.on("GET", u"/img/jump.png"_qs,
                   FakeResponse::empty(302).withHeader("Location", "http://10.255.255.1/a.png"));
        QCOMPARE(load(*loader, QUrl(service.baseUrl() + u"/img/jump.png"_qs)).error, u"不支持的图片地址"_qs);
        service.on("GET", u"/img/same.png"_qs,
                   FakeResponse::empty(302).withHeader("Location", (service.baseUrl() + u"/img/a.png"_qs).toLatin1()));
        QCOMPARE(load(*loader, QUrl(service.baseUrl() + u"/img/same.png"_qs)).image.size(), QSize(10, 10));
    }

    // Reading the disk cache and decoding run on a worker, at the width asked for.
    void decodesOffTheUiThreadAtTheRequestedWidth()
    {
        FakeService service;
        service.on("GET", u"/img/wide.png"_qs, FakeResponse::raw(pngOf(1200, 300), "image/png"));
        QTemporaryDir dir;
        const QUrl url(service.baseUrl() + u"/img/wide.png"_qs);
        WatchedDecoder watch;
        for (int run = 0; run < 2; ++run) { // a download, then a new loader reading its disk copy
            auto loader = newLoader(dir.path());
            loader->setDecoder(watch.decoder());
            const Outcome outcome = load(*loader, url, 600);
            QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
            QCOMPARE(outcome.image.size(), QSize(600, 150));
        }
        // Pictures held in memory (base64 texts) decode on a worker too.
        auto loader = newLoader(dir.path());
        loader->setDecoder(watch.decoder());
        QImage decoded;
        const ImageRequest request = loader->decode(pngOf(200, 100), 50, [&decoded](const QImage& image, const QString&) {
            decoded = image;
        });
        QTRY_COMPARE(decoded.size(), QSize(50, 25));

        QCOMPARE(service.requests().size(), 1);
        QCOMPARE(watch.count(), 3);
        for (QThread* thread : watch.threads)
            QVERIFY(thread != QThread::currentThread());
        QCOMPARE(watch.widths, QList<int>({600, 600, 50}));
    }

    // Pictures decode on one thread fewer than the processors (at least one), so a
    // screenful of covers leaves the UI thread a processor to scroll on.
    void decodingLeavesAProcessorToTheUiThread()
    {
        const int allowed = std::max(1, QThread::idealThreadCount() - 1);
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        WatchedDecoder watch;
        watch.gate.acquire(1000);
        // Held decodes are let go however the test ends: the pool outlives it.
        const auto letGo = qScopeGuard([&watch] {
            if (watch.gate.available() == 0)
                watch.gate.release(1000);
            ImageLoader::workPool().waitForDone();
        });
        loader->setDecoder(watch.decoder());
        int decoded = 0;
        std::vector<ImageRequest> requests;
        for (int i = 0; i < allowed + 3; ++i)
            requests.push_back(loader->decode(pngOf(8, 8), 0, [&decoded](const QImage& image, const QString&) {
                decoded += image.isNull() ? 0 : 1;
            }));
        QTRY_COMPARE(watch.entered.load(), allowed);
        QTest::qWait(100); // a larger pool would let the waiting decodes in meanwhile
        QCOMPARE(watch.entered.load(), allowed);
        watch.gate.release(1000);
        QTRY_COMPARE(decoded, allowed + 3);
    }

    // A dropped handle never calls back, whether its picture is still downloading or
    // decoding, and what its callback held is released at once.
    void droppedHandleNeverCallsBack()
    {
        FakeService service;
        service.on("GET", u"/img/a.png"_qs, FakeResponse::raw(pngOf(20, 10), "image/png").withHeadDelay(50));
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        const QUrl url(service.baseUrl() + u"/img/a.png"_qs);

        // Two requests share a download; the dropped one is never answered.
        auto held = std::make_shared<int>(0);
        int dropped = 0;
        int kept = 0;
        ImageRequest first = loader->request(url, 0, [&dropped, held](const QImage&, const QString&) { ++dropped; });
        ImageRequest second = loader->request(url, 0, [&kept](const QImage& image, const QString&) {
            kept += image.isNull() ? 100 : 1;
        });
        QVERIFY(first.isPending());
        first = ImageRequest(); // dropping by assignment
        QVERIFY(!first.isPending());
        QCOMPARE(held.use_count(), 1);
        QTRY_COMPARE(kept, 1);
        QVERIFY(!second.isPending());
        QCOMPARE(dropped, 0);

        // The only request for a picture dropped while its decode runs: the result is
        // ignored, though the disk copy is kept for next time.
        WatchedDecoder watch;
        watch.gate.acquire(1000);
        loader->setDecoder(watch.decoder());
        service.on("GET", u"/img/b.png"_qs, FakeResponse::raw(pngOf(30, 10), "image/png"));
        const QUrl other(service.baseUrl() + u"/img/b.png"_qs);
        {
            ImageRequest request = loader->request(other, 0, [&dropped](const QImage&, const QString&) { ++dropped; });
            QTRY_COMPARE(watch.entered.load(), 1); // downloaded; the decode runs, held at the gate
            QCOMPARE(loader->pendingCount(), 1);
        }
        QCOMPARE(loader->pendingCount(), 0);
        watch.gate.release(1000);
        QTRY_COMPARE(watch.count(), 1);
        ImageLoader::workPool().waitForDone();
        QTRY_VERIFY(QFile::exists(loader->cacheFilePath(other, 0)));

        // The same for a picture decoded from memory.
        watch.gate.acquire(1000);
        {
            const ImageRequest request = loader->decode(pngOf(8, 8), 0, [&dropped](const QImage&, const QString&) {
                ++dropped;
            });
            QTRY_COMPARE(watch.entered.load(), 2);
        }
        watch.gate.release(1000);
        QTRY_COMPARE(watch.count(), 2);
        ImageLoader::workPool().waitForDone();
        // A later request is answered after the dropped one's result came back.
        bool later = false;
        const ImageRequest next = loader->decode(pngOf(8, 8), 0, [&later](const QImage&, const QString&) {
            later = true;
        });
        QTRY_VERIFY(later);
        QCOMPARE(dropped, 0);
    }

    // Decoded pictures kept in memory never weigh more than the byte bound, over
    // pictures of random sizes; a picture larger than the whole bound is not kept.
    void memoryCacheStaysWithinItsByteBound()
    {
        FakeService service;
        QRandomGenerator random(1234);
        QTemporaryDir dir;
        ImageLoaderLimits limits;
        limits.memoryCacheBytes = 200'000;
        auto loader = newLoader(dir.path(), limits);
        WatchedDecoder watch;
        loader->setDecoder(watch.decoder());
        QList<QUrl> urls;
        for (int i = 0; i < 40; ++i) {
            const int width = random.bounded(5, 200);
            const int height = random.bounded(5, 200);
            const QString path = u"/img/%1.png"_qs.arg(i);
            service.on("GET", path, FakeResponse::raw(pngOf(width, height), "image/png"));
            urls.append(QUrl(service.baseUrl() + path));
            const Outcome outcome = load(*loader, urls.last(), 0);
            QCOMPARE(outcome.image.size(), QSize(width, height));
            QVERIFY(loader->memoryCacheBytes() <= limits.memoryCacheBytes);
            QVERIFY(loader->memoryCacheBytes() >= outcome.image.sizeInBytes()); // the newest is kept
        }
        // The newest comes from memory: no decode.
        const int decodes = watch.count();
        QVERIFY(!load(*loader, urls.last(), 0).image.isNull());
        QCOMPARE(watch.count(), decodes);

        service.on("GET", u"/img/huge.png"_qs, FakeResponse::raw(pngOf(400, 400), "image/png"));
        const qint64 before = loader->memoryCacheBytes();
        QCOMPARE(load(*loader, QUrl(service.baseUrl() + u"/img/huge.png"_qs), 0).image.size(), QSize(400, 400));
        QCOMPARE(loader->memoryCacheBytes(), before);
    }

    void sendsNoSessionHeadersAndCachesOnDisk()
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
            // The stored copy is the picture as it came, not a re-encoded one.
            QFile file(loader->cacheFilePath(url, 800));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), pngOf(1600, 400));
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

    // A failure reaches every waiter of the download, whichever form it asked in, and a
    // later request for the same address asks again (failures are not remembered).
    void failureReachesEveryWaiterAndIsAskedAgain()
    {
        FakeService service;
        service.on("GET", u"/img/gone.png"_qs, FakeResponse::empty(404).withHeadDelay(50));
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        const QUrl url(service.baseUrl() + u"/img/gone.png"_qs);
        QObject receiver;
        QStringList errors;
        loader->load(url, 800, &receiver, [&](const QImage&, const QString& error) { errors.append(error); });
        ImageRequest second = loader->request(url, 800, [&](const QImage&, const QString& error) { errors.append(error); });
        QTRY_COMPARE(errors.size(), 2);
        QCOMPARE(errors, QStringList(2, u"图片加载失败 (404)"_qs));
        QCOMPARE(service.requests().size(), 1);
        QCOMPARE(loader->pendingCount(), 0);

        ImageRequest again = loader->request(url, 800, [&](const QImage&, const QString& error) { errors.append(error); });
        QTRY_COMPARE(errors.size(), 3);
        QCOMPARE(errors.last(), u"图片加载失败 (404)"_qs);
        QCOMPARE(service.requests().size(), 2);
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

    // A server that sends a byte now and then is never silent long enough for the
    // transfer timeout; the overall deadline ends the request all the same.
    void tricklingAnswerMeetsTheOverallDeadline()
    {
        FakeService service;
        QList<FakeChunk> trickle;
        for (int i = 0; i < 100; ++i)
            trickle.append({QByteArray("x"), 100}); // ten seconds in all
        service.on("GET", u"/img/slow.png"_qs, FakeResponse::stream(trickle, 200, "image/png"));
        QTemporaryDir dir;
        ImageLoaderLimits limits;
        limits.timeout = 5s; // the silence between bytes never lasts that long
        limits.deadline = 300ms;
        auto loader = newLoader(dir.path(), limits);
        QElapsedTimer waited;
        waited.start();
        const Outcome outcome = load(*loader, QUrl(service.baseUrl() + u"/img/slow.png"_qs));
        QCOMPARE(outcome.error, u"图片加载超时"_qs);
        QVERIFY(outcome.image.isNull());
        QVERIFY2(waited.elapsed() < 5000, qPrintable(QString::number(waited.elapsed())));
        QCOMPARE(loader->pendingCount(), 0);
        QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    }

    // Names are decided on the addresses they resolve to, through the loader's own
    // resolver: for a public service a picture or a redirect whose name leads into the
    // local network is refused before anything is sent; the service's own name is
    // fetched from the very address that was checked, under its name.
    void namesResolvingIntoTheLocalNetworkAreRefused()
    {
        FakeService service;
        service.on("GET", u"/img/a.png"_qs, FakeResponse::raw(pngOf(10, 10), "image/png"));
        HostResolver::setHostsOverride({{u"pictures.test"_qs, {QHostAddress(u"127.0.0.1"_qs)}},
                                        {u"mixed.test"_qs, {QHostAddress(u"93.184.216.34"_qs), QHostAddress(u"10.0.0.7"_qs)}}});
        const auto restore = qScopeGuard([] { HostResolver::setHostsOverride({}); });
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        const QString port = QString::number(service.port());
        const QString picture = u"http://%1:%2/api/img/a.png"_qs;

        serviceAt(u"https://api.example.test/api"_qs);
        for (const QString& host : {u"pictures.test"_qs, u"Mixed.Test."_qs})
            QCOMPARE(load(*loader, QUrl(picture.arg(host, port))).error, u"不支持的图片地址"_qs);
        QCOMPARE(service.requests().size(), 0);

        serviceAt(service.baseUrl());
        service.on("GET", u"/img/jump.png"_qs,
                   FakeResponse::empty(302).withHeader("Location", picture.arg(u"pictures.test"_qs, port).toLatin1()));
        QCOMPARE(load(*loader, QUrl(service.baseUrl() + u"/img/jump.png"_qs)).error, u"不支持的图片地址"_qs);
        QCOMPARE(service.requestsTo(u"/img/a.png"_qs).size(), 0);

        serviceAt(u"http://pictures.test:%1/api"_qs.arg(port));
        const Outcome own = load(*loader, QUrl(picture.arg(u"pictures.test"_qs, port)));
        QVERIFY2(own.error.isEmpty(), qPrintable(own.error));
        QCOMPARE(own.image.size(), QSize(10, 10));
        QCOMPARE(service.lastRequest().header("host"), (u"pictures.test:"_qs + port).toLatin1());
    }

    // The disk cache holds the downloaded bytes (a JPEG stays a JPEG) and stays within
    // its size, counted in memory, by dropping the oldest files.
    void diskCacheKeepsTheDownloadedBytesWithinItsSize()
    {
        FakeService service;
        QList<QByteArray> bodies;
        for (int i = 0; i < 6; ++i) {
            QImage image(120, 80, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i * 50, 200, 200));
            QByteArray jpeg;
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(image.save(&buffer, "JPEG"));
            bodies.append(jpeg);
            service.on("GET", u"/img/%1.jpg"_qs.arg(i), FakeResponse::raw(jpeg, "image/jpeg"));
        }
        const qint64 largest = std::max_element(bodies.cbegin(), bodies.cend(), [](const QByteArray& a, const QByteArray& b) {
                                   return a.size() < b.size();
                               })->size();
        QTemporaryDir dir;
        ImageLoaderLimits limits;
        limits.maxDiskCacheBytes = 3 * largest;
        auto loader = newLoader(dir.path(), limits);
        const auto onDisk = [&] {
            qint64 total = 0;
            for (const QFileInfo& info : QDir(dir.path()).entryInfoList(QDir::Files))
                total += info.size();
            return total;
        };
        for (int i = 0; i < 6; ++i) {
            const QUrl url(service.baseUrl() + u"/img/%1.jpg"_qs.arg(i));
            QVERIFY(!load(*loader, url).image.isNull());
            QTRY_VERIFY(QFile::exists(loader->cacheFilePath(url, 800)));
            QFile file(loader->cacheFilePath(url, 800));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), bodies[i]);
            QCOMPARE(loader->diskCacheBytes(), onDisk());
            QVERIFY(onDisk() <= limits.maxDiskCacheBytes);
        }
        QVERIFY(!QFile::exists(loader->cacheFilePath(QUrl(service.baseUrl() + u"/img/0.jpg"_qs), 800)));
    }

    // An SVG picture is refused, from the network or held in memory: its <image> may
    // name a local file, which would be drawn into the picture.
    void svgPicturesAreRefused()
    {
        QTemporaryDir dir;
        const QString local = dir.filePath(u"secret.png"_qs);
        {
            QFile file(local);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(pngOf(40, 40, Qt::green));
        }
        FakeService service;
        serviceAt(service.baseUrl());
        for (const QString& href : {local, QUrl::fromLocalFile(local).toString()}) {
            service.on("GET", u"/img/local.svg"_qs, FakeResponse::raw(svgNaming(href), "image/svg+xml"));
            auto loader = newLoader(dir.filePath(u"cache"_qs));
            const Outcome outcome = load(*loader, QUrl(service.baseUrl() + u"/img/local.svg"_qs));
            QVERIFY2(outcome.image.isNull(), qPrintable(href));
            QCOMPARE(outcome.error, u"无法解码图片"_qs);
            QImage decoded(1, 1, QImage::Format_RGB32);
            bool done = false;
            const ImageRequest request = loader->decode(svgNaming(href), 0, [&](const QImage& image, const QString&) {
                decoded = image;
                done = true;
            });
            QTRY_VERIFY(done);
            QVERIFY(decoded.isNull());
        }
        // A picture that is no SVG still decodes.
        QCOMPARE(decodeImageBytes(pngOf(12, 8), 0).size(), QSize(12, 8));
    }

    // An SVG naming a FIFO never blocks its decode.
    void svgNamingAFifoDoesNotBlock()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(u"pipe"_qs);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QByteArray svg = svgNaming(fifo);
        auto decoded = std::async(std::launch::async, [svg] { return decodeImageBytes(svg, 0); });
        if (decoded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let the blocked reader go before failing.
            QFile writer(fifo);
            QVERIFY(writer.open(QIODevice::WriteOnly));
            writer.close();
            decoded.wait();
            QFAIL("the decode blocked on the FIFO");
        }
        QVERIFY(decoded.get().isNull());
    }

    // A FIFO and a link to a picture outside in the places of two cached pictures: neither
    // is opened (the FIFO blocks no picture thread, the outside file is never read), both
    // are kept aside as they are, the pictures come from the service and are cached anew
    // as regular files, and the loader then ends at once.
    void oddEntriesInTheCacheAreKeptAsideUnread()
    {
        FakeService service;
        service.on("GET", u"/img/a.png"_qs, FakeResponse::raw(pngOf(64, 32), "image/png"));
        service.on("GET", u"/img/b.png"_qs, FakeResponse::raw(pngOf(48, 48), "image/png"));
        QTemporaryDir dir;
        const QString cache = dir.filePath(u"image_cache"_qs);
        QVERIFY(QDir().mkpath(cache));
        const QString outside = dir.filePath(u"outside.png"_qs);
        const QByteArray outsideBytes = pngOf(10, 10, Qt::blue);
        {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(outsideBytes), outsideBytes.size());
        }
        auto loader = newLoader(cache);
        const QUrl a(service.baseUrl() + u"/img/a.png"_qs);
        const QUrl b(service.baseUrl() + u"/img/b.png"_qs);
        const QString fifo = loader->cacheFilePath(a, 800);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link(outside, loader->cacheFilePath(b, 800)));
        // A picture thread blocked on the FIFO is let go before the test ends.
        const auto unblock = qScopeGuard([fifo] {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        });

        const Outcome first = load(*loader, a);
        QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
        QCOMPARE(first.image.size(), QSize(64, 32));
        const Outcome second = load(*loader, b);
        QVERIFY2(second.error.isEmpty(), qPrintable(second.error));
        QCOMPARE(second.image.size(), QSize(48, 48));
        QCOMPARE(service.requests().size(), 2);

        QStringList kept;
        for (const QFileInfo& info : QDir(cache).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            struct stat entry {};
            QCOMPARE(::lstat(QFile::encodeName(info.filePath()).constData(), &entry), 0);
            if (info.fileName().contains(u".corrupt-"_qs))
                kept << (S_ISFIFO(entry.st_mode) ? u"fifo"_qs : S_ISLNK(entry.st_mode) ? u"link"_qs : u"other"_qs);
            else
                QVERIFY2(S_ISREG(entry.st_mode), qPrintable(info.fileName()));
        }
        kept.sort();
        QCOMPARE(kept, QStringList({u"fifo"_qs, u"link"_qs}));
        QTRY_VERIFY(QFileInfo(fifo).isFile());
        QTRY_VERIFY(QFileInfo(loader->cacheFilePath(b, 800)).isFile() && !QFileInfo(loader->cacheFilePath(b, 800)).isSymLink());
        QFile outsideFile(outside);
        QVERIFY(outsideFile.open(QIODevice::ReadOnly));
        QCOMPARE(outsideFile.readAll(), outsideBytes);

        QElapsedTimer ending;
        ending.start();
        loader.reset();
        QVERIFY2(ending.elapsed() < 5000, qPrintable(QString::number(ending.elapsed())));
    }

    // Redirects are followed up to five times; a sixth is refused.
    void redirectLimitAndOneMore_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("loads");
        QTest::newRow("five") << 5 << true;
        QTest::newRow("six") << 6 << false;
    }
    void redirectLimitAndOneMore()
    {
        QFETCH(int, hops);
        QFETCH(bool, loads);
        FakeService service;
        serviceAt(service.baseUrl());
        for (int hop = hops; hop > 0; --hop)
            service.on("GET", u"/img/hop%1.png"_qs.arg(hop),
                       FakeResponse::empty(302).withHeader(
                           "Location", (service.baseUrl() + u"/img/hop%1.png"_qs.arg(hop - 1)).toLatin1()));
        service.on("GET", u"/img/hop0.png"_qs, FakeResponse::raw(pngOf(10, 10), "image/png"));
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        const Outcome outcome = load(*loader, QUrl(service.baseUrl() + u"/img/hop%1.png"_qs.arg(hops)));
        QCOMPARE(!outcome.image.isNull(), loads);
        QCOMPARE(outcome.error.isEmpty(), loads);
        QCOMPARE(service.requestsTo(u"/img/hop0.png"_qs).size(), loads ? 1 : 0);
    }

    // A download pinned to the address its name resolved to still checks TLS against
    // the name; an https picture that redirects to http is refused.
    // The box a picture is decoded for is part of its key: the same picture under another
    // height limit is decoded for that box, in memory and on disk.
    void theCacheKeyHoldsTheHeightLimit()
    {
        FakeService service;
        service.on("GET", u"/img/tall.png"_qs, FakeResponse::raw(pngOf(100, 400), "image/png"));
        QTemporaryDir dir;
        auto loader = newLoader(dir.path());
        const QUrl url(service.baseUrl() + u"/img/tall.png"_qs);
        QCOMPARE_NE(loader->cacheFilePath(url, QSize(64, 0)), loader->cacheFilePath(url, QSize(64, 128)));
        const auto loadIn = [&](QSize box) {
            QImage got;
            bool done = false;
            const ImageRequest request = loader->request(url, box, [&](const QImage& image, const QString&) {
                got = image;
                done = true;
            });
            [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 10000); }();
            return got.size();
        };
        QCOMPARE(loadIn(QSize(64, 0)), QSize(64, 256));
        QCOMPARE(loadIn(QSize(64, 128)), QSize(32, 128));
        QCOMPARE(loadIn(QSize(64, 0)), QSize(64, 256));
    }

    // A photo turned by its EXIF orientation is boxed by the sides it is shown with, and
    // reports those as its own size.
    void aTurnedPhotoIsBoxedByItsShownSides()
    {
        QImage wide(200, 100, QImage::Format_RGB32);
        wide.fill(Qt::darkBlue);
        QByteArray jpeg;
        {
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(wide.save(&buffer, "JPEG"));
        }
        // An APP1 segment after the start marker: EXIF, big-endian, one entry, orientation 6
        // (turned a quarter clockwise to show).
        const QByteArray exif = QByteArray::fromHex("FFE10022457869660000" "4D4D002A00000008"
                                                    "0001" "011200030000000100060000" "00000000");
        jpeg.insert(2, exif);
        const QImage shown = decodeImageBytes(jpeg, QSize(0, 0));
        QCOMPARE(shown.size(), QSize(100, 200));
        QCOMPARE(sourceSizeOf(shown), QSize(100, 200));
        // Boxed 50 wide by its shown width, not by its stored one.
        const QImage boxed = decodeImageBytes(jpeg, QSize(50, 0));
        QCOMPARE(boxed.size(), QSize(50, 100));
        QCOMPARE(sourceSizeOf(boxed), QSize(100, 200));
    }

    // Quitting while pictures are downloaded, decoded and stored: a loader that goes
    // stops its queued work and waits for the running one, so its cache folder gets no
    // write afterwards; the application ends cleanly with decodes still queued.
    void quitsWithDecodesAndCacheWritesQueued()
    {
        QTemporaryDir dir;
        const QString cacheDir = dir.filePath(u"cache"_qs);
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QString::fromLatin1(kQuitMode), cacheDir});
        child.start();
        const auto ends = qScopeGuard([&child] {
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished(5000);
            }
        });
        QByteArray out;
        QDeadlineTimer deadline(60000);
        while (!out.contains("stopped\n") && !deadline.hasExpired() && child.state() != QProcess::NotRunning) {
            child.waitForReadyRead(50);
            out += child.readAllStandardOutput();
        }
        QVERIFY2(out.contains("stopped\n"), child.readAllStandardError().right(4000).constData());
        const auto listing = [&cacheDir] {
            QStringList files;
            for (const QFileInfo& info : QDir(cacheDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
                files << info.fileName() + u' ' + QString::number(info.size());
            return files;
        };
        const QStringList atStop = listing();
        QVERIFY(child.waitForFinished(60000));
        const QByteArray errors = child.readAllStandardError();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, errors.right(4000).constData());
        QVERIFY2(!errors.contains("Sanitizer") && !errors.contains("runtime error"), errors.right(4000).constData());
        QCOMPARE(listing(), atStop);
    }

    void pinnedTlsChecksTheNameAndRedirectsNeverDowngrade()
    {
        const TrustTestCertificate trust;
        HostResolver::setHostsOverride({{u"pictures.test"_qs, {QHostAddress(u"127.0.0.1"_qs)}},
                                        {u"other.test"_qs, {QHostAddress(u"127.0.0.1"_qs)}}});
        const auto restore = qScopeGuard([] { HostResolver::setHostsOverride({}); });
        const QByteArray png = pngOf(10, 10);
        TlsPictureServer pictures("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: "
                                  + QByteArray::number(png.size()) + "\r\nConnection: close\r\n\r\n" + png);
        QVERIFY(pictures.port() > 0);
        QTemporaryDir dir;
        const QString port = QString::number(pictures.port());

        serviceAt(u"https://pictures.test:%1/api"_qs.arg(port));
        auto loader = newLoader(dir.filePath(u"a"_qs));
        const Outcome named = load(*loader, QUrl(u"https://pictures.test:%1/a.png"_qs.arg(port)));
        QVERIFY2(named.error.isEmpty(), qPrintable(named.error));
        QCOMPARE(named.image.size(), QSize(10, 10));
        QCOMPARE(pictures.requests, 1);

        // The same server under a name its certificate does not hold.
        serviceAt(u"https://other.test:%1/api"_qs.arg(port));
        loader = newLoader(dir.filePath(u"b"_qs));
        const Outcome other = load(*loader, QUrl(u"https://other.test:%1/a.png"_qs.arg(port)));
        QVERIFY(other.image.isNull());
        QVERIFY(!other.error.isEmpty());
        QCOMPARE(pictures.requests, 1);

        // https to http: refused before the plain address is asked.
        FakeService plain;
        plain.on("GET", u"/img/a.png"_qs, FakeResponse::raw(png, "image/png"));
        const QByteArray downgrade = "http://pictures.test:" + QByteArray::number(plain.port()) + "/api/img/a.png";
        TlsPictureServer jump("HTTP/1.1 302 Found\r\nLocation: " + downgrade
                              + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        serviceAt(u"https://pictures.test:%1/api"_qs.arg(jump.port()));
        loader = newLoader(dir.filePath(u"c"_qs));
        const Outcome jumped = load(*loader, QUrl(u"https://pictures.test:%1/jump.png"_qs.arg(jump.port())));
        QCOMPARE(jump.requests, 1);
        QCOMPARE(jumped.error, u"不支持的图片地址"_qs);
        QVERIFY(jumped.image.isNull());
        QCOMPARE(plain.requests().size(), 0);
        // The plain address itself loads: only the downgrade was refused.
        serviceAt(u"http://pictures.test:%1/api"_qs.arg(plain.port()));
        QCOMPARE(load(*loader, QUrl(QString::fromLatin1(downgrade))).image.size(), QSize(10, 10));
    }
};

int main(int argc, char** argv)
{
    if (argc > 2 && qstrcmp(argv[1], kQuitMode) == 0)
        return runQuitWithWorkQueued(argc, argv);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestImageLoader test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_image_loader.moc"
