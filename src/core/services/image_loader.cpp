#include "services/image_loader.h"

#include "services/store_files.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

int costKiB(const QImage& image)
{
    return std::max(1, int(image.sizeInBytes() / 1024));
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

ImageLoader::ImageLoader(QString cacheDir, ImageLoaderLimits limits, QObject* parent)
    : QObject(parent)
    , cacheDir_(cacheDir.isEmpty() ? store::joinPath(store::storageDirectoryPath(), QStringLiteral("image_cache"))
                                   : std::move(cacheDir))
    , limits_(limits)
    , network_(new QNetworkAccessManager(this))
{
    memory_.setMaxCost(std::max(1, limits_.memoryCacheKiB));
    // Never downgrade from https to http on a redirect, and never leave the web.
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

ImageLoader::~ImageLoader()
{
    if (ownedLoader == this)
        ownedLoader = nullptr;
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

QString ImageLoader::cacheFilePath(const QUrl& url, int maxWidth) const
{
    const QByteArray key = url.toEncoded() + '|' + QByteArray::number(maxWidth);
    const QString name = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    return store::joinPath(cacheDir_, name + QStringLiteral(".png"));
}

void ImageLoader::load(const QUrl& url, int maxWidth, QObject* receiver, Callback callback)
{
    const auto later = [this](QString key, QImage image, QString error) {
        // Callbacks always run later, so callers never re-enter themselves.
        QTimer::singleShot(0, this, [this, key, image, error] { deliver(key, image, error); });
    };
    if (!isLoadableUrl(url)) {
        const QString key = QStringLiteral("refused:") + QString::number(quintptr(receiver)) + url.toString();
        waiting_[key].append({QPointer<QObject>(receiver), std::move(callback)});
        later(key, {}, QStringLiteral("不支持的图片地址"));
        return;
    }
    const QString path = cacheFilePath(url, maxWidth);
    const bool alreadyWaiting = waiting_.contains(path);
    waiting_[path].append({QPointer<QObject>(receiver), std::move(callback)});
    if (alreadyWaiting)
        return;

    if (const QImage* cached = memory_.object(path)) {
        later(path, *cached, {});
        return;
    }
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QImage image = decodeImageBytes(file.readAll(), maxWidth, limits_);
        file.close();
        if (!image.isNull()) {
            memory_.insert(path, new QImage(image), costKiB(image));
            later(path, image, {});
            return;
        }
        QFile::remove(path); // unreadable copy: fetch it again
    }
    startDownload(path, url, maxWidth);
}

void ImageLoader::startDownload(const QString& key, const QUrl& url, int maxWidth)
{
    // A bare request: no session header or cookie of the service is ever added here.
    QNetworkRequest request(url);
    request.setTransferTimeout(int(limits_.timeout.count()));
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setMaximumRedirectsAllowed(5);
    QNetworkReply* reply = network_->get(request);

    struct Progress {
        QByteArray body;
        bool tooLarge = false;
    };
    auto state = std::make_shared<Progress>();
    const qint64 maxBytes = limits_.maxDownloadBytes;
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
    connect(reply, &QNetworkReply::finished, this, [this, reply, state, key, maxWidth] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (state->tooLarge) {
            deliver(key, {}, QStringLiteral("图片过大"));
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
        const QImage image = decodeImageBytes(state->body, maxWidth, limits_);
        if (image.isNull()) {
            deliver(key, {}, QStringLiteral("无法解码图片"));
            return;
        }
        storeOnDisk(key, image);
        memory_.insert(key, new QImage(image), costKiB(image));
        deliver(key, image, {});
    });
}

void ImageLoader::deliver(const QString& key, const QImage& image, const QString& error)
{
    const QList<Waiter> waiters = waiting_.take(key);
    for (const Waiter& waiter : waiters) {
        if (!waiter.receiver || !waiter.callback)
            continue;
        try {
            waiter.callback(image, error);
        } catch (...) {
            // A failing receiver must not break the others or the event loop.
        }
    }
}

void ImageLoader::storeOnDisk(const QString& path, const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return;
    if (!store::ensurePrivateDirectory(cacheDir_).isEmpty())
        return;
    // The disk cache is only an optimisation: a failed write just means a new download.
    if (store::writeFileAtomically(path, bytes).isEmpty())
        pruneDiskCache();
}

void ImageLoader::pruneDiskCache()
{
    QDir dir(cacheDir_);
    QFileInfoList files = dir.entryInfoList({QStringLiteral("*.png")}, QDir::Files, QDir::Time); // newest written first
    qint64 total = 0;
    for (const QFileInfo& info : files) {
        total += info.size();
        if (total > limits_.maxDiskCacheBytes)
            QFile::remove(info.absoluteFilePath());
    }
}

} // namespace korvel
