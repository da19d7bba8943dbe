#include "restart.h"

#include <gio/gio.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "config.h"
#include "run.h"
#include "tray.h"

namespace qv::shell {
namespace {

std::vector<std::string> g_arguments;  // Main thread; set before GTK starts.

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The program's own name on the session bus, taken back before this process
// becomes the new program: otherwise the bus may not yet have seen the old
// connection go when the new one asks for it, and the new program would take
// itself for a second instance and end.
void give_up_application_name() {
  GApplication* application = g_application_get_default();
  GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
  if (!bus) return;
  const std::string name(config::kIdentifier);
  GVariant* released = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (released) g_variant_unref(released);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace

void remember_arguments(int argc, char** argv) { g_arguments.assign(argv, argv + argc); }

void start_again(const std::vector<std::string>& environment) {
  // The program's own file, even when a package update replaced it since.
  constexpr const char* kSelf = "/proc/self/exe";
  if (g_arguments.empty() || ::access(kSelf, X_OK) != 0) {
    std::fprintf(stderr, "quorvane: couldn't start again: the program's file is not reachable.\n");
    return;
  }
  give_up_tray_name();
  give_up_application_name();
  // No tool or probe outlives the program that started it.
  run::end_all();
  std::fflush(stdout);
  std::fflush(stderr);
  // Only the standard streams go on to the new program: the data folder's
  // lock, the bus and the display are taken afresh.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  const std::vector<char*> argv = c_strings(g_arguments);
  const std::vector<char*> envp = c_strings(environment);
  ::execve(kSelf, argv.data(), envp.data());
  std::fprintf(stderr, "quorvane: couldn't start again: %s.\n", std::strerror(errno));
  std::fflush(stderr);
  // Its tools are ended and its names given up: the program cannot go on.
  _exit(1);
}

void keep_program_name() {
  // The kernel names a process after the last part of the path it was
  // started through, at most 15 bytes of it.
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || std::string_view(name) != "exe") return;
  std::error_code error;
  std::string file = std::filesystem::read_symlink("/proc/self/exe", error).filename().string();
  // The file a package update has since replaced is named so.
  constexpr std::string_view kReplaced = " (deleted)";
  if (file.ends_with(kReplaced)) file.resize(file.size() - kReplaced.size());
  if (error || file.empty()) return;
  (void)::prctl(PR_SET_NAME, file.substr(0, sizeof name - 1).c_str());
}

void reap_earlier_children() {
  const pid_t self = ::getpid();
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text;
    std::getline(stat, text);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent != self) continue;
    g_child_watch_add(static_cast<GPid>(std::stoi(name)), [](GPid pid, gint, gpointer) {
      g_spawn_close_pid(pid);
    }, nullptr);
  }
}

}  // namespace qv::shell
