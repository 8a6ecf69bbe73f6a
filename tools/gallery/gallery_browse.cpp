// Gallery entries of the browsing pages: the home, chats and community tabs (the
// community also with a category and a tag chosen) and a character's detail page, each
// in the shell signed in to the sample world as its demo account, at a narrow and a
// desktop width.

#include "gallery.h"

#include "app/korvel_app.h"
#include "app/navigator.h"
#include "screens/community/community_filter_panel.h"
#include "screens/community/community_screen.h"
#include "screens/root_shell/root_shell.h"
#include "state/app_state.h"
#include "widgets/character_grid.h"
#include "widgets/filter_chip.h"
#include "widgets/images.h"

#include "sample_world.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include <QScrollArea>
#include <QScrollBar>

#include <memory>
#include <stdexcept>

namespace korvel::gallery {

namespace {

// The application signed in to the sample world; the world lives as long as the service.
KorvelApp* sampleShell(GalleryScope& scope, QSize size)
{
    testing::StateFixture& f = scope.state();
    auto world = std::make_shared<sample::SampleWorld>();
    sample::seedWorld(f.service(), *world);
    QObject::connect(&f.service(), &QObject::destroyed, [world] {});
    auto* app = new KorvelApp(scope.context());
    app->navigator()->setTransitionMs(0);
    app->resize(size);
    testing::runTask(f.store().setAuthToken(world->demo().token));
    testing::runTask(f.state().initialize());
    scope.applyTheme();
    app->show();
    closeAnnouncementSheet(app);
    // The sample world offers an update; its prompt goes too.
    settleUntil([app] { return app->updateRoute() != nullptr; }, "no update prompt");
    app->navigator()->closeDialog(app->updateRoute());
    return app;
}

// Waits until every shown cover has its picture or its error.
void settleCovers(QWidget* root)
{
    settleUntil(
        [root] {
            for (CachedCoverImage* cover : root->findChildren<CachedCoverImage*>())
                if (cover->isVisible() && cover->image().isNull() && cover->error().isEmpty())
                    return false;
            return true;
        },
        "the covers did not load");
    settleFor(150);
}

RootShell* shellOf(KorvelApp* app)
{
    auto* shell = qobject_cast<RootShell*>(app->currentPage());
    if (!shell)
        throw std::runtime_error("the shell is not shown");
    return shell;
}

// Opens the tab through its navigation item, as a click would.
void openTab(KorvelApp* app, int tab)
{
    RootShell* shell = shellOf(app);
    const QList<ShellNavItem*> items = shell->railItems().value(tab) && shell->railItems()[tab]->isVisibleTo(shell)
                                           ? shell->railItems()
                                           : shell->barItems();
    items.value(tab)->click();
    settleUntil([shell, tab] { return shell->currentTab() == tab && shell->pageAt(tab); }, "the tab did not open");
}

CommunityScreen* openCommunity(KorvelApp* app)
{
    openTab(app, 2);
    auto* page = shellOf(app)->pageAt(2)->findChild<CommunityScreen*>();
    if (!page)
        page = qobject_cast<CommunityScreen*>(shellOf(app)->pageAt(2));
    if (!page)
        throw std::runtime_error("no community page");
    settleUntil([page] { return !page->initialSpinner()->isVisible() && page->grid()->isVisible(); },
                "the community did not load");
    return page;
}

// Clicks the shown chip of the kind with the label, once the panel shows it.
void clickChip(QWidget* root, const QString& kind, const QString& label)
{
    const auto find = [root, kind, label]() -> FilterChip* {
        for (FilterChip* chip : root->findChildren<FilterChip*>(kind))
            if (chip->label() == label && chip->isVisible() && !chip->property("retired").toBool())
                return chip;
        return nullptr;
    };
    settleUntil([&find] { return find() != nullptr; }, "the chip is not shown");
    find()->click();
}

} // namespace

void registerBrowseEntries(Gallery& gallery)
{
    // A window narrower than the filter rows: they scroll sideways, here moved to their end.
    gallery.add(QStringLiteral("browse-community-420"), QSize(420, 900), [](GalleryScope& scope) -> QWidget* {
        KorvelApp* app = sampleShell(scope, QSize(420, 900));
        CommunityScreen* page = openCommunity(app);
        for (QScrollArea* row : page->filterPanel()->findChildren<QScrollArea*>())
            row->horizontalScrollBar()->setValue(row->horizontalScrollBar()->maximum());
        settleCovers(app);
        return app;
    });
    // A big window: pages come until the cards reach past the view.
    gallery.add(QStringLiteral("browse-community-2560"), QSize(2560, 1600), [](GalleryScope& scope) -> QWidget* {
        KorvelApp* app = sampleShell(scope, QSize(2560, 1600));
        CommunityScreen* page = openCommunity(app);
        AppState& state = scope.state().state();
        settleUntil([page, &state] {
            const QWidget* viewport = page->scrollArea()->viewport();
            return !state.communityLoading
                   && page->grid()->mapTo(viewport, QPoint(0, page->grid()->height())).y() >= viewport->height();
        }, "the cards did not fill the window");
        settleCovers(app);
        return app;
    });
    for (const int width : kPageWidths) {
        const QSize size(width, width < 1000 ? 1000 : 820);
        gallery.add(QStringLiteral("browse-home-%1").arg(width), size, [size](GalleryScope& scope) -> QWidget* {
            KorvelApp* app = sampleShell(scope, size);
            openTab(app, 0);
            settleFor(200);
            settleCovers(app);
            return app;
        });
        gallery.add(QStringLiteral("browse-chats-%1").arg(width), size, [size](GalleryScope& scope) -> QWidget* {
            KorvelApp* app = sampleShell(scope, size);
            openTab(app, 1);
            AppState& state = scope.state().state();
            settleUntil([&state] { return state.homeSnapshot && state.homeSnapshot->supportChat; },
                        "the chats did not load");
            settleFor(200);
            settleCovers(app);
            return app;
        });
        gallery.add(QStringLiteral("browse-community-%1").arg(width), size, [size](GalleryScope& scope) -> QWidget* {
            KorvelApp* app = sampleShell(scope, size);
            openCommunity(app);
            settleCovers(app);
            return app;
        });
        gallery.add(QStringLiteral("browse-community-filters-%1").arg(width), size,
                    [size](GalleryScope& scope) -> QWidget* {
                        KorvelApp* app = sampleShell(scope, size);
                        CommunityScreen* page = openCommunity(app);
                        clickChip(page, QStringLiteral("category"), QStringLiteral("奇幻"));
                        settleUntil([page] { return page->filterPanel()->isTagRowShown(); }, "no tag row");
                        clickChip(page, QStringLiteral("tag"), QStringLiteral("魔法"));
                        settleUntil([page] { return !page->selectedTags().isEmpty() && !page->initialSpinner()->isVisible(); },
                                    "the filtered list did not load");
                        settleFor(200);
                        settleCovers(app);
                        return app;
                    });
        gallery.add(QStringLiteral("browse-character-%1").arg(width), size, [size](GalleryScope& scope) -> QWidget* {
            KorvelApp* app = sampleShell(scope, size);
            openCommunity(app);
            AppState& state = scope.state().state();
            // The first community character with a comment.
            Character character = state.communityCharacters.value(0);
            for (const Character& c : std::as_const(state.communityCharacters))
                if (c.commentCount > 0 && !c.communityBlurEnabled) {
                    character = c;
                    break;
                }
            app->navigator()->push(AppPages::standard().characterDetail(*scope.context(), character));
            settleFor(300);
            settleCovers(app->navigator()->topPage());
            return app;
        });
    }
}

} // namespace korvel::gallery
