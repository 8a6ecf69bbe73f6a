/*
 * Runs the main window as layers kept in step with AppState: the navigator with the first page at
 * its bottom, the announcement sheet over that page, and the PIN lock over everything. Changes of
 * the session, the home data or the settings are reduced to small comparable slices, and the apply
 * methods turn a slice into widgets, so a signal that alters nothing relevant rebuilds nothing.
 * The constructor builds the layers before it follows the state, because applying a slice touches
 * all of them. Losing the session closes the account's routes before the page beneath is swapped.
 */
#include "app/korvel_app.h"

#include "app/app_context.h"
#include "app/navigator.h"
#include "app/state_watch.h"
#include "async/spawn.h"
#include "screens/announcements/startup_announcement_overlay.h"
#include "screens/root_shell/root_shell.h"
#include "screens/update/app_update_dialog.h"
#include "state/app_state.h"
#include "theme/app_font.h"
#include "theme/app_theme.h"
#include "theme/theme_transition.h"
#include "widgets/app_snack_bar.h"
#include "widgets/progress_ring.h"
#include "widgets/slider_wheel_guard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>

namespace korvel {

namespace {

// The navigator's bottom page: the first page with the announcement sheet over it.
class FirstPageHost : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // There is no layout here: each child widget gets the whole area, so page and sheet overlap
    // and only their stacking order decides which is seen. Children may also be plain objects,
    // hence the type check before the cast.
    void resizeEvent(QResizeEvent*) override
    {
        for (QObject* child : children())
            if (child->isWidgetType())
                static_cast<QWidget*>(child)->setGeometry(rect());
    }
};

// The layer of the PIN lock: it covers the window and takes every click and key.
class LockLayer : public QWidget {
public:
    explicit LockLayer(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("privacyLockLayer"));
        // A click the lock page ignores would otherwise travel on to the parent window.
        setAttribute(Qt::WA_NoMousePropagation);
        setAttribute(Qt::WA_StyledBackground, true);
        setAutoFillBackground(true);
        // Lets showLock give the layer itself the focus when the lock page accepts none.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        for (QObject* child : children())
            if (child->isWidgetType())
                static_cast<QWidget*>(child)->setGeometry(rect());
    }
};

// All that themeFor learns of the state: a setting that should change the theme has to become a
// field here, or the comparison cannot notice it.
struct Appearance {
    QString themeKey;
    QString appFontColor;
    double cardOpacity = 0;
    double buttonOpacity = 0;
    double secondaryCardOpacity = 0;
    QString fontKey;
    // The font's families as they resolve now: a font registered after the theme was
    // built (a cached font read at start) builds it again at the next settings change.
    QStringList fontFamilies;
    bool operator==(const Appearance&) const = default;
};

// Without user settings, such as before a sign-in, the theme key falls back to pink, while the
// display values and the font are still taken from the state.
Appearance appearanceOf(const AppState& state)
{
    return Appearance{state.userSettings ? state.userSettings->themeMode : QStringLiteral("pink"),
                      state.displaySettings.appFontColor,
                      state.displaySettings.cardOpacity,
                      state.displaySettings.buttonOpacity,
                      state.displaySettings.secondaryCardOpacity,
                      state.preferredFontKey,
                      AppFont::uiFamilies(state.preferredFontKey)};
}

AppTheme themeFor(const Appearance& appearance)
{
    // The font first: the theme takes the preferred font when it is built.
    AppFont::setPreferredFontKey(appearance.fontKey);
    return AppTheme::forKey(appearance.themeKey,
                                                   AppThemeOptions{.buttonOpacity = appearance.buttonOpacity,
                                                                   .cardOpacity = appearance.cardOpacity,
                                                                   .globalFontColor = appearance.appFontColor,
                                                                   .secondaryCardOpacity = appearance.secondaryCardOpacity});
}

} // namespace

KorvelApp::KorvelApp(std::shared_ptr<AppContext> context, AppPages pages, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), pages_(std::move(pages))
{
    setObjectName(QStringLiteral("korvelApp"));
    setWindowTitle(QStringLiteral("SorvaneAI✨"));
    setMinimumSize(360, 480);
    state_ = context_ ? context_->appState : nullptr;
    AppContext::install(this, context_);

    navigator_ = new Navigator(this);
    if (context_)
        context_->navigator = navigator_;
    root_ = new FirstPageHost;
    root_->setObjectName(QStringLiteral("firstPageHost"));
    navigator_->resetTo(root_);

    lockLayer_ = new LockLayer(this);
    lockLayer_->hide();
    // Installed after the navigator's, so it sees Escape first.
    qApp->installEventFilter(this);
    installSliderWheelGuard(qApp);
    // A snack bar raises its layer; the lock stays above it.
    connect(AppSnackBarHost::of(this), &AppSnackBarHost::snackBarShown, this, [this] {
        if (lockLayer_->isVisible())
            lockLayer_->raise();
    });

    connect(qApp, &QGuiApplication::applicationStateChanged, this, &KorvelApp::handleApplicationState);

    themeTransition_ = new ThemeTransition(this);
    // With no state there is nothing to follow, so theme and page are applied once and no watch is
    // set up. By field order the numbers are card opacity 0.45, button opacity 0.7 and secondary
    // card opacity 0.45.
    if (!state_) {
        themeTransition_->transitionTo(
            themeFor(Appearance{QStringLiteral("pink"), {}, 0.45, 0.7, 0.45, QStringLiteral("system")}));
        applyPages(PageSlice{});
        return;
    }
    watchState(state_, &AppState::settingsChanged, this, appearanceOf,
               [this](const Appearance& appearance) { themeTransition_->transitionTo(themeFor(appearance)); });
    watchState(
        state_, &AppState::sessionChanged, this,
        [](const AppState& state) {
            return PageSlice{state.isBootstrapping, state.isPrivacyLocked, state.currentUser.has_value()};
        },
        [this](const PageSlice& slice) { applyPages(slice); });
    // The sheet reads the session's flags and notifications and the home snapshot's
    // lists: it follows both areas.
    const auto sheetSlice = [this](const AppState& state) {
        SheetSlice slice;
        slice.show = !sheetDismissed_ && state.currentUser && !state.isBootstrapping && !state.isPrivacyLocked;
        // A hidden slice carries no lists, so two hidden slices are equal and list changes behind
        // the lock or the progress page cause no work.
        if (!slice.show)
            return slice;
        if (state.homeSnapshot)
            slice.announcements = state.homeSnapshot->announcements;
        // The two sources are not merged: the home snapshot's notifications count only while the
        // state's own list is empty.
        if (!state.notifications.isEmpty())
            slice.notifications = state.notifications;
        else if (state.homeSnapshot)
            slice.notifications = state.homeSnapshot->notifications;
        return slice;
    };
    // One last slice for both signals: whichever fires compares against what shows.
    auto lastSheet = std::make_shared<std::optional<SheetSlice>>();
    // The lambda is copied into both connections, so the last slice sits behind a shared pointer;
    // a plain captured value would give each signal its own memory. It starts empty, which makes
    // the first call apply whatever it finds.
    const auto followSheet = [this, sheetSlice, lastSheet] {
        if (!state_ || state_->isDisposed())
            return;
        SheetSlice next = sheetSlice(*state_);
        if (*lastSheet && **lastSheet == next)
            return;
        *lastSheet = next;
        applySheet(next);
    };
    connect(state_, &AppState::sessionChanged, this, followSheet);
    connect(state_, &AppState::homeChanged, this, followSheet);
    // The signals report only later changes; this call applies what the state already holds.
    followSheet();
    // A conversation the device could not keep is said on whatever page shows.
    connect(state_, &AppState::storeWriteFailed, this,
            [this](qint64, const QString& message) { showAppSnackBar(this, message); });
    watchState(
        state_, &AppState::sessionChanged, this, [](const AppState& state) { return state.pendingAppUpdate; },
        [this](const std::optional<AppVersionUpdate>& update) { scheduleUpdatePrompt(update); });
}

KorvelApp::~KorvelApp()
{
    // Taken off first, since eventFilter reads the lock layer and the application goes on
    // delivering events while the window is torn down.
    qApp->removeEventFilter(this);
    // The context is shared and may outlive the window, so no dangling pointer may stay in it. The
    // comparison spares a navigator that someone else has put there since.
    if (context_ && context_->navigator == navigator_)
        context_->navigator = nullptr;
}

StartupAnnouncementOverlay* KorvelApp::announcementSheet() const
{
    return sheet_;
}

DialogRoute* KorvelApp::updateRoute() const
{
    return updateRoute_;
}

KorvelApp::FirstPage KorvelApp::firstPage() const
{
    if (pageKind_ == PageKind::progress)
        return FirstPage::progress;
    // isVisibleTo asks whether the layer would show if the window did, so the answer holds before
    // the window is first shown too; isVisible would say no then.
    if (lockLayer_->isVisibleTo(this))
        return FirstPage::privacyLock;
    return pageKind_ == PageKind::shell ? FirstPage::shell : FirstPage::signIn;
}

// Example: a sign-out turns {bootstrapping false, locked false, signedIn true} into signedIn
// false. The session counts as lost, the open routes close, the kind goes from shell to signIn,
// and the old shell is replaced. If only the lock flag changes, the kind stays the same and the
// page keeps its widgets and their contents.
void KorvelApp::applyPages(const PageSlice& slice)
{
    // Has to be worked out before signedIn_ is overwritten on the next line.
    const bool lostSession = signedIn_ && !slice.signedIn;
    signedIn_ = slice.signedIn;
    const PageKind kind = slice.bootstrapping ? PageKind::progress
                          : slice.signedIn    ? PageKind::shell
                                              : PageKind::signIn;
    if (lostSession)
        returnToFirstPage();
    if (kind != pageKind_) {
        QWidget* next = nullptr;
        switch (kind) {
        case PageKind::progress:
            next = newProgressPage();
            break;
        case PageKind::shell:
            next = new RootShell(context_, pages_);
            break;
        case PageKind::signIn:
            next = pages_.signIn && context_ ? pages_.signIn(*context_) : nullptr;
            break;
        case PageKind::none:
            break;
        }
        // A factory may be unset or return null; an empty widget then keeps page_ valid for the
        // calls below.
        if (!next)
            next = new QWidget;
        if (page_) {
            page_->hide();
            // Deleted later rather than at once, because the change may have been set off by a
            // handler of this very page that is still running.
            page_->deleteLater();
        }
        pageKind_ = kind;
        page_ = next;
        next->setParent(root_);
        // The host sizes its children only when it is resized itself, so a page added in between
        // needs its geometry set here. Reparenting also hides a widget, which is why show() comes
        // last.
        next->setGeometry(root_->rect());
        next->lower(); // beneath the announcement sheet
        next->show();
    }
    // Progress wins over the lock; the lock wins over every other page.
    showLock(!slice.bootstrapping && slice.locked);
}

// Raises or drops the lock, with a new lock page each time it goes up. A repeated call with the
// same value returns early, so an unrelated session change does not throw away what the user has
// typed into the lock page.
void KorvelApp::showLock(bool locked)
{
    if (locked == lockLayer_->isVisibleTo(this))
        return;
    if (locked) {
        QWidget* page = pages_.privacyLock && context_ ? pages_.privacyLock(*context_) : nullptr;
        if (!page)
            page = new QWidget;
        lockPage_ = page;
        page->setParent(lockLayer_);
        page->setGeometry(lockLayer_->rect());
        page->show();
        // Nothing beneath takes input while the lock shows.
        navigator_->setEnabled(false);
        lockLayer_->setGeometry(rect());
        lockLayer_->show();
        lockLayer_->raise();
        // Focus is moved only after the navigator is disabled and the layer shown, so that keys
        // land within the lock and not in a field beneath it.
        if (page->focusPolicy() != Qt::NoFocus)
            page->setFocus(Qt::OtherFocusReason);
        else
            lockLayer_->setFocus(Qt::OtherFocusReason);
    } else {
        lockLayer_->hide();
        if (lockPage_) {
            lockPage_->hide();
            lockPage_->deleteLater();
        }
        lockPage_ = nullptr;
        navigator_->setEnabled(true);
    }
}

void KorvelApp::returnToFirstPage()
{
    // Whatever was open for the account goes with it; the update prompt stays.
    while (navigator_->pop()) {
    }
    // The list is a copy taken before the loop, so closing a dialog may change the navigator's
    // children without upsetting the iteration. Dialogs already on their way out are skipped and
    // not closed a second time.
    const QList<DialogRoute*> dialogs = navigator_->findChildren<DialogRoute*>(QString(), Qt::FindDirectChildrenOnly);
    for (DialogRoute* dialog : dialogs)
        if (dialog != updateRoute_ && !dialog->isClosing())
            navigator_->closeDialog(dialog);
}

void KorvelApp::applySheet(const SheetSlice& slice)
{
    if (!slice.show || sheetDismissed_) {
        if (sheet_) {
            sheet_->hide();
            sheet_->deleteLater();
            sheet_ = nullptr;
        }
        return;
    }
    // An open sheet gets the new lists in place, so it is not rebuilt under the user's eyes.
    if (sheet_) {
        sheet_->setLists(slice.announcements, slice.notifications);
        return;
    }
    auto* sheet = new StartupAnnouncementOverlay(slice.announcements, slice.notifications, root_);
    sheet->setGeometry(root_->rect());
    sheet->raise();
    sheet->show();
    sheet_ = sheet;
    connect(sheet, &StartupAnnouncementOverlay::closed, this, [this, sheet] {
        // From here on each slice comes out hidden, so the sheet does not return in this window,
        // not even after another sign-in.
        sheetDismissed_ = true;
        sheet->hide();
        sheet->deleteLater();
        // A sheet that applySheet has already dropped may still report its closing; it must not
        // clear the pointer to a newer one.
        if (sheet_ == sheet)
            sheet_ = nullptr;
    });
}

void KorvelApp::scheduleUpdatePrompt(const std::optional<AppVersionUpdate>& update)
{
    if (updateScheduled_ || !update || !update->hasUpdate)
        return;
    // Set before the timer fires, so further session changes in the meantime queue no second
    // prompt, and the window offers an update at most once.
    updateScheduled_ = true;
    // Copied because the referenced value may be gone by the time the timer runs.
    const AppVersionUpdate shown = *update;
    // After the current change has been drawn, as the page beneath settles first.
    QTimer::singleShot(0, this, [this, shown] {
        if (!navigator_ || !context_)
            return;
        updateRoute_ = AppUpdateDialog::open(navigator_, shown, context_->urlOpener);
        // The lock can be up when the prompt opens, and it has to stay on top of it.
        if (lockLayer_->isVisible())
            lockLayer_->raise();
    });
}

// Sits on the application and so sees the events of all objects; the window check leaves Escape
// alone in separate top-level windows. Returning true swallows the key before the widget gets it,
// including widgets on the lock page.
bool KorvelApp::eventFilter(QObject* watched, QEvent* event)
{
    // While the lock shows, Escape belongs to it: no route beneath is popped.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape
        && lockLayer_->isVisible() && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this)
        return true;
    return QWidget::eventFilter(watched, event);
}

// Losing the focus to another program already counts as going to the background, and coming back
// starts the refresh. The hidden state on its own records nothing.
void KorvelApp::handleApplicationState(Qt::ApplicationState state)
{
    if (!state_ || state_->isDisposed())
        return;
    switch (state) {
    case Qt::ApplicationActive:
        // The state's own refresh: it is not the window's work and may finish after it.
        spawnDetached(state_->refreshAfterAppResume(), "refreshing after the app came back");
        break;
    case Qt::ApplicationInactive:
    case Qt::ApplicationSuspended:
        state_->recordAppBackgrounded();
        break;
    case Qt::ApplicationHidden:
        break;
    }
}

// The window state is already the new one when this event arrives, so restoring the window does
// not pass the isMinimized test. Minimising may also make the application inactive, so one
// minimise can be recorded twice.
void KorvelApp::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A minimised window is in the background even where the platform keeps it active.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && state_ && !state_->isDisposed())
        state_->recordAppBackgrounded();
}

void KorvelApp::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeLayers();
}

void KorvelApp::placeLayers()
{
    // Runs while the lock is hidden too; the layer's own resizeEvent then passes the size on to
    // the lock page.
    lockLayer_->setGeometry(rect());
}

} // namespace korvel
