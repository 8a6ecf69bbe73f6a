#pragma once

// The client's local persistence over the key-value store: the account whose keys are
// in use, the session token and cached session (protected at rest), the device
// settings and preferred font, the start-up migration of older keys, and clearing the
// local cache. Reads are synchronous; writes complete when the store's file work is done.

#include "models/character.h"
#include "models/chat_conversation.h"
#include "models/chat_message.h"
#include "models/conversation_settings.h"
#include "models/device_settings.h"
#include "models/home_snapshot.h"
#include "services/data_protection.h"
#include "services/storage_store_io.h"
#include "utils/json.h"
#include "utils/ordered_text_map.h"

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace korvel {

class LocalStorageService {
public:
    // `cache` is the service's own copy of values; `protection` protects the session
    // values (by default with the system secret store).
    explicit LocalStorageService(OrderedTextMap cache = {}, std::shared_ptr<DataProtection> protection = {});
    ~LocalStorageService();
    LocalStorageService(const LocalStorageService&) = delete;
    LocalStorageService& operator=(const LocalStorageService&) = delete;

    const OrderedTextMap& cache() const { return cache_; }
    // The signed-in account whose keys are in use; none means the guest.
    std::optional<qint64> currentUserId() const { return currentUserId_; }

    // Loads the store, takes the token and the account of the cached session, and
    // migrates older keys. Never fails: a failing migration is logged and skipped.
    QCoro::Task<void> initialize();
    // Whether the store could write in its folders when it loaded (a full disk, a folder
    // the client may not write in), with the sentence the user is told.
    StorageStoreCondition storeCondition() const { return storageStoreCondition(); }

    // Session and token.
    QString authToken() const;
    QCoro::Task<void> setAuthToken(QString token);
    QCoro::Task<void> clearAuthToken();
    QCoro::Task<void> saveAuthBundle(Json session, QString token);
    std::optional<Json> readCachedSession();
    // False while a sign-in has stored its new token but not yet its session: both are
    // there and differ. True otherwise.
    bool tokenMatchesSession() const;
    QCoro::Task<void> clearCachedSession();
    QCoro::Task<void> setUseCloudStorage();

    // Device settings.
    LocalDisplaySettings readLocalDisplaySettings() const;
    QCoro::Task<void> saveLocalDisplaySettings(LocalDisplaySettings settings);
    LocalBackgroundSettings readLocalBackgroundSettings() const;
    QCoro::Task<void> saveLocalBackgroundSettings(LocalBackgroundSettings settings);
    LocalPrivacySettings readLocalPrivacySettings() const;
    QCoro::Task<void> saveLocalPrivacySettings(LocalPrivacySettings settings);
    ApiConnectionSettings readApiConnectionSettings() const;
    QCoro::Task<void> saveApiConnectionSettings(ApiConnectionSettings settings);
    QString readPreferredFontKey() const;
    QCoro::Task<void> savePreferredFontKey(QString fontKey);

    // Removes every key but the token, the launch-PIN settings and the current
    // account's display, background, connection and font settings.
    QCoro::Task<void> clearApplicationCache();

    // Message histories of the current account (at most the newest 500 messages).
    QList<ChatMessage> readMessages(qint64 conversationId) const;
    QCoro::Task<void> saveMessages(qint64 conversationId, QList<ChatMessage> messages);
    // Joins incoming messages into the stored history, saves and returns the result.
    QCoro::Task<QList<ChatMessage>> mergeMessages(qint64 conversationId, QList<ChatMessage> incoming);
    QCoro::Task<void> deleteMessages(qint64 conversationId);
    // Reads the histories of these conversations that are still on disk off the UI thread
    // (the newest 500 messages of each), so that reading them afterwards does no file work.
    // Completes at once when there is nothing to read; never fails (a file that turns out
    // unusable is dealt with by the next read, as without this).
    QCoro::Task<void> loadHistories(QList<qint64> conversationIds);

    // A change of a history sent to the service and not yet answered: kept on the device
    // until the service has answered, so that an upload the client's end (or a lost
    // connection) cut short is sent again later. `serial` tells a newer change apart.
    struct UnsentChatChange {
        bool replace = false;
        QList<ChatMessage> messages;
        qint64 serial = 0;
        // An emptied history that keeps the conversation and its memories at the service.
        bool keepsConversation = false;
    };
    // The key of a conversation's unsent change under the current account; a change is
    // kept and read under the key of the account it was made for.
    QString unsentChatChangeKey(qint64 conversationId) const;
    // The conversations of the current account with a change kept for the service.
    QList<qint64> conversationsWithUnsentChanges() const;
    std::optional<UnsentChatChange> readUnsentChatChange(const QString& key) const;
    // Nothing removes it.
    QCoro::Task<void> saveUnsentChatChange(QString key, std::optional<UnsentChatChange> change);

    // Settings of one conversation; the character's defaults when nothing usable is stored.
    ConversationSettings readConversationSettings(const Character& character, qint64 conversationId) const;
    QCoro::Task<void> saveConversationSettings(ConversationSettings settings);
    QCoro::Task<void> deleteConversationSettings(qint64 conversationId);

    // The conversations of a character.
    QList<ChatConversation> readChatConversationCatalog(const Character& character) const;
    QCoro::Task<void> saveChatConversationCatalog(qint64 characterId, QList<ChatConversation> conversations);
    // Drops the conversation from every catalog of the current account.
    QCoro::Task<void> removeChatConversationCatalogEntry(qint64 conversationId);

    // The cached home snapshot and its recent chats.
    std::optional<HomeSnapshot> readHomeSnapshot() const;
    QCoro::Task<void> saveHomeSnapshot(HomeSnapshot snapshot);
    // Puts the conversation at the front of the recent chats.
    QCoro::Task<void> upsertRecentChat(qint64 conversationId, Character character, QString title,
                                       ChatMessage lastMessage, std::optional<bool> pinned = std::nullopt);
    QCoro::Task<void> removeRecentChat(qint64 conversationId);

    // Messages, settings, recent chat and catalog entries of the conversation.
    QCoro::Task<void> deleteConversation(qint64 conversationId);

    // Markers of the last cloud sync: conversation id to the id of its last message.
    QMap<qint64, QString> readSyncTimestamps() const;
    QCoro::Task<void> saveSyncTimestamps(QMap<qint64, QString> timestamps);
    bool readConversationsSynced() const;
    QCoro::Task<void> saveConversationsSynced(bool synced);

    // A history's stored bytes, made off the UI thread.
    struct EncodedHistory {
        QByteArray bytes;
    };

private:
    // The home snapshot's key from before values were kept per account.
    static const QString kLegacyHomeSnapshotKey;
    // Throws when the store that started a write has been closed meanwhile.
    static void throwIfGone(const std::weak_ptr<int>& alive);

    QString accountPrefix() const;
    std::optional<QString> readValue(const QString& key) const;
    QCoro::Task<void> writeValue(QString key, QString value);
    QCoro::Task<void> writeProtectedValue(QString key, QString plain);
    QCoro::Task<void> removeValue(QString key);
    // Absent or "" gives nothing; otherwise the decoded JSON object, if it is one.
    std::optional<Json> readJsonObject(const QString& key) const;
    template <typename T>
    T readRecord(const QString& key) const;

    std::optional<QString> cachedTokenFromBundle() const;
    std::optional<Json> cachedSessionFromBundle() const;
    QCoro::Task<void> migrateLegacyConversationStorage();

    // A stored value and the key it came from: the account's key, else the legacy key.
    struct StoredValue {
        QString key;
        std::optional<QString> value;
    };
    StoredValue readWithFallback(const QString& key, const std::optional<QString>& legacyKey) const;
    std::optional<HomeSnapshot> decodeHomeSnapshot(const StoredValue& stored) const;

    // A history decoded from its stored bytes: current while the store holds those very
    // bytes (the same buffer), so each stored version is decoded at most once.
    struct DecodedHistory {
        QByteArray bytes;
        QList<ChatMessage> messages;
    };
    // A value unreadable as a history, with the key it was read under.
    struct UnreadableHistory {
        QString key;
        QByteArray bytes;
    };
    // A read of a key as UTF-8 bytes (store, else cache).
    std::optional<QByteArray> readBytes(const QString& key) const;
    // The account's history key, or the legacy key when the account's one holds nothing.
    QString historyKey(qint64 conversationId) const;
    // The history stored under the key (empty when absent or ""), or nothing when a value
    // is there but does not read.
    std::optional<QList<ChatMessage>> storedHistory(const QString& key) const;
    struct HistoryTurn;
    // Puts the history in memory and completes when its file is written. `turn` is
    // finished once the memory holds it, before the file work.
    QCoro::Task<void> writeHistory(QString key, QList<ChatMessage> messages, EncodedHistory encoded,
                                   std::optional<UnreadableHistory> unreadable, std::shared_ptr<HistoryTurn> turn);
    // Changes of one history run one after another: the next starts once the one before
    // has put its result in memory (its file is written behind). Completes with this
    // change's turn, to be finished when its result is in memory (or it gave up).
    QCoro::Task<std::shared_ptr<HistoryTurn>> takeHistoryTurn(QString key);
    // Waits for the history file of the key to be read off the UI thread, when it is
    // still on disk (one read per key at a time; later waiters join it in order).
    QCoro::Task<void> loadHistory(QString key);
    QCoro::Task<void> readHistoryOffThread(QString key, QString path);
    QString chatKey(qint64 conversationId) const;
    QString conversationSettingsKey(qint64 conversationId) const;
    QString chatConversationCatalogPrefix() const;
    QString homeSnapshotKey() const;

    OrderedTextMap cache_;
    std::optional<qint64> currentUserId_;
    std::shared_ptr<DataProtection> protection_;
    mutable QHash<QString, DecodedHistory> decoded_;
    // History reads under way off the UI thread, by key.
    struct HistoryLoads;
    std::shared_ptr<HistoryLoads> historyLoads_;
    // The newest change of each history, by key, while it runs.
    struct HistoryTurns;
    std::shared_ptr<HistoryTurns> historyTurns_;
    // Expires with the service, so work resumed after an await can tell it is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace korvel
