#pragma once

// The settings page "设置": chat preferences, language and session lifetime (cloud
// settings of the account), the connection routes and their speed test, the launch PIN
// of this device, and the account actions (edit profile, password, clear the local
// cache, sign out). Every change goes through the state, which applies it at once.

#include "async/task_scope.h"
#include "models/device_settings.h"
#include "models/service_config.h"
#include "screens/profile/profile_page_parts.h"

#include <QCoro/QCoroTask>

#include <QList>
#include <QString>

class QLabel;

namespace korvel {

struct AppContext;
struct UserSettings;

// 0 "永久", then minutes, hours or days (whole units, rounded down).
QString sessionLifetimeLabel(int minutes);
// "线路 2" for the first current route, "--" for none.
QString currentRouteValue(const QList<ApiRouteStatus>& statuses);
// "尚未测速。", the current route's label, or "尚未连接。".
QString currentRouteSummary(const QList<ApiRouteStatus>& statuses);
// "85ms 当前", "85ms", "当前不可用" or "不可用"; never the address.
QString routeStatusLabel(const ApiRouteStatus& status);

class ProfileSettingsScreen : public pages::SettingsPage {
    Q_OBJECT
public:
    explicit ProfileSettingsScreen(AppContext& context, QWidget* parent = nullptr);
    ~ProfileSettingsScreen() override;

    // The tile with that title ("回复建议", "当前线路", ...).
    QWidget* tile(const QString& title) const;
    QLabel* emailLabel() const { return email_; }

    // The page's flows, as its tiles and buttons start them.
    QCoro::Task<void> showLanguageDialog();
    QCoro::Task<void> showSessionLifetimeDialog();
    QCoro::Task<void> showApiRouteDialog();
    QCoro::Task<void> showLaunchPinDialog();
    QCoro::Task<void> showChangePasswordDialog();
    QCoro::Task<void> confirmClearApplicationCache();
    QCoro::Task<void> logout();

private:
    void refresh();
    QCoro::Task<void> save(UserSettings settings);
    QCoro::Task<void> saveApiConnectionSettings(bool autoConnect);
    void addTile(QLayout* into, QWidget* tile, const QString& title);
    void message(const QString& text);

    QList<std::pair<QString, QWidget*>> tiles_;
    QLabel* email_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The page's dialogs: they end with the page.
    TaskScope scope_;
};

} // namespace korvel
