#include "repositories/app_repository_chat.h"

#include "services/store_files.h"
#include "utils/api_error.h"
#include "utils/form_encoding.h"
#include "utils/text_utils.h"

#include <QCoro/QCoroTimer>

#include <QHash>
#include <QScopeGuard>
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

// An unsent change joined with the messages of a later merge: a message of a known id
// takes the new version in its place, new ones follow in their order. The order of the
// unsent list is kept, since a replace sends the history in that order.
QList<ChatMessage> joinedChange(QList<ChatMessage> unsent, const QList<ChatMessage>& merged)
{
    QHash<QString, qsizetype> positions;
    for (qsizetype i = 0; i < unsent.size(); ++i)
        positions.insert(unsent.at(i).id, i);
    for (const ChatMessage& message : merged) {
        const auto known = positions.constFind(message.id);
        if (known != positions.cend()) {
            unsent[*known] = message;
        } else {
            positions.insert(message.id, unsent.size());
            unsent.append(message);
        }
    }
    return unsent;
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
        // A change the service has not had yet goes first; until it has, the service's
        // page could bring back what the change removed, and is not merged.
        QCoro::Task<bool> sending = sendUnsentChatChange(conversationId);
        if (co_await sending) {
            ensureRepositoryOpen(alive);
            QCoro::Task<QList<ChatMessage>> page = fetchCloudMessagePage(conversationId, count, std::nullopt);
            co_await page;
        }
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
    QCoro::Task<bool> sending = sendUnsentChatChange(conversationId);
    if (!co_await sending)
        throw ApiError(QStringLiteral("a change of the history has not reached the service yet"));
    QCoro::Task<QList<ChatMessage>> page = fetchCloudMessagePage(conversationId, olderMessagesCount, before);
    co_return co_await page;
}

QCoro::Task<QList<ChatMessage>> AppRepositoryChat::fetchCloudHistoryBefore(qint64 conversationId,
                                                                           MicroDateTime before)
{
    const std::weak_ptr<int> alive = alive_;
    const AccountScope account(*repository_.localStorage());
    // Pages newest first. Each is asked for at the oldest time seen so far with that time
    // included, and what was seen already is dropped by id: a page's edge may split the
    // messages of one time (a service that stamps to the second, a turn stored at once),
    // and asking strictly before that time would never bring the rest of them. A page
    // that brings nothing new holds only messages of the cursor's time; one more page
    // asked strictly before that time then ends the walk when it is empty.
    //
    // A page that holds only messages of the cursor's time while older ones exist was cut
    // by the service inside that time: those messages cannot be read whole, and the walk
    // fails rather than let a replace delete the unread ones. A page is taken as cut when
    // it is as long as asked or as a page this service was seen to cut.
    QList<QList<ChatMessage>> pages;
    QSet<QString> seen;
    qsizetype total = 0;
    MicroDateTime cursor = before;
    bool strictlyBefore = false;
    qsizetype previousPageSize = 0;
    qsizetype cutPageSize = maxCloudPage;
    // The service's history is read as it stands after every change of this device.
    QCoro::Task<bool> sending = sendUnsentChatChange(conversationId);
    if (!co_await sending)
        throw ApiError(QStringLiteral("a change of the history has not reached the service yet"));
    ensureRepositoryOpen(alive);
    if (!account.stillCurrent())
        throw ApiError(QStringLiteral("the account changed while the history was read"));
    for (;;) {
        const MicroDateTime asked =
            strictlyBefore ? cursor
                           : MicroDateTime::fromMicrosecondsSinceEpoch(cursor.microsecondsSinceEpoch() + 1, cursor.isUtc());
        QCoro::Task<QList<ChatMessage>> request = requestCloudMessagePage(conversationId, maxCloudPage, asked);
        const QList<ChatMessage> page = co_await request;
        ensureRepositoryOpen(alive);
        if (!account.stillCurrent())
            throw ApiError(QStringLiteral("the account changed while the history was read"));
        QList<ChatMessage> fresh;
        std::optional<MicroDateTime> oldest;
        for (const ChatMessage& message : page) {
            if (message.createdAt.compareInstant(asked) >= 0 || seen.contains(message.id))
                continue;
            seen.insert(message.id);
            fresh.append(message);
            if (!oldest || message.createdAt.compareInstant(*oldest) < 0)
                oldest = message.createdAt;
        }
        if (fresh.isEmpty()) {
            if (page.isEmpty())
                break;
            // A page of only newer messages, asked strictly before a time: the service
            // did not page back, and the history cannot be read whole.
            if (strictlyBefore)
                throw ApiError(QStringLiteral("the service did not page back through the history"));
            if (page.size() >= cutPageSize)
                throw ApiError(QStringLiteral("more messages share one time than the service sends on a page"));
            strictlyBefore = true;
            continue;
        }
        if (strictlyBefore)
            throw ApiError(QStringLiteral("more messages share one time than the service sends on a page"));
        // New messages at or before the time the page before was asked at: that page was cut.
        if (previousPageSize > 0)
            cutPageSize = std::min(cutPageSize, previousPageSize);
        previousPageSize = page.size();
        total += fresh.size();
        if (total > maxCloudHistory)
            throw ApiError(QStringLiteral("the history is longer than %1 messages").arg(maxCloudHistory));
        pages.prepend(fresh);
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

QCoro::Task<bool> AppRepositoryChat::sendUnsentChange(QString key, qint64 conversationId,
                                                      std::optional<qint64> accountId)
{
    const std::weak_ptr<int> alive = alive_;
    // One upload of a history at a time: the next goes once the service has answered the
    // one before, so the service takes the changes in the order they were made.
    const std::shared_ptr<QHash<QString, store::Completion>> uploads = uploads_;
    while (uploads->contains(key)) {
        store::Completion before = uploads->value(key);
        co_await before;
        if (alive.expired())
            co_return false;
    }
    LocalStorageService* storage = repository_.localStorage();
    const std::optional<LocalStorageService::UnsentChatChange> change = storage->readUnsentChatChange(key);
    if (!change)
        co_return true;
    // Sent only with the token of the account the change was made for (a sign-in stores
    // the new account's token a moment before its session).
    if (storage->currentUserId() != accountId || !storage->tokenMatchesSession())
        co_return false;
    store::Completion mine;
    uploads->insert(key, mine);
    const auto done = qScopeGuard([uploads, key, mine]() mutable {
        uploads->remove(key);
        mine.succeed();
    });
    bool settled = false;
    try {
        repository_.configureCurrentUser();
        Json list = Json::array();
        for (const ChatMessage& message : change->messages)
            list.push_back(message.toJson());
        Json body{{"replace", change->replace}, {"messages", list}};
        if (change->keepsConversation) {
            body["preserve_conversation"] = true;
            body["keep_memories"] = true;
        }
        QCoro::Task<Json> posting =
            repository_.apiClient()->postJson(chatPath(conversationId, QStringLiteral("/messages")), body);
        co_await posting;
        settled = true;
    } catch (const ApiError& error) {
        // The service refused the change: sending it again would be refused as well. A
        // broken connection, an aborted request, a busy service or a session to renew
        // leave it to be sent again.
        const std::optional<int> status = error.statusCode();
        settled = status && *status >= 400 && *status < 500 && *status != 401 && *status != 403 && *status != 408
                  && *status != 429;
    } catch (const std::exception&) {
    }
    if (alive.expired() || !settled)
        co_return false;
    // A newer change made meanwhile stays to be sent.
    const std::optional<LocalStorageService::UnsentChatChange> now = storage->readUnsentChatChange(key);
    if (now && now->serial != change->serial)
        co_return false;
    try {
        QCoro::Task<void> forgetting = storage->saveUnsentChatChange(key, std::nullopt);
        co_await forgetting;
    } catch (const std::exception&) {
        // Sent again later: a replace or a merge of the same messages changes nothing more.
    }
    co_return true;
}

QCoro::Task<bool> AppRepositoryChat::sendUnsentChatChange(qint64 conversationId)
{
    LocalStorageService* storage = repository_.localStorage();
    QCoro::Task<bool> sending =
        sendUnsentChange(storage->unsentChatChangeKey(conversationId), conversationId, storage->currentUserId());
    co_return co_await sending;
}

QCoro::Task<void> AppRepositoryChat::sendUnsentChatChanges()
{
    const std::weak_ptr<int> alive = alive_;
    for (const qint64 id : repository_.localStorage()->conversationsWithUnsentChanges()) {
        try {
            QCoro::Task<bool> sending = sendUnsentChatChange(id);
            co_await sending;
        } catch (const std::exception&) {
            // Kept; sent again at the next read of that conversation.
        }
        if (alive.expired())
            co_return;
    }
}

QCoro::Task<void> AppRepositoryChat::persistMessages(qint64 conversationId, QList<ChatMessage> messages,
                                                     bool replace)
{
    const std::weak_ptr<int> alive = alive_;
    LocalStorageService* storage = repository_.localStorage();
    // The change is made for the account it was asked for: on the device under that
    // account's keys, and at the service only with its token.
    const std::optional<qint64> accountId = storage->currentUserId();
    const QString unsentKey = storage->unsentChatChangeKey(conversationId);
    // Messages, or a replaced history, that the device fails to keep (a full disk) still
    // go to the service, so what the user did is kept there; the failure reaches the
    // caller afterwards.
    //
    // The change is kept for the service before the device's history is written: a quit
    // that ends the process between the two leaves it to be sent at the next read, never
    // on the device only.
    QCoro::Task<void> keeping = keepChange(unsentKey, messages, replace, false);
    std::exception_ptr deviceFailure;
    try {
        if (replace) {
            QCoro::Task<void> saving = storage->saveMessages(conversationId, std::move(messages));
            co_await saving;
        } else {
            QCoro::Task<QList<ChatMessage>> merging = storage->mergeMessages(conversationId, std::move(messages));
            co_await merging;
        }
    } catch (const StoreWriteError&) {
        deviceFailure = std::current_exception();
    }
    ensureRepositoryOpen(alive);
    QCoro::Task<bool> sending = sendUnsentChange(unsentKey, conversationId, accountId);
    co_await sending;
    try {
        co_await keeping;
    } catch (const std::exception&) {
        // The change went out all the same; only its second chance is lost.
    }
    if (deviceFailure)
        std::rethrow_exception(deviceFailure);
}

QCoro::Task<void> AppRepositoryChat::keepChange(QString unsentKey, QList<ChatMessage> messages, bool replace,
                                                bool keepsConversation)
{
    LocalStorageService* storage = repository_.localStorage();
    const std::optional<LocalStorageService::UnsentChatChange> earlier = storage->readUnsentChatChange(unsentKey);
    LocalStorageService::UnsentChatChange change;
    change.replace = replace || (earlier && earlier->replace);
    change.messages = replace || !earlier ? std::move(messages) : joinedChange(earlier->messages, messages);
    change.keepsConversation = change.messages.isEmpty() && (keepsConversation || (earlier && earlier->keepsConversation));
    change.serial = std::max(unsentSerial_, earlier ? earlier->serial : 0) + 1;
    unsentSerial_ = change.serial;
    QCoro::Task<void> keeping = storage->saveUnsentChatChange(unsentKey, std::move(change));
    co_await keeping;
}

QCoro::Task<bool> AppRepositoryChat::uploadChange(qint64 conversationId, QString unsentKey,
                                                  std::optional<qint64> accountId, QList<ChatMessage> messages,
                                                  bool replace, bool keepsConversation)
{
    // Kept on the device until the service answers, so that an upload cut short reaches
    // the service later (sendUnsentChatChange).
    QCoro::Task<void> keeping = keepChange(unsentKey, std::move(messages), replace, keepsConversation);
    QCoro::Task<bool> sending = sendUnsentChange(unsentKey, conversationId, accountId);
    const bool sent = co_await sending;
    try {
        co_await keeping;
    } catch (const std::exception&) {
        // The change went out all the same; only its second chance is lost.
    }
    co_return sent;
}

QCoro::Task<void> AppRepositoryChat::deleteConversationMessages(qint64 conversationId)
{
    const std::weak_ptr<int> alive = alive_;
    LocalStorageService* storage = repository_.localStorage();
    const std::optional<qint64> accountId = storage->currentUserId();
    const QString unsentKey = storage->unsentChatChangeKey(conversationId);
    QCoro::Task<void> deleting = storage->deleteConversation(conversationId);
    co_await deleting;
    ensureRepositoryOpen(alive);
    // The emptied history is kept for the service like any change, so that a delete the
    // service did not take is sent again and the history does not come back from it.
    QCoro::Task<bool> uploading = uploadChange(conversationId, unsentKey, accountId, {}, true, false);
    const bool sent = co_await uploading;
    ensureRepositoryOpen(alive);
    if (!sent || storage->currentUserId() != accountId || !storage->tokenMatchesSession())
        co_return;
    try {
        repository_.configureCurrentUser();
        QCoro::Task<Json> dropping =
            repository_.apiClient()->deleteJson(chatPath(conversationId, QStringLiteral("/settings")));
        co_await dropping;
    } catch (const std::exception&) {
        // Already gone from the device; the cloud copy is best effort.
    }
}

QCoro::Task<void> AppRepositoryChat::clearConversationHistory(qint64 conversationId)
{
    const std::weak_ptr<int> alive = alive_;
    LocalStorageService* storage = repository_.localStorage();
    const std::optional<qint64> accountId = storage->currentUserId();
    const QString unsentKey = storage->unsentChatChangeKey(conversationId);
    QCoro::Task<void> deleting = storage->deleteMessages(conversationId);
    co_await deleting;
    ensureRepositoryOpen(alive);
    QCoro::Task<bool> uploading = uploadChange(conversationId, unsentKey, accountId, {}, true, true);
    co_await uploading;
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
