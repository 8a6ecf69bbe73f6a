/*
 * Runs a profile centre page whose body depends on the key of its ProfileCenter: an action area
 * above a content area, both thrown away and built anew by rebuild(). Coroutines ask AppState to
 * load or change data, its signals reach the watches set in the constructor, and a changed slice
 * leads to a rebuild. User actions mostly go through a dialog and then runResultAction, which lets
 * one run at a time by means of busyActionKey_ and refreshes afterwards. Purchases put a channel
 * choice before that runner and a payment dialog after it. Actions may outlive the page, so they
 * hold a QPointer to it and test it after waits.
 */
#include "screens/profile_center/profile_center_screen.h"

#include "app/app_context.h"
#include "app/app_pages.h"
#include "app/navigator.h"
#include "app/responsive.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "screens/auth/auth_parts.h"
#include "screens/profile_center/profile_center_characters.h"
#include "screens/profile_center/profile_center_dialogs.h"
#include "screens/profile_center/profile_center_records.h"
#include "screens/profile_center/profile_center_widgets.h"
#include "screens/profile_center/profile_character_detail_screen.h"
#include "state/app_state.h"
#include "utils/external_link.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/app_snack_bar.h"
#include "widgets/flow_layout.h"
#include "widgets/link_opening.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QCoro/QCoroSignal>

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <tuple>

namespace korvel {

using namespace centre;

namespace {

// From this window width on, the ambassador pills stand in a row rather than a column.
constexpr double ambassadorRowMinWidth = 720;

// Keys that addContentArea or addActionArea has its own section for. A centre whose key is not
// listed and which has no visible items gets the "no data" panel; a listed one does not, so a new
// centre with its own section belongs here too.
const QStringList knownKeys{QStringLiteral("membership"), QStringLiteral("points"),          QStringLiteral("ambassador"),
                            QStringLiteral("characters"), QStringLiteral("support"),         QStringLiteral("activity-center"),
                            QStringLiteral("likes")};

// Takes an exception_ptr so that callers can pass std::current_exception() from inside a catch
// block as well as a failure they stored earlier and report later.
QString errorText(const std::exception_ptr& error)
{
    return auth::errorTextForm(error);
}

QLabel* textLabel(const QString& text, const TextStyle& style, const QColor& color, QWidget* parent)
{
    auto* label = plainLabel(text, parent);
    styleLabel(label, style, color);
    return label;
}

// The visible centre values the page follows, compared as a whole after each change.
using CentreSlice = std::tuple<std::optional<ProfileSummary>, std::optional<ProfileInsights>, bool, QList<SupportTicket>,
                               bool, QList<Character>, bool, std::optional<QString>, std::optional<ProfileCenter>,
                               QList<Character>, bool>;

// Linear search in which the first centre with the key wins. An empty result is normal before the
// centre has been loaded, and shownCenter() then falls back to the centre the page was opened
// with.
std::optional<ProfileCenter> resolveCenter(const QList<ProfileCenter>& centers, const QString& key)
{
    for (const ProfileCenter& center : centers)
        if (center.key == key)
            return center;
    return std::nullopt;
}

// Keeps the order of the input list. Without a summary the result is empty even if characters
// carry the liked flag, so the arrival of a summary can by itself change the slice and fill the
// likes page.
QList<Character> likedCharacters(const QList<Character>& characters, const std::optional<ProfileSummary>& summary)
{
    QList<Character> liked;
    if (!summary)
        return liked;
    for (const Character& character : characters)
        if (character.liked)
            liked.append(character);
    return liked;
}

// Adds a caption and a field to the column and returns the field, which belongs to parent. The
// caller reads and trims the text once the dialog has closed.
QLineEdit* dialogField(const QString& label, const QString& hint, const QString& name, QVBoxLayout* column,
                       QWidget* parent, bool upperCase = false)
{
    auto* caption = plainLabel(label, parent);
    column->addWidget(caption);
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setPlaceholderText(hint);
    edit->setMinimumHeight(44);
    // This is only a hint to the input method. Typed text is not converted, so "ab12" reaches the
    // caller as "ab12".
    if (upperCase)
        edit->setInputMethodHints(Qt::ImhPreferUppercase);
    column->addWidget(edit);
    return edit;
}

} // namespace

// Gives a centre with fixed texts and no items, for use when there is no loaded one. "points"
// yields the title 积分中心 with its subtitle, while an unknown key keeps that key but gets the title
// 详情 and an empty subtitle.
ProfileCenter ProfileCenterScreen::builtInCenter(const QString& key)
{
    static const QHash<QString, std::pair<QString, QString>> texts{
        {QStringLiteral("membership"), {QStringLiteral("会员中心"), QStringLiteral("查看会员权益、剧情包与专属加成。")}},
        {QStringLiteral("points"), {QStringLiteral("积分中心"), QStringLiteral("查看积分累计、任务和消费明细。")}},
        {QStringLiteral("characters"), {QStringLiteral("我的角色"), QStringLiteral("创建、编辑并管理你发布的角色。")}},
        {QStringLiteral("ambassador"), {QStringLiteral("邀请奖励"), QStringLiteral("获取返佣与推广收益。")}},
        {QStringLiteral("support"), {QStringLiteral("人工客服"), QStringLiteral("处理充值、账号与功能问题。")}},
        {QStringLiteral("activity-center"),
         {QStringLiteral("推广活动"), QStringLiteral("参与发布活动，完成审核后领取双阶段积分奖励。")}},
        {QStringLiteral("likes"), {QStringLiteral("点赞记录"), QStringLiteral("按用户隔离保存点赞列表。")}},
    };
    const auto found = texts.value(key, {QStringLiteral("详情"), QString()});
    return ProfileCenter{key, found.first, found.second, {}};
}

// Filters the items a centre shows as cards, keeping their order. Support shows none, points and
// membership lose the labels listed below, and other centres pass unchanged.
QList<ProfileCenterEntry> ProfileCenterScreen::visibleCenterItems(const ProfileCenter& center)
{
    // Matching is by the exact label text and only within the one centre. 获赞总数 is dropped from the
    // points centre but would be shown in the membership centre, and a label differing by one
    // character is shown in both.
    static const QStringList pointsHidden{QStringLiteral("当前积分"), QStringLiteral("订阅积分"), QStringLiteral("充值积分"),
                                          QStringLiteral("赠送积分"), QStringLiteral("充值比例"), QStringLiteral("获赞总数"),
                                          QStringLiteral("点赞记录")};
    static const QStringList membershipHidden{QStringLiteral("积分余额"), QStringLiteral("当前等级"),
                                              QStringLiteral("当前套餐"), QStringLiteral("到期时间"),
                                              QStringLiteral("最近充值")};
    if (center.key == u"support")
        return {};
    QList<ProfileCenterEntry> visible;
    for (const ProfileCenterEntry& item : center.items) {
        if (center.key == u"points" && pointsHidden.contains(item.label))
            continue;
        if (center.key == u"membership" && membershipHidden.contains(item.label))
            continue;
        visible.append(item);
    }
    return visible;
}

// Membership and points use one sentence for whatever item is asked about; the label matters only
// for other centres, where an item labelled "X" gets "X 的详细内容。".
QString ProfileCenterScreen::itemDescription(const QString& centerKey, const QString& label)
{
    if (centerKey == u"membership")
        return QStringLiteral("会员与充值数据会按当前账号实时汇总。");
    if (centerKey == u"points")
        return QStringLiteral("积分变化会同步影响聊天与活动权益。");
    return label + QStringLiteral(" 的详细内容。");
}

// Builds the fixed frame, sets up the watches, fills the content once and queues the first loads.
// The title and scroll area have to exist before the first rebuild(), which writes to both; they
// are kept for the page's life while the content inside the scroll area is replaced.
ProfileCenterScreen::ProfileCenterScreen(AppContext& context, ProfileCenter center, QWidget* parent)
    : QWidget(parent), context_(context), center_(std::move(center))
{
    setObjectName(QStringLiteral("profile-center"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(body);
    bar->setObjectName(QStringLiteral("centre-app-bar"));
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 16, 0);
    barRow->addWidget(buildTransparentAppBarBackButton(bar));
    title_ = plainLabel(shownCenter().title, bar, false);
    title_->setObjectName(QStringLiteral("centre-title"));
    barRow->addWidget(title_, 1);
    column->addWidget(bar);
    scroll_ = transparentScrollArea(body);
    scroll_->setObjectName(QStringLiteral("centre-scroll"));
    column->addWidget(scroll_, 1);
    placeOnBackdrop(this, body, context_.appState ? context_.appState->backgroundSettings : LocalBackgroundSettings::defaultValue());

    // Copied so that the selector below holds its own key and does not reach into the page.
    const QString key = center_.key;
    const auto select = [key](const AppState& s) {
        // The values are matched to CentreSlice by position, and several neighbours share a type,
        // so both lists must be changed together. The centre and the liked characters are reduced
        // before comparing: a change to another centre, or to a character that is not liked,
        // leaves these two entries equal and causes no rebuild through them.
        return CentreSlice{s.profileSummary,          s.profileInsights,      s.isLoadingProfileInsights,
                           s.supportTickets,          s.isLoadingSupportTickets, s.myCharacters,
                           s.isLoadingMyCharacters,   s.myCharactersError,    resolveCenter(s.profileCenters, key),
                           likedCharacters(s.characters, s.profileSummary), s.isLoadingActivityCenter};
    };
    // The summary, the centres and insights, the tickets, and the own and known
    // characters: one watch per area the slice reads.
    for (const StateSignal area : {&AppState::sessionChanged, &AppState::profileCentreChanged,
                                   &AppState::supportChanged, &AppState::homeChanged})
        watchState(
            context_.appState, area, this, select,
            [this](const CentreSlice&) {
                // content_ is set by the first rebuild(), so a signal that comes before it is
                // ignored and that first build reads the current state anyway.
                if (content_)
                    rebuild();
            },
            false);
    // The page is filled at once from whatever the state already holds; the loads queued below
    // bring it up to date through the watches.
    rebuild();
    // The content takes the theme's colours when it is built.
    followThemeChanges(this, [this] { rebuild(); });

    // The loads are queued so that they start from the event loop after the constructor has
    // returned, not while the page is still being set up by its creator. The pointer covers a page
    // that is deleted before its turn comes.
    const QPointer<ProfileCenterScreen> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->scope_.spawn(self->openingLoads(), "loading a profile centre");
        },
        Qt::QueuedConnection);
}

ProfileCenterScreen::~ProfileCenterScreen() = default;

// The state's copy comes first, so the title and items follow each load without center_ being
// touched. The centre given to the constructor serves until then, and also when there is no
// AppState.
ProfileCenter ProfileCenterScreen::shownCenter() const
{
    if (context_.appState)
        if (auto resolved = resolveCenter(context_.appState->profileCenters, center_.key))
            return *resolved;
    return center_;
}

// Catches up on what a hidden page has missed. A page shown again under the same parent and in the
// same width band keeps its content.
void ProfileCenterScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The first build may have run before the page reached the window's theme, and the
    // window may have crossed a breakpoint while the page was hidden.
    if (!builtShown_ || layoutBand() != builtBand_) {
        builtShown_ = true;
        rebuild();
    }
}

// A new parent may bring another theme or another window, so the mark is cleared and the next
// showEvent() builds again even if the width band is unchanged.
void ProfileCenterScreen::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ParentChange)
        builtShown_ = false;
}

// Counts the breakpoints the window has passed, giving 0, 1 or 2. A width of 719 adds nothing for
// the pill row and 720 adds 1; a desktop width adds one more. The number is only compared with
// builtBand_. It is the window's width that counts, not the page's, because the builders choose
// their layout by that same width.
int ProfileCenterScreen::layoutBand() const
{
    const double width = Responsive::windowWidth(this);
    return (width >= ambassadorRowMinWidth ? 1 : 0) + (Responsive::isDesktop(width) ? 1 : 0);
}

// The content_ test covers a resize that arrives before the first build.
void ProfileCenterScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Layout choices are made while building: build again only when the width crossed
    // a breakpoint, not on every resize step. A hidden page catches up when shown.
    if (content_ && isVisible() && layoutBand() != builtBand_)
        rebuild();
}

// The points page needs the account overview as well as its own centre; the other pages only load
// their centre. Failures leave this coroutine and are left to the scope that spawned it.
QCoro::Task<void> ProfileCenterScreen::openingLoads()
{
    AppState* state = context_.appState;
    if (!state)
        co_return;
    const QString key = center_.key;
    // Through the page's scope: closing the page aborts these loads.
    if (key == u"points") {
        // Both loads are created before either is awaited, so the second does not have to wait for
        // the first to end.
        auto overview = scope_.run([state] { return state->refreshProfileOverview(); });
        auto hydrating = scope_.run([state, key] { return state->hydrateProfileCenter(key); });
        std::exception_ptr failure;
        try {
            co_await overview;
        } catch (const std::exception&) {
            // The failure is kept rather than thrown at once so that the second load is still
            // awaited. C++ does not allow co_await inside a catch block, which is why the wait
            // comes after it.
            failure = std::current_exception();
        }
        co_await hydrating;
        // Reached only when the centre loaded. If both loads fail, the exception of the second
        // leaves the coroutine at the line above and the stored one is dropped.
        if (failure)
            std::rethrow_exception(failure);
    } else {
        auto hydrating = scope_.run([state, key] { return state->hydrateProfileCenter(key); });
        co_await hydrating;
    }
}

// Returns the page counter of a named list, created at 0 on first use. The page owns the counters
// and shares them with the list widgets, so a user on the third page of "timeline" is still there
// after a rebuild has replaced the widget. Each list needs its own name, or two lists would turn
// pages together.
std::shared_ptr<int> ProfileCenterScreen::pageIndex(const QString& list)
{
    auto& index = pageIndexes_[list];
    if (!index)
        index = std::make_shared<int>(0);
    return index;
}

// Buttons and lists take the busy key when they are built, so a change shows only through a
// rebuild. An empty value means no action is running and opens the runner for the next one.
void ProfileCenterScreen::setBusy(std::optional<QString> key)
{
    busyActionKey_ = std::move(key);
    rebuild();
}

// Replaces the whole content from the current state instead of updating widgets in place. Anything
// that must survive, such as the tab, the page counters, the reply drafts or the busy key,
// therefore has to live in the page and not in a content widget.
void ProfileCenterScreen::rebuild()
{
    // Noted before the builders run, so that later resize and show events compare against the
    // width this content was laid out for.
    builtBand_ = layoutBand();
    title_->setText(shownCenter().title);
    const AppTheme& theme = themeOf(this);
    styleLabel(title_, theme.appBarTitle, textOf(theme));
    // Read before the old content is taken out, because the scroll bar's range and value follow
    // the widget in the scroll area.
    const int scrollValue = scroll_->verticalScrollBar()->value();
    // takeWidget() hands ownership back to the caller. The old tree is hidden now and deleted
    // later because rebuild() may be running inside a signal of one of its own buttons, and
    // deleting that button here would pull it from under its handler.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("centre-content"));
    content_->setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QHBoxLayout(content_);
    outer->setContentsMargins(16, 18, 16, 24);
    // A separate host carries the width limit, so the column stops growing at 1080 while the outer
    // margins and the backdrop still span the page.
    auto* columnHost = new QWidget(content_);
    columnHost->setMaximumWidth(1080);
    auto* column = new QVBoxLayout(columnHost);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    outer->addWidget(columnHost);
    // Both builders take the layout's parent widget as the parent for what they create, so the
    // column must already be installed on columnHost when they are called.
    addActionArea(column);
    addContentArea(column);
    column->addStretch(1);
    setTransparentContent(scroll_, content_);
    restyleTree(content_);
    // The scroll bar bounds the value to its range, so a position from longer content, say 900,
    // ends at the maximum when the range now stops at 400.
    scroll_->verticalScrollBar()->setValue(scrollValue);
}

// Adds the controls for one key. The branches exclude each other, and the likes page and unknown
// keys add nothing here. Optional data may still be absent on the first build, so each branch has
// to give a usable result without a summary or insights.
void ProfileCenterScreen::addActionArea(QVBoxLayout* column)
{
    AppState* state = context_.appState;
    QWidget* host = column->parentWidget();
    const QString key = center_.key;
    const std::optional<ProfileSummary>& summary = state->profileSummary;
    const std::optional<ProfileInsights>& insights = state->profileInsights;
    const QPointer<ProfileCenterScreen> self(this);
    // The user's actions (orders, codes, tickets, character changes) outlive the page:
    // what the user confirmed is carried out even when the page closes meanwhile, and
    // their steps after each wait check that the page is still there. The page's own
    // loads and reloads inside them go through its scope.
    const auto spawnAction = [self](auto start, const char* what) {
        // The page is tested at click time. The coroutine then gets a plain pointer, which is
        // enough because each of these methods makes its own QPointer before its first wait.
        return [self, start, what] {
            if (self)
                spawnDetached(start(self.data()), what);
        };
    };
    // Called only while this build runs, so capturing this directly is enough. The keys compared
    // here must be spelled exactly as those passed to runAction(), otherwise the button never
    // shows as busy.
    const auto busy = [this](const QString& k) { return busyActionKey_ && *busyActionKey_ == k; };

    if (key == u"membership") {
        // Until insights arrive the panel is built from a default MembershipConfig; the watch on
        // the insights then triggers a build with the real plans and packages.
        const MembershipConfig config = insights ? insights->membershipConfig : MembershipConfig{};
        QList<PlanEntry> plans;
        // Disabled plans, and disabled packages below, are filtered out here, so the list widgets
        // receive only what can be bought.
        for (const auto& entry : config.plans)
            if (entry.second.enabled)
                plans.append(entry);
        QList<PackageEntry> packages;
        for (const auto& entry : config.rechargePackages)
            if (entry.second.enabled)
                packages.append(entry);
        column->addSpacing(14);
        if (summary) {
            // The time is taken once per build, so the card shows the state of the membership as
            // of the last rebuild.
            column->addWidget(new RechargeHeroCard(*summary, config, context_.clock().toDateTime(), host));
            column->addSpacing(12);
        }
        auto* cdk = new ActionButton(QStringLiteral("兑换 CDK"), busy(QStringLiteral("cdk_dialog")),
                                     spawnAction([](ProfileCenterScreen* s) { return s->showCdkDialog(); }, "redeeming a code"),
                                     host);
        cdk->setObjectName(QStringLiteral("cdk-button"));
        // The handler runs inside the tab switch that the rebuild throws away, so the rebuild is
        // queued and starts only after the handler has returned. The page is tested again there
        // because it may close in between.
        auto* tabs = new RechargeTabSwitch(rechargeTab_, [self](const QString& value) {
            if (!self)
                return;
            // The old tab has to be saved before it is overwritten, since the next build needs
            // both ends of the move.
            self->tabSwitchedFrom_ = self->rechargeTab_;
            self->rechargeTab_ = value;
            QMetaObject::invokeMethod(self, [self] { if (self) self->rebuild(); }, Qt::QueuedConnection);
        }, host, tabSwitchedFrom_);
        // Only the build right after a switch moves the chips.
        tabSwitchedFrom_.clear();
        QWidget* list = nullptr;
        if (rechargeTab_ == u"points") {
            // The busy key is derived from the package's own key, so the list, which receives
            // busyActionKey_, can tell the package being bought from the others. A note built from
            // the label goes along with the order.
            list = new RechargePackageList(packages, busyActionKey_, [self](const PackageEntry& entry) {
                if (self)
                    spawnDetached(self->handleRecharge(rechargeBusyKey(entry.first), entry.second.amount,
                                                       entry.second.points, entry.second.giftPoints,
                                                       QStringLiteral("积分中心充值 ") + entry.second.label),
                                  "buying points");
            }, host);
        } else {
            // A tab value other than "points" leads here, so the plans are the default view.
            // Without a summary the current plan is an empty string.
            list = new MembershipPlanList(plans, summary ? summary->membershipPlan : QString(), busyActionKey_,
                                          [self](const PlanEntry& entry) {
                                              if (self)
                                                  spawnDetached(self->handleMembershipRecharge(
                                                                    memberBusyKey(entry.first), entry.first,
                                                                    entry.second.label, entry.second.price),
                                                                "buying a membership");
                                          },
                                          host);
        }
        column->addWidget(new ActionPanel({}, {}, list, cdk, tabs, host));
        return;
    }
    if (key == u"points") {
        auto* body = new QWidget(host);
        auto* bodyColumn = new QVBoxLayout(body);
        bodyColumn->setContentsMargins(0, 0, 0, 0);
        bodyColumn->setSpacing(0);
        // Without a summary the panel still appears with its title and text but with nothing in
        // its body; the summary's arrival changes the slice and fills it.
        if (summary) {
            bodyColumn->addWidget(new PointBalanceOverview(*summary, body));
            bodyColumn->addSpacing(12);
            auto* pills = new QWidget(body);
            auto* flow = new FlowLayout(pills, 10, 10);
            flow->addWidget(new StaticPill(QStringLiteral("gem"), QStringLiteral("总积分 %1").arg(summary->points), pills));
            bodyColumn->addWidget(pills);
        }
        column->addSpacing(8);
        column->addWidget(new ActionPanel(QStringLiteral("积分中心"), QStringLiteral("查看当前积分构成与积分变动明细。"),
                                          body, nullptr, nullptr, host));
        return;
    }
    if (key == u"ambassador") {
        const PromotionConfig promotion = insights ? insights->promotionConfig : PromotionConfig{};
        // Either sign is enough: the bound flag or a non-empty inviter code. The button for
        // entering a code is then left out. Without a summary the user counts as not invited and
        // the button is shown.
        const bool invited = summary && (summary->invitationBound || !summary->inviterInviteCode.isEmpty());
        auto* body = new QWidget(host);
        auto* bodyColumn = new QVBoxLayout(body);
        bodyColumn->setContentsMargins(0, 0, 0, 0);
        bodyColumn->setSpacing(10);
        auto* buttons = new QWidget(body);
        auto* buttonFlow = new FlowLayout(buttons, 10, 10);
        if (!invited) {
            auto* bind = new ActionButton(QStringLiteral("填写邀请码"), busy(QStringLiteral("promotion_dialog")),
                                          spawnAction([](ProfileCenterScreen* s) { return s->showPromotionDialog(); },
                                                      "binding an invite code"),
                                          buttons);
            bind->setObjectName(QStringLiteral("promotion-button"));
            buttonFlow->addWidget(bind);
        }
        auto* own = new ActionButton(QStringLiteral("设置我的邀请码"), busy(QStringLiteral("promotion_code_dialog")),
                                     spawnAction([](ProfileCenterScreen* s) { return s->showPromotionCodeDialog(); },
                                                 "setting the invite code"),
                                     buttons);
        own->setObjectName(QStringLiteral("promotion-code-button"));
        buttonFlow->addWidget(own);
        bodyColumn->addWidget(buttons);
        // A missing summary and an empty code look the same to the user, as "邀请码 --".
        const QString code = summary && !summary->promotionCode.isEmpty() ? summary->promotionCode : QStringLiteral("--");
        QList<QWidget*> pills{
            new StaticPill(QStringLiteral("ticket"), QStringLiteral("邀请码 ") + code, body),
            new StaticPill(QStringLiteral("gift"), QStringLiteral("邀请奖励 %1 积分").arg(promotion.inviteRewardPoints), body),
            new StaticPill(QStringLiteral("badge-percent"),
                           QStringLiteral("充值返积分 ") + formatRate(promotion.rechargeRebateRate) + QStringLiteral("%"),
                           body)};
        auto* pillHost = new QWidget(body);
        pillHost->setObjectName(QStringLiteral("ambassador-pills"));
        const bool wide = Responsive::windowWidth(this) >= ambassadorRowMinWidth;
        // The two arms of ?: have unrelated pointer types, so both are cast to their common base
        // before the choice.
        QBoxLayout* pillLayout = wide ? static_cast<QBoxLayout*>(new QHBoxLayout(pillHost))
                                      : static_cast<QBoxLayout*>(new QVBoxLayout(pillHost));
        pillLayout->setContentsMargins(0, 0, 0, 0);
        pillLayout->setSpacing(10);
        for (QWidget* pill : pills) {
            // The pills were created under body before pillHost existed, so they are moved to the
            // widget whose layout will place them.
            pill->setParent(pillHost);
            // A fixed width keeps the pills equal in the row: three pills of 180 and two gaps of
            // 10 take 560, and the stretch below takes the rest. In the column they use the
            // available width instead.
            if (wide)
                pill->setFixedWidth(180);
            pillLayout->addWidget(pill);
        }
        if (wide) {
            pillLayout->addStretch(1);
            // The row may be wider than the panel even in a wide window, so it can scroll sideways
            // instead of squeezing the pills.
            auto* pillScroll = new QScrollArea(body);
            pillScroll->setFrameShape(QFrame::NoFrame);
            pillScroll->setWidgetResizable(true);
            pillScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            pillScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            pillScroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
            pillScroll->viewport()->setAutoFillBackground(false);
            pillScroll->setWidget(pillHost);
            // The height has to be taken after the pills were added, as the size hint comes from
            // their layout. With vertical scrolling off, a hint of 40 gives an area of 44 and the
            // row is shown in full.
            pillScroll->setFixedHeight(pillHost->sizeHint().height() + 4);
            bodyColumn->addWidget(pillScroll);
        } else {
            bodyColumn->addWidget(pillHost);
        }
        column->addSpacing(8);
        column->addWidget(new ActionPanel(QStringLiteral("邀请奖励"),
                                          QStringLiteral("可自定义我的邀请码，填写他人邀请码后会按后台配置发放奖励。"), body,
                                          nullptr, nullptr, host));
        return;
    }
    if (key == u"support") {
        auto* body = new QWidget(host);
        auto* flow = new FlowLayout(body, 10, 10);
        auto* ticket = new ActionButton(QStringLiteral("提交工单"), busy(QStringLiteral("support_dialog")),
                                        spawnAction([](ProfileCenterScreen* s) { return s->showSupportDialog(); },
                                                    "submitting a ticket"),
                                        body);
        ticket->setObjectName(QStringLiteral("support-ticket-button"));
        flow->addWidget(ticket);
        // Opening the conversation is a plain call that waits for nothing, so this button needs
        // neither a spawned task nor a busy key.
        auto* chat = new ActionButton(QStringLiteral("联系管理"), false, [self] {
            if (self)
                self->openSupportConversation();
        }, body);
        chat->setObjectName(QStringLiteral("support-chat-button"));
        flow->addWidget(chat);
        column->addSpacing(8);
        column->addWidget(new ActionPanel(QStringLiteral("联系客服"),
                                          QStringLiteral("直接联系后台配置的真实客服账号，工单回复仍在卡片内完成。"), body,
                                          nullptr, nullptr, host));
        return;
    }
    if (key == u"activity-center") {
        auto* body = new QWidget(host);
        auto* flow = new FlowLayout(body, 10, 10);
        flow->addWidget(new StaticPill(QStringLiteral("calendar-days"), QStringLiteral("7 天进度审核"), body));
        column->addSpacing(8);
        column->addWidget(new ActionPanel(QStringLiteral("推广活动"),
                                          QStringLiteral("通过发布图文/视频参与活动，审核通过后前往活动页领取奖励。"), body,
                                          nullptr, nullptr, host));
        return;
    }
    // The last branch, so it needs no return. The first two cards start coroutines that wait for
    // an editor to close; the third calls a plain method and so does without spawnAction.
    if (key == u"characters") {
        auto* body = new QWidget(host);
        auto* cards = new QVBoxLayout(body);
        cards->setContentsMargins(0, 0, 0, 0);
        cards->setSpacing(8);
        cards->addWidget(new CreationModeCard(QStringLiteral("heart"), QStringLiteral("简易创建"),
                                              QStringLiteral("快速创建恋爱陪伴角色"),
                                              QStringLiteral("只需填写封面、名称和描述词，系统自动完善角色设定。"),
                                              QColor(0xEC, 0x48, 0x99),
                                              spawnAction([](ProfileCenterScreen* s) { return s->openSimpleCreate(); },
                                                          "opening the simple editor"),
                                              body));
        cards->addWidget(new CreationModeCard(QStringLiteral("pen-tool"), QStringLiteral("专业创建"),
                                              QStringLiteral("完整编辑角色卡"),
                                              QStringLiteral("自定义封面、标签、分类、模型参数、系统提示词和开场对话。"),
                                              QColor(0x63, 0x66, 0xF1),
                                              spawnAction([](ProfileCenterScreen* s) { return s->openProfessionalCreate(); },
                                                          "opening the professional editor"),
                                              body));
        cards->addWidget(new CreationModeCard(QStringLiteral("sparkles"), QStringLiteral("AI 创建"),
                                              QStringLiteral("通过标签生成角色设定"),
                                              QStringLiteral("输入角色标签，由 AI 自动生成完整的角色描述和设定。"),
                                              QColor(0xA8, 0x55, 0xF7),
                                              [self] {
                                                  if (self)
                                                      self->openAiCreate();
                                              },
                                              body));
        column->addWidget(new ActionPanel(QStringLiteral("创建角色"),
                                          QStringLiteral("选择一种方式创建新角色，创建后自动同步到我的角色广场。"), body,
                                          nullptr, nullptr, host));
    }
}

// Adds the sections below the actions. Unlike the action area, the tests here do not return, so
// their order is the order on the page: in the points centre the timeline comes before the item
// cards, in the membership centre the order history comes after them.
void ProfileCenterScreen::addContentArea(QVBoxLayout* column)
{
    AppState* state = context_.appState;
    QWidget* host = column->parentWidget();
    const AppTheme& theme = themeOf(host);
    const ProfileCenter center = shownCenter();
    const QString key = center.key;
    const std::optional<ProfileInsights>& insights = state->profileInsights;
    // The ring is shown only while there is nothing else to show. During a reload the old insights
    // stay visible, and if there are neither insights nor a load, the sections that need them are
    // left out.
    const bool insightsLoading = state->isLoadingProfileInsights && !insights;
    const QPointer<ProfileCenterScreen> self(this);
    // Captures by reference, so it may be called only during this build. The widget passed as
    // child is placed inside the new panel.
    const auto section = [&](const QString& title, const QString& subtitle, QWidget* child) {
        column->addSpacing(12);
        column->addWidget(new SectionPanel(title, subtitle, child, host));
    };

    if (key == u"points") {
        // The timeline gets the page's stored counter, so the rebuild that follows each data
        // change does not send the user back to the first page.
        if (insightsLoading)
            column->addWidget(loadingRing(host));
        else if (insights)
            section(QStringLiteral("积分明细"), QStringLiteral("上方先展示订阅积分、充值积分和赠送积分，再汇总积分流水。"),
                    buildPointTimeline(*insights, pageIndex(QStringLiteral("timeline")), host));
    }
    if (key == u"ambassador") {
        if (insightsLoading)
            column->addWidget(loadingRing(host));
        else if (insights)
            section(QStringLiteral("推广记录"), QStringLiteral("展示当前账号的邀请码奖励与返积分记录。"),
                    buildPromotionRecordList(insights->promotionRecords, pageIndex(QStringLiteral("promotions")), host));
    }
    if (key == u"characters") {
        const QList<Character>& mine = state->myCharacters;
        // A list that has characters wins over both loading and error, so a failed reload does not
        // hide what is already known. An error counts only if its text is not blank; with an empty
        // list and an error of "  " the grid appears with its own empty text.
        if (state->isLoadingMyCharacters && mine.isEmpty()) {
            column->addWidget(loadingRing(host));
        } else if (mine.isEmpty() && state->myCharactersError && !state->myCharactersError->trimmed().isEmpty()) {
            auto* error = textLabel(*state->myCharactersError, theme.textTheme.bodyMedium, textOf(theme), host);
            error->setObjectName(QStringLiteral("my-characters-error"));
            section(QStringLiteral("加载失败"), QStringLiteral("暂时无法读取我的角色列表，请稍后重试。"), error);
        } else {
            column->addSpacing(14);
            // The first handler only pushes a page and is called directly. The other two start
            // coroutines that are spawned detached, so an edit or a confirmed deletion is not cut
            // off when this page closes.
            auto* grid = new CharacterGrid(
                mine, QStringLiteral("当前账号还没有创建角色。"),
                [self](const Character& c) {
                    if (self)
                        self->openCharacterDetail(c);
                },
                [self](const Character& c) {
                    if (self)
                        spawnDetached(self->openCharacterEditor(c), "editing a character");
                },
                [self](const Character& c) {
                    if (self)
                        spawnDetached(self->showDeleteCharacterDialog(c), "deleting a character");
                },
                host);
            grid->setObjectName(QStringLiteral("my-characters"));
            column->addWidget(grid);
        }
    }
    if (key == u"support") {
        // As with the characters, the ring is for a first load only; tickets already known stay in
        // view while they are fetched again. replyDrafts_ is a member of the page, so it outlasts
        // the cards that a rebuild replaces.
        if (state->isLoadingSupportTickets && state->supportTickets.isEmpty())
            column->addWidget(loadingRing(host));
        else
            section(QStringLiteral("我的工单"), QStringLiteral("提交后可直接在工单卡片内继续追问和补充说明。"),
                    buildSupportTicketList(state, state->supportTickets, replyDrafts_, host));
    }
    if (key == u"likes") {
        // The same grid as for own characters, but with empty edit and delete handlers, so liked
        // characters can only be opened.
        auto* grid = new CharacterGrid(likedCharacters(state->characters, state->profileSummary),
                                       QStringLiteral("当前账号还没有点赞角色。"), [self](const Character& c) {
                                           if (self)
                                               self->openCharacterDetail(c);
                                       },
                                       {}, {}, host);
        grid->setObjectName(QStringLiteral("liked-characters"));
        section(QStringLiteral("点赞角色"), QStringLiteral("按角色卡封面展示当前账号的点赞偏好。"), grid);
    }
    if (key == u"activity-center") {
        section(QStringLiteral("活动说明"), QStringLiteral("推广活动页面支持平台选择、链接提交、审核进度与奖励领取。"),
                textLabel(QStringLiteral("请返回“我的”页面点击推广活动卡片进入完整活动页。"), theme.textTheme.bodyMedium,
                          textOf(theme), host));
    }
    // Taken before the test because the list is needed again at the end to decide on the empty
    // panel.
    const QList<ProfileCenterEntry> items = visibleCenterItems(center);
    // These three centres show their data in sections of their own, so items that come with them
    // are not listed. Support needs no mention because visibleCenterItems() returns nothing for
    // it.
    if (key != u"characters" && key != u"likes" && key != u"ambassador" && !items.isEmpty()) {
        column->addSpacing(14);
        for (const ProfileCenterEntry& item : items) {
            auto* body = new QWidget(host);
            auto* row = new QHBoxLayout(body);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(12);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            auto* label = textLabel(item.label, theme.textTheme.titleSmall, textOf(theme), body);
            label->setObjectName(QStringLiteral("item-label"));
            texts->addWidget(label);
            auto* description = textLabel(itemDescription(key, item.label), theme.textTheme.bodySmall, mutedOf(theme), body);
            description->setObjectName(QStringLiteral("item-description"));
            texts->addWidget(description);
            row->addLayout(texts, 1);
            auto* value = plainLabel(item.value, body, false);
            value->setObjectName(QStringLiteral("item-value"));
            // A theme may leave the pill colours unset. An invalid QColor is replaced by the
            // theme's soft and text colours, each checked on its own.
            value->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 13px; padding: 4px 12px;"
                                                " font-weight: 700; }")
                                     .arg(rgba(theme.palette.pillBackground.isValid() ? theme.palette.pillBackground
                                                                                      : softOf(theme)),
                                          rgba(theme.palette.pillForeground.isValid() ? theme.palette.pillForeground
                                                                                      : textOf(theme))));
            row->addWidget(value, 0, Qt::AlignVCenter);
            // The panel is created without a parent argument and then attached to the host.
            auto* card = new GlassPanel(body, QMargins(16, 14, 16, 14), 22);
            card->setParent(host);
            card->setObjectName(QStringLiteral("item-card"));
            column->addWidget(card);
            column->addSpacing(10);
        }
    }
    if (key == u"membership") {
        if (insightsLoading) {
            column->addWidget(loadingRing(host));
        } else if (insights) {
            section(QStringLiteral("充值记录"), QStringLiteral("展示当前账号的积分充值、会员开通与 CDK 兑换结果。"),
                    buildRechargeOrderList(insights->rechargeOrders, pageIndex(QStringLiteral("orders")),
                                           [self](const RechargeOrder& order) {
                                               // Spawned in the page's scope, unlike a purchase:
                                               // the order exists already and the user can continue
                                               // it from the list again, so this may end with the
                                               // page.
                                               if (self)
                                                   self->scope_.spawn(self->continueRechargePayment(order),
                                                                      "continuing a payment");
                                           },
                                           host));
        }
    }
    // Only for a centre that would otherwise be blank. A known key without items, such as
    // membership with an empty list, has its own sections and gets no such panel.
    if (items.isEmpty() && !knownKeys.contains(key)) {
        auto* empty = textLabel(QStringLiteral("当前还没有可展示的数据。"), theme.textTheme.bodyMedium, mutedOf(theme), host);
        empty->setObjectName(QStringLiteral("empty-data"));
        auto* panel = new GlassPanel(empty, QMargins(18, 18, 18, 18), 22);
        panel->setParent(host);
        column->addSpacing(12);
        column->addWidget(panel);
    }
}

// ---- the guarded runner

QCoro::Task<void> ProfileCenterScreen::refreshAfterAction()
{
    // Runs the two reloads one after the other, and a failure of the first skips the second. The
    // exception goes to runResultAction(), which reports it apart from the result of the action
    // itself.
    AppState* state = context_.appState;
    const QString key = center_.key;
    auto overview = scope_.run([state] { return state->refreshProfileOverviewSilently(); });
    co_await overview;
    auto hydrating = scope_.run([state, key] { return state->hydrateProfileCenter(key); });
    co_await hydrating;
}

// Lets operations without a result use the same runner as those with one: the wrapper returns true
// when the operation ends without an exception, and the runner's result is dropped because success
// and failure have already been shown to the user.
QCoro::Task<void> ProfileCenterScreen::runAction(QString key, std::function<QCoro::Task<void>()> operation,
                                                 QString successText)
{
    // The wrapper is a coroutine lambda, whose captures live in the lambda object and not in the
    // coroutine. runResultAction() holds that object as a parameter until it ends, so operation
    // stays alive over the wait.
    auto running = runResultAction<bool>(
        std::move(key),
        [operation]() -> QCoro::Task<bool> {
            auto inner = operation();
            co_await inner;
            co_return true;
        },
        std::move(successText));
    co_await running;
}

// Runs one operation with the busy mark, the messages and the refresh around it. The result is
// empty if another action was running or the operation failed. It holds the value whenever the
// operation succeeded, even if the page has closed or the refresh failed, so callers must test
// their own pointer to the page before going on.
template <typename T>
QCoro::Task<std::optional<T>> ProfileCenterScreen::runResultAction(QString key, std::function<QCoro::Task<T>()> operation,
                                                                   QString successText)
{
    // A second action is dropped without a message. While "cdk_dialog" is running, an attempt to
    // buy a package returns here before its operation is called, so no order is created.
    if (busyActionKey_)
        co_return std::nullopt;
    const QPointer<ProfileCenterScreen> self(this);
    // Set before the operation starts, with no wait since the test above, so no other action can
    // slip in between on this thread.
    setBusy(key);
    std::optional<T> result;
    try {
        // The operation is not tied to the page's scope and therefore runs to its end even when
        // the page closes. The function object is a parameter of this coroutine, which keeps its
        // captures alive meanwhile.
        auto running = operation();
        result = co_await running;
    } catch (const std::exception&) {
        // A closed page has no place for the message and no busy mark to clear; the caller gets
        // the same empty result either way.
        if (self) {
            showAppSnackBar(self, QStringLiteral("操作失败：") + errorText(std::current_exception()));
            self->setBusy(std::nullopt);
        }
        co_return std::nullopt;
    }
    // The refresh below uses the page's scope and state, so it must not start once the page is
    // gone. The operation did succeed, hence the value and not an empty result.
    if (!self)
        co_return result;
    // The page stays busy during the refresh, so the next action starts only when the data behind
    // the buttons has been reloaded or that has failed. The failure is kept so that the success
    // message can come first.
    std::exception_ptr refreshFailure;
    try {
        auto refreshing = refreshAfterAction();
        co_await refreshing;
    } catch (const std::exception&) {
        refreshFailure = std::current_exception();
    }
    if (!self)
        co_return result;
    showAppSnackBar(self, successText);
    // The operation succeeded: a failed refresh after it is its own message.
    if (refreshFailure)
        showAppSnackBar(self, QStringLiteral("刷新失败：") + errorText(refreshFailure));
    // Cleared last, after both messages. The rebuild inside it also makes the buttons usable
    // again.
    self->setBusy(std::nullopt);
    co_return result;
}

// The template is defined in a source file, so other translation units can only link against the
// types instantiated here. Calling it from elsewhere with another type needs a further line.
template QCoro::Task<std::optional<PaymentOrderSnapshot>> ProfileCenterScreen::runResultAction<PaymentOrderSnapshot>(
    QString, std::function<QCoro::Task<PaymentOrderSnapshot>()>, QString);
template QCoro::Task<std::optional<bool>> ProfileCenterScreen::runResultAction<bool>(
    QString, std::function<QCoro::Task<bool>()>, QString);

// ---- purchases and the payment flow

QCoro::Task<void> ProfileCenterScreen::purchase(QString busyKey, QString successText,
                                               std::function<QCoro::Task<PaymentOrderSnapshot>(qint64)> createOrder)
{
    // The steps are: load the channels, let the user pick one, create the order, take the payment.
    // The busy mark covers only the creation, so the channel dialog does not block other actions;
    // if one of them is running when the order is to be created, the runner returns nothing and
    // the purchase ends there.
    AppState* state = context_.appState;
    const QPointer<ProfileCenterScreen> self(this);
    // A failed channel fetch ends the purchase silently; the next one asks again.
    try {
        auto loading = state->loadPaymentChannels();
        co_await loading;
    } catch (const std::exception&) {
        co_return;
    }
    if (!self)
        co_return;
    auto picking = pickPaymentChannel(state->paymentChannels);
    const std::optional<PaymentChannelOption> channel = co_await picking;
    // A closed page and a cancelled choice both end the purchase before anything has been ordered.
    if (!self || !channel)
        co_return;
    const qint64 channelId = channel->id;
    auto creating = runResultAction<PaymentOrderSnapshot>(
        busyKey, [createOrder, channelId] { return createOrder(channelId); }, successText);
    const std::optional<PaymentOrderSnapshot> order = co_await creating;
    // The runner has cleared the busy mark by now, so the payment dialog, which may stay open for
    // long, does not keep the page's other actions locked. An order that failed has already been
    // reported.
    if (self && order) {
        auto flow = self->startPaymentFlow(*order);
        co_await flow;
    }
}

// Supplies purchase() with the call that creates a points order. The arguments are copied into the
// lambda because it is called only after the channel has been chosen.
QCoro::Task<void> ProfileCenterScreen::handleRecharge(QString busyKey, double amount, qint64 points, qint64 giftPoints,
                                                      QString note)
{
    AppState* state = context_.appState;
    auto buying = purchase(busyKey, QStringLiteral("充值订单已创建"), [state, amount, giftPoints, note, points](qint64 channelId) {
        // The order of arguments differs from this method's: gift points and note come before
        // points. Both point values are qint64, so swapping them would compile and credit the
        // wrong amounts.
        return state->createRecharge(amount, channelId, giftPoints, note, points);
    });
    co_await buying;
}

// Same path as handleRecharge() with the plan key in place of points. The label serves only the
// message: a plan labelled "A" gives "A 订单已创建".
QCoro::Task<void> ProfileCenterScreen::handleMembershipRecharge(QString busyKey, QString planKey, QString planLabel,
                                                                double price)
{
    AppState* state = context_.appState;
    auto buying = purchase(busyKey, planLabel + QStringLiteral(" 订单已创建"), [state, price, planKey](qint64 channelId) {
        return state->createMembershipRecharge(price, channelId, planKey);
    });
    co_await buying;
}

// Returns an empty value when there is no channel to offer, no navigator or no confirmation. Only
// the first is told to the user, since a cancelled dialog needs no message.
QCoro::Task<std::optional<PaymentChannelOption>> ProfileCenterScreen::pickPaymentChannel(QList<PaymentChannelOption> channels)
{
    const QList<PaymentChannelOption> selectable = selectablePaymentChannels(channels);
    if (selectable.isEmpty()) {
        showAppSnackBar(this, QStringLiteral("后台暂未启用支付渠道"));
        co_return std::nullopt;
    }
    Navigator* navigator = context_.navigator;
    if (!navigator)
        co_return std::nullopt;
    auto* list = new PaymentChannelList(selectable);
    auto* dialog = new CentreDialog(QStringLiteral("选择支付方式"), list, QStringLiteral("确认"), 460);
    dialog->setObjectName(QStringLiteral("channel-dialog"));
    // The list belongs to the dialog, so it is watched: if it has gone by the time the wait ends,
    // the choice counts as not made.
    const QPointer<PaymentChannelList> choice(list);
    auto showing = showDialogAndWait(navigator, dialog);
    const QVariant answer = co_await showing;
    // A dialog that ends without an answer gives an invalid QVariant, whose toBool() is false, so
    // it is treated like a cancel.
    if (!answer.toBool() || !choice)
        co_return std::nullopt;
    co_return choice->selected();
}

// Opens the payment page first and then the dialog that follows the order, whether or not the page
// could be opened.
QCoro::Task<void> ProfileCenterScreen::startPaymentFlow(PaymentOrderSnapshot order)
{
    const QPointer<ProfileCenterScreen> self(this);
    // A copy of the shared pointer keeps the opener alive during the wait, independently of the
    // page.
    const std::shared_ptr<UrlOpener> opener = context_.urlOpener;
    // An order without an address has nothing to open. It counts as opened, so the dialog is not
    // asked to show an address that would be blank.
    bool pageOpened = true;
    if (!order.payUrl.trimmed().isEmpty()) {
        // A page the browser could not open is said; the dialog offers its address to copy.
        auto opening = openLinkForUser(this, opener, order.payUrl.trimmed(), PaymentOrderDialog::pageNotOpenedText);
        pageOpened = co_await opening;
    }
    if (!self)
        co_return;
    auto showing = showPaymentOrderDialog(order, !pageOpened);
    co_await showing;
}

QCoro::Task<void> ProfileCenterScreen::showPaymentOrderDialog(PaymentOrderSnapshot order, bool pageNotOpened)
{
    Navigator* navigator = context_.navigator;
    if (!navigator)
        co_return;
    const QPointer<ProfileCenterScreen> self(this);
    // The dialog gets the state and the opener rather than this page, so it does not depend on the
    // page staying open.
    auto* dialog = new PaymentOrderDialog(context_.appState, context_.urlOpener, order);
    if (pageNotOpened)
        dialog->showPageAddress();
    auto showing = showDialogAndWait(navigator, dialog);
    const QVariant paid = co_await showing;
    // An answer other than true means the order was not reported as paid, so there is nothing to
    // reload. The order stays in the history, from where continueRechargePayment() can take it up
    // again.
    if (!self || !paid.toBool())
        co_return;
    // The order is paid: the refreshes behind the dialog have run in AppState; the page
    // brings its overview and centre up to date. A failed reload is said, so a list that
    // may still offer "继续支付" is not taken for the truth.
    auto reloading = reloadAfterPayment();
    co_await reloading;
}

QCoro::Task<void> ProfileCenterScreen::reloadAfterPayment()
{
    // Unlike the runner's silent refresh, a failure of the overview here is reported:
    // the page may show balances and orders older than the payment.
    AppState* state = context_.appState;
    // Copied because the load below is started after a wait and the lambda should carry its own
    // key.
    const QString key = center_.key;
    std::exception_ptr failure;
    try {
        auto overview = scope_.run([state] { return state->refreshProfileOverview(); });
        co_await overview;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // The centre is loaded even if the overview failed, unlike in refreshAfterAction(), so that as
    // much as possible is current after a payment.
    try {
        auto hydrating = scope_.run([state, key] { return state->hydrateProfileCenter(key); });
        co_await hydrating;
    } catch (const std::exception&) {
        // The first failure is the one reported, so two failed loads give a single message.
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        showAppSnackBar(this, QStringLiteral("刷新失败：") + errorText(failure));
}

// Asks for the current status before paying, because the entry in the list may be old. An order
// without a positive id cannot be queried and is ignored, as is a second click while a query is
// running.
QCoro::Task<void> ProfileCenterScreen::continueRechargePayment(RechargeOrder order)
{
    if (order.id <= 0 || continuing_)
        co_return;
    const QPointer<ProfileCenterScreen> self(this);
    continuing_ = true;
    std::optional<PaymentOrderSnapshot> current;
    AppState* state = context_.appState;
    const qint64 id = order.id;
    // A failed query must not return from the catch block: continuing_ has to be cleared below, or
    // the page would ignore every later attempt. The failure shows as an empty current, and
    // nothing is opened.
    try {
        auto querying = scope_.run([state, id] { return state->refreshPaymentOrderStatus(id); });
        current = co_await querying;
    } catch (const std::exception&) {
    }
    if (!self)
        co_return;
    // The mark covers the query only. It is cleared before the payment dialog opens, and only when
    // the page still exists, since it is a member of the page.
    continuing_ = false;
    if (!current)
        co_return;
    // An order the service no longer holds open is not paid again: its status is
    // shown and the list reloaded.
    if (isFinalPaymentStatus(current->status)) {
        showAppSnackBar(self, QStringLiteral("订单") + rechargeOrderStatusText(current->status));
        auto reloading = reloadAfterPayment();
        co_await reloading;
        co_return;
    }
    // Uses the snapshot just fetched and not the list entry, so the address and status are the
    // latest.
    auto flow = startPaymentFlow(*current);
    co_await flow;
}

// ---- dialogs

QCoro::Task<void> ProfileCenterScreen::showCdkDialog()
{
    Navigator* navigator = context_.navigator;
    if (!navigator)
        co_return;
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    QLineEdit* field = dialogField(QStringLiteral("CDK"), QStringLiteral("请输入兑换码"), QStringLiteral("cdk-field"),
                                   column, body, true);
    auto* dialog = new CentreDialog(QStringLiteral("兑换 CDK"), body, QStringLiteral("兑换"), 420);
    dialog->setObjectName(QStringLiteral("cdk-dialog"));
    // The field belongs to the dialog and may be gone when the wait ends, so it is read only
    // through this pointer.
    const QPointer<QLineEdit> input(field);
    const QPointer<ProfileCenterScreen> self(this);
    QString code;
    auto showing = showDialogAndWait(navigator, dialog);
    const QVariant answer = co_await showing;
    if (input)
        code = input->text().trimmed();
    if (!answer.toBool() || !self)
        co_return;
    AppState* state = context_.appState;
    // Captures the state and the code but not the page, so a confirmed code is redeemed even if
    // the page closes. The key is the one the CDK button is built with.
    auto running = runAction(QStringLiteral("cdk_dialog"), [state, code] { return state->redeemCdk(code); },
                             QStringLiteral("CDK 已兑换"));
    co_await running;
}

QCoro::Task<void> ProfileCenterScreen::showPromotionDialog()
{
    Navigator* navigator = context_.navigator;
    if (!navigator)
        co_return;
    AppState* state = context_.appState;
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    QLineEdit* field = dialogField(QStringLiteral("邀请码"), QStringLiteral("请输入对方的邀请码"),
                                   QStringLiteral("promotion-field"), column, body, true);
    // Without insights the description comes from a default PromotionConfig. A description that is
    // blank after trimming is replaced by the built-in sentence below, so the note is never empty.
    const QString description = (state->profileInsights ? state->profileInsights->promotionConfig.description
                                                        : PromotionConfig{}.description)
                                    .trimmed();
    auto* note = plainLabel(description.isEmpty()
                                ? QStringLiteral("绑定成功后会立即发放邀请奖励，后续被邀请用户充值时也会按后台比例返积分。")
                                : description,
                            body);
    note->setObjectName(QStringLiteral("promotion-note"));
    column->addWidget(note);
    auto* dialog = new CentreDialog(QStringLiteral("填写邀请码"), body, QStringLiteral("确认写入"), 420);
    dialog->setObjectName(QStringLiteral("promotion-dialog"));
    const QPointer<QLineEdit> input(field);
    const QPointer<ProfileCenterScreen> self(this);
    auto showing = showDialogAndWait(navigator, dialog);
    const QVariant answer = co_await showing;
    const QString code = input ? input->text().trimmed() : QString();
    if (!answer.toBool() || !self)
        co_return;
    // Once the code has been bound, the runner's refresh brings a new summary, and the button for
    // this dialog disappears if that summary shows the user as invited.
    auto running = runAction(QStringLiteral("promotion_dialog"),
                             [state, code] { return state->createPromotionReward(code); },
                             QStringLiteral("邀请码已提交，邀请奖励与充值返积分已生效"));
    co_await running;
}

QCoro::Task<void> ProfileCenterScreen::showPromotionCodeDialog()
{
    Navigator* navigator = context_.navigator;
    AppState* state = context_.appState;
    // The field starts with the current code, so the dialog cannot open until the summary is
    // there.
    if (!navigator || !state->profileSummary)
        co_return;
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    QLineEdit* field = dialogField(QStringLiteral("自定义邀请码"), QStringLiteral("支持字母、数字、-、_，长度 4-20 位"),
                                   QStringLiteral("promotion-code-field"), column, body, true);
    field->setText(state->profileSummary->promotionCode);
    auto* dialog = new CentreDialog(QStringLiteral("设置我的邀请码"), body, QStringLiteral("保存"), 420);
    dialog->setObjectName(QStringLiteral("promotion-code-dialog"));
    const QPointer<QLineEdit> input(field);
    const QPointer<ProfileCenterScreen> self(this);
    auto showing = showDialogAndWait(navigator, dialog);
    const QVariant answer = co_await showing;
    const QString code = input ? input->text().trimmed() : QString();
    if (!answer.toBool() || !self)
        co_return;
    auto running = runAction(
        QStringLiteral("promotion_code_dialog"),
        [state, code]() -> QCoro::Task<void> {
            // Read when the operation starts and not when the dialog opens, so a rollback restores
            // what was in the state immediately before this change.
            const QString previous = state->profileSummary ? state->profileSummary->promotionCode : QString();
            // saveProfile() is not given the code, so the new one has to be in the state before it
            // is called.
            state->updatePromotionCode(code);
            try {
                auto saving = state->saveProfile(true);
                co_await saving;
            } catch (const std::exception&) {
                // The service keeps the old code: show it again before the failure is reported.
                state->updatePromotionCode(previous);
                // Passed on so that the runner reports the failure; swallowing it here would lead
                // to the success message.
                throw;
            }
        },
        QStringLiteral("邀请码已更新"));
    co_await running;
}

QCoro::Task<void> ProfileCenterScreen::showSupportDialog()
{
    Navigator* navigator = context_.navigator;
    if (!navigator)
        co_return;
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(plainLabel(QStringLiteral("问题分类"), body));
    auto* category = new QComboBox(body);
    category->setObjectName(QStringLiteral("ticket-category"));
    // Each pair holds the value that is submitted and the label that is shown. The value is stored
    // as item data, so choosing 充值问题 sends "payment" and a label can be reworded without changing
    // what is sent.
    const QList<std::pair<QString, QString>> categories{{QStringLiteral("general"), QStringLiteral("通用咨询")},
                                                        {QStringLiteral("payment"), QStringLiteral("充值问题")},
                                                        {QStringLiteral("account"), QStringLiteral("账号问题")},
                                                        {QStringLiteral("bug"), QStringLiteral("Bug 反馈")},
                                                        {QStringLiteral("suggestion"), QStringLiteral("产品建议")}};
    for (const auto& [value, label] : categories)
        category->addItem(label, value);
    column->addWidget(category);
    QLineEdit* subject = dialogField(QStringLiteral("工单标题"), {}, QStringLiteral("ticket-subject-field"), column, body);
    QLineEdit* contact = dialogField(QStringLiteral("联系方式"), {}, QStringLiteral("ticket-contact-field"), column, body);
    column->addWidget(plainLabel(QStringLiteral("问题描述"), body));
    auto* content = new QPlainTextEdit(body);
    content->setObjectName(QStringLiteral("ticket-content-field"));
    // The limits follow the font: with a line spacing of 20 the field is between 20 * 4 + 16 = 96
    // and 20 * 6 + 16 = 136 high, and longer text scrolls inside it.
    const int line = content->fontMetrics().lineSpacing();
    content->setMinimumHeight(line * 4 + 16);
    content->setMaximumHeight(line * 6 + 16);
    column->addWidget(content);
    auto* dialog = new CentreDialog(QStringLiteral("提交客服工单"), body, QStringLiteral("提交"), 460);
    dialog->setObjectName(QStringLiteral("support-dialog"));
    // One pointer covers the four fields, because they are children of body and are destroyed with
    // it. They are plain pointers and may be read only after this one has been tested.
    const QPointer<QWidget> inputs(body);
    const QPointer<ProfileCenterScreen> self(this);
    auto showing = showDialogAndWait(navigator, dialog);
    const QVariant answer = co_await showing;
    if (!answer.toBool() || !self || !inputs)
        co_return;
    const QString categoryValue = category->currentData().toString();
    const QString subjectText = subject->text().trimmed();
    const QString contactText = contact->text().trimmed();
    const QString contentText = content->toPlainText().trimmed();
    AppState* state = context_.appState;
    auto running = runAction(
        QStringLiteral("support_dialog"),
        [state, categoryValue, contactText, contentText, subjectText] {
            // The order differs from that of the form: contact and content come before the
            // subject. All four are strings, so a mix-up would compile and put the text in the
            // wrong field of the ticket.
            return state->createSupportTicket(categoryValue, contactText, contentText, subjectText);
        },
        QStringLiteral("工单已提交，客服页已刷新"));
    co_await running;
}

// The character is taken by value because the coroutine goes on after the grid's handler has
// returned, and a rebuild may replace the grid while the question is open.
QCoro::Task<void> ProfileCenterScreen::showDeleteCharacterDialog(Character character)
{
    Navigator* navigator = context_.navigator;
    if (!navigator)
        co_return;
    auto* text = plainLabel(QStringLiteral("确认删除“") + character.name +
                                QStringLiteral("”？该角色会从我的角色广场和聊天入口中移除。"),
                            nullptr);
    text->setObjectName(QStringLiteral("delete-text"));
    auto* dialog = new CentreDialog(QStringLiteral("删除角色"), text, QStringLiteral("确认删除"), 420);
    dialog->setObjectName(QStringLiteral("delete-character-dialog"));
    const QPointer<ProfileCenterScreen> self(this);
    auto showing = showDialogAndWait(navigator, dialog);
    const QVariant answer = co_await showing;
    if (!answer.toBool() || !self)
        co_return;
    AppState* state = context_.appState;
    const qint64 id = character.id;
    // The busy key contains the id, so deleting character 42 runs as "character_delete_42". The
    // lambda carries only the id and the state and does not need the page.
    auto running = runAction(QStringLiteral("character_delete_%1").arg(id), [state, id] { return state->deleteMyCharacter(id); },
                             QStringLiteral("角色已删除"));
    co_await running;
}

void ProfileCenterScreen::openSupportConversation()
{
    if (Navigator* navigator = context_.navigator)
        navigator->push(AppPages::standard().supportChat(context_, std::nullopt));
}

// ---- characters

QCoro::Task<void> ProfileCenterScreen::openSimpleCreate()
{
    // Opens the editor once models are known. They are fetched only when none are there, and a
    // failed fetch is ignored so that the user still gets to the editor.
    AppState* state = context_.appState;
    const QPointer<ProfileCenterScreen> self(this);
    if (state->aiModels.isEmpty()) {
        try {
            auto refreshing = state->refreshAiMeta();
            co_await refreshing;
        } catch (const std::exception&) {
        }
    }
    if (!self || !context_.navigator)
        co_return;
    QWidget* page = AppPages::standard().simpleEditor(context_, {});
    context_.navigator->push(page);
    // The page's destruction is the sign that the user has left it. No save callback is passed in
    // this case, so the list is reloaded after every visit, whether or not something was created.
    auto closing = waitUntilDestroyed(page);
    co_await closing;
    if (!self)
        co_return;
    auto refreshing = refreshMyCharacters();
    co_await refreshing;
}

// Same path as openSimpleCreate(), except that this editor reports a save, so closing it without
// one skips the reload.
QCoro::Task<void> ProfileCenterScreen::openProfessionalCreate()
{
    AppState* state = context_.appState;
    const QPointer<ProfileCenterScreen> self(this);
    if (state->aiModels.isEmpty()) {
        try {
            auto refreshing = state->refreshAiMeta();
            co_await refreshing;
        } catch (const std::exception&) {
        }
    }
    if (!self || !context_.navigator)
        co_return;
    // The flag is shared because the callback belongs to the editor page, while this coroutine
    // reads the flag after that page has been destroyed.
    auto saved = std::make_shared<bool>(false);
    QWidget* page = AppPages::standard().professionalEditor(context_, std::nullopt,
                                                            [saved](const Character&) { *saved = true; });
    context_.navigator->push(page);
    auto closing = waitUntilDestroyed(page);
    co_await closing;
    if (!self || !*saved)
        co_return;
    auto refreshing = refreshMyCharacters();
    co_await refreshing;
}

void ProfileCenterScreen::openAiCreate()
{
    showAppSnackBar(this, QStringLiteral("AI 创建功能完善中，敬请期待"));
}

void ProfileCenterScreen::openCharacterDetail(const Character& character)
{
    Navigator* navigator = context_.navigator;
    if (!navigator)
        return;
    const QPointer<ProfileCenterScreen> self(this);
    // The detail page gets a callback to the editor instead of opening it by itself. An empty
    // result tells it that nothing was saved, which is also the answer when this page has gone.
    // The character is taken by value so that the coroutine owns it during the wait.
    navigator->push(new ProfileCharacterDetailScreen(
        context_, character, [self](Character c) -> QCoro::Task<std::optional<Character>> {
            if (!self)
                co_return std::nullopt;
            auto editing = self->openCharacterEditor(c);
            co_return co_await editing;
        }));
}

// Returns the saved character. A failed fetch, a missing character, a closed page and an editor
// left without saving all give an empty result, so a caller can treat it as no change.
QCoro::Task<std::optional<Character>> ProfileCenterScreen::openCharacterEditor(Character character)
{
    AppState* state = context_.appState;
    const QPointer<ProfileCenterScreen> self(this);
    // The editor saves every field it shows: it opens on the full record, never on a
    // list entry that lacks the details.
    std::optional<Character> full;
    try {
        auto fetching = state->fetchCharacter(character.id);
        full = co_await fetching;
    } catch (const std::exception&) {
        if (self)
            showAppSnackBar(self, QStringLiteral("操作失败：") + errorText(std::current_exception()));
        co_return std::nullopt;
    }
    if (!self || !context_.navigator)
        co_return std::nullopt;
    // The fetch itself worked but found no such character, which gets its own message in place of
    // the general failure text.
    if (!full) {
        showAppSnackBar(self, QStringLiteral("角色不存在"));
        co_return std::nullopt;
    }
    // Shared for the same reason as in openProfessionalCreate(), but it keeps the character
    // itself. If the editor reports several saves, the last one is returned.
    auto saved = std::make_shared<std::optional<Character>>();
    QWidget* page = AppPages::standard().professionalEditor(context_, *full,
                                                            [saved](const Character& c) { *saved = c; });
    context_.navigator->push(page);
    auto closing = waitUntilDestroyed(page);
    co_await closing;
    // Reads only the shared value and does not touch this page, so no test of self is needed after
    // the wait.
    co_return std::optional<Character>(*saved);
}

// Reloads the user's own characters after an editor has closed. A failure is not raised, because
// the save has already finished and must not look as if it had failed.
QCoro::Task<void> ProfileCenterScreen::refreshMyCharacters()
{
    try {
        auto loading = context_.appState->loadMyCharacters(true);
        co_await loading;
    } catch (const std::exception&) {
    }
}

} // namespace korvel
