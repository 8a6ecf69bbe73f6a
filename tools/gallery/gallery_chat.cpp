// Gallery entries of the chat page: a conversation with Markdown, a table, an HTML card,
// a quote, reply alternatives, an open control bar, reply suggestions and a pending
// quote in the composer, at a compact and a wide window.

#include "gallery.h"

#include "screens/chat/chat_message_list.h"
#include "screens/chat/chat_screen.h"
#include "state/app_state.h"

#include "support/state_fixture.h"

#include <QTimer>

namespace korvel::gallery {

namespace {

// Builds one message whose id is "g" plus n. The quote in the conversation and the tap in
// chatPage() refer to messages by these ids, so renumbering has to be done in all of these places.
ChatMessage galleryMessage(int n, const QString& role, const QString& text)
{
    ChatMessage message;
    message.id = QStringLiteral("g%1").arg(n);
    // The same id as the character and the conversation set up in chatPage().
    message.characterId = 5;
    message.role = role;
    message.rawContent = text;
    // The factor is one minute in microseconds, so messages lie n minutes after a fixed base: g4
    // is stamped three minutes after g1. Times thus rise with the numbers and are the same in
    // every run.
    message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(1'796'112'000'000'000LL + n * 60'000'000LL, true);
    // User messages keep the field's default, as no model wrote them.
    if (role == u"assistant")
        message.modelName = QStringLiteral("示例模型");
    return message;
}

QList<ChatMessage> galleryConversation()
{
    QList<ChatMessage> messages;
    messages.append(galleryMessage(1, QStringLiteral("user"), QStringLiteral("今天有什么推荐？")));
    // One reply carries several kinds of markup at once: emphasis, a table and, as its last lines,
    // the lettered choices A to C.
    messages.append(galleryMessage(
        2, QStringLiteral("assistant"),
        QStringLiteral("*轻轻放下手中的杯子，抬头冲你笑了笑*\n\n今天的推荐是**肉桂拿铁**和*海盐焦糖玛奇朵*。\n\n"
                       "| 饮品 | 甜度 | 推荐指数 |\n|---|---|---|\n| 肉桂拿铁 | 中 | ★★★★☆ |\n| 冷萃 | 无 | ★★★☆☆ |\n\n"
                       "A. 来一杯肉桂拿铁\nB. 听你的，随便推荐\nC. 自定义")));
    ChatMessage quoted = galleryMessage(3, QStringLiteral("user"), QStringLiteral("那就肉桂拿铁吧！"));
    // Points to the reply above by its id and carries two texts, a short one and a longer one,
    // both without the Markdown signs of the original.
    quoted.quote = ChatMessageQuote{QStringLiteral("g2"), QStringLiteral("今天的推荐是肉桂拿铁"),
                                    QStringLiteral("今天的推荐是肉桂拿铁和海盐焦糖玛奇朵。"), false};
    messages.append(quoted);
    messages.append(galleryMessage(
        4, QStringLiteral("assistant"),
        QStringLiteral("<div style=\"background:#FFF1F7;border:1px solid #F9A8D4;border-radius:12px;padding:12px\">"
                       "<b style=\"color:#DB2777\">📋 今日状态</b><br>心情：<span style=\"color:#16A34A\">晴朗</span><br>"
                       "好感度：<b>62 / 100</b></div>\n\n好的，马上就来～")));
    messages.append(galleryMessage(5, QStringLiteral("user"), QStringLiteral("谢谢！顺便讲个故事吧。")));
    ChatMessage story = galleryMessage(
        6, QStringLiteral("assistant"),
        QStringLiteral("> 「有些路，只能一个人走。」\n\n很久以前，小镇的尽头有一家只在雨天开门的咖啡馆……"));
    // The message's own text stands at index 1 of the three versions, and the selected index is 1
    // as well. The two have to agree, or the selection would point to another text than
    // rawContent.
    story.alternatives = {QStringLiteral("另一个版本的故事。"), story.rawContent, QStringLiteral("第三个版本。")};
    story.selectedAlternativeIndex = 1;
    // Appended last because the list takes a copy: changes to story after this line would not
    // reach it.
    messages.append(story);
    return messages;
}

// Puts the whole conversation into the state under id 5 and then builds the screen for a character
// with that id, so the messages are there when the page is created.
QWidget* chatPage(GalleryScope& scope)
{
    scope.signIn();
    AppState& state = scope.state().state();
    Character character;
    character.id = 5;
    character.name = QStringLiteral("露娜");
    character.coverGradient = {QStringLiteral("#F9A8D4"), QStringLiteral("#A78BFA")};
    // A reference into the state, not a copy, so the two assignments below change the stored
    // conversation directly.
    ConversationChat& chat = state.mutableConversationChat(5);
    chat.messages = galleryConversation();
    chat.suggestions = QStringList{QStringLiteral("好呀，就这么办"), QStringLiteral("再多说一点？"),
                                   QStringLiteral("我有点犹豫……")};
    auto* page = new ChatScreen(*scope.context(), character);
    AppContext::install(page, scope.context());
    // Without animations the list stands still whenever the picture is taken.
    page->messageList()->setAnimated(false);
    // A message with its control bar open, and a quote waiting in the composer.
    QTimer::singleShot(50, page, [page] {
        // Runs 50 ms later from the event loop, once the page has been returned. With the page as
        // the timer's context object, the call is dropped if the page is deleted first.
        page->handleMessageTap(QStringLiteral("g4"), false);
        page->quoteMessage(QStringLiteral("g2"), QStringLiteral("今天的推荐是肉桂拿铁和海盐焦糖玛奇朵。"), false);
        // Comes last, because the control bar and the waiting quote can change the layout and with
        // it where the bottom lies.
        page->messageList()->scrollToBottom(false);
    });
    return page;
}

// A new conversation: its long opening alone (the empty state's card) or, with a preset
// prompt, as the first bubble of the list.
QWidget* openingPage(GalleryScope& scope, bool withPreset)
{
    // Uses character 6, apart from the filled conversation of character 5, so the page starts
    // without messages.
    scope.signIn();
    Character character;
    character.id = 6;
    character.name = QStringLiteral("旅人");
    character.coverGradient = {QStringLiteral("#93C5FD"), QStringLiteral("#F9A8D4")};
    character.openingText = QStringLiteral(
        "*雨下得很大，钟楼的门虚掩着。*\n\n“旅人，你为何在这样的雨夜来到这座钟楼？又没带伞。”"
        "她把灯举高了一些，打量着你湿透的外套。\n\n“先进来吧。楼上有火，也有热茶——不过，"
        "你得先告诉我，你是从哪条路上来的。”\n\nA. 从北边的旧桥\nB. 从渡口\nC. 不告诉她");
    // The opening text is the same in both variants. This one prompt is the sole difference that
    // turns the card into a bubble.
    if (withPreset)
        character.promptMessages = {{QStringLiteral("user"), QStringLiteral("（我推开了钟楼的门）")}};
    // Creates the conversation with an explicitly empty list before the screen is built.
    scope.state().state().mutableConversationChat(6).messages = QList<ChatMessage>{};
    auto* page = new ChatScreen(*scope.context(), character);
    AppContext::install(page, scope.context());
    page->messageList()->setAnimated(false);
    return page;
}

} // namespace

void registerChatEntries(Gallery& gallery)
{
    // chatPage already has the form an entry needs. openingPage takes a second argument, so the
    // entries below wrap it in lambdas that fix the choice.
    gallery.add(QStringLiteral("chat-600"), QSize(600, 900), chatPage);
    gallery.add(QStringLiteral("chat-1280"), QSize(1280, 860), chatPage);
    gallery.add(QStringLiteral("chat-opening-card-1280"), QSize(1280, 860),
                [](GalleryScope& scope) { return openingPage(scope, false); });
    gallery.add(QStringLiteral("chat-opening-bubble-1280"), QSize(1280, 860),
                [](GalleryScope& scope) { return openingPage(scope, true); });
    gallery.add(QStringLiteral("chat-opening-card-600"), QSize(600, 900),
                [](GalleryScope& scope) { return openingPage(scope, false); });
}

} // namespace korvel::gallery
