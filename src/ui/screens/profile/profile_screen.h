#pragma once

// The profile tab "我的": the profile card (front with the user, back with the usage
// statistics, turned over in 3D by a tap), the point balance and the feature tiles that
// open the profile centre pages, the activity centre, the theme style, model and
// settings pages. A single column below the desktop breakpoint, a side panel beside a
// tile grid from it.

#include "app/app_pages.h"
#include "async/task_scope.h"
#include "models/avatar_preset.h"
#include "models/profile_center.h"
#include "models/profile_summary.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace korvel {

struct AppContext;
class ElidedText;
class Capsule;
class GlassPanel;
class ProfileAvatar;

// ---- texts and rules of the card and the tab

enum class BadgeTone { normal, gold };

// "年龄：25 岁", the gender and the orientation that are given, joined by "  ·  ";
// none when there is nothing to show.
std::optional<QString> profileMetaText(std::optional<qint64> age, const QString& gender, const QString& orientation);
// Gold for a real membership, normal for none ("", "普通用户", "未开通").
BadgeTone membershipBadgeTone(const QString& label);
// 9999, "1.2万", "3.4亿": counts from ten thousand with one decimal.
QString formatUsageCount(qint64 count);
// The centre the tab opens for a key: the first of the service's with that key, else
// the built-in one (no items).
ProfileCenter fallbackProfileCenter(const QString& key);
ProfileCenter resolveProfileCenter(const QList<ProfileCenter>& centres, const QString& key);
// Columns of the desktop tile grid for the width it has.
int profileTileColumns(double width);

// ---- the card's turn

// Calls back once per frame with the time since start(); tests drive a fake one.
class FrameTicker {
public:
    virtual ~FrameTicker() = default;
    virtual void start(std::function<void(qint64 elapsedMicros)> onFrame) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// About 60 frames a second from a precise timer.
class TimerFrameTicker : public FrameTicker {
public:
    TimerFrameTicker();
    ~TimerFrameTicker() override;
    void start(std::function<void(qint64)> onFrame) override;
    void stop() override;
    bool isActive() const override;

private:
    std::unique_ptr<QTimer> timer_;
    QElapsedTimer elapsed_;
    std::function<void(qint64)> onFrame_;
};

// A card with two faces that turns about its vertical axis when tapped, spinning with
// momentum and settling on a face. While it turns both faces are drawn from pictures
// taken at the start, through a perspective transform; at rest the face shown is the
// live widget. The front gives the card its size.
class ProfileFlipCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double tapImpulse = 8.8;
    static constexpr double maxVelocity = 34;

    ProfileFlipCard(QWidget* front, QWidget* back, QWidget* parent = nullptr);
    ~ProfileFlipCard() override;

    // Replaces the frame source (tests); the card must be at rest.
    void setTicker(std::unique_ptr<FrameTicker> ticker);

    double angle() const { return angle_; }
    double velocity() const { return velocity_; }
    std::optional<double> settleTarget() const { return settleTarget_; }
    bool isTurning() const;
    bool showingBack() const { return showsBack(angle_); }
    static bool showsBack(double angle);

    void handleManualFlip();
    void addFlipImpulse(double impulse);
    // One frame at this time since the ticker started.
    void tick(qint64 elapsedMicros);
    // Takes new pictures of the faces (their content changed while turning).
    void refreshFaces();

    QWidget* front() const { return front_; }
    QWidget* back() const { return back_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void snap();
    void showRestingFace();
    void setAngle(double angle);

    QWidget* front_;
    QWidget* back_;
    std::unique_ptr<FrameTicker> ticker_;
    double angle_ = 0;
    double velocity_ = 0;
    std::optional<qint64> lastTickElapsed_;
    std::optional<double> settleTarget_;
    QPixmap frontPicture_;
    QPixmap backPicture_;
    bool pressed_ = false;
};

// The front: avatar, name, meta line, bio, membership badge and the edit badge.
class ProfileHeroContent : public QWidget {
    Q_OBJECT
public:
    explicit ProfileHeroContent(std::function<void()> onEditProfile, QWidget* parent = nullptr);
    void apply(const ProfileSummary& profile, const QList<AvatarPresetOption>& presets, const QString& membershipLabel);
    void restyle();

    ProfileAvatar* avatar() const { return avatar_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* metaLabel() const { return meta_; }
    QAbstractButton* editBadge() const { return editBadge_; }
    BadgeTone membershipTone() const { return tone_; }
    QString membershipLabel() const { return membershipLabel_; }

private:
    ProfileAvatar* avatar_;
    QLabel* name_;
    QLabel* meta_;
    ElidedText* bio_;
    QWidget* membershipBadge_;
    QAbstractButton* editBadge_;
    BadgeTone tone_ = BadgeTone::normal;
    QString membershipLabel_;
};

// The back: the usage statistics, 3 columns from 420 px, compact below 320 px.
class ProfileBackFace : public QWidget {
    Q_OBJECT
public:
    explicit ProfileBackFace(QWidget* parent = nullptr);
    void apply(const UsageSummary& usage);
    bool isCompact() const { return compact_; }
    int columns() const { return columns_; }
    // Values shown, in order ("输入字数" first).
    QStringList values() const;
    QString totalLine() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();

    UsageSummary usage_;
    bool compact_ = false;
    int columns_ = 2;
    QWidget* content_ = nullptr;
    QWidget* inner_ = nullptr;
};

// The card of the tab: a flip card with the hero content on a glass front and the
// usage statistics on the back.
class ProfileCard : public QWidget {
    Q_OBJECT
public:
    explicit ProfileCard(std::function<void()> onEditProfile, QWidget* parent = nullptr);
    void apply(const ProfileSummary& profile, const QList<AvatarPresetOption>& presets, const QString& membershipLabel);
    ProfileFlipCard* flipCard() const { return flip_; }
    ProfileHeroContent* hero() const { return hero_; }
    ProfileBackFace* backFace() const { return back_; }

private:
    ProfileFlipCard* flip_;
    ProfileHeroContent* hero_;
    ProfileBackFace* back_;
};

// ---- tiles

// A glass tile button: icon tile, title, one-line subtitle and a chevron.
class ProfileFeatureTile : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { feature, activity, balance, balanceCompact };
    ProfileFeatureTile(Kind kind, char32_t icon, const QString& title, const QString& subtitle,
                       QWidget* parent = nullptr);
    void setTitle(const QString& title);
    QString titleText() const;
    QString subtitleText() const;
    Kind kind() const { return kind_; }
    void restyle();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Kind kind_;
    char32_t icon_;
    GlassPanel* panel_;
    QWidget* iconTile_;
    QLabel* title_;
    ElidedText* subtitle_;
    Capsule* pill_ = nullptr;
    QLabel* chevron_;
};

// The desktop tiles: 4, 3 or 2 columns, each tile 84 high, 12 apart.
class ProfileTileGrid : public QWidget {
    Q_OBJECT
public:
    explicit ProfileTileGrid(QWidget* parent = nullptr);
    void addTile(QWidget* tile);
    int columns() const { return columns_; }
    double tileWidth() const { return tileWidth_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QList<QWidget*> tiles_;
    int columns_ = 2;
    double tileWidth_ = 0;
};

// ---- the tab

class ProfileScreen : public QWidget {
    Q_OBJECT
public:
    ProfileScreen(AppContext& context, AppPages pages, QWidget* parent = nullptr);
    ~ProfileScreen() override;

    bool isDesktopLayout() const { return desktop_; }
    bool isLoading() const { return !summary_.has_value(); }
    ProfileCard* card() const { return card_; }
    ProfileTileGrid* tileGrid() const { return grid_; }
    // The tile with the title ("会员中心", "设置", ...); the balance tile is "balance".
    ProfileFeatureTile* tile(const QString& title) const;
    QWidget* content() const { return content_; }

    void openCenter(const QString& key);
    void openActivityCenter();
    void openThemeStyle();
    void openModelManagement();
    void openSettings();
    void openProfileEditor();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void applyData();
    void push(QWidget* page);
    QWidget* buildNarrow();
    QWidget* buildDesktop();
    ProfileFeatureTile* addTile(QList<ProfileFeatureTile*>& into, ProfileFeatureTile::Kind kind, char32_t icon,
                                const QString& title, const QString& subtitle, std::function<void()> onTap);

    AppContext& context_;
    AppPages pages_;
    std::optional<ProfileSummary> summary_;
    QList<AvatarPresetOption> presets_;
    QList<ProfileCenter> centres_;
    QString membershipLabel_;
    bool desktop_ = false;
    bool built_ = false;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
    ProfileCard* card_ = nullptr;
    ProfileTileGrid* grid_ = nullptr;
    QList<ProfileFeatureTile*> tiles_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The tab's own loads; they end with the tab.
    TaskScope scope_;
};

} // namespace korvel
