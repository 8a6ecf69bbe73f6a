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

// Loopback ("this host" 0.0.0.0/8 and :: included), private (10/8, 172.16/12,
// 192.168/16, fc00::/7) and link-local (169.254/16, fe80::/10) addresses, in their
// IPv4-mapped IPv6 forms too.
bool isLocalNetworkAddress(const QHostAddress& address);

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

    // Looks `host` up (an IP literal answers itself). The callback runs on this thread,
    // never inside resolve(), and not once `context` is gone.
    void resolve(const QString& host, QObject* context, Callback callback);
    // A fresh answer from the cache, if there is one.
    std::optional<Addresses> cached(const QString& host) const;

    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Tests: names answered from this table before the system is asked (the table's
    // names are lower case). Empty: the system answers every name.
    static void setHostsOverride(QHash<QString, Addresses> hosts);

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
};

} // namespace korvel
