// Community state of the store.

#include "state/app_state.h"

namespace korvel {

// Returns the community lists to their unloaded start: page 1 with more assumed to exist, so a
// first load can run. Does not notify; the caller does.
void AppState::resetCommunityState()
{
    communityCharacters = {};
    communityFilterEntries = {};
    communityPage = 1;
    communityHasMore = true;
    communityLoading = false;
    communityFiltersLoaded = false;
    communityPostsLoaded = false;
    communityQuery = QString();
    communitySort = QStringLiteral("latest");
    communityCategories = {};
    communityTags = {};
    communityListGeneration = 0;
    communityRefreshToken = 0;
}

} // namespace korvel
