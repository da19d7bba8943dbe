#include "paths.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace qv::paths
