#pragma once

// Host name look-ups for the network-safety rules: whether a name leads into the local
// network is decided on the addresses it resolves to, never on how it is written.

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace korvel {

// The one rule of what the client never lets outside content reach (cards, pictures):
// loopback, unspecified and "this host" 0.0.0.0/8, private (10/8, 172.16/12,
// 192.168/16, fc00::/7), carrier-grade NAT 100.64/10, link-local (169.254/16, fe80::/10),
// site-local fec0::/10, multicast (224/4, ff00::/8), reserved 240/4 with the broadcast
// address, and the IPv6 forms that carry any of these IPv4 addresses (mapped
// ::ffff:a.b.c.d, translated ::ffff:0:a.b.c.d, compatible ::a.b.c.d, NAT64 64:ff9b::/96
// and 64:ff9b:1::/48, 6to4 2002::/16); and every address of this machine's own
// interfaces (isOwnMachineAddress).
bool isLocalNetworkAddress(const QHostAddress& address);

// Whether the address belongs to one of this machine's interfaces, also written as an
// IPv6 form that carries an own IPv4 address (mapped, translated, NAT64, 6to4): a
// connection to any of them is answered here, by whatever listens on all interfaces.
// The list of the machine's addresses is read again when it is older than a second at
// the time of a decision, so an address that appears is refused within that second.
bool isOwnMachineAddress(const QHostAddress& address);
// Tests: where the machine's addresses are read from and how long a reading is kept
// (QNetworkInterface::allAddresses and a second when `source` is empty).
void setOwnAddressSource(std::function<QList<QHostAddress>()> source,
                         std::chrono::milliseconds maxAge = std::chrono::seconds(1));

// Resolves names asynchronously through the system resolver, with a small cache of
// recent answers. One shared instance serves the application.
class HostResolver : public QObject {
    Q_OBJECT
public:
    using Addresses = QList<QHostAddress>;
    // The addresses of the name; an empty list when the look-up failed or timed out.
    using Callback = std::function<void(const Addresses& addresses)>;

    explicit HostResolver(QObject* parent = nullptr);
    ~HostResolver() override;

    static HostResolver* shared();

    // The name as it is looked up: lower case, without trailing dots or the brackets
    // around an IPv6 literal.
    static QString normalizedHost(QString host);

    // Looks `host` up (an IP literal answers itself). The callback runs on this thread,
    // never inside resolve(), and not once `context` is gone.
    void resolve(const QString& host, QObject* context, Callback callback);
    // A fresh answer from the cache, if there is one.
    std::optional<Addresses> cached(const QString& host) const;

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Tests: names answered from this table before the system is asked (the table's
    // names are lower case). Empty: the system answers every name.
    static void setHostsOverride(QHash<QString, Addresses> hosts);
    // The test table's answer for a normalised name, if it has one; callable from any thread.
    static std::optional<Addresses> overriddenHost(const QString& host);
    // Tests: stands in for the system resolver. It gets each name the system would be
    // asked for and a function that answers it (from the event loop, later or never; only the first
    // answer of a look-up counts, and none after its time-out); false leaves the name to
    // the system. Empty: the system answers.
    using SystemStandIn = std::function<bool(const QString& host, std::function<void(const Addresses&)> answer)>;
    static void setSystemStandIn(SystemStandIn standIn);
    // Whether a stand-in is set; callable from any thread.
    static bool hasSystemStandIn();
    // Takes the system resolver's place for every name this process looks up (this
    // resolver's and the card look-up pool's), for runs that must reach no name server.
    // It answers at once and may be called from any thread. Empty: the system resolver.
    // Returns the replacement it takes the place of.
    using SystemLookup = std::function<Addresses(const QString& host)>;
    static SystemLookup setSystemLookup(SystemLookup lookup);
    // The replacement's answer for the name, if a replacement is set; any thread.
    static std::optional<Addresses> replacedSystemLookup(const QString& host);

private:
    struct Waiter {
        QPointer<QObject> context;
        bool hasContext = false;
        Callback callback;
    };
    struct Lookup {
        int id = -1;
        QList<Waiter> waiters;
    };
    void finish(const QString& host, const Addresses& addresses, bool remember);

    std::chrono::milliseconds timeout_{5000};
    QHash<QString, std::pair<Addresses, qint64>> cache_; // answer and when it came
    QHash<QString, Lookup> lookups_;
    int nextStandInId_ = -2; // stand-in look-ups count down; the system's ids are >= 0
};

} // namespace korvel
