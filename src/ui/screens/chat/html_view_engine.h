#pragma once

// The seam between the client and the embedded web engine. The engine lives in its own
// module (korvel_webview), loaded the first time an HTML view is wanted, so starting
// the client never loads the web engine's libraries or starts its renderer. This header
// is shared by both sides and holds no Qt WebEngine type.

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>

class QKeyEvent;
class QObject;
class QRegion;
class QWidget;

namespace korvel {

class CardNetworkProxy;

// What the client hands the engine for one view.
struct HtmlViewRequest {
    // The page, UTF-8, served from the view's own address in the card scheme.
    QByteArray page;
    // Evaluated in the bridge's own script world after every load the view completes.
    QString bridgeScript;
    // A call from the bridge: a host handler name and its argument list.
    std::function<void(const QString& name, const QVariantList& args)> hostCall;
    // A click on an http(s) link in the page; the engine has already refused the navigation.
    std::function<void(const QUrl& url)> linkClicked;
    // Asked for every request the page makes (navigations included); false blocks it.
    std::function<bool(const QUrl& url)> allowRequest;
    // A load of the view finished (true) or failed (false).
    std::function<void(bool ok)> loadFinished;
    // The page's renderer process ended (crashed, killed or out of memory).
    std::function<void()> rendererGone;
    // What the view answers the card proxy's challenge with: the connections made with
    // them are this view's. Never logged.
    QString proxyUser;
    QString proxyPassword;
    // Where the rule runs in another process (the card host): asks for the verdict on a
    // host name, answered once it is known. Meanwhile that process refuses the name.
    std::function<void(const QString& host, std::function<void(bool allowed)> answer)> decideHost;
    // Where the view is a window of another process: what the user did in it (a press,
    // a release, a key pressed or released), for the card's gestures and keyboard.
    enum class Input { press, release, keyPress, keyRelease };
    std::function<void(Input input, bool autoRepeat)> userInput;
    // The view can no longer be shown (the process that showed it ended, or it has no
    // GL): why, in Simplified Chinese.
    std::function<void(const QString& reason)> failed;
    // For a view of another process, what its window draws from its first frame until
    // the page has: the client's window beneath the card and the card's placeholder.
    QImage backdrop;
    QColor placeholder;
    // For a rule that runs in another process: the names already decided (looked up
    // before the view, as the names the page text holds are), each allowed or not.
    QHash<QString, bool> decidedHosts;
};

// What shows a card whose view lives in a native window of its own (the card host's,
// or the client's own card window): behind the page it draws what the client's window
// shows beneath the card, over that the card's placeholder until the page has drawn,
// and it shows only the part of itself it is told.
class CardSurface {
public:
    virtual ~CardSurface() = default;
    // What the client's window shows beneath the card, drawn behind the page.
    virtual void setBackdrop(const QImage&) {}
    // The card's placeholder over the backdrop until the page has drawn; none when invalid.
    virtual void setPlaceholder(const QColor&) {}
    // The part of the surface that shows, in its own coordinates; all of it when empty.
    virtual void setShownRegion(const QRegion&) {}
};

// One live web view. The object belongs to its widget: deleting the widget ends both.
class HtmlView : public CardSurface {
public:
    // The script heap of a card's renderer, in MB.
    static constexpr int scriptHeapLimitMb = 512;

    virtual ~HtmlView() = default;
    virtual QWidget* widget() = 0;
    // The widget that receives the user's mouse and key input.
    virtual QWidget* inputWidget() = 0;
    // The card's address, and the page's current one.
    virtual QUrl cardAddress() const = 0;
    virtual QUrl currentAddress() const = 0;
    // Evaluates a script in the page's own world and hands back its result (developer
    // tools and tests read the page through this).
    virtual void runPageScript(const QString& script, std::function<void(const QVariant&)> done) = 0;
    // The same in the bridge's world, where the host-call function lives.
    virtual void runBridgeScript(const QString& script, std::function<void(const QVariant&)> done) = 0;
    // The resident memory of the page's renderer process in bytes; -1 when unknown.
    virtual qint64 rendererMemoryBytes() const = 0;
    // The renderer's process id; 0 when there is none.
    virtual qint64 rendererProcessId() const = 0;
    // The card's health probe: a trivial script in the bridge's world, answered once
    // the page's script thread is free.
    virtual void runHealthProbe(std::function<void(const QVariant&)> done)
    {
        runBridgeScript(QStringLiteral("1"), std::move(done));
    }
    // Whether the process that shows the view answers of late, so an overdue probe is
    // the page's own doing; a view of another process says no while that process lags.
    virtual bool processAnswering() const { return true; }
    // Of the last `spanMs`, how long that process was answering: an overdue probe is
    // charged to the page only for that time.
    virtual qint64 processAnsweringMs(qint64 spanMs) const { return spanMs; }

    // A view shown by another process (the card host) in a window embedded here: it is
    // the card's surface itself (see CardSurface), as an in-process card's window is.
    virtual bool isRemote() const { return false; }
    // A key the user typed into the client's window while the card has the keyboard.
    virtual void forwardKey(const QKeyEvent&) {}
};

class HtmlViewEngine {
public:
    virtual ~HtmlViewEngine() = default;
    // The card scheme's name.
    virtual QString cardScheme() const = 0;
    // Starts the engine itself (its profile and processes) ahead of the first view.
    virtual void start() = 0;
    // Creates a view as a child of `parent`; the caller owns it through the widget.
    virtual HtmlView* createView(HtmlViewRequest request, QWidget* parent) = 0;
};

// The functions that find, load and start an engine, and the object that owns them,
// are the client's alone: card_engines/card_engines.h.

} // namespace korvel

// The module's one exported entry.
extern "C" {
using KorvelHtmlViewEngineEntry = korvel::HtmlViewEngine* (*)();
}
