#include "fsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "utf8.h"

namespace qv::fsx {

namespace {

// The fixed head of one record that getdents64 packs into the buffer, before
// the NUL-terminated name. Read field by field with memcpy: records are only
// 8-byte aligned by convention, and we would rather not rely on it.
struct RecordHead {
  std::uint64_t ino;
  std::int64_t off;
  std::uint16_t reclen;
  std::uint8_t type;
};
constexpr std::size_t kNameOffset = offsetof(RecordHead, type) + sizeof(std::uint8_t);

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

ListError invalid_path(const std::string& path) {
  ListError e;
  e.kind = ListError::Kind::Other;
  e.sys_errno = EINVAL;
  e.text = utf8::repair(path) + ": path holds a NUL byte";
  return e;
}

Kind kind_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return Kind::File;
    case S_IFDIR:
      return Kind::Folder;
    case S_IFLNK:
      return Kind::Link;
    default:
      return Kind::Other;
  }
}

Kind kind_of_dtype(std::uint8_t type) {
  switch (type) {
    case DT_REG:
      return Kind::File;
    case DT_DIR:
      return Kind::Folder;
    case DT_LNK:
      return Kind::Link;
    default:
      return Kind::Other;
  }
}

struct ThreadBuffer {
  std::unique_ptr<std::byte[]> bytes;
  bool leased = false;
};
thread_local ThreadBuffer t_buffer;

// How reading one entry's figures went.
enum class StatOutcome { Ok, Vanished, Refused, Unknown };

// Figures of one entry, relative to the folder's descriptor and never through a
// final symbolic link. AT_NO_AUTOMOUNT keeps a listing from mounting anything.
StatOutcome fill_figures(int dir_fd, const char* name, std::uint8_t dtype, Entry& entry, int& err) {
  struct statx stx {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_MTIME | STATX_ATIME | STATX_BLOCKS;
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &stx) != 0) {
    err = errno;
    // Removed between the bulk read and now: it is no longer part of the folder.
    if (err == ENOENT) return StatOutcome::Vanished;
    if (err == EACCES || err == EPERM) return StatOutcome::Refused;
    // The entry itself cannot tell (a network mount whose connection is gone,
    // an I/O error): it stays, with only what the folder's record says.
    entry.kind = kind_of_dtype(dtype);
    return StatOutcome::Unknown;
  }
  entry.kind = (stx.stx_mask & STATX_TYPE) ? kind_of_mode(stx.stx_mode) : kind_of_dtype(dtype);
  entry.mtime = (stx.stx_mask & STATX_MTIME) ? stx.stx_mtime.tv_sec : 0;
  entry.atime = (stx.stx_mask & STATX_ATIME) ? stx.stx_atime.tv_sec : 0;
  entry.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  if (entry.kind == Kind::File && (stx.stx_mask & STATX_BLOCKS)) {
    entry.alloc = stx.stx_blocks * 512;
    entry.private_bytes = entry.alloc;
  }
  return StatOutcome::Ok;
}

std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

class RealFs final : public Fs {
 public:
  ListResult list_dir(const std::string& folder) override { return fsx::list_dir(folder); }
};

}  // namespace

ListError ListError::from_errno(int sys_errno, const std::string& path) {
  ListError e;
  e.kind = (sys_errno == EPERM || sys_errno == EACCES) ? Kind::Denied : Kind::Other;
  e.sys_errno = sys_errno;
  e.text = utf8::repair(path) + ": " + std::strerror(sys_errno);
  return e;
}

Status ListError::to_status() const {
  return Status(kind == Kind::Denied ? Code::Denied : Code::Other, text, sys_errno);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace detail {

BufferLease::BufferLease() {
  if (t_buffer.leased) {
    // Two listings sharing one buffer would overwrite each other's records.
    std::fputs("fsx: nested use of the listing buffer on one thread\n", stderr);
    std::abort();
  }
  if (!t_buffer.bytes) {
    t_buffer.bytes = std::make_unique<std::byte[]>(kListBufferBytes);  // zero-filled
  }
  t_buffer.leased = true;
  bytes_ = std::span<std::byte>(t_buffer.bytes.get(), kListBufferBytes);
}

BufferLease::~BufferLease() { t_buffer.leased = false; }

}  // namespace detail

ListResult list_dir(const std::string& folder) {
  if (holds_nul(folder)) return invalid_path(folder);

  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return ListError::from_errno(errno, folder);

  detail::BufferLease lease;
  std::span<std::byte> buf = lease.bytes();
  std::vector<Entry> entries;
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return ListError::from_errno(errno, folder);

    for (ssize_t pos = 0; pos < n;) {
      const std::byte* rec = buf.data() + pos;
      std::uint16_t reclen = 0;
      std::uint8_t dtype = DT_UNKNOWN;
      std::memcpy(&reclen, rec + offsetof(RecordHead, reclen), sizeof reclen);
      std::memcpy(&dtype, rec + offsetof(RecordHead, type), sizeof dtype);
      if (reclen <= kNameOffset || pos + reclen > n) {
        // The kernel never packs such a record; stop rather than read past it.
        return ListError::from_errno(EIO, folder);
      }
      pos += reclen;

      const char* name = reinterpret_cast<const char*>(rec + kNameOffset);
      const std::string_view raw(name, ::strnlen(name, reclen - kNameOffset));
      if (raw == "." || raw == "..") continue;

      Entry entry;
      int err = 0;
      switch (fill_figures(dir.get(), name, dtype, entry, err)) {
        case StatOutcome::Vanished:
          continue;
        case StatOutcome::Refused:
          // A folder we may list but not search (read without execute) would
          // otherwise come back with every size at 0 and no sign of trouble.
          return ListError::from_errno(err, folder);
        case StatOutcome::Unknown:
        case StatOutcome::Ok:
          break;
      }
      if (utf8::is_valid(raw)) {
        entry.name.assign(raw);
      } else {
        entry.name = utf8::repair(raw);
        entry.name_repaired = true;
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(const std::string& path) {
  if (holds_nul(path)) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // Blocks free to the super-user only (f_bfree) are not space the user can have.
  return std::pair{mul_saturating(vfs.f_frsize, vfs.f_bavail),
                   mul_saturating(vfs.f_frsize, vfs.f_blocks)};
}

bool exists(const std::string& path) {
  if (holds_nul(path)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> real_path(const std::string& path) {
  if (holds_nul(path)) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

Fs& Fs::real() {
  static RealFs fs;
  return fs;
}

}  // namespace qv::fsx
