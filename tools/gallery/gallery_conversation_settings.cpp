// Gallery entries of the conversation settings page: a page of long-term memories and
// the model parameters opened, at a narrow and a wide window, the memories in selection
// mode with two chosen, the page over the conversation's own colour, and the memory
// editor on a tall and a short window.

#include "gallery.h"

#include "app/app_context.h"
#include "app/navigator.h"
#include "async/spawn.h"
#include "screens/chat/chat_memory_editor.h"
#include "screens/chat/conversation_settings_screen.h"
#include "state/app_state.h"

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>

namespace korvel::gallery {

namespace {

// Polls every 20 ms for up to 5000 ms and throws if the condition still fails, so an entry stops
// here instead of going on with a page that lacks its memories. The condition is tested once more
// after the loop, so success in the last step counts.
void settle(const std::function<bool()>& done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 5000) {
        // A running event loop lets replies and timers be handled during the wait. A plain sleep
        // would hold up the very work that is waited for.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done())
        throw std::runtime_error("the settings page did not load its memories");
}

// Id 205 is repeated as character_id in the served memories, so the two have to change together.
Character galleryCharacter()
{
    Character character;
    character.id = 205;
    character.name = QStringLiteral("零号·夜航");
    character.aiConfig.temperature = 0.7;
    character.aiConfig.maxTokens = 8192;
    character.aiConfig.maxInputMessages = 100;
    return character;
}

// Builds the page on four served memories, waits for them and then either selects two or opens the
// model parameters. The three other page builders of this file start from it.
ConversationSettingsScreen* settingsPage(GalleryScope& scope, bool selecting)
{
    scope.signIn();
    const char* contents[] = {"用户喜欢靠窗的位置，夜里会看星星。", "用户怕黑，夜里需要留一盏灯。",
                              "用户第一次来星港，对一切都很好奇。", "用户叫零号“小零”。"};
    // Runs parallel to contents: entry i of both arrays describes the same memory, so both need
    // four elements for the loop below.
    const char* types[] = {"preference", "boundary", "plot", "relationship"};
    Json data = Json::array();
    // The rows differ on purpose. Importance 3 - i % 3 gives 3, 2, 1 and 3, the third row is
    // inactive, and the fourth has a null character_id where the others have 205.
    for (int i = 0; i < 4; ++i)
        data.push_back({{"id", i + 1}, {"character_id", i == 3 ? Json(nullptr) : Json(205)}, {"type", types[i]},
                        {"content", contents[i]}, {"importance", 3 - i % 3}, {"is_active", i != 2}});
    // Registered before the page is created, so its request finds the reply. The pagination tells
    // of 14 memories on 2 pages although four rows are sent, which gives the page a further page
    // to offer.
    scope.state().service().on(
        "GET", QStringLiteral("/chat/memories"),
        testing::FakeResponse::json({{"data", data}, {"pagination", {{"page", 1}, {"total_pages", 2}, {"total", 14}}}}));
    auto* page = new ConversationSettingsScreen(*scope.context(), galleryCharacter(), 9205);
    settle([page] { return !page->memoriesLoading(); });
    if (selecting) {
        page->findChild<QPushButton*>(QStringLiteral("selectionMode"))->click();
        // Looked up after the mode is switched on, so the list holds the tiles as they are in
        // selection mode.
        QList<QWidget*> tiles = page->findChildren<QWidget*>(QStringLiteral("memoryTile"));
        for (QWidget* tile : tiles) {
            // A tile without the property yields 0, which matches neither chosen id.
            const qint64 id = tile->property("memoryId").toLongLong();
            if (id == 1 || id == 3) {
                // Despite the variable's name this is a left-button release, sent without a press
                // before it. The held buttons are empty, as is usual for a release. sendEvent()
                // delivers it at once, so an event on the stack is enough.
                QMouseEvent press(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton,
                                  Qt::NoButton, Qt::NoModifier);
                QCoreApplication::sendEvent(tile, &press);
            }
        }
    } else {
        // Finds the card by its displayed title, so the text here has to match the page's.
        // Searching the header inside the card keeps the click from opening another section.
        for (QWidget* card : page->findChildren<QWidget*>(QStringLiteral("expandableSectionCard")))
            if (card->property("sectionTitle").toString() == QStringLiteral("模型参数"))
                card->findChild<QPushButton*>(QStringLiteral("sectionHeader"))->click();
    }
    return page;
}

// The page over the conversation's own background colour.
QWidget* colouredPage(GalleryScope& scope)
{
    ConversationSettingsScreen* page = settingsPage(scope, false);
    // Starts from the settings the page shows and changes two fields, so the rest go back with
    // their present values.
    ConversationSettings settings = page->shownSettings();
    settings.backgroundMode = QStringLiteral("color");
    settings.backgroundColor = QStringLiteral("#EDF4F2");
    // The page exists already when this runs, so the colour has to reach it through the state.
    testing::runTask(scope.state().state().updateConversationSettings(settings));
    return page;
}

// The memory editor over the page, in a window with a navigator.
QWidget* memoryEditor(GalleryScope& scope)
{
    auto* host = new QWidget;
    auto* navigator = new Navigator(host);
    navigator->setTransitionMs(0);
    std::shared_ptr<AppContext> context = scope.context();
    // Set before settingsPage() runs, as that builds the page from the same scope's context.
    context->navigator = navigator;
    AppContext::install(host, context);
    ConversationSettingsScreen* page = settingsPage(scope, false);
    // The page becomes the root first, so the editor opens above it.
    navigator->resetTo(page);
    // Detached, because the editor stays open for the picture and a wait for its result would not
    // return here.
    spawnDetached(runChatMemoryEditor(navigator, page, QStringLiteral("编辑记忆"),
                                      ChatMemoryEditorValues{QStringLiteral("preference"),
                                                             QStringLiteral("用户喜欢靠窗的位置，夜里会看星星。"), 2, true}),
                  "gallery memory editor");
    return host;
}

} // namespace

void registerConversationSettingsEntries(Gallery& gallery)
{
    gallery.add(QStringLiteral("conversation-settings-colour-600"), QSize(600, 900), colouredPage);
    // Same width, two heights: 900 leaves room around the editor, while 360 shows how it copes
    // with little.
    for (const int height : {900, 360})
        gallery.add(QStringLiteral("conversation-settings-memory-editor-%1").arg(height), QSize(700, height), memoryEditor);
    for (const int width : {600, 1280}) {
        const QSize size(width, 1500);
        gallery.add(QStringLiteral("conversation-settings-%1").arg(width), size,
                    [](GalleryScope& scope) -> QWidget* { return settingsPage(scope, false); });
        gallery.add(QStringLiteral("conversation-settings-selection-%1").arg(width), QSize(width, 900),
                    [](GalleryScope& scope) -> QWidget* { return settingsPage(scope, true); });
    }
}

} // namespace korvel::gallery
