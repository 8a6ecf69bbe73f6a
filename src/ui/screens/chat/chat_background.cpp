/*
 * Stacks child widgets to form the picture behind a conversation and hands out small blurred
 * copies of it to surfaces that look frosted. New inputs go through setInputs(), which compares
 * them with the stored ones, decodes base64 text if a source changed, and then rebuilds the layers
 * from the results. The blurred copies are cached, and whatever may alter the visible pixels has
 * to end in backdropChanged(), or the frosted surfaces keep painting a stale picture. A surface
 * calls paintFrostedBackdrop() from its own painting, which finds the background among its
 * ancestors' children and cuts out the part lying behind it.
 */
#include "screens/chat/chat_background.h"

#include "services/image_loader.h"
#include "theme/app_theme.h"
#include "utils/hex_color.h"
#include "utils/media_url.h"
#include "utils/text_utils.h"
#include "widgets/images.h"
#include "widgets/panels.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvel {

namespace {

// The theme's chat gradient, from the top to the bottom of the box.
class ChatGradientLayer : public QWidget {
public:
    explicit ChatGradientLayer(QWidget* parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("chat-background-gradient"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Looked up at each paint, so the colours follow the theme in force. Without a theme the
        // plain window colour fills the box.
        const auto theme = AppTheme::find(this);
        if (!theme) {
            painter.fillRect(rect(), palette().window());
            return;
        }
        const AppPalette& p = theme->palette;
        // All three stops have to be valid. If one is missing, every stop takes the scaffold
        // colour and the result is a flat fill, not a half-defined gradient.
        const bool hasPalette = p.backdropTop.isValid() && p.backdropMiddle.isValid() && p.backdropBottom.isValid();
        QLinearGradient gradient(QPointF(width() / 2.0, 0), QPointF(width() / 2.0, height()));
        gradient.setColorAt(0, hasPalette ? p.backdropTop : theme->scaffoldBackground);
        gradient.setColorAt(0.5, hasPalette ? p.backdropMiddle : theme->scaffoldBackground);
        gradient.setColorAt(1, hasPalette ? p.backdropBottom : theme->scaffoldBackground);
        painter.fillRect(rect(), gradient);
    }
};

class ColorLayer : public QWidget {
public:
    ColorLayer(const QColor& color, QWidget* parent) : QWidget(parent), color_(color)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), color_);
    }

private:
    QColor color_;
};

// A picture from bytes over the gradient, which shows when the bytes are no picture.
class BytesPictureLayer : public QWidget {
public:
    // Whether the gradient stands in is settled here once, because the image never changes
    // afterwards. The fallback is a child widget, so it needs its geometry set by resizeEvent().
    BytesPictureLayer(const QImage& image, QWidget* parent) : QWidget(parent), image_(image)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        if (image_.isNull())
            fallback_ = new ChatGradientLayer(this);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        if (fallback_)
            fallback_->setGeometry(QRect(QPoint(), event->size()));
    }
    void paintEvent(QPaintEvent*) override
    {
        if (image_.isNull())
            return;
        QPainter painter(this);
        paintImage(painter, QRectF(rect()), image_, ImageFit::cover);
    }

private:
    QImage image_;
    QWidget* fallback_ = nullptr;
};

// Yields nothing for empty text, for malformed base64 and for text that decodes to no bytes.
// Decoding is strict: one character outside the alphabet rejects the whole text, so a
// "data:image/png;base64," prefix makes it fail.
std::optional<QByteArray> decodeImageBytes(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.isEmpty())
        return std::nullopt;
    return result.decoded;
}

} // namespace

// The decode step has to run before rebuild(), which reads the address, the base64 source and the
// decoded image it leaves behind.
ChatBackground::ChatBackground(const Character& character, const ConversationSettings& conversationSettings,
                               const std::optional<UserSettings>& userSettings,
                               const LocalBackgroundSettings& localBackground, QWidget* parent)
    : QWidget(parent), character_(character), conversation_(conversationSettings), user_(userSettings),
      local_(localBackground)
{
    setObjectName(QStringLiteral("chat-background"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    syncDecodedImages();
    rebuild();
}

// Compares against the stored inputs, so it must run before they are overwritten. The
// conversation's and the account's colours are left out, since they need no decoding. Absent
// account settings count as different from present ones with empty fields.
bool ChatBackground::sourcesDiffer(const Character& character, const ConversationSettings& conversation,
                                   const std::optional<UserSettings>& user, const LocalBackgroundSettings& local) const
{
    const auto userSources = [](const std::optional<UserSettings>& s) {
        return s ? std::optional(std::tuple(s->backgroundImageBase64, s->backgroundImageUrl, s->backgroundMode))
                 : std::nullopt;
    };
    return conversation.backgroundImageBase64 != conversation_.backgroundImageBase64
        || conversation.backgroundImageUrl != conversation_.backgroundImageUrl
        || conversation.backgroundMode != conversation_.backgroundMode || userSources(user) != userSources(user_)
        || local.imageBase64 != local_.imageBase64 || local.mode != local_.mode || local.color != local_.color
        || local.showInChat != local_.showInChat || character.coverImageUrl != character_.coverImageUrl;
}

void ChatBackground::setInputs(const Character& character, const ConversationSettings& conversationSettings,
                               const std::optional<UserSettings>& userSettings,
                               const LocalBackgroundSettings& localBackground)
{
    // Taken before the assignments below, which would make both sides equal.
    const bool resync = sourcesDiffer(character, conversationSettings, userSettings, localBackground);
    const bool same = !resync && conversationSettings == conversation_ && userSettings == user_
        && localBackground == local_;
    character_ = character;
    conversation_ = conversationSettings;
    user_ = userSettings;
    local_ = localBackground;
    // Equal inputs keep the existing widgets, so loaded pictures and blurred copies survive. The
    // character is stored anyway, but a change in it rebuilds the layers only if its cover address
    // differs.
    if (same)
        return;
    if (resync)
        syncDecodedImages();
    rebuild();
}

QString ChatBackground::effectiveBackgroundMode() const
{
    // The conversation's mode decides for all four getters, never the individual field. With mode
    // "color" and an empty colour the result is that empty colour, not the account's.
    if (conversation_.backgroundMode != u"default")
        return conversation_.backgroundMode;
    return user_ ? user_->backgroundMode : QStringLiteral("default");
}

QString ChatBackground::effectiveBackgroundColor() const
{
    if (conversation_.backgroundMode != u"default")
        return conversation_.backgroundColor;
    return user_ ? user_->backgroundColor : QString();
}

QString ChatBackground::effectiveBackgroundImageUrl() const
{
    if (conversation_.backgroundMode != u"default")
        return conversation_.backgroundImageUrl;
    return user_ ? user_->backgroundImageUrl : QString();
}

QString ChatBackground::effectiveBackgroundImageBase64() const
{
    if (conversation_.backgroundMode != u"default")
        return conversation_.backgroundImageBase64;
    return user_ ? user_->backgroundImageBase64 : QString();
}

bool ChatBackground::showGlobalBackgroundInChat() const
{
    return local_.showInChat && local_.hasVisualBackground();
}

void ChatBackground::syncDecodedImages()
{
    // An address wins over base64 text: with one set, the wanted text is empty and an earlier
    // decoded picture is dropped below.
    imageUrl_ = trimText(effectiveBackgroundImageUrl());
    const QString wanted = imageUrl_.isEmpty() ? trimText(effectiveBackgroundImageBase64()) : QString();
    // On the first run the stored source is still empty, so empty text returns here with nothing
    // decoded.
    if (wanted == decodedBase64Source_)
        return;
    // Remembered even if decoding fails, so the same bad text is not tried again on the next
    // change.
    decodedBase64Source_ = wanted;
    decodedImageBytes_ = decodeImageBytes(wanted);
    // The service's bytes decode as a raster picture only: an SVG could name local files.
    decodedImage_ = decodedImageBytes_ ? korvel::decodeImageBytes(*decodedImageBytes_, 0) : QImage();
    if (!wanted.isEmpty())
        ++decodeCount_;
}

void ChatBackground::rebuild()
{
    // Deleting a layer also ends its signal connections, and the guarded pointers turn null by
    // themselves.
    delete bottom_;
    delete overlayWidget_;
    shownLocal_ = showGlobalBackgroundInChat() ? local_ : LocalBackgroundSettings::defaultValue();
    if (!showGlobalBackgroundInChat()) {
        shownLocal_.mode = QStringLiteral("default");
        shownLocal_.color.clear();
        shownLocal_.imageBase64.clear();
    }
    auto* layer = new LocalBackgroundLayer(shownLocal_, new ChatGradientLayer, this);
    layer->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The picture can finish decoding after a blurred copy was made, so that copy has to go.
    if (layer->image())
        connect(layer->image(), &CachedBase64Image::decodeFinished, this, &ChatBackground::backdropChanged);
    bottom_ = layer;

    // Reset first, because the branches below set these only on success. An unknown mode, an
    // unreadable colour or an empty address leaves no overlay and the bottom layer stays visible.
    overlay_ = Overlay::none;
    overlayColor_ = QColor();
    overlayAddress_.clear();
    QWidget* overlay = nullptr;
    const QString mode = effectiveBackgroundMode();
    const auto networkPicture = [this](const QString& address) -> QWidget* {
        auto* picture = new CachedCoverImage(
            QUrl(address), ImageFit::cover,
            [](QWidget*, const QString&) -> QWidget* { return new ChatGradientLayer; }, this);
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Success and failure both may change what the layer paints, so either one discards the
        // blurred copies.
        connect(picture, &CachedCoverImage::loaded, this, &ChatBackground::backdropChanged);
        connect(picture, &CachedCoverImage::failed, this, &ChatBackground::backdropChanged);
        return picture;
    };
    if (mode == u"color") {
        if (const auto color = parseHexColorText(effectiveBackgroundColor())) {
            overlay_ = Overlay::color;
            overlayColor_ = *color;
            overlay = new ColorLayer(*color, this);
        }
    } else if (mode == u"custom_image") {
        if (!imageUrl_.isEmpty()) {
            // A relative address is resolved against the service like every media address.
            overlayAddress_ = resolveMediaUrl(imageUrl_);
            if (!overlayAddress_.isEmpty()) {
                overlay_ = Overlay::networkImage;
                overlay = networkPicture(overlayAddress_);
            }
        } else if (!decodedBase64Source_.isEmpty() && decodedImageBytes_) {
            // Chosen once the base64 text gave bytes, even if they are no picture. In that case
            // the layer shows the gradient and covers the device background.
            overlay_ = Overlay::bytesImage;
            overlay = new BytesPictureLayer(decodedImage_, this);
        }
    } else if (mode == u"cover") {
        const QString address = resolveMediaUrl(character_.coverImageUrl);
        if (!address.isEmpty()) {
            overlay_ = Overlay::cover;
            overlayAddress_ = address;
            overlay = networkPicture(address);
        }
    }
    overlayWidget_ = overlay;
    backdropChanged();
    // No resize event follows a rebuild, so the new layers get the current size here. They also
    // need show(), since children added to a visible parent start hidden. The overlay is created
    // after the bottom layer and therefore lies above it.
    const QRect box(QPoint(), size());
    layer->setGeometry(box);
    layer->show();
    if (overlay) {
        overlay->setGeometry(box);
        overlay->show();
    }
}

void ChatBackground::resizeEvent(QResizeEvent* event)
{
    const QRect box(QPoint(), event->size());
    if (bottom_)
        bottom_->setGeometry(box);
    if (overlayWidget_)
        overlayWidget_->setGeometry(box);
    backdropChanged();
}

void ChatBackground::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The gradient and the window colour may depend on style and palette, so copies made under the
    // old ones are dropped.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) {
        backdropChanged();
        update();
    }
}

void ChatBackground::backdropChanged()
{
    blurred_.clear();
}

QImage ChatBackground::blurred(double sigma)
{
    // Sigmas that round to the same tenth share a copy: 12 and 12.04 both give key 120.
    const int key = int(std::lround(sigma * 10));
    if (const auto found = blurred_.constFind(key); found != blurred_.cend())
        return *found;
    if (width() <= 0 || height() <= 0)
        return {};
    // Drawn straight at the small size: the blur hides the lost detail.
    QImage small(std::max(1, width() / blurScale), std::max(1, height() / blurScale),
                 QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the layers are blended onto what is there.
    small.fill(Qt::transparent);
    {
        // The inner block ends the painter before boxBlur() works on the same pixels.
        QPainter painter(&small);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The real ratio is used, not 1/4, so the whole background fits after integer division. A
        // width of 1082 gives 270 pixels and a factor of 270/1082.
        painter.scale(double(small.width()) / width(), double(small.height()) / height());
        render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // Sigma is converted to pixels of the small image: 12 becomes radius 3. A sigma of 1 would
    // round to 0, which means no blur, so the radius is at least 1.
    boxBlur(small, std::max(1, int(std::lround(sigma / blurScale))));
    ++blurRenders_;
    blurred_.insert(key, small);
    return small;
}

void boxBlur(QImage& image, int radius, int passes)
{
    if (radius <= 0 || image.isNull())
        return;
    // The passes below treat each pixel as one 32-bit QRgb. Premultiplied values also keep the
    // colour of transparent pixels from bleeding into their neighbours.
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width();
    const int h = image.height();
    const int window = 2 * radius + 1;
    std::vector<QRgb> line(size_t(std::max(w, h)));
    // One running-sum pass along a line of `n` pixels `stride` apart; the edges repeat.
    const auto blurLine = [&](QRgb* first, int n, int stride) {
        // The line is copied because results are written in place while later sums still need the
        // original values.
        for (int i = 0; i < n; ++i)
            line[size_t(i)] = first[i * stride];
        int sum[4] = {0, 0, 0, 0};
        const auto add = [&](QRgb p, int sign) {
            sum[0] += sign * qAlpha(p);
            sum[1] += sign * qRed(p);
            sum[2] += sign * qGreen(p);
            sum[3] += sign * qBlue(p);
        };
        const auto at = [&](int i) { return line[size_t(std::clamp(i, 0, n - 1))]; };
        // The first sum is centred on pixel 0. With radius 1 and values 10, 20, 60 it is 10 + 10 +
        // 20 = 40, as the left edge repeats.
        for (int i = -radius; i <= radius; ++i)
            add(at(i), 1);
        for (int i = 0; i < n; ++i) {
            // Written before the window slides on. In the example 40 / 3 gives 13, then 40 + 60 -
            // 10 = 90 gives 30, then 90 + 60 - 10 = 140 gives 46. Each step costs the same
            // whatever the radius.
            first[i * stride] = qRgba(sum[1] / window, sum[2] / window, sum[3] / window, sum[0] / window);
            add(at(i + radius + 1), 1);
            add(at(i - radius), -1);
        }
    };
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < h; ++y)
            blurLine(reinterpret_cast<QRgb*>(image.scanLine(y)), w, 1);
        // Columns reuse the same pass, starting at pixel x of the top row and stepping one row
        // length in pixels at a time.
        auto* bits = reinterpret_cast<QRgb*>(image.bits());
        const int stride = int(image.bytesPerLine() / 4);
        for (int x = 0; x < w; ++x)
            blurLine(bits + x, h, stride);
    }
}

bool paintFrostedBackdrop(QWidget* surface, QPainter& painter, const QPainterPath& clip, double sigma)
{
    ChatBackground* backdrop = nullptr;
    // Climbs from the parent and looks at direct children only, so the nearest background wins and
    // one nested deeper in a sibling is not found.
    for (QWidget* ancestor = surface->parentWidget(); ancestor && !backdrop; ancestor = ancestor->parentWidget())
        backdrop = ancestor->findChild<ChatBackground*>(QString(), Qt::FindDirectChildrenOnly);
    if (!backdrop || backdrop->width() <= 0 || backdrop->height() <= 0)
        return false;
    const QImage image = backdrop->blurred(sigma);
    if (image.isNull())
        return false;
    // Where the surface lies over the background.
    const QPoint origin = surface->mapTo(surface->window(), QPoint()) - backdrop->mapTo(backdrop->window(), QPoint());
    // The part of the surface that the background covers, in surface coordinates. For a 400 by 800
    // background and a 360 by 48 surface at (20, 780) the background ends at y = 20, so the target
    // is 360 by 20.
    const QRectF target = QRectF(surface->rect()).intersected(QRectF(QRect(-origin, backdrop->size())));
    if (target.isEmpty())
        return false;
    const double sx = double(image.width()) / backdrop->width();
    const double sy = double(image.height()) / backdrop->height();
    // The same area in pixels of the small image. At a scale of 0.25 the example starts at (5,
    // 195) and measures 90 by 5.
    const QRectF source((target.x() + origin.x()) * sx, (target.y() + origin.y()) * sy, target.width() * sx,
                        target.height() * sy);
    // The blurred picture fills the surface's outline as a texture: antialiased, so the
    // rounded edges are smooth (a clip path would cut whole pixels).
    QBrush texture(image);
    // Enlarges the small image to full size, then shifts it so that the source corner lands on the
    // target corner. In the example the factor is 4 and the shift is (-20, -780).
    texture.setTransform(QTransform::fromScale(1 / sx, 1 / sy)
                         * QTransform::fromTranslate(target.x() - source.x() / sx, target.y() - source.y() / sy));
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(texture);
    QPainterPath area;
    area.addRect(target);
    // Cutting the outline down to the target matters because a texture brush repeats beyond its
    // image and would tile past the background's edge.
    painter.drawPath(clip.intersected(area));
    painter.restore();
    return true;
}

} // namespace korvel
