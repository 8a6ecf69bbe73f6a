#include "app/client_start.h"

#include "app/after_first_frame.h"
#include "app/app_context.h"
#include "app/korvel_app.h"
#include "async/spawn.h"
#include "card_engines/card_engines.h"
#include "repositories/app_repository.h"
#include "services/api_client.h"
#include "services/chat_stream_service.h"
#include "services/image_loader.h"
#include "services/local_storage_service.h"
#include "services/storage_store_io.h"
#include "services/store_owner.h"
#include "state/app_state.h"

#include "widgets/app_snack_bar.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <algorithm>

Q_LOGGING_CATEGORY(lcClientStart, "korvel.start")

namespace korvel {

QRect fittedWindowGeometry(QSize preferred, QRect available, QMargins frame)
{
    const QSize room = available.size().shrunkBy(frame).expandedTo(QSize(1, 1));
    const QSize size = preferred.boundedTo(room).expandedTo(QSize(1, 1));
    const QSize outer = size.grownBy(frame);
    const QPoint corner(available.x() + std::max(0, (available.width() - outer.width()) / 2),
                        available.y() + std::max(0, (available.height() - outer.height()) / 2));
    return QRect(corner + QPoint(frame.left(), frame.top()), size);
}

QCoro::Task<void> startClient(ClientServices* services, QSize windowSize)
{
    // The store's files are read on a worker while the window is built and drawn; no
    // constructor below reads the store.
    QCoro::Task<void> loading = services->storage->initialize();

    // Starts nothing: the proxy, the host and the engine start with the first card.
    if (!services->cardEngines)
        services->cardEngines = std::make_unique<CardEngines>();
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
    // The frame around the window is known once its native window exists (on some systems
    // only after it is shown: then none is counted).
    KorvelApp* app = services->window.get();
    app->winId();
    if (QScreen* screen = app->screen()) {
        const QRect place = fittedWindowGeometry(windowSize,
                                                 screen->availableGeometry(), app->windowHandle()->frameMargins());
        app->setGeometry(place);
    } else {
        app->resize(windowSize);
    }
    app->show();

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

SingleClient::Start waitForEndingClient(StoreOwner* store, std::chrono::milliseconds limit)
{
    const QString waitingText =
        QStringLiteral("上次打开的 SorvaneAI✨ 窗口已关闭，正在保存数据并退出。\n完成后将在这里打开 SorvaneAI✨，请稍候……");
    qCWarning(lcClientStart).noquote() << waitingText;
    QMessageBox box(QMessageBox::Information, QStringLiteral("SorvaneAI✨"), waitingText, QMessageBox::Cancel);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("不再等待"));
    QEventLoop loop;
    SingleClient::Start outcome = SingleClient::Start::waiting;
    bool cancelled = false;
    QObject::connect(&box, &QDialog::finished, &loop, [&] {
        cancelled = true;
        loop.quit();
    });
    QTimer retry;
    retry.setInterval(100);
    const QDeadlineTimer deadline(limit);
    QObject::connect(&retry, &QTimer::timeout, &loop, [&] {
        outcome = store->retry();
        if (outcome != SingleClient::Start::waiting || deadline.hasExpired())
            loop.quit();
    });
    box.show();
    retry.start();
    loop.exec();
    retry.stop();
    if (cancelled && outcome == SingleClient::Start::waiting)
        return SingleClient::Start::refused;
    if (outcome != SingleClient::Start::waiting) {
        box.hide();
        return outcome;
    }
    // The ending client still holds the store past every bound of its end.
    const QString cannotText =
        QStringLiteral("上次打开的 SorvaneAI✨ 在 %1 秒内仍未退出，数据文件夹仍被它占用：\n%2\n"
                       "为免两个程序同时写入数据，现在无法打开。请稍后重新打开 SorvaneAI✨；如果一直如此，请重新启动电脑。")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count())
            .arg(QDir::toNativeSeparators(store->single().storageFolder()));
    qCCritical(lcClientStart).noquote() << cannotText;
    box.setIcon(QMessageBox::Warning);
    box.setText(cannotText);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return SingleClient::Start::waiting;
}

void endClient(ClientServices* services, StoreOwner* store)
{
    services->window.reset();
    // No card is left to use them.
    services->cardEngines.reset();
    if (services->state)
        services->state->dispose();
    // No picture is read, decoded or kept in the store's cache folder from now on: the
    // pool's threads end here, before the store lets its lock go and the application goes.
    if (!ImageLoader::endWork())
        qCWarning(lcClientStart) << "the picture work did not end in time";
    if (store) {
        store->drain();
        // What a full disk kept from being written gets one more try, within the same end.
        retryFailedWrites();
        store->drain();
    }
    services->state.reset();
    services->repository.reset();
    services->chatStream.reset();
    services->apiClient.reset();
    services->context.reset();
    // Its own writes are done; what it still holds in memory is on disk.
    services->storage.reset();
    if (store)
        store->close();
}

} // namespace korvel
