// A long reply opened in the real chat page is laid out once, at the width it is painted
// at: whether it was on the device or arrives from the service after the page opened, and
// when the scroll bar shows because of that reply.

#include "chat_rig.h"
#include "message_views/message_view_nodes.h"
#include "message_views/streaming_text_reveal.h"
#include "support/amplifying_replies.h"

#include <QScrollBar>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// A table of short rows: its text estimates at a line per row, its rows stand taller, so
// the reply overflows the page only once it is measured.
QString tallTable(int rows)
{
    QString text = u"| 名称 | 数值 |\n|---|---|\n"_s;
    for (int i = 0; i < rows; ++i)
        text += u"| 第%1行 | %2 |\n"_s.arg(i).arg(i * 7);
    return text;
}

// A reveal timer that never fires: a streaming reply shows what it first shows.
class StillTimer final : public RevealTimer {
public:
    void start(int, std::function<void()>) override { active_ = true; }
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }

private:
    bool active_ = false;
};

} // namespace

class TestChatReplyLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A first page registers the fonts it draws with (which lets measured trees go).
        ChatRig rig;
        rig.hold(mixedMessages(4));
        rig.open();
    }

    void aReplyIsLaidOutOnceAtItsPaintedWidth_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<bool>("fromService");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("barBecauseOfReply");
        // Unique texts per row, so no height or tree of an earlier row answers.
        const auto longLine = [](int shape) { return longLineReplies(32 * 1024, 7)[size_t(shape)].text; };
        const auto blocks = [](int shape) { return blockReplies(32 * 1024, 7)[size_t(shape)].text; };
        QTest::newRow("dense html spans on the device") << longLine(1) + u" a"_s << 1000 << false << false << false;
        QTest::newRow("dense html spans from the service") << longLine(1) + u" b"_s << 1000 << true << false << false;
        QTest::newRow("unbreakable address, narrow, from the service")
            << longLine(2) + u" c"_s << 640 << true << false << false;
        QTest::newRow("one-word paragraphs from the service") << blocks(0) + u"\n\nd"_s << 1000 << true << false << false;
        QTest::newRow("headings, narrow window") << blocks(1) + u"\n\ne"_s << 760 << false << false << false;
        QTest::newRow("streaming reply") << blocks(4) + u"\n\nf"_s << 1000 << false << true << false;
        QTest::newRow("streaming reply, narrow window") << blocks(4) + u"\n\ng"_s << 760 << false << true << false;
        QTest::newRow("table that brings the scroll bar") << tallTable(20) << 760 << false << false << true;
        QTest::newRow("table from the service that brings the scroll bar") << tallTable(21) << 760 << true << false << true;
    }

    void aReplyIsLaidOutOnceAtItsPaintedWidth()
    {
        QFETCH(QString, reply);
        QFETCH(int, windowWidth);
        QFETCH(bool, fromService);
        QFETCH(bool, streaming);
        QFETCH(bool, barBecauseOfReply);

        StreamingTextReveal::setDefaultTimerFactory([] { return std::make_unique<StillTimer>(); });
        const auto restore = qScopeGuard([] { StreamingTextReveal::setDefaultTimerFactory({}); });
        ChatRig rig(windowWidth, 900);
        ChatMessage answer = seeded(u"r1"_s, u"assistant"_s, reply, 2);
        answer.isStreaming = streaming;
        auto gate = std::make_shared<FakeGate>();
        if (fromService) {
            // The device holds nothing; the service's page with the reply is held back until
            // the page shows its empty state.
            runTask(rig.h.fixture.store().setAuthToken(u"tok"_s));
            rig.service().on("GET", u"/chats/5/messages"_s, FakeResponse::json(messagePage({answer})).heldBy(gate));
        } else {
            rig.hold({answer});
        }

        rig.page = new ChatScreen(*rig.h.context, rig.character, std::nullopt, {});
        QSignalSpy opened(rig.page, &ChatScreen::opened);
        int before = msgview::NodeTree::layoutsEverywhere();
        rig.h.show(rig.page);
        if (fromService) {
            QTRY_VERIFY(!rig.service().requestsTo(u"/chats/5/messages"_s).isEmpty());
            rig.settle();
            before = msgview::NodeTree::layoutsEverywhere();
            gate->open();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty(), 20000);
        rig.list()->setAnimated(false);
        rig.settle();
        QTest::qWait(20);
        rig.settle();

        MessageBubble* bubble = rig.bubble(u"r1"_s);
        QVERIFY(bubble);
        MarkdownMessage* view = bubble->markdown();
        QVERIFY(view);
        QVERIFY(view->isVisible());
        QCOMPARE(bool(bubble->reveal()), streaming);
        rig.list()->viewport()->repaint();
        QVERIFY(view->width() > 0);

        if (barBecauseOfReply) {
            // The reply's estimate fits the page; its measured height does not.
            const DisplayedChatEntry& entry = rig.list()->entries()[size_t(rig.list()->indexOf(u"r1"_s))];
            QVERIFY2(entry.estimate > 0 && entry.estimate < rig.list()->viewport()->height(),
                     qPrintable(u"estimate %1 in %2"_s.arg(entry.estimate).arg(rig.list()->viewport()->height())));
            QVERIFY(entry.height > rig.list()->viewport()->height());
            QVERIFY(rig.list()->verticalScrollBar()->isVisible());
        }

        // The reply's tree, the only one of the page, was laid out once.
        QCOMPARE(msgview::NodeTree::layoutsEverywhere() - before, 1);
    }
};

QTEST_MAIN(TestChatReplyLayout)
#include "test_chat_reply_layout.moc"
