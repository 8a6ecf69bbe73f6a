// Gallery entries of the profile tab: the tab with its card (front, back and in the
// middle of a turn), the theme style, model and settings pages, the settings dialogs and
// the profile editor, each at a narrow and a desktop width.

#include "gallery.h"

#include "app/navigator.h"
#include "async/spawn.h"
#include "screens/profile/model_management_screen.h"
#include "screens/profile/profile_editor_dialog.h"
#include "screens/profile/profile_screen.h"
#include "screens/profile/profile_settings_screen.h"
#include "screens/profile/theme_style_screen.h"
#include "state/app_state.h"
#include "widgets/form_widgets.h"
#include "widgets/panels.h"

#include "support/state_fixture.h"
#include "support/task_runner.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <stdexcept>

#include <functional>
#include <numbers>

namespace korvel::gallery {

namespace {

using testing::FakeResponse;

// Builds each profile page from a known account, at two window widths, and stops anything that
// moves before the shot. An entry signs in first, which fills the fake service and the state, then
// opens a window whose navigator holds the page, and then opens a dialog or turns the card if it
// needs to. The card's turn is driven by a hand-fed ticker instead of real time, so it halts at
// the same frame on every run.
class StillTicker : public FrameTicker {
public:
    // Stores the callback and waits; nothing runs until frame() is called by hand.
    void start(std::function<void(qint64)> onFrame) override
    {
        onFrame_ = std::move(onFrame);
        active_ = true;
    }
    void stop() override { active_ = false; }
    bool isActive() const override { return active_; }
    // Frames before start() or after stop() are dropped, so a finished turn cannot be moved
    // further.
    void frame(qint64 micros)
    {
        if (active_ && onFrame_)
            onFrame_(micros);
    }

private:
    std::function<void(qint64)> onFrame_;
    bool active_ = false;
};

// Checks the condition about every 20 ms while a nested event loop lets timers, layouts and
// replies run. It gives up after 5000 ms without an error, so the caller has to check the result
// itself. Calls that also pass a message go to the gallery's own overload instead.
void settleUntil(const std::function<bool()>& done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 5000) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// A signed-in account with a full profile, a model catalogue and three routes.
void signIn(GalleryScope& scope)
{
    // The answers are registered before the refresh calls below ask for them.
    testing::StateFixture& f = scope.state();
    ProfileSummary summary;
    summary.displayName = QStringLiteral("星野");
    summary.points = 3280;
    summary.age = 22;
    summary.gender = QStringLiteral("女生");
    summary.orientation = QStringLiteral("双性恋");
    summary.bio = QStringLiteral("喜欢在深夜和角色们聊天，偏爱慢热的治愈系故事。");
    summary.avatarPreset = QStringLiteral("violet-haze");
    summary.usageSummary.userInputChars = 48213;
    summary.usageSummary.outputChars = 386540;
    summary.usageSummary.inputTokens = 1284330;
    summary.usageSummary.outputTokens = 612870;
    // The total must stay the sum of the two counts above: 1284330 + 612870 = 1897200.
    summary.usageSummary.totalTokens = 1897200;
    summary.usageSummary.pointsCharged = 9480;
    f.service().on("GET", QStringLiteral("/profile"), FakeResponse::json({{"data", summary.toJson()}}));
    f.service().on("GET", QStringLiteral("/profile/centers"),
                   FakeResponse::json({{"data", {{"points", {{"title", "积分中心"}, {"subtitle", ""}, {"items", Json::array()}}}}}}));
    // Keys are derived from the ids: model 21 of provider 2 gets "m21" and "p2".
    const auto model = [](qint64 id, qint64 provider, const char* providerName, const char* name, bool isDefault) {
        return Json{{"id", id},           {"provider_id", provider}, {"provider_key", "p" + std::to_string(provider)},
                    {"provider_name", providerName}, {"name", name}, {"model_key", "m" + std::to_string(id)},
                    {"is_default", isDefault}};
    };
    // Three providers, the first with two models. The last has a blank provider name, which shows
    // how the page copes without one. Only model 11 is marked as default.
    f.service().on("GET", QStringLiteral("/meta/ai-config"),
                   FakeResponse::json({{"data",
                                        {{"models", Json::array({model(11, 1, "极光智能", "极光 Pro", true),
                                                                 model(12, 1, "极光智能", "极光 Lite", false),
                                                                 model(21, 2, "潮汐", "潮汐 长文本", false),
                                                                 model(31, 3, " ", "Ember 创作版", false)})}}}}));
    scope.signIn();
    AppState& state = f.state();
    // Both refreshes finish before the settings are edited, so their results are in place when a
    // page is built.
    testing::runTask(state.refreshProfileOverview());
    testing::runTask(state.refreshAiMeta());
    // The settings must exist by now, since they are dereferenced. Choosing 21 makes the selected
    // model differ from the default, 11, so the two can be told apart in the picture.
    UserSettings settings = *state.userSettings;
    settings.aiModelId = 21;
    state.userSettings = settings;
    // The third route has no measured number, so the missing value is drawn too. The .invalid
    // names are reserved and do not resolve.
    state.apiRouteStatuses = {{QStringLiteral("https://a.invalid/api"), 48, true, true},
                              {QStringLiteral("https://b.invalid/api"), 163, true, false},
                              {QStringLiteral("https://c.invalid/api"), std::nullopt, false, false}};
    state.privacySettings = LocalPrivacySettings{true, QStringLiteral("0")};
    // The fields above were assigned directly, so listeners are told once, after the last of them.
    emit state.changed();
}

// A window with a navigator whose root page the function builds.
QWidget* window(GalleryScope& scope, const std::function<QWidget*(AppContext&)>& page, Navigator** navigatorOut = nullptr)
{
    auto* host = new QWidget;
    auto* navigator = new Navigator(host);
    // With no transition the root page is in place at once and cannot be caught halfway.
    navigator->setTransitionMs(0);
    std::shared_ptr<AppContext> context = scope.context();
    // The navigator is put in the context, and the context on the host, before the page is built,
    // because the page's constructor receives that context and may use both.
    context->navigator = navigator;
    AppContext::install(host, context);
    navigator->resetTo(page(*context));
    if (navigatorOut)
        *navigatorOut = navigator;
    // The host has no parent; whoever receives it takes it over, navigator and page included.
    return host;
}

// Flips the visible card and stops at the first frame that reaches the angle, or when the turn
// ends. Returns null if the tab, its card or the flip card is missing or hidden, so the window
// must be shown first.
ProfileFlipCard* turnedCard(QWidget* host, double toAngle)
{
    // The card the tab shows now: a window that crossed a layout breakpoint while it
    // opened has built the other layout's card, and the earlier one is on its way out.
    auto* screen = host->findChild<ProfileScreen*>();
    ProfileCard* shown = screen ? screen->card() : nullptr;
    ProfileFlipCard* card = shown ? shown->flipCard() : nullptr;
    if (!card || !card->isVisible())
        return nullptr;
    // The card takes ownership of the ticker; the raw pointer is kept to feed it frames. The swap
    // comes before the flip, so the turn does not start on the ticker it replaces.
    auto ticker = std::make_unique<StillTicker>();
    StillTicker* raw = ticker.get();
    card->setTicker(std::move(ticker));
    card->handleManualFlip();
    qint64 now = 0;
    raw->frame(now);
    // Times go 0, 16667, 33334 and so on in microseconds, about 60 frames a second. Once the loop
    // ends no more frames are sent, so the card stays at the angle it reached.
    while (card->isTurning() && card->angle() < toAngle) {
        now += 16667;
        raw->frame(now);
    }
    return card;
}

// The tab as the shell shows it: over the page backdrop.
QWidget* profileTab(AppContext& context)
{
    return new PageBackdrop(new ProfileScreen(context, AppPages::standard()), context.appState->backgroundSettings);
}

} // namespace

void registerProfileEntries(Gallery& gallery)
{
    for (const int width : {600, 1280}) {
        // Gives 600 x 1100 and 1280 x 860. The limit of 1100 is the same one the card entries use
        // to expect the desktop layout.
        const QSize size(width, width < 1100 ? 1100 : 860);
        const QString w = QString::number(width);
        gallery.add(QStringLiteral("profile-tab-") + w, size, [](GalleryScope& scope) -> QWidget* {
            signIn(scope);
            return window(scope, profileTab);
        });
        // At 0.7 the turn is cut short partway. The target of 10.0 is there to let the loop run
        // until the card reports that it has stopped turning.
        for (const auto& [name, angle] : {std::pair<const char*, double>{"profile-card-back-", 10.0},
                                          std::pair<const char*, double>{"profile-card-turning-", 0.7}}) {
            // Size and angle are copied into the lambda, which can then run after this loop has
            // moved on.
            gallery.add(QString::fromLatin1(name) + w, size, [size, angle = angle](GalleryScope& scope) -> QWidget* {
                signIn(scope);
                QWidget* host = window(scope, profileTab);
                host->resize(size);
                host->show();
                QElapsedTimer waited;
                waited.start();
                // Until the tab shows the layout of this width and its card.
                const bool desktop = size.width() >= 1100;
                // The 150 ms minimum leaves time for a late layout change to replace the first
                // card; after that the tab must have the layout for this width and a visible card.
                settleUntil([&waited, host, desktop] {
                    auto* screen = host->findChild<ProfileScreen*>();
                    return waited.elapsed() > 150 && screen && screen->isDesktopLayout() == desktop && screen->card() &&
                           screen->card()->isVisible();
                });
                // Also catches a wait that ran out, since that ends silently.
                if (!turnedCard(host, angle))
                    throw std::runtime_error("the profile card is not shown");
                return host;
            });
        }
        gallery.add(QStringLiteral("profile-theme-style-") + w, size, [](GalleryScope& scope) -> QWidget* {
            signIn(scope);
            return window(scope, [](AppContext& c) { return new ThemeStyleScreen(c); });
        });
        gallery.add(QStringLiteral("profile-theme-fonts-") + w, size, [](GalleryScope& scope) -> QWidget* {
            signIn(scope);
            QWidget* host = window(scope, [](AppContext& c) { return new ThemeStyleScreen(c); });
            if (auto* page = host->findChild<ThemeStyleScreen*>()) {
                // The click opens the font section and starts the chevron's turn.
                page->fontSection()->header()->click();
                // The chevron's turn ends before the picture.
                settleUntil([page] { return page->fontSection()->chevronTurn() == 0.5; }, "the font chevron's turn");
            }
            return host;
        });
        gallery.add(QStringLiteral("profile-models-") + w, size, [](GalleryScope& scope) -> QWidget* {
            signIn(scope);
            return window(scope, [](AppContext& c) { return new ModelManagementScreen(c); });
        });
        gallery.add(QStringLiteral("profile-settings-") + w, size, [](GalleryScope& scope) -> QWidget* {
            signIn(scope);
            return window(scope, [](AppContext& c) { return new ProfileSettingsScreen(c); });
        });
        // Each function only starts its dialog and returns the task, so the entries below can
        // share one body.
        const QList<std::pair<QString, std::function<QCoro::Task<void>(ProfileSettingsScreen*)>>> dialogs = {
            {QStringLiteral("route"), [](ProfileSettingsScreen* p) { return p->showApiRouteDialog(); }},
            {QStringLiteral("pin"), [](ProfileSettingsScreen* p) { return p->showLaunchPinDialog(); }},
            {QStringLiteral("password"), [](ProfileSettingsScreen* p) { return p->showChangePasswordDialog(); }},
            {QStringLiteral("clear-cache"), [](ProfileSettingsScreen* p) { return p->confirmClearApplicationCache(); }},
        };
        for (const auto& [name, open] : dialogs) {
            gallery.add(QStringLiteral("profile-dialog-%1-%2").arg(name, w), size, [open = open](GalleryScope& scope) -> QWidget* {
                signIn(scope);
                QWidget* host = window(scope, [](AppContext& c) { return new ProfileSettingsScreen(c); });
                // The task is not awaited: the host is returned while the dialog is still open,
                // which is what the shot needs.
                spawnDetached(open(host->findChild<ProfileSettingsScreen*>()), "gallery dialog");
                return host;
            });
        }
        gallery.add(QStringLiteral("profile-dialog-editor-") + w, size, [](GalleryScope& scope) -> QWidget* {
            signIn(scope);
            QWidget* host = window(scope, profileTab);
            // The editor opens over the profile tab rather than the settings page, so it looks up
            // the ProfileScreen.
            spawnDetached(showProfileEditorDialog(host->findChild<ProfileScreen*>()), "gallery editor");
            return host;
        });
    }
}

} // namespace korvel::gallery
