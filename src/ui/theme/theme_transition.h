#pragma once

// Moves the application from one theme to the next over a short animation. The new
// theme is applied once, at the start, so every widget restyles once with the final
// values and reads them from then on; for the rest of the animation the page surfaces
// (backdrops and panels) paint with a palette that moves from the old to the new
// (AppPalette::lerp), one repaint per frame and nothing rebuilt.

#include "theme/app_theme.h"

#include <QObject>

#include <optional>

class QVariantAnimation;

namespace korvel {

// Tells when a new theme is fully shown: its animation ended, or it was shown at once.
class ThemeSettledNotifier : public QObject {
    Q_OBJECT
signals:
    void settled();
};

class ThemeTransition : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultDurationMs = 200;

    explicit ThemeTransition(QObject* parent = nullptr);

    // Shows `theme`: at once when there is no theme yet, the duration is 0 or only the
    // palette is unchanged; else animated from the palette shown now.
    void transitionTo(const AppTheme& theme);

    void setDurationMs(int ms) { durationMs_ = ms; }
    int durationMs() const { return durationMs_; }
    // The running animation; tests drive its time.
    QVariantAnimation* animation() const { return animation_; }
    bool isRunning() const;
    // The theme the transition ends on.
    const std::optional<AppTheme>& target() const { return target_; }

    // The palette a page surface (backdrop, panel) paints with: the running animation's
    // step when the widget wears the application's theme, else its theme's palette;
    // none without a theme.
    static const AppPalette* paintedPalette(const QWidget* widget);
    // One for the process: what is painted from a picture of the window (a dialog's
    // blurred page beneath) takes a new picture when it reports.
    static ThemeSettledNotifier* settledNotifier();

private:
    void step(double t);

    int durationMs_ = defaultDurationMs;
    QVariantAnimation* animation_;
    std::optional<AppTheme> target_;
    AppPalette from_;
};

} // namespace korvel
