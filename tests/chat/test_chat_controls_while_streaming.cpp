// The chat page's controls used as a user uses them while a reply streams in fast
// chunks: a press through the window, a hold, a release. Every publication of the
// stream rebinds the bubbles; a control that is rebuilt under the pointer loses the
// click, so these presses prove that the widgets stay.

#include "chat_rig.h"
#include "support/message_lists.h"

#include "app/navigator.h"

#include <QScrollBar>
#include <QWheelEvent>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

const QString kStreamPath = QStringLiteral("/chat/stream");

// A long reply: `count` chunks, one every 25 ms.
FakeResponse fastReply(int count = 240)
{
    QStringList chunks;
    for (int i = 0; i < count; ++i)
        chunks.append(i % 12 == 11 ? QStringLiteral("下一段。\n\n") : QStringLiteral("字字"));
    return replyStream(chunks, 25);
}

// Presses the middle of the widget through its window, holds, and releases at the
// same place of the window (the pointer does not move; the widget may).
void pressHoldRelease(QWidget* target, int holdMs, QPoint local = QPoint(-1, -1))
{
    QVERIFY(target);
    QWindow* window = target->window()->windowHandle();
    QVERIFY(window);
    const QPoint at = target->mapTo(target->window(), local.x() < 0 ? target->rect().center() : local);
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    QTest::qWait(holdMs);
    QTest::mouseRelease(window, Qt::LeftButton, {}, at);
}

// Sends a text and waits until the reply streams with some text in its bubble.
QString sendAndWaitForStream(ChatRig& rig, int before)
{
    // The state's clock moves with every reading, so the reply publishes its text every
    // two or three chunks (about every 80 ms of stream), as it does in the client.
    rig.h.fixture.clock().advancePerRead = std::chrono::milliseconds(40);
    rig.type(QStringLiteral("讲个故事"));
    rig.pressEnter();
    if (!QTest::qWaitFor([&] { return rig.state().messagesFor(kChatId).size() == before + 2; }, 20000))
        return {};
    const QString replyId = rig.state().messagesFor(kChatId).last().id;
    const bool streaming = QTest::qWaitFor(
        [&] {
            MessageBubble* bubble = rig.bubble(replyId);
            return bubble && bubble->data().isStreaming && bubble->data().text.size() > 20;
        },
        20000);
    return streaming ? replyId : QString();
}

// Opens the bubble's control bar by a press on its text, as a user taps the reply.
void openBarByText(ChatRig& rig, const QString& id)
{
    MessageBubble* bubble = rig.bubble(id);
    QVERIFY(bubble);
    QWidget* text = bubble->markdown();
    QVERIFY(text);
    pressHoldRelease(text, 40, QPoint(6, 6));
    QVERIFY(QTest::qWaitFor([&] { return rig.bubble(id) && rig.bubble(id)->controlsBar(); }, 20000));
}

// True when a history upload to the service carried the text.
bool uploaded(ChatRig& rig, const QString& text)
{
    for (const FakeRequest& request : rig.service().requestsTo(QStringLiteral("/chats/%1/messages").arg(kChatId))) {
        if (request.method == "POST" && QString::fromUtf8(request.body).contains(text))
            return true;
    }
    return false;
}

// True when the widget lies entirely inside the list's viewport.
bool inView(ChatRig& rig, QWidget* widget)
{
    QWidget* viewport = rig.list()->viewport();
    const QRect box(widget->mapTo(viewport, QPoint()), widget->size());
    return viewport->rect().contains(box);
}

} // namespace

class TestChatControlsWhileStreaming : public QObject {
    Q_OBJECT
private slots:
    void stopStopsTheReplyUnderARealPress_data()
    {
        QTest::addColumn<int>("holdMs");
        QTest::newRow("60 ms") << 60;
        QTest::newRow("100 ms") << 100;
        QTest::newRow("180 ms") << 180;
    }

    void stopStopsTheReplyUnderARealPress()
    {
        QFETCH(int, holdMs);
        ChatRig rig;
        rig.hold(mixedMessages(8));
        serveReplies(rig.service(), {fastReply()});
        rig.open();
        const QString replyId = sendAndWaitForStream(rig, 8);
        QVERIFY(!replyId.isEmpty());

        // A click on the text opens the bar, in view under the followed reply.
        openBarByText(rig, replyId);
        GlyphButton* stop = rig.bubble(replyId)->controlsBar()->button(QStringLiteral("中止生成"));
        QVERIFY(stop);
        QTest::qWait(120); // a few publications
        QVERIFY(inView(rig, stop));
        QPointer<GlyphButton> same(stop);

        pressHoldRelease(stop, holdMs);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.state().chatSendingFor(kChatId), 20000);
        QVERIFY(same); // not rebuilt under the pointer
        const ChatMessage reply = rig.state().messagesFor(kChatId).last();
        QVERIFY(!reply.isStreaming);
        QVERIFY2(reply.content().size() < 240 * 2, "the reply ran to its end: the press did not stop it");
        // The user's message stays, on the device and at the service.
        QTRY_VERIFY_WITH_TIMEOUT(
            contents(rig.h.fixture.store().readMessages(kChatId)).contains(QStringLiteral("讲个故事")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(uploaded(rig, QStringLiteral("讲个故事")), 20000);
    }

    void revokeRegenerateAndThePagerAnswerWhileAReplyStreams()
    {
        ChatRig rig;
        // Taller than the window: the view holds still while the reply grows below.
        QList<ChatMessage> messages = mixedMessages(3);
        ChatMessage paged = seeded(QStringLiteral("m4"), QStringLiteral("assistant"), QStringLiteral("乙"), 4);
        paged.alternatives = {QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")};
        paged.selectedAlternativeIndex = 1;
        messages.append(paged);
        messages.append(mixedMessages(8, 5));
        rig.hold(messages);
        serveReplies(rig.service(), {fastReply(), replyStream({QStringLiteral("重来的回答")}, 0)});
        rig.open();
        const QString replyId = sendAndWaitForStream(rig, 12);
        QVERIFY(!replyId.isEmpty());

        // Revoke on the streaming reply asks first.
        openBarByText(rig, replyId);
        GlyphButton* revoke = rig.bubble(replyId)->controlsBar()->button(QStringLiteral("撤回这一轮"));
        QVERIFY(revoke && inView(rig, revoke));
        pressHoldRelease(revoke, 100);
        QTRY_VERIFY(rig.h.navigator->topDialog());
        QCOMPARE(rig.dialogText(), QStringLiteral("将撤回这一轮中的你的消息和 AI 回复。"));
        QVERIFY(rig.answerDialog(QStringLiteral("confirm-no")));
        QVERIFY(rig.state().chatSendingFor(kChatId));

        // The pager of an older reply, while the stream goes on.
        rig.list()->scrollToMessage(QStringLiteral("m4"));
        QTRY_VERIFY(rig.bubble(QStringLiteral("m4")) && inView(rig, rig.bubble(QStringLiteral("m4"))->controlsBar()));
        pressHoldRelease(rig.bubble(QStringLiteral("m4"))->controlsBar()->button(QStringLiteral("下一页")), 100);
        QTRY_COMPARE(rig.state().messagesFor(kChatId).at(3).content(), QStringLiteral("丙"));
        QVERIFY(rig.state().chatSendingFor(kChatId));

        // Regenerate on the older reply replaces the running one with a new request.
        const qsizetype requests = rig.service().requestsTo(kStreamPath).size();
        openBarByText(rig, QStringLiteral("m4"));
        GlyphButton* regenerate = rig.bubble(QStringLiteral("m4"))->controlsBar()->button(QStringLiteral("重新生成"));
        QVERIFY(regenerate && inView(rig, regenerate));
        pressHoldRelease(regenerate, 100);
        QTRY_COMPARE(rig.service().requestsTo(kStreamPath).size(), requests + 1);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.state().chatSendingFor(kChatId), 20000);
    }

    void aSuggestionChipSendsWhileAReplyStreams()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        serveReplies(rig.service(), {fastReply(), replyStream({QStringLiteral("好")}, 0)});
        ChatScreen* page = rig.open();
        const QString replyId = sendAndWaitForStream(rig, 2);
        QVERIFY(!replyId.isEmpty());
        rig.state().mutableConversationChat(kChatId).suggestions = QStringList{"去森林", "回城里"};
        emit rig.state().conversationChanged(kChatId);
        emit rig.state().changed();
        QTRY_VERIFY(page->suggestionStrip()->isVisibleTo(page));
        auto* chip = page->suggestionStrip()->findChildren<DesktopSuggestionChip*>().value(1);
        QVERIFY(chip);
        QTest::qWait(200); // let the strip's reveal end and a few publications pass
        pressHoldRelease(chip, 100);
        QTRY_VERIFY_WITH_TIMEOUT(rig.ids().size() >= 5
                                     && rig.state().messagesFor(kChatId).at(rig.ids().size() - 2).content()
                                         == QStringLiteral("回城里"),
                                 20000);
    }

    // After the reply ends, the bar of a tapped bubble is never an empty pill.
    void theBarOfAFinishedReplyHoldsItsButtons()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        serveReplies(rig.service(), {fastReply(40)});
        rig.open();
        const QString replyId = sendAndWaitForStream(rig, 2);
        QVERIFY(!replyId.isEmpty());
        openBarByText(rig, replyId);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.state().chatSendingFor(kChatId), 20000);
        const QString finalId = rig.state().messagesFor(kChatId).last().id;
        QTRY_VERIFY(rig.bubble(finalId) && !rig.bubble(finalId)->data().isStreaming);
        rig.settle();
        for (MessageBubble* bubble : rig.list()->liveBubbles()) {
            MessageControlsBar* bar = bubble->controlsBar();
            if (!bar || !bar->isVisible())
                continue;
            const QList<GlyphButton*> buttons = bar->strip()->findChildren<GlyphButton*>();
            QVERIFY2(!buttons.isEmpty(), qPrintable(bubble->messageId()));
            for (GlyphButton* button : buttons) {
                const QRect box(button->mapTo(bar, QPoint()), button->size());
                QVERIFY(bar->rect().intersects(box));
            }
        }
        // A tap on the finished reply's text opens its full bar, in view.
        if (!rig.bubble(finalId)->controlsBar())
            openBarByText(rig, finalId);
        GlyphButton* copy = rig.bubble(finalId)->controlsBar()->button(QStringLiteral("复制"));
        QVERIFY(copy);
        QVERIFY(inView(rig, copy));
    }

    // A wheel turn at the newest end keeps following; leaving the end stops it, and coming
    // back within the near distance follows again.
    void aWheelTurnAtTheEndKeepsFollowing()
    {
        ChatRig rig;
        rig.hold(mixedMessages(20));
        serveReplies(rig.service(), {fastReply(160)});
        ChatScreen* page = rig.open();
        const QString replyId = sendAndWaitForStream(rig, 20);
        QVERIFY(!replyId.isEmpty());
        QWidget* viewport = rig.list()->viewport();
        const QPoint at = viewport->rect().center();
        const auto wheel = [&](int dy) {
            QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(viewport, &event);
        };
        wheel(-120); // towards the newest end, already there
        QVERIFY(page->autoScrollEnabled());
        QTest::qWait(300);
        QVERIFY(rig.list()->distanceFromBottom() <= 1);

        // Up and away: no longer followed.
        for (int i = 0; i < 8; ++i)
            wheel(120);
        const int away = rig.list()->scrollOffset();
        QTest::qWait(300);
        QCOMPARE(rig.list()->scrollOffset(), away);
        // Back down: followed to the end of the reply.
        for (int i = 0; i < 40 && rig.list()->distanceFromBottom() > ChatMessageList::followDistance; ++i)
            wheel(-120);
        QVERIFY(page->autoScrollEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.state().chatSendingFor(kChatId), 20000);
        rig.settle();
        QTRY_VERIFY(rig.list()->distanceFromBottom() <= 1);
    }
};

QTEST_MAIN(TestChatControlsWhileStreaming)
#include "test_chat_controls_while_streaming.moc"
