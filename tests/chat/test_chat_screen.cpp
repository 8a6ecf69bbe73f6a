// The chat page on a real AppState against the fake service: opening and loading,
// older pages with the anchor held, sending and streaming, turn actions, quoting,
// copying, selection, quick input, suggestions, the keyboard and the layouts.

#include "chat_rig.h"

#include "support/cloud_history.h"
#include "support/picture_bytes.h"
#include "support/store_faults.h"

#include "app/app_pages.h"
#include "app/korvel_app.h"
#include "app/navigator.h"
#include "screens/chat/chat_background.h"
#include "widgets/progress_ring.h"

#include "message_views/markdown_blocks.h"
#include "services/image_loader.h"

#include <QInputMethodEvent>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QWheelEvent>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// The tests count requests to this path to tell how many generations really went out, which the
// messages on the page alone would not show.
const QString kStreamPath = QStringLiteral("/chat/stream");

// A press, a short hold and a release through the window, at the widget's middle.
void pressAndRelease(QWidget* target)
{
    // A failed QVERIFY here marks the test as failed but returns from this helper alone; the
    // calling test goes on to its next line. Checks after a call to it may therefore fail as a
    // consequence of the first one.
    QVERIFY(target);
    // The events go to the native window and not straight to the widget, so Qt picks the receiver
    // by position. A widget lying over the target would get the press instead, and focus changes
    // and event filters run as they do for a user.
    QWindow* window = target->window()->windowHandle();
    QVERIFY(window);
    const QPoint at = target->mapTo(target->window(), target->rect().center());
    // The wait spins the event loop while the button is down, so whatever the press alone sets off
    // has run before the release arrives. The final processEvents does the same for the release.
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    QTest::qWait(30);
    QTest::mouseRelease(window, Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
}

// True when the composer's field is its window's focus widget.
bool focused(ChatRig& rig)
{
    QPlainTextEdit* field = rig.composer()->editor();
    // The window's focusWidget() names the field that holds focus within the window even while the
    // window itself is not active. hasFocus() would be false then, so this check does not depend
    // on the desktop activating the test window.
    return field->window()->focusWidget() == field;
}

// The on-screen top of a bubble inside the list's viewport.
int screenTop(ChatRig& rig, const QString& id)
{
    MessageBubble* bubble = rig.bubble(id);
    // A message whose bubble is not built gives INT_MIN. Zero or -1 would not do as the mark,
    // because a bubble scrolled partly over the upper edge has a negative top.
    return bubble ? bubble->geometry().top() : INT_MIN;
}

} // namespace

// Each slot builds its own ChatRig, so no conversation passes from one test to the next. A slot
// ending in _data fills the rows with which the slot of the same base name is run, once per row.
// Seeded messages have the ids m1, m2 and so on, the odd ones from the user and the even ones
// replies; a second argument to mixedMessages is the first number, so mixedMessages(4, 3) gives m3
// to m6. Answers arrive through the event loop, hence the many QTRY_ macros.
class TestChatScreen : public QObject {
    Q_OBJECT
private slots:
    // Signed in from the store with the service down, the stored messages arrive after
    // the page is up, its list hidden meanwhile (nothing loaded yet). A picture of the
    // pages taken in that time (the blurred backdrop of a dialog or sheet) hands the
    // hidden list its size, so showing it brings no resize: the list still shows them.
    void storedMessagesShowOnTheFirstOpeningWithTheServiceDown()
    {
        ChatRig rig;
        const QList<ChatMessage> stored = mixedMessages(6);
        // Messages and token must be on the disk before the restart below, since the restarted
        // state has nothing else to read them from. With the service closed too, the messages
        // found at the end can have come from the store alone.
        runTask(rig.h.fixture.store().saveMessages(kChatId, stored));
        runTask(rig.h.fixture.store().setAuthToken(QStringLiteral("tok")));
        rig.service().close();
        // A new start: the history waits on the disk until the conversation opens.
        StateFixture& f = rig.h.fixture;
        f.restartProcess();
        // The context keeps pointers to the fixture's objects, so all four are taken again after
        // the restart. A page built on the earlier ones would not be looking at the restarted
        // state.
        rig.h.context->appState = &f.state();
        rig.h.context->repository = &f.repository();
        rig.h.context->apiClient = &f.client();
        rig.h.context->storage = &f.store();
        f.state().displaySettings.showChatAvatar = false;

        // The page is built by hand and not through rig.open(), because the test has to look at it
        // between its appearance and the end of its opening. Setting rig.page lets the rig's
        // helpers work on it all the same.
        auto* page = new ChatScreen(*rig.h.context, rig.character);
        rig.page = page;
        // The spy is attached before the page is shown, so the signal cannot slip by before anyone
        // listens.
        QSignalSpy opened(page, &ChatScreen::opened);
        rig.h.navigator->resetTo(page);
        // The page is up and its opening not begun: nothing of the conversation is loaded.
        QVERIFY(rig.state().messagesFor(kChatId).isEmpty());
        // This has to come before the wait for opened: taking the picture lays out the page while
        // its list is still hidden, which is the condition under test. Nothing between here and
        // that wait returns to the event loop.
        QVERIFY(!rig.h.navigator->pictureBelow(nullptr, 0.25).isNull());
        QVERIFY(!rig.list()->isVisible());
        QVERIFY(opened.wait(20000));
        rig.settle();

        QCOMPARE(rig.state().messagesFor(kChatId), stored);
        QVERIFY(rig.list()->isVisible());
        MessageBubble* last = rig.bubble(QStringLiteral("m6"));
        QVERIFY(last);
        QVERIFY(last->isVisible());
        // isVisible() is also true for a bubble that lies outside the viewport's rectangle, so the
        // overlap with the viewport is checked as well.
        QVERIFY(rig.list()->viewport()->rect().intersects(last->geometry()));
    }

    void opensTheDeviceHistoryThenTheServicePage()
    {
        ChatRig rig;
        // The device holds m1 to m3 and the service's page brings m4 and m5. The five ids expected
        // below can appear only if the page joins both sources, in order, and does not let one
        // replace the other.
        runTask(rig.h.fixture.store().saveMessages(kChatId, mixedMessages(3)));
        runTask(rig.h.fixture.store().setAuthToken(QStringLiteral("tok")));
        rig.service().on("GET", QStringLiteral("/chats/5/messages"),
                         FakeResponse::json(messagePage(mixedMessages(2, 4))));

        ChatScreen* page = rig.open();

        QCOMPARE(page->currentConversationId(), kChatId);
        QCOMPARE(rig.state().activeConversationId, std::optional<qint64>(kChatId));
        QCOMPARE(rig.ids(), (QStringList{"m1", "m2", "m3", "m4", "m5"}));
        // The state is complete once the page has opened, but the list takes its entries from the
        // state's signals and may follow a little later, so its count is waited for.
        QTRY_COMPARE(rig.list()->messageEntryCount(), 5);
        QVERIFY(rig.bubble(QStringLiteral("m5")));
        QCOMPARE(rig.list()->distanceFromBottom(), 0);
        QCOMPARE(page->titleLabel()->text(), rig.character.name);

        // Closing the page leaves no active conversation behind.
        rig.h.navigator->resetTo(new QWidget);
        // The old page may be destroyed only after resetTo() has returned, so the clearing of the
        // active id is awaited.
        QTRY_VERIFY(!rig.state().activeConversationId);
    }

    void anOpeningConversationIdGivesWayToTheResolvedOne()
    {
        ChatRig rig;
        rig.hold(mixedMessages(4));
        // 77 is not the id of the held conversation. Both the page and the list must end up on the
        // resolved id, as a list left on 77 would go on asking for another conversation's
        // messages.
        ChatScreen* page = rig.open(77);
        QCOMPARE(page->currentConversationId(), kChatId);
        QCOMPARE(rig.list()->conversationId(), kChatId);
        QCOMPARE(rig.list()->messageEntryCount(), 4);
    }

    void fiveHundredMessagesBuildABoundedNumberOfBubbles()
    {
        ChatRig rig(1000, 900);
        rig.hold(mixedMessages(500));
        rig.open();

        QCOMPARE(rig.list()->messageEntryCount(), 500);
        // With 500 entries in a window 900 high, the limit of 40 leaves room for the bubbles in
        // view and some spare ones, but not for a list that builds one bubble per message.
        QVERIFY2(rig.list()->bubblesCreated() <= 40, qPrintable(QString::number(rig.list()->bubblesCreated())));
        QVERIFY(rig.bubble(QStringLiteral("m500")));
        QCOMPARE(rig.list()->distanceFromBottom(), 0);

        // Page through everything to the oldest: bubbles are recycled, never all built.
        const int step = rig.list()->viewport()->height();
        // Each step moves up by one viewport height, so no entry is jumped over. The limit of 2000
        // rounds ends the loop if the offset should stop shrinking, and the comparison after it
        // then fails instead of the test hanging.
        for (int i = 0; i < 2000 && rig.list()->scrollOffset() > 0; ++i)
            rig.list()->scrollBy(-step);
        QCOMPARE(rig.list()->scrollOffset(), 0);
        QVERIFY(rig.bubble(QStringLiteral("m1")));
        QVERIFY2(rig.list()->peakLiveBubbleCount() <= 40, qPrintable(QString::number(rig.list()->peakLiveBubbleCount())));
        // bubblesCreated() counts over the list's whole life, while the peak above counts those
        // alive at one time. A list that destroyed and rebuilt bubbles on the way up would keep
        // the peak low and still go far beyond 60 here.
        QVERIFY2(rig.list()->bubblesCreated() <= 60, qPrintable(QString::number(rig.list()->bubblesCreated())));
        // Every entry the walk passed has its measured height now; the offsets are exact.
        for (const DisplayedChatEntry& entry : rig.list()->entries())
            QVERIFY(entry.height > 0);
    }

    void anOlderPageKeepsTheMessageInViewWhereItWas()
    {
        ChatRig rig(1000, 700);
        runTask(rig.h.fixture.store().setAuthToken(QStringLiteral("tok")));
        // The conversation starts with m21 to m32 and the service answers with m11 to m20, so the
        // merged list has 12 + 10 = 22 entries and m11 becomes the first.
        rig.hold(mixedMessages(12, 21), true);
        int olderRequests = 0;
        // Only requests that carry before_created_at are counted, because opening the page may ask
        // the same path for the newest messages.
        rig.service().on("GET", QStringLiteral("/chats/5/messages"), [&olderRequests](const FakeRequest& request) {
            if (request.hasQueryItem(QStringLiteral("before_created_at")))
                ++olderRequests;
            return FakeResponse::json(messagePage(mixedMessages(10, 11)));
        });
        qint64 nowMs = 1'700'000'000'000;
        // The lambda holds nowMs by reference, so the test moves the page's time by writing to
        // that variable. The context's clock works in microseconds, hence the factor of 1000. It
        // is installed before the page opens, so that every reading during the test comes from the
        // same clock.
        rig.h.context->clock = [&nowMs] { return MicroDateTime::fromMicrosecondsSinceEpoch(nowMs * 1000, true); };
        rig.open();

        // Scroll to just below the top: the first visible message stays where it is.
        rig.list()->scrollBy(-100000);
        // The position is read after the scroll and before the event loop runs again, so the older
        // page cannot have been merged yet. The large negative distance is cut off at the top,
        // where m21 is still the first entry.
        const int before = screenTop(rig, QStringLiteral("m21"));
        QTRY_COMPARE(rig.ids().first(), QStringLiteral("m11"));
        rig.settle();
        QCOMPARE(olderRequests, 1);
        QCOMPARE(rig.list()->messageEntryCount(), 22);
        // Ten messages now lie above m21. For it to keep its place on the screen, the scroll
        // offset must have grown by exactly their total height.
        QCOMPARE(screenTop(rig, QStringLiteral("m21")), before);

        // Near the top again within 900 ms: no second request; after 900 ms: one.
        rig.state().mutableConversationChat(kChatId).hasOlder = true;
        // The flag was set by hand above because the first answer may have cleared it. Without it,
        // the missing request could mean that there was nothing older to load, and would say
        // nothing about the waiting time.
        rig.list()->scrollBy(-100000);
        rig.settle();
        QCOMPARE(olderRequests, 1);
        // The step is exactly 900 ms, so the limit itself already counts as passed. The view is at
        // the top by now and the next scroll cannot move it; the request has to come from the
        // attempt to scroll.
        nowMs += 900;
        rig.list()->scrollBy(-100000);
        QTRY_COMPARE(olderRequests, 2);
    }

    // A picture arriving in a bubble makes the list measure that message again: the content
    // and the offsets below it grow by what the bubble grew. The newest message keeps the
    // view at the bottom; an earlier one leaves the top message where it was.
    void aPictureThatArrivesReMeasuresItsMessage_data()
    {
        QTest::addColumn<int>("pictureAt");
        // Ids count from one, so 12 names the last of twelve messages and 11 the one before it.
        // The two rows take the two branches at the end of the test.
        QTest::newRow("the newest message") << 12;
        QTest::newRow("the message above it") << 11;
    }
    void aPictureThatArrivesReMeasuresItsMessage()
    {
        QFETCH(int, pictureAt);
        ChatRig rig(1000, 700);
        rig.service().on("GET", QStringLiteral("/pic.png"), FakeResponse::raw(testing::pngBytes(Qt::darkCyan, 600, 600), "image/png"));
        QTemporaryDir cache;
        ImageLoader loader(cache.path());
        // The picture is fetched over HTTP from the fake service. Without this, a proxy set for
        // the application could be asked for it and the request would never get there.
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        rig.h.context->imageLoader = &loader;
        QList<ChatMessage> messages = mixedMessages(12);
        const QString id = QStringLiteral("m%1").arg(pictureAt);
        // Messages are indexed from zero while ids start at one, so the message m12 is element 11.
        messages[pictureAt - 1].rawContent = QStringLiteral("<div><img src=\"%1/pic.png\"></div>\n\n看这张。")
                                                 .arg(rig.service().baseUrl());
        rig.hold(messages);
        rig.open();
        ChatMessageList* list = rig.list();
        QCOMPARE(list->distanceFromBottom(), 0);
        // The entry is looked up again at each call and returned as a copy. The height is
        // therefore the one current at that moment, and no reference is kept into a container the
        // list may change.
        const auto entryOf = [list](const QString& messageId) {
            return list->entries()[size_t(list->indexOf(messageId))];
        };
        const int heightBefore = entryOf(id).height;
        const int maxBefore = list->maxScrollOffset();
        const int newestTopBefore = *list->entryTop(QStringLiteral("m12"));
        // The message at the top of the view.
        QString top;
        // Entries run from oldest to newest, so the last one whose top is not below the scroll
        // offset is the one crossing the upper edge. With tops at 0, 100 and 250 and an offset of
        // 120, that is the second.
        for (const DisplayedChatEntry& entry : list->entries())
            if (*list->entryTop(entry.message.id) <= list->scrollOffset())
                top = entry.message.id;
        // The anchor must be another message than the one that grows, or the check that it stayed
        // in place would tell nothing about growth further down.
        QVERIFY(top != id);
        const int topOnScreen = screenTop(rig, top);
        const int measuredBefore = list->measureCount();

        // The picture is 600 by 600, so more than 300 of growth means that the picture itself was
        // laid out and not just a small placeholder. The time limit is longer than the default
        // since the picture has to be fetched and decoded first.
        QTRY_VERIFY_WITH_TIMEOUT(entryOf(id).height > heightBefore + 300, 10000);
        auto* picture = static_cast<msgview::HtmlImageNode*>(
            rig.bubble(id)->markdown()->rootNode()->find(QStringLiteral("HtmlImage")));
        QCOMPARE(picture->state(), msgview::HtmlImageNode::State::loaded);
        // One number ties all the checks together. If the message grew by 400, its bubble must
        // have the entry's new height and the scroll range must be longer by the same 400; any
        // difference would leave a gap or an overlap in the list.
        const int grown = entryOf(id).height - heightBefore;
        QCOMPARE(rig.bubble(id)->height(), entryOf(id).height);
        QCOMPARE(list->maxScrollOffset(), maxBefore + grown);
        if (pictureAt == 12) {
            QCOMPARE(list->distanceFromBottom(), 0);
        } else {
            // The picture is in m11 here, so m12 below it has to move down by the full growth,
            // while the message at the upper edge keeps its place because the offset is not
            // touched.
            QCOMPARE(*list->entryTop(QStringLiteral("m12")), newestTopBefore + grown);
            QCOMPARE(screenTop(rig, top), topOnScreen);
        }
        // Only the grown bubble was measured again, not the whole list.
        QVERIFY2(list->measureCount() - measuredBefore <= 2, qPrintable(QString::number(list->measureCount() - measuredBefore)));
    }

    // The newest message grows (its picture arrives) after the reader turned the wheel:
    // scrolled up, even less than the near distance, the view stays where the reader put
    // it; at the end, or back down near it, the list follows to the new end.
    void aGrowingLastMessageLeavesAReaderWhoScrolledUp_data()
    {
        QTest::addColumn<QList<int>>("turns"); // wheel turns in order (+: up, -: down)
        QTest::addColumn<bool>("follows");
        // 120 is the angle Qt reports for one notch of an ordinary mouse wheel. The expected
        // result is false although a single notch leaves the view close to the end, which the test
        // checks further down.
        QTest::newRow("one turn up") << QList<int>{120} << false;
        QTest::newRow("four turns up") << QList<int>{120, 120, 120, 120} << false;
        QTest::newRow("at the end") << QList<int>{} << true;
        // Three turns up and two down leave the view one turn up, the same net movement as in the
        // first row, yet here the list must follow. Distance alone therefore cannot decide it: the
        // direction of the reader's last movement counts too.
        QTest::newRow("up, then back down near the end") << QList<int>{120, 120, 120, -120, -120} << true;
    }
    void aGrowingLastMessageLeavesAReaderWhoScrolledUp()
    {
        QFETCH(QList<int>, turns);
        QFETCH(bool, follows);
        ChatRig rig(1000, 700);
        // The gate holds back the picture's answer until the wheel turns are done. Otherwise the
        // message could grow before the reader has scrolled, and the rows would no longer differ.
        auto gate = std::make_shared<FakeGate>();
        rig.service().on("GET", QStringLiteral("/pic.png"),
                         FakeResponse::raw(testing::pngBytes(Qt::darkCyan, 600, 600), "image/png").heldBy(gate));
        QTemporaryDir cache;
        ImageLoader loader(cache.path());
        loader.network()->setProxy(QNetworkProxy::NoProxy);
        rig.h.context->imageLoader = &loader;
        QList<ChatMessage> messages = mixedMessages(12);
        messages[11].rawContent =
            QStringLiteral("<div><img src=\"%1/pic.png\"></div>\n\n看这张。").arg(rig.service().baseUrl());
        rig.hold(messages);
        rig.open();
        ChatMessageList* list = rig.list();
        QCOMPARE(list->distanceFromBottom(), 0);

        // Wheel turns where a real one lands after passing the bubble under the pointer.
        QWidget* viewport = list->viewport();
        const QPoint at = viewport->rect().center();
        for (int dy : turns) {
            // The event has an angle delta and no pixel delta, and no scroll phase, as a plain
            // wheel sends it. The settling after each turn lets its effect on the offset finish
            // before the next turn is added.
            QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(viewport, &event);
            rig.settle();
        }
        const int distanceBefore = list->distanceFromBottom();
        QVERIFY(turns.isEmpty() || distanceBefore > 1);
        // With one turn the distance must lie within followDistance, otherwise that row would not
        // show that a view near the end can still be left alone. The longer rows get a limit so
        // high that it sets no bound.
        QVERIFY(distanceBefore <= (turns.size() == 1 ? ChatMessageList::followDistance : 100000));
        // Offset and height are read just before the gate opens, so that what changes afterwards
        // is due to the picture alone.
        const int offsetBefore = list->scrollOffset();
        const int heightBefore = list->entries().back().height;

        gate->open();
        QTRY_VERIFY_WITH_TIMEOUT(list->entries().back().height > heightBefore + 300, 10000);
        rig.settle();
        if (follows) {
            QCOMPARE(list->distanceFromBottom(), 0);
        } else {
            QCOMPARE(list->scrollOffset(), offsetBefore);
            // When the offset stays and the content grows at the bottom, the distance to the end
            // must increase by the growth, which the wait above has shown to be more than 300.
            QVERIFY(list->distanceFromBottom() > distanceBefore + 300);
        }
    }

    void sendingStreamsTheReplyAndFinishes()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        serveReplies(rig.service(), {replyStream({QStringLiteral("你好，"), QStringLiteral("**旅人**。")}, 30)});
        ChatScreen* page = rig.open();

        rig.type(QStringLiteral("  嗨  "));
        // isVisibleTo() asks whether the button would show if the composer did, so the answer does
        // not depend on the state of the window around it. The button appears with the text and is
        // gone again once the field has been emptied.
        QVERIFY(rig.composer()->sendButton()->isVisibleTo(rig.composer()));
        rig.pressEnter();
        QCOMPARE(rig.composer()->text(), QString());
        QVERIFY(!rig.composer()->sendButton()->isVisibleTo(rig.composer()));
        // Two messages were held, so the question becomes number 2 and the reply number 3, counted
        // from zero. Both are there as soon as the sending starts, before the reply is complete.
        QTRY_COMPARE(rig.state().messagesFor(kChatId).size(), 4);
        // The field contained blanks on both sides of the text; what is sent has them removed.
        QCOMPARE(rig.state().messagesFor(kChatId).at(2).content(), QStringLiteral("嗨"));
        QTRY_VERIFY(page->progressBar()->isVisibleTo(page));
        // The id is read right after the progress bar was seen and used again for the finished
        // reply. The reply has to keep its id from its first piece to its last, or the bubble
        // lookups below find nothing.
        const QString replyId = rig.state().messagesFor(kChatId).at(3).id;
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        QTRY_COMPARE(rig.state().messagesFor(kChatId).at(3).content(), QStringLiteral("你好，**旅人**。"));
        QTRY_VERIFY(!page->progressBar()->isVisibleTo(page));
        QTRY_VERIFY(rig.bubble(replyId));
        QTRY_VERIFY(rig.bubble(replyId)->markdown());
        QTRY_COMPARE(rig.bubble(replyId)->markdown()->text(), QStringLiteral("你好，**旅人**。"));
        QCOMPARE(rig.list()->distanceFromBottom(), 0);
    }

    void aStreamingTickReMeasuresOnlyTheStreamingBubble()
    {
        ChatRig rig;
        QList<ChatMessage> messages = mixedMessages(6);
        ChatMessage reply = seeded(QStringLiteral("r"), QStringLiteral("assistant"), QStringLiteral("开"), 7);
        reply.isStreaming = true;
        messages.append(reply);
        rig.hold(messages);
        rig.open();
        // The layout count of each live bubble is noted before the first tick. Later counts can be
        // compared with it per message, even when scrolling has changed which bubbles are alive.
        QMap<QString, int> layouts;
        for (MessageBubble* bubble : rig.list()->liveBubbles())
            layouts.insert(bubble->messageId(), bubble->layoutCount());
        // Without several other bubbles on the screen, the check that they were not laid out again
        // would have nothing to look at.
        QVERIFY(layouts.size() >= 4);

        const int measuredBefore = rig.list()->measureCount();
        QString text = QStringLiteral("开");
        for (int tick = 0; tick < 5; ++tick) {
            // Each tick adds 3 times 11 characters, so after five ticks the text has grown from 1
            // to 166. That is enough to wrap onto further lines and so to change the bubble's
            // height.
            text += QStringLiteral("始讲述一个很长的故事。").repeated(3);
            ConversationChat& chat = rig.state().mutableConversationChat(kChatId);
            // The list is copied, its last element replaced, and the new list assigned as a whole,
            // so a view that still holds the previous list does not see it change underneath.
            QList<ChatMessage> next = *chat.messages;
            next.last() = next.last().copyWith({.content = text});
            chat.messages = next;
            // The state is written directly here, so the signals have to be sent by hand.
            // messageReplaced names the index and the id, which lets the list update a single
            // entry; changed then tells the rest of the page.
            emit rig.state().messageReplaced(kChatId, next.size() - 1, QStringLiteral("r"));
            emit rig.state().changed();
            rig.settle();
        }
        for (MessageBubble* bubble : rig.list()->liveBubbles()) {
            // The growing text pushes the view down, and a bubble that came into use since the
            // start has no earlier count to compare with, so it is passed over.
            if (bubble->messageId() != u"r" && layouts.contains(bubble->messageId()))
                QCOMPARE(bubble->layoutCount(), layouts.value(bubble->messageId()));
        }
        QVERIFY(rig.list()->measureCount() > measuredBefore);
        // This is the counterpart of the loop above: the streaming bubble must have been laid out
        // again, otherwise the unchanged counts could simply mean that no update reached the list.
        QVERIFY(rig.list()->bubbleFor(QStringLiteral("r"))->layoutCount() > layouts.value(QStringLiteral("r")));
    }

    void stopEndsTheRunningReply()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        // The second piece is due 20 seconds after the first, far beyond the 5 seconds a QTRY_
        // macro waits by default. The reply is therefore still running at each step up to the
        // stop, and cannot end by itself in the meantime.
        serveReplies(rig.service(), {FakeResponse::stream({{"第一段", 0}, {"第二段", 20000}})});
        rig.open();
        rig.type(QStringLiteral("讲个故事"));
        rig.pressEnter();
        QTRY_COMPARE(rig.state().messagesFor(kChatId).size(), 4);
        const QString replyId = rig.state().messagesFor(kChatId).at(3).id;
        QTRY_COMPARE(rig.state().messagesFor(kChatId).at(3).content(), QStringLiteral("第一段"));
        QTRY_VERIFY(rig.bubble(replyId));

        rig.tap(replyId);
        MessageControlsBar* bar = rig.bubble(replyId)->controlsBar();
        QVERIFY(bar);
        // While a reply is running its controls offer to take back the turn and to stop, but not
        // to copy, as the text is still incomplete.
        QVERIFY(bar->button(QStringLiteral("撤回这一轮")));
        QVERIFY(!bar->button(QStringLiteral("复制")));
        rig.press(replyId, QStringLiteral("中止生成"));
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        QVERIFY(!rig.state().messagesFor(kChatId).last().isStreaming);
    }

    void aFailedReplyIsRegeneratedOnce()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        serveReplies(rig.service(), {FakeResponse::json({{"message", "boom"}}, 500)});
        rig.open();
        rig.type(QStringLiteral("在吗"));
        rig.pressEnter();
        QTRY_COMPARE(rig.state().messagesFor(kChatId).size(), 4);
        // The list shows what the state announced: wait for the finished failure reply there.
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId) && rig.list()->entries().size() == 4
                    && !rig.list()->entries().back().message.isStreaming);
        const ChatMessage failed = rig.state().messagesFor(kChatId).at(3);
        const QString failedId = failed.id;
        // The number of requests so far is read and not assumed to be one, because a failing send
        // may have tried more than once. Only the increase from here on counts for the double
        // press.
        const qsizetype attempts = rig.service().requestsTo(kStreamPath).size();

        // New replies are set before the regeneration starts; the answer registered earlier is an
        // error with status 500.
        serveReplies(rig.service(), {replyStream({QStringLiteral("我在。")}, 0)});
        QTRY_VERIFY(rig.bubble(failedId));
        rig.tap(failedId);
        // A double press starts one regeneration.
        GlyphButton* regenerate = rig.bubble(failedId)->controlsBar()->button(QStringLiteral("重新生成"));
        QVERIFY(regenerate && regenerate->isEnabled());
        // The second start goes straight to the page with no return to the event loop in between.
        // The page must therefore refuse it by a state it sets at once, not by a button that is
        // redrawn later. The request count at the end, one more than before, proves it.
        regenerate->click();
        rig.page->regenerateTurn(failedId);
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        QTRY_COMPARE(rig.state().messagesFor(kChatId).last().content(), QStringLiteral("我在。"));
        QCOMPARE(rig.service().requestsTo(kStreamPath).size(), attempts + 1);
    }

    void thePagerShowsAndSelectsAlternatives()
    {
        ChatRig rig;
        QList<ChatMessage> messages = mixedMessages(1);
        ChatMessage reply = seeded(QStringLiteral("a2"), QStringLiteral("assistant"), QStringLiteral("乙"), 2);
        reply.alternatives = {QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")};
        // The message's own text is the alternative at index 1, so text and index agree from the
        // start. The pager counts from one and shows that index as \"2 / 3\".
        reply.selectedAlternativeIndex = 1;
        messages.append(reply);
        rig.hold(messages);
        rig.open();

        MessageControlsBar* bar = rig.bubble(QStringLiteral("a2"))->controlsBar();
        QVERIFY(bar);
        QCOMPARE(bar->pageText(), QStringLiteral("2 / 3"));
        QVERIFY(bar->button(QStringLiteral("上一页"))->isEnabled());
        // The step forward goes to index 2, the last one. The text, the page number and the
        // disabled button for the next page must all follow from that one change.
        rig.press(QStringLiteral("a2"), QStringLiteral("下一页"));
        QTRY_COMPARE(rig.state().messagesFor(kChatId).last().content(), QStringLiteral("丙"));
        QTRY_COMPARE(rig.bubble(QStringLiteral("a2"))->controlsBar()->pageText(), QStringLiteral("3 / 3"));
        QVERIFY(!rig.bubble(QStringLiteral("a2"))->controlsBar()->button(QStringLiteral("下一页"))->isEnabled());

        // In selection mode the pager stays but cannot be used.
        rig.page->enterSelectionMode();
        rig.settle();
        // The controls are fetched again, since a change of mode may have rebuilt them and a
        // pointer taken earlier could then refer to a destroyed bar.
        bar = rig.bubble(QStringLiteral("a2"))->controlsBar();
        QVERIFY(!bar->button(QStringLiteral("上一页"))->isEnabled());
    }

    void editingATurnRegeneratesFromTheUserMessage()
    {
        ChatRig rig;
        rig.hold(mixedMessages(4));
        serveReplies(rig.service(), {replyStream({QStringLiteral("新的回答")}, 0)});
        rig.open();
        // Editing from the reply finds the user message above it.
        rig.tap(QStringLiteral("m4"));
        rig.press(QStringLiteral("m4"), QStringLiteral("编辑后重新生成"));
        DialogRoute* dialog = rig.h.navigator->topDialog();
        QVERIFY(dialog);
        auto* field = dialog->findChild<QPlainTextEdit*>(QStringLiteral("edit-field"));
        // The action was started on m4, a reply, but the field shows the text of m3. What is
        // edited is the question of the turn, whichever of its two messages was tapped.
        QCOMPARE(field->toPlainText(), QStringLiteral("问题 3"));
        field->setPlainText(QStringLiteral("改过的问题"));
        QVERIFY(rig.answerDialog(QStringLiteral("edit-confirm")));
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        QTRY_COMPARE(rig.state().messagesFor(kChatId).last().content(), QStringLiteral("新的回答"));
        const QList<ChatMessage> after = rig.state().messagesFor(kChatId);
        // The edited turn was the last one, so its question stands just before the new reply at
        // the end of the list.
        QCOMPARE(after.at(after.size() - 2).content(), QStringLiteral("改过的问题"));
    }

    void revokeAndDeleteAskFirst_data()
    {
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("left");
        // All rows start from m1 to m4 and act on m4. Deleting takes away that message alone,
        // while revoking takes m3 with it, since the question and its reply form one turn.
        QTest::newRow("delete, confirmed: only that message")
            << "删除当前消息" << "确认删除这条消息？" << "confirm-yes" << QStringList{"m1", "m2", "m3"};
        QTest::newRow("revoke, confirmed: the whole turn")
            << "撤回这一轮" << "将撤回这一轮中的你的消息和 AI 回复。" << "confirm-yes" << QStringList{"m1", "m2"};
        QTest::newRow("delete, cancelled") << "删除当前消息" << "确认删除这条消息？" << "confirm-no"
                                           << QStringList{"m1", "m2", "m3", "m4"};
    }

    void revokeAndDeleteAskFirst()
    {
        QFETCH(QString, tooltip);
        QFETCH(QString, expectedText);
        QFETCH(QString, answer);
        QFETCH(QStringList, left);
        ChatRig rig;
        rig.hold(mixedMessages(4));
        rig.open();
        rig.tap(QStringLiteral("m4"));
        rig.press(QStringLiteral("m4"), tooltip);
        QCOMPARE(rig.dialogText(), expectedText);
        QVERIFY(rig.answerDialog(answer));
        QTRY_COMPARE(rig.ids(), left);
        // After a confirmed change the active message is gone and the page must not keep its id.
        // After a cancelled one the message stays active, with its controls still open.
        QCOMPARE(rig.page->activeMessageId().has_value(), answer == u"confirm-no");
    }

    // A revoke that cannot read the service's older history whole is not made, and the
    // page says so.
    void aChangeRefusedForAnUnreadableHistoryIsSaid()
    {
        ChatRig rig;
        runTask(rig.h.fixture.store().setAuthToken(QStringLiteral("tok")));
        // The service has six messages and the device only m3 to m6, so the change concerns a
        // history of which m1 and m2 would still have to be read. With the pages failing, that
        // cannot be done.
        CloudHistory cloud(rig.service(), kChatId, mixedMessages(6));
        cloud.setPagesFail(true);
        rig.hold(mixedMessages(4, 3), true);
        rig.open();
        rig.tap(QStringLiteral("m6"));
        rig.press(QStringLiteral("m6"), QStringLiteral("撤回这一轮"));
        QVERIFY(rig.answerDialog(QStringLiteral("confirm-yes")));

        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("未能读取完整的聊天记录，本次修改未执行，请稍后重试"));
        // A refused change must leave both sides as they were: the page still shows its four
        // messages, no write has reached the service, and the service's six messages are
        // unchanged.
        QCOMPARE(rig.ids(), (QStringList{"m3", "m4", "m5", "m6"}));
        QCOMPARE(cloud.writes(), 0);
        QCOMPARE(cloud.messages(), mixedMessages(6));
    }

    void aQuoteTravelsWithTheNextSendAndItsTapJumpsToTheMessage()
    {
        ChatRig rig;
        rig.hold(mixedMessages(300));
        serveReplies(rig.service(), {replyStream({QStringLiteral("收到")}, 0)});
        rig.open();
        // Quote a message far out of view (loaded, never built).
        rig.page->quoteMessage(QStringLiteral("m2"), QStringLiteral("  回答\n  第二条  "), false);
        QVERIFY(rig.composer()->quoteStrip()->isVisibleTo(rig.composer()));
        QCOMPARE(rig.composer()->quoteStrip()->heading(), QStringLiteral("引用 AI 回复"));
        QCOMPARE(rig.composer()->quoteStrip()->previewText(), QStringLiteral("回答 第二条"));
        // Quoting works from the id and the text passed in, so it must not build or scroll to the
        // quoted message's bubble.
        QVERIFY(!rig.bubble(QStringLiteral("m2")));

        // A suggestion leaves the quote in place; the composer's send takes it.
        rig.page->sendSuggestion(QStringLiteral("继续"));
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        QVERIFY(rig.page->quotedMessage());
        // The 300 held messages take the indexes 0 to 299, so the suggestion is number 300 and its
        // reply 301. The message typed afterwards is number 302, which is where the quote is
        // expected.
        QVERIFY(!rig.state().messagesFor(kChatId).at(300).quote);
        rig.type(QStringLiteral("这句什么意思"));
        rig.pressEnter();
        // The quote is gone directly after Enter, while the reply is still to come. If it stayed
        // until the reply had finished, a second message sent quickly could carry it again.
        QVERIFY(!rig.page->quotedMessage());
        QVERIFY(!rig.composer()->quoteStrip()->isVisibleTo(rig.composer()));
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        const ChatMessage sent = rig.state().messagesFor(kChatId).at(302);
        QVERIFY(sent.quote);
        QCOMPARE(sent.quote->messageId, QStringLiteral("m2"));

        // Tapping the quote in the sent bubble brings the quoted message into view.
        QTRY_VERIFY(rig.bubble(sent.id) && rig.bubble(sent.id)->quotePreview());
        QTest::mouseClick(rig.bubble(sent.id)->quotePreview(), Qt::LeftButton);
        rig.settle();
        MessageBubble* quoted = rig.bubble(QStringLiteral("m2"));
        QVERIFY(quoted);
        const int top = quoted->geometry().top();
        // The jump must leave the upper edge of the quoted message inside the viewport; a bubble
        // that is merely built somewhere near the view would not be enough.
        QVERIFY2(top >= 0 && top < rig.list()->viewport()->height(), qPrintable(QString::number(top)));

        // A quote of a message that is not loaded says so.
        rig.page->scrollToMessageById(QStringLiteral("never-loaded"));
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("原消息不在当前加载范围内"));
    }

    void copyReportsWhatTheClipboardDid()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        rig.open();
        rig.tap(QStringLiteral("m2"));
        rig.press(QStringLiteral("m2"), QStringLiteral("复制"));
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("消息已复制"));
        // The rig's clipboard records the texts it is given, so the test can check both that a
        // copy was made once and that it holds the message's content.
        QCOMPARE(rig.clipboard->texts, QStringList{rig.state().messagesFor(kChatId).at(1).content()});
        rig.clipboard->fails = true;
        // The same action is repeated with the clipboard failing. The page has to report the
        // outcome of the copy, not the press of the button.
        rig.press(QStringLiteral("m2"), QStringLiteral("复制"));
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("复制失败"));
    }

    void selectionModeDeletesTheSelectedMessages()
    {
        ChatRig rig;
        rig.hold(mixedMessages(5));
        ChatScreen* page = rig.open();
        page->selectButton()->click();
        QVERIFY(page->selectionMode());
        QCOMPARE(page->selectionCountLabel()->text(), QStringLiteral("已选 0 条"));
        QCOMPARE(page->selectionHintLabel()->text(), QStringLiteral("批量选择消息"));
        QVERIFY(!page->deleteSelectedButton()->isEnabled());
        QVERIFY(!rig.composer()->editor()->isEnabled());

        for (const char* id : {"m5", "m2", "m3"})
            rig.tap(QString::fromLatin1(id));
        // The ids come back in the order in which they were tapped, not in the order of the
        // conversation.
        QCOMPARE(page->selectedMessageIds(), (QStringList{"m5", "m2", "m3"}));
        QCOMPARE(page->selectionCountLabel()->text(), QStringLiteral("已选 3 条"));
        QVERIFY(rig.bubble(QStringLiteral("m2"))->selectDot()->isSelected());
        // Two presses open one dialog.
        page->deleteSelectedButton()->click();
        page->deleteSelectedButton()->click();
        // Both clicks came before the event loop ran again, so the second must be turned away
        // while the first dialog is still opening. Two dialogs would ask about the same deletion
        // twice.
        QCOMPARE(rig.h.navigator->dialogCount(), 1);
        QCOMPARE(rig.dialogText(), QStringLiteral("将删除已选择的 3 条消息。"));
        QVERIFY(rig.answerDialog(QStringLiteral("confirm-yes")));
        QTRY_COMPARE(rig.ids(), (QStringList{"m1", "m4"}));
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("已删除选中消息"));
        QVERIFY(!page->selectionMode());

        // "全选" twice selects everything, then nothing.
        page->enterSelectionMode();
        page->selectAllButton()->click();
        QCOMPARE(page->selectedMessageIds(), (QStringList{"m1", "m4"}));
        page->selectAllButton()->click();
        // The button selects everything when something is still unselected and clears the
        // selection when nothing is, so a second press brings back the empty state.
        QVERIFY(page->selectedMessageIds().isEmpty());
    }

    // The first turn of a conversation can be edited like any other.
    void editingTheFirstTurnRegeneratesIt()
    {
        ChatRig rig;
        rig.hold(mixedMessages(4));
        serveReplies(rig.service(), {replyStream({QStringLiteral("新的第一答")}, 0)});
        rig.open();
        rig.tap(QStringLiteral("m1"));
        rig.press(QStringLiteral("m1"), QStringLiteral("编辑后重新生成"));
        DialogRoute* dialog = rig.h.navigator->topDialog();
        QVERIFY(dialog);
        auto* field = dialog->findChild<QPlainTextEdit*>(QStringLiteral("edit-field"));
        QCOMPARE(field->toPlainText(), QStringLiteral("问题 1"));
        field->setPlainText(QStringLiteral("第一问改过"));
        QVERIFY(rig.answerDialog(QStringLiteral("edit-confirm")));
        // The request is waited for first. Before the generation starts nothing is being sent
        // either, so waiting just for the end of sending could succeed at once and read the old
        // texts.
        QTRY_COMPARE(rig.service().requestsTo(kStreamPath).size(), 1);
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        const QList<ChatMessage> after = rig.state().messagesFor(kChatId);
        QCOMPARE(after.at(0).content(), QStringLiteral("第一问改过"));
        QCOMPARE(after.at(1).content(), QStringLiteral("新的第一答"));
        // The message after the edited turn is still m3. Regenerating an early turn replaces its
        // question and reply in place and does not cut off what follows.
        QCOMPARE(after.at(2).id, QStringLiteral("m3"));
    }

    // A refused batch delete (the service's older history cannot be read whole) keeps the
    // selection and its delete button working; the next delete that succeeds ends
    // selection mode.
    void aRefusedBatchDeleteCanBeRetried()
    {
        ChatRig rig;
        runTask(rig.h.fixture.store().setAuthToken(QStringLiteral("tok")));
        CloudHistory cloud(rig.service(), kChatId, mixedMessages(6));
        cloud.setPagesFail(true);
        rig.hold(mixedMessages(4, 3), true);
        ChatScreen* page = rig.open();
        pressAndRelease(page->selectButton());
        QVERIFY(page->selectionMode());
        for (const char* id : {"m4", "m5"})
            rig.tap(QString::fromLatin1(id));
        pressAndRelease(page->deleteSelectedButton());
        QVERIFY(rig.answerDialog(QStringLiteral("confirm-yes")));
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("未能读取完整的聊天记录，本次修改未执行，请稍后重试"));
        QCOMPARE(cloud.writes(), 0);
        QCOMPARE(rig.ids(), (QStringList{"m3", "m4", "m5", "m6"}));
        QVERIFY(page->selectionMode());
        QCOMPARE(page->selectedMessageIds(), (QStringList{"m4", "m5"}));
        // The button is disabled while a delete is under way, so after a refusal it has to be
        // enabled again for the retry to be possible. The selection above is unchanged, so nothing
        // has to be tapped a second time.
        QTRY_VERIFY(page->deleteSelectedButton()->isEnabled());

        cloud.setPagesFail(false);
        pressAndRelease(page->deleteSelectedButton());
        QTRY_VERIFY(rig.h.navigator->topDialog());
        QVERIFY(rig.answerDialog(QStringLiteral("confirm-yes")));
        QTRY_COMPARE(rig.ids(), (QStringList{"m3", "m6"}));
        QTRY_VERIFY(!page->selectionMode());
        QCOMPARE(rig.h.lastMessage(), QStringLiteral("已删除选中消息"));
        // The service had six messages and two were deleted, which leaves four. Among them are m1
        // and m2, which the page never showed, so the delete must not write back just the messages
        // that the page holds.
        QCOMPARE(cloud.messages().size(), 4);
    }

    // A batch delete the device cannot keep (a full disk) still reaches the page; the
    // store's failure is announced and the page does not cover it with a success.
    void aBatchDeleteTheDeviceCannotKeepIsNotCalledDone()
    {
        ChatRig rig;
        rig.hold(mixedMessages(5));
        ChatScreen* page = rig.open();
        pressAndRelease(page->selectButton());
        for (const char* id : {"m2", "m3"})
            rig.tap(QString::fromLatin1(id));
        // The spy is connected before the store is blocked, and the store is blocked only after
        // opening and selecting. The one failure counted below is therefore caused by the delete.
        QSignalSpy unkept(&rig.state(), &AppState::storeWriteFailed);
        BlockedStore blocked(rig.h.fixture);
        pressAndRelease(page->deleteSelectedButton());
        QVERIFY(rig.answerDialog(QStringLiteral("confirm-yes")));
        QTRY_COMPARE(rig.ids(), (QStringList{"m1", "m4", "m5"}));
        QTRY_VERIFY(!page->selectionMode());
        QCOMPARE(unkept.size(), 1);
        // All messages shown so far are searched, not just the last one, because a success message
        // could have appeared briefly and been replaced by the failure.
        QVERIFY(!rig.h.messages.contains(QStringLiteral("已删除选中消息")));
    }

    // A card's action content is outside text: nested without end it is sent as text,
    // and no content sends more than a message's worth.
    void aCardActionIsReadWithinBounds_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("expectedStart");
        QTest::addColumn<int>("maxLength");
        // Known keys are shown with their labels, a value of true is shown as the bare key, and an
        // unknown key such as brave keeps its own name.
        QTest::newRow("a form") << QStringLiteral("{\"name\":\"林夏\",\"age\":18,\"brave\":true}")
                                << QStringLiteral("姓名: 林夏\n年龄: 18\nbrave") << 100;
        // The content is 8 + 100000 characters long and is not valid JSON. It must neither exhaust
        // the stack of a recursive reader nor be sent at full length; what goes out begins like
        // the content and has at most 8000 characters.
        QTest::newRow("brackets without end") << QStringLiteral("{\"name\":") + QString(100000, u'[')
                                              << QStringLiteral("{\"name\":[[[") << 8000;
        // This content is closed correctly and only 8 + 600 + 600 + 1 = 1209 characters long, so
        // the length limit plays no part. It is the depth alone that makes the page send it as
        // text.
        QTest::newRow("nested deeper than allowed, closed")
            << QStringLiteral("{\"name\":") + QString(600, u'[') + QString(600, u']') + QStringLiteral("}")
            << QStringLiteral("{\"name\":[[[") << 8000;
        QTest::newRow("a long text") << QString(50000, u'长') << QStringLiteral("长长长") << 8000;
    }

    void aCardActionIsReadWithinBounds()
    {
        QFETCH(QString, content);
        QFETCH(QString, expectedStart);
        QFETCH(int, maxLength);
        ChatRig rig;
        rig.hold(mixedMessages(2));
        serveReplies(rig.service(), {replyStream({QStringLiteral("收到")}, 0)});
        ChatScreen* page = rig.open();
        page->handleHtmlAction(QStringLiteral("submit"), content);
        QTRY_COMPARE(rig.state().messagesFor(kChatId).size(), 4);
        const QString sent = rig.state().messagesFor(kChatId).at(2).content();
        QVERIFY2(sent.startsWith(expectedStart), qPrintable(sent.left(40)));
        QVERIFY(sent.size() <= maxLength);
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
    }

    // Message and service text shown in tooltips reads as the text itself: markup in it
    // shows as written and loads nothing.
    void outsideTextInTooltipsIsPlain()
    {
        ChatRig rig(1000);
        rig.hold(mixedMessages(2));
        ChatScreen* page = rig.open();
        const QString hostile = QStringLiteral("<img src=\"/tmp/local.png\"><b>粗</b> & 更多");
        page->quoteMessage(QStringLiteral("m2"), hostile, false);
        // The suggestions are put straight into the state, and the two signals after them make the
        // page rebuild its strip. The width of 1000 matters, since the strip is part of the wide
        // layout.
        rig.state().mutableConversationChat(kChatId).suggestions = QStringList{hostile, QStringLiteral("<i>斜</i>")};
        emit rig.state().conversationChanged(kChatId);
        emit rig.state().changed();
        rig.settle();
        QVERIFY(page->suggestionStrip()->isVisibleTo(page));
        int checked = 0;
        for (QWidget* widget : page->findChildren<QWidget*>()) {
            const QString tip = widget->toolTip();
            if (!tip.contains(QStringLiteral("img")) && !tip.contains(QStringLiteral("斜")))
                continue;
            ++checked;
            // The document is filled in the way Qt's tooltips decide it: text that looks like rich
            // text is read as HTML, other text is taken as it is. The checks then look at what a
            // reader would see, whether the page escapes its texts or passes them plain.
            QTextDocument shown;
            if (Qt::mightBeRichText(tip))
                shown.setHtml(tip);
            else
                shown.setPlainText(tip);
            // toHtml() writes a literal angle bracket as an entity, so a real image tag in its
            // output can only come from markup that was interpreted.
            QVERIFY2(!shown.toHtml().contains(QStringLiteral("<img")), qPrintable(tip));
            QVERIFY2(!shown.toHtml().contains(QStringLiteral("<i>")), qPrintable(tip));
            QVERIFY2(shown.toPlainText().contains(QStringLiteral("<img")) || shown.toPlainText() == u"<i>斜</i>",
                     qPrintable(shown.toPlainText()));
        }
        QVERIFY(checked >= 3); // the quote strip and the two chips
    }

    // The page's own request ends with the page: closing it aborts the request and
    // nothing of the page runs when the answer would have come.
    void closingThePageAbortsItsRequest()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        // The answer is held at the service, so the request is certain to be still open when the
        // page is closed.
        auto gate = std::make_shared<FakeGate>();
        rig.service().on("POST", QStringLiteral("/chat/suggestions"),
                         FakeResponse::json({{"data", {"甲"}}}).heldBy(gate));
        ChatScreen* page = rig.open();
        page->refreshSuggestions();
        QTRY_COMPARE(rig.service().requestsTo(QStringLiteral("/chat/suggestions")).size(), 1);
        // The messages shown up to now are kept for comparison, as opening the page may already
        // have produced some of its own.
        const QStringList shown = rig.h.messages;
        QPointer<ChatScreen> closed(page);
        rig.h.navigator->resetTo(new QWidget);
        QTRY_VERIFY(!closed);
        // The service notices when a connection is dropped before its answer was sent. This tells
        // an aborted request from one that is left running with its result ignored.
        QTRY_VERIFY(!rig.service().abandonedRequests().isEmpty());
        gate->open();
        // A missing effect cannot be waited for, so after the gate is opened the event loop gets
        // 300 ms in which a late answer could still show itself.
        QTest::qWait(300);
        QCOMPARE(rig.h.messages, shown);
        QVERIFY(rig.state().suggestionsFor(kChatId).isEmpty());
    }

    // A press outside the composer's field takes its focus; a press inside keeps it.
    void aPressOutsideTheComposerTakesItsFocus()
    {
        ChatRig rig;
        rig.hold(mixedMessages(4));
        ChatScreen* page = rig.open();
        rig.type(QStringLiteral("abc"));
        QVERIFY(focused(rig));
        // A QPlainTextEdit receives its mouse events through its viewport, so the press inside the
        // field is aimed there.
        pressAndRelease(rig.composer()->editor()->viewport());
        QVERIFY(focused(rig));
        pressAndRelease(rig.bubble(QStringLiteral("m2")));
        QVERIFY(!focused(rig));
        QCOMPARE(rig.composer()->text(), QStringLiteral("abc"));
        Q_UNUSED(page);
    }

    // The quote preview is one line: every kind of white space collapses to one blank.
    void theQuotePreviewCollapsesAllWhiteSpace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("preview");
        QTest::newRow("ascii") << QStringLiteral("  甲 \n\t 乙  ") << QStringLiteral("甲 乙");
        QTest::newRow("full-width and no-break")
            << QStringLiteral("甲\u3000\u3000乙\u00A0\u00A0丙") << QStringLiteral("甲 乙 丙");
        QTest::newRow("separators and the BOM at the ends")
            << QStringLiteral("\uFEFF甲\u2028\u2003乙\u3000") << QStringLiteral("甲 乙");
        // 100 characters are cut to the first 80 and three dots are added, so the preview has 83
        // characters.
        QTest::newRow("long") << QString(100, u'字') << QString(80, u'字') + QStringLiteral("...");
    }

    void theQuotePreviewCollapsesAllWhiteSpace()
    {
        QFETCH(QString, text);
        QFETCH(QString, preview);
        // The function is called directly, without a page, so each row checks the text rules by
        // themselves.
        QCOMPARE(quotePreview(text), preview);
    }

    void actionsSendTheirTexts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("sent"); // empty: nothing is sent
        QTest::newRow("option") << "option" << "走进森林" << "走进森林";
        // This one text is a request to write something of one's own, so it is not sent; the
        // composer gets the focus instead.
        QTest::newRow("custom option focuses the composer") << "option" << "自定义行动" << "";
        QTest::newRow("blank option") << "option" << "   " << "";
        // The key _text is left out, true gives the key alone, false and the empty string give
        // nothing, and the number gives a labelled line. The lines keep the order of the JSON
        // text: sorted keys would put age before the Chinese key.
        QTest::newRow("html form")
            << "html" << R"({"_text":"提交","同意":true,"订阅":false,"name":"","age":18})" << "同意\n年龄: 18";
        QTest::newRow("html unknown key keeps its name") << "html" << R"({"mood":" 开心 "})" << "mood: 开心";
        QTest::newRow("html broken JSON sends the text") << "html" << "  {not json  " << "{not json";
        QTest::newRow("html plain text") << "html" << "  出发吧 " << "出发吧";
        QTest::newRow("html blank") << "html" << "   " << "";
    }

    void actionsSendTheirTexts()
    {
        QFETCH(QString, kind);
        QFETCH(QString, content);
        QFETCH(QString, sent);
        ChatRig rig;
        rig.hold(mixedMessages(2));
        serveReplies(rig.service(), {replyStream({QStringLiteral("好")}, 0)});
        rig.open();
        if (kind == u"option")
            rig.page->sendActionOption(ActionOption{QStringLiteral("A"), content});
        else
            rig.page->handleHtmlAction(QStringLiteral("submit"), content);
        rig.settle();
        // Where nothing may be sent, the count stays at the two held messages. The settling before
        // it gives an unwanted send the time to appear.
        if (sent.isEmpty()) {
            QCOMPARE(rig.state().messagesFor(kChatId).size(), 2);
            if (content.contains(u"自定义"))
                QTRY_VERIFY(rig.composer()->editor()->hasFocus());
            return;
        }
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        QCOMPARE(rig.state().messagesFor(kChatId).at(2).content(), sent);
    }

    void theKeyboardSendsCommittedTextOnly()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        serveReplies(rig.service(), {replyStream({QStringLiteral("嗯")}, 0)});
        rig.open();
        QPlainTextEdit* editor = rig.composer()->editor();

        // Shift+Enter breaks the line.
        rig.type(QStringLiteral("第一行"));
        rig.pressEnter(Qt::ShiftModifier);
        rig.type(QStringLiteral("第二行"));
        QCOMPARE(editor->toPlainText(), QStringLiteral("第一行\n第二行"));

        // Enter while an input method composes commits the composition and sends nothing.
        QInputMethodEvent composing(QStringLiteral("nihao"), {});
        // The text of a running composition is shown in the field but is not yet part of its
        // document, so the committed lines are still all that toPlainText() returns.
        QCoreApplication::sendEvent(editor, &composing);
        QVERIFY(rig.composer()->isComposing());
        rig.pressEnter();
        QVERIFY(!rig.composer()->isComposing());
        QCOMPARE(editor->toPlainText(), QStringLiteral("第一行\n第二行nihao"));
        QCOMPARE(rig.state().messagesFor(kChatId).size(), 2);

        // A held Enter sends once: repeats are swallowed.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
        // The last argument of the event above marks it as an automatic repeat. It arrives with
        // text ready in the field, and the message count must still stay at two; the separate
        // press after it is the one that sends.
        QCoreApplication::sendEvent(editor, &repeat);
        QCOMPARE(rig.state().messagesFor(kChatId).size(), 2);
        rig.pressEnter();
        QTRY_COMPARE(rig.state().messagesFor(kChatId).size(), 4);
        QCOMPARE(rig.state().messagesFor(kChatId).at(2).content(), QStringLiteral("第一行\n第二行nihao"));
        QCOMPARE(editor->toPlainText(), QString());

        // Spaces alone send nothing and stay.
        rig.type(QStringLiteral("   "));
        QVERIFY(!rig.composer()->sendButton()->isVisibleTo(rig.composer()));
        rig.pressEnter();
        // The blanks are not cleared, as the field is emptied only when something was sent.
        QCOMPARE(editor->toPlainText(), QStringLiteral("   "));
    }

    void quickInputsInsertOrSend_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("row"); // 1-based
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<int>("expectedCaret");
        QTest::addColumn<QString>("expectedSent");
        // The text is inserted at caret position 2 and the caret ends before the closing bracket:
        // 2 plus the four characters in front of it gives 6. Typing can then go on inside the
        // brackets.
        QTest::newRow("compact panel, caret template") << 600 << 2 << "ab（旁白：）cd" << 6 << "";
        // An option that is sent at once must leave the draft alone, both its text and its caret,
        // while its own text goes out as a separate message.
        QTest::newRow("compact panel, sent at once") << 600 << 8 << "abcd" << 2 << "（继续）";
        QTest::newRow("wide dialog, caret template") << 1000 << 1 << "ab（）cd" << 3 << "";
        QTest::newRow("wide dialog, heart") << 1000 << 12 << "abcd" << 2 << "\u2764";
    }

    void quickInputsInsertOrSend()
    {
        QFETCH(int, width);
        QFETCH(int, row);
        QFETCH(QString, expectedText);
        QFETCH(int, expectedCaret);
        QFETCH(QString, expectedSent);
        ChatRig rig(width);
        rig.hold(mixedMessages(2));
        serveReplies(rig.service(), {replyStream({QStringLiteral("嗯")}, 0)});
        rig.open();
        rig.type(QStringLiteral("abcd"));
        QTextCursor cursor = rig.composer()->editor()->textCursor();
        // The caret is put into the middle of the draft, so an insertion at the caret can be told
        // from one at the end.
        cursor.setPosition(2);
        rig.composer()->editor()->setTextCursor(cursor);

        rig.composer()->quickInputButton()->click();
        rig.settle();
        // Below a width of 700 the options open as a panel belonging to the page, otherwise in a
        // dialog on the navigator. The rest of the test is the same for both.
        QWidget* grid = width < 700 ? rig.page->quickInputPanel() : rig.h.navigator->topDialog();
        QVERIFY(grid);
        auto* options = grid->findChild<QuickInputGrid*>();
        // The panel may itself be the grid, and findChild() looks only at descendants, so the
        // widget is also tried directly.
        if (!options)
            options = qobject_cast<QuickInputGrid*>(grid);
        QVERIFY(options);
        QCOMPARE(options->optionButtons().size(), 12);
        QWidget* button = options->optionButtons().at(row - 1);
        QTest::mouseClick(button, Qt::LeftButton);
        rig.settle();
        // Either form has to close after a choice, so both are checked whichever one was opened.
        QTRY_VERIFY(!rig.page->quickInputPanel() && rig.h.navigator->dialogCount() == 0);
        QCOMPARE(rig.composer()->text(), expectedText);
        QCOMPARE(rig.composer()->editor()->textCursor().position(), expectedCaret);
        if (expectedSent.isEmpty()) {
            QCOMPARE(rig.state().messagesFor(kChatId).size(), 2);
        } else {
            QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
            QCOMPARE(rig.state().messagesFor(kChatId).at(2).content(), expectedSent);
        }
    }

    void theCompactQuickInputButtonTogglesThePanel()
    {
        ChatRig rig(600);
        rig.hold(mixedMessages(2));
        rig.open();
        rig.composer()->quickInputButton()->click();
        QVERIFY(rig.page->quickInputPanel());
        rig.composer()->quickInputButton()->click();
        rig.settle();
        QVERIFY(!rig.page->quickInputPanel());
        // A press elsewhere on the page closes it too.
        rig.composer()->quickInputButton()->click();
        // Only the press is sent, without a release, so the panel has to close on the press
        // itself.
        QTest::mousePress(rig.list()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        rig.settle();
        QVERIFY(!rig.page->quickInputPanel());
    }

    void suggestionsShowAsAStripOrAPanel_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("wide strip") << 1000;
        QTest::newRow("compact panel") << 600;
    }

    void suggestionsShowAsAStripOrAPanel()
    {
        QFETCH(int, width);
        ChatRig rig(width);
        rig.hold(mixedMessages(2));
        rig.service().on("POST", QStringLiteral("/chat/suggestions"),
                         FakeResponse::json({{"data", {"去森林", "回城里"}}}));
        serveReplies(rig.service(), {replyStream({QStringLiteral("好")}, 0)});
        ChatScreen* page = rig.open();
        page->refreshSuggestions();
        QTRY_COMPARE(rig.state().suggestionsFor(kChatId), (QStringList{"去森林", "回城里"}));
        rig.settle();

        QString chosen;
        if (width >= 700) {
            QVERIFY(page->suggestionStrip()->isVisibleTo(page));
            // The object name consists of the position, counted from zero, and the suggestion's
            // text, so this lookup checks the order as well as the content.
            auto* first = page->suggestionStrip()->findChild<QWidget*>(QStringLiteral("desktop-suggestion-0-去森林"));
            QVERIFY(first);
            // value(1) gives null when there are fewer than two chips, so the check below fails in
            // an orderly way where at(1) would stop the whole program.
            auto* chip = page->suggestionStrip()->findChildren<DesktopSuggestionChip*>().value(1);
            QVERIFY(chip);
            QCOMPARE(chip->text(), QStringLiteral("回城里"));
            // A real click: sending clears the suggestions, which rebuilds the strip the
            // clicked chip belongs to.
            QPointer<DesktopSuggestionChip> clicked(chip);
            QTest::mouseClick(chip, Qt::LeftButton, {}, chip->rect().center());
            chosen = QStringLiteral("回城里");
            // The pointer becoming null shows that the strip really was rebuilt during the send,
            // so the click handler must not use its chip once sending has begun.
            QTRY_VERIFY(!clicked);
            QVERIFY(!page->suggestionStrip()->isVisibleTo(page));
        } else {
            QVERIFY(!page->suggestionStrip()->isVisibleTo(page));
            MobileSuggestionsPanel* panel = page->body()->suggestionsPanel();
            QVERIFY(panel);
            QCOMPARE(panel->suggestions(), (QStringList{"去森林", "回城里"}));
            QVERIFY(panel->findChild<QWidget*>(QStringLiteral("mobile-suggestion-1-回城里")));
            QTest::mouseClick(panel->closeButton(), Qt::LeftButton, {}, panel->closeButton()->rect().center());
            // Closing the panel removes the suggestions from the state and does not merely hide
            // them. Otherwise the next update would bring the same panel back.
            QTRY_VERIFY(rig.state().suggestionsFor(kChatId).isEmpty());
            QTRY_VERIFY(!page->body()->suggestionsPanel());
            rig.service().on("POST", QStringLiteral("/chat/suggestions"),
                             FakeResponse::json({{"data", {"去森林"}}}));
            page->refreshSuggestions();
            QTRY_COMPARE(rig.state().suggestionsFor(kChatId), QStringList{"去森林"});
            rig.settle();
            // The panel is fetched again, as the earlier pointer refers to the one that has just
            // been closed.
            panel = page->body()->suggestionsPanel();
            QVERIFY(panel);
            // A real click on the card: sending removes the panel the card belongs to.
            QPointer<QWidget> card(panel->cards().value(0));
            QVERIFY(card);
            QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
            chosen = QStringLiteral("去森林");
            QTRY_VERIFY(!card);
            QVERIFY(!page->body()->suggestionsPanel());
        }
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        QCOMPARE(rig.state().messagesFor(kChatId).at(2).content(), chosen);
        // Sending uses up the suggestions, as they belonged to the state of the conversation
        // before the new message.
        QVERIFY(rig.state().suggestionsFor(kChatId).isEmpty());
    }

    // The app font colour reaches the open page: the frame builds the theme from it, and the
    // bubbles' text takes the theme's new text colour.
    void theBubblesFollowTheAppFontColour()
    {
        ChatRig rig;
        rig.h.fixture.serveBootstrapRoutes();
        rig.h.fixture.signIn(7);
        rig.hold(mixedMessages(4));
        // The theme belongs to the whole application and outlives this test. The guard puts it
        // back on every way out, including the early return of a failed check, so later tests do
        // not inherit the changed colour.
        const auto restoreTheme = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        ShellActions shell;
        AppPages pages = AppPages::standard();
        // The tab page is replaced by an empty widget, and the actions the frame hands to it are
        // kept. Through them the test opens the chat as a tab would, with no other page needed.
        pages.tab = [&shell](AppContext&, int, const ShellActions& actions) {
            shell = actions;
            return new QWidget;
        };
        // The frame's own scope (it installs its own navigator), over the same state.
        KorvelApp app(std::make_shared<AppContext>(*rig.h.context), pages);
        app.navigator()->setTransitionMs(0);
        app.resize(1000, 900);
        app.show();
        QTRY_VERIFY(shell.openChat);
        shell.openChat(rig.character, kChatId);
        auto* page = qobject_cast<ChatScreen*>(app.navigator()->topPage());
        QVERIFY(page);
        QSignalSpy opened(page, &ChatScreen::opened);
        QVERIFY(opened.wait(20000));
        const auto shownColour = [page] {
            MessageBubble* bubble = page->messageList()->bubbleFor(QStringLiteral("m4"));
            // While the bubble or its text is not built yet, an invalid colour is returned. It
            // equals none of the expected ones, so the waiting checks simply try again.
            return bubble && bubble->markdown() ? bubble->markdown()->style().color : QColor();
        };
        QTRY_COMPARE(shownColour(), AppTheme::of(page)->palette.text);
        // The colour set below must differ from the one shown now, or the following wait would
        // succeed without any change.
        QVERIFY(shownColour() != QColor(0x33, 0x66, 0xCC));

        LocalDisplaySettings display = rig.state().displaySettings;
        display.appFontColor = QStringLiteral("#3366CC");
        runTask(rig.state().saveLocalDisplaySettings(display));
        QTRY_COMPARE(shownColour(), QColor(0x33, 0x66, 0xCC));

        // The device's chat colour still comes first.
        display.chatFontColor = QStringLiteral("#AA0000");
        runTask(rig.state().saveLocalDisplaySettings(display));
        // The app font colour is still set in these settings, so the chat colour wins over it and
        // does not just fill in for a missing one.
        QTRY_COMPARE(shownColour(), QColor(0xAA, 0, 0));
    }

    void theLayoutFollowsTheWindowWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<int>("contentWidth");
        QTest::addColumn<int>("contentX");
        QTest::newRow("699 compact") << 699 << true << 699 << 0;
        QTest::newRow("700 wide") << 700 << false << 700 << 0;
        // From 1099 the content takes 980 and leaves 119, of which half, rounded down, is 59 on
        // the left. One pixel more in the next row and the column uses the full width again.
        QTest::newRow("1099 centred at 980") << 1099 << false << 980 << 59;
        QTest::newRow("1100 full width") << 1100 << false << 1100 << 0;
    }

    void theLayoutFollowsTheWindowWidth()
    {
        QFETCH(int, width);
        QFETCH(bool, compact);
        QFETCH(int, contentWidth);
        QFETCH(int, contentX);
        ChatRig rig(width);
        rig.hold(mixedMessages(3));
        ChatScreen* page = rig.open();
        QCOMPARE(page->isCompact(), compact);
        QCOMPARE(page->contentColumn()->width(), contentWidth);
        QCOMPARE(page->contentColumn()->x(), contentX);
        // Compact: the composer lies over the list, which keeps room for it below.
        QCOMPARE(rig.composer()->parentWidget() == page->body(), compact);
        QCOMPARE(rig.composer()->hintText(),
                 compact ? QStringLiteral("输入消息") : QStringLiteral("输入内容，点击灯泡可优化内容。"));
        if (compact) {
            MessageBubble* newest = rig.bubble(QStringLiteral("m3"));
            QVERIFY(newest);
            // The composer's geometry is relative to the body in this layout, so the bubble's
            // rectangle is mapped into the body before the two are compared.
            const QRect inBody(newest->mapTo(page->body(), QPoint(0, 0)), newest->size());
            QVERIFY(inBody.bottom() <= rig.composer()->geometry().top());
        }
        // Switching across the breakpoint moves the composer.
        rig.h.resize(compact ? 1000 : 600);
        rig.settle();
        QCOMPARE(page->isCompact(), !compact);
        QCOMPARE(rig.composer()->parentWidget() == page->body(), !compact);
    }

    void theAiNoticeShowsOncePerConversation()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        rig.open();
        // The notice is put into the state by hand, followed by the signals of a real update, so
        // the page sees it as if it had come with a reply.
        auto setNotice = [&rig](const QString& text) {
            rig.state().mutableConversationChat(kChatId).aiExecutionMeta = Json{{"message", text.toStdString()}};
            emit rig.state().conversationChanged(kChatId);
            emit rig.state().changed();
            rig.settle();
        };
        setNotice(QStringLiteral("已切换备用模型"));
        QTRY_COMPARE(rig.h.messages.count(QStringLiteral("已切换备用模型")), 1);
        // The notice is taken away and then set again with the same text. What was shown must be
        // remembered beyond its removal; a comparison with the previous value alone would show it
        // twice.
        setNotice(QString());
        setNotice(QStringLiteral("已切换备用模型"));
        rig.settle();
        QCOMPARE(rig.h.messages.count(QStringLiteral("已切换备用模型")), 1);
        // Another text is shown, so it is the text that is remembered and not just the fact that
        // some notice has appeared.
        setNotice(QStringLiteral("另一条提示"));
        QTRY_COMPARE(rig.h.messages.count(QStringLiteral("另一条提示")), 1);
    }

    void anEmptyConversationShowsTheOpening()
    {
        ChatRig rig;
        rig.character.openingText = QStringLiteral("你好，{{user}}。");
        rig.hold({});
        ChatScreen* page = rig.open();
        QVERIFY(page->body()->showsEmptyState());
        QVERIFY(page->body()->openingCardMessage());
        // The placeholder in the opening is filled in, here with the general word for a user.
        QCOMPARE(page->body()->openingCardMessage()->text(), QStringLiteral("你好，用户。"));

        // With presets the list shows the opening bubble above the presets.
        ChatRig withPresets;
        withPresets.character.openingText = QStringLiteral("开场");
        // Four presets are given but two are shown: the system one at index 0 and the blank one at
        // index 2 are left out. The ids keep the position in this list, so the others are numbered
        // 1 and 3.
        withPresets.character.promptMessages = {{QStringLiteral("system"), QStringLiteral("规则")},
                                                {QStringLiteral("user"), QStringLiteral("我是{{user}}")},
                                                {QStringLiteral("assistant"), QStringLiteral("  ")},
                                                {QStringLiteral("assistant"), QStringLiteral("欢迎")}};
        withPresets.hold({});
        withPresets.open();
        QStringList shown;
        for (const DisplayedChatEntry& entry : withPresets.list()->entries())
            shown.append(entry.message.id + u'=' + entry.badge);
        QCOMPARE(shown, (QStringList{"opening-5=开场白", "preset-5-1-user=预设", "preset-5-3-assistant=预设"}));
        // In selection mode a read-only preset can be selected; "全选" never selects it.
        withPresets.state().mutableConversationChat(kChatId).messages = mixedMessages(1);
        // The messages were replaced as a whole, so messagesReset is sent, which makes the list
        // rebuild its entries instead of updating one.
        emit withPresets.state().messagesReset(kChatId);
        emit withPresets.state().changed();
        withPresets.settle();
        withPresets.page->enterSelectionMode();
        withPresets.tap(QStringLiteral("preset-5-1-user"));
        QCOMPARE(withPresets.page->selectedMessageIds(), QStringList{"preset-5-1-user"});
        // A second tap takes the preset out of the selection again, so that the next check starts
        // from an empty one and m1 can only come from selecting all.
        withPresets.tap(QStringLiteral("preset-5-1-user"));
        withPresets.page->selectAllMessages();
        QCOMPARE(withPresets.page->selectedMessageIds(), QStringList{"m1"});
    }

    // Both ways an opening is shown on a wide page: in the list it is a bubble aligned
    // left, at most 760 wide, 12 above the next one; alone it is a full-width card (up to
    // 760) centred at the top, whose text wraps and is shown whole.
    void theOpeningIsLaidOutLeftInTheListAndCentredAlone()
    {
        // The sentence is repeated twelve times so that it is too long for one line at a width of
        // 760, both in the bubble and on the card.
        const QString opening = QString(QStringLiteral("旅人，你为何在这样的雨夜来到这座钟楼？又没带伞。")).repeated(12);
        ChatRig listed(1280, 900);
        listed.character.openingText = opening;
        listed.character.promptMessages = {{QStringLiteral("user"), QStringLiteral("我是{{user}}")}};
        listed.hold({});
        listed.open();
        listed.settle();
        MessageBubble* bubble = listed.bubble(QStringLiteral("opening-5"));
        MessageBubble* preset = listed.bubble(QStringLiteral("preset-5-0-user"));
        QVERIFY(bubble && preset);
        const QRect box = bubble->boxRect();
        QCOMPARE(bubble->x() + box.x(), 16); // the list's side padding, nothing more
        QCOMPARE(box.width(), 760);
        // QRect::bottom() is the last row inside the rectangle, so one is added to get the edge
        // below it before the gap of 12 is measured.
        QCOMPARE(preset->y() - (bubble->y() + box.bottom() + 1), 12);
        auto* text = bubble->findChild<MarkdownMessage*>();
        QVERIFY(text);
        // The widget must be at least as high as its text needs at its present width; a smaller
        // height would cut off the last lines.
        QVERIFY(text->height() >= text->heightForWidth(text->width()));

        ChatRig alone(1280, 900);
        alone.character.openingText = opening;
        alone.hold({});
        ChatScreen* page = alone.open();
        alone.settle();
        QVERIFY(page->body()->showsEmptyState());
        MarkdownMessage* message = page->body()->openingCardMessage();
        QVERIFY(message);
        QWidget* card = message->parentWidget();
        QCOMPARE(card->objectName(), QStringLiteral("opening-card"));
        QCOMPARE(card->width(), 760);
        const QRect onBody(card->mapTo(page->body(), QPoint()), card->size());
        // One pixel of difference is accepted, because both the centre of a rectangle and half a
        // width are rounded to whole numbers.
        QVERIFY2(std::abs(onBody.center().x() - page->body()->width() / 2) <= 1,
                 qPrintable(QStringLiteral("%1 in %2").arg(onBody.center().x()).arg(page->body()->width())));
        QCOMPARE(card->mapTo(card->parentWidget(), QPoint()).y(), 6);
        // The text has the card's width less 28 for the space on both sides, which gives 732.
        QCOMPARE(message->width(), 760 - 28);
        QVERIFY(message->height() >= message->heightForWidth(message->width()));
        QVERIFY(message->height() > 3 * QFontMetrics(message->font()).height()); // wrapped over lines
    }

    // The page's own settings page, from the real page factory: deleting the conversation
    // there closes the chat page too.
    void deletingTheConversationInItsSettingsClosesTheChat()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        rig.service().on("GET", QStringLiteral("/ai/meta"), FakeResponse::json({{"data", Json::object()}}));
        // A plain page is put at the bottom first. Once the settings and the chat have both
        // closed, exactly this one is left, so a page count of 1 is the sign of success.
        rig.h.navigator->resetTo(new QWidget);
        QWidget* pushed = AppPages::standard().chat(*rig.h.context, rig.character, 0);
        auto* page = qobject_cast<ChatScreen*>(pushed);
        QVERIFY(page);
        rig.page = page;
        QSignalSpy opened(page, &ChatScreen::opened);
        rig.h.navigator->push(page);
        // The opening may already have finished during the push. Waiting alone would then run the
        // full 20 seconds for a signal that has been sent, so the spy's record is looked at first.
        QVERIFY(!opened.isEmpty() || opened.wait(20000));
        QPointer<ChatScreen> chat(page);
        pressAndRelease(page->settingsButton());
        QTRY_VERIFY(rig.h.navigator->topPage() != chat.data());
        QPointer<QWidget> settings(rig.h.navigator->topPage());
        auto* remove = shownChild<QPushButton>(settings, QStringLiteral("deleteConversationButton"));
        QVERIFY(remove);
        // The press is aimed at the button's position in the window, so the button has to be
        // scrolled into view before it can be hit.
        for (QScrollArea* scroll : settings->findChildren<QScrollArea*>()) {
            if (scroll->widget() && scroll->widget()->isAncestorOf(remove))
                scroll->ensureWidgetVisible(remove);
        }
        rig.settle();
        pressAndRelease(remove);
        QTRY_VERIFY(rig.h.navigator->topDialog());
        auto* confirm = rig.h.navigator->topDialog()->findChild<QPushButton*>(QStringLiteral("dialogConfirm"));
        QVERIFY(confirm);
        pressAndRelease(confirm);
        QTRY_COMPARE(rig.h.navigator->pageCount(), 1);
        // The count alone would not tell which page is left, so it is checked that it is neither
        // the chat nor its settings.
        QVERIFY(rig.h.navigator->topPage() != chat.data() && rig.h.navigator->topPage() != settings.data());
        QVERIFY(rig.state().messagesFor(kChatId).isEmpty());
    }

    void theSettingsPageThatDeletedTheConversationClosesTheChat()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        rig.h.navigator->resetTo(new QWidget);
        QPointer<QWidget> settingsPage;
        ChatScreen::Routes routes;
        // The route supplies an empty widget in place of the settings page, so this test covers
        // just the agreement between the two pages: how a result is handed back and what the chat
        // does with it.
        routes.conversationSettings = [&settingsPage](AppContext&, const Character&, qint64) -> QWidget* {
            settingsPage = new QWidget;
            return settingsPage;
        };
        auto* page = new ChatScreen(*rig.h.context, rig.character, std::nullopt, routes);
        rig.page = page;
        QSignalSpy opened(page, &ChatScreen::opened);
        rig.h.navigator->push(page);
        QVERIFY(!opened.isEmpty() || opened.wait(20000));
        QVERIFY(page->settingsButton()->isEnabled());
        page->settingsButton()->click();
        QCOMPARE(rig.h.navigator->topPage(), settingsPage.data());
        // The property on the closing page is how it tells the chat that the conversation was
        // deleted. It has to be set before the pop, since the chat reacts to the return.
        settingsPage->setProperty("pageResult", true);
        rig.h.navigator->pop();
        QTRY_COMPARE(rig.h.navigator->pageCount(), 1);

        // Without the page's factory the button is disabled.
        ChatRig bare;
        bare.hold(mixedMessages(1));
        QVERIFY(!bare.open()->settingsButton()->isEnabled());
    }
};

// The macro supplies main() with the application object the widgets need. The class with Q_OBJECT
// is declared in a source file and not in a header, so the generated moc code has to be included
// below it.
QTEST_MAIN(TestChatScreen)
#include "test_chat_screen.moc"
