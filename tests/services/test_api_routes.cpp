/*
 * Checks how ApiClient decides which base URL to use, by running it against FakeService instances
 * that give scripted answers and log what they received. A route counts as reachable through a
 * probe of /meta/system-config, and the warm-up and failover tests build on that rule. Configuring
 * or selecting a route also changes what the static activeBaseUrl() and configuredOrigin() return,
 * so tests reading them set a route first. Timeouts are scaled down so that the slow cases finish
 * quickly.
 */
#include "services/api_client.h"
#include "support/fake_service.h"
#include "support/json_compare.h"
#include "support/task_runner.h"

#include <QTest>

using namespace korvel;
using namespace korvel::testing;

// Declared before the first QFETCH that uses them.
Q_DECLARE_METATYPE(korvel::testing::FakeResponse)

namespace {

ApiRouteDefinition route(const QString& label, const QString& url)
{
    return ApiRouteDefinition{label, url};
}

} // namespace

// Each test body builds its own client, so the state that outlives a row is only what sits behind
// ApiClient's static functions.
class TestApiRoutes : public QObject {
    Q_OBJECT
private slots:
    // A probe succeeds on an accepted status with a JSON object that has a "data" key. The key's
    // value does not matter, so null passes while {"success": true} fails.
    void probeDecidesReachability_data()
    {
        QTest::addColumn<FakeResponse>("answer");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("data object") << FakeResponse::json({{"data", {{"platform_name", "x"}}}}) << true;
        QTest::newRow("data null") << FakeResponse::json({{"data", nullptr}}) << true;
        QTest::newRow("no data key") << FakeResponse::json({{"success", true}}) << false;
        // The body would pass, so the 503 alone decides this row.
        QTest::newRow("refused status") << FakeResponse::json({{"data", 1}}, 503) << false;
        QTest::newRow("not an object") << FakeResponse::json(Json::array({1})) << false;
        QTest::newRow("empty body") << FakeResponse::empty(200) << false;
        QTest::newRow("html") << FakeResponse::html("<p>data</p>", 200) << false;
        // The body is good, but its head comes after 2000 ms, past the 400 ms limit.
        QTest::newRow("too slow") << FakeResponse::json({{"data", 1}}).withHeadDelay(2000) << false;
    }
    // The second route refuses connections in every row, which also shows that a dead route does
    // not disturb the result of the one before it.
    void probeDecidesReachability()
    {
        QFETCH(FakeResponse, answer);
        QFETCH(bool, reachable);
        FakeService service;
        service.on("GET", "/meta/system-config", answer);
        const QString refused = FakeService::refusedBaseUrl();
        // Statuses are expected in route order, so index 0 below is the fake service and index 1
        // the refused address.
        ApiClient client({route(u"A"_qs, service.baseUrl()), route(u"B"_qs, refused)}, newLoopbackHttpClient());
        client.setTimeoutScale(0.1); // probe limit 400 ms
        client.configureRoutes(true, service.baseUrl());
        client.setAuthToken(u"tok"_qs);

        const QList<ApiRouteStatus> statuses = runTask(client.probeRouteStatuses());
        QCOMPARE(statuses.size(), 2);
        QCOMPARE(statuses[0].baseUrl, service.baseUrl());
        QCOMPARE(statuses[0].reachable, reachable);
        // Latency is reported exactly when the route is reachable: a server that answers 503 did
        // reply, yet gets no latency.
        QCOMPARE(statuses[0].latencyMs.has_value(), reachable);
        // The optional is empty for an unreachable route, so it may be read only behind this
        // check.
        if (reachable)
            QVERIFY(*statuses[0].latencyMs >= 0 && *statuses[0].latencyMs < 400);
        QVERIFY(statuses[0].isCurrent);
        QCOMPARE(statuses[1], (ApiRouteStatus{refused, std::nullopt, false, false}));
        // Probing never moves the route.
        QCOMPARE(client.baseUrl(), service.baseUrl());

        // Probes are the only requests sent here and the other route has a different address, so
        // the last logged request is this route's probe.
        const FakeRequest& probe = service.lastRequest();
        QCOMPARE(probe.method, QByteArray("GET"));
        QCOMPARE(probe.target, QByteArray("/api/meta/system-config"));
        // The cache headers ask caches on the way not to answer in the server's place, which would
        // make a dead route look alive.
        QCOMPARE(probe.header("cache-control"), QByteArray("no-cache, no-store, must-revalidate"));
        QCOMPARE(probe.header("pragma"), QByteArray("no-cache"));
        QCOMPARE(probe.header("x-auth-token"), QByteArray("tok"));
        QVERIFY(!probe.hasHeader("content-type"));
    }

    // Without configureRoutes the current route is the configured base URL, even when it is listed
    // second and the first route answers. Only isCurrent is checked for that default route, not
    // whether it can be reached.
    void probeBeforeConfigureMarksTheDefaultAsCurrent()
    {
        FakeService service;
        service.on("GET", "/meta/system-config", FakeResponse::json({{"data", 1}}));
        ApiClient client({route(u"B"_qs, service.baseUrl()), route(u"default"_qs, ApiClient::configuredBaseUrl())},
                         newLoopbackHttpClient());
        client.setTimeoutScale(0.1); // probes 400 ms
        const QList<ApiRouteStatus> statuses = runTask(client.probeRouteStatuses());
        QCOMPARE(statuses.size(), 2);
        QVERIFY(statuses[0].reachable);
        QVERIFY(!statuses[0].isCurrent);
        QVERIFY(statuses[1].isCurrent);
    }

    // The preferred URL must equal a route's URL character for character; otherwise the first
    // route is taken. A trailing space is not trimmed, and B.example does not match b.example.
    void configureRoutesPicksThePreferredEndpoint_data()
    {
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QString>("expected");
        const QString a = u"https://a.example/api"_qs;
        const QString b = u"https://b.example/api"_qs;
        QTest::newRow("exact second") << b << b;
        QTest::newRow("blank") << u"   "_qs << a;
        QTest::newRow("empty") << QString() << a;
        QTest::newRow("extra space") << b + u' ' << a;
        QTest::newRow("unknown") << u"https://c.example/api"_qs << a;
        QTest::newRow("other case") << u"https://B.example/api"_qs << a;
    }
    void configureRoutesPicksThePreferredEndpoint()
    {
        QFETCH(QString, preferred);
        QFETCH(QString, expected);
        ApiClient client({route(u"A"_qs, u"https://a.example/api"_qs), route(u"B"_qs, u"https://b.example/api"_qs)},
                         newLoopbackHttpClient());
        client.configureRoutes(false, preferred);
        QCOMPARE(client.currentBaseUrl(), std::optional<QString>(expected));
        QCOMPARE(client.baseUrl(), expected);
        QCOMPARE(ApiClient::activeBaseUrl(), expected);
        QVERIFY(!client.autoConnect());
    }

    void selectBaseUrlAcceptsOnlyRoutes()
    {
        FakeService service;
        ApiClient client({route(u"A"_qs, u"https://a.example/api"_qs), route(u"B"_qs, service.baseUrl())},
                         newLoopbackHttpClient());
        // An empty preference selects the first route, which gives the refused selection below a
        // known URL to leave unchanged.
        client.configureRoutes(true, QString());
        const ApiError error = runTaskError(client.selectBaseUrl(u"https://evil.example/api"_qs));
        QCOMPARE(error.message(), u"线路不可用"_qs);
        QCOMPARE(client.baseUrl(), u"https://a.example/api"_qs);

        // Selection succeeds without contacting the service, so it says nothing about whether the
        // route is reachable.
        runTask(client.selectBaseUrl(service.baseUrl()));
        QCOMPARE(client.baseUrl(), service.baseUrl());
        QCOMPARE(ApiClient::activeBaseUrl(), service.baseUrl());
        QVERIFY(service.requests().isEmpty()); // no probe
    }

    // The origin is scheme and host, plus the port when it is not the scheme's default: 8443
    // stays, 443 is dropped for https. A URL without a host gives an empty origin.
    void configuredOriginOfTheActiveUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("origin");
        QTest::newRow("https with path") << "https://h.example/api" << "https://h.example";
        QTest::newRow("own port") << "https://h.example:8443/api" << "https://h.example:8443";
        QTest::newRow("default port") << "https://h.example:443/api" << "https://h.example";
        QTest::newRow("http loopback") << "http://127.0.0.1:5000/api" << "http://127.0.0.1:5000";
        QTest::newRow("no host") << "/api" << "";
        QTest::newRow("not a URL") << "just words" << "";
    }
    void configuredOriginOfTheActiveUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, origin);
        ApiClient client({route(u"only"_qs, url)}, newLoopbackHttpClient());
        client.configureRoutes(false, url);
        QCOMPARE(ApiClient::configuredOrigin(), origin);
    }

    // The stages share one client and both services, so each relies on the route and logs left by
    // the one before.
    void warmupMovesToTheFirstReachableRoute()
    {
        FakeService a, b;
        a.on("GET", "/meta/system-config", FakeResponse::json({{"no_data", 1}}));
        b.on("GET", "/meta/system-config", FakeResponse::json({{"data", 1}}));
        ApiClient client({route(u"A"_qs, a.baseUrl()), route(u"B"_qs, b.baseUrl())}, newLoopbackHttpClient());
        client.setTimeoutScale(0.1); // probes 400 ms

        client.configureRoutes(false, a.baseUrl());
        runTask(client.warmupConnection());
        QCOMPARE(client.baseUrl(), a.baseUrl()); // auto-connect off: nothing probed
        QVERIFY(a.requests().isEmpty() && b.requests().isEmpty());

        // Passing true makes the warm-up probe although auto-connect is off. A answers without
        // "data", so the client moves on to B.
        runTask(client.warmupConnection(true));
        QCOMPARE(client.baseUrl(), b.baseUrl());
        QCOMPARE(a.requests().size(), 1); // the current route was probed first

        // The current route is kept while it answers, even when another comes first.
        a.on("GET", "/meta/system-config", FakeResponse::json({{"data", 1}}));
        client.configureRoutes(true, b.baseUrl());
        // A's log still holds the probe from the previous stage, which would fail the isEmpty
        // check below.
        a.clearLog();
        runTask(client.warmupConnection());
        QCOMPARE(client.baseUrl(), b.baseUrl());
        QVERIFY(a.requests().isEmpty());

        // Nothing reachable: the route stays.
        a.on("GET", "/meta/system-config", FakeResponse::empty(500));
        b.on("GET", "/meta/system-config", FakeResponse::empty(500));
        client.configureRoutes(true, a.baseUrl());
        runTask(client.warmupConnection());
        QCOMPARE(client.baseUrl(), a.baseUrl());
    }

    void failover_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<FakeResponse>("onA");
        QTest::addColumn<bool>("bReachable");
        QTest::addColumn<FakeResponse>("onB");
        QTest::addColumn<bool>("autoConnect");
        QTest::addColumn<QString>("error"); // a phrase of the expected error; empty for success
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("servedByB");
        // The 3000 ms delay exceeds the scaled request limit of 1200 ms, so the request times out.
        const auto slow = FakeResponse::json({{"data", "a"}}).withHeadDelay(3000);
        auto dropped = FakeResponse::json({{"data", "long enough to be cut"}});
        dropped.dropMidBody = true;
        const auto okB = FakeResponse::json({{"data", "b"}});
        // Qt Test stores a streamed string literal as a QString, so the method column needs an
        // explicit QByteArray to match its type.
        QTest::newRow("GET timeout, repeated on B") << QByteArray("GET") << slow << true << okB << true << "" << "B" << 1;
        QTest::newRow("GET dropped, repeated on B") << QByteArray("GET") << dropped << true << okB << true << "" << "B" << 1;
        // The error expected is the one from the repeat on B, not A's timeout, and the client
        // returns to A.
        QTest::newRow("GET fails on B too, back to A") << QByteArray("GET") << slow << true << dropped << true << "connection closed" << "A" << 1;
        // A timed-out POST may already have taken effect on the server, so it is not sent again.
        // The route still moves to B for later calls.
        QTest::newRow("POST timeout, first error, B stays") << QByteArray("POST") << slow << true << okB << true << "timeout" << "B" << 0;
        QTest::newRow("B unreachable") << QByteArray("GET") << slow << false << okB << true << "timeout" << "A" << 0;
        QTest::newRow("auto-connect off") << QByteArray("GET") << slow << true << okB << false << "timeout" << "A" << 0;
        // An answer with status 504 is a reply, not a lost connection. B is reachable here, so the
        // word "timeout" in the message must not trigger failover.
        QTest::newRow("refusal mentioning a timeout") << QByteArray("GET") << FakeResponse::json({{"message", "upstream timeout"}}, 504) << true << okB << true << "upstream timeout" << "A" << 0;
    }
    void failover()
    {
        QFETCH(QByteArray, method);
        QFETCH(FakeResponse, onA);
        QFETCH(bool, bReachable);
        QFETCH(FakeResponse, onB);
        QFETCH(bool, autoConnect);
        QFETCH(QString, error);
        QFETCH(QString, current);
        QFETCH(int, servedByB);

        FakeService a, b;
        a.on(method, "/x", onA);
        a.on("GET", "/meta/system-config", FakeResponse::json({{"data", 1}}));
        b.on(method, "/x", onB);
        // The unreachable B still answers, but without "data", so its probe fails.
        b.on("GET", "/meta/system-config", bReachable ? FakeResponse::json({{"data", 1}}) : FakeResponse::json({{"no", 1}}));
        ApiClient client({route(u"A"_qs, a.baseUrl()), route(u"B"_qs, b.baseUrl())}, newLoopbackHttpClient());
        client.setTimeoutScale(0.1); // requests 1200 ms, probes 400 ms
        client.configureRoutes(autoConnect, a.baseUrl());

        // The request is made only when the lambda is called. Each row calls it once, and the
        // request counts below depend on that.
        auto call = [&] {
            return method == "GET" ? client.getJson(u"/x"_qs) : client.postJson(u"/x"_qs, Json::object());
        };
        if (error.isEmpty()) {
            KORVEL_COMPARE_JSON(runTask(call()), (Json{{"data", "b"}}));
        } else {
            const ApiError failure = runTaskError(call());
            // The message is lowercased before the search, so phrases in the error column must be
            // lower case.
            QVERIFY2(failure.message().toLower().contains(error), qPrintable(failure.message()));
        }
        // The table holds route labels because the services' URLs exist only once this body has
        // created them.
        QCOMPARE(client.baseUrl(), current == u"A" ? a.baseUrl() : b.baseUrl());
        QCOMPARE(b.requestsTo(u"/x"_qs).size(), servedByB);
        QCOMPARE(a.requestsTo(u"/meta/system-config"_qs).size(), 0); // the failed route is never probed
        // The refusal row is recognised by its error phrase, so changing that text in the table
        // means changing it here too.
        if (error == u"upstream timeout" || !autoConnect)
            QVERIFY(b.requests().isEmpty()); // no probing at all
    }

    // With no other route to move to, the client reports the dropped connection directly, even
    // with auto-connect on.
    void singleRouteFailsAtOnce()
    {
        FakeService a;
        auto dropped = FakeResponse::json({{"data", "long enough to be cut"}});
        dropped.dropMidBody = true;
        a.on("GET", "/x", dropped);
        ApiClient client({route(u"only"_qs, a.baseUrl())}, newLoopbackHttpClient());
        client.configureRoutes(true, a.baseUrl());
        const ApiError error = runTaskError(client.getJson(u"/x"_qs));
        QVERIFY2(error.message().toLower().contains(u"connection closed"), qPrintable(error.message()));
        QCOMPARE(a.requests().size(), 1); // neither repeated nor probed
    }

    void builtInRoutes()
    {
        const QList<ApiRouteDefinition> routes = ApiClient::defaultRoutes();
        QCOMPARE(routes.size(), 1);
        QCOMPARE(routes[0].label, u"默认线路"_qs);
        QCOMPARE(routes[0].baseUrl, ApiClient::configuredBaseUrl());
        // Only the shape of the built-in URL is fixed: https, and /api at the end with no trailing
        // slash, as request paths bring their own leading slash.
        QVERIFY(ApiClient::configuredBaseUrl().startsWith(u"https://"));
        QVERIFY(ApiClient::configuredBaseUrl().endsWith(u"/api"));
        ApiClient client;
        QCOMPARE(client.candidateRoutes(), routes);
        QCOMPARE(client.baseUrl(), ApiClient::configuredBaseUrl());
    }
};


// The guiless main creates a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestApiRoutes)
#include "test_api_routes.moc"
