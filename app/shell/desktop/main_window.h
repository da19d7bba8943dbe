// The main window: a decorated, resizable window whose page draws its own
// toolbar, with the desktop's window buttons laid over it. Closing it only
// hides it.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "no_gl.h"
#include "status.h"

namespace qv::shell {

// Builds the main window on `page` (relative to the pages' origin) with the
// given inner height, shows it and gives it the focus. Main thread only.
Status build_main_window_on(std::string_view page, int height, bool sized_by_page);

// Makes the next main window built show `before`'s page, where it was and at
// its size (or maximised), in place of what it is built with: the main window
// of a program started again (main_window_before_restart). Main thread only.
void build_next_main_window_as(const MainWindowBefore& before);

// The main window's view for a WebDriver session, building the window first
// when needed; null when it cannot be built. Main thread only.
WebKitWebView* automation_view();

}  // namespace qv::shell
