// Opening a link for the user: what the system answers decides whether the user is told
// that the link could not be opened, on the window of the control that asked.

#include "widgets/link_opening.h"

#include "state/state_tasks.h"
#include "theme/app_theme.h"
#include "utils/external_link.h"
#include "widgets/app_snack_bar.h"

#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <stdexcept>

using namespace korvel;

namespace {

// An opener port whose answer the test chooses; a held one answers on release.
class ScriptedOpener : public UrlOpener {
public:
    enum class Answer { opened, refused, fails };
    Answer answer = Answer::opened;
    std::shared_ptr<OneShotCompletion> hold;
    QList<QUrl> asked;

    QCoro::Task<bool> openUrl(QUrl url) override
    {
        asked.append(url);
        if (const std::shared_ptr<OneShotCompletion> held = hold) {
            auto waiting = held->wait();
            co_await waiting;
        }
        if (answer == Answer::fails)
            throw std::runtime_error("no launcher");
        co_return answer == Answer::opened;
    }
};

} // namespace

class TestLinkOpening : public QObject {
    Q_OBJECT

private slots:
    void tellsTheUserWhenTheLinkCannotBeOpened_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("withOpener");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<int>("asked");
        QTest::newRow("opened") << int(ScriptedOpener::Answer::opened) << true << u"https://example.com/a"_qs << true << 1;
        QTest::newRow("no browser") << int(ScriptedOpener::Answer::refused) << true << u"https://example.com/a"_qs << false
                                    << 1;
        QTest::newRow("launcher fails") << int(ScriptedOpener::Answer::fails) << true << u"HTTPS://example.com/"_qs
                                        << false << 1;
        QTest::newRow("no opener") << int(ScriptedOpener::Answer::opened) << false << u"https://example.com/a"_qs
                                   << false << 0;
        QTest::newRow("not a web address") << int(ScriptedOpener::Answer::opened) << true << u"file:///etc/passwd"_qs
                                           << false << 0;
    }
    void tellsTheUserWhenTheLinkCannotBeOpened()
    {
        QFETCH(int, answer);
        QFETCH(bool, withOpener);
        QFETCH(QString, url);
        QFETCH(bool, opened);
        QFETCH(int, asked);
        QWidget window;
        AppTheme::pink().applyTo(&window);
        auto* control = new QLabel(u"链接"_qs, &window);
        window.resize(400, 300);
        window.show();
        QSignalSpy shown(AppSnackBarHost::of(&window), &AppSnackBarHost::snackBarShown);
        auto opener = std::make_shared<ScriptedOpener>();
        opener->answer = ScriptedOpener::Answer(answer);
        const bool result = QCoro::waitFor(openLinkForUser(control, withOpener ? opener : nullptr, url));
        QCOMPARE(result, opened);
        QCOMPARE(opener->asked.size(), asked);
        if (opened) {
            QVERIFY(shown.isEmpty());
        } else {
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown[0][0].toString(), linkNotOpenedText);
        }
    }

    // The control that asked may go while the system answers (a dialog closed, a bubble
    // rebuilt): the window still says so; the caller's own text is used where it has one.
    void theWindowSaysSoAfterTheControlWent()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        QSignalSpy shown(AppSnackBarHost::of(&window), &AppSnackBarHost::snackBarShown);
        auto opener = std::make_shared<ScriptedOpener>();
        opener->answer = ScriptedOpener::Answer::refused;
        opener->hold = std::make_shared<OneShotCompletion>();
        QPointer<QLabel> control = new QLabel(&window);
        auto opening = openLinkForUser(control, opener, u"https://example.com/pay"_qs, u"无法打开支付页面"_qs);
        QCOMPARE(opener->asked.size(), 1);
        delete control;
        opener->hold->complete();
        QCOMPARE(QCoro::waitFor(std::move(opening)), false);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0][0].toString(), u"无法打开支付页面"_qs);
    }
};

QTEST_MAIN(TestLinkOpening)

#include "test_link_opening.moc"
