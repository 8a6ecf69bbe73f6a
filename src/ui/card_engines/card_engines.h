#pragma once

// The engine side of web cards, owned by one object for the life of the client: the
// rule the card proxy decides requests by, the card proxy, the card host program (the
// client's side of it), the loading of the in-process engine module and the shared GL
// context that engine needs. The application's start makes the owner and its end ends
// it, before the application object goes: the host first, then the proxy it sends its
// traffic through. Cards find the owner through CardEngines::current(); with none (not
// made yet, or ended) a card gets no engine and keeps its placeholder.

#include "screens/chat/html_view_engine.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QOpenGLContext;
class QWidget;

namespace korvel {

class CardNetworkProxy;
class RemoteHtmlViewEngine;

// What a card's requests are decided by, in the card's own check and in the card proxy:
// the checks made before a host name is looked up (see cardRequestPassesBeforeLookup),
// and which addresses count as local, which decides a name's answer in the card's check
// and the address the proxy connects to. Shared with the proxy's thread, which asks it
// for every request: it does not change once made.
class CardRequestRule {
public:
    using AddressRule = std::function<bool(const QHostAddress& address)>;

    // `isLocal`: which addresses count as local; isLocalNetworkAddress when empty (tests
    // count a loopback address as public, so their servers can stand for public ones).
    explicit CardRequestRule(AddressRule isLocal = {});

    bool passesBeforeLookup(const QUrl& url) const;
    bool isLocal(const QHostAddress& address) const;
    // Every address public; a failed look-up (no address) is not.
    bool allPublic(const QList<QHostAddress>& addresses) const;

private:
    AddressRule isLocal_;
};

class CardEngines final : public QObject {
    Q_OBJECT
public:
    // Registers itself as the current owner (the newest one is). Starts nothing: the proxy,
    // the host and the engine start when the first card wants them. `viewsInHost`:
    // where views are shown (tests); the platform's choice (htmlViewsInHost) when unset.
    explicit CardEngines(std::optional<bool> viewsInHost = {});
    // Ends it (see end()).
    ~CardEngines() override;
    CardEngines(const CardEngines&) = delete;
    CardEngines& operator=(const CardEngines&) = delete;

    // The live owner; none before one is made and once the current one has ended.
    static CardEngines* current();

    // The ordered end: the host is ended and waited for while the proxy it uses still
    // listens, then the proxy's thread ends, then the engine is let go. Waiters on the
    // engine are not called; a card asking later gets none. Once only.
    void end();
    bool ended() const { return ended_; }

    // Whether views are shown by the card host program (see htmlViewsInHost()).
    bool viewsInHost() const { return inHost_; }

    // The rule cards and the card proxy decide requests by.
    std::shared_ptr<const CardRequestRule> requestRule() const { return rule_; }
    // Tests: replaces that rule, in the cards' checks made from now on and in the proxy
    // (also while it runs).
    void setRequestRule(CardRequestRule rule);

    // The card proxy, started the first time it is asked for; none when it cannot
    // listen (asked again, it tries again), or once ended.
    CardNetworkProxy* proxy();
    // The client's side of the card host, once a card has asked for it; none otherwise.
    RemoteHtmlViewEngine* host() const;
    // Tests: the program and its arguments started in place of the card host.
    void setHostProgram(QString program, QStringList arguments);
    // Tests: how the card host program is found, in place of looking next to the
    // client's executable; asked at every start of the host.
    void setHostProgramFinder(std::function<QString()> find);

    // The engine once loaded (see htmlViewEngine()).
    HtmlViewEngine* engine() const;
    void requestEngine(QObject* context, std::function<void(HtmlViewEngine*)> ready);
    void warm(QWidget* page, int quietMs);
    // Whether the engine is neither loading nor loaded.
    bool engineIdle() const { return load_ == Load::idle; }

    // Why no card can show: no GL here or where the host runs, or the host could not be
    // started; empty when one can.
    QString unavailableReason();
    QString hostUnavailableReason() const;
    QString hostStartFailure() const;

    // The shared GL context's preparation (see prepareHtmlViewGl()).
    void prepareGl(QObject* context, std::function<void()> ready);
    // Why the in-process engine cannot show a view here; asked once (see
    // htmlViewUnavailableReason()).
    QString glUnavailableReason();

private:
    enum class Load { idle, loading, done };
    struct EngineWaiter {
        QPointer<QObject> context;
        std::function<void(HtmlViewEngine*)> ready;
    };
    struct GlWaiter {
        QPointer<QObject> context;
        std::function<void()> ready;
    };

    // The one place the card host program is started from.
    void startHost(CardNetworkProxy* proxy);
    void startModule();
    void startModuleEngine(const QString& libraryPath, const QString& reasons);
    void finishLoad(HtmlViewEngine* engine);
    void finishGl(QOpenGLContext* made);
    // Hands a context made for the engine to its owner, or, with the owner gone, to Qt
    // as the shared context when none is set (deleted otherwise).
    static void adoptGlContext(CardEngines* owner, QOpenGLContext* made);
    void makeGlContextOnUiThread();

    std::shared_ptr<const CardRequestRule> rule_ = std::make_shared<const CardRequestRule>();
    bool inHost_;
    std::optional<std::pair<QString, QStringList>> hostProgram_;
    std::function<QString()> findHostProgram_;
    bool ended_ = false;
    std::unique_ptr<CardNetworkProxy> proxyObject_;
    std::unique_ptr<RemoteHtmlViewEngine> hostObject_;
    Load load_ = Load::idle;
    HtmlViewEngine* engine_ = nullptr;
    QList<EngineWaiter> engineWaiters_;
    bool glRunning_ = false;
    QList<GlWaiter> glWaiters_;
    bool glDecided_ = false;
    QString glReason_;
};

// Whether web views are shown by the card host program, each in a window of its own
// embedded here (X11 and Windows, where the client can embed another process's
// windows), rather than in this process. The developer switch KORVEL_CARD_HOST=0 keeps
// them in this process. Decided once; the owner's choice while there is one.
bool htmlViewsInHost();
// Where views are shown by the card host: why none can be (no GL where the host runs,
// or the host could not be started); empty otherwise.
QString htmlViewHostUnavailableReason();
// Where views are shown by the card host: why its last start failed; empty once one
// started. The next card that asks for the engine starts the host again.
QString htmlViewHostStartFailure();

// Why a card asked for the engine and got none: no GL (here, or where the card host
// runs), or the host could not be started (the next card starts it again); empty when
// no reason lasts past this card, or with no owner.
QString cardViewsUnavailableReason();

// The engine once it is loaded; none before, when the module cannot be loaded (the
// reason goes to the log once), while an application proxy replaces the system proxy
// configuration that routes the engine through the card proxy, or with no owner.
HtmlViewEngine* htmlViewEngine();

// The owner's rule for cards' requests; the default rule with no owner.
std::shared_ptr<const CardRequestRule> cardRequestRule();

// The owner's card proxy, the engine's only way to the network: started (on its own
// thread) the first time it is asked for, which is when the engine is first wanted, and
// stopped and waited for as the owner ends. None when it cannot listen or with no owner.
CardNetworkProxy* cardNetworkProxy();

// Loads the engine on first use without holding the UI thread for long: the module's
// libraries are read on a worker, the engine starts in one turn of the event loop and
// `ready` runs in a later one, with the engine or none. Never inside this call, and
// not once `context` is gone. With no owner, `ready` gets none.
void requestHtmlViewEngine(QObject* context, std::function<void(HtmlViewEngine*)> ready);

// Starts the engine ahead of the first HTML view where a page makes one likely (a
// character whose opening is an HTML card). The engine's start holds the UI thread for
// a while (on Linux it waits for the engine's first process), so it runs only once
// `page` shows and no input has come for `quietMs`: the pause falls where nobody acts,
// and the card then loads without it. Nothing when the engine is loading or loaded, or
// once `page` is gone.
void warmHtmlViewEngine(QWidget* page, int quietMs = 800);

// The web engine composes its pages through a GL context shared with the widgets', made
// here once, before any widget made a GL context of its own. Blocking: it loads the GL
// driver on the calling thread.
void shareHtmlViewGlContexts();

// Makes that shared context without holding the UI thread while the GL driver loads
// (on X11 on a worker), then runs `ready` in a later turn of the event loop; at once
// (in a later turn) when it is made already. Not once `context` is gone, nor with no
// owner.
void prepareHtmlViewGl(QObject* context, std::function<void()> ready);

// Whether a web view can be asked about without loading the GL driver on the UI thread:
// the platform needs no GL for web views, or the shared context is made.
bool htmlViewGlReady();

// Why no web view can be shown here (Simplified Chinese, for the card's placeholder);
// empty when one can. A platform whose windows compose textures through GL needs a GL
// context for a web view: without one (X11 with no GL integration, as on some remote
// desktops) a window holding a web view cannot even be drawn. Decided on first call,
// which makes the shared context (and so loads the GL driver) unless htmlViewGlReady():
// call it only once a card is wanted, after prepareHtmlViewGl.
QString htmlViewUnavailableReason();

// Readies a top-level window, before it is first shown, to hold web views. A web view
// draws through a texture, and Qt gives a window that holds one a native surface able
// to compose textures: it destroys and re-creates the window (it flickers, may move and
// loses its native id) the first time one appears. A hidden render-to-texture child
// made now lets the window be created with that surface from the start. The price is
// the GL driver loaded with the window, so it is used for a card's own window only,
// never for the client's main window. Does nothing once the window exists, on platforms
// without GL composition (offscreen, minimal), where no re-creation happens, nor where
// no web view can be shown. True when the window was readied.
bool keepWindowForHtmlViews(QWidget* window);

} // namespace korvel
