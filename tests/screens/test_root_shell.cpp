#include "screens/root_shell/root_shell.h"

#include "support/widget_lookup.h"
#include "theme/app_theme.h"
#include "widgets/panels.h"

#include <QGraphicsDropShadowEffect>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// The shell at a desktop width, without a state: it shows the chats tab.
struct Shell {
    QWidget window;
    RootShell* shell;

    explicit Shell(const AppTheme& theme)
    {
        theme.applyTo(&window);
        window.resize(1280, 800);
        shell = new RootShell(nullptr, AppPages{}, &window);
        shell->setGeometry(window.rect());
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qFatal("window not exposed");
    }
    GlassPanel* rail() const { return window.findChild<GlassPanel*>(u"shellRail"_s); }
    QImage shot() { return window.grab().toImage(); }
};

int darkness(const QColor& c)
{
    return 765 - c.red() - c.green() - c.blue();
}

} // namespace

class TestRootShell : public QObject {
    Q_OBJECT
private slots:
    void theRailFollowsANewTheme()
    {
        Shell s(AppTheme::pink());
        QVERIFY(s.shell->isDesktopLayout());
        for (const AppTheme& theme : {AppTheme::dark(), AppTheme::purple(), AppTheme::pink()}) {
            theme.applyTo(&s.window);
            QCoreApplication::processEvents();
            // The border is the new palette's (the panel sets its alpha), and so is the
            // shadow: none in the minimal style.
            const bool minimal = theme.palette.isMinimal;
            QCOMPARE(s.rail()->look().borderColor, colorAt(theme.palette.border, minimal ? 0.68 : 1.0));
            auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(s.rail()->graphicsEffect());
            QCOMPARE(shadow != nullptr, !minimal);
        }
    }

    void theSelectedRailItemCastsAShadow()
    {
        Shell s(AppTheme::pink());
        const QList<ShellNavItem*> items = s.shell->railItems();
        QVERIFY(items[1]->isSelected() && !items[0]->isSelected());
        const QImage shot = s.shot();
        // Just below each item's rounded box, at its middle: the selected one's shadow
        // darkens what the unselected one leaves as the rail's own surface.
        const auto below = [&](ShellNavItem* item) {
            return shot.pixelColor(item->mapTo(&s.window, QPoint(item->width() / 2, item->height() - 3)));
        };
        // (The rail's gradient shifts its surface a little from item to item.)
        const int unselected = std::max(darkness(below(items[0])), darkness(below(items[2])));
        QVERIFY2(darkness(below(items[1])) > unselected + 6,
                 qPrintable(below(items[1]).name() + u" vs "_s + below(items[0]).name()));
    }

    // At a compact width the bottom bar stays solid: rows scrolling beneath it (here
    // sharp stripes) never show through its translucent fill, in any style.
    void theBottomBarHidesWhatScrollsBeneath()
    {
        for (const AppTheme& theme : {AppTheme::pink(), AppTheme::dark(), AppTheme::purple()}) {
            Shell s(theme);
            s.window.resize(700, 800);
            s.shell->setGeometry(s.window.rect());
            QCoreApplication::processEvents();
            QVERIFY(!s.shell->isDesktopLayout());
            QWidget* bar = s.window.findChild<QWidget*>(u"shellBottomBar"_s);
            QVERIFY(bar && bar->isVisible());
            auto* stripes = new QWidget(bar->parentWidget());
            stripes->setAttribute(Qt::WA_StyledBackground);
            stripes->setStyleSheet(u"background: qlineargradient(spread:repeat, x1:0, y1:0, x2:0.02, y2:0, stop:0 black,"
                                   " stop:0.49 black, stop:0.5 white, stop:1 white);"_s);
            stripes->setGeometry(bar->geometry().adjusted(0, -40, 0, 40));
            stripes->show();
            stripes->stackUnder(bar);
            QCoreApplication::processEvents();
            const QImage shot = s.shot();
            const QRect box(bar->mapTo(&s.window, QPoint()), bar->size());
            const auto sharpestOn = [&](int y) {
                int sharpest = 0;
                for (int x = box.left() + 40; x < box.right() - 40; ++x)
                    sharpest = std::max(sharpest, std::abs(darkness(shot.pixelColor(x - 1, y)) - darkness(shot.pixelColor(x, y))));
                return sharpest;
            };
            const int inside = sharpestOn(box.top() + 5);
            QVERIFY2(inside < 12, qPrintable(QString::number(inside)));
            // Just above the bar the stripes do show: the check can see them.
            QVERIFY(sharpestOn(box.top() - 20) > 200);
        }
    }

    void theRailKeepsItsCornersInsideTheWindow()
    {
        Shell s(AppTheme::pink());
        const QRect rail = s.rail()->geometry();
        // Its border and the soft shadow around it need room on every side.
        QVERIFY(rail.left() >= 8 && rail.top() >= 8);
    }
};

QTEST_MAIN(TestRootShell)
#include "test_root_shell.moc"
