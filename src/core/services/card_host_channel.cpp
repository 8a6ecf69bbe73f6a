/*
 * Converts images to and from tightly packed premultiplied ARGB32 buffers, shrinks oversized
 * backdrops, and splits a byte stream into length-prefixed frames. FrameReader takes bytes through
 * append in pieces of any size, and next hands out one complete payload per call until it returns
 * nullopt. A bad length puts the reader in a failed state that these methods never leave.
 */
#include "services/card_host_channel.h"

#include <cmath>
#include <cstring>

namespace korvel::cardhost {

namespace {
constexpr int maxImageSide = 8192;
} // namespace

RawImage rawImage(const QImage& image)
{
    if (image.isNull() || image.width() > maxImageSide || image.height() > maxImageSide)
        return {};
    const QImage converted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    RawImage raw;
    raw.size = converted.size();
    raw.pixelRatio = converted.devicePixelRatio();
    // Widening to qsizetype before multiplying keeps the byte count out of int arithmetic; rows
    // are then copied singly, so the source's stride doesn't matter.
    raw.pixels.resize(qsizetype(converted.width()) * converted.height() * 4);
    const qsizetype row = qsizetype(converted.width()) * 4;
    for (int y = 0; y < converted.height(); ++y)
        memcpy(raw.pixels.data() + y * row, converted.constScanLine(y), size_t(row));
    return raw;
}

QImage cheapBackdrop(const QImage& image)
{
    const qint64 pixels = qint64(image.width()) * image.height();
    if (image.isNull() || pixels <= maxBackdropPixels)
        return image;
    // The 0.25 floor limits the loss of detail, so a very large image can stay above
    // maxBackdropPixels.
    const double scale = qMax(0.25, std::sqrt(double(maxBackdropPixels) / double(pixels)));
    QImage small = image.scaled(qMax(1, int(image.width() * scale)), qMax(1, int(image.height() * scale)),
                                Qt::IgnoreAspectRatio, Qt::FastTransformation);
    // Keeps the logical size: 4000 pixels at ratio 2 scaled to 2000 get ratio 1.
    small.setDevicePixelRatio(image.devicePixelRatio() * double(small.width()) / double(image.width()));
    return small;
}

QImage fromRawImage(const RawImage& raw)
{
    const int width = raw.size.width();
    const int height = raw.size.height();
    if (width <= 0 || height <= 0 || width > maxImageSide || height > maxImageSide
        || raw.pixels.size() != qsizetype(width) * height * 4)
        return {};
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    // A NaN ratio fails both comparisons and also becomes 1.0.
    image.setDevicePixelRatio(raw.pixelRatio >= 0.25 && raw.pixelRatio <= 8 ? raw.pixelRatio : 1.0);
    const qsizetype row = qsizetype(width) * 4;
    for (int y = 0; y < height; ++y)
        memcpy(image.scanLine(y), raw.pixels.constData() + y * row, size_t(row));
    return image;
}

// Consumed bytes are dropped only when none are left unread or over 64 KiB have piled up, which
// avoids shifting the buffer on each call.
bool FrameReader::append(const char* data, qint64 size)
{
    if (failed_)
        return false;
    // What was read goes before the buffer grows again.
    if (offset_ > 0 && (offset_ >= buffer_.size() || offset_ > 64 * 1024)) {
        buffer_.remove(0, offset_);
        offset_ = 0;
    }
    buffer_.append(data, size);
    // A length over the bound fails at once, before its payload is held.
    return checkLength();
}

std::optional<QByteArray> FrameReader::next()
{
    if (failed_ || !checkLength())
        return std::nullopt;
    const qint64 length = nextLength();
    if (length < 0 || held() < 4 + length)
        return std::nullopt;
    QByteArray payload = buffer_.mid(offset_ + 4, length);
    offset_ += 4 + length;
    // The length of the frame after this one is checked as soon as it is in.
    checkLength();
    // The payload is still returned if that check fails; the failure shows on the following call.
    return payload;
}

qint64 FrameReader::nextLength() const
{
    if (held() < 4)
        return -1;
    const auto* at = reinterpret_cast<const uchar*>(buffer_.constData() + offset_);
    // Big-endian: 00 00 01 02 gives 258.
    return (qint64(at[0]) << 24) | (qint64(at[1]) << 16) | (qint64(at[2]) << 8) | qint64(at[3]);
}

bool FrameReader::checkLength()
{
    const qint64 length = nextLength();
    // A negative length means the four-byte prefix is incomplete, which is no error; zero is one.
    if (length < 0 || (length > 0 && length <= maxPayload_))
        return true;
    failed_ = true;
    buffer_.clear();
    offset_ = 0;
    return false;
}

} // namespace korvel::cardhost
