/*
 * Shows the community's characters and keeps the page, its filter panel and AppState in step.
 * refresh() redraws from the state and the page's own filters, while applyFilters() and
 * startQuery() send those filters to the state, whose changes come back through the watch and
 * redraw again. Typed keywords wait for the debounce timer; the other filter changes query at
 * once. Further pages are requested by scrolling or by the fill check, both through loadMore().
 * Asynchronous work goes through scope_, and callbacks that may run late hold a QPointer to the
 * page.
 */
#include "screens/community/community_screen.h"

#include "app/app_context.h"
#include "app/responsive.h"
#include "app/state_watch.h"
#include "screens/community/community_filter_panel.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/media_url.h"
#include "widgets/app_snack_bar.h"
#include "widgets/character_grid.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/pull_to_refresh.h"
#include "widgets/search_field.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <tuple>

namespace korvel {

namespace {

constexpr char32_t resetGlyph = 0xE148; // rotate-ccw
constexpr int communityPadding = 16;
constexpr double prefetchContentWidth = 1180;

// What the page shows of the community area, and of the session (the profile rule).
using CommunitySlice = std::tuple<QList<Character>, QList<Json>, bool, bool, bool>;
using ProfileRuleSlice = std::tuple<int, std::optional<ProfileSummary>, RegisterFlowConfig>;

// Copies the five community values that refresh() reads. If refresh() starts to use another one,
// it belongs in this tuple too.
CommunitySlice sliceOf(const AppState& state)
{
    return CommunitySlice{state.communityCharacters, state.communityFilterEntries, state.communityHasMore,
                          state.communityLoading, state.communityRefreshFailed};
}

ImageLoader* loaderOf(const AppContext& context)
{
    // The context's loader wins; the shared one serves only when the context has none.
    return context.imageLoader ? context.imageLoader : ImageLoader::shared();
}

} // namespace

CommunityScreen::CommunityScreen(AppContext& context, std::function<void(const Character&)> onOpenCharacter,
                                 QWidget* parent)
    : QWidget(parent), context_(context), onOpenCharacter_(std::move(onOpenCharacter))
{
    setObjectName(QStringLiteral("community-screen"));
    debounce_ = new QTimer(this);
    // Single shot, so one pause in typing gives one query. Each start() while it runs begins the
    // wait anew.
    debounce_->setSingleShot(true);
    debounce_->setInterval(keywordDelayMs);
    connect(debounce_, &QTimer::timeout, this, [this] { startQuery(); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = transparentScrollArea(this, QStringLiteral("community-scroll"));
    outer->addWidget(scroll_);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(communityPadding, communityPadding, communityPadding, 0);
    column->setSpacing(14);
    auto* header = new SectionHeader(QStringLiteral("社区角色卡"), QStringLiteral("在个人资料里可以配置优先展示分类项目"),
                                     QStringLiteral("社区广场"), content);
    header->setObjectName(QStringLiteral("community-header"));
    column->addWidget(header);

    auto* barInner = new QWidget;
    auto* barRow = new QHBoxLayout(barInner);
    barRow->setContentsMargins(0, 0, 0, 0);
    barRow->setSpacing(10);
    search_ = new SearchField(QStringLiteral("搜索角色名、简介或标签"), barInner);
    barRow->addWidget(search_, 1);
    reset_ = new QPushButton(QStringLiteral("重置"), barInner);
    reset_->setObjectName(QStringLiteral("community-reset"));
    reset_->setCursor(Qt::PointingHandCursor);
    barRow->addWidget(reset_);
    auto* bar = new GlassPanel(barInner, QMargins(12, 10, 12, 10));
    bar->setObjectName(QStringLiteral("community-search-bar"));
    column->addWidget(bar);
    connect(search_->edit(), &QLineEdit::textChanged, this, [this](const QString& text) { onKeywordEdited(text); });
    connect(reset_, &QPushButton::clicked, this, [this] { resetFilters(); });

    panel_ = new CommunityFilterPanel(content);
    column->addWidget(panel_);
    summary_ = plainLabel(QString(), content);
    summary_->setObjectName(QStringLiteral("community-summary"));
    column->addWidget(summary_);

    initialSpinner_ = new QWidget(content);
    initialSpinner_->setObjectName(QStringLiteral("community-initial-spinner"));
    auto* initialColumn = new QVBoxLayout(initialSpinner_);
    initialColumn->setContentsMargins(0, 56, 0, 56);
    auto* initialRing = new ProgressRing(4, initialSpinner_);
    initialRing->setFixedSize(36, 36);
    initialColumn->addWidget(initialRing, 0, Qt::AlignHCenter);
    column->addWidget(initialSpinner_);

    grid_ = new CharacterGrid(QStringLiteral("community-"), true, content);
    grid_->setObjectName(QStringLiteral("community-grid"));
    grid_->setOnTap([this](const Character& character) {
        if (onOpenCharacter_)
            onOpenCharacter_(character);
    });
    column->addWidget(grid_);

    emptyText_ = plainLabel(QString(), nullptr);
    emptyText_->setObjectName(QStringLiteral("community-empty-text"));
    emptyText_->setAlignment(Qt::AlignCenter);
    empty_ = new GlassPanel(emptyText_, QMargins(18, 22, 18, 22));
    empty_->setObjectName(QStringLiteral("community-empty"));
    column->addWidget(empty_);

    pageSpinner_ = new QWidget(content);
    pageSpinner_->setObjectName(QStringLiteral("community-page-spinner"));
    auto* pageColumn = new QVBoxLayout(pageSpinner_);
    pageColumn->setContentsMargins(0, 24, 0, 24);
    auto* pageRing = new ProgressRing(2, pageSpinner_);
    pageRing->setFixedSize(24, 24);
    pageColumn->addWidget(pageRing, 0, Qt::AlignHCenter);
    column->addWidget(pageSpinner_);

    end_ = plainLabel(QStringLiteral("已加载全部角色"), content);
    end_->setObjectName(QStringLiteral("community-end"));
    end_->setAlignment(Qt::AlignCenter);
    column->addWidget(end_);
    column->addSpacing(110);
    column->addStretch();
    setTransparentContent(scroll_, content);
    grid_->setScrollArea(scroll_);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { onScroll(); });

    // Becomes null when the page is destroyed, so the callbacks below can tell that it is gone.
    const QPointer<CommunityScreen> self(this);
    pull_ = new PullToRefresh(
        scroll_, [self] { return self && !Responsive::isDesktop(self.data()); },
        [self]() -> QCoro::Task<> {
            if (!self)
                co_return;
            auto refreshing = self->refreshCommunity();
            co_await refreshing;
        });

    restyle();
    if (context_.appState) {
        watchState(
            context_.appState, &AppState::communityChanged, this, [](const AppState& state) { return sliceOf(state); },
            [this](const CommunitySlice&) {
                refresh();
                scheduleFillCheck();
            });
        watchState(
            context_.appState, &AppState::sessionChanged, this,
            [](const AppState& state) {
                // The profile summary and the register flow config decide which categories are
                // allowed, so a session change can alter the visible cards without any community
                // data changing.
                return ProfileRuleSlice{state.profileRevision, state.profileSummary, state.registerFlowConfig};
            },
            [this](const ProfileRuleSlice&) { refresh(); }, false);
        // The first load starts from the event loop, after the constructor has returned. The page
        // may be gone by then, hence the check, and the flag lets the load start only once.
        detail::postToEventLoop([self] {
            if (!self || self->initialLoadRequested_)
                return;
            self->initialLoadRequested_ = true;
            self->scope_.spawn(self->initialLoad(), "loading the community");
        });
    } else {
        // Without a state there is nothing to watch or load, so the page is filled once from empty
        // lists and the default config.
        refresh();
    }
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { restyle(); });
}

CommunityScreen::~CommunityScreen() = default;

bool CommunityScreen::hasActiveFilter() const
{
    // The sort order does not count: changing it alone shows neither the summary nor the reset
    // button.
    return !keyword_.isEmpty() || !selectedCategories_.isEmpty() || !selectedTags_.isEmpty();
}

bool CommunityScreen::isKeywordDelayPending() const
{
    return debounce_->isActive();
}

void CommunityScreen::setKeywordDelay(std::chrono::milliseconds delay)
{
    // Qt restarts a running timer when its interval is set, so a pending keyword wait begins again
    // with the new delay.
    debounce_->setInterval(delay);
}

std::chrono::milliseconds CommunityScreen::keywordDelay() const
{
    return debounce_->intervalAsDuration();
}

void CommunityScreen::fireKeywordDelay()
{
    // Does nothing unless a wait is pending. The timer is stopped before the query starts, so the
    // same keyword is not queried a second time when the delay would have ended.
    if (!debounce_->isActive())
        return;
    debounce_->stop();
    startQuery();
}

QString CommunityScreen::summaryLine() const
{
    // isVisibleTo asks whether the label would show if the page did, so the answer is right even
    // while the page itself is hidden.
    return summary_->isVisibleTo(this) ? summary_->text() : QString();
}

QCoro::Task<void> CommunityScreen::initialLoad()
{
    // Not null here: the constructor spawns this task only when the context has a state.
    AppState* state = context_.appState;
    auto loading = scope_.run([state] { return state->ensureCommunityDataLoaded(); });
    co_await loading;
    prefetchVisibleRange();
}

void CommunityScreen::refresh()
{
    const AppState* state = context_.appState;
    // Both lists are copied, which is cheap because QList shares its data until one side changes.
    // The view derived below then rests on one consistent pair.
    const QList<Character> characters = state ? state->communityCharacters : QList<Character>();
    const QList<Json> entries = state ? state->communityFilterEntries : QList<Json>();
    const CommunityView view =
        deriveCommunityView(characters, entries, state ? state->registerFlowConfig : RegisterFlowConfig::defaultValue(),
                            state ? state->profileSummary : std::nullopt);
    const bool loading = state && state->communityLoading;
    // Without a state more is assumed to exist, which keeps the end line hidden.
    const bool hasMore = !state || state->communityHasMore;
    const bool active = hasActiveFilter();
    // The large spinner is only for a load with nothing to show and no filter set. With a filter,
    // the empty text appears together with the page spinner instead.
    const bool initialSpinner = loading && characters.isEmpty() && entries.isEmpty() && !active;

    CommunityFilterPanel::Params params;
    params.categories = view.categoryChips;
    params.characters = view.visibleCharacters;
    params.entries = view.visibleEntries;
    params.restrictToAllowed = view.visibility.restrictToAllowed;
    params.allowedCategories = view.visibility.allowedCategories;
    params.sort = sort_;
    params.keyword = keyword_;
    params.resetGeneration = filterResetGeneration_;
    const QPointer<CommunityScreen> self(this);
    params.onSortChanged = [self](CommunitySort sort) {
        if (!self)
            return;
        // Stored before refresh(), which hands sort_ back to the panel; the other way round the
        // panel would be rebuilt with the old sort.
        self->sort_ = sort;
        self->refresh();
        self->applyFilters(true);
    };
    params.onFiltersChanged = [self](const QSet<QString>& categories, const QSet<QString>& tags) {
        if (self)
            self->onFiltersChanged(categories, tags);
    };
    params.onClearKeyword = [self] {
        if (!self)
            return;
        self->keyword_.clear();
        // Clearing the field emits textChanged at once. The flag makes onKeywordEdited() stop
        // after storing the text, so only the immediate query below is sent and no delayed one
        // follows.
        self->settingKeyword_ = true;
        self->search_->edit()->clear();
        self->settingKeyword_ = false;
        self->refresh();
        self->applyFilters(true);
    };
    // The panel may drop selections here but reports them only after this turn of the event loop.
    // Until onFiltersChanged() runs, the lines below still describe the page's own copy of the
    // selections.
    panel_->apply(std::move(params));

    QStringList parts;
    if (!selectedCategories_.isEmpty())
        parts.append(QStringLiteral("分类 ") + QStringList(selectedCategories_.cbegin(), selectedCategories_.cend()).join(u"、"));
    if (!selectedTags_.isEmpty()) {
        // A QSet has no fixed order, so the tags are sorted to keep the line the same from one
        // refresh to the next.
        QStringList tags(selectedTags_.cbegin(), selectedTags_.cend());
        tags.sort();
        parts.append(QStringLiteral("标签 ") + tags.join(u"、"));
    }
    if (!keyword_.isEmpty())
        parts.append(QStringLiteral("关键词 \"") + keyword_ + u'"');
    summary_->setVisible(active);
    // The number counts the visible cards loaded so far, not all matches at the service. Three
    // cards with the tags b and a and the keyword k read: 找到 3 张角色卡 · 标签 a、b · 关键词 "k".
    summary_->setText(QStringLiteral("找到 %1 张角色卡 · ").arg(view.visibleCharacters.size()) + parts.join(u" · "));
    reset_->setVisible(active);
    search_->setClearVisible(!keyword_.isEmpty());

    initialSpinner_->setVisible(initialSpinner);
    // Exactly one of the large spinner, the grid and the empty panel is visible: the spinner
    // excludes the other two, and the panel shows only when neither of the others does.
    const bool showGrid = !initialSpinner && !view.visibleCharacters.isEmpty();
    grid_->setVisible(showGrid);
    // A hidden grid is also emptied, so it doesn't hold on to the cards of an earlier list.
    grid_->setCharacters(showGrid ? view.visibleCharacters : QList<Character>());
    empty_->setVisible(!initialSpinner && !showGrid);
    emptyText_->setText(active ? QStringLiteral("没有匹配的社区角色卡，试试更换关键词或切换分类。")
                               : QStringLiteral("社区里暂时还没有可展示的角色卡。"));
    // Covers each load but the first one, so it also appears under the old cards while a new query
    // runs.
    pageSpinner_->setVisible(loading && !initialSpinner);
    // After a failed refresh the list shown is an older one that has not ended.
    const bool ended = !hasMore && !(state && state->communityRefreshFailed);
    end_->setVisible(ended && !view.visibleCharacters.isEmpty());
}

void CommunityScreen::onKeywordEdited(const QString& text)
{
    // Stored before the flag is tested, so keyword_ matches the field even when code changes the
    // text.
    keyword_ = text;
    if (settingKeyword_)
        return;
    refresh();
    applyFilters(false);
}

void CommunityScreen::applyFilters(bool immediate)
{
    if (!immediate) {
        // Restarts a wait that is already running: with a 200 ms interval, keys at 0 and 100 ms
        // give one query at 300 ms.
        debounce_->start();
        return;
    }
    // The query sent below already carries the current keyword, so a pending delayed one would
    // only repeat it.
    debounce_->stop();
    // The new query can bring a different list, so the record of requested covers starts empty
    // again.
    prefetchedCoverUrls_.clear();
    prefetches_.clear();
    AppState* state = context_.appState;
    if (!state)
        return;
    // Local copies, so that [=] captures values. Naming the members inside the lambda would
    // capture the page's pointer and read them later, perhaps after another change.
    const QSet<QString> categories = selectedCategories_;
    const QString query = keyword_;
    const QString sort = communitySortKey(sort_);
    const QSet<QString> tags = selectedTags_;
    scope_.spawn(scope_.run([=] { return state->updateCommunityQuery(categories, query, sort, tags); }),
                 "querying the community");
}

// The delayed counterpart of applyFilters(true), reached when the keyword wait ends. It also
// prefetches covers once the query has completed.
void CommunityScreen::startQuery()
{
    prefetchedCoverUrls_.clear();
    prefetches_.clear();
    AppState* state = context_.appState;
    if (!state)
        return;
    const QSet<QString> categories = selectedCategories_;
    const QString query = keyword_;
    const QString sort = communitySortKey(sort_);
    const QSet<QString> tags = selectedTags_;
    const QPointer<CommunityScreen> self(this);
    // A coroutine lambda's captures live in the lambda object, which is gone when this method
    // returns, while its parameters are kept in the coroutine frame. That is why the page and the
    // task are passed as parameters and nothing is captured.
    auto run = [](QPointer<CommunityScreen> page, QCoro::Task<void> querying) -> QCoro::Task<void> {
        co_await querying;
        // The page can be destroyed while the query is awaited, so it is checked before use.
        if (page)
            page->prefetchVisibleRange();
    };
    scope_.spawn(run(self, scope_.run([=] { return state->updateCommunityQuery(categories, query, sort, tags); })),
                 "querying the community");
}

void CommunityScreen::onFiltersChanged(const QSet<QString>& categories, const QSet<QString>& tags)
{
    selectedCategories_ = categories;
    selectedTags_ = tags;
    // Runs after both selections are stored, so the summary, the reset button and the query all
    // use the new ones.
    refresh();
    applyFilters(true);
}

void CommunityScreen::resetFilters()
{
    settingKeyword_ = true;
    search_->edit()->clear();
    settingKeyword_ = false;
    keyword_.clear();
    selectedCategories_.clear();
    selectedTags_.clear();
    // The higher number tells the panel, through the params of the next refresh(), to drop its own
    // selections as well. Otherwise the page would have cleared its filters while the panel kept
    // its chips selected. The sort order is kept.
    ++filterResetGeneration_;
    applyFilters(true);
    refresh();
}

void CommunityScreen::onScroll()
{
    const int value = scroll_->verticalScrollBar()->value();
    // The bar also moves back when a finished load's spinner leaves; after a failed page
    // that must not start the next attempt, or a failing service would be asked in a loop.
    const bool towardsEnd = value > lastScrollValue_;
    lastScrollValue_ = value;
    loadMoreIfNearEnd(towardsEnd);
    prefetchVisibleRange();
}

bool CommunityScreen::loadMoreIfNearEnd(bool towardsEnd)
{
    QScrollBar* bar = scroll_->verticalScrollBar();
    AppState* state = context_.appState;
    // Near the end means within the threshold of the maximum: with a maximum of 2000 and a
    // threshold of 300, from 1700 on. Content that fits the view has a maximum of 0 and always
    // counts as near. A running load blocks another, and after a failed page only a move towards
    // the end may try again.
    if (!state || bar->value() < bar->maximum() - loadMoreThreshold || !state->communityHasMore
        || state->communityLoading || (pageFailed_ && !towardsEnd))
        return false;
    loadMore();
    return true;
}

void CommunityScreen::loadMore()
{
    AppState* state = context_.appState;
    // A new attempt clears the mark of the last failure; it is set again only if this load reports
    // false.
    pageFailed_ = false;
    auto run = [](QPointer<CommunityScreen> page, QCoro::Task<bool> loading) -> QCoro::Task<void> {
        const bool loaded = co_await loading;
        if (!page || loaded)
            co_return;
        page->pageFailed_ = true;
        showAppSnackBar(page, QStringLiteral("更多角色加载失败，请稍后重试"));
    };
    scope_.spawn(run(QPointer<CommunityScreen>(this), scope_.run([state] { return state->loadMoreCommunityCharacters(); })),
                 "loading more community characters");
}

bool CommunityScreen::gridFillsView() const
{
    const QWidget* viewport = scroll_->viewport();
    // Maps the grid's bottom edge into the viewport, so the current scroll position counts. In a
    // view 800 high, a grid ending at 650 does not fill it; one ending at 800 does.
    return grid_->mapTo(viewport, QPoint(0, grid_->height())).y() >= viewport->height();
}

void CommunityScreen::scheduleFillCheck()
{
    // Several resizes or state changes in one turn share a single check.
    if (fillCheckPending_)
        return;
    fillCheckPending_ = true;
    // After the layout has taken the new cards or size: cards that end inside the view
    // leave nothing (or too little) to scroll, so the next page is asked for here.
    QTimer::singleShot(0, this, [this] {
        // Cleared first, so a change caused by the work below can schedule the next check.
        fillCheckPending_ = false;
        // Delivers the waiting layout requests now; gridFillsView() would otherwise measure the
        // sizes from before the new cards.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const AppState* state = context_.appState;
        // A failed page is asked for again only by the user's scroll, never in a loop.
        if (!state || !isVisible() || state->communityCharacters.isEmpty() || !state->communityHasMore
            || state->communityLoading || pageFailed_ || gridFillsView())
            return;
        // When the page arrives, the state change schedules the next check, so short pages keep
        // loading until the grid fills the view, the list ends or a load fails.
        loadMore();
        prefetchVisibleRange();
    });
}

void CommunityScreen::prefetchVisibleRange()
{
    const AppState* state = context_.appState;
    if (!state || state->communityCharacters.isEmpty())
        return;
    const QList<Character>& characters = state->communityCharacters;
    const double windowWidth = Responsive::windowWidth(this);
    const int columns = characterGridColumnCount(windowWidth);
    // Estimates the row height from the window instead of asking the grid. With a window of 1400,
    // 4 columns and a ratio of 0.7, the content counts as 1180, a card is (1180 - 32) / 4 = 287
    // wide and a row 410 high.
    const double rowHeight = ((std::min(windowWidth, prefetchContentWidth) - 32) / columns) / characterGridAspectRatio;
    const double offset = scroll_->verticalScrollBar()->value();
    const int firstRow = rowHeight > 0 ? int(std::floor(offset / rowHeight)) : 0;
    const int count = int(characters.size());
    // Covers three rows, beginning one above the first visible row. At offset 900 with rows of 400
    // and 4 columns, the first row is 2, so the range is 4 to 16, cut to the number of characters.
    const int start = std::min(count, std::max(firstRow - 1, 0) * columns);
    const int end = std::min(count, start + 3 * columns);
    ImageLoader* loader = loaderOf(context_);
    // Uses the grid's own decode width, so covers are requested at the size the grid works with.
    const int decodeWidth = grid_->coverDecodeWidth();
    for (int index = start; index < end; ++index) {
        const QString address = resolveMediaUrl(characters[index].coverImageUrl);
        // Skips characters without a usable address and covers already requested since the last
        // clearing, since this runs on each scroll step.
        if (address.isEmpty() || prefetchedCoverUrls_.contains(address))
            continue;
        prefetchedCoverUrls_.insert(address);
        // Loads the picture into the shared cache; nothing waits for it.
        prefetches_.push_back(loader->request(QUrl(address), decodeWidth, [](const QImage&, const QString&) {}));
    }
}

QCoro::Task<void> CommunityScreen::refreshCommunity()
{
    prefetchedCoverUrls_.clear();
    prefetches_.clear();
    AppState* state = context_.appState;
    if (!state)
        co_return;
    // Started together; completes when all three have completed.
    auto flow = scope_.run([state] { return state->refreshRegisterFlowConfig(); });
    auto posts = scope_.run([state] { return state->ensureCommunityPostsLoaded(true); });
    auto list = scope_.run([state] { return state->refreshCommunityCharacters(true); });
    std::exception_ptr failure;
    // Goes through pointers because a QCoro task cannot be copied. Each task is awaited even when
    // an earlier one failed, so none is still running when this method ends.
    for (QCoro::Task<void>* task : {&flow, &posts, &list}) {
        try {
            co_await *task;
        } catch (const std::exception&) {
            // A later failure replaces an earlier one: if the first and third tasks fail, the
            // third one's exception is passed on.
            failure = std::current_exception();
        }
    }
    // Rethrown only after all three have finished, so the pull to refresh learns that the refresh
    // failed.
    if (failure)
        std::rethrow_exception(failure);
}

void CommunityScreen::restyle()
{
    restyling_ = true;
    const auto theme = AppTheme::of(this);
    styleLabel(summary_, theme->textTheme.titleMedium, textOf(*theme), 600);
    styleLabel(emptyText_, theme->textTheme.bodyMedium, mutedOf(*theme));
    styleLabel(end_, theme->textTheme.bodySmall, mutedOf(*theme));
    reset_->setIcon(AppIcons::icon(resetGlyph, accentOf(*theme)));
    // Both %1 marks are replaced by the one arg() call, so text and border share the accent color.
    reset_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %1;"
                                         " border-radius: 18px; padding: 8px 14px; font-weight: 600; }")
                              .arg(rgba(accentOf(*theme))));
    restyling_ = false;
}

void CommunityScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool desktop = Responsive::isDesktop(this);
    grid_->setSpacing(characterGridSpacing(desktop));
    grid_->setCacheExtent(desktop ? 1400 : 900);
    // A larger window can leave room under the last card without any scrolling, so a size change
    // asks for a new check.
    scheduleFillCheck();
}

void CommunityScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A check that ran while the page was hidden loaded nothing, so it is repeated when the page
    // is shown.
    scheduleFillCheck();
}

} // namespace korvel
