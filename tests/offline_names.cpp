// Linked into every test program: names are answered here instead of by the system
// resolver, so no test asks a name server outside this machine. "localhost" is the
// loopback and every other name does not resolve; a test that needs a name answered
// puts it in the resolver's table or sets a stand-in of its own.

#include "services/host_resolver.h"

namespace {

const bool namesStayOnThisMachine = [] {
    korvel::HostResolver::setSystemLookup([](const QString& host) -> korvel::HostResolver::Addresses {
        const QString name = korvel::HostResolver::normalizedHost(host);
        if (name == u"localhost" || name.endsWith(u".localhost"))
            return {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
        return {};
    });
    return true;
}();

} // namespace
