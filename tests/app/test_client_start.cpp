#include "app/client_start.h"
#include "card_engines/card_engines.h"
#include "app/korvel_app.h"
#include "services/card_network_proxy.h"
#include "services/data_protection.h"
#include "services/local_storage_service.h"
#include "state/app_state.h"

#include "services/process_lock.h"
#include "services/single_client.h"
#include "services/store_files.h"
#include "support/memory_key_store.h"
#include "support/store_sandbox.h"
#include "support/temp_app_data.h"
#include "widgets/app_snack_bar.h"

#include <QCoro/QCoroTimer>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <cerrno>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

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

// The visible message box, if one shows.
QMessageBox* shownMessageBox()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// Makes the file layer's writes below `folder` fail with `error`, until it ends.
struct WriteFault {
    WriteFault(const QString& folder, int error)
    {
        store::testing::setWriteFault(
            [folder, error](const QString& path) { return path.startsWith(folder + u'/') ? error : 0; });
    }
    ~WriteFault() { store::testing::setWriteFault({}); }
    WriteFault(const WriteFault&) = delete;
    WriteFault& operator=(const WriteFault&) = delete;
};

ClientServices servicesWithMemoryKeys()
{
    ClientServices services;
    services.storage = std::make_unique<LocalStorageService>(
        OrderedTextMap{}, std::make_shared<DataProtection>(std::make_shared<MemoryKeyStore>()));
    return services;
}

#if defined(Q_OS_LINUX) && defined(KORVEL_CLIENT_BINARY) && defined(KORVEL_CLIENT_HOOKS)
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The client itself over `appData`, with the test hooks preloaded and driven through
// `control` (see tests/client_hooks), and what it said on its standard error.
class RealClient {
public:
    RealClient(const QString& appData, const QString& control, const QList<std::pair<QString, QString>>& extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("APPDATA"), appData);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The hooks come before the sanitizer's runtime in the list of libraries.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:verify_asan_link_order=0"));
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KORVEL_CLIENT_HOOKS));
        environment.insert(QStringLiteral("KORVEL_TEST_CONTROL"), control);
        for (const auto& [name, value] : extra)
            environment.insert(name, value);
        process_.setProcessEnvironment(environment);
        process_.setProgram(QStringLiteral(KORVEL_CLIENT_BINARY));
        process_.start();
    }
    ~RealClient()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    RealClient(const RealClient&) = delete;
    RealClient& operator=(const RealClient&) = delete;

    // Waits until the client said `text` on its standard error; false when it did not in time.
    bool said(const QString& text, int ms)
    {
        const QByteArray wanted = text.toUtf8();
        QDeadlineTimer deadline(ms);
        while (true) {
            output_ += process_.readAllStandardError();
            if (output_.contains(wanted))
                return true;
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(50);
        }
    }
    QString output()
    {
        output_ += process_.readAllStandardError();
        return QString::fromUtf8(output_.right(3000));
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QByteArray output_;
};

// Asks the client in `control` to quit as its user would, once its window shows.
void closeClient(RealClient& client, const QString& control)
{
    QVERIFY2(client.said(QStringLiteral("hooks: window shown"), 90000), qPrintable(client.output()));
    QFile close(control + QStringLiteral("/close"));
    QVERIFY(close.open(QIODevice::WriteOnly));
    close.close();
    QVERIFY2(client.said(QStringLiteral("hooks: closing"), 10000), qPrintable(client.output()));
}
#endif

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

    // The client's start makes the web cards' owner and its end ends it: nothing of the
    // cards' proxy or host is left for the application's own end.
    void theClientsEndEndsTheCardEngines()
    {
        StoreSandbox box;
        ClientServices services = servicesWithMemoryKeys();
        QCoro::Task<void> starting = startClient(&services, QSize(640, 480));
        QVERIFY(services.cardEngines);
        QCOMPARE(CardEngines::current(), services.cardEngines.get());
        QPointer<CardNetworkProxy> proxy = cardNetworkProxy();
        QVERIFY(proxy);
        QTRY_VERIFY_WITH_TIMEOUT(starting.isReady(), 15000);
        endClient(&services, nullptr);
        QVERIFY(!services.cardEngines);
        QVERIFY(proxy.isNull());
        QCOMPARE(CardEngines::current(), nullptr);
        QCOMPARE(cardNetworkProxy(), nullptr);
    }

    // A store in which nothing can be written (here a folder the client may not write in)
    // is never run over: the window goes, the state never starts (no sign-in page over a
    // store that drops every write), and a box says in Chinese where and why.
    void aStoreThatCannotBeWrittenIsSaidAndNotUsed()
    {
        StoreSandbox box;
        const QString values = box.filePath(QStringLiteral("values"));
        QVERIFY(QDir().mkpath(values));
        const WriteFault fault(values, EACCES);
        ClientServices services = servicesWithMemoryKeys();
        QCoro::Task<void> starting = startClient(&services, QSize(640, 480));
        QTRY_VERIFY_WITH_TIMEOUT(starting.isReady(), 15000);

        QMessageBox* shown = nullptr;
        QTRY_VERIFY((shown = shownMessageBox()) != nullptr);
        QVERIFY2(shown->text().contains(QDir::toNativeSeparators(values)), qPrintable(shown->text()));
        QVERIFY2(shown->text().contains(QStringLiteral("权限")), qPrintable(shown->text()));
        QCOMPARE(shown->textFormat(), Qt::PlainText);
        QVERIFY(!services.window->isVisible());
        QTest::qWait(200);
        QVERIFY(services.state->isBootstrapping);
        QCOMPARE(services.window->firstPage(), KorvelApp::FirstPage::progress);

        shown->accept();
        QTRY_VERIFY(!shownMessageBox());
        services.window.reset();
        services.state->dispose();
    }

    // A full disk at start is said on the window at once (reads still work, so the client
    // runs), and the start goes on to its first page.
    void aFullDiskAtStartIsSaid()
    {
        StoreSandbox box;
        QVERIFY(QDir().mkpath(box.folder()));
        const WriteFault fault(box.folder(), ENOSPC);
        ClientServices services = servicesWithMemoryKeys();
        QCoro::Task<void> starting = startClient(&services, QSize(640, 480));
        AppSnackBarHost* host = AppSnackBarHost::of(services.window.get());
        QTRY_VERIFY_WITH_TIMEOUT(starting.isReady(), 15000);
        QTRY_VERIFY(host->current());
        const QString said = host->current()->message();
        QVERIFY2(said.contains(QStringLiteral("磁盘空间已满")), qPrintable(said));
        QVERIFY2(said.contains(QDir::toNativeSeparators(box.folder())), qPrintable(said));
        QTRY_COMPARE_WITH_TIMEOUT(services.window->firstPage(), KorvelApp::FirstPage::signIn, 15000);
        QVERIFY(!shownMessageBox());
        services.window.reset();
        services.state->dispose();
    }

#if defined(Q_OS_LINUX) && defined(KORVEL_CLIENT_BINARY) && defined(KORVEL_CLIENT_HOOKS)
    // The client itself, quit while a value is being written to a disk that does not
    // answer: its end keeps to its deadline (here 1.5 s) and then ends the process, holding
    // the store's lock to the last moment; the value is not on the disk.
    void theClientsEndKeepsToItsDeadline()
    {
        TempAppData appData;
        QTemporaryDir control;
        RealClient client(appData.path(), control.path(),
                          {{QStringLiteral("KORVEL_TEST_SYNC_MS"), QStringLiteral("600000")},
                           {QStringLiteral("KORVEL_TEST_END_MS"), QStringLiteral("1500")}});
        closeClient(client, control.path());
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer ending;
        ending.start();
        ProcessLock probe(appData.korvelPath() + QStringLiteral("/client.lock"));
        QCOMPARE(probe.tryLock(), ProcessLock::Result::heldElsewhere);
        QVERIFY2(client.process().waitForFinished(30000), qPrintable(client.output()));
        QVERIFY2(ending.elapsed() < 30000, qPrintable(QString::number(ending.elapsed())));
        QCOMPARE(client.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.process().exitCode(), 1);
        const QString said = client.output();
        QVERIFY2(said.contains(QStringLiteral("did not finish in time")), qPrintable(said));
        QCOMPARE(probe.tryLock(), ProcessLock::Result::taken);
        QVERIFY(!QFileInfo::exists(appData.korvelPath() + QStringLiteral("/values/hooks_probe.json")));
    }

    // A start while the client ends (its window closed, a value still being written to a
    // slow disk): it is not handed over to the ending client, which has no window to show,
    // but says that it waits; once the ending client has written its value and let the
    // store go, it opens its own window and takes later starts' hand-overs.
    void aStartDuringTheEndWaitsAndThenOpens()
    {
        TempAppData appData;
        QTemporaryDir control;
        QTemporaryDir nextControl;
        const QString socket = SingleClient::serverName(appData.korvelPath());
        RealClient ending(appData.path(), control.path(), {{QStringLiteral("KORVEL_TEST_SYNC_MS"), QStringLiteral("4000")}});
        closeClient(ending, control.path());
        if (QTest::currentTestFailed())
            return;
        // The window has gone: the ending client stops listening (not waited for without a bound).
        for (QDeadlineTimer gone(10000); QFileInfo::exists(socket) && !gone.hasExpired();)
            QThread::msleep(10);

        RealClient next(appData.path(), nextControl.path());
        QVERIFY2(next.said(QStringLiteral("正在保存数据并退出"), 60000), qPrintable(next.output()));
        QCOMPARE(next.process().state(), QProcess::Running);
        QVERIFY2(ending.process().waitForFinished(90000), qPrintable(ending.output()));
        QCOMPARE(ending.process().exitCode(), 0);
        QCOMPARE(fileBytes(appData.korvelPath() + QStringLiteral("/values/hooks_probe.json")),
                 QByteArray(R"({"hooks_probe":"1"})"));
        QVERIFY2(next.said(QStringLiteral("hooks: window shown"), 90000), qPrintable(next.output()));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
        // (A client still busy with its start answers a moment later.)
        SingleClient later(appData.korvelPath(), nullptr, std::chrono::seconds(60));
        QCOMPARE(later.start(), SingleClient::Start::handedOver);
        QCOMPARE(next.process().state(), QProcess::Running);
    }
#endif

#if defined(Q_OS_LINUX) && defined(KORVEL_CLIENT_BINARY)
    // The client itself, started over a store whose values folder is on a read-only disk:
    // it says so in Chinese, naming the folder, and waits on that message instead of
    // running; nothing is written into the store's folders.
    void theClientSaysItsStoreCannotBeWritten()
    {
        TempAppData appData;
        const QString values = appData.korvelPath() + QStringLiteral("/values");
        QVERIFY(QDir().mkpath(values));
        if (qEnvironmentVariableIntValue("KORVEL_TEST_NO_MOUNT") == 1
            || ::mount("tmpfs", QFile::encodeName(values).constData(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                       "size=64k,mode=0700")
                   != 0)
            QSKIP("a read-only file system cannot be mounted here");
        struct Unmount {
            QString folder;
            ~Unmount() { ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH); }
        } unmount{values};

        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("APPDATA"), appData.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        client.setProcessEnvironment(environment);
        client.setProgram(QStringLiteral(KORVEL_CLIENT_BINARY));
        client.start();
        QVERIFY(client.waitForStarted(10000));
        QByteArray said;
        const QByteArray sentence = "只读";
        QDeadlineTimer deadline(90000);
        while (!said.contains(sentence) && client.state() == QProcess::Running && !deadline.hasExpired()) {
            client.waitForReadyRead(500);
            said += client.readAllStandardError();
        }
        said += client.readAllStandardError();
        const QString text = QString::fromUtf8(said);
        const bool running = client.state() == QProcess::Running;
        client.kill();
        client.waitForFinished(10000);
        QVERIFY2(text.contains(QString::fromUtf8(sentence)), qPrintable(text.right(2000)));
        QVERIFY2(text.contains(QDir::toNativeSeparators(values)), qPrintable(text.right(2000)));
        QVERIFY2(running, "the client ended instead of showing why it cannot run");
        QVERIFY(QDir(values).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        QVERIFY(!QFileInfo::exists(appData.korvelPath() + QStringLiteral("/chats")));
    }
#endif
};

QTEST_MAIN(TestClientStart)
#include "test_client_start.moc"
