#include "window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "bridge.h"
#include "config.h"
#include "focus_time.h"
#include "page_store.h"
#include "window_permissions.h"

namespace qv::shell {
namespace {

// The memory a web process of ours may hold before it gives back caches.
constexpr guint kWebProcessMemoryLimitMiB = 200;

// Main thread only. The windows are never destroyed before the process ends.
App* g_app = nullptr;
GtkApplication* g_application = nullptr;
bool g_automation = false;
std::vector<std::unique_ptr<PageWindow>> g_windows;
std::optional<Point> g_last_click;

// The arguments arrive as the function's parameters `event` and `payload`.
constexpr const char* kDeliverEvent =
    "const q = window.__quorvane; if (q && typeof q.deliver === 'function') "
    "q.deliver(event, payload);";

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Back, Reload and the like belong to a browser, not to these pages.
  return TRUE;
}

void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that is still loading misses the event and reads the view anyway
  // once it is up; nothing to report.
  if (value) g_object_unref(value);
  g_clear_error(&error);
}

// --- Presses on the page, for its drag region ---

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

PageWindow* add_window(std::string label) {
  g_windows.push_back(std::make_unique<PageWindow>());
  g_windows.back()->label = std::move(label);
  return g_windows.back().get();
}

// One settings object for every page of ours.
WebKitSettings* page_settings() {
  static WebKitSettings* settings = [] {
    WebKitSettings* made = webkit_settings_new();
    // The pages are small and still: drawn by the CPU they look the same,
    // while GL compositing under a software rasterizer (and on most GPU
    // drivers) loads the driver into both processes and keeps layer buffers,
    // which doubled the program's memory and slowed its first page by about
    // 0.6 s (bench/footprint.sh). Given at construction: changed on a view
    // that exists, it kept the web process from starting at all.
    webkit_settings_set_hardware_acceleration_policy(made,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A developer's aid: the pages' console on standard output.
    webkit_settings_set_enable_write_console_messages_to_stdout(
        made, std::getenv("QUORVANE_CONSOLE") != nullptr);
    return made;
  }();
  return settings;
}

WebKitWebView* make_view(PageWindow* window, bool automated) {
  WebKitUserContentManager* manager = make_bridge_content_manager(*g_app, window);
  // The main window's page shares the popover's web process: one process
  // instead of two for the same pages. A view driven by WebDriver stands
  // alone, as automation wants.
  PageWindow* popover = find_window(config::kPopoverLabel);
  WebKitWebView* related = !automated && popover && popover != window ? popover->view : nullptr;
  // A related view takes its web context from the view it is related to.
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW,                      //
                                                      "related-view", related,                   //
                                                      "user-content-manager", manager,           //
                                                      "is-controlled-by-automation", automated,  //
                                                      "settings", page_settings(),               //
                                                      nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW,                      //
                                                      "web-context", page_context(),             //
                                                      "user-content-manager", manager,           //
                                                      "is-controlled-by-automation", automated,  //
                                                      "settings", page_settings(),               //
                                                      nullptr));
  g_object_unref(manager);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  refuse_foreign_navigation(view);
  window->drag = DragGesture(drag_threshold());
  gtk_widget_add_events(GTK_WIDGET(view),
                        GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button_press), window);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button_release), window);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_view_motion), window);
  window->view = view;
  return view;
}

void load_page(WebKitWebView* view, std::string_view page) {
  const std::string uri = std::string(config::kOrigin) + std::string(page);
  webkit_web_view_load_uri(view, uri.c_str());
}

// --- The popover ---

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

// --- The main window ---

gboolean on_main_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing only hides: the page keeps its tab, sheets and timers. Linux has
  // no Dock icon, so there is no activation policy to switch back.
  hide_page_window(*static_cast<PageWindow*>(data));
  return TRUE;
}

void on_close_clicked(GtkButton*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }
void on_minimize_clicked(GtkButton*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); }
void on_maximize_clicked(GtkButton*, gpointer window) { toggle_maximized(GTK_WINDOW(window)); }

GtkCssProvider* window_button_css() {
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        provider,
        ".qv-window-button { min-width: 14px; min-height: 14px; padding: 2px; margin: 0;"
        " border-radius: 50%; }",
        -1, nullptr);
    return provider;
  }();
  return css;
}

// One side's window buttons in the desktop's order, over the page's own
// toolbar; null when that side has none.
GtkWidget* window_buttons(GtkWindow* window, const std::vector<WindowButton>& side, bool at_start) {
  if (side.empty()) return nullptr;
  struct Button {
    const char* icon;
    const char* tooltip;
    GCallback clicked;
  };
  auto button_of = [](WindowButton b) -> Button {
    switch (b) {
      case WindowButton::Close:
        return {"window-close-symbolic", "Close", G_CALLBACK(on_close_clicked)};
      case WindowButton::Minimize:
        return {"window-minimize-symbolic", "Minimize", G_CALLBACK(on_minimize_clicked)};
      case WindowButton::Maximize:
        break;
    }
    return {"window-maximize-symbolic", "Maximize", G_CALLBACK(on_maximize_clicked)};
  };
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(box, at_start ? GTK_ALIGN_START : GTK_ALIGN_END);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  if (at_start) {
    gtk_widget_set_margin_start(box, config::kWindowButtonsLeft);
  } else {
    gtk_widget_set_margin_end(box, config::kWindowButtonsLeft);
  }
  gtk_widget_set_margin_top(box, config::kWindowButtonsTop);
  for (WindowButton which : side) {
    const Button b = button_of(which);
    GtkWidget* button = gtk_button_new_from_icon_name(b.icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_tooltip_text(button, b.tooltip);
    gtk_widget_set_can_focus(button, FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_class(style, "qv-window-button");
    gtk_style_context_add_class(style, "circular");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(window_button_css()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_signal_connect(button, "clicked", b.clicked, window);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  return box;
}

int natural_width(GtkWidget* widget) {
  if (!widget) return 0;
  int natural = 0;
  gtk_widget_get_preferred_width(widget, nullptr, &natural);
  return natural;
}

ButtonLayout desktop_button_layout() {
  gchar* layout = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
  }
  // GTK's own default when the desktop says nothing.
  ButtonLayout out = parse_decoration_layout(layout ? layout : "menu:minimize,maximize,close");
  g_free(layout);
  return out;
}

// Tells the page how much room its toolbar leaves at each side for the
// buttons, as two style variables it reads; the page keeps its own look
// everywhere else. A user style sheet, so no script is pasted into the page.
void tell_page_button_room(WebKitWebView* view, ButtonRoom room) {
  const std::string css = ":root { --qv-window-buttons-start: " + std::to_string(room.start) +
                          "px; --qv-window-buttons-end: " + std::to_string(room.end) + "px; }";
  WebKitUserStyleSheet* sheet =
      webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_AUTHOR, own_pages_allow_list(), nullptr);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_remove_all_style_sheets(manager);
  webkit_user_content_manager_add_style_sheet(manager, sheet);
  webkit_user_style_sheet_unref(sheet);
}

// Puts the desktop's window buttons over the page, replacing any there, and
// tells the page where they are.
void place_window_buttons(PageWindow* main, GtkOverlay* overlay) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* c = children; c; c = c->next) {
    if (GTK_WIDGET(c->data) != GTK_WIDGET(main->view)) gtk_widget_destroy(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  const ButtonLayout layout = desktop_button_layout();
  GtkWidget* start = window_buttons(main->window, layout.start, true);
  GtkWidget* end = window_buttons(main->window, layout.end, false);
  for (GtkWidget* box : {start, end}) {
    if (box) {
      gtk_overlay_add_overlay(overlay, box);
      gtk_widget_show_all(box);
    }
  }
  tell_page_button_room(main->view,
                        button_room(layout, natural_width(start), natural_width(end),
                                    config::kWindowButtonsLeft, config::kToolbarEdgePadding));
}

void on_decoration_layout_changed(GObject*, GParamSpec*, gpointer overlay) {
  if (PageWindow* main = find_window(config::kMainLabel)) {
    place_window_buttons(main, GTK_OVERLAY(overlay));
  }
}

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

}  // namespace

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

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

WebKitWebContext* page_context() {
  static WebKitWebContext* context = [] {
    // Both pages are small and local: a web process that grows past the
    // limit gives back its caches early instead of holding them, and the
    // network process does the same. Tuned with bench/footprint.sh.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    auto* created = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // Our pages come from memory; there is nothing worth caching.
    webkit_web_context_set_cache_model(created, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return created;
  }();
  return context;
}

void windows_init(App& app, GtkApplication* application, bool automation) {
  g_app = &app;
  g_application = application;
  g_automation = automation;
}

PageWindow* find_window(std::string_view label) {
  for (const auto& w : g_windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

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
  gtk_window_set_default_size(window, config::kPopoverWidth, config::kPopoverHeight);
  if (g_application) gtk_window_set_application(window, g_application);

  PageWindow* page = add_window(std::string(config::kPopoverLabel));
  page->window = window;
  WebKitWebView* view = make_view(page, false);
  if (transparent) {
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_popover_focus_out_event), page);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_popover_delete_event), nullptr);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_popover_key_press), nullptr);
  gtk_widget_show(GTK_WIDGET(view));
  // The page measures itself at the width it is given and sizes the window
  // to fit before it is first shown; a view that was never given a size
  // would measure at width 0. So the hidden window is laid out at its
  // first size now.
  gtk_widget_realize(widget);
  GtkAllocation first = {0, 0, config::kPopoverWidth, config::kPopoverHeight};
  gtk_widget_size_allocate(widget, &first);
  load_page(view, config::kPopoverPage);
  return Status::ok();
}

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
  if (g_application) gtk_window_set_application(window, g_application);

  PageWindow* main = add_window(std::string(config::kMainLabel));
  main->window = window;
  WebKitWebView* view = make_view(main, g_automation);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  // Before the page loads, so its first drawing already leaves the room.
  place_window_buttons(main, GTK_OVERLAY(overlay));
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-decoration-layout",
                     G_CALLBACK(on_decoration_layout_changed), overlay);
  }
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_main_delete_event), main);
  load_page(view, page);
  gtk_widget_show_all(widget);
  gtk_window_present_with_time(window, focus_time(window));
  return Status::ok();
}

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
  GtkWindow* window = page.window;
  if (!gtk_widget_get_visible(GTK_WIDGET(window)) && page.hidden_at) {
    gtk_window_move(window, page.hidden_at->x, page.hidden_at->y);
  }
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present_with_time(window, focus_time(window));
}

void set_last_tray_click(Point click) { g_last_click = click; }

void show_popover() {
  PageWindow* popover = find_window(config::kPopoverLabel);
  if (!popover) return;
  GtkWindow* window = popover->window;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = g_last_click ? monitor_at(display, *g_last_click) : nullptr;
  if (monitor) {
    const Point click = *g_last_click;
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    const Point at = popover_origin(Point{click.x / scale, click.y / scale}, width, height,
                                    Rect{area.x, area.y, area.width, area.height});
    gtk_window_move(window, at.x, at.y);
  }
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present_with_time(window, focus_time(window));
}

void deliver_event(std::string_view event, std::string_view payload_json) {
  const std::string name(event);
  const std::string payload(payload_json);
  for (const auto& w : g_windows) {
    if (!shows_own_page(*w)) continue;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(w->view, kDeliverEvent, -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, on_event_delivered, nullptr);
  }
}

WebKitWebView* automation_view() {
  if (!find_window(config::kMainLabel)) open_main_window(*g_app, false);
  PageWindow* main = find_window(config::kMainLabel);
  return main ? main->view : nullptr;
}

}  // namespace qv::shell
