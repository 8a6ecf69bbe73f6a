#pragma once

// What the community page and its filter panel derive from the service's filter
// entries, the characters and the profile's visibility rule: the sort orders, the
// lists read from a raw entry, which entries and categories show, and the tags offered.

#include "models/character.h"
#include "models/profile_summary.h"
#include "models/register_flow.h"
#include "utils/json.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

enum class CommunitySort { latest, hottest, mostLiked, mostCommented };

// The key sent to the service ("latest", "hottest", "likes", "comments") and the chip label.
QString communitySortKey(CommunitySort sort);
QString communitySortLabel(CommunitySort sort);
const QList<CommunitySort>& communitySorts();

// A list value as texts: each element as text, trimmed, blanks and repeats dropped
// (first kept, order kept); anything but a list gives an empty list.
QStringList stringListFromEntry(const Json& value);
// The list under `key` of an entry (an empty list when missing or not a list).
QStringList stringListOfEntry(const Json& entry, const char* key);

// The entry's "categories", limited to the allowed ones when restricted.
QStringList communityFilterEntryCategories(const Json& entry, const QSet<QString>& allowed, bool restrictToAllowed);
// The entry applies to the community and offers at least one category.
bool isCommunityFilterEntryVisible(const Json& entry, const QSet<QString>& allowed, bool restrictToAllowed);
// The character's categories, trimmed, without blanks, limited to the allowed ones when
// restricted, without repeats.
QStringList effectiveCommunityCategories(const Character& character, const QSet<QString>& allowed,
                                         bool restrictToAllowed);

// The visibility rule of the profile: whether categories are limited, and to which.
struct CommunityVisibility {
    bool restrictToAllowed = false;
    QSet<QString> allowedCategories;
    // The section's options in order (used for the chips when restricted).
    QStringList sectionOptions;
};
CommunityVisibility communityVisibility(const RegisterFlowConfig& config, const std::optional<ProfileSummary>& profile);

// Everything the page shows that follows from the state and its own filters.
struct CommunityView {
    CommunityVisibility visibility;
    QList<Character> visibleCharacters;
    QList<Json> visibleEntries;
    QStringList categoryChips; // "全部" first
};
CommunityView deriveCommunityView(const QList<Character>& characters, const QList<Json>& entries,
                                  const RegisterFlowConfig& config, const std::optional<ProfileSummary>& profile);

// The tags the panel offers for a category selection, in order of first appearance,
// without repeats: from the entries when there are any, else from the characters.
QStringList communityAvailableTags(const QList<Json>& entries, const QList<Character>& characters,
                                   const QSet<QString>& selectedCategories, const QSet<QString>& allowed,
                                   bool restrictToAllowed);

} // namespace korvel
