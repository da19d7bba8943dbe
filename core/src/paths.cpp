/*
 * Derives the application's data paths from environment values and keeps two processes from using
 * one data folder. The staging folder and lock file are computed from the database path's text, so
 * they land beside it. hold_lock() claims the folder and leaves a name in the lock file, which
 * lock_holder() can read back without touching the lock itself.
 */
#include "paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qv::paths {
namespace {

bool usable_home(std::string_view home) {
  if (home.empty() || home.front() != '/') return false;
  return home.find_first_not_of('/') != std::string_view::npos;  // not "/" or "//"
}

// Keeps the last character even when it is a slash, so "//" becomes "/" and not an empty text.
std::string strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::optional<std::string> data_folder(const char* xdg_data_home, const char* home) {
  std::string base;
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    base = strip_trailing_slashes(xdg_data_home);
  } else if (home != nullptr && usable_home(home)) {
    base = strip_trailing_slashes(home) + "/.local/share";
  } else {
    return std::nullopt;
  }
  // An XDG_DATA_HOME of "/" leaves base as "/", which already ends in the separator.
  if (base != "/") base += '/';
  base += kAppId;
  return base;
}

std::optional<std::string> data_folder_from_env() {
  return data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::string database_path(std::string_view data_folder) {
  std::string p(data_folder);
  p += '/';
  p += kDatabaseName;
  return p;
}

namespace {

// `name` in the folder that holds the file `path`.
std::string beside(std::string_view path, std::string_view name) {
  // A bare "x.db" gives "./Deleting", "/x.db" gives "/Deleting" and "/d/x.db" gives "/d/Deleting".
  const auto slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string(".")
                    : slash == 0                    ? std::string("/")
                                                    : std::string(path.substr(0, slash));
  if (dir != "/") dir += '/';
  dir += name;
  return dir;
}

}  // namespace

std::string staging_folder_for(std::string_view database_path) {
  return beside(database_path, kStagingName);
}

std::string lock_file_for(std::string_view database_path) {
  return beside(database_path, kLockName);
}

Status usable_folder(const std::string& folder) {
  // By the effective ids, as every later open is checked. W_OK fails with
  // EROFS on a read-only mount.
  if (::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return Status::from_errno(errno, folder);
  }
  return Status::ok();
}

Lock hold_lock(const std::string& lock_file, std::string_view holder) {
  // Opened without O_TRUNC, because a process about to be refused would otherwise erase the
  // holder's name. O_NOFOLLOW makes a symbolic link at this path end as Unavailable.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Lock::Unavailable;
  int rc;
  do {
    // flock() belongs to the open file description, so a second call in the same process is
    // refused too.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    // The descriptor is never closed. Naming ourselves is a courtesy to the
    // next one refused: failing to is no reason to give the lock up.
    if (!holder.empty() && ::ftruncate(fd, 0) == 0) {
      // The file was emptied first, so a shorter text leaves no tail of an earlier one.
      const std::string text = std::string(holder) + " " + std::to_string(::getpid()) + "\n";
      [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    }
    return Lock::Taken;
  }
  // Read before close(), which may overwrite errno.
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  return held ? Lock::HeldElsewhere : Lock::Unavailable;
}

// Does not test the lock: the text stays after its writer exits, so the answer means something
// only once hold_lock() has returned HeldElsewhere.
std::optional<std::string> lock_holder(const std::string& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buffer[128];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  // "quorvane 1234" yields "quorvane"; a holder name containing a space would be cut there.
  const std::string_view name = text.substr(0, text.find_first_of(" \n"));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace qv::paths
