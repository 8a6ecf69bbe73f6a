// Replies shaped to amplify work (tables with a wide header and many short rows, in
// Markdown and HTML, nested in quotes, lists and details, up to 16 KB each) opened in
// the real chat page: the page builds bubbles only for what is in view and measures
// each message a bounded number of times, whatever the replies hold.

#include "chat_rig.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr int kMaxReplyBytes = 16 * 1024;

QString markdownTable(int columns, int rows)
{
    QString text = QStringLiteral("|");
    for (int c = 0; c < columns; ++c)
        text += QStringLiteral("列%1|").arg(c);
    text += QStringLiteral("\n|");
    for (int c = 0; c < columns; ++c)
        text += QStringLiteral("-|");
    for (int r = 0; r < rows; ++r)
        text += QStringLiteral("\n|") + QStringLiteral("x|").repeated(1 + r % 3);
    return text + u'\n';
}

QString htmlTable(int columns, int rows)
{
    QString text = QStringLiteral("<table><tr>");
    for (int c = 0; c < columns; ++c)
        text += QStringLiteral("<th>h%1</th>").arg(c);
    text += QStringLiteral("</tr>");
    for (int r = 0; r < rows; ++r)
        text += QStringLiteral("<tr><td>%1</td></tr>").arg(r % 10);
    return text + QStringLiteral("</table>");
}

// Wraps a block in `depth` layers of quotes, list items or details.
QString nested(const QString& block, int depth, int kind)
{
    QString text = block;
    for (int i = 0; i < depth; ++i) {
        switch (kind % 3) {
        case 0:
            text = QStringLiteral("> ") + QString(text).replace(u'\n', QStringLiteral("\n> "));
            break;
        case 1:
            text = QStringLiteral("- ") + QString(text).replace(u'\n', QStringLiteral("\n  "));
            break;
        default:
            text = QStringLiteral("<details open><summary>第%1层</summary><div>").arg(i) + text
                + QStringLiteral("</div></details>");
            break;
        }
    }
    return text;
}

// One reply of the corpus, at most kMaxReplyBytes of UTF-8.
QString hostileReply(QRandomGenerator& random)
{
    QString text;
    while (true) {
        const int columns = 8 + int(random.bounded(120));
        const int rows = 20 + int(random.bounded(600));
        const bool html = random.bounded(2) == 1;
        QString block = html ? htmlTable(columns, rows) : markdownTable(columns, rows);
        block = nested(block, int(random.bounded(5)), int(random.bounded(3)));
        if ((text + block).toUtf8().size() > kMaxReplyBytes)
            break;
        text += block + QStringLiteral("\n\n");
    }
    if (text.isEmpty())
        text = markdownTable(200, 2000).left(kMaxReplyBytes / 3);
    return text;
}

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
        QRandomGenerator random(seed);
        QList<ChatMessage> messages;
        qsizetype bytes = 0;
        for (int n = 1; n <= 12; ++n) {
            const bool user = n % 2 == 1;
            const QString text = user ? QStringLiteral("问题 %1").arg(n) : hostileReply(random);
            QVERIFY(text.toUtf8().size() <= kMaxReplyBytes);
            bytes += text.toUtf8().size();
            messages.append(seeded(QStringLiteral("m%1").arg(n), user ? QStringLiteral("user")
                                                                        : QStringLiteral("assistant"),
                                   text, n));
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
