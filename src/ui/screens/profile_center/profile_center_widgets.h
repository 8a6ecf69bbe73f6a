#pragma once

// The building blocks of the profile centre page: the pill-shaped action button,
// pills and tags, the two glass panels, the membership hero card, the recharge tab
// switch, the plan and package lists, the creation-mode card and the point balance.
// They keep no state: the page hands them what to show and the callbacks to call.

#include "models/device_settings.h"
#include "models/profile_center.h"
#include "models/profile_summary.h"
#include "theme/app_theme.h"
#include "widgets/form_widgets.h"

#include <QDateTime>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;

class QScrollArea;
class QVBoxLayout;

namespace korvel::centre {

// Rate text: the share as a percentage, whole numbers without decimals, else two.
QString formatRate(double rate);
// Money with exactly two decimals.
QString money(double amount);

// The membership expiry as an instant; none for an empty or unparsable text.
std::optional<QDateTime> parseMembershipExpiry(const QString& text);
bool isMembershipActive(const std::optional<QDateTime>& expiry, const QDateTime& now);
// Month and day of the expiry as written ("3月7日"); the trimmed text when unparsable.
QString formatMembershipExpiry(const QString& text);
// The daily points of the summary's current plan; 0 without an enabled plan.
qint64 currentMembershipDailyPoints(const ProfileSummary& summary, const MembershipConfig& config);

// The colours of the current plan's tile, the hero card and idle action buttons.
struct MembershipSurfaceStyle {
    QList<QColor> gradientColors;
    QColor borderColor;
    QColor shadowColor;
    QColor textColor;
};
MembershipSurfaceStyle resolveMembershipSurfaceStyle(const AppTheme& theme);
QLinearGradient membershipGoldTextGradient(const AppTheme& theme);

// The pieces every centre page is made of (with transparentScrollArea): a centred
// loading ring, and the backdrop filling the page.
QWidget* loadingRing(QWidget* parent);
// Puts `body` on the device background inside `page`, filling it.
void placeOnBackdrop(QWidget* page, QWidget* body, const LocalBackgroundSettings& background);

// Busy keys of the purchases.
inline QString rechargeBusyKey(const QString& packageKey) { return QStringLiteral("recharge_") + packageKey; }
inline QString memberBusyKey(const QString& planKey) { return QStringLiteral("member_") + planKey; }

// The confirming button look of the centre's dialogs and some of its buttons.
void applyHighlightActionButtonStyle(QPushButton* button, int minHeight = 40);

// A fully rounded 40 px button; busy shows a ring in place of the label and disables it.
class ActionButton : public BusyButton {
    Q_OBJECT
public:
    ActionButton(const QString& label, bool busy, std::function<void()> onPressed, QWidget* parent = nullptr);
    QString label() const { return label_; }

private:
    QString label_;
    std::function<void()> onPressed_;
};

// Text drawn through a gradient spanning its own bounds.
class GradientText : public QWidget {
    Q_OBJECT
public:
    GradientText(const QString& text, QLinearGradient gradient, const TextStyle& style, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QLinearGradient gradient_;
    QFont font_;
};

// A rounded box with an optional icon and one line of text.
class StaticPill : public QFrame {
    Q_OBJECT
public:
    StaticPill(const QString& iconName, const QString& label, QWidget* parent = nullptr);
    QString label() const { return label_; }

private:
    QString label_;
};

// The static pill's box without an icon, its label in the icon accent colour.
class CountStatusTag : public QLabel {
    Q_OBJECT
public:
    explicit CountStatusTag(const QString& label, QWidget* parent = nullptr);
};

class MiniInfoTag : public QLabel {
    Q_OBJECT
public:
    MiniInfoTag(const QString& label, std::optional<QColor> textColor = {}, std::optional<QColor> background = {},
                std::optional<QColor> border = {}, QWidget* parent = nullptr);
};

// A glass panel with an optional header row (leading, title/subtitle, trailing) over its child.
class ActionPanel : public QWidget {
    Q_OBJECT
public:
    ActionPanel(const QString& title, const QString& subtitle, QWidget* child, QWidget* leading = nullptr,
                QWidget* trailing = nullptr, QWidget* parent = nullptr);
};

// A glass panel with a title, a subtitle and its child.
class SectionPanel : public QWidget {
    Q_OBJECT
public:
    SectionPanel(const QString& title, const QString& subtitle, QWidget* child, QWidget* parent = nullptr);
};

class RechargeHeroCard : public QFrame {
    Q_OBJECT
public:
    RechargeHeroCard(const ProfileSummary& summary, const MembershipConfig& config, const QDateTime& now,
                     QWidget* parent = nullptr);
    bool isActive() const { return active_; }

private:
    bool active_ = false;
};

// "积分充值" / "会员充值". Built right after a switch (`from` names the tab left), the
// chips' fills cross over 180 ms.
class RechargeTabSwitch : public QFrame {
    Q_OBJECT
public:
    static constexpr int fillMs = 180;
    RechargeTabSwitch(const QString& value, std::function<void(const QString&)> onChanged, QWidget* parent = nullptr,
                      const QString& from = {});
    // How far the fill has moved to the chosen chip (1 at rest).
    double progress() const { return progress_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString value_;
    QString from_;
    double progress_ = 1.0;
    QList<QPushButton*> chips_;
};

using PlanEntry = std::pair<QString, MembershipPlan>;
using PackageEntry = std::pair<QString, RechargePackage>;

// One tile per plan; the busy key marks the tile whose order is being created.
class MembershipPlanList : public QWidget {
    Q_OBJECT
public:
    MembershipPlanList(const QList<PlanEntry>& plans, const QString& currentPlanKey,
                       const std::optional<QString>& busyActionKey, std::function<void(const PlanEntry&)> onSelect,
                       QWidget* parent = nullptr);
};

class RechargePackageList : public QWidget {
    Q_OBJECT
public:
    RechargePackageList(const QList<PackageEntry>& packages, const std::optional<QString>& busyActionKey,
                        std::function<void(const PackageEntry&)> onSelect, QWidget* parent = nullptr);
};

// A tile body with details and a button that goes to the right from 560 px of width,
// else under the details at full width.
class PurchaseTile : public QFrame {
    Q_OBJECT
public:
    static constexpr int sideBySideMinWidth = 560;
    PurchaseTile(QWidget* details, QWidget* button, bool current, QWidget* parent = nullptr);
    bool buttonBeside() const { return beside_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place(int width);
    QWidget* details_;
    QWidget* button_;
    QBoxLayout* layout_;
    bool beside_ = true;
};

class PointBalanceOverview : public QWidget {
    Q_OBJECT
public:
    explicit PointBalanceOverview(const ProfileSummary& summary, QWidget* parent = nullptr);
};

class CreationModeCard : public QFrame {
    Q_OBJECT
public:
    CreationModeCard(const QString& iconName, const QString& title, const QString& subtitle, const QString& description,
                     const QColor& color, std::function<void()> onTap, QWidget* parent = nullptr);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> onTap_;
};

} // namespace korvel::centre
