#pragma once

#include "models/character.h"

#include <QWidget>

#include <functional>

namespace korvel {

// The transparent box shown where a card has no cover or its cover fails to load.
class CoverFallback : public QWidget {
    Q_OBJECT
public:
    explicit CoverFallback(QWidget* parent = nullptr);
};

// The picture card of one character in a grid: the cover with the name, subtitle,
// categories, tags and counters drawn over it. A press runs the card's action.
class CharacterCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double coverBlurSigma = 12;

    // The cover is decoded at most `coverDecodeWidth` pixels wide: grids pass the width
    // they draw it at.
    CharacterCard(Character character, std::function<void()> onTap, bool applyCommunityBlur, QWidget* parent = nullptr,
                  int coverDecodeWidth = 800);

    const Character& character() const { return character_; }
    // The resolved cover address; "" when there is none.
    QString coverAddress() const { return coverAddress_; }
    bool coverBlurred() const { return coverBlurred_; }
    QWidget* coverView() const { return cover_; }
    QStringList shownCategories() const;
    QStringList shownTags() const;
    QColor outlineColor() const;
    // The colour of the soft shadow the grid draws under the card.
    QColor shadowColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void layoutLayers();

    Character character_;
    std::function<void()> onTap_;
    QString coverAddress_;
    bool coverBlurred_ = false;
    bool pressed_ = false;
    QWidget* cover_ = nullptr;
    QWidget* shade_ = nullptr;
    QWidget* categories_ = nullptr;
    QWidget* usage_ = nullptr;
    QWidget* bottom_ = nullptr;
    QWidget* outline_ = nullptr;
};

} // namespace korvel
