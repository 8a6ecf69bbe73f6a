// Replies shaped to amplify work (the generated corpus of tests/support: wide headers
// over short rows, in Markdown and HTML, nested; up to 32 KB each) opened in
// the real chat page: the page builds bubbles only for what is in view and measures
// each message a bounded number of times, whatever the replies hold.

#include "chat_rig.h"
#include "support/amplifying_replies.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr int kMaxReplyBytes = 32 * 1024;

} // namespace

class TestChatHostileReplies : public QObject {
    Q_OBJECT
private slots:
    void amplifyingRepliesStayWithinTheListsBudget_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::newRow("seed 1") << 1u;
        QTest::newRow("seed 2") << 2u;
    }

    void amplifyingRepliesStayWithinTheListsBudget()
    {
        QFETCH(quint32, seed);
        // The shapes the message views are proven against, one reply each.
        const std::vector<AmplifyingReply> replies = amplifyingReplies(kMaxReplyBytes, seed);
        QList<ChatMessage> messages;
        qsizetype bytes = 0;
        int n = 0;
        for (const AmplifyingReply& reply : replies) {
            // Each shape is about the size asked for (a table ends with its row).
            QVERIFY2(reply.text.toUtf8().size() <= 2 * kMaxReplyBytes, qPrintable(reply.shape));
            bytes += reply.text.toUtf8().size();
            ++n;
            messages.append(seeded(QStringLiteral("m%1").arg(n), QStringLiteral("user"), QStringLiteral("问题 %1").arg(n), 2 * n - 1));
            messages.append(seeded(QStringLiteral("r%1").arg(n), QStringLiteral("assistant"), reply.text, 2 * n));
        }
        QVERIFY(bytes > 40 * 1024);

        ChatRig rig(1000, 900);
        rig.hold(messages);
        QElapsedTimer clock;
        clock.start();
        rig.open();
        // Only the newest end is built: a few bubbles, each measured a few times.
        QVERIFY2(rig.list()->bubblesCreated() <= 8, qPrintable(QString::number(rig.list()->bubblesCreated())));
        QVERIFY2(rig.list()->measureCount() <= 24, qPrintable(QString::number(rig.list()->measureCount())));

        // A walk to the oldest message, a screen at a time, builds what it passes and no
        // more than a screen's worth at once.
        int steps = 0;
        while (rig.list()->scrollOffset() > 0 && steps < 2000) {
            rig.list()->scrollBy(-800);
            rig.settle();
            ++steps;
        }
        QCOMPARE(rig.list()->scrollOffset(), 0);
        QVERIFY2(rig.list()->peakLiveBubbleCount() <= 10,
                 qPrintable(QString::number(rig.list()->peakLiveBubbleCount())));
        QVERIFY2(rig.list()->bubblesCreated() <= 24, qPrintable(QString::number(rig.list()->bubblesCreated())));
        // Each message is measured a bounded number of times on the way.
        QVERIFY2(rig.list()->measureCount() <= 4 * messages.size(),
                 qPrintable(QString::number(rig.list()->measureCount())));
        // Hostile input must not take minutes (generous: a sanitizer build is slow).
        QVERIFY2(clock.elapsed() < 120000, qPrintable(QString::number(clock.elapsed())));
    }
};

QTEST_MAIN(TestChatHostileReplies)
#include "test_chat_hostile_replies.moc"
