#pragma once

// What a piece of work costs, read before and after it: the processor time of the
// calling thread (other processes on a shared machine do not count) and the bytes the
// process holds on its heap (the sanitizer's own count in a checked build, the C
// library's otherwise).

#include "allocated_bytes.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>

namespace korvel::testing {

// Milliseconds this thread has spent on the processor.
inline double threadCpuMs()
{
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
#else
    return double(clock()) * 1e3 / CLOCKS_PER_SEC;
#endif
}

inline qint64 liveHeapBytes()
{
    return allocatedBytes();
}

// Best times of a smaller and a larger piece of work, for a check that the cost grows in
// proportion. Each function runs its work once and returns the milliseconds it measured.
struct CostPair
{
    double smaller = std::numeric_limits<double>::max();
    double larger = std::numeric_limits<double>::max();
};

// Runs the two alternately, `runs` times each, keeping each one's best; while the larger
// still costs more than `factor` times the smaller plus `slackMs`, measures again, up to
// `tries` rounds. A loaded machine slows some runs; a cost that grows faster than the
// input slows every one, so only that fails. `known` holds bests measured before, if any.
inline CostPair bestCosts(const std::function<double()>& smaller, const std::function<double()>& larger, double factor,
                          double slackMs, int runs = 3, int tries = 4, CostPair known = {})
{
    CostPair best = known;
    for (int round = 0; round < tries; ++round) {
        for (int run = 0; run < runs; ++run) {
            best.smaller = std::min(best.smaller, smaller());
            best.larger = std::min(best.larger, larger());
        }
        if (best.larger <= factor * best.smaller + slackMs)
            break;
    }
    return best;
}

} // namespace korvel::testing
