#include "remove_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "path_text.h"
#include "remove.h"
#include "utf8.h"

namespace qv::remove::internal {
namespace {

using fsx::UniqueFd;

std::optional<Where> where_at(int dirfd, const char* name, int flags) {
  struct statx stx {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_BLOCKS | STATX_MNT_ID;
  if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, mask, &stx) != 0) return std::nullopt;
  Where w;
  w.has_mnt = (stx.stx_mask & STATX_MNT_ID) != 0;
  w.mnt = stx.stx_mnt_id;
  w.dev_major = stx.stx_dev_major;
  w.dev_minor = stx.stx_dev_minor;
  w.mode = stx.stx_mode;
  w.blocks = (stx.stx_mask & STATX_BLOCKS) ? stx.stx_blocks : 0;
  return w;
}

thread_local std::unique_ptr<char[]> t_dents;

// Undoes the octal escapes (\040 for a blank, \011, \012, \134) with which
// the kernel writes a path field of mountinfo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Whether some mount point of this process lies strictly inside the folder
// `folder` (a real path, links resolved). The mount table is the one place
// that knows: a bind mount of the same file system shows on neither the
// device nor anything a listing sees, and walking a large cache to compare
// mount ids would cost as much as deleting it. No table (no /proc) finds
// none; the wipe still never enters another mount.
bool mount_inside(const std::string& folder) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd table(fd);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // "id parent major:minor root mount-point options ...": the fifth field.
    std::string_view fields[5];
    int count = 0;
    std::string_view rest = line;
    while (count < 5 && !rest.empty()) {
      const size_t blank = rest.find(' ');
      fields[count++] = rest.substr(0, blank);
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
    if (count < 5 || fields[4].empty()) continue;
    const std::string mount_point = unescape_mount_field(fields[4]);
    if (path_text::below(mount_point, folder)) return true;
  }
  return false;
}

}  // namespace

// Absolute, at least one component, and written the one way the system writes
// it: no empty component, no "." or "..", no trailing "/". Only such text is
// sure to name what the user was shown.
bool canonical(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  if (p.find('\0') != std::string_view::npos) return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

// A folder we may work below: absolute and not the root itself. A guessed or
// empty home would put the whole disk in reach.
bool usable_root(std::string_view root) {
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string_view first;
  return path_text::ComponentCursor(root).next(first);
}

// The folder as "/a/b", whatever separators it was written with.
std::string normalized(std::string_view folder) {
  std::string out;
  for (const auto c : path_text::components(folder)) {
    out += '/';
    out += c;
  }
  return out.empty() ? "/" : out;
}

std::string text_of(std::string_view bytes) { return utf8::repair(bytes); }

std::string errno_text(int err, std::string_view path) {
  return Status::from_errno(err, text_of(path)).message();
}

int open_path_dir(int dirfd, const char* name, bool follow) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder that holds `path`, opened by walking down from `root` one
// component at a time without following any link below `root` (`root` itself
// is opened as written: a home folder may well sit behind a link).
Result<Parent> open_parent(std::string_view root, std::string_view path) {
  if (!usable_root(root)) return Status(Code::Invalid, std::string(kOutsideHome), EINVAL);
  if (!canonical(path)) return Status(Code::Invalid, std::string(kNotPlain), EINVAL);
  const auto rc = path_text::components(root);
  const auto pc = path_text::components(path);
  if (!path_text::below(path, root)) {
    return Status(Code::Invalid, text_of(path) + ": not inside " + text_of(root), EINVAL);
  }
  const std::string root_text(root);
  UniqueFd fd(open_path_dir(AT_FDCWD, root_text.c_str(), true));
  if (!fd) return Status::from_errno(errno, text_of(root));
  std::string walked = normalized(root);
  for (size_t i = rc.size(); i + 1 < pc.size(); ++i) {
    const std::string name(pc[i]);
    walked += "/" + name;
    UniqueFd next(open_path_dir(fd.get(), name.c_str(), false));
    if (!next) {
      const int err = errno;
      if ((err == ENOTDIR || err == ELOOP) && is_link_at(fd.get(), name.c_str())) {
        return Status(Code::Invalid, text_of(walked) + " is a symbolic link", ELOOP);
      }
      return Status::from_errno(err, text_of(walked));
    }
    fd = std::move(next);
  }
  return Parent{std::move(fd), std::string(pc.back())};
}

std::optional<Where> where_fd(int fd) { return where_at(fd, "", AT_EMPTY_PATH); }
std::optional<Where> where_entry(int dirfd, const std::string& name) {
  return where_at(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

bool same_device(const Where& a, const Where& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor;
}
bool same_mount(const Where& a, const Where& b) {
  if (a.has_mnt && b.has_mnt && a.mnt != b.mnt) return false;
  return same_device(a, b);
}

// Gives the owner read, write and search on a folder, through the descriptor
// so that nothing swapped in meanwhile is changed. Failures are ignored: the
// removal that follows reports what stays.
void make_owner_writable(int path_fd, uint32_t mode) {
  if (!S_ISDIR(mode) || (mode & 0700) == 0700) return;
  // fchmod refuses O_PATH descriptors; the descriptor's /proc entry names the
  // very same folder and needs no permission on it.
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path_fd);
  (void)::chmod(proc, (mode & 07777) | 0700);
}

// Creates `folder` and its missing parents with mode 0700.
Status make_folders(std::string_view folder) {
  if (!usable_root(folder))
    return Status(Code::Invalid, text_of(folder) + ": not a folder path", EINVAL);
  std::string built;
  for (const auto c : path_text::components(folder)) {
    built += "/";
    built += c;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::from_errno(errno, text_of(built));
    }
  }
  struct stat st {};
  if (::stat(built.c_str(), &st) != 0) return Status::from_errno(errno, text_of(built));
  if (!S_ISDIR(st.st_mode)) return Status::from_errno(ENOTDIR, text_of(built));
  return Status::ok();
}

// rename that never replaces: EEXIST when the target is taken. File systems
// without RENAME_NOREPLACE (some network file systems) get the same promise
// another way: anything but a folder is hard-linked under the new name, which
// fails atomically when the name is taken, then unlinked under the old one. A
// folder, or a file system without hard links, gets a look first and a plain
// rename; a plain rename can only ever replace an empty folder with a folder,
// and the folders we rename into are our own, written by one cleanup at a time.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  struct stat st {};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    // Without AT_SYMLINK_FOLLOW a link is linked as itself, never its target.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
      if (::unlinkat(from_dir, from.c_str(), 0) == 0) return 0;
      const int unlink_err = errno;
      (void)::unlinkat(to_dir, to.c_str(), 0);  // undo: the item stays where it was
      return unlink_err;
    }
    const int link_err = errno;
    if (link_err != EPERM && link_err != ENOTSUP && link_err != EOPNOTSUPP) return link_err;
  }
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
  return errno;
}

// Where an open folder really lies, links resolved; none if the kernel cannot say.
std::optional<std::string> real_path_of(int fd) {
  std::string buf(PATH_MAX, '\0');
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Whether the folder `name` in the open folder `parent_fd` has another mount
// inside it. Anything that is not a folder has none.
bool holds_a_mount(int parent_fd, const std::string& name, uint32_t mode) {
  if (!S_ISDIR(mode)) return false;
  const auto held = real_path_of(parent_fd);
  if (!held) return false;
  return mount_inside(path_text::join(*held, name));
}

int list_fd(int fd, std::vector<Listed>& out) {
  if (!t_dents) t_dents = std::make_unique<char[]>(fsx::kListBufferBytes);
  char* buf = t_dents.get();
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, fsx::kListBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      const char* name = d->d_name;
      if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
        out.push_back({std::string(name), d->d_type});
      }
      off += d->d_reclen;
    }
  }
}

std::string listing_error(int err, std::string_view path) {
  if (err == EACCES || err == EPERM) return "Denied";
  return "Other(code " + std::to_string(err) + ": " + std::strerror(err) + ": " + text_of(path) +
         ")";
}

}  // namespace qv::remove::internal
