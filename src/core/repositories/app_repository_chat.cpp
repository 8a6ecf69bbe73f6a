#include "repositories/app_repository_chat.h"

#include "utils/api_error.h"
#include "utils/form_encoding.h"
#include "utils/text_utils.h"

#include <QCoro/QCoroTimer>

#include <QSet>

#include <algorithm>
#include <exception>

namespace korvel {

namespace {

constexpr std::chrono::milliseconds memoryTimeout{45'000};
constexpr std::chrono::milliseconds memoryAnalysisTimeout{60'000};
constexpr std::chrono::milliseconds suggestionTimeout{45'000};
constexpr std::chrono::milliseconds suggestionPause{500};
constexpr int startupSyncCount = 80;
constexpr int olderMessagesCount = 10;
constexpr int memoriesPerPage = 10;
constexpr int maxCloudPage = 200;
// The longest cloud history read whole before a replace (100 full pages).
constexpr int maxCloudHistory = 20'000;

void ensureRepositoryOpen(const std::weak_ptr<int>& alive)
{
    if (alive.expired())
        throw ApiError(QStringLiteral("the repository was closed"));
}

QString chatPath(qint64 conversationId, const QString& tail)
{
    return QStringLiteral("/chats/") + QString::number(conversationId) + tail;
}

QString characterPath(qint64 characterId, const QString& tail)
{
    return QStringLiteral("/characters/") + QString::number(characterId) + tail;
}

// The conversation as the service's analysis calls take it: role and the text sent
// to the model (a quote written in front).
Json conversationMessages(const QList<ChatMessage>& messages)
{
    Json list = Json::array();
    for (const ChatMessage& message : messages)
        list.push_back(Json{{"role", message.role}, {"content", message.aiContent()}});
    return list;
}

QList<ChatMessage> latestMessages(const QList<ChatMessage>& messages, int count)
{
    if (count < messages.size())
        return messages.mid(messages.size() - std::max(count, 0));
    return messages;
}

// An error that means the account has no points left for the call.
bool isInsufficientPoints(const ApiError& error)
{
    if (error.statusCode() == 402)
        return true;
    return error.message().contains(QStringLiteral("402")) || error.message().contains(QStringLiteral("积分不足"));
}

bool isInsufficientPoints(const std::exception& error)
{
    if (const auto* apiError = dynamic_cast<const ApiError*>(&error))
        return isInsufficientPoints(*apiError);
    const QString text = QString::fromUtf8(error.what());
    return text.contains(QStringLiteral("402")) || text.contains(QStringLiteral("积分不足"));
}

} // namespace

AppRepositoryChat::AppRepositoryChat(AppRepository& repository)
    : repository_(repository),
      delay_([](std::chrono::milliseconds pause) { return QCoro::sleepFor(pause); })
{
}

AppRepositoryChat::~AppRepositoryChat() = default;

bool AppRepositoryChat::hasStoredToken() const
{
    return !trimText(repository_.localStorage()->authToken()).isEmpty();
}

// ---- the streamed reply ----

QCoro::Task<ChatStreamResponse> AppRepositoryChat::streamReply(Character character, QList<Json> extraMessages,
                                                               QList<ChatMessage> history, QString prompt,
                                                               ConversationSettings settings)
{
    ChatStreamService* streams = repository_.chatStreamService();
    if (!streams)
        throw ApiError(QStringLiteral("the repository has no reply service"));
    repository_.configureCurrentUser();
    auto requesting = streams->streamReply(std::move(character), std::move(extraMessages), std::move(history),
                                           std::move(prompt), std::move(settings));
    co_return co_await requesting;
}

// ---- message histories ----

QCoro::Task<QList<ChatMessage>> AppRepositoryChat::requestCloudMessagePage(qint64 conversationId, int count,
                                                                           std::optional<MicroDateTime> before)
{
    const std::weak_ptr<int> alive = alive_;
    repository_.configureCurrentUser();
    QList<QPair<QString, QString>> query{
        {QStringLiteral("limit"), QString::number(std::clamp(count, 1, maxCloudPage))}};
    if (before)
        query.append({QStringLiteral("before_created_at"), before->toIsoString()});
    QCoro::Task<Json> request =
        repository_.apiClient()->getJson(chatPath(conversationId, QStringLiteral("/messages?")) + buildFormQuery(query));
    const Json answer = co_await request;
    ensureRepositoryOpen(alive);
    co_return readDataRecords<ChatMessage>(answer);
}

QCoro::Task<QList<ChatMessage>> AppRepositoryChat::fetchCloudMessagePage(qint64 conversationId, int count,
                                                                         std::optional<MicroDateTime> before)
{
    const std::weak_ptr<int> alive = alive_;
    LocalStorageService* storage = repository_.localStorage();
    const AccountScope account(*storage);
    QCoro::Task<QList<ChatMessage>> request = requestCloudMessagePage(conversationId, count, before);
    QList<ChatMessage> page = co_await request;
    // A page fetched for one account never lands in another account's history.
    if (account.stillCurrent()) {
        QCoro::Task<QList<ChatMessage>> merging = storage->mergeMessages(conversationId, page);
        co_await merging;
        ensureRepositoryOpen(alive);
    }
    co_return page;
}

QCoro::Task<QList<ChatMessage>> AppRepositoryChat::syncCloudMessages(qint64 conversationId, int count)
{
    const std::weak_ptr<int> alive = alive_;
    try {
        QCoro::Task<QList<ChatMessage>> page = fetchCloudMessagePage(conversationId, count, std::nullopt);
        co_await page;
    } catch (const std::exception&) {
        // The local history answers whatever the service did.
    }
    ensureRepositoryOpen(alive);
    co_return latestMessages(repository_.localStorage()->readMessages(conversationId), count);
}

QCoro::Task<QList<ChatMessage>> AppRepositoryChat::fetchChatMessages(qint64 conversationId, int count)
{
    if (!hasStoredToken())
        co_return fetchCachedChatMessages(conversationId, count);
    QCoro::Task<QList<ChatMessage>> syncing = syncCloudMessages(conversationId, count);
    co_return co_await syncing;
}

QList<ChatMessage> AppRepositoryChat::fetchCachedChatMessages(qint64 conversationId, int count) const
{
    return latestMessages(repository_.localStorage()->readMessages(conversationId), count);
}

int AppRepositoryChat::cachedChatMessageCount(qint64 conversationId) const
{
    return static_cast<int>(repository_.localStorage()->readMessages(conversationId).size());
}

QMap<qint64, QList<ChatMessage>> AppRepositoryChat::readCachedConversationMessages(
    const QList<qint64>& conversationIds) const
{
    QMap<qint64, QList<ChatMessage>> histories;
    for (const qint64 id : conversationIds) {
        if (id > 0)
            histories.insert(id, repository_.localStorage()->readMessages(id));
    }
    return histories;
}

QCoro::Task<QMap<qint64, QList<ChatMessage>>> AppRepositoryChat::syncStartupConversationMessages(
    QList<qint64> conversationIds)
{
    const std::weak_ptr<int> alive = alive_;
    QList<qint64> ids;
    for (const qint64 id : conversationIds) {
        if (id > 0 && !ids.contains(id))
            ids.append(id);
    }

    QMap<qint64, QList<ChatMessage>> histories;
    for (const qint64 id : ids) {
        try {
            QCoro::Task<QList<ChatMessage>> syncing = syncCloudMessages(id, startupSyncCount);
            histories.insert(id, co_await syncing);
        } catch (const std::exception&) {
            // A local failure leaves this conversation out; the others still load.
        }
        ensureRepositoryOpen(alive);
    }
    co_return histories;
}

QCoro::Task<QList<ChatMessage>> AppRepositoryChat::fetchOlderChatMessages(qint64 conversationId,
                                                                          MicroDateTime before)
{
    QList<ChatMessage> older;
    for (const ChatMessage& message : repository_.localStorage()->readMessages(conversationId)) {
        if (message.createdAt.compareInstant(before) < 0)
            older.append(message);
    }
    if (!older.isEmpty())
        co_return latestMessages(older, olderMessagesCount);
    if (!hasStoredToken())
        co_return QList<ChatMessage>();
    QCoro::Task<QList<ChatMessage>> page = fetchCloudMessagePage(conversationId, olderMessagesCount, before);
    co_return co_await page;
}

QCoro::Task<QList<ChatMessage>> AppRepositoryChat::fetchCloudHistoryBefore(qint64 conversationId,
                                                                           MicroDateTime before)
{
    const std::weak_ptr<int> alive = alive_;
    const AccountScope account(*repository_.localStorage());
    // Pages newest first, each asked before the oldest message seen so far, until the
    // service has nothing older. A short page does not end the walk (a service may cap
    // the page below the limit asked for); only an empty one does.
    QList<QList<ChatMessage>> pages;
    QSet<QString> seen;
    qsizetype total = 0;
    MicroDateTime cursor = before;
    for (;;) {
        QCoro::Task<QList<ChatMessage>> request = requestCloudMessagePage(conversationId, maxCloudPage, cursor);
        const QList<ChatMessage> page = co_await request;
        ensureRepositoryOpen(alive);
        if (!account.stillCurrent())
            throw ApiError(QStringLiteral("the account changed while the history was read"));
        QList<ChatMessage> older;
        std::optional<MicroDateTime> oldest;
        for (const ChatMessage& message : page) {
            if (message.createdAt.compareInstant(cursor) >= 0 || seen.contains(message.id))
                continue;
            seen.insert(message.id);
            older.append(message);
            if (!oldest || message.createdAt.compareInstant(*oldest) < 0)
                oldest = message.createdAt;
        }
        if (older.isEmpty()) {
            // Nothing older: the walk is complete. A page of only newer messages means
            // the service did not page back, and the history cannot be read whole.
            if (!page.isEmpty())
                throw ApiError(QStringLiteral("the service did not page back through the history"));
            break;
        }
        total += older.size();
        if (total > maxCloudHistory)
            throw ApiError(QStringLiteral("the history is longer than %1 messages").arg(maxCloudHistory));
        pages.prepend(older);
        cursor = *oldest;
    }
    QList<ChatMessage> history;
    history.reserve(total);
    for (const QList<ChatMessage>& page : std::as_const(pages))
        history.append(page);
    std::stable_sort(history.begin(), history.end(), [](const ChatMessage& a, const ChatMessage& b) {
        return a.createdAt.compareInstant(b.createdAt) < 0;
    });
    co_return history;
}

QCoro::Task<void> AppRepositoryChat::persistCloudMessages(qint64 conversationId, QList<ChatMessage> messages,
                                                          bool replace)
{
    try {
        repository_.configureCurrentUser();
        Json list = Json::array();
        for (const ChatMessage& message : messages)
            list.push_back(message.toJson());
        QCoro::Task<Json> posting = repository_.apiClient()->postJson(
            chatPath(conversationId, QStringLiteral("/messages")), Json{{"replace", replace}, {"messages", list}});
        co_await posting;
    } catch (const std::exception&) {
        // The local history is the device's copy; the cloud mirror is best effort.
    }
}

QCoro::Task<void> AppRepositoryChat::persistMessages(qint64 conversationId, QList<ChatMessage> messages,
                                                     bool replace)
{
    const std::weak_ptr<int> alive = alive_;
    LocalStorageService* storage = repository_.localStorage();
    // Messages, or a replaced history, that the device fails to keep (a full disk) still
    // go to the service, so what the user did is kept there; the failure reaches the
    // caller afterwards.
    std::exception_ptr deviceFailure;
    try {
        if (replace) {
            QCoro::Task<void> saving = storage->saveMessages(conversationId, messages);
            co_await saving;
        } else {
            QCoro::Task<QList<ChatMessage>> merging = storage->mergeMessages(conversationId, messages);
            co_await merging;
        }
    } catch (const StoreWriteError&) {
        deviceFailure = std::current_exception();
    }
    ensureRepositoryOpen(alive);
    QCoro::Task<void> mirroring = persistCloudMessages(conversationId, std::move(messages), replace);
    co_await mirroring;
    if (deviceFailure)
        std::rethrow_exception(deviceFailure);
}

QCoro::Task<void> AppRepositoryChat::deleteConversationMessages(qint64 conversationId)
{
    const std::weak_ptr<int> alive = alive_;
    QCoro::Task<void> deleting = repository_.localStorage()->deleteConversation(conversationId);
    co_await deleting;
    ensureRepositoryOpen(alive);
    try {
        repository_.configureCurrentUser();
        ApiClient* api = repository_.apiClient();
        QCoro::Task<Json> clearing = api->postJson(chatPath(conversationId, QStringLiteral("/messages")),
                                                   Json{{"replace", true}, {"messages", Json::array()}});
        co_await clearing;
        ensureRepositoryOpen(alive);
        QCoro::Task<Json> dropping = api->deleteJson(chatPath(conversationId, QStringLiteral("/settings")));
        co_await dropping;
    } catch (const std::exception&) {
        // Already gone from the device; the cloud copy is best effort.
    }
}

QCoro::Task<void> AppRepositoryChat::clearConversationHistory(qint64 conversationId)
{
    const std::weak_ptr<int> alive = alive_;
    QCoro::Task<void> deleting = repository_.localStorage()->deleteMessages(conversationId);
    co_await deleting;
    ensureRepositoryOpen(alive);
    try {
        repository_.configureCurrentUser();
        QCoro::Task<Json> clearing = repository_.apiClient()->postJson(
            chatPath(conversationId, QStringLiteral("/messages")),
            Json{{"replace", true},
                 {"messages", Json::array()},
                 {"preserve_conversation", true},
                 {"keep_memories", true}});
        co_await clearing;
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> AppRepositoryChat::markChatConversationRead(qint64 conversationId, QString messageId)
{
    if (trimText(messageId).isEmpty())
        co_return;
    repository_.configureCurrentUser();
    QCoro::Task<Json> marking = repository_.apiClient()->postJson(chatPath(conversationId, QStringLiteral("/read")),
                                                                  Json{{"last_read_message_id", messageId}});
    co_await marking;
}

// ---- conversation settings and meta ----

ConversationSettings AppRepositoryChat::fetchLocalConversationSettings(const Character& character,
                                                                       qint64 conversationId) const
{
    return repository_.localStorage()->readConversationSettings(character, conversationId);
}

QCoro::Task<void> AppRepositoryChat::saveConversationSettings(ConversationSettings settings)
{
    const std::weak_ptr<int> alive = alive_;
    QCoro::Task<void> saving = repository_.localStorage()->saveConversationSettings(settings);
    co_await saving;
    ensureRepositoryOpen(alive);
    try {
        repository_.configureCurrentUser();
        ApiClient* api = repository_.apiClient();
        const QString path = chatPath(settings.conversationId, QStringLiteral("/settings"));
        if (settings.useDefaultModelParameters && !settings.aiModelId) {
            QCoro::Task<Json> dropping = api->deleteJson(path);
            co_await dropping;
        } else {
            // The background and the font colour stay on the device.
            const Json body{
                {"ai_model_id", settings.aiModelId ? Json(*settings.aiModelId) : Json(nullptr)},
                {"use_default_model_parameters", settings.useDefaultModelParameters},
                {"max_input_messages", settings.maxInputMessages},
                {"temperature", settings.temperature},
                {"max_tokens", settings.maxTokens},
                {"top_p", settings.topP},
                {"presence_penalty", settings.presencePenalty},
                {"frequency_penalty", settings.frequencyPenalty},
                {"humanized_reply_enabled", settings.humanizedReplyEnabled},
            };
            QCoro::Task<Json> posting = api->postJson(path, body);
            co_await posting;
        }
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> AppRepositoryChat::saveChatConversationMeta(qint64 conversationId, std::optional<bool> isPinned,
                                                              std::optional<QString> title)
{
    try {
        repository_.configureCurrentUser();
        Json body = Json::object();
        if (title)
            body["title"] = trimText(*title);
        if (isPinned)
            body["is_pinned"] = *isPinned;
        QCoro::Task<Json> posting =
            repository_.apiClient()->postJson(chatPath(conversationId, QStringLiteral("/meta")), body);
        co_await posting;
    } catch (const std::exception&) {
    }
}

// ---- memories ----

QCoro::Task<ChatMemoryPage> AppRepositoryChat::fetchChatMemories(qint64 characterId, int page)
{
    repository_.configureCurrentUser();
    const QString path = QStringLiteral("/chat/memories?character_id=") + QString::number(characterId) +
                         QStringLiteral("&page=") + QString::number(page) + QStringLiteral("&page_size=") +
                         QString::number(memoriesPerPage);
    QCoro::Task<Json> request = repository_.apiClient()->getJson(path, memoryTimeout);
    const Json answer = co_await request;

    ChatMemoryPage result;
    result.data = readDataRecords<ChatMemory>(answer);
    const auto pagination = answer.find("pagination");
    if (pagination != answer.end() && pagination->is_object())
        result.pagination = *pagination;
    else if (pagination != answer.end() && !pagination->is_null())
        throw RecordReadError(QStringLiteral("\"pagination\" is not an object"));
    co_return result;
}

QCoro::Task<ChatMemory> AppRepositoryChat::saveChatMemory(qint64 characterId, QString content,
                                                          std::optional<qint64> memoryId, qint64 importance,
                                                          bool isActive, QString sourceMessageId, QString type)
{
    repository_.configureCurrentUser();
    const Json body{
        {"character_id", characterId}, {"type", type},
        {"content", content},          {"importance", importance},
        {"source_message_id", sourceMessageId}, {"is_active", isActive},
    };
    const QString path = memoryId ? QStringLiteral("/chat/memories/") + QString::number(*memoryId)
                                  : QStringLiteral("/chat/memories");
    QCoro::Task<Json> request = repository_.apiClient()->postJson(path, body, memoryTimeout);
    const Json answer = co_await request;
    co_return ChatMemory::fromJson(readDataObject(answer));
}

QCoro::Task<void> AppRepositoryChat::deleteChatMemory(qint64 memoryId)
{
    repository_.configureCurrentUser();
    QCoro::Task<Json> request = repository_.apiClient()->deleteJson(
        QStringLiteral("/chat/memories/") + QString::number(memoryId), memoryTimeout);
    co_await request;
}

QCoro::Task<void> AppRepositoryChat::extractMemories(Character character, QList<ChatMessage> messages,
                                                     QString sourceMessageId)
{
    repository_.configureCurrentUser();
    const Json body{
        {"character_id", character.id},
        {"source_message_id", sourceMessageId},
        {"messages", conversationMessages(messages)},
    };
    QCoro::Task<Json> request =
        repository_.apiClient()->postJson(QStringLiteral("/chat/memories/extract"), body, memoryAnalysisTimeout);
    co_await request;
}

QCoro::Task<std::optional<ChatMemoryDraft>> AppRepositoryChat::suggestMemoryForMessage(Character character,
                                                                                        QList<ChatMessage> messages,
                                                                                        ChatMessage chosen)
{
    repository_.configureCurrentUser();
    const Json body{
        {"character_id", character.id},
        {"source_message_id", chosen.id},
        {"source_content", chosen.content()},
        {"messages", conversationMessages(messages)},
    };
    QCoro::Task<Json> request =
        repository_.apiClient()->postJson(QStringLiteral("/chat/memories/suggest"), body, memoryAnalysisTimeout);
    const Json answer = co_await request;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object())
        co_return std::nullopt;
    co_return ChatMemoryDraft::fromJson(*data);
}

// ---- suggestions, notifications, comments and likes ----

QCoro::Task<PromptSuggestions> AppRepositoryChat::buildPromptSuggestions(Character character, QString draft,
                                                                         QList<ChatMessage> messages)
{
    const std::weak_ptr<int> alive = alive_;
    repository_.configureCurrentUser();
    const Json body{
        {"character_id", character.id},
        {"draft", draft},
        {"messages", conversationMessages(messages)},
    };

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            QCoro::Task<void> pausing = delay_(suggestionPause);
            co_await pausing;
            ensureRepositoryOpen(alive);
        }
        try {
            QCoro::Task<Json> request =
                repository_.apiClient()->postJson(QStringLiteral("/chat/suggestions"), body, suggestionTimeout);
            const Json answer = co_await request;
            ensureRepositoryOpen(alive);

            const auto data = answer.find("data");
            if (data == answer.end() || !data->is_array())
                throw RecordReadError(QStringLiteral("\"data\" is not a list"));
            PromptSuggestions result;
            for (const Json& item : *data) {
                if (!item.is_string())
                    throw RecordReadError(QStringLiteral("a suggestion is not a text"));
                result.data.append(fromStd(item.get<std::string>()));
            }
            const auto meta = answer.find("meta");
            if (meta != answer.end() && meta->is_object())
                result.meta = *meta;
            if (!result.data.isEmpty() || attempt == 1)
                co_return result;
        } catch (const std::exception& error) {
            ensureRepositoryOpen(alive);
            if (isInsufficientPoints(error))
                throw;
            if (attempt == 1)
                co_return PromptSuggestions{};
        }
    }
    co_return PromptSuggestions{};
}

QCoro::Task<FetchResult<QList<AppNotification>>> AppRepositoryChat::fetchNotifications()
{
    try {
        repository_.configureCurrentUser();
        QCoro::Task<Json> request = repository_.apiClient()->getJson(QStringLiteral("/notifications"));
        const Json answer = co_await request;
        co_return FetchResult<QList<AppNotification>>::answered(readDataRecords<AppNotification>(answer));
    } catch (const std::exception&) {
    }
    co_return FetchResult<QList<AppNotification>>::fallback({});
}

QCoro::Task<Character> AppRepositoryChat::addCharacterComment(Character character, QString text)
{
    repository_.configureCurrentUser();
    QCoro::Task<Json> request = repository_.apiClient()->postJson(
        characterPath(character.id, QStringLiteral("/comments")), Json{{"content", text}});
    const Json answer = co_await request;
    co_return Character::fromJson(readDataObject(answer));
}

QCoro::Task<Character> AppRepositoryChat::deleteCharacterComment(Character character, CharacterComment comment)
{
    repository_.configureCurrentUser();
    QCoro::Task<Json> request = repository_.apiClient()->deleteJson(
        characterPath(character.id, QStringLiteral("/comments/") + QString::number(comment.id)));
    const Json answer = co_await request;
    co_return Character::fromJson(readDataObject(answer));
}

QCoro::Task<Character> AppRepositoryChat::toggleCharacterLike(Character character)
{
    repository_.configureCurrentUser();
    QCoro::Task<Json> request = repository_.apiClient()->postJson(characterPath(character.id, QStringLiteral("/like")),
                                                                  Json{{"liked", !character.liked}});
    const Json answer = co_await request;
    co_return Character::fromJson(readDataObject(answer));
}

} // namespace korvel
