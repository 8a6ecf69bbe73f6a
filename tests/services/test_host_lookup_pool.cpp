// The look-up pool of cards: slow card names never delay the client's own look-ups and
// requests, the pool keeps to its threads and its queue, answers and refusals are kept
// briefly, time-outs answer while the thread stays busy, answers reach the asking
// thread, and stopping waits for the threads.

#include "services/host_lookup_pool.h"

#include "support/fake_service.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

// A look-up function that holds every name until the test lets it go (at most two
// minutes, so a failing test cannot hang, yet never before the test is done with it on a
// loaded machine), counting what it was asked.
struct HeldSystem {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int inside = 0;
    int mostInside = 0;
    QStringList asked;
    QHash<QString, HostLookupPool::Addresses> answers;

    HostLookupPool::LookupFunction function()
    {
        return [this](const QString& host) {
            std::unique_lock lock(mutex);
            asked.append(host);
            mostInside = std::max(mostInside, ++inside);
            changed.notify_all();
            changed.wait_for(lock, 120s, [this] { return released; });
            --inside;
            changed.notify_all();
            return answers.value(host);
        };
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool waitInside(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return inside == count; });
    }
    int insideNow()
    {
        std::lock_guard lock(mutex);
        return inside;
    }
    int askedCount()
    {
        std::lock_guard lock(mutex);
        return int(asked.size());
    }
};

struct Answers {
    QList<HostLookupPool::Addresses> received;
    QList<Qt::HANDLE> threads;
    HostLookupPool::Callback record()
    {
        return [this](const HostLookupPool::Addresses& addresses) {
            received.append(addresses);
            threads.append(QThread::currentThreadId());
        };
    }
};

const QHostAddress publicAddress(u"93.184.216.34"_qs);

} // namespace

class TestHostLookupPool : public QObject {
    Q_OBJECT

private slots:
    // 70 slow card names through the application's card pool: four are looked up at a
    // time, 64 wait, the rest are refused at once; meanwhile the client's own look-up of
    // a name and its own request to the service by name complete.
    // "one processor": the pool's threads share one processor with the asking thread, so
    // they wake late, as on a loaded machine; names they have yet to take must not count
    // against the queue's bound.
    void slowCardLookupsLeaveTheClientsOwnLookupsAlone_data()
    {
        QTest::addColumn<bool>("oneProcessor");
        QTest::newRow("as scheduled") << false;
        QTest::newRow("one processor") << true;
    }
    void slowCardLookupsLeaveTheClientsOwnLookupsAlone()
    {
        QFETCH(bool, oneProcessor);
#ifdef Q_OS_LINUX
        cpu_set_t before;
        CPU_ZERO(&before);
        QCOMPARE(sched_getaffinity(0, sizeof before, &before), 0);
        const auto unpin = qScopeGuard([&] { sched_setaffinity(0, sizeof before, &before); });
        if (oneProcessor) {
            // The processor this thread runs on; threads started now inherit the choice.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
        }
#else
        if (oneProcessor)
            QSKIP("pinning threads to one processor is done on Linux only");
#endif
        HeldSystem system;
        const auto release = qScopeGuard([&] { system.release(); });
        // Answers never time out here, however slow a loaded machine runs the test.
        HostLookupPool::Limits limits;
        limits.timeout = 10min;
        HostLookupPool::setCardLookup(system.function(), limits);
        const auto restore = qScopeGuard([] { HostLookupPool::setCardLookup({}); });
        const std::shared_ptr<HostLookupPool> pool = HostLookupPool::cards();
        QVERIFY(pool);
        QObject context;
        Answers answers;
        for (int i = 0; i < 70; ++i)
            pool->resolve(u"slow-%1.card.test"_qs.arg(i), &context, answers.record());
#ifdef Q_OS_LINUX
        sched_setaffinity(0, sizeof before, &before); // the rest runs as scheduled
#endif
        QVERIFY(system.waitInside(HostLookupPool::Limits{}.threads));
        // The two names past the queue's bound are refused at once.
        QTRY_COMPARE_WITH_TIMEOUT(answers.received.size(), 2, 60000);
        QVERIFY(answers.received[0].isEmpty() && answers.received[1].isEmpty());

        FakeService service;
        service.on("GET", u"/ping"_qs, FakeResponse::json({{"ok", true}}));
        std::optional<QHostInfo> looked;
        QHostInfo::lookupHost(u"localhost"_qs, this, [&looked](const QHostInfo& info) { looked = info; });
        QTRY_VERIFY_WITH_TIMEOUT(looked.has_value(), 60000);
        QVERIFY(!looked->addresses().isEmpty());
        std::unique_ptr<QNetworkAccessManager> client(newLoopbackHttpClient());
        std::unique_ptr<QNetworkReply> reply(
            client->get(QNetworkRequest(QUrl(u"http://localhost:%1/api/ping"_qs.arg(service.port())))));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 60000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        // All of it while every card look-up was still held.
        QCOMPARE(answers.received.size(), 2);
        QCOMPARE(pool->running(), HostLookupPool::Limits{}.threads);

        system.release();
        QTRY_COMPARE_WITH_TIMEOUT(answers.received.size(), 70, 60000);
        QCOMPARE(std::exchange(system.mostInside, 0), HostLookupPool::Limits{}.threads);
        QCOMPARE(system.askedCount(), 68);
        for (const Qt::HANDLE thread : answers.threads)
            QCOMPARE(thread, QThread::currentThreadId());
    }

    // Answers and refusals are kept for their own lifetimes, and askers of a name being
    // looked up share its one look-up. Each row lets only the lifetimes it names run out
    // (the others are an hour), so however long a loaded machine takes, what is asked
    // again is decided by the lifetimes alone.
    void answersAndRefusalsAreKeptBriefly_data()
    {
        QTest::addColumn<int>("refusalMs");
        QTest::addColumn<int>("answerMs");
        QTest::addColumn<bool>("goneAskedAgain");
        QTest::addColumn<bool>("upAskedAgain");
        constexpr int hour = 3'600'000;
        QTest::newRow("both kept") << hour << hour << false << false;
        QTest::newRow("the refusal runs out") << 50 << hour << true << false;
        QTest::newRow("the answer runs out") << hour << 50 << false << true;
    }
    void answersAndRefusalsAreKeptBriefly()
    {
        QFETCH(int, refusalMs);
        QFETCH(int, answerMs);
        QFETCH(bool, goneAskedAgain);
        QFETCH(bool, upAskedAgain);
        HeldSystem system;
        const auto release = qScopeGuard([&] { system.release(); });
        system.answers.insert(u"up.card.test"_qs, {publicAddress});
        HostLookupPool::Limits limits;
        limits.answerLifetime = std::chrono::milliseconds(answerMs);
        limits.refusalLifetime = std::chrono::milliseconds(refusalMs);
        HostLookupPool pool(limits, system.function());
        QObject context;
        Answers answers;
        // Three askers of one name (written differently) while its look-up is held.
        for (int i = 0; i < 3; ++i)
            pool.resolve(u"Gone.Card.Test."_qs, &context, answers.record());
        pool.resolve(u"up.card.test"_qs, &context, answers.record());
        QVERIFY(system.waitInside(2));
        system.release();
        QTRY_COMPARE_WITH_TIMEOUT(answers.received.size(), 4, 30000);
        QCOMPARE(system.askedCount(), 2);
        QCOMPARE(answers.received.count(HostLookupPool::Addresses{}), 3);
        QCOMPARE(answers.received.count(HostLookupPool::Addresses{publicAddress}), 1);

        QTest::qWait(100); // past the short lifetimes, never before them
        pool.resolve(u"gone.card.test"_qs, &context, answers.record());
        pool.resolve(u"up.card.test"_qs, &context, answers.record());
        QTRY_COMPARE_WITH_TIMEOUT(answers.received.size(), 6, 30000);
        const QList<HostLookupPool::Addresses> again = answers.received.mid(4);
        QCOMPARE(again.count(HostLookupPool::Addresses{}), 1);
        QCOMPARE(again.count(HostLookupPool::Addresses{publicAddress}), 1);
        std::lock_guard lock(system.mutex);
        QCOMPARE(system.asked.count(u"gone.card.test"_qs), goneAskedAgain ? 2 : 1);
        QCOMPARE(system.asked.count(u"up.card.test"_qs), upAskedAgain ? 2 : 1);
    }

    // A look-up that takes too long answers its waiters with no address at the time-out
    // and keeps its thread; a name that waited in the queue past its time-out is
    // never looked up.
    void timeOutAnswersWhileTheThreadStaysBusy()
    {
        HeldSystem system;
        const auto release = qScopeGuard([&] { system.release(); });
        HostLookupPool::Limits limits;
        limits.threads = 1;
        // Long enough for the pool's thread to take the first name on a loaded machine
        // (one that waited longer is never looked up); the second waits in the queue for
        // as long as the test holds the first.
        limits.timeout = 1000ms;
        HostLookupPool pool(limits, system.function());
        QObject context;
        Answers answers;
        pool.resolve(u"stuck.card.test"_qs, &context, answers.record());
        QVERIFY(system.waitInside(1));
        pool.resolve(u"queued.card.test"_qs, &context, answers.record());
        QTRY_COMPARE_WITH_TIMEOUT(answers.received.size(), 2, 30000);
        QVERIFY(answers.received[0].isEmpty() && answers.received[1].isEmpty());
        QCOMPARE(pool.running(), 1);
        system.release();
        QTRY_COMPARE(pool.running(), 0);
        QTest::qWait(20);
        QCOMPARE(system.asked, QStringList{u"stuck.card.test"_qs});
        QCOMPARE(answers.received.size(), 2); // nobody answered twice
    }

    // A second asker of a name already being looked up has its own time-out: the first
    // asker's passing answers the first alone, and the answer that comes after it
    // reaches the second.
    void aLaterAskerOfARunningLookUpHasItsOwnTimeOut()
    {
        HeldSystem system;
        system.answers.insert(u"slow.card.test"_qs, {publicAddress});
        const auto release = qScopeGuard([&] { system.release(); });
        HostLookupPool::Limits limits;
        limits.threads = 1;
        limits.timeout = 3000ms;
        HostLookupPool pool(limits, system.function());
        QObject context;
        Answers first;
        Answers second;
        pool.resolve(u"slow.card.test"_qs, &context, first.record());
        QVERIFY(system.waitInside(1));
        // The second asks 2 s later: its own time-out comes 2 s after the first's, room
        // for a loaded machine between the first's passing and the answer.
        QTest::qWait(2000);
        pool.resolve(u"slow.card.test"_qs, &context, second.record());
        // The first asker's time-out: it alone is answered, with nothing.
        QTRY_COMPARE_WITH_TIMEOUT(first.received.size(), 1, 10000);
        QVERIFY(first.received.first().isEmpty());
        QCOMPARE(second.received.size(), 0);
        system.release();
        QTRY_COMPARE_WITH_TIMEOUT(second.received.size(), 1, 10000);
        QCOMPARE(second.received.first(), HostLookupPool::Addresses{publicAddress});
        QCOMPARE(system.askedCount(), 1); // one look-up for both
        QCOMPARE(first.received.size(), 1);
    }

    // From another thread: the answer runs there; an asker that goes first gets nothing
    // (also when it goes while its answer is on the way); stopping waits for a running
    // look-up and answers nobody after.
    void answersReachTheAskingThreadAndStopWaits()
    {
        HeldSystem system;
        const auto release = qScopeGuard([&] { system.release(); });
        system.answers.insert(u"a.card.test"_qs, {publicAddress});
        HostLookupPool::Limits limits;
        limits.stopWait = 5s;
        auto pool = std::make_unique<HostLookupPool>(limits, system.function());
        QThread worker;
        worker.start();
        const auto end = qScopeGuard([&] {
            worker.quit();
            worker.wait();
        });
        auto* asker = new QObject;
        asker->moveToThread(&worker);
        auto* leaving = new QObject;
        leaving->moveToThread(&worker);
        std::atomic<Qt::HANDLE> answeredOn{nullptr};
        std::atomic<Qt::HANDLE> workerId{nullptr};
        std::atomic_int answers{0};
        std::atomic_int leftAnswers{0};
        QMetaObject::invokeMethod(asker, [&, asker, leaving] {
            workerId = QThread::currentThreadId();
            pool->resolve(u"a.card.test"_qs, asker, [&](const HostLookupPool::Addresses& addresses) {
                answeredOn = QThread::currentThreadId();
                answers += addresses.size();
            });
            pool->resolve(u"a.card.test"_qs, leaving, [&](const HostLookupPool::Addresses&) { ++leftAnswers; });
        });
        QVERIFY(system.waitInside(1));
        QMetaObject::invokeMethod(leaving, [leaving] { delete leaving; }, Qt::BlockingQueuedConnection);
        system.release();
        QTRY_COMPARE(answers.load(), 1);
        QCOMPARE(answeredOn.load(), workerId.load());
        QCOMPARE(leftAnswers.load(), 0);

        // Stop while a look-up runs: it waits for it, and its answer reaches nobody.
        {
            std::lock_guard lock(system.mutex);
            system.released = false;
        }
        QMetaObject::invokeMethod(asker, [&, asker] {
            pool->resolve(u"b.card.test"_qs, asker, [&](const HostLookupPool::Addresses& addresses) {
                answers += 10 + int(addresses.size());
            });
        });
        QVERIFY(system.waitInside(1));
        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            system.release();
        });
        pool->stop();
        releaser.join();
        QCOMPARE(system.insideNow(), 0); // the look-up had ended when stop() returned
        QTRY_COMPARE(answers.load(), 11); // the stop's refusal, once
        QTest::qWait(20);
        QCOMPARE(answers.load(), 11);
        // A stopped pool refuses at once and looks nothing up.
        QMetaObject::invokeMethod(asker, [&, asker] {
            pool->resolve(u"c.card.test"_qs, asker, [&](const HostLookupPool::Addresses&) { answers += 100; });
        });
        QTRY_COMPARE(answers.load(), 111);
        QCOMPARE(system.askedCount(), 2);
        pool.reset();
        QMetaObject::invokeMethod(asker, [asker] { delete asker; }, Qt::BlockingQueuedConnection);
    }

    // A look-up stuck in the system resolver holds stop() no longer than its bound.
    void stopDoesNotWaitForeverForAStuckLookUp()
    {
        HeldSystem system;
        HostLookupPool::Limits limits;
        limits.stopWait = 50ms;
        auto pool = std::make_unique<HostLookupPool>(limits, system.function());
        QObject context;
        int answered = 0;
        pool->resolve(u"stuck.card.test"_qs, &context, [&](const HostLookupPool::Addresses&) { ++answered; });
        QVERIFY(system.waitInside(1));
        pool.reset();
        system.release();
        QVERIFY(system.waitInside(0));
        QTRY_COMPARE(answered, 1); // the stop's refusal
    }
};

QTEST_GUILESS_MAIN(TestHostLookupPool)

#include "test_host_lookup_pool.moc"
