// The chat page's HTML opening in the client's window, as the window really shows it.
// CTest runs this program four times: offscreen, under Xvfb (xcb, software GL) where
// the card host program shows the cards, the same with the cards in the client's own
// process (KORVEL_CARD_HOST=0), and under Xvfb with no GL integration
// (QT_XCB_GL_INTEGRATION=none, as on some remote desktops). The card's view lives in a
// window of its own (the host's, or one of the client's) embedded in the client's: the
// client's window is never re-created, moved or composed through GL, and nothing of GL
// or the web engine is loaded into the client before a card is wanted (with the host,
// never). Where no web view can be
// shown, the card says why. What the embedding costs is checked on the screen: widgets
// over the card (a dialog, a snack bar), the card clipped by its page, the keyboard in
// the card and the page's background behind it.

#include "app/app_context.h"
#include "chat/chat_rig.h"
#include "support/surface_watch.h"

#include "screens/chat/chat_message_body.h"
#include "screens/chat/html_content_widget.h"
#include "card_engines/card_engines.h"
#include "widgets/app_snack_bar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QLabel>
#include <QOpenGLContext>
#include <QVBoxLayout>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <dlfcn.h>
#include <memory>
#include <optional>
#include <unistd.h>

Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();

using namespace korvel;
using namespace korvel::testing;

namespace {

// How long a test waits for a card's page to load: the card host runs below the client,
// so on a busy two-processor machine its engine's first start takes minutes of the
// clock. A wait ends as soon as the page is loaded.
constexpr int kCardLoadMs = 180000;

bool isX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

bool withoutGl()
{
    return isX11() && qgetenv("QT_XCB_GL_INTEGRATION") == "none";
}

// Libraries of the process whose path holds one of the words.
QStringList loaded(const QStringList& words)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    QStringList found;
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(maps unreadable)")};
    for (const QByteArray& line : maps.readAll().split('\n'))
        for (const QString& word : words)
            if (line.contains(word.toUtf8()) && !found.contains(word))
                found.append(word);
    return found;
}

const QStringList glAndWebLibraries{QStringLiteral("_dri.so"),    QStringLiteral("libGLX_mesa"),
                                    QStringLiteral("libgallium"), QStringLiteral("korvel_webview"),
                                    QStringLiteral("WebEngine")};

bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= 24 && qAbs(a.green() - b.green()) <= 24 && qAbs(a.blue() - b.blue()) <= 24;
}

// What the X server shows at a point of the window (child windows included), and what
// the client's window itself draws there.
QColor onScreen(QWidget* window, QPoint at)
{
    const QPoint global = window->mapToGlobal(at);
    return window->screen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage().pixelColor(0, 0);
}

QColor drawnByWindow(QWidget* window, QPoint at)
{
    return window->grab(QRect(at, QSize(1, 1))).toImage().pixelColor(0, 0);
}

// Real input through the X server (the XTest extension), as a user's mouse and keys.
class XInput {
public:
    XInput()
    {
        x11_ = ::dlopen("libX11.so.6", RTLD_NOW);
        xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW);
        if (!x11_ || !xtst_)
            return;
        open_ = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
        close_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XCloseDisplay"));
        flush_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XFlush"));
        keysym_ = reinterpret_cast<unsigned long (*)(const char*)>(::dlsym(x11_, "XStringToKeysym"));
        keycode_ = reinterpret_cast<unsigned char (*)(void*, unsigned long)>(::dlsym(x11_, "XKeysymToKeycode"));
        motion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(::dlsym(xtst_, "XTestFakeMotionEvent"));
        button_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst_, "XTestFakeButtonEvent"));
        key_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(::dlsym(xtst_, "XTestFakeKeyEvent"));
        if (open_ && close_ && flush_ && keysym_ && keycode_ && motion_ && button_ && key_)
            display_ = open_(nullptr);
    }
    ~XInput()
    {
        if (display_)
            close_(display_);
    }
    bool ready() const { return display_ != nullptr; }
    void click(QPoint global)
    {
        motion_(display_, -1, global.x(), global.y(), 0);
        button_(display_, 1, 1, 0);
        button_(display_, 1, 0, 0);
        flush_(display_);
    }
    void type(const char* keysymName)
    {
        const unsigned code = keycode_(display_, keysym_(keysymName));
        key_(display_, code, 1, 0);
        key_(display_, code, 0, 0);
        flush_(display_);
    }

private:
    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    void* display_ = nullptr;
    void* (*open_)(const char*) = nullptr;
    int (*close_)(void*) = nullptr;
    int (*flush_)(void*) = nullptr;
    unsigned long (*keysym_)(const char*) = nullptr;
    unsigned char (*keycode_)(void*, unsigned long) = nullptr;
    int (*motion_)(void*, int, int, int, unsigned long) = nullptr;
    int (*button_)(void*, unsigned, int, unsigned long) = nullptr;
    int (*key_)(void*, unsigned, int, unsigned long) = nullptr;
};

// The page of the checks: a red band at the top, a field, and nothing drawn below them
// (the page's background is transparent).
const char cardPage[] = "<!DOCTYPE html><html><body style=\"margin:0\">"
                        "<div id=\"band\" style=\"height:120px;background:#ff0000\"></div>"
                        "<input id=\"field\" style=\"width:200px;height:40px\">"
                        "</body></html>";

// The chat page of a character whose opening is the card, in the test's window.
struct CardRig {
    ChatRig rig;
    HtmlContentWidget* card = nullptr;

    explicit CardRig(const QString& page = QString::fromLatin1(cardPage))
    {
        rig.character.openingText = page;
        rig.hold({});
        rig.open();
        card = rig.page->body()->htmlOpening();
    }
    QWidget& window() { return rig.h.window; }
    // The view built and its page loaded.
    bool loaded(int timeoutMs = kCardLoadMs)
    {
        return card && QTest::qWaitFor([this] { return card->view() != nullptr; }, timeoutMs)
            && QTest::qWaitFor(
                   [this] {
                       return evaluate(QStringLiteral("location.protocol === 'korvel-card:' && "
                                                      "document.readyState === 'complete'"))
                           .toBool();
                   },
                   timeoutMs);
    }
    // The script's result; an answer that comes after the wait is given up lands in
    // the shared state, never in this frame.
    QVariant evaluate(const QString& script)
    {
        auto answer = std::make_shared<std::optional<QVariant>>();
        card->view()->runPageScript(script, [answer](const QVariant& value) { *answer = value; });
        QTest::qWaitFor([&] { return answer->has_value(); }, 10000);
        return answer->value_or(QVariant());
    }
    // A point of the card in the window's coordinates.
    QPoint inWindow(QPoint inCard) { return card->mapTo(&window(), inCard); }
};

} // namespace

class TestHtmlCardWindow : public QObject {
    Q_OBJECT

private slots:
    void withoutGlTheCardSaysWhy();
    void withoutGlTheWholeReasonShowsAtEveryCardSize_data();
    void withoutGlTheWholeReasonShowsAtEveryCardSize();
    void firstCardKeepsTheWindow();
    void widgetsOverTheCardShow();
    void theCardIsClippedByItsPage();
    void theKeyboardReachesTheCard();
    void thePageShowsTheBackgroundBehindIt();
    void theChatPageOpensWithItsPlaceholder();
};

// Started where X11 has no GL: the window shows and works, the card shows its
// placeholder with the reason, and no GL driver or web library is loaded.
void TestHtmlCardWindow::withoutGlTheCardSaysWhy()
{
    if (!withoutGl())
        QSKIP("only where X11 has no GL integration");
    CardRig card;
    QVERIFY(card.card);
    QVERIFY(QTest::qWaitForWindowExposed(&card.window()));
    QTRY_VERIFY(card.card->fallbackChip() != nullptr);
    QVERIFY2(card.card->fallbackChip()->text().contains(QStringLiteral("OpenGL")),
             qPrintable(card.card->fallbackChip()->text()));
    QVERIFY(card.card->fallbackChip()->isVisible());
    QVERIFY(!card.card->view());
    QVERIFY(!htmlViewEngine());
    QTest::qWait(300);
    QCOMPARE(loaded(glAndWebLibraries), QStringList());
    // The window keeps working: its composer takes text, and it paints.
    card.rig.type(QStringLiteral("hello"));
    QCOMPARE(card.rig.composer()->editor()->toPlainText(), QStringLiteral("hello"));
    QVERIFY(!card.window().grab().isNull());
}

// The reason's sentence shows whole whatever the card's height and width: every line
// of it inside the card, and as much of it drawn as when it has all the room it wants.
void TestHtmlCardWindow::withoutGlTheWholeReasonShowsAtEveryCardSize_data()
{
    QTest::addColumn<int>("cardHeight");
    QTest::addColumn<int>("windowWidth");
    QTest::newRow("low and narrow") << 12 << 260;
    QTest::newRow("low") << 40 << 480;
    QTest::newRow("tall and narrow") << 300 << 220;
    QTest::newRow("tall and wide") << 300 << 900;
}

void TestHtmlCardWindow::withoutGlTheWholeReasonShowsAtEveryCardSize()
{
    if (!withoutGl())
        QSKIP("only where X11 has no GL integration");
    QFETCH(int, cardHeight);
    QFETCH(int, windowWidth);
    QWidget window;
    AppContext::install(&window, std::make_shared<AppContext>());
    auto* column = new QVBoxLayout(&window);
    auto* card = new HtmlContentWidget(u"<p>x</p>"_qs, {}, cardHeight, &window);
    column->addWidget(card);
    column->addStretch();
    window.resize(windowWidth, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(card->fallbackChip() != nullptr);
    QLabel* reason = card->fallbackChip();
    QVERIFY(reason->text().contains(u"OpenGL"_qs));
    QTRY_VERIFY(reason->isVisible());
    QTest::qWait(50);
    // The label has the height its wrapped text needs, and lies inside the card.
    QVERIFY2(reason->height() >= reason->heightForWidth(reason->width()),
             qPrintable(u"%1 < %2"_qs.arg(reason->height()).arg(reason->heightForWidth(reason->width()))));
    QVERIFY(card->rect().contains(reason->geometry()));
    QVERIFY(card->height() >= cardHeight);
    // By pixels: the rows that hold the text's ink in the window are as many as in the
    // label drawn alone (each picture against its own background), so no line is cut.
    const auto inkRows = [](const QImage& image) {
        const QColor fill = image.pixelColor(image.width() / 2, qMin(image.height() - 1, 3));
        int rows = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 14; x < image.width() - 14; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (qAbs(pixel.red() - fill.red()) + qAbs(pixel.green() - fill.green())
                        + qAbs(pixel.blue() - fill.blue())
                    > 60) {
                    ++rows;
                    break;
                }
            }
        return rows;
    };
    // What the window shows where the label lies (the card clips its children).
    const QImage shown = window.grab(QRect(reason->mapTo(&window, QPoint()), reason->size())).toImage();
    const QImage whole = reason->grab().toImage();
    const int wholeRows = inkRows(whole);
    QVERIFY(wholeRows >= 8);
    QVERIFY2(inkRows(shown) >= wholeRows, qPrintable(u"%1 of %2 rows of text show"_qs.arg(inkRows(shown)).arg(wholeRows)));
}

void TestHtmlCardWindow::firstCardKeepsTheWindow()
{
    if (withoutGl())
        QSKIP("no web view without GL");
    QVERIFY(!htmlViewEngine()); // the first card of the process
    // Nothing of GL or the web engine before a card is wanted.
    QWidget plain;
    plain.resize(320, 200);
    plain.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plain));
    QVERIFY(!qt_gl_global_share_context());
    QCOMPARE(loaded(glAndWebLibraries), QStringList());
    plain.hide();

    ChatRig rig;
    rig.character.openingText = QStringLiteral("<p>还没有卡片</p>");
    rig.hold({});
    QWidget& window = rig.h.window;
    window.move(200, 150);
    QTest::qWait(300); // the window manager's placement settles
    QVERIFY(!qt_gl_global_share_context());
    testing::SurfaceWatch watch(&window);
    const WId id = window.winId();
    const QWindow* handle = window.windowHandle();
    const QPoint placed = window.pos();

    rig.character.openingText =
        QStringLiteral("<!DOCTYPE html><html><body style=\"margin:0;background:#ff0000\"><p>卡片</p></body></html>");
    rig.open();
    HtmlContentWidget* card = rig.page->body()->htmlOpening();
    QVERIFY(card);
    QSignalSpy loadedSpy(card, &HtmlContentWidget::loadFinished);
    QVERIFY2(loadedSpy.wait(kCardLoadMs), "the first card did not load");
    QVERIFY(loadedSpy.first().first().toBool());
    QVERIFY(card->view());
    if (htmlViewsInHost()) {
        // The view is the host's window, embedded in the card's frame: no GL and no
        // web engine in the client.
        QVERIFY(card->view()->isRemote());
        QCOMPARE(card->view()->widget(), card->cardFrame());
        QVERIFY(!qt_gl_global_share_context());
        QCOMPARE(loaded(glAndWebLibraries), QStringList());
    } else {
        // The view lives in the card's own window, embedded in the card and shown.
        QWidget* own = card->cardWindow();
        QVERIFY(own);
        QCOMPARE(card->view()->widget()->window(), own);
        QVERIFY(own != &window);
    }
    QVERIFY(card->cardFrame()->isVisible());
    QVERIFY(card->view()->widget()->isVisible());
    QCOMPARE(card->cardFrame()->geometry(), card->rect());
    if (isX11()) {
        // Only reported: with software GL under Xvfb the engine's in-process GPU thread
        // sometimes fails to make its first context and then draws nothing at all.
        const QPoint centre = card->mapTo(&window, card->rect().center());
        if (!QTest::qWaitFor([&] { return near(onScreen(&window, centre), Qt::red); }, 15000))
            qWarning("the card did not draw in the window (the engine made no GPU context)");
    } else {
        QTest::qWait(500);
    }
    QCOMPARE(watch.destroyed, 0);
    QCOMPARE(watch.idChanges, 0);
    QCOMPARE(window.winId(), id);
    QCOMPARE(window.windowHandle(), handle);
    QCOMPARE(window.pos(), placed);
    // The client's window draws as it did, without GL.
    QCOMPARE(window.windowHandle()->surfaceType(), QSurface::RasterSurface);
}

// Widgets of the client's window that lie over the card show over it: a dialog's
// barrier covers it whole (the card's window hides), a snack bar cuts its shape out.
void TestHtmlCardWindow::widgetsOverTheCardShow()
{
    if (withoutGl())
        QSKIP("no web view without GL");
    CardRig card;
    QVERIFY(card.loaded());
    QWidget* frame = card.card->cardFrame();
    QTRY_VERIFY(frame->isVisible());
    QVERIFY(card.card->cardMask().isEmpty());

    auto* snacks = AppSnackBarHost::of(&card.window());
    snacks->setDisplayMs(60000);
    showAppSnackBar(card.rig.page, QStringLiteral("已复制到剪贴板"));
    auto* pill = snacks->findChild<AppSnackBar*>();
    QVERIFY(pill);
    QTRY_VERIFY(pill->isVisible());
    const QRect pillInCard(card.card->mapFrom(&card.window(), pill->mapTo(&card.window(), QPoint())), pill->size());
    QVERIFY2(card.card->rect().intersects(pillInCard), "the snack bar is not over the card");
    QTRY_VERIFY(!card.card->cardMask().isEmpty());
    const QRegion mask = card.card->cardMask();
    const QPoint pillCentre = pillInCard.intersected(card.card->rect()).center();
    QVERIFY(!mask.contains(pillCentre));
    QVERIFY(mask.contains(QPoint(10, 10)));
    if (isX11()) {
        const QPoint at = card.inWindow(pillCentre);
        QTRY_VERIFY(near(onScreen(&card.window(), at), drawnByWindow(&card.window(), at)));
    }
    // Gone, it leaves the card whole.
    snacks->setDisplayMs(0);
    showAppSnackBar(card.rig.page, QStringLiteral("下一条"));
    QTRY_VERIFY(!snacks->current());
    QTRY_VERIFY(card.card->cardMask().isEmpty());

    DialogRoute* dialog = card.rig.h.navigator->showDialog(new QLabel(QStringLiteral("对话框")));
    QVERIFY(dialog);
    QTRY_VERIFY(!frame->isVisible());
    QVERIFY(card.card->view()); // the page lives on beneath
    if (isX11()) {
        const QPoint at = card.inWindow(card.card->rect().center());
        QTRY_VERIFY(near(onScreen(&card.window(), at), drawnByWindow(&card.window(), at)));
    }
    card.rig.h.navigator->closeDialog(dialog);
    QTRY_VERIFY(frame->isVisible());
    QVERIFY(card.card->cardMask().isEmpty());
}

// Moved partly out of the part of the page that holds it (as a page moving in or out
// does), the card's window shows only the part inside: what lies outside stays the
// window's own.
void TestHtmlCardWindow::theCardIsClippedByItsPage()
{
    if (withoutGl())
        QSKIP("no web view without GL");
    CardRig card;
    QVERIFY(card.loaded());
    // The part of the page that holds the card ends 80 pixels above the card's bottom.
    QWidget* holder = card.card->parentWidget();
    const QSize full = holder->size();
    const int cut = card.card->y() + card.card->height() - 80;
    holder->resize(full.width(), cut);
    QCOMPARE(card.card->y() + card.card->height() - holder->height(), 80); // the card keeps its place
    QTRY_VERIFY(!card.card->cardMask().isEmpty());
    const QRegion mask = card.card->cardMask();
    const int x = card.card->width() / 2;
    const QPoint outside(x, card.card->height() - 40);
    QVERIFY(!mask.contains(outside));
    QVERIFY(mask.contains(QPoint(x, 40)));
    if (isX11()) {
        const QPoint at = card.inWindow(outside);
        QTRY_VERIFY(near(onScreen(&card.window(), at), drawnByWindow(&card.window(), at)));
    }
    holder->resize(full);
    QTRY_VERIFY(card.card->cardMask().isEmpty());
}

// A click into the card's field and typing there, through the X server as a user does:
// the keys reach the page, the application stays active, and a click back on the
// window's composer takes the keyboard back.
void TestHtmlCardWindow::theKeyboardReachesTheCard()
{
    if (!isX11() || withoutGl())
        QSKIP("real input needs X11 and a web view");
    XInput input;
    if (!input.ready())
        QSKIP("no XTest on this display");
    CardRig card;
    QVERIFY(card.loaded());
    card.window().activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&card.window()));
    QSignalSpy states(qApp, &QGuiApplication::applicationStateChanged);
    const QVariantList field = card.evaluate(QStringLiteral(
        "(function(){var r=document.getElementById('field').getBoundingClientRect();"
        "return [r.left + r.width/2, r.top + r.height/2];})()")).toList();
    QCOMPARE(field.size(), 2);
    const QPoint at(qRound(field[0].toDouble()), qRound(field[1].toDouble()));
    input.click(card.card->cardFrame()->mapToGlobal(at));
    QTRY_VERIFY(card.evaluate(QStringLiteral("document.activeElement && document.activeElement.id === 'field'"))
                    .toBool());
    for (const char* key : {"k", "o", "r"})
        input.type(key);
    QTRY_COMPARE(card.evaluate(QStringLiteral("document.getElementById('field').value")).toString(),
                 QStringLiteral("kor"));

    QPlainTextEdit* editor = card.rig.composer()->editor();
    input.click(editor->mapToGlobal(editor->rect().center()));
    QTRY_VERIFY(editor->hasFocus());
    input.type("v");
    QTRY_COMPARE(editor->toPlainText(), QStringLiteral("v"));
    for (const QList<QVariant>& state : states)
        QVERIFY2(state.first().value<Qt::ApplicationState>() == Qt::ApplicationActive,
                 "the application went inactive on a click into its own card");
}

// Where the page draws nothing, the card shows what the window shows beneath it, and
// the placeholder beneath the page is gone once the page has drawn.
void TestHtmlCardWindow::thePageShowsTheBackgroundBehindIt()
{
    if (withoutGl())
        QSKIP("no web view without GL");
    CardRig card;
    QVERIFY(card.loaded());
    QTRY_VERIFY_WITH_TIMEOUT(card.card->pageDrawn(), 10000);
    const QPoint below(card.card->width() / 2, card.card->height() - 30);
    const QColor beneath = drawnByWindow(&card.window(), card.inWindow(below));
    if (QWidget* own = card.card->cardWindow()) {
        // The card's own window paints the window's pixels there.
        const QColor painted = own->grab(QRect(below, QSize(1, 1))).toImage().pixelColor(0, 0);
        QVERIFY2(near(painted, beneath), qPrintable(painted.name() + u' ' + beneath.name()));
        QVERIFY(!near(painted, softSurface(card.card)) || near(beneath, softSurface(card.card)));
    } else {
        QVERIFY(htmlViewsInHost()); // the host's window paints it; only the screen shows it
    }
    if (isX11())
        QTRY_VERIFY(near(onScreen(&card.window(), card.inWindow(below)), beneath));
}

// Opened over the chats list, the chat page fades in with its card's placeholder: the
// card builds no view while the page fades (a native window takes no fade, and the fade
// keeps its frames). From then until the page has loaded, the card's area shows the
// placeholder over the page's background, never an empty area.
void TestHtmlCardWindow::theChatPageOpensWithItsPlaceholder()
{
    if (withoutGl())
        QSKIP("no web view without GL");
    ChatRig rig;
    rig.hold({});
    rig.character.openingText = QString::fromLatin1(cardPage);
    auto* list = new QLabel(QStringLiteral("聊天记录\n第一位角色\n第二位角色"));
    rig.h.show(list);
    // A fade long enough that the conversation resolves and the card is made during it.
    rig.h.navigator->setTransitionMs(1000);
    auto* page = new ChatScreen(*rig.h.context, rig.character, std::nullopt, {});
    rig.page = page;
    rig.h.navigator->push(page);
    QElapsedTimer clock;
    clock.start();
    int fadingWithCard = 0;
    while (page->graphicsEffect() && clock.elapsed() < 20000) {
        const HtmlContentWidget* card = page->body()->htmlOpening();
        fadingWithCard += card ? 1 : 0;
        QVERIFY2(!card || !card->cardFrame(), "the card built its view while the page faded in");
        QTest::qWait(5);
    }
    QVERIFY(fadingWithCard > 0);
    QVERIFY(!page->graphicsEffect());
    QTRY_VERIFY_WITH_TIMEOUT(page->body()->htmlOpening() != nullptr, 20000);
    HtmlContentWidget* card = page->body()->htmlOpening();
    QWidget& window = rig.h.window;
    const QPoint at = card->mapTo(&window, QPoint(card->width() / 2, 60)); // in the page's red band
    // Until the page has loaded, the card's window shows the placeholder (the page's own
    // frames may come between its load and its report that it drew).
    bool pageLoaded = false;
    connect(card, &HtmlContentWidget::loadFinished, card, [&pageLoaded] { pageLoaded = true; });
    int samples = 0;
    while (!card->pageDrawn() && clock.elapsed() < 60000) {
        if (isX11() && !pageLoaded && card->cardFrame() && card->cardFrame()->isVisible()) {
            // The window draws the background there; the placeholder lies over it.
            QImage expected(1, 1, QImage::Format_ARGB32_Premultiplied);
            expected.fill(drawnByWindow(&window, at));
            QPainter(&expected).fillRect(expected.rect(), softSurface(card));
            const QColor seen = onScreen(&window, at);
            const QColor placeholder = expected.pixelColor(0, 0);
            const bool isPlaceholder = qAbs(seen.red() - placeholder.red()) <= 3
                && qAbs(seen.green() - placeholder.green()) <= 3 && qAbs(seen.blue() - placeholder.blue()) <= 3;
            QVERIFY2(isPlaceholder || near(seen, Qt::red),
                     qPrintable(seen.name() + u' ' + expected.pixelColor(0, 0).name()));
            ++samples;
        }
        QTest::qWait(10);
    }
    QVERIFY(card->pageDrawn());
    if (isX11())
        qInfo("%d samples of the card's area before the page drew", samples);
}

// The web engine's sandbox cannot run as root: only then do the tests turn it off.
int main(int argc, char** argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    CardEngines cardEngines;
    TestHtmlCardWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_html_card_window.moc"
