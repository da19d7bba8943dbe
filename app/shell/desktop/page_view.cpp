#include "page_view.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bridge.h"
#include "config.h"
#include "no_gl.h"
#include "restart.h"
#include "run.h"
#include "state.h"
#include "window_drag.h"
#include "window_permissions.h"

namespace qv::shell {
namespace {

// The memory a web process of ours may hold before it gives back caches.
constexpr guint kWebProcessMemoryLimitMiB = 200;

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

// How often a restart that waits for a cleanup to end looks again.
constexpr guint kCleanupCheckMs = 250;

gboolean start_again_when_no_cleanup(gpointer data) {
  App& app = windows_app();
  if (app.has_state() && app.state().pending.load() > 0) {
    static bool said = false;
    if (!said) std::fprintf(stderr, "quorvane: starting again once the cleanup under way ends.\n");
    said = true;
    return G_SOURCE_CONTINUE;
  }
  start_again(static_cast<EglRestart*>(data)->environment);
  return G_SOURCE_REMOVE;
}

// A web process that ends unexpectedly while the program's own EGL vendor is
// in use may have ended of it (a WebKitGTK that asks EGL for more than the
// vendor was proven to answer): rather than leave a blank window, the program
// starts again, once, without the vendor, and shows the main window again if
// it was shown. Not in place: WebKit starts its processes with this process's
// environment, which cannot be changed while the core's threads read it, and
// a view reloaded after its web process ended as it started stayed blank.
// Without the vendor, an ended process is left as it was; so is one
// WebKit ended itself (by our call, or over its memory limit, where Mesa's
// driver would only add to the memory).
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  if (reason != WEBKIT_WEB_PROCESS_CRASHED) return;
  PageWindow* main = find_window(config::kMainLabel);
  const bool main_shown = main && gtk_widget_get_visible(GTK_WIDGET(main->window));
  std::optional<EglRestart> restart = restart_without_egl_stand_in(run::environment(), main_shown);
  if (!restart) return;
  std::fprintf(stderr, "%s\n", restart->line.c_str());
  // Once WebKit is done telling every view of the process, and once no
  // cleanup is under way: one is never cut short for the pages' sake.
  g_timeout_add_full(G_PRIORITY_DEFAULT, kCleanupCheckMs, start_again_when_no_cleanup,
                     new EglRestart(std::move(*restart)),
                     [](gpointer data) { delete static_cast<EglRestart*>(data); });
}

}  // namespace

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

WebKitWebView* make_view(PageWindow& window, bool automated) {
  WebKitUserContentManager* manager = make_bridge_content_manager(windows_app(), &window);
  // The main window's page shares the popover's web process: one process
  // instead of two for the same pages. A view driven by WebDriver stands
  // alone, as automation wants.
  PageWindow* popover = find_window(config::kPopoverLabel);
  WebKitWebView* related = !automated && popover && popover != &window ? popover->view : nullptr;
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
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  refuse_foreign_navigation(view);
  window.view = view;
  follow_drag_gesture(window);
  return view;
}

void load_page(WebKitWebView* view, std::string_view page) {
  const std::string uri = std::string(config::kOrigin) + std::string(page);
  webkit_web_view_load_uri(view, uri.c_str());
}

void deliver_event(std::string_view event, std::string_view payload_json) {
  const std::string name(event);
  const std::string payload(payload_json);
  for (const auto& w : page_windows()) {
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

}  // namespace qv::shell
