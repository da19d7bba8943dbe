// What the entries of the tray menu do. Above the app handle and the scan
// requests, so that neither has to know the menu.
#pragma once

#include <string_view>

#include "app.h"

namespace qv::shell {

// One entry of the tray menu was chosen: "open", "look" or "quit"; any other
// id does nothing. Before the welcome is finished "look" opens the main window
// (on the welcome) instead of scanning. Event-loop thread.
void menu_chosen(App& app, std::string_view id);

}  // namespace qv::shell
