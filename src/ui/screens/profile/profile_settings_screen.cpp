/*
 * Builds the settings page of the profile area and carries out what the user picks on it. The
 * constructor lays out four sections and registers each tile under its title; refresh() later
 * finds the tiles by that title and fills them from the application state. Tiles do not write
 * their own new value here: a change goes to the state, and the state's signals bring it back
 * through refresh(). Choices that need a dialog run as coroutines that show it, wait for the
 * answer, check that the page still exists and then save. The tiles therefore have to be
 * registered before the state is watched.
 */
#include "screens/profile/profile_settings_screen.h"

#include "app/app_context.h"
#include "app/navigator.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "screens/profile/character_editor_parts.h"
#include "screens/profile/profile_editor_dialog.h"
#include "state/app_state.h"
#include "theme/colour_emoji_text.h"
#include "theme/app_icons.h"
#include "utils/privacy_pin.h"
#include "widgets/app_snack_bar.h"
#include "widgets/flow_layout.h"
#include "widgets/form_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace korvel {

// ---- texts

QString sessionLifetimeLabel(int minutes)
{
    // Zero or less means no expiry. The divisions drop the remainder, so 90 minutes reads "1 小时";
    // the offered choices come out even, such as 180 as "3 小时" and 10080 as "7 天".
    if (minutes <= 0)
        return QStringLiteral("永久");
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" 分钟");
    if (minutes < 1440)
        return QString::number(minutes / 60) + QStringLiteral(" 小时");
    return QString::number(minutes / 1440) + QStringLiteral(" 天");
}

QString currentRouteValue(const QList<ApiRouteStatus>& statuses)
{
    // Routes are known to the user only by their place in the list, counted from 1.
    // showApiRouteDialog() numbers its rows the same way, so both name the same route.
    for (int i = 0; i < statuses.size(); ++i)
        if (statuses[i].isCurrent)
            return QStringLiteral("线路 %1").arg(i + 1);
    return QStringLiteral("--");
}

QString currentRouteSummary(const QList<ApiRouteStatus>& statuses)
{
    // Two different gaps are told apart: an empty list means that nothing has been measured yet,
    // while a list without a current entry means that no connection was chosen.
    if (statuses.isEmpty())
        return QStringLiteral("尚未测速。");
    for (const ApiRouteStatus& status : statuses)
        if (status.isCurrent)
            return routeStatusLabel(status);
    return QStringLiteral("尚未连接。");
}

QString routeStatusLabel(const ApiRouteStatus& status)
{
    // The latency is looked at only for a reachable route. A reachable one without a measured
    // value reads "0ms"; the current one at 85 reads "85ms 当前".
    if (!status.reachable)
        return status.isCurrent ? QStringLiteral("当前不可用") : QStringLiteral("不可用");
    return QString::number(status.latencyMs.value_or(0)) + (status.isCurrent ? QStringLiteral("ms 当前") : QStringLiteral("ms"));
}

// ---- parts

namespace {

// Minutes, with 0 for no expiry. The dialog answers with an index into this array, and
// showSessionLifetimeDialog() limits it to 0 to 7, so that bound has to follow the length.
const int lifetimeChoices[] = {0, 30, 60, 180, 720, 1440, 10080, 43200};

// A rounded box with an icon in the primary colour and a label.
class ActionButton : public QAbstractButton {
public:
    ActionButton(char32_t glyph, const QString& label, QWidget* parent) : QAbstractButton(parent), glyph_(glyph)
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setMinimumWidth(170);
    }
    QSize sizeHint() const override
    {
        const QFont font = styleFont(themeOf(this).textTheme.titleSmall);
        // Left margin 16, icon 18, gap 8, the text and right margin 16. A text 150 wide gives 208,
        // while one of 100 would give 158 and is raised to 170, so short labels make buttons of
        // equal width.
        return QSize(std::max(170, 16 + 18 + 8 + QFontMetrics(font).horizontalAdvance(text()) + 16), 48);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(theme.dividerColor, 1));
        QColor fill = softSurface(this);
        // The darker fill while the button is held is its only pressed state, as the whole button
        // is painted by hand.
        if (isDown())
            fill = fill.darker(108);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        painter.setFont(AppIcons::font(18));
        painter.setPen(theme.scheme.primary);
        painter.drawText(QRect(16, 0, 18, height()), Qt::AlignCenter, AppIcons::glyph(glyph_));
        painter.setFont(styleFont(theme.textTheme.titleSmall));
        painter.setPen(textOf(theme));
        // Starts at 42, the sum of margin, icon and gap used in sizeHint(). It leaves 12 on the
        // right, less than the 16 reserved there, so the text has a little room to spare.
        drawTextWithColourEmoji(&painter, QRect(16 + 18 + 8, 0, width() - 42 - 12, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    char32_t glyph_;
};

// A dialog that lists choices; answers the index tapped.
DialogRoute* showChoiceDialog(QWidget* context, const QString& title, const QStringList& choices, const QString& prefix)
{
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* frame = new pages::AlertFrame(title, list, 320);
    for (int i = 0; i < choices.size(); ++i) {
        auto* option = new QPushButton(choices[i], list);
        option->setObjectName(prefix + QString::number(i));
        option->setProperty("korvelVariant", QStringLiteral("text"));
        option->setStyleSheet(QStringLiteral("text-align: left; padding-left: 12px;"));
        // The index is captured by value, since the loop variable is gone when the click comes.
        // With the frame as context object, the connection ends together with the dialog.
        QObject::connect(option, &QPushButton::clicked, frame, [frame, i] { pages::closeDialogOf(frame, i); });
        column->addWidget(option);
    }
    frame->setObjectName(prefix + QStringLiteral("dialog"));
    // The caller waits on the returned route. An answer that is not valid means the dialog was
    // closed without a choice.
    return pages::showDialogFrame(context, frame);
}

QLineEdit* secretField(const QString& placeholder, const QString& name, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    edit->setEchoMode(QLineEdit::Password);
    // Hidden behind "•" like the other secret fields of the client.
    edit->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    edit->setMinimumHeight(44);
    return edit;
}

QWidget* fieldWithLabel(const QString& label, QLineEdit* edit, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(new pages::ThemedLabel(label, &pages::titleSmall, pages::Tone::text, 0, {}, box));
    // Adding the field to this layout also makes the box its parent, whatever parent it was
    // created with.
    column->addWidget(edit);
    return box;
}

} // namespace

// ---- the page

ProfileSettingsScreen::ProfileSettingsScreen(AppContext& context, QWidget* parent)
    : pages::SettingsPage(context, QStringLiteral("设置"), parent)
{
    setObjectName(QStringLiteral("profile-settings-screen"));
    // Needs the explicit this, because the local variable being declared already hides the member
    // function of the same name.
    QVBoxLayout* column = this->column();

    // Preferences.
    auto* prefs = new QWidget;
    auto* prefsColumn = new QVBoxLayout(prefs);
    prefsColumn->setContentsMargins(0, 0, 0, 0);
    prefsColumn->setSpacing(10);
    // Each switch names the member of UserSettings it controls, so one loop can build them all. A
    // further switch also needs its line in refresh(), or it will never show the stored value.
    struct SwitchSpec {
        const char* title;
        const char* subtitle;
        bool UserSettings::*field;
    };
    const SwitchSpec switches[] = {
        {"回复建议", "在聊天输入框附近显示回复提示能力。", &UserSettings::streamSuggestions},
        {"输入指令", "在输入框旁显示快捷指令列表，快速插入旁白、OOC 等内容。", &UserSettings::showQuickInput},
        {"小说模式", "开启后可用播放按钮自动隐式发送“（继续）”，不会在对话中显示这条输入。", &UserSettings::novelModeEnabled},
        {"长期记忆", "开启后会显示记忆区，并从聊天中自动提取长期记忆。", &UserSettings::memoryEnabled},
    };
    for (const SwitchSpec& entry : switches) {
        auto* tile = new pages::SwitchTile(QString::fromUtf8(entry.title), QString::fromUtf8(entry.subtitle), prefs);
        // The member pointer is copied into the handler, because the array and the loop reference
        // end with the constructor.
        connect(tile, &pages::SwitchTile::changeRequested, this, [this, field = entry.field](bool on) {
            // The constructor's parameter called context hides the member function, so it has to
            // be called through this.
            AppState* state = this->context().appState;
            if (!state || !state->userSettings)
                return;
            // The whole settings object is copied and one field changed, so the other settings are
            // saved as they stand at the moment of the click.
            UserSettings next = *state->userSettings;
            next.*field = on;
            // Saves, the password change and signing out outlive the page: what the user
            // asked for is carried out even when the page closes meanwhile.
            spawnDetached(save(next), "save a setting");
        });
        addTile(prefsColumn, tile, QString::fromUtf8(entry.title));
    }
    auto* language = new pages::SelectTile(QStringLiteral("界面语言"), QStringLiteral("设置当前应用的显示语言。"), true, prefs);
    // Dialogs are started in the page's own scope, unlike the detached saves: a question has no
    // use without the page that asked it.
    connect(language, &QAbstractButton::clicked, this, [this] { scope_.spawn(showLanguageDialog(), "language"); });
    addTile(prefsColumn, language, QStringLiteral("界面语言"));
    auto* lifetime = new pages::SelectTile(QStringLiteral("账号自动退出时间"),
                                           QStringLiteral("云端设置，控制当前账号下所有 token 的自动退出时间。"), true, prefs);
    connect(lifetime, &QAbstractButton::clicked, this, [this] { scope_.spawn(showSessionLifetimeDialog(), "lifetime"); });
    addTile(prefsColumn, lifetime, QStringLiteral("账号自动退出时间"));
    column->addWidget(new pages::SectionCard(QStringLiteral("偏好设置"),
                                             QStringLiteral("保留通用偏好设置，主题与视觉样式已移动到“主题样式”页。"), prefs));

    // Connection routes.
    auto* routes = new QWidget;
    auto* routesColumn = new QVBoxLayout(routes);
    routesColumn->setContentsMargins(0, 0, 0, 0);
    routesColumn->setSpacing(10);
    auto* autoConnect = new pages::SwitchTile(QStringLiteral("启动自动连接"),
                                              QStringLiteral("进入软件时自动探测并连接可用线路，网络异常时自动切换。"), routes);
    connect(autoConnect, &pages::SwitchTile::changeRequested, this,
            [this](bool on) { spawnDetached(saveApiConnectionSettings(on), "save the connection settings"); });
    addTile(routesColumn, autoConnect, QStringLiteral("启动自动连接"));
    // Has no click handler and only displays the route. The choice is made through the tile that
    // follows.
    addTile(routesColumn, new pages::SelectTile(QStringLiteral("当前线路"), QString(), false, routes), QStringLiteral("当前线路"));
    auto* speed = new pages::SelectTile(QStringLiteral("线路测速"), QStringLiteral("只显示延迟并可切换线路，不显示线路地址。"),
                                        true, routes);
    // Fixed text that invites a tap; refresh() does not change the value of this tile.
    speed->setValue(QStringLiteral("查看"));
    connect(speed, &QAbstractButton::clicked, this, [this] { scope_.spawn(showApiRouteDialog(), "route dialog"); });
    addTile(routesColumn, speed, QStringLiteral("线路测速"));
    column->addWidget(new pages::SectionCard(QStringLiteral("连接线路"),
                                             QStringLiteral("支持移动端和 Windows 端配置多条线路，启动后自动连接可用线路。"), routes));

    // PIN.
    auto* pin = new QWidget;
    auto* pinColumn = new QVBoxLayout(pin);
    pinColumn->setContentsMargins(0, 0, 0, 0);
    pinColumn->setSpacing(10);
    auto* pinTile = new pages::SelectTile(QStringLiteral("启动密码"), QString(), true, pin);
    connect(pinTile, &QAbstractButton::clicked, this, [this] { scope_.spawn(showLaunchPinDialog(), "PIN dialog"); });
    addTile(pinColumn, pinTile, QStringLiteral("启动密码"));
    pinColumn->addWidget(new pages::ThemedLabel(QStringLiteral("如忘记密码，则需要清除数据后重新登录。"), &pages::bodySmall,
                                                pages::Tone::muted, 0, {}, pin));
    column->addWidget(new pages::SectionCard(QStringLiteral("PIN"), QStringLiteral("启动密码仅保存在当前设备，不会同步到云端。"), pin));

    // Account and data.
    auto* account = new QWidget;
    auto* accountColumn = new QVBoxLayout(account);
    accountColumn->setContentsMargins(0, 0, 0, 0);
    accountColumn->setSpacing(12);
    email_ = new pages::ThemedLabel(QString(), &pages::bodyMedium, pages::Tone::text, 0, {}, account);
    email_->setObjectName(QStringLiteral("settings-email"));
    accountColumn->addWidget(email_);
    auto* actions = new QWidget(account);
    auto* flow = new FlowLayout(actions, 10, 10);
    struct ActionSpec {
        char32_t glyph;
        const char* label;
        const char* name;
        std::function<void()> run;
    };
    // One table for the account buttons. The dialogs run in the page's scope, while signing out is
    // detached, because it must be completed even if the page goes away in the meantime.
    const QList<ActionSpec> specs = {
        {AppIcons::named("user-pen"), "编辑个人资料", "action-edit-profile",
         [this] { scope_.spawn(showProfileEditorDialog(this), "profile editor"); }},
        {AppIcons::named("key-round"), "编辑密码", "action-password",
         [this] { scope_.spawn(showChangePasswordDialog(), "password dialog"); }},
        {AppIcons::named("trash-2"), "清除全部缓存", "action-clear-cache",
         [this] { scope_.spawn(confirmClearApplicationCache(), "clear cache"); }},
        {AppIcons::named("log-out"), "退出登录", "action-logout", [this] { spawnDetached(logout(), "sign out"); }},
    };
    for (const ActionSpec& entry : specs) {
        auto* button = new ActionButton(entry.glyph, QString::fromUtf8(entry.label), actions);
        button->setObjectName(QString::fromLatin1(entry.name));
        // Copies the function out of the entry, since the list is destroyed at the end of the
        // constructor while the button lives on.
        connect(button, &QAbstractButton::clicked, this, [run = entry.run] { run(); });
        flow->addWidget(button);
    }
    accountColumn->addWidget(actions);
    column->addWidget(new pages::SectionCard(QStringLiteral("账户与数据"),
                                             QStringLiteral("管理资料、查看当前登录邮箱并退出登录。"), account));
    column->addStretch(1);

    if (AppState* state = this->context().appState) {
        // Holds all the parts of the state that refresh() reads, and the defaulted comparison
        // makes two slices differ as soon as one part does. If refresh() starts to read something
        // else, it belongs in here too.
        struct Slice {
            std::optional<UserSettings> settings;
            std::optional<AppUser> user;
            LocalPrivacySettings privacy;
            ApiConnectionSettings connection;
            QList<ApiRouteStatus> routes;
            bool operator==(const Slice&) const = default;
        };
        const auto select = [](const AppState& s) {
            return Slice{s.userSettings, s.currentUser, s.privacySettings, s.apiConnectionSettings, s.apiRouteStatuses};
        };
        // The settings and routes are the settings area's; the user is the session's.
        watchState(state, &AppState::settingsChanged, this, select, [this](const Slice&) { refresh(); });
        watchState(state, &AppState::sessionChanged, this, select, [this](const Slice&) { refresh(); }, false);
    } else {
        // Without a state there is nothing to watch; the single refresh puts the page into its
        // loading look.
        refresh();
    }
}

ProfileSettingsScreen::~ProfileSettingsScreen() = default;

void ProfileSettingsScreen::addTile(QLayout* into, QWidget* tile, const QString& title)
{
    // The title serves as the object name's ending and as the key for tile(), so it must be unique
    // on the page.
    tile->setObjectName(QStringLiteral("tile-") + title);
    into->addWidget(tile);
    tiles_.append({title, tile});
}

QWidget* ProfileSettingsScreen::tile(const QString& title) const
{
    for (const auto& [name, tile] : tiles_)
        if (name == title)
            return tile;
    // refresh() uses the result without a check, so a title looked up there must match, character
    // for character, one passed to addTile().
    return nullptr;
}

void ProfileSettingsScreen::message(const QString& text)
{
    showAppSnackBar(this, text);
}

void ProfileSettingsScreen::refresh()
{
    AppState* state = context().appState;
    // The settings and the user may arrive separately and through different signals. Until both
    // are there, the page stays in its loading look and the tiles are left alone.
    const bool ready = state && state->userSettings && state->currentUser;
    setLoading(!ready);
    if (!ready)
        return;
    const UserSettings& settings = *state->userSettings;
    // The casts are not checked at run time. They hold because the constructor registers a
    // SwitchTile or a SelectTile under exactly these titles; changing the kind of a tile there
    // means changing its cast here.
    static_cast<pages::SwitchTile*>(tile(QStringLiteral("回复建议")))->setValue(settings.streamSuggestions);
    static_cast<pages::SwitchTile*>(tile(QStringLiteral("输入指令")))->setValue(settings.showQuickInput);
    static_cast<pages::SwitchTile*>(tile(QStringLiteral("小说模式")))->setValue(settings.novelModeEnabled);
    static_cast<pages::SwitchTile*>(tile(QStringLiteral("长期记忆")))->setValue(settings.memoryEnabled);
    static_cast<pages::SelectTile*>(tile(QStringLiteral("界面语言")))
        ->setValue(settings.languageCode == QStringLiteral("en-US") ? QStringLiteral("English") : QStringLiteral("简体中文"));
    static_cast<pages::SelectTile*>(tile(QStringLiteral("账号自动退出时间")))
        ->setValue(sessionLifetimeLabel(settings.sessionTokenLifetimeMinutes));
    static_cast<pages::SwitchTile*>(tile(QStringLiteral("启动自动连接")))->setValue(state->apiConnectionSettings.autoConnect);
    auto* current = static_cast<pages::SelectTile*>(tile(QStringLiteral("当前线路")));
    current->setValue(currentRouteValue(state->apiRouteStatuses));
    current->setSubtitle(currentRouteSummary(state->apiRouteStatuses));
    const bool hasPin = state->privacySettings.hasLaunchPin();
    auto* pin = static_cast<pages::SelectTile*>(tile(QStringLiteral("启动密码")));
    pin->setSubtitle(hasPin ? QStringLiteral("已启用 4 位数字密码，进入网站或 APP 时需要验证。")
                            : QStringLiteral("设置 4 位数字密码以保护本地隐私。"));
    pin->setValue(hasPin ? QStringLiteral("已启用") : QStringLiteral("未设置"));
    const QString email = state->currentUser->email.trimmed();
    email_->setText(QStringLiteral("当前登录邮箱账号：") + (email.isEmpty() ? QStringLiteral("未设置") : email));
}

QCoro::Task<void> ProfileSettingsScreen::save(UserSettings settings)
{
    // The page is used only before the wait. Nothing after it touches a member, so this function
    // can finish when the page has closed meanwhile.
    AppState* state = context().appState;
    auto saving = pages::reportOutcome(this, state->updateSettings(std::move(settings)),
                                       QStringLiteral("设置已更新"),
                                       QStringLiteral("设置保存失败："));
    co_await saving;
}

QCoro::Task<void> ProfileSettingsScreen::saveApiConnectionSettings(bool autoConnect)
{
    AppState* state = context().appState;
    // Works on a copy in which only this switch differs, so the remaining connection settings are
    // sent back unchanged.
    ApiConnectionSettings next = state->apiConnectionSettings;
    next.autoConnect = autoConnect;
    auto saving = pages::reportOutcome(this, state->saveApiConnectionSettings(next),
                                       QStringLiteral("连接设置已更新"),
                                       QStringLiteral("连接设置保存失败："));
    co_await saving;
}

QCoro::Task<void> ProfileSettingsScreen::showLanguageDialog()
{
    // The dialog can stay open for any length of time, and the page may be destroyed while this
    // function waits. The guarded pointer shows that afterwards.
    QPointer<ProfileSettingsScreen> self(this);
    DialogRoute* route = showChoiceDialog(this, QStringLiteral("选择语言"),
                                          {QStringLiteral("简体中文"), QStringLiteral("English")}, QStringLiteral("language-"));
    auto waiting = pages::dialogResult(route);
    const QVariant answer = co_await waiting;
    // Has to stand before the first use of a member after the wait, as context() would otherwise
    // run on a deleted page. Closing the dialog without a choice ends here as well.
    if (!self || !answer.isValid())
        co_return;
    AppState* state = context().appState;
    if (!state->userSettings)
        co_return;
    // Read again after the wait and not before the dialog, so a setting changed while it was open
    // is not overwritten with its old value.
    UserSettings next = *state->userSettings;
    // Follows the order of the list given to the dialog: 0 is Chinese and 1 is English.
    next.languageCode = answer.toInt() == 1 ? QStringLiteral("en-US") : QStringLiteral("zh-CN");
    auto saving = save(next);
    co_await saving;
}

QCoro::Task<void> ProfileSettingsScreen::showSessionLifetimeDialog()
{
    QPointer<ProfileSettingsScreen> self(this);
    QStringList labels;
    // The labels are made in the order of the array, so the index of the tapped label is also the
    // index of its minutes.
    for (int minutes : lifetimeChoices)
        labels.append(sessionLifetimeLabel(minutes));
    DialogRoute* route = showChoiceDialog(this, QStringLiteral("选择账号自动退出时间"), labels, QStringLiteral("lifetime-"));
    auto waiting = pages::dialogResult(route);
    const QVariant answer = co_await waiting;
    if (!self || !answer.isValid())
        co_return;
    AppState* state = context().appState;
    if (!state->userSettings)
        co_return;
    UserSettings next = *state->userSettings;
    // Tapping the fourth entry answers 3, which gives 180 minutes, the entry labelled "3 小时". The
    // clamp keeps the access inside the eight elements.
    next.sessionTokenLifetimeMinutes = lifetimeChoices[std::clamp(answer.toInt(), 0, 7)];
    auto saving = save(next);
    co_await saving;
}

QCoro::Task<void> ProfileSettingsScreen::showApiRouteDialog()
{
    QPointer<ProfileSettingsScreen> self(this);
    AppState* state = context().appState;
    // A copy from the moment of opening. The rows do not change while the dialog is shown, even if
    // new measurements reach the state.
    const QList<ApiRouteStatus> statuses = state->apiRouteStatuses;
    auto* list = new QWidget;
    list->setFixedWidth(420);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* frame = new pages::AlertFrame(QStringLiteral("线路测速"), list, 420);
    frame->setObjectName(QStringLiteral("route-dialog"));
    for (int i = 0; i < statuses.size(); ++i) {
        const ApiRouteStatus& status = statuses[i];
        // The button has no text of its own and carries two labels in a layout instead, so the
        // name sits on the left and the latency on the right.
        auto* row = new QPushButton(list);
        row->setObjectName(QStringLiteral("route-%1").arg(i + 1));
        row->setProperty("korvelVariant", QStringLiteral("outlined"));
        row->setMinimumHeight(44);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(14, 0, 14, 0);
        auto* name = new pages::ThemedLabel(QStringLiteral("线路 %1").arg(i + 1), &pages::bodyMedium, pages::Tone::text, 600,
                                            {}, row);
        auto* label = new pages::ThemedLabel(routeStatusLabel(status), &pages::bodyMedium,
                                             status.reachable ? pages::Tone::accent : pages::Tone::muted, 0, {}, row);
        label->setObjectName(QStringLiteral("route-label"));
        // The labels lie on top of the button and would otherwise be what the pointer hits;
        // letting the mouse through makes the whole row clickable.
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        rowLayout->addWidget(name);
        rowLayout->addStretch(1);
        rowLayout->addWidget(label);
        // An unreachable route stays in the list, so the numbering has no gaps, but it cannot be
        // chosen.
        row->setEnabled(status.reachable);
        QObject::connect(row, &QPushButton::clicked, frame,
                         [frame, url = status.baseUrl] { pages::closeDialogOf(frame, url); });
        column->addWidget(row);
    }
    QPushButton* close = frame->addAction(QStringLiteral("关闭"), QStringLiteral("text"), QStringLiteral("route-close"));
    QObject::connect(close, &QPushButton::clicked, frame, [frame] { pages::closeDialogOf(frame); });
    DialogRoute* route = pages::showDialogFrame(this, frame);
    auto waiting = pages::dialogResult(route);
    const QVariant answer = co_await waiting;
    // An empty address is treated like a closed dialog, as there would be nothing to connect to.
    if (!self || !answer.isValid() || answer.toString().isEmpty())
        co_return;
    auto selecting = pages::reportOutcome(self, state->selectApiRoute(answer.toString()),
                                          QStringLiteral("线路已切换"),
                                          QStringLiteral("线路切换失败："));
    co_await selecting;
}

QCoro::Task<void> ProfileSettingsScreen::showLaunchPinDialog()
{
    QPointer<ProfileSettingsScreen> self(this);
    AppState* state = context().appState;
    const LocalPrivacySettings current = state->privacySettings;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* frame = new pages::AlertFrame(QStringLiteral("启动密码"), content, 340);
    frame->setObjectName(QStringLiteral("pin-dialog"));
    // Stays null when no PIN is set, since there is nothing to turn off then. The handlers further
    // down check it for that reason.
    pages::SwitchTile* turnOff = nullptr;
    if (current.hasLaunchPin()) {
        turnOff = new pages::SwitchTile(QStringLiteral("关闭启动密码"), QString(), content);
        turnOff->setObjectName(QStringLiteral("pin-turn-off"));
        column->addWidget(turnOff);
    }
    auto* fields = new QWidget(content);
    auto* fieldsColumn = new QVBoxLayout(fields);
    fieldsColumn->setContentsMargins(0, 0, 0, 0);
    fieldsColumn->setSpacing(10);
    QLineEdit* pin = secretField(QStringLiteral("输入 4 位密码"), QStringLiteral("pin-entry"), fields);
    QLineEdit* confirm = secretField(QStringLiteral("确认密码"), QStringLiteral("pin-confirm"), fields);
    for (QLineEdit* edit : {pin, confirm}) {
        // Limits the length only. The number keyboard is a hint that does not stop other
        // characters, so the digits are checked when the button is pressed.
        edit->setMaxLength(4);
        setKeyboard(edit, Keyboard::number);
        fieldsColumn->addWidget(edit);
    }
    column->addWidget(fields);
    QPushButton* cancel = frame->addAction(QStringLiteral("取消"), QStringLiteral("text"), QStringLiteral("pin-cancel"));
    QPushButton* confirmButton = frame->addAction(QStringLiteral("保存"), QStringLiteral("filled"), QStringLiteral("pin-save"));
    QObject::connect(cancel, &QPushButton::clicked, frame, [frame] { pages::closeDialogOf(frame); });
    if (turnOff)
        QObject::connect(turnOff, &pages::SwitchTile::changeRequested, frame, [turnOff, fields, confirmButton](bool on) {
            // The save button's handler reads this value to decide between turning the PIN off and
            // storing a new one, so it must be set along with the visible changes.
            turnOff->setValue(on);
            // The entries stay as typed while hidden.
            fields->setVisible(!on);
            confirmButton->setText(on ? QStringLiteral("关闭") : QStringLiteral("保存"));
        });
    QPointer<QWidget> messageContext(this);
    QObject::connect(confirmButton, &QPushButton::clicked, frame, [frame, turnOff, pin, confirm, messageContext] {
        // Turning off comes before any check of the entries: whatever was typed into the hidden
        // fields does not matter then.
        if (turnOff && turnOff->value()) {
            pages::closeDialogOf(frame, QVariantMap{{QStringLiteral("enabled"), false}, {QStringLiteral("hash"), QString()}});
            return;
        }
        // Static, so the expression is built once and not on every click.
        static const QRegularExpression fourDigits(QStringLiteral("^[0-9]{4}$"));
        const QString first = pin->text().trimmed();
        const QString second = confirm->text().trimmed();
        // Both conditions share one message, and the dialog stays open for another try. "1234"
        // twice passes; "12a4" twice, or "1234" followed by "1243", does not.
        if (!fourDigits.match(first).hasMatch() || first != second) {
            showAppSnackBar(frame, QStringLiteral("请输入一致的 4 位数字密码"));
            return;
        }
        // The hash is computed inside the dialog, so the answer carries no digits.
        pages::closeDialogOf(frame, QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("hash"), hashPrivacyPin(first)}});
    });
    DialogRoute* route = pages::showDialogFrame(this, frame);
    auto waiting = pages::dialogResult(route);
    const QVariant answer = co_await waiting;
    if (!self || !answer.isValid())
        co_return;
    // Both ways of saving answer with the same two keys, so one path serves them: turning off
    // arrives as false with an empty hash, a new PIN as true with its hash.
    const QVariantMap map = answer.toMap();
    LocalPrivacySettings next;
    next.launchPinEnabled = map.value(QStringLiteral("enabled")).toBool();
    next.launchPinHash = map.value(QStringLiteral("hash")).toString();
    // On failure the state has put the previous settings back; say so rather than stay silent.
    auto saving = pages::reportOutcome(self, state->saveLocalPrivacySettings(next),
                                       next.hasLaunchPin() ? QStringLiteral("启动密码已保存") : QStringLiteral("启动密码已关闭"),
                                       QStringLiteral("启动密码保存失败："));
    co_await saving;
}

QCoro::Task<void> ProfileSettingsScreen::showChangePasswordDialog()
{
    QPointer<ProfileSettingsScreen> self(this);
    // Fetched before the dialog opens and handed to the click handler, which therefore does not
    // need the page.
    AppState* state = context().appState;
    auto* content = new QWidget;
    content->setFixedWidth(420);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* frame = new pages::AlertFrame(QStringLiteral("编辑密码"), content, 420);
    frame->setObjectName(QStringLiteral("password-dialog"));
    QLineEdit* current = secretField(QString(), QStringLiteral("password-current"), content);
    QLineEdit* fresh = secretField(QStringLiteral("至少 8 位"), QStringLiteral("password-new"), content);
    QLineEdit* confirm = secretField(QString(), QStringLiteral("password-confirm"), content);
    column->addWidget(fieldWithLabel(QStringLiteral("当前密码"), current, content));
    column->addWidget(fieldWithLabel(QStringLiteral("新密码"), fresh, content));
    column->addWidget(fieldWithLabel(QStringLiteral("确认新密码"), confirm, content));
    QPushButton* cancel = frame->addAction(QStringLiteral("取消"), QStringLiteral("text"), QStringLiteral("password-cancel"));
    QPushButton* submit = frame->addAction(QStringLiteral("保存"), QStringLiteral("filled"), QStringLiteral("password-save"));
    QObject::connect(cancel, &QPushButton::clicked, frame, [frame] { pages::closeDialogOf(frame, false); });
    QObject::connect(submit, &QPushButton::clicked, frame, [frame, state, current, fresh, confirm, cancel, submit] {
        // The texts are copied at the click, so the request works with these values even if the
        // fields change or disappear while it runs.
        const QString currentText = current->text();
        const QString newText = fresh->text();
        const QString confirmText = confirm->text();
        // The current password is trimmed only for this test; a field of blanks counts as empty.
        // The checks run in order, and only the first that fails is reported.
        if (currentText.trimmed().isEmpty() || newText.isEmpty() || confirmText.isEmpty()) {
            showAppSnackBar(frame, QStringLiteral("请完整填写当前密码与新密码"));
            return;
        }
        // Counts UTF-16 units, as QString does: seven letters are refused and eight pass.
        if (newText.size() < 8) {
            showAppSnackBar(frame, QStringLiteral("新密码至少需要 8 位"));
            return;
        }
        if (newText != confirmText) {
            showAppSnackBar(frame, QStringLiteral("两次输入的新密码不一致"));
            return;
        }
        // Holds plain pointers to the two buttons, so it may be called only while the dialog
        // exists. The coroutine below tests its guarded pointer first.
        const auto setSubmitting = [cancel, submit](bool on) {
            cancel->setEnabled(!on);
            submit->setEnabled(!on);
            submit->setText(on ? QStringLiteral("提交中...") : QStringLiteral("保存"));
        };
        // Both buttons are disabled before the request starts, so a second click cannot send it
        // twice.
        setSubmitting(true);
        // The dialog stays open during the request and can disappear before the answer comes, so
        // the coroutine gets a pointer that turns null with it.
        QPointer<QWidget> dialog(frame);
        // The current password goes as typed, like the new one and like sign-in.
        auto run = [](AppState* state, QString currentText, QString newText, QString confirmText, QPointer<QWidget> dialog,
                      std::function<void(bool)> setSubmitting) -> QCoro::Task<void> {
            // All that is used here comes in as a parameter by value. Parameters are kept in the
            // coroutine's own frame, while captures would live in the lambda object, which is gone
            // once the click handler returns.
            try {
                auto changing = state->changePassword(confirmText, currentText, newText);
                co_await changing;
                if (dialog)
                    pages::closeDialogOf(dialog, true);
            } catch (...) {
                // After a failure the dialog keeps its entries and gets its buttons back, so the
                // user can correct them and try again.
                const QString text = QStringLiteral("密码修改失败：") + pages::failureText(std::current_exception());
                if (dialog) {
                    showAppSnackBar(dialog, text);
                    setSubmitting(false);
                }
            }
        };
        spawnDetached(run(state, currentText, newText, confirmText, dialog, setSubmitting), "change the password");
    });
    DialogRoute* route = pages::showDialogFrame(this, frame);
    auto waiting = pages::dialogResult(route);
    const QVariant answer = co_await waiting;
    // True is answered only after the change succeeded. Cancelling gives false, and an answer that
    // is not valid also converts to false.
    if (self && answer.toBool())
        self->message(QStringLiteral("登录密码已更新，其他设备登录已失效"));
}

QCoro::Task<void> ProfileSettingsScreen::confirmClearApplicationCache()
{
    QPointer<ProfileSettingsScreen> self(this);
    AppState* state = context().appState;
    auto* text = new pages::ThemedLabel(
        QStringLiteral("这会清空本机缓存的首页数据、聊天记录、会话设置和本地图片缓存，不会删除云端账号、角色、积分和会员数据。确认继续？"),
        &pages::bodyMedium);
    // The warning is long, so it has to wrap within the width given to the frame instead of
    // running on in one line.
    text->setWordWrap(true);
    auto* frame = new pages::AlertFrame(QStringLiteral("清除全部缓存"), text, 380);
    frame->setObjectName(QStringLiteral("clear-cache-dialog"));
    QPushButton* cancel = frame->addAction(QStringLiteral("取消"), QStringLiteral("text"), QStringLiteral("clear-cancel"));
    QPushButton* confirm = frame->addAction(QStringLiteral("确认清除"), QStringLiteral("filled"), QStringLiteral("clear-confirm"));
    QObject::connect(cancel, &QPushButton::clicked, frame, [frame] { pages::closeDialogOf(frame, false); });
    QObject::connect(confirm, &QPushButton::clicked, frame, [frame] { pages::closeDialogOf(frame, true); });
    DialogRoute* route = pages::showDialogFrame(this, frame);
    auto waiting = pages::dialogResult(route);
    const QVariant answer = co_await waiting;
    // An answer that is not valid converts to false, so closing the dialog in another way counts
    // as cancelling and nothing is deleted without the explicit button.
    if (!self || !answer.toBool())
        co_return;
    auto clearing = pages::reportOutcome(self, state->clearApplicationCache(),
                                         QStringLiteral("本地缓存已清除"),
                                         QStringLiteral("清除缓存失败："));
    co_await clearing;
}

QCoro::Task<void> ProfileSettingsScreen::logout()
{
    QPointer<ProfileSettingsScreen> self(this);
    AppState* state = context().appState;
    // Looked up before the wait, while the page is certain to exist. It is guarded as well,
    // because the navigator may be gone when the sign-out has finished.
    QPointer<Navigator> navigator = pages::navigatorFor(this, context());
    try {
        auto leaving = state->logout();
        co_await leaving;
    } catch (...) {
        co_return; // not reported here; the page stays
    }
    // If the page was closed during the sign-out, the pages now on the stack are left as they are.
    if (!self || !navigator)
        co_return;
    // Goes back to the first page, since the ones above it belong to the session that has ended.
    // This page is removed along the way, so nothing after the loop may use a member.
    while (navigator->pageCount() > 1)
        navigator->pop();
}

} // namespace korvel
