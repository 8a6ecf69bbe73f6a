/*
 * Mixes single colours and whole palettes for theme transitions and sets a colour's alpha. The
 * palette mix sends each colour slot through the same 8-bit channel mix and treats a NaN position
 * as the far end.
 */
#include "theme/app_palette.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

int lerpChannel(int a, int b, double t)
{
    // A t outside 0..1 runs past the ends before the clamp: 200 to 250 at t = 1.5 gives 275, kept
    // at 255.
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
    // Alpha ends as a whole step: 0.45 gives 114.75, stored as 115.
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
// Slots in the list are mixed without further code; a field outside it, like the opacities, needs
// its own line.
#define KORVEL_LERP_COLOR(name) p.name = c(name, o.name);
    KORVEL_PALETTE_COLORS(KORVEL_LERP_COLOR)
#undef KORVEL_LERP_COLOR
    p.cardOpacity = r(cardOpacity, o.cardOpacity);
    p.buttonOpacity = r(buttonOpacity, o.buttonOpacity);
    p.secondaryCardOpacity = r(secondaryCardOpacity, o.secondaryCardOpacity);
    return p;
}

} // namespace korvel
