#include "card_host/card_host.h"

#include "services/card_rules.h"
#include "utils/card_surface_paint.h"
#include "webview/web_html_view.h"

#include <QApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QKeyEvent>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPainter>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <thread>

#if defined(Q_OS_WIN)
#include <io.h>
#else
#include <unistd.h>
#endif

// Qt's global share context, exported by Qt GUI.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace korvel {

namespace {

// Chunks read from the channel and not yet handled: the reader waits beyond this.
constexpr int chunksInFlight = 16;
constexpr int chunkBytes = 64 * 1024;
// Names one card may have decided at once.
constexpr int maxHostsPerView = 4096;
constexpr int rendererReportMs = 500;

bool platformComposesTextures()
{
    static const QStringList platforms{QStringLiteral("xcb"), QStringLiteral("windows"), QStringLiteral("wayland"),
                                       QStringLiteral("wayland-egl"), QStringLiteral("cocoa")};
    return platforms.contains(QGuiApplication::platformName());
}

QByteArray toJson(const QVariantList& values)
{
    return QJsonDocument(QJsonArray::fromVariantList(values)).toJson(QJsonDocument::Compact);
}

} // namespace

HostCardWindow::HostCardWindow()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint
                           | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_ShowWithoutActivating);
}

void HostCardWindow::setBackdrop(QImage backdrop)
{
    backdrop_ = std::move(backdrop);
    update();
}

void HostCardWindow::setPlaceholder(QColor colour)
{
    placeholder_ = colour;
    update();
}

void HostCardWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintCardSurface(painter, rect(), palette().window(), backdrop_, placeholder_);
}

CardHost::CardHost(int in, int out)
    : out_(out),
      credit_(std::make_shared<QSemaphore>(chunksInFlight))
{
    renderers_.setInterval(rendererReportMs);
    connect(&renderers_, &QTimer::timeout, this, &CardHost::reportRenderers);
    readInput(in);
}

CardHost::~CardHost()
{
    for (View& view : views_)
        delete view.window.data();
}

// A thread of its own reads the channel (blocking reads work for pipes on every
// platform) and hands the chunks to the UI thread, at most `chunksInFlight` at a time.
// The end of the input ends the host.
void CardHost::readInput(int in)
{
    QPointer<CardHost> self(this);
    std::thread([in, self, credit = credit_] {
        for (;;) {
            credit->acquire();
            QByteArray chunk(chunkBytes, Qt::Uninitialized);
#if defined(Q_OS_WIN)
            const int read = ::_read(in, chunk.data(), unsigned(chunk.size()));
#else
            const ssize_t read = ::read(in, chunk.data(), size_t(chunk.size()));
            if (read < 0 && errno == EINTR) {
                credit->release();
                continue;
            }
#endif
            if (read <= 0) {
                QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
                return;
            }
            chunk.truncate(qsizetype(read));
            QMetaObject::invokeMethod(
                qApp,
                [self, credit, chunk] {
                    credit->release();
                    if (self)
                        self->received(chunk);
                },
                Qt::QueuedConnection);
        }
    }).detach();
}

void CardHost::start()
{
    // Where windows compose through GL a web view needs a context shared with the
    // windows', made before the engine starts; without one no view is shown.
    if (platformComposesTextures()) {
        auto* context = new QOpenGLContext;
        context->create();
        qt_gl_set_global_share_context(context);
        if (!context->isValid())
            unavailable_ = QStringLiteral("当前显示环境不支持 OpenGL，无法显示网页开场白");
    }
    if (unavailable_.isEmpty()) {
        // The engine is started before the client hears the host is up: a card's
        // health is measured from its view's making, which must not hold the
        // engine's own start.
        engine_ = std::make_unique<WebHtmlViewEngine>();
        engine_->start();
        qApp->installEventFilter(this);
    }
    send(cardhost::frame(cardhost::Event::ready, unavailable_));
}

void CardHost::received(const QByteArray& chunk)
{
    if (failed_)
        return;
    if (!reader_.append(chunk.constData(), chunk.size())) {
        fail("a message over the bound");
        return;
    }
    while (std::optional<QByteArray> payload = reader_.next())
        handle(*payload);
    if (reader_.failed())
        fail("a message over the bound");
}

void CardHost::fail(const char* why)
{
    if (failed_)
        return;
    failed_ = true;
    std::fprintf(stderr, "korvel-card-host: %s: ending\n", why);
    QCoreApplication::exit(3);
}

void CardHost::send(const QByteArray& frame)
{
    if (failed_)
        return;
    // A page's own values (its host calls, a script's result) may be larger than the
    // client takes: such a message is dropped, never sent.
    if (frame.size() - 4 > cardhost::maxEventBytes)
        return;
    qsizetype written = 0;
    while (written < frame.size()) {
#if defined(Q_OS_WIN)
        const int n = ::_write(out_, frame.constData() + written, unsigned(frame.size() - written));
#else
        const ssize_t n = ::write(out_, frame.constData() + written, size_t(frame.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n <= 0) {
            fail("the client is gone");
            return;
        }
        written += qsizetype(n);
    }
}

CardHost::View* CardHost::find(quint32 id)
{
    const auto found = views_.find(id);
    return found == views_.end() ? nullptr : &*found;
}

void CardHost::handle(const QByteArray& payload)
{
    using cardhost::Request;
    cardhost::PayloadReader in(payload);
    quint32 id = 0;
    switch (Request(in.kind())) {
    case Request::createView: {
        QByteArray page;
        QString bridge, user, password;
        QSize size;
        QColor placeholder;
        QHash<QString, bool> decided;
        in >> id >> bridge >> user >> password >> size >> placeholder >> decided;
        page = in.rest();
        if (!in.ok())
            break;
        createView(id, page, bridge, user, password, size);
        if (View* view = find(id); view && view->window) {
            // The names the client decided before the view: its first requests to them
            // are decided at once.
            for (auto it = decided.cbegin(); it != decided.cend() && view->hosts.size() < maxHostsPerView; ++it)
                view->hosts.insert(normalizedCardHost(it.key()), it.value() ? Verdict::allowed : Verdict::refused);
            view->window->setPlaceholder(placeholder);
        }
        return;
    }
    case Request::ping: {
        quint64 serial = 0;
        in >> serial;
        if (!in.ok())
            break;
        send(cardhost::frame(cardhost::Event::pong, serial));
        return;
    }
    case Request::showView:
        in >> id;
        if (!in.ok())
            break;
        if (View* view = find(id); view && view->viewWidget)
            view->viewWidget->show();
        return;
    case Request::closeView:
        in >> id;
        if (!in.ok())
            break;
        closeView(id);
        return;
    case Request::runScript: {
        quint64 request = 0;
        bool bridgeWorld = false;
        QString script;
        in >> id >> request >> bridgeWorld >> script;
        if (!in.ok())
            break;
        View* view = find(id);
        if (!view || !view->view || !view->viewWidget)
            return;
        auto done = [this, request](const QVariant& result) {
            send(cardhost::frame(cardhost::Event::scriptResult, request, toJson({result})));
        };
        if (bridgeWorld)
            view->view->runBridgeScript(script, done);
        else
            view->view->runPageScript(script, done);
        return;
    }
    case Request::verdict: {
        QString host;
        bool allowed = false;
        in >> id >> host >> allowed;
        if (!in.ok())
            break;
        if (View* view = find(id); view && view->hosts.contains(host))
            view->hosts.insert(host, allowed ? Verdict::allowed : Verdict::refused);
        return;
    }
    case Request::backdrop: {
        cardhost::RawImage image;
        in >> id >> image;
        if (!in.ok())
            break;
        if (View* view = find(id); view && view->window) {
            view->window->setBackdrop(cardhost::fromRawImage(image));
            // The client learns of the window once it can draw what lies beneath the
            // card: until then the card's area is the client's own to paint.
            if (!view->announced) {
                view->announced = true;
                send(cardhost::frame(cardhost::Event::viewWindow, id, quint64(view->window->winId()),
                                     view->view ? view->view->cardAddress() : QUrl()));
            }
        }
        return;
    }
    case Request::placeholder: {
        QColor colour;
        in >> id >> colour;
        if (!in.ok())
            break;
        if (View* view = find(id); view && view->window)
            view->window->setPlaceholder(colour);
        return;
    }
    case Request::shownRegion: {
        QRegion region;
        in >> id >> region;
        if (!in.ok())
            break;
        if (View* view = find(id); view && view->window) {
            if (region.isEmpty())
                view->window->clearMask();
            else
                view->window->setMask(region);
        }
        return;
    }
    case Request::key: {
        qint32 type = 0, key = 0, count = 0;
        quint32 modifiers = 0, scanCode = 0, virtualKey = 0, nativeModifiers = 0;
        QString text;
        bool autoRepeat = false;
        in >> id >> type >> key >> modifiers >> text >> autoRepeat >> count >> scanCode >> virtualKey >> nativeModifiers;
        if (!in.ok() || (type != QEvent::KeyPress && type != QEvent::KeyRelease))
            break;
        View* view = find(id);
        if (!view || !view->view || !view->viewWidget)
            return;
        QKeyEvent event(QEvent::Type(type), key, Qt::KeyboardModifiers(modifiers), scanCode, virtualKey,
                        nativeModifiers, text, autoRepeat, quint16(qBound(1, count, 0xffff)));
        QCoreApplication::sendEvent(view->view->inputWidget(), &event);
        return;
    }
    }
    fail("a message that does not read");
}

void CardHost::createView(quint32 id, const QByteArray& page, const QString& bridge, const QString& user,
                          const QString& password, QSize size)
{
    if (views_.contains(id))
        return;
    if (!unavailable_.isEmpty() || !engine_) {
        send(cardhost::frame(cardhost::Event::viewFailed, id, unavailable_));
        return;
    }
    auto* window = new HostCardWindow;
    // A window that will hold a web view is made with the surface one needs: a hidden
    // render-to-texture child now keeps Qt from re-creating it (and changing its native
    // id, which the client holds) when the view appears.
    auto* surface = new QOpenGLWidget(window);
    surface->setAttribute(Qt::WA_TransparentForMouseEvents);
    surface->setFocusPolicy(Qt::NoFocus);
    surface->setFixedSize(1, 1);
    surface->hide();
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 0);
    window->resize(size.boundedTo(QSize(8192, 8192)).expandedTo(QSize(1, 1)));

    HtmlViewRequest request;
    request.page = page;
    request.bridgeScript = bridge;
    request.proxyUser = user;
    request.proxyPassword = password;
    request.hostCall = [this, id](const QString& name, const QVariantList& args) {
        send(cardhost::frame(cardhost::Event::hostCall, id, name, toJson(args)));
    };
    request.linkClicked = [this, id](const QUrl& url) { send(cardhost::frame(cardhost::Event::linkClicked, id, url)); };
    request.allowRequest = [this, id](const QUrl& url) { return allowRequest(id, url); };
    request.loadFinished = [this, id](bool ok) {
        // The view shows when the client, which has heard of the load, says so.
        View* view = find(id);
        send(cardhost::frame(cardhost::Event::loadFinished, id, ok,
                             view && view->view ? view->view->currentAddress() : QUrl()));
        reportRenderers();
    };
    request.rendererGone = [this, id] { send(cardhost::frame(cardhost::Event::rendererGone, id)); };
    View& view = views_[id];
    view.window = window;
    view.view = engine_->createView(std::move(request), window);
    view.viewWidget = view.view->widget();
    // Hidden until its page has loaded: before that the engine draws an empty white
    // surface, and the window shows the placeholder instead.
    view.viewWidget->hide();
    column->addWidget(view.viewWidget);
    // Shown far off screen, where nobody sees it before the client embeds it. The client
    // hears of it once its backdrop has come (the frame after this one).
    window->move(-32000, -32000);
    window->show();
    if (!renderers_.isActive())
        renderers_.start();
    // The engine keeps one live view: the views it ended for this one are closed, and
    // the client hears why.
    QList<quint32> ended;
    for (auto it = views_.cbegin(); it != views_.cend(); ++it)
        if (it.key() != id && !it->viewWidget)
            ended.append(it.key());
    for (quint32 gone : std::as_const(ended)) {
        closeView(gone);
        send(cardhost::frame(cardhost::Event::viewFailed, gone, cardhost::viewReplacedText()));
    }
}

void CardHost::closeView(quint32 id)
{
    const auto found = views_.find(id);
    if (found == views_.end())
        return;
    delete found->window.data();
    views_.erase(found);
    if (views_.isEmpty())
        renderers_.stop();
}

// The card's rule as the client's would decide it: the checks that need no look-up
// here, and each name asked of the client once. Until its answer is in, requests to
// the name are refused.
bool CardHost::allowRequest(quint32 id, const QUrl& url)
{
    if (!cardRequestPassesBeforeLookup(url))
        return false;
    if (!cardHostNeedsLookup(url))
        return true;
    View* view = find(id);
    if (!view)
        return false;
    const QString host = normalizedCardHost(url.host());
    const auto known = view->hosts.constFind(host);
    if (known != view->hosts.cend())
        return *known == Verdict::allowed;
    if (view->hosts.size() >= maxHostsPerView)
        return false;
    view->hosts.insert(host, Verdict::pending);
    send(cardhost::frame(cardhost::Event::ask, id, host));
    return false;
}

void CardHost::reportRenderers()
{
    for (auto it = views_.begin(); it != views_.end(); ++it) {
        if (!it->view || !it->viewWidget)
            continue;
        const qint64 pid = it->view->rendererProcessId();
        const qint64 memory = it->view->rendererMemoryBytes();
        if (pid == it->pid && memory == it->memory)
            continue;
        it->pid = pid;
        it->memory = memory;
        send(cardhost::frame(cardhost::Event::renderer, it.key(), pid, memory));
    }
}

// The user's input in a card's window, reported for the client's gestures and
// keyboard; a press also gives the card's view the keyboard within its window.
bool CardHost::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::KeyPress
        && type != QEvent::KeyRelease && type != QEvent::TouchEnd)
        return false;
    if (!watched->isWidgetType())
        return false;
    const QWidget* window = static_cast<QWidget*>(watched)->window();
    for (auto it = views_.begin(); it != views_.end(); ++it) {
        if (it->window != window || !it->view || !it->viewWidget)
            continue;
        // Only what reaches the view's own widgets counts, once per event.
        if (watched != it->viewWidget.data() && watched != it->view->inputWidget())
            return false;
        cardhost::Input input = cardhost::Input::release;
        bool autoRepeat = false;
        if (type == QEvent::MouseButtonPress) {
            input = cardhost::Input::press;
            it->view->inputWidget()->setFocus(Qt::MouseFocusReason);
        } else if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
            input = type == QEvent::KeyPress ? cardhost::Input::keyPress : cardhost::Input::keyRelease;
            autoRepeat = static_cast<QKeyEvent*>(event)->isAutoRepeat();
        }
        send(cardhost::frame(cardhost::Event::userInput, it.key(), quint8(input), autoRepeat));
        return false;
    }
    return false;
}

} // namespace korvel
