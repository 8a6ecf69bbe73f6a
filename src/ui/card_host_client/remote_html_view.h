#pragma once

// Web views shown by the card host program: each is a native window of the host,
// embedded here as a child of the client's window, so no byte a card sends or receives
// and no frame it draws passes through the client's window thread. The client talks to
// the host over the host's standard input and output only; everything the host sends
// is bounded and checked, and a host that sends what does not read is ended.

#include "screens/chat/html_view_engine.h"
#include "services/card_host_channel.h"
#include "services/card_host_outbox.h"
#include "utils/held_time.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>

class QWindow;

namespace korvel {

class RemoteHtmlViewEngine;

class RemoteHtmlView final : public QWidget, public HtmlView {
    Q_OBJECT
public:
    RemoteHtmlView(RemoteHtmlViewEngine* engine, quint32 id, HtmlViewRequest request, QWidget* parent);
    ~RemoteHtmlView() override;

    QWidget* widget() override { return this; }
    QWidget* inputWidget() override { return this; }
    QUrl cardAddress() const override { return cardAddress_; }
    QUrl currentAddress() const override { return currentAddress_; }
    void runPageScript(const QString& script, std::function<void(const QVariant&)> done) override;
    void runBridgeScript(const QString& script, std::function<void(const QVariant&)> done) override;
    void runHealthProbe(std::function<void(const QVariant&)> done) override;
    bool processAnswering() const override;
    qint64 processAnsweringMs(qint64 spanMs) const override;
    qint64 rendererMemoryBytes() const override { return rendererMemory_; }
    qint64 rendererProcessId() const override { return rendererPid_; }
    bool isRemote() const override { return true; }
    void setBackdrop(const QImage& backdrop) override;
    void setPlaceholder(const QColor& colour) override;
    void setShownRegion(const QRegion& region) override;
    void forwardKey(const QKeyEvent& event) override;
    // The host's window, embedded; none until the host has sent it.
    QWindow* embeddedWindow() const { return foreign_; }

private:
    friend class RemoteHtmlViewEngine;
    void embed(quint64 windowId, const QUrl& card);
    void fail(const QString& reason);
    void release();

    QPointer<RemoteHtmlViewEngine> engine_;
    quint32 id_;
    HtmlViewRequest request_;
    QUrl cardAddress_;
    QUrl currentAddress_;
    qint64 rendererMemory_ = -1;
    qint64 rendererPid_ = 0;
    QWindow* foreign_ = nullptr;
    QPointer<QWidget> container_;
    bool failed_ = false;
};

class RemoteHtmlViewEngine final : public QObject, public HtmlViewEngine {
    Q_OBJECT
public:
    // `program`: the host's executable; `proxyPort`: the card proxy it sends all
    // traffic through.
    RemoteHtmlViewEngine(QString program, quint16 proxyPort, QObject* parent = nullptr);
    ~RemoteHtmlViewEngine() override;

    // The card host next to the client's executable, or in the build folder.
    static QString hostProgram();

    QString cardScheme() const override { return QStringLiteral("korvel-card"); }
    void start() override;
    HtmlView* createView(HtmlViewRequest request, QWidget* parent) override;

    // Starts the host when none runs, then runs `ready` (in a later turn, not once
    // `context` is gone) with why no view can be shown: empty when the host is up.
    void whenReady(QObject* context, std::function<void(const QString& reason)> ready);
    // Why no view can be shown: no GL where the host runs, or the host could not be
    // started; empty otherwise (a host that ended is started again for the next view).
    QString unavailableReason() const;
    // Closes the host's input, waits up to `waitMs` for it to end, then kills it.
    void stop(int waitMs = 3000);
    // The running host's process id; 0 when none runs.
    qint64 hostProcessId() const;
    // Tests: the program and its arguments, in place of the card host.
    void setProgram(QString program, QStringList arguments);
    // With no program set, how it is found: asked at every start, so a program missing
    // when one card wanted it is looked for again by the next.
    void setProgramFinder(std::function<QString()> find) { findProgram_ = std::move(find); }
    // Why the last start of the host failed: it could not be started, or it ended before
    // it said it was up; empty once one started. Unlike unavailableReason() this passes:
    // the next card starts the host again.
    QString startFailure() const { return startFailure_; }

    // The host's own health, apart from any page's: it is pinged every `pingIntervalMs`
    // and must answer within `answerDeadlineMs`, else it is ended and its cards say
    // that the host, not their page, stopped answering.
    struct HostLimits {
        int pingIntervalMs = 1000;
        int answerDeadlineMs = 5000;
        // A ping out longer than this: the host is slow, and a page's overdue answer
        // is not counted against the page.
        int answeringGraceMs = 1500;
    };
    void setHostLimits(HostLimits limits);
    // The host has answered its pings of late (a page's health can be judged).
    bool hostAnswering() const;
    // Of the last `spanMs`, how long the host was answering: all of it but the time
    // from its last answer before a ping it answered late (past the grace time) to that
    // answer, and from its last answer to now while the ping out is late.
    qint64 hostAnsweringMs(qint64 spanMs) const;
    // What the client holds for the host and the host has not read yet.
    qint64 unsentBytes() const { return outbox_.unsentBytes(); }
    // Script results waited for at once; beyond it the oldest (health probes aside)
    // are given up, their callbacks told so with an invalid value.
    static constexpr int maxPendingScripts = 1024;
    int pendingScripts() const { return int(scripts_.size()); }

    static QString hostEndedText();
    static QString hostNotStartedText();
    static QString hostStalledText();
    static QString pageTooLargeText();
    static QString foreignWindowText();

signals:
    void hostEnded();

private:
    friend class RemoteHtmlView;
    struct PendingScript {
        quint32 view = 0;
        std::function<void(const QVariant&)> done;
        bool probe = false;
    };
    // `view`: the view the frame is about, whose closing drops it while it waits.
    void send(const QByteArray& frame, quint32 view = 0);
    void sendLatest(quint32 id, cardhost::Request kind, const QByteArray& frame);
    void forget(quint32 id);
    void ping();
    // Whether the ping out is past its deadline, on the time the host could have run.
    bool pingOverdue() const;
    void readEvents();
    bool handle(const QByteArray& payload);
    void hostGone(const QString& reason);
    void runScript(quint32 id, bool bridgeWorld, const QString& script, std::function<void(const QVariant&)> done,
                   bool probe = false);
    static void failScripts(std::map<quint64, PendingScript> scripts);

    QString program_;
    QStringList arguments_;
    quint16 proxyPort_;
    QPointer<QProcess> process_;
    cardhost::FrameReader reader_{cardhost::maxEventBytes};
    QHash<quint32, QPointer<RemoteHtmlView>> views_;
    cardhost::Outbox outbox_;
    // By request id: the first is the oldest.
    std::map<quint64, PendingScript> scripts_;
    QTimer pinger_;
    HostLimits hostLimits_;
    quint64 pingSerial_ = 0;
    qint64 pingSentAt_ = -1; // -1: none out
    // How long the host's main thread and this one had waited for a processor when the
    // ping out was sent (-1: the system does not tell).
    qint64 hostWaitAtPing_ = -1;
    qint64 ownWaitAtPing_ = -1;
    qint64 lastAnswerAt_ = -1; // the host's last answer (or its start)
    HeldTime hostHeld_;
    QList<std::pair<QPointer<QObject>, std::function<void(const QString&)>>> waiters_;
    quint32 nextView_ = 0;
    quint64 nextScript_ = 0;
    bool ready_ = false;
    QString startFailure_;
    std::function<QString()> findProgram_;
    QString reason_; // the host's own: no GL there
};

} // namespace korvel
