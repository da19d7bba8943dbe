// The least any WebKitGTK program pays on this machine to draw a page: one
// window, one web view drawn by the CPU (as the program's are), a page of
// static text in memory, no scripts. bench/footprint.sh times it the way it
// times the program, so the two figures can be set side by side:
//   QV_FOOTPRINT_START_ONLY=1 bash bench/footprint.sh build/bench/first_page_floor 5
//
// It starts with the two settings the program gives itself before GTK and
// WebKit start (app/shell/rules/no_gl.h), so that neither loads a GL driver
// here either: GDK_GL=disable, and glvnd's vendor list naming the program's
// EGL stand-in from the same build (build/app/shell/qv_egl_none.json, beside
// the program), each unless already set. Without the stand-in (the shell not
// built) it says so and runs with Mesa's EGL, which is then no yardstick.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The EGL stand-in's vendor file of the build this program belongs to, when
// it and its library are there.
std::string egl_stand_in() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));                 // build/bench
  dir.erase(dir.rfind('/') + 1);             // build/
  dir += "app/shell/";
  if (::access((dir + "qv_egl_none.json").c_str(), R_OK) != 0 ||
      ::access((dir + "libqv_egl_none.so").c_str(), R_OK) != 0) {
    return {};
  }
  return dir + "qv_egl_none.json";
}

// As the program does for itself and the processes WebKit starts.
void keep_gl_out() {
  ::setenv("GDK_GL", "disable", 0);
  for (const char* set : {"__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS",
                          "EGL_PLATFORM"}) {
    if (std::getenv(set) != nullptr) return;  // the user chose; so would the program
  }
  const std::string vendor = egl_stand_in();
  if (vendor.empty()) {
    std::fputs("first_page_floor: no EGL stand-in in this build (build the shell); Mesa's EGL\n",
               stderr);
    return;
  }
  ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", vendor.c_str(), 1);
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
