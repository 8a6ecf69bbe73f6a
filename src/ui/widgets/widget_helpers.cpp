/*
 * Holds the styling helpers that widgets share, with two ways to follow a theme: restyleTree walks
 * a tree when its owner calls it, and ThemeFollower listens to one widget and runs a callback
 * later. styleLabel notes on a label which theme role its colour had, and restyleTree reads that
 * note to give the label the same role's colour in the new theme. The colour functions take the
 * palette's colour when it is set and otherwise fall back to another colour of the theme.
 */
#include "widgets/widget_helpers.h"
#include "widgets/scroll_content.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>

namespace korvel {

QString rgba(const QColor& color)
{
    // Alpha comes first: red at alpha 128 gives "#80ff0000".
    return color.name(QColor::HexArgb);
}

QLabel* plainLabel(const QString& text, QWidget* parent, bool wrap)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

void setPlainToolTip(QWidget* widget, const QString& text)
{
    // Empty text is passed on as an empty string, which removes the tooltip; converting it would
    // give paragraph tags and so a tooltip with nothing in it.
    widget->setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

void setStyleSheetIfChanged(QWidget* widget, const QString& styleSheet)
{
    if (widget->styleSheet() != styleSheet)
        widget->setStyleSheet(styleSheet);
}

QScrollArea* transparentScrollArea(QWidget* parent, const QString& objectName)
{
    auto* scroll = new QScrollArea(parent);
    if (!objectName.isEmpty())
        scroll->setObjectName(objectName);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar is a thumb over no groove. The toolkit's bar paints its thumb in the theme's
    // button colour (the panels' own white) over a darker groove, so the groove below the
    // thumb read as the thumb. A grey half-seen thumb shows on light and dark pages alike.
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; border: none; }"
        " QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0px; }"
        " QScrollBar::handle:vertical { background: rgba(128, 128, 128, 170); border-radius: 4px; min-height: 32px; }"
        " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: transparent; }"
        " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

void setTransparentContent(QScrollArea* scroll, QWidget* content)
{
    scroll->setWidget(content);
    // Must follow setWidget, which turns the content's background filling on.
    content->setAutoFillBackground(false);
}

namespace {

// Which of its theme's colours a label was given, so that a new theme gives it the new
// theme's colour of the same role.
constexpr const char* labelToneProperty = "korvelLabelTone";
// Kept on the label as a number. A label whose colour fits no role has no valid value there.
enum class LabelTone { text = 1, muted, accent };

QColor colourOfTone(const AppTheme& theme, LabelTone tone)
{
    switch (tone) {
    case LabelTone::text:
        return textOf(theme);
    case LabelTone::muted:
        return mutedOf(theme);
    case LabelTone::accent:
        return accentOf(theme);
    }
    return {};
}

void setLabelColour(QLabel* label, const QColor& color)
{
    setStyleSheetIfChanged(label, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(color)));
}

} // namespace

void setFadeOpacity(QGraphicsOpacityEffect* effect, double opacity)
{
    if (effect)
        effect->setOpacity(std::clamp(opacity, 0.0, 0.999));
}

void restyleTree(QWidget* root)
{
    if (!root)
        return;
    // Themed is not a QObject, so findChildren cannot look for it and each widget is cast instead.
    if (auto* themed = dynamic_cast<Themed*>(root))
        themed->restyle();
    // Taken after the root's own restyle, so widgets it has just built are included. The list
    // holds plain pointers and is walked again below, so a child's restyle must not delete widgets
    // of this tree at once; deleteLater is fine.
    const QList<QWidget*> children = root->findChildren<QWidget*>();
    for (QWidget* child : children) {
        if (auto* themed = dynamic_cast<Themed*>(child))
            themed->restyle();
    }
    // Labels coloured by styleLabel take the same role's colour of the theme now shown.
    for (QLabel* label : root->findChildren<QLabel*>()) {
        const QVariant tone = label->property(labelToneProperty);
        if (tone.isValid())
            setLabelColour(label, colourOfTone(themeOf(label), LabelTone(tone.toInt())));
    }
    root->update();
    for (QWidget* child : children)
        child->update();
}

namespace {

// Watches one widget as its child and event filter, so it goes when the widget goes. pending_
// merges the events that arrive before the queued call, and running_ ignores those that the
// restyle itself causes.
class ThemeFollower : public QObject {
public:
    ThemeFollower(QWidget* widget, std::function<void()> restyle, FollowParent parent)
        : QObject(widget), restyle_(std::move(restyle)), followParent_(parent == FollowParent::yes)
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        const bool themed = type == QEvent::StyleChange || type == QEvent::PaletteChange
            || (followParent_ && type == QEvent::ParentChange);
        // A StyleChange followed by a PaletteChange in the same turn queues one call: the second
        // finds pending_ set.
        if (themed && !running_ && !pending_) {
            pending_ = true;
            // The follower is the timer's context, so the call is dropped if the widget dies
            // first.
            QTimer::singleShot(0, this, [this] {
                pending_ = false;
                running_ = true;
                // The restyle may rebuild the widget's parent and with it this follower.
                const QPointer<ThemeFollower> alive(this);
                // Called through a copy, because the restyle may destroy this follower and its
                // member function object with it.
                const std::function<void()> restyle = restyle_;
                restyle();
                if (alive)
                    running_ = false;
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> restyle_;
    bool followParent_;
    bool pending_ = false;
    bool running_ = false;
};

} // namespace

void followThemeChanges(QWidget* widget, std::function<void()> restyle, FollowParent parent)
{
    // The widget owns the follower, so nothing needs to keep it. A second call for the same widget
    // adds a second follower.
    if (widget && restyle)
        new ThemeFollower(widget, std::move(restyle), parent);
}

const AppTheme& themeOf(const QWidget* widget)
{
    return *AppTheme::of(widget);
}

QColor textOf(const AppTheme& theme)
{
    return theme.palette.text.isValid() ? theme.palette.text : theme.scheme.onSurface;
}

QColor mutedOf(const AppTheme& theme)
{
    return theme.palette.mutedText.isValid() ? theme.palette.mutedText : theme.scheme.onSurfaceVariant;
}

QColor accentOf(const AppTheme& theme)
{
    return theme.palette.accent.isValid() ? theme.palette.accent : theme.scheme.primary;
}

QColor softOf(const AppTheme& theme)
{
    return theme.palette.softSurface.isValid() ? theme.palette.softSurface : theme.scheme.surfaceContainerHigh;
}

QColor tintedOf(const AppTheme& theme)
{
    // The fallback goes through accentOf, which has a fallback of its own, so a palette with
    // neither colour still gives a tint.
    return theme.palette.pillHighlightBackground.isValid() ? theme.palette.pillHighlightBackground
                                                           : colorAt(accentOf(theme), 0.16);
}

QColor borderOf(const AppTheme& theme)
{
    return theme.palette.border.isValid() ? theme.palette.border : theme.dividerColor;
}

QFont styleFont(TextStyle style, int weight)
{
    if (weight)
        style.weight = weight;
    return style.font();
}

TextStyle boldStyle(double size)
{
    TextStyle style;
    style.size = size;
    style.weight = 700;
    return style;
}

void styleLabel(QLabel* label, const TextStyle& style, const QColor& color, int weight)
{
    label->setFont(styleFont(style, weight));
    setLabelColour(label, color);
    // The role is found by comparing with the theme at the label's present place, so put the label
    // into its tree before styling it.
    const AppTheme& theme = themeOf(label);
    QVariant tone;
    // The first match wins: where text and accent are the same colour, the label counts as text.
    for (const LabelTone candidate : {LabelTone::text, LabelTone::muted, LabelTone::accent})
        if (colourOfTone(theme, candidate) == color) {
            tone = int(candidate);
            break;
        }
    // With no match the value is invalid, which clears a role from an earlier call, and
    // restyleTree then leaves the label's colour alone.
    label->setProperty(labelToneProperty, tone);
}

} // namespace korvel
