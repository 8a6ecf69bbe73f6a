// The demo account's conversations on the sample world, through the client's state and
// chat page: the long conversation reaches its first message after a restart of the
// client on the stored session, and the conversations the user starts, renames, clears
// and deletes show in the recent chats as the user left them.

#include "sample_world.h"

#include "support/message_lists.h"
#include "support/screen_harness.h"
#include "support/task_runner.h"

#include "screens/chat/chat_message_list.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/message_bubble.h"
#include "message_views/markdown_message.h"
#include "screens/chat/chat_glyph_button.h"
#include "state/app_state.h"

#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

using namespace korvel;
using namespace korvel::sample;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

struct Demo {
    // The world outlives the harness: the service's routes read it until the harness ends.
    SampleWorld world;
    ScreenHarness h{1000, 900};

    Demo()
    {
        h.fixture.serveBootstrapRoutes();
        seedWorld(h.fixture.service(), world);
    }

    AppState& state() { return h.fixture.state(); }

    void signIn() { runTask(state().loginWithPassword(world.demo().email, world.demo().password)); }

    // Quits the client and starts it again on the same device: the stored session
    // signs in without a password.
    void restart()
    {
        h.navigator->resetTo(new QWidget);
        QTest::qWait(20);
        h.fixture.restartProcess();
        h.context->appState = &h.fixture.state();
        h.context->repository = &h.fixture.repository();
        h.context->apiClient = &h.fixture.client();
        h.context->storage = &h.fixture.store();
        runTask(state().initialize());
    }

    QList<qint64> recentIds()
    {
        QList<qint64> ids;
        if (state().homeSnapshot)
            for (const RecentChat& chat : state().homeSnapshot->recentChats)
                ids.append(chat.conversationId);
        return ids;
    }
    const RecentChat* recent(qint64 id)
    {
        if (state().homeSnapshot)
            for (const RecentChat& chat : state().homeSnapshot->recentChats)
                if (chat.conversationId == id)
                    return &chat;
        return nullptr;
    }
};

// A press, a short hold and a release through the window, at the widget's middle or
// at a point of it.
void pressAndRelease(QWidget* target, std::optional<QPoint> point = std::nullopt)
{
    QVERIFY(target);
    QWindow* window = target->window()->windowHandle();
    QVERIFY(window);
    const QPoint at = target->mapTo(target->window(), point.value_or(target->rect().center()));
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    QTest::qWait(30);
    QTest::mouseRelease(window, Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
}

// The user messages of a history, by text.
QStringList userTexts(const QList<ChatMessage>& messages)
{
    QStringList texts;
    for (const ChatMessage& message : messages)
        if (message.role == u"user"_s)
            texts << message.content();
    return texts;
}

// The ids "long-1".."long-500" once each, oldest first.
bool wholeLongConversation(const QList<ChatMessage>& messages)
{
    if (messages.size() != 500)
        return false;
    for (qsizetype i = 0; i < messages.size(); ++i)
        if (messages[i].id != u"long-%1"_s.arg(i + 1))
            return false;
    return true;
}

} // namespace

class TestSampleConversations : public QObject {
    Q_OBJECT
private slots:
    // Signed in, the long conversation was synchronised; after a restart it shows its
    // newest messages at once, and older pages (from the device, then from the service)
    // lead back to its first message.
    void afterARestartOlderPagesReachTheFirstMessage()
    {
        Demo demo;
        demo.signIn();
        const qint64 id = longConversationCharacterId(demo.world);
        QVERIFY(demo.recentIds().contains(id));
        QCOMPARE(demo.state().messagesFor(id).size(), 80);

        demo.restart();
        AppState& state = demo.state();
        QVERIFY(!state.isBootstrapping);
        QCOMPARE(state.messagesFor(id).size(), 20);
        QCOMPARE(state.messagesFor(id).last().id, u"long-500"_s);
        QVERIFY(state.chatHasMoreOlderMessages(id));
        // Opening it keeps what the start-up showed.
        runTask(state.ensureChatLoaded(id));
        QVERIFY(state.chatHasMoreOlderMessages(id));

        for (int page = 0; page < 100 && state.chatHasMoreOlderMessages(id); ++page)
            runTask(state.loadOlderChatMessages(id));
        QVERIFY(!state.chatHasMoreOlderMessages(id));
        QVERIFY(wholeLongConversation(state.messagesFor(id)));
    }

    // The same through the chat page after the restart: the reader turns the wheel up
    // until nothing older is left, and the first message is at the top of the list.
    void afterARestartTheWheelScrollsBackToTheFirstMessage()
    {
        Demo demo;
        demo.signIn();
        demo.restart();
        const qint64 id = longConversationCharacterId(demo.world);
        const std::optional<Character> character = demo.world.characterById(id);
        QVERIFY(character);
        // Each wheel turn comes a second after the last: the page's spacing of older
        // pages never holds one back.
        qint64 nowMs = 1'800'000'000'000;
        demo.h.context->clock = [&nowMs] {
            nowMs += 1000;
            return MicroDateTime::fromMicrosecondsSinceEpoch(nowMs * 1000, true);
        };
        auto* page = new ChatScreen(*demo.h.context, *character, id);
        QSignalSpy opened(page, &ChatScreen::opened);
        demo.h.show(page);
        QVERIFY(!opened.isEmpty() || opened.wait(20000));
        ChatMessageList* list = page->messageList();
        list->setAnimated(false);
        QCoreApplication::processEvents();
        QCOMPARE(list->messageEntryCount(), 20);

        // Wheel turns where a real one lands after passing the bubble under the pointer.
        QWidget* viewport = list->viewport();
        const QPoint at = viewport->rect().center();
        AppState& state = demo.state();
        const auto olderLeft = [&] { return state.chatHasMoreOlderMessages(id) || list->scrollOffset() > 0; };
        for (int turn = 0; turn < 3000 && olderLeft(); ++turn) {
            QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 600), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(viewport, &event);
            QTRY_VERIFY(!state.chatOlderLoadingFor(id));
            QCoreApplication::processEvents();
        }
        QVERIFY(!state.chatHasMoreOlderMessages(id));
        QCOMPARE(list->scrollOffset(), 0);
        QVERIFY(wholeLongConversation(state.messagesFor(id)));
        QCOMPARE(list->messageEntryCount(), 500);
        QVERIFY(list->bubbleFor(u"long-1"_s));
    }

    // Turn edits on the long conversation keep every message at the service that the
    // client did not load: the conversation is stored whole, with only the change.
    void turnEditsKeepTheOlderHistoryAtTheService()
    {
        Demo demo;
        demo.signIn();
        const qint64 id = longConversationCharacterId(demo.world);
        const std::optional<Character> character = demo.world.characterById(id);
        QVERIFY(character);
        AppState& state = demo.state();
        QCOMPARE(state.messagesFor(id).size(), 80);
        const auto atService = [&] { return demo.world.demoChats().conversations.value(id).messages; };

        runTask(state.regenerateTurnReply(*character, id, u"long-500"_s), 120000);
        QCOMPARE(atService().size(), 500);
        QCOMPARE(atService().first().id, u"long-1"_s);
        QCOMPARE(atService().last().alternatives.size(), 4); // three seeded versions and the new one

        // The new reply took the old one's place under an id of its own.
        runTask(state.removeTurnForMessage(*character, id, state.messagesFor(id).last().id));
        QCOMPARE(atService().size(), 498);
        QCOMPARE(atService().first().id, u"long-1"_s);
        QCOMPARE(atService().last().id, u"long-498"_s);

        runTask(state.deleteMessagesForCharacter(*character, id, {u"long-497"_s}));
        QCOMPARE(atService().size(), 497);
        QCOMPARE(atService().first().id, u"long-1"_s);
        // Everything older than the 80 loaded messages is there, in order.
        QStringList older;
        for (int n = 1; n <= 420; ++n)
            older << u"long-%1"_s.arg(n);
        QCOMPARE(ids(atService().mid(0, 420)), older);
    }

    // On the chat page the user sends a message and presses the stop control under the
    // streaming reply, then sends another and quits while its reply streams: after the
    // next start both messages are on the device, and once the conversation is opened at
    // the service and on the page.
    void aStopAndAQuitMidReplyKeepTheUsersMessages()
    {
        Demo demo;
        // Now is after the long conversation's last message.
        demo.h.fixture.clock().micros = 1'800'000'000'000'000;
        demo.signIn();
        const qint64 id = longConversationCharacterId(demo.world);
        const std::optional<Character> character = demo.world.characterById(id);
        QVERIFY(character);
        const auto atService = [&] { return userTexts(demo.world.demoChats().conversations.value(id).messages); };
        const auto onDevice = [&] { return userTexts(demo.h.fixture.store().readMessages(id)); };

        // Types and sends a message on a fresh page; returns once its reply streams.
        const auto sendOnPage = [&](const QString& text) -> ChatScreen* {
            auto* page = new ChatScreen(*demo.h.context, *character, id);
            QSignalSpy opened(page, &ChatScreen::opened);
            demo.h.show(page);
            if (opened.isEmpty() && !opened.wait(20000))
                return nullptr;
            QPlainTextEdit* field = page->composer()->editor();
            field->setFocus();
            // Chinese arrives through the input method, committed at once.
            QInputMethodEvent typed;
            typed.setCommitString(text);
            QCoreApplication::sendEvent(field, &typed);
            if (page->composer()->text() != text)
                return nullptr;
            pressAndRelease(page->composer()->sendButton());
            const bool streaming = QTest::qWaitFor(
                [&] {
                    const QList<ChatMessage> shown = demo.state().messagesFor(id);
                    return !shown.isEmpty() && shown.last().isStreaming && !shown.last().content().isEmpty();
                },
                20000);
            return streaming ? page : nullptr;
        };

        ChatScreen* page = sendOnPage(u"先停一下"_s);
        QVERIFY(page);
        const QString replyId = demo.state().messagesFor(id).last().id;
        // A press on the reply's text opens its control bar.
        QTRY_VERIFY(page->messageList()->bubbleFor(replyId) && page->messageList()->bubbleFor(replyId)->markdown());
        pressAndRelease(page->messageList()->bubbleFor(replyId)->markdown(), QPoint(6, 6));
        QTRY_VERIFY(page->messageList()->bubbleFor(replyId)->controlsBar()
                    && page->messageList()->bubbleFor(replyId)->controlsBar()->button(u"中止生成"_s));
        pressAndRelease(page->messageList()->bubbleFor(replyId)->controlsBar()->button(u"中止生成"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!demo.state().chatSendingFor(id), 20000);
        QCOMPARE(userTexts(demo.state().messagesFor(id)).last(), u"先停一下"_s);
        QTRY_COMPARE(onDevice().last(), u"先停一下"_s);
        QTRY_COMPARE(atService().last(), u"先停一下"_s);

        demo.h.fixture.clock().advance(std::chrono::seconds(5));
        QVERIFY(sendOnPage(u"再说一句就走"_s));
        demo.restart();
        const QStringList kept{u"先停一下"_s, u"再说一句就走"_s};
        QCOMPARE(onDevice().mid(onDevice().size() - 2), kept);
        // An upload the quit cut goes at the next start.
        QTRY_COMPARE(atService().mid(atService().size() - 2), kept);
        runTask(demo.state().ensureChatLoaded(id));
        const QStringList shown = userTexts(demo.state().messagesFor(id));
        QCOMPARE(shown.mid(shown.size() - 2), (QStringList{u"先停一下"_s, u"再说一句就走"_s}));
    }

    // A chat with a community character joins the recent chats at the top, keeps its
    // new title, stays with nothing said when cleared and leaves the list when deleted;
    // the next start finds it as the user left it.
    void theRecentChatsShowWhatTheUserDid()
    {
        Demo demo;
        demo.signIn();
        const QList<qint64> seeded = demo.recentIds();
        QCOMPARE(seeded.size(), 5);
        QVERIFY(demo.world.communityCharacter);
        // A generated community character the demo never chatted with.
        std::optional<Character> character;
        for (qint64 id = 1; id < 100000 && !character; ++id)
            if (!seeded.contains(id))
                character = demo.world.communityCharacter(id);
        QVERIFY(character);
        const qint64 id = character->id;
        QVERIFY(!demo.recentIds().contains(id));

        demo.state().activeConversationId = id;
        runTask(demo.state().sendMessage(*character, id, u"你好呀"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!demo.state().chatSendingFor(id), 20000);
        runTask(demo.state().refreshHomeSnapshot());
        // Pinned chats lead; the new one is the newest of the rest.
        const QList<qint64> ids = demo.recentIds();
        QCOMPARE(ids.size(), 6);
        qsizetype firstUnpinned = 0;
        while (firstUnpinned < ids.size() && demo.recent(ids[firstUnpinned])->isPinned)
            ++firstUnpinned;
        QCOMPARE(ids.value(firstUnpinned), id);
        QCOMPARE(demo.recent(id)->lastMessage.role, u"assistant"_s);
        QVERIFY(!demo.recent(id)->lastMessage.content().isEmpty());

        ChatConversation conversation{.id = id, .character = *character, .title = character->name};
        runTask(demo.state().renameConversation(conversation, u"雨夜的约定"_s));
        runTask(demo.state().clearConversationHistory(*character, id));
        runTask(demo.state().refreshHomeSnapshot());
        QVERIFY(demo.recent(id));
        QCOMPARE(demo.recent(id)->title, u"雨夜的约定"_s);
        QVERIFY(demo.recent(id)->lastMessage.content().isEmpty());

        // Said again, then deleted: gone, the seeded chats stay.
        runTask(demo.state().sendMessage(*character, id, u"再聊一次"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!demo.state().chatSendingFor(id), 20000);
        runTask(demo.state().refreshHomeSnapshot());
        QVERIFY(demo.recent(id));
        runTask(demo.state().deleteConversation(id));
        runTask(demo.state().refreshHomeSnapshot());
        QVERIFY(!demo.recent(id));
        const QList<qint64> left = demo.recentIds();
        QCOMPARE(QSet<qint64>(left.begin(), left.end()), QSet<qint64>(seeded.begin(), seeded.end()));
    }
};

QTEST_MAIN(TestSampleConversations)
#include "test_sample_conversations.moc"
