#include "window_drag.h"

#include <algorithm>
#include <cmath>

namespace qv::shell {
namespace {

int drag_threshold() {
  gint threshold = 8;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-dnd-drag-threshold", &threshold, nullptr);
  }
  return std::max(1, static_cast<int>(threshold));
}

Point root_point(double x_root, double y_root) {
  return Point{static_cast<int>(std::lround(x_root)), static_cast<int>(std::lround(y_root))};
}

// The handlers watch and let the page have every event.
gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // The second and third press of a double or triple press come as presses
  // of their own first; the extra events add nothing.
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
    static_cast<PageWindow*>(data)->drag.pressed(root_point(event->x_root, event->y_root));
  }
  return FALSE;
}

gboolean on_view_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<PageWindow*>(data)->drag.released();
  return FALSE;
}

gboolean on_view_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  const bool held = (event->state & GDK_BUTTON1_MASK) != 0;
  w->last_motion = root_point(event->x_root, event->y_root);
  w->last_motion_time = event->time;
  if (w->drag.moved(w->last_motion, held)) {
    // The window manager follows the pointer from the press's button and this
    // event's time, so the move ends when that button is let go.
    gtk_window_begin_move_drag(w->window, GDK_BUTTON_PRIMARY,
                               static_cast<int>(std::lround(event->x_root)),
                               static_cast<int>(std::lround(event->y_root)), event->time);
  }
  return FALSE;
}

}  // namespace

void follow_drag_gesture(PageWindow& window) {
  GtkWidget* view = GTK_WIDGET(window.view);
  window.drag = DragGesture(drag_threshold());
  gtk_widget_add_events(view,
                        GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button_press), &window);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button_release), &window);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_view_motion), &window);
}

}  // namespace qv::shell
