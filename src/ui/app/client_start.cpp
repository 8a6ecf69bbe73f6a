#include "app/client_start.h"

#include "app/after_first_frame.h"
#include "app/app_context.h"
#include "app/korvel_app.h"
#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "services/api_client.h"
#include "services/chat_stream_service.h"
#include "services/image_loader.h"
#include "services/local_storage_service.h"
#include "state/app_state.h"

#include "widgets/app_snack_bar.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>

Q_LOGGING_CATEGORY(lcClientStart, "korvel.start")

namespace korvel {

QCoro::Task<void> startClient(ClientServices* services, QSize windowSize)
{
    // The store's files are read on a worker while the window is built and drawn; no
    // constructor below reads the store.
    QCoro::Task<void> loading = services->storage->initialize();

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

    // The state is bootstrapping until its start ends, so the window shows its progress page.
    services->window = std::make_unique<KorvelApp>(context);
    services->window->resize(windowSize);
    services->window->show();

    // The state's start reads the store, and its first request loads the TLS library and
    // its configuration, which would hold back the window's first frame: it waits for both.
    auto waiting = std::make_shared<int>(2);
    const auto startState = [state = QPointer<AppState>(services->state.get()), waiting] {
        if (--*waiting == 0 && state)
            spawnDetached(state->initialize(), "starting the application state");
    };
    runAfterFirstFrame(services->window.get(), startState);
    const QPointer<KorvelApp> window = services->window.get();
    co_await loading;
    const StorageStoreCondition store = services->storage->storeCondition();
    if (store.kind == StorageStoreCondition::Kind::unusable) {
        // Nothing could be kept: the client says where and why and ends, as when the
        // store's lock cannot be taken, rather than run over a store that drops every write.
        *waiting = -1;
        qCCritical(lcClientStart).noquote() << "the store cannot be written, so the client does not run:"
                                            << store.message;
        if (window)
            window->hide();
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("SorvaneAI✨"),
                                    store.message + QStringLiteral("。\n请检查该文件夹后重新打开 SorvaneAI✨。"),
                                    QMessageBox::Ok);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QDialog::finished, qApp, [] { QCoreApplication::exit(1); });
        box->show();
        co_return;
    }
    if (store.kind == StorageStoreCondition::Kind::full && window)
        showAppSnackBar(window, store.message);
    startState();
}

} // namespace korvel
