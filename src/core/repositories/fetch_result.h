#pragma once

// The answer of a read-only fetch that falls back to a built-in default or a cached
// copy when its request or its reading fails. `fromFallback` lets the caller keep the
// values it already has instead of overwriting them with the stand-in.

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <utility>

namespace korvel {

template <typename T>
struct FetchResult {
    T value{};
    bool fromFallback = false;

    bool operator==(const FetchResult&) const = default;

    // The service answered and the answer was read.
    static FetchResult answered(T value) { return FetchResult{std::move(value), false}; }
    // The request or its reading failed; `value` is the stand-in.
    static FetchResult fallback(T value) { return FetchResult{std::move(value), true}; }
};

// Awaits `fetch` (a task that already runs the request and reads its answer) and
// completes with its value, or with `fallback()` when it fails in any way.
template <typename T>
QCoro::Task<FetchResult<T>> fetchOrFallback(QCoro::Task<T> fetch, std::function<T()> fallback)
{
    try {
        T value = co_await fetch;
        co_return FetchResult<T>::answered(std::move(value));
    } catch (const std::exception&) {
    }
    co_return FetchResult<T>::fallback(fallback());
}

} // namespace korvel
