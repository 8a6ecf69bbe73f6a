#include "services/host_resolver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <utility>

namespace korvel {

namespace {

constexpr qint64 cacheLifetimeMs = 60'000;
constexpr int cacheCapacity = 256;

// The test table, read by look-ups on any thread.
std::mutex hostsOverrideMutex;
// The reference is to be used only while hostsOverrideMutex is held; the lock covers the table's
// contents, not just this call.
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

// Reads four bytes in network order into the value toIPv4Address() would give: 2002:c0a8:0101::
// read at offset 2 is 0xC0A80101, 192.168.1.1. Each byte is widened before its shift, as a plain
// int could overflow into the sign bit.
quint32 ipv4At(const Q_IPV6ADDR& bytes, int offset)
{
    return (quint32(bytes[offset]) << 24) | (quint32(bytes[offset + 1]) << 16) | (quint32(bytes[offset + 2]) << 8)
        | quint32(bytes[offset + 3]);
}

// The range excludes `to`: (0, 10) tests bytes 0 to 9.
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
    // The masks keep only the prefix bits: 0xFE lets both fc and fd through, and 0xC0 keeps the
    // top two bits of the second byte, so fe80 to febf count as link-local and fec0 to feff as
    // site-local.
    return (v6[0] & 0xFE) == 0xFC                      // fc00::/7 unique local
        || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80)   // fe80::/10 link-local
        || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0)   // fec0::/10 site-local
        || v6[0] == 0xFF;                              // ff00::/8 multicast
}

// The IPv4 address an IPv6 form carries when traffic to it reaches that IPv4 address:
// mapped ::ffff:a.b.c.d, translated ::ffff:0:a.b.c.d, NAT64 64:ff9b::a.b.c.d and 6to4
// 2002:aabb:ccdd::/48.
std::optional<quint32> carriedIPv4(const Q_IPV6ADDR& v6)
{
    if (zeroBytes(v6, 0, 10) && v6[10] == 0xFF && v6[11] == 0xFF)
        return ipv4At(v6, 12);
    if (zeroBytes(v6, 0, 8) && v6[8] == 0xFF && v6[9] == 0xFF && v6[10] == 0 && v6[11] == 0)
        return ipv4At(v6, 12);
    if (v6[0] == 0x00 && v6[1] == 0x64 && v6[2] == 0xFF && v6[3] == 0x9B && zeroBytes(v6, 4, 12))
        return ipv4At(v6, 12);
    if (v6[0] == 0x20 && v6[1] == 0x02)
        return ipv4At(v6, 2);
    // ::1 and the other compatible forms end here too, so they are compared as whole IPv6
    // addresses.
    return std::nullopt;
}

// This machine's addresses as last read, kept for a short while: a decision costs a
// look-up in two sets, and reading the interfaces again at most once a second.
class OwnAddresses {
public:
    bool contains(const QHostAddress& address)
    {
        std::lock_guard lock(mutex_);
        // The timer is invalid before the first reading and after setSource(), which forces a
        // reading whatever the age. It happens under the lock, so threads that arrive together
        // share one reading.
        if (!read_.isValid() || read_.hasExpired(maxAge_.count()))
            reread();
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return v4_.contains(address.toIPv4Address());
        if (address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        if (const std::optional<quint32> carried = carriedIPv4(v6))
            return v4_.contains(*carried);
        return v6_.contains(QByteArray(reinterpret_cast<const char*>(v6.c), 16));
    }

    void setSource(std::function<QList<QHostAddress>()> source, std::chrono::milliseconds maxAge)
    {
        std::lock_guard lock(mutex_);
        source_ = std::move(source);
        maxAge_ = maxAge;
        read_.invalidate();
    }

private:
    // The caller holds mutex_. The source runs under it as well, so it must not ask
    // isOwnMachineAddress() itself.
    void reread()
    {
        const QList<QHostAddress> addresses = source_ ? source_() : QNetworkInterface::allAddresses();
        v4_.clear();
        v6_.clear();
        for (const QHostAddress& address : addresses) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                v4_.insert(address.toIPv4Address());
            } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                const Q_IPV6ADDR v6 = address.toIPv6Address();
                if (const std::optional<quint32> carried = carriedIPv4(v6))
                    v4_.insert(*carried);
                else
                    v6_.insert(QByteArray(reinterpret_cast<const char*>(v6.c), 16)); // without the scope
            }
        }
        read_.start();
    }

    std::mutex mutex_;
    std::function<QList<QHostAddress>()> source_;
    std::chrono::milliseconds maxAge_{1000};
    QElapsedTimer read_;
    QSet<quint32> v4_;
    QSet<QByteArray> v6_;
};

OwnAddresses& ownAddresses()
{
    static OwnAddresses addresses;
    return addresses;
}

// Becomes null when the instance is deleted with its parent, so shared() never hands out a
// dangling pointer.
QPointer<HostResolver> sharedResolver;

HostResolver::SystemStandIn& systemStandIn()
{
    static HostResolver::SystemStandIn standIn;
    return standIn;
}

// Whether a test stands in for the system resolver, readable from any thread.
std::atomic<bool> standInSet {false};

std::mutex systemLookupMutex;
HostResolver::SystemLookup& systemLookupReplacement()
{
    static HostResolver::SystemLookup lookup;
    return lookup;
}

} // namespace

bool isLocalNetworkAddress(const QHostAddress& address)
{
    // A null address gives false, unlike the unknown family at the end, which gives true.
    if (address.isNull())
        return false;
    // The fixed ranges come first, so the own-address list and its lock are needed only for
    // addresses outside them.
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return isLocalIPv4(address.toIPv4Address()) || isOwnMachineAddress(address);
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return isLocalIPv6(address.toIPv6Address()) || isOwnMachineAddress(address);
    return true; // an address of no known family is nothing the client connects to
}

bool isOwnMachineAddress(const QHostAddress& address)
{
    return ownAddresses().contains(address);
}

void setOwnAddressSource(std::function<QList<QHostAddress>()> source, std::chrono::milliseconds maxAge)
{
    ownAddresses().setSource(std::move(source), maxAge);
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
    std::lock_guard lock(hostsOverrideMutex);
    hostsOverride() = std::move(hosts);
}

std::optional<HostResolver::Addresses> HostResolver::overriddenHost(const QString& host)
{
    // The answer is copied out under the lock, because another thread may replace the table right
    // after. An entry with an empty list is still an answer, a failed look-up, and differs from
    // nullopt.
    std::lock_guard lock(hostsOverrideMutex);
    const auto found = hostsOverride().constFind(host);
    if (found == hostsOverride().cend())
        return std::nullopt;
    return *found;
}

void HostResolver::setSystemStandIn(SystemStandIn standIn)
{
    // Read before the move, which leaves `standIn` in an unspecified state.
    standInSet = static_cast<bool>(standIn);
    systemStandIn() = std::move(standIn);
}

bool HostResolver::hasSystemStandIn()
{
    return standInSet;
}

HostResolver::SystemLookup HostResolver::setSystemLookup(SystemLookup lookup)
{
    std::lock_guard lock(systemLookupMutex);
    return std::exchange(systemLookupReplacement(), std::move(lookup));
}

std::optional<HostResolver::Addresses> HostResolver::replacedSystemLookup(const QString& host)
{
    // Copied under the lock and called outside it, so a slow replacement does not hold up other
    // threads and may itself call setSystemLookup().
    SystemLookup lookup;
    {
        std::lock_guard lock(systemLookupMutex);
        lookup = systemLookupReplacement();
    }
    if (!lookup)
        return std::nullopt;
    return lookup(host);
}

QString HostResolver::normalizedHost(QString host)
{
    host = host.toLower();
    // Dots go before brackets, so "[::1]." first becomes "[::1]" and then "::1".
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
    // An expired entry is only passed over, not removed; it stays until a new answer overwrites it
    // or the cache is emptied.
    if (found == cache_.cend() || QDateTime::currentMSecsSinceEpoch() - found->second > cacheLifetimeMs)
        return std::nullopt;
    return found->first;
}

void HostResolver::resolve(const QString& rawHost, QObject* context, Callback callback)
{
    const QString host = normalizedHost(rawHost);
    // hasContext keeps apart a caller that gave no context, who is still answered, and one whose
    // context has since been deleted, who is not; the QPointer is null in both cases.
    Waiter waiter{context, context != nullptr, std::move(callback)};
    // The zero timer keeps the callback out of resolve(), and the context is tested when the timer
    // fires, not now.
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
    if (const std::optional<Addresses> mapped = overriddenHost(host)) {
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
        // A joining waiter shares the time-out already running: with 5 s in all, one that joins
        // after 3 s waits at most 2 s more.
        running->waiters.append(std::move(waiter));
        return;
    }
    Lookup& lookup = lookups_[host];
    lookup.waiters.append(std::move(waiter));
    // Each look-up gets its own negative id, so a late or second answer cannot finish a newer
    // look-up of the same name.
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
        // The replacement runs here and now, but its answer is queued, so the waiters are still
        // not called inside resolve().
        if (std::optional<Addresses> replaced = replacedSystemLookup(host)) {
            QMetaObject::invokeMethod(
                this, [standInAnswer, addresses = std::move(*replaced)] { standInAnswer(addresses); },
                Qt::QueuedConnection);
        } else {
            lookups_[host].id = QHostInfo::lookupHost(host, this, [this, host](const QHostInfo& info) {
                finish(host, info.error() == QHostInfo::NoError ? info.addresses() : Addresses(), true);
            });
        }
    }
    if (!lookups_.contains(host))
        return; // answered already
    const int id = lookups_.value(host).id;
    // A look-up that takes too long counts as failed.
    QTimer::singleShot(timeout_, this, [this, host, id] {
        // The timer is not cancelled when an answer comes, so the id decides. If a look-up fails
        // after 1 s and the name is asked for again at 2 s, the first timer fires at 5 s, finds
        // another id and leaves the newer look-up alone.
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
    // Taken out before the callbacks run, so a callback may resolve the same name again without
    // joining a look-up that is already over.
    const Lookup lookup = lookups_.take(host);
    // Failures are not kept, so the next request for the name asks again.
    if (remember && !addresses.isEmpty()) {
        if (cache_.size() >= cacheCapacity)
            cache_.clear(); // a small cache: starting over is cheaper than ageing entries
        cache_.insert(host, {addresses, QDateTime::currentMSecsSinceEpoch()});
    }
    // The context is tested just before each call, since an earlier callback may have deleted it.
    for (const Waiter& waiter : lookup.waiters)
        if (waiter.callback && (!waiter.hasContext || waiter.context))
            waiter.callback(addresses);
}

} // namespace korvel
