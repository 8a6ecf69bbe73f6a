#pragma once

// How screens read slices of the application state. A watch computes its slice after
// every change of the state (or of one area of it) and calls its update only when the
// slice differs from the one it last saw, so a screen rebuilds what it shows only when
// its own data moved.
//
//   watchState(state, this, [](const AppState& s) { return s.currentTab; },
//              [this](int tab) { showTab(tab); });

#include "state/app_state.h"

#include <QDebug>
#include <QObject>
#include <QPointer>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvel {

namespace detail {
// Logs a failure of a watch's callback; nothing throws across the event loop.
inline void reportWatchFailure(const char* what)
{
    qWarning("A screen failed to follow the state: %s", what);
}
} // namespace detail

// One of the state's area signals (AppState::homeChanged, ...) or changed().
using StateSignal = void (AppState::*)();

// Follows the slice for as long as `owner` lives, comparing it again whenever `signal`
// fires: the area signal of the fields it reads is enough, and spares the comparison on
// changes of other areas. With `applyNow` the update runs at once with the current
// slice. Select and update must not keep the slice by reference.
//
//   watchState(state, &AppState::homeChanged, this,
//              [](const AppState& s) { return s.homeSnapshot; }, [this](auto home) { ... });
template <typename Select, typename Update>
QMetaObject::Connection watchState(AppState* state, StateSignal signal, QObject* owner, Select select, Update update,
                                   bool applyNow = true)
{
    using Slice = std::decay_t<std::invoke_result_t<Select&, const AppState&>>;
    if (!state || !owner)
        return {};
    auto last = std::make_shared<Slice>(select(std::as_const(*state)));
    if (applyNow) {
        try {
            update(std::as_const(*last));
        } catch (const std::exception& error) {
            detail::reportWatchFailure(error.what());
        }
    }
    const QPointer<AppState> watched(state);
    return QObject::connect(state, signal, owner,
                            [watched, last, select = std::move(select), update = std::move(update)]() mutable {
                                if (!watched)
                                    return;
                                try {
                                    Slice next = select(std::as_const(*watched));
                                    if (next == *last)
                                        return;
                                    *last = std::move(next);
                                    // A copy: the update may run a nested change of the state.
                                    const Slice current = *last;
                                    update(current);
                                } catch (const std::exception& error) {
                                    detail::reportWatchFailure(error.what());
                                }
                            });
}

// The same, compared again after every change of the state.
template <typename Select, typename Update>
QMetaObject::Connection watchState(AppState* state, QObject* owner, Select select, Update update, bool applyNow = true)
{
    return watchState(state, &AppState::changed, owner, std::move(select), std::move(update), applyNow);
}

} // namespace korvel
