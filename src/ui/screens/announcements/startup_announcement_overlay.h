#pragma once

// The bottom sheet of platform announcements and account notifications that lies over
// the signed-in shell once per run. It rests at 62 % or the full height of the window,
// follows vertical drags, and closes on a fling down, a drag below 28 % or a click on
// the dimmed area above it; then it reports `closed()`.

#include "models/app_notification.h"

#include "theme/app_palette.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class QLabel;
class QStackedWidget;
class QVariantAnimation;
class QVBoxLayout;

namespace korvel {

class SheetTabButton;

class StartupAnnouncementOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr double restingExtent = 0.62;
    static constexpr int maxNotifications = 10;

    StartupAnnouncementOverlay(QStringList announcements, QList<AppNotification> notifications,
                               QWidget* parent = nullptr);

    // New lists replace the shown ones; the extent and the page stay.
    void setLists(const QStringList& announcements, const QList<AppNotification>& notifications);
    const QStringList& announcements() const { return announcements_; }
    const QList<AppNotification>& notifications() const { return notifications_; }

    // The share of the window height the sheet covers (0..1).
    double extent() const { return extent_; }
    // The alpha of the barrier beneath the sheet.
    double barrierAlpha() const;
    int tabIndex() const { return tabIndex_; }
    void setTabIndex(int index);
    QWidget* sheet() const { return sheet_; }
    bool isAnimating() const;
    bool isClosing() const { return closing_; }

    // A vertical drag over the sheet: `dy` logical pixels, downwards positive.
    void dragBy(double dy);
    // The drag ended with this vertical velocity (px/s, downwards positive).
    void endDrag(double velocity);
    // Animates shut, then reports closed().
    void close();

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setExtent(double extent);
    void animateTo(double target, int durationMs, bool closing);
    void stopAnimation();
    void placeSheet();
    void rebuildLists();
    // Builds the cards again when the theme around the sheet differs from theirs.
    void followTheme();

    QStringList announcements_;
    QList<AppNotification> notifications_;
    double extent_ = restingExtent;
    int tabIndex_ = 0;
    bool closing_ = false;
    QPointer<QVariantAnimation> animation_;

    QWidget* sheet_ = nullptr;
    QLabel* title_ = nullptr;
    SheetTabButton* announcementTab_ = nullptr;
    SheetTabButton* notificationTab_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QVBoxLayout* announcementList_ = nullptr;
    QVBoxLayout* notificationList_ = nullptr;
    // The palette the cards were built with.
    AppPalette builtPalette_;

    // The pointer drag in progress over the sheet.
    bool dragging_ = false;
    double lastDragY_ = 0;
    double velocity_ = 0;
    QElapsedTimer dragClock_;
};

} // namespace korvel
