/*
 * Shows an HTML card in a web view that is cut off from its surroundings. The engine registers a
 * scheme of its own, builds one shared profile on first use and keeps one live view at a time.
 * Each view invents a host name, files its HTML with the scheme handler under that name and loads
 * the matching address. Requests are checked by interceptors on the page and on the profile,
 * navigation by CardPage. The card reaches the application through a web channel in a script world
 * apart from the page's own scripts.
 */
#include "web_html_view.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#if defined(Q_OS_LINUX)
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#include <psapi.h>
#endif

namespace korvel {

namespace {

// The registration, the handler and the card addresses all use this one name; they must agree for
// a card to load.
const char cardSchemeName[] = "korvel-card";
// Scripts here share the document with the page but not its variables, so the page's own scripts
// do not see __callHostHandler. The channel and both setup scripts must use the same world.
constexpr auto bridgeWorld = QWebEngineScript::ApplicationWorld;

// Defines the host-call function in the bridge's world once the web channel is up:
// __callHostHandler(name, ...args) calls the host handler `name` with the arguments.
const char hostCallSetup[] = R"JS(
(function () {
  if (typeof QWebChannel === 'undefined' || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    var host = channel.objects.korvelHost;
    window.__callHostHandler = function (name) {
      host.callHandler(String(name), Array.prototype.slice.call(arguments, 1));
    };
  });
})();
)JS";

QString newCardHost()
{
    // A fresh origin per view, so one card never sees another's storage.
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    // Each number is padded to 16 digits, so the name has 33 characters: 255 becomes fourteen
    // zeros and "ff". The digits are lower case, as QUrl gives host names, and the scheme handler
    // finds the page by that name.
    return QStringLiteral("c%1%2").arg(a, 16, 16, QLatin1Char('0')).arg(b, 16, 16, QLatin1Char('0'));
}

QWebEngineScript bridgeWorldScript(const QString& name, const QString& source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setWorldId(bridgeWorld);
    // Runs before the page's own scripts and, with the next setting, in the main frame only, so a
    // frame inside the card gets no bridge.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    return script;
}

QString webChannelScript()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // Without the resource the script is empty; hostCallSetup then finds no QWebChannel and
    // returns without defining the host call.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool isCardDocument(const QUrl& url, const QUrl& card)
{
    // Only the fragment is ignored: the card's address with "#part" is still the card, with "?x=1"
    // it is not.
    return url.adjusted(QUrl::RemoveFragment) == card;
}

bool isWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

// Answers a GET for the root of a host that has a page. Any other path, such as /favicon.ico, and
// a host whose view has gone end as not found.
void CardSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    const auto found = pages_.constFind(url.host());
    if (job->requestMethod() != "GET" || found == pages_.constEnd() || (url.path() != QLatin1String("/") && !url.path().isEmpty())) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The engine reads the body after this method has returned, so the buffer lives on the heap
    // and goes with the job. It holds the bytes itself, so removing the page meanwhile does not
    // disturb the reply.
    auto* body = new QBuffer;
    body->setData(*found);
    body->open(QIODevice::ReadOnly);
    QObject::connect(job, &QObject::destroyed, body, &QObject::deleteLater);
    job->reply("text/html;charset=utf-8", body);
}

void CardRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    const QUrl url = info.requestUrl();
    if (isCardDocument(url, card_))
        return;
    // Without a callback everything except the card document is blocked.
    if (!allow_ || !allow_(url))
        info.block(true);
}

// Makes no exception for the card here: the callback leads to the live view's allowsRequest, which
// lets the card through.
void ProfileRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (!allow_ || !allow_(info.requestUrl()))
        info.block(true);
}

// The receiving end of __callHostHandler: the script's arguments after the name arrive as one
// list, in order.
void BridgeHostObject::callHandler(const QString& name, const QVariantList& args)
{
    if (call_)
        call_(name, args);
}

CardPage::CardPage(QWebEngineProfile* profile, QUrl card, std::function<void(const QUrl&)> linkClicked,
                   std::pair<QString, QString> proxyCredentials, QObject* parent)
    : QWebEnginePage(profile, parent), card_(std::move(card)), linkClicked_(std::move(linkClicked))
{
    // The card proxy asks each connection for the view's credentials; the engine keeps
    // them for the connections after. No other proxy and no server gets an answer.
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [credentials = std::move(proxyCredentials)](const QUrl&, QAuthenticator* authenticator,
                                                        const QString& proxyHost) {
                if (proxyHost == QLatin1String("127.0.0.1") && !credentials.first.isEmpty()) {
                    authenticator->setUser(credentials.first);
                    authenticator->setPassword(credentials.second);
                }
            });
    // Each permission request is refused at once, so the page gets an answer and does not wait for
    // one.
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        setFeaturePermission(origin, feature, PermissionDeniedByUser);
    });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fullScreenRequested, this, [](QWebEngineFullScreenRequest request) { request.reject(); });
    // A new window is never opened (the request stays unanswered and createWindow gives
    // none); what the user asked for in one (target="_blank", a middle or Ctrl click)
    // goes to the system browser when it is a web address. A script's own popup does not.
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        const QUrl url = request.requestedUrl();
        if (request.isUserInitiated() && isWebAddress(url) && linkClicked_)
            linkClicked_(url);
    });
}

// Keeps the main frame on the card. A clicked web link is handed to linkClicked and still refused
// here; a redirect by a script is refused without the callback; a jump to a fragment of the card
// goes ahead.
bool CardPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (isCardDocument(url, card_))
        return true;
    // Inner frames may hold about: documents such as about:blank. A frame with a web address is
    // refused, whatever allowRequest would say.
    if (!isMainFrame)
        return url.scheme() == QLatin1String("about");
    if (type == NavigationTypeLinkClicked && isWebAddress(url) && linkClicked_)
        linkClicked_(url);
    return false;
}

QWebEnginePage* CardPage::createWindow(WebWindowType)
{
    return nullptr;
}

QStringList CardPage::chooseFiles(FileSelectionMode, const QStringList&, const QStringList&)
{
    // A card never reads local files: every file chooser answers as cancelled.
    return {};
}

// Sets the page up completely (interceptor, settings, channel, scripts, signals) before the view
// takes it, and files the HTML before the load is queued, because the load asks the scheme handler
// for it.
WebHtmlView::WebHtmlView(QWebEngineProfile* profile, CardSchemeHandler* scheme, HtmlViewRequest request,
                         QWidget* parent)
    : QWebEngineView(parent), scheme_(scheme), host_(newCardHost()), request_(std::move(request))
{
    card_ = QUrl(QStringLiteral("%1://%2/").arg(QLatin1String(cardSchemeName), host_));
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);

    auto* page = new CardPage(profile, card_, request_.linkClicked, {request_.proxyUser, request_.proxyPassword}, this);
    page->setUrlRequestInterceptor(new CardRequestInterceptor(card_, request_.allowRequest, page));
    // Lets what lies behind the view show wherever the card paints no background.
    page->setBackgroundColor(Qt::transparent);

    QWebEngineSettings* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
    // Storage works for the card but lasts no longer than the profile, which keeps nothing on
    // disk; the fresh host gives each view an empty one.
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    settings->setDefaultTextEncoding(QStringLiteral("UTF-8"));
    // The card may not reach past itself.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::AllowWindowActivationFromJavaScript, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);

    auto* channel = new QWebChannel(page);
    // hostCallSetup looks the object up as channel.objects.korvelHost, so the two names must
    // match. The channel owns the object and the page owns the channel.
    channel->registerObject(QStringLiteral("korvelHost"), new BridgeHostObject(request_.hostCall, channel));
    page->setWebChannel(channel, bridgeWorld);
    page->scripts().insert(bridgeWorldScript(QStringLiteral("korvel-webchannel"), webChannelScript()));
    // Uses the QWebChannel class that the script above defines.
    page->scripts().insert(bridgeWorldScript(QStringLiteral("korvel-host-call"), QString::fromLatin1(hostCallSetup)));

    connect(page, &QWebEnginePage::loadFinished, this, [this, page](bool ok) {
        // Every load that stops, a failed one included, gets the bridge.
        if (!request_.bridgeScript.isEmpty())
            page->runJavaScript(request_.bridgeScript, bridgeWorld);
        if (request_.loadFinished)
            request_.loadFinished(ok);
    });
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
                // Called whatever the exit status, so a normal end of the renderer is reported
                // like a crash.
                if (request_.rendererGone)
                    request_.rendererGone();
            });
    // Comes before the zoom, which applies to the view's current page.
    setPage(page);
    setZoomFactor(1.0);

    // The entry stays until the destructor removes it, so a reload finds the page again.
    if (scheme_)
        scheme_->setPage(host_, request_.page);
    // The load starts in a later turn of the event loop than the view's making, so the
    // two do not add up into one long pause of the UI thread.
    QTimer::singleShot(1, page, [page, card = card_] { page->load(card); });
}

WebHtmlView::~WebHtmlView()
{
    if (scheme_)
        scheme_->removePage(host_);
    // The page goes before the view, while its profile is certainly alive.
    delete page();
}

bool WebHtmlView::allowsRequest(const QUrl& url) const
{
    // The same rule as the page's interceptor, asked by the profile's one through live_.
    return isCardDocument(url, card_) || (request_.allowRequest && request_.allowRequest(url));
}

QWidget* WebHtmlView::inputWidget()
{
    // The engine's inner widget takes keys and mouse and is the view's focus proxy. Until it
    // exists the view itself is returned, so ask at the time of use.
    return focusProxy() ? focusProxy() : this;
}

QUrl WebHtmlView::currentAddress() const
{
    return page() ? page()->url() : QUrl();
}

namespace {
// The result comes later through done, which may be empty. Without a page nothing runs and done is
// not called, so a caller must not wait for it unconditionally.
void runIn(QWebEnginePage* page, quint32 world, const QString& script, std::function<void(const QVariant&)> done)
{
    if (!page)
        return;
    page->runJavaScript(script, world, [done = std::move(done)](const QVariant& result) {
        if (done)
            done(result);
    });
}
} // namespace

void WebHtmlView::runPageScript(const QString& script, std::function<void(const QVariant&)> done)
{
    // The main world sees the page's own variables and functions.
    runIn(page(), QWebEngineScript::MainWorld, script, std::move(done));
}

void WebHtmlView::runBridgeScript(const QString& script, std::function<void(const QVariant&)> done)
{
    // This world sees what the bridge script and hostCallSetup define, among them
    // __callHostHandler.
    runIn(page(), bridgeWorld, script, std::move(done));
}

qint64 WebHtmlView::rendererProcessId() const
{
    return page() ? page()->renderProcessPid() : 0;
}

qint64 WebHtmlView::rendererMemoryBytes() const
{
    const qint64 pid = rendererProcessId();
    // No page or no renderer process gives no positive id; -1 tells "unknown" apart from a real
    // size.
    if (pid <= 0)
        return -1;
#if defined(Q_OS_LINUX)
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    // The second field of statm is the resident size in memory pages: 1200 pages of 4096 bytes
    // give 4915200 bytes.
    return fields[1].toLongLong() * qint64(::sysconf(_SC_PAGESIZE));
#elif defined(Q_OS_WIN)
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return -1;
    PROCESS_MEMORY_COUNTERS counters{};
    const bool ok = ::K32GetProcessMemoryInfo(process, &counters, sizeof(counters));
    ::CloseHandle(process);
    // The working set is what the process holds in physical memory, the counterpart of the
    // resident size on Linux.
    return ok ? qint64(counters.WorkingSetSize) : -1;
#else
    return -1;
#endif
}

WebHtmlViewEngine::WebHtmlViewEngine()
{
    // Each card's renderer gets a bounded script heap: a card that allocates without
    // end runs out of memory in its own renderer, which the client sees end. Set before
    // the engine starts, for its processes only.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Script flags already in the environment are left as they are, and then no heap limit is
    // added.
    if (!flags.contains("--js-flags")) {
        // The space is added only after existing flags: "--foo" becomes "--foo --js-flags=..." and
        // an empty value gets no leading space.
        flags += QByteArray(flags.isEmpty() ? "" : " ") + "--js-flags=--max-old-space-size="
            + QByteArray::number(HtmlView::scriptHeapLimitMb);
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
    // Must precede the first profile; the scheme is a plain hierarchical one with a host.
    if (QWebEngineUrlScheme::schemeByName(cardSchemeName).name().isEmpty()) {
        QWebEngineUrlScheme scheme(cardSchemeName);
        // With this syntax the address carries a host and no port, so the host alone tells one
        // card's origin from another's.
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}

QString WebHtmlViewEngine::cardScheme() const
{
    return QString::fromLatin1(cardSchemeName);
}

// Built on the first call and then reused by all views. The application object must exist by then,
// since it becomes the profile's parent.
QWebEngineProfile* WebHtmlViewEngine::profile()
{
    if (profile_)
        return profile_;
    // No storage name: off the record, nothing written to disk.
    auto* profile = new QWebEngineProfile(QCoreApplication::instance());
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });
    // Looks live_ up at each request, so the one interceptor follows whichever view is current.
    // With no live view everything is blocked.
    profile->setUrlRequestInterceptor(new ProfileRequestInterceptor(
        [this](const QUrl& url) { return live_ && live_->allowsRequest(url); }, profile));
    scheme_ = new CardSchemeHandler(profile);
    profile->installUrlSchemeHandler(cardSchemeName, scheme_);
    profile_ = profile;
    return profile_;
}

HtmlView* WebHtmlViewEngine::createView(HtmlViewRequest request, QWidget* parent)
{
    // One live view at a time: a new one ends the one before.
    delete live_.data();
    // Must run before scheme_ is read in the next line, because the first call creates the
    // handler.
    QWebEngineProfile* shared = profile();
    auto* view = new WebHtmlView(shared, scheme_, std::move(request), parent);
    // Set before control returns to the event loop, where the view's delayed load starts; the
    // profile's interceptor would block the card while live_ is empty.
    live_ = view;
    return view;
}

} // namespace korvel

// Exported under its plain C name, so it can be looked up in a loaded library. The first call
// constructs the engine, which sets the process flags and registers the scheme, so it must come
// before the web engine starts; later calls return the same object, which the caller must not
// delete.
extern "C" Q_DECL_EXPORT korvel::HtmlViewEngine* korvelHtmlViewEngine()
{
    static korvel::WebHtmlViewEngine engine;
    return &engine;
}
