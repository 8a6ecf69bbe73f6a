#pragma once

// The application window. It turns a few values of the application state into the
// theme and the page to show, and wraps the navigator in its gates:
//  - the first page: progress while the client starts, the root shell while signed
//    in, the sign-in page otherwise;
//  - the PIN lock: a layer over everything in the window (pushed pages and dialogs
//    included) that swallows Escape; the pages beneath survive and return on unlock;
//  - the update prompt, opened once per run when the version check found an update;
//  - the startup announcement sheet over the signed-in shell, once per run;
//  - Escape: closes the top dialog or pushed page unless that route refuses;
//  - the window's lifecycle: going inactive or minimised records the time the app
//    went to the background, becoming active again runs the resume refresh.

#include "app/app_pages.h"
#include "models/app_notification.h"
#include "models/service_config.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

namespace korvel {

struct AppContext;
class AppState;
class DialogRoute;
class Navigator;
class StartupAnnouncementOverlay;
class ThemeTransition;

class KorvelApp : public QWidget {
    Q_OBJECT
public:
    enum class FirstPage { progress, privacyLock, shell, signIn };

    // Fills the context's navigator. The context's state and services outlive the window.
    explicit KorvelApp(std::shared_ptr<AppContext> context, AppPages pages = AppPages::standard(),
                       QWidget* parent = nullptr);
    ~KorvelApp() override;

    std::shared_ptr<AppContext> context() const { return context_; }
    Navigator* navigator() const { return navigator_; }

    // What the window shows at the bottom of the navigator, or the lock over it.
    FirstPage firstPage() const;
    // The first page's widget (progress, shell or sign-in) beneath any pushed page.
    QWidget* currentPage() const { return page_; }
    // The PIN lock page while it shows; none otherwise.
    QWidget* lockPage() const { return lockPage_; }
    StartupAnnouncementOverlay* announcementSheet() const;
    // The update prompt's route while it is open.
    DialogRoute* updateRoute() const;
    // Moves the window from one theme to the next.
    ThemeTransition* themeTransition() const { return themeTransition_; }

    // The application went inactive, was suspended or hidden, or became active again.
    void handleApplicationState(Qt::ApplicationState state);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    enum class PageKind { none, progress, shell, signIn };
    struct PageSlice {
        bool bootstrapping = true;
        bool locked = false;
        bool signedIn = false;
        bool operator==(const PageSlice&) const = default;
    };
    struct SheetSlice {
        bool show = false;
        QStringList announcements;
        QList<AppNotification> notifications;
        bool operator==(const SheetSlice&) const = default;
    };

    void applyPages(const PageSlice& slice);
    void showLock(bool locked);
    void applySheet(const SheetSlice& slice);
    void scheduleUpdatePrompt(const std::optional<AppVersionUpdate>& update);
    void returnToFirstPage();
    void placeLayers();

    std::shared_ptr<AppContext> context_;
    AppPages pages_;
    AppState* state_ = nullptr;
    Navigator* navigator_ = nullptr;
    QWidget* root_ = nullptr;  // the navigator's bottom page: first page and sheet
    QPointer<QWidget> page_;
    PageKind pageKind_ = PageKind::none;
    bool signedIn_ = false;
    QWidget* lockLayer_ = nullptr;
    QPointer<QWidget> lockPage_;
    QPointer<StartupAnnouncementOverlay> sheet_;
    bool sheetDismissed_ = false;
    bool updateScheduled_ = false;
    QPointer<DialogRoute> updateRoute_;
    ThemeTransition* themeTransition_ = nullptr;
};

} // namespace korvel
