#include "widgets/app_bar_back_button.h"

#include "app/navigator.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "widgets/widget_helpers.h"

#include <QToolButton>

namespace korvel {

namespace {

constexpr int backIconSize = 24;

} // namespace

namespace {

// The arrow's colour and the button's look, from the theme the button is shown in.
void styleBackButton(QToolButton* button)
{
    const auto theme = AppTheme::of(button);
    const std::optional<ButtonStyle> style = transparentAppBarIconButtonStyle(button);
    const QColor foreground = style && style->foreground ? *style->foreground : theme->iconColor;
    button->setIcon(AppIcons::icon(StandardGlyph::arrowBack, foreground));
    // Every style gives the button a sheet of its own: a sheet removed again leaves the
    // button drawn unlike one that never had one (framed, after the minimal style).
    setStyleSheetIfChanged(button, style ? QStringLiteral("QToolButton { background: transparent; border: none; padding: %1px %2px;"
                                                         " border-radius: %3px; }")
                                               .arg(style->paddingVertical)
                                               .arg(style->paddingHorizontal)
                                               .arg(backIconSize / 2 + style->paddingVertical)
                                         : QStringLiteral("QToolButton { background: transparent; border: none; padding: 3px; }"));
}

} // namespace

QToolButton* buildTransparentAppBarBackButton(QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("back"));
    button->setToolTip(QStringLiteral("Back"));
    button->setAccessibleName(QStringLiteral("Back"));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(backIconSize, backIconSize));
    styleBackButton(button);
    // Styled again when its theme changes or it moves under another one; later, never
    // from inside the event (a push sends it from within QWidget::setParent).
    followThemeChanges(button, [button] { styleBackButton(button); }, FollowParent::yes);
    QObject::connect(button, &QToolButton::clicked, button, [button] {
        if (Navigator* navigator = Navigator::of(button))
            navigator->maybePop();
    });
    return button;
}

} // namespace korvel
