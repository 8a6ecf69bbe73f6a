// Replies shaped to amplify work (the generated corpus of tests/support: wide headers
// over short rows, in Markdown and HTML, nested; up to 32 KB each) opened in
// the real chat page: the page builds bubbles only for what is in view and measures
// each message a bounded number of times, whatever the replies hold.

#include "chat_rig.h"
#include "message_views/message_view_nodes.h"
#include "support/allocated_bytes.h"
#include "support/amplifying_replies.h"
#include "support/work_meter.h"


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
        const double start = threadCpuMs();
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
        const double ms = threadCpuMs() - start;
        QVERIFY2(ms < 120000, qPrintable(QString::number(ms)));
    }

    // Replies that put everything on one line (dense spans, unbreakable runs, unclosed
    // inline tags) open in the chat page in time that grows in proportion to their length
    // (twice the text at most 2.5 times the time, best of three openings, on the thread's
    // processor time), and the reply is laid out once, at the width it is shown at: a reply
    // that overflows the page is measured at the column's width, which the scroll bar
    // leaves as it is.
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

        // In a window narrow enough that the text takes the list's whole width, a reply that
        // overflows the page (and brings the scroll bar) is laid out once.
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
        // One opening of a text made unique per run, so no parse or height of an earlier one
        // answers; the fewest and most layouts and geometries are kept for the check.
        int run = 0;
        int fewestLayouts = 0, mostLayouts = 0, fewestGeometries = 0, mostGeometries = 0;
        const auto opener = [&](const QString& text) {
            return std::function<double()>([&, text] {
                const double ms = openIn(1000, text + u" %1"_s.arg(++run), &layouts, &geometries);
                fewestLayouts = std::min(fewestLayouts, layouts);
                mostLayouts = std::max(mostLayouts, layouts);
                fewestGeometries = std::min(fewestGeometries, geometries);
                mostGeometries = std::max(mostGeometries, geometries);
                return ms;
            });
        };
        for (size_t shape = 0; shape < shapes; ++shape) {
            double previous = 0;
            QString previousText;
            for (qsizetype bytes : {smallest, 2 * smallest, 4 * smallest}) {
                const AmplifyingReply reply = longLineReplies(bytes, 1)[shape];
                fewestLayouts = fewestGeometries = std::numeric_limits<int>::max();
                mostLayouts = mostGeometries = 0;
                double best = 1e18;
                for (int r = 0; r < 3; ++r)
                    best = std::min(best, opener(reply.text)());
                if (previous > 0 && best > 2.5 * previous + 50) {
                    // Measured again alternating with the smaller text: a loaded machine
                    // slows some runs, a superlinear cost every one.
                    const CostPair again = bestCosts(opener(previousText), opener(reply.text), 2.5, 50, 3, 3, {previous, best});
                    previous = again.smaller;
                    best = again.larger;
                }
                // The text's width is capped below the list's width with and without the
                // scroll bar: the bubble may place it twice, its text is laid out once.
                QVERIFY2(fewestLayouts == 2 && mostLayouts == 2 && fewestGeometries >= 1 && mostGeometries <= 2,
                         qPrintable(reply.shape + u": laid out %1 to %2 times, %3 to %4 geometries"_s.arg(fewestLayouts)
                                                      .arg(mostLayouts).arg(fewestGeometries).arg(mostGeometries)));
                const QString what = reply.shape + u": %1 ms after %2 ms"_s.arg(best).arg(previous);
                if (previous > 0)
                    QVERIFY2(best <= 2.5 * previous + 50, qPrintable(what));
                previous = best;
                previousText = reply.text;
            }
        }
    }

    // Many pictures, many details, tables of empty rows and quotes nested deep, each shape
    // as a reply in a chat page of its own: opening the page and walking to the oldest
    // message takes time in proportion to the reply's size (twice the text at most 2.5
    // times the time, best of a few openings, on the thread's processor time), and the page
    // holds at most viewBytesPerTextByte bytes of memory per byte of text beyond what an
    // empty page holds.
    void denseShapesOpenInLinearTimeAndBoundedMemory_data()
    {
        QTest::addColumn<QString>("shape");
        for (const QString& shape : kDenseShapes)
            QTest::newRow(qPrintable(shape)) << shape;
    }

    void denseShapesOpenInLinearTimeAndBoundedMemory()
    {
        QFETCH(QString, shape);
        int round = 0;
        // One opening with its walk: the time, and the memory the open page holds.
        const auto openWith = [&](qsizetype bytes, qint64* held) {
            QString text;
            for (const AmplifyingReply& reply : amplifyingReplies(bytes, 11))
                if (reply.shape.startsWith(shape + u" ("_s))
                    text = reply.text;
            if (text.isEmpty())
                qFatal("missing shape");
            // Unique per opening, so no parse or height of an earlier one answers.
            text += u"\n\n（%1）"_s.arg(++round);
            const qint64 before = exactAllocatedBytes();
            ChatRig rig(1000, 900);
            rig.hold({seeded(u"m1"_s, u"user"_s, u"问题"_s, 1), seeded(u"r1"_s, u"assistant"_s, text, 2)});
            const double start = threadCpuMs();
            rig.open();
            for (int steps = 0; rig.list()->scrollOffset() > 0 && steps < 4000; ++steps) {
                rig.list()->scrollBy(-800);
                rig.settle();
            }
            const double ms = threadCpuMs() - start;
            if (held)
                *held = before < 0 ? -1 : exactAllocatedBytes() - before - viewBytesPerTextByte * text.toUtf8().size();
            return ms;
        };
        openWith(4 * 1024, nullptr); // fonts and caches warm
        qint64 over = 0; // memory held beyond the bound by the larger page, as last opened
        // Small and large alternate, best of two each, measured again while a shared
        // machine's load makes the ratio look worse.
        const CostPair cost = bestCosts([&] { return openWith(8 * 1024, nullptr); },
                                        [&] { return openWith(16 * 1024, &over); }, 2.5, 150, 2);
        qInfo("8 KB: %.0f ms, 16 KB: %.0f ms", cost.smaller, cost.larger);
        // Generous for a loaded machine: 2.5 times, plus a little for timer noise.
        QVERIFY2(cost.larger <= 2.5 * cost.smaller + 150,
                 qPrintable(u"%1 ms then %2 ms"_s.arg(cost.smaller).arg(cost.larger)));
        // An empty chat page, its fonts and caches are not the reply's (16 MB).
        QVERIFY2(over < 16 * 1024 * 1024, qPrintable(u"%1 bytes over the bound"_s.arg(over)));
    }
};

QTEST_MAIN(TestChatHostileReplies)
#include "test_chat_hostile_replies.moc"
