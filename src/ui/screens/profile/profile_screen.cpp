/*
 * Builds the profile tab from a slice of the application state and opens further pages from its
 * tiles. While there is no summary the tab holds a progress page; once one arrives, rebuild()
 * creates either a scrolling column or a side panel with a tile grid, and applyData() fills in the
 * card and the points. Later state changes go through applyData() alone as long as the summary
 * neither appears nor disappears. Both layouts register their tiles in tiles_, which lookups and
 * theme changes walk, so rebuild() has to clear it together with the other pointers into the old
 * content. A tap runs the tile's callback, which creates a page and hands it to push(), or opens
 * the editor dialog.
 */
#include "screens/profile/profile_screen.h"

#include "app/app_context.h"
#include "app/navigator.h"
#include "app/responsive.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "screens/profile/model_management_screen.h"
#include "screens/profile/profile_editor_dialog.h"
#include "screens/profile/profile_settings_screen.h"
#include "screens/profile/theme_style_screen.h"
#include "state/app_state.h"
#include "theme/app_font.h"
#include "theme/app_icons.h"
#include "widgets/elided_text.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/widget_helpers.h"
#include "widgets/scroll_content.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr char32_t charactersGlyph = 58608;
constexpr char32_t modelGlyph = 57513;
constexpr char32_t themeGlyph = 57821;
constexpr char32_t supportGlyph = 58813;
constexpr char32_t settingsGlyph = 57925;
constexpr char32_t chevronGlyph = 57455;
// Used by both heightForWidth() and resizeEvent() of the grid, which have to agree or the last row
// is cut off. The gap also separates the tiles of the narrow column.
constexpr int tileHeight = 84;
constexpr int tileGap = 12;
constexpr int sidePanelWidth = 248;
constexpr int narrowMaxWidth = 980;

} // namespace

// ---- rules

ProfileCenter fallbackProfileCenter(const QString& key)
{
    static const struct {
        const char* key;
        const char* title;
        const char* subtitle;
    } builtIn[] = {
        {"membership", "会员中心", "查看会员权益、剧情包与专属加成。"},
        {"points", "积分中心", "查看积分累计、任务和消费明细。"},
        {"characters", "我的角色", "创建、编辑并管理你发布的角色。"},
        {"ambassador", "邀请奖励", "获取返佣与推广收益。"},
        {"support", "人工客服", "处理充值、账号与功能问题。"},
        {"likes", "点赞记录", "按用户隔离保存点赞列表。"},
    };
    // Keys are compared as Latin-1 because they are plain ASCII; the Chinese texts are UTF-8 bytes
    // and need fromUtf8.
    for (const auto& centre : builtIn)
        if (key == QLatin1String(centre.key))
            return ProfileCenter{key, QString::fromUtf8(centre.title), QString::fromUtf8(centre.subtitle), {}};
    // An unknown key still gives a usable centre: the key itself serves as title, with an empty
    // subtitle and no items.
    return ProfileCenter{key, key, QString(), {}};
}

ProfileCenter resolveProfileCenter(const QList<ProfileCenter>& centres, const QString& key)
{
    for (const ProfileCenter& centre : centres)
        if (centre.key == key)
            return centre;
    return fallbackProfileCenter(key);
}

// The limits are inclusive: 860 gives 3 columns, 859 gives 2, 1240 gives 4. The result is at least
// 2, so the grid can divide by it without a check, even at width 0.
int profileTileColumns(double width)
{
    if (width >= 1240)
        return 4;
    if (width >= 860)
        return 3;
    return 2;
}

// ---- tiles

namespace {

// The rounded square with a glyph at the start of a tile. It reads the theme on each paint and
// keeps no colours, so a repaint is enough to follow a theme change.
class IconTile : public QWidget {
public:
    IconTile(char32_t glyph, int side, QWidget* parent) : QWidget(parent), glyph_(glyph)
    {
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // A palette may leave these colours unset, which Qt reports as invalid; the scheme's
        // colours stand in then.
        painter.setBrush(theme.palette.iconTileBackground.isValid() ? theme.palette.iconTileBackground
                                                                     : theme.scheme.surfaceContainerHigh);
        painter.drawRoundedRect(QRectF(rect()), 14, 14);
        painter.setFont(AppIcons::font(18));
        // The pen was switched off for the borderless background and has to be set again, since
        // text is drawn with the pen.
        painter.setPen(theme.palette.iconAccent.isValid() ? theme.palette.iconAccent : accentOf(theme));
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(glyph_));
    }

private:
    char32_t glyph_;
};

} // namespace

// The visible parts sit in an inner widget inside a glass panel, and the panel is a plain child
// without a layout: resizeEvent() stretches it over the button and the size hints are taken from
// it. Changing the panel's place therefore means changing those methods too.
ProfileFeatureTile::ProfileFeatureTile(Kind kind, char32_t icon, const QString& title, const QString& subtitle,
                                       QWidget* parent)
    : QAbstractButton(parent), kind_(kind), icon_(icon)
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    const bool balance = kind == Kind::balance || kind == Kind::balanceCompact;
    // True for feature and activity tiles as well, so the sizes below test it together with
    // `balance`. Kind::balance gets a 42 px icon tile, a gap of 12 and an 18 px chevron;
    // balanceCompact 38, 10 and 16; the other kinds 38, 9 and 16.
    const bool compact = kind != Kind::balance;
    auto* inner = new QWidget;
    // Mouse events pass through the content to the button beneath; the panel gets the same
    // attribute below, so a press anywhere on the tile counts as a click.
    inner->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(inner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    iconTile_ = new IconTile(icon, balance && !compact ? 42 : 38, inner);
    row->addWidget(iconTile_, 0, Qt::AlignVCenter);
    row->addSpacing(balance ? (compact ? 10 : 12) : 9);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch(1);
    title_ = plainLabel(title, inner, false);
    title_->setObjectName(QStringLiteral("tile-title"));
    // An explicit minimum replaces the label's own, which is as wide as its text, so the title can
    // shrink on a narrow tile.
    title_->setMinimumWidth(10);
    if (kind == Kind::activity) {
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(8);
        titleRow->addWidget(title_, 0);
        // A painted capsule: it keeps its insets and corners in every layout; the title
        // beside it gives way on a narrow tile.
        pill_ = new Capsule(QStringLiteral("限时白嫖积分"), {}, {}, inner);
        pill_->setObjectName(QStringLiteral("activity-pill"));
        pill_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        titleRow->addWidget(pill_, 0);
        titleRow->addStretch(1);
        texts->addLayout(titleRow);
    } else {
        texts->addWidget(title_);
    }
    subtitle_ = new ElidedText(subtitle, 1, inner);
    subtitle_->setObjectName(QStringLiteral("tile-subtitle"));
    subtitle_->setMinimumWidth(10);
    // With the Ignored policy a long subtitle does not widen the tile; it takes the width that is
    // left and is cut to one line.
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(subtitle_);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    row->addSpacing(balance ? (compact ? 6 : 8) : 2);
    chevron_ = new QLabel(AppIcons::glyph(chevronGlyph), inner);
    chevron_->setFont(AppIcons::font(balance && !compact ? 18 : 16));
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
    const int inset = kind == Kind::balance ? 16 : 10;
    panel_ = new GlassPanel(inner, QMargins(inset, inset, inset, inset), 24, {}, {}, this);
    panel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The pill was created with an empty look and the labels without theme colours; this first
    // call gives them their fonts and colours.
    restyle();
}

// On a balance tile the title is the number of points. On the other kinds it is also the key
// ProfileScreen::tile() searches by, so a new title changes how the tile is found.
void ProfileFeatureTile::setTitle(const QString& title)
{
    title_->setText(title);
}

QString ProfileFeatureTile::titleText() const
{
    return title_->text();
}

QString ProfileFeatureTile::subtitleText() const
{
    return subtitle_->text();
}

// Runs from the constructor and again on each theme change, so it sets every font and colour anew
// from the current theme and keeps nothing from the previous one.
void ProfileFeatureTile::restyle()
{
    const AppTheme& theme = themeOf(this);
    const bool balance = kind_ == Kind::balance || kind_ == Kind::balanceCompact;
    if (balance) {
        const bool compact = kind_ == Kind::balanceCompact;
        QFont number = AppFont::numeric(styleFont(compact ? theme.textTheme.titleLarge : theme.textTheme.headlineSmall, 800));
        // Set after the style's font is made, so that the pixel size wins over the size the text
        // style brings.
        number.setPixelSize(compact ? 24 : 28);
        title_->setFont(number);
        setStyleSheetIfChanged(title_, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(textOf(theme))));
        subtitle_->setFont(styleFont(compact ? theme.textTheme.bodySmall : theme.textTheme.bodyMedium));
        subtitle_->setColor(mutedOf(theme));
    } else {
        styleLabel(title_, theme.textTheme.titleMedium, textOf(theme));
        subtitle_->setFont(styleFont(theme.textTheme.bodyMedium));
        subtitle_->setColor(mutedOf(theme));
    }
    // Exists on activity tiles alone. The look is set together with the text, hence the pill's own
    // label is passed back to it.
    if (pill_) {
        QFont font = styleFont(theme.textTheme.labelLarge, 800);
        font.setPixelSize(11);
        pill_->setContent(pill_->label(), Capsule::Look{.fill = QColor(0xD9, 0x4B, 0x3D),
                                                        .font = font,
                                                        .textColor = Qt::white,
                                                        .paddingHorizontal = 8,
                                                        .paddingVertical = 3});
    }
    setStyleSheetIfChanged(chevron_, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(mutedOf(theme))));
}

QSize ProfileFeatureTile::sizeHint() const
{
    return panel_->sizeHint();
}

QSize ProfileFeatureTile::minimumSizeHint() const
{
    // The width is a fixed 120 whatever the texts are, which lets titles and subtitles give way;
    // the height still comes from the panel so that the lines are not squeezed.
    return QSize(120, panel_->minimumSizeHint().height());
}

// A grey wash for hover (alpha 16) and press (alpha 34). Qt paints children after their parent, so
// it lies beneath the glass panel; the radius equals the 24 given to the panel.
void ProfileFeatureTile::paintEvent(QPaintEvent*)
{
    if (!underMouse() && !isDown())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(128, 128, 128, isDown() ? 34 : 16));
    painter.drawRoundedRect(QRectF(rect()), 24, 24);
}

void ProfileFeatureTile::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    panel_->setGeometry(rect());
}

// ---- the desktop grid

ProfileTileGrid::ProfileTileGrid(QWidget* parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Only registers the tile and announces the changed height. Positions are set in resizeEvent(), so
// tiles are added before the grid gets its size, as buildDesktop() does.
void ProfileTileGrid::addTile(QWidget* tile)
{
    tile->setParent(this);
    tiles_.append(tile);
    updateGeometry();
}

int ProfileTileGrid::heightForWidth(int width) const
{
    const int columns = profileTileColumns(width);
    // Rounds up: 10 tiles in 3 columns give (10 + 2) / 3 = 4 rows, and the height is 4 * 84 + 3 *
    // 12 = 372. Without tiles there are 0 rows, and the check below keeps the gap term from making
    // the height negative.
    const int rows = (int(tiles_.size()) + columns - 1) / columns;
    return rows <= 0 ? 0 : rows * tileHeight + (rows - 1) * tileGap;
}

QSize ProfileTileGrid::sizeHint() const
{
    return QSize(600, heightForWidth(600));
}

void ProfileTileGrid::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int w = event->size().width();
    columns_ = profileTileColumns(w);
    // Kept as a fraction, and each x is rounded from the exact value so that errors do not add up.
    // At width 1000 with 3 columns a tile is 325.33 wide, the tiles start at 0, 337 and 675, and
    // the last one, 325 wide, ends exactly at 1000.
    tileWidth_ = (w - (columns_ - 1) * tileGap) / double(columns_);
    for (int i = 0; i < tiles_.size(); ++i) {
        const int row = i / columns_;
        const int column = i % columns_;
        const double x = column * (tileWidth_ + tileGap);
        tiles_[i]->setGeometry(int(std::round(x)), row * (tileHeight + tileGap), int(std::round(tileWidth_)), tileHeight);
    }
}

// ---- the tab

ProfileScreen::ProfileScreen(AppContext& context, AppPages pages, QWidget* parent)
    : QWidget(parent), context_(context), pages_(std::move(pages))
{
    setObjectName(QStringLiteral("profile-screen"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    AppState* state = context_.appState;
    // Without a state the tab stays usable as a widget: it takes the label of a user without
    // membership and shows the progress page, since summary_ is empty.
    if (state) {
        // Everything the tab shows from the state. A new input has to be added here, in `select`,
        // in the comparison within `update` and as a member, or its changes go unnoticed.
        struct Slice {
            std::optional<ProfileSummary> summary;
            QList<AvatarPresetOption> presets;
            QList<ProfileCenter> centres;
            QString membershipLabel;
            bool operator==(const Slice&) const = default;
        };
        const auto select = [](const AppState& s) {
            return Slice{s.profileSummary, s.avatarPresets, s.profileCenters,
                         s.currentUser ? s.currentUser->membershipTierLabel : QStringLiteral("普通用户")};
        };
        // Both watches below share this function, so the same slice can arrive twice; the
        // comparison with the members makes the second one a no-op. `built_` lets the first slice
        // through even when it equals the empty initial members.
        const auto update = [this](const Slice& slice) {
            if (slice.summary == summary_ && slice.presets == presets_ && slice.centres == centres_ &&
                slice.membershipLabel == membershipLabel_ && built_)
                return;
            // Has to be read before summary_ is overwritten. A summary that appears or disappears
            // means switching between the progress page and the real content, which needs a
            // rebuild; other changes update the existing widgets and so leave the card in place.
            const bool hadSummary = summary_.has_value();
            summary_ = slice.summary;
            presets_ = slice.presets;
            centres_ = slice.centres;
            membershipLabel_ = slice.membershipLabel;
            if (!built_ || hadSummary != summary_.has_value())
                rebuild();
            else
                applyData();
        };
        // The summary, presets and user are the session's; the centres the profile centre's.
        watchState(state, &AppState::sessionChanged, this, select, update);
        watchState(state, &AppState::profileCentreChanged, this, select, update, false);
    } else {
        membershipLabel_ = QStringLiteral("普通用户");
        rebuild();
    }
    // Once per creation, after the current step: refresh unless the summary and the
    // centres are already there.
    std::weak_ptr<bool> alive = alive_;
    detail::postToEventLoop([this, alive] {
        // The tab may be destroyed before this runs. The weak pointer expires together with
        // alive_, so it is tested first, before any member is touched through `this`.
        if (alive.expired() || !context_.appState)
            return;
        AppState* state = context_.appState;
        if (state->profileSummary && !state->profileCenters.isEmpty())
            return;
        // Nothing waits for the outcome here; the tab changes when the watched slice does.
        scope_.spawn(scope_.run([state] { return state->refreshProfileOverview(); }), "refresh the profile overview");
    });
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] {
        // Neither the tiles nor the hero content derive from Themed, so their restyle() is called
        // directly. The card is null while the progress page is shown.
        for (ProfileFeatureTile* tile : std::as_const(tiles_))
            tile->restyle();
        if (card_)
            card_->hero()->restyle();
        restyleTree(this);
    });
}

ProfileScreen::~ProfileScreen() = default;

void ProfileScreen::rebuild()
{
    // Replaces the whole content. The old tree is hidden at once, so it takes no room beside the
    // new one, but deleted later, because a rebuild can start inside an event or signal still
    // being handled.
    built_ = true;
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    // These point into the tree just scheduled for deletion. Left in place, tile(), applyData()
    // and the theme handler would reach widgets that are about to go.
    card_ = nullptr;
    grid_ = nullptr;
    tiles_.clear();
    // Remembered so that resizeEvent() can tell when the breakpoint is crossed.
    desktop_ = Responsive::isDesktop(this);
    if (!summary_) {
        content_ = newProgressPage(4, this);
    } else {
        content_ = desktop_ ? buildDesktop() : buildNarrow();
        // The builders create an empty card and a balance of "0"; the real values come in here.
        applyData();
    }
    layout_->addWidget(content_);
    content_->show();
    restyleTree(content_);
}

// Updates the live widgets without recreating them. It does nothing while there is no summary, as
// neither the card nor the balance tile exists then.
void ProfileScreen::applyData()
{
    if (!summary_)
        return;
    if (card_)
        card_->apply(*summary_, presets_, membershipLabel_);
    if (ProfileFeatureTile* balance = tile(QStringLiteral("balance")))
        balance->setTitle(QString::number(summary_->points));
}

// The balance tile shows a changing number, so it is found by the fixed word "balance" and not by
// its text; the others are found by their title. While loading the list is empty and the answer is
// null.
ProfileFeatureTile* ProfileScreen::tile(const QString& title) const
{
    for (ProfileFeatureTile* tile : tiles_) {
        const bool balance = tile->kind() == ProfileFeatureTile::Kind::balance
                             || tile->kind() == ProfileFeatureTile::Kind::balanceCompact;
        if ((balance && title == QStringLiteral("balance")) || (!balance && tile->titleText() == title))
            return tile;
    }
    return nullptr;
}

// The tile has no parent yet: the caller must put it into a layout or the grid, which then owns
// it. The list keeps plain pointers for lookup and restyling.
ProfileFeatureTile* ProfileScreen::addTile(QList<ProfileFeatureTile*>& into, ProfileFeatureTile::Kind kind,
                                           char32_t icon, const QString& title, const QString& subtitle,
                                           std::function<void()> onTap)
{
    auto* tile = new ProfileFeatureTile(kind, icon, title, subtitle);
    // Using the screen as the connection's context ends the connection with the screen, whose
    // `this` the callbacks hold.
    connect(tile, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    into.append(tile);
    return tile;
}

namespace {

QScrollArea* transparentScroll(QWidget* content)
{
    auto* scroll = transparentScrollArea();
    content->setAttribute(Qt::WA_TranslucentBackground);
    setTransparentContent(scroll, content);
    return scroll;
}

// One tile of the profile tab: what it shows and what a tap opens.
struct TileEntry {
    ProfileFeatureTile::Kind kind;
    char32_t icon;
    const char* title;
    const char* subtitle;
    std::function<void()> tap;
};

} // namespace

QWidget* ProfileScreen::buildNarrow()
{
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("profile-narrow"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(16, 18, 16, 110);
    // The gaps differ (18 under the card, 14 under the balance tile, 12 between the rest), so each
    // is added by hand.
    column->setSpacing(0);
    card_ = new ProfileCard([this] { openProfileEditor(); });
    column->addWidget(card_);
    column->addSpacing(18);
    column->addWidget(addTile(tiles_, ProfileFeatureTile::Kind::balance, AppIcons::named("gem"), QStringLiteral("0"),
                              QStringLiteral("当前可用积分"), [this] { openCenter(QStringLiteral("points")); }));
    column->addSpacing(14);
    // List order is the order on screen, and the titles double as keys for tile(). The balance
    // tile stays outside the list because of its wider gap.
    const QList<TileEntry> entries = {
        {ProfileFeatureTile::Kind::feature, AppIcons::named("crown"), "会员中心", "权益、续费与专属加成",
         [this] { openCenter(QStringLiteral("membership")); }},
        {ProfileFeatureTile::Kind::activity, AppIcons::named("party-popper"), "推广活动", "发图文/视频赢积分",
         [this] { openActivityCenter(); }},
        {ProfileFeatureTile::Kind::feature, modelGlyph, "模型管理", "切换默认 AI 模型", [this] { openModelManagement(); }},
        {ProfileFeatureTile::Kind::feature, themeGlyph, "主题样式", "主题、字体、背景与聊天显示", [this] { openThemeStyle(); }},
        {ProfileFeatureTile::Kind::feature, AppIcons::named("heart"), "点赞记录", "查看你点赞过的角色与互动内容。",
         [this] { openCenter(QStringLiteral("likes")); }},
        {ProfileFeatureTile::Kind::feature, charactersGlyph, "我的角色", "创建并管理角色内容",
         [this] { openCenter(QStringLiteral("characters")); }},
        {ProfileFeatureTile::Kind::feature, AppIcons::named("badge-percent"), "邀请奖励", "获取返佣与推广收益",
         [this] { openCenter(QStringLiteral("ambassador")); }},
        {ProfileFeatureTile::Kind::feature, supportGlyph, "人工客服", "提交问题和订单支持",
         [this] { openCenter(QStringLiteral("support")); }},
        {ProfileFeatureTile::Kind::feature, settingsGlyph, "设置", "偏好、隐私与账号安全", [this] { openSettings(); }},
    };
    for (int i = 0; i < entries.size(); ++i) {
        const TileEntry& e = entries[i];
        if (i > 0)
            column->addSpacing(tileGap);
        column->addWidget(addTile(tiles_, e.kind, e.icon, QString::fromUtf8(e.title), QString::fromUtf8(e.subtitle), e.tap));
    }
    column->addStretch(1);
    // The cap is on the list and not on the holder around it, so in a wider scroll area the holder
    // can grow while the card and tiles stop at 980.
    list->setMaximumWidth(narrowMaxWidth);

    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(list, 0, Qt::AlignTop);
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* scroll = transparentScroll(holder);
    scroll->setObjectName(QStringLiteral("profile-scroll"));
    return scroll;
}

QWidget* ProfileScreen::buildDesktop()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("profile-desktop"));
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(16, 18, 16, 16);
    row->setSpacing(14);
    card_ = new ProfileCard([this] { openProfileEditor(); });
    // The card keeps its 248 px while the scroll area, added with stretch 1, takes the remaining
    // width; the column count follows from that remainder and not from the window's width.
    card_->setFixedWidth(sidePanelWidth);
    auto* side = new QVBoxLayout;
    side->addWidget(card_);
    side->addStretch(1);
    row->addLayout(side);

    grid_ = new ProfileTileGrid;
    grid_->setObjectName(QStringLiteral("profile-tile-grid"));
    // The grid fills its rows from left to right in this order. The balance tile is part of the
    // list here, in its compact kind, since all cells have the same height.
    const QList<TileEntry> entries = {
        {ProfileFeatureTile::Kind::balanceCompact, AppIcons::named("gem"), "0", "当前可用积分",
         [this] { openCenter(QStringLiteral("points")); }},
        {ProfileFeatureTile::Kind::feature, AppIcons::named("crown"), "会员中心", "查看会员权益、剧情包、续费与专属加成。",
         [this] { openCenter(QStringLiteral("membership")); }},
        {ProfileFeatureTile::Kind::activity, AppIcons::named("party-popper"), "推广活动", "发图文/视频赢积分",
         [this] { openActivityCenter(); }},
        {ProfileFeatureTile::Kind::feature, AppIcons::named("heart"), "点赞记录", "查看你点赞过的角色与互动内容。",
         [this] { openCenter(QStringLiteral("likes")); }},
        {ProfileFeatureTile::Kind::feature, charactersGlyph, "我的角色", "创建、编辑并管理你发布的角色内容。",
         [this] { openCenter(QStringLiteral("characters")); }},
        {ProfileFeatureTile::Kind::feature, modelGlyph, "模型管理", "切换当前聊天使用的默认 AI 模型。",
         [this] { openModelManagement(); }},
        {ProfileFeatureTile::Kind::feature, themeGlyph, "主题样式", "主题、字体、背景与聊天显示配置。",
         [this] { openThemeStyle(); }},
        {ProfileFeatureTile::Kind::feature, AppIcons::named("badge-percent"), "邀请奖励", "获取返佣与推广收益。",
         [this] { openCenter(QStringLiteral("ambassador")); }},
        {ProfileFeatureTile::Kind::feature, supportGlyph, "人工客服", "提交问题、查询订单，并联系平台人工支持。",
         [this] { openCenter(QStringLiteral("support")); }},
        {ProfileFeatureTile::Kind::feature, settingsGlyph, "设置", "管理通知、隐私、账号安全与应用偏好。",
         [this] { openSettings(); }},
    };
    // The inner addTile() is the screen's own and records the tile in tiles_; the outer one is the
    // grid's and becomes its parent.
    for (const TileEntry& e : entries)
        grid_->addTile(addTile(tiles_, e.kind, e.icon, QString::fromUtf8(e.title), QString::fromUtf8(e.subtitle), e.tap));
    auto* gridHolder = new QWidget;
    auto* gridColumn = new QVBoxLayout(gridHolder);
    gridColumn->setContentsMargins(0, 0, 0, 0);
    gridColumn->addWidget(grid_);
    // Takes up spare height below the grid, so that a tall window does not stretch it.
    gridColumn->addStretch(1);
    auto* scroll = transparentScroll(gridHolder);
    scroll->setObjectName(QStringLiteral("profile-grid-scroll"));
    row->addWidget(scroll, 1);
    return page;
}

void ProfileScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Rebuilds once per crossing of the breakpoint, because rebuild() updates desktop_. While
    // loading there is nothing to switch: the progress page is the same in both layouts, and the
    // layout is chosen when the summary arrives.
    if (summary_ && Responsive::isDesktop(this) != desktop_)
        rebuild();
}

// Takes over the page in every case: it goes to the navigator of this widget, else to the
// context's, and is deleted when there is neither, as nothing else would own it.
void ProfileScreen::push(QWidget* page)
{
    Navigator* navigator = Navigator::of(this);
    if (!navigator)
        navigator = context_.navigator;
    if (!navigator) {
        delete page;
        return;
    }
    navigator->push(page);
}

void ProfileScreen::openCenter(const QString& key)
{
    // The page comes from a factory given to the tab; when none is set, a tap does nothing.
    if (pages_.profileCenter)
        push(pages_.profileCenter(context_, key));
}

void ProfileScreen::openActivityCenter()
{
    if (pages_.activityCenter)
        push(pages_.activityCenter(context_));
}

void ProfileScreen::openThemeStyle()
{
    push(new ThemeStyleScreen(context_));
}

void ProfileScreen::openModelManagement()
{
    push(new ModelManagementScreen(context_));
}

void ProfileScreen::openSettings()
{
    push(new ProfileSettingsScreen(context_));
}

void ProfileScreen::openProfileEditor()
{
    // Hands over the summary and presets last taken from the state. The card that calls this
    // exists only with a summary, but a direct call while loading passes an empty one.
    scope_.spawn(showProfileEditorDialog(this, summary_, presets_), "open the profile editor");
}

} // namespace korvel
