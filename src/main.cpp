// The client's entry: the main window, shown at once with its progress page while the
// local store loads, then the services and the application state, all for the life of
// the process.

#include "app/client_start.h"
#include "app/korvel_app.h"
#include "card_engines/card_engines.h"
#include "async/spawn.h"
#include "services/local_storage_service.h"
#include "services/store_owner.h"
#include "state/app_state.h"
#include "theme/focus_ring_style.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>

#ifdef KORVEL_STARTUP_PROBE
#include "startup_probe.h"
#endif

namespace {

using namespace korvel;

// Brings the main window in front of the others.
void bringToFront(QWidget* window)
{
    if (!window)
        return;
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

} // namespace

int main(int argc, char** argv)
{
    // No shared GL context at start (Qt::AA_ShareOpenGLContexts would make one, loading a
    // GL driver into every start), and the window stays a plain widget window: an HTML
    // opening shows its web view in a window of its own inside this one, and makes the
    // context when the first one is wanted.
    QApplication app(argc, argv);
    // One client per store: a second start hands over to the running one before it reads
    // or writes anything of the store, and a store whose lock cannot be taken (a read-only
    // folder, a full disk) is not used at all.
    // The store owns the lock, its write queues and their threads until its ordered end.
    StoreOwner store;
    SingleClient& single = store.single();
    SingleClient::Start started = store.start();
    // The holder's window has gone and its end is under way: wait for its lock, saying so.
    const bool waited = started == SingleClient::Start::waiting;
    if (waited)
        started = waitForEndingClient(&store);
    switch (started) {
    case SingleClient::Start::first:
        break;
    case SingleClient::Start::handedOver:
        return 0;
    case SingleClient::Start::waiting:
        // The ending client held the store past every bound of its end (already said).
        return 1;
    case SingleClient::Start::refused: {
        // The user stopped waiting for the ending client.
        if (waited)
            return 0;
        QMessageBox box(QMessageBox::Information, QStringLiteral("SorvaneAI✨"),
                        QStringLiteral("SorvaneAI✨ 已在运行，但无法切换到它的窗口。请先关闭正在运行的窗口，再重新打开。"),
                        QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return 0;
    }
    case SingleClient::Start::unavailable: {
        // Never a writer without the lock: two clients could then write one store.
        QMessageBox box(QMessageBox::Critical, QStringLiteral("SorvaneAI✨"), single.unavailableMessage(),
                        QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return 1;
    }
    }

#ifdef KORVEL_STARTUP_PROBE
    korvel::bench::installStartupProbe(QStringLiteral("korvelApp"));
#endif
    FocusRingStyle::install();
    QApplication::setApplicationName(QStringLiteral("Korvel"));
    QApplication::setApplicationVersion(QStringLiteral(KORVEL_APP_VERSION));

    ClientServices services;
    QObject::connect(&single, &SingleClient::activationRequested, &app,
                     [&services] { bringToFront(services.window.get()); });
    services.storage = std::make_unique<LocalStorageService>();
    spawnDetached(startClient(&services, QSize(1280, 800)), "starting the client");

    const int code = QApplication::exec();
    // The window has gone: a later start is no longer handed over to it, it waits for the
    // store's lock instead, which stays held until the end below has finished.
    single.stopListening();
    endClient(&services, &store);
    if (!store.endedInOrder()) {
        // The end's deadline passed with writes still running: the process ends now, with
        // the lock held to the last moment, rather than wait on for a disk that does not
        // answer. Nothing else is run (no destructor waits for those writes).
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return code;
}
