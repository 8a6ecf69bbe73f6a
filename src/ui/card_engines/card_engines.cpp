#include "card_engines/card_engines.h"

#include "services/card_network_proxy.h"
#include "services/card_rules.h"
#include "services/host_resolver.h"
#include "card_host_client/remote_html_view.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QLibrary>
#include <QLoggingCategory>
#include <QNetworkProxyFactory>
#include <QOpenGLContext>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>

// Qt's global share context, exported by Qt GUI.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace korvel {

namespace {

Q_LOGGING_CATEGORY(webviewLog, "korvel.webview")

CardEngines* currentOwner = nullptr;
// Each owner's number: work a worker finishes is handed only to the owner that began it.
quint64 lastOwnerSerial = 0;
quint64 currentSerial = 0;

// The shared context is made by Qt while the application starts
// (Qt::AA_ShareOpenGLContexts), which costs every start a GL driver and its threads; the
// client makes it only once a web view is wanted.
void setSharedGlContext(QOpenGLContext* context)
{
    qt_gl_set_global_share_context(context);
    qAddPostRoutine([] {
        QOpenGLContext* shared = qt_gl_global_share_context();
        qt_gl_set_global_share_context(nullptr);
        delete shared;
    });
}

// Making the first context loads the GL driver, a large library (with software GL, a
// compiler) whose loading took 60-160 ms. On X11 it is made on a worker, which the
// platform allows (its connection to the display serves any thread) where the driver
// does, and handed to the UI thread; elsewhere it is made on the UI thread.
bool glContextOnWorker()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The module's file in the first folder that has one that loads: next to the
// executable first (installed client), then the build folder the developer programs
// and tests were built in. Blocking (reading the engine's libraries takes a while): runs
// on a worker. The library stays loaded.
QString loadModuleLibrary(const QStringList& folders, QString* reasons)
{
    for (const QString& folder : folders) {
        QLibrary library(QDir(folder).filePath(QStringLiteral("korvel_webview")));
        // Every symbol bound here, on the worker: bound lazily, the engine's first calls
        // would look them up on the UI thread while it starts.
        library.setLoadHints(QLibrary::PreventUnloadHint | QLibrary::ResolveAllSymbolsHint);
        if (library.load() && library.resolve("korvelHtmlViewEngine"))
            return library.fileName();
        *reasons += library.errorString() + QLatin1Char(' ');
    }
    return {};
}

QStringList moduleFolders()
{
    QStringList folders{QCoreApplication::applicationDirPath()};
#ifdef KORVEL_WEBVIEW_MODULE_DIR
    folders << QStringLiteral(KORVEL_WEBVIEW_MODULE_DIR);
#endif
    return folders;
}

bool engineUsable()
{
    // The engine takes its proxy from the command line only while Qt follows the system
    // proxy settings; an application proxy set since would replace the card proxy.
    return QNetworkProxyFactory::usesSystemConfiguration();
}

// Waits for a quiet moment on a shown page, then asks for the engine with nobody
// waiting on it. Input anywhere in the application starts the wait again.
class EngineWarmer final : public QObject {
public:
    EngineWarmer(QWidget* page, int quietMs)
        : QObject(page),
          page_(page)
    {
        setObjectName(QStringLiteral("html-engine-warmer"));
        quiet_.setSingleShot(true);
        quiet_.setInterval(quietMs);
        connect(&quiet_, &QTimer::timeout, this, [this] { warm(); });
        qApp->installEventFilter(this);
        quiet_.start();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::InputMethod:
            quiet_.start();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void warm()
    {
        CardEngines* engines = CardEngines::current();
        if (!engines || !engines->engineIdle()) {
            deleteLater();
            return;
        }
        if (!page_->isVisible()) {
            quiet_.start();
            return;
        }
        engines->requestEngine(page_, [](HtmlViewEngine*) {});
        deleteLater();
    }

    QWidget* page_;
    QTimer quiet_;
};

// Runs `step` in a later turn of the event loop, after the input, paint and timer events
// waiting now. A zero-delay call would not do: events posted while the posted events are
// sent are sent in the same batch, so two steps chained that way hold one turn.
void inALaterTurn(QObject* context, std::function<void()> step)
{
    QTimer::singleShot(1, context, std::move(step));
}

// On the UI thread, with the owner that began the work when it is still the live one;
// none otherwise. Callable from any thread.
void onUiThread(quint64 serial, std::function<void(CardEngines*)> work)
{
    QMetaObject::invokeMethod(
        qApp,
        [serial, work = std::move(work)] {
            CardEngines* owner = CardEngines::current();
            work(owner && currentSerial == serial ? owner : nullptr);
        },
        Qt::QueuedConnection);
}

} // namespace

CardRequestRule::CardRequestRule(AddressRule isLocal) : isLocal_(std::move(isLocal)) {}

bool CardRequestRule::passesBeforeLookup(const QUrl& url) const
{
    return cardRequestPassesBeforeLookup(url);
}

bool CardRequestRule::isLocal(const QHostAddress& address) const
{
    return isLocal_ ? isLocal_(address) : isLocalNetworkAddress(address);
}

bool CardRequestRule::allPublic(const QList<QHostAddress>& addresses) const
{
    return !addresses.isEmpty() && std::none_of(addresses.cbegin(), addresses.cend(), [this](const QHostAddress& address) {
        return isLocal(address);
    });
}

namespace {

bool platformShowsViewsInHost()
{
    static const bool inHost = [] {
        if (qgetenv("KORVEL_CARD_HOST") == "0")
            return false;
        const QString platform = QGuiApplication::platformName();
        return platform == QLatin1String("xcb") || platform == QLatin1String("windows");
    }();
    return inHost;
}

} // namespace

CardEngines::CardEngines(std::optional<bool> viewsInHost)
    : inHost_(viewsInHost.value_or(platformShowsViewsInHost()))
{
    // The newest owner is the one cards find.
    currentOwner = this;
    currentSerial = ++lastOwnerSerial;
}

CardEngines::~CardEngines()
{
    end();
}

CardEngines* CardEngines::current()
{
    return currentOwner;
}

void CardEngines::end()
{
    if (ended_)
        return;
    ended_ = true;
    if (currentOwner == this) {
        currentOwner = nullptr;
        currentSerial = 0;
    }
    engineWaiters_.clear();
    glWaiters_.clear();
    load_ = Load::done;
    engine_ = nullptr;
    // The host goes while the proxy it sends its traffic through still listens, so its
    // last connections end at the proxy's side as usual; the proxy's thread then ends.
    if (hostObject_) {
        hostObject_->stop();
        hostObject_.reset();
    }
    if (proxyObject_) {
        proxyObject_->stop();
        proxyObject_.reset();
    }
}

CardNetworkProxy* CardEngines::proxy()
{
    if (ended_)
        return nullptr;
    // One that could not listen is tried again the next time it is asked for.
    if (!proxyObject_) {
        auto proxy = std::make_unique<CardNetworkProxy>(
            [rule = rule_](const QUrl& url) { return rule->passesBeforeLookup(url); });
        proxy->setLocalAddressRule([rule = rule_](const QHostAddress& address) { return rule->isLocal(address); });
        if (!proxy->listen())
            return nullptr;
        proxyObject_ = std::move(proxy);
    }
    return proxyObject_.get();
}

void CardEngines::setRequestRule(CardRequestRule rule)
{
    rule_ = std::make_shared<const CardRequestRule>(std::move(rule));
    // The checks before a look-up are the same in every rule: a running proxy takes the
    // new rule's addresses.
    if (proxyObject_)
        proxyObject_->setLocalAddressRule([rule = rule_](const QHostAddress& address) { return rule->isLocal(address); });
}

RemoteHtmlViewEngine* CardEngines::host() const
{
    return hostObject_.get();
}

QString CardEngines::hostUnavailableReason() const
{
    return hostObject_ ? hostObject_->unavailableReason() : QString();
}

QString CardEngines::hostStartFailure() const
{
    return hostObject_ ? hostObject_->startFailure() : QString();
}

QString CardEngines::unavailableReason()
{
    if (!inHost_)
        return glUnavailableReason();
    const QString reason = hostUnavailableReason();
    return reason.isEmpty() ? hostStartFailure() : reason;
}

HtmlViewEngine* CardEngines::engine() const
{
    return load_ == Load::done && engineUsable() ? engine_ : nullptr;
}

void CardEngines::finishLoad(HtmlViewEngine* engine)
{
    engine_ = engine;
    load_ = Load::done;
    const QList<EngineWaiter> waiters = std::exchange(engineWaiters_, {});
    for (const EngineWaiter& waiter : waiters)
        if (waiter.context && waiter.ready)
            waiter.ready(engine);
}

void CardEngines::requestEngine(QObject* context, std::function<void(HtmlViewEngine*)> ready)
{
    if (ended_) {
        QTimer::singleShot(0, context, [ready = std::move(ready)] { ready(nullptr); });
        return;
    }
    if (load_ == Load::done) {
        QTimer::singleShot(0, context, [this, owner = QPointer<CardEngines>(this), ready = std::move(ready)] {
            ready(owner ? engine() : nullptr);
        });
        return;
    }
    engineWaiters_.append({context, [ready = std::move(ready)](HtmlViewEngine* engine) {
                               ready(engine && engineUsable() ? engine : nullptr);
                           }});
    if (load_ == Load::loading)
        return;
    load_ = Load::loading;
    if (inHost_) {
        // The card host shows the views: the client loads neither GL nor the engine.
        CardNetworkProxy* proxy = this->proxy();
        if (!proxy) {
            qCWarning(webviewLog) << "the card proxy cannot listen: no web view";
            QTimer::singleShot(0, this, [this] { finishLoad(nullptr); });
            return;
        }
        startHost(proxy);
        return;
    }
    startModule();
}

void CardEngines::setHostProgram(QString program, QStringList arguments)
{
    hostProgram_.emplace(std::move(program), std::move(arguments));
    if (hostObject_)
        hostObject_->setProgram(hostProgram_->first, hostProgram_->second);
}

void CardEngines::setHostProgramFinder(std::function<QString()> find)
{
    findHostProgram_ = std::move(find);
    if (hostObject_)
        hostObject_->setProgramFinder(findHostProgram_ ? findHostProgram_ : &RemoteHtmlViewEngine::hostProgram);
}

void CardEngines::startHost(CardNetworkProxy* proxy)
{
    // The host is started the first time a card is wanted, never with the client, and
    // is up once it has answered.
    if (!hostObject_) {
        // The program is looked for at every start: one missing now may be there for
        // the next card.
        hostObject_ = std::make_unique<RemoteHtmlViewEngine>(QString(), proxy->port());
        hostObject_->setProgramFinder(findHostProgram_ ? findHostProgram_ : &RemoteHtmlViewEngine::hostProgram);
        if (hostProgram_)
            hostObject_->setProgram(hostProgram_->first, hostProgram_->second);
    }
    RemoteHtmlViewEngine* host = hostObject_.get();
    host->whenReady(this, [this, host = QPointer<RemoteHtmlViewEngine>(host)](const QString& reason) {
        finishLoad(host && reason.isEmpty() ? host.data() : nullptr);
        // Only no GL where the host runs lasts: a host that could not start, or ended
        // before it answered, is started again by the next card.
        if (host && !reason.isEmpty() && host->unavailableReason().isEmpty())
            load_ = Load::idle;
    });
}

void CardEngines::startModule()
{
    // The engine's switches (its traffic through the card proxy) are read once, when the
    // engine starts, which is after the module loads.
    CardNetworkProxy* proxy = this->proxy();
    if (!proxy) {
        qCWarning(webviewLog) << "the card proxy cannot listen: no web view";
        QTimer::singleShot(0, this, [this] { finishLoad(nullptr); });
        return;
    }
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const QByteArray& flag : cardEngineSwitches(proxy->port()))
        flags += (flags.isEmpty() ? "" : " ") + flag;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    // The engine shares its textures through the shared context, made (off the UI
    // thread where it can be) before the engine starts; the module's libraries are read
    // meanwhile.
    auto module = std::make_shared<std::pair<QString, QString>>();
    auto pending = std::make_shared<int>(2);
    auto stepDone = [this, module, pending] {
        if (--*pending == 0)
            startModuleEngine(module->first, module->second);
    };
    prepareGl(this, stepDone);
    QThreadPool::globalInstance()->start([folders = moduleFolders(), serial = currentSerial, module, stepDone] {
        QString reasons;
        const QString path = loadModuleLibrary(folders, &reasons);
        onUiThread(serial, [module, path, reasons, stepDone](CardEngines* owner) {
            if (!owner)
                return;
            *module = {path, reasons};
            stepDone();
        });
    });
}

// The engine's own start (its profile, the first process) takes one turn of the event
// loop; the first view is made in a later one, so no single turn holds both.
void CardEngines::startModuleEngine(const QString& libraryPath, const QString& reasons)
{
    if (libraryPath.isEmpty()) {
        qCWarning(webviewLog) << "the web view module is not available:" << reasons.trimmed();
        finishLoad(nullptr);
        return;
    }
    QLibrary library(libraryPath); // loaded already: this only finds it
    library.setLoadHints(QLibrary::PreventUnloadHint);
    auto entry = reinterpret_cast<KorvelHtmlViewEngineEntry>(library.resolve("korvelHtmlViewEngine"));
    HtmlViewEngine* engine = entry ? entry() : nullptr;
    if (!engine) {
        finishLoad(nullptr);
        return;
    }
    inALaterTurn(this, [this, engine] {
        engine->start();
        inALaterTurn(this, [this, engine] { finishLoad(engine); });
    });
}

void CardEngines::warm(QWidget* page, int quietMs)
{
    if (!page || ended_ || load_ != Load::idle
        || page->findChild<QObject*>(QStringLiteral("html-engine-warmer"), Qt::FindDirectChildrenOnly))
        return;
    new EngineWarmer(page, quietMs);
}

void CardEngines::finishGl(QOpenGLContext* made)
{
    if (!qt_gl_global_share_context())
        setSharedGlContext(made);
    else
        delete made;
    glRunning_ = false;
    const QList<GlWaiter> waiters = std::exchange(glWaiters_, {});
    for (const GlWaiter& waiter : waiters)
        if (waiter.context)
            waiter.ready();
}

// In a later turn of the UI thread's event loop; callable from any thread.
void CardEngines::makeGlContextOnUiThread()
{
    onUiThread(currentSerial, [](CardEngines* owner) {
        auto* made = new QOpenGLContext;
        made->create();
        adoptGlContext(owner, made);
    });
}

void CardEngines::adoptGlContext(CardEngines* owner, QOpenGLContext* made)
{
    if (owner)
        owner->finishGl(made);
    else if (!qt_gl_global_share_context())
        setSharedGlContext(made);
    else
        delete made;
}

void CardEngines::prepareGl(QObject* context, std::function<void()> ready)
{
    if (ended_)
        return;
    if (qt_gl_global_share_context() && !glRunning_) {
        QTimer::singleShot(0, context, std::move(ready));
        return;
    }
    glWaiters_.append({context, std::move(ready)});
    if (glRunning_)
        return;
    glRunning_ = true;
    if (!glContextOnWorker()) {
        makeGlContextOnUiThread();
        return;
    }
    QThread* ui = qApp->thread();
    QThreadPool::globalInstance()->start([ui, serial = currentSerial] {
        // Qt refuses threaded GL on drivers known to fail with it. Asking makes a
        // context on the asking thread, so the driver still loads here; where the answer
        // is no (or there is no GL), the context is made on the UI thread after all.
        if (!QOpenGLContext::supportsThreadedOpenGL()) {
            onUiThread(serial, [](CardEngines* owner) {
                if (owner)
                    owner->makeGlContextOnUiThread();
            });
            return;
        }
        auto* made = new QOpenGLContext;
        made->create();
        // Never made current here: the UI thread owns it from now on.
        made->moveToThread(ui);
        onUiThread(serial, [made](CardEngines* owner) { adoptGlContext(owner, made); });
    });
}

void shareHtmlViewGlContexts()
{
    if (qt_gl_global_share_context())
        return;
    // Set even when it cannot be created (no GL on this display), as Qt does: the
    // engine then draws in software, but it needs the context object.
    auto* context = new QOpenGLContext;
    context->create();
    setSharedGlContext(context);
}

void prepareHtmlViewGl(QObject* context, std::function<void()> ready)
{
    if (CardEngines* engines = CardEngines::current())
        engines->prepareGl(context, std::move(ready));
}

bool htmlViewsInHost()
{
    const CardEngines* engines = CardEngines::current();
    return engines ? engines->viewsInHost() : platformShowsViewsInHost();
}

QString htmlViewHostUnavailableReason()
{
    const CardEngines* engines = CardEngines::current();
    return engines ? engines->hostUnavailableReason() : QString();
}

QString htmlViewHostStartFailure()
{
    const CardEngines* engines = CardEngines::current();
    return engines ? engines->hostStartFailure() : QString();
}

QString cardViewsUnavailableReason()
{
    CardEngines* engines = CardEngines::current();
    return engines ? engines->unavailableReason() : QString();
}

std::shared_ptr<const CardRequestRule> cardRequestRule()
{
    static const auto defaultRule = std::make_shared<const CardRequestRule>();
    CardEngines* engines = CardEngines::current();
    return engines ? engines->requestRule() : defaultRule;
}

CardNetworkProxy* cardNetworkProxy()
{
    CardEngines* engines = CardEngines::current();
    return engines ? engines->proxy() : nullptr;
}

void warmHtmlViewEngine(QWidget* page, int quietMs)
{
    if (CardEngines* engines = CardEngines::current())
        engines->warm(page, quietMs);
}

HtmlViewEngine* htmlViewEngine()
{
    const CardEngines* engines = CardEngines::current();
    return engines ? engines->engine() : nullptr;
}

void requestHtmlViewEngine(QObject* context, std::function<void(HtmlViewEngine*)> ready)
{
    if (CardEngines* engines = CardEngines::current()) {
        engines->requestEngine(context, std::move(ready));
        return;
    }
    QTimer::singleShot(0, context, [ready = std::move(ready)] { ready(nullptr); });
}

} // namespace korvel
