/*
 * Paints pictures from three sources: an image or encoded bytes given directly, a URL fetched
 * through ImageLoader, and base64 text. All three widgets draw through paintImage, which handles
 * fit, alignment and outline. Base64 text goes first to DecodedImageCache; on a miss its bytes are
 * shown through an ImageView while a worker decodes them, and the result is cached under the
 * trimmed text. Request handles are members, so a widget's pending work ends with it.
 */
#include "widgets/images.h"

#include "services/image_loader.h"
#include "utils/text_utils.h"

#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <algorithm>

namespace korvel {

// The ellipse takes precedence over the radius, and a radius of 0 or less gives a plain rectangle.
QPainterPath PictureShape::path(const QRectF& box) const
{
    QPainterPath path;
    if (ellipse)
        path.addEllipse(box);
    else if (radius > 0)
        path.addRoundedRect(box, radius, radius);
    else
        path.addRect(box);
    return path;
}

// Scales the picture by its fit, places it by its alignment (centred unless an edge is given) and
// draws it within the box. A null image or empty box draws nothing, which also keeps the divisions
// below from meeting a zero size.
void paintImage(QPainter& painter, const QRectF& box, const QImage& image, ImageFit fit, Qt::Alignment alignment,
                bool smooth, const PictureShape& shape)
{
    if (image.isNull() || box.isEmpty())
        return;
    const QSizeF source = image.size();
    QSizeF size = box.size();
    if (fit != ImageFit::fill) {
        const double sx = box.width() / source.width();
        const double sy = box.height() / source.height();
        // For a 200 x 100 picture in a 100 x 100 box the ratios are 0.5 and 1: cover takes 1 and
        // overflows by 50 on each side, the other fits take 0.5 and leave 25 free above and below.
        const double scale = fit == ImageFit::cover ? std::max(sx, sy) : std::min(sx, sy);
        size = source * scale;
    }
    double x = box.left() + (box.width() - size.width()) / 2;
    double y = box.top() + (box.height() - size.height()) / 2;
    if (alignment & Qt::AlignLeft)
        x = box.left();
    else if (alignment & Qt::AlignRight)
        x = box.right() - size.width();
    if (alignment & Qt::AlignTop)
        y = box.top();
    else if (alignment & Qt::AlignBottom)
        y = box.bottom() - size.height();
    const QRectF drawn(QPointF(x, y), size);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    if (shape.isNone()) {
        // A covering picture can be larger than the box; the clip cuts the overflow and keeps
        // within a clip the painter already has.
        painter.setClipRect(box, Qt::IntersectClip);
        painter.drawImage(drawn, image);
    } else {
        // The outline filled with the picture as its texture: an antialiased path, so the
        // edge pixels take part of the picture at any pixel ratio (a clip region or a
        // mask would cut whole pixels). The texture repeats, so the outline stays within
        // the part of the box the picture covers.
        QBrush texture(image);
        // Scales first and then moves, so the texture's first pixel lands on the picture's corner
        // and not on the painter's origin.
        texture.setTransform(QTransform::fromScale(size.width() / source.width(), size.height() / source.height())
                             * QTransform::fromTranslate(x, y));
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(texture);
        painter.drawPath(shape.path(box.intersected(drawn)));
    }
    painter.restore();
}

// ImageView

ImageView::ImageView(ImageFit fit, QWidget* parent) : QWidget(parent), fit_(fit)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ImageView::setImage(const QImage& image)
{
    image_ = image;
    // Bytes still waiting would otherwise be decoded at the next paint and replace this image.
    pendingBytes_.clear();
    update();
}

// Only stores the bytes; decoding waits until image() is called, at the latest by the next paint.
// Bytes replaced before then are never decoded.
void ImageView::setBytes(const QByteArray& bytes)
{
    image_ = QImage();
    pendingBytes_ = bytes;
    update();
}

QImage ImageView::image()
{
    if (!pendingBytes_.isEmpty()) {
        image_ = decodeImageBytes(pendingBytes_, 0);
        // Cleared even if decoding failed, so broken bytes are tried once and not at every paint.
        pendingBytes_.clear();
    }
    return image_;
}

void ImageView::paintEvent(QPaintEvent*)
{
    const QImage picture = image();
    if (picture.isNull())
        return;
    QPainter painter(this);
    paintImage(painter, rect(), picture, fit_, alignment_, smooth_, shape_);
}

// CachedCoverImage

CachedCoverImage::CachedCoverImage(const QUrl& imageUrl, ImageFit fit, ErrorBuilder errorBuilder, QWidget* parent,
                                   ImageLoader* loader, int decodeWidth)
    : QWidget(parent), imageUrl_(imageUrl), fit_(fit), errorBuilder_(std::move(errorBuilder))
{
    if (!loader)
        loader = ImageLoader::shared();
    // The handle lives with the widget: a cover that goes stops wanting its picture.
    request_ = loader->request(imageUrl_, decodeWidth, [this](const QImage& image, const QString& error) {
        if (!image.isNull()) {
            image_ = image;
            update();
            emit loaded();
            return;
        }
        error_ = error;
        if (errorBuilder_) {
            errorWidget_ = errorBuilder_(this, error);
            if (errorWidget_) {
                errorWidget_->setParent(this);
                errorWidget_->setGeometry(rect());
                errorWidget_->show();
            }
        }
        emit failed(error);
    });
}

void CachedCoverImage::paintEvent(QPaintEvent*)
{
    if (image_.isNull())
        return;
    QPainter painter(this);
    paintImage(painter, rect(), image_, fit_, Qt::AlignCenter, true, shape_);
}

void CachedCoverImage::resizeEvent(QResizeEvent* event)
{
    if (errorWidget_)
        errorWidget_->setGeometry(QRect(QPoint(0, 0), event->size()));
}

SmoothClipEffect::SmoothClipEffect(const PictureShape& shape, QObject* parent) : QGraphicsEffect(parent), shape_(shape) {}

void SmoothClipEffect::draw(QPainter* painter)
{
    QPoint offset;
    // Fills offset with the position of the pixmap's top left corner. The outline is moved by its
    // negative into the layer's coordinates, and the layer is drawn back at it.
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (source.isNull())
        return;
    // The layers' picture, its outside cleared through the antialiased outline.
    QImage layer = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter cut(&layer);
        cut.setRenderHint(QPainter::Antialiasing);
        cut.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        cut.fillPath(shape_.path(sourceBoundingRect(Qt::LogicalCoordinates).translated(-offset)), Qt::black);
    }
    painter->drawImage(offset, layer);
}

// Picks the setter by the widget's runtime type. Returns false, changing nothing, for another kind
// of widget or a null pointer.
bool setPictureShape(QWidget* picture, const PictureShape& shape)
{
    if (auto* view = qobject_cast<ImageView*>(picture))
        view->setShape(shape);
    else if (auto* cover = qobject_cast<CachedCoverImage*>(picture))
        cover->setShape(shape);
    else if (auto* inline_ = qobject_cast<CachedBase64Image*>(picture))
        inline_->setShape(shape);
    else
        return false;
    return true;
}

// DecodedImageCache

DecodedImageCache& DecodedImageCache::instance()
{
    static DecodedImageCache cache;
    return cache;
}

// An empty optional means the text is not cached.
std::optional<QImage> DecodedImageCache::get(const QString& text) const
{
    const auto it = images_.constFind(text);
    if (it == images_.constEnd())
        return std::nullopt;
    return *it;
}

// Drops the entries that were added first; neither get nor a repeated put renews an entry's place.
// With a capacity of 2, putting A, B, A and C drops A. order_ and images_ must hold the same keys.
void DecodedImageCache::put(const QString& text, const QImage& image)
{
    if (!images_.contains(text))
        order_.append(text);
    images_.insert(text, image);
    while (order_.size() > capacity)
        images_.remove(order_.takeFirst());
}

// CachedBase64Image

CachedBase64Image::CachedBase64Image(const QString& imageBase64, QWidget* placeholder, std::optional<ImageFit> fit,
                                     QWidget* parent)
    : QWidget(parent), placeholder_(placeholder), view_(new ImageView(fit.value_or(ImageFit::contain), this))
{
    if (placeholder_)
        placeholder_->setParent(this);
    lastGiven_ = imageBase64;
    decode(imageBase64);
}

void CachedBase64Image::setShape(const PictureShape& shape)
{
    view_->setShape(shape);
}

void CachedBase64Image::setFilterQuality(FilterQuality quality)
{
    filterQuality_ = quality;
    // Only none turns smoothing off; the other qualities paint alike.
    view_->setSmooth(quality != FilterQuality::none);
}

void CachedBase64Image::setImageBase64(const QString& imageBase64)
{
    // Compares the text as given, before trimming, so a repeated call with the same text does not
    // decode again.
    if (imageBase64 == lastGiven_)
        return;
    lastGiven_ = imageBase64;
    decode(imageBase64);
}

// Drops the former picture, then takes the first route that applies: empty text, a cached picture,
// or decoded base64 bytes. Text that is not valid base64 ends with only the placeholder.
void CachedBase64Image::decode(const QString& raw)
{
    currentText_ = trimText(raw);
    bytes_.reset();
    image_ = QImage();
    if (currentText_.isEmpty()) {
        rebuild();
        return;
    }
    if (const std::optional<QImage> cached = DecodedImageCache::instance().get(currentText_)) {
        image_ = *cached;
        rebuild();
        return;
    }
    // Non-Latin-1 characters can never be base64; toLatin1 would turn them into '?'.
    bool latin1 = true;
    for (const QChar c : currentText_)
        latin1 = latin1 && c.unicode() < 0x80;
    // With the abort flag one illegal character fails the whole text; by default Qt would skip it
    // and return damaged bytes.
    const auto result = latin1 ? QByteArray::fromBase64Encoding(currentText_.toLatin1(),
                                                                QByteArray::Base64Encoding
                                                                    | QByteArray::AbortOnBase64DecodingErrors)
                               : QByteArray::FromBase64Result{{}, QByteArray::Base64DecodingStatus::IllegalCharacter};
    if (!result) {
        rebuild();
        return;
    }
    bytes_ = result.decoded;
    rebuild();
    if (!decoding_) {
        // Set before the request is made, since finishBackgroundDecode clears it.
        decoding_ = true;
        // Not awaited: the picture shows from its bytes meanwhile. The decode runs on a
        // worker; the handle dies with the widget, whose result is then dropped.
        decodeRequest_ = ImageLoader::shared()->decode(
            *bytes_, 0, [this, text = currentText_](const QImage& image, const QString&) {
                finishBackgroundDecode(text, image);
            });
    }
}

// Receives the worker's result together with the text it was started for. A result for a text
// since replaced is only reported, not cached or shown. After a failure bytes_ stays set, so
// rebuild keeps the byte route.
void CachedBase64Image::finishBackgroundDecode(const QString& text, const QImage& image)
{
    decoding_ = false;
    const bool success = !image.isNull();
    if (text != currentText_) {
        emit decodeFinished(text, success);
        return;
    }
    if (success) {
        DecodedImageCache::instance().put(text, image);
        image_ = image;
        // The decoded image now takes over, so the encoded bytes can go.
        bytes_.reset();
    }
    rebuild();
    emit decodeFinished(text, success);
}

// Shows one of three states: a decoded image alone, bytes with the placeholder still visible
// behind them, or the placeholder alone. In the second state the placeholder remains in sight if
// the bytes cannot be decoded, because the view then paints nothing.
void CachedBase64Image::rebuild()
{
    if (!image_.isNull()) {
        view_->setImage(image_);
        view_->show();
        if (placeholder_)
            placeholder_->hide();
    } else if (bytes_) {
        view_->setBytes(*bytes_);
        view_->show();
        if (placeholder_)
            placeholder_->show();
    } else {
        view_->setImage({});
        view_->hide();
        if (placeholder_)
            placeholder_->show();
    }
    // View and placeholder are siblings filling the same box, so the picture has to be on top.
    view_->raise();
}

// No layout manages the two children, so both are fitted to the box here.
void CachedBase64Image::resizeEvent(QResizeEvent* event)
{
    const QRect box(QPoint(0, 0), event->size());
    view_->setGeometry(box);
    if (placeholder_)
        placeholder_->setGeometry(box);
}

} // namespace korvel
