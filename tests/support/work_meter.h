#pragma once

// What a piece of work costs, read before and after it: the processor time of the
// calling thread (other processes on a shared machine do not count) and the bytes the
// process holds on its heap (the sanitizer's own count in a checked build, the C
// library's otherwise).

#include <QtGlobal>

#include <ctime>

#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
// From the address sanitizer's run-time (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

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
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

} // namespace korvel::testing
