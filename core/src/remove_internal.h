// What the removal's files share beneath remove.h: the text rules a path must
// pass before the disk is touched, and the primitives that work along open
// folder descriptors. Not for use outside the removal module.
//
// Every function is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsx.h"
#include "status.h"

namespace qv::remove::internal {

// ---- Path text --------------------------------------------------------------

// Absolute, at least one component, and written the one way the system writes
// it: no empty component, no "." or "..", no trailing "/".
bool canonical(std::string_view p);

// A folder we may work below: absolute and not the root itself.
bool usable_root(std::string_view root);

// The folder as "/a/b", whatever separators it was written with.
std::string normalized(std::string_view folder);

// Bytes as text for a message: invalid UTF-8 repaired.
std::string text_of(std::string_view bytes);

// The system's text for `err` at `path`.
std::string errno_text(int err, std::string_view path);

// ---- Descriptors --------------------------------------------------------------

// openat() of a folder with O_PATH, following a final link only when `follow`.
// Retries on EINTR; the descriptor, or -1 with errno set.
int open_path_dir(int dirfd, const char* name, bool follow);

// Whether `name` in `dirfd` is a symbolic link itself.
bool is_link_at(int dirfd, const char* name);

// The folder that holds a path, and the path's last component (as bytes).
struct Parent {
  fsx::UniqueFd fd;
  std::string name;
};

// Opens the folder that holds `path` by walking down from `root` one component
// at a time without following any link below `root` (`root` itself is opened
// as written: a home folder may well sit behind a link). `path` must be
// canonical and lie strictly below `root`, which must be usable; a link on the
// way gives an error whose sys_errno() is ELOOP.
Result<Parent> open_parent(std::string_view root, std::string_view path);

// Which mount an entry belongs to, its mode and its allocated blocks. Mount
// ids tell bind mounts apart, which share their device with the folder they
// are mounted in; the device is the fallback for kernels without STATX_MNT_ID.
struct Where {
  bool has_mnt = false;
  std::uint64_t mnt = 0;
  std::uint32_t dev_major = 0;
  std::uint32_t dev_minor = 0;
  std::uint32_t mode = 0;
  std::uint64_t blocks = 0;
};

// The open descriptor's own entry; none (errno set) when statx fails.
std::optional<Where> where_fd(int fd);
// The entry `name` in `dirfd`, a final link not followed.
std::optional<Where> where_entry(int dirfd, const std::string& name);

bool same_device(const Where& a, const Where& b);
bool same_mount(const Where& a, const Where& b);

// Gives the owner read, write and search on a folder, through its descriptor
// (opened with O_PATH). Nothing for anything else; failures are ignored.
void make_owner_writable(int path_fd, std::uint32_t mode);

// Creates `folder` and its missing parents with mode 0700.
Status make_folders(std::string_view folder);

// renameat() that never replaces an entry: 0, EEXIST when the target is taken,
// or another errno.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Where an open folder really lies, links resolved; none if the kernel cannot say.
std::optional<std::string> real_path_of(int fd);

// Whether the folder `name` in the open folder `parent_fd` has another mount
// inside it. Anything that is not a folder has none.
bool holds_a_mount(int parent_fd, const std::string& name, std::uint32_t mode);

// ---- Listing a folder from its descriptor ---------------------------------------
// Raw names, never repaired: a name that is not UTF-8 must still be removable.

struct Listed {
  std::string name;
  unsigned char type;  // d_type
};

// Appends the entries of the open folder `fd` but "." and ".." to `out`; 0 or
// the errno of the listing.
int list_fd(int fd, std::vector<Listed>& out);

// The text of a failed listing: "Denied", or the error with its path.
std::string listing_error(int err, std::string_view path);

}  // namespace qv::remove::internal
