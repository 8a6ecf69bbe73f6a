#pragma once

// How the edge of a shape looks in a picture drawn over transparency: a smooth edge has
// partly covered pixels along the outline and nothing outside it.

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <QWidget>

namespace korvel::testing {

struct EdgeReport {
    int edge = 0;    // pixels the outline crosses
    int partial = 0; // of those, how many are partly covered (0 < alpha < 255)
    int stray = 0;   // pixels clear of the outline, outside it, that are not transparent
    QString describe() const
    {
        return QStringLiteral("edge %1, partial %2, stray %3").arg(edge).arg(partial).arg(stray);
    }
    // Most edge pixels are partly covered and none lies outside.
    bool smooth() const { return edge > 0 && partial * 2 >= edge && stray == 0; }
};

// `shape` in the picture's logical coordinates (its device pixel ratio applies).
inline EdgeReport edgeOf(const QImage& picture, const QPainterPath& shape)
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    // The outline's own coverage, drawn antialiased at the picture's pixels.
    QImage coverage(image.size(), QImage::Format_ARGB32_Premultiplied);
    coverage.fill(Qt::transparent);
    {
        QPainter painter(&coverage);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(picture.devicePixelRatio(), picture.devicePixelRatio());
        painter.fillPath(shape, Qt::black);
    }
    const auto covered = [&coverage](int x, int y) {
        return x >= 0 && y >= 0 && x < coverage.width() && y < coverage.height() && qAlpha(coverage.pixel(x, y)) > 0;
    };
    EdgeReport report;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int wanted = qAlpha(coverage.pixel(x, y));
            const int alpha = qAlpha(image.pixel(x, y));
            if (wanted > 0 && wanted < 255) {
                ++report.edge;
                if (alpha > 0 && alpha < 255)
                    ++report.partial;
            } else if (wanted == 0) {
                bool clear = true;
                for (int dy = -1; dy <= 1 && clear; ++dy)
                    for (int dx = -1; dx <= 1 && clear; ++dx)
                        clear = !covered(x + dx, y + dy);
                if (clear && alpha != 0)
                    ++report.stray;
            }
        }
    }
    return report;
}

// The widget drawn over transparency at a device pixel ratio.
inline QImage renderAt(QWidget* widget, qreal ratio)
{
    QImage image(widget->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace korvel::testing
