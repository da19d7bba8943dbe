#include "page_window.h"

#include <algorithm>
#include <utility>

#include "config.h"
#include "focus_time.h"
#include "window_rules.h"

namespace qv::shell {
namespace {

// Main thread only. The windows are never destroyed before the process ends.
App* g_app = nullptr;
GtkApplication* g_application = nullptr;
bool g_automation = false;
std::vector<std::unique_ptr<PageWindow>> g_windows;
std::optional<Point> g_last_click;

}  // namespace

void windows_init(App& app, GtkApplication* application, bool automation) {
  g_app = &app;
  g_application = application;
  g_automation = automation;
}

App& windows_app() { return *g_app; }
GtkApplication* windows_application() { return g_application; }
bool windows_automated() { return g_automation; }

PageWindow* add_window(std::string label) {
  g_windows.push_back(std::make_unique<PageWindow>());
  g_windows.back()->label = std::move(label);
  return g_windows.back().get();
}

PageWindow* find_window(std::string_view label) {
  for (const auto& w : g_windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

const std::vector<std::unique_ptr<PageWindow>>& page_windows() { return g_windows; }

void hide_page_window(PageWindow& page) {
  GtkWindow* window = page.window;
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return;
  // A maximised window comes back maximised, where the desktop puts it.
  if (gtk_window_is_maximized(window)) {
    page.hidden_at.reset();
  } else {
    Point at;
    gtk_window_get_position(window, &at.x, &at.y);
    page.hidden_at = at;
  }
  gtk_widget_hide(GTK_WIDGET(window));
}

void show_page_window(PageWindow& page) {
  // One that waits for its page's size is shown with it, moments from now.
  if (page.show_when_sized) return;
  GtkWindow* window = page.window;
  if (!gtk_widget_get_visible(GTK_WIDGET(window)) && page.hidden_at) {
    gtk_window_move(window, page.hidden_at->x, page.hidden_at->y);
  }
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present_with_time(window, focus_time(window));
}

void show_sized_window(PageWindow& page, std::optional<Size> size) {
  page.show_when_sized = false;
  // Laid out while hidden, the window was realised at its first size, which
  // Wayland would show for a frame before the size its page asked for:
  // realised afresh, it is first drawn at the size asked for.
  GtkWidget* widget = GTK_WIDGET(page.window);
  if (gtk_widget_get_realized(widget) && !gtk_widget_get_mapped(widget)) {
    gtk_widget_unrealize(widget);
  }
  if (size) {
    gtk_window_set_default_size(page.window, size->width, size->height);
    gtk_window_resize(page.window, size->width, size->height);
  }
  gtk_widget_show(widget);
  gtk_window_present_with_time(page.window, focus_time(page.window));
}

void set_last_tray_click(Point click) { g_last_click = click; }
std::optional<Point> last_tray_click() { return g_last_click; }

GdkMonitor* monitor_at(GdkDisplay* display, Point physical) {
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    if (physical.x >= g.x * s && physical.x < (g.x + g.width) * s && physical.y >= g.y * s &&
        physical.y < (g.y + g.height) * s) {
      return m;
    }
  }
  return gdk_display_get_primary_monitor(display);
}

Rect work_area_of(const PageWindow& w) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* shown = gtk_widget_get_window(widget)) {
    monitor = gdk_display_get_monitor_at_window(display, shown);
  } else if (w.label == config::kPopoverLabel && g_last_click) {
    monitor = monitor_at(display, *g_last_click);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return Rect{};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

namespace {

// The extents a window property tells (left, right, top, bottom) as left +
// right by top + bottom, in GTK's pixels; none where no one set it (Wayland,
// a window manager that has not taken the window in yet).
Size extents_of(GdkWindow* surface, const char* property) {
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(surface, gdk_atom_intern_static_string(property),
                        gdk_atom_intern_static_string("CARDINAL"), 0, 4 * 4, FALSE, &type, &format,
                        &length, &data)) {
    return Size{};
  }
  Size extents;
  // 32-bit items come as C longs.
  if (format == 32 && length >= static_cast<gint>(4 * sizeof(long))) {
    const long* sides = reinterpret_cast<const long*>(data);
    const long scale = std::max(1, gdk_window_get_scale_factor(surface));
    extents = Size{static_cast<int>((sides[0] + sides[1]) / scale),
                   static_cast<int>((sides[2] + sides[3]) / scale)};
  }
  g_free(data);
  return extents;
}

// GTK's border around the page's view in its last layout, and the shadow
// in it, which GTK tells the window manager as the window's extents.
struct OwnBorder {
  Size border;
  Size shadow;
};
std::optional<OwnBorder> own_border(const PageWindow& page) {
  GtkWidget* widget = GTK_WIDGET(page.window);
  GdkWindow* surface = gtk_widget_get_window(widget);
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(page.window));
  if (!surface || !content) return std::nullopt;
  GtkAllocation whole, inner;
  gtk_widget_get_allocation(widget, &whole);
  gtk_widget_get_allocation(content, &inner);
  return OwnBorder{Size{whole.width - inner.width, whole.height - inner.height},
                   extents_of(surface, "_GTK_FRAME_EXTENTS")};
}

}  // namespace

Size frame_of(const PageWindow& page) {
  const std::optional<OwnBorder> own = own_border(page);
  if (!own) return Size{};
  // The window manager tells its frame as the window's extents too.
  return window_frame(
      own->border, own->shadow,
      extents_of(gtk_widget_get_window(GTK_WIDGET(page.window)), "_NET_FRAME_EXTENTS"));
}

WindowRoom room_of(const PageWindow& page) {
  WindowRoom room{page_zoom_on(GTK_WIDGET(page.window)), {}, work_area_of(page), frame_of(page)};
  gtk_window_get_size(page.window, &room.current.width, &room.current.height);
  return room;
}

void keep_inside_work_area(PageWindow& page, Size content, const WindowRoom& room) {
  GtkWindow* window = page.window;
  const std::optional<OwnBorder> own = own_border(page);
  if (!own || !gtk_widget_get_mapped(GTK_WIDGET(window)) || gtk_window_is_maximized(window)) {
    return;
  }
  // GTK places a window by the corner inside the border it draws. One
  // reading, and a move to a place inside the work area: a window manager
  // still placing the window (the reading a passing place) may see it moved
  // to another place inside, never out.
  Point at;
  gtk_window_get_position(window, &at.x, &at.y);
  const Size drawn = window_frame(own->border, own->shadow, Size{});
  const Point corner{at.x - drawn.width / 2, at.y - drawn.height / 2};
  const Point inside = origin_inside(Rect{corner.x, corner.y, content.width + room.frame.width,
                                          content.height + room.frame.height},
                                     room.work_area);
  if (inside.x == corner.x && inside.y == corner.y) return;
  gtk_window_move(window, at.x + inside.x - corner.x, at.y + inside.y - corner.y);
}

double page_zoom_on(GtkWidget* widget) {
  return page_zoom(gdk_screen_get_resolution(gtk_widget_get_screen(widget)));
}

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

}  // namespace qv::shell
