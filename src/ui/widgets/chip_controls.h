#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

namespace korvel {

// A pressable 42 x 42 colour square (corner radius 16) filled with its colour text
// (white when the text is no colour); selected, it takes a thicker border and a check.
class ColorSwatch : public QAbstractButton {
    Q_OBJECT
public:
    ColorSwatch(const QString& colorText, bool selected, QWidget* parent = nullptr);

    const QString& colorText() const { return colorText_; }
    bool isSelected() const { return selected_; }
    // The fill as drawn.
    QColor fillColor() const;
    // The check mark's colour: dark grey on light fills (relative luminance 0.45 or more).
    QColor checkColor() const;

    QSize sizeHint() const override { return {42, 42}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString colorText_;
    bool selected_;
};

// WCAG relative luminance of an sRGB colour, 0..1.
double relativeLuminance(const QColor& color);

// The colours of a chip, resolved by its owner from the theme.
struct ChipColors {
    QColor background;
    QColor selectedBackground;
    QColor border;
    QColor foreground;
    QColor selectedForeground;
};

// A stadium-shaped chip with an icon glyph (size 16) before its label. Pressing it
// always runs its action, selected or not.
class IconChip : public QAbstractButton {
    Q_OBJECT
public:
    IconChip(char32_t glyph, const QString& label, QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setColors(const ChipColors& colors);
    const ChipColors& colors() const { return colors_; }
    // Label weights when selected and not (QFont weights 100..900).
    void setWeights(int selectedWeight, int weight);
    QString label() const { return text(); }
    QColor currentForeground() const { return selected_ ? colors_.selectedForeground : colors_.foreground; }
    int currentWeight() const { return selected_ ? selectedWeight_ : weight_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;

    char32_t glyph_;
    bool selected_ = false;
    ChipColors colors_;
    int selectedWeight_ = 600;
    int weight_ = 600;
};

} // namespace korvel
