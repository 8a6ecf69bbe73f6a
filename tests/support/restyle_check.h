#pragma once

// Whether a page that was open while the style changed looks like one built in the new
// style: both are grabbed and compared pixel by pixel; or, where no twin can be built,
// whether its text still reads: the contrast of each label's and button's strokes
// against what is painted behind them.

#include "widgets/elided_text.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <cstdlib>

namespace korvel::testing {

// The pixels whose colours differ by more than `tolerance` in a channel; every pixel
// when the sizes differ.
inline qsizetype differingPixels(const QImage& a, const QImage& b, int tolerance = 2)
{
    if (a.size() != b.size())
        return qsizetype(std::max(a.width() * a.height(), b.width() * b.height()));
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    qsizetype count = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int column = 0; column < x.width(); ++column)
            if (std::abs(qRed(p[column]) - qRed(q[column])) > tolerance
                || std::abs(qGreen(p[column]) - qGreen(q[column])) > tolerance
                || std::abs(qBlue(p[column]) - qBlue(q[column])) > tolerance
                || std::abs(qAlpha(p[column]) - qAlpha(q[column])) > tolerance)
                ++count;
    }
    return count;
}

// The page as the screen shows it.
inline QImage shownImage(QWidget* page)
{
    return page->grab().toImage();
}

// The page as the screen shows it once nothing on it moves: two pictures taken 60 ms
// apart agree (on a loaded machine animations run past their nominal time). Gives the
// last picture after `timeoutMs` for a page that never settles.
inline QImage settledImage(QWidget* page, int timeoutMs = 10000)
{
    QImage last = shownImage(page);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
        QTest::qWait(60);
        QImage now = shownImage(page);
        if (now == last)
            return now;
        last = std::move(now);
    }
    return last;
}

// WCAG relative luminance of an opaque colour, and the contrast ratio of two.
inline double relativeLuminance(const QColor& color)
{
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}
inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double x = relativeLuminance(a), y = relativeLuminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// What an area of a picture shows: the colour most of it has (its ground, averaged over
// the pixels close to it) and, of all its pixels, the one that stands out most from the
// ground (its ink: the core of a glyph's stroke or of an icon).
struct InkReading {
    QColor ground;
    QColor ink;
    double ratio = 1;
};

inline InkReading readInk(const QImage& picture, const QRect& area)
{
    const QImage shot = picture.convertToFormat(QImage::Format_RGB32);
    const QRect box = area.intersected(shot.rect());
    InkReading reading;
    if (box.isEmpty())
        return reading;
    // Colours fall into buckets of 8 levels per channel; the fullest bucket is the ground.
    QHash<QRgb, qsizetype> buckets;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = box.left(); x <= box.right(); ++x)
            ++buckets[row[x] & 0xf8f8f8];
    }
    QRgb fullest = 0;
    qsizetype most = -1;
    for (auto it = buckets.cbegin(); it != buckets.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            fullest = it.key();
        }
    qint64 red = 0, green = 0, blue = 0, count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = box.left(); x <= box.right(); ++x)
            if ((row[x] & 0xf8f8f8) == fullest) {
                red += qRed(row[x]);
                green += qGreen(row[x]);
                blue += qBlue(row[x]);
                ++count;
            }
    }
    reading.ground = QColor(int(red / count), int(green / count), int(blue / count));
    reading.ink = reading.ground;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor pixel = QColor::fromRgb(row[x]);
            const double ratio = contrastRatio(pixel, reading.ground);
            if (ratio > reading.ratio) {
                reading.ratio = ratio;
                reading.ink = pixel;
            }
        }
    }
    return reading;
}

// The labels and buttons under `root` that show text or an icon in full view: shown,
// enabled, not faded out, inside every clipping parent, and not covered at their centre
// by anything but themselves and their own parents (a widget that lets clicks through
// is found as its parent).
inline QList<QWidget*> inkWidgetsInView(QWidget* root)
{
    QList<QWidget*> found;
    QWidget* window = root->window();
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        bool inks = false;
        if (auto* label = qobject_cast<QLabel*>(widget))
            inks = !label->text().trimmed().isEmpty() && label->pixmap().isNull();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            inks = !button->text().trimmed().isEmpty() || !button->icon().isNull();
        else if (auto* elided = qobject_cast<ElidedText*>(widget))
            inks = !elided->text().trimmed().isEmpty();
        if (!inks || !widget->isVisible() || !widget->isEnabled() || widget->width() < 6 || widget->height() < 6)
            continue;
        bool faded = false;
        for (QWidget* w = widget; w && !faded; w = w->parentWidget())
            if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect()))
                faded = effect->isEnabled() && effect->opacity() < 0.99;
        if (faded || widget->visibleRegion().boundingRect() != widget->rect())
            continue;
        const QPoint centre = widget->mapTo(window, widget->rect().center());
        QWidget* top = window->childAt(centre);
        if (top != widget && !widget->isAncestorOf(top) && !(top && top->isAncestorOf(widget)))
            continue;
        found.append(widget);
    }
    return found;
}

} // namespace korvel::testing
