#pragma once

// A character's HTML opening shown in the embedded web view, with a bridge script that
// turns clicks on marked elements into actions for the host. The page is untrusted: it
// runs in a sandboxed, off-the-record view that stays on the card, and an action counts
// only when it follows a real click or key press of the user inside the view.

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QRegion>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include "screens/chat/html_view_engine.h"
#include "utils/held_time.h"

#include <atomic>
#include <functional>
#include <memory>

class QHostAddress;
class QLabel;
class QPixmap;
class QTimer;

namespace korvel {

class CardNetworkProxy;

class HtmlContentWidget : public QWidget {
    Q_OBJECT
public:
    // Receives every accepted action: its type and its content (empty when there is none).
    using ActionCallback = std::function<void(const QString& type, const QString& content)>;

    // How long after the user's click or key press an action is still taken, and how
    // many actions one gesture may carry.
    static constexpr qint64 gestureWindowMs = 1000;

    HtmlContentWidget(QString html, ActionCallback onAction, qreal height, QWidget* parent = nullptr);
    ~HtmlContentWidget() override;

    // The page text for an opening: a whole page as it is, a fragment inside a wrapper.
    static QString wrapHtml(const QString& text);
    // The script evaluated in the bridge's world after every load.
    static const QString& bridgeScript();
    // What the user is told when a link of the card leads into this machine or the local
    // network, which is not opened.
    static inline const QString linkRefusedText = QStringLiteral("该链接指向本机或局域网地址，已阻止打开");

    // Whether `url` passes the checks made before its host name is looked up: http(s)
    // and web sockets to public IP literals or to names that may be public, data and
    // blob contents; never files, resources, other schemes, loopback or private
    // addresses, names without a dot or under the local-network suffixes.
    static bool allowsRequest(const QUrl& url);
    // The full rule of this card's view: a name must also resolve to public addresses
    // only, by the rule of the card engines' owner (cardRequestRule()), the one the card
    // proxy checks the address it connects to by. Each name is looked up once, its answer
    // kept for the card's life; until the answer is in, and when the look-up fails or
    // times out, requests to it are refused.
    bool allowRequest(const QUrl& url);

    QString html() const { return html_; }
    qreal viewHeight() const { return height_; }

    // The live web view; none while the widget is hidden, when the engine is missing,
    // when a newer view replaced it, or after the card was stopped.
    HtmlView* view() const;
    // Web views built by any card in this process (each show of a card builds one).
    static int viewsBuilt();
    // The card's own top-level window that holds its view, embedded in the card; none
    // while there is no view.
    QWidget* cardWindow() const { return cardWindow_; }
    // The part of the card's window that shows, in its own coordinates; empty when all
    // of it shows (or there is no window).
    QRegion cardMask() const;
    // The frame in the card that holds the card's window; hidden while something of
    // the client's window (a dialog's barrier) covers the whole card.
    QWidget* cardFrame() const { return frame_; }
    // Whether the page has drawn since its view was built; until then the card's window
    // shows the placeholder beneath the page.
    bool pageDrawn() const { return pageDrawn_; }
    // How long a shown card waits for its page's names before building its view
    // (tests shorten it).
    void setLookupWaitMs(int ms) { lookupWaitMs_ = ms; }

    // A monotonic clock in milliseconds for the gesture window (tests drive their own).
    void setClock(std::function<qint64()> clock);

    // The renderer's health: it must answer a probe within `answerDeadlineMs` and keep
    // its resident memory under `maxRendererBytes`, else the card is stopped.
    struct HealthLimits {
        int probeIntervalMs = 1000;
        qint64 answerDeadlineMs = 5000;
        qint64 maxRendererBytes = 1536LL * 1024 * 1024;
    };
    void setHealthLimits(HealthLimits limits);
    // The clock the health check reads (tests drive their own).
    void setHealthClock(std::function<qint64()> clock);
    // One health check, as the periodic timer runs it: sends a probe when none is out,
    // and stops the card when the one out is overdue or the renderer is too large.
    void checkHealth();
    // Whether a probe is out, not answered yet.
    bool probeOut() const { return probeSentAt_ >= 0; }
    // Whether the card was stopped and its fallback shows instead of the view.
    bool isStopped() const { return fallback_ != nullptr; }
    QLabel* fallbackChip() const { return fallback_; }

signals:
    // Every call the bridge makes, accepted or not.
    void hostCalled(const QString& name, const QVariantList& args);
    // An action the page sent that was dropped because no fresh user gesture backed it.
    void actionRefused(const QString& type);
    void loadFinished(bool ok);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // The card's placeholder while its view is not there yet (the engine loads, the
    // page is read, its names are looked up).
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct PageScan {
        QStringList names;
        QByteArray page;
    };
    static PageScan scanPage(const QString& html, const std::atomic_bool* dropped = nullptr);
    void preparePage();
    void takePageScan(PageScan scan);
    void pageLookupDone();
    void buildView();
    void embedCardWindow();
    void makeView();
    void buildWhenShown();
    void destroyView();
    void retireProxyCredentials();
    void stop();
    void showFallback(const QString& reason);
    void fitFallback();
    void clearFallback();
    void pageHasDrawn();
    void sendBackdrop();
    QPixmap beneath();
    void placeCardWindow();
    void schedulePlacing();
    void followCardSize();
    void handleHostCall(const QString& name, const QVariantList& args);
    void handleAction(const QVariantList& args);
    void handleHeight(const QVariantList& args);
    // A link the user clicked: opened in the system browser when its address is public.
    void openLink(const QUrl& url);
    void lookUpHost(const QString& host, std::function<void(const QList<QHostAddress>&)> answer);
    bool takeGesture();
    void noteGesture(bool refreshOnly);
    void noteUserInput(HtmlViewRequest::Input input, bool autoRepeat);
    void decideHost(const QString& host, std::function<void(bool)> answer);
    void settleHost(const QString& host, bool allowed);
    // The live view when the card host shows it; none otherwise.
    HtmlView* remoteView() const;
    // What shows the card: its own window, or the card host's view; none without either.
    CardSurface* surface() const;
    void setShownRegion(const QRegion& region);

    enum class HostVerdict { pending, allowed, refused };

    QString html_;
    ActionCallback onAction_;
    qreal height_;
    QHash<QString, HostVerdict> hosts_;
    QHash<QString, QList<std::function<void(bool)>>> hostWaiters_;
    QRegion shownRegion_; // what the card's surface was last told to show
    QByteArray page_; // the page as the engine gets it, once read
    // Set when the card goes: a worker still reading its page stops early.
    std::shared_ptr<std::atomic_bool> dropped_ = std::make_shared<std::atomic_bool>(false);
    bool pageReady_ = false;
    int pageLookups_ = 0;
    bool buildWaiting_ = false;
    bool lookupWaitOver_ = false;
    bool engineRequested_ = false;
    bool glRequested_ = false;
    bool viewPending_ = false; // the card's window is made, its view comes in a later turn
    QTimer* health_ = nullptr;
    QTimer* backdropSettle_ = nullptr;
    // The card's own window follows the card's size at a bounded rate (see
    // followCardSize): when it was last resized, what that cost this thread, and
    // whether the page's answer after it is still out.
    QTimer* follow_ = nullptr;
    qint64 followedAt_ = -1;
    qint64 followCostMs_ = 0;
    bool followAnswerOut_ = false;
    quint64 followSerial_ = 0;
    bool pageLoaded_ = false;
    bool replaced_ = false; // the card's view was ended for a newer card's
    HealthLimits limits_;
    std::function<qint64()> healthClock_;
    qint64 probeSentAt_ = -1; // -1: no probe out
    // When the card was being resized (on the health clock): a page's answers wait
    // behind its new layouts then, which is not the page's doing.
    HeldTime resized_;
    quint64 probeSerial_ = 0;
    QLabel* fallback_ = nullptr;
    QPointer<CardNetworkProxy> proxy_;
    QString proxyUser_; // the view's credentials at the proxy
    int lookupWaitMs_;
    QPointer<QWidget> cardWindow_;
    QPointer<QWidget> frame_;
    bool pageDrawn_ = false;
    bool grabbingBackdrop_ = false;
    bool placingScheduled_ = false;
    bool keyboardInCard_ = false; // the user's last click was into the card
    QPointer<QWidget> viewWidget_;
    QPointer<QWidget> inputWidget_;
    HtmlView* view_ = nullptr;
    std::function<qint64()> clock_;
    qint64 gestureAt_ = 0;
    bool gestureOpen_ = false;
};

} // namespace korvel
