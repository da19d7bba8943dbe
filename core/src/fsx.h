// The file-system primitives every measurement rests on: listing one folder in
// bulk, the free and total bytes of a volume, and whether anything is at a path.
//
// Only this module (with `run` and `watch`) makes Linux system calls. Code above
// it reads folders through `fsx::Fs`, so tests can serve listings from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "status.h"

namespace qv::fsx {

// What an entry is. The numbers are part of the contract (stored and compared).
enum class Kind : std::uint8_t {
  File = 0,  // regular file
  Folder = 1,
  Link = 2,   // symbolic link, never followed
  Other = 3,  // socket, device, fifo, or a type the system did not tell
};

// One entry of a folder listing. A plain value; safe to copy between threads.
struct Entry {
  // The name as UTF-8, every invalid byte sequence replaced by U+FFFD. When
  // `name_repaired` is set the text no longer names the entry on disk.
  std::string name;
  // Seconds part of the modification time; 0 when the system did not tell.
  std::int64_t mtime = 0;
  // Seconds part of the last access time; 0 when the system did not tell.
  // Reading the figures never moves it: only reading the file does.
  std::int64_t atime = 0;
  // Allocated bytes of a regular file (st_blocks * 512); 0 for every other kind.
  std::uint64_t alloc = 0;
  // Bytes that removing the file would give back. Linux reports no clone-aware
  // figure, so this equals `alloc`. 0 for every other kind.
  std::uint64_t private_bytes = 0;
  // Device that holds the entry (dev_t, full width); 0 when not told.
  std::uint64_t dev = 0;
  Kind kind = Kind::Other;
  // The name held invalid UTF-8 and was repaired.
  bool name_repaired = false;

  bool operator==(const Entry&) const = default;
};

// Why a listing failed. Only refusals by the system are told apart.
struct ListError {
  enum class Kind : std::uint8_t {
    Denied,  // EPERM or EACCES: the user (or we) may not read it
    Other,   // anything else: missing, not a folder, I/O error, bad path text
  };
  Kind kind = Kind::Other;
  int sys_errno = 0;
  // "<path>: <strerror text>"; may reach the user inside a cleanup's reason.
  std::string text;

  bool denied() const { return kind == Kind::Denied; }
  // EPERM/EACCES give Denied, every other errno Other.
  static ListError from_errno(int sys_errno, const std::string& path);
  // The same failure as a Status (Code::Denied or Code::Other, same errno and text).
  Status to_status() const;
};

// The entries of one folder, or why there are none. Never part of a folder.
class [[nodiscard]] ListResult final {
 public:
  ListResult(std::vector<Entry> entries) : v_(std::move(entries)) {}  // NOLINT: implicit
  ListResult(ListError error) : v_(std::move(error)) {}               // NOLINT: implicit

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  std::vector<Entry>& value() & { return std::get<0>(v_); }
  const std::vector<Entry>& value() const& { return std::get<0>(v_); }
  std::vector<Entry>&& value() && { return std::get<0>(std::move(v_)); }
  std::vector<Entry>& operator*() & { return value(); }
  const std::vector<Entry>& operator*() const& { return value(); }
  std::vector<Entry>* operator->() { return &value(); }
  const std::vector<Entry>* operator->() const { return &value(); }

  // Requires: !has_value().
  const ListError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::vector<Entry>, ListError> v_;
};

// Lists one folder: every entry but "." and "..", in the order the system
// delivers them, figures taken relative to the folder's own descriptor (a name
// is never joined to the path and looked up again). Symbolic links are never
// followed. Fails with Other before any system call when `folder` holds a NUL.
// Any failure of a bulk read, or a refusal to read an entry's figures, fails the
// whole listing: no partial folder is ever returned. An entry that vanishes
// between the read and its figures is left out; one whose figures fail for
// another reason (a dead network mount) is kept with the kind the folder's
// record gives and every figure 0, device included.
// Safe from any thread; each thread uses its own 128 KiB buffer.
ListResult list_dir(const std::string& folder);

// (available bytes, total bytes) of the volume that holds `path`; available
// excludes the blocks only the super-user may use. None on any failure.
std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(const std::string& path);

// True when anything is at `path`, a dangling symbolic link included. False for
// every error and for a path holding a NUL.
bool exists(const std::string& path);

// Where `path` really lies: absolute, every link resolved, no "." or "..".
// None when it does not exist or cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

// The folder listing behind an interface, so the walk and its tests can swap it.
// Implementations are safe from any thread.
class Fs {
 public:
  virtual ~Fs() = default;
  // One call per folder; same contract as fsx::list_dir.
  virtual ListResult list_dir(const std::string& folder) = 0;
  // Same contract as fsx::disk_space. Behind the interface so that a test's
  // figures do not move with whatever else is writing to the machine's disk.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(
      const std::string& path) {
    return fsx::disk_space(path);
  }
  // The real file system (fsx::list_dir). Lives for the whole process.
  static Fs& real();
};

// Owns one file descriptor and closes it when it ends. One thread at a time.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Size of each thread's listing buffer.
inline constexpr std::size_t kListBufferBytes = 128 * 1024;

namespace detail {
// Holds the calling thread's listing buffer (created zero-filled on first use,
// kept until the thread ends) for as long as the lease lives. A second lease on
// the same thread while one is alive is a programming error: it aborts.
// Exposed for tests; code outside fsx has no reason to use it.
class BufferLease final {
 public:
  BufferLease();
  ~BufferLease();
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  std::span<std::byte> bytes() const { return bytes_; }

 private:
  std::span<std::byte> bytes_;
};
}  // namespace detail

}  // namespace qv::fsx
