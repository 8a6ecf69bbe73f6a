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
#if defined(Q_OS_LINUX) && defined(KORVEL_CLIENT_BINARY) && defined(KORVEL_CLIENT_HOOKS)
#include "sample_world.h"
#include "support/fake_service.h"
#include "support/picture_bytes.h"

#include <QScopeGuard>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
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

    // Waits until the client said `text` on its standard error; false when it did not in
    // time. The test's own event loop turns meanwhile (a fake service in it answers).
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
            QTest::qWait(20);
        }
    }
    // Waits until the client has ended, the event loop turning; false when it did not in time.
    bool ended(int ms)
    {
        for (QDeadlineTimer deadline(ms); process_.state() != QProcess::NotRunning;) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
        return true;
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

// The pictures the cache in `folder` holds as regular files of its own, by name.
QStringList cachedPictures(const QString& folder)
{
    QStringList names;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.img")}, QDir::Files | QDir::System)) {
        struct stat entry {};
        if (::lstat(QFile::encodeName(folder + u'/' + name).constData(), &entry) == 0 && S_ISREG(entry.st_mode))
            names.append(name);
    }
    names.sort();
    return names;
}

// What the entries of `folder` kept aside (".corrupt-") are: "fifo", "link" or "other".
QStringList keptAside(const QString& folder)
{
    QStringList kinds;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat entry {};
        if (!name.contains(QStringLiteral(".corrupt-"))
            || ::lstat(QFile::encodeName(folder + u'/' + name).constData(), &entry) != 0)
            continue;
        kinds.append(S_ISFIFO(entry.st_mode) ? QStringLiteral("fifo")
                     : S_ISLNK(entry.st_mode) ? QStringLiteral("link")
                                              : QStringLiteral("other"));
    }
    kinds.sort();
    return kinds;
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

    // The client itself, signed in on the sample world, over a picture cache in which a
    // FIFO and a link to a picture outside the data folder stand under the names of two
    // of the first screen's pictures: both are kept aside unread (the outside picture is
    // never opened), the two pictures come from the service again and are kept as files
    // of the cache's own, and after its window closes the client ends within its bound.
    void oddEntriesInThePictureCacheAreKeptAside()
    {
        TempAppData appData;
        QTemporaryDir control;
        QTemporaryDir secondControl;
        QTemporaryDir outsideFolder;
        FakeService service;
        sample::SampleWorld world;
        sample::seedWorld(service, world);
        const QList<std::pair<QString, QString>> extra{{QStringLiteral("KORVEL_TEST_API_BASE_URL"), service.baseUrl()}};
        // Signed in as the demo account (a plain token: no secret store here protects it).
        const QString values = appData.korvelPath() + QStringLiteral("/values");
        QVERIFY(QDir().mkpath(values));
        {
            QFile token(values + QStringLiteral("/auth_token.json"));
            QVERIFY(token.open(QIODevice::WriteOnly));
            const QByteArray bytes = "{\"auth_token\":\"" + world.demo().token.toUtf8() + "\"}";
            QCOMPARE(token.write(bytes), bytes.size());
            QVERIFY(token.flush());
        }
        const QString cache = appData.korvelPath() + QStringLiteral("/image_cache");
        const auto pictureRequests = [&service] {
            qsizetype count = 0;
            for (const FakeRequest& request : service.requests())
                count += request.target.contains("/uploads/") ? 1 : 0;
            return count;
        };

        // A first run fills the cache under the names its first screen's pictures take.
        QStringList names;
        {
            RealClient first(appData.path(), control.path(), extra);
            QVERIFY2(first.said(QStringLiteral("hooks: window shown"), 90000), qPrintable(first.output()));
            QTRY_VERIFY2_WITH_TIMEOUT((names = cachedPictures(cache)).size() >= 2, qPrintable(first.output()), 60000);
            closeClient(first, control.path());
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(first.ended(30000), qPrintable(first.output()));
            QCOMPARE(first.process().exitCode(), 0);
        }
        names = cachedPictures(cache);
        QVERIFY(names.size() >= 2);
        const QString fifo = cache + u'/' + names[0];
        const QString link = cache + u'/' + names[1];
        const QString outside = outsideFolder.filePath(QStringLiteral("outside.png"));
        {
            QFile picture(outside);
            QVERIFY(picture.open(QIODevice::WriteOnly));
            const QByteArray bytes = pngBytes(Qt::blue);
            QCOMPARE(picture.write(bytes), bytes.size());
            QVERIFY(picture.flush());
        }
        QVERIFY(QFile::remove(fifo));
        QVERIFY(QFile::remove(link));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
        // Every open or read of the outside picture from here on is seen.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(outside).constData(), IN_OPEN | IN_ACCESS) >= 0);
        // A picture thread blocked on the FIFO is let go before the test ends.
        const auto unblock = qScopeGuard([fifo] {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        });
        const qsizetype fetchedBefore = pictureRequests();

        RealClient second(appData.path(), secondControl.path(), extra);
        QVERIFY2(second.said(QStringLiteral("hooks: window shown"), 90000), qPrintable(second.output()));
        const auto regular = [](const QString& path) {
            struct stat entry {};
            return ::lstat(QFile::encodeName(path).constData(), &entry) == 0 && S_ISREG(entry.st_mode);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(regular(fifo) && regular(link), qPrintable(second.output()), 60000);
        QVERIFY2(pictureRequests() - fetchedBefore >= 2, qPrintable(QString::number(pictureRequests() - fetchedBefore)));
        QCOMPARE(keptAside(cache), QStringList({QStringLiteral("fifo"), QStringLiteral("link")}));

        closeClient(second, secondControl.path());
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(second.ended(30000), qPrintable(second.output()));
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), 0);
        char events[4096];
        const ssize_t seen = ::read(watch, events, sizeof events);
        QVERIFY2(seen < 0 && errno == EAGAIN, "the picture outside the data folder was opened");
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
