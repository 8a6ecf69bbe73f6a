#include "screens/chat/html_view_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>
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

HtmlViewEngine* loadEngine()
{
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
    return engine;
}

} // namespace korvel
