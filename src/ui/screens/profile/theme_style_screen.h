#pragma once

// The theme style page "主题样式": the four theme styles (cloud setting), the interface
// font (device setting, downloaded on demand, in a section that folds), chat avatars,
// the device background with the three opacities, and the chat display (the account's
// chat background, font colours and chat font size).

#include "async/task_scope.h"
#include "models/device_settings.h"
#include "screens/profile/profile_page_parts.h"

#include <QCoro/QCoroTask>

#include <QHash>
#include <QList>
#include <QVariant>

class QAbstractButton;
class QGridLayout;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;

namespace korvel {

struct AppContext;
struct UserSettings;
class BackgroundSettingsControls;
class ChatFontColorSettingsTile;
class ExpandableSection;

// The percentage an opacity shows: clamped to 0..1, times 100, rounded, then "%".
QString opacityPercentText(double value);
// A dragged opacity as saved: two decimals exactly (0.35, never 0.35000000000000003).
double roundedOpacity(double value);

// How long a slider moved by keys or the wheel stays still before its value is saved:
// a run of steps is saved once, when it settles.
constexpr int sliderSettleMs = 350;

// A slider tile for one opacity: it follows a drag live and reports the value when the
// drag ends (moved by keys or the wheel: once it settles); a new saved value from its
// owner replaces the dragged one.
class CardOpacityTile : public QFrame {
    Q_OBJECT
public:
    CardOpacityTile(const QString& title, const QString& previewText, QWidget* parent = nullptr);
    void setSavedValue(double value);
    double shownValue() const;
    QSlider* slider() const { return slider_; }
    QString percentText() const;
    QString previewText() const;

signals:
    void changed(double value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showValue();

    double value_ = 0.45;
    std::optional<double> saved_;
    bool applying_ = false;
    QSlider* slider_;
    QTimer* settle_;
    QLabel* percent_;
    QWidget* preview_;
    QString previewText_;
};

// The chat font size slider, 12 to 22 px in whole pixels.
class ChatFontSizeTile : public QFrame {
    Q_OBJECT
public:
    explicit ChatFontSizeTile(QWidget* parent = nullptr);
    void setSavedValue(double value);
    double shownValue() const;
    QSlider* slider() const { return slider_; }
    QString sizeText() const;

signals:
    void changed(double value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showValue();

    double value_ = 16;
    std::optional<double> saved_;
    bool applying_ = false;
    QSlider* slider_;
    QTimer* settle_;
    QLabel* size_;
    pages::ThemedLabel* sample_;
};

class ThemeStyleScreen : public pages::SettingsPage {
    Q_OBJECT
public:
    static const QStringList& themeKeys();

    explicit ThemeStyleScreen(AppContext& context, QWidget* parent = nullptr);
    ~ThemeStyleScreen() override;

    QAbstractButton* themeCard(const QString& key) const;
    bool isThemeCardSelected(const QString& key) const;
    ExpandableSection* fontSection() const { return fontSection_; }
    QPushButton* fontButton(const QString& key) const;
    QProgressBar* fontProgress(const QString& key) const;
    pages::SwitchTile* avatarSwitch() const { return avatarSwitch_; }
    pages::SwitchTile* showInChatSwitch() const { return showInChat_; }
    CardOpacityTile* opacityTile(int index) const { return opacityTiles_.value(index); }
    ChatFontSizeTile* fontSizeTile() const { return fontSize_; }
    BackgroundSettingsControls* globalBackground() const { return globalBackground_; }
    BackgroundSettingsControls* chatBackground() const { return chatBackground_; }
    ChatFontColorSettingsTile* appFontColorTile() const { return appFontColor_; }
    ChatFontColorSettingsTile* chatFontColorTile() const { return chatFontColor_; }

    // The page's storage of small values, living as long as the page.
    QVariant pageValue(const QString& key) const { return storage_.value(key); }

    QCoro::Task<void> applyTheme(QString key);
    QCoro::Task<void> switchFont(QString key);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeThemeCards();
    void build();
    void refresh();
    void refreshFonts();
    QCoro::Task<void> save(UserSettings settings);
    QCoro::Task<void> saveLocalDisplay(LocalDisplaySettings settings);
    QCoro::Task<void> saveLocalBackground(LocalBackgroundSettings settings);
    // Waits for a change of the state that goes on without the page.
    QCoro::Task<void> outliving(QCoro::Task<void> work);

    QHash<QString, QVariant> storage_;
    bool fontsExpanded_ = false;
    QList<QAbstractButton*> themeCards_;
    QGridLayout* themeGrid_ = nullptr;
    int themeColumns_ = 0;
    ExpandableSection* fontSection_ = nullptr;
    QWidget* fontList_ = nullptr;
    QList<QWidget*> fontCards_;
    pages::SwitchTile* avatarSwitch_ = nullptr;
    pages::SwitchTile* showInChat_ = nullptr;
    QList<CardOpacityTile*> opacityTiles_;
    ChatFontSizeTile* fontSize_ = nullptr;
    BackgroundSettingsControls* globalBackground_ = nullptr;
    BackgroundSettingsControls* chatBackground_ = nullptr;
    ChatFontColorSettingsTile* appFontColor_ = nullptr;
    ChatFontColorSettingsTile* chatFontColor_ = nullptr;
    bool built_ = false;

    // The page's own work; the last member, so it ends first.
    TaskScope scope_;
};

} // namespace korvel
