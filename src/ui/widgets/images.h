#pragma once

#include <QByteArray>
#include <QGraphicsEffect>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "services/image_loader.h"

#include <functional>
#include <optional>

class QPainter;
class QPainterPath;

namespace korvel {

// How a picture fills its box.
enum class ImageFit {
    cover,   // fills the box, cut at the sides that overflow
    contain, // whole picture inside the box
    fill,    // stretched to the box
};

// How a picture is filtered when it is scaled: none draws raw pixels, the others smooth.
enum class FilterQuality { none, low, medium, high };

// The outline a picture is cut to: a rounded rectangle (radius 0: none) or an ellipse
// filling the box.
struct PictureShape {
    double radius = 0;
    bool ellipse = false;

    static PictureShape circle() { return {0, true}; }
    static PictureShape rounded(double radius) { return {radius, false}; }
    bool isNone() const { return !ellipse && radius <= 0; }
    QPainterPath path(const QRectF& box) const;
    bool operator==(const PictureShape&) const = default;
};

// Draws the picture into the box with the fit and alignment; `smooth` picks the
// smoothing filter (medium and low quality both smooth; none draws raw pixels). With a
// shape the picture is cut to it with antialiased edges (the part of the box the
// picture covers takes the shape).
void paintImage(QPainter& painter, const QRectF& box, const QImage& image, ImageFit fit,
                Qt::Alignment alignment = Qt::AlignCenter, bool smooth = true, const PictureShape& shape = {});

// A picture drawn with a fit, from an image or from encoded bytes that are decoded on
// first paint (nothing is drawn when they are no picture).
class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(ImageFit fit, QWidget* parent = nullptr);
    void setImage(const QImage& image);
    void setBytes(const QByteArray& bytes);
    // The picture drawn (decoding pending bytes first); null when there is none.
    QImage image();
    ImageFit fit() const { return fit_; }
    void setAlignment(Qt::Alignment alignment) { alignment_ = alignment; }
    void setSmooth(bool smooth)
    {
        smooth_ = smooth;
        update();
    }
    void setShape(const PictureShape& shape)
    {
        shape_ = shape;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ImageFit fit_;
    Qt::Alignment alignment_ = Qt::AlignCenter;
    bool smooth_ = true;
    PictureShape shape_;
    QImage image_;
    QByteArray pendingBytes_;
};

// A network picture through the shared disk-cached loader, decoded at most
// `decodeWidth` wide. Nothing shows while it loads; on failure the error builder's
// widget fills the box.
class CachedCoverImage : public QWidget {
    Q_OBJECT
public:
    // Builds the widget shown when loading fails, from the context and the error text.
    using ErrorBuilder = std::function<QWidget*(QWidget* context, const QString& error)>;

    CachedCoverImage(const QUrl& imageUrl, ImageFit fit, ErrorBuilder errorBuilder,
                     QWidget* parent = nullptr, ImageLoader* loader = nullptr, int decodeWidth = 800);

    QUrl imageUrl() const { return imageUrl_; }
    QImage image() const { return image_; }
    // The outline the picture is cut to (smooth edges); the error widget is not cut.
    void setShape(const PictureShape& shape)
    {
        shape_ = shape;
        update();
    }
    QString error() const { return error_; }
    QWidget* errorWidget() const { return errorWidget_; }

signals:
    void loaded();
    void failed(const QString& error);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QUrl imageUrl_;
    ImageFit fit_;
    PictureShape shape_;
    ErrorBuilder errorBuilder_;
    QImage image_;
    QString error_;
    QPointer<QWidget> errorWidget_;
    ImageRequest request_;
};

// Cuts a widget and its children to a shape with smooth edges, for a box of several
// layers (a picture with a shade and a caption over it): the layers are drawn into a
// picture that is filled into the antialiased outline.
class SmoothClipEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit SmoothClipEffect(const PictureShape& shape, QObject* parent = nullptr);
    PictureShape shape() const { return shape_; }

protected:
    void draw(QPainter* painter) override;

private:
    PictureShape shape_;
};

// Cuts a picture widget (ImageView, CachedCoverImage or CachedBase64Image) to the shape
// with smooth edges; false for any other widget.
bool setPictureShape(QWidget* picture, const PictureShape& shape);

// The process-wide cache of pictures decoded from base64 texts: at most five, the
// first inserted leaves first. Lookups keep the order. Images are shared: an evicted
// image lives on in every widget still showing it.
class DecodedImageCache {
public:
    static constexpr int capacity = 5;
    static DecodedImageCache& instance();

    std::optional<QImage> get(const QString& text) const;
    void put(const QString& text, const QImage& image);
    // The texts held, first inserted first.
    QStringList texts() const { return order_; }

private:
    QStringList order_;
    QHash<QString, QImage> images_;
};

// A picture held as base64 text. A text seen before is shown from the shared cache;
// a new one shows its bytes at once over the placeholder while a background decode
// fills the cache.
class CachedBase64Image : public QWidget {
    Q_OBJECT
public:
    CachedBase64Image(const QString& imageBase64, QWidget* placeholder, std::optional<ImageFit> fit = {},
                      QWidget* parent = nullptr);

    // A new text from the owner: decoding restarts when it differs from the last one.
    void setImageBase64(const QString& imageBase64);

    // The outline the picture is cut to (smooth edges); the placeholder is not cut.
    void setShape(const PictureShape& shape);
    // Callers pass low; none draws the picture's raw pixels when it is scaled.
    FilterQuality filterQuality() const { return filterQuality_; }
    void setFilterQuality(FilterQuality quality);

    QString currentText() const { return currentText_; }
    bool hasImage() const { return !image_.isNull(); }
    QImage image() const { return image_; }
    bool hasBytes() const { return bytes_.has_value(); }
    bool isDecoding() const { return decoding_; }
    QWidget* placeholder() const { return placeholder_; }
    // The picture shown over the placeholder (the decoded image, or the bytes).
    ImageView* pictureView() const { return view_; }

signals:
    // A background decode ended (for the given text, current or not).
    void decodeFinished(const QString& text, bool success);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void decode(const QString& raw);
    void finishBackgroundDecode(const QString& text, const QImage& image);
    void rebuild();

    QString lastGiven_;
    QString currentText_;
    std::optional<QByteArray> bytes_;
    QImage image_;
    bool decoding_ = false;
    FilterQuality filterQuality_ = FilterQuality::low;
    QPointer<QWidget> placeholder_;
    ImageView* view_;
    ImageRequest decodeRequest_;
};

} // namespace korvel
