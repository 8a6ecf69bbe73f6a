#pragma once

// Cutting a finished reply into message-sized segments and the pause after each, so a
// humanized reply appears the way a person types in a messenger. Lengths are counted
// in Unicode code points.

#include <QString>
#include <QStringList>

#include <chrono>

namespace korvel::humanized {

// The segments of the reply in order; none for a blank text.
QStringList splitReplySegments(const QString& text);

// The pause after showing `segment`; `later` for every segment but the first. Zero for
// a blank segment.
std::chrono::milliseconds segmentDelay(const QString& segment, bool later);

} // namespace korvel::humanized
