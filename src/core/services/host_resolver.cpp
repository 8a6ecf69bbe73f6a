#include "services/host_resolver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostInfo>
#include <QTimer>

namespace korvel {

namespace {

constexpr qint64 cacheLifetimeMs = 60'000;
constexpr int cacheCapacity = 256;

QHash<QString, HostResolver::Addresses>& hostsOverride()
{
    static QHash<QString, HostResolver::Addresses> hosts;
    return hosts;
}

bool isLocalIPv4(quint32 address)
{
    const auto in = [address](quint32 network, int bits) {
        return (address >> (32 - bits)) == (network >> (32 - bits));
    };
    return in(0x00000000, 8)       // 0.0.0.0/8: "this host", unspecified
        || in(0x7F000000, 8)       // 127.0.0.0/8 loopback
        || in(0x0A000000, 8)       // 10.0.0.0/8
        || in(0x64400000, 10)      // 100.64.0.0/10 carrier-grade NAT (mesh VPNs)
        || in(0xAC100000, 12)      // 172.16.0.0/12
        || in(0xC0A80000, 16)      // 192.168.0.0/16
        || in(0xA9FE0000, 16)      // 169.254.0.0/16 link-local
        || in(0xE0000000, 4)       // 224.0.0.0/4 multicast
        || in(0xF0000000, 4);      // 240.0.0.0/4 reserved, 255.255.255.255 broadcast
}

quint32 ipv4At(const Q_IPV6ADDR& bytes, int offset)
{
    return (quint32(bytes[offset]) << 24) | (quint32(bytes[offset + 1]) << 16) | (quint32(bytes[offset + 2]) << 8)
        | quint32(bytes[offset + 3]);
}

bool zeroBytes(const Q_IPV6ADDR& bytes, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

bool isLocalIPv6(const Q_IPV6ADDR& v6)
{
    // Forms that carry an IPv4 address are decided on that address: IPv4-mapped
    // ::ffff:a.b.c.d, IPv4-translated ::ffff:0:a.b.c.d, IPv4-compatible ::a.b.c.d (which
    // covers :: and ::1), NAT64 64:ff9b::/96 and its local-use 64:ff9b:1::/48, and 6to4
    // 2002:aabb:ccdd::/48.
    if (zeroBytes(v6, 0, 10) && v6[10] == 0xFF && v6[11] == 0xFF)
        return isLocalIPv4(ipv4At(v6, 12));
    if (zeroBytes(v6, 0, 8) && v6[8] == 0xFF && v6[9] == 0xFF && v6[10] == 0 && v6[11] == 0)
        return isLocalIPv4(ipv4At(v6, 12));
    if (zeroBytes(v6, 0, 12))
        return true; // ::, ::1 and every IPv4-compatible form: nothing public is written so
    if (v6[0] == 0x00 && v6[1] == 0x64 && v6[2] == 0xFF && v6[3] == 0x9B) {
        if (zeroBytes(v6, 4, 12))
            return isLocalIPv4(ipv4At(v6, 12));
        if (v6[4] == 0x00 && v6[5] == 0x01)
            return true; // 64:ff9b:1::/48 translates for a local network only
    }
    if (v6[0] == 0x20 && v6[1] == 0x02)
        return isLocalIPv4(ipv4At(v6, 2));
    return (v6[0] & 0xFE) == 0xFC                      // fc00::/7 unique local
        || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80)   // fe80::/10 link-local
        || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0)   // fec0::/10 site-local
        || v6[0] == 0xFF;                              // ff00::/8 multicast
}

QPointer<HostResolver> sharedResolver;

HostResolver::SystemStandIn& systemStandIn()
{
    static HostResolver::SystemStandIn standIn;
    return standIn;
}

} // namespace

bool isLocalNetworkAddress(const QHostAddress& address)
{
    if (address.isNull())
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return isLocalIPv4(address.toIPv4Address());
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return isLocalIPv6(address.toIPv6Address());
    return true; // an address of no known family is nothing the client connects to
}

HostResolver::HostResolver(QObject* parent) : QObject(parent) {}

HostResolver::~HostResolver()
{
    for (const Lookup& lookup : std::as_const(lookups_))
        if (lookup.id >= 0)
            QHostInfo::abortHostLookup(lookup.id);
}

HostResolver* HostResolver::shared()
{
    if (!sharedResolver)
        sharedResolver = new HostResolver(QCoreApplication::instance());
    return sharedResolver;
}

void HostResolver::setHostsOverride(QHash<QString, Addresses> hosts)
{
    hostsOverride() = std::move(hosts);
}

void HostResolver::setSystemStandIn(SystemStandIn standIn)
{
    systemStandIn() = std::move(standIn);
}

QString HostResolver::normalizedHost(QString host)
{
    host = host.toLower();
    while (host.endsWith(u'.'))
        host.chop(1);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return host;
}

std::optional<HostResolver::Addresses> HostResolver::cached(const QString& rawHost) const
{
    const QString host = normalizedHost(rawHost);
    const auto found = cache_.constFind(host);
    if (found == cache_.cend() || QDateTime::currentMSecsSinceEpoch() - found->second > cacheLifetimeMs)
        return std::nullopt;
    return found->first;
}

void HostResolver::resolve(const QString& rawHost, QObject* context, Callback callback)
{
    const QString host = normalizedHost(rawHost);
    Waiter waiter{context, context != nullptr, std::move(callback)};
    const auto answerLater = [this](Waiter waiter, Addresses addresses) {
        QTimer::singleShot(0, this, [waiter = std::move(waiter), addresses] {
            if (waiter.callback && (!waiter.hasContext || waiter.context))
                waiter.callback(addresses);
        });
    };
    QHostAddress literal;
    if (literal.setAddress(host)) {
        answerLater(std::move(waiter), {literal});
        return;
    }
    if (const auto mapped = hostsOverride().constFind(host); mapped != hostsOverride().cend()) {
        answerLater(std::move(waiter), *mapped);
        return;
    }
    if (const std::optional<Addresses> known = cached(host)) {
        answerLater(std::move(waiter), *known);
        return;
    }
    if (host.isEmpty()) {
        answerLater(std::move(waiter), {});
        return;
    }
    const auto running = lookups_.find(host);
    if (running != lookups_.end()) {
        running->waiters.append(std::move(waiter));
        return;
    }
    Lookup& lookup = lookups_[host];
    lookup.waiters.append(std::move(waiter));
    const int standInId = nextStandInId_--;
    lookup.id = standInId;
    const QPointer<HostResolver> self(this);
    const auto standInAnswer = [self, host, standInId](const Addresses& addresses) {
        if (!self)
            return;
        const auto found = self->lookups_.constFind(host);
        if (found != self->lookups_.cend() && found->id == standInId)
            self->finish(host, addresses, true);
    };
    if (!systemStandIn() || !systemStandIn()(host, standInAnswer)) {
        lookups_[host].id = QHostInfo::lookupHost(host, this, [this, host](const QHostInfo& info) {
            finish(host, info.error() == QHostInfo::NoError ? info.addresses() : Addresses(), true);
        });
    }
    if (!lookups_.contains(host))
        return; // answered already
    const int id = lookups_.value(host).id;
    // A look-up that takes too long counts as failed.
    QTimer::singleShot(timeout_, this, [this, host, id] {
        const auto found = lookups_.constFind(host);
        if (found == lookups_.cend() || found->id != id)
            return;
        if (id >= 0)
            QHostInfo::abortHostLookup(id);
        finish(host, {}, false);
    });
}

void HostResolver::finish(const QString& host, const Addresses& addresses, bool remember)
{
    const Lookup lookup = lookups_.take(host);
    if (remember && !addresses.isEmpty()) {
        if (cache_.size() >= cacheCapacity)
            cache_.clear(); // a small cache: starting over is cheaper than ageing entries
        cache_.insert(host, {addresses, QDateTime::currentMSecsSinceEpoch()});
    }
    for (const Waiter& waiter : lookup.waiters)
        if (waiter.callback && (!waiter.hasContext || waiter.context))
            waiter.callback(addresses);
}

} // namespace korvel
