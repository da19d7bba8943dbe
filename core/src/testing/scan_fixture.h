// A home folder for whole-scan tests: catalog places a little over the item
// floor, projects with real git repositories (backdated, with uncommitted
// files, unpushed commits, lock files and without), Node versions with a
// default and a pin, a game-store manifest (and one that points outside the
// store), Photos and Music libraries, large media, an old installer, the Trash,
// a folder the walk may not list, and the staging folder with an entry.
//
// Space is allocated with fallocate, never sparse, so the walk measures what a
// real home would hold. Fake xcrun, lsof and docker scripts answer for the
// tools; git is the real one, run only on the repositories made here.
// One thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace qv::testing {

class ScanFixture final {
 public:
  // A little over the 20,000,000-byte item floor.
  static constexpr std::uint64_t kPlaceBytes = 21'000'000;
  // At the big-file floor of the walk.
  static constexpr std::uint64_t kBigBytes = 300'000'000;
  // What the fixture needs on the file system of `root`, with some room.
  static constexpr std::uint64_t kNeededBytes = 2'500'000'000;

  // Builds everything below `root` (which must exist): root/home is the home
  // folder, root/tools the fake tools, root/remotes the repositories pushed
  // to. Times are counted back from `now`. Fails the running test (and leaves
  // `ok()` false) when something cannot be made.
  ScanFixture(const std::string& root, std::int64_t now);

  bool ok() const { return ok_; }
  // Whether the installer's download address could be recorded (the file
  // system takes user extended attributes).
  bool origin_recorded() const { return origin_recorded_; }

  const std::string& home() const { return home_; }
  std::string at(const std::string& rel) const { return home_ + "/" + rel; }
  // The staging folder beside the database, as the engine computes it.
  const std::string& staging() const { return staging_; }
  // The home Trash (holds files/ and info/).
  const std::string& trash() const { return trash_; }
  // A folder whose mode lets nobody list it.
  const std::string& locked() const { return locked_; }
  const std::string& xcrun() const { return xcrun_; }
  const std::string& lsof() const { return lsof_; }
  const std::string& docker() const { return docker_; }

 private:
  void build(std::int64_t now);
  void fail(const std::string& what);
  // A file of exactly `bytes` bytes, allocated (not sparse), with its parents.
  void allocated(const std::string& rel, std::uint64_t bytes);
  // A small text file with its parents.
  void text(const std::string& rel, const std::string& content);
  // Runs git in `dir` with commit times set to `when`.
  void git(const std::string& dir, const std::string& args, std::int64_t when);
  // Makes projects/<name> a repository with everything committed once and
  // pushed to a bare repository in root/remotes.
  void pushed_repo(const std::string& name, std::int64_t when);
  // Sets the modification time of `rel` and everything below it.
  void backdate(const std::string& rel, std::int64_t when);

  bool ok_ = true;
  bool origin_recorded_ = false;
  std::string root_;
  std::string home_;
  std::string staging_;
  std::string trash_;
  std::string locked_;
  std::string xcrun_;
  std::string lsof_;
  std::string docker_;
};

// Free bytes for an unprivileged user on the file system that holds `path`;
// 0 when unknown.
std::uint64_t free_bytes(const std::string& path);

// Drops the capabilities that let root read any folder (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH) from the calling thread and every thread it starts
// later, so a folder's permission bits hold for root too. Call it before any
// other thread exists. False when the system refused.
bool drop_read_override();

}  // namespace qv::testing
