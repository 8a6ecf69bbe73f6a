#pragma once

#include <QByteArray>
#include <QCache>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "services/host_resolver.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class QThreadPool;

class QNetworkAccessManager;
class QNetworkReply;

namespace korvel {


// Limits of the image loader. Tests shrink them.
struct ImageLoaderLimits {
    qint64 maxDownloadBytes = 16 * 1024 * 1024;  // a larger answer is refused
    qint64 maxSourcePixels = 40'000'000;         // larger pictures are never decoded
    int maxSourceSide = 16'384;                  // nor pictures wider or taller than this
    std::chrono::milliseconds timeout{30'000};   // a stalled download fails
    std::chrono::milliseconds deadline{30'000};  // and so does one that takes longer in all
    qint64 maxDiskCacheBytes = 256 * 1024 * 1024; // oldest files are dropped beyond this
    qint64 memoryCacheBytes = 64 * 1024 * 1024;   // pixel bytes of the decoded pictures kept in memory
};

// Decodes the first frame of a raster picture held in memory, scaled down (never up)
// to at most `maxWidth` pixels wide when maxWidth > 0. SVG is refused (it may name
// local files), and so are pictures larger than the limits, before they are decoded.
// A null image when the bytes are no usable picture. Safe to call on any thread.
QImage decodeImageBytes(const QByteArray& bytes, int maxWidth, const ImageLoaderLimits& limits = {});
// The same within a box: scaled down (never up), keeping the aspect ratio, to at most
// maxSize's width and height (a side of 0 does not limit). The picture is decoded at that
// size, never in full first. The result's text `sourceSizeKey` holds the picture's own
// size ("<width>x<height>"), so a caller can lay it out as the picture is.
QImage decodeImageBytes(const QByteArray& bytes, QSize maxSize, const ImageLoaderLimits& limits = {});
inline constexpr char sourceSizeKey[] = "korvel.sourceSize";
// The picture's own size recorded by decodeImageBytes, else the image's size.
QSize sourceSizeOf(const QImage& image);

class ImageLoader;

// One wanted picture, returned by ImageLoader::request. Its callback runs at most once,
// on the loader's thread and never inside request(), unless the handle is dropped
// first: destroying the handle, assigning another to it, or cancel() withdraws the
// request, and the callback (with everything it captured) is released at once. When
// no request wants a picture any more, its download is aborted and a decode still
// running for it is ignored. Move-only; an empty handle wants nothing.
class ImageRequest {
public:
    ImageRequest() = default;
    ImageRequest(ImageRequest&& other) noexcept = default;
    ImageRequest& operator=(ImageRequest&& other) noexcept;
    ImageRequest(const ImageRequest&) = delete;
    ImageRequest& operator=(const ImageRequest&) = delete;
    ~ImageRequest();

    // Withdraws the request; its callback never runs. Nothing when already answered.
    void cancel();
    // True while the callback is still to come.
    bool isPending() const;

    struct Ticket;

private:
    friend class ImageLoader;
    explicit ImageRequest(std::shared_ptr<Ticket> ticket) : ticket_(std::move(ticket)) {}
    std::shared_ptr<Ticket> ticket_;
};

// Loads network pictures through a disk cache and a memory cache. One shared instance
// serves the whole application. It has a network manager of its own, so the service's
// session (auth headers, cookies) never travels with a picture request; only http and
// https addresses with a host are fetched, and hosts of the local network (loopback,
// private and link-local addresses, whether written as IP literals or reached through
// a name that resolves to one, and "localhost") only when the service itself is on
// that host; redirects are held to the same rules. A name is looked up before the
// download, which then connects to the checked address. Reading cached files,
// decoding, and writing the disk cache run on the file-work pool, never on the UI
// thread. The disk copy of a picture is the bytes as downloaded, once they decoded.
class ImageLoader : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const QImage& image, const QString& error)>;
    // Turns encoded bytes into a picture within `maxSize` (a side of 0: no limit). Runs on
    // a worker thread; decodeImageBytes by default.
    using Decoder = std::function<QImage(const QByteArray& bytes, QSize maxSize, const ImageLoaderLimits& limits)>;

    // `cacheDir` empty: "<application data folder>/image_cache".
    explicit ImageLoader(QString cacheDir = {}, ImageLoaderLimits limits = {}, QObject* parent = nullptr);
    ~ImageLoader() override;

    // The application's loader, created on first use.
    static ImageLoader* shared();
    // Replaces the application's loader (tests and previews); not owned.
    static void setShared(ImageLoader* loader);
    // The threads that read, decode and store pictures: one fewer than the processors
    // (at least one), so that decoding a screenful of covers never takes the processor
    // the UI thread needs to keep scrolling. Stopped by endWork().
    static QThreadPool& workPool();
    // The ordered end of the picture work, for the client's end while the application and
    // the store are still there: no work is taken from then on (its callers get no
    // answer), the queued reads, decodes and cache writes are dropped and the running ones
    // waited for. True when they ended in time.
    static bool endWork();

    // Asks for the picture at `url`, decoded at most `maxWidth` wide (0: full size). The
    // callback gets the image, or a null image and an error text. Keep the handle for as
    // long as the picture is wanted.
    [[nodiscard]] ImageRequest request(const QUrl& url, int maxWidth, Callback callback);
    // The same within a box (a side of 0 does not limit): pictures are decoded no larger
    // than they are shown.
    [[nodiscard]] ImageRequest request(const QUrl& url, QSize maxSize, Callback callback);

    // The same for callers tied to an object: the request lives until it is answered or
    // `receiver` is destroyed, and the callback never runs once `receiver` is gone.
    void load(const QUrl& url, int maxWidth, QObject* receiver, Callback callback);

    // Decodes pictures held in memory (base64 pictures, pasted images) on a worker, at
    // most `maxWidth` wide (0: full size). The callback gets the image, or a null image
    // and an error text when the bytes are no usable picture.
    [[nodiscard]] ImageRequest decode(QByteArray bytes, int maxWidth, Callback callback);

    // Only http and https (any case) with a host are fetched.
    static bool isLoadableUrl(const QUrl& url);
    // The host is an IP literal of loopback ("this host" 0.0.0.0/8 and :: included),
    // private or link-local addresses (IPv4-mapped IPv6 forms too), or "localhost" or a
    // name below it. Other names are decided on their addresses when they are fetched.
    static bool isLocalNetworkHost(const QString& host);
    // The very host of the service (ApiClient::activeBaseUrl).
    static bool isServiceHost(const QString& host);
    // Whether `url` passes the checks made before any look-up: loadable, and not a
    // local-network host unless it is the service's own.
    static bool mayFetch(const QUrl& url);

    // The resolver that decides names (HostResolver::shared() by default); not owned.
    void setResolver(HostResolver* resolver) { resolver_ = resolver; }

    // What the disk cache holds, kept in memory between stores.
    struct DiskUsage {
        std::mutex mutex;
        bool known = false;
        qint64 bytes = 0;
    };
    // Bytes in the disk cache as last counted; -1 before the first store.
    qint64 diskCacheBytes() const
    {
        std::lock_guard lock(diskUsage_->mutex);
        return diskUsage_->known ? diskUsage_->bytes : -1;
    }

    // Replaces the decoder (tests watch where and how decoding runs).
    void setDecoder(Decoder decoder) { decoder_ = std::move(decoder); }

    QString cacheDir() const { return cacheDir_; }
    const ImageLoaderLimits& limits() const { return limits_; }
    // The network manager used for pictures (tests point its proxy away).
    QNetworkAccessManager* network() const { return network_; }
    // The file a picture of that address and width is cached in.
    QString cacheFilePath(const QUrl& url, int maxWidth) const;
    QString cacheFilePath(const QUrl& url, QSize maxSize) const;
    // Pixel bytes of the pictures held in memory (never above limits().memoryCacheBytes).
    qint64 memoryCacheBytes() const { return memory_.totalCost(); }
    // Pictures that some request still waits for.
    int pendingCount() const { return int(pending_.size()); }

private:
    using TicketPtr = std::shared_ptr<ImageRequest::Ticket>;
    // The loader's work on the pool: a loader that goes drops what is still queued and
    // waits for what runs, so nothing is decoded for it or stored in its cache afterwards.
    struct Jobs;
    struct Pending {
        quint64 serial = 0;
        QList<TicketPtr> waiters;
        QPointer<QNetworkReply> reply;
        QDeadlineTimer deadline;
    };
    friend class ImageRequest;

    void withdraw(const QString& key, const TicketPtr& ticket);
    void answerLater(const TicketPtr& ticket, const QImage& image, const QString& error);
    static void answer(const TicketPtr& ticket, const QImage& image, const QString& error);
    bool isCurrent(const QString& key, quint64 serial) const;
    void deliver(const QString& key, const QImage& image, const QString& error);
    void remember(const QString& key, const QImage& image);
    void readFromDisk(const QString& key, quint64 serial, const QUrl& url, QSize maxSize);
    void startDownload(const QString& key, quint64 serial, const QUrl& url, QSize maxSize);
    void fetch(const QString& key, quint64 serial, const QUrl& url, QSize maxSize, int redirects);
    void download(const QString& key, quint64 serial, const QUrl& url, const QHostAddress& pinned, QSize maxSize,
                  int redirects);
    void decodeDownload(const QString& key, quint64 serial, QByteArray body, QSize maxSize);

    QString cacheDir_;
    ImageLoaderLimits limits_;
    QNetworkAccessManager* network_;
    Decoder decoder_;
    QPointer<HostResolver> resolver_;
    std::shared_ptr<DiskUsage> diskUsage_;
    std::shared_ptr<Jobs> jobs_;
    QCache<QString, QImage> memory_;
    QHash<QString, Pending> pending_; // one download or decode per key, any number of waiters
    quint64 nextSerial_ = 0;
};

} // namespace korvel
