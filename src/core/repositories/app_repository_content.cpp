/*
 * Fetches the home snapshot, the browsing lists and the characters from the service, and keeps the
 * home snapshot, recent chats and conversation catalog in the local store. Requests made directly
 * here first call configureCurrentUser, then read the records out of the answer's "data". The home
 * and browsing fetches turn an exception into a result marked as a fallback, while the calls for
 * single characters and the user's own characters let it reach the caller. Catalog methods work on
 * the local store, and a rename is then passed on through the chat repository. After an await, the
 * repository is used again only once its alive token shows that it still exists.
 */
#include "repositories/app_repository_content.h"

#include "repositories/app_repository_chat.h"

#include "models/json_reader.h"
#include "utils/form_encoding.h"
#include "utils/text_utils.h"

#include <exception>

namespace korvel {

namespace {

using namespace Qt::StringLiterals;

// True when the answer's "data" is absent or null, which some lists use for "none".
bool hasNoData(const Json& answer)
{
    // An answer that is not an object does not count as "none": it goes on to the reader instead
    // of quietly becoming an empty list.
    if (!answer.is_object())
        return false;
    const auto data = answer.find("data");
    // The end check has to come first, since a missing "data" leaves no element to test for null.
    return data == answer.end() || data->is_null();
}

// "data" as a list of records, or absent or null for none.
template <typename T>
QList<T> optionalDataRecords(const Json& answer)
{
    // {"data": null} and {} both give an empty list here, so the caller reports an answered, empty
    // result and not a fallback.
    return hasNoData(answer) ? QList<T>{} : readDataRecords<T>(answer);
}

// The head must bring its own closing slash: "/characters/" with id 42 gives "/characters/42".
QString idPath(const QString& head, qint64 id, const QString& tail = {})
{
    return head + QString::number(id) + tail;
}

} // namespace

// Builds the body that saveMyCharacter posts, for a new character and an update alike. Every key
// is written each time, whatever the field holds.
Json MyCharacterInput::toJson() const
{
    Json body = Json::object();
    body["creation_mode"] = creationMode;
    body["name"] = name;
    body["subtitle"] = subtitle;
    body["description"] = description;
    body["opening_text"] = openingText;
    // An unset age is sent as an explicit null; the key is not left out.
    body["age"] = age ? Json(*age) : Json(nullptr);
    body["category"] = category;
    body["categories"] = categories;
    body["tags"] = tags;
    body["display_areas"] = displayAreas;
    body["community_blur_enabled"] = communityBlurEnabled;
    body["cover_gradient"] = coverGradient;
    body["cover_image_url"] = coverImageUrl;
    body["ai_temperature"] = aiTemperature;
    body["ai_max_tokens"] = aiMaxTokens;
    body["ai_top_p"] = aiTopP;
    // Fixed to true and not taken from a field of the input, unlike the settings around it.
    body["ai_stream_enabled"] = true;
    body["ai_humanized_reply_enabled"] = aiHumanizedReplyEnabled;
    body["real_time_enabled"] = realTimeEnabled;
    body["ai_max_input_messages"] = aiMaxInputMessages;
    body["ai_presence_penalty"] = aiPresencePenalty;
    body["ai_frequency_penalty"] = aiFrequencyPenalty;
    body["prompt_messages"] = listToJson(promptMessages);
    body["likes"] = likes;
    body["usage_count"] = usageCount;
    return body;
}

// ---- home snapshot ----

QCoro::Task<FetchResult<HomeSnapshot>> AppRepositoryContent::fetchHomeSnapshot()
{
    LocalStorageService* store = repository_.localStorage();
    // The snapshot belongs to the account that was signed in when the fetch began.
    const AccountScope account = repository_.accountScope();
    // A request aborted while the services are taken down resumes here: touch nothing then.
    const std::weak_ptr<int> alive = repository_.aliveToken();
    // The try covers the request, the reading of the answer and the save, so an exception from any
    // of them leads to the cached snapshot below.
    try {
        repository_.configureCurrentUser();
        auto request = repository_.apiClient()->getJson(u"/home"_s);
        const Json answer = co_await request;
        if (alive.expired())
            co_return FetchResult<HomeSnapshot>::fallback(HomeSnapshot{});
        HomeSnapshot snapshot = HomeSnapshot::fromJson(readDataObject(answer));
        // When the account changed during the request, the snapshot is still returned as answered
        // but not stored, so it cannot replace what the store holds for the account now signed in.
        if (account.stillCurrent()) {
            auto saving = store->saveHomeSnapshot(snapshot);
            co_await saving;
        }
        co_return FetchResult<HomeSnapshot>::answered(std::move(snapshot));
    } catch (const std::exception&) {
    }
    // The exception may come from a request cut short by the teardown, so the token is checked
    // again before the store pointer is used.
    if (alive.expired())
        co_return FetchResult<HomeSnapshot>::fallback(HomeSnapshot{});
    std::optional<HomeSnapshot> cached;
    // After a change of account the cache is not read either, and the fallback is then an empty
    // snapshot.
    if (account.stillCurrent())
        cached = store->readHomeSnapshot();
    co_return FetchResult<HomeSnapshot>::fallback(cached.value_or(HomeSnapshot{}));
}

std::optional<HomeSnapshot> AppRepositoryContent::fetchCachedHomeSnapshot() const
{
    return repository_.localStorage()->readHomeSnapshot();
}

// The snapshot is taken by value so that the coroutine owns it while the save is awaited, even if
// the caller's object is gone by then.
QCoro::Task<void> AppRepositoryContent::saveCachedHomeSnapshot(HomeSnapshot snapshot)
{
    auto saving = repository_.localStorage()->saveHomeSnapshot(std::move(snapshot));
    co_await saving;
}

QCoro::Task<void> AppRepositoryContent::upsertCachedRecentChat(Character character, ChatMessage lastMessage,
                                                               qint64 conversationId, std::optional<bool> pinned,
                                                               QString title)
{
    auto saving = repository_.localStorage()->upsertRecentChat(conversationId, std::move(character),
                                                               std::move(title), std::move(lastMessage), pinned);
    co_await saving;
}

// ---- browsing lists ----

QCoro::Task<FetchResult<QList<Character>>> AppRepositoryContent::fetchCharacters()
{
    try {
        repository_.configureCurrentUser();
        const QString path = u"/characters?"_s + buildFormQuery({
                                 {u"page"_s, QString::number(homeCharacterPage)},
                                 {u"limit"_s, QString::number(homeCharacterLimit)},
                                 {u"sort"_s, u"latest"_s},
                             });
        auto request = repository_.apiClient()->getJson(path);
        const Json answer = co_await request;
        // Here "data" goes straight to the reader, without the allowance for an absent or null
        // list made for community characters; if the reader throws, the result is the empty
        // fallback.
        co_return FetchResult<QList<Character>>::answered(readDataRecords<Character>(answer));
    } catch (const std::exception&) {
    }
    co_return FetchResult<QList<Character>>::fallback({});
}

QCoro::Task<FetchResult<QList<Json>>> AppRepositoryContent::fetchCommunityFilters()
{
    try {
        repository_.configureCurrentUser();
        auto request = repository_.apiClient()->getJson(u"/community/filters"_s);
        const Json answer = co_await request;
        // Each filter is any object, copied as it is; the community screen reads its members.
        QList<Json> filters;
        // Without "data" the list stays empty but is still marked as answered, which lets callers
        // tell "no filters" from a failed request.
        if (!hasNoData(answer)) {
            for (const Json& item : readDataList(answer))
                filters.append(item);
        }
        co_return FetchResult<QList<Json>>::answered(std::move(filters));
    } catch (const std::exception&) {
    }
    co_return FetchResult<QList<Json>>::fallback({});
}

QCoro::Task<FetchResult<QList<Character>>> AppRepositoryContent::fetchCommunityCharacters(
    QStringList categories, int page, QString query, QString sort, QStringList tags)
{
    try {
        repository_.configureCurrentUser();
        QList<QPair<QString, QString>> items{
            {u"page"_s, QString::number(page)},
            {u"limit"_s, QString::number(communityCharacterPageSize)},
            {u"sort"_s, sort},
        };
        // A query of nothing but whitespace trims to empty and is left out, just as empty
        // categories and tags are.
        const QString trimmedQuery = trimText(query);
        if (!trimmedQuery.isEmpty())
            items.append({u"query"_s, trimmedQuery});
        // The list travels as one parameter: the categories "a" and "b" become the single value
        // "a,b" before encoding.
        if (!categories.isEmpty())
            items.append({u"categories"_s, categories.join(u',')});
        if (!tags.isEmpty())
            items.append({u"tags"_s, tags.join(u',')});
        auto request = repository_.apiClient()->getJson(u"/community/characters?"_s + buildFormQuery(items));
        const Json answer = co_await request;
        co_return FetchResult<QList<Character>>::answered(optionalDataRecords<Character>(answer));
    } catch (const std::exception&) {
    }
    co_return FetchResult<QList<Character>>::fallback({});
}

QCoro::Task<FetchResult<QList<CommunityPost>>> AppRepositoryContent::fetchCommunityPosts()
{
    try {
        repository_.configureCurrentUser();
        auto request = repository_.apiClient()->getJson(u"/community/posts"_s);
        const Json answer = co_await request;
        co_return FetchResult<QList<CommunityPost>>::answered(readDataRecords<CommunityPost>(answer));
    } catch (const std::exception&) {
    }
    co_return FetchResult<QList<CommunityPost>>::fallback({});
}

// ---- characters ----

QCoro::Task<Character> AppRepositoryContent::fetchCharacter(qint64 characterId)
{
    repository_.configureCurrentUser();
    auto request = repository_.apiClient()->getJson(idPath(u"/characters/"_s, characterId));
    const Json answer = co_await request;
    co_return Character::fromJson(readDataObject(answer));
}

QCoro::Task<QList<Character>> AppRepositoryContent::fetchMyCharacters()
{
    repository_.configureCurrentUser();
    auto request = repository_.apiClient()->getJson(u"/profile/characters"_s);
    const Json answer = co_await request;
    co_return readDataRecords<Character>(answer);
}

QCoro::Task<Character> AppRepositoryContent::saveMyCharacter(MyCharacterInput input,
                                                             std::optional<qint64> characterId)
{
    repository_.configureCurrentUser();
    // Both cases are a POST and differ only in the path: id 7 goes to "/profile/characters/7", no
    // id to "/profile/characters".
    const QString path = characterId ? idPath(u"/profile/characters/"_s, *characterId) : u"/profile/characters"_s;
    auto request = repository_.apiClient()->postJson(path, input.toJson());
    const Json answer = co_await request;
    co_return Character::fromJson(readDataObject(answer));
}

QCoro::Task<void> AppRepositoryContent::deleteMyCharacter(qint64 characterId)
{
    repository_.configureCurrentUser();
    auto request = repository_.apiClient()->deleteJson(idPath(u"/profile/characters/"_s, characterId));
    // The answer's content is not read; the await is there so that completion and failure reach
    // the caller.
    co_await request;
}

// ---- conversation catalog ----

ChatConversation AppRepositoryContent::defaultChatConversation(const Character& character)
{
    // The default conversation carries the character's own id, and the methods below recognise it
    // by that: character 7 has default conversation 7, titled with the character's name.
    return ChatConversation{.id = character.id, .character = character, .title = character.name};
}

// Never returns an empty list. The default conversation given for an empty catalog is built on the
// spot and not stored.
QList<ChatConversation> AppRepositoryContent::fetchChatConversationsForCharacter(const Character& character) const
{
    QList<ChatConversation> stored = repository_.localStorage()->readChatConversationCatalog(character);
    if (!stored.isEmpty())
        return stored;
    return {defaultChatConversation(character)};
}

QCoro::Task<ChatConversation> AppRepositoryContent::ensureDefaultChatConversation(Character character)
{
    const QList<ChatConversation> conversations = fetchChatConversationsForCharacter(character);
    for (const ChatConversation& conversation : conversations) {
        // With an empty catalog the list holds just the built default, which matches here and is
        // returned without a save. The code below therefore runs only when other conversations are
        // stored but the default is not.
        if (conversation.id == character.id)
            co_return conversation;
    }
    const ChatConversation created = defaultChatConversation(character);
    // The default goes in front and the rest keep their order: for character 7 a stored catalog of
    // 12, 15 is saved as 7, 12, 15.
    QList<ChatConversation> catalog{created};
    catalog.append(conversations);
    auto saving = repository_.localStorage()->saveChatConversationCatalog(character.id, catalog);
    co_await saving;
    co_return created;
}

QCoro::Task<ChatConversation> AppRepositoryContent::renameChatConversation(ChatConversation conversation,
                                                                           QString title)
{
    // Only the id, the character and the trimmed title are carried over from the conversation
    // passed in.
    const ChatConversation renamed{
        .id = conversation.id, .character = conversation.character, .title = trimText(title)};

    // Only the renamed entry changes; the character's other conversations stay in order.
    LocalStorageService* store = repository_.localStorage();
    // Read directly from the store, so an empty catalog stays empty here and no default
    // conversation is added beside the renamed one.
    QList<ChatConversation> catalog = store->readChatConversationCatalog(renamed.character);
    bool replaced = false;
    // The loop runs to the end, so every entry with this id is replaced if the catalog holds it
    // more than once.
    for (ChatConversation& entry : catalog) {
        if (entry.id == renamed.id) {
            entry = renamed;
            replaced = true;
        }
    }
    // A conversation not yet in the catalog is added, the default one in front and others at the
    // end. For character 7 with 12 stored, renaming 7 saves 7, 12, while renaming 15 saves 12, 15.
    if (!replaced && renamed.id == renamed.character.id)
        catalog.prepend(renamed);
    else if (!replaced)
        catalog.append(renamed);
    // Taken before the await, because repository_ may no longer be valid once the coroutine
    // resumes.
    const std::weak_ptr<int> alive = repository_.aliveToken();
    auto saving = store->saveChatConversationCatalog(renamed.character.id, catalog);
    co_await saving;
    // The local save has ended by now, so the renamed conversation is returned from the
    // coroutine's own copy and the service is not contacted.
    if (alive.expired())
        co_return renamed;

    // The service learns the title too; its failure leaves the local rename in place.
    auto sending = repository_.chat().saveChatConversationMeta(renamed.id, std::nullopt, renamed.title);
    // The caller gets the renamed conversation only after this send has ended, although the new
    // title is already in the local catalog.
    co_await sending;
    co_return renamed;
}

} // namespace korvel
