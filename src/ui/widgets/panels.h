#pragma once

#include "models/device_settings.h"

#include <QColor>
#include <QIcon>
#include <QLinearGradient>
#include <QMargins>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;

namespace korvel {

struct AppPalette;
class CachedBase64Image;

// The colours a glass panel is drawn with.
struct GlassPanelLook {
    QGradientStops gradientStops;    // from the top-left to the bottom-right corner
    bool customGradient = false;     // the caller's gradient, drawn as given
    QColor borderColor;
    bool shadow = true;
    QColor shadowColor;

    bool operator==(const GlassPanelLook&) const = default;
};

// The look of a panel in a theme with that palette (none: no palette) and divider colour.
GlassPanelLook glassPanelLook(const AppPalette* palette, const QColor& dividerColor,
                              const std::optional<QLinearGradient>& gradient = {},
                              const std::optional<QColor>& borderColor = {});

// The standard translucent panel: a gradient box with a thin border and a soft
// shadow, holding one child inside its padding, clipped to its rounded corners.
class GlassPanel : public QWidget {
    Q_OBJECT
public:
    // A given gradient uses object-bounding coordinates (0..1 across the panel).
    explicit GlassPanel(QWidget* child, QMargins padding = QMargins(16, 16, 16, 16), double borderRadius = 24,
                        std::optional<QLinearGradient> gradient = {}, std::optional<QColor> borderColor = {},
                        QWidget* parent = nullptr);

    QWidget* child() const { return child_; }
    double borderRadius() const { return radius_; }
    GlassPanelLook look() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void clipChild();
    void updateShadow();

    QPointer<QWidget> child_;
    double radius_;
    std::optional<QLinearGradient> gradient_;
    std::optional<QColor> borderColor_;
};

// The device background: a colour, a base64 picture covering the box, or the fallback.
class LocalBackgroundLayer : public QWidget {
    Q_OBJECT
public:
    enum class Shown { color, image, fallback };

    // Takes ownership of the fallback.
    LocalBackgroundLayer(const LocalBackgroundSettings& settings, QWidget* fallback, QWidget* parent = nullptr);

    Shown shown() const { return shown_; }
    QColor color() const { return color_; }
    QWidget* fallback() const { return fallback_; }
    CachedBase64Image* image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Shown shown_ = Shown::fallback;
    QColor color_;
    QPointer<QWidget> fallback_;
    CachedBase64Image* image_ = nullptr;
};

// The full-page background: the device background (or the theme's backdrop
// gradient), three soft glows over it, and the page on top.
class PageBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit PageBackdrop(QWidget* child, const LocalBackgroundSettings& settings = LocalBackgroundSettings::defaultValue(),
                          QWidget* parent = nullptr);

    // A new device background rebuilds the bottom layer; the same one changes nothing.
    void setBackgroundSettings(const LocalBackgroundSettings& settings);
    const LocalBackgroundSettings& backgroundSettings() const { return settings_; }
    LocalBackgroundLayer* backgroundLayer() const { return background_; }
    QWidget* child() const { return child_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildBackground();
    void placeLayers();

    LocalBackgroundSettings settings_;
    LocalBackgroundLayer* background_ = nullptr;
    QWidget* glows_;
    QPointer<QWidget> child_;
};

// A capsule label: a rounded fill with an optional border and icon and one line of
// plain text.
class Capsule : public QWidget {
    Q_OBJECT
public:
    struct Look {
        QColor fill;
        std::optional<QColor> border;
        QFont font;
        QColor textColor;
        int paddingHorizontal = 8;
        int paddingVertical = 5;
        int iconSize = 12;
        int iconGap = 4;
    };
    Capsule(const QString& label, Look look, QIcon icon = {}, QWidget* parent = nullptr);

    QString label() const { return label_; }
    const Look& capsuleLook() const { return look_; }
    // Changes what the capsule shows in place (safe inside a style or palette change,
    // where adding or removing widgets is not).
    void setContent(const QString& label, Look look, QIcon icon = {});
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString label_;
    Look look_;
    QIcon icon_;
};

// A dark capsule with a white bold label, laid over covers.
class TagPill : public Capsule {
    Q_OBJECT
public:
    explicit TagPill(const QString& label, QWidget* parent = nullptr);
};

// The same capsule with an optional small white icon before the label.
class MetaPill : public Capsule {
    Q_OBJECT
public:
    // `codePoint`: a Lucide glyph drawn white at 12 px; none for no icon.
    MetaPill(std::optional<char32_t> codePoint, const QString& label, QWidget* parent = nullptr);
};

// A section heading: a badge, the title and the subtitle in a full-width column.
class SectionHeader : public QWidget {
    Q_OBJECT
public:
    SectionHeader(const QString& title, const QString& subtitle, const QString& badgeLabel, QWidget* parent = nullptr);

    Capsule* badge() const { return badge_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }

private:
    Capsule* badge_;
    QLabel* title_;
    QLabel* subtitle_;
};

} // namespace korvel
