/*
 * Draws a turning 270-degree arc, and builds a page that centres it. A timer advances angle_ and
 * asks for a repaint; it is started by the show event and stopped by the hide event, so a hidden
 * ring does no work.
 */
#include "widgets/progress_ring.h"

#include "theme/app_theme.h"

#include <QGridLayout>
#include <QPainter>
#include <QTimer>

namespace korvel {

ProgressRing::ProgressRing(double strokeWidth, QWidget* parent)
    : QWidget(parent), strokeWidth_(strokeWidth), timer_(new QTimer(this))
{
    setObjectName(QStringLiteral("progressRing"));
    setFixedSize(36, 36);
    timer_->setInterval(16);
    connect(timer_, &QTimer::timeout, this, [this] {
        // 6 degrees every 16 ms make a full turn in 60 steps, about 0.96 s.
        angle_ = (angle_ + 6) % 360;
        update();
    });
}

void ProgressRing::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void ProgressRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = color_.isValid() ? color_ : AppTheme::of(this)->scheme.primary;
    QPen pen(color, strokeWidth_);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The pen is centred on the box edge: a width of 4 gives an inset of 3, which leaves a 30 px
    // box in the 36 px widget.
    const double inset = strokeWidth_ / 2 + 1;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // drawArc counts sixteenths of a degree counterclockwise, so the negated angle turns the ring
    // clockwise.
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

void ProgressRing::showEvent(QShowEvent*)
{
    timer_->start();
}

void ProgressRing::hideEvent(QHideEvent*)
{
    timer_->stop();
}

QWidget* newProgressPage(double strokeWidth, QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("progressPage"));
    auto* layout = new QGridLayout(page);
    layout->addWidget(new ProgressRing(strokeWidth, page), 0, 0, Qt::AlignCenter);
    return page;
}

} // namespace korvel
