// Test doubles for fsx::Fs: listings served from memory, and a wrapper that
// makes listings fail below a chosen folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fsx.h"

namespace qv::testing {

// An in-memory folder tree. Paths are absolute, with "/" between components
// and no trailing "/". Adding an entry creates its missing parent folders.
// Filled on one thread, then listed from any number of threads (list_dir only
// reads).
class FakeFs final : public fsx::Fs {
 public:
  // Device id given to every entry unless one is set.
  static constexpr std::uint64_t kDev = 1;

  // A regular file of `alloc` allocated bytes (private bytes equal alloc).
  void add_file(const std::string& path, std::uint64_t alloc, std::int64_t mtime = 0);
  // A folder (empty unless entries are added below it).
  void add_folder(const std::string& path, std::int64_t mtime = 0, std::uint64_t dev = kDev);
  // A symbolic link; its target is never looked at by a listing.
  void add_link(const std::string& path, std::int64_t mtime = 0);
  // Any entry as given; `entry.name` is replaced by the last component of `path`.
  void add_entry(const std::string& path, fsx::Entry entry);
  // Listing `folder` fails with `error` (the folder itself stays in its parent).
  void fail(const std::string& folder, fsx::ListError error);
  // Shorthand: listing `folder` is refused (EACCES).
  void deny(const std::string& folder);

  // Entries in the order they were added. A path that was never added as a
  // folder fails like a missing one (ENOENT, Other).
  fsx::ListResult list_dir(const std::string& folder) override;

  // Disk figures come from `source` (the real disk unless set), so a test that
  // reads figures through its own steady source sees the ones the engine sees.
  void disk_from(fsx::Fs& source) { disk_source_ = &source; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(
      const std::string& path) override {
    return disk_source_ ? disk_source_->disk_space(path) : fsx::disk_space(path);
  }

 private:
  void ensure_folder(const std::string& path);
  void put(const std::string& path, fsx::Entry entry);

  std::map<std::string, std::vector<fsx::Entry>> folders_;
  std::map<std::string, fsx::ListError> failures_;
  fsx::Fs* disk_source_ = nullptr;
};

// Passes listings through to `inner`, except that `under` and every folder
// below it (component-wise: "/a/b" covers "/a/b/c", not "/a/bc") fail with
// `error`. Safe from any thread when `inner` is.
class FailingFs final : public fsx::Fs {
 public:
  FailingFs(fsx::Fs& inner, std::string under, fsx::ListError error);
  // Refuses (EACCES) below `under`.
  FailingFs(fsx::Fs& inner, std::string under);

  fsx::ListResult list_dir(const std::string& folder) override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_space(
      const std::string& path) override {
    return inner_.disk_space(path);
  }

 private:
  fsx::Fs& inner_;
  std::string under_;
  fsx::ListError error_;
};

}  // namespace qv::testing
