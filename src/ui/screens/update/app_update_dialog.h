#pragma once

// The prompt that a newer client exists: its title, version and notes, "稍后再说"
// (only for an optional update) and "立即更新" (only with a download address), which
// opens the address in the system browser and leaves the prompt open.

#include "models/service_config.h"

#include <QFrame>

#include <memory>

class QLabel;
class QPushButton;

namespace korvel {

class DialogRoute;
class Navigator;
class UrlOpener;

class AppUpdateDialog : public QFrame {
    Q_OBJECT
public:
    AppUpdateDialog(AppVersionUpdate update, std::shared_ptr<UrlOpener> opener, QWidget* parent = nullptr);

    // Opens the prompt as a dialog of the navigator, over the page beneath blurred: a
    // click on the barrier, back and Escape close it only when the update is optional.
    static DialogRoute* open(Navigator* navigator, AppVersionUpdate update, std::shared_ptr<UrlOpener> opener);

    const AppVersionUpdate& update() const { return update_; }
    bool isForced() const { return update_.isForceUpdate; }
    // None when the prompt has no such button.
    QPushButton* laterButton() const { return later_; }
    QPushButton* updateButton() const { return install_; }

    static QString titleFor(const AppVersionUpdate& update);

signals:
    // "立即更新" handed the address to the opener (its answer is not examined).
    void downloadOpened();

private:
    void close();
    void openDownload();

    AppVersionUpdate update_;
    std::shared_ptr<UrlOpener> opener_;
    QPushButton* later_ = nullptr;
    QPushButton* install_ = nullptr;
};

} // namespace korvel
