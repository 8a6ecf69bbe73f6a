// Novel mode and memory drafts of the chat page on a real AppState against the fake
// service: the continuation loop (waiting, pausing, restarting, stopping, failing, the
// follow flag) and the memory editor fed by the service's draft (busy button, empty and
// failed drafts, blank content, a failed save that keeps the text).

#include "chat_rig.h"

#include "app/navigator.h"
#include "screens/chat/chat_memory_editor.h"

#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QtTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// Requests are told apart by these paths when a test counts what the fake service received.
const QString kStreamPath = QStringLiteral("/chat/stream");
const QString kSuggestPath = QStringLiteral("/chat/memories/suggest");
const QString kMemoriesPath = QStringLiteral("/chat/memories");

// Replaces the whole settings object, so every setting besides the novel-mode switch returns to
// its default. A test that needs other settings has to set them after this call.
void offerNovelMode(ChatRig& rig, bool on = true)
{
    UserSettings settings;
    settings.novelModeEnabled = on;
    rig.state().userSettings = settings;
}

// Counts the stream requests whose prompt is exactly the continuation text. A message typed by the
// user goes to the same path but is not counted: one user message and two continuations make three
// requests and a result of 2.
int continuations(ChatRig& rig)
{
    int count = 0;
    // A request without a prompt falls back to an empty string and adds 0; a match adds 1.
    for (const FakeRequest& request : rig.service().requestsTo(kStreamPath))
        count += request.json().value("prompt", std::string()) == "（继续）";
    return count;
}

// Turns of the event loop with nothing else to wait for: the loop would have sent again.
void idle(ChatRig& rig)
{
    // A bounded wait: it shows only that nothing was sent during these turns, so the state under
    // test must have been reached before the call.
    for (int i = 0; i < 20; ++i)
        rig.settle();
}

// A reply of one piece that is kept back until the gate opens. The request is recorded while the
// gate is still shut, so a test can see a continuation go out before its answer arrives.
FakeResponse held(const QString& text, const std::shared_ptr<FakeGate>& gate)
{
    return replyStream({text}).heldBy(gate);
}

// Opens the page on `count` messages with novel mode offered and started; the service
// answers the replies in turn.
ChatScreen* startNovelMode(ChatRig& rig, QList<FakeResponse> replies, int count = 2)
{
    // Messages, settings and replies are in place before the toggle, because the toggle on a fresh
    // page starts the loop and the loop sends at once.
    rig.hold(mixedMessages(count));
    offerNovelMode(rig);
    serveReplies(rig.service(), std::move(replies));
    ChatScreen* page = rig.open();
    page->toggleNovelMode();
    return page;
}

// The same where the first two replies wait for their gates.
ChatScreen* startWithHeldContinuations(ChatRig& rig, const std::shared_ptr<FakeGate>& first,
                                       const std::shared_ptr<FakeGate>& second)
{
    // Two separate gates let a test step through the loop: opening the first ends one continuation
    // and brings the next, which then stays in flight until the second opens.
    return startNovelMode(rig, {held(QStringLiteral("一。"), first), held(QStringLiteral("二。"), second)});
}

} // namespace

// Qt Test runs the private slots in turn, and a slot ending in _data supplies the rows for the
// slot of the same name. The cases share no members: those that need a page build their own rig or
// harness.
class TestNovelModeAndMemoryDrafts : public QObject {
    Q_OBJECT
private slots:
    void labelsFollowTheTables_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("normalized");
        QTest::addColumn<QString>("label");
        // Qt Test stores a plain string literal in a row as a QString, which is why the columns
        // are declared with that type.
        QTest::newRow("fact") << "fact" << "fact" << "事实";
        QTest::newRow("spaced plot") << "  plot " << "plot" << "剧情";
        QTest::newRow("boundary") << "boundary" << "boundary" << "边界";
        QTest::newRow("empty") << "" << "fact" << "事实";
        // Here the two functions part ways: for storing, an unknown category becomes "fact", while
        // for display it keeps its own trimmed text.
        QTest::newRow("unknown is its own label") << " 秘密 " << "fact" << "秘密";
        // Matching is exact after trimming, so a capital letter is enough to make a known category
        // unknown.
        QTest::newRow("case matters") << "Fact" << "fact" << "Fact";
    }

    void labelsFollowTheTables()
    {
        QFETCH(QString, category);
        QFETCH(QString, normalized);
        QFETCH(QString, label);
        // Both functions get the raw text, spaces included, so each has to trim for itself.
        QCOMPARE(normalizeChatMemoryCategory(category), normalized);
        QCOMPARE(chatMemoryCategoryLabel(category), label);
    }

    void importanceLabelsClampToThreeSteps()
    {
        // Position n + 1 holds the label for n, since the loop starts at -1. Values up to 1 read
        // as low, 2 as medium and 3 or more as high: -1 looks at position 0, and 5 at position 6.
        const QStringList expected{"低", "低", "低", "中", "高", "高", "高"};
        for (int n = -1; n <= 5; ++n)
            QCOMPARE(chatMemoryImportanceLabel(n), expected.at(n + 1));
    }

    // ---- novel mode ----

    void novelModeStartsOnlyWhereOffered_data()
    {
        // A number instead of a flag, because an account whose settings were never set is a case
        // of its own beside on and off.
        QTest::addColumn<int>("settings"); // 0 none, 1 off, 2 on
        QTest::addColumn<bool>("selection");
        QTest::newRow("no settings") << 0 << false;
        QTest::newRow("switched off") << 1 << false;
        QTest::newRow("in selection mode") << 2 << true;
    }

    void novelModeStartsOnlyWhereOffered()
    {
        QFETCH(int, settings);
        QFETCH(bool, selection);
        ChatRig rig;
        rig.hold(mixedMessages(2));
        // With 0 the state's settings are left untouched, which is not the same as storing
        // settings with the switch off.
        if (settings > 0)
            offerNovelMode(rig, settings == 2);
        serveReplies(rig.service(), {replyStream({QStringLiteral("续")})});
        ChatScreen* page = rig.open();
        if (selection)
            page->enterSelectionMode();
        // The start is called directly, since the button is not there in the rows without the
        // switch. The refusal therefore has to come from the page itself, and the task has to end
        // instead of waiting for a chance to run.
        runTask(page->startNovelMode());
        idle(rig);
        QVERIFY(!page->novelModeRunning());
        // A refused start takes no run token; each accepted start or pause moves it on.
        QCOMPARE(page->novelRunToken(), 0);
        QCOMPARE(continuations(rig), 0);
        // Without the account's switch the composer shows no novel-mode button at all.
        QCOMPARE(rig.composer()->novelModeButton()->isVisibleTo(rig.composer()), settings == 2);
    }

    void theLoopWaitsForARunningReplyAndGoesOnUntilPaused()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        offerNovelMode(rig);
        auto first = std::make_shared<FakeGate>();
        auto second = std::make_shared<FakeGate>();
        // Replies are handed out in the order of the requests: the held one goes to the user's
        // message, the open one to the first continuation, and the last keeps the second
        // continuation in flight while the test looks at the messages.
        serveReplies(rig.service(), {held(QStringLiteral("用户的回复"), first), replyStream({QStringLiteral("第一段续写。")}),
                                     held(QStringLiteral("第二段续写。"), second)});
        ChatScreen* page = rig.open();
        rig.type(QStringLiteral("开始吧"));
        rig.pressEnter();
        // The user's reply must be under way before novel mode starts, or the loop would have
        // nothing to wait for and would send at once.
        QTRY_VERIFY(rig.state().chatSendingFor(kChatId));

        GlyphButton* button = rig.composer()->novelModeButton();
        QCOMPARE(button->objectName(), QStringLiteral("novel-mode-play"));
        QCOMPARE(button->toolTip(), QStringLiteral("开启小说模式"));
        button->click();
        QVERIFY(page->novelModeRunning());
        QVERIFY(page->novelAutoFollow());
        QCOMPARE(button->objectName(), QStringLiteral("novel-mode-pause"));
        QCOMPARE(button->toolTip(), QStringLiteral("暂停小说模式"));
        // While the user's reply streams the loop only looks again every 240 ms.
        QTRY_VERIFY(rig.h.fixture.clock().pauses.count(std::chrono::milliseconds(240)) >= 3);
        // The loop has looked at least three times by now and the reply is still held, so zero
        // means that it waited, not that it had no time to send.
        QCOMPARE(continuations(rig), 0);

        first->open();
        // The first continuation follows the reply; the second is sent as soon as it is done.
        QTRY_COMPARE(continuations(rig), 2);
        const QList<ChatMessage> messages = rig.state().messagesFor(kChatId);
        // The continuation prompt goes to the service but must not appear in the conversation as a
        // message.
        QVERIFY(std::none_of(messages.begin(), messages.end(),
                             [](const ChatMessage& m) { return m.content() == QStringLiteral("（继续）"); }));
        // The last message is the reply still in flight, so the finished first continuation is the
        // one before it.
        QCOMPARE(messages.at(messages.size() - 2).content(), QStringLiteral("第一段续写。"));
        QVERIFY(messages.at(messages.size() - 2).ephemeralPrompt);

        // Pausing lets the reply in flight finish and sends nothing more.
        button->click();
        QVERIFY(!page->novelModeRunning());
        QCOMPARE(button->objectName(), QStringLiteral("novel-mode-play"));
        // Opened only after the pause: a reply that finished while the mode was still on would
        // bring a third continuation.
        second->open();
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        QTRY_COMPARE(rig.state().messagesFor(kChatId).last().content(), QStringLiteral("第二段续写。"));
        idle(rig);
        QCOMPARE(continuations(rig), 2);
    }

    void pausingAndStartingQuicklyLeavesOneLoop()
    {
        ChatRig rig;
        auto first = std::make_shared<FakeGate>();
        auto second = std::make_shared<FakeGate>();
        // The first reply is held, so both toggles below happen while the loop is waiting for it.
        ChatScreen* page = startWithHeldContinuations(rig, first, second);
        QTRY_COMPARE(continuations(rig), 1);
        page->toggleNovelMode();
        page->toggleNovelMode();
        QVERIFY(page->novelModeRunning());
        // Start, pause and start again each moved the token on by one: 1, 2, 3. The loop from the
        // first start belongs to token 1 and can be told from the current one.
        QCOMPARE(page->novelRunToken(), 3);

        first->open();
        QTRY_COMPARE(continuations(rig), 2);
        idle(rig);
        // The second reply is still held, so the current loop has no reason to send. A count above
        // two would mean that the loop from the first start had gone on as well.
        QCOMPARE(continuations(rig), 2);
        // The pause comes before the gate opens, so the end of the second reply starts nothing
        // new.
        page->pauseNovelMode();
        second->open();
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        idle(rig);
        QCOMPARE(continuations(rig), 2);
    }

    void stoppingTheStreamingReplyPausesFirst()
    {
        ChatRig rig;
        // The second piece is set so far behind the first that the reply is still streaming when
        // it is stopped.
        ChatScreen* page = startNovelMode(rig, {FakeResponse::stream({{"开头", 0}, {"很久以后", 60000}})});
        // Waiting for the first piece makes sure that the last message is the streaming reply,
        // whose id is taken next.
        QTRY_COMPARE(rig.state().messagesFor(kChatId).last().content(), QStringLiteral("开头"));
        const QString replyId = rig.state().messagesFor(kChatId).last().id;
        QTRY_VERIFY(rig.bubble(replyId));
        rig.tap(replyId);
        rig.press(replyId, QStringLiteral("中止生成"));
        // Checked without waiting: the press itself must pause the mode. If the reply were cut off
        // first, the loop could take it for finished and send the next continuation.
        QVERIFY(!page->novelModeRunning());
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        idle(rig);
        QCOMPARE(continuations(rig), 1);
    }

    void aFailedContinuationPausesAndSaysWhy()
    {
        ChatRig rig;
        ChatScreen* page = startNovelMode(rig, {FakeResponse::json({{"message", "积分不足"}}, 402)});
        QTRY_VERIFY(!page->novelModeRunning());
        // The number of attempts before the pause is left open; what matters is that at least one
        // was made and that none follows.
        const int sent = continuations(rig);
        QVERIFY(sent >= 1);
        idle(rig);
        QCOMPARE(continuations(rig), sent);
        QCOMPARE(rig.composer()->novelModeButton()->objectName(), QStringLiteral("novel-mode-play"));
        // The failure stays in the conversation and the snack bar names it.
        const QString failure = rig.state().messagesFor(kChatId).last().content();
        QVERIFY(!failure.isEmpty());
        // The expected text is built from the message found in the conversation, so both places
        // must give the same reason.
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("小说模式已暂停：") + failure);
    }

    void touchingTheListStopsFollowingButNotTheStory()
    {
        ChatRig rig;
        auto gate = std::make_shared<FakeGate>();
        // The first reply is held so that the touch falls in the middle of a running continuation.
        ChatScreen* page =
            startNovelMode(rig, {held(QStringLiteral("一。"), gate), replyStream({QStringLiteral("二。")})}, 6);
        QTRY_COMPARE(continuations(rig), 1);
        QVERIFY(page->novelAutoFollow());
        QTest::mousePress(rig.list()->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
        QTest::mouseRelease(rig.list()->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
        QVERIFY(page->novelModeRunning());
        QVERIFY(!page->novelAutoFollow());
        // Following the story and scrolling automatically are separate flags; a touch without a
        // drag clears only the first.
        QVERIFY(page->autoScrollEnabled());
        gate->open();
        // At least three, not exactly: the second reply is not held, so the loop may already be
        // further on when the count is read.
        QTRY_VERIFY(continuations(rig) >= 3);
        // Continuations sent after the touch must not switch following back on.
        QVERIFY(!page->novelAutoFollow());
        page->pauseNovelMode();
        // A new start follows again.
        page->toggleNovelMode();
        QVERIFY(page->novelAutoFollow());
        page->pauseNovelMode();
    }

    void aCoveringPageKeepsTheStoryGoingAndClosingEndsIt()
    {
        ChatRig rig;
        auto first = std::make_shared<FakeGate>();
        auto second = std::make_shared<FakeGate>();
        ChatScreen* page = startWithHeldContinuations(rig, first, second);
        QTRY_COMPARE(continuations(rig), 1);
        // The covered page is hidden but not destroyed, and the loop depends on its existence, not
        // on its visibility.
        rig.h.navigator->push(new QWidget);
        QTRY_VERIFY(!page->isVisible());
        first->open();
        QTRY_COMPARE(continuations(rig), 2);
        QVERIFY(page->novelModeRunning());

        // QPointer turns null when the page is destroyed, which makes its end observable without
        // touching a dead object.
        QPointer<ChatScreen> guard(page);
        rig.h.show(new QWidget);
        QTRY_VERIFY(!guard);
        // The page is gone, so the rig must not go on pointing to it.
        rig.page = nullptr;
        // Opened only after the page was destroyed, so the rest of the reply has to reach the
        // conversation through the application state alone.
        second->open();
        // The reply in flight still finishes; nothing follows it.
        QTRY_COMPARE(rig.state().messagesFor(kChatId).last().content(), QStringLiteral("二。"));
        QTRY_VERIFY(!rig.state().chatSendingFor(kChatId));
        idle(rig);
        QCOMPARE(continuations(rig), 2);
    }

    // ---- memory drafts ----

    void aDraftOpensTheEditorAndSavesTheMemory()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        auto gate = std::make_shared<FakeGate>();
        // The draft is held so that the busy state can be seen. Its category is unknown and it is
        // marked inactive: the first has to become "fact" in the editor, the second has to survive
        // until the save.
        rig.service().on("POST", kSuggestPath,
                         FakeResponse::json({{"data",
                                              {{"type", "秘密"},
                                               {"content", "用户第一次来到星港"},
                                               {"importance", 3},
                                               {"source_message_id", "m2"},
                                               {"is_active", false}}}})
                             .heldBy(gate));
        // The answer deliberately differs from what is typed below; the checks read the request
        // that was sent, not this answer.
        rig.service().on("POST", kMemoriesPath,
                         FakeResponse::json({{"data", {{"id", 9}, {"content", "x"}, {"type", "plot"}}}}));
        ChatScreen* page = rig.open();
        rig.tap(QStringLiteral("m2"));
        rig.press(QStringLiteral("m2"), QStringLiteral("生成记忆"));
        QTRY_COMPARE(rig.service().requestsTo(kSuggestPath).size(), 1);
        QVERIFY(page->memoryBusyMessageIds().contains(QStringLiteral("m2")));
        // The button is looked up by its busy label, so finding it also shows that the label
        // changed.
        GlyphButton* busy = rig.bubble(QStringLiteral("m2"))->controlsBar()->button(QStringLiteral("正在生成记忆"));
        QVERIFY(busy);
        QVERIFY(!busy->isEnabled());
        // A second press while the draft is generated asks nothing more.
        page->createMemoryFromMessage(QStringLiteral("m2"));
        // Gives a wrongly sent second request time to arrive; the requests are counted after the
        // gate opens.
        rig.settle();
        const Json asked = rig.service().requestsTo(kSuggestPath).first().json();
        QCOMPARE(asked.at("source_message_id"), Json("m2"));
        QCOMPARE(asked.at("character_id"), Json(kChatId));

        gate->open();
        QTRY_VERIFY(rig.h.navigator->topDialog());
        QCOMPARE(rig.service().requestsTo(kSuggestPath).size(), 1);
        // The message stops being busy by the time the editor is open, not only once the memory is
        // saved.
        QVERIFY(page->memoryBusyMessageIds().isEmpty());
        DialogRoute* dialog = rig.h.navigator->topDialog();
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("新增记忆"));
        auto* category = dialog->findChild<QComboBox*>(QStringLiteral("memoryCategory"));
        QCOMPARE(category->currentText(), QStringLiteral("事实"));
        QCOMPARE(category->count(), 5);
        auto* importance = dialog->findChild<QSlider*>(QStringLiteral("memoryImportanceSlider"));
        QCOMPARE(importance->value(), 3);
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("memoryImportanceLabel"))->text(), QStringLiteral("高"));
        auto* content = dialog->findChild<QPlainTextEdit*>(QStringLiteral("memoryContentField"));
        QCOMPARE(content->toPlainText(), QStringLiteral("用户第一次来到星港"));

        // The entry at index 4 is the one saved as "plot" below, so the order of the list matters
        // here.
        category->setCurrentIndex(4);
        importance->setValue(1);
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("memoryImportanceLabel"))->text(), QStringLiteral("低"));
        // The spaces around the text are there to be trimmed: the request must carry it without
        // them.
        content->setPlainText(QStringLiteral("  用户第一次来到星港，很紧张  "));
        QVERIFY(rig.answerDialog(QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(rig.service().requestsTo(kMemoriesPath).size(), 1);
        const Json saved = rig.service().requestsTo(kMemoriesPath).first().json();
        QCOMPARE(saved.at("character_id"), Json(kChatId));
        QCOMPARE(saved.at("content"), Json("用户第一次来到星港，很紧张"));
        QCOMPARE(saved.at("type"), Json("plot"));
        QCOMPARE(saved.at("importance"), Json(1));
        // The editor's active switch was not touched, so this is the draft's own value carried
        // through.
        QCOMPARE(saved.at("is_active"), Json(false));
        QCOMPARE(saved.at("source_message_id"), Json("m2"));
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("记忆已保存"));
        QVERIFY(!rig.h.navigator->topDialog());
    }

    void noDraftOrAFailedOneSaysSoAndFreesTheButton_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("no draft") << false;
        QTest::newRow("service error") << true;
    }

    void noDraftOrAFailedOneSaysSoAndFreesTheButton()
    {
        QFETCH(bool, fails);
        ChatRig rig;
        rig.hold(mixedMessages(2));
        // Either an error status with a message or a successful answer whose data is null; both
        // leave the page without a draft.
        rig.service().on("POST", kSuggestPath,
                         fails ? FakeResponse::json({{"message", "分析超时"}}, 500)
                               : FakeResponse::json({{"data", nullptr}}));
        ChatScreen* page = rig.open();
        page->createMemoryFromMessage(QStringLiteral("m2"));
        QTRY_VERIFY(page->memoryBusyMessageIds().isEmpty());
        // Both rows end on this same message; the service error is announced before it.
        QTRY_COMPARE(rig.h.lastMessage(),
                     QStringLiteral("这条回复没有生成出合适的长期记忆"));
        // Compared with the row's flag, so the error text must be present after a failure and
        // absent when there was simply no draft.
        QCOMPARE(rig.h.messages.contains(QStringLiteral("记忆生成失败，可手动填写：分析超时")), fails);
        QVERIFY(!rig.h.navigator->topDialog());
        QVERIFY(rig.service().requestsTo(kMemoriesPath).isEmpty());
    }

    void blankContentSavesNothing()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        // Empty content is still a draft and opens the editor, unlike null data.
        rig.service().on("POST", kSuggestPath, FakeResponse::json({{"data", {{"content", ""}, {"type", "fact"}}}}));
        ChatScreen* page = rig.open();
        page->createMemoryFromMessage(QStringLiteral("m2"));
        QTRY_VERIFY(rig.h.navigator->topDialog());
        auto* content = rig.h.navigator->topDialog()->findChild<QPlainTextEdit*>(QStringLiteral("memoryContentField"));
        // A blank draft puts the caret in the content at once.
        QTRY_VERIFY(content->hasFocus());
        // A line break between spaces counts as blank too.
        content->setPlainText(QStringLiteral("   \n  "));
        QVERIFY(rig.answerDialog(QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("记忆内容不能为空"));
        QVERIFY(rig.service().requestsTo(kMemoriesPath).isEmpty());
    }

    void aFailedSaveOpensTheEditorAgainWithTheText()
    {
        ChatRig rig;
        rig.hold(mixedMessages(2));
        rig.service().on("POST", kSuggestPath,
                         FakeResponse::json({{"data", {{"content", "草稿"}, {"type", "preference"}, {"importance", 2}}}}));
        // The first save fails. The route is registered again further down, before the second
        // attempt.
        rig.service().on("POST", kMemoriesPath, FakeResponse::json({{"message", "服务繁忙"}}, 503));
        ChatScreen* page = rig.open();
        page->createMemoryFromMessage(QStringLiteral("m2"));
        QTRY_VERIFY(rig.h.navigator->topDialog());
        DialogRoute* first = rig.h.navigator->topDialog();
        // Content and importance are changed while the category stays as drafted, so the reopened
        // editor can be checked for edited and unedited values alike.
        first->findChild<QPlainTextEdit*>(QStringLiteral("memoryContentField"))->setPlainText(QStringLiteral("我改过的内容"));
        first->findChild<QSlider*>(QStringLiteral("memoryImportanceSlider"))->setValue(3);
        QVERIFY(rig.answerDialog(QStringLiteral("dialogConfirm")));
        // Searched among all messages, so a later one cannot hide it.
        QTRY_VERIFY(rig.h.messages.contains(QStringLiteral("记忆保存失败：服务繁忙")));

        QTRY_VERIFY(rig.h.navigator->topDialog());
        DialogRoute* again = rig.h.navigator->topDialog();
        QCOMPARE(again->findChild<QPlainTextEdit*>(QStringLiteral("memoryContentField"))->toPlainText(),
                 QStringLiteral("我改过的内容"));
        // The slider shows the edited 3, not the draft's 2: the editor is filled from the failed
        // save, not from the draft.
        QCOMPARE(again->findChild<QSlider*>(QStringLiteral("memoryImportanceSlider"))->value(), 3);
        QCOMPARE(again->findChild<QComboBox*>(QStringLiteral("memoryCategory"))->currentText(), QStringLiteral("偏好"));

        // Registering the same path again replaces the failing answer, so confirming the unchanged
        // editor now succeeds.
        rig.service().on("POST", kMemoriesPath, FakeResponse::json({{"data", {{"id", 3}, {"content", "我改过的内容"}}}}));
        QVERIFY(rig.answerDialog(QStringLiteral("dialogConfirm")));
        QTRY_COMPARE(rig.h.lastMessage(), QStringLiteral("记忆已保存"));
        // One failed and one successful request; the second carries the same edited text.
        QCOMPARE(rig.service().requestsTo(kMemoriesPath).size(), 2);
        QCOMPARE(rig.service().requestsTo(kMemoriesPath).last().json().at("content"), Json("我改过的内容"));
        QVERIFY(!rig.h.navigator->topDialog());
    }

    // The editor fits the window: on a short one its fields scroll, every control can be
    // brought into sight and the buttons never leave it; a tall one shows all at once.
    void theEditorFitsTheWindow_data()
    {
        QTest::addColumn<int>("windowHeight");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("tall window") << 900 << false;
        QTest::newRow("short window") << 320 << true;
    }

    void theEditorFitsTheWindow()
    {
        QFETCH(int, windowHeight);
        QFETCH(bool, scrolls);
        ScreenHarness h(900, windowHeight);
        // The editor is run without a chat page. It opens its dialog while nobody waits for the
        // task yet; the task is kept so that the answer can be taken from it at the end.
        auto editing = runChatMemoryEditor(h.navigator, &h.window, QStringLiteral("编辑记忆"),
                                           ChatMemoryEditorValues{QStringLiteral("plot"), QStringLiteral("旧内容"), 2, false});
        QTRY_VERIFY(h.navigator->topDialog());
        QWidget* frame = h.navigator->topDialog()->content();
        QTRY_VERIFY(frame->isVisible());
        // The frame's rectangle is moved into the navigator's coordinates first, as the two can
        // only be compared in the same system.
        QVERIFY(h.navigator->rect().contains(QRect(frame->mapTo(h.navigator, QPoint()), frame->size())));
        auto* scroll = frame->findChild<QScrollArea*>();
        QVERIFY(scroll);
        // Laid out: the fields scroll only when the window is short.
        QTRY_COMPARE(scroll->verticalScrollBar()->maximum() > 0, scrolls);
        QTRY_COMPARE(scroll->verticalScrollBar()->isVisible(), scrolls);
        // In sight: inside the dialog and, for the fields, inside the scroll area's viewport.
        const auto inSight = [&](QWidget* widget) {
            if (!frame->rect().contains(QRect(widget->mapTo(frame, QPoint()), widget->size())))
                return false;
            QWidget* viewport = scroll->viewport();
            // The title and the buttons are not inside the scroll area, so for them lying within
            // the frame is enough.
            return !viewport->isAncestorOf(widget)
                || viewport->rect().contains(QRect(widget->mapTo(viewport, QPoint()), widget->size()));
        };
        // Checked before any scrolling, so they must be in sight without the user's help.
        for (const char* name : {"dialogTitle", "dialogCancel", "dialogConfirm"})
            QVERIFY2(inSight(frame->findChild<QWidget*>(QLatin1String(name))), name);
        for (const char* name : {"memoryCategory", "memoryContentField", "memoryImportanceSlider", "memoryActive"}) {
            QWidget* control = frame->findChild<QWidget*>(QLatin1String(name));
            QVERIFY2(control, name);
            // ensureVisible takes a point in the coordinates of the scrolled widget, not of the
            // viewport.
            const QPoint centre = control->mapTo(scroll->widget(), control->rect().center());
            // The margins reach from the centre past the control's edges, so all of it is brought
            // in. For a height of 40 the centre is at 19 and the margin 21, which covers -2 to 40.
            scroll->ensureVisible(centre.x(), centre.y(), control->width() / 2 + 1, control->height() / 2 + 1);
            QVERIFY2(inSight(control), name);
        }

        // The controls still edit the values the dialog answers with.
        frame->findChild<QSlider*>(QStringLiteral("memoryImportanceSlider"))->setValue(3);
        QTest::mouseClick(frame->findChild<QPushButton*>(QStringLiteral("dialogConfirm")), Qt::LeftButton);
        // The click has already answered the dialog; running the task to its end yields the
        // values. The task is moved in and must not be used afterwards.
        const std::optional<ChatMemoryEditorValues> answer = runTask(std::move(editing));
        QVERIFY(answer);
        // Only the importance was changed, from 2 to 3; the other values must come back as they
        // were passed in.
        QCOMPARE(answer->category, QStringLiteral("plot"));
        QCOMPARE(answer->content, QStringLiteral("旧内容"));
        QCOMPARE(answer->importance, qint64(3));
        QCOMPARE(answer->active, false);
    }
};

// Supplies main() with the QApplication the widgets need. The moc output is included after it
// because the class with Q_OBJECT is declared in this source file, not in a header.
QTEST_MAIN(TestNovelModeAndMemoryDrafts)
#include "test_novel_mode_and_memory_drafts.moc"
