/*
 * Shows web pages that a separate host process renders, and ties that process to widgets in the
 * client. The engine runs one process at a time: requests go out as frames through send(), and
 * events come back on its standard output through readEvents() to handle(), which finds the view
 * by id and calls the callbacks in its request. createView() starts the host if needed, registers
 * the view and sends the page; a viewWindow event then brings the native window that embed()
 * places in the widget. Whichever way the host ends, hostGone() fails the registered views, and a
 * later start() runs a fresh process.
 */
#include "screens/chat/remote_html_view.h"

#include <QCoreApplication>
#include <QDir>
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

namespace korvel {

namespace {

Q_LOGGING_CATEGORY(cardHostLog, "korvel.cardhost")

// What the client may hold unsent for the host: a page and some change. A host that
// reads nothing while more piles up is ended.
constexpr qint64 maxUnsentBytes = cardhost::maxRequestBytes + 64LL * 1024 * 1024;
// Script results waited for at once; the oldest beyond it are given up.
constexpr int maxPendingScripts = 1024;

const QString hostEndedText = QStringLiteral("网页开场白的显示进程已退出");
// hostGone() compares its reason with this text to set startFailed_, so a failed start has to be
// reported with exactly this string.
const QString hostNotStartedText = QStringLiteral("无法启动网页开场白的显示进程");

// The top level has to be an array, so a single value travels wrapped: "[42]" gives a list holding
// 42, while "{}" or broken text gives nullopt. An empty array is valid here; callers that need a
// fixed count check it themselves.
std::optional<QVariantList> fromJson(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    return document.array().toVariantList();
}

} // namespace

// Nothing is sent from here; createView() registers the view and sends the page. The layout stays
// empty until embed() adds the container, and keys go to the host through forwardKey(), as the
// widget takes no focus.
RemoteHtmlView::RemoteHtmlView(RemoteHtmlViewEngine* engine, quint32 id, HtmlViewRequest request, QWidget* parent)
    : QWidget(parent), engine_(engine), id_(id), request_(std::move(request))
{
    setObjectName(QStringLiteral("html-remote-view"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    setFocusPolicy(Qt::NoFocus);
}

// The host's window is taken out of this widget before the host is told to close the view.
// forget() comes last and drops the script callbacks still waiting for this id.
RemoteHtmlView::~RemoteHtmlView()
{
    release();
    if (engine_) {
        engine_->send(cardhost::frame(cardhost::Request::closeView, id_));
        engine_->forget(id_);
    }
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

// Takes one window per view, and none after a failure. The check for own windows looks at handle()
// first because winId() would create a native window for a QWindow that has none yet. A window id
// of 0 fails the view.
void RemoteHtmlView::embed(quint64 windowId, const QUrl& card)
{
    if (foreign_ || failed_)
        return;
    // Never one of the client's own windows.
    for (const QWindow* own : QGuiApplication::allWindows())
        if (own->handle() && quint64(own->winId()) == windowId) {
            fail(hostEndedText);
            return;
        }
    QWindow* foreign = windowId ? QWindow::fromWinId(WId(windowId)) : nullptr;
    if (!foreign) {
        fail(hostEndedText);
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

// Reports only the first failure. Several paths can reach the same view, such as a viewFailed
// event followed by the end of the host, and the callback must not run twice.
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

void RemoteHtmlView::setBackdrop(const QImage& backdrop)
{
    if (engine_)
        engine_->send(cardhost::frame(cardhost::Request::backdrop, id_, cardhost::rawImage(backdrop)));
}

void RemoteHtmlView::setPlaceholder(const QColor& colour)
{
    if (engine_)
        engine_->send(cardhost::frame(cardhost::Request::placeholder, id_, colour));
}

void RemoteHtmlView::setShownRegion(const QRegion& region)
{
    if (engine_)
        engine_->send(cardhost::frame(cardhost::Request::shownRegion, id_, region));
}

// The event is sent as plain fields, native codes included. Their order and widths are part of the
// message format, so a change here needs the same change in the host.
void RemoteHtmlView::forwardKey(const QKeyEvent& event)
{
    if (engine_)
        engine_->send(cardhost::frame(cardhost::Request::key, id_, qint32(event.type()), qint32(event.key()),
                                      quint32(event.modifiers().toInt()), event.text(), event.isAutoRepeat(),
                                      qint32(event.count()), quint32(event.nativeScanCode()),
                                      quint32(event.nativeVirtualKey()), quint32(event.nativeModifiers())));
}

RemoteHtmlViewEngine::RemoteHtmlViewEngine(QString program, quint16 proxyPort, QObject* parent)
    : QObject(parent), program_(std::move(program)), proxyPort_(proxyPort)
{
    arguments_ = {QStringLiteral("--proxy-port"), QString::number(proxyPort_)};
}

RemoteHtmlViewEngine::~RemoteHtmlViewEngine()
{
    stop(1000);
}

// The application's own folder wins over the folder set at build time. Without an executable file
// in either, the result is empty, which start() treats as a host that cannot be started.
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

// Replaces the arguments as well, including the --proxy-port pair set by the constructor. A
// running host keeps what it was started with; the new values count from the next start().
void RemoteHtmlViewEngine::setProgram(QString program, QStringList arguments)
{
    program_ = std::move(program);
    arguments_ = std::move(arguments);
}

qint64 RemoteHtmlViewEngine::hostProcessId() const
{
    return process_ && process_->state() == QProcess::Running ? process_->processId() : 0;
}

// Does nothing while a process is held, so createView() and whenReady() can call it each time.
void RemoteHtmlViewEngine::start()
{
    if (process_)
        return;
    ready_ = false;
    startFailed_ = false;
    // A fresh reader, so that half a frame left by the previous host is not joined to the first
    // bytes of the new one.
    reader_ = cardhost::FrameReader(cardhost::maxEventBytes);
    if (program_.isEmpty()) {
        // Posted, so the caller finishes first: hostGone() calls waiters and views, which should
        // not happen inside whenReady() or createView().
        QTimer::singleShot(0, this, [this] { hostGone(hostNotStartedText); });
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
            hostGone(hostEndedText);
    });
    // QProcess emits no finished signal after FailedToStart, so this is the only notice of it. A
    // crash raises both signals; the first one clears process_, and the second is then ignored.
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process != process_)
            return;
        if (error == QProcess::FailedToStart)
            hostGone(hostNotStartedText);
        else if (error == QProcess::Crashed || error == QProcess::WriteError)
            hostGone(hostEndedText);
    });
    process->start(program_, arguments_);
}

// A reason the host gave in its ready message comes before a failed start; an empty string means
// neither is known.
QString RemoteHtmlViewEngine::unavailableReason() const
{
    return !reason_.isEmpty() ? reason_ : startFailed_ ? hostNotStartedText : QString();
}

// The callback never runs inside this call when the host is ready, and it is dropped if context is
// destroyed first. Otherwise it waits for the ready event or for hostGone(), whichever comes
// first, and receives the reason text from there.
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
    // Disconnected before the wait, because waitForFinished() can emit finished and hostGone() is
    // called once at the end anyway.
    process->disconnect(this);
    // The end of its input ends the host; one that does not end in time is killed.
    process->closeWriteChannel();
    // This blocks the calling thread: with the destructor's 1000 ms, up to about two seconds when
    // the host has to be killed.
    if (!process->waitForFinished(waitMs)) {
        process->kill();
        process->waitForFinished(1000);
    }
    delete process;
    hostGone(hostEndedText);
}

// Ids only count up, so a late event for a destroyed view cannot reach a newer one. The view is
// registered before its page is sent.
HtmlView* RemoteHtmlViewEngine::createView(HtmlViewRequest request, QWidget* parent)
{
    start();
    const quint32 id = ++nextView_;
    auto* view = new RemoteHtmlView(this, id, std::move(request), parent);
    views_.insert(id, view);
    const QSize size = parent ? parent->size() : QSize(1, 1);
    // The page goes as it is after the rest: no copy of it on this thread.
    send(cardhost::frameHead(cardhost::Request::createView, view->request_.page.size(), id,
                             view->request_.bridgeScript, view->request_.proxyUser, view->request_.proxyPassword,
                             size, cardhost::rawImage(view->request_.backdrop), view->request_.placeholder,
                             view->request_.decidedHosts));
    // The head was built with page.size(), so these raw bytes must be the very next write; another
    // frame in between would be taken for part of the page.
    send(view->request_.page);
    view->request_.page.clear();
    view->request_.backdrop = QImage();
    // A start can fail inside start() itself, and hostGone() has then run before this view was
    // registered. The failure is posted so that the caller has the view first; a second report is
    // ignored by fail().
    if (!process_)
        QTimer::singleShot(0, view, [view] { view->fail(hostNotStartedText); });
    return view;
}

// Frames written while the process is still starting are buffered by QProcess, which createView()
// relies on. The kill leads to hostGone() through the process's signals, not from here.
void RemoteHtmlViewEngine::send(const QByteArray& frame)
{
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    process_->write(frame);
    if (process_->bytesToWrite() > maxUnsentBytes) {
        qCWarning(cardHostLog) << "the card host reads nothing: ending it";
        process_->kill();
    }
}

void RemoteHtmlViewEngine::forget(quint32 id)
{
    views_.remove(id);
    for (auto it = scripts_.begin(); it != scripts_.end();)
        it = it->first == id ? scripts_.erase(it) : std::next(it);
}

// There is no promise that done is called: without a process it is dropped at once, and it is also
// dropped when the view is forgotten, the host ends or too many scripts wait.
void RemoteHtmlViewEngine::runScript(quint32 id, bool bridgeWorld, const QString& script,
                                     std::function<void(const QVariant&)> done)
{
    if (!process_)
        return;
    if (scripts_.size() >= maxPendingScripts)
        scripts_.erase(scripts_.begin());
    // This number, not the view id, matches the result to its callback. A result for an entry
    // already dropped is accepted and ignored.
    const quint64 request = ++nextScript_;
    scripts_.insert(request, {id, std::move(done)});
    send(cardhost::frame(cardhost::Request::runScript, id, request, bridgeWorld, script));
}

// What the host sent, a bounded chunk at a time: whole frames are handled, a frame
// over the bound or one that does not read ends the host.
void RemoteHtmlViewEngine::readEvents()
{
    QPointer<QProcess> process = process_;
    // A handler may stop the engine or cause a new host to start, so both loops check that this
    // process still exists and is still the current one before going on.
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
            if (process == process_)
                process->kill();
            return;
        }
    }
}

// False means the message breaks the protocol, and readEvents() then kills the host. An id without
// a view is not such a break: events can still be on their way when a view closes, so they return
// true.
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
        reason_ = reason.left(200);
        // Taken out before the calls, so a callback may call whenReady() again without changing
        // the list being walked.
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
        // The client's callback may delete the view, so the pointer is checked again before
        // showView is sent.
        if (QPointer<RemoteHtmlView> target = view(id)) {
            target->currentAddress_ = address;
            if (target->request_.loadFinished)
                target->request_.loadFinished(ok);
            // Shown once the client has taken the load in, as a view in this process is.
            if (target)
                send(cardhost::frame(cardhost::Request::showView, id));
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
            // Values from the host are held to a lower bound: a pid of -5 is stored as 0, a memory
            // figure of -5 as -1.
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
        // Moved out and erased before the call, because done may run another script and so change
        // scripts_.
        const auto done = std::move(found->second);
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
        // With nobody to decide, the answer is no. It is still sent, so the host gets a verdict
        // for the question.
        if (!target->request_.decideHost) {
            send(cardhost::frame(cardhost::Request::verdict, id, host, false));
            return true;
        }
        // The decision may come long after this event, so the lambda holds a guarded engine
        // pointer and the id, not the view.
        QPointer<RemoteHtmlViewEngine> self(this);
        target->request_.decideHost(host, [self, id, host](bool allowed) {
            if (self)
                self->send(cardhost::frame(cardhost::Request::verdict, id, host, allowed));
        });
        return true;
    }
    case Event::userInput: {
        quint8 input = 0;
        bool autoRepeat = false;
        in >> id >> input >> autoRepeat;
        if (!in.ok() || input < quint8(cardhost::Input::press) || input > quint8(cardhost::Input::keyRelease))
            return false;
        // The host's input numbers lie one above HtmlViewRequest::Input, so 1 becomes 0. Both
        // enums must keep the same order, and the range check above must come before the cast.
        if (RemoteHtmlView* target = view(id); target && target->request_.userInput)
            target->request_.userInput(HtmlViewRequest::Input(input - 1), autoRepeat);
        return true;
    }
    case Event::viewFailed: {
        QString reason;
        in >> id >> reason;
        if (!in.ok())
            return false;
        if (RemoteHtmlView* target = view(id))
            target->fail(reason.isEmpty() ? hostEndedText : reason.left(200));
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
        // Cleared before any callback runs, so that one which asks for a view can start a new
        // host. deleteLater() is needed because this may be running inside a signal of the
        // process.
        process_ = nullptr;
        process->disconnect(this);
        process->kill();
        process->deleteLater();
    }
    ready_ = false;
    startFailed_ = reason == hostNotStartedText;
    scripts_.clear();
    // A reason the host gave itself says more than the general text, so it wins when there is one.
    const QString why = reason_.isEmpty() ? reason : reason_;
    // A copy, since a failure callback may delete views and each deletion removes an entry from
    // views_. Views deleted during the walk turn null and are skipped.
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
