#include "app/device_backdrop.h"

#include "app/state_watch.h"
#include "widgets/panels.h"

namespace korvel {

PageBackdrop* newDeviceBackdrop(QWidget* child, AppState* state, QWidget* parent)
{
    auto* backdrop =
        new PageBackdrop(child, state ? state->backgroundSettings : LocalBackgroundSettings::defaultValue(), parent);
    followDeviceBackground(backdrop, state);
    return backdrop;
}

void followDeviceBackground(PageBackdrop* backdrop, AppState* state)
{
    // The watch lives as long as the backdrop, so the update never outlives it.
    watchState(
        state, &AppState::settingsChanged, backdrop, [](const AppState& s) { return s.backgroundSettings; },
        [backdrop](const LocalBackgroundSettings& settings) { backdrop->setBackgroundSettings(settings); });
}

} // namespace korvel
