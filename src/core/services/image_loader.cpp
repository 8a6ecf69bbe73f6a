#include "services/image_loader.h"

#include "async/worker_pool.h"
#include "services/api_client.h"
#include "services/host_resolver.h"
#include "services/store_files.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace korvel {

struct ImageLoader::Jobs {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool stopped = false;
};

namespace {

QPointer<ImageLoader> sharedLoader;
ImageLoader* ownedLoader = nullptr;

WorkerPool& pictureWorkers()
{
    static WorkerPool pool(std::max(1, QThread::idealThreadCount() - 1), WorkerPool::AtExit::dropQueued);
    return pool;
}

// Set by the client's end: no picture work is taken from then on.
std::atomic<bool> pictureWorkEnded{false};

// Replaces a picture's cache file with the bytes as downloaded (the store's checked write:
// a temporary flushed and renamed into place, never through a link), then drops the oldest
// files when the cache has grown beyond its size. The cache's size is kept in `usage`:
// the folder is listed once, on the first store, and again only to evict. The write and
// the eviction run inside the store's file work, so the store's end waits for them before
// its lock goes, and nothing is written once the store has ended. The disk cache is only
// an optimisation: a failed write just means a new download next time. Blocking: runs on
// the picture pool.
void storeOnDisk(const QString& cacheDir, const QString& path, const QByteArray& bytes, qint64 maxBytes,
                 const std::shared_ptr<ImageLoader::DiskUsage>& usage)
{
    const store::FileWork::Ticket inside = store::FileWork::current().enter();
    if (!inside)
        return;
    if (!store::ensurePrivateDirectory(cacheDir).isEmpty())
        return;
    const auto listing = [&cacheDir] {
        // Only the cache's own regular files count and go; a link is not followed.
        return QDir(cacheDir).entryInfoList({QStringLiteral("*.img")}, QDir::Files | QDir::NoSymLinks,
                                            QDir::Time); // newest first
    };
    {
        std::lock_guard lock(usage->mutex);
        if (!usage->known) {
            // Copies of an older layout are re-encoded pictures: they just go.
            for (const QFileInfo& info :
                 QDir(cacheDir).entryInfoList({QStringLiteral("*.png")}, QDir::Files | QDir::NoSymLinks))
                store::removeFileIfExists(info.absoluteFilePath());
            usage->bytes = 0;
            for (const QFileInfo& info : listing())
                usage->bytes += info.size();
            usage->known = true;
        }
    }
    const QFileInfo before(path);
    const qint64 replaced = before.isFile() && !before.isSymLink() ? before.size() : 0;
    if (!store::writeFileAtomically(path, bytes).isEmpty())
        return;
    std::lock_guard lock(usage->mutex);
    usage->bytes += bytes.size() - replaced;
    if (usage->bytes <= maxBytes)
        return;
    qint64 total = 0;
    for (const QFileInfo& info : listing()) {
        if (total + info.size() > maxBytes && store::removeFileIfExists(info.absoluteFilePath()).isEmpty())
            continue;
        total += info.size();
    }
    usage->bytes = total;
}

// A cached picture's bytes, read as the store reads its files: only a regular file that is
// the cache's alone, never through a link, and a FIFO or device is never opened (nothing
// blocks). A link or special file in a picture's place is kept aside, never read, and the
// picture is fetched again. Nothing when there is no usable copy.
std::optional<QByteArray> readCachedPicture(const QString& path)
{
    store::FileContent content = store::readWholeFile(path);
    if (content.odd) {
        const store::FileWork::Ticket inside = store::FileWork::current().enter();
        const QString aside = inside ? store::moveAside(path) : QString();
        qWarning().noquote() << QStringLiteral("the cached picture %1 is not a regular file; %2")
                                    .arg(QDir::toNativeSeparators(path),
                                         aside.isEmpty() ? QStringLiteral("it could not be moved aside")
                                                         : QStringLiteral("kept as ") + aside);
    }
    return std::move(content.bytes);
}

// Runs `work` on the loader's pool and hands its result to `done` on `context`'s
// thread; nothing is handed over once `context` is gone. Work of a loader that stopped
// (`jobs`) is dropped unrun; a future dropped so (or by the pool's stop) hands nothing.
template <typename Jobs, typename Work, typename Done>
void onWorker(QObject* context, const std::shared_ptr<Jobs>& jobs, Work work, Done done)
{
    using Result = std::invoke_result_t<Work>;
    if (pictureWorkEnded)
        return;
    auto* watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, context, [watcher, done = std::move(done)]() mutable {
        watcher->deleteLater();
        if (watcher->future().resultCount() > 0)
            done(watcher->future().result());
    });
    auto promise = std::make_shared<QPromise<Result>>();
    watcher->setFuture(promise->future());
    promise->start();
    ImageLoader::workPool().start([promise, jobs, work = std::move(work)]() mutable {
        {
            std::lock_guard lock(jobs->mutex);
            if (jobs->stopped)
                return;
            ++jobs->running;
        }
        promise->addResult(work());
        promise->finish();
        std::lock_guard lock(jobs->mutex);
        --jobs->running;
        jobs->idle.notify_all();
    });
}

// A running decode of the largest picture allowed ends well within this.
constexpr auto loaderStopTimeout = std::chrono::seconds(30);

QString normalizedHost(QString host)
{
    host = host.toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    return host;
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int maxRedirects = 5;

// Pictures of more pixels than this are decoded one at a time.
constexpr qint64 largeDecodePixels = 8'000'000;

} // namespace

QImage decodeImageBytes(const QByteArray& bytes, int maxWidth, const ImageLoaderLimits& limits)
{
    return decodeImageBytes(bytes, QSize(std::max(0, maxWidth), 0), limits);
}

QImage decodeImageBytes(const QByteArray& bytes, QSize maxSize, const ImageLoaderLimits& limits)
{
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The format is read from the bytes alone. Vector pictures are refused: an SVG can
    // name other files (an <image> with a local path, a FIFO, /dev/stdin) that its
    // renderer would read and block on, and a picture from outside may read nothing but
    // its own bytes.
    const QByteArray format = QImageReader::imageFormat(&buffer).toLower();
    if (format.isEmpty() || format.startsWith("svg"))
        return {};
    buffer.seek(0);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(true);
    // The declared size is checked before any pixel is decoded: a small file can
    // claim a huge picture.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return {};
    if (size.width() > limits.maxSourceSide || size.height() > limits.maxSourceSide
        || qint64(size.width()) * qint64(size.height()) > limits.maxSourcePixels)
        return {};
    // A turned picture (EXIF orientation) is decoded before it is turned: the box applies
    // to its sides as they are shown.
    const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    const QSize shown = turned ? size.transposed() : size;
    double scale = 1;
    if (maxSize.width() > 0)
        scale = std::min(scale, double(maxSize.width()) / shown.width());
    if (maxSize.height() > 0)
        scale = std::min(scale, double(maxSize.height()) / shown.height());
    QSize target = shown;
    if (scale < 1) {
        target = QSize(std::max(1, int(qRound64(shown.width() * scale))), std::max(1, int(qRound64(shown.height() * scale))));
        reader.setScaledSize(turned ? target.transposed() : target);
    }
    // The limits above decide which pictures are decoded, not the reader's own default.
    reader.setAllocationLimit(int(std::min<qint64>(4096, limits.maxSourcePixels * 4 / (1024 * 1024) + 1)));
    // Formats that cannot decode at a smaller size (PNG) decode in full and are scaled
    // after: large ones take turns, so the workers never hold several full-size copies.
    static std::mutex largeDecode;
    std::unique_lock<std::mutex> turn(largeDecode, std::defer_lock);
    if (qint64(size.width()) * size.height() > largeDecodePixels)
        turn.lock();
    QImage image = reader.read();
    if (turn.owns_lock())
        turn.unlock();
    if (image.isNull())
        return {};
    // Some formats ignore the scaled size; the result is never larger than asked.
    if (image.width() > target.width() || image.height() > target.height())
        image = image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image.setText(QString::fromLatin1(sourceSizeKey), QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height()));
    return image;
}

QSize sourceSizeOf(const QImage& image)
{
    const QString text = image.text(QString::fromLatin1(sourceSizeKey));
    const qsizetype x = text.indexOf(u'x');
    if (x > 0) {
        bool okW = false;
        bool okH = false;
        const int w = text.left(x).toInt(&okW);
        const int h = text.mid(x + 1).toInt(&okH);
        if (okW && okH && w > 0 && h > 0)
            return {w, h};
    }
    return image.size();
}

// ImageRequest

struct ImageRequest::Ticket {
    ImageLoader::Callback callback;
    QPointer<ImageLoader> loader;
    QString key;               // the picture waited for; empty when answered from memory or refused
    bool hasReceiver = false;  // the compatible form: answered only while the receiver lives
    QPointer<QObject> receiver;
    bool done = false;
};

ImageRequest& ImageRequest::operator=(ImageRequest&& other) noexcept
{
    if (this != &other) {
        cancel();
        ticket_ = std::move(other.ticket_);
    }
    return *this;
}

ImageRequest::~ImageRequest()
{
    cancel();
}

void ImageRequest::cancel()
{
    const std::shared_ptr<Ticket> ticket = std::exchange(ticket_, nullptr);
    if (!ticket || ticket->done)
        return;
    ticket->done = true;
    ticket->callback = nullptr; // what the callback holds is released now
    if (ticket->loader && !ticket->key.isEmpty())
        ticket->loader->withdraw(ticket->key, ticket);
}

bool ImageRequest::isPending() const
{
    return ticket_ && !ticket_->done;
}

// ImageLoader

ImageLoader::ImageLoader(QString cacheDir, ImageLoaderLimits limits, QObject* parent)
    : QObject(parent)
    , cacheDir_(cacheDir.isEmpty() ? store::joinPath(store::storageDirectoryPath(), QStringLiteral("image_cache"))
                                   : std::move(cacheDir))
    , limits_(limits)
    , network_(new QNetworkAccessManager(this))
    , decoder_(static_cast<QImage (*)(const QByteArray&, QSize, const ImageLoaderLimits&)>(&decodeImageBytes))
    , resolver_(HostResolver::shared())
    , diskUsage_(std::make_shared<DiskUsage>())
    , jobs_(std::make_shared<Jobs>())
{
    memory_.setMaxCost(std::max<qint64>(1, limits_.memoryCacheBytes));
    // Redirects are followed by hand (see fetch): each target is checked like the first
    // address, never from https to http, never into the local network.
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ImageLoader::~ImageLoader()
{
    if (ownedLoader == this)
        ownedLoader = nullptr;
    // Waiting requests stay unanswered (their handles find the loader gone); downloads
    // end with the network manager. Queued reads, decodes and cache writes are dropped and
    // the running ones waited for: the cache folder may go once the loader has.
    pending_.clear();
    std::unique_lock lock(jobs_->mutex);
    jobs_->stopped = true;
    jobs_->idle.wait_for(lock, loaderStopTimeout, [this] { return jobs_->running == 0; });
}

ImageLoader* ImageLoader::shared()
{
    if (!sharedLoader) {
        ownedLoader = new ImageLoader();
        sharedLoader = ownedLoader;
    }
    return sharedLoader;
}

void ImageLoader::setShared(ImageLoader* loader)
{
    sharedLoader = loader;
}

QThreadPool& ImageLoader::workPool()
{
    return pictureWorkers().get();
}

bool ImageLoader::endWork()
{
    pictureWorkEnded = true;
    return pictureWorkers().stop();
}

bool ImageLoader::isLoadableUrl(const QUrl& url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == u"http" || scheme == u"https";
}

bool ImageLoader::isLocalNetworkHost(const QString& rawHost)
{
    QString host = normalizedHost(rawHost);
    if (host == u"localhost" || host.endsWith(u".localhost"))
        return true;
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    QHostAddress address;
    if (!address.setAddress(host))
        return false; // a name: decided on its addresses when it is fetched
    return isLocalNetworkAddress(address);
}

bool ImageLoader::isServiceHost(const QString& host)
{
    // A service on the local network (the sample service, a test) may serve its own
    // pictures, from its own host only.
    const QString serviceHost = normalizedHost(QUrl(ApiClient::activeBaseUrl()).host());
    return !serviceHost.isEmpty() && normalizedHost(host) == serviceHost;
}

bool ImageLoader::mayFetch(const QUrl& url)
{
    if (!isLoadableUrl(url))
        return false;
    return !isLocalNetworkHost(url.host()) || isServiceHost(url.host());
}

QString ImageLoader::cacheFilePath(const QUrl& url, int maxWidth) const
{
    return cacheFilePath(url, QSize(maxWidth, 0));
}

QString ImageLoader::cacheFilePath(const QUrl& url, QSize maxSize) const
{
    QByteArray key = url.toEncoded() + '|' + QByteArray::number(maxSize.width());
    if (maxSize.height() > 0)
        key += 'x' + QByteArray::number(maxSize.height());
    const QString name = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    return store::joinPath(cacheDir_, name + QStringLiteral(".img"));
}

void ImageLoader::load(const QUrl& url, int maxWidth, QObject* receiver, Callback callback)
{
    ImageRequest handle = request(url, maxWidth, std::move(callback));
    const std::shared_ptr<ImageRequest::Ticket> ticket = std::exchange(handle.ticket_, nullptr);
    ticket->hasReceiver = true;
    ticket->receiver = receiver;
    if (receiver && !ticket->done) {
        // The receiver going withdraws the request, as dropping a handle does.
        const std::weak_ptr<ImageRequest::Ticket> weak = ticket;
        connect(receiver, &QObject::destroyed, this, [weak] {
            if (const auto held = weak.lock())
                ImageRequest(held).cancel();
        });
    }
}

ImageRequest ImageLoader::request(const QUrl& url, int maxWidth, Callback callback)
{
    return request(url, QSize(std::max(0, maxWidth), 0), std::move(callback));
}

ImageRequest ImageLoader::request(const QUrl& url, QSize maxSize, Callback callback)
{
    auto ticket = std::make_shared<ImageRequest::Ticket>();
    ticket->callback = std::move(callback);
    ticket->loader = this;
    ImageRequest handle(ticket);
    if (!mayFetch(url)) {
        answerLater(ticket, {}, QStringLiteral("不支持的图片地址"));
        return handle;
    }
    maxSize = QSize(std::max(0, maxSize.width()), std::max(0, maxSize.height()));
    const QString key = cacheFilePath(url, maxSize);
    if (const QImage* cached = memory_.object(key)) {
        answerLater(ticket, *cached, {});
        return handle;
    }
    ticket->key = key;
    const auto existing = pending_.find(key);
    if (existing != pending_.end()) {
        existing->waiters.append(ticket);
        return handle;
    }
    Pending& entry = pending_[key];
    entry.serial = ++nextSerial_;
    entry.waiters.append(ticket);
    readFromDisk(key, entry.serial, url, maxSize);
    return handle;
}

ImageRequest ImageLoader::decode(QByteArray bytes, int maxWidth, Callback callback)
{
    auto ticket = std::make_shared<ImageRequest::Ticket>();
    ticket->callback = std::move(callback);
    ticket->loader = this;
    const ImageLoaderLimits limits = limits_;
    onWorker(
        this, jobs_,
        [bytes = std::move(bytes), maxWidth, limits, decoder = decoder_] {
            return decoder(bytes, QSize(std::max(0, maxWidth), 0), limits);
        },
        [ticket](const QImage& image) {
            answer(ticket, image, image.isNull() ? QStringLiteral("无法解码图片") : QString());
        });
    return ImageRequest(ticket);
}

void ImageLoader::withdraw(const QString& key, const TicketPtr& ticket)
{
    const auto it = pending_.find(key);
    if (it == pending_.end())
        return;
    it->waiters.removeAll(ticket);
    if (!it->waiters.isEmpty())
        return;
    // Nobody wants the picture any more: stop its download; a decode still running
    // for it finds its entry gone and is ignored.
    const Pending entry = pending_.take(key);
    if (entry.reply)
        entry.reply->abort();
}

void ImageLoader::answerLater(const TicketPtr& ticket, const QImage& image, const QString& error)
{
    // Answers always come later, so callers never re-enter themselves.
    QTimer::singleShot(0, this, [ticket, image, error] { answer(ticket, image, error); });
}

void ImageLoader::answer(const TicketPtr& ticket, const QImage& image, const QString& error)
{
    if (ticket->done)
        return;
    ticket->done = true;
    const Callback callback = std::exchange(ticket->callback, nullptr);
    if (!callback || (ticket->hasReceiver && !ticket->receiver))
        return;
    try {
        callback(image, error);
    } catch (...) {
        // A failing receiver must not break the others or the event loop.
    }
}

bool ImageLoader::isCurrent(const QString& key, quint64 serial) const
{
    const auto it = pending_.constFind(key);
    return it != pending_.cend() && it->serial == serial;
}

void ImageLoader::deliver(const QString& key, const QImage& image, const QString& error)
{
    const Pending entry = pending_.take(key);
    for (const TicketPtr& ticket : entry.waiters)
        answer(ticket, image, error);
}

void ImageLoader::remember(const QString& key, const QImage& image)
{
    // Weighed by pixel bytes; a picture larger than the whole cache is not kept.
    memory_.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes()));
}

void ImageLoader::readFromDisk(const QString& key, quint64 serial, const QUrl& url, QSize maxSize)
{
    const ImageLoaderLimits limits = limits_;
    onWorker(
        this, jobs_,
        [path = key, maxSize, limits, decoder = decoder_] {
            const std::optional<QByteArray> bytes = readCachedPicture(path);
            if (!bytes)
                return QImage();
            const QImage image = decoder(*bytes, maxSize, limits);
            if (image.isNull()) {
                // An unusable copy the cache wrote: it is fetched again.
                if (const store::FileWork::Ticket inside = store::FileWork::current().enter())
                    store::removeFileIfExists(path);
            }
            return image;
        },
        [this, key, serial, url, maxSize](const QImage& image) {
            if (!isCurrent(key, serial))
                return;
            if (image.isNull()) {
                startDownload(key, serial, url, maxSize);
                return;
            }
            remember(key, image);
            deliver(key, image, {});
        });
}

void ImageLoader::startDownload(const QString& key, quint64 serial, const QUrl& url, QSize maxSize)
{
    // One deadline for the whole download, look-ups and redirects included: a server
    // that trickles bytes never goes silent long enough for the transfer timeout.
    pending_[key].deadline = QDeadlineTimer(limits_.deadline);
    fetch(key, serial, url, maxSize, 0);
}

void ImageLoader::fetch(const QString& key, quint64 serial, const QUrl& url, QSize maxSize, int redirects)
{
    QString host = url.host();
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    QHostAddress literal;
    if (literal.setAddress(host)) {
        download(key, serial, url, {}, maxSize, redirects); // already checked by mayFetch
        return;
    }
    // A name is decided on the addresses it resolves to, and the download then goes to
    // the very address that was checked.
    HostResolver* resolver = resolver_ ? resolver_.data() : HostResolver::shared();
    resolver->resolve(host, this, [this, key, serial, url, maxSize, redirects](const QList<QHostAddress>& addresses) {
        if (!isCurrent(key, serial))
            return;
        if (addresses.isEmpty()) {
            deliver(key, {}, QStringLiteral("图片加载失败"));
            return;
        }
        const bool local = std::any_of(addresses.cbegin(), addresses.cend(), &isLocalNetworkAddress);
        if (local && !isServiceHost(url.host())) {
            deliver(key, {}, QStringLiteral("不支持的图片地址"));
            return;
        }
        // IPv4 first: it is the one more likely to be routed.
        const auto v4 = std::find_if(addresses.cbegin(), addresses.cend(), [](const QHostAddress& address) {
            return address.protocol() == QAbstractSocket::IPv4Protocol;
        });
        download(key, serial, url, v4 != addresses.cend() ? *v4 : addresses.first(), maxSize, redirects);
    });
}

void ImageLoader::download(const QString& key, quint64 serial, const QUrl& url, const QHostAddress& pinned,
                           QSize maxSize, int redirects)
{
    const QDeadlineTimer deadline = pending_[key].deadline;
    if (deadline.hasExpired()) {
        deliver(key, {}, QStringLiteral("图片加载超时"));
        return;
    }
    // A bare request: no session header or cookie of the service is ever added here.
    QUrl target = url;
    if (!pinned.isNull())
        target.setHost(pinned.toString());
    QNetworkRequest request(target);
    if (!pinned.isNull()) {
        // The server still sees the name it was asked by, and TLS checks the name too.
        QByteArray authority = QUrl::toAce(url.host());
        if (url.port() != -1)
            authority += ':' + QByteArray::number(url.port());
        request.setRawHeader("Host", authority);
        request.setPeerVerifyName(url.host());
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    }
    request.setTransferTimeout(int(limits_.timeout.count()));
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network_->get(request);
    pending_[key].reply = reply;

    struct Progress {
        QByteArray body;
        bool tooLarge = false;
        bool timedOut = false;
    };
    auto state = std::make_shared<Progress>();
    const qint64 maxBytes = limits_.maxDownloadBytes;
    QTimer::singleShot(std::max<qint64>(0, deadline.remainingTime()), reply, [reply, state] {
        state->timedOut = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, maxBytes] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes) {
            state->tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, state, maxBytes] {
        if (state->tooLarge)
            return;
        state->body += reply->readAll();
        if (state->body.size() > maxBytes) {
            state->tooLarge = true;
            state->body.clear();
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, state, key, serial, url, maxSize, redirects] {
        reply->deleteLater();
        if (!isCurrent(key, serial))
            return; // withdrawn: nobody waits
        pending_[key].reply = nullptr;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (state->timedOut) {
            deliver(key, {}, QStringLiteral("图片加载超时"));
            return;
        }
        if (state->tooLarge) {
            deliver(key, {}, QStringLiteral("图片过大"));
            return;
        }
        if (reply->error() == QNetworkReply::NoError && isRedirect(status)) {
            const QUrl next = url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            const bool downgrade = url.scheme().toLower() == u"https" && next.scheme().toLower() != u"https";
            if (downgrade || !mayFetch(next)) {
                deliver(key, {}, QStringLiteral("不支持的图片地址"));
                return;
            }
            if (redirects >= maxRedirects) {
                deliver(key, {}, QStringLiteral("图片加载失败"));
                return;
            }
            fetch(key, serial, next, maxSize, redirects + 1);
            return;
        }
        if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
            deliver(key, {}, status > 0 ? QStringLiteral("图片加载失败 (%1)").arg(status)
                                        : QStringLiteral("图片加载失败"));
            return;
        }
        state->body += reply->readAll();
        if (state->body.size() > limits_.maxDownloadBytes) {
            deliver(key, {}, QStringLiteral("图片过大"));
            return;
        }
        decodeDownload(key, serial, std::move(state->body), maxSize);
    });
}

void ImageLoader::decodeDownload(const QString& key, quint64 serial, QByteArray body, QSize maxSize)
{
    const ImageLoaderLimits limits = limits_;
    onWorker(
        this, jobs_,
        [body = std::move(body), maxSize, limits, decoder = decoder_, dir = cacheDir_, path = key,
         usage = diskUsage_] {
            // Only bytes that decode as a picture are kept, as they came.
            const QImage image = decoder(body, maxSize, limits);
            if (!image.isNull())
                storeOnDisk(dir, path, body, limits.maxDiskCacheBytes, usage);
            return image;
        },
        [this, key, serial](const QImage& image) {
            if (!image.isNull())
                remember(key, image);
            if (!isCurrent(key, serial))
                return;
            if (image.isNull()) {
                deliver(key, {}, QStringLiteral("无法解码图片"));
                return;
            }
            deliver(key, image, {});
        });
}

} // namespace korvel
