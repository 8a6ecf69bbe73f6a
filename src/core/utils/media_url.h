#pragma once

#include <QString>

#include <optional>

namespace korvel {

// The address of a media value. An absolute address (one with a scheme) is kept as
// written, apart from trimming; a path or network-path reference is resolved against
// the service origin. Gives "" for none, for blank text, when there is no origin to
// resolve against and for text that is no URI reference at all.
QString resolveMediaUrl(const std::optional<QString>& value, const QString& serviceOrigin);
// The same against the origin of the service the client talks to now.
QString resolveMediaUrl(const std::optional<QString>& value);

} // namespace korvel
