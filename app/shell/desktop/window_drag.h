// The drag gesture: a press on the page's drag region that becomes a move of
// the window. The view's own pointer events decide when the move starts
// (DragGesture in ../rules/window_rules.h); the page's request arrives through
// start_window_drag in window_permissions.h.
#pragma once

#include "page_window.h"

namespace qv::shell {

// Follows the presses and movements of the pointer over the window's view,
// which must be set, and starts the window manager's move once a press has
// become a drag. The page gets every event as before. Main thread only.
void follow_drag_gesture(PageWindow& window);

}  // namespace qv::shell
