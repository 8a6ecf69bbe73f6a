#pragma once

// Spans of time during which something a page waits on was held up by others (a card
// host that did not answer, a card being resized), and how much of a given span lay
// outside them: the time a page can be held to account for. Spans are kept merged and
// sorted; at most `maxSpans` of them, the oldest forgotten first.

#include <QtGlobal>

#include <utility>
#include <vector>

namespace korvel {

class HeldTime {
public:
    static constexpr int maxSpans = 256;

    // [from, to) was held. Spans may overlap the ones known and come in any order.
    void add(qint64 from, qint64 to);
    // Of [from, to), the time outside every span known.
    qint64 freeMs(qint64 from, qint64 to) const;
    // Forgets every span that ended before `before`.
    void forgetBefore(qint64 before);
    void clear() { spans_.clear(); }
    int size() const { return int(spans_.size()); }

private:
    std::vector<std::pair<qint64, qint64>> spans_;
};

} // namespace korvel
