#pragma once

#include <QPointF>
#include <QPointer>
#include <QWidget>

class QGraphicsOpacityEffect;
class QTimer;
class QVariantAnimation;

namespace korvel {

// The entrance of a list item: after an optional delay the child fades in and slides
// from `beginOffset` (a fraction of its own size) to its place along an ease-out cubic
// curve. Until then it is invisible and offset. Plays once.
class StaggeredReveal : public QWidget {
    Q_OBJECT
public:
    StaggeredReveal(QWidget* child, int delayMs, int durationMs = 240, QPointF beginOffset = {},
                    QWidget* parent = nullptr);

    QWidget* child() const { return child_; }
    bool hasStarted() const { return started_; }
    // 0 before the start, 1 once finished.
    double progress() const { return progress_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

signals:
    void started();
    void finished();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void start();
    void apply(double progress);

    QPointer<QWidget> child_;
    QPointF beginOffset_;
    QGraphicsOpacityEffect* opacity_;
    QVariantAnimation* animation_;
    QTimer* delay_ = nullptr;
    bool started_ = false;
    double progress_ = 0;
};

} // namespace korvel
