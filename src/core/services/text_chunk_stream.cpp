#include "services/text_chunk_stream.h"

#include "services/network_errors.h"

#include <QNetworkReply>
#include <QUtf8StringView>


namespace korvel {

namespace {

// Bytes of a UTF-8 sequence announced by its lead byte; 0 for a byte that cannot
// start one.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

ApiError malformedUtf8()
{
    return ApiError(QStringLiteral("Malformed UTF-8 in the response body"));
}

} // namespace

QString Utf8ChunkDecoder::decode(const QByteArray& bytes)
{
    QByteArray data = carry_ + bytes;
    carry_.clear();
    // Keep back a trailing lead byte whose sequence is not complete yet.
    const qsizetype size = data.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(data[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        const int needed = sequenceLength(byte);
        if (needed > back) {
            carry_ = data.right(back);
            data.chop(back);
        }
        break;
    }
    if (!QUtf8StringView(data).isValidUtf8()) {
        carry_.clear();
        throw malformedUtf8();
    }
    return QString::fromUtf8(data);
}

void Utf8ChunkDecoder::finish()
{
    if (!carry_.isEmpty()) {
        carry_.clear();
        throw ApiError(QStringLiteral("Malformed UTF-8 in the response body: truncated character at the end"));
    }
}

// Suspends next() until the stream changes. The waiter is resumed from the event
// loop, never inside the network reply's signal.
struct TextChunkStream::UpdateAwaiter {
    TextChunkStream* stream;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { stream->waiters_.append(handle); }
    void await_resume() const noexcept {}
};

void TextChunkStream::notifyWaiters()
{
    const auto waiters = std::exchange(waiters_, {});
    for (const auto handle : waiters)
        QMetaObject::invokeMethod(this, [handle] { handle.resume(); }, Qt::QueuedConnection);
    emit updated();
}

std::shared_ptr<TextChunkStream> TextChunkStream::fromReply(QNetworkReply* reply)
{
    std::shared_ptr<TextChunkStream> stream(new TextChunkStream);
    stream->attach(reply);
    return stream;
}

TextChunkStream::~TextChunkStream()
{
    releaseReply();
}

void TextChunkStream::attach(QNetworkReply* reply)
{
    reply_ = reply;
    connect(reply, &QNetworkReply::readyRead, this, &TextChunkStream::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &TextChunkStream::onFinished);
    // The reply can go without finishing: its network manager (the service client)
    // destroys it when it goes itself. The read then ends with an error, never waits.
    connect(reply, &QObject::destroyed, this, &TextChunkStream::onReplyDestroyed);
    // Bytes that came with the head, or a body that is already complete.
    if (reply->bytesAvailable() > 0)
        onReadyRead();
    if (reply->isFinished())
        onFinished();
}

void TextChunkStream::onReadyRead()
{
    if (!reply_ || ended_)
        return;
    const QByteArray bytes = reply_->readAll();
    if (bytes.isEmpty())
        return;
    try {
        const QString text = decoder_.decode(bytes);
        if (!text.isEmpty())
            pending_.append(text);
    } catch (const ApiError& error) {
        error_ = error;
        ended_ = true;
        releaseReply();
    }
    notifyWaiters();
}

void TextChunkStream::onFinished()
{
    if (!reply_ || ended_)
        return;
    onReadyRead();
    if (ended_)
        return;
    ended_ = true;
    const auto error = reply_->error();
    if (error != QNetworkReply::NoError && !cancelled_) {
        error_ = ApiError(networkErrorMessage(error));
    } else if (!cancelled_) {
        try {
            decoder_.finish();
        } catch (const ApiError& e) {
            error_ = e;
        }
    }
    releaseReply();
    notifyWaiters();
}

void TextChunkStream::onReplyDestroyed()
{
    reply_.clear();
    if (ended_)
        return;
    ended_ = true;
    error_ = ApiError(networkErrorMessage(QNetworkReply::OperationCanceledError));
    notifyWaiters();
}

void TextChunkStream::releaseReply()
{
    if (!reply_)
        return;
    QNetworkReply* reply = reply_;
    reply_.clear();
    disconnect(reply, nullptr, this, nullptr);
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}

void TextChunkStream::cancel()
{
    if (ended_)
        return;
    cancelled_ = true;
    ended_ = true;
    pending_.clear();
    releaseReply();
    notifyWaiters();
}

QCoro::Task<std::optional<QString>> TextChunkStream::next()
{
    const auto self = shared_from_this(); // keeps the stream alive while waiting
    while (true) {
        if (!pending_.isEmpty())
            co_return pending_.takeFirst();
        if (error_)
            throw *error_;
        if (ended_)
            co_return std::nullopt;
        co_await UpdateAwaiter{this};
    }
}

QCoro::Task<QString> TextChunkStream::readAll()
{
    const auto self = shared_from_this();
    QString all;
    while (true) {
        auto reading = next();
        const std::optional<QString> chunk = co_await reading;
        if (!chunk)
            break;
        all += *chunk;
    }
    co_return all;
}

} // namespace korvel
