#include "app/client_start.h"
#include "app/korvel_app.h"
#include "services/data_protection.h"
#include "services/local_storage_service.h"
#include "state/app_state.h"

#include "support/store_sandbox.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <memory>

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

// A secret store that answers once released: until then the store stays loading.
class HeldKeyStore final : public SecretKeyStore {
public:
    bool released = false;
    int reads = 0;

    QCoro::Task<std::optional<QByteArray>> readKey() override
    {
        ++reads;
        while (!released)
            co_await QCoro::sleepFor(5ms);
        co_return std::nullopt;
    }

    QCoro::Task<void> writeKey(QByteArray) override { co_return; }
};

} // namespace

class TestClientStart : public QObject {
    Q_OBJECT
private slots:
    // The window keeps its preferred size where the screen has room for it with its frame,
    // else takes what there is, and sits centred in the screen's available area.
    void theWindowFitsTheScreen_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("small screen") << QRect(0, 0, 1024, 700) << QMargins() << QRect(0, 0, 1024, 700);
        QTest::newRow("small screen, framed") << QRect(0, 0, 1024, 700) << QMargins(8, 31, 8, 8)
                                              << QRect(8, 31, 1008, 661);
        QTest::newRow("narrow screen below a task bar") << QRect(0, 40, 1024, 900) << QMargins(8, 31, 8, 8)
                                                        << QRect(8, 40 + (900 - 839) / 2 + 31, 1008, 800);
        QTest::newRow("large screen") << QRect(0, 0, 2560, 1600) << QMargins() << QRect(640, 400, 1280, 800);
        QTest::newRow("large second screen, framed") << QRect(1920, 0, 2560, 1560) << QMargins(8, 31, 8, 8)
                                                     << QRect(1920 + 632 + 8, 360 + 31, 1280, 800);
        QTest::newRow("exact fit") << QRect(0, 0, 1280, 800) << QMargins() << QRect(0, 0, 1280, 800);
    }
    void theWindowFitsTheScreen()
    {
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, expected);
        const QRect place = fittedWindowGeometry(QSize(1280, 800), available, frame);
        QCOMPARE(place, expected);
        QVERIFY(available.contains(place.marginsAdded(frame)));
    }

    // The main window shows its progress page, and draws it, while the store is still
    // loading; the state starts only once the store is loaded, and the window then
    // follows it to its first page (the sign-in, as nobody is signed in).
    void theWindowShowsWhileTheStoreLoads()
    {
        StoreSandbox box;
        auto keys = std::make_shared<HeldKeyStore>();
        ClientServices services;
        services.storage = std::make_unique<LocalStorageService>(OrderedTextMap{}, std::make_shared<DataProtection>(keys));
        QCoro::Task<void> starting = startClient(&services, QSize(640, 480));

        QVERIFY(services.window);
        QVERIFY(services.state);
        KorvelApp* window = services.window.get();
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(640, 480));
        QVERIFY(window->screen()->availableGeometry().contains(window->frameGeometry()));
        QTRY_VERIFY(window->windowHandle() && window->windowHandle()->isExposed());
        QTRY_COMPARE(keys->reads, 1);
        QSignalSpy settings(services.state.get(), &AppState::settingsChanged);
        QSignalSpy session(services.state.get(), &AppState::sessionChanged);
        // Long enough for the window's first frame and anything that would follow it.
        QTest::qWait(150);
        QVERIFY(!starting.isReady());
        QCOMPARE(window->firstPage(), KorvelApp::FirstPage::progress);
        QVERIFY(services.state->isBootstrapping);
        QCOMPARE(settings.count(), 0);
        QCOMPARE(session.count(), 0);

        keys->released = true;
        QTRY_VERIFY(starting.isReady());
        QTRY_VERIFY(settings.count() + session.count() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(window->firstPage(), KorvelApp::FirstPage::signIn, 15000);
        QVERIFY(!services.state->isBootstrapping);

        services.window.reset();
        services.state->dispose();
    }
};

QTEST_MAIN(TestClientStart)
#include "test_client_start.moc"
