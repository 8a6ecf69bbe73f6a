#pragma once

#include "theme/app_palette.h"

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QMetaType>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QWidget;

namespace korvel {

enum class Brightness { light, dark };

// The scheme colours that controls without a palette slot fall back to.
struct ColorScheme {
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor onSecondary;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor surfaceContainerHigh;
    QColor outline;
    QColor error;
    QColor onError;
    QColor inverseSurface;
    QColor onInverseSurface;

    bool operator==(const ColorScheme&) const = default;
};

// A text style of the theme. Sizes are logical pixels; weights 100..900.
struct TextStyle {
    double size = 14;
    int weight = 400;
    QColor color;
    double letterSpacing = 0;
    std::optional<double> lineHeight; // multiple of the size
    // The family and its fallbacks; empty: the interface font when the font is made.
    QStringList fontFamilies;

    bool operator==(const TextStyle&) const = default;
    // The style's font (else the interface font) at this size and weight.
    QFont font() const;
};

struct TextTheme {
    TextStyle headlineMedium;
    TextStyle headlineSmall;
    TextStyle titleLarge;
    TextStyle titleMedium;
    TextStyle titleSmall;
    TextStyle bodyLarge;
    TextStyle bodyMedium;
    TextStyle bodySmall;
    TextStyle labelLarge;

    bool operator==(const TextTheme&) const = default;
};

struct BorderSide {
    QColor color;
    double width = 1;

    bool operator==(const BorderSide&) const = default;
};

// A button look; an unset colour or side means the control's default.
struct ButtonStyle {
    std::optional<QColor> background;
    std::optional<QColor> foreground;
    std::optional<QColor> disabledBackground;
    std::optional<QColor> disabledForeground;
    std::optional<BorderSide> side;
    double radius = 16;
    double paddingHorizontal = 16;
    double paddingVertical = 10;
    TextStyle text;

    bool operator==(const ButtonStyle&) const = default;
};

struct CardStyle {
    QColor color;
    double radius = 24;
    BorderSide side;
    bool operator==(const CardStyle&) const = default;
};

struct ChipStyle {
    QColor background;
    QColor disabledBackground;
    QColor selectedBackground;
    BorderSide side;
    double paddingHorizontal = 10;
    double paddingVertical = 7;
    double radius = 999;
    TextStyle label;
    TextStyle secondaryLabel;
    bool operator==(const ChipStyle&) const = default;
};

struct InputStyle {
    QColor fill;
    double paddingHorizontal = 16;
    double paddingVertical = 14;
    double radius = 16;
    BorderSide border;
    BorderSide enabledBorder;
    BorderSide focusedBorder;
    TextStyle label;
    TextStyle hint;
    bool operator==(const InputStyle&) const = default;
};

struct SnackBarStyle {
    QColor background;
    double elevation = 0;
    double radius = 18;
    BorderSide side;
    QColor actionText;
    QColor disabledActionText;
    TextStyle content;
    double insetLeft = 16;
    double insetTop = 0;
    double insetRight = 16;
    double insetBottom = 106;
    bool operator==(const SnackBarStyle&) const = default;
};

struct NavigationStyle {
    double barHeight = 72;
    QColor indicator;
    TextStyle barLabel;
    TextStyle railSelectedLabel;
    TextStyle railUnselectedLabel;
    double railSelectedIconSize = 22;
    QColor railSelectedIcon;
    double railUnselectedIconSize = 20;
    QColor railUnselectedIcon;
    bool operator==(const NavigationStyle&) const = default;
};

struct SwitchStyle {
    QColor thumbSelected;
    QColor thumbUnselected;
    QColor trackSelected;
    QColor trackUnselected;
    std::optional<QColor> trackOutlineSelected; // none: the control's default
    std::optional<QColor> trackOutlineUnselected;
    double trackOutlineWidth = 1;
    bool operator==(const SwitchStyle&) const = default;
};

// The display options that shape a style; the defaults are the sign-in screen's.
struct AppThemeOptions {
    double buttonOpacity = 0.7;
    double cardOpacity = 0.45;
    QString globalFontColor;
    double secondaryCardOpacity = 0.45;
};

// One visual style, fully resolved: the palette every screen reads, the scheme, the
// text theme and the looks of the standard controls. A value; widgets carry it per
// subtree (applyTo) or for the whole application (setApplicationTheme).
struct AppTheme {
    enum class Style { pink, purple, lightCream, dark };

    Style style = Style::pink;
    Brightness brightness = Brightness::light;
    AppPalette palette;
    ColorScheme scheme;
    TextTheme textTheme;
    QColor scaffoldBackground;
    QColor dividerColor;
    QColor indicatorColor;
    QColor iconColor;
    TextStyle appBarTitle;
    CardStyle card;
    CardStyle dialog;
    ButtonStyle filledButton;
    ButtonStyle outlinedButton;
    ButtonStyle textButton;
    std::optional<ButtonStyle> iconButton; // none: the control's default look
    ChipStyle chip;
    InputStyle input;
    SnackBarStyle snackBar;
    NavigationStyle navigation;
    SwitchStyle switchStyle;
    // The interface font's family list and the figure font's, as AppFont gave them when
    // the theme was built.
    QStringList fontFamilies;
    QStringList figureFamilies;

    bool operator==(const AppTheme&) const = default;

    using Options = AppThemeOptions;

    static AppTheme pink(const Options& options = {});
    static AppTheme purple(const Options& options = {});
    static AppTheme lightCream(const Options& options = {});
    static AppTheme dark(const Options& options = {});
    // The style of a stored theme key: exactly "dark", "light" or "purple"; anything
    // else (and no key) is the pink style.
    static AppTheme forKey(const std::optional<QString>& key, const Options& options = {});

    // The toolkit forms of this theme. The style sheet gives every QPushButton the
    // filled look; the dynamic property "korvelVariant" picks "outlined", "text" or
    // "chip" (checkable: checked is selected) instead, and "icon" on a QToolButton.
    // A QFrame with "korvelRole" "card", "dialog" or "divider" takes that look. Input
    // fields (line, text and spin edits, combo boxes) take the filled input look.
    QPalette qPalette() const;
    QString styleSheet() const;
    QFont font() const;
    // Every page transition is a quick fade along this curve.
    static QEasingCurve pageTransitionCurve();

    // Gives the widget and everything below it this theme (palette, font, style sheet);
    // the widget paints its page colour behind its children.
    void applyTo(QWidget* root) const;
    // Makes this the application's theme: the one widgets without their own use. Only
    // the forms that changed (palette, font, style sheet) are handed to the toolkit, and
    // widgets hear of the change once, after all of it is in place.
    static void setApplicationTheme(const AppTheme& theme);
    // The nearest theme up the widget's parents, else the application's; none when
    // neither was set.
    static std::shared_ptr<const AppTheme> find(const QWidget* widget);
    // As find, with the default pink style when nothing was set.
    static std::shared_ptr<const AppTheme> of(const QWidget* widget);
    // Undoes applyTo on the widget: it and its subtree take the surrounding theme again.
    static void removeFrom(QWidget* root);
};

// NaN gives 0.45; any other value is clamped to 0..1.
double resolveThemeCardOpacity(double value);
// The global font colour text as a colour, by the hex colour text rule.
std::optional<QColor> parseThemeHexColor(const QString& text);
// The muted text colour that goes with a chosen text colour.
QColor deriveMutedThemeTextColor(const QColor& text, const QColor& surface, Brightness brightness);

// The soft fill of tiles, chips and small surfaces in the widget's theme: the palette's
// softSurface, or the widget's base colour when no theme is set anywhere.
QColor softSurface(const QWidget* widget);

// The look of icon buttons in transparent app bars: set only in the minimal style.
std::optional<ButtonStyle> transparentAppBarIconButtonStyle(const QWidget* widget);

} // namespace korvel

Q_DECLARE_METATYPE(std::shared_ptr<const korvel::AppTheme>)
