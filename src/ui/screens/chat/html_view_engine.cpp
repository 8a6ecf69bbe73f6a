#include "screens/chat/html_view_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>

namespace korvel {

namespace {

Q_LOGGING_CATEGORY(webviewLog, "korvel.webview")

HtmlViewEngine* loadEngine()
{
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
