// The card host: a program of its own that shows the client's web cards, so that no
// byte a card sends or receives and no frame it draws passes through the client's
// window thread. The client starts it, talks to it over its standard input and output
// only (see card_host_channel.h) and embeds each card's window in its own as a native
// child. It ends when its standard input closes: the client gone, crashed or done.

#include "card_host/card_host.h"

#include "services/card_rules.h"

#include <QApplication>
#include <QByteArray>

#include <cstdio>
#include <cstdlib>

#if defined(Q_OS_WIN)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// The channel's two ends on descriptors of their own that no child process inherits;
// the standard ones then lead nowhere (input) and to the error stream (output), so no
// output of the engine or its processes can reach the channel, and no process the
// engine starts keeps the client's pipes open.
std::pair<int, int> takeChannel()
{
#if defined(Q_OS_WIN)
    const int in = ::_dup(0);
    const int out = ::_dup(1);
    for (int fd : {in, out})
        if (fd >= 0)
            ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), HANDLE_FLAG_INHERIT, 0);
    // The standard descriptors must lead away from the channel: a stray write to
    // descriptor 1 would otherwise land in it. A GUI program's standard error may be
    // invalid, so output goes to NUL when it cannot go there; if neither can be
    // arranged, the host does not run.
    const int nowhere = ::_open("NUL", _O_RDWR);
    const bool inputMoved = nowhere >= 0 && ::_dup2(nowhere, 0) == 0;
    const bool outputMoved = ::_dup2(2, 1) == 0 || (nowhere >= 0 && ::_dup2(nowhere, 1) == 0);
    if (nowhere > 2)
        ::_close(nowhere);
    if (!inputMoved || !outputMoved) {
        ::OutputDebugStringA("korvel-card-host: cannot move the standard descriptors off the channel\n");
        if (in >= 0)
            ::_close(in);
        if (out >= 0)
            ::_close(out);
        return {-1, -1};
    }
    ::_setmode(in, _O_BINARY);
    ::_setmode(out, _O_BINARY);
#else
    const int in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const bool inputMoved = nowhere >= 0 && ::dup2(nowhere, 0) == 0;
    const bool outputMoved = ::dup2(2, 1) == 1 || (nowhere >= 0 && ::dup2(nowhere, 1) == 1);
    if (nowhere > 2)
        ::close(nowhere);
    if (!inputMoved || !outputMoved) {
        std::fputs("korvel-card-host: cannot move the standard descriptors off the channel\n", stderr);
        return {-1, -1};
    }
#endif
    return {in, out};
}

} // namespace

int main(int argc, char** argv)
{
    const auto [in, out] = takeChannel();
    if (in < 0 || out < 0)
        return 2;
    // The card proxy's port, the one argument (not a secret: the proxy asks each
    // connection for a card's credentials, which come over the channel).
    quint16 proxyPort = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--proxy-port")
            proxyPort = quint16(QByteArray(argv[i + 1]).toUInt());
    if (proxyPort == 0) {
        std::fputs("korvel-card-host: started without --proxy-port\n", stderr);
        return 2;
    }
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const QByteArray& flag : korvel::cardEngineSwitches(proxyPort))
        flags += (flags.isEmpty() ? "" : " ") + flag;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    korvel::CardHost host(in, out);
    host.start();
    return app.exec();
}
