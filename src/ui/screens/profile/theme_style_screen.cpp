/*
 * Shows and edits how the app looks: theme, interface font, avatars, backgrounds, opacities, chat
 * font size and font colours. Values flow down from AppState: a watched slice of it triggers
 * refresh(), which pushes the stored values into widgets that build() created once. Edits flow up:
 * a handler copies the current settings, changes its own fields and spawns a save coroutine in
 * scope_, which hands the whole copy to AppState and reports the outcome. The slider tiles hold a
 * value of their own between those two flows, so that dragging stays smooth and a save goes out
 * only once the slider rests. build() has to run before refresh(), which uses the widgets without
 * checking them.
 */
#include "screens/profile/theme_style_screen.h"

#include "app/app_context.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "state/app_state.h"
#include "theme/colour_emoji_text.h"
#include "theme/app_font.h"
#include "theme/app_icons.h"
#include "widgets/app_snack_bar.h"
#include "widgets/background_settings_controls.h"
#include "widgets/chat_font_color_settings_tile.h"
#include "widgets/form_widgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace korvel {

QString opacityPercentText(double value)
{
    return QString::number(int(std::round(std::clamp(value, 0.0, 1.0) * 100))) + QStringLiteral("%");
}

// Goes through text to drop the binary noise of step * 0.05. Step 3 gives 0.15000000000000002,
// which prints as "0.15" and parses back as plain 0.15. It does not clamp.
double roundedOpacity(double value)
{
    return QString::number(value, 'f', 2).toDouble();
}

namespace {

// Background shared by the two slider tiles, which replace QFrame's own painting with it. The
// half-pixel inset keeps the antialiased edge inside the widget, where it would otherwise be cut
// off.
void paintTile(QWidget* widget)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(softSurface(widget));
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), pages::tileRadius, pages::tileRadius);
}

// The opacity preview: the panel gradient at the shown alpha with an icon and a text.
class OpacityPreview : public QWidget {
public:
    explicit OpacityPreview(QWidget* parent) : QWidget(parent) { setMinimumHeight(52); }
    void set(double alpha, const QString& text)
    {
        alpha_ = alpha;
        text_ = text;
        // Only schedules a repaint, so several changes during a drag can be merged into one paint.
        update();
    }
    QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // A palette without a gradient falls back to the surface colour, and a missing end colour
        // falls back to the start, which gives a flat fill instead of an invalid colour.
        QColor start = theme.palette.panelGradientStart.isValid() ? theme.palette.panelGradientStart : theme.scheme.surface;
        QColor end = theme.palette.panelGradientEnd.isValid() ? theme.palette.panelGradientEnd : start;
        QLinearGradient gradient(box.topLeft(), box.bottomRight());
        gradient.setColorAt(0, colorAt(start, alpha_));
        gradient.setColorAt(1, colorAt(end, alpha_));
        painter.setBrush(gradient);
        painter.setPen(QPen(borderOf(theme), 1));
        painter.drawRoundedRect(box, 20, 20);
        painter.setFont(AppIcons::font(18));
        painter.setPen(theme.scheme.primary);
        // An icon name without a code point falls back to the asterisk, so there is always a
        // character to draw.
        const char32_t glyph = AppIcons::codePoint(QStringLiteral("sparkles")).value_or(0x2a);
        painter.drawText(QRectF(16, 0, 18, height()), Qt::AlignCenter, AppIcons::glyph(glyph));
        painter.setFont(styleFont(theme.textTheme.bodyMedium));
        painter.setPen(textOf(theme));
        // The text starts at 44: 16 of margin, 18 of icon and 10 of gap. The width less 60 then
        // ends it 16 before the right edge, matching the left margin.
        drawTextWithColourEmoji(&painter, QRectF(16 + 18 + 10, 0, width() - 60, height()), Qt::AlignLeft | Qt::AlignVCenter, text_);
    }

private:
    double alpha_ = 0.45;
    QString text_;
};

} // namespace

// ---- opacity tile

CardOpacityTile::CardOpacityTile(const QString& title, const QString& previewText, QWidget* parent)
    : QFrame(parent), previewText_(previewText)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->addWidget(new pages::ThemedLabel(title, &pages::titleMedium, pages::Tone::text, 600, {}, this), 1);
    percent_ = new pages::ThemedLabel(QString(), &pages::bodyMedium, pages::Tone::accent, 700, {}, this);
    percent_->setObjectName(QStringLiteral("opacity-percent"));
    row->addWidget(percent_);
    column->addLayout(row);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(QStringLiteral("opacity-slider"));
    // Twenty steps of 5% each: step 9 is 0.45. The factor 0.05 in the valueChanged handler and the
    // factor 20 in showValue() depend on this range.
    slider_->setRange(0, 20);
    // Qt's default page step of 10 would jump half the range at once.
    slider_->setPageStep(1);
    column->addWidget(slider_);
    preview_ = new OpacityPreview(this);
    preview_->setObjectName(QStringLiteral("opacity-preview"));
    column->addWidget(preview_);
    settle_ = new QTimer(this);
    // Single shot, and start() on a running timer begins the wait again. A row of key or wheel
    // steps therefore ends in one changed() signal, sent when the last step is sliderSettleMs old.
    settle_->setSingleShot(true);
    settle_->setInterval(sliderSettleMs);
    connect(settle_, &QTimer::timeout, this, [this] { emit changed(roundedOpacity(value_)); });
    connect(slider_, &QSlider::valueChanged, this, [this](int step) {
        // showValue() moves the slider itself. Without this test, that move would be taken for an
        // edit by the user and written back as a new value.
        if (applying_)
            return;
        value_ = step * 0.05;
        showValue();
        // While the handle is held no timer runs, so resting in the middle of a drag saves
        // nothing. The release handler sends the value instead.
        if (!slider_->isSliderDown())
            settle_->start();
    });
    connect(slider_, &QSlider::sliderReleased, this, [this] {
        // A timer still pending from an earlier key or wheel step would emit the same value a
        // second time.
        settle_->stop();
        emit changed(roundedOpacity(value_));
    });
    // Fills the labels before a stored value has arrived. It uses percent_, preview_ and slider_,
    // so it can run only after they are created.
    showValue();
}

// Compares with the last saved value, not with the shown one. If 0.45 is saved and the user has
// dragged to 0.6, a refresh caused by some other setting passes 0.45 again and is ignored, so the
// tile keeps 0.6. The first call has nothing to compare with and is applied.
void CardOpacityTile::setSavedValue(double value)
{
    if (saved_ && *saved_ == value)
        return;
    saved_ = value;
    value_ = value;
    showValue();
}

// Clamps for display only; value_ keeps what was stored until the user moves the slider.
double CardOpacityTile::shownValue() const
{
    return std::clamp(value_, 0.0, 1.0);
}

QString CardOpacityTile::percentText() const
{
    return percent_->text();
}

QString CardOpacityTile::previewText() const
{
    return static_cast<OpacityPreview*>(preview_)->text();
}

// Brings label, preview, slider and tooltip in line with value_. It is used both for user edits
// and for saved values.
void CardOpacityTile::showValue()
{
    const double shown = shownValue();
    percent_->setText(opacityPercentText(shown));
    static_cast<OpacityPreview*>(preview_)->set(shown, shown == 0 ? QStringLiteral("当前可完全透明") : previewText_);
    // Guards the setValue() below, whose valueChanged signal arrives synchronously. A stored 0.37
    // shows "37%" while the handle goes to step 7 (0.37 * 20 = 7.4). Without the flag, the handler
    // would turn value_ into 0.35 and start a save.
    applying_ = true;
    // A handle the user is holding is left alone, so that a saved value arriving in the middle of
    // a drag cannot pull it away.
    if (!slider_->isSliderDown())
        slider_->setValue(int(std::round(shown * 20)));
    slider_->setToolTip(opacityPercentText(shown));
    applying_ = false;
}

void CardOpacityTile::paintEvent(QPaintEvent*)
{
    paintTile(this);
}

// ---- chat font size tile

ChatFontSizeTile::ChatFontSizeTile(QWidget* parent) : QFrame(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->addWidget(new pages::ThemedLabel(QStringLiteral("聊天文字大小"), &pages::titleMedium, pages::Tone::text, 600, {}, this), 1);
    size_ = new pages::ThemedLabel(QString(), &pages::bodyMedium, pages::Tone::accent, 700, {}, this);
    size_->setObjectName(QStringLiteral("font-size-value"));
    row->addWidget(size_);
    column->addLayout(row);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(QStringLiteral("font-size-slider"));
    // One step is one pixel, so the slider value needs no scaling. The range is set before
    // valueChanged is connected because it pushes the slider from Qt's initial 0 to 12, and that
    // move must not count as an edit.
    slider_->setRange(12, 22);
    slider_->setPageStep(1);
    column->addWidget(slider_);
    sample_ = new pages::ThemedLabel(QStringLiteral("这是一段聊天内容预览"), &pages::bodyMedium, pages::Tone::text, 0, {}, this);
    sample_->setObjectName(QStringLiteral("font-size-sample"));
    column->addWidget(sample_);
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(sliderSettleMs);
    connect(settle_, &QTimer::timeout, this, [this] { emit changed(std::round(value_)); });
    // Follows the same scheme as the opacity slider: moves made by showValue() are skipped, key
    // and wheel steps wait for the timer, and a drag is reported on release.
    connect(slider_, &QSlider::valueChanged, this, [this](int size) {
        if (applying_)
            return;
        value_ = size;
        showValue();
        if (!slider_->isSliderDown())
            settle_->start();
    });
    connect(slider_, &QSlider::sliderReleased, this, [this] {
        settle_->stop();
        emit changed(std::round(value_));
    });
    showValue();
}

// The same saved value coming again is ignored, which protects an edit that is still in progress,
// for example when a font download triggers a refresh.
void ChatFontSizeTile::setSavedValue(double value)
{
    if (saved_ && *saved_ == value)
        return;
    saved_ = value;
    value_ = value;
    showValue();
}

double ChatFontSizeTile::shownValue() const
{
    // These limits repeat the slider's range; change both together, or label and handle will
    // disagree.
    return std::clamp(value_, 12.0, 22.0);
}

QString ChatFontSizeTile::sizeText() const
{
    return size_->text();
}

void ChatFontSizeTile::showValue()
{
    const double shown = shownValue();
    size_->setText(QString::number(shown, 'f', 0) + QStringLiteral(" px"));
    // The sample line is drawn at the chosen size itself, so the tile may grow or shrink while the
    // user drags.
    sample_->setPixelSize(int(std::round(shown)));
    applying_ = true;
    if (!slider_->isSliderDown())
        slider_->setValue(int(std::round(shown)));
    slider_->setToolTip(QString::number(shown, 'f', 0));
    applying_ = false;
}

void ChatFontSizeTile::paintEvent(QPaintEvent*)
{
    paintTile(this);
}

// ---- cards of the page

namespace {

// One theme card. The key is the value stored in UserSettings::themeMode, and the three colours
// are the start, middle and end of the preview gradient only; they do not define the theme.
struct ThemeSpec {
    const char* key;
    const char* title;
    const char* description;
    QRgb colors[3];
};

// The card at position i is matched with themeKeys()[i], so both lists need the same order, and
// build() loops over exactly four entries. Title and key are independent: the card with the key
// "purple" is titled and drawn as the white theme.
const ThemeSpec themeSpecs[] = {
    {"pink", "粉色主题", "柔和粉雾、偏氛围感的默认视觉。", {0xFFFFF7FC, 0xFFF7DCE9, 0xFFB76B8F}},
    {"purple", "纯白主题", "纯白卡片、黑色文字与极简轻玻璃质感。", {0xFFFFFFFF, 0xFFEDEDED, 0xFFFFFFFF}},
    {"light", "浅色主题", "更干净偏白的奶油白界面。", {0xFFFFFFFF, 0xFFF7F4EE, 0xFFD6C5B0}},
    {"dark", "深色主题", "更完整的深色层次与夜间阅读对比。", {0xFF171219, 0xFF302430, 0xFFE3B7CD}},
};

// Draws the frame behind the theme and font cards. It must be called before the contents, which it
// would otherwise paint over.
void paintOptionFrame(QPainter& painter, QWidget* widget, bool selected, bool shadow)
{
    const AppTheme& theme = themeOf(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    // The bottom inset of 3 leaves room for the shadow, which is the same box moved down by 2 and
    // so still ends 1 inside the widget.
    const QRectF box = QRectF(widget->rect()).adjusted(1, 1, -1, -3);
    // Painted before the frame, so that only its lower rim remains visible. Minimal palettes get
    // no shadow.
    if (selected && shadow && !theme.palette.isMinimal) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 22));
        painter.drawRoundedRect(box.translated(0, 2), 20, 20);
    }
    if (selected) {
        painter.setBrush(tintedOf(theme));
        // A minimal palette marks the selection with its own border colour if it has one;
        // otherwise the accent colour is used.
        painter.setPen(QPen(theme.palette.isMinimal && theme.palette.selectionBorder.isValid() ? theme.palette.selectionBorder
                                                                                                : accentOf(theme),
                            1.6));
    } else {
        painter.setBrush(softSurface(widget));
        painter.setPen(QPen(theme.dividerColor, 0.8));
    }
    painter.drawRoundedRect(box, 20, 20);
}

// A button that paints itself completely. QAbstractButton supplies the clicks, and its text()
// holds the title that paintEvent() draws.
class ThemeOptionCard : public QAbstractButton {
public:
    ThemeOptionCard(const ThemeSpec& entry, QWidget* parent) : QAbstractButton(parent), spec_(entry)
    {
        setObjectName(QStringLiteral("theme-") + QString::fromLatin1(entry.key));
        setText(QString::fromUtf8(entry.title));
        setCursor(Qt::PointingHandCursor);
        setMinimumSize(120, 190);
    }
    void setSelected(bool selected)
    {
        selected_ = selected;
        update();
    }
    bool selected() const { return selected_; }
    QSize sizeHint() const override { return QSize(200, 200); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        QPainter painter(this);
        paintOptionFrame(painter, this, selected_, true);
        // Height of the preview, which spans the full inner width. At the minimum width of 120 it
        // is 92; from a width of 124 on it stays at 96, so wide cards do not grow taller previews.
        const double side = std::min(width() - 28.0, 96.0);
        const QRectF preview(14, 14, width() - 28.0, side);
        QLinearGradient gradient(preview.topLeft(), preview.bottomRight());
        gradient.setColorAt(0, QColor::fromRgba(spec_.colors[0]));
        gradient.setColorAt(0.5, QColor::fromRgba(spec_.colors[1]));
        gradient.setColorAt(1, QColor::fromRgba(spec_.colors[2]));
        painter.setBrush(gradient);
        painter.setPen(QPen(theme.dividerColor, 0.8));
        painter.drawRoundedRect(preview, 14, 14);
        double y = preview.bottom() + 10;
        const QFont titleFont = styleFont(theme.textTheme.titleMedium, 700);
        painter.setFont(titleFont);
        painter.setPen(textOf(theme));
        const QFontMetrics tm(titleFont);
        drawTextWithColourEmoji(&painter, QRectF(14, y, width() - 28, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        if (selected_) {
            painter.setFont(AppIcons::font(16));
            painter.setPen(accentOf(theme));
            // The check mark follows the title, so its position comes from the title's measured
            // width. tm must be built from the same font the title is drawn with.
            painter.drawText(QRectF(14 + tm.horizontalAdvance(text()) + 6, y, 18, tm.height()), Qt::AlignCenter,
                             AppIcons::glyph(AppIcons::codePoint(QStringLiteral("check")).value_or(0x2713)));
        }
        y += tm.height() + 4;
        const QFont bodyFont = styleFont(theme.textTheme.bodySmall);
        painter.setFont(bodyFont);
        painter.setPen(mutedOf(theme));
        // The description wraps into whatever height is left below the title, less a margin of 8.
        drawTextWithColourEmoji(&painter, QRectF(14, y, width() - 28, height() - y - 8), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         QString::fromUtf8(spec_.description));
    }

private:
    ThemeSpec spec_;
    bool selected_ = false;
};

class FontOptionCard : public QFrame {
public:
    FontOptionCard(const QString& key, const QString& title, const QString& description, QWidget* parent)
        : QFrame(parent), key_(key)
    {
        setObjectName(QStringLiteral("font-") + key);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(14, 12, 14, 12);
        column->setSpacing(6);
        column->addWidget(new pages::ThemedLabel(title, &pages::titleMedium, pages::Tone::text, 600, {}, this));
        auto* desc = new pages::ThemedLabel(description, &pages::bodySmall, pages::Tone::muted, 0, {}, this);
        desc->setWordWrap(true);
        column->addWidget(desc);
        progress_ = new QProgressBar(this);
        progress_->setObjectName(QStringLiteral("font-progress"));
        progress_->setTextVisible(false);
        progress_->setFixedHeight(4);
        progress_->setMaximumWidth(160);
        column->addWidget(progress_);
        button_ = new QPushButton(this);
        button_->setObjectName(QStringLiteral("font-button"));
        button_->setProperty("korvelVariant", QStringLiteral("outlined"));
        column->addWidget(button_, 0, Qt::AlignLeft);
    }
    // Sets the whole state of the card at once; refreshFonts() calls it for each font on each
    // refresh.
    void apply(bool selected, bool downloading, double progress)
    {
        selected_ = selected;
        progress_->setVisible(downloading);
        // A range of 0 to 0 makes QProgressBar show a busy animation, used until the first real
        // progress arrives. After that the fraction is scaled to thousandths: 0.425 becomes 425.
        if (progress <= 0) {
            progress_->setRange(0, 0);
        } else {
            progress_->setRange(0, 1000);
            progress_->setValue(int(std::round(std::clamp(progress, 0.0, 1.0) * 1000)));
        }
        button_->setText(selected ? QStringLiteral("使用中") : QStringLiteral("切换"));
        // Only the card being downloaded is disabled. The other buttons stay clickable, and
        // switchFont() ignores them while a download runs.
        button_->setEnabled(!downloading);
        update();
    }
    QPushButton* button() const { return button_; }
    QProgressBar* progress() const { return progress_; }
    QString key() const { return key_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        paintOptionFrame(painter, this, selected_, false);
    }

private:
    QString key_;
    bool selected_ = false;
    QProgressBar* progress_;
    QPushButton* button_;
};

// Key in storage_ for whether the font section is unfolded.
const char* const fontsStorageKey = "theme-style-fonts";

} // namespace

// ---- the page

const QStringList& ThemeStyleScreen::themeKeys()
{
    // A position in this list is also the position in themeCards_; refresh() and themeCard() both
    // rely on that.
    static const QStringList keys = {QStringLiteral("pink"), QStringLiteral("purple"), QStringLiteral("light"),
                                     QStringLiteral("dark")};
    return keys;
}

ThemeStyleScreen::ThemeStyleScreen(AppContext& context, QWidget* parent)
    : pages::SettingsPage(context, QStringLiteral("主题样式"), parent)
{
    setObjectName(QStringLiteral("theme-style-screen"));
    // Comes before the watch below, since refresh() uses the widgets that build() creates.
    build();
    if (AppState* state = context.appState) {
        // The parts of AppState that the page displays, compared field by field through the
        // defaulted operator. A state field that refresh() starts to show belongs here too.
        struct Slice {
            std::optional<UserSettings> settings;
            LocalBackgroundSettings background;
            LocalDisplaySettings display;
            QString font;
            QString downloadKey;
            double downloadProgress = 0;
            bool operator==(const Slice&) const = default;
        };
        watchState(
            state, &AppState::settingsChanged, this,
            [](const AppState& s) {
                return Slice{s.userSettings, s.backgroundSettings, s.displaySettings, s.preferredFontKey,
                             s.fontDownloadKey, s.fontDownloadProgress};
            },
            [this](const Slice&) { refresh(); });
    } else {
        // Without a state, refresh() does no more than put the page into its loading look.
        refresh();
    }
}

ThemeStyleScreen::~ThemeStyleScreen() = default;

// Creates every section once, with empty or default contents. The stored values, and the callbacks
// of the background and colour controls, are filled in by refresh().
void ThemeStyleScreen::build()
{
    AppState* state = context().appState;
    QVBoxLayout* column = this->column();

    // Theme styles.
    auto* themes = new QWidget;
    auto* grid = new QGridLayout(themes);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(12);
    for (int i = 0; i < 4; ++i) {
        auto* card = new ThemeOptionCard(themeSpecs[i], themes);
        const QString key = QString::fromLatin1(themeSpecs[i].key);
        // The key is captured by value because the loop variable is gone when the click comes.
        connect(card, &QAbstractButton::clicked, this, [this, key] { scope_.spawn(applyTheme(key), "switch the theme"); });
        themeCards_.append(card);
    }
    themeGrid_ = grid;
    // Needs themeGrid_ and the complete list of cards, so it follows the loop.
    placeThemeCards();
    column->addWidget(new pages::SectionCard(QStringLiteral("主题模式"), QStringLiteral("四个主题直接显示，点击即可立即启用。"), themes));

    // Fonts, in a section that folds.
    fontList_ = new QWidget;
    auto* fonts = new QVBoxLayout(fontList_);
    fonts->setContentsMargins(0, 0, 0, 0);
    fonts->setSpacing(10);
    for (const AppFontOption& option : AppFont::options()) {
        const QString description = option.key == QStringLiteral("system")
                                        ? QStringLiteral("使用系统默认界面字体。")
                                        : QStringLiteral("切换到 ") + option.label + QStringLiteral("。");
        auto* card = new FontOptionCard(option.key, option.label, description, fontList_);
        connect(card->button(), &QPushButton::clicked, this,
                [this, key = option.key] { scope_.spawn(switchFont(key), "switch the font"); });
        fonts->addWidget(card);
        fontCards_.append(card);
    }
    fontSection_ = new ExpandableSection(QStringLiteral("界面字体"), fontList_);
    fontSection_->setObjectName(QStringLiteral("font-section"));
    // Titled like the page's other sections.
    fontSection_->setTitleStyle(&TextTheme::titleLarge, 700);
    auto* fontCard = new pages::SectionCard(QString(), QString(), fontSection_);
    // The folding section brings its own title, so the card's empty title and subtitle labels are
    // hidden to keep them from taking up space.
    fontCard->titleLabel()->hide();
    fontCard->subtitleLabel()->hide();
    column->addWidget(fontCard);
    const QVariant stored = storage_.value(QString::fromLatin1(fontsStorageKey));
    // A missing entry, or one of another type, leaves fontsExpanded_ at its default.
    if (stored.typeId() == QMetaType::Bool)
        fontsExpanded_ = stored.toBool();

    // Chat avatars.
    avatarSwitch_ = new pages::SwitchTile(QStringLiteral("聊天头像"), QStringLiteral("开启后，在对话消息旁显示双方头像。"));
    avatarSwitch_->setObjectName(QStringLiteral("avatar-switch"));
    connect(avatarSwitch_, &pages::SwitchTile::changeRequested, this, [this](bool on) {
        // Copies the settings at the moment of the change, not when the page is built. The whole
        // struct is saved, so an old copy would undo changes made elsewhere in the meantime.
        LocalDisplaySettings next = this->context().appState->displaySettings;
        next.showChatAvatar = on;
        scope_.spawn(saveLocalDisplay(next), "save the display settings");
    });
    column->addWidget(new pages::SectionCard(QStringLiteral("显示聊天头像"), QStringLiteral("控制消息旁是否显示你和 AI 的头像。"),
                                             avatarSwitch_));

    // The device background and the opacities.
    auto* background = new QWidget;
    auto* backgroundColumn = new QVBoxLayout(background);
    backgroundColumn->setContentsMargins(0, 0, 0, 0);
    backgroundColumn->setSpacing(12);
    // No callback is set yet; refresh() supplies onChanged together with the first stored value.
    BackgroundSettingsControls::Fields globalFields;
    globalFields.defaultLabel = QStringLiteral("默认");
    globalBackground_ = new BackgroundSettingsControls(globalFields, background);
    globalBackground_->setObjectName(QStringLiteral("global-background"));
    if (context().filePicker)
        globalBackground_->setImagePicker(context().filePicker);
    backgroundColumn->addWidget(globalBackground_);
    // The pointer to member lets one handler serve all three tiles: it names the field of
    // LocalDisplaySettings that the tile writes.
    struct OpacitySpec {
        const char* title;
        const char* preview;
        double LocalDisplaySettings::*field;
    };
    // The order must match the opacities array in refresh(), which assigns the saved values to
    // opacityTiles_ by position.
    const OpacitySpec opacities[] = {
        {"全局透明度", "这是一段全局透明度预览", &LocalDisplaySettings::cardOpacity},
        {"按钮透明度", "这是一段按钮透明度预览", &LocalDisplaySettings::buttonOpacity},
        {"二级卡片透明度", "这是一段二级卡片透明度预览", &LocalDisplaySettings::secondaryCardOpacity},
    };
    for (const OpacitySpec& entry : opacities) {
        auto* tile = new CardOpacityTile(QString::fromUtf8(entry.title), QString::fromUtf8(entry.preview), background);
        // Copies the field pointer out of entry, because the array is local to build() and the
        // handler outlives it.
        connect(tile, &CardOpacityTile::changed, this, [this, field = entry.field](double value) {
            LocalDisplaySettings next = this->context().appState->displaySettings;
            next.*field = value;
            scope_.spawn(saveLocalDisplay(next), "save the display settings");
        });
        backgroundColumn->addWidget(tile);
        opacityTiles_.append(tile);
    }
    showInChat_ = new pages::SwitchTile(QStringLiteral("聊天页显示全局背景"),
                                        QStringLiteral("关闭后，聊天页只使用当前对话自己的背景设置。"), background);
    showInChat_->setObjectName(QStringLiteral("show-in-chat-switch"));
    connect(showInChat_, &pages::SwitchTile::changeRequested, this, [this](bool on) {
        LocalBackgroundSettings next = this->context().appState->backgroundSettings;
        next.showInChat = on;
        scope_.spawn(saveLocalBackground(next), "save the background");
    });
    backgroundColumn->addWidget(showInChat_);
    column->addWidget(new pages::SectionCard(QStringLiteral("全局背景"),
                                             QStringLiteral("仅保存在当前设备，可选择颜色或本地图片作为全局背景。"), background));

    // Chat display.
    auto* chat = new QWidget;
    auto* chatColumn = new QVBoxLayout(chat);
    chatColumn->setContentsMargins(0, 0, 0, 0);
    chatColumn->setSpacing(12);
    BackgroundSettingsControls::Fields chatFields;
    chatFields.defaultLabel = QStringLiteral("默认");
    chatFields.showCoverOption = true;
    chatBackground_ = new BackgroundSettingsControls(chatFields, chat);
    chatBackground_->setObjectName(QStringLiteral("chat-background"));
    if (context().filePicker)
        chatBackground_->setImagePicker(context().filePicker);
    chatColumn->addWidget(chatBackground_);
    appFontColor_ = new ChatFontColorSettingsTile({}, chat);
    appFontColor_->setObjectName(QStringLiteral("app-font-color"));
    chatColumn->addWidget(appFontColor_);
    fontSize_ = new ChatFontSizeTile(chat);
    connect(fontSize_, &ChatFontSizeTile::changed, this, [this](double size) {
        // The font size belongs to the account settings. Until those are loaded there is nothing
        // to copy and change, so the edit is dropped.
        if (!this->context().appState->userSettings)
            return;
        UserSettings next = *this->context().appState->userSettings;
        next.chatFontSize = size;
        scope_.spawn(save(next), "save the chat font size");
    });
    chatColumn->addWidget(fontSize_);
    chatFontColor_ = new ChatFontColorSettingsTile({}, chat);
    chatFontColor_->setObjectName(QStringLiteral("chat-font-color"));
    chatColumn->addWidget(chatFontColor_);
    column->addWidget(new pages::SectionCard(QStringLiteral("聊天显示配置"),
                                             QStringLiteral("聊天背景、字体大小、字体颜色都统一集中在这里。"), chat));
    column->addStretch(1);
    Q_UNUSED(state);
    built_ = true;
}

void ThemeStyleScreen::resizeEvent(QResizeEvent* event)
{
    pages::SettingsPage::resizeEvent(event);
    placeThemeCards();
}

void ThemeStyleScreen::placeThemeCards()
{
    // Four in a row when they fit, else two rows of two.
    const int columns = width() >= 760 ? 4 : 2;
    // Resize events come in a stream while the window is dragged; the grid is rebuilt only when
    // the width crosses 760.
    if (columns == themeColumns_)
        return;
    themeColumns_ = columns;
    // Takes all cards out before any is placed again, so that no card keeps an entry for its old
    // cell. removeWidget() does not delete the card or change its parent.
    for (QAbstractButton* card : std::as_const(themeCards_))
        themeGrid_->removeWidget(card);
    // Fills row by row: with two columns card 3 lands in row 1, column 1; with four it lands in
    // row 0, column 3.
    for (int i = 0; i < themeCards_.size(); ++i)
        themeGrid_->addWidget(themeCards_[i], i / columns, i % columns);
}

// Pushes the state into the widgets. It can run at any time, even during an edit, so the slider
// tiles and the controls below skip values they already have.
void ThemeStyleScreen::refresh()
{
    AppState* state = context().appState;
    // The page counts as loading until the account settings exist. Nothing below runs before then,
    // not even the tiles that show device settings.
    setLoading(!state || !state->userSettings);
    if (!state || !state->userSettings)
        return;
    const UserSettings& settings = *state->userSettings;
    for (int i = 0; i < themeCards_.size(); ++i)
        static_cast<ThemeOptionCard*>(themeCards_[i])->setSelected(settings.themeMode == themeKeys()[i]);
    refreshFonts();
    avatarSwitch_->setValue(state->displaySettings.showChatAvatar);
    showInChat_->setValue(state->backgroundSettings.showInChat);
    // Same order as the tiles created in build().
    const double opacities[] = {state->displaySettings.cardOpacity, state->displaySettings.buttonOpacity,
                                state->displaySettings.secondaryCardOpacity};
    for (int i = 0; i < 3; ++i)
        opacityTiles_[i]->setSavedValue(opacities[i]);
    fontSize_->setSavedValue(settings.chatFontSize);

    const LocalBackgroundSettings& device = state->backgroundSettings;
    BackgroundSettingsControls::Fields global;
    // The third value is the image URL. The device background carries its picture inline, so none
    // is given here, and onChanged does not copy one back.
    global.value = BackgroundSettingsValue{device.mode, device.color, QString(), device.imageBase64};
    global.defaultLabel = QStringLiteral("默认");
    global.onChanged = [this](const BackgroundSettingsValue& value) {
        LocalBackgroundSettings next = this->context().appState->backgroundSettings;
        next.mode = value.mode;
        next.color = value.color;
        next.imageBase64 = value.imageBase64;
        scope_.spawn(saveLocalBackground(next), "save the background");
    };
    // Hands over new fields only if the value differs or the control has no callback yet. The
    // second test matters on the first refresh: a stored background equal to the control's initial
    // value would otherwise leave onChanged unset, and edits would go nowhere.
    if (!(global.value == globalBackground_->fields().value))
        globalBackground_->setFields(global);
    else if (!globalBackground_->fields().onChanged)
        globalBackground_->setFields(global);

    BackgroundSettingsControls::Fields chat;
    chat.value = BackgroundSettingsValue{settings.backgroundMode, settings.backgroundColor, settings.backgroundImageUrl,
                                         settings.backgroundImageBase64};
    chat.defaultLabel = QStringLiteral("默认");
    chat.showCoverOption = true;
    chat.onChanged = [this](const BackgroundSettingsValue& value) {
        if (!this->context().appState->userSettings)
            return;
        UserSettings next = *this->context().appState->userSettings;
        next.backgroundMode = value.mode;
        next.backgroundColor = value.color;
        next.backgroundImageUrl = value.imageUrl;
        next.backgroundImageBase64 = value.imageBase64;
        scope_.spawn(save(next), "save the chat background");
    };
    AppRepository* repository = state->repository();
    // Only the chat background gets an upload function. The lambda is not a coroutine itself: it
    // passes on the repository's task. It holds a plain pointer, so the repository has to outlive
    // the control's use of it.
    chat.onUploadImage = [repository](QByteArray bytes, QString fileName) -> QCoro::Task<QString> {
        return repository->uploadImage(std::move(bytes), QStringLiteral("backgrounds"), std::move(fileName));
    };
    if (!(chat.value == chatBackground_->fields().value) || !chatBackground_->fields().onChanged)
        chatBackground_->setFields(chat);

    // Shared set-up for the two colour tiles, which differ in their texts, in whether "follow" is
    // offered and in the field they write.
    const auto colorTile = [this](ChatFontColorSettingsTile* tile, const QString& value, const QString& title,
                                  const QString& preview, bool follow, const QString& followLabel,
                                  QString LocalDisplaySettings::*field) {
        ChatFontColorSettingsTile::Fields fields;
        fields.value = value;
        fields.title = title;
        fields.previewText = preview;
        fields.allowFollow = follow;
        fields.followLabel = followLabel;
        QPointer<ThemeStyleScreen> self(this);
        // The captures live in the closure, not in the coroutine's frame. Saving can lead to a
        // refresh that replaces this callback through setFields() while the coroutine is still
        // suspended, so self and field must not be used after the co_await.
        fields.onChanged = [self, field](QString color) -> QCoro::Task<> {
            if (!self)
                co_return;
            LocalDisplaySettings next = self->context().appState->displaySettings;
            next.*field = color;
            auto saving = self->saveLocalDisplay(next);
            co_await saving;
        };
        // As with the backgrounds, a missing callback forces the first setFields() even if the
        // colour already matches.
        if (tile->fields().value != value || !tile->fields().onChanged)
            tile->setFields(fields);
    };
    colorTile(appFontColor_, state->displaySettings.appFontColor, QStringLiteral("全局字体颜色"),
              QStringLiteral("这是一段软件全局字体颜色预览"), true, QStringLiteral("跟随主题"), &LocalDisplaySettings::appFontColor);
    colorTile(chatFontColor_, state->displaySettings.chatFontColor, QStringLiteral("聊天字体颜色"),
              QStringLiteral("这是一段聊天内容字体颜色预览"), false, QStringLiteral("跟随全局"),
              &LocalDisplaySettings::chatFontColor);
}

// Separate from refresh() so that folding the section can redraw it alone. It reads the state
// without a null check: refresh() has made that check, and the fold callback is set only after it.
void ThemeStyleScreen::refreshFonts()
{
    AppState* state = context().appState;
    for (QWidget* widget : std::as_const(fontCards_)) {
        auto* card = static_cast<FontOptionCard*>(widget);
        // fontDownloadKey names the one font being loaded. The progress value belongs to that
        // font, so the other cards are given 0.
        const bool downloading = card->key() == state->fontDownloadKey;
        card->apply(card->key() == state->preferredFontKey, downloading, downloading ? state->fontDownloadProgress : 0);
    }
    fontSection_->apply(QStringLiteral("当前：") + AppFont::optionFor(state->preferredFontKey).label
                            + QStringLiteral("，仅保存在当前设备，默认折叠。"),
                        fontsExpanded_, [this] {
                            // The fold state is not part of AppState, so no watch reacts to it. It
                            // is flipped and stored here, and the section is then redrawn
                            // directly.
                            fontsExpanded_ = !fontsExpanded_;
                            storage_.insert(QString::fromLatin1(fontsStorageKey), fontsExpanded_);
                            refreshFonts();
                        });
}

QAbstractButton* ThemeStyleScreen::themeCard(const QString& key) const
{
    // An unknown key gives -1 and therefore a null pointer; value() also returns null if the cards
    // have not been created.
    const int index = int(themeKeys().indexOf(key));
    return index < 0 ? nullptr : themeCards_.value(index);
}

bool ThemeStyleScreen::isThemeCardSelected(const QString& key) const
{
    auto* card = static_cast<ThemeOptionCard*>(themeCard(key));
    return card && card->selected();
}

// Returns null for a key that no card has.
QPushButton* ThemeStyleScreen::fontButton(const QString& key) const
{
    for (QWidget* widget : fontCards_)
        if (static_cast<FontOptionCard*>(widget)->key() == key)
            return static_cast<FontOptionCard*>(widget)->button();
    return nullptr;
}

QProgressBar* ThemeStyleScreen::fontProgress(const QString& key) const
{
    for (QWidget* widget : fontCards_)
        if (static_cast<FontOptionCard*>(widget)->key() == key)
            return static_cast<FontOptionCard*>(widget)->progress();
    return nullptr;
}

// Callers pass a task that the AppState call has already returned, so the change is under way
// before scope_ is involved. The lambda refers to work in this coroutine's frame and moves it out,
// so run() has to call it once, while this coroutine is still waiting.
QCoro::Task<void> ThemeStyleScreen::outliving(QCoro::Task<void> work)
{
    // The change itself was started outside the scope: the state finishes it when the
    // page has gone. Only the page's wait for it (and its message) ends with the page.
    auto waiting = scope_.run([&work] { return std::move(work); });
    co_await waiting;
}

QCoro::Task<void> ThemeStyleScreen::applyTheme(QString key)
{
    AppState* state = context().appState;
    // Clicking the active theme again neither saves nor shows a message.
    if (!state || !state->userSettings || state->userSettings->themeMode == key)
        co_return;
    UserSettings next = *state->userSettings;
    next.themeMode = key;
    // The failure text still says that the theme has been switched, because the update is
    // optimistic: a failure concerns the cloud copy.
    auto saving = pages::reportOutcome(this, outliving(state->updateThemeSettingsOptimistically(next)),
                                       QStringLiteral("主题已切换"),
                                       QStringLiteral("主题已切换，云端同步失败："));
    co_await saving;
}

QCoro::Task<void> ThemeStyleScreen::switchFont(QString key)
{
    AppState* state = context().appState;
    // One font download at a time: a request made while another key is loading is dropped, not
    // queued.
    if (!state || state->preferredFontKey == key || !state->fontDownloadKey.isEmpty())
        co_return;
    auto loading = pages::reportOutcome(this, outliving(state->savePreferredFontKey(key)),
                                        QStringLiteral("界面字体已切换"),
                                        QStringLiteral("字体加载失败："));
    co_await loading;
}

// Replaces the account settings as a whole, so callers start from a fresh copy of userSettings. It
// uses appState unchecked; its callers have already read that copy from it.
QCoro::Task<void> ThemeStyleScreen::save(UserSettings settings)
{
    auto saving = pages::reportOutcome(this, outliving(context().appState->updateSettings(std::move(settings))),
                                       QStringLiteral("设置已更新"),
                                       QStringLiteral("设置保存失败："));
    co_await saving;
}

// Serves the avatar switch, the opacity tiles and both font colours. Each passes the complete
// struct with one field changed.
QCoro::Task<void> ThemeStyleScreen::saveLocalDisplay(LocalDisplaySettings settings)
{
    auto saving = pages::reportOutcome(this, outliving(context().appState->saveLocalDisplaySettings(std::move(settings))),
                                       QStringLiteral("显示设置已更新"),
                                       QStringLiteral("显示设置保存失败："));
    co_await saving;
}

// Serves the device background and the switch that shows it in the chat. Each keeps the other's
// fields by starting from the current settings.
QCoro::Task<void> ThemeStyleScreen::saveLocalBackground(LocalBackgroundSettings settings)
{
    auto saving = pages::reportOutcome(this, outliving(context().appState->saveLocalBackgroundSettings(std::move(settings))),
                                       QStringLiteral("全局背景已更新"),
                                       QStringLiteral("全局背景保存失败："));
    co_await saving;
}

} // namespace korvel
