// The address rule shared by cards and pictures, and the resolver's answers to its
// waiters: late answers, gone askers and look-ups that time out.

#include "services/host_lookup_pool.h"
#include "services/host_resolver.h"

#include <QNetworkInterface>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// A system resolver the test answers by hand.
struct HeldLookups {
    QHash<QString, std::function<void(const HostResolver::Addresses&)>> answers;
    QStringList asked;

    HeldLookups()
    {
        HostResolver::setSystemStandIn([this](const QString& host, auto answer) {
            asked.append(host);
            answers.insert(host, std::move(answer));
            return true;
        });
    }
    ~HeldLookups() { HostResolver::setSystemStandIn({}); }
};

struct Answer {
    bool called = false;
    int calls = 0;
    HostResolver::Addresses addresses;
};

HostResolver::Callback recordInto(const std::shared_ptr<Answer>& answer)
{
    return [answer](const HostResolver::Addresses& addresses) {
        answer->called = true;
        ++answer->calls;
        answer->addresses = addresses;
    };
}

} // namespace

class TestHostResolver : public QObject {
    Q_OBJECT

private slots:
    void localNetworkAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("local");
        const QList<QPair<const char*, bool>> cases = {
            // loopback, "this host", unspecified
            {"127.0.0.1", true}, {"127.255.255.254", true}, {"0.0.0.0", true}, {"0.1.2.3", true},
            {"::1", true}, {"::", true},
            // private and carrier-grade NAT
            {"10.0.0.1", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.15.255.255", false},
            {"172.32.0.1", false}, {"192.168.1.1", true}, {"192.169.0.1", false},
            {"100.64.0.1", true}, {"100.127.255.255", true}, {"100.63.255.255", false}, {"100.128.0.1", false},
            {"fc00::1", true}, {"fdff:ffff::1", true},
            // link-local and site-local
            {"169.254.169.254", true}, {"fe80::1", true}, {"febf::1", true}, {"fec0::1", true},
            {"feff:ffff::1", true},
            // multicast, reserved, broadcast
            {"224.0.0.1", true}, {"239.255.255.250", true}, {"240.0.0.1", true}, {"255.255.255.255", true},
            {"ff02::1", true}, {"ff05::1:3", true},
            // IPv4 forms inside IPv6: mapped, translated, compatible, NAT64, 6to4
            {"::ffff:127.0.0.1", true}, {"::ffff:c0a8:101", true}, {"::ffff:100.64.1.1", true},
            {"::ffff:224.0.0.1", true}, {"::ffff:255.255.255.255", true}, {"::ffff:8.8.8.8", false},
            {"::ffff:0:127.0.0.1", true}, {"::ffff:0:8.8.8.8", false},
            {"::127.0.0.1", true}, {"::10.0.0.1", true}, {"::8.8.8.8", true},
            {"64:ff9b::127.0.0.1", true}, {"64:ff9b::a00:1", true}, {"64:ff9b::100.64.0.1", true},
            {"64:ff9b::8.8.8.8", false}, {"64:ff9b:1::8.8.8.8", true},
            {"2002:7f00:1::1", true}, {"2002:c0a8:101::1", true}, {"2002:808:808::1", false},
            // public
            {"8.8.8.8", false}, {"93.184.216.34", false}, {"1.1.1.1", false}, {"223.255.255.255", false},
            {"2001:db8::1", false}, {"2606:4700::1111", false}, {"fe00::1", false},
        };
        for (const auto& [address, local] : cases)
            QTest::newRow(address) << QString::fromLatin1(address) << local;
    }
    void localNetworkAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, local);
        QHostAddress parsed;
        QVERIFY(parsed.setAddress(address));
        QCOMPARE(isLocalNetworkAddress(parsed), local);
    }

    // Every address this machine's interfaces report is refused, written as it is and,
    // for IPv4, inside the IPv6 forms that reach it; a public-looking own address
    // (192.0.2.2 here) included. A connection to it is answered by a server listening on
    // all interfaces: what a card would reach.
    void ownAddressesAreRefused()
    {
        const QList<QHostAddress> own = QNetworkInterface::allAddresses();
        QVERIFY(!own.isEmpty());
        for (const QHostAddress& address : own) {
            QVERIFY2(isOwnMachineAddress(address), qPrintable(address.toString()));
            QVERIFY2(isLocalNetworkAddress(address), qPrintable(address.toString()));
            if (address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const QString v4 = address.toString();
            for (const QString& form : {u"::ffff:%1"_qs, u"::ffff:0:%1"_qs, u"64:ff9b::%1"_qs}) {
                const QHostAddress wrapped(form.arg(v4));
                QVERIFY2(isLocalNetworkAddress(wrapped), qPrintable(wrapped.toString()));
            }
        }
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::Any));
        for (const QHostAddress& address : own) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            QTcpSocket socket;
            socket.connectToHost(address, server.serverPort());
            QVERIFY2(socket.waitForConnected(2000), qPrintable(address.toString()));
        }
    }

    // The list of own addresses follows the interfaces: an address that appears is
    // refused, one that goes is allowed again, once the reading is older than its age.
    void ownAddressesFollowTheInterfaces()
    {
        QList<QHostAddress> interfaces{QHostAddress(u"198.51.100.7"_qs)};
        setOwnAddressSource([&interfaces] { return interfaces; }, 50ms);
        const auto restore = qScopeGuard([] { setOwnAddressSource({}); });
        const QHostAddress appearing(u"203.0.113.9"_qs);
        const QHostAddress v6(u"2001:db8:7::1"_qs);
        QVERIFY(isLocalNetworkAddress(QHostAddress(u"198.51.100.7"_qs)));
        QVERIFY(!isLocalNetworkAddress(appearing));
        QVERIFY(!isLocalNetworkAddress(v6));
        interfaces = {appearing, v6};
        QTRY_VERIFY(isLocalNetworkAddress(appearing));
        QVERIFY(isLocalNetworkAddress(QHostAddress(u"::ffff:203.0.113.9"_qs)));
        QVERIFY(isLocalNetworkAddress(v6));
        QVERIFY(!isLocalNetworkAddress(QHostAddress(u"198.51.100.7"_qs)));
        QVERIFY(!isLocalNetworkAddress(QHostAddress(u"2001:db8:7::2"_qs)));
    }

    // An answer that comes after its asker is gone reaches nobody; the other waiters of
    // the same look-up still get it.
    void answerAfterTheAskerIsGoneIsDropped()
    {
        HeldLookups system;
        HostResolver resolver;
        auto gone = std::make_shared<Answer>();
        auto stays = std::make_shared<Answer>();
        auto asker = std::make_unique<QObject>();
        QObject keeper;
        resolver.resolve(u"late.test"_qs, asker.get(), recordInto(gone));
        resolver.resolve(u"late.test"_qs, &keeper, recordInto(stays));
        QCOMPARE(system.asked, QStringList{u"late.test"_qs}); // one look-up for both
        asker.reset();
        system.answers.value(u"late.test"_qs)({QHostAddress(u"93.184.216.34"_qs)});
        QVERIFY(!gone->called);
        QCOMPARE(stays->calls, 1);
        QCOMPARE(stays->addresses, HostResolver::Addresses{QHostAddress(u"93.184.216.34"_qs)});

        // The resolver itself gone: a late answer touches nothing.
        auto orphan = std::make_shared<Answer>();
        {
            HostResolver shortLived;
            shortLived.resolve(u"orphan.test"_qs, &keeper, recordInto(orphan));
        }
        system.answers.value(u"orphan.test"_qs)({QHostAddress(u"93.184.216.34"_qs)});
        QTest::qWait(10);
        QVERIFY(!orphan->called);
    }

    // A look-up that times out answers every waiter with no address, once; the late
    // answer is ignored and not remembered, so the next asker starts a new look-up.
    void timeoutAnswersEveryWaiterRefused()
    {
        HeldLookups system;
        HostResolver resolver;
        resolver.setTimeout(50ms);
        QObject context;
        QList<std::shared_ptr<Answer>> answers;
        for (int i = 0; i < 3; ++i) {
            answers.append(std::make_shared<Answer>());
            resolver.resolve(u"Slow.Test."_qs, i == 2 ? nullptr : &context, recordInto(answers.last()));
        }
        QCOMPARE(system.asked.size(), 1);
        QTRY_VERIFY(std::all_of(answers.cbegin(), answers.cend(), [](const auto& answer) { return answer->called; }));
        for (const auto& answer : answers) {
            QCOMPARE(answer->calls, 1);
            QVERIFY(answer->addresses.isEmpty());
        }
        system.answers.value(u"slow.test"_qs)({QHostAddress(u"93.184.216.34"_qs)});
        QTest::qWait(60);
        for (const auto& answer : answers)
            QCOMPARE(answer->calls, 1);
        QVERIFY(!resolver.cached(u"slow.test"_qs));
        auto again = std::make_shared<Answer>();
        resolver.resolve(u"slow.test"_qs, &context, recordInto(again));
        QCOMPARE(system.asked.size(), 2);
    }

    // Where the system resolver is replaced, neither the resolver nor the card look-up
    // pool's system look-up reaches it: every name goes to the replacement, which the
    // test programs use so that no test asks an outside name server.
    void aReplacedSystemResolverAnswersEveryName()
    {
        // The test programs' own replacement: only localhost resolves.
        const std::optional<HostResolver::Addresses> outside = HostResolver::replacedSystemLookup(u"pictures.invalid"_qs);
        QVERIFY(outside && outside->isEmpty());
        QVERIFY(HostResolver::replacedSystemLookup(u"localhost"_qs).value_or(HostResolver::Addresses{}).contains(
            QHostAddress(QHostAddress::LocalHost)));
        QStringList asked;
        HostResolver::SystemLookup before = HostResolver::setSystemLookup([&asked](const QString& host) {
            asked.append(host);
            return host == u"named.test" ? HostResolver::Addresses{QHostAddress(u"93.184.216.34"_qs)}
                                         : HostResolver::Addresses{};
        });
        const auto restore = qScopeGuard([&before] { HostResolver::setSystemLookup(std::move(before)); });
        HostResolver resolver;
        QObject context;
        auto named = std::make_shared<Answer>();
        auto unknown = std::make_shared<Answer>();
        resolver.resolve(u"Named.Test."_qs, &context, recordInto(named));
        resolver.resolve(u"pictures.invalid"_qs, &context, recordInto(unknown));
        QVERIFY(!named->called); // answered from the event loop, never inside resolve()
        QTRY_VERIFY(named->called && unknown->called);
        QCOMPARE(named->addresses, HostResolver::Addresses{QHostAddress(u"93.184.216.34"_qs)});
        QVERIFY(unknown->addresses.isEmpty());
        QVERIFY(resolver.cached(u"named.test"_qs));
        QCOMPARE(HostLookupPool::systemLookup(u"named.test"_qs), HostResolver::Addresses{QHostAddress(u"93.184.216.34"_qs)});
        QCOMPARE(asked, (QStringList{u"named.test"_qs, u"pictures.invalid"_qs, u"named.test"_qs}));
    }
};

QTEST_GUILESS_MAIN(TestHostResolver)

#include "test_host_resolver.moc"
