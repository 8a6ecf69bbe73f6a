#pragma once

// Small helpers every widget source shares: colour text for style sheets, plain-text
// labels, theme-aware restyling and the theme colours with their scheme fallbacks.

#include "theme/app_theme.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <functional>

class QGraphicsOpacityEffect;
class QLabel;
class QScrollArea;
class QWidget;

namespace korvel {

// Sets the opacity of a fading widget's effect, never quite 1: a fully opaque effect
// draws its widget straight onto the device being painted, where the effect of a widget
// inside it (a panel's shadow) then cannot start a painter of its own ("a paint device
// can only be painted by one painter at a time"). The last step is a level at most.
void setFadeOpacity(QGraphicsOpacityEffect* effect, double opacity);

// The colour as a style sheet colour: "#AARRGGBB".
QString rgba(const QColor& color);

// A label that shows its text as plain text (never rich text), wrapped by default.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr, bool wrap = true);

// Gives the widget a tooltip that shows the text as plain text: outside text (messages,
// service data) is never read as rich text, so markup in it loads and shows nothing.
void setPlainToolTip(QWidget* widget, const QString& text);

// A vertical scroll area without frame or sideways bar whose viewport shows what lies
// behind it (the page's backdrop), resizing its content to its width.
QScrollArea* transparentScrollArea(QWidget* parent = nullptr, const QString& objectName = {});

// Sets the widget's own style sheet unless it already has that one (a new sheet
// re-polishes the widget and everything below it).
void setStyleSheetIfChanged(QWidget* widget, const QString& styleSheet);

// A component that sets colours of its own from the theme of its place in the tree.
// Its owner calls restyleTree after it builds its widgets and after each theme change.
class Themed {
public:
    virtual ~Themed() = default;
    virtual void restyle() = 0;
};
// Restyles every themed widget under the root (the root included) and gives labels
// coloured by styleLabel with the theme's text, muted or accent colour that colour of
// the theme they show now, then repaints.
void restyleTree(QWidget* root);

// Calls `restyle` after the widget's style or palette changed (and, when asked, after it
// moved to another parent, which may put it under another theme): a theme change brings
// both (once per widget), and they are answered once, on the next turn of the event
// loop, with the whole new theme in place. Never earlier: Qt sends these events from
// inside its own restyling (a new parent, a style sheet set further up), and a style
// sheet changed there frees a style Qt still uses. Changes the call itself makes are not
// answered again. For widgets that take colours from the theme when they build.
enum class FollowParent { no, yes };
void followThemeChanges(QWidget* widget, std::function<void()> restyle, FollowParent parent = FollowParent::no);

// The theme of the widget's place in the tree (the default style when none is set).
const AppTheme& themeOf(const QWidget* widget);

// Palette colours, each with the scheme colour it falls back to when the palette
// leaves it unset.
QColor textOf(const AppTheme& theme);
QColor mutedOf(const AppTheme& theme);
QColor accentOf(const AppTheme& theme);
QColor softOf(const AppTheme& theme);
QColor tintedOf(const AppTheme& theme);
QColor borderOf(const AppTheme& theme);

// A text style at another weight (0 keeps its own).
QFont styleFont(TextStyle style, int weight = 0);
// A bold text style of the given size.
TextStyle boldStyle(double size);
// Gives a label the style's font and a plain colour on a transparent background.
void styleLabel(QLabel* label, const TextStyle& style, const QColor& color, int weight = 0);

} // namespace korvel
