// Gallery entries of the sample character 205, whose opening is an interactive HTML page:
// the chat page's empty state with the card in the embedded web view, at a compact and a
// wide window. The shot waits until the view has loaded the card.

#include "gallery.h"

#include "screens/chat/chat_message_body.h"
#include "screens/chat/chat_message_list.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/html_content_widget.h"
#include "card_engines/card_engines.h"
#include "state/app_state.h"

#include "sample_world.h"
#include "support/state_fixture.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace korvel::gallery {

namespace {

QWidget* htmlCardPage(GalleryScope& scope, QSize size)
{
    scope.signIn();
    sample::SampleWorld world;
    sample::seedHtmlCard(scope.state().service(), world);
    const Character character = world.characters.first();
    AppState& state = scope.state().state();
    state.mutableConversationChat(character.id).messages = QList<ChatMessage>();
    auto* page = new ChatScreen(*scope.context(), character);
    AppContext::install(page, scope.context());
    page->messageList()->setAnimated(false);
    // Built at the shot's size: the web view lays the card out for the width it loads at.
    page->resize(size);
    page->show();
    settleUntil([page] { return page->body()->htmlOpening() != nullptr; }, "the chat page did not show the HTML card");
    // The view is built once the names in the card have been looked up.
    settleUntil(
        [page] {
            HtmlContentWidget* card = page->body()->htmlOpening();
            return card->view() != nullptr || card->isStopped();
        },
        "the web engine module could not be loaded");
    // Where no view can be shown (no GL on this display) the shot is the card's reason.
    if (page->body()->htmlOpening()->isStopped())
        return page;
    // The engine starts slowly the first time: ask the page until its load is complete
    // and the script that adds a button after load has run. The empty state may build
    // its view again meanwhile (the viewer's name arrives), so the view is looked up
    // each time.
    auto ready = std::make_shared<bool>(false);
    QElapsedTimer waited;
    waited.start();
    while (!*ready && waited.elapsed() < 30000) {
        HtmlContentWidget* card = page->body()->htmlOpening();
        HtmlView* view = card ? card->view() : nullptr;
        if (view)
            view->runPageScript(QStringLiteral("document.readyState === 'complete' && !!document.querySelector('button')"),
                                [ready](const QVariant& value) { *ready = *ready || value.toBool(); });
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!*ready)
        throw std::runtime_error("the HTML card did not load");
    return page;
}

} // namespace

void registerHtmlCardEntries(Gallery& gallery)
{
    for (const QSize size : {QSize(600, 900), QSize(1280, 860)})
        gallery.add(QStringLiteral("html-card-%1").arg(size.width()), size,
                    [size](GalleryScope& scope) { return htmlCardPage(scope, size); });
}

} // namespace korvel::gallery
