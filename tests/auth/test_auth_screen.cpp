/*
 * Exercises the sign-in page in a test window against a fake service: focus, local refusals, login
 * requests, error texts, layout, themes and the end of the page. Most tests build an AuthPage, set
 * the service's answers, act through widgets found by object name, and then read the widgets, the
 * harness's messages or the requests that arrived. Setting a route again replaces its answer,
 * which lets one test move from refusals to a success. Results that arrive through the event loop
 * are waited for, while checks that do not wait demand an immediate effect.
 */
#include "screens/auth/auth_parts.h"
#include "screens/auth/auth_screen.h"
#include "support/restyle_check.h"
#include "support/screen_harness.h"
#include "support/widget_lookup.h"

#include "state/app_state.h"
#include "theme/focus_ring_style.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QWindow>

#include <cmath>
#include <string_view>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

const Json wrongPassword = {{"message", "邮箱或密码错误"}};

// Gives null for a widget that exists but is not on screen, unlike a plain findChild. isShown()
// rests on this difference.
template <typename T = QWidget>
T* shown(const QWidget* root, const char* name)
{
    return shownChild<T>(root, QString::fromLatin1(name));
}

// The harness must stay declared before the page: members are initialised in this order, and the
// page is made from the harness's context and shown in its window.
struct AuthPage {
    ScreenHarness h;
    AuthScreen* page;

    explicit AuthPage(int width = 1000, const AppTheme& windowTheme = AppTheme::pink())
        : h(width, 900, windowTheme), page(h.show(new AuthScreen(*h.context)))
    {
    }

    // Also finds fields of the mode that is not on screen, so a test can set or read them there.
    // The result is null while the form has not been built, as with the registration before its
    // first opening.
    QLineEdit* edit(const char* name) const { return page->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    QAbstractButton* button(const char* name) const
    {
        return page->findChild<QAbstractButton*>(QString::fromLatin1(name));
    }
    bool isShown(const char* name) const { return shown(page, name) != nullptr; }

    // Presses "登录" and waits until the attempt has ended.
    void login(const QString& email, const QString& password)
    {
        edit("login-email")->setText(email);
        edit("login-password")->setText(password);
        auto* submit = page->findChild<BusyButton*>(u"login-submit"_s);
        QTest::mouseClick(submit, Qt::LeftButton);
        // An attempt refused without a request is not busy after the click, so this returns at
        // once. The message may still be on its way, which is why callers wait for it themselves.
        QTRY_VERIFY_WITH_TIMEOUT(!submit->isBusy(), 8000);
    }
};

// Sets up everything a login needs to go through. The login answer and the session route both name
// user 7, so the state sees one consistent user whichever it reads.
void serveLoginSuccess(StateFixture& f)
{
    f.serveBootstrapRoutes();
    f.serveSignedInSession(7);
    f.service().on("POST", u"/auth/login"_s,
                   FakeResponse::json({{"data", {{"token", "t-1"}, {"session", StateFixture::sessionJson(7)}}}}));
    f.service().on("GET", u"/profile"_s, FakeResponse::json({{"data", StateFixture::profileJson(u"小满"_s, 10)}}));
}

} // namespace

class TestAuthScreen : public QObject {
    Q_OBJECT
private slots:
    // The client draws keyboard focus rings as it does at start.
    void initTestCase() { FocusRingStyle::install(); }

    // Typing reaches the page at once: the e-mail field holds the focus, Tab moves on to
    // the password, and a switch of mode puts the focus in the new form's first field.
    void theFirstFieldTakesTheFocus()
    {
        AuthPage p;
        QWindow* window = p.h.window.windowHandle();
        // QApplication::focusWidget() reports a widget only in the active window, so the focus
        // checks would find null before this.
        QVERIFY(QTest::qWaitForWindowActive(&p.h.window));
        QTRY_COMPARE(QApplication::focusWidget(), p.edit("login-email"));
        // The keys go to the window and not to the field, so the text lands in the field only if
        // it really holds the focus.
        for (const char c : std::string_view("me@k.cn"))
            QTest::keyClick(window, c);
        QCOMPARE(p.edit("login-email")->text(), u"me@k.cn"_s);
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), p.edit("login-password"));

        QTest::mouseClick(p.button("mode-register"), Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), p.edit("register-email"));
        QTest::mouseClick(p.button("mode-login"), Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), p.edit("login-email"));
    }

    // The ring of a focused rounded button runs along its rounded edge: along the sides
    // and round the corners, never in the corner outside the shape.
    void theFocusRingFollowsTheButtonsShape()
    {
        AuthPage p;
        QWindow* window = p.h.window.windowHandle();
        QVERIFY(QTest::qWaitForWindowActive(&p.h.window));
        auto* submit = p.page->findChild<QPushButton*>(u"login-submit"_s);
        QVERIFY(submit);
        // Taken while the button has no focus, as the picture the ringed one is compared with.
        const QImage plain = submit->grab().toImage();
        // Tab is used because the ring belongs to keyboard focus. The limit of 12 steps lets the
        // test fail at the next check, instead of looping forever, if the button can't be reached.
        for (int i = 0; i < 12 && QApplication::focusWidget() != submit; ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), submit);
        const QImage ringed = submit->grab().toImage();
        QCOMPARE(ringed.size(), plain.size());
        const int radius = int(FocusRingStyle::ringRadius(submit));
        QCOMPARE(radius, int(AppTheme::of(submit)->filledButton.radius));
        // A pixel that differs between the two pictures is taken as part of the ring. The equal
        // sizes checked above make the coordinates match.
        const auto changed = [&](int x, int y) { return ringed.pixel(x, y) != plain.pixel(x, y); };
        const int w = ringed.width();
        const int h = ringed.height();
        // Along the four sides.
        QVERIFY(changed(w / 2, 1));
        QVERIFY(changed(w / 2, h - 2));
        QVERIFY(changed(1, h / 2));
        QVERIFY(changed(w - 2, h / 2));
        // Round each corner, at 45 degrees on the arc.
        const int in = int(std::lround(radius - (radius - 1) * std::sqrt(0.5)));
        for (const QPoint corner : {QPoint(in, in), QPoint(w - 1 - in, in), QPoint(in, h - 1 - in), QPoint(w - 1 - in, h - 1 - in)})
            QVERIFY2(changed(corner.x(), corner.y()), qPrintable(u"%1,%2"_s.arg(corner.x()).arg(corner.y())));
        // Nothing in the corners outside the rounded shape.
        for (const QPoint corner : {QPoint(1, 1), QPoint(w - 2, 1), QPoint(1, h - 2), QPoint(w - 2, h - 2)})
            QVERIFY2(!changed(corner.x(), corner.y()), qPrintable(u"%1,%2"_s.arg(corner.x()).arg(corner.y())));
    }

    void emptyLoginFieldsAreRefusedLocally_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("no e-mail") << QString() << u"secret123"_s;
        // Spaces alone count as no e-mail, because the address is trimmed before the check.
        QTest::newRow("e-mail of spaces") << u"   "_s << u"secret123"_s;
        QTest::newRow("no password") << u"a@b.co"_s << QString();
    }
    void emptyLoginFieldsAreRefusedLocally()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        AuthPage p;
        p.login(email, password);
        QTRY_COMPARE(p.h.lastMessage(), u"请填写邮箱和密码。"_s);
        // No request arrived, so the refusal came from the page itself.
        QVERIFY(p.h.fixture.service().requestsTo(u"/auth/login"_s).isEmpty());
    }

    void loginSendsTheTrimmedEmailAndThePasswordAsTyped()
    {
        AuthPage p;
        p.h.fixture.service().on("POST", u"/auth/login"_s, FakeResponse::json(wrongPassword, 401));
        auto* submit = p.page->findChild<BusyButton*>(u"login-submit"_s);
        p.edit("login-email")->setText(u"  Mixed@Example.COM "_s);
        // A password of spaces is not empty and must go out unchanged, while the e-mail loses its
        // outer spaces but keeps its capitals.
        p.edit("login-password")->setText(u"   "_s);
        // The checks after the click do not wait: the click itself has to make the page busy,
        // before the service's answer is handled.
        QTest::mouseClick(submit, Qt::LeftButton);
        // Busy while the request runs: both mode chips and the button are disabled.
        QVERIFY(submit->isBusy());
        QCOMPARE(submit->text(), u"登录中..."_s);
        QVERIFY(!submit->isEnabled());
        QVERIFY(!p.button("mode-register")->isEnabled());
        QVERIFY(!p.button("mode-login")->isEnabled());
        QTRY_COMPARE(p.h.lastMessage(), u"邮箱或密码错误"_s);
        // Waited for apart from the message, since the message may appear before the busy state
        // ends.
        QTRY_VERIFY(!submit->isBusy());
        QVERIFY(p.button("mode-register")->isEnabled());

        const Json body = p.h.fixture.service().lastRequest().json();
        QCOMPARE(QString::fromStdString(body["email"].get<std::string>()), u"Mixed@Example.COM"_s);
        QCOMPARE(QString::fromStdString(body["password"].get<std::string>()), u"   "_s);
    }

    // Two wrong passwords, two refusals of another kind and a third wrong password show that only
    // the wrong ones add up. After a successful login, wrong-4 and wrong-5 are the first and
    // second of a new count, so the link stays away.
    void forgotPasswordAppearsAfterTheThirdWrongPasswordOnly()
    {
        AuthPage p;
        auto& service = p.h.fixture.service();
        service.on("POST", u"/auth/login"_s, FakeResponse::json(wrongPassword, 401));
        p.login(u"a@b.co"_s, u"wrong-1"_s);
        p.login(u"a@b.co"_s, u"wrong-2"_s);
        QVERIFY(!p.isShown("forgot-password"));

        // Other refusals do not count.
        service.on("POST", u"/auth/login"_s, FakeResponse::json({{"message", "账号已被停用"}}, 403));
        p.login(u"a@b.co"_s, u"other"_s);
        QTRY_COMPARE(p.h.lastMessage(), u"账号已被停用"_s);
        // A plain text body instead of JSON: its network words are turned into the general network
        // message, and the service's own text is not shown.
        service.on("POST", u"/auth/login"_s, FakeResponse::raw("socket timeout", "text/plain", 400));
        p.login(u"a@b.co"_s, u"other"_s);
        QTRY_COMPARE(p.h.lastMessage(), u"网络连接异常，请稍后重试"_s);
        QVERIFY(!p.isShown("forgot-password"));

        service.on("POST", u"/auth/login"_s, FakeResponse::json(wrongPassword, 401));
        p.login(u"a@b.co"_s, u"wrong-3"_s);
        QVERIFY(p.isShown("forgot-password"));
        // The count survives a mode switch.
        QTest::mouseClick(p.button("mode-register"), Qt::LeftButton);
        QTest::mouseClick(p.button("mode-login"), Qt::LeftButton);
        QVERIFY(p.isShown("forgot-password"));

        // A successful login starts the count again.
        serveLoginSuccess(p.h.fixture);
        p.login(u"a@b.co"_s, u"right-one"_s);
        // login() waits only for the button, so the signed-in user is waited for here before the
        // reset of the count is checked.
        QTRY_VERIFY(p.h.fixture.state().currentUser.has_value());
        QVERIFY(!p.isShown("forgot-password"));
        service.on("POST", u"/auth/login"_s, FakeResponse::json(wrongPassword, 401));
        p.login(u"a@b.co"_s, u"wrong-4"_s);
        p.login(u"a@b.co"_s, u"wrong-5"_s);
        QVERIFY(!p.isShown("forgot-password"));
    }

    void errorTextsAreNormalised_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // The field is found despite the text around it and the spaces about its colon, and it is
        // looked for before the network words: the "timeout" in detail would otherwise win.
        QTest::newRow("message field wins over a network word")
            << u"Exception: {\"code\":1,\"message\" : \"验证码错误\",\"detail\":\"timeout\"}"_s << u"验证码错误"_s;
        QTest::newRow("first message field") << u"\"message\":\"甲\" \"message\":\"乙\""_s << u"甲"_s;
        // An empty message would leave the user with nothing to read, so the text falls through to
        // the later steps, which here only remove the prefix.
        QTest::newRow("empty message field is no match") << u"Exception: \"message\":\"\""_s << u"\"message\":\"\""_s;
        QTest::newRow("prefix removed") << u"Exception: 邀请码不存在"_s << u"邀请码不存在"_s;
        QTest::newRow("only the first prefix") << u"Exception: Exception: 重复"_s << u"Exception: 重复"_s;
        // The prefix is cut out wherever it first stands, together with its space, and the result
        // is trimmed: the space at the end is gone.
        QTest::newRow("prefix in the middle") << u"失败 Exception: 原因 "_s << u"失败 原因"_s;
        QTest::newRow("ssl in any case") << u"Exception: SSL handshake failed"_s << u"网络连接异常，请稍后重试"_s;
        QTest::newRow("connection refused") << u"Exception: Connection refused"_s << u"网络连接异常，请稍后重试"_s;
        QTest::newRow("timed out") << u"Exception: Operation timed out"_s << u"网络连接异常，请稍后重试"_s;
        // Markup is neither removed nor escaped here; the labels show it literally because they
        // use plain text.
        QTest::newRow("plain text kept") << u"<b>粗体</b>"_s << u"<b>粗体</b>"_s;
    }
    void errorTextsAreNormalised()
    {
        QFETCH(QString, text);
        // Inside this test the name hides the shown() helper above.
        QFETCH(QString, shown);
        QCOMPARE(auth::normalizeError(text), shown);
    }

    // In the two narrow windows both modes take the window's width less 40: 400 gives 360 and 520
    // gives 480. The wide windows have separate widths for each mode. The login card is narrower
    // at 1000 (460) than at 520 (480), so its width does not simply grow with the window.
    void cardWidthFollowsWindowAndMode_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("loginWidth");
        QTest::addColumn<int>("registerWidth");
        QTest::newRow("1000") << 1000 << 460 << 760;
        QTest::newRow("1200 desktop") << 1200 << 480 << 920;
        QTest::newRow("400 inside the margins") << 400 << 360 << 360;
        QTest::newRow("520") << 520 << 480 << 480;
    }
    void cardWidthFollowsWindowAndMode()
    {
        QFETCH(int, windowWidth);
        QFETCH(int, loginWidth);
        QFETCH(int, registerWidth);
        AuthPage p(windowWidth);
        QWidget* card = p.page->findChild<QWidget*>(u"auth-card"_s);
        // The layout may settle only after the window is shown or the mode changes, so each width
        // is waited for.
        QTRY_COMPARE(card->width(), loginWidth);
        QTest::mouseClick(p.button("mode-register"), Qt::LeftButton);
        QTRY_COMPARE(card->width(), registerWidth);
        QTest::mouseClick(p.button("mode-login"), Qt::LeftButton);
        QTRY_COMPARE(card->width(), loginWidth);
    }

    // Carries the address both ways: login to registration at its first opening, then an edit made
    // there back to the login field. Capitals are kept on the way.
    void emailIsSharedBetweenModes()
    {
        AuthPage p;
        p.edit("login-email")->setText(u"Keep@Me.cn"_s);
        QTest::mouseClick(p.button("mode-register"), Qt::LeftButton);
        QVERIFY(p.isShown("register"));
        QVERIFY(!p.isShown("login"));
        QCOMPARE(p.edit("register-email")->text(), u"Keep@Me.cn"_s);
        p.edit("register-email")->setText(u"changed@me.cn"_s);
        QTest::mouseClick(p.button("mode-login"), Qt::LeftButton);
        QCOMPARE(p.edit("login-email")->text(), u"changed@me.cn"_s);
        QCOMPARE(shown<QLabel>(p.page, "auth-title")->text(), u"账号登录"_s);
    }

    // A start builds only the login form; the registration, built when it is first
    // opened, draws as it does when opened again.
    void theRegistrationIsBuiltAtItsFirstOpening()
    {
        AuthPage p;
        // findChild also sees hidden widgets, so null means the form does not exist yet, not
        // merely that it is out of sight.
        QVERIFY(!p.page->findChild<QWidget*>(u"register"_s));
        QVERIFY(!p.edit("register-email"));
        // Opens the registration and pictures it. The focus is taken away first, because a caret
        // or focused border could make two otherwise equal pictures differ.
        const auto registration = [&p] {
            QTest::mouseClick(p.button("mode-register"), Qt::LeftButton);
            if (QWidget* focused = p.page->window()->focusWidget())
                focused->clearFocus();
            return settledImage(p.page);
        };
        const QImage first = registration();
        QVERIFY(p.isShown("register"));
        QVERIFY(p.isShown("register-step-1"));
        QCOMPARE(shown<QLabel>(p.page, "auth-title")->text(), u"创建账号"_s);
        QTest::mouseClick(p.button("mode-login"), Qt::LeftButton);
        QVERIFY(!p.isShown("register"));
        // The second picture is taken inside this comparison, after the return to login, so it
        // shows a reopened form.
        QCOMPARE(differingPixels(first, registration()), 0);
    }

    // Every password field starts hidden and has a control that shows it.
    void passwordFieldsStartHiddenWithAToggle()
    {
        AuthPage p;
        for (const char* mode : {"mode-login", "mode-register"}) {
            QTest::mouseClick(p.button(mode), Qt::LeftButton);
            const char* field = QByteArray(mode) == "mode-login" ? "login-password" : "register-password";
            QLineEdit* edit = p.edit(field);
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
            // Looked up beside its own field, because the eyes of both forms share one object name
            // and a search from the page could give the wrong one.
            auto* eye = shown<QToolButton>(edit->parentWidget(), "password-eye");
            QVERIFY(eye);
            // The tip names what a click will do, so it offers to show the password while it is
            // hidden.
            QCOMPARE(eye->toolTip(), u"显示密码"_s);
            QTest::mouseClick(eye, Qt::LeftButton);
            QCOMPARE(edit->echoMode(), QLineEdit::Normal);
            QCOMPARE(eye->toolTip(), u"隐藏密码"_s);
            QTest::mouseClick(eye, Qt::LeftButton);
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
        }
    }

    // In login mode the page follows a new surrounding theme; in register mode it keeps
    // its preview.
    void loginModeFollowsTheSurroundingTheme()
    {
        AuthPage p;
        auto* title = shown<QLabel>(p.page, "auth-title");
        const QString pinkText = AppTheme::pink().palette.text.name(QColor::HexArgb);
        const QString darkText = AppTheme::dark().palette.text.name(QColor::HexArgb);
        // If both themes had the same text colour, the style sheet checks below would pass without
        // any change of theme.
        QVERIFY(pinkText != darkText);
        QVERIFY(title->styleSheet().contains(pinkText));
        // The theme goes on the window and not on the page, which has to pick it up from around
        // it.
        AppTheme::dark().applyTo(&p.h.window);
        QTRY_VERIFY(title->styleSheet().contains(darkText));
        QCOMPARE(AppTheme::of(p.page)->style, AppTheme::Style::dark);

        QTest::mouseClick(p.button("mode-register"), Qt::LeftButton);
        // The window is still dark here, so pink can only come from the registration's own
        // preview.
        QCOMPARE(AppTheme::of(p.page)->style, AppTheme::Style::pink);
        QVERIFY(title->styleSheet().contains(pinkText));
    }

    // The sign-in page open while the style changes looks like one opened in that style.
    void anOpenPageFollowsANewStyle()
    {
        // The application theme is shared by all tests of this program. The guard puts pink back
        // even when a failed check leaves the function early.
        const auto restore = qScopeGuard([] { AppTheme::setApplicationTheme(AppTheme::pink()); });
        AppTheme::setApplicationTheme(AppTheme::pink());
        AuthPage changed;
        // The window's own theme would hide the application's, so it is removed to let the change
        // to dark reach the page.
        AppTheme::removeFrom(&changed.h.window);
        QCoreApplication::processEvents();
        AppTheme::setApplicationTheme(AppTheme::dark());
        QCoreApplication::processEvents();

        AuthPage fresh;
        AppTheme::removeFrom(&fresh.h.window);
        // The page made by the constructor began under the window's pink theme. A new one is
        // created after that theme is gone, so that it is dark from its start, and fresh.page is
        // pointed at it.
        fresh.h.show(fresh.page = new AuthScreen(*fresh.h.context));
        QCoreApplication::processEvents();
        // The first field of each holds the focus in its own window: the caret and the
        // focused border are no part of the comparison.
        for (AuthScreen* page : {changed.page, fresh.page})
            if (QWidget* focused = page->window()->focusWidget())
                focused->clearFocus();
        QCoreApplication::processEvents();
        QCOMPARE(differingPixels(shownImage(changed.page), shownImage(fresh.page)), 0);
    }

    // The page's requests end with it: closing the page while the service holds the
    // e-mail code request aborts the request, and nothing of the page runs afterwards.
    void closingThePageAbortsItsRequests()
    {
        AuthPage p;
        auto gate = std::make_shared<FakeGate>();
        FakeService& s = p.h.fixture.service();
        // Verification and mail are switched on before the registration is opened, since the form
        // is built at that moment.
        SystemMetaConfig config = SystemMetaConfig::defaultValue();
        config.registerEmailVerificationEnabled = true;
        config.smtpEnabled = true;
        p.h.fixture.state().systemMetaConfig = config;
        s.on("POST", u"/auth/send-email-code"_s,
             FakeResponse::json({{"data", {{"cooldown_seconds", 30}}}}).heldBy(gate));
        QTest::mouseClick(p.button("mode-register"), Qt::LeftButton);
        p.edit("register-email")->setText(u"new@example.com"_s);
        QTest::mouseClick(p.button("register-send-code"), Qt::LeftButton);
        // The request must have reached the service before the page goes, otherwise there would be
        // nothing to abort.
        QTRY_COMPARE(s.requestsTo(u"/auth/send-email-code"_s).size(), 1);

        // The pointer p.page is not to be used from here on.
        p.h.show(new QWidget); // the sign-in page goes
        QTRY_COMPARE(s.abandonedRequests().size(), 1);
        QCOMPARE(s.abandonedRequests().first().path, u"/auth/send-email-code"_s);
        gate->open();
        // Gives an answer that still got through time to show a message, which the next check
        // would find.
        QTest::qWait(50);
        QVERIFY(p.h.messages.isEmpty());
    }

    // Markup from the service must reach the user as literal characters. With Qt's automatic
    // format a label would draw this text in bold, so each label on the page, hidden ones
    // included, has to be set to plain text. The registration is not open in this test, so its
    // labels do not exist yet.
    void outsideTextIsShownAsPlainText()
    {
        AuthPage p;
        p.h.fixture.service().on("POST", u"/auth/login"_s, FakeResponse::json({{"message", "<b>停用</b>"}}, 403));
        p.login(u"a@b.co"_s, u"pw"_s);
        QTRY_COMPARE(p.h.lastMessage(), u"<b>停用</b>"_s);
        for (QLabel* label : p.page->findChildren<QLabel*>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }
};

QTEST_MAIN(TestAuthScreen)
#include "test_auth_screen.moc"
