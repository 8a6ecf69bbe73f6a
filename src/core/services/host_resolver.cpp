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

QString normalized(QString host)
{
    host = host.toLower();
    while (host.endsWith(u'.'))
        host.chop(1);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return host;
}

bool isLocalIPv4(quint32 address)
{
    const auto in = [address](quint32 network, int bits) {
        return (address >> (32 - bits)) == (network >> (32 - bits));
    };
    return in(0x00000000, 8)       // 0.0.0.0/8: "this host"
        || in(0x7F000000, 8)       // 127.0.0.0/8 loopback
        || in(0x0A000000, 8)       // 10.0.0.0/8
        || in(0xAC100000, 12)      // 172.16.0.0/12
        || in(0xC0A80000, 16)      // 192.168.0.0/16
        || in(0xA9FE0000, 16);     // 169.254.0.0/16 link-local
}

QPointer<HostResolver> sharedResolver;

} // namespace

bool isLocalNetworkAddress(const QHostAddress& address)
{
    if (address.isNull())
        return false;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped); // also the IPv4-mapped IPv6 form
    if (mapped)
        return isLocalIPv4(v4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    if (address.isEqual(QHostAddress(QHostAddress::LocalHostIPv6), QHostAddress::StrictConversion)
        || address.isEqual(QHostAddress(QHostAddress::AnyIPv6), QHostAddress::StrictConversion))
        return true;
    return (v6[0] & 0xFE) == 0xFC                        // fc00::/7 unique local
        || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);   // fe80::/10 link-local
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

std::optional<HostResolver::Addresses> HostResolver::cached(const QString& rawHost) const
{
    const QString host = normalized(rawHost);
    const auto found = cache_.constFind(host);
    if (found == cache_.cend() || QDateTime::currentMSecsSinceEpoch() - found->second > cacheLifetimeMs)
        return std::nullopt;
    return found->first;
}

void HostResolver::resolve(const QString& rawHost, QObject* context, Callback callback)
{
    const QString host = normalized(rawHost);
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
    lookup.id = QHostInfo::lookupHost(host, this, [this, host](const QHostInfo& info) {
        finish(host, info.error() == QHostInfo::NoError ? info.addresses() : Addresses(), true);
    });
    // A look-up that takes too long counts as failed.
    QTimer::singleShot(timeout_, this, [this, host, id = lookup.id] {
        const auto found = lookups_.constFind(host);
        if (found == lookups_.cend() || found->id != id)
            return;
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
