/*
 * Shows rows of chips for sorting, categories and tags, with a pill for the search keyword, and
 * tells the page what was tapped. The chosen category and tags are kept here, while the sort and
 * keyword belong to the page and arrive through apply(). apply() first drops choices the new data
 * no longer offers, then calls rebuild(), which replaces the rows instead of updating chips in
 * place. A tap on a category or tag changes the selection, rebuilds and reports through
 * notifyParent(); the page may answer by calling apply() from inside that callback.
 */
#include "screens/community/community_filter_panel.h"

#include "app/responsive.h"
#include "async/spawn.h"
#include "widgets/filter_chip.h"
#include "widgets/flow_layout.h"
#include "widgets/panels.h"
#include "widgets/sideways_scroll.h"
#include "widgets/widget_helpers.h"
#include "widgets/scroll_content.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace korvel {

namespace {

// Recognised by its text wherever labels are handled. The toggles never store it: an empty
// selection is what stands for it.
const QString allFiltersLabel = QStringLiteral("全部");

std::optional<char32_t> sortGlyph(CommunitySort sort)
{
    switch (sort) {
    case CommunitySort::latest:
        return char32_t(0xE087); // clock
    case CommunitySort::hottest:
        return char32_t(0xE0D2); // flame, as the card's usage pill
    case CommunitySort::mostLiked:
        return char32_t(0xE0F2); // heart, as the card's likes pill
    case CommunitySort::mostCommented:
        return char32_t(0xE116); // message-circle
    }
    // Reached only by a value the switch does not list; its chip is built without a glyph.
    return std::nullopt;
}

// One row of chips: wrapping on wide windows, one scrolling line on narrow ones.
QWidget* chipRow(const QString& name, const QList<FilterChip*>& chips, bool narrow, int spacing)
{
    auto* row = new QWidget;
    row->setObjectName(name);
    if (!narrow) {
        auto* flow = new FlowLayout(row, spacing, spacing);
        for (FilterChip* chip : chips)
            flow->addWidget(chip);
        return row;
    }
    auto* line = new QWidget;
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (FilterChip* chip : chips) {
        layout->addWidget(chip);
        layout->addSpacing(8);
    }
    // Takes up the spare width, so a few chips stay at the left at their own size.
    layout->addStretch();
    auto* scroll = new QScrollArea(row);
    scroll->setFrameShape(QFrame::NoFrame);
    setTransparentContent(scroll, line);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // Measured only after the chips are in the line, since its height comes from them: chips 30
    // high give a scroll area of 32.
    scroll->setFixedHeight(line->sizeHint().height() + 2);
    // Without a bar the line moves with the mouse: the wheel (also a plain vertical
    // turn) and a drag on it or on a chip.
    SidewaysScroller* sideways = SidewaysScroller::forScrollArea(scroll, true);
    for (FilterChip* chip : chips)
        sideways->watch(chip);
    auto* holder = new QVBoxLayout(row);
    holder->setContentsMargins(0, 0, 0, 0);
    holder->addWidget(scroll);
    return row;
}

} // namespace

CommunityFilterPanel::CommunityFilterPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("community-filter-panel"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    body_ = new QWidget;
    rows_ = new QVBoxLayout(body_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(12);
    auto* panel = new GlassPanel(body_, QMargins(16, 14, 16, 14));
    outer->addWidget(panel);
}

// The sort does not count as a filter, as one is always in force.
bool CommunityFilterPanel::hasActiveFilters() const
{
    return !params_.keyword.isEmpty() || !selectedCategories_.isEmpty() || !selectedTags_.isEmpty();
}

// The result depends on selectedCategories_, so apply() must settle the categories before it asks
// for tags.
QStringList CommunityFilterPanel::availableTags() const
{
    return communityAvailableTags(params_.entries, params_.characters, selectedCategories_, params_.allowedCategories,
                                  params_.restrictToAllowed);
}

// The order matters: reset, then categories, then tags, then rows. Each step works on what the one
// before has left.
void CommunityFilterPanel::apply(Params params)
{
    params_ = std::move(params);
    bool changed = false;
    // The first call only records the generation. If it brings 5, a later 6 clears the selection,
    // and another 6 leaves it alone.
    if (hasPreviousGeneration_ && params_.resetGeneration != previousGeneration_
        && (!selectedCategories_.isEmpty() || !selectedTags_.isEmpty())) {
        selectedCategories_.clear();
        selectedTags_.clear();
        changed = true;
    }
    hasPreviousGeneration_ = true;
    previousGeneration_ = params_.resetGeneration;

    QSet<QString> available;
    for (const QString& label : std::as_const(params_.categories))
        if (label != allFiltersLabel && !label.trimmed().isEmpty())
            available.insert(label);
    const qsizetype categoriesBefore = selectedCategories_.size();
    // Intersecting can only remove, so comparing sizes is enough to see a change. With A selected
    // and only B offered, the size goes from 1 to 0, and the tags chosen under A are cleared too.
    selectedCategories_.intersect(available);
    if (selectedCategories_.size() != categoriesBefore) {
        selectedTags_.clear();
        changed = true;
    }

    QSet<QString> tags;
    for (const QString& tag : availableTags())
        if (!tag.trimmed().isEmpty())
            tags.insert(tag);
    const qsizetype tagsBefore = selectedTags_.size();
    selectedTags_.intersect(tags);
    if (selectedTags_.size() != tagsBefore || changed) {
        // Reported after this turn, because the page is still inside its call to apply(). The
        // report carries the selection as it is by then. Applying the same parameters again finds
        // nothing to drop, so this does not repeat itself.
        const QPointer<CommunityFilterPanel> self(this);
        detail::postToEventLoop([self] {
            if (self)
                self->notifyParent();
        });
    }
    rebuild();
}

// At most one category is selected: a tap on another replaces it, and a tap on the selected one
// clears it. Tags are cleared each time because the list of available tags depends on the
// category.
void CommunityFilterPanel::toggleCategory(const QString& label)
{
    if (label == allFiltersLabel) {
        selectedCategories_.clear();
    } else if (selectedCategories_.contains(label)) {
        selectedCategories_.clear();
    } else {
        selectedCategories_ = {label};
    }
    selectedTags_.clear();
    rebuild();
    notifyParent();
}

// Several tags can be selected together: tapping x, y and x again leaves only y.
void CommunityFilterPanel::toggleTag(const QString& label)
{
    if (label == allFiltersLabel)
        selectedTags_.clear();
    else if (selectedTags_.contains(label))
        selectedTags_.remove(label);
    else
        selectedTags_.insert(label);
    rebuild();
    notifyParent();
}

void CommunityFilterPanel::notifyParent()
{
    if (const auto callback = params_.onFiltersChanged) {
        // Copies: the page gives the panel new parameters from inside the call.
        const QSet<QString> categories = selectedCategories_;
        const QSet<QString> tags = selectedTags_;
        callback(categories, tags);
    }
}

// Rows are told apart by the object name rebuild() gives their chips. Retired chips remain
// children until the event loop deletes them, so they are filtered out here.
QList<FilterChip*> CommunityFilterPanel::chips(const QString& row) const
{
    QList<FilterChip*> out;
    for (FilterChip* chip : body_->findChildren<FilterChip*>(row))
        if (!chip->property("retired").toBool())
            out.append(chip);
    return out;
}

FilterChip* CommunityFilterPanel::chip(const QString& row, const QString& label) const
{
    for (FilterChip* chip : chips(row))
        if (chip->label() == label)
            return chip;
    return nullptr;
}

bool CommunityFilterPanel::isTagRowShown() const
{
    return !chips(QStringLiteral("tag")).isEmpty();
}

void CommunityFilterPanel::rebuild()
{
    // Old rows go after this turn: a chip may be the sender of the tap being handled.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Marked at once because deletion comes later; without the mark, chips() would return
            // old and new chips side by side.
            for (FilterChip* chip : widget->findChildren<FilterChip*>())
                chip->setProperty("retired", true);
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands over the layout item, which does not own the widget, so each is disposed
        // of separately.
        delete item;
    }
    // Both values are stored so that resizeEvent() can tell whether the rows still fit the window.
    narrow_ = Responsive::windowWidth(this) < narrowWidth;
    compact_ = !Responsive::isDesktop(this);
    const bool compact = compact_;
    const QPointer<CommunityFilterPanel> self(this);

    QList<FilterChip*> sortChips;
    // The selected sort comes from the parameters, so a tap changes nothing here until the page
    // applies new ones.
    for (CommunitySort sort : communitySorts()) {
        auto* chip = new FilterChip(FilterChip::Look::sort, communitySortLabel(sort), sort == params_.sort, compact,
                                    sortGlyph(sort));
        chip->setObjectName(QStringLiteral("sort"));
        connect(chip, &QAbstractButton::clicked, this, [self, sort] {
            // A copy: the page gives the panel new parameters from inside the call.
            if (const auto callback = self ? self->params_.onSortChanged : nullptr)
                callback(sort);
        });
        sortChips.append(chip);
    }
    rows_->addWidget(chipRow(QStringLiteral("sort-row"), sortChips, narrow_, 10));

    QList<FilterChip*> categoryChips;
    for (const QString& label : std::as_const(params_.categories)) {
        // The chip for all is selected exactly when nothing else is. For categories it appears
        // only if the page lists it, whereas the tag row below adds it itself.
        const bool selected = label == allFiltersLabel ? selectedCategories_.isEmpty() : selectedCategories_.contains(label);
        auto* chip = new FilterChip(FilterChip::Look::category, label, selected, compact);
        chip->setObjectName(QStringLiteral("category"));
        connect(chip, &QAbstractButton::clicked, this, [self, label] {
            if (self)
                self->toggleCategory(label);
        });
        categoryChips.append(chip);
    }
    rows_->addWidget(chipRow(QStringLiteral("category-row"), categoryChips, narrow_, 10));

    const QStringList tags = availableTags();
    // Without tags there is no row at all, which is how isTagRowShown() gets its answer.
    if (!tags.isEmpty()) {
        QList<FilterChip*> tagChips;
        for (const QString& label : QStringList{allFiltersLabel} + tags) {
            const bool selected = label == allFiltersLabel ? selectedTags_.isEmpty() : selectedTags_.contains(label);
            auto* chip = new FilterChip(FilterChip::Look::tag, label, selected, compact);
            chip->setObjectName(QStringLiteral("tag"));
            connect(chip, &QAbstractButton::clicked, this, [self, label] {
                if (self)
                    self->toggleTag(label);
            });
            tagChips.append(chip);
        }
        rows_->addWidget(chipRow(QStringLiteral("tag-row"), tagChips, narrow_, 8));
    }

    if (hasActiveFilters()) {
        QList<FilterChip*> pills;
        if (!params_.keyword.isEmpty()) {
            auto* pill = new FilterChip(FilterChip::Look::keyword, params_.keyword, true, compact);
            pill->setObjectName(QStringLiteral("keyword"));
            // The keyword is the page's, so a tap only asks for it to be cleared; the pill goes
            // with the next apply().
            connect(pill, &QAbstractButton::clicked, this, [self] {
                if (const auto callback = self ? self->params_.onClearKeyword : nullptr)
                    callback();
            });
            pills.append(pill);
        }
        rows_->addWidget(chipRow(QStringLiteral("active-row"), pills, false, 8));
    }
}

// compact_ holds the opposite of isDesktop(), so the two being equal means the chips are out of
// date. rebuild() stores the new values, so a resize caused by the new rows does not rebuild again
// at the same window width.
void CommunityFilterPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The rows and chips take the shape of the window's width now: a panel built before
    // it was placed in the window, or a window resized across a breakpoint.
    if ((Responsive::windowWidth(this) < narrowWidth) != narrow_ || Responsive::isDesktop(this) == compact_)
        rebuild();
}

void CommunityFilterPanel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // New colours need no new rows, so the body is only repainted and the chips stay.
    if (event->type() == QEvent::PaletteChange)
        body_->update();
}

} // namespace korvel
