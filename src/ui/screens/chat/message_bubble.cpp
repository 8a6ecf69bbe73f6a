/*
 * Builds and paints one chat message: a rounded box around the text, with an optional avatar,
 * selection dot, badge, quoted message and row of action buttons. Everything starts at
 * MessageBubble::setData, which takes a full BubbleData, creates, updates or removes the child
 * widgets to match, then drops the cached geometry and places the children again. Position and
 * height come from one function, geometryFor, which height queries, placing, hit tests and
 * painting share, so they agree on where the box is. The children report clicks by signal, and the
 * bubble passes them on with the id of the message it is bound to at that moment. Code that
 * changes anything geometryFor reads must reset geometry_.width to -1 first, or the old layout
 * stays in use.
 */
#include "screens/chat/message_bubble.h"

#include "screens/chat/chat_glyph_button.h"
#include "message_views/markdown_message.h"
#include "message_views/streaming_text_reveal.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"
#include "utils/media_url.h"
#include "utils/text_utils.h"
#include "widgets/images.h"
#include "widgets/sideways_scroll.h"
#include "widgets/widget_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvel {

namespace {

// Sets size and weight only and leaves the colour at the default of TextStyle, so painting code
// that uses this style picks its own pen.
TextStyle chatStyle(double size, int weight)
{
    TextStyle style;
    style.size = size;
    style.weight = weight;
    return style;
}

// Walks clockwise from just after the top left corner, with one radius per corner in the order top
// left, top right, bottom right, bottom left. Qt measures arc angles counter-clockwise from three
// o'clock, so each corner has a sweep of -90. With a right edge at 200 and tr of 24, the top line
// stops at 176 and the arc runs inside a 48 wide square starting at 152.
QPainterPath roundedPath(const QRectF& r, double tl, double tr, double br, double bl)
{
    QPainterPath path;
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
    path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(r.right(), r.bottom() - br);
    path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(r.left() + bl, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(r.left(), r.top() + tl);
    path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

// Palette entries may be unset, which shows as an invalid QColor; a valid but fully transparent
// colour counts as set and is kept.
QColor orElse(const QColor& color, const QColor& fallback)
{
    return color.isValid() ? color : fallback;
}

// Used both to build the text view and to measure the text in naturalTextWidth, so the measured
// width belongs to the font that is drawn.
TextStyle bubbleTextStyle(const AppTheme& theme, double fontSize, const QColor& color)
{
    TextStyle style = theme.textTheme.bodyLarge;
    style.size = fontSize;
    style.color = color.isValid() ? color : textOf(theme);
    return style;
}

// The first character (grapheme) of a text.
QString firstGrapheme(const QString& text)
{
    if (text.isEmpty())
        return {};
    // Cutting by grapheme keeps a character made of several UTF-16 units whole: an emoji stored as
    // a surrogate pair gives 2 units here, where left(1) would give half of it.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    // toNextBoundary gives -1 when it finds no boundary; one code unit is then taken so the result
    // is not empty.
    return text.left(end > 0 ? end : 1);
}

// Pictures cut to a circle with smooth edges: the avatar widgets paint their own round frame.
void clipRound(QWidget* widget)
{
    setPictureShape(widget, PictureShape::circle());
}

} // namespace

// Looks for anything shaped like a tag while a reply is still streaming. "<b>" matches, "a < b"
// does not because no ">" follows, and "<>" does not because at least one character must stand
// between. A finished text gives false whatever it holds, so callers must not read false as "has
// no tags".
bool shouldBypassStreamingReveal(const QString& text, bool isStreaming)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    return isStreaming && tag.match(text).hasMatch();
}

int BubbleMetrics::avatarSize(double fontSize)
{
    // Grows with the font between fixed ends and drops the fraction: size 16 gives 50.4, so 50;
    // size 8 gives 39.2 and is raised to 40; from size 20 on it stays at 56.
    return int(std::clamp(1.4 * fontSize + 28, 40.0, 56.0));
}

// ContextMessageBadge

ContextMessageBadge::ContextMessageBadge(const QString& label, bool isUser, QWidget* parent)
    : QWidget(parent), label_(label), isUser_(isUser)
{
    setObjectName(QStringLiteral("context-badge"));
}

// Shared by sizeHint and paintEvent; if the two used different fonts the label would no longer fit
// the pill measured for it.
QFont ContextMessageBadge::labelFont() const
{
    return styleFont(chatStyle(12, 700), 700);
}

// Leaves 8 pixels on each side of the label and 4 above and below.
QSize ContextMessageBadge::sizeHint() const
{
    const QFontMetrics metrics(labelFont());
    return {metrics.horizontalAdvance(label_) + 16, metrics.height() + 8};
}

void ContextMessageBadge::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    const QColor color = isUser_ ? orElse(theme.palette.userBubbleBorder, theme.scheme.primary) : accentOf(theme);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset puts the centre of the 1 pixel pen inside the widget, so the outline is
    // neither cut at the edge nor blurred over two pixels. The other frames in this code use the
    // same inset.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(colorAt(color, 0.25), 1));
    painter.setBrush(colorAt(color, 0.08));
    // A radius of half the height turns the rectangle into a pill at any font height.
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(color);
    painter.setFont(labelFont());
    drawTextWithColourEmoji(&painter, rect(), Qt::AlignCenter, label_);
}

// InlineQuotePreview

InlineQuotePreview::InlineQuotePreview(const ChatMessageQuote& quote, QWidget* parent) : QWidget(parent), quote_(quote)
{
    setObjectName(QStringLiteral("inline-quote"));
    setCursor(Qt::PointingHandCursor);
}

QString InlineQuotePreview::heading() const
{
    return quote_.isUser ? QStringLiteral("引用你的消息") : QStringLiteral("引用 AI 回复");
}

// The width adds up the parts paintEvent lays out: 10 margin, 3 accent bar, 9 gap, the preview
// text, 10 margin. A preview 200 wide asks for 232; one under 90 counts as 90, giving 122; the
// total stops at 420 and the painter shortens the rest. The height is fixed, which lets the bubble
// place the quote without measuring it.
QSize InlineQuotePreview::sizeHint() const
{
    const QFontMetrics metrics(styleFont(chatStyle(12, 700)));
    return {std::min(420, 10 + 3 + 9 + std::max(metrics.horizontalAdvance(quote_.preview), 90) + 10), boxHeight};
}

void InlineQuotePreview::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    const AppPalette& p = theme.palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor fill = orElse(p.chatPanelSurface, theme.scheme.surfaceContainerHigh);
    const QColor border = p.isMinimal ? colorAt(orElse(p.selectionBorder, theme.scheme.secondary), 0.46)
                                      : colorAt(orElse(p.border, theme.dividerColor), 0.8);
    painter.setPen(QPen(border, 1));
    painter.setBrush(colorAt(fill, p.secondaryCardOpacity));
    painter.drawRoundedRect(box, 12, 12);
    const QColor accent = accentOf(theme);
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawRoundedRect(QRectF(10, (height() - 30) / 2.0, 3, 30), 1.5, 1.5);
    // Must stay equal to the left-hand parts summed in sizeHint, or the text and the width asked
    // for drift apart.
    const int textX = 10 + 3 + 9;
    // A widget narrower than its margins would give a negative width here; zero keeps the
    // rectangles below valid.
    const int textWidth = std::max(0, width() - textX - 10);
    painter.setPen(accent);
    painter.setFont(styleFont(chatStyle(12, 400)));
    drawTextWithColourEmoji(&painter, QRect(textX, 7, textWidth, 15), Qt::AlignLeft | Qt::AlignVCenter, heading());
    const QFont previewFont = styleFont(chatStyle(12, 700), 700);
    painter.setFont(previewFont);
    painter.setPen(mutedOf(theme));
    // The bubble may give the quote less room than it asked for, so the preview is shortened to
    // the width at hand on each paint.
    const QString elided = QFontMetrics(previewFont).elidedText(quote_.preview, Qt::ElideRight, textWidth);
    drawTextWithColourEmoji(&painter, QRect(textX, 25, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter, elided);
}

void InlineQuotePreview::mouseReleaseEvent(QMouseEvent* event)
{
    // The release must still be over the quote, so dragging off it cancels the click. Accepting
    // the event keeps it from travelling on to the parent bubble, which would otherwise count the
    // same click as a tap on the message.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        emit clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// SelectDot

SelectDot::SelectDot(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("select-dot"));
    setFixedSize(BubbleMetrics::dotSize, BubbleMetrics::dotSize);
    // Clicks fall through to the bubble beneath; the dot only shows the state and never changes
    // it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Records the target state and moves progress_ towards it; paintEvent draws from progress_ alone.
// Setting the state it already has does nothing, so repeated binds do not restart a running
// animation.
void SelectDot::setSelected(bool selected)
{
    if (selected_ == selected)
        return;
    selected_ = selected;
    // The look moves to the new state over 160 ms (hidden dots take it at once).
    if (!animation_) {
        animation_ = new QVariantAnimation(this);
        animation_->setDuration(160);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            progress_ = value.toDouble();
            update();
        });
    }
    // Stopped before either path below, so a run still in progress cannot overwrite progress_
    // after it was set directly.
    animation_->stop();
    if (!isVisible()) {
        progress_ = selected ? 1.0 : 0.0;
        update();
        return;
    }
    // Starts from where the look is now, not from an end. If the dot is deselected at progress
    // 0.4, it fades from 0.4 to 0 without first jumping to 1.
    animation_->setStartValue(progress_);
    animation_->setEndValue(selected ? 1.0 : 0.0);
    animation_->start();
}

void SelectDot::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    const AppPalette& p = theme.palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double t = std::clamp(progress_, 0.0, 1.0);
    // Blends each channel, alpha included, in a straight line: at t of 0.25 an alpha going from 0
    // to 0.8 is 0.2.
    const auto mix = [t](const QColor& from, const QColor& to) {
        return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                                float(from.greenF() + (to.greenF() - from.greenF()) * t),
                                float(from.blueF() + (to.blueF() - from.blueF()) * t),
                                float(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
    };
    const QColor offBorder = orElse(p.assistantBubbleBorder, theme.dividerColor);
    const QColor onBorder = orElse(p.selectionBorder, theme.scheme.primary);
    const QColor onFill = orElse(p.selectionFill, QColor(Qt::transparent));
    // The unselected fill is the selected colour with zero alpha, so the change is a pure fade;
    // starting from another transparent colour would tint the steps in between.
    QColor offFill = onFill;
    offFill.setAlpha(0);
    painter.setPen(QPen(mix(offBorder, onBorder), 1));
    painter.setBrush(mix(offFill, onFill));
    painter.drawEllipse(circle);
    // The tick fades with the same progress as the ring and is left out entirely at 0.
    if (t > 0) {
        painter.setOpacity(t);
        painter.setPen(Qt::white);
        painter.setFont(AppIcons::font(14));
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(chatglyph::check));
    }
}

// MessageAvatar

MessageAvatar::MessageAvatar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("message-avatar"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Picks what the avatar shows, in order: the picture at imageUrl, the base64 picture, or the
// painted fallback. The fallback is always painted underneath, so it shows while a picture is
// missing or has failed.
void MessageAvatar::setAvatar(const QString& imageUrl, const QString& imageBase64,
                              const std::optional<AvatarPresetOption>& preset, bool isUser,
                              const QString& fallbackLabel, int size)
{
    // Comes before the comparison below because the size is not part of it: when only the font
    // size changes, the avatar still resizes, and resizeEvent refits the existing picture without
    // loading it again.
    setFixedSize(size, size);
    // configured_ lets the first call through even when all its arguments equal the initial field
    // values. Later calls with the same content keep the loaded picture, which matters because the
    // bubble calls this at each changed bind.
    if (configured_ && imageUrl == imageUrl_ && imageBase64 == imageBase64_ && preset == preset_ && isUser == isUser_
        && fallbackLabel == label_)
        return;
    configured_ = true;
    imageUrl_ = imageUrl;
    imageBase64_ = imageBase64;
    preset_ = preset;
    isUser_ = isUser;
    label_ = fallbackLabel;
    // The pointer is a guarded one and turns null on delete, so the test further down sees a
    // picture only if one of the branches made a new one.
    delete picture_;
    // An address that resolves to nothing counts as no address, which lets the base64 picture take
    // its turn.
    const QString address = imageUrl.isEmpty() ? QString() : resolveMediaUrl(imageUrl);
    if (!address.isEmpty()) {
        picture_ = new CachedCoverImage(QUrl(address), ImageFit::cover, [](QWidget*, const QString&) { return nullptr; },
                                        this);
        // On a load error nothing covers the painted fallback.
        connect(static_cast<CachedCoverImage*>(picture_.data()), &CachedCoverImage::failed, this, [this] {
            if (picture_)
                picture_->hide();
        });
    } else if (!imageBase64.isEmpty()) {
        auto* picture = new CachedBase64Image(imageBase64, nullptr, ImageFit::cover, this);
        picture->setFilterQuality(FilterQuality::low);
        picture_ = picture;
    }
    if (picture_) {
        // The picture is a child with mouse handling of its own; without this it would take the
        // clicks the avatar means to let through.
        picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
        picture_->setGeometry(rect());
        clipRound(picture_);
        picture_->show();
    }
    update();
}

// The preset's icon comes first, then the first character of the label, then the standard glyph
// for user or assistant. paintEvent chooses its font by the same order, so both must change
// together.
QString MessageAvatar::fallbackText() const
{
    if (preset_)
        return AppIcons::glyph(preset_->icon);
    if (!label_.isEmpty())
        return firstGrapheme(label_);
    return AppIcons::glyph(isUser_ ? chatglyph::user : chatglyph::bot);
}

void MessageAvatar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(QPointF(0, 0), QPointF(width(), height()));
    // Two colours are the least this can spread, since the position divides by the count minus
    // one. Three colours land at 0, 0.5 and 1; a preset with fewer falls to the built-in gradients
    // below.
    if (preset_ && preset_->colors.size() >= 2) {
        for (qsizetype i = 0; i < preset_->colors.size(); ++i)
            gradient.setColorAt(double(i) / double(preset_->colors.size() - 1), QColor::fromRgba(preset_->colors.at(i)));
    } else if (isUser_) {
        gradient.setColorAt(0, QColor::fromRgba(0xFF6B8FB7));
        gradient.setColorAt(1, QColor::fromRgba(0xFF4A6B8A));
    } else {
        gradient.setColorAt(0, QColor::fromRgba(0xFFF0F4FA));
        gradient.setColorAt(1, QColor::fromRgba(0xFFE4EAF4));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(QRectF(rect()));
    // True exactly when fallbackText gives an icon glyph. Icon code points need the icon font, and
    // a letter needs the text font, so a mismatch would draw the wrong shapes.
    const bool glyph = preset_ || label_.isEmpty();
    painter.setPen(Qt::white);
    painter.setFont(glyph ? AppIcons::font(18) : styleFont(chatStyle(16, 600), 600));
    painter.drawText(rect(), Qt::AlignCenter, fallbackText());
}

void MessageAvatar::resizeEvent(QResizeEvent*)
{
    if (picture_) {
        picture_->setGeometry(rect());
        clipRound(picture_);
    }
}

// ChatAvatar

ChatAvatar::ChatAvatar(const Character& character, const QList<QColor>& gradientColors, int size, QWidget* parent)
    : QWidget(parent), character_(character), colors_(gradientColors)
{
    setObjectName(QStringLiteral("chat-avatar"));
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The picture is chosen once, in the constructor, so a character with a new cover needs a new
    // ChatAvatar.
    const QString address = resolveMediaUrl(character.coverImageUrl);
    if (!address.isEmpty()) {
        auto* picture = new CachedCoverImage(QUrl(address), ImageFit::cover,
                                             [](QWidget*, const QString&) { return nullptr; }, this);
        // On failure the picture hides and leaves the painted initial visible. The picture is its
        // own receiver, so the connection ends with it.
        connect(picture, &CachedCoverImage::failed, picture, &QWidget::hide);
        picture->setAttribute(Qt::WA_TransparentForMouseEvents);
        picture_ = picture;
        picture->setGeometry(rect());
        clipRound(picture);
    }
}

QString ChatAvatar::fallbackText() const
{
    return firstGrapheme(character_.name);
}

void ChatAvatar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(QPointF(0, 0), QPointF(width(), height()));
    // A single colour is put at 0 because the usual formula would divide zero by zero. Two colours
    // give 0 and 1.
    for (qsizetype i = 0; i < colors_.size(); ++i)
        gradient.setColorAt(colors_.size() == 1 ? 0 : double(i) / double(colors_.size() - 1), colors_.at(i));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(QRectF(rect()));
    const AppTheme& theme = themeOf(this);
    painter.setPen(textOf(theme));
    painter.setFont(styleFont(theme.textTheme.titleMedium, 600));
    painter.drawText(rect(), Qt::AlignCenter, fallbackText());
}

void ChatAvatar::resizeEvent(QResizeEvent*)
{
    if (picture_) {
        picture_->setGeometry(rect());
        clipRound(picture_);
    }
}

// MessageControlsBar

MessageControlsBar::MessageControlsBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("message-controls"));
    // The row lives on a strip as wide as it needs; the bar shows the part that fits.
    strip_ = new QWidget(this);
    strip_->setObjectName(QStringLiteral("message-controls-row"));
    auto* row = new QHBoxLayout(strip_);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(0);
    // Sideways turns (a sideways wheel, or Shift turning the wheel) and drags move the
    // row; the list keeps plain vertical turns.
    sideways_ = new SidewaysScroller(
        this, SidewaysScroller::Row{[this] { return scroll_; }, [this] { return maxScrollOffset(); }, [this](int x) { scrollTo(x); }},
        false);
    // The strip covers the bar, so wheel turns and drags on the gaps between buttons arrive at the
    // strip and not at the bar.
    sideways_->watch(strip_);
}

// Each item is watched too, since a drag or wheel turn over a button reaches the button first. The
// order of calls is the order in the row, and setData relies on items_ following the list from
// itemsFor position by position.
void MessageControlsBar::addItem(QWidget* item)
{
    sideways_->watch(item);
    strip_->layout()->addWidget(item);
    // Shown at once (a layout shows new children only at the next turn of the event loop).
    item->show();
    items_.append(item);
}

// How far the row sticks out of the bar: a row of 300 in a bar of 220 can move by 80, and a row
// that fits gives 0, which turns scrolling off.
int MessageControlsBar::maxScrollOffset() const
{
    return std::max(0, strip_->layout()->sizeHint().width() - width());
}

void MessageControlsBar::scrollTo(int x)
{
    const int clamped = std::clamp(x, 0, maxScrollOffset());
    if (clamped == scroll_)
        return;
    scroll_ = clamped;
    placeStrip();
}

// Clamps the offset again because the row or the bar may have changed size since it was set. An
// offset of 80 becomes 30 when the bar grows from 220 to 270 around a row of 300. The strip is
// never narrower than the bar.
void MessageControlsBar::placeStrip()
{
    scroll_ = std::clamp(scroll_, 0, maxScrollOffset());
    strip_->setGeometry(-scroll_, 0, std::max(width(), strip_->layout()->sizeHint().width()), height());
}

void MessageControlsBar::resizeEvent(QResizeEvent*)
{
    placeStrip();
}

// Forgets the shape together with the widgets, so the next setData builds the row from nothing.
// The three named pointers refer to widgets in items_ and have to be reset with them, or setData
// would touch deleted ones.
void MessageControlsBar::clear()
{
    for (QWidget* item : std::as_const(items_))
        delete item;
    items_.clear();
    shape_.clear();
    pageLabel_ = nullptr;
    modelLabel_ = nullptr;
    memoryButton_ = nullptr;
    delete spin_;
    spin_ = nullptr;
}

// A null signal leaves the click unconnected for a caller that connects it itself, as setData does
// to route clicks through trigger.
GlyphButton* MessageControlsBar::addButton(char32_t glyph, const QString& tooltip, bool enabled,
                                           void (MessageControlsBar::*signal)())
{
    auto* button = new GlyphButton(glyph, 17, BubbleMetrics::barButton, tooltip, strip_);
    button->setEnabled(enabled);
    if (signal)
        connect(button, &QToolButton::clicked, this, signal);
    addItem(button);
    return button;
}

// Decides from the data alone which items the row has and whether each is enabled. A passing state
// such as a busy memory job or a context message disables a button instead of leaving it out, so
// the set of items stays the same and setData can keep its widgets.
QList<MessageControlsBar::Item> MessageControlsBar::itemsFor(const BubbleData& data)
{
    const bool context = data.isContext;
    // An ephemeral prompt cannot be taken back, regenerated or edited; its stop, delete, copy and
    // quote buttons do not depend on this.
    const bool turnActionsAllowed = !data.message.ephemeralPrompt;
    QList<Item> items;
    const auto button = [&items](Action action, char32_t glyph, const QString& tooltip, bool enabled) {
        items.append({Item::Kind::button, action, glyph, tooltip, enabled});
    };
    // While text is streaming only revoke and stop are offered, whatever the pager or active state
    // says.
    if (data.isStreaming) {
        button(Action::revoke, chatglyph::revoke, QStringLiteral("撤回这一轮"), !context && turnActionsAllowed);
        button(Action::stop, chatglyph::stop, QStringLiteral("中止生成"), !context);
        return items;
    }
    const int index = data.message.currentAlternativeIndex();
    const int count = data.message.alternativeCount();
    if (data.showsPager()) {
        const bool pagerEnabled = !data.selectionMode;
        // The index counts from 0 and the label from 1. At index 0 of 3 the label reads "1 / 3",
        // previous is off and next is on; at index 2 it is the other way round. This is what keeps
        // trigger from asking for a page outside the range.
        button(Action::previous, chatglyph::previous, QStringLiteral("上一页"), pagerEnabled && index > 0);
        items.append({Item::Kind::page, Action::none, 0, QStringLiteral("%1 / %2").arg(index + 1).arg(count), true});
        button(Action::next, chatglyph::next, QStringLiteral("下一页"), pagerEnabled && index < count - 1);
    }
    if (data.isActive && !data.selectionMode) {
        button(Action::regenerate, chatglyph::regenerate, QStringLiteral("重新生成"), !context && turnActionsAllowed);
        button(Action::revoke, chatglyph::revoke, QStringLiteral("撤回这一轮"), !context && turnActionsAllowed);
        button(Action::remove, chatglyph::trash, QStringLiteral("删除当前消息"), !context);
        button(Action::edit, chatglyph::edit, QStringLiteral("编辑后重新生成"), !context && turnActionsAllowed);
        // Copy is the one action here that stays enabled for context messages, since it changes
        // nothing in the conversation.
        button(Action::copy, chatglyph::copy, QStringLiteral("复制"), true);
        button(Action::quote, chatglyph::quote, QStringLiteral("引用"), !context);
        if (!data.isUser) {
            button(Action::memory, chatglyph::memory,
                   data.memoryBusy ? QStringLiteral("正在生成记忆") : QStringLiteral("生成记忆"),
                   !data.memoryBusy && !context);
            // A missing model name and an empty one are treated alike: no label is added.
            const QString model = data.modelName.value_or(QString());
            if (!model.isEmpty())
                items.append({Item::Kind::model, Action::none, 0, model, true});
        }
    }
    return items;
}

// Turns a button's action into the matching signal. The page actions work from pageIndex_ at the
// time of the click, so a button kept through several binds still moves relative to the page now
// shown.
void MessageControlsBar::trigger(Action action)
{
    switch (action) {
    case Action::regenerate: emit regenerate(); break;
    case Action::revoke: emit revoke(); break;
    case Action::stop: emit stop(); break;
    case Action::remove: emit deleteRequested(); break;
    case Action::edit: emit edit(); break;
    case Action::copy: emit copy(); break;
    case Action::quote: emit quote(); break;
    case Action::memory: emit createMemory(); break;
    case Action::previous: emit selectPage(pageIndex_ - 1); break;
    case Action::next: emit selectPage(pageIndex_ + 1); break;
    case Action::none: break;
    }
}

void MessageControlsBar::setData(const BubbleData& data)
{
    // A streaming tick or a poll rebinds the bar many times a second: the widgets stay
    // and only their state changes, so a press that is held across a tick still clicks.
    // The row is built anew only when the set of items changes.
    const AppTheme& theme = themeOf(this);
    pageIndex_ = data.message.currentAlternativeIndex();
    const QList<Item> items = itemsFor(data);
    // Only kind and action make up the shape. Text and enabled state are left out on purpose:
    // going from "1 / 3" to "2 / 3" updates a label, while the arrival of a new button rebuilds
    // the row.
    QList<std::pair<Item::Kind, Action>> shape;
    for (const Item& item : items)
        shape.append({item.kind, item.action});
    const bool rebuilt = shape != shape_;
    if (rebuilt) {
        clear();
        for (const Item& item : items) {
            if (item.kind == Item::Kind::button) {
                GlyphButton* button = addButton(item.glyph, item.text, item.enabled, nullptr);
                // Copied because the lambda outlives the loop's item; the action is all the button
                // needs to remember.
                const Action action = item.action;
                connect(button, &QToolButton::clicked, this, [this, action] { trigger(action); });
                if (action == Action::memory)
                    memoryButton_ = button;
            } else if (item.kind == Item::Kind::page) {
                pageLabel_ = new QLabel(strip_);
                pageLabel_->setObjectName(QStringLiteral("page-text"));
                pageLabel_->setTextFormat(Qt::PlainText);
                pageLabel_->setContentsMargins(6, 0, 6, 0);
                styleLabel(pageLabel_, chatStyle(12, 700), mutedOf(theme), 700);
                addItem(pageLabel_);
            } else {
                modelLabel_ = new QLabel(strip_);
                modelLabel_->setObjectName(QStringLiteral("model-name"));
                modelLabel_->setTextFormat(Qt::PlainText);
                modelLabel_->setContentsMargins(4, 0, 4, 0);
                styleLabel(modelLabel_, chatStyle(10, 400), colorAt(mutedOf(theme), 0.6));
                addItem(modelLabel_);
            }
        }
        shape_ = shape;
        // The old offset belonged to a different row, so a new one starts at its left end.
        scroll_ = 0;
    }
    bool resized = rebuilt;
    // Works by position: after the check above, items_ has the same kinds in the same order as
    // items, which is also what makes the static casts below valid. Values are compared before
    // they are set, so an unchanged tick causes no repaint or tooltip change.
    for (qsizetype i = 0; i < items.size(); ++i) {
        const Item& item = items.at(i);
        QWidget* widget = items_.at(i);
        if (item.kind == Item::Kind::button) {
            auto* button = static_cast<GlyphButton*>(widget);
            if (button->isEnabled() != item.enabled)
                button->setEnabled(item.enabled);
            if (button->toolTip() != item.text) {
                button->setToolTip(item.text);
                button->setAccessibleName(item.text);
            }
        } else if (auto* label = static_cast<QLabel*>(widget); label->text() != item.text) {
            label->setText(item.text);
            // A label's new text changes its width and moves what follows it. Changes to a
            // button's state do not, as the buttons are built with a fixed size value, so they ask
            // for no new layout.
            resized = true;
        }
    }
    // Without a memory button there is nothing to turn, for example while the message is
    // streaming, so a busy flag alone starts no animation.
    const bool busy = data.memoryBusy && memoryButton_;
    // Created once for the whole busy period; starting it again at each tick would throw the icon
    // back to 0 degrees every time.
    if (busy && !spin_) {
        spin_ = new QVariantAnimation(this);
        spin_->setStartValue(0.0);
        spin_->setEndValue(360.0);
        spin_->setDuration(760);
        // -1 repeats without end, so the animation stops only when it is deleted here or in clear.
        spin_->setLoopCount(-1);
        GlyphButton* target = memoryButton_;
        // The button is the receiver of the connection, so Qt drops it when a rebuild deletes the
        // button, and the captured pointer is not used afterwards.
        connect(spin_, &QVariantAnimation::valueChanged, target,
                [target](const QVariant& value) { target->setRotation(value.toDouble()); });
        spin_->start();
    } else if (!busy && spin_) {
        delete spin_;
        spin_ = nullptr;
        if (memoryButton_)
            memoryButton_->setRotation(0);
    }
    if (theme.palette.isMinimal) {
        for (QWidget* item : std::as_const(items_)) {
            if (auto* button = qobject_cast<GlyphButton*>(item)) {
                button->setColor(textOf(theme));
                button->setDisabledColor(colorAt(mutedOf(theme), 0.56));
            }
        }
    }
    // The row's buttons take their places now, not at the next layout pass: a press
    // right after a rebuild must find them where they are drawn.
    if (resized)
        strip_->layout()->activate();
    // Runs on each bind, since the row or the offset may have changed while the bar itself kept
    // its size and got no resize event.
    placeStrip();
}

// Matches the tooltip as it is now and gives null when none is equal. While a memory job runs, its
// button is found under the busy text and not under the idle one.
GlyphButton* MessageControlsBar::button(const QString& tooltip) const
{
    for (QWidget* item : items_) {
        if (auto* button = qobject_cast<GlyphButton*>(item); button && button->toolTip() == tooltip)
            return button;
    }
    return nullptr;
}

QString MessageControlsBar::pageText() const
{
    return pageLabel_ ? pageLabel_->text() : QString();
}

QString MessageControlsBar::modelText() const
{
    return modelLabel_ ? modelLabel_->text() : QString();
}

// The width is that of the whole row; geometryFor may give the bar less, and the rest is then
// reached by scrolling.
QSize MessageControlsBar::sizeHint() const
{
    return strip_->layout()->sizeHint().expandedTo(QSize(0, BubbleMetrics::barHeight));
}

void MessageControlsBar::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    const AppPalette& p = theme.palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = orElse(p.chatPanelSurface, theme.scheme.surfaceContainerHigh);
    const QPen pen = p.isMinimal ? QPen(colorAt(orElse(p.selectionBorder, theme.scheme.secondary), 0.46), 0.95)
                                 : QPen(orElse(p.border, theme.dividerColor), 1);
    painter.setPen(pen);
    painter.setBrush(colorAt(fill, p.secondaryCardOpacity));
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(box, 20, 20);
}

// MessageBubble

MessageBubble::MessageBubble(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("message-bubble"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Tells layouts that the height depends on the width, as the text wraps; heightForWidth below
    // gives the answer.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // No width until the list places the bubble: its content is laid out at the width it
    // is shown at only, never at a default one first.
    resize(0, 0);
}

MessageBubble::~MessageBubble() = default;

// The text view is either the content itself or sits inside a StreamingTextReveal. Null means that
// nothing is bound yet or the reveal holds no such view.
MarkdownMessage* MessageBubble::markdown() const
{
    if (auto* direct = qobject_cast<MarkdownMessage*>(content_.data()))
        return direct;
    if (auto* reveal = qobject_cast<StreamingTextReveal*>(content_.data()))
        return qobject_cast<MarkdownMessage*>(reveal->view());
    return nullptr;
}

StreamingTextReveal* MessageBubble::reveal() const
{
    return qobject_cast<StreamingTextReveal*>(content_.data());
}

// Makes a text view without a parent; the caller attaches it. Colour, font and option handler are
// fixed at this point, which is why setData counts a change in any of them as a different message.
QWidget* MessageBubble::buildMarkdown(const QString& text, bool streaming)
{
    const AppTheme& theme = themeOf(this);
    MarkdownMessage::OptionHandler handler;
    if (!data_.isUser && data_.actionOptionsEnabled) {
        // The handler lives in the view and may be called when the bubble is already gone; the
        // guarded pointer makes it do nothing then.
        QPointer<MessageBubble> self(this);
        handler = [self](const ActionOption& option) {
            if (self)
                emit self->actionOption(option);
        };
    }
    auto* view = new MarkdownMessage(text, data_.isUser, streaming,
                                     bubbleTextStyle(theme, data_.fontSize, data_.textColor), std::move(handler));
    // The text takes the clicks on its links and cards; any other click on it taps the bubble.
    view->installEventFilter(this);
    return view;
}

// Chooses between a plain view and a step-by-step reveal, and keeps the existing widget where it
// can. When a stream ends, usesReveal_ keeps the reveal in place so the remaining text is not
// swapped in at once. If a tag turns up in the middle of a stream, bypass becomes true and the
// reveal is replaced by a plain view.
void MessageBubble::rebuildContent(bool sameMessage)
{
    const bool bypass = data_.isUser || shouldBypassStreamingReveal(data_.text, data_.isStreaming);
    // A reply that streams when it is bound is revealed step by step until it is rebound.
    const bool wantReveal = !bypass && (data_.isStreaming || (sameMessage && usesReveal_));
    // Reuse needs both the same message and the same kind of widget. setText then only passes on
    // the new text and streaming flag.
    if (content_ && sameMessage && wantReveal == usesReveal_) {
        if (auto* reveal = qobject_cast<StreamingTextReveal*>(content_.data()))
            reveal->setText(data_.text, data_.isStreaming);
        else if (auto* view = qobject_cast<MarkdownMessage*>(content_.data()))
            view->setText(data_.text, data_.isStreaming);
        return;
    }
    delete content_;
    usesReveal_ = wantReveal;
    if (wantReveal) {
        // The builder is stored in the reveal and called with the part of the text visible so far;
        // it reads the streaming flag at that time, not the one from when it was made.
        QPointer<MessageBubble> self(this);
        content_ = new StreamingTextReveal(
            data_.text, data_.isStreaming,
            [self](const QString& visible) -> QWidget* {
                return self ? self->buildMarkdown(visible, self->data_.isStreaming) : nullptr;
            },
            this);
        // A tick hands the longer text to the same view, which rebuilds only the blocks
        // that changed (building a new view per tick would parse and lay out everything).
        static_cast<StreamingTextReveal*>(content_.data())->setUpdater(&MarkdownMessage::updateRevealedView);
    } else {
        content_ = buildMarkdown(data_.text, data_.isStreaming);
        content_->setParent(this);
    }
    // Placed by place() at the width it is shown at: shown without a size of its own, a
    // widget would first be sized to its hint, which lays the whole message out at a
    // width it never has.
    content_->setAttribute(Qt::WA_Resized);
    content_->show();
}

// Binds the bubble to new data. The order matters: data_ is replaced first because the helpers
// read it, the children follow, and the geometry comes last because it measures badge, quote, text
// and bar. Equal data returns at once, so binding again is cheap.
void MessageBubble::setData(const BubbleData& data)
{
    if (bound_ && data == data_)
        return;
    // Besides id and side, this compares the values that are built into the text view. A new font
    // size under the same id therefore gives a new view, while longer text alone is handed to the
    // existing one.
    const bool sameMessage = bound_ && data.message.id == data_.message.id && data.isUser == data_.isUser
        && data.fontSize == data_.fontSize && data.textColor == data_.textColor
        && data.actionOptionsEnabled == data_.actionOptionsEnabled;
    // Kept because the badge was built with the previous isUser value, which data_ no longer holds
    // below.
    const BubbleData old = data_;
    data_ = data;
    bound_ = true;
    // The text or its style may differ, so the measured width is void; naturalTextWidth fills it
    // again when asked.
    naturalWidth_ = -1;

    if (data_.showAvatar) {
        if (!avatar_)
            avatar_ = new MessageAvatar(this);
        std::optional<AvatarPresetOption> preset;
        if (data_.isUser) {
            // Presets apply to the user's side only. An empty key stands for the default one, and
            // a key that is not in the list falls back to the first preset; with an empty list,
            // setAvatar gets none.
            const QString key = data_.userAvatarPreset.isEmpty() ? QStringLiteral("soft-pink") : data_.userAvatarPreset;
            for (const AvatarPresetOption& option : data_.avatarPresets) {
                if (option.key == key)
                    preset = option;
            }
            if (!preset && !data_.avatarPresets.isEmpty())
                preset = data_.avatarPresets.first();
        }
        // Without a picture, the assistant's avatar shows the first character of the model name,
        // or the "A" of "AI" when there is no name.
        const QString label = data_.isUser ? QString() : data_.modelName.value_or(QString());
        avatar_->setAvatar(data_.isUser ? data_.userAvatarUrl : data_.characterCoverUrl,
                           data_.isUser ? data_.userAvatarBase64 : QString(), preset, data_.isUser,
                           data_.isUser ? QString() : (label.isEmpty() ? QStringLiteral("AI") : label),
                           BubbleMetrics::avatarSize(data_.fontSize));
        avatar_->show();
    } else if (avatar_) {
        avatar_->hide();
    }

    if (data_.selectionMode) {
        if (!dot_)
            dot_ = new SelectDot(this);
        // Set before show: a dot that is still hidden takes its state at once, so entering
        // selection mode does not animate every dot already chosen.
        dot_->setSelected(data_.isSelected);
        dot_->show();
    } else if (dot_) {
        dot_->hide();
    }

    if (!isBlank(data_.badge)) {
        // A badge cannot change its label or side after it is built, so a difference in either
        // means a new one.
        if (!badge_ || badge_->label() != data_.badge || old.isUser != data_.isUser) {
            delete badge_;
            badge_ = new ContextMessageBadge(data_.badge, data_.isUser, this);
        }
        badge_->show();
    } else if (badge_) {
        delete badge_;
        badge_ = nullptr;
    }

    if (data_.message.quote) {
        if (!quote_ || quote_->quote() != *data_.message.quote) {
            delete quote_;
            quote_ = new InlineQuotePreview(*data_.message.quote, this);
            // Reads the quote from data_ at click time, and checks it, since the connection holds
            // no copy of its own.
            connect(quote_, &InlineQuotePreview::clicked, this, [this] {
                if (data_.message.quote)
                    emit scrollToMessage(data_.message.quote->messageId);
            });
        }
        quote_->show();
    } else if (quote_) {
        delete quote_;
        quote_ = nullptr;
    }

    // Comes before the geometry is measured, as geometryFor asks the content for its height.
    rebuildContent(sameMessage);

    if (data_.showsControls()) {
        if (!bar_) {
            bar_ = new MessageControlsBar(this);
            // This and the connections below read the id from data_ when they fire, so a bar kept
            // across a rebind speaks for the message now shown.
            connect(bar_, &MessageControlsBar::regenerate, this, [this] { emit regenerate(data_.message.id); });
            connect(bar_, &MessageControlsBar::revoke, this, [this] { emit revoke(data_.message.id); });
            connect(bar_, &MessageControlsBar::stop, this, &MessageBubble::stop);
            connect(bar_, &MessageControlsBar::deleteRequested, this,
                    [this] { emit deleteRequested(data_.message.id); });
            connect(bar_, &MessageControlsBar::edit, this, [this] { emit edit(data_.message.id); });
            connect(bar_, &MessageControlsBar::createMemory, this, [this] {
                if (!data_.isContext)
                    emit createMemory(data_.message.id);
            });
            connect(bar_, &MessageControlsBar::copy, this, [this] { emit copy(data_.message.id, data_.message.content()); });
            connect(bar_, &MessageControlsBar::quote, this,
                    [this] { emit quote(data_.message.id, data_.message.content(), data_.isUser); });
            connect(bar_, &MessageControlsBar::selectPage, this,
                    [this](int index) { emit selectPage(data_.message.id, index); });
        }
        bar_->setData(data_);
        bar_->show();
    } else if (bar_) {
        delete bar_;
        bar_ = nullptr;
    }

    // Has to follow all the changes above. Resetting it earlier would let a measurement made in
    // between be cached with half of the children updated.
    geometry_.width = -1;
    // A bubble the list has not placed yet has width 0; laying out is left to its first resize.
    if (width() > 0)
        place();
    update();
}

// Estimates how wide the text wants to be; geometryFor then limits it to the room there is. The
// result is kept until the next bind, with -1 meaning not measured.
int MessageBubble::naturalTextWidth() const
{
    if (naturalWidth_ >= 0)
        return naturalWidth_;
    // Short plain texts shrink the bubble to their width; anything with markup takes the
    // whole width the bubble may have.
    static const QRegularExpression markup(QStringLiteral("[*_#>|<`\\[\\]!~]|^\\s*([-+]|\\d+[.)])\\s"),
                                           QRegularExpression::MultilineOption);
    // Over 600 UTF-16 units the text is not measured line by line and takes the full width. So
    // does text with a marker such as "*" or "#" anywhere, or a line starting like "- item" or "1.
    // item", since its drawn width differs from that of the raw characters.
    if (data_.text.size() > 600 || markup.match(data_.text).hasMatch()) {
        naturalWidth_ = BubbleMetrics::maxBoxWidth;
        return naturalWidth_;
    }
    const QFontMetrics metrics(bubbleTextStyle(themeOf(this), data_.fontSize, data_.textColor).font());
    int widest = 0;
    // The widest line decides: lines of 80, 140 and 60 give 140, and with the 4 pixels of slack
    // added below, 144.
    for (const QString& line : data_.text.split(u'\n'))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    naturalWidth_ = widest + 4;
    return naturalWidth_;
}

// Computes the place of each part for one width and remembers only the last result. The reference
// points into that single cache entry, so a call with another width changes what an earlier caller
// holds. The box width is settled first, because the text's height depends on it, and then the
// parts are stacked from top to bottom.
const MessageBubble::Geometry& MessageBubble::geometryFor(int width) const
{
    if (geometry_.width == width)
        return geometry_;
    ++layoutCount_;
    Geometry g;
    g.width = width;
    const int avatar = data_.showAvatar ? BubbleMetrics::avatarSize(data_.fontSize) : 0;
    const int avatarSide = data_.showAvatar ? avatar + BubbleMetrics::gap : 0;
    const int dotSide = data_.selectionMode ? BubbleMetrics::dotSize + BubbleMetrics::gap : 0;
    // Space beside the box for avatar and dot. For the user it lies on the right, so the column
    // starts at 0; for the assistant it lies on the left and pushes the column over by this
    // amount.
    const int side = avatarSide + dotSide;
    const int columnX = data_.isUser ? 0 : side;
    // The floors of 40 here and 10 below keep the sizes positive in a very narrow list, at the
    // price of reaching past the given width.
    const int columnWidth = std::max(40, width - side);
    const int padding = BubbleMetrics::boxPadding;
    const int innerMax = std::max(10, std::min(BubbleMetrics::maxBoxWidth, columnWidth) - 2 * padding);
    // The text's wish comes first, then badge, quote and a minimum of 24 may widen it, each held
    // to innerMax. With innerMax 300, text 60 and a quote of 232 the inner width is 232; with
    // innerMax 200 it is 200.
    int inner = std::min(innerMax, naturalTextWidth());
    if (badge_)
        inner = std::max(inner, std::min(innerMax, badge_->sizeHint().width()));
    if (quote_)
        inner = std::max(inner, std::min(innerMax, quote_->sizeHint().width()));
    inner = std::max(inner, std::min(innerMax, 24));
    const int boxWidth = inner + 2 * padding;
    // The user's box ends at the right edge of its column and the assistant's starts at the left
    // edge, so a short message stays next to its avatar.
    const int boxX = data_.isUser ? columnX + columnWidth - boxWidth : columnX;
    int y = padding;
    if (badge_) {
        const QSize hint = badge_->sizeHint();
        g.badge = QRect(data_.isUser ? boxX + boxWidth - padding - hint.width() : boxX + padding, y, hint.width(),
                        hint.height());
        y += hint.height() + 10;
    }
    if (quote_) {
        g.quote = QRect(boxX + padding, y, inner, InlineQuotePreview::boxHeight);
        y += InlineQuotePreview::boxHeight + 10;
    }
    // Asked at the final inner width, the same one place gives the content, so the height fits
    // what is shown.
    const int contentHeight = content_ ? std::max(0, content_->heightForWidth(inner)) : 0;
    g.content = QRect(boxX + padding, y, inner, contentHeight);
    y += contentHeight + padding;
    g.box = QRect(boxX, 0, boxWidth, y);
    if (data_.showsControls() && bar_) {
        y += 6;
        // Limited to the column less 6 pixels, which is also the bar's distance from the column's
        // outer edge; a longer row scrolls inside. The bar follows the column and not the box, so
        // it can be wider than a short message.
        const int barWidth = std::min(bar_->sizeHint().width(), columnWidth - 6);
        const int barX = data_.isUser ? columnX + columnWidth - 6 - barWidth : columnX + 6;
        g.bar = QRect(barX, y, barWidth, BubbleMetrics::barHeight);
        y += BubbleMetrics::barHeight + 4 + 8;
    } else {
        // Leaves the same 12 pixels below the box that otherwise follow the bar as 4 and 8.
        y += 12;
    }
    if (data_.showAvatar)
        g.avatar = QRect(data_.isUser ? width - avatar : 0, 0, avatar, avatar);
    if (data_.selectionMode) {
        // The dot stands between avatar and column on either side. Without an avatar avatarSide is
        // 0 and the dot moves to the outer edge.
        const int x = data_.isUser ? width - avatarSide - BubbleMetrics::dotSize : avatarSide;
        g.dot = QRect(x, 0, BubbleMetrics::dotSize, BubbleMetrics::dotSize);
    }
    g.height = y;
    geometry_ = g;
    return geometry_;
}

int MessageBubble::heightForWidth(int width) const
{
    return geometryFor(width).height;
}

QSize MessageBubble::sizeHint() const
{
    // Before the bubble has a width, 600 stands in so the hint has a usable height; this measures
    // the content at that width.
    const int w = width() > 0 ? width() : 600;
    return {w, heightForWidth(w)};
}

QRect MessageBubble::boxRect() const
{
    return geometryFor(width()).box;
}

// The order is the one roundedPath takes: top left, top right, bottom right, bottom left. Without
// an avatar the bottom corner on the sender's own side shrinks to 10, at the right for the user
// and at the left for the assistant; the others stay at 24.
std::array<double, 4> MessageBubble::cornerRadii() const
{
    const double bottomLeft = data_.showAvatar || data_.isUser ? 24 : 10;
    const double bottomRight = data_.isUser && !data_.showAvatar ? 10 : 24;
    return {24, 24, bottomRight, bottomLeft};
}

// Moves the children to the geometry for the current width. Avatar and dot are moved without a
// size because theirs is fixed. Both are kept hidden when unused, so the data is checked as well
// as the pointer; an unused badge, quote or bar is deleted instead.
void MessageBubble::place()
{
    const Geometry& g = geometryFor(width());
    if (avatar_ && data_.showAvatar)
        avatar_->move(g.avatar.topLeft());
    if (dot_ && data_.selectionMode)
        dot_->move(g.dot.topLeft());
    if (badge_)
        badge_->setGeometry(g.badge);
    if (quote_)
        quote_->setGeometry(g.quote);
    if (content_)
        content_->setGeometry(g.content);
    if (bar_)
        bar_->setGeometry(g.bar);
}

void MessageBubble::resizeEvent(QResizeEvent*)
{
    place();
}

void MessageBubble::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    const AppPalette& p = theme.palette;
    const Geometry& g = geometryFor(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill;
    if (data_.isUser)
        fill = colorAt(orElse(p.userBubble, theme.scheme.primary), p.isMinimal ? 0.18 : 0.5);
    else
        fill = colorAt(orElse(p.assistantBubble, theme.scheme.surface), p.isMinimal ? 0.12 : 0.5);
    QPen pen;
    // A selection counts only in selection mode, so a flag left set outside it does not change the
    // outline.
    if (data_.isSelected && data_.selectionMode) {
        pen = QPen(p.isMinimal ? QColor(Qt::black) : orElse(p.selectionBorder, theme.scheme.primary), 1.2);
    } else {
        const QColor border = data_.isUser ? p.userBubbleBorder : p.assistantBubbleBorder;
        pen = QPen(orElse(border, theme.dividerColor), p.isMinimal ? 0.95 : 1);
    }
    const auto radii = cornerRadii();
    painter.setPen(pen);
    painter.setBrush(fill);
    // Drawn from the same rectangle the mouse handlers test, so the painted box is the area that
    // can be tapped.
    painter.drawPath(roundedPath(QRectF(g.box).adjusted(0.5, 0.5, -0.5, -0.5), radii[0], radii[1], radii[2], radii[3]));
}

void MessageBubble::mousePressEvent(QMouseEvent* event)
{
    // Only the box takes the press; beside it the event goes to the base class. The global
    // position is kept because a bubble that scrolls under a still pointer would shift its local
    // coordinates.
    if (event->button() == Qt::LeftButton && boxRect().contains(event->position().toPoint())) {
        tapPress_ = event->globalPosition();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void MessageBubble::mouseReleaseEvent(QMouseEvent* event)
{
    // Taken and cleared in one step, so each press can lead to one tap at most, whichever way this
    // function ends.
    const std::optional<QPointF> pressed = std::exchange(tapPress_, std::nullopt);
    // A release counts as a tap only when it ends inside the box close to the press. With a drag
    // distance of 10, moving by 6 and 3 makes 9 and taps, while 6 and 4 makes 10 and does not.
    if (event->button() == Qt::LeftButton && pressed && boxRect().contains(event->position().toPoint())
        && (event->globalPosition() - *pressed).manhattanLength() < QApplication::startDragDistance()) {
        event->accept();
        emit tapped(data_.message.id);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

bool MessageBubble::eventFilter(QObject* watched, QEvent* event)
{
    // Presses and releases on the text: a click that is no drag and lands on no link,
    // card or sideways-scrolling block taps the bubble.
    auto* view = qobject_cast<MarkdownMessage*>(watched);
    if (view && event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Drops a press left over from before, so a right click or a press on a link cannot end as
        // a tap that started elsewhere.
        tapPress_.reset();
        if (mouse->button() == Qt::LeftButton) {
            msgview::ViewNode* root = view->rootNode();
            // The view's own hit test decides whether the spot does something. If it does, no
            // press is recorded and the release below finds nothing to act on.
            const bool active = root && root->hitTest(mouse->position()).action != msgview::HitAction::none;
            if (!active)
                tapPress_ = mouse->globalPosition();
        }
    } else if (view && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const std::optional<QPointF> pressed = std::exchange(tapPress_, std::nullopt);
        if (mouse->button() == Qt::LeftButton && pressed && view->rect().contains(mouse->position().toPoint())
            && (mouse->globalPosition() - *pressed).manhattanLength() < QApplication::startDragDistance()) {
            // The id is kept because the signal goes out one turn of the event loop later, and the
            // bubble may be bound to another message by then; in that case the tap is dropped.
            const QString id = data_.message.id;
            QPointer<MessageBubble> self(this);
            // After the text had the release (it clicks nothing here).
            QTimer::singleShot(0, this, [self, id] {
                if (self && self->data_.message.id == id)
                    emit self->tapped(id);
            });
        }
    }
    // The filter only watches: the event still reaches the text view, so links, selection and
    // scrolling there keep working.
    return QWidget::eventFilter(watched, event);
}

bool MessageBubble::event(QEvent* event)
{
    // Qt posts this event to a parent when a child's size hint changes. Only the geometry is
    // reset, since the bound text, and so its natural width, is still the same. Before the first
    // bind there is nothing to measure.
    if (event->type() == QEvent::LayoutRequest && bound_) {
        // The content changed its height by itself: measure again and tell the list.
        geometry_.width = -1;
        place();
        emit contentHeightChanged(this);
    }
    return QWidget::event(event);
}

} // namespace korvel
