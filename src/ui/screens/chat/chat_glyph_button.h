#pragma once

// The small round icon buttons of the chat page: one glyph of the icon font drawn in
// the button's colour (a muted one while disabled) on a transparent background.

#include <QColor>
#include <QToolButton>

#include <optional>

namespace korvel {

class GlyphButton : public QToolButton {
    Q_OBJECT
public:
    GlyphButton(char32_t glyph, int glyphSize, int buttonSize, const QString& tooltip, QWidget* parent = nullptr);

    char32_t glyph() const { return glyph_; }
    void setGlyph(char32_t glyph);
    // None: the theme's text colour.
    void setColor(std::optional<QColor> color);
    void setDisabledColor(std::optional<QColor> color);
    // Turns the glyph (one full turn per period) while busy.
    void setRotation(double degrees);
    // Draws the glyph shifted sideways by `fraction` of the button's width and faded by
    // 0.45 x |fraction| (at most 0.45): the slide-in of the send button. 0 is at rest.
    void setSlide(double fraction);
    double slide() const { return slide_; }
    double slideOpacity() const;
    QColor shownColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    char32_t glyph_;
    int glyphSize_;
    std::optional<QColor> color_;
    std::optional<QColor> disabledColor_;
    double rotation_ = 0;
    double slide_ = 0;
};

} // namespace korvel
