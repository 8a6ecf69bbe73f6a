#pragma once

// The file-backed key-value store: one process-wide, insertion-ordered map from text
// keys to text values, loaded once from the storage folder and mirrored back to files.
// Each plain key lives in a file of its own in the folder "values" (a compact JSON object
// with that one member), so a write costs that key's bytes; the message history of a
// signed-in account ("account_<digits>_chat_<digits>") lives in its own file in the
// folder "chats". An older version's single "storage.json" is read at load, its entries
// are moved into their own files and it is then deleted.
//
// Every file is replaced atomically and writes of one file are serialised, so a file
// always holds one complete snapshot and the newest one wins. Once loaded, a write or
// removal changes the map inside the call; a read right after it sees the new value.
// A "storage.json", value file or chat file whose content is damaged is moved aside
// (".corrupt-<time>") before anything can overwrite it; a chat file must hold a message
// history that reads (an empty one is damaged too). A file that exists but cannot be
// read (no permission, a folder in its place), or is damaged and cannot be moved aside,
// stays as it is and is never overwritten: writes of it fail. While that file is
// "storage.json", whose keys are unknown, every write of a plain key fails. A chat key
// lives only in its chat file once that is written; replacing a chat file keeps the
// version it replaces beside it ("<file>.previous"), the fallback when the file itself is
// unusable.

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace korvel {

// Loads "storage.json" and the chat files the first time; afterwards completes at once.
// Never fails: the store goes on without a file it cannot use (storageStoreProblems).
QCoro::Task<void> initializeStorageStore();

// For a chat key its chat-file copy when present, else the plain entry; else absent.
std::optional<QString> readStorageValue(const QString& key);

// The value as UTF-8 bytes, as readStorageValue finds it. A chat key's copy is held as
// bytes, so reading it this way converts nothing.
std::optional<QByteArray> readStorageBytes(const QString& key);

// Sets the key and completes when its file is written; fails with the file error.
QCoro::Task<void> writeStorageValue(QString key, QString value);
// The same with the value as UTF-8 bytes; a chat key's bytes go to its file unchanged.
QCoro::Task<void> writeStorageBytes(QString key, QByteArray value);

// A chat file is only checked for the shape of a history when the store loads; its
// messages are decoded when first read. When that decoding fails, the reader calls this:
// the file is kept aside like any damaged chat file, and the newest good copy takes its
// place (its previous version when `usable` accepts it, else its plain fallback copy).
// Returns what the key now reads as bytes. Does nothing to a copy this process wrote.
std::optional<QByteArray> replaceDamagedChatCopy(const QString& key,
                                                 const std::function<bool(const QByteArray&)>& usable);

// The file a chat key's copy is still to be read from, when the load only checked it;
// nothing once its bytes are in memory (or there is no copy).
std::optional<QString> unreadChatFile(const QString& key);
// Puts the bytes read off the UI thread from that file (as the first read would take
// them: the newest messages a history keeps) in place of the unread copy. False, and
// nothing changes, when the copy is no longer the unread one of that file.
bool adoptChatFileBytes(const QString& key, const QString& path, const QByteArray& bytes);

// Queues one more write of every entry whose newest value is in memory only because its
// last write failed (a disk that was full may have room again). Called at the end, before
// the file work drains; the writes' own results are only logged.
void retryFailedWrites();

// Removes the key and completes when the files no longer hold it.
QCoro::Task<void> removeStorageValue(QString key);

// Every plain key in the map's order, then the chat keys held only by their chat files.
QStringList storageKeys();

// What the load found that keeps the store from writing a file: one text per file that
// exists but could not be read (or, damaged, could not be moved aside), naming the file
// and the cause. Writes of such a file fail: the user is told the folder, the log gets
// this text. Empty when there is none.
QStringList storageStoreProblems();

// Whether the store could write in its folders when it loaded: `full` (the disk is full;
// reads work, writes fail until there is room) or `unusable` (a folder the client may not
// write in, a read-only disk), with a short Chinese sentence naming the folder and the
// cause for the user. The detail is in the log.
struct StorageStoreCondition {
    enum class Kind { usable, full, unusable };
    Kind kind = Kind::usable;
    QString message;
};
StorageStoreCondition storageStoreCondition();

// Keeps a value that could not be used in a file of its own in the storage folder
// ("<key>.corrupt-<time>"), before a caller overwrites the key. Fails with ApiError when
// the copy cannot be written.
QCoro::Task<void> preserveStorageValueAside(QString key, QString value);
QCoro::Task<void> preserveStorageBytesAside(QString key, QByteArray value);

namespace testing {
// Forgets the loaded state and the map, as at process start. Tests only.
void resetStorageStore();
// Runs where a rewrite of an older version's "storage.json" makes its text, on the thread
// that makes it; set it while no rewrite runs. Tests only.
void setMainFileEncodeHook(std::function<void()> hook);
} // namespace testing

} // namespace korvel
