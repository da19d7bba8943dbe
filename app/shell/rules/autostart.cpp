/*
 * Builds the desktop entry that starts the program at login, and writes, looks up and removes its
 * file. The file's path comes from two environment values, its text from the program's path
 * escaped for the Exec key; enable_autostart creates the folders and hands the text to
 * write_report. Nothing is remembered between calls, so the file on disk is the only state. Failed
 * system calls come back as a Status made from errno.
 */
#include "autostart.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "config.h"
#include "path_text.h"
#include "report_export.h"
#include "utf8.h"

namespace qv::shell {
namespace {

Status sys_error(int err) { return Status(Code::Other, os_error_text(err), err); }

// "/a/b" gives "/a", "/a" gives "/" instead of an empty string, and a bare name gives ".".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `folder` and its missing parents.
Status make_folders(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status::ok() : sys_error(ENOTDIR);
  }
  // Only a missing folder is created; any other failure of the lookup goes back to the caller.
  if (errno != ENOENT) return sys_error(errno);
  const std::string parent = parent_of(folder);
  // The parent of "/" is "/" and that of "." is ".", so this test ends the recursion at the top.
  if (parent != folder) {
    if (Status s = make_folders(parent); !s) return s;
  }
  // EEXIST passes, since another process may have made the folder after the stat above.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return sys_error(errno);
  return Status::ok();
}

}  // namespace

std::string autostart_file_for(const char* home, const char* xdg_config_home) {
  std::string config;
  // An empty value fails the slash test and so counts as unset.
  if (xdg_config_home && xdg_config_home[0] == '/') {
    config = xdg_config_home;
  } else {
    std::string h = home ? home : "/";
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    config = path_text::join(h, ".config");
  }
  while (config.size() > 1 && config.back() == '/') config.pop_back();
  return config + "/autostart/" + std::string(kAutostartName);
}

std::string autostart_file_from_env() {
  return autostart_file_for(std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"));
}

std::optional<std::string> exec_argument(std::string_view program) {
  // A desktop entry is UTF-8 text.
  if (!utf8::is_valid(program)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : program) {
    // A plain char may be signed; UTF-8 bytes from 0x80 up would then be negative and be refused
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The Exec key is a string value: its own backslashes are escaped once more.
  std::string out;
  // This runs over the text quoted above, so '$' is '\$' by now and leaves as '\\$', and one
  // backslash of the path ends up as four.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> autostart_entry(std::string_view program) {
  std::optional<std::string> exec = exec_argument(program);
  if (!exec) return std::nullopt;
  // The path is an argument and not part of the format string, so braces in it stay plain text.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Look after the free space of your disk\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      config::kProductName, *exec, config::kIdentifier);
}

Result<bool> autostart_enabled(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0) return true;
  // ENOTDIR means that a folder part of the path is something else, so the entry can't exist
  // either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return sys_error(errno);
}

Status enable_autostart(const std::string& file, std::string_view program) {
  // Built before the disk is touched: a refused path leaves the folders and an earlier entry as
  // they were.
  std::optional<std::string> entry = autostart_entry(program);
  if (!entry) return Status(Code::Invalid, "The program's path can't be written in a login item");
  const std::string folder = parent_of(file);
  if (Status s = make_folders(folder); !s) return s;

  const std::size_t slash = file.rfind('/');
  // Without a slash, npos + 1 wraps to 0 and the whole of `file` is the name, which fits the "."
  // from parent_of.
  Result<std::string> written = write_report(folder, file.substr(slash + 1), *entry);
  if (!written) return written.status();
  return Status::ok();
}

Status disable_autostart(const std::string& file) {
  // unlink removes a link itself and leaves its target alone.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return sys_error(errno);
  return Status::ok();
}

Result<std::string> running_program() {
  // With a null buffer realpath allocates the result, which has to be released with free once it
  // is copied.
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (!resolved) return sys_error(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace qv::shell
