// The least any WebKitGTK program pays on this machine to draw a page: one
// window, one web view drawn by the CPU (as the program's are), a page of
// static text in memory, no scripts. bench/footprint.sh times it the way it
// times the program, so the two figures can be set side by side:
//   QV_FOOTPRINT_START_ONLY=1 bash bench/footprint.sh build/bench/first_page_floor 5
//
// It starts with the program's own GL settings, computed by the program's
// own rule (keep_gl_out, app/shell/rules/no_gl.h) for the program of the same
// build (build/app/shell, beside which the EGL stand-in lies), before GTK and
// WebKit start: GDK_GL=disable, and glvnd's vendor list exactly as the
// program names it (its stand-in, then Mesa's vendor files), each unless
// already set. Without the stand-in (the shell not built) it says so and runs
// with Mesa's EGL, which is then no yardstick.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "no_gl.h"

namespace {

// The folder of the program of the build this yardstick belongs to.
std::string program_folder() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));      // build/bench
  dir.erase(dir.rfind('/') + 1);  // build/
  return dir + "app/shell";
}

// Exactly as the program does for itself and the processes WebKit starts.
void keep_gl_out() {
  const qv::shell::NoGlSettings set = qv::shell::keep_gl_out(
      program_folder(), {webkit_get_major_version(), webkit_get_minor_version()});
  if (set.egl_left_out) std::fprintf(stderr, "%s\n", set.egl_left_out->c_str());
  if (!set.egl_vendor_files && !std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES")) {
    std::fputs("first_page_floor: no EGL stand-in in this build (build the shell); Mesa's EGL\n",
               stderr);
  }
}

// About as much text as the welcome shows, in the pages' fonts and colours,
// so the screenshot test sees as many colours as it does on the welcome.
std::string page() {
  std::string html =
      "<!doctype html><html><head><meta charset='utf-8'><style>"
      "body{margin:40px 80px;background:#f6f5f3;color:#1d2328;"
      "font:15px system-ui,Inter,Cantarell,'DejaVu Sans',sans-serif}"
      "h1{font-size:34px;font-weight:400}.card{display:inline-block;width:30%;margin:4px;"
      "padding:10px;border:2px solid #3e9c99;border-radius:10px;background:#dee}"
      "a{color:#2f7f7b}</style></head><body><h1>Welcome</h1>";
  for (int i = 0; i < 4; ++i) {
    html +=
        "<p>Like other tools that clear space on command, this one can recommend cleanups "
        "that you approve for safety. <a href='#'>View what it reads and keeps</a> for more "
        "details.</p>";
  }
  for (int i = 0; i < 3; ++i) {
    html += "<div class='card'><b>Mode</b><br>Grant permission once and it may look in every "
            "folder of your home.</div>";
  }
  return html + "</body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  keep_gl_out();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "First page floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 920, 640);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page().c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
