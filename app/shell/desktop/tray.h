// The tray icon over the StatusNotifierItem D-Bus protocol, with its menu
// exported through dbusmenu.
#pragma once

#include <string_view>

#include "app.h"
#include "placement.h"

namespace qv::shell {

// The menu of four entries. Main thread; once.
Status build_tray_menu(App& app);
// The icon with its at-rest picture, tooltip and menu; it registers with the
// panel's watcher whenever one appears. Main thread; once, after the menu.
Status build_tray_icon(App& app);
// Sets the icon's picture and tells the panel. Main thread.
void set_tray_picture_now(TrayPicture picture);

// Gives up the tray item's name on the session bus, and waits until the bus
// has taken it back: a program started again in this process (the same
// process id, and so the same name) must find it free.
void give_up_tray_name();

// The tray's symbolic pictures (SVG text), compiled into the program.
std::string_view tray_symbolic_rest();
std::string_view tray_symbolic_news();

}  // namespace qv::shell
