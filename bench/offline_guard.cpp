// Linked into every benchmark program (and the start-up benchmark's programs): the
// system's name look-up answers only addresses written as numbers and "localhost". Any
// other name would go to a name server outside this machine, so the program says which
// and ends with status 3: a benchmark that reaches out measures something else. The
// program's own executable exports this getaddrinfo, so Qt's look-ups come here first.

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

bool answeredOnThisMachine(const char* node)
{
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, node, address) == 1 || inet_pton(AF_INET6, node, address) == 1)
        return true;
    if (const char* scope = std::strchr(node, '%')) { // an IPv6 address with its zone
        char plain[64];
        const std::size_t length = std::size_t(scope - node);
        if (length >= sizeof plain)
            return false;
        std::memcpy(plain, node, length);
        plain[length] = '\0';
        if (inet_pton(AF_INET6, plain, address) == 1)
            return true;
    }
    // Only the plain name: the system's table holds it, where "localhost." or
    // "x.localhost" may be sent to a name server.
    return strcasecmp(node, "localhost") == 0;
}

} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && !answeredOnThisMachine(node)) {
        std::fprintf(stderr, "benchmark: a look-up of the name \"%s\" would ask a name server; benchmarks stay "
                             "on this machine\n", node);
        std::fflush(stderr);
        ::_exit(3);
    }
    if (!system)
        return EAI_SYSTEM;
    return system(node, service, hints, result);
}
