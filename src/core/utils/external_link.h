#pragma once

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace korvel {

// Hands an address to the platform, which opens it in an external application.
// Replaceable so that tests and previews never launch a browser.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // The launcher's answer: true when the address was handed over.
    virtual QCoro::Task<bool> openUrl(QUrl url) = 0;
};

// Opens addresses with the desktop's default handler.
class SystemUrlOpener : public UrlOpener {
public:
    QCoro::Task<bool> openUrl(QUrl url) override;
};

// The address openExternalLink would open: the trimmed text when it parses as a URI
// whose scheme is http or https (any case) followed by "//" and a host, without user
// information; nothing otherwise.
std::optional<QUrl> externalLinkTarget(const QString& url);

// Opens an http or https address in the system browser through the opener and gives
// its answer; any other text gives false and launches nothing. The opener must stay
// alive until the returned task completes.
QCoro::Task<bool> openExternalLink(const QString& url, UrlOpener& opener);

} // namespace korvel
