/*
 * Shows a prompt about a newer app version, with its title, number and notes, and offers to open
 * the download in the browser. The static open function builds the prompt and gives it to the
 * navigator, which shows it inside a dialog route; closing later walks back through that route to
 * the same navigator. A forced update takes away the ways to put the prompt off: the barrier
 * click, the pop and the later button.
 */
#include "screens/update/app_update_dialog.h"

#include "app/navigator.h"
#include "async/spawn.h"
#include "utils/external_link.h"
#include "utils/text_utils.h"
#include "widgets/link_opening.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace korvel {

DialogRoute* AppUpdateDialog::open(Navigator* navigator, AppVersionUpdate update, std::shared_ptr<UrlOpener> opener)
{
    if (!navigator)
        return nullptr;
    // Read before update is moved into the dialog, and captured by value because canPop is called
    // after this function has returned.
    const bool forced = update.isForceUpdate;
    return navigator->showDialog(new AppUpdateDialog(std::move(update), std::move(opener)),
                                 DialogOptions{.barrierDismissible = !forced,
                                               .canPop = [forced] { return !forced; },
                                               .blurBelow = true});
}

// Falls back to the general heading when there is no latest version or its title is empty.
QString AppUpdateDialog::titleFor(const AppVersionUpdate& update)
{
    if (update.latest && !update.latest->title.isEmpty())
        return update.latest->title;
    return QStringLiteral("发现新版本");
}

// The parameters are moved from in the initialiser list, so the body must read update_ and not
// update.
AppUpdateDialog::AppUpdateDialog(AppVersionUpdate update, std::shared_ptr<UrlOpener> opener, QWidget* parent)
    : QFrame(parent), update_(std::move(update)), opener_(std::move(opener))
{
    setObjectName(QStringLiteral("appUpdateDialog"));
    setProperty("korvelRole", QStringLiteral("dialog"));
    setFixedWidth(400);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);

    QLabel* title = plainLabel(titleFor(update_), this);
    title->setObjectName(QStringLiteral("updateTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    layout->addWidget(title);

    // The notes scroll when they are longer than the prompt can show.
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(12);
    QLabel* version = plainLabel(QStringLiteral("最新版本：v") + (update_.latest ? update_.latest->versionName : QString()),
                                 content);
    version->setObjectName(QStringLiteral("updateVersion"));
    contentLayout->addWidget(version);
    QLabel* notes = plainLabel(update_.latest ? update_.latest->updateContent : QString(), content);
    notes->setObjectName(QStringLiteral("updateNotes"));
    notes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    contentLayout->addWidget(notes);
    contentLayout->addStretch();
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("updateScroll"));
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // 352 pixels, the dialog's 400 less the two side margins of 24. Changing the dialog's width or
    // margins means changing this too.
    content->setFixedWidth(400 - 48);
    scroll->setMaximumHeight(320);
    // Short notes get just the height they need and long ones stop at the maximum: a content
    // height of 100 gives 100, while 900 gives 320 and scrolls.
    scroll->setMinimumHeight(std::min(320, content->sizeHint().height()));
    layout->addWidget(scroll);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    if (!update_.isForceUpdate) {
        later_ = new QPushButton(QStringLiteral("稍后再说"), this);
        later_->setObjectName(QStringLiteral("updateLater"));
        later_->setProperty("korvelVariant", QStringLiteral("text"));
        connect(later_, &QPushButton::clicked, this, &AppUpdateDialog::close);
        buttons->addWidget(later_);
    }
    // This only asks whether an address is present, ignoring surrounding blanks; openDownload
    // checks what kind of address it is.
    if (update_.latest && !trimText(update_.latest->downloadUrl).isEmpty()) {
        install_ = new QPushButton(QStringLiteral("立即更新"), this);
        install_->setObjectName(QStringLiteral("updateNow"));
        install_->setProperty("korvelVariant", QStringLiteral("text"));
        connect(install_, &QPushButton::clicked, this, &AppUpdateDialog::openDownload);
        buttons->addWidget(install_);
    }
    layout->addLayout(buttons);
}

// Hides QWidget::close for callers using this type. The prompt has to sit directly in a
// DialogRoute whose parent is the Navigator; if either cast fails, nothing happens.
void AppUpdateDialog::close()
{
    auto* route = qobject_cast<DialogRoute*>(parentWidget());
    if (Navigator* navigator = route ? qobject_cast<Navigator*>(route->parentWidget()) : nullptr)
        navigator->closeDialog(route);
}

// Leaves the prompt open after handing over the address, so a user who returns from the browser
// still finds it.
void AppUpdateDialog::openDownload()
{
    // Only an http or https address is handed over; anything else does nothing.
    if (!update_.latest || !opener_ || !externalLinkTarget(update_.latest->downloadUrl))
        return;
    // Handing the address to the system browser is not the prompt's work: it finishes
    // even when the prompt closes meanwhile, and nothing of the prompt runs after it. A
    // browser that cannot be started is said on the window.
    spawnDetached(openLinkForUser(this, opener_, update_.latest->downloadUrl), "opening the update download");
    // Sent without waiting for the browser's result, and not sent when the checks above return
    // early.
    emit downloadOpened();
}

} // namespace korvel
