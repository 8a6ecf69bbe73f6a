#pragma once

// The window that holds an in-process card's web view.

#include "screens/chat/html_view_engine.h"

#include <QColor>
#include <QPixmap>
#include <QWidget>

namespace korvel {

// A card's own top-level window, embedded in the card as a native child of the client's
// window: it holds the web view, so only this window composes textures and the client's
// window keeps its plain surface (never re-created or moved for a card, no GL driver
// until a card is wanted). Behind the page (whose background is transparent) it paints
// what the client's window shows beneath the card, and the card's placeholder over that
// until the page has drawn.
class CardWindow final : public QWidget, public CardSurface {
public:
    CardWindow();

    void setBackdrop(const QImage& backdrop) override;
    void setPlaceholder(const QColor& colour) override;
    void setShownRegion(const QRegion& region) override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap backdrop_;
    QColor placeholder_;
};

} // namespace korvel
