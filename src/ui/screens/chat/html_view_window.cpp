// Kept apart from the engine's loader: it is the one place the widget library uses
// Qt OpenGL Widgets.

#include "screens/chat/html_view_engine.h"

#include <QGuiApplication>
#include <QOpenGLWidget>
#include <QStringList>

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

} // namespace

bool keepWindowForHtmlViews(QWidget* window)
{
    if (!window || !window->isWindow() || window->testAttribute(Qt::WA_WState_Created) || !platformComposesTextures())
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
