#include "main_window.h"

#include <string>

#include "config.h"
#include "focus_time.h"
#include "page_view.h"
#include "page_window.h"
#include "window_buttons.h"

namespace qv::shell {
namespace {

gboolean on_main_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing only hides: the page keeps its tab, sheets and timers. Linux has
  // no Dock icon, so there is no activation policy to switch back.
  hide_page_window(*static_cast<PageWindow*>(data));
  return TRUE;
}

}  // namespace

Status build_main_window_on(std::string_view page, int height) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return Status(Code::Other, "couldn't create the main window");
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, std::string(config::kProductName).c_str());
  gtk_window_set_default_size(window, config::kMainWidth, height);
  GdkGeometry hints{};
  hints.min_width = config::kMainMinWidth;
  hints.min_height = config::kMainMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // A title bar that is never shown: the page draws its own toolbar at the
  // top, and the window keeps its client-side frame for resizing.
  GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_title, TRUE);
  gtk_window_set_titlebar(window, no_title);
  if (GtkApplication* application = windows_application()) {
    gtk_window_set_application(window, application);
  }

  PageWindow* main = add_window(std::string(config::kMainLabel));
  main->window = window;
  WebKitWebView* view = make_view(*main, windows_automated());
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  add_window_buttons(*main, GTK_OVERLAY(overlay));
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_main_delete_event), main);
  load_page(view, page);
  gtk_widget_show_all(widget);
  gtk_window_present_with_time(window, focus_time(window));
  return Status::ok();
}

WebKitWebView* automation_view() {
  if (!find_window(config::kMainLabel)) open_main_window(windows_app(), false);
  PageWindow* main = find_window(config::kMainLabel);
  return main ? main->view : nullptr;
}

}  // namespace qv::shell
