// The owner of the web cards' engines: its ordered end (the card host before the proxy
// it sends its traffic through, nothing of it left once it has ended) and cards made
// after it. Run with `--fake-host <file> <port>` the program stands in for the card
// host: up at once, and as its input closes it tries the proxy's port and writes down
// whether it still listened.

#include "card_engines/card_engines.h"
#include "card_host_client/remote_html_view.h"
#include "screens/chat/html_content_widget.h"
#include "services/card_host_channel.h"
#include "services/card_network_proxy.h"
#include "services/host_lookup_pool.h"
#include "services/host_resolver.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvel;

namespace {

int runFakeHost(const QByteArray& file, quint16 proxyPort)
{
    const QByteArray ready = cardhost::frame(cardhost::Event::ready, QString());
    if (::write(1, ready.constData(), size_t(ready.size())) != ssize_t(ready.size()))
        return 1;
    char buffer[65536];
    while (::read(0, buffer, sizeof buffer) > 0) {}
    // The client closed the host's input: is its proxy still there?
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proxyPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool reached = socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (socket >= 0)
        ::close(socket);
    QFile out(QString::fromLocal8Bit(file));
    if (!out.open(QIODevice::WriteOnly) || out.write(reached ? "reached" : "refused") < 0 || !out.flush())
        return 1;
    return 0;
}

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return !line.mid(line.lastIndexOf(')') + 2).startsWith('Z');
}

// The engine as the owner hands it to a card, once it has answered.
HtmlViewEngine* requestedEngine()
{
    QObject context;
    bool answered = false;
    HtmlViewEngine* engine = nullptr;
    requestHtmlViewEngine(&context, [&](HtmlViewEngine* given) {
        answered = true;
        engine = given;
    });
    QTest::qWaitFor([&] { return answered; }, 30000);
    return answered ? engine : nullptr;
}

// A shown window holding one card.
struct CardPage {
    QWidget window;
    HtmlContentWidget* card = nullptr;

    CardPage()
    {
        auto* layout = new QVBoxLayout(&window);
        card = new HtmlContentWidget(u"<p>card</p>"_qs, {}, 120, &window);
        layout->addWidget(card);
        window.resize(320, 200);
        window.show();
    }
};

} // namespace

class TestCardEngines : public QObject {
    Q_OBJECT

private slots:
    void theHostEndsBeforeTheProxyItUses();
    void aCardOpenedAfterTheEndShowsItsPlaceholder_data();
    void aCardOpenedAfterTheEndShowsItsPlaceholder();
    void aCardThatCannotShowSaysWhyAndTheHostIsLookedForAgain();
    void theOwnersRuleDecidesTheCardAndTheProxy_data();
    void theOwnersRuleDecidesTheCardAndTheProxy();
};

void TestCardEngines::theHostEndsBeforeTheProxyItUses()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString seen = folder.filePath(u"seen"_qs);
    auto engines = std::make_unique<CardEngines>(true);
    QCOMPARE(CardEngines::current(), engines.get());
    QPointer<CardNetworkProxy> proxy = cardNetworkProxy();
    QVERIFY(proxy);
    engines->setHostProgram(QCoreApplication::applicationFilePath(),
                            {u"--fake-host"_qs, seen, QString::number(proxy->port())});
    QVERIFY(requestedEngine());
    QPointer<RemoteHtmlViewEngine> host = engines->host();
    QVERIFY(host);
    const qint64 pid = host->hostProcessId();
    QVERIFY(pid > 0);
    // A card open as the owner ends: its view goes with the host, and it says so.
    CardPage open;
    QTRY_VERIFY_WITH_TIMEOUT(open.card->view(), 10000);

    engines->end();
    QVERIFY(!alive(pid));
    QFile file(seen);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("reached"));
    QVERIFY(host.isNull());
    QVERIFY(proxy.isNull());
    QCOMPARE(CardEngines::current(), nullptr);
    QCOMPARE(htmlViewEngine(), nullptr);
    QCOMPARE(cardNetworkProxy(), nullptr);
    QTRY_VERIFY(open.card->isStopped());
    QCOMPARE(open.card->fallbackChip()->text(), RemoteHtmlViewEngine::hostEndedText());
    QCOMPARE(open.card->view(), nullptr);
}

// Shown after the owner ended (in either way of showing views, and whether or not the
// engine had been started), a card gets no engine: it keeps its placeholder.
void TestCardEngines::aCardOpenedAfterTheEndShowsItsPlaceholder_data()
{
    QTest::addColumn<bool>("inHost");
    QTest::addColumn<bool>("started");
    QTest::newRow("host, never started") << true << false;
    QTest::newRow("host, started") << true << true;
    QTest::newRow("in process, never started") << false << false;
}

void TestCardEngines::aCardOpenedAfterTheEndShowsItsPlaceholder()
{
    QFETCH(bool, inHost);
    QFETCH(bool, started);
    QTemporaryDir folder;
    {
        CardEngines engines(inHost);
        if (started) {
            CardNetworkProxy* proxy = cardNetworkProxy();
            QVERIFY(proxy);
            engines.setHostProgram(QCoreApplication::applicationFilePath(),
                                   {u"--fake-host"_qs, folder.filePath(u"seen"_qs), QString::number(proxy->port())});
            QVERIFY(requestedEngine());
        }
    }
    const int built = HtmlContentWidget::viewsBuilt();
    CardPage page;
    QVERIFY(QTest::qWaitForWindowExposed(&page.window));
    // Asked after the card asked: answered after it, with none.
    QCOMPARE(requestedEngine(), nullptr);
    QCoreApplication::processEvents();
    QCOMPARE(page.card->view(), nullptr);
    QCOMPARE(HtmlContentWidget::viewsBuilt(), built);
    QVERIFY(!page.card->isStopped());
    const QImage shown = page.card->grab().toImage();
    QCOMPARE(shown.pixelColor(shown.rect().center()).rgb(), softSurface(page.card).rgb());
}

// Each card the host cannot show says why, and the next one looks for the host's program
// again and starts it: none found, then one that ends before it says it is up, then one
// that comes up.
void TestCardEngines::aCardThatCannotShowSaysWhyAndTheHostIsLookedForAgain()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const auto script = [&folder](const QString& name, const QByteArray& body) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body + "\n") < 0)
            return QString();
        file.close();
        file.setPermissions(file.permissions() | QFile::ExeOwner);
        return file.fileName();
    };
    // The host's arguments are `--proxy-port <port>`.
    const QString endsAtOnce = script(u"ends-at-once"_qs, "exit 3");
    const QString comesUp = script(u"comes-up"_qs, "exec '" + QCoreApplication::applicationFilePath().toLocal8Bit()
                                                        + "' --fake-host '" + folder.filePath(u"seen"_qs).toLocal8Bit()
                                                        + "' \"$2\"");
    QVERIFY(!endsAtOnce.isEmpty() && !comesUp.isEmpty());
    CardEngines engines(true);
    QString found;
    int lookedFor = 0;
    engines.setHostProgramFinder([&] {
        ++lookedFor;
        return found;
    });
    struct Step {
        QString program;
        QString shown; // the card's reason; empty: the card shows its view
    };
    const QList<Step> steps{{QString(), RemoteHtmlViewEngine::hostNotStartedText()},
                            {endsAtOnce, RemoteHtmlViewEngine::hostEndedText()},
                            {comesUp, QString()}};
    for (const Step& step : steps) {
        found = step.program;
        const int before = lookedFor;
        CardPage page;
        if (step.shown.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(page.card->view(), 20000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(page.card->isStopped(), 20000);
            QCOMPARE(page.card->fallbackChip()->text(), step.shown);
            QCOMPARE(cardViewsUnavailableReason(), step.shown);
        }
        QCOMPARE(lookedFor, before + 1);
    }
    QVERIFY(engines.host()->hostProcessId() > 0);
}

// The rule set on the owner, also once its proxy runs, decides both a card's own check
// of a name's addresses and the address the proxy connects to: a server on loopback
// reached by name is allowed by both or refused by both.
void TestCardEngines::theOwnersRuleDecidesTheCardAndTheProxy_data()
{
    QTest::addColumn<bool>("loopbackIsPublic");
    QTest::newRow("the default rule") << false;
    QTest::newRow("loopback counted as public") << true;
}

void TestCardEngines::theOwnersRuleDecidesTheCardAndTheProxy()
{
    QFETCH(bool, loopbackIsPublic);
    HostLookupPool::setCardLookup([](const QString& host) -> HostLookupPool::Addresses {
        return host == u"server.public.test"_qs ? HostLookupPool::Addresses{QHostAddress(u"127.0.0.1"_qs)}
                                                : HostLookupPool::Addresses{};
    });
    const auto restore = qScopeGuard([] { HostLookupPool::setCardLookup([](const QString&) { return HostLookupPool::Addresses{}; }); });
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress(u"127.0.0.1"_qs), 0));
    CardEngines engines(false);
    CardNetworkProxy* proxy = cardNetworkProxy();
    QVERIFY(proxy);
    if (loopbackIsPublic)
        engines.setRequestRule(CardRequestRule([](const QHostAddress& address) {
            return !address.isEqual(QHostAddress(u"127.0.0.1"_qs)) && isLocalNetworkAddress(address);
        }));

    // The card's check: refused while the name is looked up, then as its answer says.
    const QUrl url(u"http://server.public.test:%1/data"_qs.arg(server.serverPort()));
    HtmlContentWidget card(u"<p>card</p>"_qs, {}, 120);
    QVERIFY(!card.allowRequest(url));
    QTRY_COMPARE(card.allowRequest(url), loopbackIsPublic);

    // The proxy, asked by a card's view for the same server.
    const CardNetworkProxy::Credentials credentials = proxy->admitCard();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, proxy->port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write("CONNECT server.public.test:" + QByteArray::number(server.serverPort()) + " HTTP/1.1\r\n"
                 "Proxy-Authorization: Basic " + (credentials.user + u':' + credentials.password).toUtf8().toBase64()
                 + "\r\n\r\n");
    QByteArray answer;
    QVERIFY(QTest::qWaitFor([&] { return (answer += socket.readAll()).contains("\r\n\r\n"); }, 10000));
    QVERIFY2(answer.startsWith(loopbackIsPublic ? "HTTP/1.1 200" : "HTTP/1.1 403"), answer.constData());
    QCOMPARE(server.hasPendingConnections() || server.waitForNewConnection(loopbackIsPublic ? 5000 : 200),
             loopbackIsPublic);
}

int main(int argc, char** argv)
{
    if (argc > 3 && QByteArray(argv[1]) == "--fake-host")
        return runFakeHost(argv[2], quint16(QByteArray(argv[3]).toUInt()));
    QApplication app(argc, argv);
    TestCardEngines test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_card_engines.moc"
