/*
 * Registers accounts through the sign-in page against a fake service and checks both what the user
 * sees and which requests went out. RegisterPage installs the answers and the matching state,
 * builds the page and switches it to registration; its helpers then fill a step and wait until the
 * page has moved on. registerStep() counts from 0: account data, profile, then theme and the final
 * request, so passStepTwo() needs passStepOne() before it. The page's checks finish
 * asynchronously, so tests wait for a step, message or request before they count anything. The
 * last two tests use single widgets without the page.
 */
#include "screens/auth/auth_parts.h"
#include "screens/auth/auth_screen.h"
#include "support/json_compare.h"
#include "support/screen_harness.h"
#include "support/widget_lookup.h"

#include "state/app_state.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QImage>
#include "widgets/widget_helpers.h"
#include <QTest>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Gives null for a widget that exists but is not visible, so tests use the result as a yes or no.
// RegisterPage::edit() uses findChild() instead and reaches hidden fields too.
template <typename T = QWidget>
T* shown(const QWidget* root, const QString& name)
{
    return shownChild<T>(root, name);
}

Json systemConfig(bool verification)
{
    return {{"data", {{"register_email_verification_enabled", verification}, {"smtp_enabled", true}}}};
}

// The sign-in page switched to registration, with the service's configuration in place.
struct RegisterPage {
    ScreenHarness h;
    AuthScreen* page = nullptr;

    // The answers and the state are in place before the page is built. The verification flag goes
    // into both the served configuration and the state, so the two agree whichever one the page
    // reads. Tests may call on() again for a route to replace its answer for later requests.
    explicit RegisterPage(bool verification, int width = 1000, const AppTheme& theme = AppTheme::pink())
        : h(width, 900, theme)
    {
        FakeService& s = service();
        h.fixture.serveBootstrapRoutes();
        s.on("GET", u"/meta/system-config"_s, FakeResponse::json(systemConfig(verification)));
        // The gender list holds an unusual choice and leaves out 男生, so a test can tell these
        // published options from any other list.
        s.on("GET", u"/meta/register-flow"_s,
             FakeResponse::json({{"data",
                                  {{"gender_options", {"星际旅人", "女生"}},
                                   {"orientation_options", {"双性恋", "无性恋"}}}}}));
        s.on("POST", u"/auth/send-email-code"_s, FakeResponse::json({{"data", {{"cooldown_seconds", 30}}}}));
        s.on("POST", u"/auth/verify-email-code"_s, FakeResponse::json({{"data", Json::object()}}));
        s.on("POST", u"/auth/verify-invite-code"_s, FakeResponse::json({{"data", Json::object()}}));
        SystemMetaConfig config = SystemMetaConfig::defaultValue();
        config.registerEmailVerificationEnabled = verification;
        config.smtpEnabled = true;
        h.fixture.state().systemMetaConfig = config;
        page = h.show(new AuthScreen(*h.context));
        click(u"mode-register"_s);
    }

    FakeService& service() { return h.fixture.service(); }
    QLineEdit* edit(const QString& name) const { return page->findChild<QLineEdit*>(name); }
    auth::EmailVerificationField* emailField() const { return page->findChild<auth::EmailVerificationField*>(); }
    CountdownTicker* countdown() const { return page->findChild<CountdownTicker*>(u"email-code-countdown"_s); }
    // An invisible status label reads as empty text, so an empty result covers both a cleared and
    // a hidden status.
    QString statusText() const
    {
        auto* label = shown<QLabel>(page, u"email-code-status-text"_s);
        return label ? label->text() : QString();
    }

    // A missing button is recorded as a failure under its name, but QVERIFY2 leaves only this
    // helper; the calling test continues with its next line.
    void click(const QString& name)
    {
        auto* button = page->findChild<QAbstractButton*>(name);
        QVERIFY2(button, qPrintable(name));
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Presses the footer's main button; its checks run on without waiting here.
    void pressMain() { click(u"register-next"_s); }
    // Returns once the button is no longer busy, whether the code was sent, the service refused or
    // the address was rejected without a request. The caller has to check which of these happened.
    void sendCode(const QString& email)
    {
        edit(u"register-email"_s)->setText(email);
        click(u"register-send-code"_s);
        QTRY_VERIFY(!emailField()->sendButton()->isBusy());
    }
    // Step 1 filled so that it passes (a code is sent first when one is needed).
    void passStepOne()
    {
        // The branch follows the flag the constructor put into the state. With verification on,
        // the first step is refused until a code has been sent, so sendCode() has to come before
        // the code is entered.
        if (h.fixture.state().systemMetaConfig.registerEmailVerificationEnabled) {
            sendCode(u"new@example.com"_s);
            // The default answer of the service accepts whatever code it gets; "1234" only has to
            // meet the page's length of four.
            edit(u"register-code"_s)->setText(u"1234"_s);
        } else {
            edit(u"register-email"_s)->setText(u"new@example.com"_s);
        }
        edit(u"register-password"_s)->setText(u"password1"_s);
        pressMain();
        QTRY_COMPARE(page->registerStep(), 1);
    }
    // The age is left at its starting value, which passes the check; an emptied age field would be
    // refused. Gender and nickname have no passing default and must be set here.
    void passStepTwo()
    {
        page->findChild<ChoiceGroup*>(u"gender-group"_s)->chip(u"女生"_s)->click();
        edit(u"register-nickname"_s)->setText(u"小雨"_s);
        pressMain();
        QTRY_COMPARE(page->registerStep(), 2);
    }
};

Json bodyOf(const FakeRequest& request) { return request.json(); }

} // namespace

class TestRegistration : public QObject {
    Q_OBJECT
private slots:
    // Walks through all three steps with padded input, to show which values are trimmed, which are
    // changed further and which are sent exactly as typed.
    void fullRegistrationSendsWhatWasEntered()
    {
        RegisterPage p(true);
        FakeService& s = p.service();
        s.on("POST", u"/auth/register"_s,
             FakeResponse::json({{"data", {{"token", "t-9"}, {"session", StateFixture::sessionJson(9, u"小雨"_s)}}}}));

        // Step 1: the code goes to the normalised e-mail.
        p.sendCode(u" New@Example.com "_s);
        // For the code request the address is trimmed and lower-cased. The label checked below
        // keeps the capitals and loses only the spaces.
        KORVEL_COMPARE_JSON(bodyOf(s.requestsTo(u"/auth/send-email-code"_s).value(0)), Json({{"email", "new@example.com"}}));
        QCOMPARE(p.statusText(), u"验证码已发送，未收到请检查垃圾邮箱。"_s);
        auto* field = p.emailField();
        QVERIFY(field->isCodeEntry());
        QCOMPARE(field->label()->text(), u"邮箱验证码"_s);
        QCOMPARE(shown<QLabel>(field, u"email-sent-to"_s)->text(), u"New@Example.com"_s);
        // Once the code is sent, the code field and the resend button take the place of the e-mail
        // field and the send button. The replaced widgets still exist, so shown() is needed to
        // tell the difference.
        QVERIFY(shown(field, u"register-code"_s));
        QVERIFY(!shown(field, u"register-email"_s));
        QVERIFY(shown(field, u"register-resend-code"_s));
        QVERIFY(!shown(field, u"register-send-code"_s));

        // The page trims before it checks: " 1234 " has six characters but counts as a code of
        // four.
        p.edit(u"register-code"_s)->setText(u" 1234 "_s);
        p.edit(u"register-password"_s)->setText(u"pass word"_s);
        p.edit(u"register-invite"_s)->setText(u" Friend_01 "_s);
        p.pressMain();
        QTRY_COMPARE(p.page->registerStep(), 1);
        KORVEL_COMPARE_JSON(bodyOf(s.requestsTo(u"/auth/verify-email-code"_s).value(0)),
                            Json({{"email", "new@example.com"}, {"email_code", "1234"}}));
        KORVEL_COMPARE_JSON(bodyOf(s.requestsTo(u"/auth/verify-invite-code"_s).value(0)),
                            Json({{"invite_code", "Friend_01"}}));

        // Step 2 offers the choices the service published meanwhile.
        auto* gender = p.page->findChild<ChoiceGroup*>(u"gender-group"_s);
        QVERIFY(gender->chip(u"星际旅人"_s));
        // chip() gives null for a choice that is not in the group, which is how the test sees that
        // the published list is the one in use.
        QVERIFY(!gender->chip(u"男生"_s));
        QTest::mouseClick(gender->chip(u"星际旅人"_s), Qt::LeftButton);
        p.edit(u"register-nickname"_s)->setText(u" 小雨 "_s);
        p.edit(u"register-age"_s)->setText(u" 21 "_s);
        auto* orientation = p.page->findChild<ExpandableChoiceGroup*>(u"orientation-group"_s);
        QCOMPARE(orientation->section()->subtitle()->text(), u"点击展开后可选填"_s);
        // The orientation section starts collapsed, so its header is clicked first to make the
        // chips available to the mouse. Its subtitle changes from the hint to the chosen value.
        QTest::mouseClick(orientation->section()->header(), Qt::LeftButton);
        QVERIFY(orientation->section()->isExpanded());
        QTest::mouseClick(orientation->group()->chip(u"无性恋"_s), Qt::LeftButton);
        QCOMPARE(orientation->section()->subtitle()->text(), u"已选择：无性恋"_s);
        p.pressMain();
        QTRY_COMPARE(p.page->registerStep(), 2);

        // Step 3 previews the chosen theme on this page only.
        p.click(u"theme-card-dark"_s);
        // The page carries a theme of its own from here on, while the window around it keeps the
        // pink one it was created with.
        QCOMPARE(AppTheme::of(p.page)->style, AppTheme::Style::dark);
        QCOMPARE(AppTheme::of(&p.h.window)->style, AppTheme::Style::pink);
        auto* header = p.page->findChild<auth::RegisterStepHeader*>();
        // Boxes count from 0 like the steps: at step 2 the first two are done and the third is the
        // current one. Its border uses the dark accent, so the header follows the preview as well.
        QVERIFY(header->box(0)->isDone() && header->box(1)->isDone());
        QCOMPARE(header->box(0)->glyphName(), u"check"_s);
        QCOMPARE(header->box(2)->borderColor(), AppTheme::dark().palette.accent);

        p.pressMain();
        QTRY_COMPARE(s.requestsTo(u"/auth/register"_s).size(), 1);
        // The account keeps the address as typed apart from the outer spaces, unlike the code
        // requests, which use the lower-cased form. The password is not altered, the age becomes a
        // number, and values never entered, such as the bio, go out as empty strings.
        KORVEL_COMPARE_JSON(bodyOf(s.requestsTo(u"/auth/register"_s).value(0)),
                            Json({{"email", "New@Example.com"},
                                  {"password", "pass word"},
                                  {"display_name", "小雨"},
                                  {"age", 21},
                                  {"theme_mode", "dark"},
                                  {"gender", "星际旅人"},
                                  {"orientation", "无性恋"},
                                  {"bio", ""},
                                  {"avatar_preset", "soft-pink"},
                                  {"email_code", "1234"},
                                  {"invite_code", "Friend_01"},
                                  {"avatar_base64", ""},
                                  {"membership_tier", ""}}));
        // Both service checks ran again before the request.
        QCOMPARE(s.requestsTo(u"/auth/verify-email-code"_s).size(), 2);
        QCOMPARE(s.requestsTo(u"/auth/verify-invite-code"_s).size(), 2);
        // The request is counted when it reaches the service, but its answer still has to be
        // processed, so signing in needs a wait of its own.
        QTRY_VERIFY(p.h.fixture.state().currentUser.has_value());
    }

    // The invite rows sit on both sides of the length limits: 3 and 21 characters are refused, 4
    // and 20 pass. The refused rows expect no invite request, because the format is judged before
    // the service is asked.
    void basicStepChecks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("invite");
        QTest::addColumn<QString>("message"); // "" : the step passes
        QTest::addColumn<bool>("inviteChecked");
        const QString format = u"邀请码格式不正确，仅支持字母、数字、-、_，长度 4-20 位。"_s;
        QTest::newRow("no e-mail") << QString() << u"password1"_s << QString() << u"请填写邮箱和密码。"_s << false;
        QTest::newRow("no password") << u"a@b.co"_s << QString() << QString() << u"请填写邮箱和密码。"_s << false;
        QTest::newRow("no dot in the domain") << u"a@b"_s << u"password1"_s << QString() << u"邮箱格式不正确。"_s << false;
        QTest::newRow("two at signs") << u"a@b@c.co"_s << u"password1"_s << QString() << u"邮箱格式不正确。"_s << false;
        QTest::newRow("space inside") << u"a b@c.co"_s << u"password1"_s << QString() << u"邮箱格式不正确。"_s << false;
        QTest::newRow("seven characters") << u"a@b.co"_s << u"1234567"_s << QString() << u"密码至少需要 8 位。"_s << false;
        QTest::newRow("invite of 3") << u"a@b.co"_s << u"password1"_s << u"ab1"_s << format << false;
        QTest::newRow("invite of 21") << u"a@b.co"_s << u"password1"_s << QString(21, u'a') << format << false;
        QTest::newRow("leading underscore") << u"a@b.co"_s << u"password1"_s << u"_abc"_s << format << false;
        QTest::newRow("leading hyphen") << u"a@b.co"_s << u"password1"_s << u"-abc"_s << format << false;
        QTest::newRow("other character") << u"a@b.co"_s << u"password1"_s << u"ab.cd"_s << format << false;
        QTest::newRow("chinese") << u"a@b.co"_s << u"password1"_s << u"邀请码码"_s << format << false;
        // An invite of blanks counts as none: the step passes and no check is sent. This is why
        // the request is expected through a column of its own and not derived from the message.
        QTest::newRow("no invite") << u"a@b.co"_s << u"password1"_s << u"   "_s << QString() << false;
        // Underscore and hyphen are allowed after the first character; the rows above refuse them
        // at the start.
        QTest::newRow("invite of 4") << u"a@b.co"_s << u"password1"_s << u"a_-1"_s << QString() << true;
        QTest::newRow("invite of 20") << u"a@b.co"_s << u"password1"_s << QString(20, u'Z') << QString() << true;
    }
    // Runs with verification off, so the e-mail, password and invite checks are seen without any
    // code being involved.
    void basicStepChecks()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, invite);
        QFETCH(QString, message);
        QFETCH(bool, inviteChecked);
        RegisterPage p(false);
        // The plain e-mail field, no send button, and no code asked for.
        QVERIFY(shown(p.page, u"register-email"_s));
        QVERIFY(!shown(p.page, u"register-send-code"_s));
        QVERIFY(!shown(p.page, u"register-resend-code"_s));

        p.edit(u"register-email"_s)->setText(email);
        p.edit(u"register-password"_s)->setText(password);
        p.edit(u"register-invite"_s)->setText(invite);
        p.pressMain();
        if (message.isEmpty()) {
            QTRY_COMPARE(p.page->registerStep(), 1);
        } else {
            // Waiting for the message first makes the step comparison meaningful: by then the
            // check has ended, and the page must still be on step 0.
            QTRY_COMPARE(p.h.lastMessage(), message);
            QCOMPARE(p.page->registerStep(), 0);
        }
        QCOMPARE(p.service().requestsTo(u"/auth/verify-invite-code"_s).size(), inviteChecked ? 1 : 0);
        QVERIFY(p.service().requestsTo(u"/auth/verify-email-code"_s).isEmpty());
    }

    // Fixes the order of the first step's checks. The password stays too short from the start, yet
    // its message appears only after a code was sent, has four characters and was accepted by the
    // service.
    void emailCodeChecks()
    {
        RegisterPage p(true);
        p.edit(u"register-email"_s)->setText(u"a@b.co"_s);
        p.edit(u"register-password"_s)->setText(u"short"_s);
        p.pressMain();
        QTRY_COMPARE(p.h.lastMessage(), u"请先发送邮箱验证码。"_s);

        p.sendCode(u"a@b.co"_s);
        p.edit(u"register-code"_s)->setText(u"123"_s);
        p.pressMain();
        QTRY_COMPARE(p.h.lastMessage(), u"请输入 4 位邮箱验证码。"_s);
        QVERIFY(p.service().requestsTo(u"/auth/verify-email-code"_s).isEmpty());

        // Only the length is tested here: four letters go to the service, and the
        // service hears about the code before the password length is tested.
        p.edit(u"register-code"_s)->setText(u"abcd"_s);
        p.pressMain();
        QTRY_COMPARE(p.h.lastMessage(), u"密码至少需要 8 位。"_s);
        QCOMPARE(p.service().requestsTo(u"/auth/verify-email-code"_s).size(), 1);

        // Replaces the accepting answer from the constructor. The password is now valid, so the
        // refusal can only come from the service, whose own message is shown.
        p.service().on("POST", u"/auth/verify-email-code"_s, FakeResponse::json({{"message", "验证码错误"}}, 400));
        p.edit(u"register-password"_s)->setText(u"password1"_s);
        p.pressMain();
        QTRY_COMPARE(p.h.lastMessage(), u"验证码错误"_s);
        QCOMPARE(p.page->registerStep(), 0);
    }

    // Covers a refusal by the page, which sends nothing, and one by the service, which shows its
    // text both as a message and in the status line.
    void sendCodeRefusals()
    {
        RegisterPage p(true);
        p.sendCode(u"not-an-address"_s);
        QTRY_COMPARE(p.h.lastMessage(), u"请先输入正确的邮箱。"_s);
        QVERIFY(p.service().requestsTo(u"/auth/send-email-code"_s).isEmpty());

        p.service().on("POST", u"/auth/send-email-code"_s, FakeResponse::json({{"message", "发送太频繁"}}, 429));
        p.sendCode(u"a@b.co"_s);
        QTRY_COMPARE(p.h.lastMessage(), u"发送太频繁"_s);
        QCOMPARE(p.statusText(), u"发送太频繁"_s);
        // A failed send leaves the page at the e-mail field with the button enabled, so the user
        // can try again without a cooldown.
        QVERIFY(!p.emailField()->isCodeEntry());
        QVERIFY(p.emailField()->sendButton()->isEnabled());
    }

    // A value that is missing or no number falls back to 60. Numbers are cut to whole seconds and
    // kept within 1 to 600: 0 becomes 1, 2.9 becomes 2 where rounding would give 3, and 5000
    // becomes 600.
    void cooldownFromTheAnswer_data()
    {
        QTest::addColumn<Json>("data");
        QTest::addColumn<QString>("label");
        QTest::newRow("missing") << Json::object() << u"60s"_s;
        QTest::newRow("null") << Json({{"cooldown_seconds", nullptr}}) << u"60s"_s;
        QTest::newRow("not a number") << Json({{"cooldown_seconds", "soon"}}) << u"60s"_s;
        QTest::newRow("zero") << Json({{"cooldown_seconds", 0}}) << u"1s"_s;
        QTest::newRow("fraction cut") << Json({{"cooldown_seconds", 2.9}}) << u"2s"_s;
        QTest::newRow("above the bound") << Json({{"cooldown_seconds", 5000}}) << u"600s"_s;
    }
    void cooldownFromTheAnswer()
    {
        QFETCH(Json, data);
        QFETCH(QString, label);
        RegisterPage p(true);
        p.service().on("POST", u"/auth/send-email-code"_s, FakeResponse::json({{"data", data}}));
        p.sendCode(u"a@b.co"_s);
        // Whatever the cooldown, the code went out.
        QCOMPARE(p.statusText(), u"验证码已发送，未收到请检查垃圾邮箱。"_s);
        QVERIFY(p.emailField()->isCodeEntry());
        // The send button is not visible during code entry, but its text still carries the
        // countdown and can be read through the field.
        QCOMPARE(p.emailField()->sendButton()->text(), label);
        QVERIFY(p.countdown()->isActive());
    }

    void countdownTicksDownAndResendResetsIt()
    {
        RegisterPage p(true);
        p.service().on("POST", u"/auth/send-email-code"_s, FakeResponse::json({{"data", {{"cooldown_seconds", 3}}}}));
        p.sendCode(u"a@b.co"_s);
        BusyButton* send = p.emailField()->sendButton();
        QCOMPARE(send->text(), u"3s"_s);
        // The ticker is advanced by hand, so no real seconds have to pass: 3 becomes 2, then 1,
        // and the third tick reaches 0, which restores the label and stops the ticker.
        p.countdown()->tick();
        QCOMPARE(send->text(), u"2s"_s);
        p.countdown()->tick();
        p.countdown()->tick();
        QCOMPARE(send->text(), u"发送验证码"_s);
        QVERIFY(!p.countdown()->isActive());

        // "重新发送" returns to the idle e-mail field at once, countdown included.
        p.sendCode(u"a@b.co"_s);
        // A code is typed and the countdown stands at 3, so the resend below has something to
        // clear.
        p.edit(u"register-code"_s)->setText(u"9999"_s);
        QCOMPARE(send->text(), u"3s"_s);
        p.click(u"register-resend-code"_s);
        QVERIFY(!p.emailField()->isCodeEntry());
        QVERIFY(!p.countdown()->isActive());
        QVERIFY(shown(p.page, u"register-send-code"_s));
        // A running cooldown keeps this button disabled, so it is usable here only because the
        // resend also reset the countdown.
        QVERIFY(send->isEnabled());
        QCOMPARE(send->text(), u"发送验证码"_s);
        QVERIFY(p.edit(u"register-code"_s)->text().isEmpty());
        QVERIFY(p.statusText().isEmpty());
    }

    // Leaving registration drops what belongs to the sent code, namely the countdown, the code
    // entry and the typed code, but keeps the e-mail address. The countdown must stop right away,
    // not only on the return.
    void leavingRegisterModeClearsTheCodeState()
    {
        RegisterPage p(true);
        p.sendCode(u"a@b.co"_s);
        p.edit(u"register-code"_s)->setText(u"1234"_s);
        p.click(u"mode-login"_s);
        QVERIFY(!p.countdown()->isActive());
        p.click(u"mode-register"_s);
        QVERIFY(!p.emailField()->isCodeEntry());
        QVERIFY(p.edit(u"register-code"_s)->text().isEmpty());
        QCOMPARE(p.edit(u"register-email"_s)->text(), u"a@b.co"_s);
    }

    // Each refused row has a single wrong value, so its message identifies the check that stopped
    // it. For the age, 0 and below are refused, outer spaces are ignored and 130 passes.
    void profileStepChecks_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<QString>("age");
        QTest::addColumn<QString>("message"); // "" : the step passes
        QTest::newRow("no nickname") << u"  "_s << u"女生"_s << u"18"_s << u"请先填写昵称。"_s;
        QTest::newRow("no gender") << u"小雨"_s << QString() << u"18"_s << u"请选择“我是”。"_s;
        QTest::newRow("age zero") << u"小雨"_s << u"女生"_s << u"0"_s << u"请填写有效年龄。"_s;
        QTest::newRow("age negative") << u"小雨"_s << u"女生"_s << u"-3"_s << u"请填写有效年龄。"_s;
        QTest::newRow("age letters") << u"小雨"_s << u"女生"_s << u"abc"_s << u"请填写有效年龄。"_s;
        QTest::newRow("age empty") << u"小雨"_s << u"女生"_s << QString() << u"请填写有效年龄。"_s;
        QTest::newRow("age with spaces") << u"小雨"_s << u"女生"_s << u" 18 "_s << QString();
        QTest::newRow("no upper bound") << u"小雨"_s << u"女生"_s << u"130"_s << QString();
    }
    void profileStepChecks()
    {
        QFETCH(QString, nickname);
        QFETCH(QString, gender);
        QFETCH(QString, age);
        QFETCH(QString, message);
        RegisterPage p(false);
        p.passStepOne();
        // The row without a gender leaves the group untouched, since there is no chip to look up
        // for an empty name.
        if (!gender.isEmpty())
            p.page->findChild<ChoiceGroup*>(u"gender-group"_s)->chip(gender)->click();
        p.edit(u"register-nickname"_s)->setText(nickname);
        p.edit(u"register-age"_s)->setText(age);
        p.pressMain();
        if (message.isEmpty()) {
            QTRY_COMPARE(p.page->registerStep(), 2);
        } else {
            QTRY_COMPARE(p.h.lastMessage(), message);
            QCOMPARE(p.page->registerStep(), 1);
        }
    }

    // Goes forward to the last step and then back in both ways: the back button moves one step,
    // while the mode chip returns to the first.
    void backAndModeChipMoveBetweenSteps()
    {
        RegisterPage p(false);
        QVERIFY(!shown(p.page, u"register-back"_s));
        p.passStepOne();
        p.passStepTwo();
        QVERIFY(shown(p.page, u"register-step-3"_s));
        // The same button serves every step under one object name; on the last step its text
        // changes to the registration itself.
        QCOMPARE(shown<QPushButton>(p.page, u"register-next"_s)->text(), u"注册"_s);
        p.click(u"theme-card-dark"_s);
        p.click(u"register-back"_s);
        QCOMPARE(p.page->registerStep(), 1);
        // The preview stays while registering; entered values stay across steps.
        QCOMPARE(AppTheme::of(p.page)->style, AppTheme::Style::dark);
        QCOMPARE(p.edit(u"register-nickname"_s)->text(), u"小雨"_s);
        // Registration is already the active mode here, so pressing its chip does not switch modes
        // but goes back to step 0.
        p.click(u"mode-register"_s);
        QCOMPARE(p.page->registerStep(), 0);
        // Login restores the surrounding theme; the choice is kept for the next visit.
        p.click(u"mode-login"_s);
        // The theme lookups for page and window must give the same result, so the page may no
        // longer carry its preview.
        QCOMPARE(AppTheme::find(p.page), AppTheme::find(&p.h.window));
        p.click(u"mode-register"_s);
        QCOMPARE(AppTheme::of(p.page)->style, AppTheme::Style::dark);
    }

    // The purple card marks its selection with the palette's selectionBorder colour and has no
    // shadow. The pink card must not be selected at the same time, as the cards form a single
    // choice.
    void pureWhiteCardIsTheMinimalStyle()
    {
        RegisterPage p(false);
        p.passStepOne();
        p.passStepTwo();
        p.click(u"theme-card-purple"_s);
        QCOMPARE(p.page->registerThemeKey(), u"purple"_s);
        const auto theme = AppTheme::of(p.page);
        QCOMPARE(theme->style, AppTheme::Style::purple);
        auto* card = p.page->findChild<auth::RegisterThemeCard*>(u"theme-card-purple"_s);
        QVERIFY(card->isSelected());
        QVERIFY(!card->hasShadow());
        QCOMPARE(card->borderColor(), theme->palette.selectionBorder);
        QVERIFY(!p.page->findChild<auth::RegisterThemeCard*>(u"theme-card-pink"_s)->isSelected());
    }

    // Each step's section keeps its box (the soft fill inside a border) in every style,
    // though the page names the sections after their steps.
    void stepSectionsKeepTheirBox_data()
    {
        // The row name doubles as the key for AppTheme::forKey(), so a failure names the style it
        // happened in.
        QTest::addColumn<QString>("style");
        for (const char* style : {"pink", "purple", "light", "dark"})
            QTest::newRow(style) << QString::fromLatin1(style);
    }

    void stepSectionsKeepTheirBox()
    {
        QFETCH(QString, style);
        const AppTheme theme = AppTheme::forKey(style);
        RegisterPage p(false, 1000, theme);
        auto* section = shown<auth::AuthSection>(p.page, u"register-step-1"_s);
        QVERIFY(section);
        // The image starts fully transparent, so whatever alpha a pixel has afterwards was painted
        // by the section.
        QImage image(section->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Passing DrawChildren alone leaves out the window background that render() draws by
        // default; with it, the pixels could look filled even if the section painted no box.
        section->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Inside the left edge, halfway down: the fill, over nothing.
        const QColor fill = image.pixelColor(6, section->height() / 2);
        QVERIFY2(fill.alpha() > 0, qPrintable(style));
        const QColor expected = softOf(*AppTheme::of(section));
        // The fill is compared with the soft colour of the section's own theme; the tolerance of 2
        // leaves room for rounding while painting.
        QVERIFY2(std::abs(fill.alpha() - expected.alpha()) <= 2, qPrintable(style));
        // The border, at the same height.
        const QColor edge = image.pixelColor(0, section->height() / 2);
        // The outermost pixel has to differ from the fill, so a box that lost its border but kept
        // its fill fails here.
        QVERIFY2(edge.alpha() > 0 && edge != fill, qPrintable(style));
    }

    // The code is accepted in step 1 and refused only when the final press checks it again. The
    // page has to return to the step that holds the code, and the account request must not go out.
    void finalCheckReturnsToTheStepThatFailed()
    {
        RegisterPage p(true);
        p.passStepOne();
        p.passStepTwo();
        p.service().on("POST", u"/auth/verify-email-code"_s, FakeResponse::json({{"message", "验证码已过期"}}, 400));
        p.pressMain();
        QTRY_COMPARE(p.h.lastMessage(), u"验证码已过期"_s);
        QCOMPARE(p.page->registerStep(), 0);
        QVERIFY(p.service().requestsTo(u"/auth/register"_s).isEmpty());
    }

    // After a refusal by the service the user stays on the last step and is not signed in, and the
    // main button can be pressed again.
    void refusedRegistrationIsShownAndTheFormStays()
    {
        RegisterPage p(false);
        p.passStepOne();
        p.passStepTwo();
        p.service().on("POST", u"/auth/register"_s, FakeResponse::json({{"message", "邮箱已被注册"}}, 409));
        p.pressMain();
        QTRY_COMPARE(p.h.lastMessage(), u"邮箱已被注册"_s);
        auto* main = p.page->findChild<BusyButton*>(u"register-next"_s);
        // The message may appear before the button leaves its busy state, so that is waited for
        // separately.
        QTRY_VERIFY(!main->isBusy());
        QVERIFY(main->isEnabled());
        QCOMPARE(p.page->registerStep(), 2);
        QVERIFY(!p.h.fixture.state().currentUser);
    }

    // A second press while a step is being checked does nothing: one check, one step.
    void secondPressWhileCheckingDoesNothing()
    {
        RegisterPage p(false);
        // The delayed answer keeps the first check running while the second click arrives; with an
        // immediate answer the two presses might not overlap.
        p.service().on("POST", u"/auth/verify-invite-code"_s,
                       FakeResponse::json({{"data", Json::object()}}).withHeadDelay(300));
        p.edit(u"register-email"_s)->setText(u"a@b.co"_s);
        p.edit(u"register-password"_s)->setText(u"password1"_s);
        p.edit(u"register-invite"_s)->setText(u"Friend01"_s);
        p.click(u"register-next"_s);
        p.click(u"register-next"_s);
        QTRY_COMPARE(p.page->registerStep(), 1);
        // The wait of 400 outlasts the delay of 300, so a second check started by the extra press
        // would have shown itself by now as another step or request.
        QTest::qWait(400);
        QCOMPARE(p.page->registerStep(), 1);
        QCOMPARE(p.service().requestsTo(u"/auth/verify-invite-code"_s).size(), 1);

        p.passStepTwo();
        p.service().on("POST", u"/auth/register"_s,
                       FakeResponse::json({{"data", {{"token", "t"}, {"session", StateFixture::sessionJson(3)}}}}));
        // The final press checks the invite again through the same delayed route, so the second
        // click again falls into a running check.
        p.click(u"register-next"_s);
        p.click(u"register-next"_s);
        QTRY_COMPARE(p.service().requestsTo(u"/auth/register"_s).size(), 1);
        QTest::qWait(400);
        QCOMPARE(p.service().requestsTo(u"/auth/register"_s).size(), 1);
        // One invite check belongs to the first step and one to the final press; a third would
        // mean that the extra click had started its own run.
        QCOMPARE(p.service().requestsTo(u"/auth/verify-invite-code"_s).size(), 2);
    }

    // ---- the components on their own

    void choiceGroupDeselectsOnlyWhenAllowed()
    {
        // Clicking the chip that is already selected clears the choice only if allowed: with true
        // the value becomes empty and the chip unchecked, with false both stay as they were.
        // Choosing the other chip works in either case.
        for (const bool allow : {false, true}) {
            QWidget root;
            AppTheme::pink().applyTo(&root);
            auto* group = new ChoiceGroup(u"我是："_s, &root);
            QString selected = u"女生"_s;
            // The callback stores the new value and applies it to the group again, passing itself
            // along, as an owner of the group would. It is a named std::function because a lambda
            // has no name by which to refer to itself.
            const std::function<void(const QString&)> onChanged = [&](const QString& value) {
                selected = value;
                group->apply(selected, {u"男生"_s, u"女生"_s}, onChanged, allow);
            };
            group->apply(selected, {u"男生"_s, u"女生"_s}, onChanged, allow);
            root.show();
            group->chip(u"女生"_s)->click();
            QCOMPARE(selected, allow ? QString() : u"女生"_s);
            QCOMPARE(group->chip(u"女生"_s)->isChecked(), !allow);
            group->chip(u"男生"_s)->click();
            QCOMPARE(selected, u"男生"_s);
            QVERIFY(group->chip(u"男生"_s)->isChecked());
        }
    }

    // Applies one set of values after another to a single field, so each step also shows that
    // nothing of the earlier set remains. A cooldown of 5 gives "5s" and a disabled button; 0
    // brings back the label and enables it.
    void emailFieldButtonFollowsItsValues()
    {
        QWidget root;
        AppTheme::pink().applyTo(&root);
        TextController email, code;
        auto* field = new auth::EmailVerificationField(&email, &code, {}, &root);
        root.show();
        int sends = 0;
        field->apply({.sending = false, .cooldownSeconds = 5, .verificationEnabled = true, .codeSent = false,
                      .onSend = [&] { ++sends; }, .onResend = {}});
        QCOMPARE(field->sendButton()->text(), u"5s"_s);
        QVERIFY(!field->sendButton()->isEnabled());
        field->apply({.sending = false, .cooldownSeconds = 0, .verificationEnabled = true, .codeSent = false,
                      .onSend = [&] { ++sends; }, .onResend = {}});
        QCOMPARE(field->sendButton()->text(), u"发送验证码"_s);
        QVERIFY(field->sendButton()->isEnabled());
        QTest::mouseClick(field->sendButton(), Qt::LeftButton);
        // The callback only counts, so one click has to give exactly one call.
        QCOMPARE(sends, 1);
        // Without a send action the button is disabled.
        field->apply({.sending = false, .cooldownSeconds = 0, .verificationEnabled = true, .codeSent = false,
                      .onSend = {}, .onResend = {}});
        QVERIFY(!field->sendButton()->isEnabled());
        // Verification off: the label and the e-mail field only, even after a send.
        field->apply({.sending = false, .cooldownSeconds = 0, .verificationEnabled = false, .codeSent = true,
                      .onSend = [&] { ++sends; }, .onResend = [] {}});
        QCOMPARE(field->label()->text(), u"邮箱"_s);
        QVERIFY(shown(&root, u"register-email"_s));
        QVERIFY(!shown(&root, u"register-send-code"_s));
        QVERIFY(!shown(&root, u"register-resend-code"_s));
    }
};

QTEST_MAIN(TestRegistration)
#include "test_registration.moc"
