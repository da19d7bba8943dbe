#include "main_window.h"

#include <optional>
#include <string>
#include <utility>

#include "config.h"
#include "focus_time.h"
#include "page_view.h"
#include "page_window.h"
#include "window_buttons.h"
#include "window_rules.h"

namespace qv::shell {
namespace {

// What the next main window built shows, and where (build_next_main_window_as).
std::optional<MainWindowBefore> g_next_main_window;

// How long a window sized by its page waits for its page before it is shown
// all the same (a page that failed to load asks for nothing).
constexpr guint kWaitForPageSizeMs = 3000;

gboolean on_main_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing only hides: the page keeps its tab, sheets and timers. Linux has
  // no Dock icon, so there is no activation policy to switch back.
  hide_page_window(*static_cast<PageWindow*>(data));
  return TRUE;
}

// The least size the main window may be given: its page's least, in window
// pixels at the text size of the moment, as far as the screen has room.
void set_least_size(PageWindow& main) {
  GtkWidget* widget = GTK_WIDGET(main.window);
  const double zoom = page_zoom_on(widget);
  const Size least = *bounded_window_size(config::kMainMinWidth * zoom,
                                          config::kMainMinHeight * zoom, work_area_of(main));
  GdkGeometry hints{};
  hints.min_width = least.width;
  hints.min_height = least.height;
  gtk_window_set_geometry_hints(main.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// The desktop's text size changed while the program runs: WebKit zooms the
// page anew, and the window's least size follows.
void on_text_size_changed(GdkScreen*, GParamSpec*, gpointer data) {
  set_least_size(*static_cast<PageWindow*>(data));
}

}  // namespace

void build_next_main_window_as(const MainWindowBefore& before) { g_next_main_window = before; }

Status build_main_window_on(std::string_view page, int height, bool sized_by_page) {
  const std::optional<MainWindowBefore> as = std::exchange(g_next_main_window, std::nullopt);
  if (as) page = as->page;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return Status(Code::Other, "couldn't create the main window");
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, std::string(config::kProductName).c_str());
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
  // Its sizes are in page pixels, zoomed with the page by the text size, as
  // far as the screen has room: at twice the text a 920-pixel page would not
  // fit most screens. Asked sizes are positive, so a size is always given.
  const Size size =
      *bounded_window_size(config::kMainWidth * page_zoom_on(widget),
                           height * page_zoom_on(widget), work_area_of(*main));
  gtk_window_set_default_size(window, size.width, size.height);
  if (as && as->frame) {
    gtk_window_set_default_size(window, as->frame->width, as->frame->height);
    gtk_window_move(window, as->frame->x, as->frame->y);
  }
  if (as && as->maximized) gtk_window_maximize(window);
  set_least_size(*main);
  g_signal_connect(gtk_widget_get_screen(widget), "notify::resolution",
                   G_CALLBACK(on_text_size_changed), main);
  WebKitWebView* view = make_view(*main, windows_automated());
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  add_window_buttons(*main, GTK_OVERLAY(overlay));
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_main_delete_event), main);
  load_page(view, page);
  if (!sized_by_page) {
    gtk_widget_show_all(widget);
    gtk_window_present_with_time(window, focus_time(window));
    return Status::ok();
  }
  // Shown at the size its page asks for: shown first and grown after, it
  // was placed for a smaller window and grew past the screen's lower edge
  // where the desktop does not move it (Wayland). The page measures itself
  // at the width it is given, so the hidden window is laid out now.
  gtk_widget_show_all(overlay);
  gtk_widget_realize(widget);
  GtkAllocation first = {0, 0, size.width, size.height};
  gtk_widget_size_allocate(widget, &first);
  main->show_when_sized = true;
  g_timeout_add(
      kWaitForPageSizeMs,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<PageWindow*>(data);
        if (w->show_when_sized) show_sized_window(*w);
        return G_SOURCE_REMOVE;
      },
      main);
  return Status::ok();
}

WebKitWebView* automation_view() {
  if (!find_window(config::kMainLabel)) open_main_window(windows_app(), false);
  PageWindow* main = find_window(config::kMainLabel);
  return main ? main->view : nullptr;
}

}  // namespace qv::shell
