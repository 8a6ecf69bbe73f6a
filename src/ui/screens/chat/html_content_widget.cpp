#include "screens/chat/html_content_widget.h"

#include "app/after_first_frame.h"
#include "app/app_context.h"
#include "async/spawn.h"
#include "card_engines/card_engines.h"
#include "card_engines/card_window.h"
#include "services/card_host_channel.h"
#include "services/card_network_proxy.h"
#include "services/card_rules.h"
#include "services/host_lookup_pool.h"
#include "services/host_resolver.h"
#include "theme/app_theme.h"
#include "utils/external_link.h"
#include "utils/json.h"
#include "utils/json_text.h"
#include "widgets/app_snack_bar.h"
#include "widgets/link_opening.h"
#include "widgets/widget_helpers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGraphicsEffect>
#include <QHostAddress>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QShowEvent>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <time.h>

namespace korvel {

namespace {

// The bridge, evaluated in its own script world after every load. The page's own
// scripts share the document with it but not its functions or the host-call function.
const char bridgeSource[] = R"JS(
(function () {
  var g = window;

  g.__patchOpeningHtml = function () {
    try {
      if (!document.getElementById('__host_opening_override__')) {
        var style = document.createElement('style');
        style.id = '__host_opening_override__';
        style.textContent =
          'html, body { background: transparent !important; width: 100% !important; max-width: 100% !important;' +
          ' margin: 0 !important; padding: 0 !important; overflow-y: auto !important; overflow-x: hidden !important;' +
          ' scrollbar-width: none !important; -ms-overflow-style: none !important; }' +
          ' html::-webkit-scrollbar, body::-webkit-scrollbar { width: 0 !important; height: 0 !important;' +
          ' display: none !important; }' +
          ' body > * { box-sizing: border-box !important; max-width: 100% !important; }';
        (document.head || document.documentElement).appendChild(style);
      }
      var copyButton = document.getElementById('copy-btn');
      if (copyButton) {
        if (!copyButton.getAttribute('data-action')) copyButton.setAttribute('data-action', 'send');
        if (!copyButton.getAttribute('data-preview-target')) copyButton.setAttribute('data-preview-target', '#preview-area');
      }
    } catch (e) {}
  };

  g.__triggerHostAction = function (element, event) {
    if (!element) return false;
    var action = element.getAttribute('data-action');
    if (!action) action = element.id === 'copy-btn' ? 'send' : '';
    var content = g.__resolveHostActionContent(element);
    if (!action || !content) return false;
    if (event) {
      if (typeof event.preventDefault === 'function') event.preventDefault();
      if (typeof event.stopPropagation === 'function') event.stopPropagation();
      if (typeof event.stopImmediatePropagation === 'function') event.stopImmediatePropagation();
    }
    g.__hostAction(action, content);
    return true;
  };

  g.__bindHostActionButtons = function (root) {
    try {
      var scope = root || document;
      var elements = scope.querySelectorAll('[data-action], #copy-btn');
      for (var i = 0; i < elements.length; i++) {
        (function (element) {
          if (element.__hostBound) return;
          element.__hostBound = true;
          var handler = function (event) { g.__triggerHostAction(element, event); };
          element.addEventListener('click', handler, true);
          element.addEventListener('touchend', handler, true);
        })(elements[i]);
      }
    } catch (e) {}
  };

  g.__hostAction = function (action, content) {
    if (typeof g.__callHostHandler !== 'function') return;
    g.__callHostHandler('onAction', JSON.stringify({ type: action, content: content ? content : '' }));
  };

  g.__collectFormData = function (element) {
    var data = {};
    if (!element) return data;
    var container = null;
    if (typeof element.closest === 'function')
      container = element.closest('form') || element.closest('[data-form]');
    if (!container) container = element.parentElement;
    if (!container) return data;
    var fields = container.querySelectorAll('input, select, textarea');
    for (var i = 0; i < fields.length; i++) {
      var field = fields[i];
      var key = field.getAttribute('name') || field.id || field.getAttribute('data-field');
      if (!key) continue;
      var type = field.tagName === 'INPUT' ? String(field.type || '').toLowerCase() : '';
      if (type === 'checkbox') data[key] = !!field.checked;
      else if (type === 'radio') { if (field.checked) data[key] = field.value; }
      else data[key] = field.value == null ? '' : String(field.value);
    }
    return data;
  };

  g.__resolveHostActionTarget = function (target) {
    if (!target || typeof target.closest !== 'function') return null;
    return target.closest('[data-action], #copy-btn');
  };

  g.__resolveHostActionContent = function (element) {
    if (!element) return '';
    var selector = element.getAttribute('data-preview-target');
    if (!selector && element.id === 'copy-btn') selector = '#preview-area';
    if (selector) {
      var preview = document.querySelector(selector);
      if (preview) {
        var text = preview.innerText;
        if (!text) text = preview.textContent || '';
        return String(text).trim();
      }
    }
    var dataContent = element.getAttribute('data-content');
    if (dataContent) return dataContent;
    var data = g.__collectFormData(element);
    data._text = String(element.textContent || '').trim();
    return JSON.stringify(data);
  };

  // One document listener per document, however often the script runs on it.
  if (!document.__hostClickListener) {
    document.__hostClickListener = true;
    document.addEventListener('click', function (event) {
      var element = g.__resolveHostActionTarget(event.target);
      if (element) g.__triggerHostAction(element, event);
    }, true);
  }

  g.__patchOpeningHtml();
  g.__bindHostActionButtons();

  function reportHeight() {
    var body = document.body;
    var root = document.documentElement;
    var height = Math.max(body ? body.scrollHeight : 0, body ? body.offsetHeight : 0,
                          root ? root.clientHeight : 0, root ? root.scrollHeight : 0, root ? root.offsetHeight : 0);
    if (typeof g.__callHostHandler === 'function') g.__callHostHandler('onHeight', String(height));
  }
  reportHeight();
  // Two animation frames after the first load: the page has drawn once.
  if (!document.__hostDrawReported) {
    document.__hostDrawReported = true;
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        if (typeof g.__callHostHandler === 'function') g.__callHostHandler('onDrawn');
      });
    });
  }
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(reportHeight);
  window.addEventListener('load', reportHeight);

  if (document.body && !document.body.__hostObserved && typeof MutationObserver !== 'undefined') {
    document.body.__hostObserved = true;
    new MutationObserver(function () {
      g.__patchOpeningHtml();
      g.__bindHostActionButtons();
      reportHeight();
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }
})();
)JS";

const char wrapperHead[] =
    "<!DOCTYPE html>\n<html>\n<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no\">\n"
    "<style>\n"
    "html, body { width: 100% !important; max-width: 100% !important; overflow: hidden !important;"
    " margin: 0 !important; padding: 0 !important; background: transparent !important; }\n"
    "body > * { box-sizing: border-box !important; max-width: 100% !important; }\n"
    "</style>\n"
    "</head>\n<body>";
const char wrapperTail[] = "</body>\n</html>";

qint64 monotonicMs()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.elapsed();
}

// The processor time the calling thread has used, in milliseconds; where the system
// does not say, the time that has passed (which counts more, never less).
qint64 threadCpuMs()
{
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec spent{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent) != 0)
        return monotonicMs();
    return qint64(spent.tv_sec) * 1000 + spent.tv_nsec / 1000000;
#else
    return monotonicMs();
#endif
}

QString normalizedHost(const QString& host)
{
    return normalizedCardHost(host);
}

bool hostNeedsLookup(const QUrl& url)
{
    return cardHostNeedsLookup(url);
}

// Every address public by the owner's rule, the one the card proxy checks the address
// it connects to by; a failed look-up (no address) is not.
bool publicOnly(const QList<QHostAddress>& addresses)
{
    return cardRequestRule()->allPublic(addresses);
}

int viewsBuiltCount = 0;
constexpr int maxPageLookups = 32;
constexpr int pageLookupWaitMs = 2000;
// How long after a load the placeholder beneath the page stays when the page never
// says it drew (its scripts stopped, or the engine draws nothing here).
constexpr int pageDrawWaitMs = 1500;
// How long a card's view waits for its window's first frame before it is made anyway.
constexpr int firstFrameWaitMs = 50;
// A resize sends the card's window what lies beneath it once the size has settled
// this long: a window dragged wider grabs and sends one picture, not one per step.
constexpr int backdropSettleMs = 150;
// How long after each step of a resize a page's answers are not charged to it.
constexpr int resizeSettleMs = 1000;
// While a card in the client's process is resized, its window takes a new size at most
// this often, and no sooner than this many times the processor time the UI thread spent
// from the last new size to the page's answer after it; that answer comes first, unless
// it takes longer than the last wait.
constexpr int followStepMs = 100;
constexpr int followCostShare = 4;
constexpr int followAnswerWaitMs = 1000;
// Pages up to this many characters are read in place (well under a millisecond).
constexpr qsizetype pageScannedInPlace = 256 * 1024;

// The graphics effect that an ancestor of `widget` draws through (a page fading in or
// out); none at rest.
QGraphicsEffect* ancestorEffect(const QWidget* widget)
{
    for (const QWidget* ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget())
        if (QGraphicsEffect* effect = ancestor->graphicsEffect())
            return effect;
    return nullptr;
}

// Where `widget` and what it holds cover the client's window, in the window's
// coordinates. A layer that lets the pointer through (the snack bars' layer) covers
// only where its children are.
QRegion coverOf(const QWidget* widget, const QWidget* window)
{
    if (!widget->isVisible() || widget->isWindow())
        return {};
    if (!widget->testAttribute(Qt::WA_TransparentForMouseEvents))
        return QRect(widget->mapTo(window, QPoint()), widget->size());
    QRegion cover;
    for (const QObject* child : widget->children())
        if (child->isWidgetType())
            cover += coverOf(static_cast<const QWidget*>(child), window);
    return cover;
}

} // namespace

HtmlContentWidget::HtmlContentWidget(QString html, ActionCallback onAction, qreal height, QWidget* parent)
    : QWidget(parent)
    , html_(std::move(html))
    , onAction_(std::move(onAction))
    , height_(height)
    , healthClock_(&monotonicMs)
    , lookupWaitMs_(pageLookupWaitMs)
    , clock_(&monotonicMs)
{
    setObjectName(QStringLiteral("htmlContent"));
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(qMax(0, qRound(height_)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    health_ = new QTimer(this);
    health_->setInterval(limits_.probeIntervalMs);
    connect(health_, &QTimer::timeout, this, &HtmlContentWidget::checkHealth);
    backdropSettle_ = new QTimer(this);
    backdropSettle_->setSingleShot(true);
    backdropSettle_->setInterval(backdropSettleMs);
    connect(backdropSettle_, &QTimer::timeout, this, &HtmlContentWidget::sendBackdrop);
    follow_ = new QTimer(this);
    follow_->setSingleShot(true);
    connect(follow_, &QTimer::timeout, this, &HtmlContentWidget::followCardSize);
    // The names the page text names are looked up now, so that the page's first
    // requests to them find their answers in.
    preparePage();
}

HtmlContentWidget::~HtmlContentWidget()
{
    retireProxyCredentials();
    dropped_->store(true);
    qApp->removeEventFilter(this);
    // The card's window is no child of this one: it goes first, then its frame.
    delete cardWindow_.data();
    delete frame_.data();
}

int HtmlContentWidget::viewsBuilt()
{
    return viewsBuiltCount;
}

// The names the page text names, at most `maxPageLookups`, and the page the engine is
// given. Reads only its own copy of the text: runs on a worker for a large page.
HtmlContentWidget::PageScan HtmlContentWidget::scanPage(const QString& html, const std::atomic_bool* dropped)
{
    static const QRegularExpression address(QStringLiteral("\\b(?:https?|wss?)://([^/\\s\"'<>?#\\\\]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    PageScan scan;
    const auto goingOn = [dropped] { return !dropped || !dropped->load(); };
    for (auto it = address.globalMatch(html); it.hasNext() && scan.names.size() < maxPageLookups && goingOn();) {
        const QUrl url(it.next().captured(0));
        const QString host = normalizedHost(url.host());
        if (hostNeedsLookup(url) && !scan.names.contains(host))
            scan.names.append(host);
    }
    // A card closed meanwhile takes no page.
    if (!goingOn())
        return scan;
    scan.page = wrapHtml(html).toUtf8();
    return scan;
}

void HtmlContentWidget::preparePage()
{
    if (html_.size() <= pageScannedInPlace) {
        takePageScan(scanPage(html_));
        return;
    }
    // A large page is read on a worker; until it is back the page counts as one
    // look-up still out, and no view is built.
    ++pageLookups_;
    QPointer<HtmlContentWidget> self(this);
    QThreadPool::globalInstance()->start([self, html = html_, dropped = dropped_] {
        PageScan scan = scanPage(html, dropped.get());
        if (dropped->load())
            return;
        QMetaObject::invokeMethod(
            qApp,
            [self, scan = std::move(scan)]() mutable {
                if (!self)
                    return;
                --self->pageLookups_;
                self->takePageScan(std::move(scan));
            },
            Qt::QueuedConnection);
    });
}

void HtmlContentWidget::takePageScan(PageScan scan)
{
    page_ = std::move(scan.page);
    pageReady_ = true;
    for (const QString& host : std::as_const(scan.names)) {
        if (hosts_.contains(host))
            continue;
        hosts_.insert(host, HostVerdict::pending);
        ++pageLookups_;
        lookUpHost(host, [this, host](const QList<QHostAddress>& addresses) {
            settleHost(host, publicOnly(addresses));
            --pageLookups_;
            pageLookupDone();
        });
    }
    pageLookupDone();
}

void HtmlContentWidget::pageLookupDone()
{
    // The view waits for the page, and for the page's names until the short wait is over.
    if (!buildWaiting_ || !pageReady_ || (pageLookups_ > 0 && !lookupWaitOver_))
        return;
    buildWaiting_ = false;
    if (isVisible())
        buildView();
}

void HtmlContentWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A card whose view a newer card took builds one again when it shows again.
    if (replaced_ && !event->spontaneous())
        clearFallback();
    if (viewWidget_ || isStopped())
        return;
    if (pageLookups_ > 0) {
        // At most a short wait for the page's names; what is still out then is refused.
        if (!buildWaiting_) {
            buildWaiting_ = true;
            QPointer<HtmlContentWidget> self(this);
            QTimer::singleShot(lookupWaitMs_, this, [self] {
                if (self && self->buildWaiting_) {
                    self->lookupWaitOver_ = true;
                    self->buildWaiting_ = false;
                    if (self->isVisible())
                        self->buildView();
                }
            });
        }
        return;
    }
    buildView();
}

void HtmlContentWidget::paintEvent(QPaintEvent*)
{
    // The card's window draws over the card while its frame shows; beneath it the
    // placeholder stays until the page has drawn, for the moments before the card's
    // window draws its first frame.
    if ((frame_ && frame_->isVisible() && pageDrawn_ && frame_->geometry().contains(rect())) || isStopped()
        || grabbingBackdrop_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(softSurface(this));
    painter.drawRoundedRect(QRectF(rect()), 14, 14);
}

void HtmlContentWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        fitFallback();
    if (view_) {
        const qint64 now = healthClock_();
        resized_.add(now, now + resizeSettleMs);
    }
    if (surface())
        backdropSettle_->start();
    followCardSize();
}

// The card's own window (in the client's process) and the view in it are resized by
// this, not by the layout: each new size costs the UI thread a relayout and redraw of
// the view and the engine a new frame, more than a step of a drag lasts. While the card
// is being resized its window takes the newest size at a bounded rate, the sizes in
// between are dropped, and the next size waits for the page's answer after the last,
// so the engine has no resizes queued; the card's last size is always taken.
void HtmlContentWidget::followCardSize()
{
    if (!frame_ || !cardWindow_ || frame_->geometry() == rect())
        return;
    const qint64 now = monotonicMs();
    if (view_ && followedAt_ >= 0) {
        const qint64 since = now - followedAt_;
        const qint64 wait = followAnswerOut_ ? qint64(followAnswerWaitMs)
                                             : qMax<qint64>(followStepMs, followCostShare * followCostMs_);
        if (since < wait) {
            follow_->start(int(wait - since));
            return;
        }
    }
    follow_->stop();
    const qint64 cpuBefore = threadCpuMs();
    frame_->setGeometry(rect());
    followedAt_ = now;
    followCostMs_ = 0;
    schedulePlacing();
    if (!view_)
        return;
    // Most of what a new size costs this thread (the view's layout, the engine's new
    // frames drawn into the window) comes in later turns, before the page's answer.
    followAnswerOut_ = true;
    const quint64 serial = ++followSerial_;
    QPointer<HtmlContentWidget> self(this);
    view_->runBridgeScript(QStringLiteral("0"), [self, serial, cpuBefore](const QVariant&) {
        if (!self || self->followSerial_ != serial)
            return;
        self->followAnswerOut_ = false;
        self->followCostMs_ = threadCpuMs() - cpuBefore;
        self->followCardSize();
    });
}

void HtmlContentWidget::sendBackdrop()
{
    if (CardSurface* shown = surface())
        shown->setBackdrop(beneath().toImage());
}

void HtmlContentWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A minimised window hides nothing for good; an opening that leaves the screen
    // takes its renderer with it.
    if (!event->spontaneous())
        destroyView();
}

void HtmlContentWidget::buildView()
{
    if (viewWidget_ || isStopped() || viewPending_)
        return;
    // The GL driver loads off the UI thread before anything asks about GL; the card's
    // area shows its placeholder meanwhile.
    if (!htmlViewGlReady()) {
        if (glRequested_)
            return;
        glRequested_ = true;
        prepareHtmlViewGl(this, [this] {
            glRequested_ = false;
            buildWhenShown();
        });
        return;
    }
    // Before the engine is asked for: where no web view can be shown, its libraries are
    // never loaded and the card says why.
    if (const QString reason = htmlViewUnavailableReason(); !reason.isEmpty()) {
        showFallback(reason);
        return;
    }
    if (!pageReady_) {
        // The page is still read on a worker: the view is built when it is back.
        buildWaiting_ = true;
        return;
    }
    // A page that fades in draws through an effect, which a native window does not
    // take: the view is built once the page is at rest, and meanwhile the placeholder
    // fades in with the page (and the fade keeps its frames).
    if (QGraphicsEffect* effect = ancestorEffect(this)) {
        connect(effect, &QObject::destroyed, this, &HtmlContentWidget::buildWhenShown,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        return;
    }
    if (!htmlViewEngine()) {
        // The first card loads the engine in steps; the card's area stays as it is
        // (its fixed height, nothing drawn) until the view can be made.
        if (engineRequested_)
            return;
        engineRequested_ = true;
        requestHtmlViewEngine(this, [this](HtmlViewEngine* loaded) {
            engineRequested_ = false;
            if (loaded && isVisible())
                buildView();
            else if (!loaded) {
                // No GL, or the card host could not start (the next card tries again).
                if (const QString reason = cardViewsUnavailableReason(); !reason.isEmpty())
                    showFallback(reason);
            }
        });
        return;
    }
    if (htmlViewsInHost()) {
        // The card host shows the view in a window of its own, which the view embeds
        // once the host has made it: nothing of it costs this thread more than a widget.
        destroyView();
        makeView();
        return;
    }
    // A window left by a view the engine has since ended goes first, with its credentials.
    destroyView();
    // In steps, each in a turn of the event loop of its own, so their costs do not add
    // up into one pause: the picture of what lies beneath the card, the card's native
    // window (its surface and GL context), that window's first frame (with software GL
    // the first frame compiles the programs it composes with), then the view in it.
    auto* window = new CardWindow;
    cardWindow_ = window;
    keepWindowForHtmlViews(window);
    pageDrawn_ = false;
    shownRegion_ = QRegion();
    window->setBackdrop(beneath().toImage());
    window->setPlaceholder(softSurface(this));
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 0);
    window->resize(size());
    viewPending_ = true;
    QTimer::singleShot(1, this, [self = QPointer<HtmlContentWidget>(this), pending = QPointer<QWidget>(window)] {
        if (self && pending && self->cardWindow_ == pending && self->viewPending_)
            self->embedCardWindow();
    });
}

void HtmlContentWidget::embedCardWindow()
{
    auto* window = static_cast<CardWindow*>(cardWindow_.data());
    // Its native window made now, with the surface a web view needs.
    window->winId();
    frame_ = QWidget::createWindowContainer(window->windowHandle(), this);
    frame_->setObjectName(QStringLiteral("html-card-frame"));
    // Sized by followCardSize, not by the layout.
    followedAt_ = -1;
    followAnswerOut_ = false;
    ++followSerial_;
    frame_->setGeometry(rect());
    frame_->show();
    update();
    qApp->installEventFilter(this);
    placeCardWindow();
    // The view follows the window's first frame; a window that is not shown (covered
    // whole by a dialog's barrier) gets its view after a short while all the same.
    runAfterFirstFrame(
        window,
        [self = QPointer<HtmlContentWidget>(this), pending = QPointer<QWidget>(window)] {
            if (self && pending && self->cardWindow_ == pending && self->viewPending_)
                self->makeView();
        },
        std::chrono::milliseconds(firstFrameWaitMs));
}

void HtmlContentWidget::makeView()
{
    viewPending_ = false;
    const bool inHost = htmlViewsInHost();
    HtmlViewEngine* engine = htmlViewEngine();
    if (!engine || !isVisible() || isStopped()) {
        destroyView();
        return;
    }
    QPointer<HtmlContentWidget> self(this);
    HtmlViewRequest request;
    request.page = page_;
    request.bridgeScript = bridgeScript();
    request.hostCall = [self](const QString& name, const QVariantList& args) {
        if (self)
            self->handleHostCall(name, args);
    };
    request.linkClicked = [self](const QUrl& url) {
        if (self)
            self->openLink(url);
    };
    request.allowRequest = [self](const QUrl& url) { return self && self->allowRequest(url); };
    request.loadFinished = [self](bool ok) {
        if (!self)
            return;
        self->pageLoaded_ = true;
        // The engine may have replaced the widget that takes the input.
        if (self->view()) {
            self->viewWidget_->show();
            self->inputWidget_ = self->view_->inputWidget();
        }
        // The page says when it has drawn; one that never does loses its placeholder
        // after a while all the same.
        QTimer::singleShot(pageDrawWaitMs, self.data(), [self, window = self->cardWindow_] {
            if (self && window && self->cardWindow_ == window)
                self->pageHasDrawn();
        });
        emit self->loadFinished(ok);
    };
    // Each view has its own credentials at the card proxy, which counts its connections
    // and closes them when the view goes.
    if (CardNetworkProxy* proxy = cardNetworkProxy()) {
        const CardNetworkProxy::Credentials credentials = proxy->admitCard();
        request.proxyUser = credentials.user;
        request.proxyPassword = credentials.password;
        proxy_ = proxy;
        proxyUser_ = credentials.user;
    }
    request.rendererGone = [self] {
        // Out of the page's own signal before the view goes.
        QTimer::singleShot(0, self.data(), [self] {
            if (self && self->viewWidget_)
                self->stop();
        });
    };
    request.decideHost = [self](const QString& host, std::function<void(bool)> answer) {
        if (self)
            self->decideHost(host, std::move(answer));
        else
            answer(false);
    };
    request.userInput = [self](HtmlViewRequest::Input input, bool autoRepeat) {
        if (self)
            self->noteUserInput(input, autoRepeat);
    };
    request.failed = [self](const QString& reason) {
        // Out of the engine's own handling before the view goes.
        QTimer::singleShot(0, self.data(), [self, reason] {
            if (self && self->viewWidget_) {
                self->destroyView();
                self->showFallback(reason);
            }
        });
    };
    if (inHost) {
        request.backdrop = beneath().toImage();
        request.placeholder = softSurface(this);
        for (auto it = hosts_.cbegin(); it != hosts_.cend(); ++it)
            if (*it != HostVerdict::pending)
                request.decidedHosts.insert(it.key(), *it == HostVerdict::allowed);
    }
    view_ = engine->createView(std::move(request), inHost ? static_cast<QWidget*>(this) : cardWindow_.data());
    ++viewsBuiltCount;
    viewWidget_ = view_->widget();
    // A newer card's view may end this one without this widget going: the credentials
    // end with the view.
    connect(viewWidget_, &QObject::destroyed, this, [proxy = proxy_, user = proxyUser_] {
        if (proxy && !user.isEmpty())
            proxy->retireCard(user);
    });
    // An engine that keeps one live view in this process ends this one for a newer
    // card's, and the card says so rather than stay blank.
    connect(viewWidget_, &QObject::destroyed, this,
                [self, window = cardWindow_] {
                    QTimer::singleShot(0, self.data(), [self, window] {
                        if (self && window && self->cardWindow_ == window && !self->viewWidget_
                            && !self->isStopped()) {
                            self->destroyView();
                            self->showFallback(cardhost::viewReplacedText());
                        }
                    });
                });
    inputWidget_ = view_->inputWidget();
    if (inHost) {
        // The view's widget holds the host's window: it is the card's frame.
        frame_ = viewWidget_;
        frame_->setObjectName(QStringLiteral("html-card-frame"));
        pageDrawn_ = false;
        shownRegion_ = QRegion();
        layout()->addWidget(frame_);
        layout()->activate();
        frame_->show();
        update();
        qApp->installEventFilter(this);
        placeCardWindow();
        probeSentAt_ = -1;
        health_->start(limits_.probeIntervalMs);
        return;
    }
    // Hidden until its page has loaded: before that the engine draws an empty white
    // surface, and the card's window shows the placeholder instead.
    viewWidget_->hide();
    cardWindow_->layout()->addWidget(viewWidget_);
    probeSentAt_ = -1;
    health_->start(limits_.probeIntervalMs);
}

void HtmlContentWidget::buildWhenShown()
{
    if (isVisible())
        buildView();
}

void HtmlContentWidget::destroyView()
{
    viewPending_ = false;
    pageLoaded_ = false;
    backdropSettle_->stop();
    follow_->stop();
    followAnswerOut_ = false;
    ++followSerial_;
    health_->stop();
    probeSentAt_ = -1;
    ++probeSerial_;
    qApp->removeEventFilter(this);
    // The view with its window, then the frame that held the window: the frame would
    // delete the native window it holds, which the card's window still owns.
    delete cardWindow_.data();
    delete frame_.data();
    view_ = nullptr;
    inputWidget_ = nullptr;
    retireProxyCredentials();
    pageDrawn_ = false;
    update();
}

void HtmlContentWidget::retireProxyCredentials()
{
    if (proxy_ && !proxyUser_.isEmpty())
        proxy_->retireCard(proxyUser_);
    proxyUser_.clear();
}

void HtmlContentWidget::pageHasDrawn()
{
    CardSurface* shown = surface();
    if (pageDrawn_ || !shown)
        return;
    pageDrawn_ = true;
    shown->setPlaceholder({});
    update();
}

HtmlView* HtmlContentWidget::remoteView() const
{
    return viewWidget_ && view_ && view_->isRemote() ? view_ : nullptr;
}

CardSurface* HtmlContentWidget::surface() const
{
    if (cardWindow_)
        return static_cast<CardWindow*>(cardWindow_.data());
    return remoteView();
}

QRegion HtmlContentWidget::cardMask() const
{
    return surface() ? shownRegion_ : QRegion();
}

void HtmlContentWidget::setShownRegion(const QRegion& region)
{
    if (CardSurface* shown = surface(); shown && region != shownRegion_) {
        shownRegion_ = region;
        shown->setShownRegion(region);
    }
}

// What the client's window shows where the card is, the card's own placeholder left out.
QPixmap HtmlContentWidget::beneath()
{
    QWidget* top = window();
    if (top == this || !isVisible())
        return {};
    grabbingBackdrop_ = true;
    const QPixmap picture = top->grab(QRect(mapTo(top, QPoint()), size()));
    grabbingBackdrop_ = false;
    return picture;
}

// The card's window shows only where the card itself would: inside every ancestor, and
// not where a widget of the client's window lies over the card (a native window stacks
// above everything the client's window draws). A dialog's barrier covers it whole: the
// frame hides and the card draws its placeholder, which the barrier then blurs.
void HtmlContentWidget::placeCardWindow()
{
    placingScheduled_ = false;
    if (!frame_ || !surface() || !isVisible())
        return;
    QWidget* top = window();
    const QRect card(frame_->mapTo(top, QPoint()), frame_->size());
    QRegion shown(card);
    // A page fading out (or in again) draws through an effect the card's window does
    // not take: it hides until the effect is gone.
    if (QGraphicsEffect* effect = ancestorEffect(this)) {
        connect(effect, &QObject::destroyed, this, &HtmlContentWidget::schedulePlacing, Qt::UniqueConnection);
        shown = QRegion();
    }
    for (const QWidget* widget = frame_; widget && widget != top; widget = widget->parentWidget()) {
        const QWidget* parent = widget->parentWidget();
        shown &= QRect(parent->mapTo(top, QPoint()), parent->size());
        const QObjectList& siblings = parent->children();
        for (qsizetype i = siblings.indexOf(widget) + 1; i < siblings.size(); ++i)
            if (siblings.at(i)->isWidgetType())
                shown -= coverOf(static_cast<const QWidget*>(siblings.at(i)), top);
    }
    const QRegion local = shown.translated(-card.topLeft());
    if (local.isEmpty()) {
        if (frame_->isVisible()) {
            frame_->hide();
            update();
        }
        return;
    }
    setShownRegion(local == QRegion(frame_->rect()) ? QRegion() : local);
    if (!frame_->isVisible()) {
        frame_->show();
        update();
    }
}

void HtmlContentWidget::schedulePlacing()
{
    if (placingScheduled_)
        return;
    placingScheduled_ = true;
    QMetaObject::invokeMethod(this, &HtmlContentWidget::placeCardWindow, Qt::QueuedConnection);
}

void HtmlContentWidget::stop()
{
    destroyView();
    showFallback(QStringLiteral("开场白页面占用资源过多或长时间无响应，已停止显示"));
}

void HtmlContentWidget::showFallback(const QString& reason)
{
    if (fallback_)
        return;
    replaced_ = reason == cardhost::viewReplacedText();
    fallback_ = new QLabel(reason, this);
    fallback_->setObjectName(QStringLiteral("html-fallback"));
    fallback_->setTextFormat(Qt::PlainText);
    fallback_->setWordWrap(true);
    const AppPalette& palette = themeOf(this).palette;
    const QColor text = palette.mutedText.isValid() ? palette.mutedText : QColor(0x80, 0x80, 0x80);
    const QColor fill = palette.softSurface.isValid() ? palette.softSurface : QColor(0xF3, 0xF3, 0xF3);
    fallback_->setStyleSheet(QStringLiteral("QLabel#html-fallback { color: %1; background: %2; border-radius: 14px;"
                                            " padding: 7px 12px; }")
                                 .arg(text.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
    fallback_->setAlignment(Qt::AlignCenter);
    // The reason takes the card's width, and the card grows to its wrapped height when
    // it is lower than that: the whole sentence shows at every card size.
    fallback_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    static_cast<QVBoxLayout*>(layout())->addWidget(fallback_, 0, Qt::AlignTop);
    static_cast<QVBoxLayout*>(layout())->addStretch();
    fallback_->show();
    fitFallback();
}

void HtmlContentWidget::clearFallback()
{
    if (!fallback_)
        return;
    delete std::exchange(fallback_, nullptr);
    for (int i = layout()->count() - 1; i >= 0; --i)
        if (layout()->itemAt(i)->spacerItem())
            delete layout()->takeAt(i);
    replaced_ = false;
    setFixedHeight(qMax(0, qRound(height_)));
}

void HtmlContentWidget::fitFallback()
{
    if (!fallback_)
        return;
    const int needed = fallback_->heightForWidth(qMax(1, width()));
    const int height = qMax(qMax(0, qRound(height_)), needed);
    if (this->height() != height || minimumHeight() != height)
        setFixedHeight(height);
}

void HtmlContentWidget::setHealthLimits(HealthLimits limits)
{
    limits_ = limits;
    if (health_->isActive())
        health_->start(limits_.probeIntervalMs);
}

void HtmlContentWidget::setHealthClock(std::function<qint64()> clock)
{
    healthClock_ = clock ? std::move(clock) : std::function<qint64()>(&monotonicMs);
}

void HtmlContentWidget::checkHealth()
{
    if (!view() || isStopped())
        return;
    const qint64 now = healthClock_();
    const qint64 memory = view_->rendererMemoryBytes();
    if (memory > limits_.maxRendererBytes) {
        stop();
        return;
    }
    if (probeSentAt_ >= 0) {
        // The probe is charged to the page only for the time the process showing the
        // view answered (a card host that does not read, or is paused, is that
        // process's own check's to end) and the card was not being resized.
        const qint64 out = now - probeSentAt_;
        const qint64 charged = view_->processAnsweringMs(out) - (out - resized_.freeMs(probeSentAt_, now));
        if (charged > limits_.answerDeadlineMs)
            stop();
        return;
    }
    resized_.forgetBefore(now - limits_.answerDeadlineMs);
    // Probes start once the page can answer: its renderer runs, or its load is done.
    if (!pageLoaded_ && view_->rendererProcessId() <= 0)
        return;
    // The probe runs in the bridge's world, on the page's one script thread: a page
    // that never yields never lets it answer.
    probeSentAt_ = now;
    const quint64 serial = ++probeSerial_;
    QPointer<HtmlContentWidget> self(this);
    view_->runHealthProbe([self, serial](const QVariant&) {
        if (self && self->probeSerial_ == serial)
            self->probeSentAt_ = -1;
    });
}

QString HtmlContentWidget::wrapHtml(const QString& text)
{
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    const QStringView trimmed = QStringView(text).mid(start);
    if (trimmed.startsWith(QLatin1String("<!DOCTYPE")) || trimmed.startsWith(QLatin1String("<html")))
        return text;
    return QString::fromLatin1(wrapperHead) + text + QString::fromLatin1(wrapperTail);
}

const QString& HtmlContentWidget::bridgeScript()
{
    static const QString script = QString::fromUtf8(bridgeSource);
    return script;
}

bool HtmlContentWidget::allowsRequest(const QUrl& url)
{
    return cardRequestRule()->passesBeforeLookup(url);
}

bool HtmlContentWidget::allowRequest(const QUrl& url)
{
    if (!allowsRequest(url))
        return false;
    if (!hostNeedsLookup(url))
        return true;
    const QString host = normalizedHost(url.host());
    const auto known = hosts_.constFind(host);
    if (known != hosts_.cend())
        return *known == HostVerdict::allowed;
    // Asked for the first time: refused while the look-up runs; its answer decides the
    // requests after it.
    hosts_.insert(host, HostVerdict::pending);
    lookUpHost(host, [this, host](const QList<QHostAddress>& addresses) { settleHost(host, publicOnly(addresses)); });
    return false;
}

void HtmlContentWidget::lookUpHost(const QString& host, std::function<void(const QList<QHostAddress>&)> answer)
{
    // Cards have look-up threads of their own: a card's slow names never hold up the
    // client's own requests. The answer comes on this thread and not once the card is gone.
    if (const std::shared_ptr<HostLookupPool> pool = HostLookupPool::cards())
        pool->resolve(host, this, std::move(answer));
    else
        QTimer::singleShot(0, this, [answer = std::move(answer)] { answer({}); });
}

HtmlView* HtmlContentWidget::view() const
{
    return viewWidget_ ? view_ : nullptr;
}

void HtmlContentWidget::setClock(std::function<qint64()> clock)
{
    clock_ = clock ? std::move(clock) : std::function<qint64()>(&monotonicMs);
}

bool HtmlContentWidget::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    switch (type) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ZOrderChange:
    case QEvent::ParentChange:
    case QEvent::ChildRemoved:
        // Something of the client's window moved, came or went: the card's window may
        // show less or more of itself. Its own parts change nothing.
        if (watched->isWidgetType() && watched != frame_.data()
            && static_cast<QWidget*>(watched)->window() == window() && !frame_.isNull()
            && !frame_->isAncestorOf(static_cast<QWidget*>(watched)))
            schedulePlacing();
        return QWidget::eventFilter(watched, event);
    case QEvent::MouseButtonPress:
        // The card's window is a window of its own: a click into it gives it the
        // keyboard, a click on the client's window takes the keyboard back.
        if (surface() && watched->isWidgetType()) {
            const QWidget* pressed = static_cast<QWidget*>(watched)->window();
            if (pressed == cardWindow_.data() && !keyboardInCard_) {
                keyboardInCard_ = true;
                cardWindow_->activateWindow();
            } else if (pressed == window()) {
                keyboardInCard_ = false;
            }
        }
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
        // Where the platform leaves the keyboard with the client's window (X11 does not
        // move it into a window embedded in another), the keys meant for the card are
        // handed to it.
        if (keyboardInCard_ && inputWidget_ && watched->isWidgetType()
            && static_cast<QWidget*>(watched)->window() == window()
            && (remoteView() || QGuiApplication::focusWindow() != cardWindow_->windowHandle())) {
            // The card host's window never has the keyboard: its keys go over the channel.
            if (HtmlView* remote = remoteView()) {
                if (type != QEvent::ShortcutOverride)
                    remote->forwardKey(*static_cast<QKeyEvent*>(event));
                event->accept();
            } else {
                QCoreApplication::sendEvent(inputWidget_.data(), event);
            }
            return true;
        }
        break;
    default:
        break;
    }
    if (type == QEvent::MouseButtonRelease || type == QEvent::KeyPress || type == QEvent::KeyRelease
        || type == QEvent::TouchEnd) {
        // Pointers are only compared: the receiver may be a part of the engine's view
        // that is being torn down. A view of the card host reports its own input.
        if (viewWidget_ && !remoteView() && (watched == viewWidget_.data() || watched == inputWidget_.data())) {
            const bool autoRepeat = (type == QEvent::KeyPress || type == QEvent::KeyRelease)
                && static_cast<QKeyEvent*>(event)->isAutoRepeat();
            noteGesture(type == QEvent::KeyRelease || autoRepeat);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// A release, a key or a touch's end in the card opens a gesture; a key held down
// repeats, and its release only refreshes the gesture it began.
void HtmlContentWidget::noteGesture(bool refreshOnly)
{
    if (refreshOnly) {
        if (gestureOpen_)
            gestureAt_ = clock_();
    } else {
        gestureAt_ = clock_();
        gestureOpen_ = true;
    }
}

void HtmlContentWidget::noteUserInput(HtmlViewRequest::Input input, bool autoRepeat)
{
    if (!remoteView())
        return;
    switch (input) {
    case HtmlViewRequest::Input::press:
        // A click into the card's window gives it the keyboard.
        keyboardInCard_ = true;
        break;
    case HtmlViewRequest::Input::release:
    case HtmlViewRequest::Input::keyPress:
        noteGesture(autoRepeat);
        break;
    case HtmlViewRequest::Input::keyRelease:
        noteGesture(true);
        break;
    }
}

// The verdict on a name for the card host's rule: what this card's rule has decided,
// or its look-up's answer once it is in.
void HtmlContentWidget::decideHost(const QString& name, std::function<void(bool)> answer)
{
    const QString host = normalizedHost(name);
    if (!allowsRequest(QUrl(QStringLiteral("https://") + host + u'/')) || host.isEmpty()) {
        answer(false);
        return;
    }
    const auto known = hosts_.constFind(host);
    if (known != hosts_.cend() && *known != HostVerdict::pending) {
        answer(*known == HostVerdict::allowed);
        return;
    }
    QList<std::function<void(bool)>>& waiting = hostWaiters_[host];
    if (waiting.size() >= 64) {
        answer(false);
        return;
    }
    waiting.append(std::move(answer));
    if (known == hosts_.cend())
        allowRequest(QUrl(QStringLiteral("https://") + host + u'/'));
}

void HtmlContentWidget::settleHost(const QString& host, bool allowed)
{
    hosts_.insert(host, allowed ? HostVerdict::allowed : HostVerdict::refused);
    const QList<std::function<void(bool)>> waiting = hostWaiters_.take(host);
    for (const auto& answer : waiting)
        answer(allowed);
}

bool HtmlContentWidget::takeGesture()
{
    if (!gestureOpen_)
        return false;
    const qint64 age = clock_() - gestureAt_;
    if (age < 0 || age > gestureWindowMs)
        return false;
    gestureOpen_ = false;
    return true;
}

void HtmlContentWidget::handleHostCall(const QString& name, const QVariantList& args)
{
    emit hostCalled(name, args);
    if (name == QLatin1String("onAction"))
        handleAction(args);
    else if (name == QLatin1String("onHeight"))
        handleHeight(args);
    else if (name == QLatin1String("onDrawn"))
        pageHasDrawn();
}

void HtmlContentWidget::handleAction(const QVariantList& args)
{
    try {
        if (args.isEmpty() || !onAction_)
            return;
        if (args.first().typeId() != QMetaType::QString)
            return;
        const std::optional<Json> message = parseJson(args.first().toString());
        if (!message || !message->is_object())
            return;
        const auto member = [&](const char* key) {
            const auto found = message->find(key);
            return found == message->end() ? QString() : jsonText(*found);
        };
        const QString type = member("type");
        const QString content = member("content");
        if (type.isEmpty())
            return;
        if (!takeGesture()) {
            emit actionRefused(type);
            return;
        }
        ActionCallback callback = onAction_;
        callback(type, content);
    } catch (...) {
        // A malformed message or a failing callback ends here; the page gets no answer.
    }
}

void HtmlContentWidget::handleHeight(const QVariantList& args)
{
    // The page's height is read but changes nothing: the view keeps its fixed height.
    if (!args.isEmpty())
        (void)args.first().toString().toDouble();
}

void HtmlContentWidget::openLink(const QUrl& url)
{
    if (!takeGesture())
        return;
    const QString text = url.toString();
    const std::optional<QUrl> target = externalLinkTarget(text);
    if (!target)
        return;
    // A link into this machine or the local network opens nothing outside either: it is
    // decided by the rule of the card's own requests, on the addresses its name resolves to.
    if (!allowsRequest(*target)) {
        showAppSnackBar(this, linkRefusedText);
        return;
    }
    const auto open = [this, text] {
        std::shared_ptr<AppContext> context = AppContext::find(this);
        if (context && context->urlOpener)
            spawnDetached(openLinkForUser(this, context->urlOpener, text), "open card link");
    };
    if (!hostNeedsLookup(*target)) {
        open();
        return;
    }
    lookUpHost(normalizedHost(target->host()), [this, open](const QList<QHostAddress>& addresses) {
        if (publicOnly(addresses))
            open();
        else
            showAppSnackBar(this, linkRefusedText);
    });
}

} // namespace korvel
