#include "card_host_client/remote_html_view.h"

#include "card_host_client/host_priority.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QRegion>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#if defined(KORVEL_HAVE_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>
#include <cstdlib>
#include <cstring>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace korvel {

namespace {

Q_LOGGING_CATEGORY(cardHostLog, "korvel.cardhost")

const QString hostEndedReason = QStringLiteral("网页开场白的显示进程已退出");
const QString hostNotStartedReason = QStringLiteral("无法启动网页开场白的显示进程");
const QString hostStalledReason = QStringLiteral("网页开场白的显示进程长时间没有响应，已停止显示");
const QString pageTooLargeReason = QStringLiteral("开场白页面过大，无法显示");
const QString foreignWindowReason = QStringLiteral("网页开场白的显示进程给出的窗口无效，已停止显示");

qint64 monotonicNowMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

// How long a thread has waited for a processor since it started (runnable, not run), in
// ms: the main thread of process `pid`, or with 0 the calling thread. -1 where the
// system does not tell.
qint64 processorWaitMs(qint64 pid)
{
#if defined(Q_OS_LINUX)
    QFile file(pid > 0 ? QStringLiteral("/proc/%1/schedstat").arg(pid) : QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // Time run, time waited to run (both in ns), time slices.
    const QList<QByteArray> fields = file.read(128).simplified().split(' ');
    bool ok = false;
    const qint64 waited = fields.size() >= 2 ? fields.at(1).toLongLong(&ok) : 0;
    return ok && waited >= 0 ? waited / 1000000 : -1;
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

std::optional<QVariantList> fromJson(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    return document.array().toVariantList();
}

#if defined(KORVEL_HAVE_XCB)
// The process id of the X client that made window `id`, as the X server knows it (the
// X-Resource extension's client ids: the peer of the client's local connection), not
// as any window property says, which every client can write. 0 when the server cannot
// tell (no such extension, a client connected from another machine, no such window).
quint32 windowOwnerProcess(xcb_connection_t* connection, xcb_window_t window)
{
    static xcb_extension_t resource = {"X-Resource", 0};
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &resource);
    if (!extension || !extension->present)
        return 0;
    constexpr quint32 processIdMask = 2; // the client's process id
    // QueryClientIds: one client id selector, the client that made the window.
    struct {
        quint8 major = 0;
        quint8 minor = 0;
        quint16 length = 0;
        quint32 specs = 1;
        quint32 client = 0;
        quint32 mask = processIdMask;
    } request;
    request.client = window;
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    const xcb_protocol_request_t kind = {2, &resource, 4, 0};
    const unsigned int sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &kind);
    if (sequence == 0)
        return 0;
    xcb_generic_error_t* error = nullptr;
    auto* reply = static_cast<quint8*>(xcb_wait_for_reply(connection, sequence, &error));
    std::free(error);
    if (!reply)
        return 0;
    // The reply's head (32 bytes: its length in 4-byte units past them at 4, the ids'
    // count at 8), then each id: its selector (client, mask), its value's length in bytes,
    // its value.
    quint32 words = 0, count = 0;
    std::memcpy(&words, reply + 4, 4);
    std::memcpy(&count, reply + 8, 4);
    const quint64 size = 32 + quint64(words) * 4;
    quint64 at = 32;
    quint32 owner = 0;
    for (quint32 i = 0; i < count && at + 12 <= size; ++i) {
        quint32 mask = 0, length = 0;
        std::memcpy(&mask, reply + at + 4, 4);
        std::memcpy(&length, reply + at + 8, 4);
        at += 12;
        if (length % 4 != 0 || at + length > size)
            break;
        if (mask == processIdMask && length == 4)
            std::memcpy(&owner, reply + at, 4);
        at += length;
    }
    std::free(reply);
    return owner;
}
#endif

// Whether the native window `id` is a window of process `pid`: the only windows the
// client embeds are the card host's own. Another program's window, the screen's root
// and ids that name no window are not.
bool windowOfProcess(quint64 id, qint64 pid)
{
    if (id == 0 || pid <= 0)
        return false;
#if defined(KORVEL_HAVE_XCB)
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || id > 0xffffffffu)
        return false;
    // The screen's root is the server's own: no client made it.
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (xcb_screen_iterator_t screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen))
        if (screen.data->root == xcb_window_t(id))
            return false;
    // A window that exists (an id naming none has no owner to ask about).
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, xcb_window_t(id)), nullptr);
    if (!attributes)
        return false;
    std::free(attributes);
    return qint64(windowOwnerProcess(connection, xcb_window_t(id))) == pid;
#elif defined(Q_OS_WIN)
    // The process that made the window, as Windows records it (no window property
    // the sender could set).
    HWND window = reinterpret_cast<HWND>(quintptr(id));
    DWORD owner = 0;
    if (!::IsWindow(window) || ::GetWindowThreadProcessId(window, &owner) == 0)
        return false;
    return qint64(owner) == pid;
#else
    return false;
#endif
}

} // namespace

RemoteHtmlView::RemoteHtmlView(RemoteHtmlViewEngine* engine, quint32 id, HtmlViewRequest request, QWidget* parent)
    : QWidget(parent), engine_(engine), id_(id), request_(std::move(request))
{
    setObjectName(QStringLiteral("html-remote-view"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    setFocusPolicy(Qt::NoFocus);
}

RemoteHtmlView::~RemoteHtmlView()
{
    release();
    if (engine_)
        engine_->forget(id_);
}

// The host's window leaves this one unmapped and goes back to the screen's root, where
// the host closes it: deleted with the container, it would be destroyed with the
// client's native window under the host.
void RemoteHtmlView::release()
{
    if (!foreign_)
        return;
    QWindow* foreign = std::exchange(foreign_, nullptr);
    foreign->hide();
    foreign->setParent(nullptr);
    delete foreign;
    delete container_.data();
}

void RemoteHtmlView::embed(quint64 windowId, const QUrl& card)
{
    if (foreign_ || failed_)
        return;
    // Never one of the client's own windows, and only a window of the host itself.
    for (const QWindow* own : QGuiApplication::allWindows())
        if (own->handle() && quint64(own->winId()) == windowId) {
            fail(foreignWindowReason);
            return;
        }
    if (!engine_ || !windowOfProcess(windowId, engine_->hostProcessId())) {
        fail(foreignWindowReason);
        return;
    }
    QWindow* foreign = windowId ? QWindow::fromWinId(WId(windowId)) : nullptr;
    if (!foreign) {
        fail(hostEndedReason);
        return;
    }
    cardAddress_ = card;
    currentAddress_ = card;
    foreign_ = foreign;
    container_ = QWidget::createWindowContainer(foreign, this);
    container_->setObjectName(QStringLiteral("html-remote-window"));
    container_->setFocusPolicy(Qt::NoFocus);
    layout()->addWidget(container_);
    container_->show();
}

void RemoteHtmlView::fail(const QString& reason)
{
    if (failed_)
        return;
    failed_ = true;
    if (request_.failed)
        request_.failed(reason);
}

void RemoteHtmlView::runPageScript(const QString& script, std::function<void(const QVariant&)> done)
{
    if (engine_)
        engine_->runScript(id_, false, script, std::move(done));
}

void RemoteHtmlView::runBridgeScript(const QString& script, std::function<void(const QVariant&)> done)
{
    if (engine_)
        engine_->runScript(id_, true, script, std::move(done));
}

void RemoteHtmlView::runHealthProbe(std::function<void(const QVariant&)> done)
{
    if (engine_)
        engine_->runScript(id_, true, QStringLiteral("1"), std::move(done), true);
}

bool RemoteHtmlView::processAnswering() const
{
    return engine_ && engine_->hostAnswering();
}

qint64 RemoteHtmlView::processAnsweringMs(qint64 spanMs) const
{
    return engine_ ? engine_->hostAnsweringMs(spanMs) : 0;
}

// Each of these replaces the one of its kind still queued for the host: only the
// newest backdrop, placeholder and shown region of a view are ever on their way.
void RemoteHtmlView::setBackdrop(const QImage& backdrop)
{
    if (engine_)
        engine_->sendLatest(id_, cardhost::Request::backdrop,
                            cardhost::frame(cardhost::Request::backdrop, id_,
                                            cardhost::rawImage(cardhost::cheapBackdrop(backdrop))));
}

void RemoteHtmlView::setPlaceholder(const QColor& colour)
{
    if (engine_)
        engine_->sendLatest(id_, cardhost::Request::placeholder,
                            cardhost::frame(cardhost::Request::placeholder, id_, colour));
}

void RemoteHtmlView::setShownRegion(const QRegion& region)
{
    if (engine_)
        engine_->sendLatest(id_, cardhost::Request::shownRegion,
                            cardhost::frame(cardhost::Request::shownRegion, id_, region));
}

void RemoteHtmlView::forwardKey(const QKeyEvent& event)
{
    if (engine_)
        engine_->send(cardhost::frame(cardhost::Request::key, id_, qint32(event.type()), qint32(event.key()),
                                      quint32(event.modifiers().toInt()), event.text(), event.isAutoRepeat(),
                                      qint32(event.count()), quint32(event.nativeScanCode()),
                                      quint32(event.nativeVirtualKey()), quint32(event.nativeModifiers())),
                      id_);
}

RemoteHtmlViewEngine::RemoteHtmlViewEngine(QString program, quint16 proxyPort, QObject* parent)
    : QObject(parent), program_(std::move(program)), proxyPort_(proxyPort)
{
    arguments_ = {QStringLiteral("--proxy-port"), QString::number(proxyPort_)};
    // A host that reads nothing while the client's frames pile up does not answer.
    connect(&outbox_, &cardhost::Outbox::overflow, this, [this] {
        qCWarning(cardHostLog) << "the card host reads nothing: ending it";
        QTimer::singleShot(0, this, [this] {
            if (process_)
                hostGone(hostStalledReason);
        });
    });
    pinger_.setInterval(hostLimits_.pingIntervalMs);
    connect(&pinger_, &QTimer::timeout, this, &RemoteHtmlViewEngine::ping);
}

QString RemoteHtmlViewEngine::hostEndedText()
{
    return hostEndedReason;
}

QString RemoteHtmlViewEngine::hostNotStartedText()
{
    return hostNotStartedReason;
}

QString RemoteHtmlViewEngine::hostStalledText()
{
    return hostStalledReason;
}

QString RemoteHtmlViewEngine::pageTooLargeText()
{
    return pageTooLargeReason;
}

QString RemoteHtmlViewEngine::foreignWindowText()
{
    return foreignWindowReason;
}

void RemoteHtmlViewEngine::setHostLimits(HostLimits limits)
{
    hostLimits_ = limits;
    pinger_.setInterval(limits.pingIntervalMs);
}

bool RemoteHtmlViewEngine::hostAnswering() const
{
    return ready_ && process_ && !outbox_.overflowed()
        && (pingSentAt_ < 0 || monotonicNowMs() - pingSentAt_ <= hostLimits_.answeringGraceMs);
}

qint64 RemoteHtmlViewEngine::hostAnsweringMs(qint64 spanMs) const
{
    if (spanMs <= 0 || !ready_ || !process_ || outbox_.overflowed())
        return 0;
    const qint64 now = monotonicNowMs();
    const qint64 from = now - spanMs;
    qint64 answering = hostHeld_.freeMs(from, now);
    // Every span known ends at an answer, none after the last one.
    if (pingSentAt_ >= 0 && now - pingSentAt_ > hostLimits_.answeringGraceMs)
        answering -= now - qMax(from, lastAnswerAt_ >= 0 ? lastAnswerAt_ : pingSentAt_);
    return qMax<qint64>(0, answering);
}

// The deadline counts the time the host could have answered: what its main thread or
// this one spent waiting for a processor on a busy machine (the host runs below the
// client) is the machine's, not the host's. A host paused, hung or in an endless loop
// does not wait for a processor, and all of its time counts.
bool RemoteHtmlViewEngine::pingOverdue() const
{
    qint64 waited = 0;
    if (hostWaitAtPing_ >= 0 && process_)
        if (const qint64 now = processorWaitMs(process_->processId()); now >= hostWaitAtPing_)
            waited = now - hostWaitAtPing_;
    if (ownWaitAtPing_ >= 0)
        if (const qint64 now = processorWaitMs(0); now >= ownWaitAtPing_)
            waited = qMax(waited, now - ownWaitAtPing_);
    return monotonicNowMs() - pingSentAt_ - waited > hostLimits_.answerDeadlineMs;
}

// Pings the host while it shows views; one ping out at a time. A host that has not
// answered within the deadline is ended: its views say the host stopped answering.
void RemoteHtmlViewEngine::ping()
{
    if (!process_ || !ready_)
        return;
    if (pingSentAt_ >= 0) {
        if (!pingOverdue())
            return;
        // An answer already in the channel is taken first: this thread may have been
        // busy while the host answered in time.
        process_->waitForReadyRead(0);
        if (process_ && pingSentAt_ >= 0 && pingOverdue()) {
            qCWarning(cardHostLog) << "the card host does not answer: ending it";
            hostGone(hostStalledReason);
        }
        return;
    }
    if (views_.isEmpty())
        return;
    pingSentAt_ = monotonicNowMs();
    hostWaitAtPing_ = processorWaitMs(process_->processId());
    ownWaitAtPing_ = processorWaitMs(0);
    // What is older than any probe can be is of no use.
    hostHeld_.forgetBefore(pingSentAt_ - 10 * 60 * 1000);
    send(cardhost::frame(cardhost::Request::ping, ++pingSerial_));
}

RemoteHtmlViewEngine::~RemoteHtmlViewEngine()
{
    stop(1000);
}

QString RemoteHtmlViewEngine::hostProgram()
{
#if defined(Q_OS_WIN)
    const QString name = QStringLiteral("korvel-card-host.exe");
#else
    const QString name = QStringLiteral("korvel-card-host");
#endif
    QStringList folders{QCoreApplication::applicationDirPath()};
#ifdef KORVEL_CARD_HOST_DIR
    folders << QStringLiteral(KORVEL_CARD_HOST_DIR);
#endif
    for (const QString& folder : folders) {
        const QFileInfo file(QDir(folder).filePath(name));
        if (file.isFile() && file.isExecutable())
            return file.absoluteFilePath();
    }
    return {};
}

void RemoteHtmlViewEngine::setProgram(QString program, QStringList arguments)
{
    program_ = std::move(program);
    arguments_ = std::move(arguments);
}

qint64 RemoteHtmlViewEngine::hostProcessId() const
{
    return process_ && process_->state() == QProcess::Running ? process_->processId() : 0;
}

void RemoteHtmlViewEngine::start()
{
    if (process_)
        return;
    ready_ = false;
    pingSentAt_ = -1;
    reader_ = cardhost::FrameReader(cardhost::maxEventBytes);
    const QString program = program_.isEmpty() && findProgram_ ? findProgram_() : program_;
    if (program.isEmpty()) {
        startFailure_ = hostNotStartedReason;
        QTimer::singleShot(0, this, [this] { hostGone(hostNotStartedReason); });
        return;
    }
    auto* process = new QProcess(this);
    process_ = process;
    // The host's own messages (the engine's included) go where the client's go; only
    // its standard output is the channel.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        if (process == process_)
            readEvents();
    });
    connect(process, &QProcess::finished, this, [this, process] {
        if (process == process_)
            hostGone(hostEndedReason);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process != process_)
            return;
        if (error == QProcess::FailedToStart)
            hostGone(hostNotStartedReason);
        else if (error == QProcess::Crashed || error == QProcess::WriteError)
            hostGone(hostEndedReason);
    });
    outbox_.attach(process);
    // The host draws the cards' frames; the client's window comes first.
    startBelowClientPriority(*process);
    process->start(program, arguments_);
}

QString RemoteHtmlViewEngine::unavailableReason() const
{
    return reason_;
}

void RemoteHtmlViewEngine::whenReady(QObject* context, std::function<void(const QString&)> ready)
{
    if (ready_) {
        QTimer::singleShot(0, context, [ready = std::move(ready), reason = reason_] { ready(reason); });
        return;
    }
    waiters_.append({context, std::move(ready)});
    start();
}

void RemoteHtmlViewEngine::stop(int waitMs)
{
    QProcess* process = process_;
    if (!process)
        return;
    process_ = nullptr;
    process->disconnect(this);
    // The end of its input ends the host; one that does not end in time is killed.
    process->closeWriteChannel();
    if (!process->waitForFinished(waitMs)) {
        process->kill();
        process->waitForFinished(1000);
    }
    delete process;
    hostGone(hostEndedReason);
}

HtmlView* RemoteHtmlViewEngine::createView(HtmlViewRequest request, QWidget* parent)
{
    start();
    const quint32 id = ++nextView_;
    auto* view = new RemoteHtmlView(this, id, std::move(request), parent);
    views_.insert(id, view);
    const QSize size = parent ? parent->size() : QSize(1, 1);
    // The page goes as it is after the rest: no copy of it on this thread. One over the
    // host's bound is refused here, before the host would end itself over it. The
    // backdrop (up to a megabyte) follows as a picture of its own, so no ordered frame
    // waits behind it and a newer one replaces it while it waits; the host tells of its
    // window only once the backdrop is in, and until then the card's area is this
    // window's, which paints the placeholder over what really lies beneath.
    const QByteArray head = cardhost::frameHead(
        cardhost::Request::createView, view->request_.page.size(), cardhost::maxRequestBytes, id,
        view->request_.bridgeScript, view->request_.proxyUser, view->request_.proxyPassword, size,
        view->request_.placeholder, view->request_.decidedHosts);
    QString refused;
    if (head.isEmpty())
        refused = pageTooLargeReason;
    else if (!process_)
        refused = startFailure_.isEmpty() ? hostEndedReason : startFailure_;
    else if (!outbox_.send(head, view->request_.page, id))
        refused = hostStalledReason;
    if (refused.isEmpty())
        view->setBackdrop(view->request_.backdrop);
    view->request_.page.clear();
    view->request_.backdrop = QImage();
    if (!refused.isEmpty())
        QTimer::singleShot(0, view, [view, refused] { view->fail(refused); });
    else if (!pinger_.isActive()) {
        // Pings start again: how the host did while it showed nothing is of no account.
        lastAnswerAt_ = qMax(lastAnswerAt_, monotonicNowMs());
        pinger_.start();
    }
    return view;
}

void RemoteHtmlViewEngine::send(const QByteArray& frame, quint32 view)
{
    if (process_ && process_->state() != QProcess::NotRunning)
        outbox_.send(frame, {}, view);
}

void RemoteHtmlViewEngine::sendLatest(quint32 id, cardhost::Request kind, const QByteArray& frame)
{
    if (process_ && process_->state() != QProcess::NotRunning)
        outbox_.sendLatest(id, quint8(kind), frame);
}

void RemoteHtmlViewEngine::forget(quint32 id)
{
    views_.remove(id);
    // What still waits for the view goes with it; the host is told it closed only when
    // it has heard of it.
    if (outbox_.forgetView(id))
        send(cardhost::frame(cardhost::Request::closeView, id));
    if (views_.isEmpty()) {
        // The ping out is forgotten: its late answer counts for nothing.
        pinger_.stop();
        pingSentAt_ = -1;
        ++pingSerial_;
    }
    std::map<quint64, PendingScript> dropped;
    for (auto it = scripts_.begin(); it != scripts_.end();) {
        if (it->second.view == id) {
            dropped.insert(scripts_.extract(it++));
        } else {
            ++it;
        }
    }
    // Out of the view's own going: its callers learn in a later turn.
    if (!dropped.empty())
        QTimer::singleShot(0, this, [dropped = std::move(dropped)]() mutable { failScripts(std::move(dropped)); });
}

void RemoteHtmlViewEngine::failScripts(std::map<quint64, PendingScript> scripts)
{
    for (auto& [request, script] : scripts)
        if (script.done)
            script.done(QVariant());
}

void RemoteHtmlViewEngine::runScript(quint32 id, bool bridgeWorld, const QString& script,
                                     std::function<void(const QVariant&)> done, bool probe)
{
    if (!process_) {
        if (done)
            QTimer::singleShot(0, this, [done = std::move(done)] { done(QVariant()); });
        return;
    }
    // At the bound the oldest result waited for is given up (never a health probe):
    // its caller hears so, in a later turn.
    if (int(scripts_.size()) >= maxPendingScripts) {
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->second.probe)
                continue;
            std::map<quint64, PendingScript> dropped;
            dropped.insert(scripts_.extract(it));
            QTimer::singleShot(0, this, [dropped = std::move(dropped)]() mutable { failScripts(std::move(dropped)); });
            break;
        }
    }
    const quint64 request = ++nextScript_;
    scripts_.emplace(request, PendingScript{id, std::move(done), probe});
    send(cardhost::frame(cardhost::Request::runScript, id, request, bridgeWorld, script), id);
}

// What the host sent, a bounded chunk at a time: whole frames are handled, a frame
// over the bound or one that does not read ends the host.
void RemoteHtmlViewEngine::readEvents()
{
    QPointer<QProcess> process = process_;
    while (process && process == process_ && process->bytesAvailable() > 0) {
        const QByteArray chunk = process->read(64 * 1024);
        if (chunk.isEmpty())
            break;
        bool ok = reader_.append(chunk.constData(), chunk.size());
        while (ok && process == process_) {
            const std::optional<QByteArray> payload = reader_.next();
            if (!payload)
                break;
            ok = handle(*payload);
        }
        if (!ok || reader_.failed()) {
            qCWarning(cardHostLog) << "the card host sent a message that does not read: ending it";
            // Ended here and now, its cards told it ended (not left to the ping's deadline).
            if (process == process_)
                hostGone(hostEndedReason);
            return;
        }
    }
}

bool RemoteHtmlViewEngine::handle(const QByteArray& payload)
{
    using cardhost::Event;
    cardhost::PayloadReader in(payload);
    quint32 id = 0;
    const auto view = [this](quint32 id) -> RemoteHtmlView* {
        const auto found = views_.constFind(id);
        return found == views_.cend() ? nullptr : found->data();
    };
    switch (Event(in.kind())) {
    case Event::ready: {
        QString reason;
        in >> reason;
        if (!in.ok() || ready_)
            return false;
        ready_ = true;
        startFailure_.clear();
        lastAnswerAt_ = monotonicNowMs();
        hostHeld_.clear();
        reason_ = reason.left(200);
        const auto waiters = std::exchange(waiters_, {});
        for (const auto& [context, ready] : waiters)
            if (context)
                ready(reason_);
        return true;
    }
    case Event::viewWindow: {
        quint64 window = 0;
        QUrl card;
        in >> id >> window >> card;
        if (!in.ok())
            return false;
        if (RemoteHtmlView* target = view(id))
            target->embed(window, card);
        return true;
    }
    case Event::hostCall: {
        QString name;
        QByteArray json;
        in >> id >> name >> json;
        if (!in.ok())
            return false;
        const std::optional<QVariantList> args = fromJson(json);
        if (!args)
            return false;
        if (RemoteHtmlView* target = view(id); target && target->request_.hostCall)
            target->request_.hostCall(name, *args);
        return true;
    }
    case Event::linkClicked: {
        QUrl url;
        in >> id >> url;
        if (!in.ok())
            return false;
        if (RemoteHtmlView* target = view(id); target && target->request_.linkClicked)
            target->request_.linkClicked(url);
        return true;
    }
    case Event::loadFinished: {
        bool ok = false;
        QUrl address;
        in >> id >> ok >> address;
        if (!in.ok())
            return false;
        if (QPointer<RemoteHtmlView> target = view(id)) {
            target->currentAddress_ = address;
            if (target->request_.loadFinished)
                target->request_.loadFinished(ok);
            // Shown once the client has taken the load in, as a view in this process is.
            if (target)
                send(cardhost::frame(cardhost::Request::showView, id), id);
        }
        return true;
    }
    case Event::rendererGone:
        in >> id;
        if (!in.ok())
            return false;
        if (RemoteHtmlView* target = view(id); target && target->request_.rendererGone)
            target->request_.rendererGone();
        return true;
    case Event::renderer: {
        qint64 pid = 0, memory = 0;
        in >> id >> pid >> memory;
        if (!in.ok())
            return false;
        if (RemoteHtmlView* target = view(id)) {
            target->rendererPid_ = qMax<qint64>(pid, 0);
            target->rendererMemory_ = qMax<qint64>(memory, -1);
        }
        return true;
    }
    case Event::scriptResult: {
        quint64 request = 0;
        QByteArray json;
        in >> request >> json;
        if (!in.ok())
            return false;
        const std::optional<QVariantList> result = fromJson(json);
        if (!result || result->size() != 1)
            return false;
        const auto found = scripts_.find(request);
        if (found == scripts_.end())
            return true;
        const auto done = std::move(found->second.done);
        scripts_.erase(found);
        if (done)
            done(result->first());
        return true;
    }
    case Event::ask: {
        QString host;
        in >> id >> host;
        if (!in.ok())
            return false;
        RemoteHtmlView* target = view(id);
        if (!target)
            return true;
        if (!target->request_.decideHost) {
            send(cardhost::frame(cardhost::Request::verdict, id, host, false), id);
            return true;
        }
        QPointer<RemoteHtmlViewEngine> self(this);
        target->request_.decideHost(host, [self, id, host](bool allowed) {
            if (self)
                self->send(cardhost::frame(cardhost::Request::verdict, id, host, allowed), id);
        });
        return true;
    }
    case Event::userInput: {
        quint8 input = 0;
        bool autoRepeat = false;
        in >> id >> input >> autoRepeat;
        if (!in.ok() || input < quint8(cardhost::Input::press) || input > quint8(cardhost::Input::keyRelease))
            return false;
        if (RemoteHtmlView* target = view(id); target && target->request_.userInput)
            target->request_.userInput(HtmlViewRequest::Input(input - 1), autoRepeat);
        return true;
    }
    case Event::pong: {
        quint64 serial = 0;
        in >> serial;
        if (!in.ok())
            return false;
        // Only the answer to the ping out counts; one past the grace time tells the
        // host was held since its answer before it.
        if (serial == pingSerial_ && pingSentAt_ >= 0) {
            const qint64 now = monotonicNowMs();
            if (now - pingSentAt_ > hostLimits_.answeringGraceMs)
                hostHeld_.add(lastAnswerAt_ >= 0 ? lastAnswerAt_ : pingSentAt_, now);
            lastAnswerAt_ = now;
            pingSentAt_ = -1;
        }
        return true;
    }
    case Event::viewFailed: {
        QString reason;
        in >> id >> reason;
        if (!in.ok())
            return false;
        if (RemoteHtmlView* target = view(id))
            target->fail(reason.isEmpty() ? hostEndedReason : reason.left(200));
        return true;
    }
    }
    return false;
}

// The host ended (or never started): every view says why, waiters learn it, and the
// next view starts a new host.
void RemoteHtmlViewEngine::hostGone(const QString& reason)
{
    if (QProcess* process = process_.data()) {
        process_ = nullptr;
        process->disconnect(this);
        process->kill();
        process->deleteLater();
    }
    // A host that went before it said it was up (never started, or ended at once) is a
    // failed start: cards asking meanwhile say why, and the next one starts it again.
    const QString why = reason_.isEmpty() ? reason : reason_;
    if (!ready_)
        startFailure_ = why;
    else
        startFailure_.clear();
    ready_ = false;
    outbox_.reset();
    pinger_.stop();
    pingSentAt_ = -1;
    // Every result waited for is given up; its caller hears so in a later turn.
    if (!scripts_.empty())
        QTimer::singleShot(0, this, [dropped = std::exchange(scripts_, {})]() mutable {
            failScripts(std::move(dropped));
        });
    const auto views = views_;
    for (const QPointer<RemoteHtmlView>& view : views)
        if (view)
            view->fail(why);
    const auto waiters = std::exchange(waiters_, {});
    for (const auto& [context, ready] : waiters)
        if (context)
            ready(why);
    emit hostEnded();
}

} // namespace korvel
