// Kept apart from the other files: Xlib's headers define macros (Status,
// None, Bool) that clash with ordinary names elsewhere.
#include "focus_time.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace qv::shell {

guint32 focus_time(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace qv::shell
