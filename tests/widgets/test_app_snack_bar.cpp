#include "theme/app_theme.h"
#include "widgets/app_snack_bar.h"

#include <QApplication>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace korvel;

class TestAppSnackBar : public QObject {
    Q_OBJECT
private slots:
    void geometry_data()
    {
        QTest::addColumn<double>("window");
        QTest::addColumn<double>("message");
        QTest::addColumn<double>("pill");
        QTest::addColumn<double>("margin");
        QTest::addColumn<double>("scale");
        QTest::newRow("short message, narrow window") << 300.0 << 20.0 << 96.0 << 102.0 << 1.0;
        QTest::newRow("fits") << 1000.0 << 200.0 << 228.0 << 386.0 << 1.0;
        // Measured within 948, target 976, margins max(12, 16): the pill is 968 and the
        // message is scaled to its 940-wide inside.
        QTest::newRow("too long") << 1000.0 << 1200.0 << 968.0 << 16.0 << 940.0 / 1200.0;
        QTest::newRow("tiny window keeps the side margins") << 100.0 << 10.0 << 68.0 << 16.0 << 1.0;
    }
    void geometry()
    {
        QFETCH(double, window);
        QFETCH(double, message);
        QFETCH(double, pill);
        QFETCH(double, margin);
        QFETCH(double, scale);
        const SnackBarGeometry g = appSnackBarGeometry(window, message);
        QCOMPARE(g.pillWidth, pill);
        QCOMPARE(g.sideMargin, margin);
        QCOMPARE(g.contentWidth, pill - 28);
        QCOMPARE(g.textScale, scale);
    }

    void floatsAboveTheBottomAndLeavesAfterItsTime()
    {
        QWidget window;
        AppTheme::pink().applyTo(&window);
        auto* page = new QLabel(u"页面"_qs, &window);
        window.resize(300, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        AppSnackBarHost* host = AppSnackBarHost::of(page);
        QCOMPARE(AppSnackBarHost::of(&window), host);
        host->setAnimationMs(10);
        host->setDisplayMs(80);
        QSignalSpy dismissed(host, &AppSnackBarHost::snackBarDismissed);
        showAppSnackBar(page, u"已复制"_qs);
        QVERIFY(host->current());
        QCOMPARE(host->current()->message(), u"已复制"_qs);
        const QRect pill = host->current()->geometry();
        QCOMPARE(pill.x(), 102);
        QCOMPARE(pill.width(), 96);
        QCOMPARE(pill.bottom() + 1, 500 - 106);
        // The layer never takes clicks from the page under it.
        QVERIFY(host->testAttribute(Qt::WA_TransparentForMouseEvents));

        QTRY_COMPARE(dismissed.size(), 1);
        QCOMPARE(dismissed.first().first().toString(), u"已复制"_qs);
        QVERIFY(!host->current());
    }

    // Outside its rounded corners the pill shows the page beneath, in every style: the
    // corner pixels match the page's own colour just outside the pill.
    void roundedCornersShowThePageBeneath_data()
    {
        QTest::addColumn<QString>("style");
        for (const char* key : {"pink", "purple", "light", "dark"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }
    void roundedCornersShowThePageBeneath()
    {
        QFETCH(QString, style);
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        AppTheme::setApplicationTheme(AppTheme::forKey(style));
        QWidget window;
        window.setAttribute(Qt::WA_StyledBackground, true);
        window.setProperty("korvelThemeRoot", true);
        window.resize(420, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        AppSnackBarHost* host = AppSnackBarHost::of(&window);
        host->setAnimationMs(1);
        host->setDisplayMs(60000);
        showAppSnackBar(&window, u"已保存"_qs);
        QTRY_COMPARE(host->current()->presence(), 1.0);
        const QRect pill = host->current()->geometry();
        const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QColor page = shot.pixelColor(pill.left() - 4, pill.top() - 4);
        for (const QPoint corner : {pill.topLeft(), pill.topRight(), pill.bottomLeft(), pill.bottomRight()}) {
            const QColor shown = shot.pixelColor(corner);
            QVERIFY2(std::abs(shown.red() - page.red()) <= 2 && std::abs(shown.green() - page.green()) <= 2
                         && std::abs(shown.blue() - page.blue()) <= 2,
                     qPrintable(u"%1 at the corner, %2 beside the pill"_qs.arg(shown.name(), page.name())));
        }
    }

    void replacesTheVisibleOneWithoutPilingUp()
    {
        QWidget window;
        window.resize(1000, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        AppSnackBarHost* host = AppSnackBarHost::of(&window);
        host->setAnimationMs(30);
        host->setDisplayMs(60000);
        QSignalSpy shown(host, &AppSnackBarHost::snackBarShown);
        QSignalSpy dismissed(host, &AppSnackBarHost::snackBarDismissed);

        showAppSnackBar(&window, u"第一条"_qs);
        QTRY_COMPARE(host->current()->presence(), 1.0);
        showAppSnackBar(&window, u"第二条"_qs);
        // The first leaves with its exit animation; the second waits for it.
        QCOMPARE(host->current()->message(), u"第一条"_qs);
        QCOMPARE(host->pendingCount(), 1);
        QTRY_COMPARE(shown.size(), 2);
        QCOMPARE(dismissed.size(), 1);
        QCOMPARE(host->current()->message(), u"第二条"_qs);
        QTRY_COMPARE(host->findChildren<AppSnackBar*>().size(), 1);

        // A message too long for the window fills it but for 16 on each side.
        showAppSnackBar(&window, QString(300, u'长'));
        QTRY_COMPARE(shown.size(), 3);
        QCOMPARE(host->current()->geometry().width(), 968);
        QCOMPARE(host->current()->geometry().x(), 16);
    }

    // The standard snack bar waits behind the visible one instead of replacing it, lasts
    // its own 4 s and leaves the pill's 2 s to the bars after it.
    void standardSnackBarsQueueAndKeepTheirOwnTime()
    {
        QWidget window;
        window.resize(1000, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        AppSnackBarHost* host = AppSnackBarHost::of(&window);
        host->setAnimationMs(0);
        QSignalSpy shown(host, &AppSnackBarHost::snackBarShown);
        QSignalSpy dismissed(host, &AppSnackBarHost::snackBarDismissed);

        // Each bar's time comes with it: the pill's 2 s, the standard one's 4 s, or its own.
        AppSnackBar pill(u"已复制"_qs);
        AppSnackBar standard(u"对话已删除"_qs, nullptr, AppSnackBar::Kind::standard);
        AppSnackBar own(u"自定"_qs, nullptr, AppSnackBar::Kind::standard);
        own.setDisplayMs(1500);
        QCOMPARE(host->displayMsFor(&pill), 2000);
        QCOMPARE(host->displayMsFor(&standard), 4000);
        QCOMPARE(host->displayMsFor(&own), 1500);
        QCOMPARE(standard.textAlignment(), Qt::AlignLeft);

        // Times shortened: the pill stays until replaced, standard bars leave at once.
        host->setDisplayMs(60000);
        host->setStandardDisplayMs(0);
        showAppSnackBar(&window, u"已复制"_qs);
        showStandardSnackBar(&window, u"对话已删除"_qs);
        showStandardSnackBar(&window, u"剪贴板暂无可粘贴内容"_qs, Qt::AlignHCenter);
        // Both wait; the pill is not hidden for them.
        QCOMPARE(host->current()->message(), u"已复制"_qs);
        QCOMPARE(host->pendingCount(), 2);
        QCOMPARE(dismissed.size(), 0);
        for (AppSnackBar* bar : host->findChildren<AppSnackBar*>())
            if (bar->message() == u"剪贴板暂无可粘贴内容"_qs)
                QCOMPARE(bar->textAlignment(), Qt::AlignHCenter);
        // A new pill replaces the visible one and lines up behind the waiting ones.
        showAppSnackBar(&window, u"设置已更新"_qs);
        QTRY_COMPARE(shown.size(), 4);
        QCOMPARE(shown[0][0].toString(), u"已复制"_qs);
        QCOMPARE(shown[1][0].toString(), u"对话已删除"_qs);
        QCOMPARE(shown[2][0].toString(), u"剪贴板暂无可粘贴内容"_qs);
        QCOMPARE(shown[3][0].toString(), u"设置已更新"_qs);
        QCOMPARE(host->current()->message(), u"设置已更新"_qs);
        QCOMPARE(host->displayMsFor(host->current()), 60000);
    }
};

QTEST_MAIN(TestAppSnackBar)
#include "test_app_snack_bar.moc"
