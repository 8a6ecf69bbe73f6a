/*
 * Supplies the factories that create the application's pages, plus a simple page that shows only a
 * title. Each factory takes the AppContext and returns a new page without a parent, so the
 * receiver has to take it over. Factories that lead to other pages hold copies of those factories
 * or build a fresh standard set when called. Pages opened from callbacks here are pushed on the
 * context's navigator.
 */
#include "app/app_pages.h"

#include "app/app_context.h"
#include "app/navigator.h"

#include "screens/auth/auth_screen.h"
#include "screens/auth/privacy_lock_screen.h"
#include "screens/characters/character_detail_screen.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/conversation_settings_screen.h"
#include "screens/community/community_screen.h"
#include "screens/conversations/conversations_screen.h"
#include "screens/home/home_screen.h"
#include "screens/profile/character_create_professional_page.h"
#include "screens/profile/character_create_simple_page.h"
#include "screens/profile/profile_screen.h"
#include "screens/profile_center/profile_activity_center_screen.h"
#include "screens/profile_center/profile_center_screen.h"
#include "screens/profile_center/profile_character_detail_screen.h"
#include "screens/profile_center/support_chat_screen.h"
#include "state/app_state.h"
#include "theme/app_theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

PlaceholderPage::PlaceholderPage(const QString& title, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("placeholderPage"));
    auto* layout = new QVBoxLayout(this);
    title_ = new QLabel(title, this);
    title_->setObjectName(QStringLiteral("placeholderTitle"));
    // Plain text shows a title with markup characters literally instead of interpreting it.
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    QFont font = title_->font();
    font.setPixelSize(22);
    font.setWeight(QFont::Bold);
    title_->setFont(font);
    // The equal stretches above and below keep the title in the vertical middle.
    layout->addStretch();
    layout->addWidget(title_);
    layout->addStretch();
}

QString PlaceholderPage::title() const
{
    return title_->text();
}

// The order of the assignments matters: characterDetail copies chat, and tab copies both editors
// and supportChat, at the moment each lambda is made. Moving a factory below its user would
// capture an empty function. For the same reason, replacing chat in the returned set does not
// change what characterDetail opens.
AppPages AppPages::standard()
{
    AppPages pages;
    pages.signIn = [](AppContext& context) -> QWidget* { return new AuthScreen(context); };
    pages.privacyLock = [](AppContext& context) -> QWidget* { return new PrivacyLockScreen(context); };
    pages.conversationSettings = [](AppContext& context, const Character& character, qint64 conversationId) -> QWidget* {
        return new ConversationSettingsScreen(context, character, conversationId);
    };
    pages.chat = [](AppContext& context, const Character& character, qint64 conversationId) -> QWidget* {
        // The set is built when a chat page is opened, not while standard() runs; calling
        // standard() directly in its own body would recurse without end.
        const AppPages all = AppPages::standard();
        ChatScreen::Routes routes;
        routes.conversationSettings = all.conversationSettings;
        routes.characterDetail = all.characterDetail;
        // Ids of zero or below mean no conversation: the detail page's button passes 0, which
        // arrives here as nullopt.
        return new ChatScreen(context, character,
                              conversationId > 0 ? std::optional(conversationId) : std::nullopt, routes);
    };
    pages.supportChat = [](AppContext& context, std::optional<qint64> conversationId) -> QWidget* {
        return new SupportChatScreen(context, conversationId);
    };
    // The detail page's chat button pushes the chat page of the factory above.
    pages.characterDetail = [chat = pages.chat](AppContext& context, const Character& character) -> QWidget* {
        // The callback runs after this factory has returned, so it keeps a pointer to the context,
        // which must outlive the page. The navigator is read at the time of the click.
        AppContext* scope = &context;
        return new CharacterDetailScreen(context, character.id, character, [scope, chat](const Character& shown) {
            // The navigator is checked before the page is made, since without it nobody would take
            // ownership of the new page.
            if (scope->navigator && chat)
                if (QWidget* page = chat(*scope, shown, 0))
                    scope->navigator->push(page);
        });
    };
    pages.professionalEditor = [](AppContext& context, const std::optional<Character>& character,
                                  std::function<void(const Character&)> onSaved) -> QWidget* {
        auto* page = new CharacterCreateProfessionalPage(context, character);
        // An empty function would throw when the signal called it, so it is not connected. Using
        // the page as the receiver ends the connection with the page.
        if (onSaved)
            QObject::connect(page, &CharacterCreateProfessionalPage::saved, page, std::move(onSaved));
        return page;
    };
    pages.simpleEditor = [](AppContext& context, std::function<void()> onCreated) -> QWidget* {
        auto* page = new CharacterCreateSimplePage(context);
        if (onCreated)
            QObject::connect(page, &CharacterCreateSimplePage::created, page, std::move(onCreated));
        return page;
    };
    pages.profileCenter = [](AppContext& context, const QString& key) -> QWidget* {
        // The built-in center is the default; the first center in the application state with the
        // same key replaces it.
        ProfileCenter center = ProfileCenterScreen::builtInCenter(key);
        if (context.appState)
            for (const ProfileCenter& held : context.appState->profileCenters)
                if (held.key == key) {
                    center = held;
                    break;
                }
        return new ProfileCenterScreen(context, center);
    };
    pages.activityCenter = [](AppContext& context) -> QWidget* { return new ProfileActivityCenterScreen(context); };
    pages.profileCharacterDetail = [](AppContext& context, const Character& character,
                                      std::function<void(const Character&)> onEdit) -> QWidget* {
        ProfileCharacterDetailScreen::EditCallback edit;
        // Without onEdit the screen gets an empty callback rather than one that would call an
        // empty function. onEdit returns nothing, so the task finishes with no edited character.
        if (onEdit)
            edit = [onEdit](Character c) -> QCoro::Task<std::optional<Character>> {
                onEdit(c);
                co_return std::nullopt;
            };
        return new ProfileCharacterDetailScreen(context, character, std::move(edit));
    };
    // The tab pages open the editors and the support chat through the factories above.
    pages.tab = [professional = pages.professionalEditor, simple = pages.simpleEditor, support = pages.supportChat](
                    AppContext& context, int tab, const ShellActions& actions) -> QWidget* {
        AppContext* scope = &context;
        switch (tab) {
        case 0:
            return new HomeScreen(context, actions.openCharacter, HomeScreen::Editors{professional, simple});
        case 1:
            // The conversation id is handed on as it is, so an absent one reaches the support chat
            // as nullopt.
            return new ConversationsScreen(context, actions.openChat, [scope, support](std::optional<qint64> id) {
                if (scope->navigator && support)
                    if (QWidget* page = support(*scope, id))
                        scope->navigator->push(page);
            });
        case 2:
            return new CommunityScreen(context, actions.openCharacter);
        case 3:
            return new ProfileScreen(context, AppPages::standard());
        default:
            // An unknown tab index gives a blank widget, so the caller still gets a page and not
            // null.
            return new QWidget;
        }
    };
    return pages;
}

} // namespace korvel
