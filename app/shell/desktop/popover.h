// The popover: the small undecorated window under the tray icon, shown at
// the last click and hidden when it loses the focus or on Escape.
#pragma once

#include "status.h"

namespace qv::shell {

// Builds the hidden popover and loads its page; does nothing when it exists.
// Main thread only.
Status build_popover_window();

// Places the popover under the last click on the tray icon, inside that
// monitor's work area (where it was when there has been no click), shows it
// and gives it the focus. Main thread only.
void show_popover();

}  // namespace qv::shell
