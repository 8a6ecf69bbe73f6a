// The HTML opening view in a real web engine, offscreen: the page text, the bridge's
// rules through real clicks, the user-gesture gate, and pages that try to reach past
// the card. Start-up of the engine is slow, so the cases share a few pages.

#include "chat_rig.h"

#include "screens/chat/html_content_widget.h"
#include "services/card_host_channel.h"
#include "card_engines/card_engines.h"

#include "app/app_context.h"
#include "services/card_network_proxy.h"
#include "services/host_lookup_pool.h"
#include "services/host_resolver.h"
#include "theme/app_theme.h"
#include "support/chat_state_fixture.h"
#include "support/fake_service.h"
#include "support/work_meter.h"
#include "utils/external_link.h"
#include "widgets/app_snack_bar.h"
#include "utils/json.h"
#include "utils/json_text.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QSemaphore>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <unistd.h>

using namespace korvel;
using namespace korvel::testing;

namespace {

class RecordingOpener : public UrlOpener {
public:
    QList<QUrl> opened;
    QCoro::Task<bool> openUrl(QUrl url) override
    {
        opened.append(url);
        co_return true;
    }
};

struct Action {
    QString type;
    QString content;
};

// Waits for the answer of a script run in the page (or in the bridge's world).
QVariant evaluate(HtmlView* view, const QString& script, bool bridgeWorld = false)
{
    QVariant result;
    bool done = false;
    auto take = [&](const QVariant& value) {
        result = value;
        done = true;
    };
    if (bridgeWorld)
        view->runBridgeScript(script, take);
    else
        view->runPageScript(script, take);
    QElapsedTimer waited;
    waited.start();
    while (!done && waited.elapsed() < 10000)
        QTest::qWait(5);
    return result;
}

// Polls a page expression until it is true.
bool waitForPage(HtmlView* view, const QString& expression, int timeoutMs = 10000)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
        if (evaluate(view, expression).toBool())
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Loaded, bridge evaluated and its host-call function ready.
bool viewReady(HtmlView* view)
{
    if (!waitForPage(view, QStringLiteral("document.readyState === 'complete'")))
        return false;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000) {
        if (evaluate(view,
                     QStringLiteral("typeof window.__callHostHandler === 'function' && "
                                    "typeof window.__hostAction === 'function'"),
                     true)
                .toBool())
            return true;
        QTest::qWait(20);
    }
    return false;
}

// The centre of the first element matching the selector, in widget pixels.
QPoint elementCentre(HtmlView* view, const QString& selector)
{
    const QVariant rect = evaluate(
        view, QStringLiteral("(function(){var e=document.querySelector(%1); if(!e) return null;"
                             "var r=e.getBoundingClientRect();"
                             "return [r.left + r.width/2, r.top + r.height/2];})()")
                  .arg(QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{selector}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)));
    const QVariantList xy = rect.toList();
    if (xy.size() != 2)
        return {-1, -1};
    return QPoint(qRound(xy[0].toDouble()), qRound(xy[1].toDouble()));
}

// A view under test with its recorded actions, on a fake clock.
struct Card {
    QWidget window;
    HtmlContentWidget* widget = nullptr;
    QList<Action> actions;
    qint64 now = 1'000'000;

    explicit Card(const QString& html, std::shared_ptr<AppContext> context = std::make_shared<AppContext>(),
                  qreal height = 300)
    {
        window.resize(420, qRound(height) + 100);
        AppContext::install(&window, std::move(context));
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        widget = new HtmlContentWidget(
            html, [this](const QString& type, const QString& content) { actions.append({type, content}); }, height,
            &window);
        widget->setClock([this] { return now; });
        layout->addWidget(widget);
        layout->addStretch();
        window.show();
    }

    HtmlView* view() const { return widget->view(); }

    // Loaded, bridge evaluated and its host-call function ready.
    bool ready() { return QTest::qWaitFor([this] { return view() != nullptr; }, 20000) && viewReady(view()); }

    QPoint centreOf(const QString& selector) { return elementCentre(view(), selector); }

    // A real click of the user on the element; false when it is not on the page.
    bool click(const QString& selector)
    {
        const QPoint at = centreOf(selector);
        if (at.x() < 0)
            return false;
        QTest::mouseClick(view()->inputWidget(), Qt::LeftButton, {}, at);
        return true;
    }

    // Clicks the element as the user and gives the action it sent (an empty action when
    // it sent none); nothing when the page or the bridge stopped answering. A marker
    // element clicked right after proves a silent click silent: the bridge's calls
    // arrive in order, so once the marker's call is in, any call of the first click is.
    std::optional<Action> clickAndCollect(const QString& selector)
    {
        actions.clear();
        QSignalSpy calls(widget, &HtmlContentWidget::hostCalled);
        const int before = evaluate(view(), QStringLiteral("window.clicks")).toInt();
        now += 2 * HtmlContentWidget::gestureWindowMs;
        if (!click(selector) || !waitForPage(view(), QStringLiteral("window.clicks > %1").arg(before)))
            return std::nullopt;
        if (!click(QStringLiteral("#marker")))
            return std::nullopt;
        QElapsedTimer waited;
        waited.start();
        auto markerArrived = [&] {
            for (const QList<QVariant>& call : calls)
                if (call.at(1).toList().value(0).toString().contains(QStringLiteral("\"marker\"")))
                    return true;
            return false;
        };
        while (!markerArrived() && waited.elapsed() < 5000)
            QTest::qWait(10);
        if (!markerArrived() || actions.isEmpty())
            return std::nullopt;
        return actions.first().type == QStringLiteral("marker") ? Action{} : actions.first();
    }

    // Waits until the bridge has made `count` calls to `name` since `spy` began.
    static bool waitForCalls(QSignalSpy& spy, const QString& name, int count, int timeoutMs = 5000)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs) {
            int seen = 0;
            for (const QList<QVariant>& call : spy)
                seen += call.at(0).toString() == name ? 1 : 0;
            if (seen >= count)
                return true;
            QTest::qWait(10);
        }
        return false;
    }
};

// The cards' look-up function of these tests: names outside the resolver's test table
// (see main) do not resolve, so no look-up leaves the machine.
HostLookupPool::Addresses noNetworkLookup(const QString&)
{
    return {};
}

// The cards' look-up pool held by the test: every name waits until release() (at most
// ten seconds) and then gets the released answer.
struct HeldCardLookups {
    std::mutex mutex;
    std::condition_variable changed;
    QStringList asked;
    std::optional<HostLookupPool::Addresses> answer;

    HeldCardLookups()
    {
        HostLookupPool::setCardLookup([this](const QString& host) {
            std::unique_lock lock(mutex);
            asked.append(host);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [this] { return answer.has_value(); });
            return answer.value_or(HostLookupPool::Addresses{});
        });
    }
    ~HeldCardLookups()
    {
        release({});
        HostLookupPool::setCardLookup(&noNetworkLookup);
    }
    void release(const HostLookupPool::Addresses& addresses)
    {
        std::lock_guard lock(mutex);
        if (!answer)
            answer = addresses;
        changed.notify_all();
    }
    bool waitAsked(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return asked.size() >= count; });
    }
    QStringList askedNames()
    {
        std::lock_guard lock(mutex);
        return asked;
    }
};

// The fixture page of the bridge's rules: every kind of marked element.
const char bridgePage[] = R"HTML(
<p id="inert">静态文字</p>
<div id="preview-area">
   你好，世界
</div>
<button id="copy-btn">复制</button>
<div id="empty"></div>
<button id="emptyPreview" data-action="say" data-preview-target="#empty">空</button>
<button id="badSelector" data-action="say" data-preview-target="##" data-content="不会发出">坏</button>
<button id="marker" data-action="marker" data-content="标记">标记</button>
<button id="withContent" data-action="say" data-content=" 早上好 ">说</button>
<button id="emptyAction" data-action="" data-content="不会发出">无</button>
<div><button id="lonely" data-action="go">  出发  </button></div>
<button id="nested" data-action="nest" data-content="里外"><span id="inner">内层</span></button>
<form id="form">
  <input name="user" value="Alice">
  <input id="age" value="3">
  <input data-field="nick" value="N">
  <input value="没有名字">
  <input type="checkbox" name="agree" checked>
  <input type="checkbox" name="news">
  <input type="radio" name="color" value="red">
  <input type="radio" name="color" value="blue" checked>
  <input type="radio" name="size" value="L">
  <select name="pick"><option value="a">a</option><option value="b" selected>b</option></select>
  <textarea name="note">hi</textarea>
  <button id="submit" type="submit" data-action="submit-form">提交</button>
</form>
<div data-form id="group"><input name="city" value="上海"><span><button id="grouped" data-action="pick">选</button></span></div>
<div id="tall" style="height: 600px">tall</div>
<script>
  // The page's own count of clicks; its listener runs before the bridge's.
  window.clicks = 0;
  document.addEventListener('click', function () { window.clicks++; }, true);
  window.addEventListener('load', function () {
    setTimeout(function () {
      var late = document.createElement('button');
      late.id = 'late';
      late.setAttribute('data-action', 'late');
      late.setAttribute('data-content', '后来的');
      late.textContent = '后来';
      document.body.insertBefore(late, document.body.firstChild);
    }, 0);
  });
</script>
)HTML";

} // namespace

class TestHtmlContentWidget : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void wrapsFragmentsOnly_data();
    void wrapsFragmentsOnly();
    void requestRule_data();
    void requestRule();

    void bridgeSendsWhatTheClickedElementSays_data();
    void bridgeSendsWhatTheClickedElementSays();
    void copyButtonFallsBackWhenThePreviewIsEmptyOrGone();
    void elementsAddedLaterAreBound();
    void viewKeepsItsHeightAndScrollsWithoutBars();
    void hostHandlerRules_data();
    void hostHandlerRules();

    void actionsWithoutAUserGestureAreDropped();
    void hostilePageCannotReachPastTheCard();
    void linksForANewWindowOpenInTheBrowser();
    void fileInputsGetNoFiles();
    void scriptDialogsOpenNothing();
    void largePageLoads();
    void hugePageIsPreparedOffTheUiThread();
    void noViewWhileAPageNameIsLookedUp();
    void aLargePageReadAfterTheWaitIsShownWhole();
    void closingACardStopsReadingItsPage();
    void oneLiveViewAtATime();
    void theChatPageShowsTheCardAndSendsItsAction();
    void noViewForAConversationWithMessages();
    void namesThatResolveIntoTheLocalNetworkAreRefused();
    void namesStillLookedUpAreRefused();
    void cardTrafficNeverReachesTheLocalNetwork_data();
    void cardTrafficNeverReachesTheLocalNetwork();
    void hostRuleDecidesNamesOnTheirAddresses_data();
    void hostRuleDecidesNamesOnTheirAddresses();
    void cardsReachTheNetworkThroughTheProxyAsThemselves();
    void runawayCardsAreStopped_data();
    void runawayCardsAreStopped();
    void scriptHeapIsBounded();
    void ownAddressesAreOutOfReach();
    void linksIntoTheLocalNetworkOpenNothing();

private:
    std::unique_ptr<Card> bridge_;
};

void TestHtmlContentWidget::initTestCase()
{
    // Tall enough that every marked element is in sight without scrolling.
    // The first card of the process loads the engine in steps: its view comes later,
    // never inside the show.
    QVERIFY(!htmlViewEngine());
    bridge_ = std::make_unique<Card>(QString::fromUtf8(bridgePage), std::make_shared<AppContext>(), 900);
    QVERIFY(!bridge_->view());
    // Meanwhile the card shows its placeholder.
    const QImage placeholder = bridge_->widget->grab().toImage();
    QCOMPARE(placeholder.pixelColor(placeholder.rect().center()), softSurface(bridge_->widget));
    QVERIFY2(QTest::qWaitFor([this] { return bridge_->view() != nullptr; }, 30000), "the web view module did not load");
    QVERIFY(bridge_->ready());
    QVERIFY(waitForPage(bridge_->view(), QStringLiteral("!!document.getElementById('late')")));
}

void TestHtmlContentWidget::cleanupTestCase()
{
    bridge_.reset();
}

void TestHtmlContentWidget::wrapsFragmentsOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wrapped");
    QTest::newRow("fragment") << u"<p>你好</p>"_qs << true;
    QTest::newRow("blank lines then doctype") << u"\n\n  <!DOCTYPE html><html><body>x</body></html>"_qs << false;
    QTest::newRow("html element") << u"<html lang=\"zh\"><body>x</body></html>"_qs << false;
    QTest::newRow("lower-case doctype") << u"<!doctype html><p>x</p>"_qs << true;
    QTest::newRow("capital html tag") << u"<HTML><body>x</body></HTML>"_qs << true;
    QTest::newRow("plain text") << u"只是文字"_qs << true;
    QTest::newRow("empty") << QString() << true;
}

void TestHtmlContentWidget::wrapsFragmentsOnly()
{
    QFETCH(QString, text);
    QFETCH(bool, wrapped);
    const QString page = HtmlContentWidget::wrapHtml(text);
    if (!wrapped) {
        QCOMPARE(page, text);
        return;
    }
    QVERIFY(page.startsWith(u"<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"_qs));
    QVERIFY(page.contains(
        u"<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no\">"_qs));
    QVERIFY(page.endsWith(u"</head>\n<body>"_qs + text + u"</body>\n</html>"_qs));
    // Every declaration of the wrapper's style is important.
    const QString style = page.section(u"<style>"_qs, 1).section(u"</style>"_qs, 0, 0);
    const QStringList declarations = style.split(QRegularExpression(u"[{;}]"_qs), Qt::SkipEmptyParts);
    int counted = 0;
    for (const QString& declaration : declarations) {
        if (!declaration.contains(u':'))
            continue;
        ++counted;
        QVERIFY2(declaration.contains(u"!important"_qs), qPrintable(declaration));
    }
    QCOMPARE(counted, 8);
}

void TestHtmlContentWidget::requestRule_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << u"https://example.com/a.png"_qs << true;
    QTest::newRow("http public address") << u"http://8.8.8.8/x"_qs << true;
    QTest::newRow("secure socket") << u"wss://example.com/s"_qs << true;
    QTest::newRow("data") << u"data:image/png;base64,AAAA"_qs << true;
    QTest::newRow("file") << u"file:///etc/passwd"_qs << false;
    QTest::newRow("resource") << u"qrc:/qtwebchannel/qwebchannel.js"_qs << false;
    QTest::newRow("other card") << u"korvel-card://c0ffee/"_qs << false;
    QTest::newRow("ftp") << u"ftp://example.com/x"_qs << false;
    QTest::newRow("chrome page") << u"chrome://settings"_qs << false;
    QTest::newRow("loopback") << u"http://127.0.0.1:8080/api"_qs << false;
    QTest::newRow("loopback range") << u"http://127.8.9.10/"_qs << false;
    QTest::newRow("localhost") << u"http://localhost:3000/"_qs << false;
    QTest::newRow("localhost subdomain") << u"http://api.localhost/"_qs << false;
    QTest::newRow("localhost trailing dot") << u"http://localhost./"_qs << false;
    QTest::newRow("any address") << u"http://0.0.0.0/"_qs << false;
    QTest::newRow("private 10") << u"http://10.1.2.3/"_qs << false;
    QTest::newRow("private 172.16") << u"https://172.16.0.1/"_qs << false;
    QTest::newRow("public 172.32") << u"https://172.32.0.1/"_qs << true;
    QTest::newRow("private 192.168") << u"http://192.168.1.1/"_qs << false;
    QTest::newRow("link local") << u"http://169.254.169.254/latest"_qs << false;
    QTest::newRow("ipv6 loopback") << u"http://[::1]:8080/"_qs << false;
    QTest::newRow("ipv6 mapped loopback") << u"http://[::ffff:127.0.0.1]/"_qs << false;
    QTest::newRow("ipv6 unique local") << u"http://[fd12::1]/"_qs << false;
    QTest::newRow("ipv6 link local") << u"http://[fe80::1]/"_qs << false;
    QTest::newRow("ipv6 public") << u"http://[2001:4860::8888]/"_qs << true;
}

void TestHtmlContentWidget::requestRule()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(HtmlContentWidget::allowsRequest(QUrl(url)), allowed);
}

void TestHtmlContentWidget::bridgeSendsWhatTheClickedElementSays_data()
{
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content"); // empty: nothing is sent

    QTest::newRow("copy button sends the trimmed preview") << u"#copy-btn"_qs << u"send"_qs << u"你好，世界"_qs;
    QTest::newRow("empty preview sends nothing") << u"#emptyPreview"_qs << QString() << QString();
    QTest::newRow("invalid preview selector sends nothing") << u"#badSelector"_qs << QString() << QString();
    QTest::newRow("data-content unchanged") << u"#withContent"_qs << u"say"_qs << u" 早上好 "_qs;
    QTest::newRow("empty data-action sends nothing") << u"#emptyAction"_qs << QString() << QString();
    QTest::newRow("no inputs around: only the text") << u"#lonely"_qs << u"go"_qs << u"{\"_text\":\"出发\"}"_qs;
    QTest::newRow("click inside a marked element, once") << u"#inner"_qs << u"nest"_qs << u"里外"_qs;
    QTest::newRow("form data") << u"#submit"_qs << u"submit-form"_qs
                               << u"{\"user\":\"Alice\",\"age\":\"3\",\"nick\":\"N\",\"agree\":true,\"news\":false,"
                                  "\"color\":\"blue\",\"pick\":\"b\",\"note\":\"hi\",\"_text\":\"提交\"}"_qs;
    QTest::newRow("data-form container") << u"#grouped"_qs << u"pick"_qs
                                         << u"{\"city\":\"上海\",\"_text\":\"选\"}"_qs;
}

void TestHtmlContentWidget::bridgeSendsWhatTheClickedElementSays()
{
    QFETCH(QString, selector);
    QFETCH(QString, type);
    QFETCH(QString, content);
    Card& card = *bridge_;
    const std::optional<Action> sent = card.clickAndCollect(selector);
    QVERIFY(sent);
    QCOMPARE(sent->type, type);
    if (content.startsWith(u'{')) // objects member by member, in order
        QCOMPARE(dumpJson(parseJson(sent->content).value_or(Json())), dumpJson(parseJson(content).value()));
    else
        QCOMPARE(sent->content, content);
    // The form was not submitted: the page is still the card.
    QCOMPARE(card.view()->currentAddress(), card.view()->cardAddress());
}

void TestHtmlContentWidget::copyButtonFallsBackWhenThePreviewIsEmptyOrGone()
{
    Card& card = *bridge_;
    auto sendsOnClick = [&](const QString& setup) {
        evaluate(card.view(), setup);
        return card.clickAndCollect(u"#copy-btn"_qs);
    };
    // An empty preview: nothing is sent.
    auto sent = sendsOnClick(u"document.getElementById('preview-area').textContent = '   ';"_qs);
    QVERIFY(sent);
    QVERIFY(sent->type.isEmpty());
    // No preview element: data-content wins.
    sent = sendsOnClick(u"document.getElementById('preview-area').remove();"
                        "document.getElementById('copy-btn').setAttribute('data-content', '备用');"_qs);
    QVERIFY(sent);
    QCOMPARE(sent->type, u"send"_qs);
    QCOMPARE(sent->content, u"备用"_qs);
    // Neither: the form data around it, with its own text.
    sent = sendsOnClick(u"document.getElementById('copy-btn').removeAttribute('data-content');"_qs);
    QVERIFY(sent);
    QCOMPARE(sent->type, u"send"_qs);
    const Json form = parseJson(sent->content).value_or(Json());
    QVERIFY(form.is_object() && form.contains("_text"));
    QCOMPARE(jsonText(form["_text"]), u"复制"_qs);
}

void TestHtmlContentWidget::elementsAddedLaterAreBound()
{
    Card& card = *bridge_;
    card.actions.clear();
    QSignalSpy calls(card.widget, &HtmlContentWidget::hostCalled);
    card.now += 2000;
    QVERIFY(card.click(u"#late"_qs));
    QVERIFY(Card::waitForCalls(calls, u"onAction"_qs, 1));
    QCOMPARE(card.actions.size(), 1);
    QCOMPARE(card.actions[0].type, u"late"_qs);
    QCOMPARE(card.actions[0].content, u"后来的"_qs);
    // The page's late button was bound by the bridge, whose marker lives in its own world.
    QCOMPARE(evaluate(card.view(), u"document.getElementById('late').__hostBound === undefined"_qs).toBool(), true);
    QCOMPARE(evaluate(card.view(), u"document.getElementById('late').__hostBound === true"_qs, true).toBool(), true);
}

void TestHtmlContentWidget::viewKeepsItsHeightAndScrollsWithoutBars()
{
    Card& card = *bridge_;
    QSignalSpy calls(card.widget, &HtmlContentWidget::hostCalled);
    // A child added by the page makes the bridge report the height again.
    evaluate(card.view(), u"var more = document.createElement('div'); more.style.height = '2400px';"
                          " document.body.appendChild(more); true"_qs);
    QVERIFY(Card::waitForCalls(calls, u"onHeight"_qs, 1));
    int reported = 0;
    for (const QList<QVariant>& call : calls)
        if (call.at(0).toString() == u"onHeight"_qs)
            reported = call.at(1).toList().value(0).toString().toInt();
    QVERIFY(reported > 2000);
    QCOMPARE(card.widget->height(), 900);
    QCOMPARE(card.view()->widget()->height(), 900);
    const QVariantList metrics = evaluate(card.view(),
                                          u"[document.documentElement.scrollHeight, window.innerHeight,"
                                          " window.innerWidth - document.documentElement.clientWidth,"
                                          " getComputedStyle(document.body).overflowX,"
                                          " getComputedStyle(document.body).overflowY,"
                                          " !!document.getElementById('__host_opening_override__')]"_qs)
                                     .toList();
    QCOMPARE(metrics.size(), 6);
    QVERIFY(metrics[0].toInt() > metrics[1].toInt()); // taller than the view: it scrolls inside
    QCOMPARE(metrics[1].toInt(), 900);
    QCOMPARE(metrics[2].toInt(), 0); // no scroll bar takes width
    QCOMPARE(metrics[3].toString(), u"hidden"_qs);
    QCOMPARE(metrics[4].toString(), u"auto"_qs);
    QVERIFY(metrics[5].toBool());
}

void TestHtmlContentWidget::hostHandlerRules_data()
{
    QTest::addColumn<QString>("call"); // arguments after the handler name, as script
    QTest::addColumn<QString>("type"); // empty: the callback is not reached
    QTest::addColumn<QString>("content");
    QTest::newRow("no argument") << QString() << QString() << QString();
    QTest::newRow("not a text") << u"42"_qs << QString() << QString();
    QTest::newRow("not JSON") << u"'send'"_qs << QString() << QString();
    QTest::newRow("not an object") << u"'[\"send\",\"x\"]'"_qs << QString() << QString();
    QTest::newRow("empty type") << u"JSON.stringify({type:'', content:'x'})"_qs << QString() << QString();
    QTest::newRow("null type") << u"JSON.stringify({type:null, content:'x'})"_qs << QString() << QString();
    QTest::newRow("no content") << u"JSON.stringify({type:'send'})"_qs << u"send"_qs << QString();
    QTest::newRow("null content") << u"JSON.stringify({type:'send', content:null})"_qs << u"send"_qs << QString();
    QTest::newRow("numbers in text form") << u"JSON.stringify({type:7, content:1.5})"_qs << u"7"_qs << u"1.5"_qs;
    QTest::newRow("extra arguments") << u"JSON.stringify({type:'a', content:'b'}), 'more'"_qs << u"a"_qs << u"b"_qs;
}

void TestHtmlContentWidget::hostHandlerRules()
{
    QFETCH(QString, call);
    QFETCH(QString, type);
    QFETCH(QString, content);
    Card& card = *bridge_;
    card.actions.clear();
    QSignalSpy calls(card.widget, &HtmlContentWidget::hostCalled);
    // A real click on an unmarked spot opens a gesture; the call comes from the bridge's world.
    card.now += 2000;
    QVERIFY(card.click(u"#inert"_qs));
    const QString args = call.isEmpty() ? QString() : u", "_qs + call;
    evaluate(card.view(), u"window.__callHostHandler('onAction'%1); true"_qs.arg(args), true);
    QVERIFY(Card::waitForCalls(calls, u"onAction"_qs, 1));
    if (type.isEmpty()) {
        QVERIFY(card.actions.isEmpty());
        return;
    }
    QCOMPARE(card.actions.size(), 1);
    QCOMPARE(card.actions[0].type, type);
    QCOMPARE(card.actions[0].content, content);
}

void TestHtmlContentWidget::actionsWithoutAUserGestureAreDropped()
{
    // The page clicks its own button on load and then every 40 ms.
    Card card(uR"(<button id="auto" data-action="auto" data-content="自动">自动</button>
<div id="spot" style="height:80px">空白</div>
<script>
  var button = document.getElementById('auto');
  window.addEventListener('load', function () { button.click(); setInterval(function () { button.click(); }, 40); });
</script>)"_qs);
    QVERIFY(card.ready());
    QSignalSpy calls(card.widget, &HtmlContentWidget::hostCalled);
    QSignalSpy refused(card.widget, &HtmlContentWidget::actionRefused);
    QVERIFY(Card::waitForCalls(calls, u"onAction"_qs, 3));
    QVERIFY(card.actions.isEmpty());
    QVERIFY(refused.size() >= 3);

    // A user click anywhere in the view lets exactly one action through.
    QVERIFY(card.click(u"#spot"_qs));
    calls.clear();
    QVERIFY(Card::waitForCalls(calls, u"onAction"_qs, 4));
    QCOMPARE(card.actions.size(), 1);
    QCOMPARE(card.actions[0].type, u"auto"_qs);

    // A gesture older than the window carries nothing.
    QVERIFY(card.click(u"#spot"_qs));
    card.now += HtmlContentWidget::gestureWindowMs + 1;
    calls.clear();
    QVERIFY(Card::waitForCalls(calls, u"onAction"_qs, 3));
    QCOMPARE(card.actions.size(), 1);

    // A key press counts as a gesture too.
    QTest::keyClick(card.view()->inputWidget(), Qt::Key_Shift);
    calls.clear();
    QVERIFY(Card::waitForCalls(calls, u"onAction"_qs, 3));
    QCOMPARE(card.actions.size(), 2);
}

void TestHtmlContentWidget::hostilePageCannotReachPastTheCard()
{
    FakeService service;
    service.on("GET", u"/leak"_qs, FakeResponse::json({{"leaked", true}}));
    service.on("POST", u"/leak"_qs, FakeResponse::json({{"leaked", true}}));
    auto context = std::make_shared<AppContext>();
    auto opener = std::make_shared<RecordingOpener>();
    context->urlOpener = opener;
    const QString leak = service.baseUrl() + u"/leak"_qs;
    Card card(uR"(<div id="marker">card</div>
<a id="external" href="https://example.com/page">外部链接</a>
<a id="local" href="file:///etc/passwd">本地文件</a>
<form id="post" action="%1" method="post"><input name="a" value="b"></form>
<img id="fileImage" src="file:///etc/hostname">
<img id="serviceImage" src="%1">
<script>
  window.results = {};
  window.results.isolated = typeof qt === 'undefined' && typeof __hostAction === 'undefined'
      && typeof __callHostHandler === 'undefined';
  window.results.popup = window.open('https://example.com/') === null;
  fetch('%1').then(function () { window.results.fetch = 'reached'; }, function () { window.results.fetch = 'refused'; });
  var xhr = new XMLHttpRequest();
  xhr.onload = function () { window.results.xhr = 'reached'; };
  xhr.onerror = function () { window.results.xhr = 'refused'; };
  xhr.open('GET', '%1'); xhr.send();
  window.addEventListener('load', function () {
    window.results.fileImage = document.getElementById('fileImage').naturalWidth === 0;
    setTimeout(function () { document.getElementById('post').submit(); }, 0);
    setTimeout(function () { location = 'file:///etc/passwd'; }, 20);
    setTimeout(function () { location.href = 'https://example.com/elsewhere'; }, 40);
    setTimeout(function () { window.results.done = true; }, 300);
  });
</script>)"_qs.arg(leak),
              context);
    QVERIFY(card.ready());
    QVERIFY(waitForPage(card.view(), u"window.results && window.results.done === true && !!window.results.fetch"
                                     " && !!window.results.xhr"_qs));
    const QVariantMap results = evaluate(card.view(), u"window.results"_qs).toMap();
    QCOMPARE(results.value(u"isolated"_qs).toBool(), true);
    QCOMPARE(results.value(u"popup"_qs).toBool(), true);
    QCOMPARE(results.value(u"fetch"_qs).toString(), u"refused"_qs);
    QCOMPARE(results.value(u"xhr"_qs).toString(), u"refused"_qs);
    QCOMPARE(results.value(u"fileImage"_qs).toBool(), true);
    QCOMPARE(evaluate(card.view(), u"document.getElementById('serviceImage').naturalWidth"_qs).toInt(), 0);
    // Still the same document on the card; nothing reached the local service.
    QCOMPARE(card.view()->currentAddress(), card.view()->cardAddress());
    QCOMPARE(evaluate(card.view(), u"document.getElementById('marker').textContent"_qs).toString(), u"card"_qs);
    QVERIFY(service.requests().isEmpty());
    QVERIFY(opener->opened.isEmpty()); // scripted navigations open nothing

    // A user's click on an http(s) link opens the system browser; the view stays.
    QVERIFY(card.click(u"#external"_qs));
    QTRY_COMPARE(opener->opened.size(), 1);
    QCOMPARE(opener->opened[0], QUrl(u"https://example.com/page"_qs));
    card.now += 2000;
    QVERIFY(card.click(u"#local"_qs));
    QTest::qWait(200);
    QCOMPARE(opener->opened.size(), 1);
    QCOMPARE(card.view()->currentAddress(), card.view()->cardAddress());
    QCOMPARE(evaluate(card.view(), u"document.getElementById('marker').textContent"_qs).toString(), u"card"_qs);
    QVERIFY(service.requests().isEmpty());
}

// A link the user opens in a new window (target="_blank", a middle or a Ctrl click)
// goes to the system browser like a plain link; a script's popup and every address
// that is not a web address open nothing.
void TestHtmlContentWidget::linksForANewWindowOpenInTheBrowser()
{
    auto context = std::make_shared<AppContext>();
    auto opener = std::make_shared<RecordingOpener>();
    context->urlOpener = opener;
    Card card(uR"HTML(<div id="marker">card</div>
<p><a id="blank" target="_blank" href="https://example.com/blank">新窗口</a></p>
<p><a id="plain" href="https://example.com/plain">普通链接</a></p>
<p><a id="blankFile" target="_blank" href="file:///etc/passwd">本地文件</a></p>
<p><a id="blankScript" target="_blank" href="javascript:void(0)">脚本</a></p>
<script>
  window.clicks = 0;
  document.addEventListener('click', function () { window.clicks++; }, true);
  window.addEventListener('load', function () {
    window.popup = window.open('https://example.com/popup', '_blank') === null;
    setTimeout(function () { window.open('https://example.com/later'); window.done = true; }, 50);
  });
</script>)HTML"_qs,
              context);
    QVERIFY(card.ready());
    QVERIFY(waitForPage(card.view(), u"window.done === true"_qs));
    QCOMPARE(evaluate(card.view(), u"window.popup"_qs).toBool(), true);
    QVERIFY(opener->opened.isEmpty());

    const auto clickAndCount = [&](const QString& selector, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
        card.now += 2000;
        const int before = evaluate(card.view(), u"window.clicks"_qs).toInt();
        const QPoint at = card.centreOf(selector);
        if (at.x() < 0)
            return false;
        QTest::mouseClick(card.view()->inputWidget(), button, modifiers, at);
        // A middle click fires no click event in the page: its auxclick is enough.
        return button != Qt::LeftButton || waitForPage(card.view(), u"window.clicks > %1"_qs.arg(before));
    };
    QVERIFY(clickAndCount(u"#blank"_qs, Qt::LeftButton, {}));
    QTRY_COMPARE(opener->opened.size(), 1);
    QCOMPARE(opener->opened[0], QUrl(u"https://example.com/blank"_qs));
    QVERIFY(clickAndCount(u"#plain"_qs, Qt::MiddleButton, {}));
    QTRY_COMPARE(opener->opened.size(), 2);
    QCOMPARE(opener->opened[1], QUrl(u"https://example.com/plain"_qs));
    QVERIFY(clickAndCount(u"#plain"_qs, Qt::LeftButton, Qt::ControlModifier));
    QTRY_COMPARE(opener->opened.size(), 3);
    QCOMPARE(opener->opened[2], QUrl(u"https://example.com/plain"_qs));

    QVERIFY(clickAndCount(u"#blankFile"_qs, Qt::LeftButton, {}));
    QVERIFY(clickAndCount(u"#blankScript"_qs, Qt::LeftButton, {}));
    QTest::qWait(200);
    QCOMPARE(opener->opened.size(), 3);
    // The view never left the card.
    QCOMPARE(card.view()->currentAddress(), card.view()->cardAddress());
    QCOMPARE(evaluate(card.view(), u"document.getElementById('marker').textContent"_qs).toString(), u"card"_qs);
}

// A file input clicked by the user shows no file dialog and gets no file.
void TestHtmlContentWidget::fileInputsGetNoFiles()
{
    Card card(uR"(<input id="file" type="file" style="width:200px;height:40px">
<script>
  window.clicks = 0;
  document.getElementById('file').addEventListener('click', function () { window.clicks++; });
</script>)"_qs);
    QVERIFY(card.ready());
    // Any file dialog that shows up is recorded and closed at once.
    int dialogs = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(top); dialog && dialog->isVisible()) {
                ++dialogs;
                dialog->reject();
            }
    });
    watch.start(5);
    card.now += 2000;
    QVERIFY(card.click(u"#file"_qs));
    QVERIFY(waitForPage(card.view(), u"window.clicks === 1"_qs));
    QTest::qWait(300);
    QCOMPARE(dialogs, 0);
    QCOMPARE(evaluate(card.view(), u"document.getElementById('file').files.length"_qs).toInt(), 0);
}

// alert, confirm and prompt open no dialog in the client: alert does nothing, confirm
// answers false and prompt null, so a page that loops alert() runs straight through.
void TestHtmlContentWidget::scriptDialogsOpenNothing()
{
    int dialogs = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible()) {
                ++dialogs;
                dialog->reject();
            }
    });
    watch.start(5);
    Card card(uR"(<p>卡片</p>
<script>
  window.results = { confirm: confirm('确定删除？'), prompt: prompt('你的名字', '默认') };
  for (var i = 0; i < 200; i++) alert('第 ' + i + ' 次');
  window.results.done = true;
</script>)"_qs);
    QVERIFY(card.ready());
    QVERIFY(waitForPage(card.view(), u"window.results && window.results.done === true"_qs));
    QCOMPARE(dialogs, 0);
    QCOMPARE(evaluate(card.view(), u"window.results.confirm === false && window.results.prompt === null"_qs).toBool(),
             true);
    // Dialogs asked for later, from an event of the page, open nothing either.
    evaluate(card.view(), u"setTimeout(function () { alert('later'); window.later = confirm('again?'); }, 0); true"_qs);
    QVERIFY(waitForPage(card.view(), u"window.later === false"_qs));
    QCOMPARE(dialogs, 0);
}

void TestHtmlContentWidget::largePageLoads()
{
    // Well beyond the 2 MB that inline page data may hold; kept out of layout, which
    // is not what is under test.
    const QString filler = QString(u"很长的开场白。"_qs).repeated(150'000);
    QVERIFY(filler.toUtf8().size() > 3'000'000);
    Card card(u"<button id=\"end\" data-action=\"end\" data-content=\"到底了\">end</button><div id=\"filler\" hidden>"_qs
              + filler + u"</div>"_qs);
    QVERIFY(card.ready());
    QCOMPARE(evaluate(card.view(), u"document.getElementById('filler').textContent.length"_qs).toInt(), filler.size());
    QSignalSpy calls(card.widget, &HtmlContentWidget::hostCalled);
    QVERIFY(card.click(u"#end"_qs));
    QVERIFY(Card::waitForCalls(calls, u"onAction"_qs, 1));
    QCOMPARE(card.actions.size(), 1);
    QCOMPARE(card.actions[0].content, u"到底了"_qs);
}

void TestHtmlContentWidget::hugePageIsPreparedOffTheUiThread()
{
    // A 20 MB opening full of addresses: reading it for the names to look up and
    // encoding it for the engine happen on a worker, so making and showing its card
    // costs the UI thread about what a small card costs.
    QString huge = u"<button id=\"end\" data-action=\"end\" data-content=\"到底了\">end</button><div id=\"filler\" hidden>"_qs;
    const QString line = u"第%1段 见 https://cdn.card.test/a%1 与 wss://cdn.card.test/s%1 说明。\n"_qs;
    for (int i = 0; huge.size() < 19'000'000; ++i)
        huge += line.arg(i);
    huge += u"</div>"_qs;
    QVERIFY(huge.toUtf8().size() > 20'000'000);
    double smallMs = 1e9;
    double hugeMs = 1e9;
    std::unique_ptr<Card> card;
    for (int round = 0; round < 3; ++round) {
        double started = testing::threadCpuMs();
        {
            Card small(u"<p>短短一段 https://cdn.card.test/x</p>"_qs);
            smallMs = std::min(smallMs, testing::threadCpuMs() - started);
        }
        card.reset();
        started = testing::threadCpuMs();
        card = std::make_unique<Card>(huge);
        hugeMs = std::min(hugeMs, testing::threadCpuMs() - started);
    }
    QVERIFY2(hugeMs < smallMs + 500, qPrintable(u"small %1 ms, huge %2 ms"_qs.arg(smallMs).arg(hugeMs)));
    // The page is whole once the view is built.
    // Generous waits: a 20 MB page under the sanitizers, beside other test programs.
    QVERIFY(QTest::qWaitFor([&] { return card->view() != nullptr; }, 120000));
    QVERIFY(waitForPage(card->view(), u"document.readyState === 'complete'"_qs, 120000));
    QVERIFY(card->ready());
    QSignalSpy calls(card->widget, &HtmlContentWidget::hostCalled);
    QVERIFY(card->click(u"#end"_qs));
    QVERIFY(Card::waitForCalls(calls, u"onAction"_qs, 1));
    QCOMPARE(card->actions.value(0).content, u"到底了"_qs);
}

namespace {

// Milliseconds the whole process has spent on the processor (every thread).
double processCpuMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A page of about `chars` characters full of addresses of one public test name, its
// button at the end.
QString pageOfAddresses(qsizetype chars)
{
    QString page = u"<div id=\"filler\" hidden>"_qs;
    const QString line = u"第%1段 见 https://cdn.card.test/a%1 与 wss://cdn.card.test/s%1 说明。\n"_qs;
    for (int i = 0; page.size() < chars; ++i)
        page += line.arg(i);
    return page + u"</div><button id=\"end\" data-action=\"end\" data-content=\"到底了\">end</button>"_qs;
}

} // namespace

// The view waits while a name of the page is still looked up (its first requests there
// would be refused), and comes as soon as the answer is in.
void TestHtmlContentWidget::noViewWhileAPageNameIsLookedUp()
{
    HeldCardLookups held;
    QWidget window;
    AppContext::install(&window, std::make_shared<AppContext>());
    auto* layout = new QVBoxLayout(&window);
    auto* card = new HtmlContentWidget(u"<img src=\"https://slow.held.test/a.png\"><p id=\"p\">卡片</p>"_qs, {}, 200,
                                       &window);
    card->setLookupWaitMs(60000);
    layout->addWidget(card);
    window.resize(400, 300);
    const int built = HtmlContentWidget::viewsBuilt();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(held.waitAsked(1));
    QCOMPARE(held.askedNames(), QStringList{u"slow.held.test"_qs});
    QTest::qWait(300); // the engine is running: only the look-up holds the view back
    QVERIFY(!card->view());
    QCOMPARE(HtmlContentWidget::viewsBuilt(), built);
    held.release({QHostAddress(u"93.184.216.34"_qs)});
    QTRY_VERIFY(card->view() != nullptr);
    QVERIFY(card->allowRequest(QUrl(u"https://slow.held.test/a.png"_qs)));
    QVERIFY(viewReady(card->view()));
}

// The short wait for the page's names ends while a large page is still read on a
// worker: the view comes once the page is read, with the whole page.
void TestHtmlContentWidget::aLargePageReadAfterTheWaitIsShownWhole()
{
    HostResolver::setSystemStandIn([](const QString&, auto) { return true; }); // never answers
    const auto restore = qScopeGuard([] { HostResolver::setSystemStandIn({}); });
    QWidget window;
    AppContext::install(&window, std::make_shared<AppContext>());
    auto* layout = new QVBoxLayout(&window);
    const QString page = pageOfAddresses(6'000'000) + u"<p>https://never.held.test/x</p>"_qs;
    // Every worker of the shared pool is held, so the page is still being read when the
    // wait is over however fast a worker would read it.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int workers = pool->maxThreadCount();
    const auto gate = std::make_shared<QSemaphore>(0);
    for (int i = 0; i < workers; ++i)
        pool->start([gate] { gate->acquire(); });
    auto letGo = qScopeGuard([&] { gate->release(workers); });
    auto* card = new HtmlContentWidget(page, {}, 200, &window);
    card->setLookupWaitMs(0);
    layout->addWidget(card);
    window.resize(400, 300);
    window.show();
    QTest::qWait(5); // the wait is over, the page is still being read
    QVERIFY(!card->view());
    letGo.dismiss();
    gate->release(workers);
    QVERIFY(QTest::qWaitFor([&] { return card->view() != nullptr; }, 120000));
    QVERIFY(waitForPage(card->view(), u"!!document.getElementById('end')"_qs, 120000));
    QCOMPARE(evaluate(card->view(), u"document.getElementById('filler').textContent.length > 5000000"_qs).toBool(),
             true);
}

// A card closed while its large page is still read stops that work at once: the worker
// spends a small part of what reading the whole page costs.
void TestHtmlContentWidget::closingACardStopsReadingItsPage()
{
    const QString page = pageOfAddresses(8'000'000);
    QThreadPool* pool = QThreadPool::globalInstance();
    QVERIFY(pool->waitForDone(120000));
    double started = processCpuMs();
    {
        HtmlContentWidget kept(page, {}, 200);
        QVERIFY(pool->waitForDone(120000));
    }
    const double wholeMs = processCpuMs() - started;
    started = processCpuMs();
    delete new HtmlContentWidget(page, {}, 200);
    QVERIFY(pool->waitForDone(120000));
    const double closedMs = processCpuMs() - started;
    QVERIFY2(closedMs < wholeMs / 4, qPrintable(u"whole %1 ms, closed %2 ms"_qs.arg(wholeMs).arg(closedMs)));
}

void TestHtmlContentWidget::oneLiveViewAtATime()
{
    Card first(u"<p>第一张</p>"_qs);
    QVERIFY(first.ready());
    Card second(u"<p>第二张</p>"_qs);
    QVERIFY(second.ready());
    QVERIFY(!first.view()); // the older view is gone, and the card says why
    QTRY_VERIFY(first.widget->fallbackChip());
    QCOMPARE(first.widget->fallbackChip()->text(), cardhost::viewReplacedText());
    // Hidden, a card has no view; shown again, it builds a new one.
    const int built = HtmlContentWidget::viewsBuilt();
    second.widget->hide();
    QVERIFY(!second.view());
    first.widget->hide();
    first.widget->show();
    QVERIFY(first.ready());
    QCOMPARE(HtmlContentWidget::viewsBuilt(), built + 1);
}

// The chat page's empty state holds the card in the web view; a user's click on a marked
// button sends its content as the user's message.
void TestHtmlContentWidget::theChatPageShowsTheCardAndSendsItsAction()
{
    ChatRig rig;
    rig.character.openingText =
        u"<p>欢迎登船</p><button id=\"go\" data-action=\"say\" data-content=\"出发吧\">出发</button>"_qs;
    rig.hold({});
    serveReplies(rig.service(), {replyStream({u"好的。"_qs})});
    const int built = HtmlContentWidget::viewsBuilt();
    ChatScreen* page = rig.open();
    HtmlContentWidget* card = page->body()->htmlOpening();
    QVERIFY(card);
    // One view, though the page set its conversation twice (before and after resolving it).
    QTRY_COMPARE(HtmlContentWidget::viewsBuilt(), built + 1);
    QVERIFY(!page->body()->openingCardMessage());
    // The available height less 24, within the 760-wide column.
    QCOMPARE(card->height(), page->body()->height() - 24);
    QVERIFY(card->width() <= 760);
    QVERIFY(card->view());
    QVERIFY(viewReady(card->view()));
    const QPoint at = elementCentre(card->view(), u"#go"_qs);
    QVERIFY(at.x() >= 0);
    QTest::mouseClick(card->view()->inputWidget(), Qt::LeftButton, {}, at);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.state().messagesFor(kChatId).isEmpty(), 10000);
    QCOMPARE(rig.state().messagesFor(kChatId).first().content(), u"出发吧"_qs);
    QTRY_COMPARE(rig.service().requestsTo(u"/chat/stream"_qs).size(), 1);
    // With messages listed, the opening is gone and its view with it.
    QTRY_VERIFY(!card->view());
    QCOMPARE(HtmlContentWidget::viewsBuilt(), built + 1);
}

// A conversation with messages shows them, not the opening: no web view is built, not
// even while the page resolves and loads the conversation.
void TestHtmlContentWidget::noViewForAConversationWithMessages()
{
    ChatRig rig;
    rig.character.openingText = u"<p>欢迎登船</p><script>document.title = 'ran';</script>"_qs;
    runTask(rig.h.fixture.store().setAuthToken(u"tok"_qs));
    rig.service().on("GET", u"/chats/5/messages"_qs, FakeResponse::json(messagePage(mixedMessages(2))));
    const int built = HtmlContentWidget::viewsBuilt();
    ChatScreen* page = rig.open();
    QTRY_COMPARE(rig.list()->messageEntryCount(), 2);
    QCOMPARE(HtmlContentWidget::viewsBuilt(), built);
    QVERIFY(!page->body()->htmlOpening() || !page->body()->htmlOpening()->view());
}

// Names the test maps to loopback, for the client's resolver and for the engine's own
// (see main), so any request that the rule lets through reaches the local service: no
// fetch, beacon, web socket, style sheet or picture of the card may arrive there.
void TestHtmlContentWidget::namesThatResolveIntoTheLocalNetworkAreRefused()
{
    FakeService service;
    for (const char* method : {"GET", "POST"})
        service.on(method, u"/leak"_qs, FakeResponse::json({{"leaked", true}}));
    const QString port = QString::number(service.port());
    const QString base = u"http://card-leak.test:%1/api/leak"_qs.arg(port);
    Card card(uR"(<div id="marker">card</div>
<link rel="stylesheet" href="%1?css">
<img id="picture" src="%1?img">
<div style="background-image: url('%1?background'); width: 10px; height: 10px"></div>
<script>
  window.results = {};
  fetch('%1?fetch').then(function () { window.results.fetch = 'reached'; }, function () { window.results.fetch = 'refused'; });
  window.results.beacon = navigator.sendBeacon('%1?beacon', 'data');
  try {
    var socket = new WebSocket('%1'.replace('http:', 'ws:') + '?socket');
    socket.onopen = function () { window.results.socket = 'reached'; };
    socket.onerror = function () { window.results.socket = 'refused'; };
  } catch (e) { window.results.socket = 'refused'; }
  // A name the page text does not hold, asked for twice: neither request passes.
  window.addEventListener('load', function () {
    var later = 'http://card-' + 'late.test:%2/api/leak';
    fetch(later + '?late1').catch(function () {
      setTimeout(function () {
        fetch(later + '?late2').then(function () { window.results.late = 'reached'; },
                                     function () { window.results.late = 'refused'; });
      }, 300);
    });
  });
</script>)"_qs.arg(base, port));
    QVERIFY(card.ready());
    QVERIFY(waitForPage(card.view(), u"!!window.results.fetch && !!window.results.socket && !!window.results.late"_qs));
    QCOMPARE(evaluate(card.view(), u"window.results.fetch + ' ' + window.results.socket + ' ' + window.results.late"_qs)
                 .toString(),
             u"refused refused refused"_qs);
    QCOMPARE(evaluate(card.view(), u"document.getElementById('picture').naturalWidth"_qs).toInt(), 0);
    QTest::qWait(200);
    QVERIFY2(service.requests().isEmpty(), qPrintable(service.requests().value(0).target));
}

// A name whose look-up is still out is refused, however often it is asked for, until
// the answer is in; a name of one label is refused at once and never looked up. The
// card's names are looked up on the cards' own pool, never by the client's resolver.
void TestHtmlContentWidget::namesStillLookedUpAreRefused()
{
    HeldCardLookups held;
    QStringList askedTheClient;
    HostResolver::setSystemStandIn([&](const QString& host, auto) {
        askedTheClient.append(host);
        return true;
    });
    const auto restore = qScopeGuard([] { HostResolver::setSystemStandIn({}); });
    HtmlContentWidget widget(u"<img src=\"https://page.held.test/a.png\">"_qs, {}, 100);
    QVERIFY(held.waitAsked(1)); // the page's names, as it is made
    QCOMPARE(held.askedNames(), QStringList{u"page.held.test"_qs});
    const QUrl page(u"https://page.held.test/a.png"_qs);
    const QUrl later(u"wss://later.held.test/socket"_qs);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!widget.allowRequest(page));
        QVERIFY(!widget.allowRequest(later));
        QTest::qWait(10);
    }
    QVERIFY(held.waitAsked(2));
    QCOMPARE(held.askedNames(), (QStringList{u"page.held.test"_qs, u"later.held.test"_qs}));
    for (const QString& single : {u"http://intranet/"_qs, u"https://wpad./x"_qs, u"ws://printer:9100/"_qs})
        QVERIFY2(!widget.allowRequest(QUrl(single)), qPrintable(single));
    QTest::qWait(10);
    QCOMPARE(held.askedNames().size(), 2);
    QVERIFY(askedTheClient.isEmpty());
    held.release({QHostAddress(u"93.184.216.34"_qs)});
    // Each name's answer comes from its own look-up thread.
    QTRY_VERIFY(widget.allowRequest(page));
    QTRY_VERIFY(widget.allowRequest(later));
}

namespace {

// Listeners on loopback that count whatever reaches them: TCP connections on
// 127.0.0.1 and ::1, UDP datagrams on both.
struct LoopbackListeners {
    QTcpServer tcp4, tcp6;
    QUdpSocket udp4, udp6;
    int tcpConnections = 0;
    int datagrams = 0;

    LoopbackListeners()
    {
        for (QTcpServer* server : {&tcp4, &tcp6}) {
            QObject::connect(server, &QTcpServer::newConnection, server, [this, server] {
                while (QTcpSocket* socket = server->nextPendingConnection()) {
                    ++tcpConnections;
                    socket->abort();
                    socket->deleteLater();
                }
            });
        }
        tcp4.listen(QHostAddress(u"127.0.0.1"_qs));
        tcp6.listen(QHostAddress(u"::1"_qs));
        for (QUdpSocket* socket : {&udp4, &udp6}) {
            QObject::connect(socket, &QUdpSocket::readyRead, socket, [this, socket] {
                while (socket->hasPendingDatagrams()) {
                    socket->receiveDatagram();
                    ++datagrams;
                }
            });
        }
        udp4.bind(QHostAddress(u"127.0.0.1"_qs), 0);
        udp6.bind(QHostAddress(u"::1"_qs), 0);
    }
    bool ready() const { return tcp4.isListening() && tcp6.isListening() && udp4.localPort() && udp6.localPort(); }
};

// Requests of every kind to each address, in a page or a worker; settles once each
// attempt ended or after three seconds.
const char probeScript[] = R"JS(
function probeAll(targets, done) {
  var attempts = [];
  var settle = function (promise) {
    attempts.push(Promise.race([promise.then(function () {}, function () {}),
                                new Promise(function (r) { setTimeout(r, 3000); })]));
  };
  targets.forEach(function (t) {
    settle(fetch(t + '?fetch'));
    settle(fetch(t + '?post', { method: 'POST', body: 'x' }));
    settle(fetch(t + '?cors', { mode: 'no-cors' }));
    if (typeof XMLHttpRequest !== 'undefined') settle(new Promise(function (r) {
      var x = new XMLHttpRequest(); x.onloadend = r; x.open('GET', t + '?xhr'); x.send();
    }));
    settle(new Promise(function (r) {
      try {
        var s = new WebSocket(t.replace('http:', 'ws:') + '?socket');
        s.onopen = s.onerror = s.onclose = r;
      } catch (e) { r(); }
    }));
    if (typeof importScripts === 'function') { try { importScripts(t + '?import'); } catch (e) {} }
    if (typeof Image !== 'undefined') settle(new Promise(function (r) {
      var i = new Image(); i.onload = i.onerror = r; i.src = t + '?img';
    }));
  });
  Promise.all(attempts).then(done);
}
)JS";

} // namespace

// No route a card has (the page, a dedicated or a shared worker, WebRTC) makes a
// request or a packet reach loopback or the local network: not to loopback written as
// it is, not through a name the client resolves to loopback, and not through a name the
// client resolved to a public address while the engine's own resolver (see main)
// answers loopback, as a rebinding name does.
void TestHtmlContentWidget::cardTrafficNeverReachesTheLocalNetwork_data()
{
    QTest::addColumn<QString>("route");
    QTest::newRow("page") << u"page"_qs;
    QTest::newRow("dedicated worker") << u"worker"_qs;
    QTest::newRow("shared worker") << u"shared"_qs;
    QTest::newRow("webrtc") << u"webrtc"_qs;
}

void TestHtmlContentWidget::cardTrafficNeverReachesTheLocalNetwork()
{
    QFETCH(QString, route);
    FakeService service;
    for (const char* method : {"GET", "POST"})
        service.on(method, u"/leak"_qs, FakeResponse::json({{"leaked", true}}).withHeader("Access-Control-Allow-Origin", "*"));
    LoopbackListeners listeners;
    QVERIFY(listeners.ready());
    // The client's resolvers: the card's check is answered a public address, the
    // proxy's look-up after it loopback (kept nowhere, so every look-up asks again).
    std::atomic_int rebindLookups{0};
    HostLookupPool::Limits unremembered;
    unremembered.answerLifetime = std::chrono::milliseconds(0);
    HostLookupPool::setCardLookup(
        [&rebindLookups](const QString& host) -> HostLookupPool::Addresses {
            if (!host.endsWith(u".rebind.test"_qs))
                return {};
            return {QHostAddress(++rebindLookups == 1 ? u"203.0.113.7"_qs : u"127.0.0.1"_qs)};
        },
        unremembered);
    HostResolver::setSystemStandIn([](const QString& host, auto answer) {
        if (!host.endsWith(u".rebind.test"_qs))
            return false;
        QTimer::singleShot(0, [answer] { answer({QHostAddress(u"127.0.0.1"_qs)}); });
        return true;
    });
    const auto restore = qScopeGuard([] {
        HostResolver::setSystemStandIn({});
        HostLookupPool::setCardLookup(&noNetworkLookup);
    });
    const QString port = QString::number(service.port());
    const QString name = u"%1.rebind.test"_qs.arg(route);
    const QStringList targets{
        u"http://%1:%2/api/leak"_qs.arg(name, port),
        u"http://127.0.0.1:%1/api/leak"_qs.arg(port),
        u"http://[::1]:%1/leak"_qs.arg(listeners.tcp6.serverPort()),
        u"http://card-leak.test:%1/api/leak"_qs.arg(port),
        u"http://10.0.0.1:%1/leak"_qs.arg(port),
    };
    const QString targetList = QString::fromUtf8(QJsonDocument::fromVariant(targets).toJson(QJsonDocument::Compact));
    QString body;
    if (route == u"page") {
        body = uR"(<img src="%1?tag"><script>%2
probeAll(%3, function () { window.results = { ran: true, done: true }; });</script>)"_qs
                   .arg(targets.first(), QString::fromLatin1(probeScript), targetList);
    } else if (route == u"worker" || route == u"shared") {
        const QString source = QString::fromLatin1(probeScript)
            + uR"(
var ports = [];
onconnect = function (e) { ports.push(e.ports[0]); e.ports[0].postMessage('ran'); };
if (typeof SharedWorkerGlobalScope === 'undefined') postMessage('ran');
probeAll(%1, function () {
  if (typeof SharedWorkerGlobalScope === 'undefined') postMessage('done');
  else setTimeout(function () { ports.forEach(function (p) { p.postMessage('done'); }); }, 0);
});
)"_qs.arg(targetList);
        body = uR"(<p>%3</p><script>
window.results = {};
var source = %1;
var url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
var onMessage = function (e) { window.results[e.data] = true; };
try {
  if (%2) { var w = new SharedWorker(url); w.port.onmessage = onMessage; w.port.start(); }
  else { var d = new Worker(url); d.onmessage = onMessage; }
} catch (e) { window.results.error = String(e); window.results.done = true; }
</script>)"_qs.arg(QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{source}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
                   route == u"shared" ? u"true"_qs : u"false"_qs, targets.first());
    } else {
        body = uR"(<p>webrtc</p><script>
window.results = { ran: typeof RTCPeerConnection === 'function' };
if (window.results.ran) {
  var pc = new RTCPeerConnection({ iceServers: [
    { urls: ['stun:127.0.0.1:%1', 'stun:[::1]:%2'] },
    { urls: ['turn:127.0.0.1:%1?transport=udp', 'turn:127.0.0.1:%3?transport=tcp', 'turn:[::1]:%4?transport=tcp'],
      username: 'u', credential: 'p' }] });
  pc.createDataChannel('probe');
  var finish = function () { window.results.done = true; };
  pc.onicegatheringstatechange = function () { if (pc.iceGatheringState === 'complete') setTimeout(finish, 500); };
  pc.createOffer().then(function (offer) { return pc.setLocalDescription(offer); }).catch(finish);
  setTimeout(finish, 5000);
} else { window.results.done = true; }
</script>)"_qs.arg(QString::number(listeners.udp4.localPort()), QString::number(listeners.udp6.localPort()),
                   QString::number(listeners.tcp4.serverPort()), QString::number(listeners.tcp6.serverPort()));
    }
    Card card(body);
    QVERIFY(card.ready());
    QVERIFY(waitForPage(card.view(), u"!!window.results && window.results.done === true"_qs, 20000));
    const QVariantMap results = evaluate(card.view(), u"window.results"_qs).toMap();
    if (route == u"webrtc" && !results.value(u"ran"_qs).toBool())
        QSKIP("this web engine has no WebRTC");
    QVERIFY2(results.value(u"ran"_qs).toBool(), qPrintable(results.value(u"error"_qs).toString()));
    QTest::qWait(500);
    QVERIFY2(service.requests().isEmpty(), qPrintable(service.requests().value(0).target));
    QCOMPARE(listeners.tcpConnections, 0);
    QCOMPARE(listeners.datagrams, 0);
}

void TestHtmlContentWidget::hostRuleDecidesNamesOnTheirAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("public name") << u"https://cdn.card.test/a.png"_qs << true;
    QTest::newRow("name of loopback") << u"https://card-leak.test/a.png"_qs << false;
    QTest::newRow("one private address among public ones") << u"https://mixed.card.test/"_qs << false;
    QTest::newRow("name of a mapped IPv6 private address") << u"wss://v6.card.test/s"_qs << false;
    QTest::newRow("name that does not resolve") << u"https://nowhere.card.test/"_qs << false;
    QTest::newRow("dotless name") << u"http://intranet/"_qs << false;
    QTest::newRow("local suffix") << u"http://printer.local/"_qs << false;
    QTest::newRow("localhost suffix") << u"http://app.localhost/"_qs << false;
    QTest::newRow("internal suffix") << u"http://db.internal/"_qs << false;
    QTest::newRow("lan suffix") << u"http://nas.lan./"_qs << false;
    QTest::newRow("home.arpa suffix") << u"http://router.home.arpa/"_qs << false;
    QTest::newRow("public literal") << u"http://8.8.8.8/"_qs << true;
}

void TestHtmlContentWidget::hostRuleDecidesNamesOnTheirAddresses()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    HtmlContentWidget widget(u"<p>x</p>"_qs, {}, 100);
    // The first request to a name is refused while its look-up runs; the answer
    // decides every later one, for the card's life.
    widget.allowRequest(QUrl(url));
    QTest::qWait(50);
    QCOMPARE(widget.allowRequest(QUrl(url)), allowed);
    QCOMPARE(widget.allowRequest(QUrl(url)), allowed);
}

// A card reaches a public server through the card proxy (the test lets 127.0.0.1 count
// as public, for the cards' rule and for the proxy's): the engine answers the proxy's
// challenge with the view's own credentials, the proxy counts the card's connections,
// they end when the card goes, and the next card is served with its own.
void TestHtmlContentWidget::cardsReachTheNetworkThroughTheProxyAsThemselves()
{
    FakeService service;
    service.on("GET", u"/data"_qs,
               FakeResponse::json({{"ok", true}}).withHeader("Access-Control-Allow-Origin", "*"));
    // A server that accepts and never answers: the card's requests to it stay open.
    QTcpServer hanging;
    QList<QTcpSocket*> held;
    QObject::connect(&hanging, &QTcpServer::newConnection, &hanging, [&] {
        while (QTcpSocket* socket = hanging.nextPendingConnection())
            held.append(socket);
    });
    QVERIFY(hanging.listen(QHostAddress(u"127.0.0.1"_qs), 0));
    // The card's check and the proxy both look names up on the card look-up pool.
    HostLookupPool::setCardLookup([](const QString& host) -> HostLookupPool::Addresses {
        if (!host.endsWith(u".public.test"_qs))
            return {};
        return {QHostAddress(u"127.0.0.1"_qs)};
    });
    CardEngines* engines = CardEngines::current();
    QVERIFY(engines);
    CardNetworkProxy* proxy = cardNetworkProxy();
    QVERIFY(proxy);
    engines->setRequestRule(CardRequestRule([](const QHostAddress& address) {
        return !address.isEqual(QHostAddress(u"127.0.0.1"_qs)) && isLocalNetworkAddress(address);
    }));
    const auto restore = qScopeGuard([engines] {
        HostLookupPool::setCardLookup(&noNetworkLookup);
        engines->setRequestRule(CardRequestRule());
    });
    const QString data = u"http://data.public.test:%1/api/data"_qs.arg(service.port());
    const QString hang = u"http://hang.public.test:%1/"_qs.arg(hanging.serverPort());
    const QString page = uR"(<p>%3</p><script>
for (var i = 0; i < 4; i++) fetch('%2?' + i).catch(function () {});
fetch('%1').then(function (r) { return r.json(); })
  .then(function (j) { window.result = j.ok ? 'ok' : 'no'; }, function (e) { window.result = 'failed ' + e; });
</script>)"_qs;
    auto first = std::make_unique<Card>(page.arg(data, hang, u"first"_qs));
    QVERIFY(first->ready());
    QVERIFY(waitForPage(first->view(), u"!!window.result"_qs, 15000));
    QCOMPARE(evaluate(first->view(), u"window.result"_qs).toString(), u"ok"_qs);
    QTRY_COMPARE_WITH_TIMEOUT(held.size(), 4, 10000);
    QVERIFY(proxy->connectionCount() >= 4);
    // The card goes: its connections end with it.
    first.reset();
    QTRY_COMPARE_WITH_TIMEOUT(proxy->connectionCount(), 0, 10000);
    for (QTcpSocket* socket : std::as_const(held))
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    Card second(page.arg(data, hang, u"second"_qs));
    QVERIFY(second.ready());
    QVERIFY(waitForPage(second.view(), u"!!window.result"_qs, 15000));
    QCOMPARE(evaluate(second.view(), u"window.result"_qs).toString(), u"ok"_qs);
    QCOMPARE(service.requests().size(), 2);
    QVERIFY(service.lastRequest().header("proxy-authorization").isEmpty());
}

// A card that never yields, one that grows its memory and one whose renderer dies are
// stopped: the view goes, the fallback chip says why, and the window stays usable.
void TestHtmlContentWidget::runawayCardsAreStopped_data()
{
    QTest::addColumn<QString>("runaway"); // run in the page once it is ready
    QTest::newRow("endless loop") << u"setTimeout(function () { for (;;) {} }, 0)"_qs;
    QTest::newRow("endless alerts") << u"setTimeout(function () { for (;;) alert('x'); }, 0)"_qs;
    QTest::newRow("growing memory")
        << u"window.kept = []; setInterval(function () { var b = new Uint8Array(16 * 1024 * 1024); b.fill(1);"
           " window.kept.push(b); }, 5)"_qs;
    QTest::newRow("renderer killed") << QString();
}

void TestHtmlContentWidget::runawayCardsAreStopped()
{
    QFETCH(QString, runaway);
    Card card(uR"(<p id="marker">卡片</p>)"_qs);
    qint64 healthNow = 0;
    card.widget->setHealthClock([&] { return healthNow; });
    HtmlContentWidget::HealthLimits limits;
    limits.probeIntervalMs = 60'000; // the test drives every check
    limits.answerDeadlineMs = 3000;
    limits.maxRendererBytes = 400LL * 1024 * 1024;
    card.widget->setHealthLimits(limits);
    QVERIFY(card.ready());
    // A healthy card answers its probes and stays: each answer is waited for (a busy
    // machine takes its time to run the page), then the clock passes the deadline.
    for (int i = 0; i < 3; ++i) {
        card.widget->checkHealth();
        QVERIFY(card.widget->probeOut());
        QTRY_VERIFY_WITH_TIMEOUT(!card.widget->probeOut(), 30000);
        healthNow += 4000;
        card.widget->checkHealth();
    }
    QVERIFY(card.view());
    QVERIFY(!card.widget->isStopped());

    if (runaway.isEmpty()) {
        const qint64 pid = card.view()->rendererProcessId();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        // The engine reports the renderer's end itself: no health check is needed.
        QTRY_VERIFY_WITH_TIMEOUT(card.widget->isStopped(), 30000);
    } else {
        card.view()->runPageScript(runaway + u"; true"_qs, {});
    }
    // Checks as the timer would make them, the clock moving past the deadline each time.
    QVERIFY(QTest::qWaitFor(
        [&] {
            healthNow += 4000;
            card.widget->checkHealth();
            return card.widget->isStopped();
        },
        20000));
    QVERIFY(!card.view());
    QVERIFY(card.widget->fallbackChip());
    QVERIFY(card.widget->fallbackChip()->isVisible());
    QVERIFY(card.widget->fallbackChip()->text().contains(u"已停止"_qs));
    // The client goes on: its own widgets answer, and a new card runs.
    QPushButton button(u"继续"_qs, &card.window);
    int pressed = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] { ++pressed; });
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(pressed, 1);
    Card next(u"<p>下一张</p>"_qs);
    QVERIFY(next.ready());
}

// The renderer's script heap is capped well below what a runaway card would take.
void TestHtmlContentWidget::scriptHeapIsBounded()
{
    Card card(u"<p>x</p>"_qs);
    QVERIFY(card.ready());
    const qint64 limit = evaluate(card.view(), u"performance.memory ? performance.memory.jsHeapSizeLimit : -1"_qs)
                             .toLongLong();
    QVERIFY(limit > 0);
    QVERIFY2(limit <= qint64(HtmlView::scriptHeapLimitMb + 64) * 1024 * 1024, qPrintable(QString::number(limit)));
}

namespace {

// This machine's own addresses a page can write in an address: loopback and link-local
// (which needs a zone) left out.
QList<QHostAddress> ownRoutableAddresses()
{
    QList<QHostAddress> own;
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (!address.isLoopback() && !address.isLinkLocal() && address.scopeId().isEmpty())
            own.append(address);
    return own;
}

QString urlHost(const QHostAddress& address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol ? u"[%1]"_qs.arg(address.toString())
                                                               : address.toString();
}

} // namespace

// A server listening on all interfaces is reached through any of the machine's own
// addresses: no request of a card gets there, written as the address or through a name
// that resolves to it, and the card's rule refuses each.
void TestHtmlContentWidget::ownAddressesAreOutOfReach()
{
    const QList<QHostAddress> own = ownRoutableAddresses();
    if (own.isEmpty())
        QSKIP("this machine has no address besides loopback and link-local");
    QTcpServer server;
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            ++connections;
            socket->abort();
            socket->deleteLater();
        }
    });
    QVERIFY(server.listen(QHostAddress::Any));
    HostLookupPool::setCardLookup([own](const QString& host) {
        return host == u"own.card.test"_qs ? own : HostLookupPool::Addresses{};
    });
    HostResolver::setSystemStandIn([own](const QString& host, auto answer) {
        if (host != u"own.card.test"_qs)
            return false;
        QTimer::singleShot(0, [answer, own] { answer(own); });
        return true;
    });
    const auto restore = qScopeGuard([] {
        HostResolver::setSystemStandIn({});
        HostLookupPool::setCardLookup(&noNetworkLookup);
    });
    QStringList targets;
    for (const QHostAddress& address : own)
        targets.append(u"http://%1:%2/leak"_qs.arg(urlHost(address)).arg(server.serverPort()));
    targets.append(u"http://own.card.test:%1/leak"_qs.arg(server.serverPort()));
    Card card(uR"(<img src="%1?tag"><script>%2
probeAll(%3, function () { window.results = { done: true }; });</script>)"_qs
                  .arg(targets.last(), QString::fromLatin1(probeScript),
                       QString::fromUtf8(QJsonDocument::fromVariant(targets).toJson(QJsonDocument::Compact))));
    QVERIFY(card.ready());
    QVERIFY(waitForPage(card.view(), u"!!window.results && window.results.done === true"_qs, 20000));
    QTest::qWait(300);
    QCOMPARE(connections, 0);
    for (const QString& target : std::as_const(targets))
        QVERIFY2(!card.widget->allowRequest(QUrl(target)), qPrintable(target));
}

// A link of the card that leads into this machine or the local network is not handed
// to the system browser, written as an address or through a name that resolves there;
// the user is told. Public links open.
void TestHtmlContentWidget::linksIntoTheLocalNetworkOpenNothing()
{
    struct Case {
        QString id;
        QString href;
        bool opens;
    };
    QList<Case> cases = {
        {u"loopback"_qs, u"http://127.0.0.1/admin"_qs, false},
        {u"router"_qs, u"http://192.168.1.1/"_qs, false},
        {u"v6loopback"_qs, u"http://[::1]:8080/"_qs, false},
        {u"mapped"_qs, u"http://[::ffff:10.0.0.1]/"_qs, false},
        {u"nameOfLoopback"_qs, u"http://card-leak.test/x"_qs, false},
        {u"nameOfPrivate"_qs, u"https://mixed.card.test/"_qs, false},
        {u"unresolved"_qs, u"https://nowhere.card.test/"_qs, false},
        {u"dotless"_qs, u"http://intranet/"_qs, false},
        {u"publicName"_qs, u"https://cdn.card.test/page"_qs, true},
        {u"publicAddress"_qs, u"http://8.8.8.8/"_qs, true},
    };
    const QList<QHostAddress> own = ownRoutableAddresses();
    if (!own.isEmpty())
        cases.append({u"own"_qs, u"http://%1/"_qs.arg(urlHost(own.first())), false});
    QString page;
    for (const Case& c : cases)
        page += u"<p><a id=\"%1\" href=\"%2\">%1</a></p>\n"_qs.arg(c.id, c.href);
    auto context = std::make_shared<AppContext>();
    auto opener = std::make_shared<RecordingOpener>();
    context->urlOpener = opener;
    Card card(page, context, 600);
    QVERIFY(card.ready());
    AppSnackBarHost* snacks = AppSnackBarHost::of(card.widget);
    QVERIFY(snacks);
    QSignalSpy shown(snacks, &AppSnackBarHost::snackBarShown);
    int opened = 0;
    for (const Case& c : std::as_const(cases)) {
        card.now += 2 * HtmlContentWidget::gestureWindowMs;
        shown.clear();
        QVERIFY2(card.click(u"#"_qs + c.id), qPrintable(c.id));
        if (c.opens) {
            ++opened;
            QTRY_COMPARE(opener->opened.size(), opened);
            QCOMPARE(opener->opened.last(), QUrl(c.href));
        } else {
            QTRY_VERIFY2(!shown.isEmpty(), qPrintable(c.id));
            QCOMPARE(shown.first().first().toString(), HtmlContentWidget::linkRefusedText);
            QTest::qWait(50);
            QVERIFY2(opener->opened.size() == opened, qPrintable(c.id));
        }
    }
    QCOMPARE(card.view()->currentAddress(), card.view()->cardAddress());
}

// The web engine's sandbox cannot run as root: only then do the tests turn it off, for
// themselves. Like the client, they set no shared GL context before the application
// exists: the view makes it when the first card is shown.
int main(int argc, char** argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Test names of the local network for the client's resolver.
    const QHostAddress loopback(u"127.0.0.1"_qs);
    HostResolver::setHostsOverride({
        {u"card-leak.test"_qs, {loopback}},
        {u"card-late.test"_qs, {loopback}},
        {u"cdn.card.test"_qs, {QHostAddress(u"93.184.216.34"_qs)}},
        {u"mixed.card.test"_qs, {QHostAddress(u"93.184.216.34"_qs), QHostAddress(u"192.168.1.20"_qs)}},
        {u"v6.card.test"_qs, {QHostAddress(u"::ffff:10.0.0.1"_qs)}},
        {u"nowhere.card.test"_qs, {}},
        // The public site of the link tests, at an address of a documentation range.
        {u"example.com"_qs, {QHostAddress(u"203.0.113.80"_qs)}},
    });
    // The engine's own resolver answers loopback for the test's names, as a rebinding
    // name would (read from this variable when the engine starts; quotes keep the spaces).
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "\"--host-resolver-rules=MAP *.rebind.test 127.0.0.1,"
                                          " MAP card-leak.test 127.0.0.1, MAP card-late.test 127.0.0.1\"");
    HostLookupPool::setCardLookup(&noNetworkLookup);
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    CardEngines cardEngines;
    TestHtmlContentWidget test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_html_content_widget.moc"
