#pragma once

// The screenshot gallery: a registry of entries, each a function that builds one
// widget (a screen, the frame or a shared widget) to be drawn offscreen in every theme
// style. Areas add their entries in a file of their own through a register function
// that main calls.

#include "app/app_context.h"
#include "app/app_pages.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace korvel {
class KorvelApp;
}

namespace korvel::testing {
class StateFixture;
}

namespace korvel::gallery {

// The narrow and the desktop width that page pictures are taken at.
inline const QList<int> kPageWidths{600, 1280};

// What an entry builds with; the scope is made for one shot and dropped after it.
class GalleryScope {
public:
    explicit GalleryScope(QString themeKey);
    ~GalleryScope();

    const QString& themeKey() const { return themeKey_; }
    // A real application state on a fake service, created on first use.
    testing::StateFixture& state();
    // The context of that state with ports that launch nothing.
    std::shared_ptr<AppContext> context();
    // Signs the state in (bootstrap routes answered) and applies the theme style.
    void signIn();
    // Applies the theme key to the state's settings and notifies.
    void applyTheme();

private:
    QString themeKey_;
    std::unique_ptr<testing::StateFixture> state_;
    std::shared_ptr<AppContext> context_;
};

struct GalleryEntry {
    QString name;
    QSize size;
    std::function<QWidget*(GalleryScope&)> build;
};

class Gallery {
public:
    void add(const QString& name, QSize size, std::function<QWidget*(GalleryScope&)> build)
    {
        entries_.append({name, size, std::move(build)});
    }
    const QList<GalleryEntry>& entries() const { return entries_; }

private:
    QList<GalleryEntry> entries_;
};

// Runs the event loop until the condition holds, at most a few seconds; an entry that
// does not reach its state throws with `what` as the reason.
void settleUntil(const std::function<bool()>& done, const char* what);
// Runs the event loop for that many milliseconds.
void settleFor(int ms);
// Closes the startup announcement sheet over the application, when it shows.
void closeAnnouncementSheet(KorvelApp* app);

void registerFrameEntries(Gallery& gallery);
void registerWidgetEntries(Gallery& gallery);
void registerAuthEntries(Gallery& gallery);
void registerEditorEntries(Gallery& gallery);
void registerMessageEntries(Gallery& gallery);
void registerConversationSettingsEntries(Gallery& gallery);
void registerChatEntries(Gallery& gallery);
void registerCentreEntries(Gallery& gallery);
void registerProfileEntries(Gallery& gallery);
void registerBrowseEntries(Gallery& gallery);
void registerHtmlCardEntries(Gallery& gallery);

} // namespace korvel::gallery
