// The main window: a decorated, resizable window whose page draws its own
// toolbar, with the desktop's window buttons laid over it. Closing it only
// hides it.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "status.h"

namespace qv::shell {

// Builds the main window on `page` (relative to the pages' origin) with the
// given inner height, shows it and gives it the focus. Main thread only.
Status build_main_window_on(std::string_view page, int height, bool sized_by_page);

// The main window's view for a WebDriver session, building the window first
// when needed; null when it cannot be built. Main thread only.
WebKitWebView* automation_view();

}  // namespace qv::shell
