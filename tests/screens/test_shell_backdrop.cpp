// The signed-in shell with its real tab pages: the device background the user chose
// shows behind every tab's page, at a desktop width (rail) and a narrow one (bottom bar).

#include "support/screen_harness.h"
#include "support/task_runner.h"

#include "app/app_pages.h"
#include "screens/root_shell/root_shell.h"
#include "state/app_state.h"

#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// Clearly green, unlike any theme's page colour.
bool isBackgroundGreen(const QColor& c)
{
    return c.green() - std::max(c.red(), c.blue()) > 50;
}

} // namespace

class TestShellBackdrop : public QObject {
    Q_OBJECT
private slots:
    void theDeviceBackgroundShowsBehindEveryTabPage_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("desktop rail") << 1280;
        QTest::newRow("bottom bar") << 900;
    }
    void theDeviceBackgroundShowsBehindEveryTabPage()
    {
        QFETCH(int, width);
        ScreenHarness h(width, 820);
        h.fixture.serveBootstrapRoutes();
        h.fixture.signIn(7);
        AppState& state = h.fixture.state();
        LocalBackgroundSettings background;
        background.mode = u"color"_s;
        background.color = u"#20A040"_s;
        runTask(state.saveLocalBackgroundSettings(background));
        QCOMPARE(state.backgroundSettings.mode, u"color"_s);

        auto* shell = h.show(new RootShell(h.context, AppPages::standard()));
        QCOMPARE(shell->isDesktopLayout(), width >= 1100);
        for (int tab = 0; tab < RootShell::tabCount; ++tab) {
            ShellNavItem* item = shell->isDesktopLayout() ? shell->railItems()[tab] : shell->barItems()[tab];
            QTest::mouseClick(item, Qt::LeftButton, {}, item->rect().center());
            QTRY_VERIFY(shell->pageAt(tab) && shell->pageAt(tab)->isVisible());
            QTest::qWait(50);
            QWidget* page = shell->pageAt(tab);
            const QImage shot = h.window.grab().toImage();
            // Points of the page's margins that no control covers: its left edge at the
            // middle and near its bottom.
            for (const QPoint inPage : {QPoint(4, page->height() / 2), QPoint(4, page->height() - 30)}) {
                const QPoint at = page->mapTo(&h.window, inPage);
                const QColor seen = shot.pixelColor(at);
                QVERIFY2(isBackgroundGreen(seen), qPrintable(u"tab %1 at (%2,%3): %4"_s.arg(tab).arg(at.x()).arg(at.y()).arg(seen.name())));
            }
        }
    }
};

QTEST_MAIN(TestShellBackdrop)
#include "test_shell_backdrop.moc"
