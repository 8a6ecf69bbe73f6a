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

QToolButton* buildTransparentAppBarBackButton(QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("back"));
    button->setToolTip(QStringLiteral("Back"));
    button->setAccessibleName(QStringLiteral("Back"));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(backIconSize, backIconSize));

    const auto theme = AppTheme::of(parent);
    const std::optional<ButtonStyle> style = transparentAppBarIconButtonStyle(parent);
    const QColor foreground = style && style->foreground ? *style->foreground : theme->iconColor;
    button->setIcon(AppIcons::icon(StandardGlyph::arrowBack, foreground));
    if (style) {
        button->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; padding: %1px %2px;"
                                             " border-radius: %3px; }")
                                  .arg(style->paddingVertical)
                                  .arg(style->paddingHorizontal)
                                  .arg(backIconSize / 2 + style->paddingVertical));
    }
    QObject::connect(button, &QToolButton::clicked, button, [button] {
        if (Navigator* navigator = Navigator::of(button))
            navigator->maybePop();
    });
    return button;
}

} // namespace korvel
