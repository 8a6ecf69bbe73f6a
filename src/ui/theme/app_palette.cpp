#include "theme/app_palette.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

int lerpChannel(int a, int b, double t)
{
    return std::clamp(static_cast<int>(std::lround(a + (b - a) * t)), 0, 255);
}

} // namespace

QColor lerpColor(const QColor& a, const QColor& b, double t)
{
    if (std::isnan(t))
        t = 1.0;
    const QRgb x = a.rgba();
    const QRgb y = b.rgba();
    return QColor::fromRgba(qRgba(lerpChannel(qRed(x), qRed(y), t), lerpChannel(qGreen(x), qGreen(y), t),
                                  lerpChannel(qBlue(x), qBlue(y), t), lerpChannel(qAlpha(x), qAlpha(y), t)));
}

QColor colorAt(const QColor& color, double alpha)
{
    const double a = std::isnan(alpha) ? 1.0 : std::clamp(alpha, 0.0, 1.0);
    QColor result = QColor::fromRgba(color.rgba());
    result.setAlpha(static_cast<int>(std::lround(a * 255)));
    return result;
}

AppPalette AppPalette::lerp(const AppPalette* other, double t) const
{
    if (!other)
        return *this;
    const double s = std::isnan(t) ? 1.0 : t;
    const AppPalette& o = *other;
    const auto c = [s](const QColor& a, const QColor& b) { return lerpColor(a, b, s); };
    const auto r = [s](double a, double b) { return a + (b - a) * s; };
    AppPalette p;
    p.isMinimal = (std::isnan(t) || t >= 0.5) ? o.isMinimal : isMinimal;
    p.background = c(background, o.background);
    p.panelGradientStart = c(panelGradientStart, o.panelGradientStart);
    p.panelGradientEnd = c(panelGradientEnd, o.panelGradientEnd);
    p.border = c(border, o.border);
    p.shadow = c(shadow, o.shadow);
    p.softSurface = c(softSurface, o.softSurface);
    p.tintedSurface = c(tintedSurface, o.tintedSurface);
    p.navSelectedBackground = c(navSelectedBackground, o.navSelectedBackground);
    p.navSelectedForeground = c(navSelectedForeground, o.navSelectedForeground);
    p.accent = c(accent, o.accent);
    p.text = c(text, o.text);
    p.mutedText = c(mutedText, o.mutedText);
    p.backdropTop = c(backdropTop, o.backdropTop);
    p.backdropMiddle = c(backdropMiddle, o.backdropMiddle);
    p.backdropBottom = c(backdropBottom, o.backdropBottom);
    p.glowTopLeft = c(glowTopLeft, o.glowTopLeft);
    p.glowRight = c(glowRight, o.glowRight);
    p.glowBottomLeft = c(glowBottomLeft, o.glowBottomLeft);
    p.subtleTint = c(subtleTint, o.subtleTint);
    p.dialogSurface = c(dialogSurface, o.dialogSurface);
    p.altSurface = c(altSurface, o.altSurface);
    p.iconTileBackground = c(iconTileBackground, o.iconTileBackground);
    p.iconAccent = c(iconAccent, o.iconAccent);
    p.pillBackground = c(pillBackground, o.pillBackground);
    p.pillHighlightBackground = c(pillHighlightBackground, o.pillHighlightBackground);
    p.pillForeground = c(pillForeground, o.pillForeground);
    p.userBubble = c(userBubble, o.userBubble);
    p.userBubbleBorder = c(userBubbleBorder, o.userBubbleBorder);
    p.assistantBubble = c(assistantBubble, o.assistantBubble);
    p.assistantBubbleBorder = c(assistantBubbleBorder, o.assistantBubbleBorder);
    p.selectionFill = c(selectionFill, o.selectionFill);
    p.selectionBorder = c(selectionBorder, o.selectionBorder);
    p.userBlockSurface = c(userBlockSurface, o.userBlockSurface);
    p.assistantBlockSurface = c(assistantBlockSurface, o.assistantBlockSurface);
    p.userBlockAccent = c(userBlockAccent, o.userBlockAccent);
    p.assistantBlockAccent = c(assistantBlockAccent, o.assistantBlockAccent);
    p.accentText = c(accentText, o.accentText);
    p.chatBackground = c(chatBackground, o.chatBackground);
    p.chatPanelSurface = c(chatPanelSurface, o.chatPanelSurface);
    p.overlayTint = c(overlayTint, o.overlayTint);
    p.cardOpacity = r(cardOpacity, o.cardOpacity);
    p.buttonOpacity = r(buttonOpacity, o.buttonOpacity);
    p.secondaryCardOpacity = r(secondaryCardOpacity, o.secondaryCardOpacity);
    return p;
}

} // namespace korvel
