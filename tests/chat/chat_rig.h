/*
 * Gives chat tests one object that builds the app state, shows the page and acts as the user. A
 * test seeds the conversation with hold(), calls open(), then types, taps and presses through the
 * rig, and reads results back from the state, the bubbles or the clipboard. open() must come
 * before any helper that touches the page, because they all go through the page pointer it sets.
 * Clicks are followed by settle(), so queued work runs before the test checks anything. A missing
 * bubble or control aborts the test program, while a missing dialog is reported by the return
 * value.
 */
#pragma once

// A chat page on a real AppState over the fake service: a test window, a character
// whose default conversation has the character's id, a clipboard that records, and
// helpers to seed messages, open the page and press its controls.

#include "support/chat_state_fixture.h"
#include "support/reply_fixture.h"
#include "support/screen_harness.h"
#include "support/task_runner.h"
#include "support/widget_lookup.h"

#include "app/app_context.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_glyph_button.h"
#include "message_views/markdown_message.h"
#include "screens/chat/chat_message_body.h"
#include "screens/chat/chat_message_list.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/message_bubble.h"
#include "state/app_state.h"
#include "utils/api_error.h"
#include "utils/copy_to_clipboard.h"

#include <QInputMethodEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace korvel::testing {

class RecordingClipboard : public ClipboardWriter {
public:
    void setText(const QString& text) override
    {
        // Thrown before the append, so texts holds only the copies that succeeded.
        if (fails)
            throw ApiError(QStringLiteral("refused"));
        texts.append(text);
    }
    QStringList texts;
    bool fails = false;
};

inline constexpr qint64 kChatId = 5;

inline ChatMessage seeded(const QString& id, const QString& role, const QString& text, int n)
{
    ChatMessage message;
    message.id = id;
    message.characterId = kChatId;
    message.role = role;
    message.rawContent = text;
    // Each step of n is one second, so m3 is stamped two seconds after m1 and a higher n is always
    // later.
    message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'690'000'000'000'000LL + n * 1'000'000LL, true);
    return message;
}

// `count` alternating messages "m1".."m<count>" of mixed lengths (user first).
inline QList<ChatMessage> mixedMessages(int count, int first = 1)
{
    QList<ChatMessage> list;
    for (int n = first; n < first + count; ++n) {
        // The role follows the number, not the position: with first = 2 the list opens with the
        // assistant's m2.
        const bool user = n % 2 == 1;
        // Replies repeat their sentence 1 + n % 7 times: m6 has seven, m14 just one.
        QString text = user ? QStringLiteral("问题 %1").arg(n)
                            : QStringLiteral("回答 %1：").arg(n) + QString(QStringLiteral("这是一段较长的回复。")).repeated(1 + n % 7);
        list.append(seeded(QStringLiteral("m%1").arg(n), user ? QStringLiteral("user") : QStringLiteral("assistant"),
                           text, n));
    }
    return list;
}

class ChatRig {
public:
    explicit ChatRig(int width = 1000, int height = 900) : h(width, height)
    {
        character = replyCharacter(kChatId);
        // The context and the rig share this object, so a test can set fails or read texts at any
        // time.
        h.context->clipboard = clipboard;
        state().displaySettings.showChatAvatar = false;
    }

    AppState& state() { return h.fixture.state(); }
    FakeService& service() { return h.fixture.service(); }

    // Puts the messages in the conversation's record as if loaded before the page opened.
    void hold(const QList<ChatMessage>& messages, bool hasOlder = false)
    {
        ConversationChat& chat = state().mutableConversationChat(kChatId);
        // Replaces whatever the conversation held; nothing is merged.
        chat.messages = messages;
        chat.hasOlder = hasOlder;
    }

    ChatScreen* open(std::optional<qint64> conversationId = std::nullopt, ChatScreen::Routes routes = {})
    {
        page = new ChatScreen(*h.context, character, conversationId, std::move(routes));
        // The spy is attached before the page is shown, since the signal may come during show().
        // wait() only notices later emissions, hence the isEmpty() check first.
        QSignalSpy opened(page, &ChatScreen::opened);
        h.show(page);
        if (opened.isEmpty() && !opened.wait(20000))
            qFatal("the chat page did not open");
        list()->setAnimated(false);
        settle();
        return page;
    }

    ChatMessageList* list() const { return page->messageList(); }
    ChatComposer* composer() const { return page->composer(); }

    void settle()
    {
        // Handling one event may post another, so a few passes are made. Timers not yet due are
        // not waited for.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    void type(const QString& text)
    {
        composer()->editor()->setFocus();
        // Keys for ASCII, the text as an input method would commit it otherwise.
        for (const QChar c : text) {
            // "a你" becomes a key click for the first character and an input method commit for the
            // second.
            if (c.unicode() < 128) {
                QTest::keyClicks(composer()->editor(), QString(c));
            } else {
                QInputMethodEvent commit;
                commit.setCommitString(QString(c));
                QCoreApplication::sendEvent(composer()->editor(), &commit);
            }
        }
    }

    void pressEnter(Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Does not settle, unlike tap() and press().
        QTest::keyClick(composer()->editor(), Qt::Key_Return, modifiers);
    }

    MessageBubble* bubble(const QString& id) const { return list()->bubbleFor(id); }

    // Clicks the bubble's box, opening its control bar.
    void tap(const QString& id)
    {
        MessageBubble* target = bubble(id);
        if (!target)
            qFatal("no bubble for %s", qPrintable(id));
        // Aimed just inside the box's corner: a box at (60, 10) is clicked at (64, 14).
        QTest::mouseClick(target, Qt::LeftButton, {}, target->boxRect().topLeft() + QPoint(4, 4));
        settle();
    }

    void press(const QString& id, const QString& tooltip)
    {
        MessageBubble* target = bubble(id);
        // The bar must already be open, normally through tap(), and the tooltip identifies the
        // button.
        if (!target || !target->controlsBar() || !target->controlsBar()->button(tooltip))
            qFatal("no control %s on %s", qPrintable(tooltip), qPrintable(id));
        target->controlsBar()->button(tooltip)->click();
        settle();
    }

    // Answers the open dialog by the button's object name.
    bool answerDialog(const QString& buttonName)
    {
        DialogRoute* dialog = h.navigator->topDialog();
        if (!dialog)
            return false;
        auto* button = dialog->findChild<QPushButton*>(buttonName);
        if (!button)
            return false;
        button->click();
        settle();
        return true;
    }

    QString dialogText() const
    {
        DialogRoute* dialog = h.navigator->topDialog();
        auto* label = dialog ? dialog->findChild<QLabel*>(QStringLiteral("dialog-text")) : nullptr;
        // Empty both when no dialog is open and when it has no such label.
        return label ? label->text() : QString();
    }

    QStringList ids() { return idsOf(state().messagesFor(kChatId)); }

    ScreenHarness h;
    Character character;
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    // Null until open(); the rig never deletes it.
    ChatScreen* page = nullptr;
};

} // namespace korvel::testing
