// The store's end with real client processes: a client quits with writes queued behind
// slow file flushes, and every value is on disk before another process can take the lock.

#include "app/app_context.h"
#include "app/client_start.h"
#include "card_engines/card_engines.h"
#include "app/korvel_app.h"
#include "repositories/app_repository.h"
#include "services/api_client.h"
#include "services/chat_stream_service.h"
#include "services/image_loader.h"
#include "services/local_storage_service.h"
#include "state/app_state.h"
#include "async/spawn.h"
#include "services/process_lock.h"
#include "services/single_client.h"
#include "services/storage_store_io.h"
#include "services/store_files.h"
#include "services/store_owner.h"
#include "support/task_runner.h"
#include "support/temp_app_data.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <optional>

#include <QCoro/QCoroTask>

#include <atomic>
#include <cstdio>
#include <vector>

using namespace korvel;

namespace {

constexpr auto kQuitMode = "--quit-with-writes";
const QString kChatKey = QStringLiteral("account_1_chat_1");

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray history(const char* text)
{
    return QByteArray(R"([{"id":"m1","role":"assistant","content":")") + text + "\"}]";
}

// Pictures decoded when the client quits: slow decodes, many more than the threads run
// at once, so most are still queued at the end.
std::atomic<bool> clientEnded{false};
std::atomic<int> decodesRunning{0};
std::atomic<int> decodesAfterEnd{0};
std::vector<ImageRequest> pictures;

void queueDecodes()
{
    ImageLoader::shared()->setDecoder([](const QByteArray&, QSize, const ImageLoaderLimits&) {
        ++decodesRunning;
        if (clientEnded)
            ++decodesAfterEnd;
        QThread::msleep(40);
        --decodesRunning;
        return QImage(1, 1, QImage::Format_RGB32);
    });
    for (int i = 0; i < 400; ++i)
        pictures.push_back(ImageLoader::shared()->decode(QByteArray("picture"), 0, [](const QImage&, const QString&) {}));
}

QCoro::Task<void> queueWrites()
{
    co_await initializeStorageStore();
    queueDecodes();
    // Each key twice: the second write waits in its file's queue behind the first.
    spawnDetached(writeStorageValue(QStringLiteral("k"), QStringLiteral("first")), "write");
    spawnDetached(writeStorageValue(QStringLiteral("k"), QStringLiteral("second")), "write");
    spawnDetached(writeStorageBytes(kChatKey, history("first")), "write");
    spawnDetached(writeStorageBytes(kChatKey, history("second")), "write");
    say("queued");
    QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
}

// The client: takes the store, queues writes under a slow file layer, quits 100 ms later
// while they are still under way, and ends the way the client's entry does.
int runQuittingClient(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Every flush of a file takes 150 ms.
    store::testing::setFileCallLog([](const QString& call, const QString&, const QString&) {
        if (call == QLatin1String("sync-file"))
            QThread::msleep(150);
    });
    StoreOwner store;
    if (store.start() != SingleClient::Start::first) {
        say("not-first");
        return 2;
    }
    spawnDetached(queueWrites(), "queueing writes");
    const int code = QCoreApplication::exec();
    // A reply stored while the window closes.
    spawnDetached(writeStorageValue(QStringLiteral("closing"), QStringLiteral("stored")), "write");
    ClientServices services;
    endClient(&services, &store);
    // The picture work ended with the client: none runs now and none starts later.
    const int runningAtEnd = decodesRunning;
    clientEnded = true;
    QThread::msleep(200);
    std::printf("decodes running at the end: %d, started after it: %d\n", runningAtEnd, decodesAfterEnd.load());
    std::fflush(stdout);
    pictures.clear();
    // Nothing is taken once the store has closed.
    QCoro::Task<void> late = writeStorageValue(QStringLiteral("late"), QStringLiteral("refused"));
    return code;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestStoreExit : public QObject {
    Q_OBJECT
private slots:
    // The moment another process can take the lock, the newest value of every key written
    // before the quit (and of one stored during it) is on disk, and the client ends cleanly.
    void quitWithQueuedWritesLosesNothingAndHoldsTheLockUntilTheEnd()
    {
        testing::TempAppData appData;
        const QString folder = appData.korvelPath();
        QProcess client;
        client.setProgram(QCoreApplication::applicationFilePath());
        client.setArguments({QString::fromLatin1(kQuitMode)});
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start();
        QByteArray out;
        QDeadlineTimer started(30000);
        while (!out.contains("queued\n") && !started.hasExpired() && client.state() != QProcess::NotRunning) {
            client.waitForReadyRead(50);
            out += client.readAllStandardOutput();
        }
        QVERIFY2(out.contains("queued\n"), out.constData());

        ProcessLock probe(folder + QStringLiteral("/client.lock"));
        QDeadlineTimer deadline(60000);
        ProcessLock::Result taken = ProcessLock::Result::heldElsewhere;
        while (!deadline.hasExpired() && (taken = probe.tryLock()) == ProcessLock::Result::heldElsewhere)
            QThread::msleep(1);
        QCOMPARE(taken, ProcessLock::Result::taken);
        // Read while this process holds the lock: nothing the client does can come after.
        const QByteArray value = fileBytes(folder + QStringLiteral("/values/k.json"));
        const QByteArray chat = fileBytes(folder + QStringLiteral("/chats/") + kChatKey + QStringLiteral(".json"));
        const QByteArray closing = fileBytes(folder + QStringLiteral("/values/closing.json"));
        const QByteArray late = fileBytes(folder + QStringLiteral("/values/late.json"));
        QVERIFY(client.waitForFinished(60000));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        out += client.readAllStandardOutput();
        QVERIFY2(out.contains("decodes running at the end: 0, started after it: 0\n"), out.constData());
        QCOMPARE(value, QByteArray(R"({"k":"second"})"));
        QCOMPARE(chat, history("second"));
        QCOMPARE(closing, QByteArray(R"({"closing":"stored"})"));
        QCOMPARE(late, QByteArray("<missing>"));
    }

    // The client quits while the store rewrites an older version's "storage.json" (a
    // key of it was removed and its move could not finish): the rewrite makes its text on
    // the file-work pool, the end waits for it, and the file on disk is the rewritten one,
    // whole and known to the marker. When the end cannot wait for it, the old file stays
    // as it was and the lock stays held.
    void aQuitDuringTheRewriteOfAnOlderFileLosesNothing_data()
    {
        QTest::addColumn<bool>("waits");
        QTest::newRow("the end waits for the rewrite") << true;
        QTest::newRow("the end gives up on the rewrite") << false;
    }

    void aQuitDuringTheRewriteOfAnOlderFileLosesNothing()
    {
        QFETCH(bool, waits);
        testing::TempAppData appData;
        korvel::testing::resetStorageStore();
        const QString folder = appData.korvelPath();
        const QString mainFile = folder + QStringLiteral("/storage.json");
        const QByteArray big(2 << 20, 'x');
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/values/b.json"))); // "b" cannot move out
        {
            QFile file(mainFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray old = "{\"a\":\"1\",\"b\":\"2\",\"big\":\"" + big + "\"}";
            QCOMPARE(file.write(old), old.size());
        }
        const QByteArray old = fileBytes(mainFile);
        std::atomic<bool> onUiThread = false;
        std::atomic<bool> ending = false;
        QSemaphore encoding;
        korvel::testing::setMainFileEncodeHook([&] {
            onUiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            encoding.release();
            // Held until the client's end has begun (bounded: a UI thread held here
            // never gets there).
            QDeadlineTimer held(5000);
            while (!ending && !held.hasExpired())
                QThread::msleep(1);
        });
        const auto unhook = qScopeGuard([] { korvel::testing::setMainFileEncodeHook({}); });
        {
            // The client's store, or (where the end gives up) its file work alone: a store
            // that gives up keeps its lock until the process ends, past this test.
            std::optional<StoreOwner> owner;
            std::optional<store::FileWork> work;
            if (waits) {
                owner.emplace();
                QCOMPARE(owner->start(), SingleClient::Start::first);
            } else {
                work.emplace();
                store::FileWork::install(&*work);
            }
            korvel::testing::runTask(initializeStorageStore());
            QCOMPARE(fileBytes(mainFile), old);
            spawnDetached(removeStorageValue(QStringLiteral("a")), "removing a key");
            QTRY_VERIFY_WITH_TIMEOUT(encoding.available() > 0, 30000);
            QVERIFY2(!onUiThread, "the older file's text was made on the UI thread");
            if (waits) {
                // Let go once the end drains the store.
                QTimer::singleShot(0, QCoreApplication::instance(), [&] { ending = true; });
                ClientServices services;
                endClient(&services, &*owner);
                QVERIFY(ending);
                QVERIFY(!owner->isOpen());
            } else {
                QVERIFY(!work->close(std::chrono::milliseconds(0)));
                // Nothing of the rewrite reached the disk yet; it finishes on its own.
                QCOMPARE(fileBytes(mainFile), old);
                ending = true;
            }
        }
        // The rewrite is whole (one the end gave up on finishes on its own, as the file work
        // that gave up does not wait for it): the next start reads every key left, and takes
        // the file for this version's own (the removed key does not come back).
        QTRY_COMPARE_WITH_TIMEOUT(fileBytes(mainFile), "{\"b\":\"2\",\"big\":\"" + big + "\"}", 30000);
        // The store of this test has ended; the next one opens on the process's own file work.
        store::FileWork::install(nullptr);
        korvel::testing::resetStorageStore();
        korvel::testing::runTask(initializeStorageStore());
        QCOMPARE(storageKeys(), QStringList({QStringLiteral("b"), QStringLiteral("big")}));
        QCOMPARE(readStorageValue(QStringLiteral("big")).value().toLatin1(), big);
        korvel::testing::resetStorageStore();
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], kQuitMode) == 0)
        return runQuittingClient(argc, argv);
    QCoreApplication app(argc, argv);
    TestStoreExit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_store_exit.moc"
