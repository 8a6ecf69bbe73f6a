/*
 * Plays one entrance on a wrapped child, driven by a single progress number from 0 to 1. The
 * constructor puts the child under an opacity effect, shows it at progress 0, then starts at once
 * or arms a timer that calls start. Animation steps and resizes both go through apply, which turns
 * progress into opacity and position.
 */
#include "widgets/staggered_reveal.h"

#include "widgets/widget_helpers.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>

namespace korvel {

namespace {

// The ease-out cubic curve: cubic-bezier(0.215, 0.61, 0.355, 1.0).
QEasingCurve easeOutCubic()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.215, 0.61), QPointF(0.355, 1.0), QPointF(1.0, 1.0));
    return curve;
}

} // namespace

StaggeredReveal::StaggeredReveal(QWidget* child, int delayMs, int durationMs, QPointF beginOffset, QWidget* parent)
    : QWidget(parent), child_(child), beginOffset_(beginOffset), opacity_(new QGraphicsOpacityEffect),
      animation_(new QVariantAnimation(this))
{
    if (child_) {
        child_->setParent(this);
        child_->setGraphicsEffect(opacity_); // the child takes ownership of the effect
    } else {
        // Without a child no widget owns the effect, so the reveal takes it.
        opacity_->setParent(this);
    }
    setSizePolicy(child_ ? child_->sizePolicy() : sizePolicy());
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(std::max(0, durationMs));
    animation_->setEasingCurve(easeOutCubic());
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { apply(v.toDouble()); });
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        apply(1.0);
        // A finished reveal leaves no effect behind: it would cost a render pass per paint.
        if (child_)
            child_->setGraphicsEffect(nullptr);
        // Removing the effect from the child deleted it, and later resizes still call apply, so
        // the pointer must be cleared.
        opacity_ = nullptr;
        emit finished();
    });
    apply(0.0);
    if (delayMs <= 0) {
        // Runs inside the constructor, so started() is emitted before a caller can connect;
        // hasStarted() tells it afterwards.
        start();
    } else {
        // Owned by this widget: destroying the reveal before the delay ends cancels it.
        delay_ = new QTimer(this);
        delay_->setSingleShot(true);
        connect(delay_, &QTimer::timeout, this, &StaggeredReveal::start);
        delay_->start(delayMs);
    }
}

void StaggeredReveal::start()
{
    if (started_)
        return;
    started_ = true;
    emit started();
    animation_->start();
}

void StaggeredReveal::apply(double progress)
{
    progress_ = progress;
    if (opacity_)
        setFadeOpacity(opacity_, progress);
    if (child_) {
        // With a vertical offset of 0.5, a height of 200 and progress 0.25, the child sits 0.5 *
        // 200 * 0.75 = 75 pixels down.
        const double remaining = 1.0 - progress;
        child_->setGeometry(QRect(QPoint(qRound(beginOffset_.x() * width() * remaining),
                                         qRound(beginOffset_.y() * height() * remaining)),
                                  size()));
    }
}

void StaggeredReveal::resizeEvent(QResizeEvent*)
{
    // No layout manages the child, so each resize, also after the end, must place it again.
    apply(progress_);
}

QSize StaggeredReveal::sizeHint() const
{
    return child_ ? child_->sizeHint() : QWidget::sizeHint();
}

QSize StaggeredReveal::minimumSizeHint() const
{
    return child_ ? child_->minimumSizeHint() : QWidget::minimumSizeHint();
}

bool StaggeredReveal::hasHeightForWidth() const
{
    return child_ && child_->hasHeightForWidth();
}

int StaggeredReveal::heightForWidth(int width) const
{
    return child_ ? child_->heightForWidth(width) : QWidget::heightForWidth(width);
}

} // namespace korvel
