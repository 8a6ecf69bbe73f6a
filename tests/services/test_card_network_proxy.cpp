// The card proxy spoken to as the web engine speaks to it: CONNECT tunnels and plain
// HTTP requests in absolute form, decided on the client's own look-ups.

#include "services/card_network_proxy.h"

#include "screens/chat/html_content_widget.h"
#include "services/host_resolver.h"
#include "support/fake_service.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

using namespace korvel;
using namespace korvel::testing;

namespace {

// Sends `request` to the proxy and reads until the proxy closes or `until` shows up.
QByteArray exchange(quint16 port, const QByteArray& request, const QByteArray& until = {}, int timeoutMs = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return "not connected";
    socket.write(request);
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs && socket.state() == QAbstractSocket::ConnectedState
           && (until.isEmpty() || !answer.contains(until))) {
        QTest::qWait(5);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    return answer;
}

} // namespace

class TestCardNetworkProxy : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        HostResolver::setHostsOverride({
            {u"loop.test"_qs, {QHostAddress(u"127.0.0.1"_qs)}},
            {u"mapped.test"_qs, {QHostAddress(u"::ffff:127.0.0.1"_qs)}},
            {u"private.test"_qs, {QHostAddress(u"93.184.216.34"_qs), QHostAddress(u"192.168.1.2"_qs)}},
            {u"nowhere.test"_qs, {}},
            {u"outside.test"_qs, {QHostAddress(u"127.0.0.1"_qs)}},
        });
    }
    void cleanup() { HostResolver::setHostsOverride({}); }

    // Every way into the local network is refused before a byte goes out.
    void refusesTheLocalNetwork_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        const QList<QPair<const char*, const char*>> cases = {
            {"CONNECT 127.0.0.1:%1 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n", "403"},
            {"CONNECT [::1]:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT [::ffff:7f00:1]:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT localhost:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT intranet:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT loop.test:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT Loop.Test.:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT mapped.test:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT private.test:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT nowhere.test:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT 10.1.2.3:%1 HTTP/1.1\r\n\r\n", "403"},
            {"CONNECT 100.64.0.1:%1 HTTP/1.1\r\n\r\n", "403"},
            {"GET http://127.0.0.1:%1/api/leak HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "403"},
            {"GET http://loop.test:%1/api/leak HTTP/1.1\r\nHost: loop.test\r\n\r\n", "403"},
            {"POST http://2130706433:%1/api/leak HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "403"},
            {"GET /api/leak HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n", "400"},
            {"GET file:///etc/passwd HTTP/1.1\r\n\r\n", "400"},
            {"GARBAGE\r\n\r\n", "400"},
        };
        for (const auto& [request, status] : cases)
            QTest::newRow(request) << QByteArray(request) << QByteArray(status);
    }
    void refusesTheLocalNetwork()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        FakeService service;
        service.on("GET", u"/leak"_qs, FakeResponse::json({{"leaked", true}}));
        service.on("POST", u"/leak"_qs, FakeResponse::json({{"leaked", true}}));
        CardNetworkProxy proxy(&HtmlContentWidget::allowsRequest);
        QVERIFY(proxy.listen());
        request.replace("%1", QByteArray::number(service.port()));
        const QByteArray answer = exchange(proxy.port(), request);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.constData());
        QCOMPARE(proxy.openedCount(), 0);
        QCOMPARE(proxy.refusedCount(), 1);
        QTest::qWait(20);
        QVERIFY(service.requests().isEmpty());
    }

    // A name of one label is refused without a look-up.
    void singleLabelNamesAreNotLookedUp()
    {
        QStringList asked;
        HostResolver::setSystemStandIn([&](const QString& host, auto) {
            asked.append(host);
            return true;
        });
        const auto restore = qScopeGuard([] { HostResolver::setSystemStandIn({}); });
        CardNetworkProxy proxy(&HtmlContentWidget::allowsRequest);
        QVERIFY(proxy.listen());
        QVERIFY(exchange(proxy.port(), "CONNECT wpad:443 HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 403"));
        QVERIFY(asked.isEmpty());
    }

    // Allowed targets are reached at the address the client checked: a CONNECT tunnel
    // carries bytes both ways; a plain request goes out in origin form, without the
    // proxy's headers, one request per connection. (The test lets loopback count as
    // outside, so the fake service can stand for a public server.)
    void carriesAllowedTraffic()
    {
        FakeService service;
        service.on("GET", u"/page"_qs, FakeResponse::json({{"ok", true}}));
        service.on("POST", u"/form"_qs, FakeResponse::json({{"posted", true}}));
        CardNetworkProxy proxy(&HtmlContentWidget::allowsRequest);
        proxy.setLocalAddressRule([](const QHostAddress& address) {
            return !address.isEqual(QHostAddress(u"127.0.0.1"_qs)) && isLocalNetworkAddress(address);
        });
        QVERIFY(proxy.listen());
        const QByteArray port = QByteArray::number(service.port());

        const QByteArray tunnelled = exchange(
            proxy.port(),
            "CONNECT outside.test:" + port + " HTTP/1.1\r\nHost: outside.test:" + port
                + "\r\n\r\nGET /api/page HTTP/1.1\r\nHost: outside.test\r\nConnection: close\r\n\r\n",
            "\"ok\"");
        QVERIFY2(tunnelled.startsWith("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200"), tunnelled.constData());
        QVERIFY(tunnelled.contains("\"ok\""));

        const QByteArray plain = exchange(proxy.port(),
                                          "POST http://outside.test:" + port
                                              + "/api/form?x=1 HTTP/1.1\r\nHost: outside.test:" + port
                                              + "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5"
                                                "\r\nContent-Length: 5\r\n\r\nhello",
                                          "\"posted\"");
        QVERIFY2(plain.startsWith("HTTP/1.1 200"), plain.constData());
        QCOMPARE(service.requests().size(), 2);
        const FakeRequest& posted = service.lastRequest();
        QCOMPARE(posted.target, QByteArray("/api/form?x=1"));
        QCOMPARE(posted.body, QByteArray("hello"));
        QCOMPARE(posted.header("host"), "outside.test:" + port);
        QVERIFY(posted.header("proxy-connection").isEmpty());
        QVERIFY(posted.header("proxy-authorization").isEmpty());
        QCOMPARE(posted.header("connection").toLower(), QByteArray("close"));
        QCOMPARE(proxy.openedCount(), 2);
        QCOMPARE(proxy.refusedCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCardNetworkProxy)

#include "test_card_network_proxy.moc"
