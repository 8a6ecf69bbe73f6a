#pragma once

// The character card grid of the home and community pages. It sits in a page's scroll
// view and builds card widgets only for the rows inside the view plus a margin above
// and below; cards that leave that band are destroyed, which withdraws their pending
// cover requests. Covers are decoded at the width the cells draw them.

#include "models/character.h"

#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class QScrollArea;

namespace korvel {

class CharacterCard;

// Columns of a character grid for a width in logical pixels: 7 from 1750, 6 from 1500,
// 5 from 1260, 4 from 860, 3 from 660, else 2.
int characterGridColumnCount(double width);
// The spacing of both axes: 10 on a desktop-wide window, 14 otherwise.
int characterGridSpacing(bool desktop);
// Width to height of every cell.
constexpr double characterGridAspectRatio = 2.0 / 3.0;

class CharacterGrid : public QWidget {
    Q_OBJECT
public:
    // Cards are named `keyPrefix` followed by the character's id.
    CharacterGrid(const QString& keyPrefix, bool applyCommunityBlur, QWidget* parent = nullptr);

    // The scroll view whose visible band decides which rows get cards.
    void setScrollArea(QScrollArea* scrollArea);
    // Content kept built beyond the visible band, above and below.
    void setCacheExtent(int pixels);
    void setSpacing(int spacing);
    void setOnTap(std::function<void(const Character&)> onTap) { onTap_ = std::move(onTap); }
    // Keeps the card of every character that is unchanged (same id, equal record).
    void setCharacters(const QList<Character>& characters);

    const QList<Character>& characters() const { return characters_; }
    int columnCount() const;
    int spacing() const { return spacing_; }
    // The cell of the index in the grid's coordinates, for the grid's current width.
    QRect cellRect(int index) const;
    // The card of the character, when it is built.
    CharacterCard* cardFor(qint64 id) const { return cards_.value(id); }
    int liveCardCount() const { return int(cards_.size()); }
    int peakLiveCardCount() const { return peakCards_; }
    int cardsBuilt() const { return cardsBuilt_; }
    // The width covers are decoded at: the cell's width in device pixels, rounded up to
    // a multiple of 64 so near sizes share the image cache.
    int coverDecodeWidth() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // Builds and drops cards for the current visible band.
    void updateVisibleCards();

    // The soft shadow under each card, `shadowMargin` wider on every side and
    // `shadowOffset` lower: drawn in nine parts from one small picture made once per
    // colour and pixel ratio, whose corners (`shadowSlice` square) hold all its curve.
    static constexpr int shadowMargin = 12;
    static constexpr int shadowOffset = 4;
    static constexpr int shadowSlice = shadowMargin + 22 + 10;
    QPixmap cardShadow(const QColor& color) const;
    int shadowImagesMade() const { return shadowImagesMade_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    double cellWidthFor(int width) const;
    void fitScrollView();
    // What the viewport shows, widened by `extent` above and below.
    QRect visibleBand(int extent) const;
    // The first and last index of the characters whose rows meet the band (last < first: none).
    std::pair<int, int> indexRange(const QRect& band) const;
    CharacterCard* buildCard(int index, int decodeWidth);
    // Builds the card nearest to the view that the cache extent still lacks; one per turn
    // of the event loop, so that building ahead never holds up a frame.
    void buildOneAhead();
    QRect shadowRect(const QRect& card) const;
    // Deletes the card and repaints the place of its shadow.
    void dropCard(CharacterCard* card);

    QString keyPrefix_;
    bool blur_;
    int spacing_ = 14;
    int cacheExtent_ = 900;
    // Not the scroll view itself: events reach the filter while it is being destroyed.
    QPointer<QWidget> viewport_;
    QList<Character> characters_;
    QHash<qint64, CharacterCard*> cards_;
    std::function<void(const Character&)> onTap_;
    int peakCards_ = 0;
    int cardsBuilt_ = 0;
    int lastDecodeWidth_ = 0;
    bool fitting_ = false;
    QTimer* buildAhead_ = nullptr;
    mutable QHash<QString, QPixmap> shadows_;
    mutable int shadowImagesMade_ = 0;
};

} // namespace korvel
