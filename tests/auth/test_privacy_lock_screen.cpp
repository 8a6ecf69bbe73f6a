/*
 * Drives the privacy lock screen through its PIN field and unlock button, then checks the labels
 * it shows and the state behind it. Each test builds its own LockPage, so the failed attempts of
 * one test never reach another. The PIN check finishes later than the click that starts it, so the
 * tests wait for the page or the state before comparing results. Pauses between attempts are
 * recorded by the fixture's clock and read back from there.
 */
#include "screens/auth/privacy_lock_screen.h"
#include "support/screen_harness.h"
#include "support/widget_lookup.h"

#include "state/app_state.h"
#include "utils/privacy_pin.h"

#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>

using namespace korvel;
using namespace korvel::testing;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The lock screen over a signed-in state whose launch PIN is 2468.
struct LockPage {
    ScreenHarness h;
    PrivacyLockScreen* page;
    QLineEdit* pin;
    QPushButton* unlock;

    // The PIN settings and the locked flag are written before the page is constructed, so it
    // starts from a locked state with a known PIN. The child pointers are looked up once and are
    // not deleted here.
    LockPage()
    {
        AppState& state = h.fixture.state();
        state.privacySettings = LocalPrivacySettings{.launchPinEnabled = true, .launchPinHash = hashPrivacyPin(u"2468"_s)};
        state.isPrivacyLocked = true;
        page = h.show(new PrivacyLockScreen(*h.context));
        pin = page->findChild<QLineEdit*>(u"pin"_s);
        unlock = page->findChild<QPushButton*>(u"unlock"_s);
    }

    AppState& state() { return h.fixture.state(); }
    // A label that is missing or not shown gives the same empty string as a blank one, so
    // isEmpty() in a test means that no such message is visible.
    QString shownText(const char* name) const
    {
        auto* label = shownChild<QLabel>(page, QString::fromLatin1(name));
        return label ? label->text() : QString();
    }
    // setText() bypasses the filtering of typed input, which lets a test submit text the keyboard
    // could not enter, such as "-123". The wait runs the event loop until the check ends; if it
    // times out, only this helper returns and the calling test goes on.
    void submit(const QString& text)
    {
        pin->setText(text);
        QTest::mouseClick(unlock, Qt::LeftButton);
        QTRY_VERIFY(!page->isChecking());
    }
    // sendEvent() delivers the event before it returns, so the caller can compare the field's text
    // at once.
    void commitFromInputMethod(const QString& text)
    {
        QInputMethodEvent event;
        event.setCommitString(text);
        QCoreApplication::sendEvent(pin, &event);
    }
};

} // namespace

class TestPrivacyLockScreen : public QObject {
    Q_OBJECT
private slots:
    // Several rows are exactly four characters long, so a length test alone would let them
    // through. The full-width row also consists of Unicode digits, which a general digit test
    // accepts.
    void onlyFourAsciiDigitsAreTried_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("three digits") << u"123"_s;
        QTest::newRow("a sign and three digits") << u"-123"_s;
        QTest::newRow("a letter") << u"12a4"_s;
        QTest::newRow("full-width digits") << u"１２３４"_s;
        QTest::newRow("spaces around three") << u" 123"_s;
        QTest::newRow("empty") << QString();
    }
    void onlyFourAsciiDigitsAreTried()
    {
        QFETCH(QString, typed);
        LockPage p;
        p.submit(typed);
        QCOMPARE(p.shownText("pin-error"), u"请输入 4 位数字密码"_s);
        // Refused input stays in the field and is not counted, whereas a wrong PIN of four digits
        // is cleared and counted as a failure.
        QCOMPARE(p.pin->text(), typed);
        QCOMPARE(p.state().failedPinAttempts(), 0);
        QVERIFY(p.state().isPrivacyLocked);
    }

    void theFieldTakesOnlyAsciiDigits()
    {
        LockPage p;
        QTRY_VERIFY(p.pin->hasFocus());
        QCOMPARE(p.pin->echoMode(), QLineEdit::Password);
        // Keys are judged one at a time, so "1a-2" leaves "12". A committed string is taken or
        // refused as a whole: "3a" adds nothing, not even its 3.
        QTest::keyClicks(p.pin, u"1a-2"_s);
        QCOMPARE(p.pin->text(), u"12"_s);
        p.commitFromInputMethod(u"３４"_s);
        QCOMPARE(p.pin->text(), u"12"_s);
        p.commitFromInputMethod(u"3a"_s);
        QCOMPARE(p.pin->text(), u"12"_s);
        p.commitFromInputMethod(u"34"_s);
        QCOMPARE(p.pin->text(), u"1234"_s);
        QTest::keyClicks(p.pin, u"5"_s);
        QCOMPARE(p.pin->text(), u"1234"_s);
        // The digits are hidden behind "•", also after the theme changes.
        QCOMPARE(p.pin->displayText(), u"••••"_s);
        AppTheme::dark().applyTo(&p.h.window);
        QCOMPARE(p.pin->displayText(), u"••••"_s);
    }

    void theCardTakesItsWidthUpToTheLimit_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("card");
        // The card and its 24 px margin are at most 420 wide, else the window's width.
        QTest::newRow("narrow window") << 360 << 360 - 48;
        QTest::newRow("medium window") << 600 << 420 - 48;
        QTest::newRow("wide window") << 1280 << 420 - 48;
    }
    void theCardTakesItsWidthUpToTheLimit()
    {
        QFETCH(int, window);
        QFETCH(int, card);
        LockPage p;
        p.h.resize(window, 700);
        // The layout follows the resize through the event loop, hence the retrying comparison. The
        // expected widths are 312, 372 and 372.
        QTRY_COMPARE(p.page->findChild<QWidget*>(u"privacy-lock-card"_s)->width(), card);
    }

    void wrongThenRightPin()
    {
        LockPage p;
        // Pressing with an empty field is a format error, not an attempt, which is why the count
        // is 1 after "1111".
        QTest::mouseClick(p.unlock, Qt::LeftButton);
        QCOMPARE(p.shownText("pin-error"), u"请输入 4 位数字密码"_s);
        p.submit(u"1111"_s);
        QCOMPARE(p.shownText("pin-error"), u"密码错误"_s);
        QVERIFY(p.pin->text().isEmpty());
        QVERIFY(p.state().isPrivacyLocked);
        QCOMPARE(p.state().failedPinAttempts(), 1);
        // Typing again keeps the error until the next press.
        QTest::keyClicks(p.pin, u"24"_s);
        QCOMPARE(p.shownText("pin-error"), u"密码错误"_s);

        // The field was emptied by the failure and already holds "24", so these keys complete
        // 2468.
        QTest::keyClicks(p.pin, u"68"_s);
        QTest::mouseClick(p.unlock, Qt::LeftButton);
        QTRY_VERIFY(!p.state().isPrivacyLocked);
        QVERIFY(p.shownText("pin-error").isEmpty());
        QCOMPARE(p.unlock->text(), u"解锁"_s);
    }

    void repeatedWrongPinsShowTheGrowingWait()
    {
        LockPage p;
        // Four failures bring no wait message; the fifth does.
        for (int i = 0; i < 4; ++i)
            p.submit(u"0000"_s);
        QVERIFY(p.shownText("pin-wait").isEmpty());
        p.submit(u"0000"_s);
        // The expected text is built from the state's own delay, so the test fixes the order of
        // the waits but not their length.
        const qint64 first = std::chrono::duration_cast<std::chrono::seconds>(p.state().pinAttemptDelay()).count();
        QVERIFY(first > 0);
        QCOMPARE(p.shownText("pin-wait"), u"错误次数较多，下次校验需等待 %1 秒"_s.arg(first));

        // The next attempt waits first (the state's pause), and the wait grows.
        p.submit(u"0000"_s);
        // value(0) yields a zero pause if none was recorded, and that cannot match because first
        // is above zero.
        QCOMPARE(p.h.fixture.clock().pauses.value(0), std::chrono::milliseconds(first * 1000));
        const qint64 second = std::chrono::duration_cast<std::chrono::seconds>(p.state().pinAttemptDelay()).count();
        QVERIFY(second > first);
        QCOMPARE(p.shownText("pin-wait"), u"错误次数较多，下次校验需等待 %1 秒"_s.arg(second));
        QCOMPARE(p.shownText("pin-error"), u"密码错误"_s);

        // The right PIN still unlocks, after its wait.
        p.pin->setText(u"2468"_s);
        QTest::mouseClick(p.unlock, Qt::LeftButton);
        QTRY_VERIFY(!p.state().isPrivacyLocked);
        // The first five attempts ran without a pause; only the sixth wrong PIN and the right one
        // had to wait.
        QCOMPARE(p.h.fixture.clock().pauses.size(), 2);
    }
};

QTEST_MAIN(TestPrivacyLockScreen)
#include "test_privacy_lock_screen.moc"
