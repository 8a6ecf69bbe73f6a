/*
 * Builds the reset dialog and runs its two requests, one that sends an e-mail code and one that
 * sets the new password. Both are coroutines started detached from the buttons: they check the
 * input, raise a busy flag, call the app state and report through the callbacks copied from the
 * page. The dialog can close or be deleted during a wait, so what follows a wait uses the
 * coroutine's own copies and touches the dialog only after checking that it is still open.
 * refresh() turns the flags, the cooldown and the theme into what the widgets show, and is called
 * after changes to them.
 */
#include "screens/auth/reset_password_dialog.h"

#include "app/navigator.h"
#include "async/spawn.h"
#include "async/task_scope.h"
#include "screens/auth/auth_parts.h"
#include "state/app_state.h"
#include "theme/app_theme.h"
#include "utils/text_utils.h"
#include "widgets/widget_helpers.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace korvel {

using namespace auth;

namespace {

// Shared by both widgets so that they line up in the row.
constexpr int codeRowHeight = 52; // the code field and its send button

} // namespace

// The constructor is private, so this is the way to get a dialog. It needs a non-null navigator,
// which it uses at once to show the dialog.
ResetPasswordDialog* ResetPasswordDialog::open(Navigator* navigator, AppState* state, const QString& email,
                                               PageCallbacks page)
{
    auto* dialog = new ResetPasswordDialog(state, email, std::move(page));
    dialog->navigator_ = navigator;
    DialogOptions options;
    options.barrierDismissible = true;
    options.blurBelow = true;
    dialog->route_ = navigator->showDialog(dialog, options);
    // The constructor styled the widgets before the dialog had its place under the navigator;
    // styles and theme-dependent values are applied again now that it is there.
    restyleTree(dialog);
    dialog->refresh();
    return dialog;
}

// Creates the widgets and wires the buttons; the route is still null at this point, so isOpen() is
// false until open() has stored it.
ResetPasswordDialog::ResetPasswordDialog(AppState* state, const QString& email, PageCallbacks page)
    : state_(state), page_(std::move(page))
{
    setObjectName(QStringLiteral("reset-password-dialog"));
    setProperty("korvelRole", QStringLiteral("dialog"));
    setFrameShape(QFrame::NoFrame);
    setMaximumWidth(440);
    setMinimumWidth(300);

    // The controllers and the ticker are children of the dialog and are deleted with it, which is
    // why the coroutines read the texts before they wait.
    emailController_ = new TextController(email, this);
    codeController_ = new TextController({}, this);
    newPasswordController_ = new TextController({}, this);
    confirmPasswordController_ = new TextController({}, this);
    countdown_ = new CountdownTicker(this);
    countdown_->setObjectName(QStringLiteral("reset-code-countdown"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 22, 24, 18);
    outer->setSpacing(16);
    title_ = new QLabel(QStringLiteral("重设密码"), this);
    title_->setTextFormat(Qt::PlainText);
    outer->addWidget(title_);

    auto* scroll = transparentScrollArea(this);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("reset-content"));
    // Limited by object name to this one widget; a bare background rule would also reach the
    // fields inside it.
    content->setStyleSheet(QStringLiteral("QWidget#reset-content { background: transparent; }"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    emailField_ = new FormField(QStringLiteral("邮箱"), QStringLiteral("name@example.com"), emailController_,
                                FormField::Keyboard::email, content);
    emailField_->edit()->setObjectName(QStringLiteral("reset-email"));
    column->addWidget(emailField_);

    codeLabel_ = new QLabel(QStringLiteral("邮箱验证码"), content);
    codeLabel_->setTextFormat(Qt::PlainText);
    column->addWidget(codeLabel_);
    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(10);
    codeEdit_ = new QLineEdit(content);
    codeEdit_->setObjectName(QStringLiteral("reset-code"));
    codeEdit_->setPlaceholderText(QStringLiteral("请输入 4 位验证码"));
    setKeyboard(codeEdit_, Keyboard::number);
    codeEdit_->setMinimumHeight(codeRowHeight);
    // From here the code is read through the controller, as with the other three fields.
    codeController_->bind(codeEdit_);
    sendButton_ = new BusyButton(content);
    sendButton_->setObjectName(QStringLiteral("reset-send-code"));
    sendButton_->setFixedHeight(codeRowHeight);
    connect(sendButton_, &QPushButton::clicked, this, [this] {
        // The same condition that refresh() uses to enable the button: no request running and no
        // cooldown left.
        if (!sending_ && cooldownSeconds_ <= 0)
            // Outlives the dialog: its result is still reported on the sign-in page. Its
            // request runs in the page's scope and ends with the page (see sendCode).
            spawnDetached(sendCode(), "send reset code");
    });
    codeRow->addWidget(codeEdit_, 1);
    codeRow->addWidget(sendButton_);
    column->addLayout(codeRow);

    newPasswordField_ = new FormField(QStringLiteral("新密码"), QStringLiteral("至少 8 位"), newPasswordController_,
                                      FormField::Keyboard::text, content);
    newPasswordField_->edit()->setObjectName(QStringLiteral("reset-new-password"));
    newPasswordEye_ = new PasswordEyeToggle;
    newPasswordField_->setSuffix(newPasswordEye_);
    column->addWidget(newPasswordField_);
    confirmPasswordField_ = new FormField(QStringLiteral("确认新密码"), QStringLiteral("请再次输入新密码"),
                                          confirmPasswordController_, FormField::Keyboard::text, content);
    confirmPasswordField_->edit()->setObjectName(QStringLiteral("reset-confirm-password"));
    confirmPasswordEye_ = new PasswordEyeToggle;
    confirmPasswordField_->setSuffix(confirmPasswordEye_);
    column->addWidget(confirmPasswordField_);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    cancelButton_ = new QPushButton(QStringLiteral("取消"), this);
    cancelButton_->setObjectName(QStringLiteral("reset-cancel"));
    cancelButton_->setProperty("korvelVariant", QStringLiteral("text"));
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        // Cancel does nothing while the reset is being submitted; refresh() also disables it for
        // that time.
        if (!submitting_)
            close();
    });
    submitButton_ = new QPushButton(this);
    submitButton_->setObjectName(QStringLiteral("reset-submit"));
    connect(submitButton_, &QPushButton::clicked, this, [this] {
        if (!submitting_)
            spawnDetached(submitReset(), "reset password"); // as the code request above
    });
    actions->addWidget(cancelButton_);
    actions->addWidget(submitButton_);
    outer->addLayout(actions);
    refresh();
}

QSize ResetPasswordDialog::sizeHint() const
{
    QSize hint = QFrame::sizeHint();
    // Asks for the full allowed width: a natural width of 360 becomes 440, the maximum set in the
    // constructor.
    hint.setWidth(std::max(hint.width(), maximumWidth()));
    return hint;
}

bool ResetPasswordDialog::isOpen() const
{
    // The route pointer turns null once the route is deleted, so this also answers for a dialog
    // whose route has already gone.
    return route_ && !route_->isClosing();
}

void ResetPasswordDialog::close()
{
    // The dialog can live on while its route is closing, so the ticker is stopped here rather than
    // left to the destructor.
    countdown_->stop();
    // Either may be gone already; then there is nothing left to close.
    if (navigator_ && route_)
        navigator_->closeDialog(route_);
}

void ResetPasswordDialog::refresh()
{
    // Can be called at any time after the widgets exist: it reads the fields and sets the widgets
    // to match, without changing the fields.
    const auto theme = AppTheme::of(this);
    TextStyle titleStyle = theme->textTheme.titleLarge;
    titleStyle.weight = 700;
    title_->setFont(titleStyle.font());
    codeLabel_->setFont(theme->textTheme.titleSmall.font());
    // Outlined rather than filled, otherwise in the look of the other fields: their
    // radius, inner spacing, text style and colour; wide enough for its whole hint.
    setStyleSheetIfChanged(codeEdit_, QStringLiteral("QLineEdit { background: transparent; border: %1px solid %2;"
                                                     " border-radius: %3px; padding: 0 %4px; color: %5; }"
                                                     " QLineEdit:focus { border-color: %6; }")
                                          .arg(std::max(1, int(theme->input.enabledBorder.width)))
                                          .arg(rgba(theme->input.enabledBorder.color))
                                          .arg(form::fieldRadius)
                                          .arg(form::fieldPaddingH)
                                          .arg(rgba(textOf(*theme)), rgba(theme->input.focusedBorder.color)));
    codeEdit_->setFont(theme->textTheme.bodyLarge.font());
    // Measured with the font set on the line above, so the order matters: with the earlier font
    // the width could be too small for the hint.
    codeEdit_->setMinimumWidth(QFontMetrics(codeEdit_->font()).horizontalAdvance(codeEdit_->placeholderText())
                               + 2 * form::fieldPaddingH + 8);

    // The caption is the send text at 0 and the remaining time otherwise, for example "59s" at 59;
    // sending_ is passed along as the button's busy state.
    sendButton_->setLook(cooldownSeconds_ < 1 ? QStringLiteral("发送验证码")
                                              : QString::number(cooldownSeconds_) + QStringLiteral("s"),
                         QIcon(), sending_);
    sendButton_->setEnabled(!sending_ && cooldownSeconds_ <= 0);

    newPasswordField_->setObscured(obscureNewPassword_);
    // The eye gets its current state and a callback on each refresh. The callback flips the flag
    // and refreshes again, which updates both the field and the eye.
    newPasswordEye_->apply(obscureNewPassword_, [this] {
        obscureNewPassword_ = !obscureNewPassword_;
        refresh();
    });
    confirmPasswordField_->setObscured(obscureConfirmPassword_);
    confirmPasswordEye_->apply(obscureConfirmPassword_, [this] {
        obscureConfirmPassword_ = !obscureConfirmPassword_;
        refresh();
    });

    cancelButton_->setEnabled(!submitting_);
    submitButton_->setText(submitting_ ? QStringLiteral("提交中...") : QStringLiteral("确认重设"));
    submitButton_->setEnabled(!submitting_);
}

// Starts the pause before another code can be requested, replacing one that is still counting.
void ResetPasswordDialog::startCooldown(int seconds)
{
    countdown_->stop();
    // The value comes from the service's answer, so it is bounded: 900 becomes 600 and -5 becomes
    // 0. With 0 no ticker starts and the button is free as soon as sending_ drops.
    cooldownSeconds_ = std::clamp(seconds, 0, 600);
    if (cooldownSeconds_ > 0) {
        countdown_->start([this] {
            // Counts down to 1 and then finishes: from 2, the first tick leaves 1, the second
            // stops the ticker and sets 0, which enables the button again.
            if (cooldownSeconds_ > 1) {
                --cooldownSeconds_;
            } else {
                countdown_->stop();
                cooldownSeconds_ = 0;
            }
            refresh();
        });
    }
    refresh();
}

QCoro::Task<void> ResetPasswordDialog::sendCode()
{
    // Read before the first wait, so later edits in the field do not affect this request.
    const QString email = normalizedEmail(emailController_->text());
    // Copied now: the dialog may be gone when the answer comes.
    const std::function<void(const QString&)> showMessage = page_.showMessage;
    if (!isValidEmail(email)) {
        showMessage(QStringLiteral("请先输入正确的邮箱。"));
        co_return;
    }
    sending_ = true;
    refresh();

    QPointer<ResetPasswordDialog> self(this);
    // Stricter than a null check: a dialog that still exists but is closing counts as gone, so no
    // cooldown is started on it.
    const auto stillOpen = [self] { return self && self->isOpen(); };
    AppState* state = state_;
    // A copy in the coroutine's frame, because page_ is destroyed with the dialog.
    const PageCallbacks page = page_;
    try {
        // scope is a plain pointer into the page, so it is used just while scopeOwner, which turns
        // null when the page is deleted, still says the page is there. Without both, the request
        // is run directly.
        auto request = page.scope && page.scopeOwner
                           ? page.scope->run([state, email] { return state->sendResetPasswordCode(email); })
                           : state->sendResetPasswordCode(email);
        const Json answer = co_await request;
        // A missing or unreadable cooldown still means the code went out.
        if (stillOpen())
            startCooldown(cooldownSecondsOf(answer));
        // Outside the check above, so the user learns that the code was sent even after closing
        // the dialog.
        showMessage(QStringLiteral("验证码已发送，未收到请检查垃圾邮箱。"));
    } catch (const TaskAbandoned&) {
        // Caught ahead of the general handler, which would otherwise try to show a message on a
        // page that no longer exists.
        throw; // the sign-in page has gone
    } catch (...) {
        // A failure starts no cooldown, so the button can be used again right after the reset of
        // sending_ below.
        showMessage(normalizeError(std::current_exception()));
    }
    if (!stillOpen())
        co_return;
    sending_ = false;
    refresh();
}

QCoro::Task<void> ResetPasswordDialog::submitReset()
{
    // All input is copied up front: the checks and the request work on the same values, whatever
    // happens to the fields during the wait.
    const QString email = normalizedEmail(emailController_->text());
    const QString code = trimText(codeController_->text());
    // Unlike the code, the passwords are not trimmed; spaces at either end are part of them and
    // count towards the length.
    const QString newPassword = newPasswordController_->text();
    const QString confirmPassword = confirmPasswordController_->text();
    const PageCallbacks page = page_;
    // The checks run from the e-mail down to the repeated password and stop at the first that
    // fails, so one message is shown at a time and no request is made.
    if (!isValidEmail(email)) {
        page.showMessage(QStringLiteral("邮箱格式不正确。"));
        co_return;
    }
    // Counted after trimming, so a pasted " 1234 " is accepted as four characters.
    if (code.size() != 4) {
        page.showMessage(QStringLiteral("请输入 4 位邮箱验证码。"));
        co_return;
    }
    if (newPassword.size() < 8) {
        page.showMessage(QStringLiteral("新密码至少需要 8 位。"));
        co_return;
    }
    if (newPassword != confirmPassword) {
        page.showMessage(QStringLiteral("两次输入的新密码不一致。"));
        co_return;
    }
    // Set after the checks, so a rejected input leaves the buttons enabled.
    submitting_ = true;
    refresh();

    QPointer<ResetPasswordDialog> self(this);
    const auto stillOpen = [self] { return self && self->isOpen(); };
    AppState* state = state_;
    try {
        // The same choice as in sendCode(). The lambda names only locals, so its copies do not
        // include the dialog's this pointer.
        auto request = page.scope && page.scopeOwner
                           ? page.scope->run([=] { return state->resetPassword(code, confirmPassword, email, newPassword); })
                           : state->resetPassword(code, confirmPassword, email, newPassword);
        co_await request;
        // The page hears of the new password whether or not the dialog is still open; the dialog
        // is closed after that, and the message comes last.
        page.onReset(email);
        if (stillOpen())
            self->close();
        page.showMessage(QStringLiteral("密码已重设，请使用新密码登录。"));
    } catch (const TaskAbandoned&) {
        throw;
    } catch (...) {
        page.showMessage(normalizeError(std::current_exception()));
    }
    if (!stillOpen())
        co_return;
    // Reached with the dialog still open, as after a failed request: the typed values are kept and
    // the buttons come back for another try.
    submitting_ = false;
    refresh();
}

} // namespace korvel
