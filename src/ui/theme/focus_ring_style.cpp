/*
 * Wraps the style the application already uses and passes whatever it does not handle on to that
 * base. The focus frame of a button becomes a rounded outline with its corners from ringRadius,
 * and item text goes to the colour emoji drawing when asksForColourEmoji says so. Labels that draw
 * through a document bypass drawItemText, so polish hooks them separately. install() needs a
 * QApplication to exist first.
 */
#include "theme/focus_ring_style.h"

#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"

#include <QAbstractButton>
#include <QLabel>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOption>
#include <QToolButton>

#include <algorithm>

namespace korvel {

namespace {

constexpr double ringWidth = 2;

std::optional<double> sheetRadius(const QWidget* widget)
{
    // The name must open the sheet or follow ';', '{' or white space, so a longer property name
    // that merely ends in it does not match. The first pixel value wins: "border-radius: 12px"
    // gives 12, while a percentage gives nothing.
    static const QRegularExpression radius(QStringLiteral("(?:^|[;{\\s])border-radius\\s*:\\s*([0-9.]+)px"));
    const QRegularExpressionMatch match = radius.match(widget->styleSheet());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toDouble();
}

} // namespace

double FocusRingStyle::ringRadius(const QWidget* button)
{
    const double half = std::min(button->width(), button->height()) / 2.0;
    double radius = 0;
    // The property wins, then the button's own sheet, and only then the theme.
    if (const QVariant set = button->property("focusRadius"); set.isValid()) {
        radius = set.toDouble();
    } else if (const std::optional<double> own = sheetRadius(button)) {
        radius = *own;
    } else {
        const auto theme = AppTheme::of(button);
        const QString variant = button->property("korvelVariant").toString();
        if (qobject_cast<const QPushButton*>(button)) {
            if (variant == u"outlined")
                radius = theme->outlinedButton.radius;
            else if (variant == u"text")
                radius = theme->textButton.radius;
            else if (variant == u"chip")
                radius = 16;
            else
                radius = theme->filledButton.radius;
        } else if (qobject_cast<const QToolButton*>(button) && variant == u"icon" && theme->iconButton) {
            radius = theme->iconButton->radius;
        } else {
            radius = 8;
        }
    }
    // No corner can be rounder than half the shorter side: 16 on a 40 by 24 button becomes 12.
    return std::clamp(radius, 0.0, half);
}

void FocusRingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const
{
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    if (element != PE_FrameFocusRect || !button || !painter) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // Shown for keyboard focus only, as the toolkit's own ring.
    if (option && !(option->state & State_KeyboardFocusChange))
        return;
    // A pen paints half its width to each side of the path, so the path runs 1 px inside the
    // button and the 2 px stroke stays within it. The radius shrinks by the same 1 px to keep the
    // outer edge at ringRadius: 8 gives a path radius of 7.
    const QRectF ring = QRectF(button->rect()).adjusted(ringWidth / 2, ringWidth / 2, -ringWidth / 2, -ringWidth / 2);
    const double radius = std::max(0.0, ringRadius(button) - ringWidth / 2);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setClipping(false);
    painter->setPen(QPen(button->palette().color(QPalette::Highlight), ringWidth));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(ring, radius, radius);
    painter->restore();
}

void FocusRingStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    if (auto* label = qobject_cast<QLabel*>(widget))
        showColourEmojiInDocumentOf(label);
}

void FocusRingStyle::drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                                  bool enabled, const QString& text, QPalette::ColorRole textRole) const
{
    // Ordinary text keeps the base style's path.
    if (!painter || !asksForColourEmoji(text)) {
        QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, textRole);
        return;
    }
    painter->save();
    if (textRole != QPalette::NoRole)
        painter->setPen(QPen(palette.brush(textRole), painter->pen().widthF()));
    // The etched look is a light copy one pixel right and down, drawn first so that the real text,
    // in the pen kept here, lies over it.
    if (!enabled && proxy()->styleHint(SH_EtchDisabledText)) {
        const QPen pen = painter->pen();
        painter->setPen(palette.light().color());
        drawTextWithColourEmoji(painter, rect.adjusted(1, 1, 1, 1), flags, text);
        painter->setPen(pen);
    }
    drawTextWithColourEmoji(painter, rect, flags, text);
    painter->restore();
}

void FocusRingStyle::install()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || qobject_cast<FocusRingStyle*>(QApplication::style()))
        return;
    // The proxy takes the current style as its base (and owns it).
    QApplication::setStyle(new FocusRingStyle(QApplication::style()->name()));
}

} // namespace korvel
