#include "page_view.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "cleanup_record.h"
#include "config.h"
#include "no_gl.h"
#include "restart.h"
#include "run.h"
#include "state.h"
#include "web_process_ends.h"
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

// A developer's aid: the pages' console on standard output.
bool console_wanted() {
  static const bool wanted = std::getenv("QUORVANE_CONSOLE") != nullptr;
  return wanted;
}

// WebKit writes no console of a page whose data lives in memory only (see
// page_context), so the aid hands the page's console calls, its refusals by
// the content security policy and its uncaught errors to the shell, which
// prints them as WebKit would have. Page world, before the page script runs.
constexpr const char* kConsoleScript = R"((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const sink = handlers && handlers.console;
  if (!sink) return;
  const send = (kind, text) => {
    try { sink.postMessage(`${kind} ${text}`); } catch (e) { /* nothing to tell it to */ }
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const write = console[level];
    console[level] = function (...args) {
      send(level.toUpperCase(), args.map((a) => String(a)).join(' '));
      return write.apply(this, args);
    };
  }
  document.addEventListener('securitypolicyviolation', (e) => send('SECURITY ERROR',
    `Refused to load ${e.blockedURI} because it does not appear in the ${e.violatedDirective} ` +
    'directive of the Content Security Policy.'));
  window.addEventListener('error', (e) => send('ERROR', String(e.message)));
})();)";

// Returns FALSE: the page is answered nothing.
gboolean on_console_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                            gpointer data) {
  if (!shows_own_page(*static_cast<PageWindow*>(data)) || !jsc_value_is_string(value)) {
    return FALSE;
  }
  char* text = jsc_value_to_string(value);
  std::printf("CONSOLE %s\n", text ? text : "");
  std::fflush(stdout);
  g_free(text);
  return FALSE;
}

void add_console_aid(WebKitUserContentManager* manager, PageWindow& window) {
  g_signal_connect(manager, "script-message-with-reply-received::console",
                   G_CALLBACK(on_console_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "console",
                                                                         nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      kConsoleScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages_allow_list(), nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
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
    // A developer's aid: the pages' console on standard output (where
    // WebKit still writes it; see add_console_aid).
    webkit_settings_set_enable_write_console_messages_to_stdout(made, console_wanted());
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
  // The cleanup has ended: the program started again shows its result, as a
  // page loaded again would.
  std::vector<std::string> environment = static_cast<EglRestart*>(data)->environment;
  if (app.has_state()) {
    if (std::optional<std::string> record = app.state().cleanup.handed_on()) {
      environment = run::with_var(std::move(environment), kCleanupHandedOnVariable, *record);
    }
  }
  start_again(environment);
  return G_SOURCE_REMOVE;
}

// A window's answer to the ends of its page's web process, and the message
// it shows in place of its page once they come in a loop. Main thread only.
struct Recovery {
  WebProcessEnds ends;
  GtkWidget* message = nullptr;  // made when first needed, over the view
  // The last address of ours the view showed, relative to the pages'
  // origin: a load cut short by an end leaves the view's own address
  // behind, and the page keeps its open tab in the address.
  std::string page;
};
std::map<PageWindow*, Recovery> g_recovery;
// A fresh start of the program is on its way: the views wait for it.
bool g_restarting = false;

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string_view shown = uri ? uri : "";
  if (shown.starts_with(config::kOrigin)) {
    g_recovery[static_cast<PageWindow*>(data)].page = shown.substr(config::kOrigin.size());
  }
}

// The page a window shows, relative to the pages' origin, with the keys of
// its address (the main window keeps its open tab there).
std::string page_of(PageWindow& window) {
  const std::string& page = g_recovery[&window].page;
  return page.empty() ? std::string(config::kMainPage) : page;
}

// The main window as a program started again should show it; none when it
// is not shown.
std::optional<MainWindowBefore> main_window_now() {
  PageWindow* main = find_window(config::kMainLabel);
  if (!main || !gtk_widget_get_visible(GTK_WIDGET(main->window))) return std::nullopt;
  MainWindowBefore before;
  before.page = page_of(*main);
  if (gtk_window_is_maximized(main->window)) {
    before.maximized = true;
  } else {
    Rect frame;
    gtk_window_get_position(main->window, &frame.x, &frame.y);
    gtk_window_get_size(main->window, &frame.width, &frame.height);
    before.frame = frame;
  }
  return before;
}

// Loads the view's page again, keys and all: WebKit starts a new web process
// for it.
void load_again(PageWindow& window) {
  const std::string uri = std::string(config::kOrigin) + page_of(window);
  webkit_web_view_load_uri(window.view, uri.c_str());
}

// Every window that shows the message tries again: their pages share a web
// process, and a popover left on the message would greet the user with it.
void on_try_again(GtkButton*, gpointer) {
  for (auto& [window, recovery] : g_recovery) {
    if (!recovery.message || !gtk_widget_get_visible(recovery.message)) continue;
    gtk_widget_hide(recovery.message);
    gtk_widget_show(GTK_WIDGET(window->view));
    load_again(*window);
  }
}

// The window's own message in place of its page, in the desktop's look, with
// a button that tries again; made once, over the view.
GtkWidget* make_message(PageWindow& window) {
  GtkWidget* title = gtk_label_new(nullptr);
  char* markup = g_markup_printf_escaped("<span size='large' weight='bold'>%s</span>",
                                         std::string(config::kPagesStoppedTitle).c_str());
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  GtkWidget* text = gtk_label_new(std::string(config::kPagesStoppedText).c_str());
  for (GtkWidget* label : {title, text}) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
  }
  GtkWidget* button =
      gtk_button_new_with_mnemonic(std::string(config::kPagesStoppedButton).c_str());
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(button, 6);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), "suggested-action");
  g_signal_connect(button, "clicked", G_CALLBACK(on_try_again), nullptr);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(column, 24);
  gtk_widget_set_margin_end(column, 24);
  gtk_container_add(GTK_CONTAINER(column), title);
  gtk_container_add(GTK_CONTAINER(column), text);
  gtk_container_add(GTK_CONTAINER(column), button);
  // The theme's window background: the popover's window is see-through
  // where nothing draws.
  GtkWidget* message = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(message), "background");
  gtk_box_pack_start(GTK_BOX(message), column, TRUE, TRUE, 0);
  gtk_widget_set_no_show_all(message, TRUE);
  gtk_widget_show_all(column);
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(window.view));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), message);
  // Under the window buttons, so the window can still be closed.
  gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay), message, 0);
  g_object_set_data(G_OBJECT(message), "button", button);
  return message;
}

void show_message(PageWindow& window) {
  Recovery& recovery = g_recovery[&window];
  if (!recovery.message) recovery.message = make_message(window);
  gtk_widget_hide(GTK_WIDGET(window.view));
  gtk_widget_show(recovery.message);
  gtk_widget_grab_focus(GTK_WIDGET(g_object_get_data(G_OBJECT(recovery.message), "button")));
}

// Every end of a web process brings the pages back. One that ends while the
// program's own EGL vendor is in use may have ended of it (a WebKitGTK that
// asks EGL for more than the vendor was proven to answer): the program starts
// again, once, without the vendor, and shows the main window again as it
// was. Not in place: WebKit starts its processes with this process's
// environment, which cannot be changed while the core's threads read it, and
// a view reloaded after its web process ended as it started stayed blank.
// Any other end (a crash, the out-of-memory killer, WebKit ending it over its
// memory limit, a second end after that restart) loads the page again in a
// new web process; ends that come in a loop stop at the window's message
// rather than spend the processor on pages that never stay up.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  if (g_restarting) return;
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) {
    if (std::optional<EglRestart> restart =
            restart_without_egl_stand_in(run::environment(), main_window_now())) {
      std::fprintf(stderr, "%s\n", restart->line.c_str());
      g_restarting = true;
      // Once WebKit is done telling every view of the process, and once no
      // cleanup is under way: one is never cut short for the pages' sake.
      g_timeout_add_full(G_PRIORITY_DEFAULT, kCleanupCheckMs, start_again_when_no_cleanup,
                         new EglRestart(std::move(*restart)),
                         [](gpointer data) { delete static_cast<EglRestart*>(data); });
      return;
    }
  }
  auto* window = static_cast<PageWindow*>(data);
  if (g_recovery[window].ends.note_end(g_get_monotonic_time()) == WebProcessEnds::Answer::Stop) {
    std::fprintf(stderr,
                 "quorvane: the web process of the %s window's page ended %zu times within %lld "
                 "s; the window says so until asked to try again.\n",
                 window->label.c_str(), kWebProcessEndsInLoop,
                 static_cast<long long>(kWebProcessLoopSpanUs / 1'000'000));
    show_message(*window);
    return;
  }
  std::fprintf(stderr,
               "quorvane: the web process of the %s window's page ended; loading %s again.\n",
               window->label.c_str(), page_of(*window).c_str());
  load_again(*window);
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
    // The pages come from the program itself and have nothing to keep: their
    // data lives in memory only, so WebKit makes no folders of its own in
    // the user's home (its salts, caches and storage under the program's
    // name), and nothing of the program lives outside its own folders.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* created = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,               //
                                                    "memory-pressure-settings", pressure,  //
                                                    "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    // Our pages come from memory; there is nothing worth caching.
    webkit_web_context_set_cache_model(created, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return created;
  }();
  return context;
}

WebKitWebView* make_view(PageWindow& window, bool automated) {
  WebKitUserContentManager* manager = make_bridge_content_manager(windows_app(), &window);
  if (console_wanted()) add_console_aid(manager, window);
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
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), &window);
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
