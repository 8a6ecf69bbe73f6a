/*
 * Drives the password reset dialog from the sign-in page with simulated clicks and checks what
 * reaches the fake service, the message list and the login form. ResetPage registers default
 * answers, fails the sign-in three times and opens the dialog, so a test body starts with the
 * dialog in view. A test that needs another answer registers the same route again before its
 * click, and the newer answer counts. Requests finish in the event loop, so busy states are read
 * straight after a click and results are awaited with the QTRY macros. Two tests dismiss the
 * dialog or close the page while a request still runs.
 */
#include "screens/auth/auth_parts.h"
#include "widgets/form_widgets.h"
#include "screens/auth/auth_screen.h"
#include "screens/auth/reset_password_dialog.h"
#include "support/screen_harness.h"
#include "support/widget_lookup.h"

#include "state/app_state.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QFontMetrics>
#include <QTest>
#include <QToolButton>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// The sign-in page after three wrong passwords, with the reset dialog open.
struct ResetPage {
    // Declared first because the constructor builds the page from the harness's context and shows
    // it through the harness.
    ScreenHarness h;
    AuthScreen* page;
    // Turns null by itself when the dialog is destroyed, which is how a test sees that a dismissed
    // dialog is really gone. open() points it at the new dialog.
    QPointer<ResetPasswordDialog> dialog;

    // The default e-mail carries outer spaces and capitals on purpose: the dialog must take it
    // over trimmed but with its case kept.
    explicit ResetPage(const QString& loginEmail = u"  Reset@Example.com "_s) : page(h.show(new AuthScreen(*h.context)))
    {
        FakeService& s = service();
        // Refuses each sign-in attempt, so the loop below collects the failures that come before
        // the reset link is used.
        s.on("POST", u"/auth/login"_s, FakeResponse::json({{"message", "邮箱或密码错误"}}, 401));
        s.on("POST", u"/auth/send-reset-password-code"_s, FakeResponse::json({{"data", {{"cooldown_seconds", 30}}}}));
        s.on("POST", u"/auth/reset-password"_s, FakeResponse::json({{"data", Json::object()}}));
        page->findChild<QLineEdit*>(u"login-email"_s)->setText(loginEmail);
        page->findChild<QLineEdit*>(u"login-password"_s)->setText(u"wrong-pass"_s);
        auto* submit = page->findChild<BusyButton*>(u"login-submit"_s);
        for (int i = 0; i < 3; ++i) {
            QTest::mouseClick(submit, Qt::LeftButton);
            // Waits for the attempt to end before the next click, so that three clicks make three
            // separate attempts.
            QTRY_VERIFY(!submit->isBusy());
        }
        open();
    }

    FakeService& service() { return h.fixture.service(); }

    // Also used to open the dialog a second time after a dismissal. It expects no other dialog to
    // be open, since it waits for a count of exactly one.
    void open()
    {
        auto* forgot = shownChild<QPushButton>(page, u"forgot-password"_s);
        QVERIFY(forgot);
        QTest::mouseClick(forgot, Qt::LeftButton);
        QTRY_COMPARE(h.navigator->dialogCount(), 1);
        // The navigator holds a route whose content is the dialog. The cast gives null for any
        // other content, and the check below then fails.
        dialog = qobject_cast<ResetPasswordDialog*>(h.navigator->topDialog()->content());
        QVERIFY(dialog);
    }
    // These lookups search the current dialog afresh at each call, so they stay right after open()
    // has replaced it. The dialog must be alive when they are called.
    QLineEdit* edit(const char* name) const { return dialog->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    BusyButton* sendButton() const { return dialog->findChild<BusyButton*>(u"reset-send-code"_s); }
    QPushButton* submitButton() const { return dialog->findChild<QPushButton*>(u"reset-submit"_s); }
    CountdownTicker* countdown() const { return dialog->findChild<CountdownTicker*>(u"reset-code-countdown"_s); }

    void fill(const QString& email, const QString& code, const QString& password, const QString& confirm)
    {
        edit("reset-email")->setText(email);
        edit("reset-code")->setText(code);
        edit("reset-new-password")->setText(password);
        edit("reset-confirm-password")->setText(confirm);
    }
    // A click on the barrier beside the dialog.
    void dismiss()
    {
        // The route spans more than the dialog, so a point 4 pixels from its top left corner lies
        // on the barrier. The dialog may take a moment to go, so callers wait for the dialog count
        // to reach 0.
        DialogRoute* route = h.navigator->topDialog();
        QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(4, 4));
    }
};

// Expects the key to be present and to hold a string.
QString text(const Json& body, const char* key)
{
    return QString::fromStdString(body[key].get<std::string>());
}

} // namespace

// Each slot builds its own ResetPage, so no request, message or countdown carries over from one
// test or data row to the next.
class TestResetPasswordDialog : public QObject {
    Q_OBJECT
private slots:
    void theCodeFieldShowsItsWholeHintInTheFieldsLook()
    {
        ResetPage p;
        QLineEdit* code = p.edit("reset-code");
        QLineEdit* email = p.edit("reset-email");
        // Sizes are meaningful once the layout has placed the field, so the measurements wait
        // until it is visible.
        QTRY_VERIFY(code->isVisible());
        // The hint fits between the field's insets.
        const int hint = QFontMetrics(code->font()).horizontalAdvance(code->placeholderText());
        // The field needs room for the hint plus the inset on both sides. On failure the message
        // gives the actual width.
        QVERIFY2(code->width() >= hint + 2 * form::fieldPaddingH, qPrintable(QString::number(code->width())));
        // The text style of the other fields, and the send button's height.
        QCOMPARE(code->font(), email->font());
        QCOMPARE(code->height(), p.sendButton()->height());
        QCOMPARE(code->height(), 52);
        // The row and its button stand wholly inside the dialog.
        const QRect button(p.sendButton()->mapTo(p.dialog, QPoint(0, 0)), p.sendButton()->size());
        // QRect::contains() on a rectangle asks for all of it to be inside, so a button that
        // sticks out by one pixel fails. The position is mapped into the dialog's coordinates
        // first, because the button sits in a nested parent.
        QVERIFY2(p.dialog->rect().contains(button), qPrintable(QString::number(p.dialog->width())));
    }

    // The code may come from an earlier request, so submitting must work without pressing the send
    // button here. On success the dialog closes and hands the e-mail to the login form.
    void resetWithoutRequestingACodeFillsTheLoginForm()
    {
        ResetPage p;
        QCOMPARE(p.edit("reset-email")->text(), u"Reset@Example.com"_s);
        p.fill(u" Reset@Example.COM "_s, u" 1234 "_s, u"new pass 1"_s, u"new pass 1"_s);
        QTest::mouseClick(p.submitButton(), Qt::LeftButton);
        // Read without waiting: the label and the disabled state must be set by the click itself,
        // before the event loop can deliver the answer.
        QCOMPARE(p.submitButton()->text(), u"提交中..."_s);
        QVERIFY(!p.submitButton()->isEnabled());
        QTRY_COMPARE(p.h.lastMessage(), u"密码已重设，请使用新密码登录。"_s);
        QTRY_COMPARE(p.h.navigator->dialogCount(), 0);

        const Json body = p.service().requestsTo(u"/auth/reset-password"_s).value(0).json();
        QCOMPARE(text(body, "email"), u"reset@example.com"_s);
        QCOMPARE(text(body, "email_code"), u"1234"_s);
        QCOMPARE(text(body, "new_password"), u"new pass 1"_s);
        QCOMPARE(text(body, "confirm_password"), u"new pass 1"_s);
        QVERIFY(p.service().requestsTo(u"/auth/send-reset-password-code"_s).isEmpty());
        // The login form gets the normalised address that was sent, not the text as typed, and
        // loses the wrong password entered by ResetPage.
        QCOMPARE(p.page->findChild<QLineEdit*>(u"login-email"_s)->text(), u"reset@example.com"_s);
        QVERIFY(p.page->findChild<QLineEdit*>(u"login-password"_s)->text().isEmpty());
    }

    // Each row breaks one rule and keeps the others, so the message shows which check refused it.
    // "passwd7" has 7 characters and matches its confirmation, so only the minimum of 8 can refuse
    // it. The last row shows that passwords are compared untrimmed.
    void localChecks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("message");
        QTest::newRow("e-mail") << u"reset@"_s << u"1234"_s << u"password1"_s << u"password1"_s << u"邮箱格式不正确。"_s;
        QTest::newRow("code of 3") << u"a@b.co"_s << u"123"_s << u"password1"_s << u"password1"_s
                                   << u"请输入 4 位邮箱验证码。"_s;
        QTest::newRow("code of 5") << u"a@b.co"_s << u"12345"_s << u"password1"_s << u"password1"_s
                                   << u"请输入 4 位邮箱验证码。"_s;
        QTest::newRow("short password") << u"a@b.co"_s << u"1234"_s << u"passwd7"_s << u"passwd7"_s
                                        << u"新密码至少需要 8 位。"_s;
        QTest::newRow("trailing space differs") << u"a@b.co"_s << u"1234"_s << u"password1"_s << u"password1 "_s
                                                << u"两次输入的新密码不一致。"_s;
    }
    void localChecks()
    {
        QFETCH(QString, email);
        QFETCH(QString, code);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, message);
        ResetPage p;
        p.fill(email, code, password, confirm);
        QTest::mouseClick(p.submitButton(), Qt::LeftButton);
        QTRY_COMPARE(p.h.lastMessage(), message);
        // A local refusal must cost no request. The dialog stays open with its button enabled, so
        // the user can correct the input and submit again.
        QVERIFY(p.service().requestsTo(u"/auth/reset-password"_s).isEmpty());
        QCOMPARE(p.h.navigator->dialogCount(), 1);
        QVERIFY(p.submitButton()->isEnabled());
    }

    // A missing or non-numeric cooldown counts as 60 seconds, zero or less starts no countdown,
    // and 5000 is cut to 600.
    void codeCooldown_data()
    {
        QTest::addColumn<Json>("data");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("counting");
        QTest::newRow("missing") << Json::object() << u"60s"_s << true;
        QTest::newRow("not a number") << Json({{"cooldown_seconds", "60"}}) << u"60s"_s << true;
        QTest::newRow("zero") << Json({{"cooldown_seconds", 0}}) << u"发送验证码"_s << false;
        QTest::newRow("negative") << Json({{"cooldown_seconds", -5}}) << u"发送验证码"_s << false;
        QTest::newRow("above the bound") << Json({{"cooldown_seconds", 5000}}) << u"600s"_s << true;
    }
    void codeCooldown()
    {
        QFETCH(Json, data);
        QFETCH(QString, label);
        QFETCH(bool, counting);
        ResetPage p;
        // Takes the place of the 30 second answer from ResetPage, so it has to come before the
        // click.
        p.service().on("POST", u"/auth/send-reset-password-code"_s, FakeResponse::json({{"data", data}}));
        p.edit("reset-email")->setText(u" Mixed@Case.CN "_s);
        QTest::mouseClick(p.sendButton(), Qt::LeftButton);
        QVERIFY(p.sendButton()->isBusy());
        QTRY_VERIFY(!p.sendButton()->isBusy());
        // Whatever the cooldown, the code went out.
        QTRY_COMPARE(p.h.lastMessage(), u"验证码已发送，未收到请检查垃圾邮箱。"_s);
        QCOMPARE(p.sendButton()->text(), label);
        // The button is blocked exactly while the countdown runs. With a cooldown of 0 or -5 it is
        // usable again at once and shows its normal label.
        QCOMPARE(p.sendButton()->isEnabled(), !counting);
        QCOMPARE(p.countdown()->isActive(), counting);
        const Json body = p.service().requestsTo(u"/auth/send-reset-password-code"_s).value(0).json();
        QCOMPARE(text(body, "email"), u"mixed@case.cn"_s);
    }

    void countdownTicksToTheSendButton()
    {
        ResetPage p;
        p.service().on("POST", u"/auth/send-reset-password-code"_s,
                       FakeResponse::json({{"data", {{"cooldown_seconds", 2}}}}));
        QTest::mouseClick(p.sendButton(), Qt::LeftButton);
        QTRY_COMPARE(p.sendButton()->text(), u"2s"_s);
        // Calling tick() directly stands for a passing second, so the test needs no real waiting.
        // From 2 the first tick leaves 1 and the button blocked, and the second ends the countdown
        // and restores the label.
        p.countdown()->tick();
        QCOMPARE(p.sendButton()->text(), u"1s"_s);
        QVERIFY(!p.sendButton()->isEnabled());
        p.countdown()->tick();
        QCOMPARE(p.sendButton()->text(), u"发送验证码"_s);
        QVERIFY(p.sendButton()->isEnabled());
        QVERIFY(!p.countdown()->isActive());
    }

    // Three failures in a row on one page: a local check, a refused code request and a refused
    // reset. Their messages differ, so each wait can end only on its own failure.
    void codeRequestFailures()
    {
        ResetPage p;
        p.edit("reset-email")->setText(u"nobody"_s);
        QTest::mouseClick(p.sendButton(), Qt::LeftButton);
        QTRY_COMPARE(p.h.lastMessage(), u"请先输入正确的邮箱。"_s);
        // The address was refused locally, so the service saw nothing.
        QVERIFY(p.service().requestsTo(u"/auth/send-reset-password-code"_s).isEmpty());

        p.service().on("POST", u"/auth/send-reset-password-code"_s, FakeResponse::json({{"message", "账号不存在"}}, 404));
        p.edit("reset-email")->setText(u"a@b.co"_s);
        QTest::mouseClick(p.sendButton(), Qt::LeftButton);
        QTRY_COMPARE(p.h.lastMessage(), u"账号不存在"_s);
        // A refused request starts no cooldown: the user may ask for a code again right away.
        QTRY_VERIFY(p.sendButton()->isEnabled());
        QCOMPARE(p.sendButton()->text(), u"发送验证码"_s);

        p.service().on("POST", u"/auth/reset-password"_s, FakeResponse::json({{"message", "验证码错误"}}, 400));
        // "0000" has the four digits the local check asks for, so the refusal comes from the
        // service.
        p.fill(u"a@b.co"_s, u"0000"_s, u"password1"_s, u"password1"_s);
        QTest::mouseClick(p.submitButton(), Qt::LeftButton);
        QTRY_COMPARE(p.h.lastMessage(), u"验证码错误"_s);
        QTRY_VERIFY(p.submitButton()->isEnabled());
        QCOMPARE(p.submitButton()->text(), u"确认重设"_s);
        QCOMPARE(p.h.navigator->dialogCount(), 1);
    }

    void passwordFieldsStartHiddenWithAToggle()
    {
        ResetPage p;
        for (const char* name : {"reset-new-password", "reset-confirm-password"}) {
            QLineEdit* edit = p.edit(name);
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
            // Both toggles share one object name, so the search starts at the field's own parent.
            // From the dialog it would find the same toggle for both fields.
            auto* eye = edit->parentWidget()->findChild<QToolButton*>(u"password-eye"_s);
            QVERIFY(eye);
            QTest::mouseClick(eye, Qt::LeftButton);
            QCOMPARE(edit->echoMode(), QLineEdit::Normal);
        }
    }

    // Results of requests that end after the dialog was dismissed still reach the page.
    void resultsArriveAfterTheDialogWasDismissed()
    {
        ResetPage p;
        // The delay keeps the answer back long enough for the dialog to be dismissed first.
        p.service().on("POST", u"/auth/send-reset-password-code"_s,
                       FakeResponse::json({{"data", {{"cooldown_seconds", 30}}}}).withHeadDelay(200));
        QTest::mouseClick(p.sendButton(), Qt::LeftButton);
        p.dismiss();
        QTRY_COMPARE(p.h.navigator->dialogCount(), 0);
        // Awaited apart from the dialog count, since the widget may be deleted later than its
        // route leaves the navigator.
        QTRY_VERIFY(!p.dialog);
        QTRY_COMPARE(p.h.lastMessage(), u"验证码已发送，未收到请检查垃圾邮箱。"_s);

        // Opening again starts afresh from the login e-mail.
        p.open();
        QCOMPARE(p.edit("reset-email")->text(), u"Reset@Example.com"_s);
        QVERIFY(p.edit("reset-code")->text().isEmpty());
        QCOMPARE(p.sendButton()->text(), u"发送验证码"_s);
        // The first request was answered with a cooldown of 30, but after its dialog had gone. The
        // new dialog must not show that countdown.
        QVERIFY(!p.countdown()->isActive());

        p.service().on("POST", u"/auth/reset-password"_s,
                       FakeResponse::json({{"data", Json::object()}}).withHeadDelay(200));
        p.fill(u"Late@Example.com"_s, u"4321"_s, u"password9"_s, u"password9"_s);
        QTest::mouseClick(p.submitButton(), Qt::LeftButton);
        p.dismiss();
        QTRY_COMPARE(p.h.navigator->dialogCount(), 0);
        QTRY_COMPARE(p.h.lastMessage(), u"密码已重设，请使用新密码登录。"_s);
        // The late success still fills the login form with the lowercased address and clears the
        // password, although the dialog that sent it no longer exists.
        QCOMPARE(p.page->findChild<QLineEdit*>(u"login-email"_s)->text(), u"late@example.com"_s);
        QVERIFY(p.page->findChild<QLineEdit*>(u"login-password"_s)->text().isEmpty());
        QCOMPARE(p.h.navigator->dialogCount(), 0);
    }

    // The dialog's requests are the sign-in page's: they outlive the dialog (above) but
    // end with the page, and nothing runs after.
    // Around the dialog the sign-in page shows only blurred: no sharp edge of its text
    // is left to read through the dialog's translucent surface.
    void thePageBeneathIsBlurredPastReading()
    {
        ResetPage p;
        DialogRoute* route = p.h.navigator->topDialog();
        QVERIFY(route->options().blurBelow);
        QVERIFY(!route->blurredBelow().isNull());
        QCoreApplication::processEvents();
        // The dialog's area in window coordinates, grown by 2 pixels on each side so that its own
        // edge is not measured. A 400x300 dialog at (100, 50) gives a 404x304 area at (98, 48).
        const QRect dialog = QRect(p.dialog->mapTo(&p.h.window, QPoint()), p.dialog->size()).adjusted(-2, -2, 2, 2);
        // The sharpest step between neighbouring pixels outside `skip`.
        const auto sharpest = [](const QImage& image, const QRect& skip) {
            const QImage shown = image.convertToFormat(QImage::Format_ARGB32);
            int step = 0;
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 1; x < shown.width(); ++x) {
                    // A pair is skipped when either pixel lies in the area, so the step across its
                    // border is left out too.
                    if (skip.contains(x, y) || skip.contains(x - 1, y))
                        continue;
                    const QRgb a = shown.pixel(x - 1, y), b = shown.pixel(x, y);
                    // The largest difference in one colour channel counts. For (10, 20, 30) beside
                    // (14, 60, 33) the differences are 4, 40 and 3, so the step is 40.
                    step = std::max({step, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                     std::abs(qBlue(a) - qBlue(b))});
                }
            return step;
        };
        const int around = sharpest(p.h.window.grab().toImage(), dialog);
        QVERIFY2(around < 24, qPrintable(QString::number(around)));
        // The whole page beneath is blurred, where it has sharp text of its own.
        const int beneath = sharpest(route->blurredBelow(), QRect());
        QVERIFY2(beneath < 24, qPrintable(QString::number(beneath)));
        // The control: the same page grabbed without blur has steps above 60. Without it, an empty
        // page would pass the two limits above as well.
        QVERIFY(sharpest(p.page->grab().toImage(), QRect()) > 60);
    }

    void closingTheSignInPageAbortsTheDialogsRequests()
    {
        ResetPage p;
        auto gate = std::make_shared<FakeGate>();
        p.service().on("POST", u"/auth/send-reset-password-code"_s,
                       FakeResponse::json({{"data", {{"cooldown_seconds", 30}}}}).heldBy(gate));
        // The failed sign-ins may have left messages, so the test compares with this count instead
        // of expecting none.
        const qsizetype shownBefore = p.h.messages.size();
        QTest::mouseClick(p.sendButton(), Qt::LeftButton);
        // The request must have reached the service before the page goes, or there would be
        // nothing to abort.
        QTRY_COMPARE(p.service().requestsTo(u"/auth/send-reset-password-code"_s).size(), 1);
        // p.page is a raw pointer and dangles once the page is deleted, so the deletion is watched
        // through this one.
        QPointer<AuthScreen> page = p.page;
        p.h.show(new QWidget);
        QTRY_VERIFY(!page);
        QTRY_COMPARE(p.service().abandonedRequests().size(), 1);
        QCOMPARE(p.service().abandonedRequests().first().path, u"/auth/send-reset-password-code"_s);
        // Releases the answer after the page has gone. A handler that had survived would get its
        // chance in the wait below and add a message.
        gate->open();
        QTest::qWait(50);
        QCOMPARE(p.h.messages.size(), shownBefore);
    }
};

// The test class is declared in a .cpp file, so the moc output has to be included after it for
// Q_OBJECT to link.
QTEST_MAIN(TestResetPasswordDialog)
#include "test_reset_password_dialog.moc"
