/*
 * Pins down which paths may be entered, how grants are stored, and when an area's folders count as
 * readable. The path and key tests set HOME to a fixed text and compare strings; the store tests
 * work on files in a temporary folder. The request tests join both: a real temporary home is
 * listed through an Fs, and a yes must leave a grant that a reset can take away. Refusals come
 * from FailingFs, which wraps another Fs and makes one path fail, so wrapping it again adds a
 * second refusal to the first.
 */
#include "access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fake_fs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qv::access {
namespace {

namespace stdfs = std::filesystem;
using testing::FailingFs;
using testing::ScopedEnv;
using testing::TempDir;

// Only a text to expand "~/" with: the tests that use it create nothing under it.
constexpr const char* kHome = "/home/ann";

std::string home_path(const std::string& rel) { return std::string(kHome) + "/" + rel; }

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// bits: a folder's 040700 reads as 0700. A failed lstat is reported and yields 0, because st
// starts zeroed.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---- the record consulted by every scan and cleanup ----

TEST(AccessTest, AreasAndProtectedFoldersAreTheFixedTable) {
  std::vector<std::string> keys;
  std::size_t folders = 0;
  for (const auto& area : AREAS) {
    keys.emplace_back(area.key);
    folders += area.folders.size();
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"downloads", "desktop", "documents", "appdata", "cloud"}));
  // 1 + 1 + 1 + 5 + 6 folders. The sizes expected of skip() below build on this sum, so a folder
  // added to the table changes those numbers too.
  EXPECT_EQ(folders, 14u);
  EXPECT_EQ(AREAS[3].label, "Docker and other apps' data");
  EXPECT_EQ(AREAS[3].detail, "Docker's disk image, AI models, and virtual machines");
  EXPECT_EQ(AREAS[4].folders[1], "~/Library/CloudStorage");
  EXPECT_EQ(PROTECTED.back(), "~/Pictures/Photos Library.photoslibrary");
}

TEST(AccessTest, SkipHoldsTheFoldersNotAllowed) {
  ScopedEnv home("HOME", kHome);

  // No area is allowed here, so the empty result comes from Full Disk Access alone.
  Access full{.allowed = {}, .full_disk_access = true};
  EXPECT_TRUE(full.skip().empty());

  Access none;
  const auto all = none.skip();
  // 14 area folders plus 5 protected ones. As skip() returns a set, the count also shows that no
  // two of them expand to the same path.
  EXPECT_EQ(all.size(), 19u);
  EXPECT_TRUE(all.contains(home_path("Library/Group Containers")));
  EXPECT_TRUE(all.contains(home_path("Library/Mail")));

  Access every{.allowed = {"downloads", "desktop", "documents", "appdata", "cloud"}};
  std::set<std::string> protected_only;
  // substr(2) cuts the "~/", and home_path puts the test's home in front, so the expected paths
  // are built without the code under test.
  for (const auto folder : PROTECTED)
    protected_only.insert(home_path(std::string(folder.substr(2))));
  EXPECT_EQ(every.skip(), protected_only);

  // An unknown key opens nothing and does no harm: only the one Downloads folder leaves the 19,
  // which gives 18.
  Access some{.allowed = {"downloads", "no-such-area"}};
  const auto skipped = some.skip();
  EXPECT_EQ(skipped.size(), 18u);
  EXPECT_FALSE(skipped.contains(home_path("Downloads")));
}

TEST(AccessTest, MayTouchFollowsTheFirstAreaThenTheProtectedFolders) {
  ScopedEnv home("HOME", kHome);
  const std::set<std::string> all = {"downloads", "desktop", "documents", "appdata", "cloud"};
  // The last three fields are the allowed area keys, Full Disk Access, and the answer expected
  // from may_touch.
  struct Row {
    const char* name;
    std::string path;
    std::set<std::string> allowed;
    bool full;
    bool expected;
  };
  // The rows for protected folders allow all five areas, so only the protected rule can refuse
  // them. The lookalike rows guard the comparison by whole components: "/home/annex" starts with
  // the letters of "/home/ann", and "Dropbox-old" with those of "Dropbox", yet neither lies under
  // it. A plain prefix test would get both wrong.
  const std::vector<Row> rows = {
      {"full disk access opens mail", home_path("Library/Mail/V10"), {}, true, true},
      {"mail stays shut with every area", home_path("Library/Mail/V10"), all, false, false},
      {"the protected folder itself", home_path("Music/Music"), all, false, false},
      {"beside a protected folder", home_path("Music/Other"), {}, false, true},
      {"caches are nobody's area", home_path("Library/Caches/x"), {}, false, true},
      {"the area folder itself, allowed", home_path("Downloads"), {"downloads"}, false, true},
      {"the area folder itself, not allowed", home_path("Downloads"), {}, false, false},
      {"inside a denied area", home_path("Downloads/a.dmg"), {"desktop"}, false, false},
      {"a sibling named like the area", home_path("Downloads2"), {}, false, true},
      {"second folder of an area",
       home_path("Library/Group Containers/g"),
       {"appdata"},
       false,
       true},
      {"second folder, area not allowed",
       home_path("Library/Group Containers/g"),
       {},
       false,
       false},
      {"repeated slashes and dots", "/home/ann//Downloads/./a", {}, false, false},
      {"a trailing slash", home_path("Desktop/"), {}, false, false},
      {"another user's home", "/home/annex/Downloads/a", {}, false, true},
      {"the home folder itself", kHome, {}, false, true},
      // The Linux folders of the areas.
      {"a Flatpak app's data", home_path(".var/app/org.gimp.GIMP/cache"), {}, false, false},
      {"a Flatpak app's data, allowed", home_path(".var/app/org.gimp.GIMP"), {"appdata"}, false,
       true},
      {"a Snap app's data", home_path("snap/firefox/common"), {"cloud"}, false, false},
      {"Docker Desktop's disk image",
       home_path(".docker/desktop/vms/0/data/Docker.raw"),
       {},
       false,
       false},
      {"Docker's own settings are nobody's area", home_path(".docker/config.json"), {}, false,
       true},
      {"a Dropbox folder", home_path("Dropbox/Photos"), {"appdata"}, false, false},
      {"a Dropbox folder, allowed", home_path("Dropbox/Photos"), {"cloud"}, false, true},
      {"Nextcloud", home_path("Nextcloud"), {}, false, false},
      {"OneDrive", home_path("OneDrive/x"), {}, false, false},
      {"pCloud", home_path("pCloudDrive/x"), {}, false, false},
      {"a folder named like a cloud folder", home_path("Dropbox-old/x"), {}, false, true},
      {"Flatpak's other folders", home_path(".var/cache"), {}, false, true},
  };
  for (const auto& row : rows) {
    Access access{.allowed = row.allowed, .full_disk_access = row.full};
    EXPECT_EQ(access.may_touch(row.path), row.expected) << row.name;
  }
}

TEST(AccessTest, ContainerOfNamesTheAppContainer) {
  ScopedEnv home("HOME", kHome);
  // The answer is cut after the first name below the containers folder, so "Data/vms" falls away;
  // the container's own path comes back unchanged.
  EXPECT_EQ(container_of(home_path("Library/Containers/com.docker.docker/Data/vms")),
            home_path("Library/Containers/com.docker.docker"));
  EXPECT_EQ(container_of(home_path("Library/Containers/com.docker.docker")),
            home_path("Library/Containers/com.docker.docker"));
  // No name follows the containers folder here, so there is no container to report. The next two
  // paths lie in sibling folders with similar names.
  EXPECT_EQ(container_of(home_path("Library/Containers")), std::nullopt);
  EXPECT_EQ(container_of(home_path("Library/Group Containers/group.x/y")), std::nullopt);
  EXPECT_EQ(container_of(home_path("Library/ContainersX/a")), std::nullopt);
}

TEST(AccessTest, AllowedKeysRoundTripSortedWithoutBlanks) {
  // The leading, doubled and trailing commas each make an empty piece, and an empty piece must not
  // become a key.
  EXPECT_EQ(parse_allowed(",downloads,,desktop,"), (std::set<std::string>{"desktop", "downloads"}));
  EXPECT_TRUE(parse_allowed("").empty());
  EXPECT_EQ(join_allowed({"downloads", "cloud", "desktop"}), "cloud,desktop,downloads");
  // No keys give an empty text, which parse_allowed turns back into no keys.
  EXPECT_EQ(join_allowed({}), "");
}

// ---- Quorvane's own permission store ----

TEST(GrantsTest, FullDiskAccessIsAPrivateFileThatComesAndGoes) {
  TempDir tmp;
  // Neither "data" nor "permissions" exists yet: the first question must be answered with no, and
  // the first grant has to create both folders.
  const Grants grants(tmp / "data/permissions");
  EXPECT_FALSE(full_disk_access(grants));

  ASSERT_TRUE(set_full_disk_access(grants, true).is_ok());
  EXPECT_TRUE(full_disk_access(grants));
  EXPECT_EQ(mode_of(grants.folder()), 0700u);
  // Masks out the owner's bits, so this checks only that group and others get nothing.
  EXPECT_EQ(mode_of(grants.folder() + "/SystemPolicyAllFiles") & 0077, 0u);
  ASSERT_TRUE(set_full_disk_access(grants, true).is_ok()) << "granting twice is fine";

  ASSERT_TRUE(set_full_disk_access(grants, false).is_ok());
  EXPECT_FALSE(full_disk_access(grants));
  // Withdrawing where no grant exists still has to be a success here, although Grants::withdraw
  // itself reports false in that case.
  ASSERT_TRUE(set_full_disk_access(grants, false).is_ok()) << "withdrawing twice is fine";
}

TEST(GrantsTest, ALinkIsNoGrantAndIsNeverWrittenThrough) {
  TempDir tmp;
  const Grants grants(tmp / "permissions");
  stdfs::create_directories(grants.folder());
  const std::string target = tmp / "precious";
  { std::ofstream(target) << "keep me"; }
  // The link carries the exact name of the service's file, so a check or a write that followed
  // links would reach the target.
  stdfs::create_symlink(target, grants.folder() + "/SystemPolicyAllFiles");

  EXPECT_FALSE(full_disk_access(grants));
  EXPECT_FALSE(set_full_disk_access(grants, true).is_ok());
  std::ifstream in(target);
  std::string text;
  // The first line is still there only if the refused grant neither emptied nor overwrote the
  // target.
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");

  // Withdrawing takes the link away, never its target.
  ASSERT_TRUE(set_full_disk_access(grants, false).is_ok());
  EXPECT_TRUE(stdfs::exists(target));
}

TEST(GrantsTest, NoDataFolderHoldsNoGrant) {
  const Grants nowhere = Grants::in_data_folder(std::nullopt);
  EXPECT_TRUE(nowhere.folder().empty());
  EXPECT_FALSE(full_disk_access(nowhere));
  // Without a folder there is no place to put the grant, so giving fails with an error instead of
  // seeming to succeed.
  EXPECT_EQ(set_full_disk_access(nowhere, true).code(), Code::NotFound);
  EXPECT_FALSE(reset("downloads", "com.veltrano.quorvane", nowhere));
  EXPECT_EQ(Grants::in_data_folder(std::string("/d")).folder(), "/d/permissions");
}

// ---- requests and resets against a real home folder ----

class RequestTest : public ::testing::Test {
 protected:
  // The home and the permission store are siblings in the temporary folder, so a recorded grant
  // adds nothing to the home being listed. Only the home is created; the store appears with the
  // first grant.
  RequestTest() : home_env_("HOME", tmp_.path() + "/home"), grants_(tmp_ / "data/permissions") {
    stdfs::create_directories(home());
  }
  std::string home() const { return tmp_.path() + "/home"; }
  std::string at_home(const std::string& rel) const { return home() + "/" + rel; }
  void make(const std::string& rel) { stdfs::create_directories(at_home(rel)); }

  // Must stay the first member: members are initialized in the order of declaration, and the two
  // below take their paths from it. It is also destroyed last, after HOME's guard.
  TempDir tmp_;
  ScopedEnv home_env_;
  Grants grants_;
};

TEST_F(RequestTest, FolderAreasAnswerWhetherEveryExistingFolderLists) {
  auto& real = fsx::Fs::real();
  // Nothing there: nothing to refuse.
  EXPECT_TRUE(request("downloads", real, grants_));
  EXPECT_TRUE(grants_.has("SystemPolicyDownloadsFolder")) << "a yes is remembered";

  make("Desktop");
  EXPECT_TRUE(request("desktop", real, grants_));

  // The request above already recorded a grant for this area. The answer must still be no, since
  // it comes from listing the folder now and not from the store.
  FailingFs denies_desktop(real, at_home("Desktop"));
  EXPECT_FALSE(request("desktop", denies_desktop, grants_));

  // Cloud: the first folder is missing, the second refuses.
  make("Library/CloudStorage");
  FailingFs denies_cloud(real, at_home("Library/CloudStorage"));
  EXPECT_FALSE(request("cloud", denies_cloud, grants_));
  EXPECT_FALSE(grants_.has("FileProviderDomain")) << "a no is not recorded as a grant";
  EXPECT_TRUE(request("cloud", real, grants_));

  // A plain file where the folder should be does not list either.
  { std::ofstream(at_home("Documents")) << "x"; }
  EXPECT_FALSE(request("documents", real, grants_));

  // A key that is no area gets a no, unlike a known area whose folders are all missing, which gets
  // a yes.
  EXPECT_FALSE(request("no-such-area", real, grants_));
  EXPECT_FALSE(request("", real, grants_));
}

TEST_F(RequestTest, AppDataListsTheDataFolderOfTheCatalogsContainers) {
  auto& real = fsx::Fs::real();
  EXPECT_TRUE(request("appdata", real, grants_)) << "no container exists: nothing to refuse";

  make("Library/Containers/com.docker.docker/Data");
  EXPECT_TRUE(request("appdata", real, grants_));
  // This is the only existing candidate at this point, so its refusal decides the answer.
  FailingFs denies_docker(real, at_home("Library/Containers/com.docker.docker/Data"));
  EXPECT_FALSE(request("appdata", denies_docker, grants_));

  // One of two containers lists: enough.
  make("Library/Containers/com.utmapp.UTM/Data");
  // The same refusal as before no longer matters: this area needs one successful listing, while
  // the other areas need every existing folder to list.
  EXPECT_TRUE(request("appdata", denies_docker, grants_));

  // Both catalog containers refuse; a container no catalog place names does
  // not count, however readable.
  make("Library/Containers/com.example.other/Data");
  // Wraps denies_docker and not the real Fs, so both containers refuse. The folders made earlier
  // in this test are still there, which makes the order of the steps matter.
  FailingFs denies_utm(denies_docker, at_home("Library/Containers/com.utmapp.UTM/Data"));
  EXPECT_FALSE(request("appdata", denies_utm, grants_));

  // On Linux the area's folders hold the data themselves: one that lists is
  // enough, and when every existing one refuses the answer is no.
  make(".var/app/org.example.App");
  EXPECT_TRUE(request("appdata", denies_utm, grants_));
  FailingFs denies_flatpak(denies_utm, at_home(".var/app"));
  EXPECT_FALSE(request("appdata", denies_flatpak, grants_));
}

TEST_F(RequestTest, AppDataOnLinuxListsItsOwnFolders) {
  auto& real = fsx::Fs::real();
  make("snap/firefox");
  // The area names ".docker/desktop", so it is this parent that gets listed, not "vms".
  make(".docker/desktop/vms");
  EXPECT_TRUE(request("appdata", real, grants_));
  FailingFs denies_snap(real, at_home("snap"));
  EXPECT_TRUE(request("appdata", denies_snap, grants_)) << "Docker Desktop's folder lists";
  FailingFs denies_both(denies_snap, at_home(".docker/desktop"));
  EXPECT_FALSE(request("appdata", denies_both, grants_));
}

TEST_F(RequestTest, ResetWithdrawsOnlyTheAreasOwnGrant) {
  auto& real = fsx::Fs::real();
  // The home is empty, so every area answers yes and records its grant. The checks below need all
  // five, hence the ASSERT.
  for (const auto& area : AREAS) ASSERT_TRUE(request(area.key, real, grants_)) << area.key;
  ASSERT_TRUE(set_full_disk_access(grants_, true).is_ok());

  EXPECT_TRUE(reset("cloud", "com.veltrano.quorvane", grants_));
  EXPECT_FALSE(grants_.has("FileProviderDomain"));
  EXPECT_FALSE(reset("cloud", "com.veltrano.quorvane", grants_)) << "nothing left to reset";
  for (const auto service : {"SystemPolicyDownloadsFolder", "SystemPolicyDesktopFolder",
                             "SystemPolicyDocumentsFolder", "SystemPolicyAppData"}) {
    EXPECT_TRUE(grants_.has(service)) << service;
  }

  // The results are dropped because they differ: "cloud" was reset above and now gives false.
  for (const auto& area : AREAS) (void)reset(area.key, "com.veltrano.quorvane", grants_);
  EXPECT_TRUE(full_disk_access(grants_)) << "Full Disk Access is never reset";
  // A service name is not an area key, so it is turned away and Full Disk Access cannot be
  // withdrawn by this route.
  EXPECT_FALSE(reset("SystemPolicyAllFiles", "com.veltrano.quorvane", grants_));
  EXPECT_TRUE(full_disk_access(grants_));
}

}  // namespace
}  // namespace qv::access
