/*
 * Serves folder listings from a map of folder path to entries, and injects errors into listings.
 * Adding an entry first makes sure its parent chain exists, then places it in the parent's list,
 * so a folder appears both as an entry above and as a key of its own. Listing looks for a planned
 * failure before it looks for entries. The wrapper class decides by path alone whether to fail or
 * to ask the filesystem it wraps.
 */
#include "testing/fake_fs.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "path_text.h"

namespace qv::testing {

namespace {

// Gives "/a/" and "/a" the same map key; the size check keeps "/" from becoming empty.
std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/a/b" -> "/a"; "/a" -> "/"; "/" -> "" (no parent).
std::string parent_of(const std::string& path) {
  if (path == "/") return {};
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // For "/a" the slash is at 0, and a plain substr would give the empty text that means no parent.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Built here rather than with ListError::from_errno, so that the shared test
// library needs nothing of fsx but its header.
fsx::ListError error_for(int sys_errno, const std::string& path) {
  fsx::ListError e;
  e.kind = (sys_errno == EPERM || sys_errno == EACCES) ? fsx::ListError::Kind::Denied
                                                       : fsx::ListError::Kind::Other;
  e.sys_errno = sys_errno;
  e.text = path + ": " + std::strerror(sys_errno);
  return e;
}


}  // namespace

void FakeFs::ensure_folder(const std::string& path) {
  // An existing key ends the recursion and keeps the folder from being entered twice in its
  // parent. For "/a/b/c" on an empty tree, the calls climb to "/", then add "a" to "/", "b" to
  // "/a" and "c" to "/a/b".
  if (folders_.count(path)) return;
  folders_[path];
  const std::string parent = parent_of(path);
  if (parent.empty()) return;
  ensure_folder(parent);
  fsx::Entry e;
  e.name = name_of(path);
  e.kind = fsx::Kind::Folder;
  e.dev = kDev;
  folders_[parent].push_back(std::move(e));
}

void FakeFs::put(const std::string& raw_path, fsx::Entry entry) {
  const std::string path = trimmed(raw_path);
  const std::string parent = parent_of(path);
  ensure_folder(parent);
  entry.name = name_of(path);
  auto& list = folders_[parent];
  for (auto& existing : list) {
    if (existing.name == entry.name) {
      // Adding a name again replaces the entry in place, keeping its position. A folder first
      // created implicitly can so get its real mtime and device later.
      existing = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

void FakeFs::add_file(const std::string& path, std::uint64_t alloc, std::int64_t mtime) {
  fsx::Entry e;
  e.kind = fsx::Kind::File;
  e.alloc = alloc;
  e.private_bytes = alloc;
  e.mtime = mtime;
  e.dev = kDev;
  put(path, std::move(e));
}

void FakeFs::add_folder(const std::string& raw_path, std::int64_t mtime, std::uint64_t dev) {
  const std::string path = trimmed(raw_path);
  fsx::Entry e;
  e.kind = fsx::Kind::Folder;
  e.mtime = mtime;
  e.dev = dev;
  // The root has no parent to be listed in, so it only gets its key.
  if (!parent_of(path).empty()) put(path, std::move(e));
  // Creates an empty list if there is none, and leaves children added earlier untouched.
  folders_[path];
}

void FakeFs::add_link(const std::string& path, std::int64_t mtime) {
  fsx::Entry e;
  e.kind = fsx::Kind::Link;
  e.mtime = mtime;
  e.dev = kDev;
  put(path, std::move(e));
}

void FakeFs::add_entry(const std::string& path, fsx::Entry entry) {
  const bool folder = entry.kind == fsx::Kind::Folder;
  put(path, std::move(entry));
  if (folder) folders_[trimmed(path)];
}

void FakeFs::fail(const std::string& folder, fsx::ListError error) {
  failures_[trimmed(folder)] = std::move(error);
}

void FakeFs::deny(const std::string& folder) { fail(folder, error_for(EACCES, trimmed(folder))); }

fsx::ListResult FakeFs::list_dir(const std::string& raw_folder) {
  const std::string folder = trimmed(raw_folder);
  // Checked first, so a failure also applies to a folder that was never added.
  if (auto f = failures_.find(folder); f != failures_.end()) return f->second;
  // Uses find, since operator[] would insert a missing folder and so write to the map during a
  // listing.
  auto it = folders_.find(folder);
  if (it == folders_.end()) return error_for(ENOENT, folder);
  return it->second;
}

FailingFs::FailingFs(fsx::Fs& inner, std::string under, fsx::ListError error)
    : inner_(inner), under_(trimmed(std::move(under))), error_(std::move(error)) {}

// `under` is copied, not moved, because the same argument list reads it twice in no fixed order.
FailingFs::FailingFs(fsx::Fs& inner, std::string under)
    : FailingFs(inner, under, error_for(EACCES, under)) {}

fsx::ListResult FailingFs::list_dir(const std::string& raw_folder) {
  const std::string folder = trimmed(raw_folder);
  if (path_text::at_or_below(folder, under_)) {
    // The text is rebuilt to name the folder asked for: with "/a" failing, listing "/a/b" reports
    // "/a/b". Only the errno and kind of the given error are kept.
    fsx::ListError e = error_for(error_.sys_errno, folder);
    e.kind = error_.kind;
    return e;
  }
  return inner_.list_dir(raw_folder);
}

}  // namespace qv::testing
