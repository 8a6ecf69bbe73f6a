#include "services/card_rules.h"

#include "services/host_resolver.h"

#include <QHostAddress>

namespace korvel {

QString normalizedCardHost(QString host)
{
    host = host.toLower();
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return host;
}

bool cardHostNeedsLookup(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
        return false;
    QHostAddress address;
    return !address.setAddress(normalizedCardHost(url.host()));
}

bool cardRequestPassesBeforeLookup(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
        return true;
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("ws")
        && scheme != QLatin1String("wss"))
        return false;
    const QString host = normalizedCardHost(url.host());
    if (host.isEmpty())
        return false;
    QHostAddress address;
    if (address.setAddress(host))
        return !isLocalNetworkAddress(address);
    // Names of the local network are refused without a look-up.
    if (!host.contains(u'.'))
        return false;
    for (const char* suffix : {"localhost", "local", "internal", "lan", "home.arpa"}) {
        const QString name = QString::fromLatin1(suffix);
        if (host == name || host.endsWith(u'.' + name))
            return false;
    }
    return true;
}

QList<QByteArray> cardEngineSwitches(quint16 proxyPort)
{
    // Every connection of the engine goes through the client's card proxy: loopback too
    // (the engine would otherwise go straight to loopback and local names), and WebRTC
    // sends no UDP that the proxy does not carry (so none at all). On Linux the engine
    // also starts one helper process instead of two, since its start waits for them (the
    // second serves only processes that run without a sandbox, which are then started
    // directly).
    return {"--proxy-server=http://127.0.0.1:" + QByteArray::number(proxyPort), QByteArray("--proxy-bypass-list=<-loopback>"),
            QByteArray("--force-webrtc-ip-handling-policy=disable_non_proxied_udp"),
            QByteArray("--no-unsandboxed-zygote")};
}

} // namespace korvel
