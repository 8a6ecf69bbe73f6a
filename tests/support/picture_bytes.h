#pragma once

// A real PNG file's bytes, for pictures served by the fake service or picked from disk.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace korvel::testing {

// One colour over the whole picture; with an alpha channel unless the format has none.
inline QByteArray pngBytes(const QColor& color, int width = 30, int height = 45,
                           QImage::Format format = QImage::Format_ARGB32)
{
    QImage image(width, height, format);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace korvel::testing
