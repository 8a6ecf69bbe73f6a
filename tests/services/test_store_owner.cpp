// The store owner's end on its own, in this process: the order of its steps around the
// lock, its one deadline, and what becomes of writes it could not wait for.

#include "services/process_lock.h"
#include "services/store_files.h"
#include "services/store_owner.h"
#include "support/task_runner.h"
#include "support/temp_app_data.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

using namespace korvel;
using namespace std::chrono_literals;

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// What a write ended with: "" when it was written, else the error it failed with.
QCoro::Task<QString> outcomeOf(store::Completion done)
{
    try {
        co_await done;
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what()).isEmpty() ? QStringLiteral("failed") : QString::fromUtf8(e.what());
    }
    co_return QString();
}

QString outcome(const store::Completion& done)
{
    return testing::runTask(outcomeOf(done));
}

store::Completion writeFile(const QString& path, const QByteArray& bytes)
{
    return store::submitFileOp(path, [bytes] { return store::FileOp{false, bytes}; });
}

// Holds the first write of one file on the file-work thread, before its temporary is made,
// until released (or for at most 20 s).
class HeldWrite {
public:
    explicit HeldWrite(const QString& path)
    {
        store::testing::setBeforeTemporary([this, path](const QString& written) {
            if (written != path || held_.exchange(true))
                return;
            entered_.release();
            release_.tryAcquire(1, 20000);
            left_.release();
        });
    }
    ~HeldWrite()
    {
        release();
        left_.tryAcquire(1, 20000);
        store::testing::setBeforeTemporary({});
    }
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;

    bool waitEntered() { return entered_.tryAcquire(1, 20000); }
    void release() { release_.release(); }
    bool waitLeft() { return left_.tryAcquire(1, 20000) && (left_.release(), true); }

private:
    std::atomic<bool> held_{false};
    QSemaphore entered_;
    QSemaphore release_;
    QSemaphore left_;
};

} // namespace

class TestStoreOwner : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { store::FileWork::install(nullptr); }

    // A write held on the disk past the end's deadline: the end returns at its deadline,
    // the write running and the newer one queued behind it both fail (neither is known to
    // be written), the lock stays held, the owner goes without waiting for the held write,
    // and a write asked for afterwards fails. When the held write ends later and the event
    // loop runs on, nothing more is started on the gone owner's pool.
    void writesTheEndGaveUpOnFailAndNothingWaitsForThem()
    {
        testing::TempAppData appData;
        const QString folder = appData.korvelPath();
        const QString file = folder + QStringLiteral("/values/k.json");
        HeldWrite held(file);
        std::atomic<int> commits{0};
        store::testing::setFileCallLog([&](const QString& call, const QString& path, const QString&) {
            if (call == QLatin1String("commit") && path == file)
                ++commits;
        });
        const auto unlog = qScopeGuard([] { store::testing::setFileCallLog({}); });

        auto owner = std::make_unique<StoreOwner>(folder, 300ms);
        QCOMPARE(owner->start(), SingleClient::Start::first);
        const store::Completion running = writeFile(file, "old");
        QVERIFY(held.waitEntered());
        const store::Completion queued = writeFile(file, "new");

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!owner->close());
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!owner->endedInOrder());
        QVERIFY(running.isDone());
        QVERIFY(queued.isDone());
        QVERIFY(!outcome(running).isEmpty());
        QVERIFY(!outcome(queued).isEmpty());
        ProcessLock probe(folder + QStringLiteral("/client.lock"));
        QCOMPARE(probe.tryLock(), ProcessLock::Result::heldElsewhere);
        QVERIFY(!outcome(writeFile(folder + QStringLiteral("/values/after_close.json"), "x")).isEmpty());

        clock.restart();
        owner.reset();
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        const QString late = outcome(writeFile(folder + QStringLiteral("/values/late.json"), "x"));
        QVERIFY2(!late.isEmpty(), "a write after the store's end was taken");
        QVERIFY2(late.contains(QStringLiteral("未能保存")), qPrintable(late));

        held.release();
        QVERIFY(held.waitLeft());
        QTRY_COMPARE(commits.load(), 1);
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(fileBytes(file), QByteArray("old"));
        QCOMPARE(fileBytes(folder + QStringLiteral("/values/late.json")), QByteArray("<missing>"));
        QCOMPARE(fileBytes(folder + QStringLiteral("/values/after_close.json")), QByteArray("<missing>"));
    }

    // Drain and close share one deadline: a drain that used it up leaves the close none.
    void drainAndCloseShareOneDeadline()
    {
        testing::TempAppData appData;
        const QString folder = appData.korvelPath();
        const QString file = folder + QStringLiteral("/values/k.json");
        HeldWrite held(file);
        StoreOwner owner(folder, 1500ms);
        QCOMPARE(owner.start(), SingleClient::Start::first);
        const store::Completion running = writeFile(file, "old");
        QVERIFY(held.waitEntered());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!owner.drain());
        QVERIFY(clock.elapsed() >= 1400);
        clock.restart();
        QVERIFY(!owner.close());
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!outcome(running).isEmpty());
        held.release();
        QVERIFY(held.waitLeft());
    }

    // A write of another thread (the picture cache's) enters the store's file work: the
    // end waits for it like for a queued write, and once the store has closed (or gone)
    // none enters.
    void writesOfOtherThreadsKeepTheEndOpen()
    {
        testing::TempAppData appData;
        const QString folder = appData.korvelPath();
        auto owner = std::make_unique<StoreOwner>(folder, 500ms);
        QCOMPARE(owner->start(), SingleClient::Start::first);
        std::optional<store::FileWork::Ticket> inside;
        std::thread entering([&inside] { inside.emplace(store::FileWork::current().enter()); });
        entering.join();
        QVERIFY(inside && bool(*inside));
        QVERIFY(!owner->drain());
        QVERIFY(!owner->close());
        ProcessLock probe(folder + QStringLiteral("/client.lock"));
        QCOMPARE(probe.tryLock(), ProcessLock::Result::heldElsewhere);
        QVERIFY(!store::FileWork::current().enter());
        inside.reset();
        owner.reset();
        QVERIFY(!store::FileWork::current().enter());
    }

    // The end drains what is queued after the client's own drain too, and writes queued
    // by the continuations of finished writes: each is on the disk while the lock is still
    // held, and only then is the lock let go. A write after the close fails.
    void theEndDrainsEveryWriteBeforeTheLockGoes()
    {
        testing::TempAppData appData;
        const QString folder = appData.korvelPath();
        const QString first = folder + QStringLiteral("/values/a.json");
        const QString followUp = folder + QStringLiteral("/values/b.json");
        QMutex mutex;
        QStringList lockAtCommit;
        store::testing::setFileCallLog([&](const QString& call, const QString& path, const QString&) {
            // (A write an earlier case gave up on may still land in its own folder.)
            if (call != QLatin1String("commit") || !path.startsWith(folder + u'/'))
                return;
            ProcessLock probe(folder + QStringLiteral("/client.lock"));
            const bool held = probe.tryLock() == ProcessLock::Result::heldElsewhere;
            QMutexLocker locker(&mutex);
            lockAtCommit << QFileInfo(path).fileName() + (held ? QStringLiteral(":held") : QStringLiteral(":free"));
        });
        const auto unlog = qScopeGuard([] { store::testing::setFileCallLog({}); });

        StoreOwner owner(folder);
        QCOMPARE(owner.start(), SingleClient::Start::first);
        QVERIFY(owner.drain());
        // Queued after the client's drain; its continuation queues the next write.
        auto chain = [](QString a, QString b) -> QCoro::Task<void> {
            store::Completion done = writeFile(a, "1");
            co_await done;
            store::Completion next = writeFile(b, "2");
            co_await next;
        };
        QCoro::Task<void> chained = chain(first, followUp);
        QVERIFY(owner.close());
        QVERIFY(owner.endedInOrder());
        {
            QMutexLocker locker(&mutex);
            QVERIFY2(lockAtCommit == QStringList({QStringLiteral("a.json:held"), QStringLiteral("b.json:held")}),
                     qPrintable(lockAtCommit.join(u' ')));
        }
        QCOMPARE(fileBytes(first), QByteArray("1"));
        QCOMPARE(fileBytes(followUp), QByteArray("2"));
        ProcessLock probe(folder + QStringLiteral("/client.lock"));
        QCOMPARE(probe.tryLock(), ProcessLock::Result::taken);
        QVERIFY(!outcome(writeFile(first, "3")).isEmpty());
        QCOMPARE(fileBytes(first), QByteArray("1"));
    }
};

QTEST_GUILESS_MAIN(TestStoreOwner)
#include "test_store_owner.moc"
