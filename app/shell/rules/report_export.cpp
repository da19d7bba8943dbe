/*
 * Names the exported report, finds the folder for it and writes it. downloads_folder_from_env
 * gathers the environment and the user-dirs text and leaves the choice to downloads_folder_for.
 * write_report opens the folder once and does the rest relative to that descriptor: create a
 * temporary file, fill it, close it, rename it. System failures return through sys_error, which
 * keeps the error number beside its text.
 */
#include "report_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "calendar.h"
#include "path_text.h"

namespace qv::shell {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd final {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it, so the destructor can't close a number that may by
  // then belong to another file.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status sys_error(int err) { return Status(Code::Other, os_error_text(err), err); }

// The value of `key="…"` in a user-dirs.dirs text, with its backslash escapes
// undone; none when the key is absent or its value is not quoted.
std::optional<std::string> user_dir_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // The key must be followed directly by '=', so XDG_DOWNLOAD_DIRS doesn't pass for
    // XDG_DOWNLOAD_DIR. The size test comes first to keep the index in range.
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    l.remove_prefix(key.size() + 1);
    if (l.size() < 2 || l.front() != '"') continue;
    l.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < l.size(); ++i) {
      // The character after a backslash is taken as it is, so an escaped quote doesn't end the
      // value.
      if (l[i] == '\\' && i + 1 < l.size()) {
        value += l[++i];
      } else if (l[i] == '"') {
        closed = true;
        break;
      } else {
        value += l[i];
      }
    }
    if (closed) found = std::move(value);  // the last assignment wins, as in a shell
  }
  return found;
}

}  // namespace

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

std::string report_file_name(std::int64_t now) {
  const calendar::Date d = calendar::date_of(now < 0 ? 0 : calendar::day_of_seconds(now));
  return fmt::format("Quorvane report {}-{:02}-{:02}.md", d.year, d.month, d.day);
}

std::string downloads_folder_for(std::string_view home, std::optional<std::string_view> user_dirs) {
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (user_dirs) {
    if (std::optional<std::string> v = user_dir_value(*user_dirs, "XDG_DOWNLOAD_DIR")) {
      if (*v == "$HOME") return h;
      // Six characters make up "$HOME/". A value of another form, such as "relative/in", falls
      // through to Downloads.
      if (v->starts_with("$HOME/")) return path_text::join(h, v->substr(6));
      if (v->starts_with("/")) return *v;
    }
  }
  return path_text::join(h, "Downloads");
}

std::string downloads_folder_from_env() {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env ? home_env : "/";
  const char* config_env = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if it were not set.
  const std::string config = config_env && config_env[0] == '/'
                                 ? std::string(config_env)
                                 : path_text::join(home, ".config");
  std::ifstream file(config + "/user-dirs.dirs");
  if (!file) return downloads_folder_for(home, std::nullopt);
  std::stringstream text;
  text << file.rdbuf();
  return downloads_folder_for(home, text.str());
}

Result<std::string> write_report(const std::string& folder, std::string_view name,
                                 std::string_view text) {
  // Holding the folder open ties the create, the rename and the cleanup to this one folder, even
  // if its path comes to mean another meanwhile.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return sys_error(errno);

  std::random_device random;
  std::string temp;
  int fd = -1;
  // O_EXCL refuses a name that exists already, link or file, and the loop then draws another; any
  // other error ends the attempt at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = fmt::format(".{}.{:08x}", name, random());
    // The report names the user's folders and files, as the data folder does:
    // its owner's alone.
    fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) return sys_error(errno);
  }
  if (fd < 0) return sys_error(EEXIST);
  Fd file(fd);

  // Takes the error number by value, so the caller's errno is read before unlinkat can change it.
  auto fail = [&](int err) -> Status {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return sys_error(err);
  };
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take fewer bytes than offered; the next round goes on from `written`.
    const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Closed by hand before the rename because close can still report a failed write, and the old
  // report must then stay in place.
  if (::close(file.release()) != 0) return fail(errno);
  const std::string final_name(name);
  // Both names are in the same folder, so the rename swaps the file in as one step.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), final_name.c_str()) != 0) return fail(errno);
  return (folder.ends_with('/') ? folder : folder + "/") + final_name;
}

}  // namespace qv::shell
