// Kept apart from the engine's loader: it is the one place the widget library uses
// Qt OpenGL Widgets.

#include "card_engines/card_engines.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QStringList>

// Qt's global share context, exported by Qt GUI.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();

namespace korvel {

namespace {

// The platforms whose windows compose textures through GL, the only ones where a web
// view changes the window's surface.
bool platformComposesTextures()
{
    static const QStringList platforms{QStringLiteral("xcb"), QStringLiteral("windows"), QStringLiteral("wayland"),
                                       QStringLiteral("wayland-egl"), QStringLiteral("cocoa")};
    return platforms.contains(QGuiApplication::platformName());
}

// Where windows compose through GL a web view needs a context; elsewhere (offscreen,
// minimal) the engine draws in software without one.
QString glReason()
{
    if (!platformComposesTextures())
        return QString();
    shareHtmlViewGlContexts();
    const QOpenGLContext* shared = qt_gl_global_share_context();
    return shared && shared->isValid() ? QString() : QStringLiteral("当前显示环境不支持 OpenGL，无法显示网页开场白");
}

} // namespace

bool htmlViewGlReady()
{
    // The card host's views need no GL in the client.
    return htmlViewsInHost() || !platformComposesTextures() || qt_gl_global_share_context();
}

QString htmlViewUnavailableReason()
{
    if (htmlViewsInHost())
        return htmlViewHostUnavailableReason();
    CardEngines* engines = CardEngines::current();
    return engines ? engines->glUnavailableReason() : glReason();
}

QString CardEngines::glUnavailableReason()
{
    // Asked once, when the first card is wanted: the GL driver is loaded then, not at start.
    if (!glDecided_) {
        glReason_ = glReason();
        glDecided_ = true;
    }
    return glReason_;
}

bool keepWindowForHtmlViews(QWidget* window)
{
    if (!window || !window->isWindow() || window->testAttribute(Qt::WA_WState_Created) || !platformComposesTextures()
        || htmlViewsInHost() || !htmlViewUnavailableReason().isEmpty())
        return false;
    // The context the engine shares its textures through comes before the window's own.
    shareHtmlViewGlContexts();
    auto* surface = new QOpenGLWidget(window);
    surface->setObjectName(QStringLiteral("htmlViewSurface"));
    surface->setAttribute(Qt::WA_TransparentForMouseEvents);
    surface->setFocusPolicy(Qt::NoFocus);
    surface->setFixedSize(1, 1);
    surface->hide();
    return true;
}

} // namespace korvel
