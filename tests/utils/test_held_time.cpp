// The time a page is held to account for: the part of a span outside the spans during
// which others held it up, as the card's health check counts it.

#include "utils/held_time.h"
#include "support/test_seed.h"

#include <QRandomGenerator>
#include <QTest>

#include <vector>

using namespace korvel;

class TestHeldTime : public QObject {
    Q_OBJECT

private slots:
    void freeTimeMatchesAMillisecondByMillisecondCount();
    void theOldestSpansGoFirstAndSpansNeverGrowWithoutBound();
};

// Spans added in any order, overlapping, touching, empty or inside one another, and
// spans forgotten: every question is answered as counting each millisecond would.
void TestHeldTime::freeTimeMatchesAMillisecondByMillisecondCount()
{
    const quint32 seed = korvel::testing::comparisonSeed();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    constexpr int length = 3000;
    for (int round = 0; round < 200; ++round) {
        HeldTime held;
        std::vector<bool> isHeld(length, false);
        qint64 forgotten = 0; // nothing before it is asked about
        for (int step = 0; step < 60; ++step) {
            const int action = random.bounded(10);
            if (action < 5) {
                const qint64 from = random.bounded(length);
                const qint64 to = qMin<qint64>(length, from + random.bounded(0, 400) - 20);
                held.add(from, to);
                for (qint64 at = from; at < to; ++at)
                    isHeld[size_t(at)] = true;
            } else if (action == 5) {
                forgotten = qMax<qint64>(forgotten, random.bounded(length / 2));
                held.forgetBefore(forgotten);
            } else {
                const qint64 from = forgotten + random.bounded(length - int(forgotten));
                const qint64 to = qMin<qint64>(length, from + random.bounded(0, 1200) - 50);
                qint64 expected = 0;
                for (qint64 at = from; at < to; ++at)
                    expected += isHeld[size_t(at)] ? 0 : 1;
                QVERIFY2(held.freeMs(from, to) == expected,
                         qPrintable(QStringLiteral("seed %1, round %2: [%3, %4) free %5, counted %6")
                                        .arg(seed)
                                        .arg(round)
                                        .arg(from)
                                        .arg(to)
                                        .arg(held.freeMs(from, to))
                                        .arg(expected)));
            }
        }
    }
}

// Over its bound the oldest spans are forgotten: the newest still count.
void TestHeldTime::theOldestSpansGoFirstAndSpansNeverGrowWithoutBound()
{
    HeldTime held;
    for (int i = 0; i < 10 * HeldTime::maxSpans; ++i)
        held.add(qint64(i) * 10, qint64(i) * 10 + 5);
    QCOMPARE(held.size(), HeldTime::maxSpans);
    const qint64 end = qint64(10 * HeldTime::maxSpans) * 10;
    QCOMPARE(held.freeMs(end - 100, end), qint64(50));
    QCOMPARE(held.freeMs(0, 100), qint64(100));
    // One span over all of them leaves one.
    held.add(-1, end + 1);
    QCOMPARE(held.size(), 1);
    QCOMPARE(held.freeMs(-10, end + 10), qint64(18));
}

QTEST_MAIN(TestHeldTime)

#include "test_held_time.moc"
