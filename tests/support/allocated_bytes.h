#pragma once

// Bytes the process has allocated and not freed, for tests that hold a piece of work to a
// memory budget: the sanitizer's own count in a sanitizer build, the C library's
// otherwise. -1 where neither is available (the budget checks are then skipped).

#include <QtGlobal>

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_TEST_ASAN 1
#endif
#endif

#if defined(KORVEL_TEST_ASAN)
#include <cstddef>
// The sanitizer runtime's own count (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel::testing {

inline qint64 allocatedBytes()
{
#if defined(KORVEL_TEST_ASAN)
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

// The same, only where the count is exact (the sanitizer's): the C library's count also
// holds what its thread caches keep, which is enough to blur a per-message budget.
// -1 elsewhere; tests skip their memory checks then.
inline qint64 exactAllocatedBytes()
{
#if defined(KORVEL_TEST_ASAN)
    return allocatedBytes();
#else
    return -1;
#endif
}

} // namespace korvel::testing
