#pragma once

// The "社区" tab: the community's character cards, loaded page by page for a keyword
// (sent 250 ms after the last keystroke), a sort order, one category and any number of
// tags. Further pages load while scrolling; narrow windows offer pull-to-refresh; the
// covers of the rows about to show are fetched ahead. Categories are limited to those
// the profile may see.

#include "screens/community/community_filters.h"
#include "services/image_loader.h"

#include "async/task_scope.h"

#include <QCoro/QCoroTask>

#include <QHash>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;

namespace korvel {

struct AppContext;
class CharacterGrid;
class CommunityFilterPanel;
class PullToRefresh;
class SearchField;

class CommunityScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int keywordDelayMs = 250;
    static constexpr int loadMoreThreshold = 480;

    CommunityScreen(AppContext& context, std::function<void(const Character&)> onOpenCharacter,
                    QWidget* parent = nullptr);
    ~CommunityScreen() override;

    QString keyword() const { return keyword_; }
    CommunitySort sort() const { return sort_; }
    const QSet<QString>& selectedCategories() const { return selectedCategories_; }
    const QSet<QString>& selectedTags() const { return selectedTags_; }
    const QSet<QString>& prefetchedCoverUrls() const { return prefetchedCoverUrls_; }
    bool hasActiveFilter() const;
    // The delayed keyword application is waiting.
    bool isKeywordDelayPending() const;
    // The pause before a typed keyword is sent (keywordDelayMs by default).
    void setKeywordDelay(std::chrono::milliseconds delay);
    std::chrono::milliseconds keywordDelay() const;
    // Runs the waiting keyword application now, as its timer would.
    void fireKeywordDelay();
    // The summary line ("" while no filter is active).
    QString summaryLine() const;

    SearchField* searchField() const { return search_; }
    QPushButton* resetButton() const { return reset_; }
    CommunityFilterPanel* filterPanel() const { return panel_; }
    CharacterGrid* grid() const { return grid_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* initialSpinner() const { return initialSpinner_; }
    QWidget* pageSpinner() const { return pageSpinner_; }
    QWidget* emptyPanel() const { return empty_; }
    QLabel* emptyText() const { return emptyText_; }
    QLabel* endLabel() const { return end_; }
    PullToRefresh* pullToRefresh() const { return pull_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void restyle();
    void onKeywordEdited(const QString& text);
    void applyFilters(bool immediate);
    void startQuery();
    void onFiltersChanged(const QSet<QString>& categories, const QSet<QString>& tags);
    void resetFilters();
    void onScroll();
    // Asks for the next page when the view shows the end of the list; true when it did.
    bool loadMoreIfNearEnd(bool towardsEnd);
    void loadMore();
    // Checks, once the layout has settled, whether the cards still end inside the view
    // (a window of any size, after new cards, a resize or a new query) and asks for the
    // next page while they do: nothing would scroll to ask for it.
    void scheduleFillCheck();
    bool gridFillsView() const;
    void prefetchVisibleRange();
    QCoro::Task<void> refreshCommunity();
    QCoro::Task<void> initialLoad();

    AppContext& context_;
    std::function<void(const Character&)> onOpenCharacter_;
    QString keyword_;
    CommunitySort sort_ = CommunitySort::latest;
    QSet<QString> selectedCategories_;
    QSet<QString> selectedTags_;
    int filterResetGeneration_ = 0;
    QSet<QString> prefetchedCoverUrls_;
    std::vector<ImageRequest> prefetches_; // kept until the next query change
    bool initialLoadRequested_ = false;
    bool settingKeyword_ = false;
    bool restyling_ = false;
    // The last page load failed: only a scroll towards the end asks for it again.
    bool pageFailed_ = false;
    bool fillCheckPending_ = false;
    int lastScrollValue_ = 0;

    QTimer* debounce_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* summary_ = nullptr;
    SearchField* search_ = nullptr;
    QPushButton* reset_ = nullptr;
    CommunityFilterPanel* panel_ = nullptr;
    QWidget* initialSpinner_ = nullptr;
    CharacterGrid* grid_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QWidget* pageSpinner_ = nullptr;
    QLabel* end_ = nullptr;
    PullToRefresh* pull_ = nullptr;
    TaskScope scope_; // the last member: it ends first
};

} // namespace korvel
