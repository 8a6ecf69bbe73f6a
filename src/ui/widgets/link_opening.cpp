#include "widgets/link_opening.h"

#include "utils/external_link.h"
#include "widgets/app_snack_bar.h"

#include <QPointer>

namespace korvel {

QCoro::Task<bool> openLinkForUser(QWidget* where, std::shared_ptr<UrlOpener> opener, QString url, QString failureText)
{
    // The window outlives a dialog or a bubble that goes while the system answers.
    const QPointer<QWidget> window = where ? where->window() : nullptr;
    bool opened = false;
    if (opener) {
        try {
            auto opening = openExternalLink(url, *opener);
            opened = co_await opening;
        } catch (...) {
            opened = false;
        }
    }
    if (!opened && window)
        showAppSnackBar(window, failureText);
    co_return opened;
}

} // namespace korvel
