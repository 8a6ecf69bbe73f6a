#include "app/app_pages.h"

#include "screens/auth/auth_screen.h"
#include "screens/auth/privacy_lock_screen.h"
#include "screens/profile/character_create_professional_page.h"
#include "screens/profile/character_create_simple_page.h"
#include "screens/profile/profile_screen.h"
#include "state/app_state.h"
#include "app/app_context.h"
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
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    QFont font = title_->font();
    font.setPixelSize(22);
    font.setWeight(QFont::Bold);
    title_->setFont(font);
    layout->addStretch();
    layout->addWidget(title_);
    layout->addStretch();
}

QString PlaceholderPage::title() const
{
    return title_->text();
}

namespace {
const char* const tabTitles[] = {"角色", "聊天", "社区", "我的"};
}

AppPages AppPages::standard()
{
    AppPages pages;
    pages.signIn = [](AppContext& context) -> QWidget* { return new AuthScreen(context); };
    pages.privacyLock = [](AppContext& context) -> QWidget* { return new PrivacyLockScreen(context); };
    pages.tab = [](AppContext& context, int tab, const ShellActions&) -> QWidget* {
        if (tab < 0 || tab > 3)
            return new QWidget;
        if (tab == 3)
            return new ProfileScreen(context, AppPages::standard());
        return new PlaceholderPage(QString::fromUtf8(tabTitles[tab]));
    };
    pages.characterDetail = [](AppContext&, const Character& character) -> QWidget* {
        return new PlaceholderPage(character.name);
    };
    pages.chat = [](AppContext&, const Character& character, qint64) -> QWidget* {
        return new PlaceholderPage(character.name);
    };
    pages.professionalEditor = [](AppContext& context, const std::optional<Character>& character,
                                  std::function<void(const Character&)> onSaved) -> QWidget* {
        auto* page = new CharacterCreateProfessionalPage(context, character);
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
        const QList<ProfileCenter> centres = context.appState ? context.appState->profileCenters : QList<ProfileCenter>();
        return new PlaceholderPage(resolveProfileCenter(centres, key).title);
    };
    pages.activityCenter = [](AppContext&) -> QWidget* { return new PlaceholderPage(QStringLiteral("推广活动")); };
    return pages;
}

} // namespace korvel
