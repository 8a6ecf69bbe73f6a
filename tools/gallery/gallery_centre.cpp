// Gallery entries of the profile centre: every centre page, the payment order dialog,
// the own character detail page, the activity centre and the support chat, each on
// the sample service's demo account at a narrow and a wide window.

#include "gallery.h"

#include "app/navigator.h"
#include "async/spawn.h"
#include "models/payment.h"
#include "screens/profile_center/profile_activity_center_screen.h"
#include "screens/profile_center/profile_center_dialogs.h"
#include "screens/profile_center/profile_center_screen.h"
#include "screens/profile_center/profile_character_detail_screen.h"
#include "screens/profile_center/support_chat_screen.h"
#include "state/app_state.h"
#include "widgets/images.h"

#include "sample_world.h"
#include "support/state_fixture.h"
#include "support/task_runner.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>

namespace korvel::gallery {

namespace {

// A window holding a navigator, signed in to the sample world as its demo account. The
// world lives as long as the window.
struct CentreWindow {
    // Raw pointers with no clean-up of their own: the navigator is created with the window as its
    // parent, and the entries hand the window back as their result. The context is shared with the
    // scope.
    QWidget* window = nullptr;
    Navigator* navigator = nullptr;
    std::shared_ptr<AppContext> context;
};

// Builds the session first and the window second. The world is seeded into the fake service, its
// demo token is stored, and the state is initialized from it, so pages created afterwards start on
// a signed-in account.
CentreWindow signedInWindow(GalleryScope& scope, QSize size)
{
    testing::StateFixture& f = scope.state();
    auto world = std::make_shared<sample::SampleWorld>();
    sample::seedWorld(f.service(), *world);
    // The routes use the world: it lives as long as the service.
    QObject::connect(&f.service(), &QObject::destroyed, [world] {});
    // The token is created by the seeding, so this can't move above it, and it has to be stored
    // before initialize() runs, as that call is what signs the session in.
    testing::runTask(f.store().setAuthToken(world->demo().token));
    testing::runTask(f.state().initialize());
    scope.applyTheme();

    CentreWindow w;
    w.window = new QWidget;
    w.window->resize(size);
    w.navigator = new Navigator(w.window);
    // With no transition time, a pushed page stands in its final place at once and can't be
    // pictured halfway through a slide.
    w.navigator->setTransitionMs(0);
    w.context = scope.context();
    // The navigator goes into the context before any page is built from it, because the entries
    // pass *w.context to the page constructors and factories.
    w.context->navigator = w.navigator;
    AppContext::install(w.window, w.context);
    // An empty root page lies below, so what push() adds is a second page on the stack and not the
    // root.
    w.navigator->resetTo(new QWidget);
    return w;
}

// Shows the page and gives it time to load. Without a ready test it waits one fixed pause. With
// one, it polls for up to 4000 ms and then goes on even if the test still fails, so a slow page is
// pictured as it stands instead of ending the run.
void push(CentreWindow& w, QWidget* page, const std::function<bool()>& ready = {})
{
    w.navigator->push(page);
    // The window is shown before the polling starts: the likes test counts invisible covers as
    // finished, and before this call every cover is invisible.
    w.window->show();
    QElapsedTimer waited;
    waited.start();
    // The check for an empty function comes first, since calling an empty std::function throws. A
    // test that holds at once skips the loop and leaves just the pause below.
    while (ready && !ready() && waited.elapsed() < 4000)
        settleFor(30);
    settleFor(120);
}

} // namespace

void registerCentreEntries(Gallery& gallery)
{
    // Each key serves three times: in the entry's name, as the argument of hydrateProfileCenter()
    // and as the page asked of the factory. A changed key therefore changes the picture's name
    // too.
    const QStringList keys{QStringLiteral("membership"), QStringLiteral("points"),          QStringLiteral("ambassador"),
                           QStringLiteral("characters"), QStringLiteral("support"),         QStringLiteral("activity-center"),
                           QStringLiteral("likes"),      QStringLiteral("creator-lab")};
    for (const int width : kPageWidths) {
        const QSize size(width, 1100);
        for (const QString& key : keys) {
            // Key and size are captured by value, as both are loop variables that end before a
            // stored lambda could run.
            gallery.add(QStringLiteral("centre-%1-%2").arg(key).arg(width), size, [key, size](GalleryScope& scope) {
                CentreWindow w = signedInWindow(scope, size);
                AppState& state = scope.state().state();
                testing::runTask(state.hydrateProfileCenter(key));
                if (key == u"likes") {
                    // The demo account likes a few catalogue characters, so the grid shows cards.
                    QList<Character> liked = state.characters;
                    // Marks at most five: a catalogue of three gets three likes, an empty one
                    // none. The change is made on a copy of the list.
                    for (int i = 0; i < liked.size() && i < 5; ++i)
                        liked[i].liked = true;
                    // The changed copy goes back into the state before the page is created, so the
                    // page is built with the likes present.
                    state.characters = liked;
                }
                QWidget* page = AppPages::standard().profileCenter(*w.context, key);
                // The likes grid is taken once its covers have loaded (or failed).
                push(w, page, [page, key] {
                    // The other pages count as ready on the first check, so they get just the
                    // fixed pause.
                    if (key != u"likes")
                        return true;
                    const QList<CachedCoverImage*> covers = page->findChildren<CachedCoverImage*>();
                    // The test for an empty list matters because all_of is true for no elements,
                    // which would end the wait before the first card exists. After that, each
                    // visible cover needs an image or an error text.
                    return !covers.isEmpty() && std::all_of(covers.begin(), covers.end(), [](CachedCoverImage* cover) {
                               return !cover->isVisible() || !cover->image().isNull() || !cover->error().isEmpty();
                           });
                });
                return w.window;
            });
        }
        // Same page as the membership entry, but with its membership tab clicked. If no button has
        // that name, the picture shows the page as it opened.
        gallery.add(QStringLiteral("centre-membership-plans-%1").arg(width), size, [size](GalleryScope& scope) {
            CentreWindow w = signedInWindow(scope, size);
            testing::runTask(scope.state().state().hydrateProfileCenter(QStringLiteral("membership")));
            QWidget* page = AppPages::standard().profileCenter(*w.context, QStringLiteral("membership"));
            push(w, page);
            if (auto* tab = page->findChild<QPushButton*>(QStringLiteral("tab-membership")))
                tab->click();
            // The click comes after the pause inside push(), so the newly chosen tab needs a pause
            // of its own.
            settleFor(120);
            return w.window;
        });
        gallery.add(QStringLiteral("centre-payment-dialog-%1").arg(width), size, [size](GalleryScope& scope) {
            CentreWindow w = signedInWindow(scope, size);
            testing::runTask(scope.state().state().hydrateProfileCenter(QStringLiteral("membership")));
            push(w, AppPages::standard().profileCenter(*w.context, QStringLiteral("membership")));
            // The order is filled in by hand and not requested from the service, so its number and
            // amount are the same in each run.
            PaymentOrderSnapshot order;
            order.id = 9001;
            order.orderNo = QStringLiteral("KV9001");
            order.amount = 30;
            order.channelCode = QStringLiteral("alipay");
            order.note = QStringLiteral("积分中心充值 进阶积分包");
            order.payUrl = QStringLiteral("http://127.0.0.1/pay/9001");
            // Started detached because the dialog has to stay open for the picture: waiting here
            // for its result would hold the entry until someone closed it.
            spawnDetached(centre::showDialogAndWait(w.navigator, new centre::PaymentOrderDialog(&scope.state().state(),
                                                                                                w.context->urlOpener, order)),
                          "gallery order dialog");
            settleFor(120);
            return w.window;
        });
        gallery.add(QStringLiteral("centre-channel-dialog-%1").arg(width), size, [size](GalleryScope& scope) {
            CentreWindow w = signedInWindow(scope, size);
            testing::runTask(scope.state().state().hydrateProfileCenter(QStringLiteral("membership")));
            // The cast is needed to call pickPaymentChannel(), so for this key the factory has to
            // return a ProfileCenterScreen.
            auto* page = qobject_cast<ProfileCenterScreen*>(
                AppPages::standard().profileCenter(*w.context, QStringLiteral("membership")));
            push(w, page);
            // Run to its end before the choice opens, since the loaded list is passed to it as an
            // argument on the next line.
            testing::runTask(scope.state().state().loadPaymentChannels());
            spawnDetached(page->pickPaymentChannel(scope.state().state().paymentChannels), "gallery channel choice");
            settleFor(120);
            return w.window;
        });
        gallery.add(QStringLiteral("centre-character-detail-%1").arg(width), size, [size](GalleryScope& scope) {
            CentreWindow w = signedInWindow(scope, size);
            AppState& state = scope.state().state();
            testing::runTask(state.loadMyCharacters(true));
            // Prefers the account's first own character, then the first of the catalogue. With
            // both lists empty, value(0) yields a default Character where first() would not be
            // allowed.
            const Character character = state.myCharacters.isEmpty() ? state.characters.value(0) : state.myCharacters.first();
            // The callback finishes at once with no character, so an action on the page that uses
            // it gets an empty result.
            push(w, new ProfileCharacterDetailScreen(*w.context, character,
                                                     [](Character) -> QCoro::Task<std::optional<Character>> {
                                                         co_return std::nullopt;
                                                     }));
            return w.window;
        });
        gallery.add(QStringLiteral("activity-center-%1").arg(width), size, [size](GalleryScope& scope) {
            CentreWindow w = signedInWindow(scope, size);
            AppState& state = scope.state().state();
            // This entry requests no data itself and polls until the state holds an activity
            // centre. Capturing the state by reference is enough, as the test is used only during
            // this call.
            push(w, AppPages::standard().activityCenter(*w.context), [&state] { return state.activityCenter.has_value(); });
            return w.window;
        });
        gallery.add(QStringLiteral("support-chat-%1").arg(width), QSize(width, 900), [width](GalleryScope& scope) {
            CentreWindow w = signedInWindow(scope, QSize(width, 900));
            AppState& state = scope.state().state();
            // With a catalogue cover attached, so the message shows a picture whole.
            const QString picture =
                state.characters.isEmpty() ? QString() : state.characters.first().coverImageUrl.value_or(QString());
            // Sent before the page opens, so the conversation already holds this message when the
            // chat is built. The picture's address is an empty string if there is no catalogue
            // character or it has no cover.
            testing::runTask(
                state.sendSupportConversationMessage(QStringLiteral("你好，我的积分好像没到账"), std::nullopt, picture));
            // More than two means at least three messages: with two the wait goes on, up to the
            // limit in push().
            push(w, AppPages::standard().supportChat(*w.context, std::nullopt),
                 [&state] { return state.supportConversation.has_value() && state.supportConversation->messages.size() > 2; });
            return w.window;
        });
    }
}

} // namespace korvel::gallery
