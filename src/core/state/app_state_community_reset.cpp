// Community state of the store.

#include "state/app_state.h"

namespace korvel {

void AppState::resetCommunityState()
{
    communityCharacters = {};
    communityFilterEntries = {};
    communityPage = 1;
    communityHasMore = true;
    communityRefreshFailed = false;
    communityLoading = false;
    communityFiltersLoaded = false;
    communityPostsLoaded = false;
    communityQuery = QString();
    communitySort = QStringLiteral("latest");
    communityCategories = {};
    communityTags = {};
    // The counters move on instead of returning to 0: a refresh or page load begun before
    // the reset can then never meet its own number again and applies nothing.
    communityRefreshToken = ++communityListGeneration;
}

} // namespace korvel
