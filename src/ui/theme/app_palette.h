#pragma once

#include <QColor>

namespace korvel {

// The derived colours and opacities of a theme that screens read by slot name.
// Immutable; replaced as a whole when the theme changes.
struct AppPalette {
    bool isMinimal = false; // minimal style: readers drop shadows and thin their borders
    QColor background;
    QColor panelGradientStart;
    QColor panelGradientEnd;
    QColor border;
    QColor shadow;
    QColor softSurface;
    QColor tintedSurface;
    QColor navSelectedBackground;
    QColor navSelectedForeground;
    QColor accent;
    QColor text;
    QColor mutedText;
    QColor backdropTop;
    QColor backdropMiddle;
    QColor backdropBottom;
    QColor glowTopLeft;
    QColor glowRight;
    QColor glowBottomLeft;
    QColor subtleTint;
    QColor dialogSurface;
    QColor altSurface;
    QColor iconTileBackground;
    QColor iconAccent;
    QColor pillBackground;
    QColor pillHighlightBackground;
    QColor pillForeground;
    QColor userBubble;
    QColor userBubbleBorder;
    QColor assistantBubble;
    QColor assistantBubbleBorder;
    QColor selectionFill;
    QColor selectionBorder;
    QColor userBlockSurface;
    QColor assistantBlockSurface;
    QColor userBlockAccent;
    QColor assistantBlockAccent;
    QColor accentText;
    QColor chatBackground;
    QColor chatPanelSurface;
    QColor overlayTint;
    double cardOpacity = 0.45;
    double buttonOpacity = 0.7;
    double secondaryCardOpacity = 0.45;

    bool operator==(const AppPalette&) const = default;

    // The palette a theme animation shows at t between this one (0) and the other (1).
    // Without another palette this one is kept. The minimal flag switches at t = 0.5
    // (a NaN t counts as the other's end); colours and opacities move linearly.
    AppPalette lerp(const AppPalette* other, double t) const;
};

// Colour interpolation: each of alpha, red, green and blue moves linearly from a
// (t = 0) to b (t = 1), rounded to the nearest step and kept within 0..255.
QColor lerpColor(const QColor& a, const QColor& b, double t);

// The colour with its alpha replaced by the fraction (clamped to 0..1); red, green and
// blue unchanged.
QColor colorAt(const QColor& color, double alpha);

} // namespace korvel
