/*
 * Resolves a media reference to an address, giving an empty string at the first step that fails;
 * the shorter overload supplies the configured origin.
 */
#include "utils/media_url.h"

#include "services/api_client.h"
#include "utils/text_utils.h"

#include <QUrl>

namespace korvel {

QString resolveMediaUrl(const std::optional<QString>& value, const QString& serviceOrigin)
{
    if (!value)
        return {};
    const QString text = trimText(*value);
    if (text.isEmpty())
        return {};
    const QUrl reference(text, QUrl::TolerantMode);
    if (!reference.isValid())
        return {};
    // Returns before the origin is examined, so an absolute address works even when no origin is
    // set.
    if (!reference.scheme().isEmpty())
        return text;
    const QString origin = trimText(serviceOrigin);
    if (origin.isEmpty())
        return {};
    const QUrl base(origin, QUrl::TolerantMode);
    if (!base.isValid() || base.scheme().isEmpty())
        return {};
    // A leading slash replaces the whole path of the origin, while "a.png" replaces only what
    // follows its last slash.
    const QUrl resolved = base.resolved(reference);
    if (!resolved.isValid())
        return {};
    return resolved.toString(QUrl::FullyEncoded);
}

QString resolveMediaUrl(const std::optional<QString>& value)
{
    return resolveMediaUrl(value, ApiClient::configuredOrigin());
}

} // namespace korvel
