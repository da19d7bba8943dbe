#include "popover.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "config.h"
#include "focus_time.h"
#include "page_view.h"
#include "page_window.h"

namespace qv::shell {
namespace {

gboolean on_popover_focus_out_event(GtkWidget* widget, GdkEventFocus*, gpointer data) {
  // Hiding the popover takes its focus too; that is no click elsewhere.
  if (!gtk_widget_get_visible(widget)) return FALSE;
  // A <select> list or a menu of the page takes a grab and the focus with it;
  // the popover must stay for it.
  if (gtk_grab_get_current() != nullptr) return FALSE;
  static_cast<PageWindow*>(data)->hidden_on_focus_loss_us = g_get_monotonic_time();
  gtk_widget_hide(widget);
  return FALSE;
}

gboolean on_popover_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // Escape closes the popover, as it closes any popup of the desktop.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_popover_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

// The popover's width in window pixels at the text size of the moment: its
// page's fixed width, zoomed as WebKit zooms the page.
int popover_width(GtkWindow* window) {
  return static_cast<int>(std::lround(config::kPopoverWidth * page_zoom_on(GTK_WIDGET(window))));
}

// The desktop's text size changed while the program runs: WebKit zooms the
// page anew, and the popover keeps its width in page pixels (the page fits
// the height when it next draws).
void on_text_size_changed(GdkScreen*, GParamSpec*, gpointer data) {
  auto* window = static_cast<GtkWindow*>(data);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_resize(window, popover_width(window), height);
}

}  // namespace

Status build_popover_window() {
  if (find_window(config::kPopoverLabel)) return Status::ok();
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return Status(Code::Other, "couldn't create the popover window");
  GtkWindow* window = GTK_WINDOW(widget);
  // See-through only where a compositor can blend it; without one the
  // transparent parts would show black, so the page keeps its own background.
  GdkScreen* screen = gtk_widget_get_screen(widget);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  const bool transparent = rgba != nullptr && gdk_screen_is_composited(screen);
  if (transparent) {
    gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  // It stays resizable for the page, which fits the height to its content;
  // without a frame the user has nothing to resize it by.
  // Its size is in page pixels: the text size zooms the page, and the window
  // with it.
  const int width = popover_width(window);
  const int height = static_cast<int>(std::lround(config::kPopoverHeight * page_zoom_on(widget)));
  gtk_window_set_default_size(window, width, height);
  g_signal_connect(screen, "notify::resolution", G_CALLBACK(on_text_size_changed), window);
  if (GtkApplication* application = windows_application()) {
    gtk_window_set_application(window, application);
  }

  PageWindow* page = add_window(std::string(config::kPopoverLabel));
  page->window = window;
  WebKitWebView* view = make_view(*page, false);
  if (transparent) {
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // In an overlay, as the main window's: a page whose web process keeps
  // ending gives way to a message of the window's own there.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_popover_focus_out_event), page);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_popover_delete_event), nullptr);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_popover_key_press), nullptr);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(overlay);
  // The page measures itself at the width it is given and sizes the window
  // to fit before it is first shown; a view that was never given a size
  // would measure at width 0. So the hidden window is laid out at its
  // first size now.
  gtk_widget_realize(widget);
  GtkAllocation first = {0, 0, width, height};
  gtk_widget_size_allocate(widget, &first);
  load_page(view, config::kPopoverPage);
  return Status::ok();
}

void show_popover() {
  PageWindow* popover = find_window(config::kPopoverLabel);
  if (!popover) return;
  GtkWindow* window = popover->window;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const std::optional<Point> last_click = last_tray_click();
  GdkMonitor* monitor = last_click ? monitor_at(display, *last_click) : nullptr;
  // Placed by the width it is to have, not the one the server holds: after a
  // change of the text size the two differ until the window is shown, and a
  // popover placed by the old width would stand off its place at the screen's
  // edge on its first opening and on no other.
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  width = popover_width(window);
  gtk_window_resize(window, width, height);
  if (monitor) {
    const Point click = *last_click;
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const Point at = popover_origin(Point{click.x / scale, click.y / scale}, width, height,
                                    Rect{area.x, area.y, area.width, area.height});
    gtk_window_move(window, at.x, at.y);
  }
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present_with_time(window, focus_time(window));
}

}  // namespace qv::shell
