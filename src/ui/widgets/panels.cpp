/*
 * Draws the glass card, the layered page background, the capsule labels and the section header,
 * with colours read from the theme around each widget. A glass panel derives its whole look in one
 * free function, called with the palette of the moment for painting and with the theme's own
 * palette for the shadow. The page background stacks a colour, picture or gradient layer under the
 * glows and the child, and makes that lowest layer anew when the settings change. Capsules keep
 * the look they were given, so the section header follows a theme change by replacing its badge.
 */
#include "widgets/panels.h"

#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"
#include "theme/theme_transition.h"
#include "utils/hex_color.h"
#include "utils/text_utils.h"
#include "widgets/cached_decoration.h"
#include "widgets/widget_helpers.h"
#include "widgets/images.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace korvel {

namespace {

// The radius is capped at half the shorter side, so a large number gives fully round ends: a 79 by
// 27 box with radius 999 gets corners of 13.5.
QPainterPath roundedPath(const QRectF& box, double radius)
{
    QPainterPath path;
    const double r = std::min(radius, std::min(box.width(), box.height()) / 2);
    path.addRoundedRect(box, r, r);
    return path;
}

// A vertical gradient through three colours, evenly spaced: the page colour behind
// the glows when the device has no background of its own.
class BackdropGradient : public QWidget {
public:
    explicit BackdropGradient(QWidget* parent = nullptr) : QWidget(parent)
    {
        // The layer lies over or under other widgets for its looks alone; clicks pass through it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The palette is asked for at each paint, so the colours can follow a theme transition.
        // Without one the three stops are the same page colour and the result is flat.
        const AppPalette* palette = ThemeTransition::paintedPalette(this);
        const QColor page = AppTheme::of(this)->scaffoldBackground;
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, palette ? palette->backdropTop : page);
        gradient.setColorAt(0.5, palette ? palette->backdropMiddle : page);
        gradient.setColorAt(1, palette ? palette->backdropBottom : page);
        QPainter painter(this);
        painter.fillRect(rect(), gradient);
    }
};

// The three soft glows of the page backdrop.
class GlowLayer : public QWidget {
public:
    explicit GlowLayer(QWidget* parent = nullptr) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppPalette* palette = ThemeTransition::paintedPalette(this);
        if (!palette)
            return; // without a palette the glows are transparent
        const AppPalette& p = *palette;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The boxes hang over the page edges, so only part of each glow shows. This one ends at x
        // 190 and y 80. On a page 400 wide and 800 high the next spans x 290 to 470, and the last
        // spans y 700 to 900 with its centre on the bottom edge.
        glow(painter, QRectF(-30, -140, 220, 220), colorAt(p.glowTopLeft, 0.42));
        glow(painter, QRectF(width() + 70 - 180, 160, 180, 180), colorAt(p.glowRight, 0.36));
        glow(painter, QRectF(-20, height() + 100 - 200, 200, 200), colorAt(p.glowBottomLeft, 0.30));
    }

private:
    // The gradient's radius is half the box width, so the box has to be square for the fade to end
    // on the outline.
    static void glow(QPainter& painter, const QRectF& box, const QColor& color)
    {
        QRadialGradient gradient(box.center(), box.width() / 2);
        gradient.setColorAt(0, color);
        // The rim is the same colour at opacity 0, so the glow melts into the page without an
        // edge.
        gradient.setColorAt(1, colorAt(color, 0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(box);
    }
};

} // namespace

// GlassPanel

GlassPanelLook glassPanelLook(const AppPalette* palette, const QColor& dividerColor,
                              const std::optional<QLinearGradient>& gradient, const std::optional<QColor>& borderColor)
{
    // Works from its arguments alone, so painting and the shadow can pass different palettes and
    // still share the same rules. A null palette is allowed and selects the white, divider and
    // black fallbacks.
    GlassPanelLook look;
    const bool minimal = palette && palette->isMinimal;
    if (gradient) {
        look.customGradient = true;
        look.gradientStops = gradient->stops();
    } else {
        const double alpha = palette ? palette->cardOpacity : 0.45;
        // Only fully opaque colours take the card opacity; one that already has transparency keeps
        // it. With no palette, white (alpha 255) is taken at 0.45, while a palette colour with
        // alpha 128 would stay at 128.
        const auto withAlpha = [alpha](const QColor& c) { return c.alpha() == 255 ? colorAt(c, alpha) : c; };
        const QColor start = palette ? palette->panelGradientStart : QColor(Qt::white);
        const QColor end = palette ? palette->panelGradientEnd : QColor(Qt::white);
        look.gradientStops = {{0.0, withAlpha(start)}, {1.0, withAlpha(end)}};
    }
    // The caller's border wins, then the palette's, then the divider colour.
    const QColor border = borderColor ? *borderColor : palette ? palette->border : dividerColor;
    look.borderColor = colorAt(border, minimal ? 0.68 : 1.0);
    look.shadow = !minimal;
    look.shadowColor = colorAt(palette ? palette->shadow : QColor(Qt::black), 0.08);
    return look;
}

GlassPanel::GlassPanel(QWidget* child, QMargins padding, double borderRadius, std::optional<QLinearGradient> gradient,
                       std::optional<QColor> borderColor, QWidget* parent)
    : QWidget(parent), child_(child), radius_(borderRadius), gradient_(std::move(gradient)),
      borderColor_(std::move(borderColor))
{
    // The corners outside the rounded outline are not painted here, so what lies behind the panel
    // has to show through them.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding);
    layout->setSpacing(0);
    if (child_)
        layout->addWidget(child_);
}

GlassPanelLook GlassPanel::look() const
{
    // Takes the palette being painted, which may be a step of a running transition; updateShadow
    // deliberately does not use it.
    return glassPanelLook(ThemeTransition::paintedPalette(this), AppTheme::of(this)->dividerColor, gradient_, borderColor_);
}

void GlassPanel::paintEvent(QPaintEvent*)
{
    const GlassPanelLook l = look();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset keeps the 1 pixel border inside the widget: at a width of 100 the
    // outline runs from 0.5 to 99.5 and the pen covers 0 to 100.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient gradient = gradient_ ? *gradient_ : QLinearGradient(0, 0, 1, 1);
    // Start and end points are read as fractions of the box, so (0, 0) to (1, 1) runs from corner
    // to corner at any size. A caller's own gradient must give its points in the same 0 to 1
    // range.
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    if (!gradient_)
        gradient.setStops(l.gradientStops);
    painter.setPen(QPen(l.borderColor, 1));
    painter.setBrush(gradient);
    painter.drawPath(roundedPath(box, radius_));
}

void GlassPanel::resizeEvent(QResizeEvent*)
{
    clipChild();
}

bool GlassPanel::event(QEvent* event)
{
    // The base class handles the event first and its answer is returned; the work below is added
    // on top and never changes that answer.
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::Polish:
    case QEvent::ParentChange:
    // A new theme around the panel (a new style sheet or palette) may change its shadow.
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
        updateShadow();
        break;
    case QEvent::LayoutRequest:
    // A layout request can move the child without resizing the panel, and a hidden panel is laid
    // out only when it is shown, so both need a fresh mask.
    case QEvent::Show:
        clipChild();
        break;
    default:
        break;
    }
    return handled;
}

void GlassPanel::clipChild()
{
    if (!child_)
        return;
    // A hard edge: the child never paints outside the panel's rounded corners.
    const QPainterPath path = roundedPath(QRectF(rect()).translated(-child_->pos()), radius_);
    // A mask is in the child's own coordinates, hence the shift by its position above: for a child
    // at (16, 16) the outline starts at (-16, -16).
    child_->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void GlassPanel::updateShadow()
{
    // The shadow is set once per theme, not per frame of a transition: it takes the
    // theme's own palette, never a step between the old and the new.
    const auto theme = AppTheme::find(this);
    const GlassPanelLook l = glassPanelLook(theme ? &theme->palette : nullptr, AppTheme::of(this)->dividerColor,
                                            gradient_, borderColor_);
    // A widget has one effect slot. An effect of another kind gives null here: it is left alone
    // when no shadow is due and replaced, which deletes it, when one is.
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(graphicsEffect());
    if (!l.shadow) {
        if (shadow)
            setGraphicsEffect(nullptr);
        return;
    }
    if (!shadow) {
        shadow = new QGraphicsDropShadowEffect(this);
        setGraphicsEffect(shadow);
    }
    shadow->setColor(l.shadowColor);
    shadow->setOffset(0, 4);
    shadow->setBlurRadius(12);
}

// LocalBackgroundLayer

LocalBackgroundLayer::LocalBackgroundLayer(const LocalBackgroundSettings& settings, QWidget* fallback, QWidget* parent)
    : QWidget(parent), fallback_(fallback)
{
    // The layer becomes the fallback's parent and so its owner.
    if (fallback_)
        fallback_->setParent(this);
    const QString imageText = trimText(settings.imageBase64);
    if (settings.mode == u"color") {
        // A colour text that cannot be parsed leaves the shown state as it was, so the fallback
        // stays visible.
        if (const std::optional<QColor> color = parseHexColorText(settings.color)) {
            shown_ = Shown::color;
            color_ = *color;
        }
    } else if (settings.mode == u"custom_image" && !imageText.isEmpty()) {
        shown_ = Shown::image;
        // The fallback doubles as the picture's placeholder, so it must stay visible in this case
        // too.
        image_ = new CachedBase64Image(imageText, fallback_, ImageFit::cover, this);
    }
    // Set explicitly because changing a widget's parent hides it. Only a plain colour, which this
    // layer paints itself, does without the fallback.
    if (fallback_)
        fallback_->setVisible(shown_ != Shown::color);
}

void LocalBackgroundLayer::paintEvent(QPaintEvent*)
{
    if (shown_ != Shown::color)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), color_);
}

void LocalBackgroundLayer::resizeEvent(QResizeEvent* event)
{
    const QRect box(QPoint(0, 0), event->size());
    // With a picture only the picture gets the box, since the fallback was handed to it as its
    // placeholder.
    if (image_)
        image_->setGeometry(box);
    else if (fallback_)
        fallback_->setGeometry(box);
}

// PageBackdrop

PageBackdrop::PageBackdrop(QWidget* child, const LocalBackgroundSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings), glows_(new GlowLayer(this)), child_(child)
{
    if (child_)
        child_->setParent(this);
    rebuildBackground();
}

void PageBackdrop::setBackgroundSettings(const LocalBackgroundSettings& settings)
{
    // Equal settings keep the present layer, so an unchanged picture is not built again.
    if (settings == settings_)
        return;
    settings_ = settings;
    rebuildBackground();
}

void PageBackdrop::rebuildBackground()
{
    // Deletes the old layer at once, together with the children it owns, before a new one takes
    // its place.
    delete background_;
    background_ = new LocalBackgroundLayer(settings_, new BackdropGradient, this);
    // A new child widget starts on top of its siblings. The order from below must be background,
    // glows, child.
    background_->lower();
    glows_->stackUnder(child_ ? child_.data() : nullptr);
    if (child_)
        child_->raise();
    // A child made after its parent is already on screen stays hidden until it is shown, and no
    // resize event would come to place it, hence the explicit call below as well.
    background_->show();
    placeLayers();
}

void PageBackdrop::placeLayers()
{
    const QRect box = rect();
    background_->setGeometry(box);
    glows_->setGeometry(box);
    if (child_)
        child_->setGeometry(box);
}

void PageBackdrop::resizeEvent(QResizeEvent*)
{
    placeLayers();
}

// Capsules

Capsule::Capsule(const QString& label, Look look, QIcon icon, QWidget* parent)
    : QWidget(parent), label_(label), look_(std::move(look)), icon_(std::move(icon))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Capsule::setContent(const QString& label, Look look, QIcon icon)
{
    label_ = label;
    look_ = std::move(look);
    icon_ = std::move(icon);
    // A new label, font or icon can change the size hint, so the layout is told besides the
    // repaint.
    updateGeometry();
    update();
}

QSize Capsule::sizeHint() const
{
    const QFontMetrics metrics(look_.font);
    int width = metrics.horizontalAdvance(label_) + 2 * look_.paddingHorizontal;
    if (!icon_.isNull())
        width += look_.iconSize + look_.iconGap;
    // The taller of text and icon sets the height. For a badge with paddings 10 and 5, no icon and
    // text 60 wide and 18 high, the hint is 80 by 28.
    const int height = std::max(metrics.height(), icon_.isNull() ? 0 : look_.iconSize) + 2 * look_.paddingVertical;
    return {width, height};
}

void Capsule::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The key names what the background depends on besides the size, which is passed separately.
    // Anything more the drawing below comes to use must join the key. Label and icon are painted
    // outside it and need no part in it.
    const QString key = QStringLiteral("capsule/%1/%2").arg(
        look_.fill.name(QColor::HexArgb), look_.border ? look_.border->name(QColor::HexArgb) : QString());
    drawCachedDecoration(painter, size(), key, [this](QPainter& into) {
        into.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        into.setPen(look_.border ? QPen(*look_.border, 1) : QPen(Qt::NoPen));
        into.setBrush(look_.fill);
        into.drawPath(roundedPath(box, 999));
    });
    painter.setRenderHint(QPainter::Antialiasing);
    int x = look_.paddingHorizontal;
    if (!icon_.isNull()) {
        const int top = (height() - look_.iconSize) / 2;
        icon_.paint(&painter, QRect(x, top, look_.iconSize, look_.iconSize));
        x += look_.iconSize + look_.iconGap;
    }
    painter.setFont(look_.font);
    painter.setPen(look_.textColor);
    // The text gets what is left up to the right padding: at width 80 with padding 10, icon 16 and
    // gap 4 it starts at x 30 and has 40 pixels.
    drawTextWithColourEmoji(&painter, QRect(x, 0, width() - x - look_.paddingHorizontal, height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label_);
}

namespace {

Capsule::Look pillLook(const QWidget* parent)
{
    TextStyle style = AppTheme::of(parent)->textTheme.bodySmall;
    style.weight = 700;
    Capsule::Look look;
    // The fill is black at alpha 77 (0.3 of 255, rounded) and the text white in every theme; only
    // the font comes from the theme.
    look.fill = QColor(0, 0, 0, qRound(0.3 * 255));
    look.font = style.font();
    look.textColor = Qt::white;
    return look;
}

} // namespace

// The theme is read through the parent because the pill itself does not exist yet while its base
// class arguments are worked out.
TagPill::TagPill(const QString& label, QWidget* parent) : Capsule(label, pillLook(parent), {}, parent) {}

// Without a code point the icon is null, and the capsule then reserves neither icon width nor gap.
MetaPill::MetaPill(std::optional<char32_t> codePoint, const QString& label, QWidget* parent)
    : Capsule(label, pillLook(parent), codePoint ? AppIcons::icon(*codePoint, Qt::white) : QIcon(), parent)
{
}

// SectionHeader

namespace {

Capsule::Look sectionBadgeLook(const QWidget* place)
{
    const auto theme = AppTheme::find(place);
    // Fonts and divider come from whichever theme is resolved, but the tinted surface needs a
    // theme that was really found; otherwise the colour scheme supplies the fill.
    const auto resolved = theme ? theme : AppTheme::of(place);
    const TextTheme& text = resolved->textTheme;
    Capsule::Look look;
    look.fill = theme ? theme->palette.tintedSurface : resolved->scheme.surfaceContainerHigh;
    look.border = resolved->dividerColor;
    look.font = text.titleSmall.font();
    look.textColor = text.titleSmall.color;
    look.paddingHorizontal = 10;
    look.paddingVertical = 5;
    return look;
}

void styleHeaderLabel(QLabel* label, const TextStyle& style)
{
    label->setFont(style.font());
    // A style without a valid colour leaves the label's present text colour in place.
    if (style.color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, style.color);
        label->setPalette(palette);
    }
}

} // namespace

SectionHeader::SectionHeader(const QString& title, const QString& subtitle, const QString& badgeLabel, QWidget* parent)
    : QWidget(parent)
{
    badge_ = new Capsule(badgeLabel, sectionBadgeLook(parent), {}, this);
    const auto label = [this](const QString& content) {
        auto* l = new QLabel(content, this);
        // Titles are shown literally, so text that looks like markup is not interpreted.
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        return l;
    };
    title_ = label(title);
    subtitle_ = label(subtitle);
    const auto resolved = AppTheme::find(parent) ? AppTheme::find(parent) : AppTheme::of(parent);
    styleHeaderLabel(title_, resolved->textTheme.titleLarge);
    styleHeaderLabel(subtitle_, resolved->textTheme.bodyMedium);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(badge_, 0, Qt::AlignLeft);
    layout->addSpacing(10);
    layout->addWidget(title_);
    layout->addSpacing(4);
    layout->addWidget(subtitle_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    // A theme change (a new palette from above) gives the badge and the labels the new
    // theme's colours; the badge is made anew, since a capsule keeps its look.
    // Answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this, layout] {
        auto* badge = new Capsule(badge_->label(), sectionBadgeLook(this), {}, this);
        // replaceWidget hands back the old layout item, which the caller must delete; the old
        // badge widget is a separate object and survives this.
        delete layout->replaceWidget(badge_, badge);
        badge_->deleteLater();
        // Deletion waits for the event loop, so the old badge is hidden now to keep it from
        // showing beside the new one.
        badge_->hide();
        badge_ = badge;
        const auto theme = AppTheme::of(this);
        styleHeaderLabel(title_, theme->textTheme.titleLarge);
        styleHeaderLabel(subtitle_, theme->textTheme.bodyMedium);
    }, FollowParent::yes);
}

} // namespace korvel
