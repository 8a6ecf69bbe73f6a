// Gallery entries of the sign-in pages: the login card at three widths, registration
// step 3 previewing each theme style, and the PIN lock.

#include "gallery.h"

#include "app/navigator.h"
#include "screens/auth/auth_parts.h"
#include "screens/auth/reset_password_dialog.h"
#include "screens/auth/auth_screen.h"
#include "screens/auth/privacy_lock_screen.h"
#include "state/app_state.h"

#include "support/state_fixture.h"

#include <QAbstractButton>
#include <QLineEdit>

#include <functional>

namespace korvel::gallery {

namespace {

// The reason settleUntil reports when one of the registration steps below is not reached in time.
constexpr const char* authNotReached = "the sign-in page did not reach the wanted step";

// A missing button is passed over in silence, and click() does nothing on a disabled one. A wrong
// name therefore shows up only later, when the awaited step does not come.
void press(QWidget* page, const QString& name)
{
    if (auto* button = page->findChild<QAbstractButton*>(name))
        button->click();
}

// Replaces the whole text of the field; like press, it ignores a name that is not found.
void type(QWidget* page, const QString& name, const QString& text)
{
    if (auto* edit = page->findChild<QLineEdit*>(name))
        edit->setText(text);
}

// Registration filled in up to step 3, with the gallery's theme style chosen there.
QWidget* registrationStepThree(GalleryScope& scope)
{
    testing::StateFixture& f = scope.state();
    // Email verification is switched off both in the service's answer and in the state's present
    // config, so the first step can be passed with just an address and a password, whichever of
    // the two the page goes by.
    f.service().on("GET", QStringLiteral("/meta/system-config"),
                   testing::FakeResponse::json({{"data", {{"register_email_verification_enabled", false}}}}));
    SystemMetaConfig config = SystemMetaConfig::defaultValue();
    config.registerEmailVerificationEnabled = false;
    f.state().systemMetaConfig = config;

    auto* page = new AuthScreen(*scope.context());
    press(page, QStringLiteral("mode-register"));
    type(page, QStringLiteral("register-email"), QStringLiteral("hoshino@example.com"));
    type(page, QStringLiteral("register-password"), QStringLiteral("password1"));
    press(page, QStringLiteral("register-next"));
    // Steps are counted from zero: 1 is the second step and 2, awaited below, is the third. The
    // fields of a step are filled only after it has been reached.
    settleUntil([page] { return page->registerStep() == 1; }, authNotReached);
    if (auto* gender = page->findChild<ChoiceGroup*>(QStringLiteral("gender-group")))
        if (QAbstractButton* chip = gender->chip(QStringLiteral("女生")))
            chip->click();
    type(page, QStringLiteral("register-nickname"), QStringLiteral("星野"));
    press(page, QStringLiteral("register-next"));
    settleUntil([page] { return page->registerStep() == 2; }, authNotReached);
    // The theme key is part of the card's object name. A key without a card would leave the page's
    // own choice in the picture, because press reports nothing.
    press(page, QStringLiteral("theme-card-") + scope.themeKey());
    return page;
}

} // namespace

// Only records the entries; each builder runs later with the scope of its own shot.
void registerAuthEntries(Gallery& gallery)
{
    for (const int width : {420, 1000, 1280}) {
        gallery.add(QStringLiteral("sign-in-%1").arg(width), QSize(width, 760),
                    [](GalleryScope& scope) -> QWidget* { return new AuthScreen(*scope.context()); });
    }
    gallery.add(QStringLiteral("register-step-3"), QSize(1000, 900), registrationStepThree);
    // The dialog opens on a navigator, so this entry returns a plain window holding one, with the
    // sign-in page beneath. The zero transition keeps the picture from catching the dialog half
    // way in.
    gallery.add(QStringLiteral("reset-password"), QSize(600, 760), [](GalleryScope& scope) -> QWidget* {
        auto* window = new QWidget;
        auto* navigator = new Navigator(window);
        navigator->setTransitionMs(0);
        navigator->resetTo(new AuthScreen(*scope.context()));
        ResetPasswordDialog::open(navigator, &scope.state().state(), QStringLiteral("reader@example.com"), {});
        return window;
    });
    // The lock is set in the state before the screen is built, so the screen starts out locked.
    gallery.add(QStringLiteral("privacy-lock"), QSize(600, 640), [](GalleryScope& scope) -> QWidget* {
        AppState& state = scope.state().state();
        state.privacySettings = LocalPrivacySettings{.launchPinEnabled = true, .launchPinHash = QStringLiteral("0")};
        state.isPrivacyLocked = true;
        return new PrivacyLockScreen(*scope.context());
    });
}

} // namespace korvel::gallery
