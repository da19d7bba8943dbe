#include "remove.h"

#include <gtest/gtest.h>

#include "testing/remove_fixture.h"

namespace qv::remove {
namespace {

using qv::testing::put_file;
using qv::testing::put_folder;
using qv::testing::put_link;

const std::string kData = "/home/ann/.local/share/com.veltrano.quorvane";

struct RefuseRow {
  const char* name;
  std::string path;
  std::optional<std::string_view> reason;
};

void check_refusals(const Options& options, const std::vector<RefuseRow>& rows) {
  for (const auto& row : rows) {
    const auto got = refuse(row.path, options);
    if (row.reason) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*row.reason)))
          << row.name << ": " << row.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << row.name << ": " << row.path;
    }
  }
}

TEST(RefuseTest, HomeFolderRulesOnALinuxHome) {
  const Options o = options_for("/home/ann", nullptr);
  check_refusals(o,
                 {
                     {"home itself", "/home/ann", kTooNearTop},
                     {"direct child", "/home/ann/Downloads", kTooNearTop},
                     {"hidden direct child", "/home/ann/.cache", kTooNearTop},
                     {"two levels down", "/home/ann/Downloads/a.dmg", std::nullopt},
                     {"cache folder apps rely on", "/home/ann/Library/Caches", kReliedOn},
                     {"inside it passes", "/home/ann/Library/Caches/com.example", std::nullopt},
                     {"data folders", "/home/ann/.local/share", kReliedOn},
                     {"inside data folders passes", "/home/ann/.local/share/Steam", std::nullopt},
                     {"state folders", "/home/ann/.local/state", kReliedOn},
                     {"flatpak apps", "/home/ann/.var/app", kReliedOn},
                     {"one flatpak app passes", "/home/ann/.var/app/org.example.App", std::nullopt},
                     {"macOS trash", "/home/ann/.Trash/x", kTrashOrCloud},
                     {"cloud storage", "/home/ann/Library/CloudStorage/Box/x", kTrashOrCloud},
                     {"freedesktop trash", "/home/ann/.local/share/Trash", kTrashOrCloud},
                     {"inside the trash", "/home/ann/.local/share/Trash/files/x", kTrashOrCloud},
                     {"Trash2 is no trash", "/home/ann/.local/share/Trash2", std::nullopt},
                     {"a sibling of home", "/home/annex/x", kOutsideHome},
                     {"elsewhere", "/tmp/x", kOutsideHome},
                     {"relative", "home/ann/x/y", kNotPlain},
                     {"dot dot", "/home/ann/a/../b", kNotPlain},
                     {"trailing slash", "/home/ann/a/b/", kNotPlain},
                     {"dot component", "/home/ann/a/./b", kNotPlain},
                     {"empty component", "/home/ann/a//b", kNotPlain},
                     {"leading double slash", "//home/ann/a/b", kNotPlain},
                     {"empty", "", kNotPlain},
                     {"repaired text", "/home/ann/a/caf\xEF\xBF\xBD", kNotPlain},
                     {"NUL inside", std::string("/home/ann/a/b\0c", 15), kNotPlain},
                     {"our data folder", kData, kOwnData},
                     {"our database", kData + "/quorvane.db", kOwnData},
                     {"a staged entry", kData + "/Deleting/1700000000000-build", kOwnData},
                 });
}

TEST(RefuseTest, AHomeThatIsNotAbsoluteOrIsTheRootRefusesEverything) {
  for (const char* home : {"/", "//", "", "home/ann", "."}) {
    Options o = options_for(home, nullptr);
    for (const char* path : {"/home/ann/a/b", "/a/b/c", "/tmp/x/y"}) {
      EXPECT_EQ(refuse(path, o), std::string(kOutsideHome)) << "HOME=" << home << " " << path;
    }
  }
  // Unset HOME counts as "/".
  EXPECT_EQ(refuse("/home/ann/a/b", options_for(nullptr, nullptr)), std::string(kOutsideHome));
  // A trailing slash on HOME is still that home.
  EXPECT_EQ(refuse("/home/ann/a/b", options_for("/home/ann/", nullptr)), std::nullopt);
}

TEST(RefuseTest, DataFolderFromXdgDataHomeAndEveryFolderHoldingIt) {
  const Options o = options_for("/home/ann", "/home/ann/stuff/xdg");
  EXPECT_EQ(o.data_folder, "/home/ann/stuff/xdg/com.veltrano.quorvane");
  EXPECT_EQ(o.trash, "/home/ann/stuff/xdg/Trash");
  check_refusals(o,
                 {
                     {"holds the data folder", "/home/ann/stuff/xdg", kOwnData},
                     {"the data folder", "/home/ann/stuff/xdg/com.veltrano.quorvane", kOwnData},
                     {"inside it", "/home/ann/stuff/xdg/com.veltrano.quorvane/Deleting", kOwnData},
                     {"its trash", "/home/ann/stuff/xdg/Trash/files/a", kTrashOrCloud},
                     {"a neighbour", "/home/ann/stuff/other", std::nullopt},
                     {"the default place is free now", kData, std::nullopt},
                 });
}

TEST_F(DiskTest, RefuseNowLooksAtTheDisk) {
  put_file(home_ + "/p/plain/file", 3);
  put_folder(home_ + "/p/repo/.git");
  put_file(home_ + "/p/worktree/.git", 10);
  put_link(home_ + "/nowhere", home_ + "/p/dangling-git/.git");
  put_file(home_ + "/p/deep/sub/.git/HEAD", 5);
  put_folder(outside_ + "/repo/.git");
  put_link(outside_ + "/repo", home_ + "/p/link-to-repo");
  put_link(outside_, home_ + "/p/mid");
  put_file(outside_ + "/x/file", 1);

  struct Row {
    std::string path;
    std::optional<std::string_view> reason;
  };
  const Row rows[] = {
      {home_ + "/p/plain", std::nullopt},
      {home_ + "/p/plain/file", std::nullopt},
      {home_ + "/p/missing", kGone},
      {home_ + "/p/repo", kGitRepository},
      {home_ + "/p/worktree", kGitRepository},
      {home_ + "/p/dangling-git", kGitRepository},
      {home_ + "/p/deep", std::nullopt},          // only a .git right inside counts
      {home_ + "/p/link-to-repo", std::nullopt},  // a final link is removed as a link
      {home_ + "/p/mid/x", kBehindLink},
      {home_ + "/p/mid/x/file", kBehindLink},
      {home_ + "/p", kTooNearTop},
  };
  for (const auto& row : rows) {
    const auto got = refuse_now(row.path, o_);
    if (row.reason) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*row.reason))) << row.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << row.path;
    }
  }
}

// The text rules know the data folder only by the text we were given; on the
// disk it may be reached by another one, through a link or "..".
TEST_F(DiskTest, RefuseNowKnowsTheDataFolderByWhereItLies) {
  put_file(home_ + "/dots/share/com.veltrano.quorvane/Deleting/1-build/out.o", 1);
  put_file(home_ + "/dots/share/other/cache/x", 1);
  put_folder(home_ + "/.local");
  put_link(home_ + "/dots/share", home_ + "/.local/share");
  put_file(home_ + "/data/com.veltrano.quorvane/quorvane.db", 1);
  put_file(home_ + "/data/other/x", 1);
  put_folder(home_ + "/x");

  struct Row {
    const char* name;
    std::string data_folder;
    std::string path;
    std::optional<std::string_view> reason;
  };
  const std::string linked = home_ + "/.local/share/com.veltrano.quorvane";
  const std::string dotted = home_ + "/x/../data/com.veltrano.quorvane";
  const Row rows[] = {
      {"linked: a staged entry", linked,
       home_ + "/dots/share/com.veltrano.quorvane/Deleting/1-build", kOwnData},
      {"linked: the data folder", linked, home_ + "/dots/share/com.veltrano.quorvane", kOwnData},
      {"linked: its holder", linked, home_ + "/dots/share", kOwnData},
      {"linked: a neighbour", linked, home_ + "/dots/share/other/cache", std::nullopt},
      {"dotted: the database", dotted, home_ + "/data/com.veltrano.quorvane/quorvane.db", kOwnData},
      {"dotted: the data folder", dotted, home_ + "/data/com.veltrano.quorvane", kOwnData},
      {"dotted: a neighbour", dotted, home_ + "/data/other", std::nullopt},
      {"missing data folder", home_ + "/gone/com.veltrano.quorvane", home_ + "/data/other",
       std::nullopt},
  };
  for (const auto& row : rows) {
    o_.data_folder = row.data_folder;
    const auto got = refuse_now(row.path, o_);
    if (row.reason) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*row.reason))) << row.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << row.name;
    }
  }
}

}  // namespace
}  // namespace qv::remove
