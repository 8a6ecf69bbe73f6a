// Notifications of the store: what changed since the previous one, announced as message
// events, conversation changes and area signals before changed().
//
// The store compares its fields with what it last announced instead of having each
// operation name its changes: every operation that notifies announces exactly what it
// changed, including fields it changed earlier without notifying. Published lists and
// records are implicitly shared, so an unchanged field compares at the cost of a pointer.

#include "state/app_state.h"

#include <QTimer>

#include <algorithm>
#include <tuple>
#include <type_traits>

namespace korvel {

namespace {

// The fields of each area. A new field of AppState joins its area's list here.
auto sessionFields(const AppState& s)
{
    // The tuple holds references, not copies: building it is cheap, and it shows the fields as
    // they are at the moment of comparison. It must not outlive the store.
    return std::tie(s.currentUser, s.profileSummary, s.profileRevision, s.avatarPresets, s.registerFlowConfig,
                    s.systemMetaConfig, s.notifications, s.bootstrapGeneration, s.isBootstrapping,
                    s.isRefreshingAfterResume, s.conversationsSynced, s.isPrivacyLocked, s.backgroundedAt,
                    s.pendingAppUpdate, s.isCheckingAppVersion, s.currentTab);
}

auto homeFields(const AppState& s)
{
    return std::tie(s.homeSnapshot, s.characters, s.myCharacters, s.myCharactersError, s.isLoadingMyCharacters,
                    s.aiModels, s.promptPresets, s.selectedHomeCategories);
}

// Beside the conversation records, which are compared one by one.
auto conversationFields(const AppState& s)
{
    // The pinned ids live here and not in the home area, so reordering recent chats can announce
    // both areas when the set of pinned ids changes as well.
    return std::tie(s.activeConversationId, s.conversationSettings, s.conversationSettingsRevisions,
                    s.pinnedConversationIds, s.syncTimestamps);
}

auto communityFields(const AppState& s)
{
    // resetCommunityState sets many of these at once, yet they yield a single area announcement,
    // and none if they already held those values.
    return std::tie(s.communityCharacters, s.communityFilterEntries, s.communityPage, s.communityHasMore,
                    s.communityRefreshFailed,
                    s.communityLoading, s.communityFiltersLoaded, s.communityPostsLoaded, s.communityQuery,
                    s.communitySort, s.communityCategories, s.communityTags, s.communityListGeneration,
                    s.communityRefreshToken);
}

auto settingsFields(const AppState& s)
{
    return std::tie(s.userSettings, s.userSettingsRevision, s.backgroundSettings, s.displaySettings,
                    s.privacySettings, s.preferredFontKey, s.fontDownloadKey, s.fontDownloadProgress,
                    s.apiConnectionSettings, s.activeApiBaseUrl, s.apiRouteStatuses);
}

auto profileCentreFields(const AppState& s)
{
    // The loading flags count as fields, so a load that brings the same data still announces this
    // area twice: once when the flag goes up and once when it comes down.
    return std::tie(s.profileCenters, s.profileInsights, s.isLoadingProfileInsights, s.activityCenter,
                    s.isLoadingActivityCenter, s.isGeneratingPromotionCopy, s.paymentChannels, s.lastPaymentOrder);
}

auto supportFields(const AppState& s)
{
    return std::tie(s.supportWorkspace, s.supportConversation, s.supportConversations, s.supportAccount,
                    s.activeSupportConversationId, s.supportTickets, s.isLoadingSupportConversation,
                    s.isLoadingSupportTickets, s.supportPollTimer);
}

// A tuple of the values a tuple of references refers to.
template <typename Refs>
struct ValuesOf;
// Fields reached through a const AppState are const references, so T is deduced with its const.
// Removing it gives storage that can be assigned: a const int& in the list becomes a plain int
// here. With const members, the assignment in areaMoved would not compile.
template <typename... T>
struct ValuesOf<std::tuple<T&...>> {
    using type = std::tuple<std::remove_const_t<T>...>;
};
// The stored type is derived from the field list itself, so a field added to a list is stored and
// compared without a second declaration. The function is only named inside decltype and is not
// called for this.
template <auto Fields>
using AreaValues = typename ValuesOf<decltype(Fields(std::declval<const AppState&>()))>::type;

// True (and `last` updated) when the area's fields differ from what was announced.
template <typename Values, typename Refs>
bool areaMoved(Values& last, const Refs& now)
{
    // Compares stored values with referenced fields pair by pair, stopping at the first
    // difference.
    if (now == last)
        return false;
    // Renewing the copy in the same step keeps a change from being announced again by the next
    // notify.
    last = now;
    return true;
}

// The values index the moved array in queueAnnouncements, so both must keep the same order:
// kCommunity is 3 and moved[3] is the community comparison. That loop runs from kSession to
// kSupport, so these two must stay first and last.
enum Area { kSession, kHome, kConversations, kCommunity, kSettings, kProfileCentre, kSupport };

} // namespace

// The state as last announced, one tuple for each area. The chats are kept as a whole hash beside
// them because they are compared record by record to find which messages moved.
struct AppState::Published {
    AreaValues<sessionFields> session;
    AreaValues<homeFields> home;
    AreaValues<conversationFields> conversations;
    AreaValues<communityFields> community;
    AreaValues<settingsFields> settings;
    AreaValues<profileCentreFields> profileCentre;
    AreaValues<supportFields> support;
    QHash<qint64, ConversationChat> chats;
};

// Copies the current fields as a baseline. Compared with it, the store has nothing to announce
// until a field changes. Shared containers are not duplicated by the copy; they separate on the
// first write.
std::shared_ptr<AppState::Published> AppState::publishedNow(const AppState& state)
{
    auto published = std::make_shared<Published>();
    published->session = sessionFields(state);
    published->home = homeFields(state);
    published->conversations = conversationFields(state);
    published->community = communityFields(state);
    published->settings = settingsFields(state);
    published->profileCentre = profileCentreFields(state);
    published->support = supportFields(state);
    published->chats = state.chats_;
    return published;
}

// Works out all differences first and emits afterwards, so the baseline is already renewed when a
// slot runs. A slot that changes the store and calls notify again therefore queues only its own
// newer changes. The second disposed_ check is needed because a slot may dispose of the store
// during delivery.
void AppState::notify()
{
    if (disposed_)
        return;
    queueAnnouncements();
    deliverAnnouncements();
    if (!disposed_)
        emit changed();
}

// Compares the store with the baseline, appends one announcement for each difference found and
// renews the baseline. Emits nothing itself. Message events come first, then conversation changes,
// then areas, so a listener to an area signal has already been told about the messages.
void AppState::queueAnnouncements()
{
    Published& last = *published_;
    bool conversationsMoved = false;
    // While both hashes share their data no record was touched, and the whole comparison can be
    // skipped. Sharing also ends when a record is fetched for writing but not changed; the loop
    // then finds no difference.
    if (!chats_.isSharedWith(last.chats)) {
        QList<qint64> ids = chats_.keys();
        // Conversations dropped since the last notification exist only in the baseline, so their
        // ids are added; otherwise their removal would go unannounced.
        for (auto it = last.chats.cbegin(); it != last.chats.cend(); ++it) {
            if (!chats_.contains(it.key()))
                ids.append(it.key());
        }
        // The hash has no fixed order; sorting makes the order of announcements depend on the ids
        // alone.
        std::sort(ids.begin(), ids.end());
        // Stands in for the missing side of a conversation that was added or dropped, so both
        // cases pass through the same comparison.
        const ConversationChat none;
        QList<qint64> changedRecords;
        for (const qint64 id : std::as_const(ids)) {
            const auto before = last.chats.constFind(id);
            const auto after = chats_.constFind(id);
            const ConversationChat& was = before == last.chats.cend() ? none : *before;
            const ConversationChat& is = after == chats_.cend() ? none : *after;
            queueMessageEvents(id, was.messages, is.messages);
            if (!was.sameStateAs(is))
                changedRecords.append(id);
        }
        // A second loop, so that the message events of every conversation come before the first
        // conversation change.
        for (const qint64 id : std::as_const(changedRecords)) {
            Announcement changed;
            changed.kind = Announcement::Kind::Conversation;
            changed.conversationId = id;
            announcements_.append(changed);
        }
        conversationsMoved = !changedRecords.isEmpty();
        last.chats = chats_;
    }
    // areaMoved stands on the left because it also renews the baseline. On the right, a true
    // conversationsMoved would skip it, and the same field change would be announced again by the
    // next notify.
    conversationsMoved = areaMoved(last.conversations, conversationFields(*this)) || conversationsMoved;

    // Every comparison runs here, whatever the others give, so each area's baseline is renewed.
    // The order must match the Area enum.
    const bool moved[] = {
        areaMoved(last.session, sessionFields(*this)),
        areaMoved(last.home, homeFields(*this)),
        conversationsMoved,
        areaMoved(last.community, communityFields(*this)),
        areaMoved(last.settings, settingsFields(*this)),
        areaMoved(last.profileCentre, profileCentreFields(*this)),
        areaMoved(last.support, supportFields(*this)),
    };
    for (int area = kSession; area <= kSupport; ++area) {
        if (moved[area]) {
            Announcement changed;
            changed.kind = Announcement::Kind::Area;
            changed.area = area;
            announcements_.append(changed);
        }
    }
}

// Describes the step from the old list to the new one as events that, applied in order, turn the
// first into the second. No list and an empty list are different states: a change from one to the
// other is a Reset, not an append or a removal.
void AppState::queueMessageEvents(qint64 conversationId, const std::optional<QList<ChatMessage>>& before,
                                  const std::optional<QList<ChatMessage>>& after)
{
    using Kind = Announcement::Kind;
    const auto queue = [&](Kind kind, qsizetype first = 0, qsizetype count = 0, QString messageId = {}) {
        announcements_.append({.kind = kind,
                               .conversationId = conversationId,
                               .first = first,
                               .count = count,
                               .messageId = std::move(messageId),
                               .area = 0});
    };
    if (!before && !after)
        return;
    if (!before || !after) {
        queue(Kind::Reset);
        return;
    }
    const QList<ChatMessage>& old = *before;
    const QList<ChatMessage>& now = *after;
    if (old == now)
        return;

    // The changed stretch between the longest equal head and the longest equal tail.
    const qsizetype shorter = std::min(old.size(), now.size());
    qsizetype head = 0;
    while (head < shorter && old.at(head) == now.at(head))
        ++head;
    // The tail may not reach into the head. For old [a, a] and now [a, a, a] the head is 2 and the
    // limit leaves a tail of 0, so added is 1. Without the limit the tail would also be 2 and
    // added would be -1.
    qsizetype tail = 0;
    while (tail < shorter - head && old.at(old.size() - 1 - tail) == now.at(now.size() - 1 - tail))
        ++tail;
    const qsizetype gone = old.size() - head - tail;
    const qsizetype added = now.size() - head - tail;

    // Pure insertion. The lists differ, so added is at least 1 here. An old list that was empty
    // has head 0 and tail 0 and is reported as appended from index 0.
    if (gone == 0) {
        if (tail == 0)
            queue(Kind::Appended, head, added);
        else if (head == 0)
            queue(Kind::Prepended, 0, added);
        else
            queue(Kind::Reset); // an insertion inside the list
        return;
    }
    // The middle grew while a tail follows it, and no event describes that. Old [a, b, c] and now
    // [a, x, y, c] give head 1, tail 1, gone 1 and added 2, so the list is reset.
    if (added > gone && tail > 0) {
        queue(Kind::Reset);
        return;
    }
    // Changed messages are paired by position and the surplus follows as one event. Old [a, b, c]
    // and now [a, x] give head 1, gone 2 and added 1: Replaced at 1 with the id of x, then Removed
    // from 2 with count 1.
    const qsizetype replaced = std::min(gone, added);
    for (qsizetype i = 0; i < replaced; ++i)
        queue(Kind::Replaced, head + i, 1, now.at(head + i).id);
    if (gone > added)
        queue(Kind::Removed, head + replaced, gone - added);
    else if (added > gone)
        queue(Kind::Appended, head + replaced, added - gone);
}

// Empties the queue in order. A slot may call notify and so enter this loop again; the inner call
// delivers what is left, including the newer entries, and the outer loop then finds the queue
// empty.
void AppState::deliverAnnouncements()
{
    using Kind = Announcement::Kind;
    while (!announcements_.isEmpty() && !disposed_) {
        // Taken out by value before the signal, since a slot that notifies changes the queue and a
        // reference into it could dangle.
        const Announcement next = announcements_.takeFirst();
        switch (next.kind) {
        case Kind::Reset:
            emit messagesReset(next.conversationId);
            break;
        case Kind::Appended:
            emit messagesAppended(next.conversationId, next.first, next.count);
            break;
        case Kind::Replaced:
            emit messageReplaced(next.conversationId, next.first, next.messageId);
            break;
        case Kind::Removed:
            emit messagesRemoved(next.conversationId, next.first, next.count);
            break;
        case Kind::Prepended:
            emit olderMessagesPrepended(next.conversationId, next.count);
            break;
        case Kind::Conversation:
            emit conversationChanged(next.conversationId);
            break;
        case Kind::Area:
            switch (next.area) {
            case kSession:
                emit sessionChanged();
                break;
            case kHome:
                emit homeChanged();
                break;
            case kConversations:
                emit conversationsChanged();
                break;
            case kCommunity:
                emit communityChanged();
                break;
            case kSettings:
                emit settingsChanged();
                break;
            case kProfileCentre:
                emit profileCentreChanged();
                break;
            case kSupport:
                emit supportChanged();
                break;
            }
            break;
        }
    }
    // What was still queued when the store was disposed of is not delivered later.
    if (disposed_)
        announcements_.clear();
}

// ---- conversation records ----

const ConversationChat* AppState::conversationChat(qint64 conversationId) const
{
    // The pointer leads into the hash and holds only until the hash is next changed, so it must
    // not be kept across a wait.
    const auto found = chats_.constFind(conversationId);
    return found == chats_.cend() ? nullptr : &*found;
}

QList<qint64> AppState::conversationChatIds() const
{
    QList<qint64> ids = chats_.keys();
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Gives a record for writing and creates it if missing. The lookup separates the hash from the
// baseline, so the announced copy keeps its old values for comparison. The reference holds only
// until the hash changes again.
ConversationChat& AppState::mutableConversationChat(qint64 conversationId)
{
    auto found = chats_.find(conversationId);
    if (found == chats_.end()) {
        ConversationChat fresh;
        // Each new record gets a number not used before, which lets conversationChatLives tell it
        // from an earlier record with the same id.
        fresh.life = ++nextChatLife_;
        found = chats_.insert(conversationId, fresh);
    }
    return *found;
}

void AppState::dropConversationChat(qint64 conversationId)
{
    chats_.remove(conversationId);
}

// Replaces the record with one that has an empty message list, not a missing one, and a new life,
// so work begun on the old record can tell that it is gone.
void AppState::resetConversationChat(qint64 conversationId)
{
    ConversationChat cleared;
    cleared.messages = QList<ChatMessage>();
    cleared.life = ++nextChatLife_;
    chats_.insert(conversationId, cleared);
}

// For work that noted a record's life before waiting. If the life was 4 and a reset has made it 5,
// or the record was dropped, the answer is false and the result should not be applied.
bool AppState::conversationChatLives(qint64 conversationId, quint64 life) const
{
    const ConversationChat* chat = conversationChat(conversationId);
    return chat && chat->life == life;
}

} // namespace korvel
