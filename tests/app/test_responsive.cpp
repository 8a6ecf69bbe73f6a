/*
 * Checks the width limits that sort a layout into phone, tablet and desktop. The data-driven test
 * tries numbers on both sides of 700 and 1100, and a desktop width counts as tablet too. The other
 * test passes widgets and shows that the answer follows the window around them.
 */
#include "app/responsive.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

using namespace korvel;

class TestResponsive : public QObject {
    Q_OBJECT
private slots:
    void breakpoints_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("tablet");
        QTest::addColumn<bool>("desktop");
        QTest::newRow("phone") << 699.9 << false << false;
        QTest::newRow("tablet from 700") << 700.0 << true << false;
        QTest::newRow("just below desktop") << 1099.9 << true << false;
        QTest::newRow("desktop from 1100") << 1100.0 << true << true;
    }
    void breakpoints()
    {
        QFETCH(double, width);
        QFETCH(bool, tablet);
        QFETCH(bool, desktop);
        QCOMPARE(Responsive::isTablet(width), tablet);
        QCOMPARE(Responsive::isDesktop(width), desktop);
    }

    void widgetsAskTheirWindow()
    {
        QWidget window;
        auto* narrowChild = new QWidget(&window);
        // At 200 wide the child alone would be a phone, so the desktop answer below can only come
        // from the 1280 window.
        narrowChild->resize(200, 100);
        window.resize(1280, 800);
        QVERIFY(Responsive::isDesktop(narrowChild));
        window.resize(800, 800);
        QVERIFY(!Responsive::isDesktop(narrowChild));
        QVERIFY(Responsive::isTablet(narrowChild));
        QVERIFY(!Responsive::isTablet(static_cast<const QWidget*>(nullptr)));
    }
};

QTEST_MAIN(TestResponsive)
#include "test_responsive.moc"
