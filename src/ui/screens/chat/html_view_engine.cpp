#include "screens/chat/html_view_engine.h"

#include "screens/chat/html_content_widget.h"
#include "services/card_network_proxy.h"
#include "services/card_rules.h"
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

#include <functional>

// Qt's global share context, exported by Qt GUI.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace korvel {

namespace {

Q_LOGGING_CATEGORY(webviewLog, "korvel.webview")

} // namespace

namespace {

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

struct GlPreparation {
    bool running = false;
    QList<std::pair<QPointer<QObject>, std::function<void()>>> waiters;
};

GlPreparation& glPreparation()
{
    static GlPreparation preparation;
    return preparation;
}

void finishGlPreparation(QOpenGLContext* context)
{
    if (!qt_gl_global_share_context())
        setSharedGlContext(context);
    else
        delete context;
    GlPreparation& preparation = glPreparation();
    preparation.running = false;
    const auto waiters = std::exchange(preparation.waiters, {});
    for (const auto& [context, ready] : waiters)
        if (context)
            ready();
}

// In a later turn of the UI thread's event loop; callable from any thread.
void makeGlContextOnUiThread()
{
    QTimer::singleShot(0, qApp, [] {
        auto* made = new QOpenGLContext;
        made->create();
        finishGlPreparation(made);
    });
}

} // namespace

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
    GlPreparation& preparation = glPreparation();
    if (qt_gl_global_share_context() && !preparation.running) {
        QTimer::singleShot(0, context, std::move(ready));
        return;
    }
    preparation.waiters.append({context, std::move(ready)});
    if (preparation.running)
        return;
    preparation.running = true;
    if (!glContextOnWorker()) {
        makeGlContextOnUiThread();
        return;
    }
    QThread* ui = qApp->thread();
    QThreadPool::globalInstance()->start([ui] {
        // Qt refuses threaded GL on drivers known to fail with it. Asking makes a
        // context on the asking thread, so the driver still loads here; where the answer
        // is no (or there is no GL), the context is made on the UI thread after all.
        if (!QOpenGLContext::supportsThreadedOpenGL()) {
            makeGlContextOnUiThread();
            return;
        }
        auto* made = new QOpenGLContext;
        made->create();
        // Never made current here: the UI thread owns it from now on.
        made->moveToThread(ui);
        QMetaObject::invokeMethod(qApp, [made] { finishGlPreparation(made); }, Qt::QueuedConnection);
    });
}

namespace {

QPointer<CardNetworkProxy> sharedProxy;
QPointer<RemoteHtmlViewEngine> sharedRemote;

// The card host's engine, made the first time a card is wanted: the host is started
// then, never with the client. It is ended and waited for as the application quits.
RemoteHtmlViewEngine* remoteEngine(quint16 proxyPort)
{
    if (!sharedRemote) {
        auto* engine = new RemoteHtmlViewEngine(RemoteHtmlViewEngine::hostProgram(), proxyPort, qApp);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, engine, [engine] { engine->stop(); });
        sharedRemote = engine;
    }
    return sharedRemote;
}

} // namespace

bool htmlViewsInHost()
{
    static const bool inHost = [] {
        if (qgetenv("KORVEL_CARD_HOST") == "0")
            return false;
        const QString platform = QGuiApplication::platformName();
        return platform == QLatin1String("xcb") || platform == QLatin1String("windows");
    }();
    return inHost;
}

QString htmlViewHostUnavailableReason()
{
    return sharedRemote ? sharedRemote->unavailableReason() : QString();
}

QString htmlViewHostStartFailure()
{
    return sharedRemote ? sharedRemote->startFailure() : QString();
}

CardNetworkProxy* cardNetworkProxy()
{
    if (!sharedProxy) {
        auto* proxy = new CardNetworkProxy(&HtmlContentWidget::allowsRequest, QCoreApplication::instance());
        if (!proxy->listen()) {
            delete proxy;
            return nullptr;
        }
        // Its thread ends before the application's objects go.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, proxy, &CardNetworkProxy::stop);
        sharedProxy = proxy;
    }
    return sharedProxy;
}

namespace {

// The engine's switches (its traffic through the card proxy) are read once, when the
// engine starts, which is after this module loads.
bool setEngineSwitches()
{
    CardNetworkProxy* proxy = cardNetworkProxy();
    if (!proxy)
        return false;
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const QByteArray& flag : cardEngineSwitches(proxy->port()))
        flags += (flags.isEmpty() ? "" : " ") + flag;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    return true;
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

struct EngineLoad {
    enum class State { idle, loading, done };
    struct Waiter {
        QPointer<QObject> context;
        std::function<void(HtmlViewEngine*)> ready;
    };
    State state = State::idle;
    HtmlViewEngine* engine = nullptr;
    QList<Waiter> waiters;
};

EngineLoad& engineLoad()
{
    static EngineLoad load;
    return load;
}

void finishLoad(HtmlViewEngine* engine)
{
    EngineLoad& load = engineLoad();
    load.engine = engine;
    load.state = EngineLoad::State::done;
    const QList<EngineLoad::Waiter> waiters = std::exchange(load.waiters, {});
    for (const EngineLoad::Waiter& waiter : waiters)
        if (waiter.context && waiter.ready)
            waiter.ready(engine);
}

// Runs `step` in a later turn of the event loop, after the input, paint and timer events
// waiting now. A zero-delay call would not do: events posted while the posted events are
// sent are sent in the same batch, so two steps chained that way hold one turn.
void inALaterTurn(std::function<void()> step)
{
    QTimer::singleShot(1, qApp, std::move(step));
}

// The engine's own start (its profile, the first process) takes one turn of the event
// loop; the first view is made in a later one, so no single turn holds both.
void startEngine(const QString& libraryPath, const QString& reasons)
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
    inALaterTurn([engine] {
        engine->start();
        inALaterTurn([engine] { finishLoad(engine); });
    });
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
        if (engineLoad().state != EngineLoad::State::idle) {
            deleteLater();
            return;
        }
        if (!page_->isVisible()) {
            quiet_.start();
            return;
        }
        requestHtmlViewEngine(page_, [](HtmlViewEngine*) {});
        deleteLater();
    }

    QWidget* page_;
    QTimer quiet_;
};

} // namespace

void warmHtmlViewEngine(QWidget* page, int quietMs)
{
    if (!page || engineLoad().state != EngineLoad::State::idle
        || page->findChild<QObject*>(QStringLiteral("html-engine-warmer"), Qt::FindDirectChildrenOnly))
        return;
    new EngineWarmer(page, quietMs);
}

HtmlViewEngine* htmlViewEngine()
{
    const EngineLoad& load = engineLoad();
    return load.state == EngineLoad::State::done && engineUsable() ? load.engine : nullptr;
}

void requestHtmlViewEngine(QObject* context, std::function<void(HtmlViewEngine*)> ready)
{
    EngineLoad& load = engineLoad();
    if (load.state == EngineLoad::State::done) {
        QTimer::singleShot(0, context, [ready = std::move(ready)] { ready(htmlViewEngine()); });
        return;
    }
    load.waiters.append({context, [ready = std::move(ready)](HtmlViewEngine* engine) {
                             ready(engine && engineUsable() ? engine : nullptr);
                         }});
    if (load.state == EngineLoad::State::loading)
        return;
    load.state = EngineLoad::State::loading;
    if (htmlViewsInHost()) {
        // The card host shows the views: the client loads neither GL nor the engine. The
        // host is up once it has answered; one that could not start is tried again by
        // the next card.
        CardNetworkProxy* proxy = cardNetworkProxy();
        if (!proxy) {
            qCWarning(webviewLog) << "the card proxy cannot listen: no web view";
            QTimer::singleShot(0, qApp, [] { finishLoad(nullptr); });
            return;
        }
        RemoteHtmlViewEngine* remote = remoteEngine(proxy->port());
        remote->whenReady(qApp, [remote = QPointer<RemoteHtmlViewEngine>(remote)](const QString& reason) {
            finishLoad(remote && reason.isEmpty() ? remote.data() : nullptr);
            // Only no GL where the host runs lasts: a host that could not start, or
            // ended before it answered, is started again by the next card.
            if (remote && !reason.isEmpty() && remote->unavailableReason().isEmpty())
                engineLoad().state = EngineLoad::State::idle;
        });
        return;
    }
    if (!setEngineSwitches()) {
        qCWarning(webviewLog) << "the card proxy cannot listen: no web view";
        QTimer::singleShot(0, qApp, [] { finishLoad(nullptr); });
        return;
    }
    // The engine shares its textures through the shared context, made (off the UI
    // thread where it can be) before the engine starts; the module's libraries are read
    // meanwhile.
    auto module = std::make_shared<std::pair<QString, QString>>();
    auto pending = std::make_shared<int>(2);
    auto stepDone = [module, pending] {
        if (--*pending == 0)
            startEngine(module->first, module->second);
    };
    prepareHtmlViewGl(qApp, stepDone);
    QThreadPool::globalInstance()->start([folders = moduleFolders(), module, stepDone] {
        QString reasons;
        const QString path = loadModuleLibrary(folders, &reasons);
        QMetaObject::invokeMethod(
            qApp,
            [module, path, reasons, stepDone] {
                *module = {path, reasons};
                stepDone();
            },
            Qt::QueuedConnection);
    });
}

} // namespace korvel
