/*
 * Builds a card as a stack of child widgets over an outline that the card paints itself. The
 * constructor creates the layers from bottom to top and fills them from the character record;
 * their places come later, from layoutLayers() on each resize. The shade and both outlines are
 * painted through drawCachedDecoration(), with the colours that vary written into the cache key.
 * The press handlers share one flag, which tints the card while it is held and decides whether a
 * release counts as a tap.
 */
#include "widgets/character_card.h"

#include "theme/app_theme.h"
#include "utils/media_url.h"
#include "widgets/cached_decoration.h"
#include "widgets/elided_text.h"
#include "widgets/flow_layout.h"
#include "widgets/images.h"
#include "widgets/panels.h"

#include <QGraphicsBlurEffect>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace korvel {

namespace {

constexpr char32_t usageGlyph = 0xE0D2;
constexpr char32_t heartGlyph = 0xE0F2;
constexpr double radius = 22;
// How far from the card's sides its outlines reach: the rounded corners of radius 22
// and the pens' widths, with room to spare.
constexpr int outlineEdge = 26;

// The shade from transparent through black at 18 % to black at 76 %, over the rounded
// card (smooth corners).
class CardShade : public QWidget {
public:
    explicit CardShade(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The colours are constants and the gradient's height is part of the cached size, so the
        // key needs nothing more and cards of equal size share one pixmap.
        drawCachedDecoration(painter, size(), QStringLiteral("card-shade"), [this](QPainter& into) {
            QLinearGradient shade(0, 0, 0, height());
            shade.setColorAt(0, QColor(0, 0, 0, 0));
            shade.setColorAt(0.5, QColor(0, 0, 0, qRound(0.18 * 255)));
            shade.setColorAt(1, QColor(0, 0, 0, qRound(0.76 * 255)));
            into.setRenderHint(QPainter::Antialiasing);
            into.setPen(Qt::NoPen);
            into.setBrush(shade);
            into.drawRoundedRect(QRectF(rect()), radius, radius);
        });
    }
};

// The inner outline: 1.2 px in from the edge, 0.9 px wide, radius 20.8; takes no input.
// Its colour is the card's outline colour in the theme shown when it paints.
class InnerOutline : public QWidget {
public:
    explicit InnerOutline(CharacterCard* card) : QWidget(card), card_(card)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The colour is looked up at paint time and its ARGB name goes into the key, so a theme
        // change leads to another pixmap instead of the old colour.
        const QColor pen = colorAt(card_->outlineColor(), 0.72);
        drawCachedDecoration(painter, size(), QStringLiteral("card-inner-outline/") + pen.name(QColor::HexArgb),
                             [this, pen](QPainter& into) {
                                 into.setRenderHint(QPainter::Antialiasing);
                                 into.setPen(QPen(pen, 0.9));
                                 into.setBrush(Qt::NoBrush);
                                 // A pen is centred on its path, so half its width is added: the
                                 // stroke then covers 1.2 to 2.1 px from the side.
                                 const double inset = 1.2 + 0.45;
                                 into.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 20.8,
                                                      20.8);
                             },
                             outlineEdge);
    }

private:
    const CharacterCard* card_;
};

} // namespace

CoverFallback::CoverFallback(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("cover-fallback"));
    setAttribute(Qt::WA_TranslucentBackground);
}

// `character` is moved into character_ first, so the body must read the member and not the
// parameter.
CharacterCard::CharacterCard(Character character, std::function<void()> onTap, bool applyCommunityBlur, QWidget* parent,
                             int coverDecodeWidth)
    : QWidget(parent), character_(std::move(character)), onTap_(std::move(onTap))
{
    setCursor(Qt::PointingHandCursor);
    // Its own repaint boundary: a native-free opaque child region per card.
    setAttribute(Qt::WA_StaticContents);
    const auto theme = AppTheme::of(this);

    // An empty resolved address decides two things below: the fallback takes the cover's place,
    // and the blur is left out.
    coverAddress_ = resolveMediaUrl(character_.coverImageUrl);
    if (!coverAddress_.isEmpty()) {
        cover_ = new CachedCoverImage(QUrl(coverAddress_), ImageFit::cover,
                                      [](QWidget* context, const QString&) { return new CoverFallback(context); }, this,
                                      nullptr, coverDecodeWidth);
        cover_->setObjectName(QStringLiteral("cover"));
        // Cut to the rounded card with smooth edges (a blurred cover is blurred after).
        setPictureShape(cover_, PictureShape::rounded(radius));
    } else {
        cover_ = new CoverFallback(this);
    }
    coverBlurred_ = applyCommunityBlur && character_.communityBlurEnabled && !coverAddress_.isEmpty();
    if (coverBlurred_) {
        // The sigma of 12 gives a radius of 30. setGraphicsEffect() hands the effect to the cover,
        // which deletes it.
        auto* blur = new QGraphicsBlurEffect(cover_);
        // Qt's blur radius spans about 2.5 standard deviations.
        blur->setBlurRadius(coverBlurSigma * 2.5);
        blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
        cover_->setGraphicsEffect(blur);
    }
    // Siblings stack in the order they are created, so the shade has to come after the cover and
    // before the texts and pills it sets off.
    shade_ = new CardShade(this);

    categories_ = new QWidget(this);
    categories_->setObjectName(QStringLiteral("categories"));
    auto* categoryFlow = new FlowLayout(categories_, 6, 6);
    for (const QString& category : shownCategories())
        categoryFlow->addWidget(new MetaPill(std::nullopt, category, categories_));
    usage_ = new MetaPill(usageGlyph, QString::number(character_.usageCount), this);
    usage_->setObjectName(QStringLiteral("usage"));

    bottom_ = new QWidget(this);
    // The subtitle may take two lines and the pills may wrap, so this column's height depends on
    // its width; layoutLayers() asks the layout for it.
    auto* column = new QVBoxLayout(bottom_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* name = new ElidedText(character_.name, 1, bottom_);
    name->setObjectName(QStringLiteral("name"));
    TextStyle nameStyle = theme->textTheme.titleMedium;
    nameStyle.weight = 800;
    name->setFont(nameStyle.font());
    name->setColor(Qt::white);
    column->addWidget(name);
    column->addSpacing(4);
    auto* subtitle = new ElidedText(character_.subtitle, 2, bottom_);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setFont(theme->textTheme.bodyMedium.font());
    subtitle->setColor(colorAt(Qt::white, 0.94));
    column->addWidget(subtitle);
    column->addSpacing(8);
    auto* pills = new QWidget(bottom_);
    pills->setObjectName(QStringLiteral("tags"));
    auto* pillFlow = new FlowLayout(pills, 6, 6);
    for (const QString& tag : shownTags())
        pillFlow->addWidget(new TagPill(tag, pills));
    // Likes are added after the tags, so the row holds at most three pills and still shows the
    // counter when the character has no tags.
    auto* likes = new MetaPill(heartGlyph, QString::number(character_.likes), pills);
    likes->setObjectName(QStringLiteral("likes"));
    pillFlow->addWidget(likes);
    column->addWidget(pills);

    outline_ = new InnerOutline(this);
    // The shadow is the grid's to draw, from a cached image: an effect on every card
    // would blur it again on each paint.
}

// mid() returns what there is when the list is shorter than two, so an empty list gives no pills.
QStringList CharacterCard::shownCategories() const { return character_.categories.mid(0, 2); }

QStringList CharacterCard::shownTags() const { return character_.tags.mid(0, 2); }

// Falls back to the outline colour at 18 % when the palette sets no shadow, so the shadow then
// follows the same order of choice as outlineColor().
QColor CharacterCard::shadowColor() const
{
    const auto theme = AppTheme::of(this);
    return theme->palette.shadow.isValid() ? theme->palette.shadow : colorAt(outlineColor(), 0.18);
}

// Takes the first valid colour of selection fill, accent and scheme primary. The theme is looked
// up on each call, so callers that ask while painting get the current one.
QColor CharacterCard::outlineColor() const
{
    const auto theme = AppTheme::of(this);
    if (theme->palette.selectionFill.isValid())
        return theme->palette.selectionFill;
    if (theme->palette.accent.isValid())
        return theme->palette.accent;
    return theme->scheme.primary;
}

void CharacterCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutLayers();
}

// Places the layers by hand because they overlap, which a box layout would not do. It uses every
// child, so the constructor must have created them all before a resize arrives.
void CharacterCard::layoutLayers()
{
    const QRect all = rect();
    cover_->setGeometry(all);
    shade_->setGeometry(all);
    const int usageWidth = usage_->sizeHint().width();
    usage_->setGeometry(width() - 10 - usageWidth, 10, usageWidth, usage_->sizeHint().height());
    // The categories get what the usage pill leaves: on a card 200 wide with a pill of 50, the
    // pill starts at 140 and the categories span 10 to 134, which keeps a gap of 6. Narrow cards
    // are held at 0 instead of going negative.
    const int categoryWidth = std::max(0, width() - 20 - usageWidth - 6);
    categories_->setGeometry(10, 10, categoryWidth, categories_->layout()->heightForWidth(categoryWidth));
    const int innerWidth = std::max(0, width() - 24);
    const int bottomHeight = bottom_->layout()->heightForWidth(innerWidth);
    // Anchored to the bottom, so longer text grows upwards: on a card 300 high, a column of 90
    // starts at 198.
    bottom_->setGeometry(12, height() - 12 - bottomHeight, innerWidth, bottomHeight);
    outline_->setGeometry(all);
    outline_->raise();
}

void CharacterCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor outline = outlineColor();
    const QColor fill = pressed_ ? colorAt(outline, 0.12) : QColor(0, 0, 0, 0);
    // The inset of 0.7 is half the 1.4 pen, which puts the stroke's outer rim on the card's side.
    // Bands are enough while the fill is fully transparent; a pressed card has a tinted inside, so
    // an edge of 0 draws the whole pixmap.
    drawCachedDecoration(painter, size(),
                         QStringLiteral("card-outline/%1/%2").arg(outline.name(QColor::HexArgb), fill.name(QColor::HexArgb)),
                         [this, outline, fill](QPainter& into) {
                             into.setRenderHint(QPainter::Antialiasing);
                             into.setPen(QPen(outline, 1.4));
                             into.setBrush(fill);
                             into.drawRoundedRect(QRectF(rect()).adjusted(0.7, 0.7, -0.7, -0.7), radius, radius);
                         },
                         fill.alpha() == 0 ? outlineEdge : 0);
}

// The base handler is not called, since it would ignore the event and pass it on to the parent;
// here the event stays accepted.
void CharacterCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        update();
    }
}

void CharacterCard::mouseReleaseEvent(QMouseEvent* event)
{
    // The flag is cleared for whichever button is released, so releasing another button during a
    // left press cancels the tap.
    const bool wasPressed = pressed_;
    pressed_ = false;
    update();
    // A release outside the card does nothing, which lets the user drag off to cancel. The action
    // runs last, after the pressed state is settled, and nothing here touches the card after it.
    if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
}

} // namespace korvel
