// The support chat offscreen against the fake service: the empty states of both sides,
// sending text and pictures, messages arriving through AppState's poll (fired by the
// test), the poll ending with the page or the account, and deleting the conversation.

#include "centre_rig.h"
#include "profile/editor_rig.h"
#include "support/smooth_edges.h"
#include "support/task_runner.h"

#include "screens/profile_center/support_chat_screen.h"
#include "theme/focus_ring_style.h"
#include "widgets/images.h"

#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolButton>

#include <cmath>

using namespace korvel;
using namespace korvel::centre;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// The load, the poll and the sending of a message use this one path and differ by method; marking
// read and deleting use paths below it.
const QString chatPath = u"/profile/support-chat"_s;

// Routes have to be registered before openChat, because the page's first GET goes out once the
// page is pushed. An answer added later would miss that load.
struct ChatRig : CentreRig {
    SupportChatScreen* page = nullptr;

    // Serving again replaces the previous answer, so a test changes what the next poll brings by
    // calling serve first and firePoll afterwards.
    void serve(const Json& workspace) { h.fixture.service().on("GET", chatPath, FakeResponse::json(workspace)); }

    // Without an id the page opens on whatever conversation the service answers with; with an id,
    // the first GET asks for that conversation. The plain widget is shown first so that the chat
    // is pushed on top of something and a later pop has a page to return to.
    SupportChatScreen* openChat(std::optional<qint64> id = std::nullopt)
    {
        h.show(new QWidget);
        // The page comes from the application's own factory, and the cast gives null if that
        // factory builds another type.
        page = qobject_cast<SupportChatScreen*>(AppPages::standard().supportChat(*h.context, id));
        h.navigator->push(page);
        QCoreApplication::processEvents();
        return page;
    }

    // The load and the poll send GETs to the same path, so the requests have to be filtered by
    // method before a test can count sent messages.
    QList<FakeRequest> posts()
    {
        QList<FakeRequest> out;
        for (const FakeRequest& r : h.fixture.service().requestsTo(chatPath))
            if (r.method == "POST")
                out << r;
        return out;
    }

    // Emits the timer's timeout by name instead of waiting out its interval, then waits until one
    // more request has reached the service. The answer may still be on its way at that point, so
    // callers go on to wait for what the page shows. A failing check returns from this helper
    // only, not from the calling test.
    void firePoll()
    {
        QVERIFY(h.fixture.state().supportPollTimer);
        // A timeout during a running tick is skipped, and the wait at the end of this method would
        // then run out. Callers therefore wait for the running tick to finish first.
        QVERIFY(!h.fixture.state().isSupportPollTickRunning());
        // Earlier requests stay in the service's log, so only growth beyond this count shows that
        // the tick has asked.
        const qsizetype before = h.fixture.service().requestsTo(chatPath).size();
        QVERIFY(QMetaObject::invokeMethod(h.fixture.state().supportPollTimer.data(), "timeout"));
        QTRY_VERIFY(h.fixture.service().requestsTo(chatPath).size() > before);
    }
};

// Ids run from 1, odd ones from staff and even ones from the user: conversation(3) gives admin,
// user, admin. A larger count keeps the same earlier messages and adds to the end, so going from
// 40 to 41 looks like one arriving staff reply. The conversation's id is 11, which the delete
// routes repeat.
Json conversation(int messageCount, bool unread = false)
{
    Json messages = Json::array();
    for (int i = 1; i <= messageCount; ++i)
        messages.push_back(supportMessageJson(i, i % 2 ? u"admin"_s : u"user"_s, u"消息%1"_s.arg(i)));
    return supportConversationJson(11, messages, unread);
}

// Pixels of the amber of ⚠️ and ☀️ in their colour form; no style draws text in it.
int amberPixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Grey, black and white pixels have hue -1 in Qt and drop out at the first comparison.
            // The bounds on saturation and value remove pale or dark edge pixels. An amber such as
            // (255, 190, 0) has a hue of about 44 with full saturation and value, and counts.
            if (c.hsvHue() >= 25 && c.hsvHue() <= 65 && c.hsvSaturation() > 150 && c.value() > 150)
                ++count;
        }
    return count;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot ending in _data
// supplies the rows for the slot of the same name. New tests belong above
// emojiInMessagesDrawInColour, which changes the style for whatever runs after it.
class TestSupportChatScreen : public QObject {
    Q_OBJECT
private slots:
    // Runs after each test, when its local rig is already destroyed. One pass through the event
    // loop delivers queued events and deferred deletions before the next rig is built.
    void cleanup() { QTest::qWait(0); }

    void userWithoutConversationCanSendAndSpacesSendNothing()
    {
        ChatRig rig;
        // The service holds a conversation once the first message created it.
        auto created = std::make_shared<bool>(false);
        // Both handlers hold the same flag, so after the send a GET agrees with what the POST
        // answered. If the GET kept answering null, the next load would contradict the message
        // just sent.
        rig.h.fixture.service().on("GET", chatPath, [created](const FakeRequest&) {
            return FakeResponse::json(supportWorkspaceAnswer(*created ? conversation(1) : Json(nullptr)));
        });
        rig.h.fixture.service().on("POST", chatPath, [created](const FakeRequest&) {
            *created = true;
            return FakeResponse::json(supportWorkspaceAnswer(conversation(1)));
        });
        SupportChatScreen* page = rig.openChat();
        QTRY_COMPARE(shownTexts(page, u"support-empty"_s), QStringList{u"还没有消息，先发一条消息。"_s});
        QCOMPARE(page->titleLabel()->text(), u"客服"_s);
        QVERIFY(!page->deleteButton()->isVisibleTo(page));
        QVERIFY(page->sendButton()->isEnabled());

        // Three spaces are nothing once trimmed: no request goes out, and the field keeps what was
        // typed.
        page->field()->setPlainText(u"   "_s);
        rig.click(page->sendButton());
        // A request that should not happen cannot be waited for, so a short fixed wait gives a
        // stray one time to arrive before the count is read.
        QTest::qWait(20);
        QVERIFY(rig.posts().isEmpty());
        QCOMPARE(page->field()->toPlainText(), u"   "_s);

        page->field()->setPlainText(u" 你好 "_s);
        rig.click(page->sendButton());
        // Read directly after the click, without waiting: the field is emptied when the send
        // starts, not when the answer arrives.
        QCOMPARE(page->field()->toPlainText(), QString());
        QTRY_COMPARE(rig.posts().size(), 1);
        QCOMPARE(rig.posts()[0].json()["content"].get<std::string>(), "你好");
        QCOMPARE(rig.posts()[0].json()["image_url"].get<std::string>(), "");
        // The page shows the conversation from the service's answer, hence 消息1 and not the typed
        // 你好.
        QTRY_COMPARE(shownTexts(page, u"message-content"_s), QStringList{u"消息1"_s});
        QVERIFY(page->deleteButton()->isVisibleTo(page));

        // The poll had nothing to keep fresh before; now it runs, and a staff reply arrives.
        QTRY_VERIFY(rig.h.fixture.state().supportPollTimer);
        QTRY_VERIFY(!rig.h.fixture.state().isSupportPollTickRunning());
        // This replaces the handler with the flag, so the coming poll sees a second message.
        rig.serve(supportWorkspaceAnswer(conversation(2)));
        rig.firePoll();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s), (QStringList{u"消息1"_s, u"消息2"_s}));
    }

    void pictureBoxKeepsTheShapeWithin260By320()
    {
        // Every size: never wider than 260 nor taller than 320, never enlarged, the
        // shape kept to within a pixel's rounding.
        for (int w = 1; w <= 1200; w += 37) {
            for (int h = 1; h <= 1500; h += 41) {
                const QSize box = supportPictureBox(QSize(w, h));
                QVERIFY2(box.width() <= 260 && box.height() <= 320, qPrintable(u"%1x%2"_s.arg(w).arg(h)));
                // Very thin pictures need a floor of one pixel. At 1x1477 the scale is 320/1477,
                // and the width of about 0.2 would round to 0.
                QVERIFY(box.width() >= 1 && box.height() >= 1);
                QVERIFY(box.width() <= w && box.height() <= h);
                if (w <= 260 && h <= 320) {
                    QCOMPARE(box, QSize(w, h));
                    continue;
                }
                // One side reaches its limit; the other follows the picture's shape.
                QVERIFY(box.width() == 260 || box.height() == 320);
                // Cross products compare the two shapes without dividing. One pixel too many or
                // too few in a side changes the difference by w or h, which sets the bound. For
                // 297x329 the width is the limit and the box is 260x288: 260*329 - 288*297 = 4,
                // far below 329.
                QVERIFY(std::abs(double(box.width()) * h - double(box.height()) * w) <= std::max(w, h));
            }
        }
    }

    void picturesInMessagesAreShownWhole_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("box");
        // The tighter limit sets the scale: 100x400 shrinks by 320/400 to 80x320, and 800x200 by
        // 260/800 to 260x65. A picture within both limits keeps its size.
        QTest::newRow("tall") << QSize(100, 400) << QSize(80, 320);
        QTest::newRow("wide") << QSize(800, 200) << QSize(260, 65);
        QTest::newRow("small") << QSize(40, 30) << QSize(40, 30);
        // A default QSize is invalid, which the test reads as a picture the service does not have.
        // The expected box is then the size of the fallback.
        QTest::newRow("missing") << QSize() << QSize(180, 120);
    }
    void picturesInMessagesAreShownWhole()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, box);
        ChatRig rig;
        FakeService& service = rig.h.fixture.service();
        if (picture.isValid())
            service.on("GET", u"/pics/p.png"_s,
                       FakeResponse::raw(pngBytes(Qt::blue, picture.width(), picture.height()), "image/png"));
        else
            service.on("GET", u"/pics/p.png"_s, FakeResponse::empty(404));
        Json message = supportMessageJson(1, u"admin"_s, u"看图"_s);
        message["image_url"] = (service.baseUrl() + u"/pics/p.png"_s).toStdString();
        rig.serve(supportWorkspaceAnswer(supportConversationJson(11, Json::array({message}))));
        SupportChatScreen* page = rig.openChat();
        QTRY_VERIFY(shownChild(page, u"message-picture"_s));
        auto* shown = shownChild<CachedCoverImage>(page, u"message-picture"_s);
        // The load may end with an image or with an error. Waiting for the image alone would time
        // out in the missing row.
        QTRY_VERIFY(!shown->image().isNull() || !shown->error().isEmpty());
        QTRY_COMPARE(shown->size(), box);
        QCOMPARE(bool(shown->errorWidget()), !picture.isValid());
        // Rounded corners of radius 12 with smooth edges, the picture's and the fallback's.
        QPainterPath corners;
        corners.addRoundedRect(QRectF(shown->rect()), 12, 12);
        // Checked at one and at two device pixels per unit, since an edge can be smooth at one
        // ratio and stepped at the other.
        for (const qreal ratio : {1.0, 2.0}) {
            const EdgeReport edge = edgeOf(renderAt(shown, ratio), corners);
            QVERIFY2(edge.smooth(), qPrintable(u"ratio %1: "_s.arg(ratio) + edge.describe()));
        }
    }

    void managerWithoutConversationHasADisabledComposer()
    {
        ChatRig rig;
        signInForTest(rig.h.fixture, 7, true);
        // The answer lists a conversation but has none selected. A manager then has nobody to
        // write to, so the composer is off, whereas a user without a conversation can still send
        // the first message.
        rig.serve(supportWorkspaceAnswer(nullptr, Json::array({supportSummaryJson(3)}), 0, true));
        SupportChatScreen* page = rig.openChat();
        QTRY_COMPARE(shownTexts(page, u"support-empty"_s), QStringList{u"先从聊天页选择一个对话。"_s});
        QVERIFY(page->isManagerView());
        QVERIFY(!page->sendButton()->isEnabled());
        QVERIFY(!page->imageButton()->isEnabled());
        QCOMPARE(page->titleLabel()->text(), u"联系管理"_s);
        // The avatar shows the first character of the title, here 联 of 联系管理.
        QCOMPARE(page->avatarLetter()->text(), u"联"_s);
    }

    void managerAndUserSeeTheirOwnEmptyConversationText()
    {
        ChatRig rig;
        signInForTest(rig.h.fixture, 7, true);
        // Conversation 11 exists but holds no messages, which calls for another text than having
        // no conversation selected.
        Json empty = supportConversationJson(11, Json::array());
        rig.serve(supportWorkspaceAnswer(empty, Json::array(), 11, true));
        SupportChatScreen* page = rig.openChat(11);
        QTRY_COMPARE(shownTexts(page, u"support-empty"_s), QStringList{u"对方还没有发送消息。"_s});
        // The id given to openChat travels as a query value of the first load. Taking it with
        // value(0) yields an empty request and a plain mismatch, not an index error, if nothing
        // was sent.
        QCOMPARE(rig.requestsTo(chatPath).value(0).queryValue(u"conversation_id"_s), u"11"_s);
        QCOMPARE(page->titleLabel()->text(), u"小满"_s);
    }

    void pollBringsNewMessagesAndMovesToTheNewest()
    {
        ChatRig rig;
        rig.serve(supportWorkspaceAnswer(conversation(2)));
        SupportChatScreen* page = rig.openChat();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 2);
        QTRY_VERIFY(rig.h.fixture.state().supportPollTimer);
        // The poll's first tick runs at once; a timer tick during it would be skipped.
        QTRY_VERIFY(!rig.h.fixture.state().isSupportPollTickRunning());
        // Baseline for the count below: placing the list after the first load is not an animated
        // scroll.
        QCOMPARE(page->animatedScrolls(), 0);
        // Own messages are the user's, labelled by their sender names.
        QCOMPARE(shownTexts(page, u"message-sender"_s), (QStringList{u"客服"_s, u"小满"_s}));

        rig.serve(supportWorkspaceAnswer(conversation(3, true)));
        // The page answers an unread reply with this request by itself, so the route must exist
        // before the poll fires.
        rig.h.fixture.service().on("POST", chatPath + u"/read"_s, FakeResponse::json({{"data", nullptr}}));
        rig.firePoll();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 3);
        QCOMPARE(page->animatedScrolls(), 1);
        // The unread reply is marked read with the newest staff message.
        QTRY_COMPARE(rig.requestsTo(chatPath + u"/read"_s).size(), 1);
        // The odd count makes message 3 a staff message and the newest one, so its id is the one
        // reported as read.
        QCOMPARE(rig.requestsTo(chatPath + u"/read"_s)[0].json()["last_read_message_id"].get<qint64>(), 3);
    }

    // Links in messages are clickable and open through the URL port; the rest of the
    // text, markup-like characters included, is shown as it was written.
    void linksInMessagesOpenThroughTheOpener()
    {
        ChatRig rig;
        const QString url = u"https://help.test/guide?a=1&b=2"_s;
        const QString withLink = u"<b>请看</b>\n"_s + url + u"，或者 http:// 这样的 & 其他"_s;
        // Without an address the label stays in plain text mode, so the entity is shown letter for
        // letter and not decoded to &.
        const QString withoutLink = u"<i>没有链接</i> &amp;"_s;
        Json messages = Json::array({supportMessageJson(1, u"admin"_s, withLink), supportMessageJson(2, u"admin"_s, withoutLink)});
        rig.serve(supportWorkspaceAnswer(supportConversationJson(11, messages)));
        SupportChatScreen* page = rig.openChat();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 2);
        QList<QLabel*> labels;
        for (QLabel* label : page->findChildren<QLabel*>(u"message-content"_s))
            if (label->isVisible())
                labels << label;
        QCOMPARE(labels.size(), 2);
        QLabel* linked = labels[0];
        QLabel* plain = labels[1];
        QCOMPARE(plain->textFormat(), Qt::PlainText);
        QCOMPARE(plain->text(), withoutLink);
        QCOMPARE(linked->textFormat(), Qt::RichText);
        QTextDocument shownDocument;
        // Parsing the label's HTML again gives the text a reader sees. toRawText is used because
        // toPlainText turns non-breaking spaces into plain ones and would hide such a change. It
        // leaves Qt's own paragraph and line separators in place, so these are mapped back to
        // newlines before the comparison.
        shownDocument.setHtml(linked->text());
        QString shownText = shownDocument.toRawText();
        shownText.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
        QCOMPARE(shownText, withLink);
        QCOMPARE(linked->text().count(u"<a "_s), 1);

        // A click on the words before the link opens nothing; clicks along the second line reach the link.
        const QPoint firstLine(4, linked->fontMetrics().height() / 2);
        QTest::mouseClick(linked, Qt::LeftButton, {}, firstLine);
        QCoreApplication::processEvents();
        QVERIFY(rig.opener->opened.isEmpty());
        const int secondLine = linked->fontMetrics().lineSpacing() + linked->fontMetrics().height() / 2;
        // The link's place depends on the font, so clicks go along the line in steps of 6 pixels
        // and stop at the first one that opens something. Stopping there leaves exactly one
        // address in the list.
        for (int x = 2; x < linked->width() && rig.opener->opened.isEmpty(); x += 6) {
            QTest::mouseClick(linked, Qt::LeftButton, {}, QPoint(x, secondLine));
            QCoreApplication::processEvents();
        }
        QTRY_COMPARE(rig.opener->opened, QList<QUrl>{QUrl(url)});
    }

    void longLinesWrapInsideTheBubbleOnAWideWindow()
    {
        // Lines that fit the wide list but not the bubble: each shows all its wrapped lines.
        ChatRig rig;
        const QString line = u"你好，这里是客服，有什么可以帮你？常见问题见帮助中心，也可以直接留言给我们。"_s;
        Json messages = Json::array({supportMessageJson(1, u"admin"_s, line + u"https://help.test/faq?from=chat"_s),
                                     supportMessageJson(2, u"user"_s, line + line)});
        rig.serve(supportWorkspaceAnswer(supportConversationJson(11, messages)));
        // Set before the page opens, so its first layout already has the wide width that the
        // bubble must not follow.
        rig.h.resize(1280);
        SupportChatScreen* page = rig.openChat();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 2);
        QCoreApplication::processEvents();
        // The search by name also returns hidden labels, whose sizes say nothing about the layout,
        // so they are skipped.
        for (QLabel* label : page->findChildren<QLabel*>(u"message-content"_s)) {
            if (!label->isVisible())
                continue;
            QVERIFY(label->width() < 420);
            // A single line needs about one line spacing; a height above one and a half means at
            // least two lines.
            QVERIFY2(label->heightForWidth(label->width()) > label->fontMetrics().lineSpacing() * 3 / 2,
                     "the text wraps inside the bubble");
            // A label lower than the height its own width calls for would cut off the last wrapped
            // lines.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(u"%1 < %2"_s.arg(label->height()).arg(label->heightForWidth(label->width()))));
        }
    }

    void pollEndsWithThePageAndWithTheAccount()
    {
        ChatRig rig;
        rig.serve(supportWorkspaceAnswer(conversation(1)));
        rig.openChat();
        QTRY_VERIFY(rig.h.fixture.state().supportPollTimer);
        rig.h.navigator->pop();
        // The page goes away some time after the pop, so the end of the poll is waited for.
        QTRY_VERIFY(!rig.h.fixture.state().supportPollTimer);

        SupportChatScreen* again = rig.openChat();
        QTRY_VERIFY(rig.h.fixture.state().supportPollTimer);
        rig.h.fixture.signOut();
        QTRY_VERIFY(!rig.h.fixture.state().currentUser);
        // No waiting here: by the time the account is gone, the timer has to be gone as well, even
        // though the page was not popped.
        QVERIFY(!rig.h.fixture.state().supportPollTimer);
        QVERIFY(again);
    }

    void closedDuringTheFirstLoadTheChatStartsNoPollAndAbortsTheLoad()
    {
        ChatRig rig;
        auto gate = std::make_shared<FakeGate>();
        rig.h.fixture.service().on("GET", chatPath,
                                   FakeResponse::json(supportWorkspaceAnswer(conversation(1))).heldBy(gate));
        // A guarded pointer turns null when the page is deleted, which lets the test wait for the
        // deletion.
        const QPointer<SupportChatScreen> page = rig.openChat();
        // The load has to reach the service before the page closes; otherwise there would be no
        // request to abort.
        QTRY_COMPARE(rig.requestsTo(chatPath).size(), 1);
        rig.h.navigator->pop();
        QTRY_VERIFY(!page);
        // The held load is aborted with the page; nothing of the page's work runs after.
        QTRY_COMPARE(rig.h.fixture.service().abandonedRequests().size(), 1);
        // Releasing the answer after the abort gives late work its chance to run. The checks that
        // follow find no timer and no second request.
        gate->open();
        QTRY_VERIFY(!rig.h.fixture.state().isLoadingSupportConversation);
        QTest::qWait(50);
        QVERIFY(!rig.h.fixture.state().supportPollTimer);
        QCOMPARE(rig.requestsTo(chatPath).size(), 1);
    }

    void managerOwnMessagesSitOnTheManagersSide()
    {
        ChatRig rig;
        signInForTest(rig.h.fixture, 7, true);
        Json messages = Json::array({supportMessageJson(1, u"user"_s, u"用户"_s), supportMessageJson(2, u"admin"_s, u"管理"_s)});
        rig.serve(supportWorkspaceAnswer(supportConversationJson(11, messages), Json::array(), 11, true));
        SupportChatScreen* page = rig.openChat(11);
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 2);
        QVERIFY(page->isManagerView());
        QList<bool> own;
        for (QWidget* item : shownChildren(page, u"support-message"_s))
            own << item->property("own").toBool();
        // Ownership depends on who is looking: for a manager the admin message is the own one, the
        // reverse of the user's view.
        QCOMPARE(own, (QList<bool>{false, true}));
        // The bubbles sit on their sides of the list: the manager's own to the right.
        const QList<QWidget*> bubbles = shownChildren(page, u"bubble"_s);
        QCOMPARE(bubbles.size(), 2);
        QWidget* list = page->findChild<QWidget*>(u"support-list"_s);
        // Positions are mapped to the list, because the bubbles sit in nested widgets. The left
        // edge of the other side's bubble and the right edge of the own one are compared with the
        // middle.
        QVERIFY(bubbles[0]->mapTo(list, QPoint(0, 0)).x() < list->width() / 2);
        QVERIFY(bubbles[1]->mapTo(list, QPoint(bubbles[1]->width(), 0)).x() > list->width() / 2);
    }

    void aUserReadingInTheMiddleKeepsTheirPlace()
    {
        ChatRig rig;
        rig.serve(supportWorkspaceAnswer(conversation(40)));
        // Holding back the failing answer lets the test look at the scroll position twice, during
        // the send and after its failure.
        auto sendGate = std::make_shared<FakeGate>();
        rig.h.fixture.service().on("POST", chatPath,
                                   FakeResponse::json({{"message", "发送失败"}}, 500).heldBy(sendGate));
        rig.h.fixture.service().on("POST", chatPath + u"/read"_s, FakeResponse::json({{"data", nullptr}}));
        SupportChatScreen* page = rig.openChat();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 40);
        QTRY_VERIFY(!rig.h.fixture.state().isSupportPollTickRunning());
        auto* scroll = page->findChild<QScrollArea*>(u"support-messages"_s);
        QScrollBar* bar = scroll->verticalScrollBar();
        // Enough overflow is needed for the middle to lie well away from the bottom, where replies
        // are followed.
        QTRY_VERIFY(bar->maximum() > 600);
        QTRY_COMPARE(bar->value(), bar->maximum());
        const int middle = bar->maximum() / 2;
        bar->setValue(middle);
        // Layout and scrolling may happen some event loop passes after a change. Comparing at once
        // could succeed simply because nothing has moved yet, so several short waits come first.
        const auto settle = [] {
            for (int i = 0; i < 5; ++i)
                QTest::qWait(10);
        };

        // Sending, and the send failing.
        page->field()->setPlainText(u"你好"_s);
        rig.click(page->sendButton());
        QTRY_VERIFY(page->isSending());
        settle();
        QCOMPARE(bar->value(), middle);
        sendGate->open();
        QTRY_VERIFY(!page->isSending());
        settle();
        QCOMPARE(bar->value(), middle);

        // A poll that only raises the unread flag.
        rig.serve(supportWorkspaceAnswer(conversation(40, true)));
        rig.firePoll();
        QTRY_VERIFY(!rig.h.fixture.state().isSupportPollTickRunning());
        settle();
        QCOMPARE(bar->value(), middle);

        // A staff reply arrives: the rows above stay where they were; no move to the newest.
        rig.serve(supportWorkspaceAnswer(conversation(41)));
        rig.firePoll();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 41);
        settle();
        // New rows are added below, so an unchanged scroll value means the same messages are still
        // in view.
        QCOMPARE(bar->value(), middle);
        QCOMPARE(page->animatedScrolls(), 0);

        // At the bottom, the next reply is followed.
        bar->setValue(bar->maximum());
        rig.serve(supportWorkspaceAnswer(conversation(42)));
        rig.firePoll();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 42);
        QCOMPARE(page->animatedScrolls(), 1);
        QTRY_COMPARE(bar->value(), bar->maximum());
    }

    void pictureAndTextGoAsOneMessage()
    {
        ChatRig rig;
        QTemporaryDir dir;
        auto picker = std::make_shared<ScriptedPicker>();
        picker->answer = writeFile(dir, u"shot.png"_s, pngBytes(Qt::red));
        rig.h.context->filePicker = picker;
        rig.serve(supportWorkspaceAnswer(conversation(1)));
        rig.h.fixture.service().on("POST", u"/uploads/images"_s,
                                   FakeResponse::json({{"data", {{"url", "https://cdn.test/support/shot.png"}}}}));
        // The upload succeeds and the message itself is refused, so the failure comes in the
        // second of the two requests.
        rig.h.fixture.service().on("POST", chatPath, FakeResponse::json({{"message", "消息过长"}}, 400));
        SupportChatScreen* page = rig.openChat();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 1);
        page->field()->setPlainText(u"看这个"_s);
        // Choosing the picture sends it at once together with the text in the field; the send
        // button is not clicked.
        rig.click(page->imageButton());
        QTRY_COMPARE(rig.posts().size(), 1);
        const FakeRequest upload = rig.requestsTo(u"/uploads/images"_s).value(0);
        bool supportFolder = false;
        // The upload has several parts, and one of them must name the folder, wherever it stands
        // among them.
        for (const FakePart& part : upload.parts)
            supportFolder |= part.name == "directory" && part.body == "support-chat";
        QVERIFY(supportFolder);
        QCOMPARE(rig.posts()[0].json()["image_url"].get<std::string>(), "https://cdn.test/support/shot.png");
        QCOMPARE(rig.posts()[0].json()["content"].get<std::string>(), "看这个");
        QTRY_COMPARE(rig.h.lastMessage(), u"图片发送失败：Exception: 消息过长"_s);
        QCOMPARE(page->field()->toPlainText(), QString());
        // After the refusal the composer is usable again, although the typed text has left the
        // field.
        QVERIFY(!page->isSending());
        QVERIFY(page->sendButton()->isEnabled());
    }

    void deletingAsksThenLeavesOrReportsTheFailure()
    {
        ChatRig rig;
        rig.serve(supportWorkspaceAnswer(conversation(1)));
        // The refusal comes first: the page must report the service's reason and stay open, so
        // that the same page can try again below.
        rig.h.fixture.service().on("DELETE", chatPath + u"/11"_s, FakeResponse::json({{"message", "不可删除"}}, 403));
        SupportChatScreen* page = rig.openChat();
        QTRY_VERIFY(page->deleteButton()->isVisibleTo(page));
        rig.click(page->deleteButton());
        QTRY_VERIFY(rig.dialog<CentreDialog>());
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"删除失败：Exception: 不可删除"_s);
        QCOMPARE(rig.h.navigator->topPage(), page);

        rig.h.fixture.service().on("DELETE", chatPath + u"/11"_s, FakeResponse::json({{"data", nullptr}}));
        rig.click(page->deleteButton());
        QTRY_VERIFY(rig.dialog<CentreDialog>());
        rig.click(rig.dialog<CentreDialog>()->confirmButton());
        QTRY_COMPARE(rig.h.lastMessage(), u"对话已删除"_s);
        // Only the pointers are compared, since the page may already be deleted and must not be
        // touched.
        QVERIFY(rig.h.navigator->topPage() != page);
        QVERIFY(!rig.h.fixture.state().supportPollTimer);
    }

    // With the application's style, ⚠️ and ☀️ in a message the user can select draw in
    // colour, with and without an address in it; the selection keeps the selectors.
    // (Last: the style stays for the rest of the run.)
    void emojiInMessagesDrawInColour()
    {
        FocusRingStyle::install();
        ChatRig rig;
        // U+FE0F asks for the colour form of the sign before it. Dropping it could leave the sign
        // drawn as text in the label's text colour.
        const QString plainText = u"天气 \u2600\uFE0F 注意 \u26A0\uFE0F"_s;
        const QString withLink = u"注意 \u26A0\uFE0F 见 https://help.test/a 天气 \u2600\uFE0F"_s;
        Json messages = Json::array({supportMessageJson(1, u"admin"_s, withLink), supportMessageJson(2, u"admin"_s, plainText)});
        rig.serve(supportWorkspaceAnswer(supportConversationJson(11, messages)));
        SupportChatScreen* page = rig.openChat();
        QTRY_COMPARE(shownTexts(page, u"message-content"_s).size(), 2);
        QCoreApplication::processEvents();
        QList<QLabel*> labels;
        for (QLabel* label : page->findChildren<QLabel*>(u"message-content"_s))
            if (label->isVisible())
                labels << label;
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[0]->textFormat(), Qt::RichText);
        QCOMPARE(labels[1]->textFormat(), Qt::PlainText);
        for (QLabel* label : labels) {
            const int amber = amberPixels(label->grab().toImage());
            // Each label holds two signs, and 40 amber pixels are a low bar for them, so the check
            // does not depend on the exact drawing of the emoji font.
            QVERIFY2(amber >= 40, qPrintable(u"%1: %2 amber pixels"_s.arg(label->textFormat()).arg(amber)));
        }
        // The length counts UTF-16 units, the selectors included, so the selection reaches the end
        // of the text.
        labels[1]->setSelection(0, int(plainText.size()));
        QCOMPARE(labels[1]->selectedText(), plainText);
    }
};

// This main creates a QApplication, which widgets need before they can exist.
QTEST_MAIN(TestSupportChatScreen)
#include "test_support_chat_screen.moc"
