#include "theme/theme_transition.h"

#include <QVariantAnimation>

namespace korvel {

ThemeTransition::ThemeTransition(QObject* parent) : QObject(parent), animation_(new QVariantAnimation(this))
{
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { step(value.toDouble()); });
    connect(animation_, &QVariantAnimation::finished, this, [this] { step(1.0); });
}

bool ThemeTransition::isRunning() const
{
    return animation_->state() != QAbstractAnimation::Stopped;
}

void ThemeTransition::transitionTo(const AppTheme& theme)
{
    const std::shared_ptr<const AppTheme> shown = AppTheme::find(nullptr);
    if (target_ && *target_ == theme && (isRunning() || (shown && *shown == theme)))
        return;
    // What is on screen now: the running animation's current palette included.
    const std::optional<AppPalette> from = shown ? std::optional<AppPalette>(shown->palette) : std::nullopt;
    animation_->stop();
    target_ = theme;
    AppTheme::setApplicationTheme(theme);
    if (!from || durationMs_ <= 0 || *from == theme.palette)
        return;
    from_ = *from;
    step(0.0);
    animation_->setDuration(durationMs_);
    animation_->start();
}

void ThemeTransition::step(double t)
{
    if (!target_)
        return;
    AppTheme shown = *target_;
    shown.palette = from_.lerp(&target_->palette, t);
    if (t >= 1.0)
        shown = *target_;
    AppTheme::setPaintedApplicationTheme(shown);
}

} // namespace korvel
