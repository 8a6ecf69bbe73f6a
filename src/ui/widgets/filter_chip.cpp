/*
 * Sizes and paints a rounded chip whose look, selection and compact flag decide its font, padding
 * and colours. sizeHint and paintEvent each add up the label and icon widths for themselves, so a
 * change to the icon size in one has to be made in the other. Colours are read from the theme at
 * each paint. A press does not toggle the chip; its state changes through setSelected.
 */
#include "widgets/filter_chip.h"

#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"
#include "widgets/widget_helpers.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace korvel {

namespace {
constexpr char32_t searchGlyph = 0xE151;
constexpr char32_t clearGlyph = 0xE1B2;
constexpr int iconGap = 6;
} // namespace

FilterChip::FilterChip(Look look, const QString& label, bool selected, bool compact, std::optional<char32_t> glyph,
                       QWidget* parent)
    : QAbstractButton(parent), look_(look), label_(label), selected_(selected), compact_(compact), glyph_(glyph)
{
    // Measuring and painting use label_, so a later setText would not change the label drawn.
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // The keyword look replaces whatever glyph the caller passed.
    if (look_ == Look::keyword)
        glyph_ = searchGlyph;
}

void FilterChip::setSelected(bool selected)
{
    if (selected_ == selected)
        return;
    selected_ = selected;
    // A selected label is bold and so wider, which changes the size hint.
    updateGeometry();
    update();
}

QFont FilterChip::labelFont() const
{
    const auto theme = AppTheme::of(this);
    const double size = look_ == Look::tag ? (compact_ ? 12 : 13) : (compact_ ? 13 : 14);
    const bool bold = selected_ || look_ == Look::keyword;
    TextStyle style = theme->textTheme.bodyMedium;
    style.size = size;
    style.weight = bold ? 700 : 500;
    return style.font();
}

QSize FilterChip::sizeHint() const
{
    const QFontMetrics metrics(labelFont());
    const int paddingH = look_ == Look::tag ? 12 : (compact_ ? 12 : 16);
    const int height = look_ == Look::tag ? (compact_ ? 28 : 30) : (compact_ ? 32 : 36);
    // A compact keyword chip with a label 40 wide takes 40 + 24 for padding + 19 for each of its
    // two icons with their gaps, which is 102, at a height of 32.
    int width = metrics.horizontalAdvance(label_) + 2 * paddingH;
    const int iconSize = compact_ ? 13 : 14;
    if (glyph_)
        width += iconSize + iconGap;
    if (look_ == Look::keyword)
        width += iconSize + iconGap;
    return QSize(width, height);
}

void FilterChip::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    const AppPalette& palette = theme->palette;
    const QColor accent = accentOf(*theme);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border reaches half a pixel outside the box, so the inset keeps it within the widget.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double radius = box.height() / 2;

    QColor fill;
    QColor border;
    QColor foreground = textOf(*theme);
    bool shadow = false;
    switch (look_) {
    case Look::category:
    case Look::sort:
    case Look::home:
        // These looks differ only when selected: sort has a translucent accent fill, and home has
        // accent text and no shadow.
        if (selected_) {
            fill = look_ == Look::sort ? colorAt(accent, 0.16) : tintedOf(*theme);
            border = palette.isMinimal && palette.selectionBorder.isValid() ? palette.selectionBorder : accent;
            foreground = look_ == Look::home ? accent : textOf(*theme);
            shadow = !palette.isMinimal && look_ != Look::home;
        } else {
            fill = softOf(*theme);
            border = theme->dividerColor;
        }
        break;
    case Look::tag:
        if (selected_) {
            fill = colorAt(accent, 0.14);
            border = accent;
            foreground = accent;
        } else {
            fill = Qt::transparent;
            border = colorAt(mutedOf(*theme), 0.3);
            foreground = mutedOf(*theme);
        }
        break;
    case Look::keyword:
        fill = tintedOf(*theme);
        border = accent;
        foreground = textOf(*theme);
        break;
    }
    // Painted before the chip because later drawing lies on top; the shift of 1.5 lets it show
    // below the lower edge.
    if (shadow) {
        QColor shade = palette.shadow.isValid() ? palette.shadow : colorAt(Qt::black, 0.08);
        // Scales the colour's own alpha: the fallback of 0.08 ends up at about 0.048.
        shade.setAlphaF(shade.alphaF() * 0.6);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shade);
        painter.drawRoundedRect(box.translated(0, 1.5), radius, radius);
    }
    painter.setBrush(fill);
    painter.setPen(QPen(border, 1));
    painter.drawRoundedRect(box, radius, radius);

    const QFont font = labelFont();
    const QFontMetrics metrics(font);
    const int iconSize = compact_ ? 13 : 14;
    int contentWidth = metrics.horizontalAdvance(label_);
    if (glyph_)
        contentWidth += iconSize + iconGap;
    if (look_ == Look::keyword)
        contentWidth += iconSize + iconGap;
    // Centres icons and label as one group. Content 78 wide in a chip of 120 starts at 21; at the
    // hinted width this leaves just the padding on each side.
    double x = (width() - contentWidth) / 2.0;
    painter.setPen(foreground);
    if (glyph_) {
        painter.setFont(AppIcons::font(iconSize));
        painter.drawText(QRectF(x, 0, iconSize, height()), Qt::AlignCenter, AppIcons::glyph(*glyph_));
        x += iconSize + iconGap;
    }
    painter.setFont(font);
    const int labelWidth = metrics.horizontalAdvance(label_);
    // The extra pixel gives the label room for rounding in the integer metrics; x moves on without
    // it.
    drawTextWithColourEmoji(&painter, QRectF(x, 0, labelWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
    x += labelWidth + iconGap;
    // The clear glyph is only painted. It has no hit area of its own, so pressing it emits the
    // same clicked signal as the rest of the chip.
    if (look_ == Look::keyword) {
        painter.setFont(AppIcons::font(iconSize));
        painter.drawText(QRectF(x, 0, iconSize, height()), Qt::AlignCenter, AppIcons::glyph(clearGlyph));
    }
}

} // namespace korvel
