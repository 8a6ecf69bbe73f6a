#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace korvel {

// Asked before a route is popped by Escape, the barrier or maybePop; false keeps it.
using PopGuard = std::function<bool()>;

struct DialogOptions {
    bool barrierDismissible = true; // a click on the barrier closes the dialog
    PopGuard canPop = {};           // none: always allowed
    QColor barrierColor = QColor(0, 0, 0, 138);
    // The barrier shows the page beneath blurred past reading, so the dialog's own text
    // is the only text that reads through its translucent surface and fields. Off only
    // for content that covers its whole area with opaque paint of its own.
    bool blurBelow = true;
};

// A dialog shown as an overlay inside the window: a barrier over everything below it
// that swallows every click, with the content centred on it.
class DialogRoute : public QWidget {
    Q_OBJECT
public:
    DialogRoute(QWidget* content, DialogOptions options, QWidget* parent);
    ~DialogRoute() override;

    QWidget* content() const { return content_; }
    const DialogOptions& options() const { return options_; }
    bool isClosing() const { return closing_; }
    QVariant result() const { return result_; }
    // The blurred picture of what lies beneath (blurBelow only) as the dialog shows it,
    // at the dialog's size.
    QImage blurredBelow() const;

signals:
    // The dialog was closed with this result (null when dismissed).
    void finished(const QVariant& result);
    void barrierClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class Navigator;
    void placeContent();
    void schedulePlaceContent();
    void refreshBelow();
    void scheduleRefreshBelow();
    void setPictureBelow(QImage picture);

    QPointer<QWidget> content_;
    DialogOptions options_;
    // The blurred page beneath, when the options ask for it: small, enlarged as drawn.
    QImage below_;
    bool closing_ = false;
    bool refreshPending_ = false;
    bool placePending_ = false;
    QVariant result_;
};

// The routes of one main window: a stack of pages (the bottom one is the root) and
// dialogs over them, each entering and leaving with a plain fade. Escape closes the
// top dialog, else pops the top page, unless that route guards popping.
class Navigator : public QWidget {
    Q_OBJECT
public:
    // Fills the window and follows its size.
    explicit Navigator(QWidget* window);
    ~Navigator() override;

    // The navigator of the context's window; none when the window has none.
    static Navigator* of(const QWidget* context);

    // Replaces every page and dialog with this one page.
    void resetTo(QWidget* page);
    // Pushes a page over the current one; the page below keeps its state.
    void push(QWidget* page, PopGuard canPop = {});
    // Removes the top page (never the root); false when there is only the root.
    bool pop();
    // Pops the top page when its guard allows; false when nothing was popped.
    bool maybePop();
    QWidget* topPage() const;
    int pageCount() const { return int(pages_.size()); }
    QList<QWidget*> pages() const;

    // Shows the content as a dialog over everything the navigator holds.
    DialogRoute* showDialog(QWidget* content, DialogOptions options = {});
    // Closes the dialog with the result (guards are not asked); false when it is not open.
    bool closeDialog(DialogRoute* dialog, const QVariant& result = {});
    DialogRoute* topDialog() const;
    int dialogCount() const;
    // The pages and dialogs stacked beneath `route` (everything, for none) as shown, drawn
    // at `scale` times their size.
    QImage pictureBelow(const QWidget* route, qreal scale = 1.0) const;
    // That picture blurred past reading, small (a twelfth of the window's size), for a
    // dialog to enlarge as it draws it. The page is drawn at about the same number of
    // pixels at any window size (belowRenderScale), so it costs about the same.
    QImage blurredPictureBelow(const QWidget* route) const;
    // The scale the page beneath a dialog is drawn at for its blurred picture.
    qreal belowRenderScale() const;
    // The blurred picture of what the window shows under the navigator now, taken from
    // its pixels (what is still to be painted is painted first): nothing is drawn again
    // for it. Null when the window shows nothing yet.
    QImage shownPictureBelow() const;

    // What Escape does: closes the top dialog or pops the top page unless the route
    // guards popping. True when a route took the key (even if its guard refused).
    bool handleEscape();

    // The fade duration; tests shorten it (0: no animation).
    void setTransitionMs(int ms) { transitionMs_ = ms; }
    int transitionMs() const { return transitionMs_; }

signals:
    void pagePushed(QWidget* page);
    void pagePopped(QWidget* page);
    void dialogOpened(DialogRoute* dialog);
    void dialogClosed(DialogRoute* dialog);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Page {
        QPointer<QWidget> widget;
        PopGuard canPop;
    };
    void fade(QWidget* widget, bool in, std::function<void()> done = {});
    void removePage(QWidget* page);
    void updatePageVisibility();

    QPointer<QWidget> window_;
    QList<Page> pages_;
    QList<QPointer<DialogRoute>> dialogs_;
    int transitionMs_ = 200;
};

} // namespace korvel
