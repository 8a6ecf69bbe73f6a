#pragma once

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace korvel {

// Limits of the image loader. Tests shrink them.
struct ImageLoaderLimits {
    qint64 maxDownloadBytes = 16 * 1024 * 1024;  // a larger answer is refused
    qint64 maxSourcePixels = 40'000'000;         // larger pictures are never decoded
    int maxSourceSide = 16'384;                  // nor pictures wider or taller than this
    std::chrono::milliseconds timeout{30'000};   // a stalled download fails
    qint64 maxDiskCacheBytes = 256 * 1024 * 1024; // oldest files are dropped beyond this
    int memoryCacheKiB = 64 * 1024;               // decoded pictures kept in memory
};

// Decodes the first frame of a picture held in memory, scaled down (never up) to at
// most `maxWidth` pixels wide when maxWidth > 0. Pictures larger than the limits are
// refused before they are decoded. A null image when the bytes are no usable picture.
QImage decodeImageBytes(const QByteArray& bytes, int maxWidth, const ImageLoaderLimits& limits = {});

// Loads network pictures through a disk cache. One shared instance serves the whole
// application. It has a network manager of its own, so the service's session (auth
// headers, cookies) never travels with a picture request; only http and https
// addresses are fetched. The disk copy of a picture is stored scaled down to the
// decode width the caller asks for.
class ImageLoader : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QImage& image, const QString& error)>;

    // `cacheDir` empty: "<application data folder>/image_cache".
    explicit ImageLoader(QString cacheDir = {}, ImageLoaderLimits limits = {}, QObject* parent = nullptr);
    ~ImageLoader() override;

    // The application's loader, created on first use.
    static ImageLoader* shared();
    // Replaces the application's loader (tests and previews); not owned.
    static void setShared(ImageLoader* loader);

    // Loads the picture at `url`, at most `maxWidth` wide. The callback runs once, later
    // on the event loop, with the image or an error text; never when `receiver` is gone.
    void load(const QUrl& url, int maxWidth, QObject* receiver, Callback callback);

    // Only http and https (any case) with a host are fetched.
    static bool isLoadableUrl(const QUrl& url);
    QString cacheDir() const { return cacheDir_; }
    const ImageLoaderLimits& limits() const { return limits_; }
    // The network manager used for pictures (tests point its proxy away).
    QNetworkAccessManager* network() const { return network_; }
    // The file a picture of that address and width is cached in.
    QString cacheFilePath(const QUrl& url, int maxWidth) const;

private:
    struct Waiter {
        QPointer<QObject> receiver;
        Callback callback;
    };
    void deliver(const QString& key, const QImage& image, const QString& error);
    void startDownload(const QString& key, const QUrl& url, int maxWidth);
    void storeOnDisk(const QString& path, const QImage& image);
    void pruneDiskCache();

    QString cacheDir_;
    ImageLoaderLimits limits_;
    QNetworkAccessManager* network_;
    QCache<QString, QImage> memory_;
    QHash<QString, QList<Waiter>> waiting_; // one download per key, any number of waiters
};

} // namespace korvel
