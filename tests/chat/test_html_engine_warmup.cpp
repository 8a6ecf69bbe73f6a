// The web engine started ahead from a page: not while the page is hidden, not while the
// user keeps acting anywhere in the application, then once the page shows and input
// has stopped for the quiet time; the card opened after it loads in the engine already
// running. One process holds one engine, so the cases run in this order.

#include "app/app_context.h"
#include "screens/chat/html_content_widget.h"
#include "card_engines/card_engines.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <unistd.h>

using namespace korvel;

namespace {

constexpr int quietMs = 300;
// The quiet time while the test keeps acting: far longer than the pause between two of
// its inputs, so that a loaded machine stalling the test for a while is not a pause.
constexpr int heldQuietMs = 2000;

QObject* warmerOf(const QWidget* page)
{
    return page->findChild<QObject*>(QStringLiteral("html-engine-warmer"), Qt::FindDirectChildrenOnly);
}

} // namespace

class TestHtmlEngineWarmup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(!htmlViewEngine()); }

    void aHiddenPageWaits()
    {
        QWidget hidden;
        warmHtmlViewEngine(&hidden, quietMs);
        QVERIFY(warmerOf(&hidden));
        QTest::qWait(quietMs * 4);
        QVERIFY(warmerOf(&hidden)); // still waiting to be shown
        QVERIFY(!htmlViewEngine());
    }

    // Input anywhere (here into another window's field) holds the start off; a pause
    // shorter than the quiet time does not let it through.
    void inputHoldsTheStartOffUntilItStops()
    {
        QWidget page;
        page.resize(400, 300);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QLineEdit elsewhere;
        elsewhere.show();
        QVERIFY(QTest::qWaitForWindowExposed(&elsewhere));

        warmHtmlViewEngine(&page, heldQuietMs);
        warmHtmlViewEngine(&page, heldQuietMs); // one warmer per page
        QCOMPARE(page.findChildren<QObject*>(QStringLiteral("html-engine-warmer")).size(), 1);
        QElapsedTimer acting;
        acting.start();
        int step = 0;
        while (acting.elapsed() < heldQuietMs * 2) {
            if (step % 3 == 0)
                QTest::mouseMove(&page, QPoint(20 + step % 200, 40));
            else
                QTest::keyClick(&elsewhere, Qt::Key_A);
            ++step;
            QTest::qWait(100);
        }
        QVERIFY(warmerOf(&page));
        QVERIFY(!htmlViewEngine());

        QTRY_VERIFY_WITH_TIMEOUT(!warmerOf(&page), heldQuietMs * 10);
        QTRY_VERIFY_WITH_TIMEOUT(htmlViewEngine() != nullptr, 60000);
    }

    // With the engine running, another page's warmer asks nothing and a card loads in it.
    void theCardLoadsInTheRunningEngine()
    {
        HtmlViewEngine* running = htmlViewEngine();
        QVERIFY(running);
        QWidget page;
        AppContext::install(&page, std::make_shared<AppContext>());
        auto* layout = new QVBoxLayout(&page);
        page.resize(480, 360);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        warmHtmlViewEngine(&page, quietMs);
        QVERIFY(!warmerOf(&page));

        auto* card = new HtmlContentWidget(QStringLiteral("<p>卡片</p><button data-action=\"send\">开始</button>"), {},
                                           240, &page);
        QSignalSpy loaded(card, &HtmlContentWidget::loadFinished);
        layout->addWidget(card);
        card->show();
        QVERIFY2(loaded.wait(60000), "the card did not load");
        QVERIFY(loaded.first().first().toBool());
        QCOMPARE(htmlViewEngine(), running);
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
    TestHtmlEngineWarmup test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_html_engine_warmup.moc"
