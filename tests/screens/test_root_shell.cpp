#include "screens/root_shell/root_shell.h"

#include "support/widget_lookup.h"
#include "theme/app_theme.h"
#include "widgets/panels.h"

#include <QGraphicsDropShadowEffect>
#include <QPainterPath>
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

    void theBottomBarHidesWhatScrollsBeneath_data()
    {
        QTest::addColumn<QString>("style");
        for (const char* key : {"pink", "purple", "light", "dark"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }

    // At a compact width the bottom bar stays solid: rows scrolling beneath it (here
    // sharp stripes) never show through its translucent fill, in any style.
    void theBottomBarHidesWhatScrollsBeneath()
    {
        QFETCH(QString, style);
        Shell s(AppTheme::forKey(style));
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
        const QImage striped = s.shot();
        stripes->hide();
        QCoreApplication::processEvents();
        const QImage plain = s.shot();
        const QRect box(bar->mapTo(&s.window, QPoint()), bar->size());
        // Inside the bar's outline (one pixel in from its antialiased edge) the picture is
        // the same with and without the stripes beneath.
        QPainterPath outline;
        outline.addRoundedRect(QRectF(box).adjusted(1, 1, -1, -1), box.height() / 2.0 - 1, box.height() / 2.0 - 1);
        int compared = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                if (!outline.contains(QPointF(x + 0.5, y + 0.5)))
                    continue;
                const QColor a = striped.pixelColor(x, y), b = plain.pixelColor(x, y);
                QVERIFY2(std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= 6,
                         qPrintable(u"%1 shows through at %2,%3"_s.arg(a.name()).arg(x - box.left()).arg(y - box.top())));
                ++compared;
            }
        QVERIFY(compared > box.width() * box.height() / 2);
        // Just above the bar the stripes do show: the check can see them.
        QVERIFY(striped.pixelColor(box.center().x(), box.top() - 20) != plain.pixelColor(box.center().x(), box.top() - 20)
                || striped.pixelColor(box.center().x() + 7, box.top() - 20)
                       != plain.pixelColor(box.center().x() + 7, box.top() - 20));
    }

    void theSelectedHighlightStaysInsideTheBar_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<int>("width");
        for (const char* key : {"pink", "purple", "dark"}) {
            QTest::addRow("%s at 700", key) << QString::fromLatin1(key) << 700;
            QTest::addRow("%s at 360", key) << QString::fromLatin1(key) << 360;
        }
    }

    // Whichever item is selected, its highlight is drawn inside the bar's rounded
    // outline: nothing of it lies past the bar's edges or rounded ends.
    void theSelectedHighlightStaysInsideTheBar()
    {
        QFETCH(QString, style);
        QFETCH(int, width);
        Shell s(AppTheme::forKey(style));
        s.window.resize(width, 800);
        s.shell->setGeometry(s.window.rect());
        QCoreApplication::processEvents();
        QWidget* bar = s.window.findChild<QWidget*>(u"shellBottomBar"_s);
        QVERIFY(bar && bar->isVisible());
        const QList<ShellNavItem*> items = s.shell->barItems();
        QCOMPARE(items.size(), 4);
        const auto select = [&](int selected) {
            for (int i = 0; i < items.size(); ++i)
                items[i]->setSelected(i == selected);
            QCoreApplication::processEvents();
            return s.shot();
        };
        const QImage none = select(-1);
        const QRect box(bar->mapTo(&s.window, QPoint()), bar->size());
        // The bar's outline, one pixel in from its edge (its own border is antialiased).
        QPainterPath outline;
        outline.addRoundedRect(QRectF(box).adjusted(1, 1, -1, -1), box.height() / 2.0 - 1, box.height() / 2.0 - 1);
        const QRect around = box.adjusted(-12, -12, 12, 12).intersected(none.rect());
        for (int selected = 0; selected < items.size(); ++selected) {
            const QImage shot = select(selected);
            int inside = 0;
            for (int y = around.top(); y <= around.bottom(); ++y)
                for (int x = around.left(); x <= around.right(); ++x) {
                    if (shot.pixel(x, y) == none.pixel(x, y))
                        continue;
                    QVERIFY2(outline.contains(QPointF(x + 0.5, y + 0.5)),
                             qPrintable(u"item %1 paints at %2,%3 of the bar"_s.arg(selected).arg(x - box.left()).arg(y - box.top())));
                    ++inside;
                }
            // The highlight itself shows: the check can see it.
            QVERIFY(inside > 200);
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
