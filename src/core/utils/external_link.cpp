#include "utils/external_link.h"

#include "utils/text_utils.h"

#include <QDesktopServices>

namespace korvel {
namespace {

QCoro::Task<bool> refused()
{
    co_return false;
}

} // namespace

QCoro::Task<bool> SystemUrlOpener::openUrl(QUrl url)
{
    co_return QDesktopServices::openUrl(url);
}

std::optional<QUrl> externalLinkTarget(const QString& url)
{
    const QString text = trimText(url);
    if (text.isEmpty())
        return std::nullopt;
    const QUrl parsed(text, QUrl::StrictMode);
    if (!parsed.isValid())
        return std::nullopt;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        return std::nullopt;
    // A web address names its host after "//": "http:/path" and "http:host" are no
    // web pages, and "http:///path" has an empty host the browser may resolve to a file.
    if (!QStringView(text).mid(parsed.scheme().size() + 1).startsWith(u"//") || parsed.host().isEmpty())
        return std::nullopt;
    // User information makes an address show one host while going to another
    // ("https://example.test%2F@evil.test/"); no link of the service needs it.
    if (!parsed.userInfo().isEmpty() || parsed.authority(QUrl::FullyEncoded).contains(u'@'))
        return std::nullopt;
    return parsed;
}

QCoro::Task<bool> openExternalLink(const QString& url, UrlOpener& opener)
{
    const std::optional<QUrl> target = externalLinkTarget(url);
    if (!target)
        return refused();
    return opener.openUrl(*target);
}

} // namespace korvel
