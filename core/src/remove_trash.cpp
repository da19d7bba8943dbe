#include "remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "fsx.h"
#include "path_text.h"
#include "remove_internal.h"

namespace qv::remove {
namespace {

using fsx::UniqueFd;
using internal::errno_text;
using internal::holds_a_mount;
using internal::is_link_at;
using internal::make_folders;
using internal::make_owner_writable;
using internal::normalized;
using internal::open_parent;
using internal::open_path_dir;
using internal::rename_noreplace;
using internal::same_device;
using internal::same_mount;
using internal::text_of;
using internal::usable_root;
using internal::where_entry;
using internal::where_fd;
using path_text::at_or_below;

int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

// At most `limit` bytes of `text`, cut at a character boundary.
std::string cut_utf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

constexpr size_t kNameMax = 255;  // NAME_MAX of every Linux file system we write to

std::string percent_encoded(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (unreserved || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string deletion_date() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// The name in the Trash for the `n`th try: "a.txt", "a.2.txt", "a.3.txt", ...,
// short enough that its info file's name fits.
std::string trash_name(const std::string& base, int n) {
  constexpr size_t kInfoSuffix = sizeof(".trashinfo") - 1;
  std::string stem = base;
  std::string ext;
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  const std::string number = n > 1 ? "." + std::to_string(n) : "";
  const size_t limit = kNameMax - kInfoSuffix;
  if (stem.size() + number.size() + ext.size() > limit) {
    if (ext.size() + number.size() >= limit) ext.clear();
    stem = cut_utf8(stem, limit - number.size() - ext.size());
  }
  return stem + number + ext;
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::from_errno(errno, "");
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Status::ok();
}

constexpr std::string_view kOtherDiskThanTrash = "It is on another disk than the Trash";

}  // namespace

Result<std::string> stage(const std::string& path, const std::string& staging,
                          const Options& options) {
  if (auto reason = refuse(path, options)) return Status(Code::Invalid, *reason, EINVAL);
  if (at_or_below(staging, path)) {
    return Status(Code::Invalid,
                  text_of(staging) + ": the staging folder lies inside " + text_of(path), EINVAL);
  }
  if (Status made = make_folders(staging); !made) return made;
  // A link in place of the staging folder would take the item to wherever it
  // points, where the freeing never looks: the bytes would be recorded as
  // given back while they stay on the disk.
  UniqueFd into(open_path_dir(AT_FDCWD, staging.c_str(), false));
  if (!into) {
    const int err = errno;
    if ((err == ELOOP || err == ENOTDIR) && is_link_at(AT_FDCWD, staging.c_str())) {
      return Status(Code::Invalid, text_of(staging) + " is a symbolic link", ELOOP);
    }
    return Status::from_errno(err, text_of(staging));
  }
  auto parent = open_parent(options.home, path);
  if (!parent) return parent.status();
  const int pfd = parent->fd.get();
  const auto item = where_entry(pfd, parent->name);
  if (!item) return Status::from_errno(errno, text_of(path));
  const auto holder = where_fd(pfd);
  if (!holder || !same_mount(*holder, *item)) {
    // A mount point: never moved, never wiped in its place.
    return Status(Code::Busy, text_of(path) + ": " + std::string(kMountPoint), EBUSY);
  }
  if (holds_a_mount(pfd, parent->name, item->mode)) {
    // The rename would carry the mount into the staging folder, where the
    // wipe leaves it and the user's disk sits out of sight.
    return Status(Code::Busy, text_of(path) + ": " + std::string(kMountInside), EBUSY);
  }

  const std::string stamp = std::to_string(options.now_ms ? options.now_ms() : now_ms()) + "-";
  // The name keeps room for the stamp and a number when a name is taken.
  const std::string name = cut_utf8(text_of(parent->name), kNameMax - stamp.size() - 8);
  bool widened = false;
  for (int n = 1; n <= 1000; ++n) {
    const std::string target = stamp + name + (n > 1 ? "-" + std::to_string(n) : "");
    const int err = rename_noreplace(pfd, parent->name, into.get(), target);
    if (err == 0) return normalized(staging) + "/" + target;
    if (err == EEXIST) continue;
    if ((err == EACCES || err == EPERM) && !widened) {
      // Moving a folder rewrites its "..", which needs write permission on it.
      UniqueFd folder(open_path_dir(pfd, parent->name.c_str(), false));
      if (folder) {
        if (const auto w = where_fd(folder.get())) make_owner_writable(folder.get(), w->mode);
      }
      widened = true;
      --n;
      continue;
    }
    return Status::from_errno(err, text_of(path));
  }
  return Status::from_errno(EEXIST, text_of(path));
}

std::optional<std::string> to_trash(const std::string& path, const Options& options) {
  if (auto reason = refuse(path, options)) return reason;
  if (!usable_root(options.trash)) return std::string("There is no Trash folder");
  const std::string files = options.trash + "/files";
  const std::string info = options.trash + "/info";
  if (Status s = make_folders(files); !s) return s.message();
  if (Status s = make_folders(info); !s) return s.message();
  UniqueFd files_fd(open_path_dir(AT_FDCWD, files.c_str(), true));
  if (!files_fd) return errno_text(errno, files);
  UniqueFd info_fd(open_path_dir(AT_FDCWD, info.c_str(), true));
  if (!info_fd) return errno_text(errno, info);

  auto parent = open_parent(options.home, path);
  if (!parent) return parent.status().message();
  const int pfd = parent->fd.get();
  const auto item = where_entry(pfd, parent->name);
  if (!item) return errno_text(errno, path);
  const auto holder = where_fd(pfd);
  if (!holder || !same_mount(*holder, *item)) return std::string(kMountPoint);
  if (holds_a_mount(pfd, parent->name, item->mode)) return std::string(kMountInside);
  const auto trash_where = where_fd(files_fd.get());
  if (!trash_where || !same_device(*trash_where, *item)) return std::string(kOtherDiskThanTrash);

  const std::string contents =
      "[Trash Info]\nPath=" + percent_encoded(path) + "\nDeletionDate=" + deletion_date() + "\n";
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = trash_name(parent->name, n);
    const std::string info_name = name + ".trashinfo";
    // The info file comes first and is created exclusively: it claims the name.
    UniqueFd note(::openat(info_fd.get(), info_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!note) {
      if (errno == EEXIST) continue;
      return errno_text(errno, info + "/" + info_name);
    }
    Status written = write_all(note.get(), contents);
    if (written && ::close(note.release()) != 0) written = Status::from_errno(errno, "");
    if (!written) {
      ::unlinkat(info_fd.get(), info_name.c_str(), 0);
      return errno_text(written.sys_errno(), info + "/" + info_name);
    }
    const int err = rename_noreplace(pfd, parent->name, files_fd.get(), name);
    if (err == 0) return std::nullopt;
    ::unlinkat(info_fd.get(), info_name.c_str(), 0);
    if (err == EEXIST) continue;  // a file without its info file holds the name
    if (err == EXDEV) return std::string(kOtherDiskThanTrash);
    return errno_text(err, path);
  }
  return errno_text(EEXIST, path);
}

}  // namespace qv::remove
