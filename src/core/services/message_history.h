#pragma once

// The stored form of a conversation's message history: a compact JSON array of message
// objects, oldest first. Shared by the history reader, which decodes it on first use,
// and the store's loader, which checks at start that a chat file looks like one.

#include "models/chat_message.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace korvel {

// Whether the bytes have the shape of a stored history: one JSON array whose elements
// are all objects, brackets balanced, strings closed and free of control characters,
// nothing after the array. A single pass without decoding, cheap enough for every
// history at start; the members themselves are checked when the history is decoded.
// Empty bytes have no shape ("[]" is the empty history).
bool isWellFormedHistory(QByteArrayView bytes);

// The index of the first byte from `at` on that ends a plain run of text inside a JSON
// string (a quote, a backslash or a control character), or `size` when there is none.
qsizetype skipJsonStringRun(const char* data, qsizetype at, qsizetype size);

// "" is the empty history. Anything else must be a JSON array whose elements are all
// message objects that read; otherwise nothing (the whole history, not just the bad
// element). Safe to call from any thread.
std::optional<QList<ChatMessage>> decodeMessageHistory(const QByteArray& bytes);
std::optional<QList<ChatMessage>> decodeMessageHistory(const QString& text);

// The newest messages a stored history keeps.
inline constexpr qsizetype kMaxStoredMessages = 500;

// A history file read in pieces, so that a file of any size costs the memory of what is
// kept: its shape is checked as isWellFormedHistory does, and only the newest `keep`
// elements are read (none when `keep` is 0: the check alone). The file must be a regular
// file; a link is not followed and a FIFO or device is not waited on.
struct StoredHistoryFile {
    enum class Status { ok, unreadable, damaged };
    Status status = Status::ok;
    // The stored bytes: the file's own when it holds no more than `keep` elements, else
    // an array of the newest `keep` elements as they are stored.
    QByteArray bytes;
    // How many older elements were left out.
    qint64 dropped = 0;
    // Why it could not be read.
    QString error;
    // Unreadable because a link, FIFO, device or socket stands in the file's place.
    bool odd = false;
};
// `piece` is how many bytes are read at a time.
StoredHistoryFile readStoredHistoryFile(const QString& path, qsizetype keep, qint64 piece = 1 << 20);

// The stored form of the messages, in order.
QByteArray encodeMessageHistory(const QList<ChatMessage>& messages);

// The stored form of a well-formed history without its first `dropped` elements and
// with `appended` after its last one, built from the stored bytes without decoding
// them. Nothing when `stored` is not well-formed or has fewer than `dropped` elements.
std::optional<QByteArray> appendToStoredHistory(QByteArrayView stored, qsizetype dropped,
                                                const QList<ChatMessage>& appended);

} // namespace korvel
