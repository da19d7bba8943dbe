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

namespace qv::shell {
namespace {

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

bool shows_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_own_page(uri);
}

// A window shows our own pages and nothing else: a navigation or new window
// to any other address (a dropped link or file, a link in a page) is refused.
// So no foreign page ever runs where the command bridge answers, not even for
// the moment a navigation away from it takes.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // about:blank is where automation and a fresh view start; it runs nothing.
  if (uri != nullptr && (is_own_page(uri) || std::string_view(uri) == "about:blank")) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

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

PageWindow* add_window(std::string label) {
  g_windows.push_back(std::make_unique<PageWindow>());
  g_windows.back()->label = std::move(label);
  return g_windows.back().get();
}

WebKitWebView* make_view(PageWindow* window, bool automated) {
  WebKitUserContentManager* manager = make_bridge_content_manager(*g_app, window);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                             //
                                            "web-context", webkit_web_context_get_default(),  //
                                            "user-content-manager", manager,                  //
                                            "is-controlled-by-automation", automated,         //
                                            nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // A developer's aid: the pages' console on standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, std::getenv("QUORVANE_CONSOLE") != nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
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

gboolean on_popover_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

// --- The main window ---

gboolean on_main_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides: the page keeps its tab, sheets and timers. Linux has
  // no Dock icon, so there is no activation policy to switch back.
  gtk_widget_hide(widget);
  return TRUE;
}

void on_close_clicked(GtkButton*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }
void on_minimize_clicked(GtkButton*, gpointer window) { gtk_window_iconify(GTK_WINDOW(window)); }
void on_maximize_clicked(GtkButton*, gpointer window) {
  GtkWindow* w = GTK_WINDOW(window);
  if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else {
    gtk_window_maximize(w);
  }
}

// The window buttons, over the empty start of the page's own toolbar.
GtkWidget* window_buttons(GtkWindow* window) {
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        provider,
        ".qv-window-button { min-width: 14px; min-height: 14px; padding: 2px; margin: 0;"
        " border-radius: 50%; }",
        -1, nullptr);
    return provider;
  }();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, config::kWindowButtonsLeft);
  gtk_widget_set_margin_top(box, config::kWindowButtonsTop);
  struct Button {
    const char* icon;
    const char* tooltip;
    GCallback clicked;
  };
  const Button buttons[] = {
      {"window-close-symbolic", "Close", G_CALLBACK(on_close_clicked)},
      {"window-minimize-symbolic", "Minimize", G_CALLBACK(on_minimize_clicked)},
      {"window-maximize-symbolic", "Maximize", G_CALLBACK(on_maximize_clicked)},
  };
  for (const Button& b : buttons) {
    GtkWidget* button = gtk_button_new_from_icon_name(b.icon, GTK_ICON_SIZE_MENU);
    gtk_widget_set_tooltip_text(button, b.tooltip);
    gtk_widget_set_can_focus(button, FALSE);
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_class(style, "qv-window-button");
    gtk_style_context_add_class(style, "circular");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_signal_connect(button, "clicked", b.clicked, window);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  return box;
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
  gtk_widget_show(GTK_WIDGET(view));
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
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(window));
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_main_delete_event), nullptr);
  load_page(view, page);
  gtk_widget_show_all(widget);
  gtk_window_present_with_time(window, focus_time(window));
  return Status::ok();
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
    if (!w->view || !shows_own_page(w->view)) continue;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(w->view, kDeliverEvent, -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, on_event_delivered, nullptr);
  }
}

Status set_window_size(std::string_view label, double width, double height) {
  PageWindow* w = find_window(label);
  if (!w) return Status(Code::NotFound, "no window " + std::string(label));
  if (!(width >= 1 && height >= 1 && width < 100000 && height < 100000)) {
    return Status(Code::Invalid, "a window size must be positive");
  }
  gtk_window_resize(w->window, static_cast<int>(std::lround(width)),
                    static_cast<int>(std::lround(height)));
  return Status::ok();
}

Status start_window_drag(std::string_view label) {
  PageWindow* w = find_window(label);
  if (!w) return Status(Code::NotFound, "no window " + std::string(label));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
  return Status::ok();
}

Status toggle_window_maximize(std::string_view label) {
  PageWindow* w = find_window(label);
  if (!w) return Status(Code::NotFound, "no window " + std::string(label));
  on_maximize_clicked(nullptr, w->window);
  return Status::ok();
}

WebKitWebView* automation_view() {
  if (!find_window(config::kMainLabel)) open_main_window(*g_app, false);
  PageWindow* main = find_window(config::kMainLabel);
  return main ? main->view : nullptr;
}

}  // namespace qv::shell
