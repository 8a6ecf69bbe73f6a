// The first card's work on the UI thread comes in small steps. Asking for the web engine
// where windows compose through GL returns at once: the GL driver loads on a worker. A
// card builds its window, the window's first frame and its view in turns of the event
// loop of their own, and a card hidden or closed between those turns leaves nothing
// behind. CTest runs this program offscreen and under Xvfb (xcb, software GL). One
// process holds one engine, so the cases run in this order.

#include "app/app_context.h"
#include "screens/chat/html_content_widget.h"
#include "card_engines/card_engines.h"
#include "support/work_meter.h"

#include <QApplication>
#include <QOpenGLContext>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <ctime>
#include <unistd.h>

Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();

using namespace korvel;

namespace {

bool isX11WithGl()
{
    return QGuiApplication::platformName() == QLatin1String("xcb") && qgetenv("QT_XCB_GL_INTEGRATION") != "none";
}

// Milliseconds the whole process has spent on the processor (every thread).
double processCpuMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A shown window holding one card, as a chat page holds its opening.
struct CardPage {
    QWidget window;
    HtmlContentWidget* card = nullptr;

    CardPage()
    {
        AppContext::install(&window, std::make_shared<AppContext>());
        auto* layout = new QVBoxLayout(&window);
        card = new HtmlContentWidget(QStringLiteral("<p>卡片</p>"), {}, 240, &window);
        layout->addWidget(card);
        window.resize(480, 360);
    }
};

} // namespace

class TestHtmlCardSteps : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(!htmlViewEngine()); }

    // Loading the GL driver (with software GL, a compiler too) costs far more than the
    // call that asks for the engine: the driver loads while the UI thread goes on.
    void askingForTheEngineLeavesTheGlDriverToAWorker()
    {
        if (!isX11WithGl())
            QSKIP("only where windows compose through GL");
        QVERIFY(!qt_gl_global_share_context());
        QWidget page;
        page.resize(320, 200);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        bool ready = false;
        const double processStarted = processCpuMs();
        const double callStarted = testing::threadCpuMs();
        requestHtmlViewEngine(&page, [&ready](HtmlViewEngine*) { ready = true; });
        const double callMs = testing::threadCpuMs() - callStarted;
        QTRY_VERIFY_WITH_TIMEOUT(qt_gl_global_share_context() != nullptr, 60000);
        const double untilGlMs = processCpuMs() - processStarted;
        QVERIFY2(callMs < untilGlMs / 4,
                 qPrintable(QStringLiteral("the call %1 ms, the process until GL %2 ms").arg(callMs).arg(untilGlMs)));
        QVERIFY(qt_gl_global_share_context()->isValid());
        QTRY_VERIFY_WITH_TIMEOUT(ready, 60000);
        QVERIFY(htmlViewEngine());
    }

    // With the engine running, showing a card makes no view in that turn; hidden before
    // its view comes, the card leaves no window and builds none; shown again, it builds
    // one view that loads.
    void aCardHiddenBetweenItsStepsLeavesNothing()
    {
        CardPage page;
        HtmlContentWidget* card = page.card;
        // Watched from the start: a quick engine may finish loading while the waits
        // below still turn the loop.
        QSignalSpy loaded(card, &HtmlContentWidget::loadFinished);
        page.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QTRY_VERIFY_WITH_TIMEOUT(htmlViewEngine() != nullptr, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(card->view() != nullptr, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);

        const int built = HtmlContentWidget::viewsBuilt();
        card->hide();
        QVERIFY(!card->view());
        card->show();
        QVERIFY(!card->view()); // not in the turn that showed it
        QPointer<QWidget> window = card->cardWindow();
        QVERIFY(window);
        card->hide();
        QVERIFY(!window); // the card's window went with it
        QTest::qWait(300);
        QVERIFY(!card->view());
        QVERIFY(!card->cardWindow());
        QCOMPARE(HtmlContentWidget::viewsBuilt(), built);

        loaded.clear();
        card->show();
        QVERIFY(loaded.wait(60000));
        QVERIFY(loaded.first().first().toBool());
        QCOMPARE(HtmlContentWidget::viewsBuilt(), built + 1);
        QCOMPARE(card->view()->widget()->window(), card->cardWindow());
    }

    // Closed between its steps (its window made, its view not yet), a card takes its
    // window with it and nothing of it runs afterwards.
    void aCardClosedBetweenItsStepsLeavesNothing()
    {
        QVERIFY(htmlViewEngine());
        const int built = HtmlContentWidget::viewsBuilt();
        QPointer<QWidget> window;
        {
            CardPage page;
            page.card->hide();
            page.window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page.window));
            page.card->show();
            window = page.card->cardWindow();
            QVERIFY(window);
            QVERIFY(!page.card->view());
            // One turn: the card's native window is made and embedded, its view not yet.
            QCoreApplication::processEvents();
        }
        QVERIFY(!window);
        QTest::qWait(300);
        QCOMPARE(HtmlContentWidget::viewsBuilt(), built);
        // The next card is built as usual.
        CardPage next;
        QSignalSpy loaded(next.card, &HtmlContentWidget::loadFinished);
        next.window.show();
        QVERIFY(loaded.wait(60000));
        QCOMPARE(HtmlContentWidget::viewsBuilt(), built + 1);
    }
};

// The web engine's sandbox cannot run as root: only then do the tests turn it off.
int main(int argc, char** argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    CardEngines cardEngines;
    TestHtmlCardSteps test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_html_card_steps.moc"
