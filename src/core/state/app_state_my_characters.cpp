// Saving and deleting the user's own characters, keeping every character list, the
// recent chats, the "characters" profile centre and the community in step.

#include "state/app_state.h"

#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "repositories/app_repository_content.h"

namespace korvel {

namespace {

// Saves or deletes one of the user's characters through the repository, then brings the lists in
// memory into line. Nothing local changes until the repository call has succeeded and the account
// is still the same. Both operations rebuild the entries of the "characters" profile centre and
// end by starting a detached refresh: of the whole community list if the character concerns it,
// otherwise of the filter definitions alone.
const QString kCharactersCenterKey = QStringLiteral("characters");
constexpr qsizetype kCharactersCenterItems = 6;

// The pointer leads into the list itself and holds only as long as that list is unchanged; null
// means the id is not there.
const Character* findById(const QList<Character>& list, qint64 id)
{
    for (const Character& character : list) {
        if (character.id == id)
            return &character;
    }
    return nullptr;
}

bool holdsId(const QList<Character>& list, qint64 id)
{
    return findById(list, id) != nullptr;
}

// Builds a new list in the same order. An id that is not present gives an equal copy.
QList<Character> withoutId(const QList<Character>& list, qint64 id)
{
    QList<Character> kept;
    for (const Character& character : list) {
        if (character.id != id)
            kept.append(character);
    }
    return kept;
}

} // namespace

QCoro::Task<Character> AppState::saveMyCharacter(MyCharacterInput input, std::optional<qint64> characterId)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    // The character as it was before the save, needed later to see whether it used to show on the
    // community. It stays empty for a new character or one found in none of the lists.
    std::optional<Character> previous;
    if (characterId) {
        for (const QList<Character>* list : {&characters, &myCharacters, &communityCharacters}) {
            if (const Character* found = findById(*list, *characterId)) {
                // Copied, because the lists may change during the wait below and leave the pointer
                // dangling.
                previous = *found;
                break;
            }
        }
    }

    auto saving = repository_->content().saveMyCharacter(std::move(input), characterId);
    const Character saved = co_await saving;
    // Saved for an account that is no longer shown: its lists are not this state's.
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return saved;

    characters = upsertCharacterInList(characters, saved);
    myCharacters = upsertCharacterInList(myCharacters, saved);
    replaceCharacterEverywhere(saved);

    // Looks at the old state as well as the new one: a character just hidden no longer shows on
    // the community, yet the list there must still be refreshed to lose it.
    const bool communityTouched = saved.showsOnCommunity() || (previous && previous->showsOnCommunity())
                                  || holdsId(communityCharacters, saved.id);

    QList<ProfileCenter> centers = profileCenters;
    for (ProfileCenter& center : centers) {
        if (center.key != kCharactersCenterKey)
            continue;
        // The saved character goes first and an older entry of the same name is dropped. With six
        // other entries already there, the first five follow it and the sixth falls off.
        QList<ProfileCenterEntry> items{ProfileCenterEntry{saved.name, saved.category}};
        for (const ProfileCenterEntry& item : center.items) {
            if (items.size() >= kCharactersCenterItems)
                break;
            if (item.label != saved.name)
                items.append(item);
        }
        center.items = items;
    }
    profileCenters = centers;

    // Passing true fetches the filter definitions along with the list, so both branches renew
    // them.
    if (communityTouched)
        spawnDetached(refreshCommunityCharacters(true), "refreshing the community after a save");
    else
        spawnDetached(refreshCommunityFilterEntries(), "refreshing the community filters");
    notify();
    co_return saved;
}

QCoro::Task<void> AppState::deleteMyCharacter(qint64 characterId)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto deleting = repository_->content().deleteMyCharacter(characterId);
    // A failed delete throws from here, with the lists still complete.
    co_await deleting;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;

    characters = withoutId(characters, characterId);
    // Only decides which refresh to start; the community list itself is replaced by that refresh,
    // not edited here.
    const bool inCommunity = holdsId(communityCharacters, characterId);
    myCharacters = withoutId(myCharacters, characterId);

    if (homeSnapshot) {
        // In memory only: the device's cached snapshot is left as it is.
        HomeSnapshot snapshot = *homeSnapshot;
        QList<RecentChat> kept;
        for (const RecentChat& chat : snapshot.recentChats) {
            if (chat.character.id != characterId)
                kept.append(chat);
        }
        snapshot.recentChats = kept;
        homeSnapshot = snapshot;
    }

    // Centre entries are matched by label, not by id, so the names are gathered after the removal
    // above. An entry stays if another of the user's characters has the same name.
    QSet<QString> remainingNames;
    for (const Character& character : myCharacters)
        remainingNames.insert(character.name);
    QList<ProfileCenter> centers = profileCenters;
    for (ProfileCenter& center : centers) {
        if (center.key != kCharactersCenterKey)
            continue;
        QList<ProfileCenterEntry> items;
        for (const ProfileCenterEntry& item : center.items) {
            if (items.size() >= kCharactersCenterItems)
                break;
            if (remainingNames.contains(item.label))
                items.append(item);
        }
        center.items = items;
    }
    profileCenters = centers;

    // Started only after the local lists are updated, and not awaited, so the deletion shows
    // without waiting for the service.
    if (inCommunity)
        spawnDetached(refreshCommunityCharacters(true), "refreshing the community after a delete");
    else
        spawnDetached(refreshCommunityFilterEntries(), "refreshing the community filters");
    notify();
}

} // namespace korvel
