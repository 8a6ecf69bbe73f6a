#pragma once

#include "utils/api_error.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <optional>

class QNetworkReply;

namespace korvel {

// Decodes UTF-8 that arrives in pieces. A character whose bytes are split over two
// pieces comes out whole; malformed bytes, and an incomplete character left at the
// end, are errors.
class Utf8ChunkDecoder {
public:
    // Decodes what is complete and keeps an incomplete trailing character for the
    // next piece. Throws ApiError on malformed bytes.
    QString decode(const QByteArray& bytes);
    // Ends the input. Throws ApiError when an incomplete character is left over.
    void finish();

private:
    QByteArray carry_;
};

// The body of a streamed answer as text chunks, in arrival order. Owns the network
// reply: destroying the stream, or cancel(), abandons the response. A reply destroyed
// under the stream (with its network manager) ends the read with "Connection aborted".
class TextChunkStream : public QObject, public std::enable_shared_from_this<TextChunkStream> {
    Q_OBJECT
public:
    // Takes over a reply whose head has arrived; reads its body from now on.
    static std::shared_ptr<TextChunkStream> fromReply(QNetworkReply* reply);
    ~TextChunkStream() override;

    // The next chunk; nothing once the body has ended. Throws the stream's error
    // (a network failure or malformed UTF-8) after the chunks before it.
    QCoro::Task<std::optional<QString>> next();
    // Every remaining chunk joined.
    QCoro::Task<QString> readAll();
    // Stops reading and drops the connection. next() then reports the end.
    void cancel();

    bool isFinished() const { return ended_ && pending_.isEmpty(); }

signals:
    // A chunk, the end or an error became available.
    void updated();

private:
    struct UpdateAwaiter;
    TextChunkStream() = default;
    void notifyWaiters();
    void attach(QNetworkReply* reply);
    void onReadyRead();
    void onFinished();
    void onReplyDestroyed();
    void releaseReply();

    QPointer<QNetworkReply> reply_;
    Utf8ChunkDecoder decoder_;
    QList<QString> pending_;
    std::optional<ApiError> error_;
    bool ended_ = false;
    bool cancelled_ = false;
    QList<std::coroutine_handle<>> waiters_;
};

} // namespace korvel
