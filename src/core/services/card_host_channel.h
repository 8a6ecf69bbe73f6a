#pragma once

// The private channel between the client and its card host program: the host's
// standard input and output, nothing anyone else can connect to. Each message is a
// frame: its length (4 bytes, big-endian) and a QDataStream payload that starts with the
// message's kind. Every frame has a bound; a frame over it, or one that does not read
// as its kind, ends the channel.

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QImage>
#include <QSize>

#include <optional>

namespace korvel::cardhost {

// Client to host.
enum class Request : quint8 {
    createView = 1, // id, bridge script, proxy user, proxy password, size, placeholder,
                    // names decided (name: allowed), then the page's raw bytes; the view's
                    // backdrop follows as a backdrop frame
    closeView,      // id
    runScript,      // id, request id, bridge world (bool), script
    verdict,        // id, host, allowed
    backdrop,       // id, image
    placeholder,    // id, colour (invalid: none)
    shownRegion,    // id, region (empty: all of it)
    key,            // id, type, key, modifiers, text, auto-repeat, count, scan code, virtual key, native modifiers
    showView,       // id: the page has loaded, its view shows
    ping,           // serial: answered at once by the host's window thread
};

// Host to client.
enum class Event : quint8 {
    ready = 1,     // reason no view can be shown (empty when one can)
    viewWindow,    // id, native window id, card address: sent once the view's backdrop has come
    hostCall,      // id, name, arguments (JSON array)
    linkClicked,   // id, address
    loadFinished,  // id, ok
    rendererGone,  // id
    renderer,      // id, process id, resident bytes
    scriptResult,  // request id, result (JSON array of one value)
    ask,           // id, host
    userInput,     // id, input kind, auto-repeat
    viewFailed,    // id, reason
    pong,          // serial of the ping answered
};

// What the user did in a card's window, as the host reports it.
enum class Input : quint8 { press = 1, release, keyPress, keyRelease };

// Why a view ended when a newer card took the one live view the engine keeps.
inline QString viewReplacedText()
{
    return QStringLiteral("另一个网页开场白已打开，此开场白已停止显示");
}

// Bounds of one frame's payload: the client sends pages (a card's page may be large),
// the host sends small messages only.
constexpr qint64 maxRequestBytes = 256LL * 1024 * 1024;
constexpr qint64 maxEventBytes = 4LL * 1024 * 1024;

constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_4;

// A picture as it goes over the channel: its size and its pixels as they are (no
// compression to spend the sender's time on).
struct RawImage {
    QSize size;
    QByteArray pixels; // premultiplied ARGB32, rows without padding
    double pixelRatio = 1;
};
RawImage rawImage(const QImage& image);
// The picture back; a null one when the size is out of bounds or the pixels do not fit it.
QImage fromRawImage(const RawImage& raw);
inline QDataStream& operator<<(QDataStream& out, const RawImage& raw)
{
    return out << raw.size << raw.pixels << raw.pixelRatio;
}
inline QDataStream& operator>>(QDataStream& in, RawImage& raw)
{
    return in >> raw.size >> raw.pixels >> raw.pixelRatio;
}

// A backdrop in a size that costs little to send and to draw: at most
// `maxBackdropPixels`, scaled down (its pixel ratio lowered, so it still covers the same
// area) when larger. Its detail hardly matters: it shows only where the page is clear.
constexpr qint64 maxBackdropPixels = 256 * 1024;
QImage cheapBackdrop(const QImage& image);

// A frame holding the kind and the values, in order.
template <typename Kind, typename... Values>
QByteArray frame(Kind kind, const Values&... values)
{
    QByteArray bytes(4, '\0');
    QDataStream out(&bytes, QIODevice::WriteOnly | QIODevice::Append);
    out.setVersion(streamVersion);
    out << quint8(kind);
    (out << ... << values);
    const quint32 size = quint32(bytes.size() - 4);
    bytes[0] = char(size >> 24);
    bytes[1] = char(size >> 16);
    bytes[2] = char(size >> 8);
    bytes[3] = char(size);
    return bytes;
}

// The start of a frame whose payload ends in `tailBytes` raw bytes sent after it (a
// page, sent as it is, without a copy). Empty when the payload would be over
// `maxPayload` (its length must fit the 4 bytes, and the reader's bound).
template <typename Kind, typename... Values>
QByteArray frameHead(Kind kind, qint64 tailBytes, qint64 maxPayload, const Values&... values)
{
    QByteArray bytes = frame(kind, values...);
    const qint64 payload = bytes.size() - 4 + tailBytes;
    if (tailBytes < 0 || payload > maxPayload || payload > qint64(0xffffffffu))
        return {};
    const quint32 size = quint32(payload);
    bytes[0] = char(size >> 24);
    bytes[1] = char(size >> 16);
    bytes[2] = char(size >> 8);
    bytes[3] = char(size);
    return bytes;
}

// Cuts frames out of the bytes as they come, holding at most one frame and its length.
class FrameReader {
public:
    explicit FrameReader(qint64 maxPayload) : maxPayload_(maxPayload) {}
    // Takes bytes in; false once a frame's length is over the bound (the reader then
    // stays failed and holds nothing).
    bool append(const char* data, qint64 size);
    // The next whole payload, if one is in.
    std::optional<QByteArray> next();
    bool failed() const { return failed_; }
    // The bytes held.
    qint64 held() const { return buffer_.size() - offset_; }

private:
    // The length of the frame at the read position; -1 while its 4 bytes are not in.
    qint64 nextLength() const;
    // False, and the reader failed and empty, when that length is 0 or over the bound.
    bool checkLength();

    qint64 maxPayload_;
    QByteArray buffer_;
    qint64 offset_ = 0;
    bool failed_ = false;
};

// A payload to read: its kind first, then values in order. ok() is false once any
// value did not read whole.
class PayloadReader {
public:
    explicit PayloadReader(const QByteArray& payload) : in_(payload)
    {
        in_.setVersion(streamVersion);
        in_ >> kind_;
    }
    quint8 kind() const { return kind_; }
    template <typename T>
    PayloadReader& operator>>(T& value)
    {
        in_ >> value;
        return *this;
    }
    // Every value read whole and nothing left over.
    bool ok() const { return in_.status() == QDataStream::Ok && in_.atEnd(); }
    // The raw bytes that end the payload (see frameHead).
    QByteArray rest() { return in_.device()->readAll(); }

private:
    QDataStream in_;
    quint8 kind_ = 0;
};

} // namespace korvel::cardhost
