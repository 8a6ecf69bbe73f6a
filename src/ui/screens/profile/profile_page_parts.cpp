/*
 * Builds the shared pieces of a settings-style page: themed labels, a page frame with a fixed bar
 * over scrolling content, cards, tiles, and a dialog frame with its route helpers. Labels look up
 * their font and colour again in restyle(), and the painted parts read the theme while painting,
 * so a theme change reaches them by a restyle or a repaint. The tiles show the value their owner
 * passes in and report taps back to it. A dialog goes through showDialogFrame, which yields a
 * route, and dialogResult, which awaits that route's answer; closeDialogOf ends it from a widget
 * inside.
 */
#include "screens/profile/profile_page_parts.h"

#include "app/app_context.h"
#include "app/device_backdrop.h"
#include "app/navigator.h"
#include "screens/auth/auth_parts.h"
#include "screens/profile/character_editor_parts.h"
#include "state/app_state.h"
#include "state/state_tasks.h"
#include "theme/app_icons.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/app_snack_bar.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace korvel::pages {

// ---- labels

TextStyle titleLarge(const AppTheme& theme)
{
    // The pickers share one signature, so a ThemedLabel can keep the address of one and ask it
    // again at every restyle instead of holding a style copied from an earlier theme.
    return theme.textTheme.titleLarge;
}
TextStyle titleMedium(const AppTheme& theme)
{
    return theme.textTheme.titleMedium;
}
TextStyle titleSmall(const AppTheme& theme)
{
    return theme.textTheme.titleSmall;
}
TextStyle bodyMedium(const AppTheme& theme)
{
    return theme.textTheme.bodyMedium;
}
TextStyle bodySmall(const AppTheme& theme)
{
    return theme.textTheme.bodySmall;
}
TextStyle bodyLarge(const AppTheme& theme)
{
    return theme.textTheme.bodyLarge;
}

ThemedLabel::ThemedLabel(const QString& text, StylePick style, Tone tone, int weight, std::optional<double> size,
                         QWidget* parent)
    : QLabel(parent), style_(style), tone_(tone), weight_(weight), size_(size)
{
    // Set before the text, so that a string containing markup is shown as typed and not rendered
    // as rich text.
    setTextFormat(Qt::PlainText);
    setText(text);
    restyle();
}

void ThemedLabel::setTone(Tone tone)
{
    tone_ = tone;
    restyle();
}

// Starts from the theme's style on every call, so repeated calls do not add up. The optional size
// replaces the style's own before styling; the pixel size is applied last, on the finished font,
// and therefore wins over both.
void ThemedLabel::restyle()
{
    const AppTheme& theme = themeOf(this);
    TextStyle style = style_(theme);
    if (size_)
        style.size = *size_;
    const QColor color = tone_ == Tone::muted ? mutedOf(theme) : tone_ == Tone::accent ? accentOf(theme) : textOf(theme);
    styleLabel(this, style, color, weight_);
    if (pixelSize_) {
        QFont sized = font();
        sized.setPixelSize(*pixelSize_);
        setFont(sized);
    }
}

void ThemedLabel::setPixelSize(int pixels)
{
    pixelSize_ = pixels;
    restyle();
}

QString failureText(const std::exception_ptr& error)
{
    return auth::errorTextForm(error);
}

// Awaits the work and tells the user how it ended. The result says whether the change was saved,
// so a SettingsMarkError still gives true, with a second message for the local failure; its
// handler has to stay before the catch-all, which would report it as a failed save. The strings
// and the task are taken by value because the coroutine frame must own them across the await.
QCoro::Task<bool> reportOutcome(QWidget* page, QCoro::Task<void> work, QString done, QString failedPrefix)
{
    // The page may be closed while the work runs. The guard is taken before the first suspension;
    // with the page gone the messages are dropped, but the result is still returned.
    const QPointer<QWidget> alive(page);
    try {
        co_await work;
    } catch (const SettingsMarkError& error) {
        // The change was saved; only the device's own note of it failed.
        if (alive) {
            showAppSnackBar(alive, done);
            showAppSnackBar(alive, QStringLiteral("本机记录失败：") + failureText(error.reason()));
        }
        co_return true;
    } catch (...) {
        if (alive)
            showAppSnackBar(alive, failedPrefix + failureText(std::current_exception()));
        co_return false;
    }
    if (alive)
        showAppSnackBar(alive, done);
    co_return true;
}

// ---- page frame

SettingsPage::SettingsPage(AppContext& context, const QString& title, QWidget* parent)
    : QWidget(parent), context_(context)
{
    auto* stack = new QStackedLayout(this);
    stack->setStackingMode(QStackedLayout::StackOne);

    // Created without a parent: it is handed to the backdrop below, and it is the backdrop, not
    // the body, that the stack shows.
    body_ = new QWidget;
    auto* bodyLayout = new QVBoxLayout(body_);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);

    auto* appBar = new QWidget;
    appBar->setObjectName(QStringLiteral("page-app-bar"));
    appBar->setFixedHeight(appBarHeight);
    auto* barRow = new QHBoxLayout(appBar);
    barRow->setContentsMargins(8, 0, 16, 0);
    barRow->setSpacing(4);
    barRow->addWidget(buildTransparentAppBarBackButton(appBar));
    auto* titleLabel = new ThemedLabel(title, &titleLarge, Tone::text, 700, {}, appBar);
    titleLabel->setObjectName(QStringLiteral("page-title"));
    barRow->addWidget(titleLabel, 1);
    bodyLayout->addWidget(appBar);

    scroll_ = transparentScrollArea(nullptr, QStringLiteral("page-scroll"));
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("page-content"));
    content->setAttribute(Qt::WA_TranslucentBackground);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(pageSideInset, 18 - appBarHeight / 4, pageSideInset, 24);
    column_->setSpacing(sectionGap);
    setTransparentContent(scroll_, content);
    // The stretch gives the scroll area all the height left under the fixed bar, so the bar stays
    // in place while the content moves.
    bodyLayout->addWidget(scroll_, 1);

    backdrop_ = newDeviceBackdrop(body_, context_.appState);
    stack->addWidget(backdrop_);
    progress_ = newProgressPage();
    stack->addWidget(progress_);
    stack->setCurrentWidget(backdrop_);
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { restyleTree(this); });
}

void SettingsPage::setLoading(bool loading)
{
    loading_ = loading;
    // The cast relies on the constructor having installed a QStackedLayout on the page; giving the
    // page another layout type would break it. The inner cast gives both branches of the
    // conditional one pointer type.
    static_cast<QStackedLayout*>(layout())->setCurrentWidget(loading ? progress_ : static_cast<QWidget*>(backdrop_));
}

// ---- section card

SectionCard::SectionCard(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent)
    : QFrame(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(6);
    title_ = new ThemedLabel(title, &titleLarge, Tone::text, 700, {}, this);
    title_->setObjectName(QStringLiteral("section-title"));
    subtitle_ = new ThemedLabel(subtitle, &bodyMedium, Tone::muted, 0, {}, this);
    subtitle_->setWordWrap(true);
    column->addWidget(title_);
    column->addWidget(subtitle_);
    // The content is optional; without it the card ends at the subtitle. The extra 8 comes on top
    // of the column's spacing of 6, which leaves 14 above the content.
    if (content) {
        column->addSpacing(8);
        column->addWidget(content);
    }
}

void SectionCard::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The larger inset at the bottom leaves room for the shadow, which is the same box moved down
    // by 2. In a 200 x 100 card the box spans y 2 to 96 and the shadow y 4 to 98, so neither is
    // clipped.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -4);
    const double opacity = theme.palette.cardOpacity;
    if (!theme.palette.isMinimal) {
        QColor shadow = theme.palette.shadow.isValid() ? theme.palette.shadow : QColor(0, 0, 0, 30);
        // Caps the shadow's strength without raising a weaker one: the fallback's alpha of 30/255,
        // about 0.118, stays as it is, while a theme shadow of 0.5 drops to 0.12.
        shadow.setAlphaF(std::min(0.12, double(shadow.alphaF())));
        painter.setPen(Qt::NoPen);
        painter.setBrush(shadow);
        painter.drawRoundedRect(box.translated(0, 2), 24, 24);
    }
    const QColor base = theme.palette.isMinimal ? softOf(theme) : theme.scheme.surface;
    painter.setBrush(colorAt(base, opacity));
    painter.setPen(QPen(borderOf(theme), 1));
    painter.drawRoundedRect(box, 24, 24);
}

// ---- tiles

namespace {

// Must be called from the widget's paintEvent. The painter ends on return, so the caller can then
// open its own on the same widget and draw over the tile.
void paintSoftTile(QWidget* widget, double opacity = 1)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(softSurface(widget));
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), tileRadius, tileRadius);
}

// The labels belong to the given parent, but the returned layout has no owner until the caller
// adds it to another layout. Pass a null subtitleOut when the subtitle will not change later.
QVBoxLayout* textColumn(const QString& title, const QString& subtitle, QWidget* parent, QLabel** subtitleOut)
{
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* titleLabel = new ThemedLabel(title, &titleMedium, Tone::text, 600, {}, parent);
    titleLabel->setObjectName(QStringLiteral("tile-title"));
    auto* subtitleLabel = new ThemedLabel(subtitle, &bodySmall, Tone::muted, 0, {}, parent);
    subtitleLabel->setObjectName(QStringLiteral("tile-subtitle"));
    subtitleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    if (subtitleOut)
        *subtitleOut = subtitleLabel;
    return texts;
}

} // namespace

SwitchTile::SwitchTile(const QString& title, const QString& subtitle, QWidget* parent) : QFrame(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addLayout(textColumn(title, subtitle, this, nullptr), 1);
    switch_ = new editor::ToggleSwitch(this);
    switch_->setObjectName(QStringLiteral("tile-switch"));
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // The switch shows what it is given: a tap asks for the change and puts the shown
    // value back until the owner passes the new one.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool checked) {
        // Qt has already flipped the switch when clicked arrives: tapping an off switch gives
        // checked = true, the switch returns to off, and true is requested. Putting it back comes
        // before the signal, so an owner that calls setValue right in its slot is not overwritten.
        switch_->setChecked(!checked);
        emit changeRequested(checked);
    });
}

void SwitchTile::setValue(bool on)
{
    // setChecked does not emit clicked, so passing a value in does not come back as a change
    // request.
    switch_->setChecked(on);
}

bool SwitchTile::value() const
{
    return switch_->isChecked();
}

void SwitchTile::paintEvent(QPaintEvent*)
{
    paintSoftTile(this);
}

SelectTile::SelectTile(const QString& title, const QString& subtitle, bool tappable, QWidget* parent)
    : QAbstractButton(parent), tappable_(tappable)
{
    setEnabled(true);
    if (tappable_)
        setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addLayout(textColumn(title, subtitle, this, &subtitle_), 1);
    value_ = new ThemedLabel(QString(), &bodyMedium, Tone::text, 600, {}, this);
    value_->setObjectName(QStringLiteral("tile-value"));
    row->addWidget(value_, 0, Qt::AlignVCenter);
    if (tappable_) {
        // The negative spacer takes back 6 of the row's spacing of 12, leaving 6 between the value
        // and the chevron.
        row->addSpacing(6 - 12);
        chevron_ = new QLabel(AppIcons::glyph(*AppIcons::codePoint(QStringLiteral("chevron-right"))), this);
        chevron_->setFont(AppIcons::font(16));
        row->addWidget(chevron_, 0, Qt::AlignVCenter);
    }
    // Lets presses on the labels fall through to the button itself. This has to follow the
    // creation of the labels, since findChildren sees just those that exist by now.
    for (QLabel* label : findChildren<QLabel*>())
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SelectTile::setValue(const QString& value)
{
    value_->setText(value);
}

void SelectTile::setSubtitle(const QString& subtitle)
{
    subtitle_->setText(subtitle);
}

QString SelectTile::valueText() const
{
    return value_->text();
}

QString SelectTile::subtitleText() const
{
    return subtitle_->text();
}

QSize SelectTile::sizeHint() const
{
    // The button draws no text of its own, so its size is that of the row of labels built in the
    // constructor.
    return layout()->sizeHint();
}

QSize SelectTile::minimumSizeHint() const
{
    return layout()->minimumSize();
}

void SelectTile::paintEvent(QPaintEvent*)
{
    paintSoftTile(this);
    // Coloured here so that the chevron follows the current theme. The style sheet must not be set
    // anew on every paint, because setting one schedules another paint.
    if (chevron_)
        setStyleSheetIfChanged(chevron_,
                               QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(mutedOf(themeOf(this)))));
    // The hover tint goes over the tile but under the labels, as child widgets are painted after
    // their parent.
    if (tappable_ && underMouse()) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(128, 128, 128, 20));
        painter.drawRoundedRect(QRectF(rect()), tileRadius, tileRadius);
    }
}

// ---- dialogs

AlertFrame::AlertFrame(const QString& title, QWidget* content, int width, QWidget* parent) : QFrame(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // A positive width is that of the content; the 48 is the two side margins of 24, so 320 gives
    // a frame of 368. Zero or less lets the frame size itself from 300 upwards.
    if (width > 0)
        setFixedWidth(width + 48);
    else
        setMinimumWidth(300);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 16);
    column->setSpacing(16);
    title_ = plainLabel(title, this);
    title_->setObjectName(QStringLiteral("dialog-title"));
    column->addWidget(title_);
    if (content)
        column->addWidget(content);
    actions_ = new QHBoxLayout;
    actions_->setSpacing(8);
    // The leading stretch pushes the buttons to the right edge, where they stand in the order in
    // which addAction is called.
    actions_->addStretch(1);
    column->addLayout(actions_);
    restyle();
}

QPushButton* AlertFrame::addAction(const QString& text, const QString& variant, const QString& objectName)
{
    auto* button = new QPushButton(text, this);
    button->setObjectName(objectName);
    // A filled button is the one without the property; other variants are passed on by name. No
    // click is wired here, so the caller connects the returned button, which the frame owns.
    if (variant != QStringLiteral("filled"))
        button->setProperty("korvelVariant", variant);
    button->setCursor(Qt::PointingHandCursor);
    actions_->addWidget(button);
    return button;
}

void AlertFrame::paintEvent(QPaintEvent*)
{
    // Nearly opaque, so the page behind never shows through the dialog's text.
    const AppTheme& theme = themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = theme.dialog.color.isValid() ? theme.dialog.color : theme.scheme.surface;
    // Raises a more transparent theme colour to 0.96 and leaves a more opaque one alone: 0.8
    // becomes 0.96, 1 stays 1.
    fill.setAlphaF(std::max(0.96, double(fill.alphaF())));
    painter.setBrush(fill);
    painter.setPen(QPen(borderOf(theme), 1));
    const double radius = theme.dialog.radius > 0 ? theme.dialog.radius : 24;
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

void AlertFrame::restyle()
{
    const AppTheme& theme = themeOf(this);
    styleLabel(title_, theme.textTheme.titleLarge, textOf(theme), 700);
}

// Looks for a navigator around the context widget first, then in the AppContext found from it.
// Returns null when neither has one.
DialogRoute* showDialogFrame(QWidget* context, QWidget* frame)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        if (auto scope = AppContext::find(context))
            navigator = scope->navigator;
    if (!navigator) {
        // The frame is taken over even when nothing can be shown, so after a null result the
        // caller must not touch it again.
        delete frame;
        return nullptr;
    }
    DialogRoute* route = navigator->showDialog(frame, DialogOptions{});
    // The frame styled itself while it was being built, before it was handed to the navigator; its
    // styles are redone now that it is shown.
    restyleTree(frame);
    return route;
}

// Waits until the dialog finishes and gives its answer. A route that is gone, or that is destroyed
// before it finishes, gives an invalid QVariant, so callers have to treat that as no answer.
QCoro::Task<QVariant> dialogResult(QPointer<DialogRoute> route)
{
    // A route that is already closing is answered from its stored result, as waiting for a
    // finished signal that has passed could last until the route is destroyed.
    if (!route || route->isClosing())
        co_return route ? route->result() : QVariant();
    // Shared between this coroutine and the slots, so both objects outlive whichever side ends
    // first.
    auto completion = std::make_shared<OneShotCompletion>();
    auto answer = std::make_shared<QVariant>();
    QObject::connect(route, &DialogRoute::finished, route, [completion, answer](const QVariant& result) {
        *answer = result;
        // The answer is stored before completing, because the waiting coroutine reads it once it
        // resumes.
        completion->complete();
    });
    // Keeps the wait from hanging when the route is deleted without finishing. After a normal
    // finish this completes a second time, which the completion has to tolerate.
    QObject::connect(route, &QObject::destroyed, [completion] { completion->complete(); });
    auto waiting = completion->wait();
    co_await waiting;
    co_return QVariant(*answer);
}

void closeDialogOf(QWidget* inside, const QVariant& answer)
{
    // Starts at the widget itself and stops at the nearest route, so with nested dialogs the outer
    // one stays open. Outside a dialog nothing happens.
    for (QWidget* w = inside; w; w = w->parentWidget())
        if (auto* route = qobject_cast<DialogRoute*>(w)) {
            if (Navigator* navigator = qobject_cast<Navigator*>(route->parentWidget()))
                navigator->closeDialog(route, answer);
            return;
        }
}

// Prefers the navigator around the widget and falls back to the context's, which is returned
// unchecked and may be null if the context has none.
Navigator* navigatorFor(QWidget* widget, const AppContext& context)
{
    if (Navigator* navigator = Navigator::of(widget))
        return navigator;
    return context.navigator;
}

} // namespace korvel::pages
