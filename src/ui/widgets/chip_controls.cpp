/*
 * Paints two pressable controls by hand: a colour square and a rounded chip with an icon before
 * its label. The square reads its border colours from the theme at each paint, while the chip uses
 * the colours its owner last gave it, so the owner must call setColors again after a theme change.
 * Neither toggles on a press: the square's selection is fixed at construction and the chip's is
 * changed through setSelected.
 */
#include "widgets/chip_controls.h"

#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"
#include "widgets/background_settings_controls.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace korvel {

namespace {

constexpr char32_t checkGlyph = 0xE06C;

// Undoes the sRGB transfer curve for one channel in 0..1, with a straight segment near black and a
// power curve above it. A channel of 0.5 becomes about 0.214.
double linearChannel(double c)
{
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

} // namespace

double relativeLuminance(const QColor& color)
{
    return 0.2126 * linearChannel(color.redF()) + 0.7152 * linearChannel(color.greenF())
        + 0.0722 * linearChannel(color.blueF());
}

ColorSwatch::ColorSwatch(const QString& colorText, bool selected, QWidget* parent)
    : QAbstractButton(parent), colorText_(colorText), selected_(selected)
{
    setFixedSize(42, 42);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QString());
}

QColor ColorSwatch::fillColor() const { return parseHexColor(colorText_).value_or(QColor(Qt::white)); }

QColor ColorSwatch::checkColor() const
{
    // White has luminance 1 and gets the grey check; #B91C1C comes to about 0.11 and gets a white
    // one.
    return relativeLuminance(fillColor()) >= 0.45 ? QColor(0x6A, 0x6A, 0x6A) : QColor(Qt::white);
}

void ColorSwatch::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    const bool minimal = theme->palette.isMinimal;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double borderWidth = selected_ ? 2 : 1;
    const QColor borderColor = selected_ ? (minimal ? QColor(0xBB, 0xBB, 0xBB) : theme->scheme.primary)
                                         : (minimal ? QColor(0xE0, 0xE0, 0xE0) : theme->dividerColor);
    // The pen is centred on the outline, so the box is inset by half its width. A border of 2 then
    // covers pixels 0 to 2 and is not clipped.
    const QRectF box = QRectF(rect()).adjusted(borderWidth / 2, borderWidth / 2, -borderWidth / 2, -borderWidth / 2);
    painter.setPen(QPen(borderColor, borderWidth));
    painter.setBrush(fillColor());
    painter.drawRoundedRect(box, 16, 16);
    if (selected_) {
        painter.setFont(AppIcons::font(18));
        painter.setPen(checkColor());
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(checkGlyph));
    }
}

IconChip::IconChip(char32_t glyph, const QString& label, QWidget* parent) : QAbstractButton(parent), glyph_(glyph)
{
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void IconChip::setSelected(bool selected)
{
    selected_ = selected;
    // Selection can switch the label weight, which changes the width sizeHint returns.
    updateGeometry();
    update();
}

void IconChip::setColors(const ChipColors& colors)
{
    colors_ = colors;
    update();
}

void IconChip::setWeights(int selectedWeight, int weight)
{
    selectedWeight_ = selectedWeight;
    weight_ = weight;
    updateGeometry();
    update();
}

QFont IconChip::labelFont() const
{
    QFont f = font();
    f.setWeight(QFont::Weight(currentWeight()));
    return f;
}

QSize IconChip::sizeHint() const
{
    const QFontMetricsF metrics(labelFont());
    // Left padding, icon, gap, label and right padding. paintEvent repeats these offsets, starting
    // the label at 34, so change both together. A label 40.3 wide gives 86.3, rounded up to 87.
    const double width = 12 + 16 + 6 + metrics.horizontalAdvance(text()) + 12;
    const double height = std::max(16.0, metrics.height()) + 14;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void IconChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(colors_.border, 1));
    painter.setBrush(selected_ ? colors_.selectedBackground : colors_.background);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const QColor fg = currentForeground();
    painter.setPen(fg);
    painter.setFont(AppIcons::font(16));
    painter.drawText(QRectF(12, 0, 16, height()), Qt::AlignCenter, AppIcons::glyph(glyph_));
    painter.setFont(labelFont());
    drawTextWithColourEmoji(&painter, QRectF(12 + 16 + 6, 0, width() - 34, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

} // namespace korvel
