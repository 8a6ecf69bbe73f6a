#pragma once

// Page backdrops that show the account's device background (主题样式 → 背景) and follow
// its changes while the page is open.

class QWidget;

namespace korvel {

class AppState;
class PageBackdrop;

// A backdrop around `child` showing the state's device background, kept current for as
// long as the backdrop lives. Without a state it shows the default background.
PageBackdrop* newDeviceBackdrop(QWidget* child, AppState* state, QWidget* parent = nullptr);

// Makes a backdrop built elsewhere show the state's device background from now on.
void followDeviceBackground(PageBackdrop* backdrop, AppState* state);

} // namespace korvel
