#pragma once

#include <QColor>

// Every colour slot of the palette, in order: X(name) once for each. The palette, the
// style tokens and the theme animation expand this one list.
#define KORVEL_PALETTE_COLORS(X) \
    X(background) \
    X(panelGradientStart) \
    X(panelGradientEnd) \
    X(border) \
    X(shadow) \
    X(softSurface) \
    X(tintedSurface) \
    X(navSelectedBackground) \
    X(navSelectedForeground) \
    X(accent) \
    X(text) \
    X(mutedText) \
    X(backdropTop) \
    X(backdropMiddle) \
    X(backdropBottom) \
    X(glowTopLeft) \
    X(glowRight) \
    X(glowBottomLeft) \
    X(subtleTint) \
    X(dialogSurface) \
    X(altSurface) \
    X(iconTileBackground) \
    X(iconAccent) \
    X(pillBackground) \
    X(pillHighlightBackground) \
    X(pillForeground) \
    X(userBubble) \
    X(userBubbleBorder) \
    X(assistantBubble) \
    X(assistantBubbleBorder) \
    X(selectionFill) \
    X(selectionBorder) \
    X(userBlockSurface) \
    X(assistantBlockSurface) \
    X(userBlockAccent) \
    X(assistantBlockAccent) \
    X(accentText) \
    X(chatBackground) \
    X(chatPanelSurface) \
    X(overlayTint)

namespace korvel {

// The derived colours and opacities of a theme that screens read by slot name.
// Immutable; replaced as a whole when the theme changes.
struct AppPalette {
    bool isMinimal = false; // minimal style: readers drop shadows and thin their borders
#define KORVEL_PALETTE_FIELD(name) QColor name;
    KORVEL_PALETTE_COLORS(KORVEL_PALETTE_FIELD)
#undef KORVEL_PALETTE_FIELD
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
