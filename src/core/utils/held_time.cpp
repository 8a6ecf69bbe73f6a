#include "utils/held_time.h"

#include <algorithm>

namespace korvel {

void HeldTime::add(qint64 from, qint64 to)
{
    if (to <= from)
        return;
    // The first span that ends at or after `from`: every span before it lies wholly
    // before the new one; those from it on that start by `to` merge with it.
    auto first = std::lower_bound(spans_.begin(), spans_.end(), from,
                                  [](const std::pair<qint64, qint64>& span, qint64 at) { return span.second < at; });
    auto last = first;
    while (last != spans_.end() && last->first <= to) {
        from = std::min(from, last->first);
        to = std::max(to, last->second);
        ++last;
    }
    first = spans_.erase(first, last);
    spans_.insert(first, {from, to});
    if (int(spans_.size()) > maxSpans)
        spans_.erase(spans_.begin(), spans_.begin() + (int(spans_.size()) - maxSpans));
}

qint64 HeldTime::freeMs(qint64 from, qint64 to) const
{
    if (to <= from)
        return 0;
    qint64 held = 0;
    auto span = std::lower_bound(spans_.begin(), spans_.end(), from,
                                 [](const std::pair<qint64, qint64>& known, qint64 at) { return known.second <= at; });
    for (; span != spans_.end() && span->first < to; ++span)
        held += std::min(to, span->second) - std::max(from, span->first);
    return (to - from) - held;
}

void HeldTime::forgetBefore(qint64 before)
{
    const auto kept = std::lower_bound(spans_.begin(), spans_.end(), before,
                                       [](const std::pair<qint64, qint64>& span, qint64 at) { return span.second < at; });
    spans_.erase(spans_.begin(), kept);
}

} // namespace korvel
