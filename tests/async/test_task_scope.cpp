#include "support/fake_service.h"
#include "support/task_runner.h"

#include "async/task_scope.h"
#include "services/api_client.h"
#include "state/state_tasks.h"

#include <QPointer>
#include <QWidget>
#include <QtTest>

#include <memory>

using namespace korvel;
using namespace korvel::testing;

namespace {

// What a page's coroutine got to do, kept outside the page so it can be read after
// the page is gone.
struct Trace {
    bool started = false;
    bool continued = false;       // a statement after the scoped wait ran
    bool failed = false;          // a std::exception handler after the wait ran
    bool localDestroyed = false;  // the coroutine's frame was unwound
    QString value;
};

struct LocalProbe {
    std::shared_ptr<Trace> trace;
    ~LocalProbe() { trace->localDestroyed = true; }
};

// Two requests one after the other, the second started only after the first answered:
// both belong to the scope the work was started in.
QCoro::Task<QString> fetchTwice(ApiClient* client)
{
    auto first = client->getJson(QStringLiteral("/first"));
    const Json one = co_await first;
    auto second = client->getJson(QStringLiteral("/second"));
    const Json two = co_await second;
    co_return QString::fromStdString(one["data"].get<std::string>() + two["data"].get<std::string>());
}

// A screen that loads something into itself through its scope.
class Page : public QWidget {
public:
    Page(ApiClient* client, std::shared_ptr<Trace> trace) : client_(client), trace_(std::move(trace)) {}

    void load() { scope_.spawn(loadSteps(), "loading the page"); }
    TaskScope& scope() { return scope_; }

private:
    QCoro::Task<void> loadSteps()
    {
        LocalProbe probe{trace_};
        trace_->started = true;
        try {
            auto loading = scope_.run([this] { return fetchTwice(client_); });
            const QString value = co_await loading;
            // Touches the page: only sound while it lives.
            setWindowTitle(value);
            trace_->value = value;
            trace_->continued = true;
        } catch (const std::exception&) {
            trace_->failed = true;
        }
    }

    ApiClient* client_;
    std::shared_ptr<Trace> trace_;
    TaskScope scope_; // last: it ends before the rest of the page
};

FakeResponse textAnswer(const char* text)
{
    return FakeResponse::json({{"data", text}});
}

void settleEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

class TestTaskScope : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        service = std::make_unique<FakeService>();
        client = std::make_unique<ApiClient>(QList<ApiRouteDefinition>{{QStringLiteral("测试"), service->baseUrl()}},
                                             newLoopbackHttpClient());
        client->configureRoutes(false, service->baseUrl());
    }

    void cleanup()
    {
        client.reset();
        service.reset();
    }

    void aLivingPageGetsItsResult()
    {
        service->on("GET", QStringLiteral("/first"), textAnswer("甲"));
        service->on("GET", QStringLiteral("/second"), textAnswer("乙"));
        auto trace = std::make_shared<Trace>();
        Page page(client.get(), trace);
        page.load();
        QTRY_VERIFY(trace->continued);
        QCOMPARE(trace->value, QStringLiteral("甲乙"));
        QCOMPARE(page.windowTitle(), QStringLiteral("甲乙"));
        QVERIFY(!trace->failed);
        QVERIFY(service->abandonedRequests().isEmpty());
        QCOMPARE(page.scope().openRequestCount(), 0);
    }

    void aFailureReachesALivingPage()
    {
        service->on("GET", QStringLiteral("/first"), FakeResponse::json({{"message", "服务繁忙"}}, 500));
        auto trace = std::make_shared<Trace>();
        Page page(client.get(), trace);
        page.load();
        QTRY_VERIFY(trace->failed);
        QVERIFY(!trace->continued);
    }

    // The page goes while its work waits on the service, at the first or at the second
    // request (the second one is started after a resumption, and still belongs to it).
    void aDestroyedPageNeverResumesAndItsRequestIsAborted_data()
    {
        QTest::addColumn<bool>("atSecond");
        QTest::newRow("first request") << false;
        QTest::newRow("request after a resumption") << true;
    }

    void aDestroyedPageNeverResumesAndItsRequestIsAborted()
    {
        QFETCH(bool, atSecond);
        auto gate = std::make_shared<FakeGate>();
        const QString heldPath = atSecond ? QStringLiteral("/second") : QStringLiteral("/first");
        service->on("GET", QStringLiteral("/first"), textAnswer("甲"));
        service->on("GET", QStringLiteral("/second"), textAnswer("乙"));
        service->on("GET", heldPath, FakeResponse(textAnswer("迟")).heldBy(gate));
        auto trace = std::make_shared<Trace>();
        auto* page = new Page(client.get(), trace);
        QPointer<Page> watch(page);
        page->load();
        QTRY_COMPARE(service->requestsTo(heldPath).size(), 1);
        QCOMPARE(page->scope().openRequestCount(), 1);

        delete page;
        // The service sees the connection close before it ever answered.
        QTRY_COMPARE(service->abandonedRequests().size(), 1);
        QCOMPARE(service->abandonedRequests().first().path, heldPath);
        // Opening the gate now reaches nobody.
        gate->open();
        settleEvents();
        QVERIFY(trace->started);
        QVERIFY(!trace->continued);
        QVERIFY(!trace->failed);
        // The coroutine was unwound, not left hanging.
        QVERIFY(trace->localDestroyed);
        QVERIFY(!watch);
    }

    // Work that finishes after the end (no request to abort: a pause) does not resume
    // its waiter either; cancelAll leaves the scope ready for new work.
    void cancelAllCutsOffEveryWaitAndKeepsTheScopeUsable()
    {
        TaskScope scope;
        auto resumed = std::make_shared<int>(0);
        auto unwound = std::make_shared<int>(0);
        auto waitFor = [&scope, resumed, unwound](int ms) {
            return [](TaskScope& scope, std::shared_ptr<int> resumed, std::shared_ptr<int> unwound,
                      int ms) -> QCoro::Task<void> {
                try {
                    auto pausing = scope.run([ms] {
                        return [](int pause) -> QCoro::Task<int> {
                            PauseAwaitable waiting{std::chrono::milliseconds(pause)};
                            co_await waiting;
                            co_return pause;
                        }(ms);
                    });
                    const int got = co_await pausing;
                    *resumed += got;
                } catch (...) {
                    ++*unwound;
                    throw;
                }
            }(scope, resumed, unwound, ms);
        };
        spawnDetached(waitFor(1), "first");
        spawnDetached(waitFor(2), "second");
        scope.cancelAll();
        QTRY_COMPARE(*unwound, 2);
        QTest::qWait(20); // both pauses have ended by now
        QCOMPARE(*resumed, 0);

        auto after = waitFor(3);
        runTask(std::move(after));
        QCOMPARE(*resumed, 3);
        QCOMPARE(*unwound, 2);
    }

    // A request started outside every scope is never aborted by one.
    void requestsOutsideTheScopeAreLeftAlone()
    {
        auto gate = std::make_shared<FakeGate>();
        service->on("GET", QStringLiteral("/first"), FakeResponse(textAnswer("甲")).heldBy(gate));
        auto outside = client->getJson(QStringLiteral("/first"));
        {
            TaskScope scope;
            QTRY_COMPARE(service->requestsTo(QStringLiteral("/first")).size(), 1);
            QCOMPARE(scope.openRequestCount(), 0);
        }
        settleEvents();
        gate->open();
        const Json answer = runTask(std::move(outside));
        QCOMPARE(answer["data"], Json("甲"));
        QVERIFY(service->abandonedRequests().isEmpty());
    }

private:
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiClient> client;
};

QTEST_MAIN(TestTaskScope)
#include "test_task_scope.moc"
