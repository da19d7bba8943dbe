/*
 * Checks the paths that the data folder, database, staging folder and lock file get, and how the
 * lock behaves when it is free, held or impossible to take. The path tests compare returned texts.
 * The lock tests work in a temporary folder, because they need a real file, a second open
 * descriptor and a symbolic link to provoke each outcome.
 */
#include "paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace qv::paths {
namespace {

TEST(PathsTest, DataFolderFollowsXdgRulesAndNeverGuessesAHome) {
  struct Row {
    const char* name;
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  };
  // A relative or empty xdg value counts as unset, so "rel/x" with home "/home/ann" falls back to
  // "/home/ann/.local/share". A home that is "/", relative, empty or missing gives no folder at
  // all, so callers must handle nullopt.
  const Row rows[] = {
      {"xdg absolute", "/data/x", "/home/ann", "/data/x/com.veltrano.quorvane"},
      {"xdg trailing slash", "/data/x/", "/home/ann", "/data/x/com.veltrano.quorvane"},
      {"xdg relative ignored", "rel/x", "/home/ann", "/home/ann/.local/share/com.veltrano.quorvane"},
      {"xdg empty ignored", "", "/home/ann", "/home/ann/.local/share/com.veltrano.quorvane"},
      {"xdg unset", nullptr, "/home/ann/", "/home/ann/.local/share/com.veltrano.quorvane"},
      {"home is root", nullptr, "/", std::nullopt},
      {"home relative", nullptr, "ann", std::nullopt},
      {"home empty", nullptr, "", std::nullopt},
      {"nothing set", nullptr, nullptr, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(data_folder(r.xdg, r.home), r.want) << r.name;
}

TEST(PathsTest, StagingSitsBesideTheDatabase) {
  EXPECT_EQ(database_path("/d/com.veltrano.quorvane"), "/d/com.veltrano.quorvane/quorvane.db");
  EXPECT_EQ(staging_folder_for("/d/app/quorvane.db"), "/d/app/Deleting");
  EXPECT_EQ(staging_folder_for("/quorvane.db"), "/Deleting");
  EXPECT_EQ(lock_file_for("/d/app/quorvane.db"), "/d/app/quorvane.lock");
  EXPECT_EQ(lock_file_for("quorvane.db"), "./quorvane.lock");
}

// One process at a time: a lock another holder has is refused without
// waiting; once taken it stays taken for the process's life.
TEST(PathsTest, TheDataFolderLockIsHeldByOneAtATime) {
  testing::TempDir dir;
  const std::string file = lock_file_for(dir.path() + "/quorvane.db");
  // An flock lock belongs to the open file description, not to the process, so this second open
  // stands in for another process. Closing it further down releases the lock, as no other
  // descriptor shares it.
  const int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_EQ(hold_lock(file), Lock::HeldElsewhere);
  ::close(other);
  EXPECT_EQ(hold_lock(file), Lock::Taken);
  EXPECT_EQ(hold_lock(file), Lock::HeldElsewhere) << "the first take keeps it";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A lock file that cannot be opened is told apart from one that somebody else holds.
  EXPECT_EQ(hold_lock(dir.path() + "/missing/quorvane.lock"), Lock::Unavailable);
}

// The one refused the lock can tell who holds it; a holder that did not say
// (or a lock never taken) names nobody, and a link in place of the lock file
// is never written through.
TEST(PathsTest, TheLockFileNamesItsHolder) {
  testing::TempDir dir;
  const std::string file = lock_file_for(dir.path() + "/quorvane.db");
  EXPECT_EQ(lock_holder(file), std::nullopt);
  { std::ofstream(file) << "a stale name from an earlier holder that is much longer\n"; }
  // The stale line is longer than the new name, so a remainder left behind would show up in the
  // holder read next.
  ASSERT_EQ(hold_lock(file, kHolderDevTool), Lock::Taken);
  EXPECT_EQ(lock_holder(file), std::string(kHolderDevTool)) << "the stale text is replaced";
  EXPECT_EQ(hold_lock(file, kHolderProgram), Lock::HeldElsewhere);
  EXPECT_EQ(lock_holder(file), std::string(kHolderDevTool)) << "a refused take writes nothing";

  const std::string quiet = lock_file_for(dir.path() + "/quiet/quorvane.db");
  std::filesystem::create_directories(dir.path() + "/quiet");
  ASSERT_EQ(hold_lock(quiet), Lock::Taken);
  EXPECT_EQ(lock_holder(quiet), std::nullopt);

  // The link leads to a file with known content, so a write through it would show when the first
  // line is read back.
  const std::string victim = dir.path() + "/victim";
  { std::ofstream(victim) << "keep me\n"; }
  std::filesystem::create_directories(dir.path() + "/linked");
  const std::string linked = lock_file_for(dir.path() + "/linked/quorvane.db");
  std::filesystem::create_symlink(victim, linked);
  EXPECT_EQ(hold_lock(linked, kHolderProgram), Lock::Unavailable);
  std::ifstream in(victim);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

}  // namespace
}  // namespace qv::paths
