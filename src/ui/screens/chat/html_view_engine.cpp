#include "screens/chat/html_view_engine.h"

#include "screens/chat/card_network_proxy.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>
#include <QNetworkProxyFactory>
#include <QOpenGLContext>

// Qt's global share context, exported by Qt GUI.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace korvel {

namespace {

Q_LOGGING_CATEGORY(webviewLog, "korvel.webview")

// The web engine composes its pages through a GL context shared with the widgets'. Qt
// would make that context while the application starts (Qt::AA_ShareOpenGLContexts),
// which costs every start a GL driver and its threads; the client makes it here, just
// before the engine loads, while no widget has made a GL context of its own yet.
void shareGlContexts()
{
    if (qt_gl_global_share_context())
        return;
    // Set even when it cannot be created (no GL on this display), as Qt does: the
    // engine then draws in software, but it needs the context object.
    auto* context = new QOpenGLContext;
    context->create();
    qt_gl_set_global_share_context(context);
    qAddPostRoutine([] {
        QOpenGLContext* shared = qt_gl_global_share_context();
        qt_gl_set_global_share_context(nullptr);
        delete shared;
    });
}

// Every connection of the engine goes through the client's card proxy: loopback too
// (the engine would otherwise go straight to loopback and local names), and WebRTC
// sends no UDP that the proxy does not carry (so none at all). Command-line switches
// are read once, when the engine starts, which is after this module loads.
bool routeEngineThroughCardProxy()
{
    CardNetworkProxy* proxy = CardNetworkProxy::shared();
    if (!proxy)
        return false;
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const QByteArray& flag :
         {"--proxy-server=http://127.0.0.1:" + QByteArray::number(proxy->port()), QByteArray("--proxy-bypass-list=<-loopback>"),
          QByteArray("--force-webrtc-ip-handling-policy=disable_non_proxied_udp")})
        flags += (flags.isEmpty() ? "" : " ") + flag;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    return true;
}

HtmlViewEngine* loadEngine()
{
    if (!routeEngineThroughCardProxy()) {
        qCWarning(webviewLog) << "the card proxy cannot listen: no web view";
        return nullptr;
    }
    shareGlContexts();
    // Next to the executable first (installed client); then the build folder the
    // developer programs and tests were built in.
    QStringList folders{QCoreApplication::applicationDirPath()};
#ifdef KORVEL_WEBVIEW_MODULE_DIR
    folders << QStringLiteral(KORVEL_WEBVIEW_MODULE_DIR);
#endif
    QString reasons;
    for (const QString& folder : folders) {
        QLibrary library(QDir(folder).filePath(QStringLiteral("korvel_webview")));
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (!library.load()) {
            reasons += library.errorString() + QLatin1Char(' ');
            continue;
        }
        auto entry = reinterpret_cast<KorvelHtmlViewEngineEntry>(library.resolve("korvelHtmlViewEngine"));
        if (entry)
            return entry();
        reasons += library.errorString() + QLatin1Char(' ');
    }
    qCWarning(webviewLog) << "the web view module is not available:" << reasons.trimmed();
    return nullptr;
}

} // namespace

HtmlViewEngine* htmlViewEngine()
{
    static HtmlViewEngine* engine = loadEngine();
    // The engine takes its proxy from the command line only while Qt follows the system
    // proxy settings; an application proxy set since would replace the card proxy.
    if (!QNetworkProxyFactory::usesSystemConfiguration())
        return nullptr;
    return engine;
}

} // namespace korvel
