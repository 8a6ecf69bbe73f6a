/*
 * Paints a single icon-font glyph as a tool button, with its own hover, press, slide and rotation
 * drawing instead of the style's. The setters only store a value and ask for a repaint; the paint
 * handler combines them, so animations can drive slide and rotation step by step.
 */
#include "screens/chat/chat_glyph_button.h"

#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "widgets/widget_helpers.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace korvel {

GlyphButton::GlyphButton(char32_t glyph, int glyphSize, int buttonSize, const QString& tooltip, QWidget* parent)
    : QToolButton(parent), glyph_(glyph), glyphSize_(glyphSize)
{
    setFixedSize(buttonSize, buttonSize);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    // Clicking the button leaves keyboard focus where it was, for example in a text field.
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(true);
}

void GlyphButton::setGlyph(char32_t glyph)
{
    if (glyph_ == glyph)
        return;
    glyph_ = glyph;
    update();
}

void GlyphButton::setColor(std::optional<QColor> color)
{
    color_ = color;
    update();
}

void GlyphButton::setDisabledColor(std::optional<QColor> color)
{
    disabledColor_ = color;
    update();
}

void GlyphButton::setRotation(double degrees)
{
    rotation_ = degrees;
    update();
}

void GlyphButton::setSlide(double fraction)
{
    if (slide_ == fraction)
        return;
    slide_ = fraction;
    update();
}

double GlyphButton::slideOpacity() const
{
    // The distance is capped at one width: a slide of 0.5 gives 0.775, and -2 gives 0.55.
    return 1.0 - 0.45 * std::min(std::abs(slide_), 1.0);
}

QColor GlyphButton::shownColor() const
{
    const AppTheme& theme = themeOf(this);
    // While disabled, a colour from setColor has no effect.
    if (!isEnabled())
        return disabledColor_ ? *disabledColor_ : colorAt(mutedOf(theme), 0.56);
    return color_ ? *color_ : textOf(theme);
}

void GlyphButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Applied before anything is drawn, so the hover disc moves and fades with the glyph.
    if (slide_ != 0) {
        painter.translate(slide_ * width(), 0);
        painter.setOpacity(slideOpacity());
    }
    if (isEnabled() && (underMouse() || isDown())) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colorAt(shownColor(), isDown() ? 0.16 : 0.08));
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    painter.setPen(shownColor());
    painter.setFont(AppIcons::font(glyphSize_));
    // Moves the origin to the centre and back so that the glyph turns in place.
    if (rotation_ != 0) {
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(rotation_);
        painter.translate(-width() / 2.0, -height() / 2.0);
    }
    painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(glyph_));
}

} // namespace korvel
