// Runs the fake service standalone on 127.0.0.1 with a seeded world, for running the
// client by hand:  korvel_sample_service [port]   (default 38471)
// Prints the base URL to give the client, then serves until it is stopped, printing
// one line per request.

#include "sample_world.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

using namespace korvel::sample;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    quint16 port = 38471;
    if (arguments.size() > 1) {
        bool ok = false;
        const uint value = arguments[1].toUInt(&ok);
        if (!ok || value > 65535) {
            QTextStream(stderr) << "usage: korvel_sample_service [port]\n";
            return 2;
        }
        port = quint16(value);
    }

    FakeService service(port, QStringLiteral("/api"));
    if (!service.listenError().isEmpty()) {
        QTextStream err(stderr);
        if (service.isAddressInUse())
            err << "korvel_sample_service: port " << port
                << " is in use (is a sample service already running?); choose another with KORVEL_SAMPLE_PORT\n";
        else
            err << "korvel_sample_service: cannot listen on 127.0.0.1:" << port << ": " << service.listenError() << "\n";
        return 1;
    }
    SampleWorld world;
    seedWorld(service, world);

    QTextStream out(stdout);
    out << world.baseUrl << "\n";
    out << "demo account: " << world.demo().email << " (password: see README)\n";
    out.flush();

    // A line per request (method and target only), so a run shows what the client asked.
    QTimer log;
    qsizetype logged = 0;
    QObject::connect(&log, &QTimer::timeout, [&service, &logged, &out] {
        const auto& requests = service.requests();
        for (; logged < requests.size(); ++logged)
            out << requests[logged].method << ' ' << requests[logged].target << "\n";
        out.flush();
    });
    log.start(200);
    return QCoreApplication::exec();
}
