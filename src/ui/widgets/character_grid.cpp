/*
 * Lays characters out in cells computed from the grid's width and keeps live cards for just a
 * window of them. Scrolling, resizing, moving, showing and changes of the list lead to
 * updateVisibleCards(), which turns the visible band into an index range, drops cards outside it
 * and builds those in view. The margin around the view is left to buildOneAhead(), run by a timer.
 * Both share cards_, keyed by character id, and the decode width the live cards were built for.
 * The grid paints the shadows itself beneath the cards, so adding, moving or dropping a card also
 * repaints its shadow's place.
 */
#include "widgets/character_grid.h"

#include "widgets/character_card.h"

#include <QEvent>
#include <QLayout>
#include <qdrawutil.h>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>

#include <cmath>
#include <vector>

namespace korvel {

namespace {

constexpr double cardRadius = 22;
// Box passes that together blur about as a Gaussian of this spread (the shadow's soft
// edge, as a 10 px blur radius draws it).
constexpr int blurPasses = 3;
// A radius of 3 averages 7 pixels, a variance of 4; three passes add up to 12, a spread of about
// 3.5 pixels. Together they reach 9 pixels out, which fits in the shadow's margin of 12 at ratio
// 1.
constexpr int blurBoxRadius = 3;

// One running-sum box blur of the alpha channel along rows (or columns).
void boxBlurAlpha(QImage& alpha, bool columns)
{
    const int w = alpha.width();
    const int h = alpha.height();
    const int lines = columns ? w : h;
    const int length = columns ? h : w;
    const int window = 2 * blurBoxRadius + 1;
    // The results overwrite the image in place, so the sums read from this copy of the line;
    // otherwise pixels already blurred would be averaged again.
    std::vector<uchar> line(static_cast<size_t>(length));
    for (int l = 0; l < lines; ++l) {
        const auto at = [&](int i) -> uchar& {
            return columns ? alpha.scanLine(i)[l] : alpha.scanLine(l)[i];
        };
        for (int i = 0; i < length; ++i)
            line[size_t(i)] = at(i);
        // The sum starts as the window around pixel 0. Places beyond the line count as 0, so the
        // shade fades out at the image's border.
        int sum = 0;
        for (int i = -blurBoxRadius; i <= blurBoxRadius; ++i)
            sum += (i >= 0 && i < length) ? line[size_t(i)] : 0;
        for (int i = 0; i < length; ++i) {
            at(i) = uchar(sum / window);
            // Moves the window one step: after pixel 3, which averages 0 to 6, pixel 0 leaves and
            // pixel 7 enters, giving 1 to 7 for pixel 4.
            const int out = i - blurBoxRadius;
            const int in = i + blurBoxRadius + 1;
            sum += (in < length ? line[size_t(in)] : 0) - (out >= 0 ? line[size_t(out)] : 0);
        }
    }
}

} // namespace

int characterGridColumnCount(double width)
{
    if (width >= 1750)
        return 7;
    if (width >= 1500)
        return 6;
    if (width >= 1260)
        return 5;
    if (width >= 860)
        return 4;
    if (width >= 660)
        return 3;
    return 2;
}

int characterGridSpacing(bool desktop)
{
    return desktop ? 10 : 14;
}

CharacterGrid::CharacterGrid(const QString& keyPrefix, bool applyCommunityBlur, QWidget* parent)
    : QWidget(parent), keyPrefix_(keyPrefix), blur_(applyCommunityBlur)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // An interval of 0 fires once control is back in the event loop, and single shot means each
    // build has to ask for the next one.
    buildAhead_ = new QTimer(this);
    buildAhead_->setSingleShot(true);
    buildAhead_->setInterval(0);
    connect(buildAhead_, &QTimer::timeout, this, &CharacterGrid::buildOneAhead);
}

void CharacterGrid::setScrollArea(QScrollArea* scrollArea)
{
    if (viewport_)
        viewport_->removeEventFilter(this);
    viewport_ = scrollArea ? scrollArea->viewport() : nullptr;
    if (!scrollArea)
        return;
    scrollArea->viewport()->installEventFilter(this);
    // Scrolling moves the scroll view's content widget. When the grid sits deeper inside that
    // widget it gets no moveEvent, so the bar's value is watched directly.
    connect(scrollArea->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateVisibleCards(); });
    updateVisibleCards();
}

void CharacterGrid::setCacheExtent(int pixels)
{
    cacheExtent_ = std::max(0, pixels);
    updateVisibleCards();
}

// Spacing changes the cell width as well as the gaps, so all live cards are dropped and those
// needed are built again for the new cells.
void CharacterGrid::setSpacing(int spacing)
{
    if (spacing_ == spacing)
        return;
    spacing_ = spacing;
    updateGeometry();
    for (CharacterCard* card : std::as_const(cards_))
        dropCard(card);
    cards_.clear();
    updateVisibleCards();
}

void CharacterGrid::setCharacters(const QList<Character>& characters)
{
    if (characters == characters_)
        return;
    // Has to be counted before the list is replaced. Adding columns - 1 rounds up: 13 characters
    // in 4 columns give 16 / 4 = 4 rows.
    const int oldRows = characters_.isEmpty() ? 0 : (int(characters_.size()) + columnCount() - 1) / columnCount();
    characters_ = characters;
    // A card whose character changed is built anew; one whose character left goes.
    QHash<qint64, const Character*> byId;
    // The pointers lead into characters_, which must not change while byId is in use. If an id
    // occurs twice, the later record wins.
    for (const Character& character : std::as_const(characters_))
        byId.insert(character.id, &character);
    for (auto it = cards_.begin(); it != cards_.end();) {
        const Character* now = byId.value(it.key());
        // Compares with the copy the card was built from, so an unchanged character keeps its card
        // even when its index has moved.
        if (!now || !(*now == (*it)->character())) {
            dropCard(*it);
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
    const int rows = characters_.isEmpty() ? 0 : (int(characters_.size()) + columnCount() - 1) / columnCount();
    if (rows != oldRows)
        updateGeometry();
    // The height is settled first, so that the visible band below is worked out for the new
    // layout.
    fitScrollView();
    updateVisibleCards();
}

int CharacterGrid::columnCount() const
{
    return characterGridColumnCount(width());
}

// Shares what the gaps leave: a width of 1000 has 4 columns, and with a spacing of 14 each cell
// gets (1000 - 42) / 4 = 239.5. A width too small for the gaps gives 0.
double CharacterGrid::cellWidthFor(int width) const
{
    const int columns = characterGridColumnCount(width);
    return std::max(0.0, (width - double(columns - 1) * spacing_) / columns);
}

int CharacterGrid::heightForWidth(int width) const
{
    if (characters_.isEmpty())
        return 0;
    const int columns = characterGridColumnCount(width);
    const int rows = (int(characters_.size()) + columns - 1) / columns;
    // With cells 239.5 wide the height is 359.25, so 10 characters in 3 rows need 1077.75 plus two
    // gaps of 14, rounded up to 1106.
    const double cellHeight = cellWidthFor(width) / characterGridAspectRatio;
    return int(std::ceil(rows * cellHeight + (rows - 1) * spacing_));
}

QSize CharacterGrid::sizeHint() const
{
    const int width = std::max(this->width(), 320);
    return QSize(width, heightForWidth(width));
}

QRect CharacterGrid::cellRect(int index) const
{
    const int columns = columnCount();
    const double cellWidth = cellWidthFor(width());
    const double cellHeight = cellWidth / characterGridAspectRatio;
    const int row = index / columns;
    const int column = index % columns;
    const double left = column * (cellWidth + spacing_);
    const double top = row * (cellHeight + spacing_);
    // Rounds both edges instead of a width, so fractions do not add up across columns. At 239.5
    // per cell and a spacing of 14, column 0 covers 0 to 239 and column 1 covers 254 to 492. The -
    // 1 is there because QRect's corner points are inclusive.
    return QRect(QPoint(int(std::round(left)), int(std::round(top))),
                 QPoint(int(std::round(left + cellWidth)) - 1, int(std::round(top + cellHeight)) - 1));
}

int CharacterGrid::coverDecodeWidth() const
{
    const double pixels = cellWidthFor(width()) * devicePixelRatioF();
    // A cell of 239.5 at ratio 1.5 is 359.25 pixels and becomes 384. The coarse steps also matter
    // to updateVisibleCards(), which rebuilds all cards whenever this value changes.
    return std::max(64, int(std::ceil(pixels / 64.0)) * 64);
}

QRect CharacterGrid::visibleBand(int extent) const
{
    QWidget* viewport = viewport_;
    // Without a viewport above the grid the whole grid counts as visible, so every character gets
    // a card. mapFrom() also requires the viewport to be an ancestor.
    if (!viewport || !viewport->isAncestorOf(this))
        return rect();
    const QPoint topLeft = mapFrom(viewport, QPoint(0, 0));
    return QRect(topLeft, viewport->size()).adjusted(0, -extent, 0, extent);
}

// A row's step includes the gap below it, so a band that touches just the gap still counts that
// row. With a step of 373.25 and 4 columns, a band from 500 to 1299 meets rows 1 to 3, indexes 4
// to 15, cut to the end of the list. The range 0 to -1 makes the callers' loops run zero times.
std::pair<int, int> CharacterGrid::indexRange(const QRect& band) const
{
    const int columns = columnCount();
    const double rowStep = cellWidthFor(width()) / characterGridAspectRatio + spacing_;
    if (band.isEmpty() || rowStep <= 0 || characters_.isEmpty())
        return {0, -1};
    const int firstRow = std::max(0, int(std::floor(band.top() / rowStep)));
    const int lastRow = int(std::floor(band.bottom() / rowStep));
    return {firstRow * columns, std::min(int(characters_.size()) - 1, (lastRow + 1) * columns - 1)};
}

void CharacterGrid::updateVisibleCards()
{
    if (width() <= 0 || characters_.isEmpty()) {
        for (CharacterCard* card : std::as_const(cards_))
            dropCard(card);
        cards_.clear();
        return;
    }
    const int decodeWidth = coverDecodeWidth();
    if (decodeWidth != lastDecodeWidth_) {
        // Covers decoded for another cell size: build those cards again.
        for (CharacterCard* card : std::as_const(cards_))
            dropCard(card);
        cards_.clear();
        lastDecodeWidth_ = decodeWidth;
    }
    // Cards in view are built now; those of the cache extent around it on later turns
    // of the event loop, one at a time, so a scroll step only pays for what it shows.
    const auto [first, last] = indexRange(visibleBand(cacheExtent_).intersected(rect()));
    // The same range without the margin; it separates the cards to build now from those that can
    // wait.
    const auto [firstShown, lastShown] = indexRange(visibleBand(0).intersected(rect()));
    QSet<qint64> wanted;
    for (int index = first; index <= last; ++index)
        wanted.insert(characters_[index].id);
    // Dropping comes before building, so cards that left the band do not add to the peak count.
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (!wanted.contains(it.key())) {
            dropCard(*it);
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
    bool missingAhead = false;
    for (int index = first; index <= last; ++index) {
        CharacterCard* card = cards_.value(characters_[index].id);
        if (!card) {
            if (index >= firstShown && index <= lastShown)
                buildCard(index, decodeWidth);
            else
                missingAhead = true;
        } else if (card->geometry() != cellRect(index)) {
            // The shadow reaches beyond the card and belongs to the grid, so both the place it
            // leaves and the place it takes need repainting.
            update(shadowRect(card->geometry()));
            card->setGeometry(cellRect(index));
            update(shadowRect(card->geometry()));
        }
    }
    // Starting a timer that is already waiting just restarts it, so repeated scroll steps do not
    // pile up builds.
    if (missingAhead)
        buildAhead_->start();
    peakCards_ = std::max(peakCards_, int(cards_.size()));
}

CharacterCard* CharacterGrid::buildCard(int index, int decodeWidth)
{
    const Character& character = characters_[index];
    const QPointer<CharacterGrid> self(this);
    // The tap handler keeps the id, not an index or a reference, because the list may be replaced
    // while the card lives on. It reads onTap_ when tapped, so a handler set later also reaches
    // cards already built.
    const qint64 id = character.id;
    auto* card = new CharacterCard(
        character,
        [self, id] {
            if (!self || !self->onTap_)
                return;
            for (const Character& c : std::as_const(self->characters_))
                if (c.id == id) {
                    // A copy: the action may replace the list.
                    const Character tapped = c;
                    self->onTap_(tapped);
                    // Must leave the loop at once: its iterators refer to a list that the action
                    // may have replaced.
                    return;
                }
        },
        blur_, this, decodeWidth);
    card->setObjectName(keyPrefix_ + QString::number(character.id));
    cards_.insert(character.id, card);
    ++cardsBuilt_;
    // Placed before it is shown, so it does not appear at a default position. A child added to a
    // visible parent stays hidden until show().
    card->setGeometry(cellRect(index));
    card->show();
    update(shadowRect(card->geometry()));
    peakCards_ = std::max(peakCards_, int(cards_.size()));
    return card;
}

void CharacterGrid::buildOneAhead()
{
    // The grid may have changed since the timer was started. A different decode width means
    // updateVisibleCards() still has to replace the live cards, so nothing is built for the old
    // one.
    if (width() <= 0 || characters_.isEmpty() || coverDecodeWidth() != lastDecodeWidth_)
        return;
    const auto [first, last] = indexRange(visibleBand(cacheExtent_).intersected(rect()));
    const auto [firstShown, lastShown] = indexRange(visibleBand(0).intersected(rect()));
    // The missing card nearest to the cards in view.
    int nearest = -1;
    int nearestDistance = 0;
    int missing = 0;
    for (int index = first; index <= last; ++index) {
        if (cards_.contains(characters_[index].id))
            continue;
        ++missing;
        // With 8 to 15 in view and 6, 7 and 16 missing, the distances are 2, 1 and 1; the tie goes
        // to the lower index, 7. A missing card inside the view gets 0 or less and so comes before
        // those outside.
        const int distance = index < firstShown ? firstShown - index : index - lastShown;
        if (nearest < 0 || distance < nearestDistance) {
            nearest = index;
            nearestDistance = distance;
        }
    }
    if (nearest < 0)
        return;
    buildCard(nearest, lastDecodeWidth_);
    if (missing > 1)
        buildAhead_->start();
}

QPixmap CharacterGrid::cardShadow(const QColor& color) const
{
    const double ratio = devicePixelRatioF();
    const QString key = QStringLiteral("%1/%2").arg(color.rgba()).arg(ratio);
    if (const auto found = shadows_.constFind(key); found != shadows_.cend())
        return *found;
    // Colours of an earlier theme are not drawn again.
    if (shadows_.size() >= 4)
        shadows_.clear();
    // Two slices of 44 and a middle of 2 make 90. The rounded corner ends 34 px in and the blur
    // adds 9 at ratio 1, so the curve stays inside its slice and the stretched middle is straight.
    const int side = 2 * shadowSlice + 2;
    const QSize pixels = QSize(side, side) * ratio;
    QImage alpha(pixels, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        QPainter painter(&alpha);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(ratio, ratio);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawRoundedRect(QRectF(shadowMargin, shadowMargin, side - 2 * shadowMargin, side - 2 * shadowMargin),
                                cardRadius, cardRadius);
    }
    for (int pass = 0; pass < blurPasses; ++pass) {
        boxBlurAlpha(alpha, false);
        boxBlurAlpha(alpha, true);
    }
    QImage shadow(pixels, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter painter(&shadow);
        painter.fillRect(shadow.rect(), color);
        // Keeps the flat colour in proportion to the blurred mask, so the colour's own alpha and
        // the soft edge multiply.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(0, 0, alpha);
    }
    QPixmap pixmap = QPixmap::fromImage(shadow);
    pixmap.setDevicePixelRatio(ratio);
    shadows_.insert(key, pixmap);
    ++shadowImagesMade_;
    return pixmap;
}

// The shadow's place must be read before the card is deleted. The entry in cards_ stays behind, so
// callers have to erase or clear it themselves.
void CharacterGrid::dropCard(CharacterCard* card)
{
    update(shadowRect(card->geometry()));
    delete card;
}

QRect CharacterGrid::shadowRect(const QRect& card) const
{
    return card.adjusted(-shadowMargin, -shadowMargin + shadowOffset, shadowMargin, shadowMargin + shadowOffset);
}

void CharacterGrid::paintEvent(QPaintEvent* event)
{
    if (cards_.isEmpty())
        return;
    QPainter painter(this);
    for (CharacterCard* card : std::as_const(cards_)) {
        const QRect box = card->geometry();
        if (card->isHidden() || !event->region().intersects(shadowRect(box)))
            continue;
        // Corners and edges of the shadow as made; its inside stretches with the card.
        qDrawBorderPixmap(&painter, shadowRect(box), QMargins(shadowSlice, shadowSlice, shadowSlice, shadowSlice),
                          cardShadow(card->shadowColor()));
    }
}

void CharacterGrid::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        update(); // the shadow's colour follows the theme
}

void CharacterGrid::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitScrollView();
    updateVisibleCards();
}

void CharacterGrid::fitScrollView()
{
    // A scroll view sizes its content by height-for-width only when it lays out again:
    // make it do so whenever the grid's height for its width moved.
    if (fitting_ || !viewport_ || height() == heightForWidth(width()))
        return;
    auto* area = qobject_cast<QScrollArea*>(viewport_->parentWidget());
    if (!area || !area->widget())
        return;
    // Setting the resizable mode can resize the grid on the spot, and resizeEvent() calls back
    // into this method; the flag stops that recursion.
    fitting_ = true;
    if (QLayout* layout = area->widget()->layout())
        layout->invalidate();
    // Re-applying the resizable mode lays the content out for the viewport again.
    area->setWidgetResizable(area->widgetResizable());
    fitting_ = false;
}

void CharacterGrid::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    updateVisibleCards();
}

void CharacterGrid::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateVisibleCards();
}

bool CharacterGrid::eventFilter(QObject* watched, QEvent* event)
{
    // A taller or shorter viewport shows other rows even when the grid itself keeps its size. The
    // event is then passed on, so the viewport still handles it.
    if (viewport_ && watched == viewport_ && event->type() == QEvent::Resize)
        updateVisibleCards();
    return QWidget::eventFilter(watched, event);
}

} // namespace korvel
