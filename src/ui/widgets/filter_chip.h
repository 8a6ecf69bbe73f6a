#pragma once

// The selectable pills of the browsing pages' filter rows: category, sort and tag
// chips, and the pill that removes an active keyword. Each paints itself from the
// theme of its place; a tap anywhere on it runs its action.

#include <QAbstractButton>
#include <QString>

#include <optional>

namespace korvel {

class FilterChip : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look {
        category, // selected: the highlight pill fill, accent border, soft shadow
        sort,     // selected: the accent at low opacity, accent border, soft shadow
        tag,      // selected: accent tint and border; unselected: transparent, faint border
        home,     // the home page's category pill: tinted fill, accent border and label
        keyword,  // the active keyword: search glyph, bold label, clear glyph
    };

    FilterChip(Look look, const QString& label, bool selected, bool compact = false,
               std::optional<char32_t> glyph = std::nullopt, QWidget* parent = nullptr);

    QString label() const { return label_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    Look look() const { return look_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;

    Look look_;
    QString label_;
    bool selected_;
    bool compact_;
    std::optional<char32_t> glyph_;
};

} // namespace korvel
