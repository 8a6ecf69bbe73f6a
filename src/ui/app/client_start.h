#pragma once

// The client's start: the services built once for the life of the process over the
// local store, and the main window, shown at once with its progress page while the
// store loads beside it.

#include "services/single_client.h"

#include <QCoro/QCoroTask>

#include <QMargins>
#include <QRect>
#include <QSize>

#include <chrono>
#include <memory>

namespace korvel {

class ApiClient;
class AppContext;
class AppRepository;
class AppState;
class CardEngines;
class ChatStreamService;
class KorvelApp;
class LocalStorageService;
class StoreOwner;

struct ClientServices {
    // The web cards' proxy, host and engine: made with the window, ended with it.
    std::unique_ptr<CardEngines> cardEngines;
    std::unique_ptr<LocalStorageService> storage;
    std::unique_ptr<ApiClient> apiClient;
    std::unique_ptr<ChatStreamService> chatStream;
    std::unique_ptr<AppRepository> repository;
    std::unique_ptr<AppState> state;
    std::shared_ptr<AppContext> context;
    std::unique_ptr<KorvelApp> window;
};

// Where a window opens on a screen whose available area (without task bars) is
// `available`, with `frame` around its client area: its client area at `preferred` where
// that fits with the frame, else as much of it as fits, and the whole centred in the
// available area.
QRect fittedWindowGeometry(QSize preferred, QRect available, QMargins frame = {});

// Loads `services->storage` (which the caller has made), builds the other services and
// the window over it and shows the window at `windowSize`, or as much of it as its
// screen has room for, centred on that screen. The window shows its progress
// page while the store loads; the application state starts once the store is loaded and
// the window has drawn its first frame. Completes when the store is loaded.
QCoro::Task<void> startClient(ClientServices* services, QSize windowSize);

// How long a start waits for a client whose window has gone to end: its end is bounded by
// the store's drain time, its picture work ends before that, and then the process ends.
inline constexpr std::chrono::milliseconds kEndingClientWait{std::chrono::minutes(2)};

// After StoreOwner::start gave Start::waiting (the client that holds the store has no
// window any more and is ending): shows a window that says so and retries until the store
// is this start's (Start::first), another start's client took the hand-over
// (Start::handedOver), the lock cannot be taken at all (Start::unavailable), or `limit`
// passed (Start::waiting: the window then says in Chinese why the client cannot open and
// stays until the user closes it). The user may close the window at any time
// (Start::refused: end without a word).
SingleClient::Start waitForEndingClient(StoreOwner* store, std::chrono::milliseconds limit = kEndingClientWait);

// Ends the client in order: the window, then the web cards' engines (the card host, then
// the proxy it used), then the state (which stops its work), then the picture work
// (queued decodes dropped, running ones waited for), then the writes still queued are
// finished while the services that queued them exist (a reply
// being stored when the window closed included), then the services go, and last the
// store closes: flushed, and only then its lock let go. Any member may be missing.
void endClient(ClientServices* services, StoreOwner* store);

} // namespace korvel
