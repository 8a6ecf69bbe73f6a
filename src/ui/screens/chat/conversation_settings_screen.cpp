/*
 * Builds the settings page of one chat conversation, from its display name down to clearing and
 * deleting it. The page keeps no copy of the settings: an edit goes through changeSetting() or
 * save() to AppState, whose change signals run refreshFromState(), which writes the state into the
 * controls without reporting it as a new edit. The memory section instead keeps one loaded page, a
 * selection and a loading flag in members, and rebuildMemorySection() makes its widgets anew from
 * them. Dialogs and requests are coroutines started in scope_; after an await they check that the
 * page still exists before they touch it.
 */
#include "screens/chat/conversation_settings_screen.h"

#include "app/app_context.h"
#include "app/dialog_await.h"
#include "app/navigator.h"
#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "screens/chat/chat_background.h"
#include "screens/chat/chat_memory_editor.h"
#include "screens/profile/character_editor_parts.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/api_error.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/app_snack_bar.h"
#include "widgets/background_settings_controls.h"
#include "widgets/chat_font_color_settings_tile.h"
#include "widgets/flow_layout.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStackedLayout>
#include <QToolButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace korvel {

namespace conversation_settings {

namespace {

// Code points handed to AppIcons::glyph() and AppIcons::icon(); they have a meaning only in the
// font that AppIcons supplies.
constexpr char32_t chevronGlyph = 57453;
constexpr char32_t renameGlyph = 58608;
constexpr char32_t addGlyph = 57661;
constexpr char32_t multiSelectGlyph = 57808;
constexpr char32_t cancelSelectGlyph = 57778;
constexpr char32_t deleteGlyph = 57742;
constexpr char32_t editGlyph = 57849;
constexpr char32_t checkGlyph = 57452;
constexpr char32_t clearGlyph = 57999;
constexpr int iconSize = 18;
constexpr int sectionGap = 14;
// Both widths are fixed so that the sliders of the stacked rows start and end at the same x,
// whatever their label or value text is.
constexpr int sliderLabelWidth = 86;
constexpr int sliderValueWidth = 44;

// A default-built QColor is invalid, so a theme that sets no error colour falls back to a fixed
// red here instead of painting black.
QColor errorOf(const AppTheme& theme)
{
    return theme.scheme.error.isValid() ? theme.scheme.error : QColor(0xB3, 0x26, 0x1E);
}

// The palette's selection colours are optional in the same way; an invalid one gives way to the
// scheme's primary colour.
QColor selectionFillOf(const AppTheme& theme)
{
    return theme.palette.selectionFill.isValid() ? theme.palette.selectionFill : theme.scheme.primary;
}

QColor selectionBorderOf(const AppTheme& theme)
{
    return theme.palette.selectionBorder.isValid() ? theme.palette.selectionBorder : theme.scheme.primary;
}

QPushButton* makeButton(const QString& text, char32_t glyph, bool outlined, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    if (outlined)
        button->setProperty("korvelVariant", QStringLiteral("outlined"));
    // The icon takes the colour of the button's look in the theme of its place, and again
    // in each new theme.
    const auto paintIcon = [button, glyph, outlined] {
        const AppTheme& theme = themeOf(button);
        // An outlined button has no fill of its own, so its icon takes the accent colour; a filled
        // one takes the theme's foreground for filled buttons, or white where the theme names
        // none.
        const QColor iconColor = outlined ? accentOf(theme) : theme.filledButton.foreground.value_or(QColor(Qt::white));
        button->setIcon(AppIcons::icon(glyph, iconColor));
    };
    paintIcon();
    followThemeChanges(button, paintIcon, FollowParent::yes);
    button->setIconSize(QSize(iconSize, iconSize));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A filled or outlined button in the theme's error colours.
void makeDestructive(QPushButton* button, char32_t glyph, bool filled)
{
    const AppTheme& theme = themeOf(button);
    const QColor error = errorOf(theme);
    if (filled) {
        button->setIcon(AppIcons::icon(glyph, Qt::white));
        // The disabled fill is the same red with alpha 110 of 255, about 43 percent, so a disabled
        // button still reads as a destructive one.
        button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: #FFFFFFFF; }"
                                             " QPushButton:disabled { background-color: %2; }")
                                  .arg(rgba(error), rgba(QColor(error.red(), error.green(), error.blue(), 110))));
    } else {
        button->setIcon(AppIcons::icon(glyph, error));
        button->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(rgba(error)));
    }
}

QToolButton* makeIconButton(char32_t glyph, const QString& tip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setProperty("korvelVariant", QStringLiteral("icon"));
    button->setIcon(AppIcons::icon(glyph, mutedOf(themeOf(parent))));
    button->setIconSize(QSize(iconSize, iconSize));
    button->setToolTip(tip);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    return button;
}

// Returns the body widget and hands its layout out through column, so that the caller can append
// its own content below the subtitle. The labels get object names because ExpandableSectionCard
// later finds its subtitle label by name.
QWidget* titledColumn(const QString& title, const QString& subtitle, QWidget* parent, QVBoxLayout** column)
{
    auto* body = new QWidget(parent);
    body->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const AppTheme& theme = themeOf(parent);
    auto* titleLabel = plainLabel(title, body);
    titleLabel->setObjectName(QStringLiteral("sectionTitle"));
    styleLabel(titleLabel, theme.textTheme.titleLarge, textOf(theme));
    layout->addWidget(titleLabel);
    layout->addSpacing(6);
    auto* subtitleLabel = plainLabel(subtitle, body);
    subtitleLabel->setObjectName(QStringLiteral("sectionSubtitle"));
    styleLabel(subtitleLabel, theme.textTheme.bodyMedium, mutedOf(theme));
    layout->addWidget(subtitleLabel);
    *column = layout;
    return body;
}

} // namespace

// A panel with a title, a subtitle and its content.
QWidget* sectionCard(const QString& title, const QString& subtitle, QWidget* child, QWidget* parent)
{
    QVBoxLayout* column = nullptr;
    QWidget* body = titledColumn(title, subtitle, parent, &column);
    // The column's own spacing is 0, so the gap between subtitle and content has to be added by
    // hand.
    column->addSpacing(14);
    column->addWidget(child);
    auto* panel = new GlassPanel(body, QMargins(16, 16, 16, 16), 24, std::nullopt, std::nullopt, parent);
    panel->setObjectName(QStringLiteral("sectionCard"));
    // Every card carries the same object name, so the title is kept as a property to tell one card
    // from another.
    panel->setProperty("sectionTitle", title);
    return panel;
}

// The chevron of a collapsible card, turned half a turn while open.
class Chevron : public QWidget {
public:
    explicit Chevron(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(iconSize + 6, iconSize + 6);
        animation_ = new QVariantAnimation(this);
        animation_->setDuration(180);
        // The animation only moves angle_; the drawing itself happens in paintEvent() after
        // update() has asked for a repaint.
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            angle_ = value.toDouble();
            update();
        });
    }
    void turn(bool open)
    {
        // The turn starts from the angle shown at this moment, not from 0 or 180. A card closed
        // while its chevron is at 90 degrees turns from 90 back to 0 without a jump, still over
        // the full 180 ms.
        animation_->stop();
        animation_->setStartValue(angle_);
        animation_->setEndValue(open ? 180.0 : 0.0);
        animation_->start();
    }
    double angle() const { return angle_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The origin moves to the centre before the rotation, so the glyph turns in place. The
        // text rectangle is then laid around that origin: for the 24 px widget it runs from -12 to
        // 12 on both axes.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(angle_);
        painter.setFont(AppIcons::font(iconSize));
        // The colour is read from the theme at each paint, so no colour has to be stored or
        // renewed here.
        painter.setPen(mutedOf(themeOf(this)));
        painter.drawText(QRectF(-width() / 2.0, -height() / 2.0, width(), height()), Qt::AlignCenter,
                         AppIcons::glyph(chevronGlyph));
    }

private:
    QVariantAnimation* animation_;
    double angle_ = 0;
};

// A panel whose title row opens and closes its content; starts closed.
class ExpandableSectionCard : public GlassPanel {
public:
    // The base panel gets an empty widget as its child; the header, the gap and the caller's child
    // are then stacked inside that widget. The child passed in becomes part of the card, and the
    // card shows and hides it from then on.
    ExpandableSectionCard(const QString& title, const QString& subtitle, QWidget* child, QWidget* parent)
        : GlassPanel(new QWidget, QMargins(16, 16, 16, 16), 24, std::nullopt, std::nullopt, parent), child_(child)
    {
        setObjectName(QStringLiteral("expandableSectionCard"));
        setProperty("sectionTitle", title);
        // Written with this-> because the bare name child means the constructor's parameter here,
        // not the panel's method.
        QWidget* body = this->child();
        body->setAttribute(Qt::WA_TranslucentBackground);
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        // The whole title row is one push button, which brings mouse and keyboard activation with
        // it. The texts and the chevron lie on top of it as children.
        header_ = new QPushButton(body);
        header_->setObjectName(QStringLiteral("sectionHeader"));
        header_->setFlat(true);
        header_->setCursor(Qt::PointingHandCursor);
        header_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; padding: 0; }"));
        auto* row = new QHBoxLayout(header_);
        row->setContentsMargins(0, 0, 0, 0);
        QVBoxLayout* texts = nullptr;
        QWidget* titles = titledColumn(title, subtitle, header_, &texts);
        // Without this the labels would receive the mouse before the button does; the chevron gets
        // the same attribute below for the same reason.
        titles->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Kept so that setSubtitle() can change the text later; the model card is built with an
        // empty subtitle and depends on this.
        subtitle_ = titles->findChild<QLabel*>(QStringLiteral("sectionSubtitle"));
        row->addWidget(titles, 1);
        chevron_ = new Chevron(header_);
        chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(chevron_, 0, Qt::AlignVCenter);
        column->addWidget(header_);
        // The gap is a widget rather than layout spacing so that it can be hidden along with the
        // content; a closed card would otherwise keep 14 px of empty space under its title.
        gap_ = new QWidget(body);
        gap_->setFixedHeight(14);
        column->addWidget(gap_);
        child_->setParent(body);
        column->addWidget(child_);
        gap_->hide();
        child_->hide();
        connect(header_, &QPushButton::clicked, this, [this] { setExpanded(!expanded_); });
        // A push button works out its size hint from its own text and icon and ignores a layout
        // placed inside it. This one has neither, so the height of the titles has to be set as its
        // minimum or the row would be too low for them.
        header_->setMinimumHeight(titles->sizeHint().height());
    }
    // Gap, content and chevron change together here, and expanded_ is what the header's click
    // handler inverts, so opening a card by any other route would leave them out of step.
    void setExpanded(bool expanded)
    {
        expanded_ = expanded;
        gap_->setVisible(expanded);
        child_->setVisible(expanded);
        chevron_->turn(expanded);
    }
    bool isExpanded() const { return expanded_; }
    void setSubtitle(const QString& text)
    {
        // refreshFromState() calls this on every state change, mostly with the same text; leaving
        // an equal text alone spares the label and its layout the work.
        if (subtitle_ && subtitle_->text() != text)
            subtitle_->setText(text);
    }
    QString subtitle() const { return subtitle_ ? subtitle_->text() : QString(); }

private:
    QWidget* child_;
    QPushButton* header_ = nullptr;
    QLabel* subtitle_ = nullptr;
    Chevron* chevron_ = nullptr;
    QWidget* gap_ = nullptr;
    bool expanded_ = false;
};

// A labelled slider over [min, max] in steps of 0.1, reporting values rounded to two
// decimals while it moves.
class DoubleSliderTile : public QWidget {
public:
    DoubleSliderTile(const QString& label, double min, double max, std::function<void(double)> onChanged,
                     QWidget* parent)
        : QWidget(parent), min_(min), max_(max), onChanged_(std::move(onChanged))
    {
        setObjectName(QStringLiteral("doubleSlider"));
        setProperty("sliderLabel", label);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 8);
        const AppTheme& theme = themeOf(parent);
        auto* name = plainLabel(label, this, false);
        name->setFixedWidth(sliderLabelWidth);
        styleLabel(name, theme.textTheme.bodyMedium, textOf(theme));
        row->addWidget(name);
        slider_ = new QSlider(Qt::Horizontal, this);
        // QSlider counts in whole numbers, so the range is held as steps of 0.1 above the minimum:
        // 0.1 to 1 becomes 0 to 9, and -2 to 2 becomes 0 to 40. lround() is used because a
        // floating-point product can land just below the whole number, and a plain cast would then
        // lose a step.
        slider_->setRange(0, static_cast<int>(std::lround((max_ - min_) * 10)));
        row->addWidget(slider_, 1);
        value_ = plainLabel(QString(), this, false);
        value_->setFixedWidth(sliderValueWidth);
        value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        styleLabel(value_, theme.textTheme.bodyMedium, textOf(theme));
        row->addWidget(value_);
        connect(slider_, &QSlider::valueChanged, this, [this](int step) {
            // Rounding to two decimals removes binary noise before the value is shown and
            // reported. With a minimum of 0.1, step 2 gives 0.1 + 0.2 = 0.30000000000000004, which
            // becomes 30 / 100 = 0.3.
            const double value = std::round((min_ + step / 10.0) * 100.0) / 100.0;
            value_->setText(QString::number(value, 'f', 2));
            slider_->setToolTip(value_->text());
            // Runs for each step of a drag, not once at its end, so onChanged_ must stand being
            // called many times in a row.
            if (onChanged_)
                onChanged_(value);
        });
    }
    // Shows the value (clamped to the range) without reporting it.
    void setValue(double value)
    {
        const double clamped = std::clamp(value, min_, max_);
        // Without the blocker, setting the slider would run the handler above and report the value
        // as if the user had moved it; the page would then save it and leave the character preset.
        // As the handler stays silent, the text and the tool tip are set here as well.
        const QSignalBlocker blocker(slider_);
        // The handle can stand only on a tenth while the text keeps two decimals: 0.75 on a slider
        // from 0 to 2 gives lround(7.5) = step 8, and the text still reads 0.75 until the user
        // moves the handle.
        slider_->setValue(static_cast<int>(std::lround((clamped - min_) * 10)));
        value_->setText(QString::number(value, 'f', 2));
        slider_->setToolTip(value_->text());
    }
    QSlider* slider() const { return slider_; }
    QString valueText() const { return value_->text(); }

private:
    double min_;
    double max_;
    std::function<void(double)> onChanged_;
    QSlider* slider_;
    QLabel* value_;
};

// The round mark of a memory in selection mode.
class MemorySelectionDot : public QWidget {
public:
    // The state is fixed for the life of the dot. A change of selection rebuilds the memory
    // section, which creates a new dot instead of updating this one.
    MemorySelectionDot(bool selected, QWidget* parent) : QWidget(parent), selected_(selected)
    {
        setObjectName(QStringLiteral("memorySelectionDot"));
        setFixedSize(22, 22);
        setProperty("selected", selected);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = themeOf(this);
        // The circle is drawn 1 px inside the widget because a pen paints half its width outside
        // the shape; at 1.4 px that is 0.7 px, which would be cut off at the edge.
        const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (selected_) {
            painter.setPen(QPen(selectionBorderOf(theme), 1.4));
            painter.setBrush(selectionFillOf(theme));
            painter.drawEllipse(circle);
            painter.setFont(AppIcons::font(14));
            painter.setPen(Qt::white);
            painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(checkGlyph));
        } else {
            painter.setPen(QPen(theme.dividerColor, 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(circle);
        }
    }

private:
    bool selected_;
};

// A memory's box; in selection mode a press anywhere on it toggles it.
class MemoryTile : public QFrame {
public:
    // An empty onTap makes the tile inert; this is how tiles are made outside selection mode.
    MemoryTile(std::function<void()> onTap, QWidget* parent) : QFrame(parent), onTap_(std::move(onTap)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The tap counts on release and only inside the tile, so the user can still call it off by
        // dragging away before letting go.
        if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            onTap_();
        // onTap_ rebuilds the memory section, which discards this very tile. The call below is
        // still valid because the rebuild uses deleteLater(), so the tile lives until control is
        // back in the event loop.
        QFrame::mouseReleaseEvent(event);
    }

private:
    std::function<void()> onTap_;
};

// The frame of this page's dialogs: a title, the content and a row of buttons.
QFrame* dialogFrame(const QString& title, QVBoxLayout** column, QWidget* context)
{
    // The frame is created without a parent, and the caller passes it to awaitDialog(). It
    // therefore has no ancestor to take a theme from yet, so the theme of context is applied to it
    // directly.
    auto* frame = new QFrame;
    frame->setProperty("korvelRole", QStringLiteral("dialog"));
    frame->setObjectName(QStringLiteral("conversationSettingsDialog"));
    AppTheme::of(context)->applyTo(frame);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(14);
    auto* titleLabel = plainLabel(title, frame);
    titleLabel->setObjectName(QStringLiteral("dialogTitle"));
    const AppTheme& theme = themeOf(context);
    styleLabel(titleLabel, theme.textTheme.titleLarge, textOf(theme));
    layout->addWidget(titleLabel);
    *column = layout;
    return frame;
}

// Adds the dialog's two buttons; they close it with false and true.
QPushButton* addDialogButtons(QFrame* frame, QVBoxLayout* column, const QString& cancel, const QString& confirm,
                              bool destructive)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* no = new QPushButton(cancel, frame);
    no->setObjectName(QStringLiteral("dialogCancel"));
    no->setProperty("korvelVariant", QStringLiteral("text"));
    auto* yes = new QPushButton(confirm, frame);
    yes->setObjectName(QStringLiteral("dialogConfirm"));
    if (destructive)
        yes->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(rgba(errorOf(themeOf(frame)))));
    yes->setProperty("korvelVariant", QStringLiteral("text"));
    row->addWidget(no);
    row->addWidget(yes);
    column->addLayout(row);
    // The buttons don't hold the dialog's route: when clicked they look up the navigator from the
    // frame and close whichever dialog is on top. The bool passed along is the answer the awaiting
    // coroutine receives. With no navigator or no open dialog the click does nothing.
    QPointer<QFrame> guard(frame);
    QObject::connect(no, &QPushButton::clicked, frame, [guard] {
        if (auto* navigator = Navigator::of(guard))
            if (auto* route = navigator->topDialog())
                navigator->closeDialog(route, false);
    });
    QObject::connect(yes, &QPushButton::clicked, frame, [guard] {
        if (auto* navigator = Navigator::of(guard))
            if (auto* route = navigator->topDialog())
                navigator->closeDialog(route, true);
    });
    return yes;
}

} // namespace conversation_settings

using namespace conversation_settings;

namespace {

// chipRow() in build() gets these lists as bare pointers and reads exactly four entries from each,
// so a list of another length needs a change of that loop too.
const qint64 inputMessageChoices[] = {10, 100, 300, 500};
const qint64 tokenChoices[] = {1024, 8192, 16384, 32768};

QString tokenLabel(qint64 value)
{
    // Whole units of 1024, with any remainder dropped: 8192 becomes 8K, while a value below 1024
    // is printed as it is.
    return value >= 1024 ? QString::number(value / 1024) + QStringLiteral("K") : QString::number(value);
}

// An ApiError carries its own message, which is preferred; for other exceptions what() is read as
// UTF-8.
QString errorText(const std::exception& error)
{
    if (const auto* api = dynamic_cast<const ApiError*>(&error))
        return api->message();
    return QString::fromUtf8(error.what());
}

} // namespace

ConversationSettingsScreen::ConversationSettingsScreen(AppContext& context, Character character, qint64 conversationId,
                                                       QWidget* parent)
    : QWidget(parent), context_(context), character_(std::move(character)), conversationId_(conversationId)
{
    setObjectName(QStringLiteral("conversationSettingsScreen"));
    // The page is given only an id and a character, so the title starts as the character's name.
    // It fills the rename dialog until a successful rename replaces this object.
    conversation_ = ChatConversation{conversationId_, character_, character_.name};
    // build() has to come first: refreshFromState() writes into the widgets it creates without
    // testing them for null.
    build();
    // Labels coloured while building take the new theme's colours.
    followThemeChanges(this, [this] { restyleTree(this); });
    // The page shows conversation settings, cloud and device settings: it follows those
    // areas only (a streaming reply in the conversation moves neither).
    connect(context_.appState, &AppState::conversationsChanged, this, &ConversationSettingsScreen::refreshFromState);
    connect(context_.appState, &AppState::settingsChanged, this, &ConversationSettingsScreen::refreshFromState);
    // This first call also installs the change handlers of the font colour and background
    // controls, which build() leaves unset.
    refreshFromState();

    // After the first frame: the stored settings, the model list, the first memory page.
    QPointer<ConversationSettingsScreen> self(this);
    // A queued call runs once control returns to the event loop, so the constructor is over by
    // then. The page may also be gone by then, hence the guarded pointer.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            AppState* state = self->context_.appState;
            // The inner function takes the state, the character and the id as copies and doesn't
            // refer to the page. When the settings arrive, the controls are updated through the
            // state's signals, not from here.
            self->scope_.spawn(awaitInScope(self->scope_,
                                            [state, character = self->character_, id = self->conversationId_] {
                                                return state->ensureConversationSettingsLoaded(character, id);
                                            }),
                               "load conversation settings");
            // The list belongs to the shared state, so it's requested only when nothing has filled
            // it yet.
            if (state->aiModels.isEmpty())
                self->scope_.spawn(awaitInScope(self->scope_, [state] { return state->refreshAiMeta(); }),
                                   "refresh model list");
            // With memory off no request is made. The loading flag must still be cleared, or the
            // section would be built with a progress ring that nothing ends.
            if (self->memoryOn_) {
                self->scope_.spawn(self->loadMemoryData(), "load memories");
            } else {
                self->memoriesLoading_ = false;
                self->rebuildMemorySection();
            }
        },
        Qt::QueuedConnection);
}

ConversationSettingsScreen::~ConversationSettingsScreen() = default;

// The single source for what the page shows and for what an edit starts from: the stored settings,
// or the character's defaults while none are stored. It returns a copy, so callers can change it
// freely; nothing takes effect before save().
ConversationSettings ConversationSettingsScreen::shownSettings() const
{
    return context_.appState->conversationSettingsOrNull(conversationId_)
        .value_or(ConversationSettings::defaultsFor(character_, conversationId_));
}

// Creates the widgets once and connects them; apart from the background, the current values are
// filled in by refreshFromState(). Most handlers go to changeSetting(), save() or a coroutine
// spawned in scope_.
void ConversationSettingsScreen::build()
{
    AppState* state = context_.appState;

    // The page: the conversation's chat background behind one scrolling list, both
    // filling the page.
    auto* layers = new QStackedLayout(this);
    // By default a stacked layout shows one widget at a time. StackAll keeps both visible, and
    // making the page the current widget raises it above the background.
    layers->setStackingMode(QStackedLayout::StackAll);
    background_ = new ChatBackground(character_, shownSettings(), state->userSettings, state->backgroundSettings);
    layers->addWidget(background_);
    auto* page = new QWidget;
    page->setAttribute(Qt::WA_TranslucentBackground);
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(0, 0, 0, 0);
    pageColumn->setSpacing(0);
    layers->addWidget(page);
    layers->setCurrentWidget(page);

    auto* appBar = new QWidget(page);
    appBar->setObjectName(QStringLiteral("appBar"));
    auto* barRow = new QHBoxLayout(appBar);
    barRow->setContentsMargins(8, 8, 16, 8);
    barRow->addWidget(buildTransparentAppBarBackButton(appBar));
    auto* title = plainLabel(QStringLiteral("对话设置"), appBar, false);
    title->setObjectName(QStringLiteral("pageTitle"));
    styleLabel(title, AppTheme::of(this)->appBarTitle, textOf(themeOf(this)));
    barRow->addWidget(title, 1);
    pageColumn->addWidget(appBar);

    auto* scroll = transparentScrollArea(page, QStringLiteral("settingsScroll"));
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("settingsList"));
    list->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(16, 18, 16, 28);
    column->setSpacing(sectionGap);
    setTransparentContent(scroll, list);
    pageColumn->addWidget(scroll, 1);

    // 1. The display name.
    auto* renameButton = makeButton(QStringLiteral("编辑备注"), renameGlyph, true, list);
    renameButton->setObjectName(QStringLiteral("renameButton"));
    auto* renameRow = new QWidget(list);
    renameRow->setAttribute(Qt::WA_TranslucentBackground);
    auto* renameLayout = new QHBoxLayout(renameRow);
    renameLayout->setContentsMargins(0, 0, 0, 0);
    renameLayout->addWidget(renameButton);
    renameLayout->addStretch();
    connect(renameButton, &QPushButton::clicked, this, [this] { scope_.spawn(renameConversation(), "rename"); });
    column->addWidget(sectionCard(QStringLiteral("备注"), QStringLiteral("可以修改当前对话的显示名称。"), renameRow, list));

    // 2. Long-term memories (while memory is on).
    auto* memoryBody = new QWidget(list);
    memoryBody->setObjectName(QStringLiteral("memoryBody"));
    memoryBody->setAttribute(Qt::WA_TranslucentBackground);
    // Only this layout is kept as a member; rebuildMemorySection() and buildMemoryTile() reach the
    // widget around it through parentWidget(). Its spacing is 0, so each gap in the section is
    // added explicitly.
    memoryColumn_ = new QVBoxLayout(memoryBody);
    memoryColumn_->setContentsMargins(0, 0, 0, 0);
    memoryColumn_->setSpacing(0);
    memoryCard_ = sectionCard(QStringLiteral("长期记忆"), QStringLiteral("这些内容会在当前角色回复时作为长期记忆参考。"),
                              memoryBody, list);
    memoryCard_->setObjectName(QStringLiteral("memoryCard"));
    column->addWidget(memoryCard_);

    // 3. Chat font colour.
    ChatFontColorSettingsTile::Fields fontFields;
    fontFields.title = QStringLiteral("聊天字体颜色");
    fontFields.previewText = QStringLiteral("这是一段聊天内容预览");
    fontFields.allowFollow = true;
    fontFields.followLabel = QStringLiteral("跟随全局");
    fontColorTile_ = new ChatFontColorSettingsTile(fontFields, list);
    column->addWidget(new ExpandableSectionCard(
        QStringLiteral("聊天字体颜色"), QStringLiteral("仅影响当前对话，不设置时跟随“我的设置”中的全局设置。"),
        fontColorTile_, list));

    // 4. Model parameters.
    auto* modelBody = new QWidget(list);
    modelBody->setAttribute(Qt::WA_TranslucentBackground);
    auto* modelColumn = new QVBoxLayout(modelBody);
    modelColumn->setContentsMargins(0, 0, 0, 0);
    modelColumn->setSpacing(8);
    const AppTheme& theme = themeOf(list);
    // Adds one labelled switch to the model card and hands it out through out. Rows appear in the
    // order of the calls, which is why switches, sliders and chips are created in the order
    // they're shown.
    auto switchRow = [&](const QString& label, const QString& subtitle, editor::ToggleSwitch** out) {
        auto* row = new QWidget(modelBody);
        row->setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = plainLabel(label, row);
        styleLabel(name, theme.textTheme.titleSmall, textOf(theme));
        texts->addWidget(name);
        if (!subtitle.isEmpty()) {
            auto* hint = plainLabel(subtitle, row);
            styleLabel(hint, theme.textTheme.bodySmall, mutedOf(theme));
            texts->addWidget(hint);
        }
        layout->addLayout(texts, 1);
        auto* toggle = new editor::ToggleSwitch(row);
        toggle->setObjectName(label);
        layout->addWidget(toggle, 0, Qt::AlignVCenter);
        modelColumn->addWidget(row);
        *out = toggle;
    };
    switchRow(QStringLiteral("拟人化回复"), QStringLiteral("开启后当前对话按更像真人聊天的方式回复，并启用分段多消息发送。"),
              &humanizedSwitch_);
    connect(humanizedSwitch_, &QAbstractButton::toggled, this,
            [this](bool on) { save(shownSettings().withHumanizedReplyEnabled(on)); });
    switchRow(QStringLiteral("使用角色卡预设"), QString(), &presetSwitch_);
    // Switching the preset on takes the character's defaults into the settings. Switching it off
    // clears only the flag, so the values in use stay and become the starting point for the
    // conversation's own.
    connect(presetSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        if (on) {
            save(shownSettings().withCharacterDefaults(character_));
        } else {
            ConversationSettings settings = shownSettings();
            settings.useDefaultModelParameters = false;
            save(settings);
        }
    });
    // sliders_ grows in the order of the calls, and refreshFromState() fills the sliders by
    // position: temperature, TopP, presence penalty, frequency penalty. A slider added or moved
    // here needs the same change in the values array there.
    auto addSlider = [&](const QString& label, double min, double max, std::function<void(ConversationSettings&, double)> set) {
        auto* tile = new DoubleSliderTile(
            label, min, max,
            [this, set](double value) { changeSetting([&](ConversationSettings& s) { set(s, value); }, true); },
            modelBody);
        modelColumn->addWidget(tile);
        sliders_.append(tile);
    };
    addSlider(QStringLiteral("温度"), 0, 2, [](ConversationSettings& s, double v) { s.temperature = v; });
    // Builds a row of four checkable chips. They aren't tied together as an exclusive group: a
    // click saves the value, and refreshFromState() then checks the chip that matches the state
    // and unchecks the others.
    auto chipRow = [&](const QString& label, const qint64* values, QList<QPushButton*>& chips,
                       std::function<void(ConversationSettings&, qint64)> set, bool tokens) {
        auto* row = new QWidget(modelBody);
        row->setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 8);
        // One line: the label box is 86 px, or as wide as a longer label needs (a label
        // broken inside a word reads badly).
        auto* name = plainLabel(label, row, false);
        styleLabel(name, theme.textTheme.bodyMedium, textOf(theme));
        name->setFixedWidth(std::max(sliderLabelWidth, name->sizeHint().width() + 8));
        layout->addWidget(name, 0, Qt::AlignTop);
        auto* chipBox = new QWidget(row);
        auto* flow = new FlowLayout(chipBox, 8, 8);
        for (int i = 0; i < 4; ++i) {
            const qint64 value = values[i];
            auto* chip = new QPushButton(tokens ? tokenLabel(value) : QString::number(value), chipBox);
            chip->setProperty("korvelVariant", QStringLiteral("chip"));
            // refreshFromState() compares this number with the settings, so the chip's text can be
            // shortened to 8K without being parsed again.
            chip->setProperty("choiceValue", value);
            chip->setCheckable(true);
            chip->setCursor(Qt::PointingHandCursor);
            flow->addWidget(chip);
            chips.append(chip);
            // The handler listens to clicked rather than toggled because clicked comes only from a
            // real press. refreshFromState() can therefore call setChecked() on the chips without
            // saving anything.
            connect(chip, &QPushButton::clicked, this, [this, chip, value, set](bool checked) {
                if (!checked) {
                    // Pressing the selected chip keeps it selected.
                    chip->setChecked(true);
                    return;
                }
                changeSetting([&](ConversationSettings& s) { set(s, value); }, true);
            });
        }
        layout->addWidget(chipBox, 1);
        modelColumn->addWidget(row);
    };
    chipRow(QStringLiteral("最大带入消息数"), inputMessageChoices, inputChips_,
            [](ConversationSettings& s, qint64 v) { s.maxInputMessages = v; }, false);
    chipRow(QStringLiteral("最大回复 token"), tokenChoices, tokenChips_,
            [](ConversationSettings& s, qint64 v) { s.maxTokens = v; }, true);
    // This is the second slider although it stands below the chips; chips are kept in their own
    // lists and don't shift the positions in sliders_.
    addSlider(QStringLiteral("TopP"), 0.1, 1, [](ConversationSettings& s, double v) { s.topP = v; });
    addSlider(QStringLiteral("存在惩罚"), -2, 2, [](ConversationSettings& s, double v) { s.presencePenalty = v; });
    addSlider(QStringLiteral("频率惩罚"), -2, 2, [](ConversationSettings& s, double v) { s.frequencyPenalty = v; });
    // Created with an empty subtitle; refreshFromState() fills in whether the preset or the
    // conversation's own values are in use.
    modelCard_ = new ExpandableSectionCard(QStringLiteral("模型参数"), QString(), modelBody, list);
    column->addWidget(modelCard_);

    // 5. The page background.
    BackgroundSettingsControls::Fields backgroundFields;
    backgroundFields.defaultLabel = QStringLiteral("跟随全局");
    backgroundFields.showCoverOption = true;
    backgroundControls_ = new BackgroundSettingsControls(backgroundFields, list);
    // The picker is optional in the context, so the controls get one only when it exists.
    if (context_.filePicker)
        backgroundControls_->setImagePicker(context_.filePicker);
    column->addWidget(new ExpandableSectionCard(
        QStringLiteral("页面背景"), QStringLiteral("仅覆盖当前对话；选择跟随全局时会使用“我的设置”里的背景。"),
        backgroundControls_, list));

    // 6. Clearing and deleting.
    auto* dangerRow = new QWidget(list);
    dangerRow->setAttribute(Qt::WA_TranslucentBackground);
    auto* dangerFlow = new FlowLayout(dangerRow, 10, 10);
    auto* clearButton = makeButton(QStringLiteral("清空聊天记录"), clearGlyph, false, dangerRow);
    clearButton->setObjectName(QStringLiteral("clearButton"));
    makeDestructive(clearButton, clearGlyph, true);
    auto* deleteButton = makeButton(QStringLiteral("删除对话"), deleteGlyph, true, dangerRow);
    deleteButton->setObjectName(QStringLiteral("deleteConversationButton"));
    makeDestructive(deleteButton, deleteGlyph, false);
    dangerFlow->addWidget(clearButton);
    dangerFlow->addWidget(deleteButton);
    connect(clearButton, &QPushButton::clicked, this, [this] { scope_.spawn(confirmClearConversation(), "clear"); });
    connect(deleteButton, &QPushButton::clicked, this,
            [this] { scope_.spawn(confirmDeleteConversation(), "delete conversation"); });
    column->addWidget(sectionCard(QStringLiteral("清空聊天记录"), QStringLiteral("只清空当前对话消息，保留对话入口和长期记忆。"),
                                  dangerRow, list));
    // Takes up the leftover height, so that the cards stay at the top when the list is shorter
    // than the view.
    column->addStretch();

    rebuildMemorySection();
    restyleTree(this);
}

// The one-way path from the state to the controls, run on each of the two connected signals and
// once from the constructor. Nothing here may count as an edit, or each refresh would save again
// and could cause another refresh: the sliders and switches block their signals, and the chips
// react to clicks only.
void ConversationSettingsScreen::refreshFromState()
{
    AppState* state = context_.appState;
    const ConversationSettings settings = shownSettings();

    // Until the user settings are known, memory is taken to be on.
    const bool memoryOn = state->userSettings ? state->userSettings->memoryEnabled : true;
    // The section is rebuilt only when the switch really changed, since a rebuild throws away the
    // buttons and tiles the user may be working with.
    if (memoryOn != memoryOn_) {
        memoryOn_ = memoryOn;
        rebuildMemorySection();
    }
    memoryCard_->setVisible(memoryOn_);

    ChatFontColorSettingsTile::Fields fontFields = fontColorTile_->fields();
    const QString fallback = state->displaySettings.chatFontColor;
    // The tile gets new fields only when the colour or its fallback differs, or when no handler is
    // installed yet, as on the first run. Unrelated state changes therefore leave an open colour
    // tile alone.
    if (fontFields.value != settings.chatFontColor || fontFields.fallbackColor != fallback || !fontFields.onChanged) {
        fontFields.value = settings.chatFontColor;
        fontFields.fallbackColor = fallback;
        QPointer<ConversationSettingsScreen> self(this);
        // The callback's type asks for a task, so this is a coroutine, but it awaits nothing and
        // is done when the call returns. It passes false because a font colour isn't a model
        // parameter and must not turn the character preset off.
        fontFields.onChanged = [self](QString color) -> QCoro::Task<> {
            if (self)
                self->changeSetting([&](ConversationSettings& s) { s.chatFontColor = color; }, false);
            co_return;
        };
        fontColorTile_->setFields(fontFields);
    }

    BackgroundSettingsControls::Fields backgroundFields = backgroundControls_->fields();
    // The four background settings are compared and written as one value, so that a mode never
    // gets combined with the colour or image of another choice.
    const BackgroundSettingsValue background{settings.backgroundMode, settings.backgroundColor,
                                             settings.backgroundImageUrl, settings.backgroundImageBase64};
    if (backgroundFields.value != background || !backgroundFields.onChanged) {
        backgroundFields.value = background;
        QPointer<ConversationSettingsScreen> self(this);
        backgroundFields.onChanged = [self](const BackgroundSettingsValue& value) {
            if (self)
                self->changeSetting(
                    [&](ConversationSettings& s) {
                        s.backgroundMode = value.mode;
                        s.backgroundColor = value.color;
                        s.backgroundImageUrl = value.imageUrl;
                        s.backgroundImageBase64 = value.imageBase64;
                    },
                    false);
        };
        AppRepository* repository = context_.repository;
        // The upload needs only the repository, so the page isn't captured. bytes and fileName are
        // taken by value: a coroutine keeps such parameters in its own frame, where they last
        // until the upload has finished.
        backgroundFields.onUploadImage = [repository](QByteArray bytes, QString fileName) -> QCoro::Task<QString> {
            auto uploading = repository->uploadImage(bytes, QStringLiteral("backgrounds"), fileName);
            co_return co_await uploading;
        };
        backgroundControls_->setFields(backgroundFields);
    }

    // The page's own background takes the same settings, so a choice made in the card below shows
    // behind the list right away.
    background_->setInputs(character_, settings, state->userSettings, state->backgroundSettings);

    modelCard_->setSubtitle(settings.useDefaultModelParameters
                                ? QStringLiteral("当前使用角色卡预设。展开后可查看或调整。")
                                : QStringLiteral("当前会话已使用自定义参数，只影响这个对话。展开后可调整。"));
    {
        // setChecked() emits toggled when the state changes, and both switches save on that
        // signal. The blockers hold it back until the end of this block.
        const QSignalBlocker a(humanizedSwitch_);
        const QSignalBlocker b(presetSwitch_);
        humanizedSwitch_->setChecked(settings.humanizedReplyEnabled);
        presetSwitch_->setChecked(settings.useDefaultModelParameters);
    }
    // A stored value that isn't among the choices, such as 200 messages, leaves the whole row
    // unchecked.
    for (QPushButton* chip : std::as_const(inputChips_))
        chip->setChecked(chip->property("choiceValue").toLongLong() == settings.maxInputMessages);
    for (QPushButton* chip : std::as_const(tokenChips_))
        chip->setChecked(chip->property("choiceValue").toLongLong() == settings.maxTokens);
    // Must stay in the order in which build() adds the sliders and hold one value for each of
    // them, because the loop pairs them by index.
    const double values[] = {settings.temperature, settings.topP, settings.presencePenalty, settings.frequencyPenalty};
    for (int i = 0; i < sliders_.size(); ++i)
        sliders_[i]->setValue(values[i]);
}

// Takes the settings as they are now, applies one change and saves the whole. change runs before
// this method returns, so callers can pass lambdas that capture by reference. ownParameters is
// true for model parameters: touching one of them means the conversation no longer uses the
// character preset. Colour and background edits pass false and leave the flag as it is.
void ConversationSettingsScreen::changeSetting(const std::function<void(ConversationSettings&)>& change,
                                               bool ownParameters)
{
    ConversationSettings settings = shownSettings();
    change(settings);
    if (ownParameters)
        settings.useDefaultModelParameters = false;
    save(settings);
}

void ConversationSettingsScreen::save(const ConversationSettings& settings)
{
    // Not awaited, and not the page's work: a change the user made is saved even when
    // the page closes at once. A failed save puts the previous settings back in the
    // state, and the controls follow.
    spawnDetached(context_.appState->updateConversationSettings(settings), "save conversation settings");
}

// Has to be called after any change to the memory list, the selection, the selection mode, the
// loading flag or the page numbers; the widgets hold no link to that state and would go on showing
// the old one.
void ConversationSettingsScreen::rebuildMemorySection()
{
    // The section's content is rebuilt from the page's memory state.
    while (QLayoutItem* item = memoryColumn_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // A rebuild is often started by a click on a button or tile inside these very widgets,
            // so deleting them at once would destroy an object whose handler is still running.
            // They're hidden now and deleted when the event loop gets control again.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() passes the layout item to the caller, and deleting the item doesn't delete its
        // widget. Spacings arrive here as items without a widget.
        delete item;
    }
    QWidget* body = memoryColumn_->parentWidget();
    const AppTheme& theme = themeOf(body);

    auto* buttons = new QWidget(body);
    buttons->setAttribute(Qt::WA_TranslucentBackground);
    auto* flow = new FlowLayout(buttons, 8, 8);
    auto* add = makeButton(QStringLiteral("新增记忆"), addGlyph, false, buttons);
    add->setObjectName(QStringLiteral("addMemory"));
    add->setEnabled(!memorySelectionMode_);
    connect(add, &QPushButton::clicked, this, [this] { scope_.spawn(showMemoryEditor(), "new memory"); });
    flow->addWidget(add);
    auto* mode = memorySelectionMode_ ? makeButton(QStringLiteral("取消选择"), cancelSelectGlyph, true, buttons)
                                      : makeButton(QStringLiteral("多选删除"), multiSelectGlyph, true, buttons);
    mode->setObjectName(QStringLiteral("selectionMode"));
    mode->setEnabled(!memories_.isEmpty());
    connect(mode, &QPushButton::clicked, this, [this] {
        if (memorySelectionMode_)
            exitMemorySelectionMode();
        else
            enterMemorySelectionMode();
    });
    flow->addWidget(mode);
    if (memorySelectionMode_) {
        // Comparing the two sizes is enough because fetchMemoryPage() removes ids that aren't on
        // the loaded page. toggleSelectAllMemories() makes the same test, so the label always
        // tells what a press will do.
        const bool all = !memories_.isEmpty() && selectedMemoryIds_.size() == memories_.size();
        auto* selectAll = new QPushButton(all ? QStringLiteral("取消全选") : QStringLiteral("全选"), buttons);
        selectAll->setObjectName(QStringLiteral("selectAll"));
        selectAll->setProperty("korvelVariant", QStringLiteral("outlined"));
        selectAll->setEnabled(!memories_.isEmpty());
        connect(selectAll, &QPushButton::clicked, this, [this] { toggleSelectAllMemories(); });
        flow->addWidget(selectAll);
        auto* remove = makeButton(QStringLiteral("删除已选 (%1)").arg(selectedMemoryIds_.size()), deleteGlyph, false,
                                  buttons);
        remove->setObjectName(QStringLiteral("deleteSelected"));
        makeDestructive(remove, deleteGlyph, true);
        remove->setEnabled(!selectedMemoryIds_.isEmpty());
        connect(remove, &QPushButton::clicked, this, [this] { scope_.spawn(deleteSelectedMemories(), "delete memories"); });
        flow->addWidget(remove);
    }
    memoryColumn_->addWidget(buttons);
    memoryColumn_->addSpacing(12);

    // While a page loads, memories_ still holds the previous one, so this test comes first: the
    // ring replaces the old tiles and also the pager, which keeps a second page request from being
    // started there.
    if (memoriesLoading_) {
        auto* loading = new ProgressRing(4, body);
        loading->setObjectName(QStringLiteral("memoriesLoading"));
        loading->setFixedSize(loading->sizeHint());
        memoryColumn_->addWidget(loading, 0, Qt::AlignHCenter);
    } else if (memories_.isEmpty()) {
        auto* empty = plainLabel(QStringLiteral("暂无长期记忆"), body);
        empty->setObjectName(QStringLiteral("noMemories"));
        styleLabel(empty, theme.textTheme.bodyMedium, mutedOf(theme));
        memoryColumn_->addWidget(empty);
    } else {
        for (const ChatMemory& memory : std::as_const(memories_))
            memoryColumn_->addWidget(buildMemoryTile(memory));
        memoryColumn_->addSpacing(12);
        auto* pager = new QWidget(body);
        pager->setAttribute(Qt::WA_TranslucentBackground);
        auto* row = new QHBoxLayout(pager);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        // A total of 0 pages means the answer named none; it's shown as 1, so that the line reads
        // page 1 of 1 and not 1 of 0.
        auto* summary = plainLabel(QStringLiteral("第 %1 / %2 页 · 共 %3 条")
                                       .arg(memoryPage_)
                                       .arg(memoryTotalPages_ == 0 ? 1 : memoryTotalPages_)
                                       .arg(memoryTotal_),
                                   pager);
        summary->setObjectName(QStringLiteral("memoryPager"));
        styleLabel(summary, theme.textTheme.bodySmall, mutedOf(theme));
        row->addWidget(summary, 1);
        auto* previous = new QPushButton(QStringLiteral("上一页"), pager);
        previous->setObjectName(QStringLiteral("previousPage"));
        previous->setProperty("korvelVariant", QStringLiteral("outlined"));
        previous->setEnabled(memoryPage_ >= 2);
        connect(previous, &QPushButton::clicked, this, [this] { scope_.spawn(loadMemories(memoryPage_ - 1), "page"); });
        auto* next = new QPushButton(QStringLiteral("下一页"), pager);
        next->setObjectName(QStringLiteral("nextPage"));
        next->setProperty("korvelVariant", QStringLiteral("outlined"));
        // An unknown page total counts as 0, which leaves this button disabled. The other one
        // works from page 2 on, so loadMemories() is never asked for page 0 from here.
        next->setEnabled(memoryPage_ < memoryTotalPages_);
        connect(next, &QPushButton::clicked, this, [this] { scope_.spawn(loadMemories(memoryPage_ + 1), "page"); });
        row->addWidget(previous);
        row->addWidget(next);
        memoryColumn_->addWidget(pager);
    }
    // The widgets above were created after the page was last styled, so the new subtree has to be
    // styled on its own.
    restyleTree(body);
}

// Builds the tile of one memory inside a holder that adds the gap below it. In selection mode the
// tile has a dot and is tapped as a whole; otherwise it's inert and has its own edit and delete
// buttons.
QWidget* ConversationSettingsScreen::buildMemoryTile(const ChatMemory& memory)
{
    QWidget* body = memoryColumn_->parentWidget();
    const AppTheme& theme = themeOf(body);
    const bool selected = selectedMemoryIds_.contains(memory.id);
    // The handler keeps the id and not the memory, because the reference points into memories_,
    // which the next fetch replaces.
    const qint64 id = memory.id;
    auto* tile = new MemoryTile(memorySelectionMode_ ? std::function<void()>([this, id] { toggleSelectedMemory(id); })
                                                     : std::function<void()>(),
                                body);
    tile->setObjectName(QStringLiteral("memoryTile"));
    tile->setProperty("memoryId", memory.id);
    tile->setProperty("selected", selected);
    const QColor fill = theme.palette.softSurface.isValid() ? theme.palette.softSurface : theme.scheme.surface;
    // The rule names the tile by its object name. A plain QFrame rule would also match the labels
    // inside, as QLabel derives from QFrame, and would give each of them a border.
    tile->setStyleSheet(QStringLiteral("QFrame#memoryTile { background-color: %1; border: %2px solid %3;"
                                       " border-radius: 16px; }")
                            .arg(rgba(fill), selected ? QStringLiteral("1.4") : QStringLiteral("1"),
                                 rgba(selected ? selectionBorderOf(theme) : theme.dividerColor)));
    auto* outer = new QVBoxLayout;
    // The 10 px at the bottom form the gap between tiles, since the column they're put in has no
    // spacing.
    outer->setContentsMargins(0, 0, 0, 10);
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    if (memorySelectionMode_)
        row->addWidget(new MemorySelectionDot(selected, tile), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    // A memory without a character id, or with the id of another character, is labelled as global;
    // only one that belongs to this page's character is labelled as such.
    const QString scope = memory.characterId && *memory.characterId == character_.id ? QStringLiteral("当前角色")
                                                                                      : QStringLiteral("全局");
    auto* kind = plainLabel(scope + QStringLiteral(" · ") + chatMemoryCategoryLabel(memory.type), tile, false);
    kind->setObjectName(QStringLiteral("memoryHeading"));
    styleLabel(kind, theme.textTheme.titleSmall, textOf(theme));
    heading->addWidget(kind);
    auto* importance = plainLabel(QStringLiteral("重要度 ") + chatMemoryImportanceLabel(memory.importance), tile, false);
    importance->setObjectName(QStringLiteral("memoryImportance"));
    styleLabel(importance, theme.textTheme.bodySmall, mutedOf(theme));
    heading->addWidget(importance);
    if (!memory.isActive) {
        auto* inactive = plainLabel(QStringLiteral("已停用"), tile, false);
        inactive->setObjectName(QStringLiteral("memoryInactive"));
        styleLabel(inactive, theme.textTheme.bodySmall, errorOf(theme));
        heading->addWidget(inactive);
    }
    heading->addStretch();
    texts->addLayout(heading);
    auto* content = plainLabel(memory.content, tile);
    content->setObjectName(QStringLiteral("memoryContent"));
    styleLabel(content, theme.textTheme.bodyMedium, textOf(theme));
    texts->addWidget(content);
    row->addLayout(texts, 1);
    if (!memorySelectionMode_) {
        auto* edit = makeIconButton(editGlyph, QStringLiteral("编辑"), tile);
        edit->setObjectName(QStringLiteral("editMemory"));
        auto* remove = makeIconButton(deleteGlyph, QStringLiteral("删除"), tile);
        remove->setObjectName(QStringLiteral("deleteMemory"));
        // The whole memory is copied into both handlers, so they still have its contents after
        // memories_ has been replaced.
        connect(edit, &QToolButton::clicked, this, [this, memory] { scope_.spawn(showMemoryEditor(memory), "edit memory"); });
        connect(remove, &QToolButton::clicked, this, [this, memory] { scope_.spawn(deleteMemory(memory), "delete memory"); });
        row->addWidget(edit, 0, Qt::AlignTop);
        row->addWidget(remove, 0, Qt::AlignTop);
    }
    auto* holder = new QWidget(body);
    holder->setAttribute(Qt::WA_TranslucentBackground);
    holder->setLayout(outer);
    outer->addWidget(tile);
    return holder;
}

QCoro::Task<> ConversationSettingsScreen::loadMemoryData()
{
    co_await loadMemories(1);
}

// Loads one page into the members and nothing more. It neither rebuilds the section nor catches
// errors, so each caller sets the loading flag, rebuilds and reports a failure in its own words. A
// request that throws leaves the previous list, selection and page numbers untouched, because
// they're assigned only after the await.
QCoro::Task<> ConversationSettingsScreen::fetchMemoryPage(int page)
{
    QPointer<ConversationSettingsScreen> self(this);
    auto loading = scope_.run([this, page] { return context_.appState->fetchChatMemories(character_.id, page); });
    const ChatMemoryPage result = co_await loading;
    if (!self)
        co_return;
    memories_ = result.data;
    QSet<qint64> onPage;
    for (const ChatMemory& memory : std::as_const(memories_))
        onPage.insert(memory.id);
    // The selection is cut down to what the user can see. With 3 and 7 selected and a new page
    // holding 7 and 8, only 7 stays selected, so a later bulk delete can't reach a memory on a
    // page that isn't shown.
    selectedMemoryIds_.intersect(onPage);
    const Json& pagination = result.pagination;
    // Reads one number from the answer's pagination and gives nothing if the object, the key or a
    // numeric value is missing, so that the fallbacks below apply instead of an exception.
    auto number = [&](const char* key) -> std::optional<qint64> {
        if (!pagination.is_object())
            return std::nullopt;
        const auto found = pagination.find(key);
        if (found == pagination.end() || !found->is_number())
            return std::nullopt;
        return found->get<qint64>();
    };
    // Without pagination the page counts as the one asked for, the number of pages as 0 and the
    // total as the number of memories just loaded. Three memories then show as page 1 of 1, 3 in
    // all.
    memoryPage_ = static_cast<int>(number("page").value_or(page));
    memoryTotalPages_ = static_cast<int>(number("total_pages").value_or(0));
    memoryTotal_ = static_cast<int>(number("total").value_or(memories_.size()));
}

// The usual way to change pages: it shows the ring, fetches, then shows the list. On failure the
// section returns to the page it had before, with the reason in a snack bar.
QCoro::Task<> ConversationSettingsScreen::loadMemories(int page)
{
    QPointer<ConversationSettingsScreen> self(this);
    memoriesLoading_ = true;
    rebuildMemorySection();
    try {
        co_await fetchMemoryPage(page);
    } catch (const std::exception& error) {
        // An exception can arrive after the page was closed, so this branch needs the check as
        // well; the same test follows the block for the normal way out.
        if (self)
            showAppSnackBar(this, QStringLiteral("长期记忆加载失败：") + errorText(error));
    }
    if (!self)
        co_return;
    memoriesLoading_ = false;
    rebuildMemorySection();
}

QCoro::Task<> ConversationSettingsScreen::renameConversation()
{
    QPointer<ConversationSettingsScreen> self(this);
    QVBoxLayout* column = nullptr;
    QFrame* frame = dialogFrame(QStringLiteral("编辑备注"), &column, this);
    frame->setMinimumWidth(360);
    auto* field = new QLineEdit(conversation_.title, frame);
    field->setObjectName(QStringLiteral("renameField"));
    field->setPlaceholderText(QStringLiteral("输入这个对话的显示名称"));
    // The limit and the counter below agree because both count UTF-16 units; a character outside
    // the basic plane, such as most emoji, takes two of the 40.
    field->setMaxLength(40);
    column->addWidget(field);
    auto* counter = plainLabel(QString(), frame, false);
    counter->setObjectName(QStringLiteral("renameCounter"));
    counter->setAlignment(Qt::AlignRight);
    auto count = [field, counter] { counter->setText(QStringLiteral("%1/40").arg(field->text().size())); };
    // Called once by hand because textChanged comes only with the first edit, and the counter has
    // to be right when the dialog opens.
    count();
    connect(field, &QLineEdit::textChanged, counter, count);
    column->addWidget(counter);
    addDialogButtons(frame, column, QStringLiteral("取消"), QStringLiteral("保存"), false);
    QPointer<QLineEdit> fieldGuard(field);
    // Posted to the event loop, so the focus is set after awaitDialog() has been called with the
    // frame and this coroutine waits for its answer.
    QMetaObject::invokeMethod(field, [fieldGuard] { if (fieldGuard) fieldGuard->setFocus(); }, Qt::QueuedConnection);
    // The field goes with the dialog: its text is kept as it is typed.
    auto typed = std::make_shared<QString>(field->text());
    connect(field, &QLineEdit::textChanged, field, [typed](const QString& text) { *typed = text; });
    const QVariant answer = co_await awaitDialog(context_.navigator, frame);
    // self has to be tested before any member is used, as the page may have closed while the
    // dialog was open. An empty QVariant converts to false, so a missing answer counts as a
    // cancel.
    if (!self || !answer.toBool())
        co_return;
    const QString text = typed->trimmed();
    if (text.isEmpty() || text == conversation_.title)
        co_return;
    try {
        auto renaming = scope_.run([this, text] { return context_.appState->renameConversation(conversation_, text); });
        const ChatConversation renamed = co_await renaming;
        if (!self)
            co_return;
        // The returned conversation replaces the old one, so the next rename starts from the new
        // title and compares against it.
        conversation_ = renamed;
        showAppSnackBar(this, QStringLiteral("对话备注已更新"));
    } catch (const std::exception&) {
        // Not reported here; the page stays as it was.
    }
}

// Serves both adding and editing: without a memory the editor opens with default values and the
// save carries no id.
QCoro::Task<> ConversationSettingsScreen::showMemoryEditor(std::optional<ChatMemory> memory)
{
    QPointer<ConversationSettingsScreen> self(this);
    ChatMemoryEditorValues initial;
    if (memory)
        initial = {memory->type, memory->content, memory->importance, memory->isActive};
    auto editing = runChatMemoryEditor(context_.navigator, this,
                                       memory ? QStringLiteral("编辑记忆") : QStringLiteral("新增记忆"), initial);
    const std::optional<ChatMemoryEditorValues> edited = co_await editing;
    if (!self || !edited)
        co_return;
    auto working = std::make_shared<ChatMemoryEditorValues>(*edited);
    // A memory that names a character keeps it when edited; one without, and each new one, is
    // saved under this page's character.
    const qint64 characterId = memory && memory->characterId ? *memory->characterId : character_.id;
    const std::optional<qint64> id = memory ? std::optional<qint64>(memory->id) : std::nullopt;
    try {
        auto saving = scope_.run([this, characterId, working, id] {
            return context_.appState->saveChatMemory(characterId, working->content.trimmed(), working->importance,
                                                     working->active, working->category, id);
        });
        co_await saving;
        if (!self)
            co_return;
        // loadMemories() isn't used here because it would catch a failed fetch itself. With
        // fetchMemoryPage(), saving and reloading end in the same catch block below.
        memoriesLoading_ = true;
        rebuildMemorySection();
        // After an edit the user stays on the current page; after adding a memory the list goes
        // back to page 1.
        co_await fetchMemoryPage(id ? memoryPage_ : 1);
        if (!self)
            co_return;
        memoriesLoading_ = false;
        rebuildMemorySection();
    } catch (const std::exception& error) {
        if (self) {
            // The failure may have come after the ring was shown, so the flag is cleared and the
            // section rebuilt before the message; otherwise the ring would stay.
            memoriesLoading_ = false;
            rebuildMemorySection();
            showAppSnackBar(this, QStringLiteral("长期记忆保存失败：") + errorText(error));
        }
    }
}

// Shows a yes-or-no dialog and returns true only for the confirm button. The texts are taken by
// value so that they belong to the coroutine. After the await no member is used, so it needs no
// guard of its own, but each caller must check that the page still exists once the answer is
// there.
QCoro::Task<bool> ConversationSettingsScreen::ask(QString title, QString text, QString confirmLabel, bool destructive)
{
    QVBoxLayout* column = nullptr;
    QFrame* frame = dialogFrame(title, &column, this);
    frame->setMinimumWidth(340);
    frame->setMaximumWidth(460);
    auto* body = plainLabel(text, frame);
    body->setObjectName(QStringLiteral("dialogText"));
    const AppTheme& theme = themeOf(this);
    styleLabel(body, theme.textTheme.bodyMedium, textOf(theme));
    column->addWidget(body);
    addDialogButtons(frame, column, QStringLiteral("取消"), confirmLabel, destructive);
    const QVariant answer = co_await awaitDialog(context_.navigator, frame);
    co_return answer.toBool();
}

// The memory is taken by value because the list it came from can be replaced while the dialog is
// open.
QCoro::Task<> ConversationSettingsScreen::deleteMemory(ChatMemory memory)
{
    QPointer<ConversationSettingsScreen> self(this);
    const bool yes = co_await ask(QStringLiteral("删除记忆"), QStringLiteral("确认删除这条长期记忆？"),
                                  QStringLiteral("删除"), true);
    if (!self || !yes)
        co_return;
    try {
        auto deleting = scope_.run([this, id = memory.id] { return context_.appState->deleteChatMemory(id); });
        co_await deleting;
    } catch (const std::exception&) {
        co_return; // not reported here; the page stays as it was
    }
    if (!self)
        co_return;
    // Tested before the reload, while the list still holds the deleted memory. If it was the only
    // one on page 3, page 2 is loaded, as page 3 would now be empty; on page 1 the number stays 1.
    const bool lastOnPage = memories_.size() == 1 && memories_.first().id == memory.id;
    co_await loadMemories(lastOnPage && memoryPage_ >= 2 ? memoryPage_ - 1 : memoryPage_);
}

void ConversationSettingsScreen::toggleSelectedMemory(qint64 id)
{
    if (selectedMemoryIds_.contains(id))
        selectedMemoryIds_.remove(id);
    else
        selectedMemoryIds_.insert(id);
    rebuildMemorySection();
}

void ConversationSettingsScreen::enterMemorySelectionMode()
{
    memorySelectionMode_ = true;
    // Cleared on entering and on leaving, so each round of selecting starts empty and no hidden
    // selection is left behind.
    selectedMemoryIds_.clear();
    rebuildMemorySection();
}

void ConversationSettingsScreen::exitMemorySelectionMode()
{
    memorySelectionMode_ = false;
    selectedMemoryIds_.clear();
    rebuildMemorySection();
}

// Works on the loaded page, not on all memories. With 2 of 10 selected it selects all 10; with 10
// of 10 it clears them.
void ConversationSettingsScreen::toggleSelectAllMemories()
{
    if (selectedMemoryIds_.size() == memories_.size()) {
        selectedMemoryIds_.clear();
    } else {
        selectedMemoryIds_.clear();
        for (const ChatMemory& memory : std::as_const(memories_))
            selectedMemoryIds_.insert(memory.id);
    }
    rebuildMemorySection();
}

QCoro::Task<> ConversationSettingsScreen::deleteSelectedMemories()
{
    if (selectedMemoryIds_.isEmpty())
        co_return;
    QPointer<ConversationSettingsScreen> self(this);
    // The ids are copied before the dialog opens, so exactly the number named in the question gets
    // deleted even if the selection changes meanwhile. They're sorted because a QSet has no
    // defined order.
    QList<qint64> ids = selectedMemoryIds_.values();
    std::sort(ids.begin(), ids.end());
    const bool yes = co_await ask(QStringLiteral("删除长期记忆"),
                                  QStringLiteral("确认删除已选择的 %1 条长期记忆？").arg(ids.size()),
                                  QStringLiteral("删除"), true);
    if (!self || !yes)
        co_return;
    try {
        // Each deletion is awaited before the next begins, so after a failure the remaining ids
        // haven't been touched. The page is checked after each one because the next request uses
        // its members.
        for (const qint64 id : ids) {
            auto deleting = scope_.run([this, id] { return context_.repository->chat().deleteChatMemory(id); });
            co_await deleting;
            if (!self)
                co_return;
        }
    } catch (const std::exception&) {
        // Those deleted before the failure stay deleted; selection mode stays.
        co_return;
    }
    // Worked out before the reload replaces memories_. When all memories of page 3 were deleted,
    // page 2 is loaded; when some remain, page 3 is loaded again.
    const bool wholePage = ids.size() == memories_.size();
    // Selection mode ends before the reload, so the rebuild that shows the ring already has the
    // normal buttons.
    memorySelectionMode_ = false;
    selectedMemoryIds_.clear();
    co_await loadMemories(wholePage && memoryPage_ >= 2 ? memoryPage_ - 1 : memoryPage_);
}

// Removes the messages of this conversation after a confirmation. The page stays open and needs no
// refresh, since it shows no messages; it only reports the success.
QCoro::Task<> ConversationSettingsScreen::confirmClearConversation()
{
    QPointer<ConversationSettingsScreen> self(this);
    const bool yes = co_await ask(QStringLiteral("清空聊天记录"),
                                  QStringLiteral("确认清空与“%1”的全部聊天记录？\n\n不会删除对话入口，也不会删除长期记忆。")
                                      .arg(character_.name),
                                  QStringLiteral("确认清空"), true);
    if (!self || !yes)
        co_return;
    try {
        auto clearing = scope_.run(
            [this] { return context_.appState->clearConversationHistory(character_, conversationId_); });
        co_await clearing;
    } catch (const std::exception&) {
        co_return; // the local messages stay as they were
    }
    if (self)
        showAppSnackBar(this, QStringLiteral("聊天记录已清空，已保留对话和长期记忆"));
}

QCoro::Task<> ConversationSettingsScreen::confirmDeleteConversation()
{
    QPointer<ConversationSettingsScreen> self(this);
    const bool yes = co_await ask(
        QStringLiteral("删除对话"),
        QStringLiteral("确认删除与“%1”的这个对话？\n\n会删除当前对话入口、聊天记录和本对话设置，但不会删除角色和长期记忆。")
            .arg(character_.name),
        QStringLiteral("确认删除"), true);
    if (!self || !yes)
        co_return;
    try {
        auto deleting = scope_.run([this] { return context_.appState->deleteConversation(conversationId_); });
        co_await deleting;
    } catch (const std::exception&) {
        co_return; // the page stays open
    }
    if (!self)
        co_return;
    // The same answer goes out twice: as a signal to whoever is connected, and as a property for
    // the page below. The property has to be set before pop(), because that is when it's read.
    emit finished(true);
    // The page that pushed this one reads the answer when it pops.
    setProperty("pageResult", true);
    // Without a navigator the page can't close itself; the signal is then the only notice of the
    // deletion.
    if (context_.navigator)
        context_.navigator->pop();
}

} // namespace korvel
