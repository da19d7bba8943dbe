#include "main_window.h"

#include <algorithm>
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
// pixels at the text size of the moment, as far as the screen has room with
// the window's frame around it. Returns it.
Size set_least_size(PageWindow& main, const WindowRoom& room) {
  const Size least =
      *bounded_window_size(config::kMainMinWidth * room.zoom, config::kMainMinHeight * room.zoom,
                           room.work_area, room.frame);
  GdkGeometry hints{};
  hints.min_width = least.width;
  hints.min_height = least.height;
  gtk_window_set_geometry_hints(main.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  return least;
}

// The desktop's text size changed while the program runs: WebKit zooms the
// page anew, and the window's least size follows; a window the new least
// size grows stays inside the work area.
void on_text_size_changed(GdkScreen*, GParamSpec*, gpointer data) {
  PageWindow& main = *static_cast<PageWindow*>(data);
  const WindowRoom room = room_of(main);
  const Size least = set_least_size(main, room);
  keep_inside_work_area(
      main,
      Size{std::max(least.width, room.current.width), std::max(least.height, room.current.height)},
      room);
}

// The main window's first size: `height` page pixels high, laid out once
// while hidden so that GTK's border around the page is known and the whole
// window fits the work area. The page measures itself at the width it is
// given, so the window is laid out at that size.
Size first_size(PageWindow& main, int height) {
  GtkWidget* widget = GTK_WIDGET(main.window);
  gtk_widget_realize(widget);
  GtkAllocation probe = {0, 0, config::kMainWidth, height};
  gtk_widget_size_allocate(widget, &probe);
  const WindowRoom room = room_of(main);
  // Asked sizes are positive, so a size is always given.
  const Size size = *window_size_for_page(config::kMainWidth, height, room);
  GtkAllocation first = {0, 0, size.width + room.frame.width, size.height + room.frame.height};
  gtk_widget_size_allocate(widget, &first);
  gtk_window_set_default_size(main.window, size.width, size.height);
  set_least_size(main, room);
  return size;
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
  WebKitWebView* view = make_view(*main, windows_automated());
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  add_window_buttons(*main, GTK_OVERLAY(overlay));
  gtk_widget_show_all(overlay);
  // Its sizes are in page pixels, zoomed with the page by the text size, as
  // far as the screen has room: at twice the text a 920-pixel page would not
  // fit most screens.
  const Size size = first_size(*main, height);
  // Started again in place of a program whose window the user had moved,
  // sized or maximised: it comes back as it was.
  std::optional<Size> shown = size;
  if (as && as->frame) {
    shown = Size{as->frame->width, as->frame->height};
    gtk_window_move(window, as->frame->x, as->frame->y);
  }
  if (as && as->maximized) gtk_window_maximize(window);
  g_signal_connect(gtk_widget_get_screen(widget), "notify::resolution",
                   G_CALLBACK(on_text_size_changed), main);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_main_delete_event), main);
  load_page(view, page);
  if (!sized_by_page) {
    show_sized_window(*main, shown);
    return Status::ok();
  }
  // Shown at the size its page asks for: shown first and grown after, it
  // was placed for a smaller window and grew past the screen's lower edge
  // where the desktop does not move it (Wayland).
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
