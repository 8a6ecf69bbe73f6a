/*
 * Builds a complete theme from one of four fixed token tables and the user's display options, then
 * hands it to Qt as a palette, a font and a style sheet. A theme can be set for the whole
 * application or for the subtree under one widget; lookups walk up the parents and end at the
 * application's theme. Replacing the application's theme compares the new Qt values with those
 * last handed over, passes on only what differs, and holds back change events until everything is
 * in place. The shared state has no locks and belongs to the GUI thread.
 */
#include "theme/app_theme.h"

#include "theme/app_font.h"
#include "utils/hex_color.h"

#include <QApplication>
#include <QPointer>
#include <QSet>
#include <QVariant>
#include <QWidget>

#include <cmath>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// The fixed colours and flags of one style. Colours are 0xAARRGGBB.
struct ThemeTokens {
    bool isMinimal;
    Brightness brightness;
    QColor secondary;
    QColor onAccent;
    QColor surface;
    QColor error;
// One colour for each palette slot, in list order. The tables below name their members, and C++
// requires those names in declaration order, so a new slot goes into each table at the matching
// place; one left out would be an invalid colour.
#define KORVEL_TOKEN_COLOR(name) QColor name;
    KORVEL_PALETTE_COLORS(KORVEL_TOKEN_COLOR)
#undef KORVEL_TOKEN_COLOR
};

QColor c(QRgb argb)
{
    // Keeps the alpha byte, which the plain QColor(QRgb) constructor would drop: 0x1FB793A4 has an
    // alpha of 31.
    return QColor::fromRgba(argb);
}

// The style used for an absent or unknown key and when no theme has been set. The alpha of
// navSelectedBackground has no effect here or in the other tables, because `buildTheme` replaces
// it. These tables are filled during static initialisation, so another file's static initialiser
// must not build a theme.
const ThemeTokens pinkTokens{
    .isMinimal = false,
    .brightness = Brightness::light,
    .secondary = c(0xFFD89CB9u),
    .onAccent = c(0xFFFFFFFFu),
    .surface = c(0xFFFFFFFFu),
    .error = c(0xFFB24A5Au),
    .background = c(0xFFFFF8FCu),
    .panelGradientStart = c(0xFFFFFFFFu),
    .panelGradientEnd = c(0xFFFDF0F7u),
    .border = c(0xFFF0DDEAu),
    .shadow = c(0x1FB793A4u),
    .softSurface = c(0xFFFFFBFEu),
    .tintedSurface = c(0xFFF7E7F0u),
    .navSelectedBackground = c(0x33B76B8Fu),
    .navSelectedForeground = c(0xFF694457u),
    .accent = c(0xFFB76B8Fu),
    .text = c(0xFF352B31u),
    .mutedText = c(0xFF7E6C76u),
    .backdropTop = c(0xFFFFFBFEu),
    .backdropMiddle = c(0xFFFFF5FBu),
    .backdropBottom = c(0xFFFFFFFFu),
    .glowTopLeft = c(0x5CF3D7E7u),
    .glowRight = c(0x4DF0DBE7u),
    .glowBottomLeft = c(0x47F6E4EFu),
    .subtleTint = c(0x14A48F9Au),
    .dialogSurface = c(0xFFFFFFFFu),
    .altSurface = c(0xFFFFF2F8u),
    .iconTileBackground = c(0xFFF8E7F0u),
    .iconAccent = c(0xFF93657Cu),
    .pillBackground = c(0xFFF6F0F4u),
    .pillHighlightBackground = c(0xFFF9EAF2u),
    .pillForeground = c(0xFF7F6774u),
    .userBubble = c(0xFFF7ECF2u),
    .userBubbleBorder = c(0xFFE4CDD8u),
    .assistantBubble = c(0xFFFFFFFFu),
    .assistantBubbleBorder = c(0xFFEADAE3u),
    .selectionFill = c(0xFFE8C9D9u),
    .selectionBorder = c(0xFFC691AEu),
    .userBlockSurface = c(0xFFF0E1E9u),
    .assistantBlockSurface = c(0xFFF7F0F4u),
    .userBlockAccent = c(0xFFAE7D97u),
    .assistantBlockAccent = c(0xFFC08EA7u),
    .accentText = c(0xFF9A5577u),
    .chatBackground = c(0xFFFFFBFDu),
    .chatPanelSurface = c(0xFFF7EEF3u),
    .overlayTint = c(0x336E7682u),
};
// Apart from the error colour these are white, black and greys. This is the one table with
// isMinimal set, which selects the outlined, accent-free branches in `buildTheme`; its shadow is
// fully transparent.
const ThemeTokens purpleTokens{
    .isMinimal = true,
    .brightness = Brightness::light,
    .secondary = c(0xFF909090u),
    .onAccent = c(0xFFFFFFFFu),
    .surface = c(0xFFFFFFFFu),
    .error = c(0xFFFF8DA1u),
    .background = c(0xFFFFFFFFu),
    .panelGradientStart = c(0xFFF8F8F8u),
    .panelGradientEnd = c(0xFFF4F4F4u),
    .border = c(0xFFE3E3E3u),
    .shadow = c(0x00000000u),
    .softSurface = c(0xFFF7F7F7u),
    .tintedSurface = c(0xFFEFEFEFu),
    .navSelectedBackground = c(0xFFF0F0F0u),
    .navSelectedForeground = c(0xFF5F5F5Fu),
    .accent = c(0xFF6F6F6Fu),
    .text = c(0xFF000000u),
    .mutedText = c(0xFF686868u),
    .backdropTop = c(0xFFFFFFFFu),
    .backdropMiddle = c(0xFFFFFFFFu),
    .backdropBottom = c(0xFFFFFFFFu),
    .glowTopLeft = c(0x03FFFFFFu),
    .glowRight = c(0x02FFFFFFu),
    .glowBottomLeft = c(0x02FFFFFFu),
    .subtleTint = c(0x08000000u),
    .dialogSurface = c(0xFFFFFFFFu),
    .altSurface = c(0xFFFFFFFFu),
    .iconTileBackground = c(0xFFF6F6F6u),
    .iconAccent = c(0xFF666666u),
    .pillBackground = c(0xFFF7F7F7u),
    .pillHighlightBackground = c(0xFFF1F1F1u),
    .pillForeground = c(0xFF666666u),
    .userBubble = c(0xFFFFFFFFu),
    .userBubbleBorder = c(0x12000000u),
    .assistantBubble = c(0xFFFFFFFFu),
    .assistantBubbleBorder = c(0x12000000u),
    .selectionFill = c(0xFFEDEDEDu),
    .selectionBorder = c(0xFFD9D9D9u),
    .userBlockSurface = c(0xFFF8F8F8u),
    .assistantBlockSurface = c(0xFFF8F8F8u),
    .userBlockAccent = c(0xFFBDBDBDu),
    .assistantBlockAccent = c(0xFFC8C8C8u),
    .accentText = c(0xFF666666u),
    .chatBackground = c(0xFFFCFCFCu),
    .chatPanelSurface = c(0xFFF7F7F7u),
    .overlayTint = c(0x0A000000u),
};
// Chosen by the key "light", not by a key of its own name.
const ThemeTokens lightCreamTokens{
    .isMinimal = false,
    .brightness = Brightness::light,
    .secondary = c(0xFFC5A588u),
    .onAccent = c(0xFFFFFFFFu),
    .surface = c(0xFFFFFEFBu),
    .error = c(0xFFB45A47u),
    .background = c(0xFFFDFBF7u),
    .panelGradientStart = c(0xFFFFFFFFu),
    .panelGradientEnd = c(0xFFF9F6F0u),
    .border = c(0xFFE9E2D8u),
    .shadow = c(0x198D7A66u),
    .softSurface = c(0xFFFFFCF7u),
    .tintedSurface = c(0xFFF6F0E6u),
    .navSelectedBackground = c(0x339E765Au),
    .navSelectedForeground = c(0xFF654D3Du),
    .accent = c(0xFF9E765Au),
    .text = c(0xFF322B24u),
    .mutedText = c(0xFF7A7169u),
    .backdropTop = c(0xFFFFFFFFu),
    .backdropMiddle = c(0xFFFCF9F4u),
    .backdropBottom = c(0xFFF8F5EFu),
    .glowTopLeft = c(0x42F3E8D7u),
    .glowRight = c(0x38E9DDCBu),
    .glowBottomLeft = c(0x30F7EEDFu),
    .subtleTint = c(0x109E8F82u),
    .dialogSurface = c(0xFFFFFFFFu),
    .altSurface = c(0xFFF8F4ECu),
    .iconTileBackground = c(0xFFF3E9DBu),
    .iconAccent = c(0xFF8B694Eu),
    .pillBackground = c(0xFFF7F1E8u),
    .pillHighlightBackground = c(0xFFFBF6EEu),
    .pillForeground = c(0xFF765F49u),
    .userBubble = c(0xFFF4ECE0u),
    .userBubbleBorder = c(0xFFE4D8C8u),
    .assistantBubble = c(0xFFFFFEFBu),
    .assistantBubbleBorder = c(0xFFEBE3D8u),
    .selectionFill = c(0xFFE3CFB6u),
    .selectionBorder = c(0xFFB89470u),
    .userBlockSurface = c(0xFFEEE3D4u),
    .assistantBlockSurface = c(0xFFF7F2EAu),
    .userBlockAccent = c(0xFF9E765Au),
    .assistantBlockAccent = c(0xFFC09A7Cu),
    .accentText = c(0xFF8D6546u),
    .chatBackground = c(0xFFFCF9F4u),
    .chatPanelSurface = c(0xFFF7F1E8u),
    .overlayTint = c(0x296A6258u),
};
// The one table with dark brightness. Its accent and error colours are pale, so what is drawn on
// them has to be dark: onAccent here, and the surface colour as onError in `buildTheme`.
const ThemeTokens darkTokens{
    .isMinimal = false,
    .brightness = Brightness::dark,
    .secondary = c(0xFFCFA0B9u),
    .onAccent = c(0xFF21141Cu),
    .surface = c(0xFF221A21u),
    .error = c(0xFFF08E9Du),
    .background = c(0xFF140F15u),
    .panelGradientStart = c(0xFF291F28u),
    .panelGradientEnd = c(0xFF1B151Cu),
    .border = c(0xFF473A44u),
    .shadow = c(0x7A000000u),
    .softSurface = c(0xFF2B222Au),
    .tintedSurface = c(0xFF352A33u),
    .navSelectedBackground = c(0x40E3B7CDu),
    .navSelectedForeground = c(0xFFF7DAE8u),
    .accent = c(0xFFE3B7CDu),
    .text = c(0xFFF7EEF4u),
    .mutedText = c(0xFFC8B8C2u),
    .backdropTop = c(0xFF181219u),
    .backdropMiddle = c(0xFF120F14u),
    .backdropBottom = c(0xFF0C0A0Eu),
    .glowTopLeft = c(0x38B8749Au),
    .glowRight = c(0x33945E82u),
    .glowBottomLeft = c(0x2E633B55u),
    .subtleTint = c(0x12F6EAF1u),
    .dialogSurface = c(0xFF302430u),
    .altSurface = c(0xFF211920u),
    .iconTileBackground = c(0xFF382B35u),
    .iconAccent = c(0xFFF0C5DAu),
    .pillBackground = c(0xFF2D232Au),
    .pillHighlightBackground = c(0xFF3A2C37u),
    .pillForeground = c(0xFFD8C3CFu),
    .userBubble = c(0xFF342630u),
    .userBubbleBorder = c(0xFF58414Fu),
    .assistantBubble = c(0xFF221B22u),
    .assistantBubbleBorder = c(0xFF433640u),
    .selectionFill = c(0xFFB97F9Eu),
    .selectionBorder = c(0xFFE1B7CCu),
    .userBlockSurface = c(0xFF3E2E39u),
    .assistantBlockSurface = c(0xFF2D232Au),
    .userBlockAccent = c(0xFFE3B7CDu),
    .assistantBlockAccent = c(0xFFC998B2u),
    .accentText = c(0xFFF0C6DAu),
    .chatBackground = c(0xFF110D12u),
    .chatPanelSurface = c(0xFF2A2028u),
    .overlayTint = c(0x16F7EEF4u),
};

// The dynamic property that holds a subtree's theme on its root widget: `applyTo` writes it,
// `find` reads it on the way up and `removeFrom` clears it.
const char* const themeProperty = "korvelAppTheme";

std::shared_ptr<const AppTheme>& applicationTheme()
{
    // Null until the first `setApplicationTheme`. Readers get a shared pointer, so a theme they
    // still hold stays alive after it has been replaced here.
    static std::shared_ptr<const AppTheme> theme;
    return theme;
}

TextStyle style(double size, int weight, const QColor& color)
{
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.color = color;
    return s;
}

AppTheme buildTheme(AppTheme::Style which, const ThemeTokens& k, const AppTheme::Options& options)
{
    // All three opacities are brought into 0..1 once, here; the code below may use them as they
    // are, but has to resolve again after adding to or subtracting from them.
    const double card = resolveThemeCardOpacity(options.cardOpacity);
    const double button = resolveThemeCardOpacity(options.buttonOpacity);
    const double secondary = resolveThemeCardOpacity(options.secondaryCardOpacity);
    // One chosen colour replaces three: the text, the muted text, which is derived by mixing it
    // towards the surface, and the accent text. With no usable colour each of the three keeps the
    // style's own token.
    const std::optional<QColor> fontColor = parseThemeHexColor(options.globalFontColor);
    const QColor T = fontColor.value_or(k.text);
    const QColor M = fontColor ? deriveMutedThemeTextColor(*fontColor, k.surface, k.brightness) : k.mutedText;
    const QColor A = fontColor.value_or(k.accentText);
    const bool minimal = k.isMinimal;
    const bool isDark = k.brightness == Brightness::dark;

    AppTheme t;
    t.style = which;
    t.brightness = k.brightness;
    t.fontFamilies = AppFont::uiFamilies(AppFont::preferredFontKey());
    t.figureFamilies = AppFont::numericFamilies(AppFont::preferredFontKey());

    ColorScheme& s = t.scheme;
    s.primary = k.accent;
    s.onPrimary = k.onAccent;
    s.secondary = k.secondary;
    s.onSecondary = k.onAccent;
    s.surface = k.surface;
    s.onSurface = T;
    s.onSurfaceVariant = M;
    // A small step from the surface towards the text, larger on dark. With black text on white, 6
    // % gives 255 - 15.3, so grey 240.
    s.surfaceContainerHigh = lerpColor(k.surface, T, isDark ? 0.10 : 0.06);
    s.outline = k.border;
    s.error = k.error;
    s.onError = isDark ? k.surface : c(0xFFFFFFFFu);
    // Forces full opacity, in case the text colour carries an alpha of its own.
    s.inverseSurface = colorAt(T, 1.0);
    s.onInverseSurface = k.surface;

    AppPalette& p = t.palette;
    p.isMinimal = k.isMinimal;
// Copies each slot first; the assignments that follow overwrite some of them. Put after those
// assignments, this copy would undo the display options.
#define KORVEL_COPY_TOKEN(name) p.name = k.name;
    KORVEL_PALETTE_COLORS(KORVEL_COPY_TOKEN)
#undef KORVEL_COPY_TOKEN
    // Slots the display options shape: opacities and the chosen text colour.
    p.softSurface = colorAt(k.softSurface, secondary);
    p.tintedSurface = colorAt(k.tintedSurface, secondary);
    // `colorAt` replaces the token's alpha and does not multiply it: at a button opacity of 0.6
    // the alpha becomes 153, whatever the table says.
    p.navSelectedBackground = colorAt(k.navSelectedBackground, button);
    p.text = T;
    p.mutedText = M;
    p.iconTileBackground = colorAt(k.iconTileBackground, button);
    p.pillBackground = colorAt(k.pillBackground, secondary);
    p.pillHighlightBackground = colorAt(k.pillHighlightBackground, secondary);
    p.accentText = A;
    p.chatPanelSurface = colorAt(k.chatPanelSurface, secondary);
    p.cardOpacity = card;
    p.buttonOpacity = button;
    p.secondaryCardOpacity = secondary;

    const QColor border = k.border;
    // The plain token, not the palette slot of the same name, whose alpha has already been changed
    // by the secondary card opacity.
    const QColor soft = k.softSurface;
    t.scaffoldBackground = k.background;
    t.dividerColor = minimal ? colorAt(border, 0.62) : border;
    t.indicatorColor = minimal ? colorAt(k.navSelectedBackground, 1.0) : colorAt(k.accent, 0.14);
    t.iconColor = colorAt(T, button);
    t.appBarTitle = style(20, 700, T);

    t.card = {colorAt(k.surface, card), 24, {colorAt(border, 0.45), minimal ? 1.05 : 1.0}};
    // A copy taken at this point: a change made to the card further down would not reach dialogs.
    t.dialog = t.card;

    ButtonStyle filled;
    // The minimal style marks its main button by an outline on the surface colour; the others fill
    // it with the accent and need no border.
    if (minimal) {
        filled.background = colorAt(k.surface, button);
        filled.foreground = T;
        filled.side = BorderSide{colorAt(border, 0.82), 1};
    } else {
        filled.background = colorAt(k.accent, button);
        filled.foreground = k.onAccent;
    }
    filled.radius = 16;
    filled.paddingHorizontal = 18;
    filled.paddingVertical = 14;
    // Follows whichever foreground the branch above chose, so the label colour and the text style
    // agree.
    filled.text = style(14, 700, filled.foreground.value_or(T));
    t.filledButton = filled;

    ButtonStyle outlined;
    outlined.foreground = T;
    if (minimal) {
        outlined.background = colorAt(soft, button);
        outlined.side = BorderSide{colorAt(border, 0.5), 1.08};
    } else {
        // No background is set in this branch, and `buttonCss` writes that as transparent.
        outlined.side = BorderSide{border, 1};
    }
    outlined.radius = 16;
    outlined.paddingHorizontal = 16;
    outlined.paddingVertical = 14;
    outlined.text = style(14, 700, T);
    t.outlinedButton = outlined;

    ButtonStyle text;
    text.foreground = T;
    if (minimal) {
        text.background = colorAt(soft, button);
        text.side = BorderSide{colorAt(border, 0.68), 1};
    }
    text.radius = 14;
    text.paddingHorizontal = 12;
    text.paddingVertical = 8;
    text.text = style(14, 700, T);
    t.textButton = text;

    // Stays unset for the other styles, and `styleSheet` then writes no rule for icon buttons at
    // all.
    if (minimal) {
        ButtonStyle icon;
        icon.foreground = T;
        icon.background = colorAt(soft, button);
        icon.disabledForeground = colorAt(M, 0.72);
        // Slightly fainter than the enabled button. At a button opacity of 0.05 the difference is
        // negative, and resolving it again gives 0.
        icon.disabledBackground = colorAt(soft, resolveThemeCardOpacity(button - 0.12));
        icon.side = BorderSide{colorAt(border, 0.68), 1};
        icon.radius = 999;
        icon.paddingHorizontal = 8;
        icon.paddingVertical = 8;
        icon.text = style(14, 400, T);
        t.iconButton = icon;
    }

    ChipStyle& chip = t.chip;
    chip.background = colorAt(soft, secondary);
    // The soft token is opaque in all four tables, so a disabled chip stays solid while enabled
    // ones follow the secondary card opacity.
    chip.disabledBackground = soft;
    // The white style's chosen chip is a grey that can be told from the others' near white.
    chip.selectedBackground = minimal ? c(0xFFE4E4E4u) : colorAt(k.accent, 0.14);
    chip.side = minimal ? BorderSide{colorAt(border, 0.5), 1} : BorderSide{border, 1};
    chip.label = style(14, 600, M);
    chip.secondaryLabel = style(14, 700, T);

    InputStyle& input = t.input;
    input.fill = colorAt(soft, secondary);
    input.label = style(14, 400, M);
    input.hint = style(14, 400, M);
    if (minimal) {
        input.border = {border, 1};
        input.enabledBorder = {colorAt(border, 0.72), 1};
        input.focusedBorder = {colorAt(border, 0.9), 1.12};
    } else {
        input.border = {border, 1};
        input.enabledBorder = {border, 1};
        input.focusedBorder = {k.accent, 1.2};
    }

    SnackBarStyle& snack = t.snackBar;
    if (minimal) {
        // A little denser than a card, as it floats over other content: 0.45 becomes 0.51, while
        // 0.97 would pass 1 and is held there.
        snack.background = colorAt(k.surface, resolveThemeCardOpacity(card + 0.06));
        snack.elevation = 2;
        snack.side = {colorAt(border, 0.82), 1};
    } else {
        snack.background = colorAt(k.surface, resolveThemeCardOpacity(card + 0.04));
        snack.elevation = 6;
        snack.side = {border, 0.9};
    }
    snack.actionText = T;
    snack.disabledActionText = M;
    snack.content = style(13, 600, T);

    NavigationStyle& nav = t.navigation;
    // Reads a field set further up, so the indicator colour must be decided before this section.
    nav.indicator = t.indicatorColor;
    nav.barLabel = style(12, 600, T);
    nav.railSelectedLabel = style(12, 700, T);
    nav.railUnselectedLabel = style(12, 600, M);
    nav.railSelectedIcon = minimal ? T : k.accent;
    nav.railUnselectedIcon = M;

    // A switch shows on its row and its knob on its track, off and on, at a contrast of
    // at least 3:1: a 2 px outline (the muted text colour off, the accent on), an off knob
    // in the muted text colour and a paler track under the accent knob when on; the white
    // style's in mid greys, on a dark track when on.
    SwitchStyle& sw = t.switchStyle;
    if (minimal) {
        sw.thumbSelected = c(0xFFFFFFFFu);
        sw.thumbUnselected = c(0xFF7A7A7Au);
        sw.trackSelected = c(0xFF5C5C5Cu);
        sw.trackUnselected = c(0xFFEDEDEDu);
        sw.trackOutlineSelected = c(0xFF5C5C5Cu);
        sw.trackOutlineUnselected = c(0xFF8A8A8Au);
        sw.trackOutlineWidth = 2;
    } else {
        sw.thumbSelected = k.accent;
        sw.thumbUnselected = isDark ? c(0xFFF4EAF0u) : k.mutedText;
        sw.trackSelected = colorAt(k.accent, 0.12);
        sw.trackUnselected = border;
        sw.trackOutlineSelected = k.accent;
        sw.trackOutlineUnselected = k.mutedText;
        sw.trackOutlineWidth = 2;
    }

    TextTheme& tt = t.textTheme;
    tt.headlineMedium = style(30, 800, T);
    tt.headlineMedium.letterSpacing = -0.4;
    tt.headlineMedium.lineHeight = 1.08;
    tt.headlineSmall = style(24, 800, T);
    tt.titleLarge = style(22, 800, T);
    tt.titleMedium = style(16, 700, T);
    tt.titleSmall = style(12, 700, T);
    tt.bodyLarge = style(15, 400, T);
    tt.bodyLarge.lineHeight = 1.55;
    tt.bodyMedium = style(13.5, 400, M);
    tt.bodyMedium.lineHeight = 1.5;
    tt.bodySmall = style(12, 400, M);
    tt.bodySmall.lineHeight = 1.4;
    tt.labelLarge = style(13, 700, T);
    // Has to come after the assignments above: each of them replaces a whole style and would
    // discard the families set here.
    tt = AppFont::applyTheme(tt);
    return t;
}

QString css(const QColor& color)
{
    // Qt style sheets take the alpha as a number up to 255, unlike the 0..1 fraction of CSS on the
    // web.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QString px(double value)
{
    // Whole values print without a fraction, so 14 gives "14px" and 1.5 gives "1.5px".
    // QString::number ignores the locale, so a decimal comma cannot break the sheet.
    return QString::number(value, 'g', 6) + QStringLiteral("px");
}

// Logical pixels as points at the 96 dots per inch that desktop toolkits assume.
double points(double logicalPixels)
{
    return logicalPixels * 0.75;
}

QString fontCss(const TextStyle& s)
{
    // Uses the same conversion as `TextStyle::font`, so text sized by the sheet and text sized by
    // a QFont match: 14 logical pixels are 10.5 points in both.
    return QStringLiteral("font-size: %1pt; font-weight: %2;").arg(points(s.size)).arg(s.weight);
}

QString borderCss(const std::optional<BorderSide>& side)
{
    if (!side)
        return QStringLiteral("border: none;");
    // Style sheets draw whole pixels: keep at least one for any visible side.
    const int width = std::max(1, static_cast<int>(std::lround(side->width)));
    // Fractional widths end here: 0.9, 1.08 and 1.2 all become 1px. In the sheet a focused field
    // therefore differs from an enabled one by colour, not by thickness.
    return QStringLiteral("border: %1px solid %2;").arg(width).arg(css(side->color));
}

QString buttonCss(const QString& selector, const ButtonStyle& b)
{
    QString out = selector + QStringLiteral(" {");
    // An unset background is written out as transparent. If it were left out, the general
    // QPushButton rule would fill the outlined and text variants with the main button's colour.
    out += QStringLiteral(" background-color: %1;").arg(b.background ? css(*b.background) : QStringLiteral("transparent"));
    if (b.foreground)
        out += QStringLiteral(" color: %1;").arg(css(*b.foreground));
    out += u' ' + borderCss(b.side);
    out += QStringLiteral(" border-radius: %1;").arg(px(std::min(b.radius, 999.0)));
    out += QStringLiteral(" padding: %1 %2;").arg(px(b.paddingVertical), px(b.paddingHorizontal));
    out += u' ' + fontCss(b.text) + QStringLiteral(" }\n");
    // The extra block appears only for styles that set a disabled colour, and holds only those
    // set; anything else comes from the other rules that match.
    if (b.disabledBackground || b.disabledForeground) {
        out += selector + QStringLiteral(":disabled {");
        if (b.disabledBackground)
            out += QStringLiteral(" background-color: %1;").arg(css(*b.disabledBackground));
        if (b.disabledForeground)
            out += QStringLiteral(" color: %1;").arg(css(*b.disabledForeground));
        out += QStringLiteral(" }\n");
    }
    return out;
}

} // namespace

double resolveThemeCardOpacity(double value)
{
    // Checked first because clamp lets NaN through: its comparisons are all false.
    if (std::isnan(value))
        return 0.45;
    return std::clamp(value, 0.0, 1.0);
}

std::optional<QColor> parseThemeHexColor(const QString& text)
{
    return parseHexColorText(text);
}

QColor deriveMutedThemeTextColor(const QColor& text, const QColor& surface, Brightness brightness)
{
    // Moves the text part of the way to the surface, less far on dark. Black on white at 0.42
    // gives 107.1, so grey 107.
    return lerpColor(text, surface, brightness == Brightness::dark ? 0.34 : 0.42);
}

QFont TextStyle::font() const
{
    // The line height is not part of a QFont, so code that lays out the text has to apply it
    // separately.
    QFont f;
    // A style without families of its own takes the current interface font; one with a list keeps
    // that list until `replaceInterfaceFamily` swaps it on the widget.
    if (fontFamilies.isEmpty())
        f = AppFont::apply(f);
    else
        f.setFamilies(fontFamilies);
    f.setPointSizeF(points(size));
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

TextTheme AppFont::applyTheme(TextTheme theme)
{
    // As `apply` lists them.
    const QStringList families = uiFamilies(preferredFontKey());
    // The styles are listed by hand, so one added to TextTheme must be added here too or it keeps
    // an empty or old family list. The theme came by value; the caller's copy does not change.
    for (TextStyle* style : {&theme.headlineMedium, &theme.headlineSmall, &theme.titleLarge, &theme.titleMedium,
                             &theme.titleSmall, &theme.bodyLarge, &theme.bodyMedium, &theme.bodySmall,
                             &theme.labelLarge})
        style->fontFamilies = families;
    return theme;
}

AppTheme AppTheme::pink(const Options& options)
{
    return buildTheme(Style::pink, pinkTokens, options);
}

AppTheme AppTheme::purple(const Options& options)
{
    return buildTheme(Style::purple, purpleTokens, options);
}

AppTheme AppTheme::lightCream(const Options& options)
{
    return buildTheme(Style::lightCream, lightCreamTokens, options);
}

AppTheme AppTheme::dark(const Options& options)
{
    return buildTheme(Style::dark, darkTokens, options);
}

AppTheme AppTheme::forKey(const std::optional<QString>& key, const Options& options)
{
    // The comparison is case-sensitive, and an absent key equals none of these. Such keys, "pink"
    // itself and unknown ones all reach the last line.
    if (key == u"dark")
        return dark(options);
    if (key == u"light")
        return lightCream(options);
    if (key == u"purple")
        return purple(options);
    return pink(options);
}

QFont AppTheme::font() const
{
    QFont f = AppFont::apply(QFont());
    f.setPointSizeF(points(14));
    return f;
}

QEasingCurve AppTheme::pageTransitionCurve()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The segment starts at (0, 0) by definition and must end at (1, 1) for the curve to finish at
    // full progress. The control points give a quick start and a long, gentle end.
    curve.addCubicBezierSegment(QPointF(0.2, 0.0), QPointF(0.0, 1.0), QPointF(1.0, 1.0));
    return curve;
}

QPalette AppTheme::qPalette() const
{
    const AppPalette& p = palette;
    QPalette q;
    // Each group is filled explicitly, or it would keep the toolkit's colours. Only the text roles
    // differ between groups: window, field and button text turn muted when disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor text = disabled ? p.mutedText : p.text;
        q.setColor(group, QPalette::Window, scaffoldBackground);
        q.setColor(group, QPalette::WindowText, text);
        q.setColor(group, QPalette::Base, scheme.surface);
        q.setColor(group, QPalette::AlternateBase, p.altSurface);
        q.setColor(group, QPalette::Text, text);
        q.setColor(group, QPalette::PlaceholderText, p.mutedText);
        q.setColor(group, QPalette::Button, scheme.surface);
        q.setColor(group, QPalette::ButtonText, text);
        q.setColor(group, QPalette::BrightText, scheme.onPrimary);
        q.setColor(group, QPalette::Highlight, p.accent);
        q.setColor(group, QPalette::HighlightedText, scheme.onPrimary);
        q.setColor(group, QPalette::Link, p.accent);
        q.setColor(group, QPalette::LinkVisited, p.accentText);
        q.setColor(group, QPalette::ToolTipBase, p.dialogSurface);
        q.setColor(group, QPalette::ToolTipText, p.text);
        q.setColor(group, QPalette::Light, p.panelGradientStart);
        q.setColor(group, QPalette::Midlight, p.border);
        q.setColor(group, QPalette::Mid, p.border);
        q.setColor(group, QPalette::Dark, p.mutedText);
        q.setColor(group, QPalette::Shadow, p.shadow);
    }
    return q;
}

QString AppTheme::styleSheet() const
{
    // Order matters, since of two equally specific rules the later one wins. The text must also
    // come out the same for equal themes, because `setApplicationTheme` compares it to decide
    // whether to restyle everything.
    QString out;
    // Style sheets stop palettes from reaching child widgets, so the base colours are
    // rules here; later, more specific rules override them.
    out += QStringLiteral("QWidget { color: %1; selection-background-color: %2; selection-color: %3; }\n")
               .arg(css(palette.text), css(palette.accent), css(scheme.onPrimary));
    out += QStringLiteral("QWidget:disabled { color: %1; }\n").arg(css(palette.mutedText));
    // Matches only widgets that `applyTo` has marked as the root of a themed subtree.
    out += QStringLiteral("*[korvelThemeRoot=\"true\"] { background-color: %1; }\n").arg(css(scaffoldBackground));
    out += buttonCss(QStringLiteral("QPushButton"), filledButton);
    out += buttonCss(QStringLiteral("QPushButton[korvelVariant=\"outlined\"]"), outlinedButton);
    out += buttonCss(QStringLiteral("QPushButton[korvelVariant=\"text\"]"), textButton);
    if (iconButton)
        out += buttonCss(QStringLiteral("QToolButton[korvelVariant=\"icon\"]"), *iconButton);

    out += QStringLiteral("QPushButton[korvelVariant=\"chip\"] { background-color: %1; color: %2; %3 border-radius: %4;"
                          " padding: %5 %6; %7 }\n")
               .arg(css(chip.background), css(chip.label.color), borderCss(chip.side), px(16),
                    px(chip.paddingVertical), px(chip.paddingHorizontal), fontCss(chip.label));
    out += QStringLiteral("QPushButton[korvelVariant=\"chip\"]:checked { background-color: %1; color: %2; }\n")
               .arg(css(chip.selectedBackground), css(chip.secondaryLabel.color));
    // As specific as the checked rule and placed after it, so a chip that is both checked and
    // disabled shows the disabled background.
    out += QStringLiteral("QPushButton[korvelVariant=\"chip\"]:disabled { background-color: %1; }\n")
               .arg(css(chip.disabledBackground));

    const QString fields = QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QComboBox");
    out += fields
        + QStringLiteral(" { background-color: %1; color: %2; %3 border-radius: %4; padding: %5 %6; }\n")
              .arg(css(input.fill), css(palette.text), borderCss(input.enabledBorder), px(input.radius),
                   px(input.paddingVertical), px(input.paddingHorizontal));
    // Each selector is spelled out again: adding ":focus" to the shared list would affect only its
    // last entry, the combo box.
    out += QStringLiteral("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, "
                          "QDoubleSpinBox:focus, QComboBox:focus { %1 }\n")
               .arg(borderCss(input.focusedBorder));

    out += QStringLiteral("QFrame[korvelRole=\"card\"] { background-color: %1; %2 border-radius: %3; }\n")
               .arg(css(card.color), borderCss(card.side), px(card.radius));
    out += QStringLiteral("QFrame[korvelRole=\"dialog\"] { background-color: %1; %2 border-radius: %3; }\n")
               .arg(css(dialog.color), borderCss(dialog.side), px(dialog.radius));
    // The equal minimum and maximum heights pin the line to one pixel, whatever the layout offers.
    out += QStringLiteral("QFrame[korvelRole=\"divider\"] { background-color: %1; border: none;"
                          " min-height: 1px; max-height: 1px; }\n")
               .arg(css(dividerColor));
    out += QStringLiteral("QToolTip { background-color: %1; color: %2; %3 }\n")
               .arg(css(palette.dialogSurface), css(palette.text), borderCss(BorderSide{palette.border, 1}));
    return out;
}

void AppTheme::applyTo(QWidget* root) const
{
    if (!root)
        return;
    // Stored before the palette, font and sheet are set: those calls send change events, and a
    // handler that looks up its theme must already find this one. The widget gets its own copy, so
    // later changes to this object do not reach it.
    root->setProperty(themeProperty, QVariant::fromValue(std::make_shared<const AppTheme>(*this)));
    root->setPalette(qPalette());
    // A subtree in its own style paints its own page colour rather than showing the
    // surrounding style's page through it.
    root->setProperty("korvelThemeRoot", true);
    // A plain QWidget does not paint a style sheet background unless this attribute is set.
    root->setAttribute(Qt::WA_StyledBackground, true);
    root->setFont(font());
    root->setStyleSheet(styleSheet());
}

namespace {

// Holds back the restyle notifications (style, palette and font changes) that widgets
// receive while the application's palette, font and style sheet are replaced, and
// delivers them once the whole theme is in place. Qt walks a snapshot of every styled
// widget while it applies an application style sheet; a screen that rebuilds (deletes)
// widgets when it is told of the change would leave that walk holding freed widgets.
// Held back, each widget hears of the change once, after the walk, and a widget deleted
// by an earlier handler is skipped.
class RestyleBatch : public QObject {
public:
    RestyleBatch()
    {
        // Only the outermost batch installs the filter; an inner one leaves its events to the
        // filter already in place. `active_` remembers which one must remove it.
        if (depth()++ == 0) {
            active_ = true;
            qApp->installEventFilter(this);
        }
    }
    ~RestyleBatch() override
    {
        --depth();
        if (!active_)
            return;
        // The filter has to go before anything is delivered, or it would catch the events sent
        // below and swallow them as already seen.
        qApp->removeEventFilter(this);
        // Handlers may restyle, rebuild or delete other widgets: each entry is checked
        // when its turn comes.
        const auto held = std::exchange(held_, {});
        for (const auto& [widget, type] : held) {
            if (!widget)
                continue;
            // A new event of the same type is made, because the original existed only while it was
            // being sent.
            QEvent event(type);
            QCoreApplication::sendEvent(widget.data(), &event);
        }
    }

    static int& depth()
    {
        static int value = 0;
        return value;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // Everything else, and events for objects that are not widgets, passes through untouched.
        if ((type != QEvent::StyleChange && type != QEvent::PaletteChange && type != QEvent::FontChange)
            || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        // One entry for each pair of widget and type: a widget that gets two style changes and a
        // font change hears two events, in the order the types first arrived. The address is only
        // compared, never followed.
        const auto key = std::make_pair(static_cast<const QObject*>(widget), int(type));
        if (!seen_.contains(key)) {
            seen_.insert(key);
            held_.emplace_back(QPointer<QWidget>(widget), type);
        }
        // Swallows the event, so the widget's own handling of it waits as well, not just the
        // handling by screens.
        return true;
    }

private:
    bool active_ = false;
    std::vector<std::pair<QPointer<QWidget>, QEvent::Type>> held_;
    QSet<std::pair<const QObject*, int>> seen_;
};

// Widgets that were given a font of the interface family (by their text style, or a
// figure font) keep it when only the application's font changes. When the interface
// font changes, each of them takes the new family list in place of the old one, with
// its own size, weight and spacing, so the open window shows the new font at once.
void replaceInterfaceFamily(const AppTheme& from, const AppTheme& to)
{
    const QStringList& oldUi = from.fontFamilies;
    const QStringList& newUi = to.fontFamilies;
    const QStringList& oldFigures = from.figureFamilies;
    const QStringList& newFigures = to.figureFamilies;
    // Nothing to do without an old list to recognise, or when neither list has changed.
    if (oldUi.isEmpty() || (oldUi == newUi && oldFigures == newFigures))
        return;
    for (QWidget* widget : QApplication::allWidgets()) {
        // Widgets without a font of their own take the application's and need no help here.
        if (!widget->testAttribute(Qt::WA_SetFont))
            continue;
        QFont font = widget->font();
        const QStringList families = font.families();
        // The whole list must match, so a widget with a deliberately different font is left alone.
        // The interface list is tried first; a font on the figure list gets the new figure list,
        // so the two roles stay apart.
        if (families == oldUi && oldUi != newUi)
            font.setFamilies(newUi);
        else if (families == oldFigures && oldFigures != newFigures)
            font.setFamilies(newFigures);
        else
            continue;
        widget->setFont(font);
    }
}

// What was last handed to Qt. The flag tells the first call, when there is nothing to compare
// with, from later ones.
struct AppliedForms {
    QPalette palette;
    QFont font;
    QString styleSheet;
    bool applied = false;
};

AppliedForms& appliedForms()
{
    static AppliedForms forms;
    return forms;
}

} // namespace

void AppTheme::setApplicationTheme(const AppTheme& theme)
{
    auto next = std::make_shared<const AppTheme>(theme);
    // Must be worked out before the stored theme is replaced below, after which it would compare
    // the new theme with itself.
    const bool same = applicationTheme() && *applicationTheme() == theme;
    const std::shared_ptr<const AppTheme> previous = applicationTheme();
    // Replaced before Qt is touched, so code that reacts to the changes already reads the new
    // theme. The old one is kept in `previous` for the comparison of font families.
    applicationTheme() = next;
    // Without a widget application the theme is only stored. The record of applied values stays
    // untouched, so a later call, once the application exists, hands over all of them.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // Only the forms whose value really changed are handed to the toolkit: replacing the
    // application's style sheet restyles every widget of every window.
    AppliedForms& applied = appliedForms();
    const QPalette palette = theme.qPalette();
    const QFont font = theme.font();
    const QString sheet = theme.styleSheet();
    // Compared with both the last value handed over and the one in force, so a palette, font or
    // sheet that other code has replaced since is put back.
    const bool paletteChanged = !applied.applied || !(applied.palette == palette) || !(QApplication::palette() == palette);
    const bool fontChanged = !applied.applied || !(applied.font == font) || !(QApplication::font() == font);
    const bool sheetChanged = !applied.applied || applied.styleSheet != sheet || qApp->styleSheet() != sheet;
    const bool familyChanged = previous && !previous->fontFamilies.isEmpty()
                               && (previous->fontFamilies != theme.fontFamilies
                                   || previous->figureFamilies != theme.figureFamilies);
    if (!paletteChanged && !fontChanged && !sheetChanged && !familyChanged) {
        // A theme that differs only in values widgets paint with: repaint, nothing else.
        if (!same)
            for (QWidget* window : QApplication::topLevelWidgets())
                window->update();
        return;
    }
    applied = AppliedForms{palette, font, sheet, true};
    // Lives until the function returns, so the held events go out after the last statement below.
    // It must be created before the first call that changes the application's looks.
    RestyleBatch batch;
    if (paletteChanged)
        QApplication::setPalette(palette);
    if (fontChanged)
        QApplication::setFont(font);
    // Under an application style sheet a new application font reaches only the windows:
    // the widgets inside keep the font the style sheet resolved for them until the sheet
    // is applied again.
    const bool sheetApplied = sheetChanged || fontChanged;
    if (sheetApplied)
        qApp->setStyleSheet(sheet);
    if (familyChanged) {
        // Runs after the font and sheet are in place, so it works on the fonts that widgets ended
        // up with. The font changes it causes are held by the batch too.
        replaceInterfaceFamily(*previous, theme);
        // Widgets that take their looks (and measures) from the theme when they build
        // hear of a new interface font as of a new style, even when nothing else changed.
        if (!paletteChanged && !sheetApplied)
            for (QWidget* widget : QApplication::allWidgets()) {
                // The batch still holds, so these are collected as well and delivered when it
                // ends, when a handler may delete widgets without disturbing this loop.
                QEvent event(QEvent::StyleChange);
                QCoreApplication::sendEvent(widget, &event);
            }
    }
}

std::shared_ptr<const AppTheme> AppTheme::find(const QWidget* widget)
{
    // The nearest themed ancestor wins. A dialog with a parent widget continues through that
    // parent, so it takes the theme of the place that opened it.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(themeProperty);
        if (value.isValid())
            if (auto theme = value.value<std::shared_ptr<const AppTheme>>())
                return theme;
    }
    // Reached for a null widget too. The result is null as long as no application theme has been
    // set.
    return applicationTheme();
}

std::shared_ptr<const AppTheme> AppTheme::of(const QWidget* widget)
{
    if (auto theme = find(widget))
        return theme;
    // Built at first need with default options and then kept, so callers can use the result
    // without a null check.
    static const auto fallback = std::make_shared<const AppTheme>(pink());
    return fallback;
}

void AppTheme::removeFrom(QWidget* root)
{
    // Acts only on a widget that carries a theme itself. Otherwise the calls below would wipe a
    // sheet, palette or font that was set for another reason.
    if (!root || !root->property(themeProperty).isValid())
        return;
    // An invalid QVariant removes a dynamic property. It goes first, so handlers of the changes
    // below already find the surrounding theme.
    root->setProperty(themeProperty, QVariant());
    root->setProperty("korvelThemeRoot", QVariant());
    root->setAttribute(Qt::WA_StyledBackground, false);
    root->setStyleSheet(QString());
    // An empty palette and font resolve nothing: the surrounding ones apply again.
    root->setPalette(QPalette());
    root->setFont(QFont());
}

QColor softSurface(const QWidget* widget)
{
    // Uses `find`, not `of`: without a theme the widget's own base colour serves, not the default
    // style's. With neither theme nor widget the result is an invalid colour.
    if (auto theme = AppTheme::find(widget))
        return theme->palette.softSurface;
    return widget ? widget->palette().color(QPalette::Base) : QColor();
}

std::optional<ButtonStyle> transparentAppBarIconButtonStyle(const QWidget* widget)
{
    const auto theme = AppTheme::find(widget);
    // No value means the caller keeps its usual button looks; this holds for each style that is
    // not minimal and also when no theme is set.
    if (!theme || !theme->palette.isMinimal)
        return std::nullopt;
    const AppPalette& p = theme->palette;
    ButtonStyle style;
    // Set explicitly, because an unset background would leave the choice to other rules, while the
    // minimal icon button has a soft fill and a border.
    style.background = QColor(Qt::transparent);
    style.disabledBackground = QColor(Qt::transparent);
    style.foreground = p.text;
    style.disabledForeground = colorAt(p.mutedText, p.buttonOpacity);
    style.radius = 999;
    style.paddingHorizontal = 8;
    style.paddingVertical = 8;
    style.text = TextStyle{14, 400, p.text, 0, std::nullopt};
    return style;
}

} // namespace korvel
