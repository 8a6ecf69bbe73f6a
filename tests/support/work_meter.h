#pragma once

// What a piece of work costs, read before and after it: the processor time of the
// calling thread (other processes on a shared machine do not count) and the bytes the
// process holds on its heap (the sanitizer's own count in a checked build, the C
// library's otherwise).

#include "allocated_bytes.h"

#include <ctime>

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

} // namespace korvel::testing
