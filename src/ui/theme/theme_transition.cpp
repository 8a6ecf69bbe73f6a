#include "theme/theme_transition.h"

#include <QApplication>
#include <QVariantAnimation>
#include <QWidget>

namespace korvel {

namespace {

// The step a running animation shows, and the application theme it belongs to.
struct PaintedStep {
    std::optional<AppPalette> palette;
    const AppTheme* theme = nullptr;
};

PaintedStep& paintedStep()
{
    static PaintedStep step;
    return step;
}

void showStep(std::optional<AppPalette> palette)
{
    const auto theme = AppTheme::find(nullptr);
    paintedStep() = PaintedStep{palette && theme ? std::move(palette) : std::nullopt, theme.get()};
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible())
            continue;
        window->update();
        // A widget with a graphics effect (a shadow) paints from a picture of itself that
        // only its own updates and its children's renew: the window's does not.
        for (QWidget* widget : window->findChildren<QWidget*>())
            if (widget->graphicsEffect())
                widget->update();
    }
}

} // namespace

const AppPalette* ThemeTransition::paintedPalette(const QWidget* widget)
{
    const auto theme = AppTheme::find(widget);
    if (!theme)
        return nullptr;
    const PaintedStep& step = paintedStep();
    if (step.palette && theme.get() == step.theme)
        return &*step.palette;
    return &theme->palette;
}

ThemeSettledNotifier* ThemeTransition::settledNotifier()
{
    static ThemeSettledNotifier notifier;
    return &notifier;
}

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
    showStep(std::nullopt);
    if (!from || durationMs_ <= 0 || *from == theme.palette) {
        emit settledNotifier()->settled();
        return;
    }
    from_ = *from;
    step(0.0);
    animation_->setDuration(durationMs_);
    animation_->start();
}

void ThemeTransition::step(double t)
{
    if (!target_)
        return;
    showStep(t >= 1.0 ? std::nullopt : std::optional<AppPalette>(from_.lerp(&target_->palette, t)));
    if (t >= 1.0)
        emit settledNotifier()->settled();
}

} // namespace korvel
