#pragma once

// The password reset of the sign-in page: asks the service for an e-mail code, then
// sets a new password with it. Shown as a dialog overlay; a click outside closes it at
// any time. Results of requests still running when it closes are reported through the
// page's callbacks; nothing of the closed dialog is touched. Its requests belong to the
// sign-in page: they end with that page, not with the dialog.

#include <QCoro/QCoroTask>

#include <QFrame>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvel {

class AppState;
class DialogRoute;
class TaskScope;
class Navigator;

class BusyButton;
class CountdownTicker;
class FormField;
class PasswordEyeToggle;
class TextController;

class ResetPasswordDialog : public QFrame {
    Q_OBJECT
public:
    struct PageCallbacks {
        // Shows a message on the sign-in page (also after the dialog has closed).
        std::function<void(const QString&)> showMessage;
        // A reset succeeded for this (normalised) e-mail.
        std::function<void(const QString&)> onReset;
        // The page's task scope and the page that owns it; requests run in it while the
        // page lives.
        TaskScope* scope = nullptr;
        QPointer<QObject> scopeOwner;
    };

    // Opens the dialog over everything the navigator holds, its e-mail field filled.
    static ResetPasswordDialog* open(Navigator* navigator, AppState* state, const QString& email, PageCallbacks page);

    DialogRoute* route() const { return route_; }
    // Shown and not closing.
    bool isOpen() const;
    // As wide as the dialog may be, so the code row and its button fit.
    QSize sizeHint() const override;

private:
    ResetPasswordDialog(AppState* state, const QString& email, PageCallbacks page);
    void refresh();
    QCoro::Task<void> sendCode();
    QCoro::Task<void> submitReset();
    void startCooldown(int seconds);
    void close();

    AppState* state_;
    PageCallbacks page_;
    QPointer<Navigator> navigator_;
    QPointer<DialogRoute> route_;

    bool sending_ = false;
    bool submitting_ = false;
    int cooldownSeconds_ = 0;
    bool obscureNewPassword_ = true;
    bool obscureConfirmPassword_ = true;

    TextController* emailController_;
    TextController* codeController_;
    TextController* newPasswordController_;
    TextController* confirmPasswordController_;
    CountdownTicker* countdown_;

    QLabel* title_ = nullptr;
    QLabel* codeLabel_ = nullptr;
    FormField* emailField_ = nullptr;
    QLineEdit* codeEdit_ = nullptr;
    BusyButton* sendButton_ = nullptr;
    FormField* newPasswordField_ = nullptr;
    FormField* confirmPasswordField_ = nullptr;
    PasswordEyeToggle* newPasswordEye_ = nullptr;
    PasswordEyeToggle* confirmPasswordEye_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* submitButton_ = nullptr;
};

} // namespace korvel
