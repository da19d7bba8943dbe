// The desktop's window buttons (close, minimise, maximise) over the main
// window's page, in the order and on the sides the desktop's decoration
// layout names, and the room they take, told to the page with the desktop's
// double-click time.
#pragma once

#include <gtk/gtk.h>

#include "page_window.h"

namespace qv::shell {

// Puts the buttons over the page in `overlay`, which holds the main window's
// view, tells the page where they are and the double-click time, and does it
// again whenever the desktop's decoration layout or double-click time
// changes. Before the page loads, so its first drawing already leaves the
// room. Main thread only.
void add_window_buttons(PageWindow& main, GtkOverlay* overlay);

}  // namespace qv::shell
