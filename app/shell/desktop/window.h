// The two windows, each a web view on one of our pages: the popover under the
// tray icon and the main window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  // Where the window was when it was last hidden, to show it there again.
  std::optional<Point> hidden_at;
};

// The web context of our pages, with its memory-pressure settings; made on
// first use. Main thread only.
WebKitWebContext* page_context();

// Sets what every window needs: the application handle and whether a
// WebDriver session may drive the main window's view. Call before building.
void windows_init(App& app, GtkApplication* application, bool automation);

Status build_popover_window();
Status build_main_window_on(std::string_view page, int height);
PageWindow* find_window(std::string_view label);

// Where the tray icon was last clicked, in screen pixels.
void set_last_tray_click(Point click);
// Places the popover under the last click on the tray icon, inside that
// monitor's work area (where it was when there has been no click), shows it
// and gives it the focus.
void show_popover();

// Hides a window and notes where it was; shows it again (deiconified and
// focused) at the place noted. A window manager would otherwise place it
// anew, or GTK would add the frame's offset to it on every showing.
void hide_page_window(PageWindow& window);
void show_page_window(PageWindow& window);

// Calls the pages' event function with the event's name and JSON payload,
// on every page of ours that is loaded. The payload travels as an argument,
// never as script text.
void deliver_event(std::string_view event, std::string_view payload_json);

// The work area of the monitor that shows the window, or would show it: the
// popover's is where the tray icon was last clicked. Empty without a monitor.
Rect work_area_of(const PageWindow& window);

// Maximises the window, or restores it when it is maximised.
void toggle_maximized(GtkWindow* window);

// The main window's view for a WebDriver session, building the window first
// when needed; null when it cannot be built.
WebKitWebView* automation_view();

}  // namespace qv::shell
