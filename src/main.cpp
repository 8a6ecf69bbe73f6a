// The client's entry: a splash while the local store loads, then the services, the
// application state and the window, all for the life of the process.

#include "app/after_first_frame.h"
#include "app/app_context.h"
#include "app/korvel_app.h"
#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "services/api_client.h"
#include "services/chat_stream_service.h"
#include "services/image_loader.h"
#include "services/local_storage_service.h"
#include "services/single_client.h"
#include "state/app_state.h"
#include "theme/app_theme.h"
#include "theme/focus_ring_style.h"
#include "widgets/progress_ring.h"

#include <QApplication>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

#ifdef KORVEL_STARTUP_PROBE
#include "startup_probe.h"
#endif

namespace {

using namespace korvel;

struct Services {
    std::unique_ptr<LocalStorageService> storage;
    std::unique_ptr<ApiClient> apiClient;
    std::unique_ptr<ChatStreamService> chatStream;
    std::unique_ptr<AppRepository> repository;
    std::unique_ptr<AppState> state;
    std::shared_ptr<AppContext> context;
    std::unique_ptr<KorvelApp> window;
};

// Brings the window that stands (the splash while the store loads) in front of the others.
void bringToFront(QWidget* window)
{
    if (!window)
        return;
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

// A dark screen with a centred progress ring.
QWidget* newSplash()
{
    auto* splash = new QWidget;
    splash->setWindowTitle(QStringLiteral("SorvaneAI✨"));
    QPalette palette = splash->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(0xFF140F15));
    splash->setPalette(palette);
    splash->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(splash);
    auto* ring = new ProgressRing(2.5, splash);
    ring->setColor(QColor(0xF4, 0xB6, 0xD2));
    layout->addWidget(ring, 0, Qt::AlignCenter);
    splash->resize(1280, 800);
    return splash;
}

QCoro::Task<void> start(Services* services, QPointer<QWidget> splash)
{
    auto loading = services->storage->initialize();
    co_await loading;

    services->apiClient = std::make_unique<ApiClient>(createHttpClient());
    services->chatStream = std::make_unique<ChatStreamService>(services->apiClient.get());
    services->repository = std::make_unique<AppRepository>(services->apiClient.get(), services->storage.get(),
                                                           services->chatStream.get());
    services->state = std::make_unique<AppState>(services->repository.get(),
                                                 AppStateEnvironment::system(createHttpClient(qApp)));

    auto context = std::make_shared<AppContext>(AppContext::withSystemPorts());
    context->apiClient = services->apiClient.get();
    context->chatStream = services->chatStream.get();
    context->storage = services->storage.get();
    context->imageLoader = ImageLoader::shared();
    context->appState = services->state.get();
    context->repository = services->repository.get();
    services->context = context;

    services->window = std::make_unique<KorvelApp>(context);
    services->window->resize(splash ? splash->size() : QSize(1280, 800));
    services->window->show();
    if (splash)
        splash->deleteLater();
    // The window's first frame (the progress page) comes first: the state's start sends
    // the first request, whose TLS library and configuration take a while to load.
    runAfterFirstFrame(services->window.get(), [state = services->state.get()] {
        spawnDetached(state->initialize(), "starting the application state");
    });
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
    SingleClient single;
    switch (single.start()) {
    case SingleClient::Start::first:
        break;
    case SingleClient::Start::handedOver:
        return 0;
    case SingleClient::Start::refused: {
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

    QPointer<QWidget> splash = newSplash();
    splash->show();

    Services services;
    QObject::connect(&single, &SingleClient::activationRequested, &app, [&services, splash] {
        bringToFront(services.window ? static_cast<QWidget*>(services.window.get()) : splash.data());
    });
    services.storage = std::make_unique<LocalStorageService>();
    spawnDetached(start(&services, splash), "starting the client");

    const int code = QApplication::exec();
    // The window goes first, then the state (which stops its work), then the services.
    services.window.reset();
    if (services.state)
        services.state->dispose();
    services.state.reset();
    services.repository.reset();
    services.chatStream.reset();
    services.apiClient.reset();
    delete splash.data();
    return code;
}
