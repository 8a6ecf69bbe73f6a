#pragma once

// The chat data of the application: message histories (local first, mirrored to the
// service), read marks, per-conversation settings and meta data, the memories the
// service keeps, reply suggestions, notifications, and comments and likes.
//
// Histories are read from the local store; when a session token is stored a cloud
// page is merged in first. Writes change the local store first and then mirror the
// change to the service, ignoring the service's failures.

#include "models/app_notification.h"
#include "models/character.h"
#include "models/chat_memory.h"
#include "models/chat_message.h"
#include "models/conversation_settings.h"
#include "repositories/app_repository.h"
#include "services/chat_stream_service.h"
#include "services/store_files.h"
#include "utils/json.h"
#include "utils/micro_date_time.h"

#include <QCoro/QCoroTask>

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// One page of the memories of a character.
struct ChatMemoryPage {
    QList<ChatMemory> data;
    // The service's "pagination" object; {} when it sent none.
    Json pagination = Json::object();

    bool operator==(const ChatMemoryPage&) const = default;
};

// Reply suggestions for the message being written.
struct PromptSuggestions {
    QStringList data;
    // The service's "meta" object; {} when it sent none.
    Json meta = Json::object();

    bool operator==(const PromptSuggestions&) const = default;
};

class AppRepositoryChat {
public:
    // Waits the given time; replaceable so tests never sleep.
    using Delay = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    explicit AppRepositoryChat(AppRepository& repository);
    ~AppRepositoryChat();
    AppRepositoryChat(const AppRepositoryChat&) = delete;
    AppRepositoryChat& operator=(const AppRepositoryChat&) = delete;

    void setDelay(Delay delay) { delay_ = std::move(delay); }

    // ---- message histories ----

    // The newest `count` local messages, after merging one cloud page when a session
    // token is stored. Never fails because of the service.
    QCoro::Task<QList<ChatMessage>> fetchChatMessages(qint64 conversationId, int count);
    // The newest `count` local messages.
    QList<ChatMessage> fetchCachedChatMessages(qint64 conversationId, int count) const;
    int cachedChatMessageCount(qint64 conversationId) const;
    // The whole local history of every id above 0.
    QMap<qint64, QList<ChatMessage>> readCachedConversationMessages(const QList<qint64>& conversationIds) const;
    // For every id above 0, one after another: one cloud page merged in, then the
    // newest 80 local messages. Sent with whatever token is stored, even none.
    QCoro::Task<QMap<qint64, QList<ChatMessage>>> syncStartupConversationMessages(QList<qint64> conversationIds);
    // Up to 10 local messages older than `before`; when there are none and a token
    // is stored, one cloud page (merged into the local history). The page's failure
    // reaches the caller.
    QCoro::Task<QList<ChatMessage>> fetchOlderChatMessages(qint64 conversationId, MicroDateTime before);
    // Every message the service holds created at or before `before`, oldest first, each
    // once, read page by page until the service has none older; nothing is merged into
    // the local history. Fails when a page fails, the account changes, the service does
    // not page back, more messages of one time than a page holds meet a page's edge, or
    // the history is longer than 20,000 messages: a caller then has no whole history to
    // replace the service's with.
    QCoro::Task<QList<ChatMessage>> fetchCloudHistoryBefore(qint64 conversationId, MicroDateTime before);
    // Replaces or merges the local history, then mirrors the messages to the service
    // with the token of the account current when it was asked for (nothing is sent after
    // a change of account). The change is kept on the device until the service has
    // answered it, so that one cut short is sent again by sendUnsentChatChange.
    QCoro::Task<void> persistMessages(qint64 conversationId, QList<ChatMessage> messages, bool replace);
    // Sends the current account's unsent change of the conversation, if there is one.
    // True when none is left unsent. The history reads (opening, start-up sync, older
    // pages, the whole history before a replace) call it first.
    QCoro::Task<bool> sendUnsentChatChange(qint64 conversationId);
    // The same for every conversation of the current account with a change kept.
    QCoro::Task<void> sendUnsentChatChanges();
    // Removes everything local of the conversation, then its cloud history and settings.
    QCoro::Task<void> deleteConversationMessages(qint64 conversationId);
    // Removes only the history (local and cloud); settings, recent chat and catalog stay.
    QCoro::Task<void> clearConversationHistory(qint64 conversationId);
    // Nothing is sent when the message id is blank.
    QCoro::Task<void> markChatConversationRead(qint64 conversationId, QString messageId);

    // ---- the streamed reply ----

    // Requests an AI reply through the stream service with the stored token; completes
    // with the chunk stream and the response headers once the head has arrived.
    // Failures reach the caller.
    QCoro::Task<ChatStreamResponse> streamReply(Character character, QList<Json> extraMessages,
                                                QList<ChatMessage> history, QString prompt,
                                                ConversationSettings settings);

    // ---- conversation settings and meta ----

    ConversationSettings fetchLocalConversationSettings(const Character& character, qint64 conversationId) const;
    // Stores the settings locally, then sends the model parameters (the background
    // and font colour stay on the device).
    QCoro::Task<void> saveConversationSettings(ConversationSettings settings);
    // Posts the given title (trimmed) and pin flag; service failures are ignored.
    QCoro::Task<void> saveChatConversationMeta(qint64 conversationId, std::optional<bool> isPinned = std::nullopt,
                                               std::optional<QString> title = std::nullopt);

    // ---- memories ----

    QCoro::Task<ChatMemoryPage> fetchChatMemories(qint64 characterId, int page);
    // A new memory without `memoryId`, an update of that memory with it.
    QCoro::Task<ChatMemory> saveChatMemory(qint64 characterId, QString content, std::optional<qint64> memoryId,
                                           qint64 importance, bool isActive, QString sourceMessageId,
                                           QString type);
    QCoro::Task<void> deleteChatMemory(qint64 memoryId);
    QCoro::Task<void> extractMemories(Character character, QList<ChatMessage> messages, QString sourceMessageId);
    // None when the service offers no draft.
    QCoro::Task<std::optional<ChatMemoryDraft>> suggestMemoryForMessage(Character character,
                                                                        QList<ChatMessage> messages,
                                                                        ChatMessage chosen);

    // ---- suggestions, notifications, comments and likes ----

    // Two attempts at most, 500 ms apart. An insufficient-points error reaches the
    // caller; any other failure gives empty suggestions after the second attempt.
    QCoro::Task<PromptSuggestions> buildPromptSuggestions(Character character, QString draft,
                                                          QList<ChatMessage> messages);
    // An empty list marked as a fallback when the request or its reading fails.
    QCoro::Task<FetchResult<QList<AppNotification>>> fetchNotifications();
    // The character as the service returns it; failures reach the caller.
    QCoro::Task<Character> addCharacterComment(Character character, QString text);
    QCoro::Task<Character> deleteCharacterComment(Character character, CharacterComment comment);
    // Asks for the opposite of the character's like state; failures reach the caller.
    QCoro::Task<Character> toggleCharacterLike(Character character);

private:
    QCoro::Task<QList<ChatMessage>> fetchCloudMessagePage(qint64 conversationId, int count,
                                                          std::optional<MicroDateTime> before);
    // One page as the service answers it, not merged into the local history.
    QCoro::Task<QList<ChatMessage>> requestCloudMessagePage(qint64 conversationId, int count,
                                                            std::optional<MicroDateTime> before);
    QCoro::Task<QList<ChatMessage>> syncCloudMessages(qint64 conversationId, int count);
    // Sends the change kept under `key` when `accountId` is still the current account, and
    // forgets it once the service has taken or refused it. True when none is left there.
    QCoro::Task<bool> sendUnsentChange(QString key, qint64 conversationId, std::optional<qint64> accountId);
    // Keeps the change under `unsentKey`, joined with one still unsent there; the write
    // starts within the call.
    QCoro::Task<void> keepChange(QString unsentKey, QList<ChatMessage> messages, bool replace, bool keepsConversation);
    // Keeps the change under `unsentKey` (joined with one still unsent there) and sends it;
    // true when the service took it.
    QCoro::Task<bool> uploadChange(qint64 conversationId, QString unsentKey, std::optional<qint64> accountId,
                                   QList<ChatMessage> messages, bool replace, bool keepsConversation);
    bool hasStoredToken() const;

    AppRepository& repository_;
    Delay delay_;
    // The serial of the newest unsent change made by this process.
    qint64 unsentSerial_ = 0;
    // The upload under way of each unsent key, finished when the service has answered.
    std::shared_ptr<QHash<QString, store::Completion>> uploads_ =
        std::make_shared<QHash<QString, store::Completion>>();
    // Expires with the facet, so work resumed after an await can tell it is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace korvel
