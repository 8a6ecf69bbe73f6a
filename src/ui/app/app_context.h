#pragma once

#include "utils/micro_date_time.h"

#include <functional>
#include <memory>

class QWidget;

namespace korvel {

class ApiClient;
class AppRepository;
class AppState;
class ChatStreamService;
class ClipboardWriter;
class ImageFilePicker;
class ImageLoader;
class LocalStorageService;
class Navigator;
class UrlOpener;

// The injection scope handed to every screen: the replaceable ports, the services and
// the application state. The application frame fills it; tests fill the ports with
// fakes. Services and state are owned elsewhere and outlive every screen.
struct AppContext {
    // Ports: owned by the context.
    std::shared_ptr<UrlOpener> urlOpener;
    std::shared_ptr<ImageFilePicker> filePicker;
    std::shared_ptr<ClipboardWriter> clipboard;
    std::function<MicroDateTime()> clock = &MicroDateTime::currentLocal;
    // Starts the web engine of HTML openings ahead, while the page shows and the user
    // is idle (warmHtmlViewEngine); empty: the engine starts with the first card.
    std::function<void(QWidget* page)> warmHtmlViews;

    // Services.
    ApiClient* apiClient = nullptr;
    ChatStreamService* chatStream = nullptr;
    LocalStorageService* storage = nullptr;
    ImageLoader* imageLoader = nullptr;

    // State and navigation of the window.
    AppState* appState = nullptr;
    AppRepository* repository = nullptr;
    Navigator* navigator = nullptr;

    // The platform's own ports: system browser, file dialog and clipboard.
    static AppContext withSystemPorts(QWidget* dialogParent = nullptr);

    // Makes the context the scope of the widget and everything below it.
    static void install(QWidget* scopeRoot, std::shared_ptr<AppContext> context);
    // The context of the nearest scope up the widget's parents; none outside any.
    static std::shared_ptr<AppContext> find(const QWidget* widget);
};

} // namespace korvel
