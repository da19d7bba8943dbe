// A window of ours and its page, the list of them, and where they sit on the
// screen. The lowest of the window files: the popover, the main window, the
// bridge and the page permissions all build on it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "placement.h"
#include "window_rules.h"

namespace qv::shell {

// A window of ours and its page. Main thread only; never freed (the windows
// live as long as the process).
struct PageWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // When the popover last hid because it lost the focus (monotonic µs).
  std::int64_t hidden_on_focus_loss_us = 0;
  // A press on the page's drag region and whether it has become a move;
  // where and when the pointer last moved over the page, in screen pixels.
  DragGesture drag{8};
  Point last_motion;
  std::uint32_t last_motion_time = 0;
  // The page has sized the window to its content at least once.
  bool sized_by_page = false;
  // The window waits for its page to size it before it is first shown.
  bool show_when_sized = false;
  // Where the window was when it was last hidden, to show it there again.
  std::optional<Point> hidden_at;
};

// Sets what every window needs: the application handle and whether a
// WebDriver session may drive the main window's view. Call before building.
void windows_init(App& app, GtkApplication* application, bool automation);
// What windows_init set. Requires: windows_init was called (for the app).
App& windows_app();
GtkApplication* windows_application();
bool windows_automated();

// Adds a window of that label to the list; the caller fills it in.
PageWindow* add_window(std::string label);
PageWindow* find_window(std::string_view label);
// Every window, in the order they were made.
const std::vector<std::unique_ptr<PageWindow>>& page_windows();

// Hides a window and notes where it was; shows it again (deiconified and
// focused) at the place noted. A window manager would otherwise place it
// anew, or GTK would add the frame's offset to it on every showing.
void hide_page_window(PageWindow& window);
void show_page_window(PageWindow& window);

// Where the tray icon was last clicked, in screen pixels; none before a click.
void set_last_tray_click(Point click);
std::optional<Point> last_tray_click();

// The monitor that holds a point given in physical pixels, or the primary one.
GdkMonitor* monitor_at(GdkDisplay* display, Point physical);

// The work area of the monitor that shows the window, or would show it: the
// popover's is where the tray icon was last clicked. Empty without a monitor.
Rect work_area_of(const PageWindow& window);

// What the window adds around its page's view on the screen (see
// window_frame): GTK's border once the window is laid out, less its shadow,
// and the window manager's frame once the window manager has taken it in.
Size frame_of(const PageWindow& window);

// The room a window has now for its page: the text size of the moment, its
// size, the work area and its frame.
WindowRoom room_of(const PageWindow& window);

// Moves a shown window that `content` large, with the frame in `room`
// around it, as far as it must to lie inside the work area in `room`: a page
// that grows its window near the screen's lower edge does not push it off.
// Nothing where the desktop places windows itself (Wayland) or for a
// maximised window.
void keep_inside_work_area(PageWindow& window, Size content, const WindowRoom& room);

// Window pixels per page pixel on `widget`'s screen, as WebKit zooms the
// pages by the desktop's text size (see page_zoom).
double page_zoom_on(GtkWidget* widget);

// Shows a window that waited for its page to size it (show_when_sized) at
// the `size` its page asked for, or, having waited long enough, at the size
// it has.
void show_sized_window(PageWindow& window, std::optional<Size> size = std::nullopt);

// Maximises the window, or restores it when it is maximised.
void toggle_maximized(GtkWindow* window);

}  // namespace qv::shell
