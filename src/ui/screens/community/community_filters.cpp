/*
 * Turns the raw filter entries, the characters and the profile's rule into the lists the community
 * page shows. deriveCommunityView settles the visibility rule first, then filters characters and
 * entries by it and builds the category chips from what passed. communityAvailableTags applies the
 * same category tests again for a given selection. Results depend on the arguments alone, so a
 * caller has to derive again whenever one of its inputs changes.
 */
#include "screens/community/community_filters.h"

namespace korvel {

namespace {

// The set must belong to the list from its start: the list keeps the order, the set answers
// whether a text is already there. "b", "a", "b" leaves the list as "b", "a".
void appendDistinct(QStringList& out, QSet<QString>& seen, const QString& text)
{
    if (seen.contains(text))
        return;
    seen.insert(text);
    out.append(text);
}

// An empty selection gives false here although callers mean "no filter" by it, so they test for
// that before calling.
bool intersects(const QStringList& list, const QSet<QString>& set)
{
    for (const QString& item : list)
        if (set.contains(item))
            return true;
    return false;
}

} // namespace

QString communitySortKey(CommunitySort sort)
{
    switch (sort) {
    case CommunitySort::latest:
        return QStringLiteral("latest");
    case CommunitySort::hottest:
        return QStringLiteral("hottest");
    case CommunitySort::mostLiked:
        return QStringLiteral("likes");
    case CommunitySort::mostCommented:
        return QStringLiteral("comments");
    }
    // Reached only by a value outside the enumerators, such as one cast from a number; the query
    // then still gets a usable sort key.
    return QStringLiteral("latest");
}

QString communitySortLabel(CommunitySort sort)
{
    switch (sort) {
    case CommunitySort::latest:
        return QStringLiteral("最新");
    case CommunitySort::hottest:
        return QStringLiteral("最热");
    case CommunitySort::mostLiked:
        return QStringLiteral("点赞最多");
    case CommunitySort::mostCommented:
        return QStringLiteral("评论最多");
    }
    return {};
}

const QList<CommunitySort>& communitySorts()
{
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // after the call.
    static const QList<CommunitySort> sorts{CommunitySort::latest, CommunitySort::hottest, CommunitySort::mostLiked,
                                            CommunitySort::mostCommented};
    return sorts;
}

QStringList stringListFromEntry(const Json& value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    QSet<QString> seen;
    for (const Json& element : value) {
        // A string gives its bare text, without the quotes a JSON dump would add; any other
        // element is dumped. Trimming comes before the blank and repeat tests, so " a" and "a"
        // count as one.
        const QString text = (element.is_string() ? fromStd(element.get<std::string>()) : dumpJson(element)).trimmed();
        if (!text.isEmpty())
            appendDistinct(out, seen, text);
    }
    return out;
}

QStringList stringListOfEntry(const Json& entry, const char* key)
{
    if (!entry.is_object())
        return {};
    const auto it = entry.find(key);
    return it == entry.end() ? QStringList() : stringListFromEntry(*it);
}

QStringList communityFilterEntryCategories(const Json& entry, const QSet<QString>& allowed, bool restrictToAllowed)
{
    const QStringList categories = stringListOfEntry(entry, "categories");
    if (!restrictToAllowed)
        return categories;
    // The reader has already dropped repeats, so filtering needs no set of its own. An empty
    // allowed set leaves nothing here.
    QStringList out;
    for (const QString& category : categories)
        if (allowed.contains(category))
            out.append(category);
    return out;
}

bool isCommunityFilterEntryVisible(const Json& entry, const QSet<QString>& allowed, bool restrictToAllowed)
{
    // Both tests must hold. An entry for "community" with the single category "A" is hidden when
    // only "B" is allowed, but shows when nothing is restricted.
    return stringListOfEntry(entry, "display_areas").contains(QStringLiteral("community"))
           && !communityFilterEntryCategories(entry, allowed, restrictToAllowed).isEmpty();
}

QStringList effectiveCommunityCategories(const Character& character, const QSet<QString>& allowed,
                                         bool restrictToAllowed)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& raw : character.categories) {
        const QString category = raw.trimmed();
        // The allowed set is consulted only when restricted, so it may be empty otherwise.
        if (category.isEmpty() || (restrictToAllowed && !allowed.contains(category)))
            continue;
        appendDistinct(out, seen, category);
    }
    return out;
}

CommunityVisibility communityVisibility(const RegisterFlowConfig& config, const std::optional<ProfileSummary>& profile)
{
    CommunityVisibility visibility;
    const std::optional<RegisterPreferenceSection> section = config.sectionByKey(QStringLiteral("community_categories"));
    // A missing section, or one without options, means no limit at all. Once the limit is on it
    // stays on even if no option resolves for the profile; the allowed set is then empty and no
    // category passes.
    visibility.restrictToAllowed = section && !section->options.isEmpty();
    if (!visibility.restrictToAllowed)
        return visibility;
    visibility.sectionOptions = section->options;
    const QStringList resolved =
        config.resolvedOptions(profile ? profile->gender : QString(), profile ? profile->orientation : QString());
    for (const QString& option : resolved)
        if (!option.trimmed().isEmpty())
            visibility.allowedCategories.insert(option);
    return visibility;
}

CommunityView deriveCommunityView(const QList<Character>& characters, const QList<Json>& entries,
                                  const RegisterFlowConfig& config, const std::optional<ProfileSummary>& profile)
{
    CommunityView view;
    view.visibility = communityVisibility(config, profile);
    const QSet<QString>& allowed = view.visibility.allowedCategories;
    const bool restrict = view.visibility.restrictToAllowed;
    for (const Character& character : characters)
        if (!effectiveCommunityCategories(character, allowed, restrict).isEmpty())
            view.visibleCharacters.append(character);
    for (const Json& entry : entries)
        if (isCommunityFilterEntryVisible(entry, allowed, restrict))
            view.visibleEntries.append(entry);
    // Added before any category, so the list is never empty.
    view.categoryChips.append(QStringLiteral("全部"));
    QSet<QString> seen;
    // Restricted chips follow the section's order and don't depend on the loaded data: options A,
    // B, C with C and A allowed give "全部", A, C. Without a limit the visible entries supply the
    // chips, and the characters only when no entry is visible.
    if (restrict) {
        for (const QString& option : std::as_const(view.visibility.sectionOptions))
            if (allowed.contains(option))
                appendDistinct(view.categoryChips, seen, option);
    } else if (!view.visibleEntries.isEmpty()) {
        for (const Json& entry : std::as_const(view.visibleEntries))
            for (const QString& category : stringListOfEntry(entry, "categories"))
                appendDistinct(view.categoryChips, seen, category);
    } else {
        for (const Character& character : std::as_const(view.visibleCharacters))
            for (const QString& category : effectiveCommunityCategories(character, allowed, restrict))
                appendDistinct(view.categoryChips, seen, category);
    }
    return view;
}

QStringList communityAvailableTags(const QList<Json>& entries, const QList<Character>& characters,
                                   const QSet<QString>& selectedCategories, const QSet<QString>& allowed,
                                   bool restrictToAllowed)
{
    QStringList out;
    QSet<QString> seen;
    // The choice of source depends on whether entries exist, not on whether they match: entries
    // that all miss the selection give an empty list, with no fallback to the characters.
    if (!entries.isEmpty()) {
        for (const Json& entry : entries) {
            // One shared category is enough to pass: with "A" selected, an entry in "A" and "B"
            // contributes its tags, and one only in "B" does not.
            if (!selectedCategories.isEmpty()
                && !intersects(communityFilterEntryCategories(entry, allowed, restrictToAllowed), selectedCategories))
                continue;
            for (const QString& tag : stringListOfEntry(entry, "tags"))
                appendDistinct(out, seen, tag);
        }
        return out;
    }
    for (const Character& character : characters) {
        if (!selectedCategories.isEmpty()
            && !intersects(effectiveCommunityCategories(character, allowed, restrictToAllowed), selectedCategories))
            continue;
        for (const QString& tag : character.tags)
            appendDistinct(out, seen, tag);
    }
    return out;
}

} // namespace korvel
