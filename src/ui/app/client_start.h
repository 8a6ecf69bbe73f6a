#pragma once

// The client's start: the services built once for the life of the process over the
// local store, and the main window, shown at once with its progress page while the
// store loads beside it.

#include <QCoro/QCoroTask>

#include <QSize>

#include <memory>

namespace korvel {

class ApiClient;
class AppContext;
class AppRepository;
class AppState;
class ChatStreamService;
class KorvelApp;
class LocalStorageService;

struct ClientServices {
    std::unique_ptr<LocalStorageService> storage;
    std::unique_ptr<ApiClient> apiClient;
    std::unique_ptr<ChatStreamService> chatStream;
    std::unique_ptr<AppRepository> repository;
    std::unique_ptr<AppState> state;
    std::shared_ptr<AppContext> context;
    std::unique_ptr<KorvelApp> window;
};

// Loads `services->storage` (which the caller has made), builds the other services and
// the window over it and shows the window at `windowSize`. The window shows its progress
// page while the store loads; the application state starts once the store is loaded and
// the window has drawn its first frame. Completes when the store is loaded.
QCoro::Task<void> startClient(ClientServices* services, QSize windowSize);

} // namespace korvel
