// A time stamp under which the window manager hands a window the focus.
#pragma once

#include <gtk/gtk.h>

namespace qv::shell {

// A click on the tray icon reaches us without a time stamp, and a window
// manager gives the focus only to a request newer than the user's last input
// elsewhere. On X11 the server's current time is such a stamp; elsewhere
// GDK_CURRENT_TIME. Requires: the window is realized.
guint32 focus_time(GtkWindow* window);

}  // namespace qv::shell
