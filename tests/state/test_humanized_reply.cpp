/*
 * Pins down how a reply is cut into segments and how long the pause for a segment lasts. Both
 * tests are table driven: the data functions hold inputs with exact expected results, and the test
 * bodies make one call and compare. Lengths in the tables sit close to the limits, so small
 * changes to the thresholds show up here.
 */
#include "state/humanized_reply.h"

#include <QtTest>

using namespace std::chrono_literals;
using namespace korvel;

namespace {

// A QChar is one UTF-16 unit, so this suits only characters outside the surrogate range; emoji
// rows build their text with fromUcs4.
QString runes(int count, QChar fill = QChar(u'字'))
{
    return QString(count, fill);
}

} // namespace

class TestHumanizedReply : public QObject {
    Q_OBJECT
private slots:
    void splitsIntoSegments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("segments");

        QTest::newRow("blank") << QStringLiteral("  \n ") << QStringList{};
        QTest::newRow("short sentences merge") << QStringLiteral("你好呀。今天天气真好！")
                                               << QStringList{QStringLiteral("你好呀。今天天气真好！")};
        // The end mark counts towards the length: 19 + 1 makes 20 runes.
        const QString twenty = runes(19) + QStringLiteral("。");
        const QString forty = runes(39) + QStringLiteral("！");
        const QString thirtyEight = runes(37) + QStringLiteral("！");
        QTest::newRow("20 and 40 runes split") << twenty + forty << QStringList{twenty, forty};
        QTest::newRow("20 and 38 runes stay one") << twenty + thirtyEight << QStringList{twenty + thirtyEight};
        QTest::newRow("no terminator") << QStringLiteral("  就这样吧  ") << QStringList{QStringLiteral("就这样吧")};
        QTest::newRow("ends in terminator, no empty tail") << QStringLiteral("好的。") << QStringList{QStringLiteral("好的。")};
        // Line breaks between merged pieces vanish.
        QTest::newRow("short lines join") << QStringLiteral("第一行\r\n\n第二行") << QStringList{QStringLiteral("第一行第二行")};
        // Ellipses and three or more dots end a piece; two dots do not.
        const QString longA = runes(20);
        const QString longB = runes(40);
        // The second piece has no end mark, yet it still becomes a segment of its own.
        QTest::newRow("ellipsis ends a piece") << longA + QStringLiteral("……") + longB
                                               << QStringList{longA + QStringLiteral("……"), longB};
        QTest::newRow("three dots end a piece") << longA + QStringLiteral("...") + longB
                                                << QStringList{longA + QStringLiteral("..."), longB};
        QTest::newRow("two dots do not") << longA + QStringLiteral("..") + longB << QStringList{longA + QStringLiteral("..") + longB};
        // A surrogate pair counts as one rune: 18 emoji are 18 runes (36 UTF-16 units).
        const QString emoji = QString::fromUcs4(U"\U0001F600").repeated(17) + QStringLiteral("。");
        QTest::newRow("emoji count as one rune")
            << emoji + runes(40) + QStringLiteral("！") << QStringList{emoji, runes(40) + QStringLiteral("！")};
        // 16 emoji and the full stop are 17 runes but 33 UTF-16 units. Counting units would make
        // this piece longer than the 20 runes that split above, so the row fails if runes are not
        // what is counted.
        const QString shortEmoji = QString::fromUcs4(U"\U0001F600").repeated(16) + QStringLiteral("。");
        QTest::newRow("17 emoji runes are too short")
            << shortEmoji + runes(50) + QStringLiteral("！") << QStringList{shortEmoji + runes(50) + QStringLiteral("！")};
    }

    void splitsIntoSegments()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, segments);
        QCOMPARE(humanized::splitReplySegments(text), segments);
    }

    void pausesFollowLengthAndEnding_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<bool>("later");
        QTest::addColumn<int>("ms");

        // The rows fit 24 ms a rune on a base of 540 ms for the first segment and 360 ms for later
        // ones, with 260 ms for a sentence end: 540 + 240 + 260 = 1040.
        QTest::newRow("first, sentence end") << runes(9) + QStringLiteral("。") << false << 1040;
        QTest::newRow("later, no mark") << runes(2) << true << 408;
        // Unclamped, 100 runes would give 360 + 2400 + 260 = 3020.
        QTest::newRow("later, clamped high") << runes(99) + QStringLiteral("！") << true << 2200;
        // A clause end adds less: 360 + 120 for five runes, then 120.
        QTest::newRow("later, clause end") << runes(4) + QStringLiteral("，") << true << 600;
        // The tilde weighs as much as a sentence end: 360 + 96 + 260.
        QTest::newRow("full-width tilde") << runes(3) + QStringLiteral("～") << true << 716;
        QTest::newRow("one rune") << QStringLiteral("a") << true << 384;
        // Blank text gets no pause at all, not even the base.
        QTest::newRow("blank") << QStringLiteral("   ") << false << 0;
    }

    void pausesFollowLengthAndEnding()
    {
        QFETCH(QString, segment);
        QFETCH(bool, later);
        QFETCH(int, ms);
        QCOMPARE(humanized::segmentDelay(segment, later), std::chrono::milliseconds(ms));
    }
};

QTEST_GUILESS_MAIN(TestHumanizedReply)
#include "test_humanized_reply.moc"
