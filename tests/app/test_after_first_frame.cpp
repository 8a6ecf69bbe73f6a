#include "app/after_first_frame.h"

#include <QPaintEvent>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// A window that counts the frames it has painted.
class CountingWindow : public QWidget {
public:
    int painted = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++painted; }
};

} // namespace

class TestAfterFirstFrame : public QObject {
    Q_OBJECT
private slots:
    // The work waits for the first frame, runs once, and not again on later frames.
    void runsOnceAfterTheFirstFrame()
    {
        CountingWindow window;
        window.resize(320, 240);
        window.show();
        int runs = 0;
        int paintedBeforeWork = -1;
        runAfterFirstFrame(
            &window,
            [&] {
                ++runs;
                paintedBeforeWork = window.painted;
            },
            60s);
        QCOMPARE(runs, 0); // never inside the call
        QTRY_COMPARE(runs, 1);
        QVERIFY(paintedBeforeWork >= 1);

        window.hide();
        window.show();
        window.resize(400, 300);
        QTRY_VERIFY(window.painted > paintedBeforeWork);
        QTest::qWait(20);
        QCOMPARE(runs, 1);
    }

    // A window that draws no frame (not shown) runs the work after the fallback, once,
    // even when it is shown afterwards.
    void aWindowWithoutAFrameRunsItAfterTheFallback()
    {
        CountingWindow window;
        window.resize(320, 240);
        window.winId(); // a native window that is never exposed
        int runs = 0;
        runAfterFirstFrame(&window, [&runs] { ++runs; }, 30ms);
        QCOMPARE(window.painted, 0);
        QTRY_COMPARE(runs, 1);
        QCOMPARE(window.painted, 0);
        window.show();
        QTRY_VERIFY(window.painted > 0);
        QTest::qWait(20);
        QCOMPARE(runs, 1);
    }

    // Work for a window that is gone never runs, from a frame or from the fallback.
    void nothingRunsForAWindowThatIsGone()
    {
        int runs = 0;
        {
            auto window = std::make_unique<CountingWindow>();
            window->show();
            runAfterFirstFrame(window.get(), [&runs] { ++runs; }, 30ms);
        }
        QTest::qWait(100);
        QCOMPARE(runs, 0);
    }
};

QTEST_MAIN(TestAfterFirstFrame)
#include "test_after_first_frame.moc"
