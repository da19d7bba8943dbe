#include "paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(hold_lock(dir.path() + "/missing/quorvane.lock"), Lock::Unavailable);
}

}  // namespace
}  // namespace qv::paths
