// The program: builds the GTK application, runs setup once when it starts,
// and implements the desktop side of the shell's rules.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app.h"
#include "autostart.h"
#include "background.h"
#include "cleanup_record.h"
#include "config.h"
#include "core_api.h"
#include "desktop_host.h"
#include "failures.h"
#include "fs_watch.h"
#include "main_window.h"
#include "no_gl.h"
#include "page_store.h"
#include "page_view.h"
#include "page_window.h"
#include "paths.h"
#include "popover.h"
#include "restart.h"
#include "run.h"
#include "scheme.h"
#include "setup.h"
#include "tray.h"
#include "window_permissions.h"
#include "workers.h"

namespace qv::shell {
namespace {

// The desktop as the rules see it. Calls from other threads hop to the event
// loop; everything else runs on it.
class GtkHost final : public DesktopHost {
 public:
  explicit GtkHost(GApplication* application) : application_(application) {}

  void emit(std::string_view event, std::string_view payload_json) override {
    on_main_thread([event = std::string(event), payload = std::string(payload_json)] {
      deliver_event(event, payload);
    });
  }
  void set_tray_picture(TrayPicture picture) override {
    on_main_thread([picture] { set_tray_picture_now(picture); });
  }
  bool start_thread(std::string_view name, std::function<void()> body) override {
    return start_detached(name, std::move(body));
  }

  bool window_exists(std::string_view label) override { return find_window(label) != nullptr; }
  bool window_visible(std::string_view label) override {
    PageWindow* w = find_window(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
  }
  void show_window(std::string_view label) override {
    if (PageWindow* w = find_window(label)) show_page_window(*w);
  }
  void hide_window(std::string_view label) override {
    if (PageWindow* w = find_window(label)) hide_page_window(*w);
  }
  Status build_main_window(std::string_view page, int height, bool sized_by_page) override {
    return build_main_window_on(page, height, sized_by_page);
  }
  void show_popover() override { qv::shell::show_popover(); }
  void quit() override {
    // After the current call has answered the page.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer app) -> gboolean {
          g_application_quit(G_APPLICATION(app));
          return G_SOURCE_REMOVE;
        },
        application_, nullptr);
  }
  Status window_set_size(std::string_view label, double width, double height) override {
    return set_window_size(label, width, height);
  }
  Status window_start_drag(std::string_view label) override { return start_window_drag(label); }
  Status window_toggle_maximize(std::string_view label) override {
    return toggle_window_maximize(label);
  }

 private:
  GApplication* application_;
};

class GtkSetupServices final : public SetupServices {
 public:
  GtkSetupServices(App& app, std::string home) : app_(app), home_(std::move(home)) {}
  Result<std::shared_ptr<CoreApi>> open_core(const std::string& database_path) override {
    return open_engine_core(database_path);
  }
  Status build_popover() override { return build_popover_window(); }
  Status build_menu() override { return build_tray_menu(app_); }
  Status build_tray_icon() override { return qv::shell::build_tray_icon(app_); }
  void start_background() override {
    if (!background(app_, real_background_inputs())) error_line("the background loop didn't start");
  }
  void start_watch(const std::optional<std::string>& stored_id) override {
    watch(app_, home_, stored_id);
  }

 private:
  App& app_;
  const std::string home_;
};

struct Launch {
  StartPaths paths;
  bool automation = false;
  bool activated = false;
  GtkHost* host = nullptr;
  App* app = nullptr;
  // The last cleanup of the program this one was started again in place of.
  std::optional<std::string> cleanup_before;
};

// Falls back on a lock file when the session bus cannot tell that another
// instance runs: the data folder's one lock, which the developer tool takes
// too. A lock file that cannot be made is left to the engine, which reports
// the folder.
std::optional<StartRefusal> take_instance_lock(const StartPaths& paths) {
  g_mkdir_with_parents(paths.data_folder.c_str(), 0700);
  return take_data_folder(paths);
}

void set_default_icon(const PageStore& store) {
  std::optional<std::string> png = store.decode("/assets/app-icon.png");
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers are never told to stop; nothing must run destructors under them.
  // No tool or probe they started may outlive us.
  qv::run::end_all();
  _exit(status);
}

// A logout (SIGHUP), `kill` (SIGTERM) and Ctrl+C (SIGINT) quit the way Quit
// does: the event loop ends, and the way out ends every tool and probe with
// its process group. Left to their default, these signals would end us and
// leave a hung tool's processes running. A second signal while the loop winds
// down goes out at once, by the same door.
void quit_on_signals(GtkHost& host) {
  static GtkHost* quitting_host = &host;
  static bool asked = false;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          if (asked) exit_now(0);
          asked = true;
          quitting_host->quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return automation_view(); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

void on_startup(GApplication* application, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (std::optional<StartRefusal> refused = take_instance_lock(launch->paths)) {
    std::fprintf(stderr, "%s\n", refused->message.c_str());
    exit_now(refused->status);
  }
  // A tray application lives on without any visible window.
  g_application_hold(application);

  static const PageStore store(builtin_pages());
  WebKitWebContext* context = page_context();
  register_page_scheme(context, store);
  if (launch->automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  set_default_icon(store);
  windows_init(*launch->app, GTK_APPLICATION(application), launch->automation);

  GtkSetupServices services(*launch->app, launch->paths.home);
  if (Status s = setup(*launch->app, services, launch->paths.database); !s) {
    std::fprintf(stderr, "%s\n", setup_failure_line(s).c_str());
    exit_now(1);
  }
  // Started again without the EGL vendor after a web process ended: the
  // main window comes back as it was, if it was shown.
  if (launch->cleanup_before) launch->app->state().cleanup.take_up(*launch->cleanup_before);
  if (const std::optional<MainWindowBefore>& before = main_window_before_restart()) {
    build_next_main_window_as(*before);
    open_main_window(*launch->app, false);
  }
}

void on_activate(GApplication*, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  // The first activation is our own start; setup has shown what it should.
  // Later ones come from a second launch, which wants the main window.
  if (!launch->activated) {
    launch->activated = true;
    return;
  }
  open_main_window(*launch->app, false);
}

// Whether the program's own EGL vendor answers, asked as WebKit asks first:
// the surfaceless display, initialised, and who made it. When it gives no
// display, Mesa's vendor, listed after it, answers for it (a GL driver is
// then loaded, as it was before the vendor); standard error says so.
void check_egl_stand_in_answers() {
  const auto display =
      eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  const char* vendor = nullptr;
  if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) {
    vendor = eglQueryString(display, EGL_VENDOR);
  }
  if (vendor != nullptr && std::strcmp(vendor, "Quorvane (no GL)") == 0) return;
  if (vendor != nullptr) {
    std::fprintf(stderr,
                 "quorvane: the program's own EGL vendor gave no display, so EGL is answered by "
                 "the vendor listed after it (%s), with its GL driver, as before.\n",
                 vendor);
  } else {
    std::fprintf(stderr,
                 "quorvane: neither the program's own EGL vendor nor the system's gave a "
                 "display.\n");
  }
}

// The WebKitGTK release this program runs with, from WebKit's own version
// calls. A WebDriver session (tests only) may name another through
// QV_E2E_WEBKIT_RELEASE, to see what the program does with a release its EGL
// vendor was not proven with.
WebKitRelease webkit_release(bool automation) {
  if (automation) {
    if (const char* pretend = std::getenv("QV_E2E_WEBKIT_RELEASE")) {
      if (std::optional<WebKitRelease> release = parse_webkit_release(pretend)) return *release;
    }
  }
  return {webkit_get_major_version(), webkit_get_minor_version()};
}

constexpr const char* kUsage =
    "Usage: quorvane [--help] [--automation]\n"
    "Quorvane looks after the free space of your disk. It runs in the background\n"
    "with an icon in the panel's status area; start it from your desktop's\n"
    "application menu.\n"
    "\n"
    "  --help        show this text and exit\n"
    "  --automation  let a WebKitWebDriver session drive the main window (tests)\n";

}  // namespace

int run(int argc, char** argv) {
  keep_program_name();
  remember_arguments(argc, argv);
  Launch launch;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // WebKitWebDriver starts the program with this switch.
    if (arg == "--automation") launch.automation = true;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Nothing here draws with GL (the pages are drawn by the CPU): before GDK
  // or WebKit can load a GL driver, here or in WebKit's web process, they are
  // told there is none to use. The programs this one starts (a browser
  // through xdg-open) keep their GL.
  const Result<std::string> program = running_program();
  const NoGlSettings no_gl =
      keep_gl_out(program ? program->substr(0, program->rfind('/')) : std::string(),
                  webkit_release(launch.automation));
  if (no_gl.egl_left_out) std::fprintf(stderr, "%s\n", no_gl.egl_left_out->c_str());
  if (no_gl.egl_vendor_files) check_egl_stand_in_answers();
  // Read, and gone again before any other thread starts: neither WebKit's
  // processes nor the programs this one runs get it.
  const std::string handed_cleanup(kCleanupHandedOnVariable);
  if (const char* text = std::getenv(handed_cleanup.c_str())) {
    launch.cleanup_before = text;
    ::unsetenv(handed_cleanup.c_str());
  }
  // Placing the popover under the tray icon needs window positions, which
  // Wayland does not give; XWayland does. Any other backend is the fallback.
  gdk_set_allowed_backends("x11,*");
  const bool display = gtk_init_check(nullptr, nullptr);
  // GTK would stop the process with a warning of its own; say what is needed.
  if (!display) {
    std::fprintf(stderr,
                 "Quorvane needs a desktop session: no display could be opened (DISPLAY or "
                 "WAYLAND_DISPLAY is not set or not reachable).\n");
    return 1;
  }
  reap_earlier_children();
  Result<StartPaths> paths = start_paths(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.status().message().c_str());
    return 1;
  }
  launch.paths = *paths;

  GtkApplication* application =
      gtk_application_new(std::string(config::kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GtkHost host(G_APPLICATION(application));
  App app(host);
  host.set_app(&app);
  launch.host = &host;
  launch.app = &app;
  quit_on_signals(host);
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), &launch);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &launch);
  // Our own switches are not GApplication's: it sees the program name only.
  const int status = g_application_run(G_APPLICATION(application), 1, argv);
  exit_now(status);
}

}  // namespace qv::shell

int main(int argc, char** argv) { return qv::shell::run(argc, argv); }
