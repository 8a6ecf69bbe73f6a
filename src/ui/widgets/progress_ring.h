#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

namespace korvel {

// An indeterminate circular progress indicator: an arc that turns while shown.
class ProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit ProgressRing(double strokeWidth = 4, QWidget* parent = nullptr);

    // An invalid colour uses the theme's primary colour.
    void setColor(const QColor& color);
    double strokeWidth() const { return strokeWidth_; }
    QSize sizeHint() const override { return QSize(36, 36); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    double strokeWidth_;
    QColor color_;
    int angle_ = 0;
    QTimer* timer_;
};

// A page with only a centred progress ring, shown while the client starts.
QWidget* newProgressPage(double strokeWidth = 4, QWidget* parent = nullptr);

} // namespace korvel
