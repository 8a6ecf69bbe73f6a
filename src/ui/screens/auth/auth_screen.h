#pragma once

// The sign-in page shown while nobody is signed in: one card with a login form and a
// three-step registration, and a password reset dialog offered after repeated
// wrong-password refusals. It signs in through AppState and never navigates on its
// own: once the state is signed in, the frame replaces the page.

#include "async/task_scope.h"

#include <QCoro/QCoroTask>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

struct AppContext;
struct AppTheme;
struct SystemMetaConfig;
class AppState;
class PageBackdrop;

class BusyButton;
class ChoiceGroup;
class CountdownTicker;
class ExpandableChoiceGroup;
class FormField;
class PasswordEyeToggle;
class TextController;

namespace auth {
class AuthSection;
class EmailVerificationField;
class ModeChip;
class RegisterStepHeader;
class RegisterThemeCard;
} // namespace auth

class AuthScreen : public QWidget {
    Q_OBJECT
public:
    // The context (and its state) outlives the page.
    explicit AuthScreen(AppContext& context, QWidget* parent = nullptr);
    ~AuthScreen() override;

    bool isRegisterMode() const { return isRegisterMode_; }
    int registerStep() const { return registerStep_; }
    QString registerThemeKey() const { return registerThemeKey_; }
    // The theme the page shows for a registration theme key.
    static AppTheme themeForMode(const QString& key);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Typing goes to the page at once: the first field of the shown form takes the focus
    // (when `always` is false, only while no control of the page holds it).
    void focusFirstField(bool always);
    // ---- building
    void buildPage();
    QWidget* buildHeader();
    QWidget* buildLoginForm();
    // Builds the registration on its first opening; a start shows only the login form.
    void ensureRegisterForm();
    QWidget* buildRegisterForm();
    QWidget* buildRegisterStepOne();
    QWidget* buildRegisterStepTwo();
    QWidget* buildRegisterStepThree();
    QWidget* buildRegisterFooter();

    // Shows the current state in every widget.
    void refresh();
    void refreshRegisterForm();
    // The registration theme in register mode, the surrounding theme in login mode.
    void applyPageTheme();
    void updateCardWidth();
    void placeThemeCards(int columns);

    // ---- actions
    void showMessage(const QString& text);
    void setRegisterMode(bool registerMode);
    QCoro::Task<void> login();
    QCoro::Task<void> nextRegisterStep();
    QCoro::Task<void> registerAccount();
    QCoro::Task<bool> validateBasicStep();
    bool validateProfileStep();
    QCoro::Task<void> sendEmailCode(SystemMetaConfig config);
    void startEmailCodeCooldown(int seconds);
    void resetEmailCodeState();
    void onRegisterEmailEdited(const QString& text);
    void showResetPasswordDialog();

    AppContext* context_;
    AppState* state_;

    // ---- page state
    bool isRegisterMode_ = false;
    bool isSubmitting_ = false;
    bool isOrientationExpanded_ = false;
    bool isSendingEmailCode_ = false;
    bool isEmailCodeSent_ = false;
    bool obscureLoginPassword_ = true;
    // Starts hidden like every password field.
    bool obscureRegisterPassword_ = true;
    int failedLoginCount_ = 0;
    int registerStep_ = 0;
    int emailCodeCooldownSeconds_ = 0;
    QString selectedGender_;
    QString selectedOrientation_;
    QString registerThemeKey_ = QStringLiteral("pink");
    std::optional<QString> emailCodeStatus_;
    QString emailCodeSentTo_;
    // A step check (and the final one) is running: further presses wait for it.
    bool isCheckingStep_ = false;

    TextController* nicknameController_;
    TextController* emailController_;
    TextController* emailCodeController_;
    TextController* passwordController_;
    TextController* inviteCodeController_;
    TextController* ageController_;
    CountdownTicker* emailCodeTimer_;

    // The theme shown last: register mode and its key, or login mode.
    std::optional<QString> shownThemeKey_;
    bool themeApplied_ = false;
    // The theme the widgets' own colours were last taken from.
    std::shared_ptr<const AppTheme> styledWith_;
    bool restyling_ = false;

    // ---- widgets
    PageBackdrop* backdrop_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* card_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* modeTray_ = nullptr;
    auth::ModeChip* loginChip_ = nullptr;
    auth::ModeChip* registerChip_ = nullptr;

    QWidget* loginForm_ = nullptr;
    FormField* loginEmail_ = nullptr;
    FormField* loginPassword_ = nullptr;
    PasswordEyeToggle* loginEye_ = nullptr;
    BusyButton* loginButton_ = nullptr;
    QPushButton* forgotButton_ = nullptr;

    QWidget* registerForm_ = nullptr;
    auth::RegisterStepHeader* stepHeader_ = nullptr;
    QWidget* steps_[3] = {nullptr, nullptr, nullptr};
    auth::EmailVerificationField* emailField_ = nullptr;
    QWidget* emailStatusRow_ = nullptr;
    QLabel* emailStatusIcon_ = nullptr;
    QLabel* emailStatusText_ = nullptr;
    FormField* registerPassword_ = nullptr;
    PasswordEyeToggle* registerEye_ = nullptr;
    FormField* inviteField_ = nullptr;
    ChoiceGroup* genderGroup_ = nullptr;
    FormField* nicknameField_ = nullptr;
    FormField* ageField_ = nullptr;
    ExpandableChoiceGroup* orientationGroup_ = nullptr;
    QGridLayout* themeGrid_ = nullptr;
    int themeColumns_ = 0;
    QList<auth::RegisterThemeCard*> themeCards_;
    QPushButton* backButton_ = nullptr;
    BusyButton* mainButton_ = nullptr;

    // The page's own work; the last member, so it ends first.
    TaskScope scope_;
};

} // namespace korvel
