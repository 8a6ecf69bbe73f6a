#include "services/image_loader.h"

#include "services/api_client.h"
#include "services/store_files.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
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
#include <QTimer>

#include <algorithm>
#include <memory>

namespace korvel {

namespace {

QPointer<ImageLoader> sharedLoader;
ImageLoader* ownedLoader = nullptr;

// Encodes the picture as PNG and replaces its cache file, then drops the oldest files
// beyond the cache's size. The disk cache is only an optimisation: a failed write just
// means a new download next time. Blocking: runs on the file-work pool.
void storeOnDisk(const QString& cacheDir, const QString& path, const QImage& image, qint64 maxBytes)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return;
    if (!store::ensurePrivateDirectory(cacheDir).isEmpty())
        return;
    if (!store::writeFileAtomically(path, bytes).isEmpty())
        return;
    const QFileInfoList files =
        QDir(cacheDir).entryInfoList({QStringLiteral("*.png")}, QDir::Files, QDir::Time); // newest first
    qint64 total = 0;
    for (const QFileInfo& info : files) {
        total += info.size();
        if (total > maxBytes)
            QFile::remove(info.absoluteFilePath());
    }
}

// Runs `work` on the file-work pool and hands its result to `done` on `context`'s
// thread; nothing is handed over once `context` is gone.
template <typename Work, typename Done>
void onWorker(QObject* context, Work work, Done done)
{
    using Result = std::invoke_result_t<Work>;
    auto* watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, context, [watcher, done = std::move(done)]() mutable {
        watcher->deleteLater();
        done(watcher->future().result());
    });
    watcher->setFuture(store::runFileWork(std::move(work)));
}

bool isLocalIPv4(quint32 address)
{
    const auto in = [address](quint32 network, int bits) {
        return (address >> (32 - bits)) == (network >> (32 - bits));
    };
    return in(0x00000000, 8)       // 0.0.0.0/8: "this host"
        || in(0x7F000000, 8)       // 127.0.0.0/8 loopback
        || in(0x0A000000, 8)       // 10.0.0.0/8
        || in(0xAC100000, 12)      // 172.16.0.0/12
        || in(0xC0A80000, 16)      // 192.168.0.0/16
        || in(0xA9FE0000, 16);     // 169.254.0.0/16 link-local
}

} // namespace

QImage decodeImageBytes(const QByteArray& bytes, int maxWidth, const ImageLoaderLimits& limits)
{
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // The declared size is checked before any pixel is decoded: a small file can
    // claim a huge picture.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return {};
    if (size.width() > limits.maxSourceSide || size.height() > limits.maxSourceSide
        || qint64(size.width()) * qint64(size.height()) > limits.maxSourcePixels)
        return {};
    if (maxWidth > 0 && size.width() > maxWidth) {
        const int height = std::max(1, int(qRound64(double(size.height()) * maxWidth / size.width())));
        reader.setScaledSize(QSize(maxWidth, height));
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // Some formats ignore the scaled size; the result is never wider than asked.
    if (maxWidth > 0 && image.width() > maxWidth)
        image = image.scaledToWidth(maxWidth, Qt::SmoothTransformation);
    return image;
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
    , decoder_(&decodeImageBytes)
{
    memory_.setMaxCost(std::max<qint64>(1, limits_.memoryCacheBytes));
    // Redirects are checked one by one (see startDownload): never from https to http,
    // never into the local network.
    network_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

ImageLoader::~ImageLoader()
{
    if (ownedLoader == this)
        ownedLoader = nullptr;
    // Waiting requests stay unanswered (their handles find the loader gone); downloads
    // end with the network manager, decodes finish into nothing.
    pending_.clear();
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

bool ImageLoader::isLoadableUrl(const QUrl& url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == u"http" || scheme == u"https";
}

bool ImageLoader::isLocalNetworkHost(const QString& rawHost)
{
    QString host = rawHost.toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    if (host == u"localhost" || host.endsWith(u".localhost"))
        return true;
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    QHostAddress address;
    if (!address.setAddress(host))
        return false; // a name: public as far as the loader knows
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped); // also the IPv4-mapped IPv6 form
    if (mapped)
        return isLocalIPv4(v4);
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    if (address == QHostAddress(QHostAddress::LocalHostIPv6) || address == QHostAddress(QHostAddress::AnyIPv6))
        return true;
    return (v6[0] & 0xFE) == 0xFC                        // fc00::/7 unique local
        || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);   // fe80::/10 link-local
}

bool ImageLoader::mayFetch(const QUrl& url)
{
    if (!isLoadableUrl(url))
        return false;
    if (!isLocalNetworkHost(url.host()))
        return true;
    // A service on the local network (the sample service, a test) may serve its own
    // pictures, from its own host only.
    const auto normalized = [](QString host) {
        host = host.toLower();
        if (host.endsWith(u'.'))
            host.chop(1);
        return host;
    };
    const QString serviceHost = normalized(QUrl(ApiClient::activeBaseUrl()).host());
    return !serviceHost.isEmpty() && normalized(url.host()) == serviceHost;
}

QString ImageLoader::cacheFilePath(const QUrl& url, int maxWidth) const
{
    const QByteArray key = url.toEncoded() + '|' + QByteArray::number(maxWidth);
    const QString name = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    return store::joinPath(cacheDir_, name + QStringLiteral(".png"));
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
    auto ticket = std::make_shared<ImageRequest::Ticket>();
    ticket->callback = std::move(callback);
    ticket->loader = this;
    ImageRequest handle(ticket);
    if (!mayFetch(url)) {
        answerLater(ticket, {}, QStringLiteral("不支持的图片地址"));
        return handle;
    }
    const QString key = cacheFilePath(url, maxWidth);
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
    readFromDisk(key, entry.serial, url, maxWidth);
    return handle;
}

ImageRequest ImageLoader::decode(QByteArray bytes, int maxWidth, Callback callback)
{
    auto ticket = std::make_shared<ImageRequest::Ticket>();
    ticket->callback = std::move(callback);
    ticket->loader = this;
    const ImageLoaderLimits limits = limits_;
    onWorker(
        this,
        [bytes = std::move(bytes), maxWidth, limits, decoder = decoder_] { return decoder(bytes, maxWidth, limits); },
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

void ImageLoader::readFromDisk(const QString& key, quint64 serial, const QUrl& url, int maxWidth)
{
    const ImageLoaderLimits limits = limits_;
    onWorker(
        this,
        [path = key, maxWidth, limits, decoder = decoder_] {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return QImage();
            const QByteArray bytes = file.readAll();
            file.close();
            const QImage image = decoder(bytes, maxWidth, limits);
            if (image.isNull())
                QFile::remove(path); // unreadable copy: it is fetched again
            return image;
        },
        [this, key, serial, url, maxWidth](const QImage& image) {
            if (!isCurrent(key, serial))
                return;
            if (image.isNull()) {
                startDownload(key, serial, url, maxWidth);
                return;
            }
            remember(key, image);
            deliver(key, image, {});
        });
}

void ImageLoader::startDownload(const QString& key, quint64 serial, const QUrl& url, int maxWidth)
{
    // A bare request: no session header or cookie of the service is ever added here.
    QNetworkRequest request(url);
    request.setTransferTimeout(int(limits_.timeout.count()));
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    QNetworkReply* reply = network_->get(request);
    pending_[key].reply = reply;

    struct Progress {
        QByteArray body;
        bool tooLarge = false;
        bool refusedRedirect = false;
    };
    auto state = std::make_shared<Progress>();
    const qint64 maxBytes = limits_.maxDownloadBytes;
    connect(reply, &QNetworkReply::redirected, reply, [reply, state](const QUrl& target) {
        const bool downgrade = reply->url().scheme().toLower() == u"https" && target.scheme().toLower() != u"https";
        if (downgrade || !mayFetch(target)) {
            state->refusedRedirect = true;
            reply->abort();
            return;
        }
        emit reply->redirectAllowed();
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
    connect(reply, &QNetworkReply::finished, this, [this, reply, state, key, serial, maxWidth] {
        reply->deleteLater();
        if (!isCurrent(key, serial))
            return; // withdrawn: nobody waits
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (state->tooLarge) {
            deliver(key, {}, QStringLiteral("图片过大"));
            return;
        }
        if (state->refusedRedirect) {
            deliver(key, {}, QStringLiteral("不支持的图片地址"));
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
        pending_[key].reply = nullptr;
        decodeDownload(key, serial, std::move(state->body), maxWidth);
    });
}

void ImageLoader::decodeDownload(const QString& key, quint64 serial, QByteArray body, int maxWidth)
{
    const ImageLoaderLimits limits = limits_;
    onWorker(
        this,
        [body = std::move(body), maxWidth, limits, decoder = decoder_, dir = cacheDir_, path = key] {
            const QImage image = decoder(body, maxWidth, limits);
            if (!image.isNull())
                storeOnDisk(dir, path, image, limits.maxDiskCacheBytes);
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
