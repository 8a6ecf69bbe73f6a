#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QVariantAnimation;
class QTimer;

namespace korvel {

struct AppTheme;

// Where a snack bar sits in a window, in logical pixels.
struct SnackBarGeometry {
    double pillWidth = 0;    // the pill spans the window minus the side margins
    double sideMargin = 0;   // on each side
    double contentWidth = 0; // the pill minus its inner spacing
    double textScale = 1;    // the one-line message is scaled down (never up) to fit

    bool operator==(const SnackBarGeometry&) const = default;
};

// Sizes the pill to its message: at least 96 wide, at most the window minus 24, and
// at least 16 from each side.
SnackBarGeometry appSnackBarGeometry(double windowWidth, double messageWidth);

// A floating pill with one line of plain text, drawn in the theme's snack-bar look.
// The app's pill shows for 2 s; the standard snack bar for 4 s, its text at the start
// of the line unless it is centred.
class AppSnackBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double presence READ presence WRITE setPresence)
public:
    enum class Kind { pill, standard };

    explicit AppSnackBar(const QString& message, QWidget* parent = nullptr, Kind kind = Kind::pill);

    const QString& message() const { return message_; }
    Kind kind() const { return kind_; }
    // The bar's own time on screen; none: its host's time for its kind.
    std::optional<int> displayMs() const { return displayMs_; }
    void setDisplayMs(std::optional<int> ms) { displayMs_ = ms; }
    Qt::Alignment textAlignment() const { return alignment_; }
    void setTextAlignment(Qt::Alignment alignment);
    // 0 while hidden, 1 while fully shown; animated on the way in and out.
    double presence() const { return presence_; }
    void setPresence(double presence);
    // The width the message takes on one line in the theme's snack-bar text style.
    double messageWidth() const;
    SnackBarGeometry geometryFor(double windowWidth) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString message_;
    Kind kind_;
    std::optional<int> displayMs_;
    Qt::Alignment alignment_ = Qt::AlignCenter;
    double presence_ = 0;
};

// The window's snack-bar layer: shows one snack bar at a time, each for a while,
// and queues the next behind the one that is leaving. It raises itself above the
// window's other children when a snack bar appears; layers that must cover it (the
// lock) are raised after that by their owner.
class AppSnackBarHost : public QWidget {
    Q_OBJECT
public:
    explicit AppSnackBarHost(QWidget* window);

    // The host of the context's window, installed on first use.
    static AppSnackBarHost* of(QWidget* context);

    // Dismisses the visible snack bar (which leaves with its exit animation) and
    // queues this one to show next.
    void show(AppSnackBar* snackBar);
    // Queues this one behind the visible and queued ones, hiding none of them.
    void enqueue(AppSnackBar* snackBar);
    // How long a bar without a time of its own stays.
    int displayMsFor(const AppSnackBar* snackBar) const;
    AppSnackBar* current() const { return current_; }
    int pendingCount() const { return int(pending_.size()); }

    // Times, shortened by tests: of the pill, of the standard snack bar, of the animations.
    void setDisplayMs(int ms) { displayMs_ = ms; }
    void setStandardDisplayMs(int ms) { standardDisplayMs_ = ms; }
    void setAnimationMs(int ms) { animationMs_ = ms; }

signals:
    void snackBarShown(const QString& message);
    void snackBarDismissed(const QString& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showNext();
    void dismissCurrent();
    void placeCurrent();

    QPointer<AppSnackBar> current_;
    QList<QPointer<AppSnackBar>> pending_;
    bool leaving_ = false;
    int displayMs_ = 2000;
    int standardDisplayMs_ = 4000;
    int animationMs_ = 250;
    QTimer* displayTimer_;
};

// The snack bar for a message (not shown yet).
AppSnackBar* appSnackBar(QWidget* context, const QString& message);
// Replaces the visible snack bar of the context's window with one for the message.
void showAppSnackBar(QWidget* context, const QString& message);
// Queues the theme's standard snack bar (4 s) for the message behind the visible one.
void showStandardSnackBar(QWidget* context, const QString& message, Qt::Alignment alignment = Qt::AlignLeft);

} // namespace korvel
