#pragma once

// The value of a repository answer, whether it came as a plain value or as a fetch
// result that may hold a fallback stand-in.

#include "repositories/fetch_result.h"

#include <utility>

namespace korvel {

template <typename T>
T fetchedValue(FetchResult<T> result)
{
    return std::move(result.value);
}

template <typename T>
T fetchedValue(T value)
{
    return value;
}

} // namespace korvel
