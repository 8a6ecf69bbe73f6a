/*
 * Shows a centred card with a PIN field, and turns a click on its button into one unlock attempt
 * against the app state. submit() checks the typed text, sends the PIN's hash to unlockWithPin()
 * and records the outcome in errorText_ and checking_; it does not touch the labels itself.
 * refresh() then derives the error line, the wait line and the button from those two fields, the
 * state's current attempt delay and the theme. So any change to these fields has to be followed by
 * refresh() to become visible.
 */
#include "screens/auth/privacy_lock_screen.h"

#include "app/app_context.h"
#include "async/spawn.h"
#include "state/app_state.h"
#include "theme/app_theme.h"
#include "utils/privacy_pin.h"
#include "utils/text_utils.h"
#include "widgets/widget_helpers.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace korvel {

namespace {

// Exactly four ASCII digits: digits of other scripts (full-width ones from an input
// method, for instance) are not a PIN.
const QRegularExpression& pinPattern()
{
    // Built once, on the first call. The anchoring makes the whole text count: "12345" contains
    // four digits but does not match.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4}")));
    return pattern;
}

} // namespace

PrivacyLockScreen::PrivacyLockScreen(AppContext& context, QWidget* parent)
    : QWidget(parent), context_(&context), state_(context.appState)
{
    setObjectName(QStringLiteral("privacy-lock-screen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);

    // The card and its 24 px margin together are at most 420 wide.
    auto* holder = new QWidget(this);
    holder->setMaximumWidth(420);
    holder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(24, 24, 24, 24);
    auto* card = new QFrame(holder);
    card->setObjectName(QStringLiteral("privacy-lock-card"));
    card->setProperty("korvelRole", QStringLiteral("card"));
    holderLayout->addWidget(card);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    title_ = plainLabel(QStringLiteral("隐私保护"), card);
    prompt_ = plainLabel(QStringLiteral("请输入解锁密码"), card);
    column->addWidget(title_);
    column->addWidget(prompt_);

    fieldLabel_ = plainLabel(QStringLiteral("4 位启动密码"), card);
    column->addWidget(fieldLabel_);
    pinEdit_ = new QLineEdit(card);
    pinEdit_->setObjectName(QStringLiteral("pin"));
    pinEdit_->setEchoMode(QLineEdit::Password);
    // Hidden digits show as "•" whatever the platform's own mask character is.
    pinEdit_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    pinEdit_->setMaxLength(4);
    pinEdit_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // Zero to four digits are acceptable here, so a half-typed PIN can stand in the field;
    // submit() is where exactly four are demanded.
    pinEdit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), pinEdit_));
    column->addWidget(pinEdit_);
    error_ = plainLabel({}, card);
    error_->setObjectName(QStringLiteral("pin-error"));
    column->addWidget(error_);
    wait_ = plainLabel({}, card);
    wait_->setObjectName(QStringLiteral("pin-wait"));
    column->addWidget(wait_);

    unlockButton_ = new QPushButton(card);
    unlockButton_->setObjectName(QStringLiteral("unlock"));
    connect(unlockButton_, &QPushButton::clicked, this, [this] {
        // submit() sets checking_ before it first waits, so a click arriving during a check starts
        // no second attempt.
        if (!checking_)
            scope_.spawn(submit(), "unlock");
    });
    column->addWidget(unlockButton_, 0, Qt::AlignRight);

    // The holder takes the width up to its maximum; the stretches share what is left.
    row->addWidget(holder, 1000);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    // The button has no caption until this call, and the error and wait lines are hidden by it
    // while they have nothing to say.
    refresh();
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { refresh(); });
}

void PrivacyLockScreen::paintEvent(QPaintEvent*)
{
    // The theme is looked up at paint time, so a repaint is enough to pick up a new background.
    QPainter painter(this);
    painter.fillRect(rect(), AppTheme::of(this)->scaffoldBackground);
}

void PrivacyLockScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The attempt delay may have changed while the page was hidden, so the wait line is worked out
    // again.
    refresh();
    QPointer<QLineEdit> edit(pinEdit_);
    // Focus is set on a later turn of the event loop, once this show event has been dealt with;
    // the pointer covers the field being deleted before then.
    QTimer::singleShot(0, this, [edit] {
        if (edit)
            edit->setFocus(Qt::OtherFocusReason);
    });
}

void PrivacyLockScreen::refresh()
{
    const auto theme = AppTheme::of(this);
    title_->setFont(theme->textTheme.headlineSmall.font());
    prompt_->setFont(theme->textTheme.bodyMedium.font());
    fieldLabel_->setFont(theme->textTheme.titleSmall.font());
    const QString errorColor = rgba(theme->scheme.error);
    error_->setText(errorText_);
    error_->setVisible(!errorText_.isEmpty());
    error_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(errorColor));

    // After repeated wrong PINs the state makes each attempt wait; say how long.
    const std::chrono::milliseconds delay = state_->pinAttemptDelay();
    // Rounds up to whole seconds, so a short rest of the delay does not read as none: 1 ms gives
    // 1000 / 1000 = 1, 1500 ms gives 2499 / 1000 = 2, and 0 gives 999 / 1000 = 0, which hides the
    // line.
    const qint64 seconds = (delay.count() + 999) / 1000;
    wait_->setText(seconds > 0 ? QStringLiteral("错误次数较多，下次校验需等待 %1 秒").arg(seconds) : QString());
    wait_->setVisible(seconds > 0);
    wait_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(rgba(theme->palette.mutedText)));

    unlockButton_->setText(checking_ ? QStringLiteral("校验中...") : QStringLiteral("解锁"));
    unlockButton_->setEnabled(!checking_);
}

QCoro::Task<void> PrivacyLockScreen::submit()
{
    const QString pin = trimText(pinEdit_->text());
    // A malformed PIN ends here without reaching the state, and the typed text stays in the field.
    if (!pinPattern().match(pin).hasMatch()) {
        errorText_ = QStringLiteral("请输入 4 位数字密码");
        refresh();
        co_return;
    }
    checking_ = true;
    errorText_.clear();
    refresh();

    // The page may be deleted while the check runs, since unlocking is what removes it. The state
    // pointer is copied for the same reason: the task below captures it and the hash, not the
    // page.
    QPointer<PrivacyLockScreen> self(this);
    AppState* state = state_;
    bool ok = false;
    try {
        auto attempt = scope_.run([state, hash = hashPrivacyPin(pin)] { return state->unlockWithPin(hash); });
        ok = co_await attempt;
    } catch (...) {
        // An exception is treated as a failed attempt and gets the same message as a wrong PIN.
        ok = false;
    }
    // Has to come before the first use of a member after the wait.
    if (!self)
        co_return;
    checking_ = false;
    if (ok) {
        errorText_.clear();
    } else {
        errorText_ = QStringLiteral("密码错误");
        pinEdit_->clear();
    }
    // Also reads the attempt delay again, so a wait imposed by this failure appears together with
    // the error.
    refresh();
}

} // namespace korvel
