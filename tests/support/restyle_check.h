#pragma once

// Whether a page that was open while the style changed looks like one built in the new
// style: both are grabbed and compared pixel by pixel.

#include <QImage>
#include <QWidget>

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

} // namespace korvel::testing
