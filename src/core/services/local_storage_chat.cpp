// Conversation data of LocalStorageService: message histories, conversation settings,
// conversation catalogs, the cached home snapshot and the sync markers.

#include "services/local_storage_service.h"

#include "services/message_history.h"
#include "services/storage_store_io.h"
#include "services/store_files.h"
#include "async/spawn.h"
#include "utils/api_error.h"
#include "utils/json_text.h"
#include "utils/model_utils.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvel {

namespace {


// Messages run from oldest to newest, so the excess is cut from the front. Were the limit 100, a
// list of 103 would lose its first three messages and keep the newest 100.
QList<ChatMessage> trimMessages(QList<ChatMessage> messages)
{
    if (messages.size() > kMaxStoredMessages)
        messages.remove(0, messages.size() - kMaxStoredMessages);
    return messages;
}

// This key carries no account prefix. It is read only when the account's own key holds nothing,
// and saves of a history go to chatKey.
QString legacyChatKey(qint64 conversationId)
{
    return QStringLiteral("chat_") + QString::number(conversationId);
}

QString legacyConversationSettingsKey(qint64 conversationId)
{
    return QStringLiteral("conversation_settings_") + QString::number(conversationId);
}

// Only the id, the title and the character are stored; anything else a ChatConversation carries is
// lost when the catalog is read back.
Json catalogEntry(const ChatConversation& conversation)
{
    Json entry = Json::object();
    entry["id"] = conversation.id;
    entry["title"] = toStd(conversation.title);
    entry["character"] = conversation.character.toJson();
    return entry;
}

// The "id" of a catalog entry as an integer: a number truncated, absent or null 0;
// nothing for any other type.
std::optional<qint64> catalogEntryId(const Json& entry)
{
    const auto id = entry.find("id");
    if (id == entry.end() || id->is_null())
        return 0;
    // An id stored as text, such as "12", gives nothing rather than 12, and
    // removeChatConversationCatalogEntry then leaves that whole catalog as it is.
    if (!id->is_number())
        return std::nullopt;
    return clampInt(*id, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), 0);
}

} // namespace

// The key depends on the account at the moment of the call. A coroutine that must stay with one
// account builds the key before its first wait and keeps it.
QString LocalStorageService::chatKey(qint64 conversationId) const
{
    return accountPrefix() + QStringLiteral("_chat_") + QString::number(conversationId);
}

QString LocalStorageService::conversationSettingsKey(qint64 conversationId) const
{
    return accountPrefix() + QStringLiteral("_conversation_settings_") + QString::number(conversationId);
}

// The character's id is appended to this prefix, one entry per character. Removing a conversation
// looks through all keys that start with it, as the character is not known there.
QString LocalStorageService::chatConversationCatalogPrefix() const
{
    return accountPrefix() + QStringLiteral("_chat_conversation_catalog_");
}

QString LocalStorageService::homeSnapshotKey() const
{
    return accountPrefix() + QStringLiteral("_home_snapshot");
}

// The returned key tells where the value was found, so that a caller can set a damaged value aside
// under the right key.
LocalStorageService::StoredValue LocalStorageService::readWithFallback(const QString& key,
                                                                       const std::optional<QString>& legacyKey) const
{
    // An empty text still counts as found: the older key is tried only when the first holds no
    // value at all.
    if (std::optional<QString> value = readValue(key))
        return {key, value};
    if (legacyKey)
        return {*legacyKey, readValue(*legacyKey)};
    return {key, std::nullopt};
}

// ---- message histories ----

std::optional<QByteArray> LocalStorageService::readBytes(const QString& key) const
{
    // The store is asked first, and the memory answers only for a key the store has no bytes for.
    if (std::optional<QByteArray> stored = readStorageBytes(key))
        return stored;
    return cache_.utf8Value(key);
}

// Picks the key by whether something is stored, not by whether it reads: a damaged history under
// the account's key is still chosen over the older one.
QString LocalStorageService::historyKey(qint64 conversationId) const
{
    const QString key = chatKey(conversationId);
    if (cache_.contains(key) || readStorageBytes(key))
        return key;
    return legacyChatKey(conversationId);
}

// An empty list means that nothing is stored, and no value means that bytes are there but do not
// read. Writers rely on the difference: in the second case they hand the old bytes to writeHistory
// to be kept aside.
std::optional<QList<ChatMessage>> LocalStorageService::storedHistory(const QString& key) const
{
    std::optional<QByteArray> bytes = readBytes(key);
    if (!bytes || bytes->isEmpty()) {
        decoded_.remove(key);
        return QList<ChatMessage>();
    }
    const auto cached = decoded_.constFind(key);
    // Comparing the buffer's address and size costs the same for any history length. It is sound
    // because decoded_ holds a share of the buffer: the address cannot be reused meanwhile, and a
    // writer would detach to another buffer. Equal bytes in a different buffer are merely decoded
    // again.
    if (cached != decoded_.constEnd() && cached->bytes.constData() == bytes->constData()
        && cached->bytes.size() == bytes->size())
        return cached->messages;
    std::optional<QList<ChatMessage>> messages = decodeMessageHistory(*bytes);
    if (!messages) {
        // A chat file only had its shape checked at start: when its messages do not read,
        // it gives way to its newest good copy.
        bytes = replaceDamagedChatCopy(key, [&messages](const QByteArray& older) {
            messages = decodeMessageHistory(older);
            return messages.has_value();
        });
        // When no bytes are left after the replacement, the history counts as empty and not as
        // unreadable, so a save that follows has nothing to keep aside.
        if (!bytes || bytes->isEmpty()) {
            decoded_.remove(key);
            return QList<ChatMessage>();
        }
        if (!messages)
            messages = decodeMessageHistory(*bytes);
    }
    if (!messages) {
        decoded_.remove(key);
        return std::nullopt;
    }
    // Bytes and messages are stored as a pair, since the check above trusts the messages only for
    // as long as the bytes are the same buffer.
    decoded_.insert(key, DecodedHistory{*bytes, *messages});
    return messages;
}

// The reads under way, by history key. It is held through a shared pointer so that a read that
// outlives the service can still release its waiters.
struct LocalStorageService::HistoryLoads {
    QHash<QString, store::Completion> running;
};

// Loads one history after another. The service may go during any of the waits, so it is checked
// before each round touches a member again.
QCoro::Task<void> LocalStorageService::loadHistories(QList<qint64> conversationIds)
{
    const std::weak_ptr<int> alive = alive_;
    for (const qint64 id : std::as_const(conversationIds)) {
        if (alive.expired())
            co_return;
        QCoro::Task<void> loading = loadHistory(chatKey(id));
        co_await loading;
    }
}

// Brings a history's file into memory without reading it on the calling thread. Callers that ask
// for the same key while it is read share the one read.
QCoro::Task<void> LocalStorageService::loadHistory(QString key)
{
    if (!historyLoads_)
        historyLoads_ = std::make_shared<HistoryLoads>();
    std::shared_ptr<HistoryLoads> loads = historyLoads_;
    std::optional<store::Completion> pending;
    if (const auto running = loads->running.constFind(key); running != loads->running.constEnd()) {
        pending = *running;
    } else {
        // No path means there is no file left to read for this key, so the caller goes on without
        // waiting.
        const std::optional<QString> path = unreadChatFile(key);
        if (!path)
            co_return;
        pending = store::Completion();
        // The entry goes in before the read is started, because the read takes it out again at its
        // end and finishes that very completion.
        loads->running.insert(key, *pending);
        spawnDetached(readHistoryOffThread(key, *path), "reading a history");
    }
    // Resumed from the event loop, in the order the waiters came.
    store::Completion done = *pending;
    co_await done;
}

QCoro::Task<void> LocalStorageService::readHistoryOffThread(QString key, QString path)
{
    const std::weak_ptr<int> alive = alive_;
    // Keeps the table alive through the wait below, after which `this` may be gone and
    // historyLoads_ with it.
    const std::shared_ptr<HistoryLoads> loads = historyLoads_;
    struct Read {
        StoredHistoryFile file;
        std::optional<QList<ChatMessage>> messages;
    };
    // The work captures the path alone and no member, so it may run on while the service is
    // destroyed.
    QFuture<Read> work = store::runFileWork([path] {
        Read read;
        read.file = readStoredHistoryFile(path, kMaxStoredMessages);
        if (read.file.status == StoredHistoryFile::Status::ok)
            read.messages = decodeMessageHistory(read.file.bytes);
        return read;
    });
    const Read read = co_await work;
    // A file that does not read is left to the first read on the UI thread, which keeps
    // it aside and takes its newest good copy.
    if (!alive.expired() && read.messages && adoptChatFileBytes(key, path, read.file.bytes))
        decoded_.insert(key, DecodedHistory{read.file.bytes, *read.messages});
    // Reached whether or not the file read and even when the service has gone; otherwise the
    // waiters would hang. The entry leaves the table before the completion is finished, so a later
    // load cannot join a read that has ended.
    const store::Completion done = loads->running.take(key);
    store::Completion finished = done;
    finished.succeed();
}

// Takes no turn and does not wait, so it sees the history as the last finished change left it in
// memory. A history that does not read looks the same as an empty one here.
QList<ChatMessage> LocalStorageService::readMessages(qint64 conversationId) const
{
    return storedHistory(historyKey(conversationId)).value_or(QList<ChatMessage>());
}

// One change of a history: finished when its result is in memory, or when it gives up.
struct LocalStorageService::HistoryTurn {
    store::Completion done;
    HistoryTurn() = default;
    HistoryTurn(const HistoryTurn&) = delete;
    HistoryTurn& operator=(const HistoryTurn&) = delete;
    // Finishing in the destructor covers every way out of a change, thrown errors included. This
    // is also why copies are forbidden: the end of a copy would let the next change start too
    // early.
    ~HistoryTurn() { done.succeed(); }
};

struct LocalStorageService::HistoryTurns {
    // Weak pointers, because a turn ends when its last owner drops it; a strong one in this table
    // would keep it from ever ending.
    QHash<QString, std::weak_ptr<HistoryTurn>> newest;
};

// Queues the changes of one history. The caller owns the returned turn and holds it until its
// result is in memory; dropping it lets the next change run.
QCoro::Task<std::shared_ptr<LocalStorageService::HistoryTurn>> LocalStorageService::takeHistoryTurn(QString key)
{
    if (!historyTurns_)
        historyTurns_ = std::make_shared<HistoryTurns>();
    // Ended turns leave nothing behind: the table holds the histories changing now.
    for (auto it = historyTurns_->newest.begin(); it != historyTurns_->newest.end();)
        it = it.value().expired() ? historyTurns_->newest.erase(it) : std::next(it);
    std::optional<store::Completion> before;
    // Only the completion of the running turn is copied. Holding the turn itself across the wait
    // would keep it alive, and the wait would never end.
    if (const std::shared_ptr<HistoryTurn> running = historyTurns_->newest.value(key).lock())
        before = running->done;
    auto turn = std::make_shared<HistoryTurn>();
    // The new turn is entered before the wait, which makes a chain: with A running, B waits for A,
    // and C, asked for next, finds B here and waits for B.
    historyTurns_->newest.insert(key, turn);
    if (before && !before->isDone()) {
        store::Completion waiting = *before;
        co_await waiting;
    }
    // No member is touched after the wait, so the callers are the ones to check that the service
    // still exists.
    co_return turn;
}

// Puts an encoded history into memory, starts its write and passes the turn on. The order matters:
// old bytes aside first, then memory, then the store, and the turn only after that.
QCoro::Task<void> LocalStorageService::writeHistory(QString key, QList<ChatMessage> messages, EncodedHistory encoded,
                                                    std::optional<UnreadableHistory> unreadable,
                                                    std::shared_ptr<HistoryTurn> turn)
{
    // A history that failed to load is never saved over: it is kept aside first, and
    // when that fails the save fails too.
    if (unreadable) {
        std::weak_ptr<int> alive = alive_;
        QCoro::Task<void> keeping = preserveStorageBytesAside(unreadable->key, unreadable->bytes);
        co_await keeping;
        // The wait above may have outlasted the service, and the lines below use its members.
        throwIfGone(alive);
    }
    // The history this one replaces is let go on the file-work pool, its large buffers a
    // piece at a time: handing a large history's memory back costs time in proportion to
    // its size.
    struct Replaced {
        OrderedTextMap::Held cached;
        DecodedHistory decoded;
    };
    // Both holds are taken before the entries are overwritten below. Without them the old buffers
    // could be freed right there, on this thread.
    auto replaced = std::make_shared<Replaced>(Replaced{cache_.held(key), decoded_.value(key)});
    // The memory keeps the history as the very bytes stored: its text is made only if a
    // reader asks for it as text.
    cache_.insertUtf8(key, encoded.bytes);
    // The store holds these very bytes once the write has started, so the next read
    // takes the messages as they are.
    decoded_.insert(key, DecodedHistory{encoded.bytes, std::move(messages)});
    // The bytes are moved away only here, as the memory and decoded_ above needed their own share
    // of them first.
    QCoro::Task<void> writing = writeStorageBytes(key, std::move(encoded.bytes));
    // The memory holds the new history: the next change of it may start. The store no
    // longer holds the old bytes either, so the last hold of them is the one let go here.
    turn.reset();
    store::runFileWork([replaced = std::move(replaced)]() mutable {
        store::releaseInPieces(replaced->cached.text);
        store::releaseInPieces(replaced->cached.utf8);
        store::releaseInPieces(replaced->decoded.bytes);
        // Drops the last hold inside the work, so that what remains of the old messages is freed
        // on the pool as well.
        replaced.reset();
        return true;
    });
    // The caller waits until the write has ended, although the turn was given up earlier: a later
    // change may already be running by then.
    co_await writing;
}

namespace {

// The stored form of a history, built on the file-work pool, never on the UI thread.
// With `stored` (the bytes the store holds), only the appended messages are encoded and
// the kept ones keep their stored bytes.
QFuture<LocalStorageService::EncodedHistory> encodeHistoryOffThread(std::optional<QByteArray> stored,
                                                                    qsizetype dropped, QList<ChatMessage> appended,
                                                                    QList<ChatMessage> messages)
{
    return store::runFileWork([stored = std::move(stored), dropped, appended = std::move(appended),
                               messages = std::move(messages)] {
        // Appending may yield nothing, and then the whole history is encoded instead. This is why
        // the full list is passed along even when the stored bytes are given.
        std::optional<QByteArray> bytes;
        if (stored)
            bytes = appendToStoredHistory(*stored, dropped, appended);
        if (!bytes)
            bytes = encodeMessageHistory(messages);
        return LocalStorageService::EncodedHistory{*bytes};
    });
}

} // namespace

// Replaces the whole history with `messages`, cut to the newest ones that fit the limit.
QCoro::Task<void> LocalStorageService::saveMessages(qint64 conversationId, QList<ChatMessage> messages)
{
    // Built before the first wait, so the save stays with the account it was asked for even if the
    // account changes meanwhile.
    const QString key = chatKey(conversationId);
    const std::weak_ptr<int> alive = alive_;
    // The turn is taken as the change is asked for, before the history's first read, so
    // that changes of one history run in the order they were asked for.
    QCoro::Task<std::shared_ptr<HistoryTurn>> waiting = takeHistoryTurn(key);
    std::shared_ptr<HistoryTurn> turn = co_await waiting;
    throwIfGone(alive);
    // Loading first means that the check of the old history below can find its bytes in memory
    // instead of reading the file on this thread.
    QCoro::Task<void> loading = loadHistory(key);
    co_await loading;
    throwIfGone(alive);
    std::optional<UnreadableHistory> unreadable;
    // The old messages themselves are not needed. The call only finds out whether they read, and
    // if not, their raw bytes go along to be kept aside.
    if (!storedHistory(key))
        unreadable = UnreadableHistory{key, readBytes(key).value_or(QByteArray())};
    messages = trimMessages(std::move(messages));
    QFuture<EncodedHistory> encoding = encodeHistoryOffThread(std::nullopt, 0, {}, messages);
    EncodedHistory encoded = co_await encoding;
    throwIfGone(alive);
    // The turn moves into writeHistory, which ends it as soon as the memory holds the new history.
    // A share kept here would hold up the next change until the write is done.
    QCoro::Task<void> writing =
        writeHistory(key, std::move(messages), std::move(encoded), std::move(unreadable), std::move(turn));
    co_await writing;
}

// Adds messages to the stored history and returns the merged, trimmed result.
QCoro::Task<QList<ChatMessage>> LocalStorageService::mergeMessages(qint64 conversationId, QList<ChatMessage> incoming)
{
    // With nothing to merge the answer is an empty list, not the stored history, and nothing is
    // read or written.
    if (incoming.isEmpty())
        co_return QList<ChatMessage>();
    const std::weak_ptr<int> alive = alive_;
    // The history of the account the merge was asked for, whatever happens meanwhile; its
    // turn is taken at once (see saveMessages).
    const QString key = chatKey(conversationId);
    QCoro::Task<std::shared_ptr<HistoryTurn>> waiting = takeHistoryTurn(key);
    std::shared_ptr<HistoryTurn> turn = co_await waiting;
    throwIfGone(alive);
    QCoro::Task<void> loading = loadHistory(key);
    co_await loading;
    throwIfGone(alive);
    // The same choice as historyKey, but made with the key fixed above. Calling historyKey here
    // would resolve the account anew, after the waits.
    const QString storedKey =
        cache_.contains(key) || readStorageBytes(key) ? key : legacyChatKey(conversationId);
    const std::optional<QList<ChatMessage>> decoded = storedHistory(storedKey);
    const QList<ChatMessage> existing = decoded.value_or(QList<ChatMessage>());

    // Plain appending needs the first new message to be strictly later than the last stored one.
    // At the same instant, or earlier, the lists go through mergeChatMessages.
    const bool appending =
        !existing.isEmpty() && incoming.first().createdAt.compareInstant(existing.last().createdAt) > 0;
    QList<ChatMessage> merged = appending ? existing + incoming : mergeChatMessages(existing, incoming);
    // Were the limit 100, 98 stored and 5 new messages would make 103, so dropped is 3 and the
    // three oldest go.
    const qsizetype dropped = std::max<qsizetype>(0, merged.size() - kMaxStoredMessages);
    merged = trimMessages(std::move(merged));

    std::optional<QByteArray> stored;
    // Stored bytes can be reused only when messages were purely appended, the bytes lie under the
    // key being written, and the cut stays within the stored part. Were the limit 100, 98 stored
    // and 250 new messages would drop 248, which reaches into the new ones, so everything is
    // encoded afresh.
    if (appending && storedKey == key && dropped <= existing.size()) {
        // The stored messages keep their stored bytes: only the new ones are encoded.
        const auto cached = decoded_.constFind(key);
        if (cached != decoded_.constEnd())
            stored = cached->bytes;
    }
    std::optional<UnreadableHistory> unreadable;
    // Here the merge ran against an empty list, so the result lacks the unreadable messages. Their
    // bytes are kept under the key they came from, which may be the older one.
    if (!decoded)
        unreadable = UnreadableHistory{storedKey, readBytes(storedKey).value_or(QByteArray())};
    QFuture<EncodedHistory> encoding = encodeHistoryOffThread(std::move(stored), dropped, incoming, merged);
    EncodedHistory encoded = co_await encoding;
    throwIfGone(alive);
    // `merged` is copied and not moved, because it is also the return value.
    QCoro::Task<void> saving = writeHistory(key, merged, std::move(encoded), std::move(unreadable), std::move(turn));
    co_await saving;
    co_return merged;
}

QCoro::Task<void> LocalStorageService::deleteMessages(qint64 conversationId)
{
    // After any change of the history still under way, so that none puts it back.
    const std::weak_ptr<int> alive = alive_;
    const QString key = chatKey(conversationId);
    QCoro::Task<std::shared_ptr<HistoryTurn>> waiting = takeHistoryTurn(key);
    std::shared_ptr<HistoryTurn> turn = co_await waiting;
    throwIfGone(alive);
    decoded_.remove(key);
    QCoro::Task<void> removing = removeValue(key);
    // The turn ends once the removal has been started, so a change waiting behind it runs after
    // the removal but need not wait for the store.
    turn.reset();
    co_await removing;
}

// ---- unsent changes ----

QString LocalStorageService::unsentChatChangeKey(qint64 conversationId) const
{
    return accountPrefix() + QStringLiteral("_unsent_chat_change_") + QString::number(conversationId);
}

// Lists the conversations of the current account that have a readable unsent change; an entry that
// does not read is left out.
QList<qint64> LocalStorageService::conversationsWithUnsentChanges() const
{
    const QString prefix = accountPrefix() + QStringLiteral("_unsent_chat_change_");
    QList<qint64> ids;
    for (const QString& key : storageKeys()) {
        if (!key.startsWith(prefix))
            continue;
        bool ok = false;
        // The rest of the key must be a whole positive number: "42" is taken, "abc", "0" and "-1"
        // are not. As "042" also gives 42, an id already listed is skipped. The entry is parsed
        // last, being the costly check.
        const qint64 id = QStringView(key).mid(prefix.size()).toLongLong(&ok);
        if (ok && id > 0 && !ids.contains(id) && readUnsentChatChange(key))
            ids.append(id);
    }
    return ids;
}

std::optional<LocalStorageService::UnsentChatChange> LocalStorageService::readUnsentChatChange(const QString& key) const
{
    const std::optional<QString> value = readValue(key);
    if (!value || value->isEmpty())
        return std::nullopt;
    const std::optional<Json> json = parseJson(*value);
    if (!json || !json->is_object())
        return std::nullopt;
    try {
        UnsentChatChange change;
        // These three fields fall back to a default when absent, while a missing or misshapen
        // message list voids the entry.
        change.replace = json->value("replace", false);
        change.serial = json->value("serial", qint64(0));
        change.keepsConversation = json->value("keeps_conversation", false);
        const auto messages = json->find("messages");
        if (messages == json->end() || !messages->is_array())
            return std::nullopt;
        for (const Json& message : *messages)
            change.messages.append(ChatMessage::fromJson(message));
        return change;
    } catch (const std::exception&) {
        // One message that throws discards the whole change, so a caller never gets part of it.
        return std::nullopt;
    }
}

// Stores the change under `key`, or removes the entry when there is no change. The caller supplies
// the key, so the account is not resolved again here.
QCoro::Task<void> LocalStorageService::saveUnsentChatChange(QString key, std::optional<UnsentChatChange> change)
{
    if (!change) {
        QCoro::Task<void> removing = removeValue(key);
        co_await removing;
        co_return;
    }
    Json messages = Json::array();
    for (const ChatMessage& message : std::as_const(change->messages))
        messages.push_back(message.toJson());
    // The field names must match those read in readUnsentChatChange, where an absent flag or
    // serial silently becomes its default.
    const Json value{{"replace", change->replace},
                     {"serial", change->serial},
                     {"keeps_conversation", change->keepsConversation},
                     {"messages", std::move(messages)}};
    QCoro::Task<void> writing = writeValue(key, dumpJson(value));
    co_await writing;
}

// ---- conversation settings ----

ConversationSettings LocalStorageService::readConversationSettings(const Character& character,
                                                                   qint64 conversationId) const
{
    const StoredValue stored =
        readWithFallback(conversationSettingsKey(conversationId), legacyConversationSettingsKey(conversationId));
    if (stored.value && !stored.value->isEmpty()) {
        if (const std::optional<Json> json = parseJson(*stored.value); json && json->is_object()) {
            try {
                return ConversationSettings::fromJson(*json, character, conversationId);
            } catch (const std::exception&) {
            }
        }
    }
    // Reached when nothing is stored, the value is empty or it does not read, so callers get
    // usable settings in every one of these cases.
    return ConversationSettings::defaultsFor(character, conversationId);
}

QCoro::Task<void> LocalStorageService::saveConversationSettings(ConversationSettings settings)
{
    QCoro::Task<void> writing =
        writeValue(conversationSettingsKey(settings.conversationId), dumpJson(settings.toJson()));
    co_await writing;
}

QCoro::Task<void> LocalStorageService::deleteConversationSettings(qint64 conversationId)
{
    QCoro::Task<void> removing = removeValue(conversationSettingsKey(conversationId));
    co_await removing;
}

// ---- conversation catalogs ----

QList<ChatConversation> LocalStorageService::readChatConversationCatalog(const Character& character) const
{
    const std::optional<QString> value = readValue(chatConversationCatalogPrefix() + QString::number(character.id));
    if (!value || value->isEmpty())
        return {};
    const std::optional<Json> json = parseJson(*value);
    if (!json || !json->is_array())
        return {};
    QList<ChatConversation> conversations;
    try {
        for (const Json& element : *json) {
            // Elements that are no objects are skipped, but an object that throws while it is read
            // makes the whole catalog come back empty.
            if (element.is_object())
                conversations.append(ChatConversation::fromJson(element));
        }
    } catch (const std::exception&) {
        return {};
    }
    return conversations;
}

// Replaces the character's whole catalog: conversations missing from the list are dropped from it.
QCoro::Task<void> LocalStorageService::saveChatConversationCatalog(qint64 characterId,
                                                                   QList<ChatConversation> conversations)
{
    Json array = Json::array();
    for (const ChatConversation& conversation : std::as_const(conversations))
        array.push_back(catalogEntry(conversation));
    QCoro::Task<void> writing =
        writeValue(chatConversationCatalogPrefix() + QString::number(characterId), dumpJson(array));
    co_await writing;
}

QCoro::Task<void> LocalStorageService::removeChatConversationCatalogEntry(qint64 conversationId)
{
    std::weak_ptr<int> alive = alive_;
    const QString prefix = chatConversationCatalogPrefix();
    QStringList keys;
    QSet<QString> seen;
    // The keys are gathered before any write, since writes suspend and may change both key lists.
    // A key known to memory and store alike is taken once, so its catalog is not rewritten twice.
    const auto collect = [&](const QStringList& candidates) {
        for (const QString& key : candidates) {
            if (key.startsWith(prefix) && !seen.contains(key)) {
                seen.insert(key);
                keys.append(key);
            }
        }
    };
    collect(cache_.keys());
    collect(storageKeys());

    for (const QString& key : std::as_const(keys)) {
        // Read afresh in each round, after the wait of the previous write, and not gathered up
        // front with the keys.
        const std::optional<QString> value = readValue(key);
        if (!value || value->isEmpty())
            continue;
        const std::optional<Json> json = parseJson(*value);
        if (!json || !json->is_array())
            continue;
        Json kept = Json::array();
        bool usable = true;
        for (const Json& element : *json) {
            if (!element.is_object())
                continue;
            const std::optional<qint64> id = catalogEntryId(element);
            // One id of an unexpected type leaves the whole catalog untouched, as it cannot be
            // told which conversation the entry stands for.
            if (!id) {
                usable = false;
                break;
            }
            if (*id != conversationId)
                kept.push_back(element);
        }
        if (!usable)
            continue;
        QCoro::Task<void> writing = writeValue(key, dumpJson(kept));
        co_await writing;
        // The next round uses members again, so the coroutine must not go on once the service is
        // gone.
        throwIfGone(alive);
    }
}

// ---- home snapshot and recent chats ----

std::optional<HomeSnapshot> LocalStorageService::decodeHomeSnapshot(const StoredValue& stored) const
{
    // A missing and a damaged snapshot both give nothing. A caller that must tell them apart looks
    // at the stored value too, as upsertRecentChat does.
    if (!stored.value || stored.value->isEmpty())
        return std::nullopt;
    const std::optional<Json> json = parseJson(*stored.value);
    if (!json || !json->is_object())
        return std::nullopt;
    try {
        return HomeSnapshot::fromJson(*json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<HomeSnapshot> LocalStorageService::readHomeSnapshot() const
{
    return decodeHomeSnapshot(readWithFallback(homeSnapshotKey(), kLegacyHomeSnapshotKey));
}

QCoro::Task<void> LocalStorageService::saveHomeSnapshot(HomeSnapshot snapshot)
{
    QCoro::Task<void> writing = writeValue(homeSnapshotKey(), dumpJson(snapshot.toJson()));
    co_await writing;
}

// Puts the conversation at the top of the recent chats, replacing its old row and leaving the rest
// of the snapshot as it was.
QCoro::Task<void> LocalStorageService::upsertRecentChat(qint64 conversationId, Character character, QString title,
                                                        ChatMessage lastMessage, std::optional<bool> pinned)
{
    const StoredValue stored = readWithFallback(homeSnapshotKey(), kLegacyHomeSnapshotKey);
    const std::optional<HomeSnapshot> cached = decodeHomeSnapshot(stored);
    const HomeSnapshot snapshot = cached.value_or(HomeSnapshot{});

    std::optional<bool> oldPinned;
    QList<RecentChat> recentChats;
    for (const RecentChat& chat : snapshot.recentChats) {
        // All rows of this conversation are left out, so duplicates vanish; the pin of the first
        // one found is remembered.
        if (chat.conversationId == conversationId) {
            if (!oldPinned)
                oldPinned = chat.isPinned;
            continue;
        }
        recentChats.append(chat);
    }
    RecentChat row;
    row.conversationId = conversationId;
    row.character = std::move(character);
    row.title = std::move(title);
    row.lastMessage = std::move(lastMessage);
    row.updatedAt = QStringLiteral("刚刚");
    row.hasUnread = false;
    // A given `pinned` wins, then the old row's pin, then false. With no value given, a pinned
    // chat stays pinned; with false given, it is unpinned.
    row.isPinned = pinned.value_or(oldPinned.value_or(false));
    recentChats.prepend(row);

    HomeSnapshot updated = snapshot;
    updated.recentChats = recentChats;

    // A snapshot that no longer reads is kept aside (best effort) before this one replaces it.
    if (!cached && stored.value && !stored.value->isEmpty()) {
        std::weak_ptr<int> alive = alive_;
        // A failure here is swallowed, unlike in writeHistory: the new snapshot is saved even if
        // the damaged one could not be kept.
        try {
            QCoro::Task<void> keeping = preserveStorageValueAside(stored.key, *stored.value);
            co_await keeping;
        } catch (const std::exception&) {
        }
        throwIfGone(alive);
    }
    QCoro::Task<void> saving = saveHomeSnapshot(updated);
    co_await saving;
}

QCoro::Task<void> LocalStorageService::removeRecentChat(qint64 conversationId)
{
    // The snapshot may come from the older key. The shortened one is saved under the account's
    // key, which is looked up first from then on.
    std::optional<HomeSnapshot> snapshot = readHomeSnapshot();
    if (!snapshot)
        co_return;
    HomeSnapshot updated = *snapshot;
    updated.recentChats.removeIf([conversationId](const RecentChat& chat) { return chat.conversationId == conversationId; });
    QCoro::Task<void> saving = saveHomeSnapshot(updated);
    co_await saving;
}

QCoro::Task<void> LocalStorageService::deleteConversation(qint64 conversationId)
{
    // Each step resolves its keys under the current account: stop when the account
    // changed while a step was written, so another account's data is never touched.
    std::weak_ptr<int> alive = alive_;
    const std::optional<qint64> account = currentUserId_;
    // Tells two endings apart: it throws when the service is gone and returns false when the
    // account changed, in which case the remaining steps are skipped without an error.
    const auto stillSameAccount = [&] {
        throwIfGone(alive);
        return currentUserId_ == account;
    };
    // The steps run one after another, so an error in one of them ends the deletion there and the
    // later ones are not started.
    QCoro::Task<void> messages = deleteMessages(conversationId);
    co_await messages;
    if (!stillSameAccount())
        co_return;
    QCoro::Task<void> settings = deleteConversationSettings(conversationId);
    co_await settings;
    if (!stillSameAccount())
        co_return;
    QCoro::Task<void> recent = removeRecentChat(conversationId);
    co_await recent;
    if (!stillSameAccount())
        co_return;
    QCoro::Task<void> catalog = removeChatConversationCatalogEntry(conversationId);
    co_await catalog;
}

// ---- sync markers ----

QMap<qint64, QString> LocalStorageService::readSyncTimestamps() const
{
    const std::optional<QString> value = readValue(accountPrefix() + QStringLiteral("_sync_timestamps"));
    if (!value || value->isEmpty())
        return {};
    const std::optional<Json> json = parseJson(*value);
    if (!json || !json->is_object())
        return {};
    QMap<qint64, QString> timestamps;
    // JSON keys are text, so "42" is turned back into 42. A key that is no integer is filed under
    // 0, and of several such keys the last one read stays.
    for (auto it = json->begin(); it != json->end(); ++it)
        timestamps.insert(parseIntLiteral(fromStd(it.key())).value_or(0), jsonText(it.value()));
    return timestamps;
}

QCoro::Task<void> LocalStorageService::saveSyncTimestamps(QMap<qint64, QString> timestamps)
{
    Json object = Json::object();
    for (auto it = timestamps.cbegin(); it != timestamps.cend(); ++it)
        object[std::to_string(it.key())] = toStd(it.value());
    QCoro::Task<void> writing = writeValue(accountPrefix() + QStringLiteral("_sync_timestamps"), dumpJson(object));
    co_await writing;
}

bool LocalStorageService::readConversationsSynced() const
{
    // Anything but "1" counts as not synced, a missing value included.
    return readValue(accountPrefix() + QStringLiteral("_conversations_synced")) == QStringLiteral("1");
}

QCoro::Task<void> LocalStorageService::saveConversationsSynced(bool synced)
{
    // False is written as "0" and the entry is not removed, though both read back as false.
    QCoro::Task<void> writing = writeValue(accountPrefix() + QStringLiteral("_conversations_synced"),
                                           synced ? QStringLiteral("1") : QStringLiteral("0"));
    co_await writing;
}

} // namespace korvel
