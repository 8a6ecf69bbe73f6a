// Replies shaped to amplify work (the generated corpus of tests/support: wide headers
// over short rows, in Markdown and HTML, nested; up to 32 KB each) opened in
// the real chat page: the page builds bubbles only for what is in view and measures
// each message a bounded number of times, whatever the replies hold.

#include "chat_rig.h"
#include "message_views/message_view_nodes.h"
#include "support/allocated_bytes.h"
#include "support/amplifying_replies.h"
#include "support/work_meter.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

constexpr int kMaxReplyBytes = 32 * 1024;

// The shapes of many pictures, many details, empty rows and deep quotes: proven in the
// page by a test of their own, in linear time and bounded memory.
const QStringList kDenseShapes{QStringLiteral("many pictures"), QStringLiteral("many details"),
                               QStringLiteral("markdown empty rows"), QStringLiteral("html empty rows"),
                               QStringLiteral("deep quotes")};

bool isDenseShape(const AmplifyingReply& reply)
{
    return std::any_of(kDenseShapes.begin(), kDenseShapes.end(),
                       [&](const QString& s) { return reply.shape.startsWith(s + QStringLiteral(" (")); });
}
// The memory a message may hold (its parse result and its views) per byte of its text.
constexpr qint64 viewBytesPerTextByte = 192;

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
            if (isDenseShape(reply))
                continue;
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

    // Replies that put everything on one line (dense spans, unbreakable runs, unclosed
    // inline tags) open in the chat page in time that grows in proportion to their length
    // (twice the text at most 2.5 times the time, best of three openings, on the thread's
    // processor time), and the reply is laid out once, at the width it is shown at: a reply
    // that overflows the page is measured with the scroll bar's width taken off already.
    void longLinesOpenInProportionToTheirLength()
    {
        constexpr qsizetype smallest = 4096;
        const size_t shapes = longLineReplies(smallest, 1).size();
        // One opening: its time; the layouts of message views (any width, measured or shown:
        // one for each of the two messages) and the geometries the reply's bubble computed.
        int openings = 0;
        const auto openIn = [&openings](int width, const QString& text, int* layouts, int* geometries) {
            ChatRig rig(width, 900);
            // The reply and, after it, a question of its own each time: both in view at the
            // newest end, and no height of an earlier opening answers for the question.
            const QString question = QStringLiteral("问题 %1").arg(++openings);
            rig.hold({seeded(QStringLiteral("r1"), QStringLiteral("assistant"), text, 1),
                      seeded(QStringLiteral("m2"), QStringLiteral("user"), question, 2)});
            const int before = msgview::NodeTree::layoutsEverywhere();
            const double start = threadCpuMs();
            rig.open();
            const double ms = threadCpuMs() - start;
            *layouts = msgview::NodeTree::layoutsEverywhere() - before;
            MessageBubble* bubble = rig.bubble(QStringLiteral("r1"));
            *geometries = bubble ? bubble->layoutCount() : -1;
            return ms;
        };
        int layouts = 0;
        int geometries = 0;
        openIn(1000, longLineReplies(smallest, 2).front().text, &layouts, &geometries); // fonts and caches warm

        // In a window narrow enough that the scroll bar narrows the text, a reply that
        // overflows the page is laid out once, at the width left beside the bar.
        for (const AmplifyingReply& reply : longLineReplies(4 * smallest, 4)) {
            openIn(640, reply.text, &layouts, &geometries);
            QVERIFY2(layouts == 2 && geometries == 1,
                     qPrintable(reply.shape + QStringLiteral(": laid out %1 times, %2 geometries").arg(layouts).arg(geometries)));
        }

        // A bubble given its message before the list places it lays nothing out.
        {
            ChatRig rig(1000, 900);
            rig.open();
            auto* bubble = new MessageBubble(rig.list()->viewport());
            BubbleData data;
            data.message = seeded(QStringLiteral("x1"), QStringLiteral("assistant"), QStringLiteral("x"), 1);
            data.text = longLineReplies(smallest, 1)[2].text;
            bubble->setData(data);
            QCOMPARE(bubble->layoutCount(), 0);
            bubble->setGeometry(0, 0, 800, bubble->heightForWidth(800));
            QCOMPARE(bubble->layoutCount(), 1);
            delete bubble;
        }
        for (size_t shape = 0; shape < shapes; ++shape) {
            double previous = 0;
            for (qsizetype bytes : {smallest, 2 * smallest, 4 * smallest}) {
                const AmplifyingReply reply = longLineReplies(bytes, 1)[shape];
                double best = 1e18;
                for (int run = 0; run < 3; ++run) {
                    best = std::min(best, openIn(1000, reply.text + QStringLiteral(" %1").arg(run), &layouts, &geometries));
                    // The text's width is capped below the list's width with and without
                    // the scroll bar: the bubble may place it twice, its text is laid out once.
                    QVERIFY2(layouts == 2 && geometries >= 1 && geometries <= 2,
                             qPrintable(reply.shape + QStringLiteral(": laid out %1 times, %2 geometries").arg(layouts).arg(geometries)));
                }
                const QString what = reply.shape + QStringLiteral(": %1 ms after %2 ms").arg(best).arg(previous);
                if (previous > 0)
                    QVERIFY2(best <= 2.5 * std::max(previous, 20.0), qPrintable(what));
                previous = best;
            }
        }
    }

    // Many pictures, many details, tables of empty rows and quotes nested deep, one reply
    // each in the chat page: opening the page and walking to the oldest message takes time
    // in proportion to the replies' size (twice the text at most 2.5 times the time, best
    // of a few openings), and the page holds at most viewBytesPerTextByte bytes of memory per
    // byte of text beyond what an empty page holds.
    void denseShapesOpenInLinearTimeAndBoundedMemory()
    {
        // One opening with its walk: the time, and the memory the open page holds.
        const auto openWith = [&](qsizetype bytes, int round, qint64* held) {
            QList<ChatMessage> messages;
            qsizetype total = 0;
            int n = 0;
            for (const AmplifyingReply& reply : amplifyingReplies(bytes, 11)) {
                if (!isDenseShape(reply))
                    continue;
                ++n;
                // Unique per opening, so no parse or height of an earlier one answers.
                const QString text = reply.text + u"\n\n（%1 · %2）"_s.arg(round).arg(n);
                total += text.toUtf8().size();
                messages.append(seeded(u"m%1"_s.arg(n), u"user"_s, u"问题 %1"_s.arg(n), 2 * n - 1));
                messages.append(seeded(u"r%1"_s.arg(n), u"assistant"_s, text, 2 * n));
            }
            if (n != kDenseShapes.size())
                qFatal("missing shapes");
            const qint64 before = exactAllocatedBytes();
            ChatRig rig(1000, 900);
            rig.hold(messages);
            QElapsedTimer clock;
            clock.start();
            rig.open();
            for (int steps = 0; rig.list()->scrollOffset() > 0 && steps < 4000; ++steps) {
                rig.list()->scrollBy(-800);
                rig.settle();
            }
            const qint64 ms = clock.elapsed();
            if (held)
                *held = before < 0 ? -1 : exactAllocatedBytes() - before - viewBytesPerTextByte * total;
            return ms;
        };
        int round = 0;
        const auto best = [&](qsizetype bytes) {
            qint64 fastest = std::numeric_limits<qint64>::max();
            for (int run = 0; run < 2; ++run)
                fastest = std::min(fastest, openWith(bytes, ++round, nullptr));
            return fastest;
        };
        qint64 small = best(8 * 1024);
        qint64 large = best(16 * 1024);
        if (large > 2.5 * small + 150) { // a shared machine's load: once more
            small = std::min(small, best(8 * 1024));
            large = std::min(large, best(16 * 1024));
        }
        // Generous for a loaded machine: 2.5 times, plus a little for timer noise.
        QVERIFY2(large <= 2.5 * small + 150, qPrintable(u"%1 ms then %2 ms"_s.arg(small).arg(large)));
        qint64 over = 0;
        openWith(32 * 1024, ++round, &over);
        // An empty chat page, its fonts and caches are not the replies' (16 MB).
        QVERIFY2(over < 16 * 1024 * 1024, qPrintable(u"%1 bytes over the bound"_s.arg(over)));
    }
};

QTEST_MAIN(TestChatHostileReplies)
#include "test_chat_hostile_replies.moc"
