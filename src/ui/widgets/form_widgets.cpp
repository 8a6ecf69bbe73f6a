/*
 * Builds form controls whose values and callbacks come from their owner. A tap runs the stored
 * callback, the owner changes its own state and calls apply again, and apply brings the widgets in
 * line; a control without a callback is disabled. TextController is the exception that keeps a
 * value, the text its bound edits share. Looks are read from the theme in the style and restyle
 * functions, or when a widget applies or paints. Callbacks are copied before they run, because
 * they may lead back into apply and replace the stored one.
 */
#include "widgets/form_widgets.h"

#include "theme/app_icons.h"
#include "utils/text_utils.h"
#include "widgets/flow_layout.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace korvel {

namespace {

// A row that reacts to clicks as a whole; its children draw the content.
class ClickRow : public QAbstractButton {
public:
    explicit ClickRow(QWidget* parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so an empty one is needed for a row that
    // draws nothing itself.
    void paintEvent(QPaintEvent*) override {}
};

} // namespace

// ---- field boxes

QFrame* makeFieldBox(QWidget* parent)
{
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("field-box"));
    // styleFieldBox selects on this property, so its fill and radius reach the box but not other
    // frames inside it, such as labels.
    box->setProperty("formFieldBox", true);
    return box;
}

void styleFieldBox(QFrame* box, const AppTheme& theme)
{
    setStyleSheetIfChanged(box, QStringLiteral("QFrame[formFieldBox=\"true\"] { background-color: %1; border: none;"
                                               " border-radius: %2px; }")
                                    .arg(rgba(theme.input.fill))
                                    .arg(form::fieldRadius));
}

void styleFlatEdit(QLineEdit* edit, const AppTheme& theme)
{
    // arg() fills the lowest-numbered marker first, whatever its place in the text, so the colour
    // goes to %1 and the two paddings to %2 and %3. The sheet sets no font; that is done
    // separately below.
    setStyleSheetIfChanged(edit, QStringLiteral("QLineEdit { background: transparent; border: none; padding: %2px %3px;"
                                                " color: %1; lineedit-password-character: 8226; }")
                                     .arg(rgba(textOf(theme)))
                                     .arg(form::fieldPaddingV)
                                     .arg(form::fieldPaddingH));
    edit->setFont(theme.textTheme.bodyLarge.font());
}

// The hints guide an input method, such as an on-screen keyboard; they do not validate the text.
// The text kind leaves the edit's present hints as they are.
void setKeyboard(QLineEdit* edit, Keyboard keyboard)
{
    switch (keyboard) {
    case Keyboard::email:
        edit->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
        break;
    case Keyboard::number:
        edit->setInputMethodHints(Qt::ImhDigitsOnly);
        break;
    case Keyboard::text:
        break;
    }
}

// ---- TextController

TextController::TextController(const QString& text, QObject* parent) : QObject(parent), text_(text) {}

void TextController::setText(const QString& text)
{
    // This check ends the echo between bound edits: typing in one stores the text and updates the
    // others, whose own textChanged then arrives here with an equal text and stops.
    if (text == text_)
        return;
    // Stored before the signal, so that listeners and the echoes from other edits already see the
    // new text.
    text_ = text;
    emit textChanged(text_);
}

void TextController::bind(QLineEdit* edit)
{
    // The edit takes the shared text before it is connected, so whatever it held earlier never
    // reaches the controller.
    edit->setText(text_);
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { setText(text); });
    QPointer<QLineEdit> target(edit);
    connect(this, &TextController::textChanged, edit, [target](const QString& text) {
        // The edit being typed in already holds the text; setting it again would move its cursor
        // to the end.
        if (target && target->text() != text)
            target->setText(text);
    });
}

// ---- CountdownTicker

CountdownTicker::CountdownTicker(QObject* parent) : QObject(parent), timer_(new QTimer(this))
{
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &CountdownTicker::tick);
}

// A running timer starts its second afresh, and the new callback replaces the former one.
void CountdownTicker::start(std::function<void()> onTick)
{
    onTick_ = std::move(onTick);
    timer_->start();
}

void CountdownTicker::stop()
{
    timer_->stop();
}

bool CountdownTicker::isActive() const
{
    return timer_->isActive();
}

// Does nothing while stopped, so a direct call follows the same rule as the timer.
void CountdownTicker::tick()
{
    if (!timer_->isActive())
        return;
    // The callback may stop or restart the ticker.
    const std::function<void()> callback = onTick_;
    if (callback)
        callback();
}

// ---- BusyButton

BusyButton::BusyButton(QWidget* parent) : QPushButton(parent), spin_(new QTimer(this))
{
    spin_->setInterval(80);
    connect(spin_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 80 ms each make one turn in 960 ms.
        angle_ = (angle_ + 30) % 360;
        paintRing();
    });
}

// Can be called repeatedly while busy: the running timer and the ring's angle are kept, so the
// spin does not jump back.
void BusyButton::setLook(const QString& text, const QIcon& icon, bool busy, const QString& busyText)
{
    busy_ = busy;
    if (busy) {
        setText(busyText);
        if (!spin_->isActive())
            spin_->start();
        paintRing();
    } else {
        // The timer stops before the icon is set, so no later step paints the ring over it.
        spin_->stop();
        setText(text);
        setIcon(icon);
    }
}

// Draws one frame of the ring into a pixmap and sets it as the button's icon, in the filled
// button's text colour or, if the theme has none, the normal text colour.
void BusyButton::paintRing()
{
    const qreal ratio = devicePixelRatioF();
    const QSize ringSize(form::busyRingSize, form::busyRingSize);
    // The pixmap holds device pixels while the drawing uses logical ones: at a ratio of 1.5 the 18
    // pixel ring gets 27 x 27 pixels and stays sharp.
    QPixmap pixmap(ringSize * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme& theme = themeOf(this);
    const QColor color = theme.filledButton.foreground.value_or(textOf(theme));
    painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
    // Angles are in sixteenths of a degree and grow counter-clockwise, so the negated start turns
    // the 270 degree arc clockwise; at 30 degrees it starts at -480. The inset of 2 leaves room
    // for the pen's width.
    painter.drawArc(QRectF(2, 2, form::busyRingSize - 4, form::busyRingSize - 4), -angle_ * 16, 270 * 16);
    painter.end();
    setIcon(QIcon(pixmap));
    setIconSize(ringSize);
}

// ---- PasswordEyeToggle

PasswordEyeToggle::PasswordEyeToggle(QWidget* parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("password-eye"));
    setFixedSize(form::iconButtonSize, form::iconButtonSize);
    setAutoRaise(true);
    setIconSize(QSize(form::iconSize, form::iconSize));
    setCursor(Qt::PointingHandCursor);
    setStyleSheetIfChanged(this, QStringLiteral("QToolButton { background: transparent; border: none; }"));
    connect(this, &QToolButton::clicked, this, [this] {
        // The callback may lead to apply, which replaces onPressed_; the copy keeps the running
        // function alive.
        if (const auto callback = onPressed_)
            callback();
    });
}

// The icon shows what a press will do, the open eye while the password is hidden. Its colour is
// taken from the theme here, so a new theme shows at the next apply.
void PasswordEyeToggle::apply(bool hidden, std::function<void()> onPressed)
{
    onPressed_ = std::move(onPressed);
    const QColor color = mutedOf(themeOf(this));
    setIcon(AppIcons::icon(hidden ? QStringLiteral("eye") : QStringLiteral("eye-off"), color));
    setToolTip(hidden ? QStringLiteral("显示密码") : QStringLiteral("隐藏密码"));
    setEnabled(bool(onPressed_));
}

// ---- FormField

FormField::FormField(const QString& label, const QString& hint, TextController* controller, Keyboard keyboard,
                     QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(form::labelGap);
    label_ = plainLabel(label, this);
    label_->setObjectName(QStringLiteral("field-label"));
    column->addWidget(label_);
    auto* box = makeFieldBox(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 4, 0);
    row->setSpacing(0);
    edit_ = new QLineEdit(box);
    edit_->setPlaceholderText(hint);
    setKeyboard(edit_, keyboard);
    // Without a controller the field simply keeps its own text.
    if (controller)
        controller->bind(edit_);
    row->addWidget(edit_, 1);
    column->addWidget(box);
}

void FormField::setObscured(bool obscured)
{
    edit_->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
}

bool FormField::isObscured() const
{
    return edit_->echoMode() == QLineEdit::Password;
}

// Appends to the row behind the edit; a second call adds another widget and does not replace the
// first.
void FormField::setSuffix(QWidget* suffix)
{
    auto* row = static_cast<QHBoxLayout*>(edit_->parentWidget()->layout());
    suffix->setParent(edit_->parentWidget());
    row->addWidget(suffix, 0, Qt::AlignVCenter);
}

void FormField::restyle()
{
    const AppTheme& theme = themeOf(this);
    styleLabel(label_, theme.textTheme.titleSmall, textOf(theme));
    styleFieldBox(static_cast<QFrame*>(edit_->parentWidget()), theme);
    styleFlatEdit(edit_, theme);
}

// ---- ChoiceGroup

ChoiceGroup::ChoiceGroup(const QString& title, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("choice-group"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    title_ = plainLabel(title, this);
    title_->setObjectName(QStringLiteral("choice-title"));
    // A blank title takes no room; ExpandableChoiceGroup uses this, as its section already has a
    // title.
    title_->setVisible(!isBlank(title));
    column->addWidget(title_);
    auto* chips = new QWidget(this);
    flow_ = new FlowLayout(chips, form::chipGap, form::chipGap);
    flow_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(chips);
}

// Stores the owner's values, rebuilds the chips only when the options differ, then sets each
// chip's checked and enabled state. With equal options the same buttons stay, so pointers from
// chips() remain valid across such calls.
void ChoiceGroup::apply(const QString& selected, const QStringList& options, std::function<void(const QString&)> onChanged,
                        bool allowDeselect)
{
    selected_ = selected;
    allowDeselect_ = allowDeselect;
    onChanged_ = std::move(onChanged);
    if (options != options_ || chips_.size() != options.size()) {
        options_ = options;
        for (QPushButton* chip : chips_) {
            // The chip may be running the click that led here: hide now, free later.
            chip->hide();
            flow_->removeWidget(chip);
            chip->deleteLater();
        }
        chips_.clear();
        for (const QString& option : options_) {
            auto* chip = new QPushButton(option, flow_->parentWidget());
            chip->setObjectName(QStringLiteral("choice-chip"));
            chip->setProperty("korvelVariant", QStringLiteral("chip"));
            chip->setCheckable(true);
            chip->setCursor(Qt::PointingHandCursor);
            // The option is captured by value, so the handler does not depend on options_, which a
            // later apply may replace.
            connect(chip, &QPushButton::clicked, this, [this, option] { tapped(option); });
            flow_->addWidget(chip);
            chips_.append(chip);
        }
    }
    for (int i = 0; i < chips_.size(); ++i) {
        // A selection that matches no option leaves every chip unchecked.
        chips_[i]->setChecked(options_[i] == selected_);
        chips_[i]->setEnabled(bool(onChanged_));
    }
    const AppTheme& theme = themeOf(this);
    styleLabel(title_, theme.textTheme.titleSmall, textOf(theme));
}

// Returns null for an unknown option, and the first chip if an option occurs twice.
QPushButton* ChoiceGroup::chip(const QString& option) const
{
    const qsizetype at = options_.indexOf(option);
    return at >= 0 && at < chips_.size() ? chips_[at] : nullptr;
}

// A checkable button has already toggled itself when clicked arrives, so the checks are first put
// back to selected_. With "A" selected, a tap on "B" reports "B"; a tap on "A" reports an empty
// string if deselecting is allowed and nothing otherwise. The checks change when the owner calls
// apply.
void ChoiceGroup::tapped(const QString& option)
{
    // The chips show the owner's value, never their own toggling.
    for (int i = 0; i < chips_.size(); ++i)
        chips_[i]->setChecked(options_[i] == selected_);
    const auto callback = onChanged_;
    if (!callback)
        return;
    if (option != selected_)
        callback(option);
    else if (allowDeselect_)
        callback(QString());
}

// ---- ExpandableSection

namespace {

// The section's chevron: a downward chevron turned by a share of a full turn, in the
// muted text colour of its theme.
class TurningChevron : public QWidget {
public:
    explicit TurningChevron(QWidget* parent) : QWidget(parent)
    {
        // Clicks pass through to the header, which handles them for the whole row.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(22, 22);
    }
    double turn() const { return turn_; }
    void setTurn(double turn)
    {
        turn_ = turn;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const std::optional<char32_t> glyph = AppIcons::codePoint(QStringLiteral("chevron-down"));
        if (!glyph)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // The origin moves to the widget's centre, so the rotation keeps the glyph in place; the
        // text rectangle is laid around that origin. A turn of 0.5 rotates by 180 degrees and
        // points the chevron up.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.rotate(turn_ * 360.0);
        painter.setFont(AppIcons::font(18));
        painter.setPen(mutedOf(themeOf(this)));
        painter.drawText(QRectF(-width() / 2.0, -height() / 2.0, width(), height()), Qt::AlignCenter, AppIcons::glyph(*glyph));
    }

private:
    double turn_ = 0;
};

} // namespace

// Builds the clickable header and takes over the child, which may be null. The child stays hidden
// until apply opens the section.
ExpandableSection::ExpandableSection(const QString& title, QWidget* child, QWidget* parent) : QFrame(parent), child_(child)
{
    setObjectName(QStringLiteral("expandable-section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(12);
    header_ = new ClickRow(this);
    header_->setObjectName(QStringLiteral("expandable-header"));
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = plainLabel(title, header_);
    subtitle_ = plainLabel(QString(), header_);
    subtitle_->setObjectName(QStringLiteral("expandable-subtitle"));
    // The labels let the mouse through, so a click on the text counts as a click on the header.
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    subtitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    headerRow->addLayout(texts, 1);
    chevron_ = new TurningChevron(header_);
    chevron_->setObjectName(QStringLiteral("expandable-chevron"));
    turn_ = new QVariantAnimation(this);
    turn_->setDuration(chevronTurnMs);
    // Each step of the animation is handed to the chevron, which repaints itself; the chevron is
    // the connection's context, so it ends with it.
    connect(turn_, &QVariantAnimation::valueChanged, chevron_,
            [chevron = static_cast<TurningChevron*>(chevron_)](const QVariant& value) { chevron->setTurn(value.toDouble()); });
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    headerRow->addWidget(chevron_);
    column->addWidget(header_);
    connect(header_, &QAbstractButton::clicked, this, [this] {
        if (const auto callback = onToggle_)
            callback();
    });
    if (child_) {
        child_->setParent(this);
        column->addWidget(child_);
        child_->hide();
    }
}

// Shows the owner's state; a header click does not fold anything by itself. The child appears or
// disappears at once and only the chevron is animated. A repeated call with the same state lets a
// running turn go on.
void ExpandableSection::apply(const QString& subtitle, bool expanded, std::function<void()> onToggle)
{
    subtitle_->setText(subtitle);
    expanded_ = expanded;
    onToggle_ = std::move(onToggle);
    header_->setEnabled(bool(onToggle_));
    if (child_)
        child_->setVisible(expanded_);
    chevron_->setProperty("chevron", expanded_ ? QStringLiteral("up") : QStringLiteral("down"));
    auto* chevron = static_cast<TurningChevron*>(chevron_);
    const double target = expanded_ ? 0.5 : 0.0;
    if (!applied_) {
        // The first state shows as it is; only changes turn.
        applied_ = true;
        chevron->setTurn(target);
    } else if (chevron->turn() != target && (turn_->state() == QAbstractAnimation::Stopped || turn_->endValue().toDouble() != target)) {
        turn_->stop();
        // The turn starts at the angle now shown: folding at 0.2 on the way to 0.5 runs from 0.2
        // back to 0, without a jump.
        turn_->setStartValue(chevron->turn());
        turn_->setEndValue(target);
        turn_->start();
    }
}

// Keeps a pointer to a TextTheme member and not a style, so restyle reads that style afresh from
// whichever theme is current.
void ExpandableSection::setTitleStyle(TextStyle TextTheme::*style, int weight)
{
    titleStyle_ = style;
    titleWeight_ = weight;
    restyle();
}

double ExpandableSection::chevronTurn() const
{
    return static_cast<TurningChevron*>(chevron_)->turn();
}

void ExpandableSection::restyle()
{
    const AppTheme& theme = themeOf(this);
    const QColor panel = theme.palette.panelGradientStart.isValid() ? theme.palette.panelGradientStart : theme.scheme.surface;
    // The object name in the selector keeps the fill and border off the labels inside, which are
    // QFrames as well.
    setStyleSheetIfChanged(this, QStringLiteral("QFrame#expandable-section { background-color: %1; border: 1px solid %2;"
                                                " border-radius: %3px; }")
                                     .arg(rgba(colorAt(panel, 0.55)), rgba(colorAt(borderOf(theme), 0.8)))
                                     .arg(form::sectionRadius));
    styleLabel(title_, theme.textTheme.*titleStyle_, textOf(theme), titleWeight_);
    styleLabel(subtitle_, theme.textTheme.bodySmall, mutedOf(theme));
    // The chevron reads its colour while painting, so a repaint is enough.
    chevron_->update();
}

// ---- ExpandableChoiceGroup

ExpandableChoiceGroup::ExpandableChoiceGroup(const QString& title, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("expandable-choice-group"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // Created without a parent because the section takes it over as its child.
    group_ = new ChoiceGroup(QString());
    section_ = new ExpandableSection(title, group_, this);
    column->addWidget(section_);
}

// Passes the owner's state on to both parts. An empty selection shows the prompt as subtitle; with
// "A" selected it reads "已选择：A".
void ExpandableChoiceGroup::apply(const QString& selected, const QStringList& options, bool expanded,
                                  std::function<void()> onToggle, std::function<void(const QString&)> onChanged)
{
    section_->apply(selected.isEmpty() ? QStringLiteral("点击展开后可选填") : QStringLiteral("已选择：") + selected, expanded,
                    std::move(onToggle));
    group_->apply(selected, options, std::move(onChanged), true);
}

} // namespace korvel
