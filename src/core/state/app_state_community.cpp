// The community list (refresh, paging, search and filters), its filter definitions and
// posts, and the home tab's category filter.
//
// A refresh takes a new list generation and with it the loading flag; a page load
// remembers the generation it started under. Whoever finds its number replaced after a
// wait applies nothing and leaves the loading flag to the newer run.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"
#include "utils/text_utils.h"

#include <algorithm>

namespace korvel {

namespace {

// A page with at least this many characters may have a successor.
constexpr int kFullCommunityPage = 10;

const QString kAllCategories = QStringLiteral("全部");

// Sets have no order of their own: the request lists their texts sorted, so the same
// filter always gives the same request.
QStringList sortedTexts(const QSet<QString>& texts)
{
    QStringList list(texts.cbegin(), texts.cend());
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

QCoro::Task<void> AppState::refreshCommunityCharacters(bool refreshFilters)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    const int generation = ++communityListGeneration;
    communityRefreshToken = generation;
    communityLoading = true;
    notify();

    const auto ownsList = [&] { return alive(self) && communityRefreshToken == generation; };
    try {
        if (refreshFilters || !communityFiltersLoaded) {
            auto fetching = repository_->content().fetchCommunityFilters();
            auto filters = co_await fetching;
            if (!alive(self))
                co_return;
            // Filter definitions do not depend on the query, so they are kept even when a
            // newer refresh took the list over; a stand-in answer keeps the old ones.
            if (isCurrentAccount(ticket) && !filters.fromFallback) {
                communityFilterEntries = filters.value;
                communityFiltersLoaded = true;
            }
            if (!ownsList())
                co_return;
        }

        auto fetching = repository_->content().fetchCommunityCharacters(
            sortedTexts(communityCategories), 1, communityQuery, communitySort, sortedTexts(communityTags));
        auto page = co_await fetching;
        if (!ownsList())
            co_return;
        if (isCurrentAccount(ticket)) {
            if (page.fromFallback) {
                // The request failed: the list shown stays, and paging stops until the next
                // refresh, so no later page of another query is appended to it.
                communityHasMore = false;
                communityRefreshFailed = true;
            } else {
                communityRefreshFailed = false;
                communityCharacters = page.value;
                communityPage = 1;
                communityHasMore = page.value.size() >= kFullCommunityPage;
            }
        }
    } catch (...) {
        if (ownsList()) {
            communityLoading = false;
            notify();
        }
        throw;
    }
    communityLoading = false;
    notify();
}

QCoro::Task<bool> AppState::loadMoreCommunityCharacters()
{
    if (communityLoading || !communityHasMore)
        co_return true;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    communityLoading = true;
    notify();
    const int generation = communityListGeneration;
    const int lastPage = communityPage;
    bool fetched = true;

    try {
        auto fetching = repository_->content().fetchCommunityCharacters(sortedTexts(communityCategories),
                                                                         lastPage + 1, communityQuery,
                                                                         communitySort, sortedTexts(communityTags));
        auto page = co_await fetching;
        if (!alive(self))
            co_return true;
        if (communityListGeneration == generation && isCurrentAccount(ticket)) {
            if (page.fromFallback) {
                // The page was not loaded: the page number and paging stay, so the next
                // call asks for the same page again; the caller reports the failure.
                fetched = false;
            } else {
                communityPage = lastPage + 1;
                communityHasMore = page.value.size() >= kFullCommunityPage;
                if (!page.value.isEmpty()) {
                    QSet<qint64> listed;
                    for (const Character& character : communityCharacters)
                        listed.insert(character.id);
                    QList<Character> grown = communityCharacters;
                    for (const Character& character : page.value) {
                        if (!listed.contains(character.id))
                            grown.append(character);
                    }
                    communityCharacters = grown;
                }
            }
        }
    } catch (const std::exception&) {
        // Errors other than a failed fetch are ignored: the flag below is cleared all the same.
    }
    if (!alive(self))
        co_return true;
    if (communityListGeneration == generation && communityRefreshToken == generation) {
        communityLoading = false;
        notify();
    }
    co_return fetched;
}

QCoro::Task<void> AppState::updateCommunityQuery(QSet<QString> categories, QString query, QString sort,
                                                 QSet<QString> tags)
{
    communityQuery = trimText(query);
    communitySort = sort;
    communityCategories = QSet<QString>(categories);
    communityTags = QSet<QString>(tags);
    auto refreshing = refreshCommunityCharacters(false);
    co_await refreshing;
}

void AppState::updateCategory(const QString& category)
{
    selectedHomeCategories.clear();
    if (category != kAllCategories)
        selectedHomeCategories.insert(category);
    notify();
}

QCoro::Task<void> AppState::ensureCommunityFiltersLoaded()
{
    if (communityFiltersLoaded)
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->content().fetchCommunityFilters();
    auto filters = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket) || filters.fromFallback)
        co_return;
    communityFilterEntries = filters.value;
    communityFiltersLoaded = true;
    notify();
}

QCoro::Task<void> AppState::refreshCommunityFilterEntries()
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->content().fetchCommunityFilters();
    auto filters = co_await fetching;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    if (!filters.fromFallback) {
        communityFilterEntries = filters.value;
        communityFiltersLoaded = true;
    }
    notify();
}

QCoro::Task<void> AppState::ensureCommunityPostsLoaded(bool force)
{
    if (communityPostsLoaded && !force)
        co_return;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto fetching = repository_->content().fetchCommunityPosts();
    auto posts = co_await fetching;
    // The posts themselves are not kept; only that they could be fetched.
    if (!alive(self) || !isCurrentAccount(ticket) || posts.fromFallback)
        co_return;
    communityPostsLoaded = true;
    notify();
}

QCoro::Task<void> AppState::ensureCommunityDataLoaded()
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    // Both run at once (tasks start eagerly); neither fails, their fetches fall back.
    auto filters = ensureCommunityFiltersLoaded();
    auto posts = ensureCommunityPostsLoaded(false);
    co_await filters;
    co_await posts;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    if (communityCharacters.isEmpty() && !communityLoading) {
        auto refreshing = refreshCommunityCharacters(false);
        co_await refreshing;
    }
}

} // namespace korvel
