/*
 * Checks the tree walk and the one-path measurements, mostly against a listing held in memory and,
 * where file contents, links, times or mounts matter, against a real disk. A typical test fills a
 * fake, runs one walk through a small helper and compares the returned lists, nodes and totals
 * with figures worked out by hand. Lists come back in scheduling order, so expectations of several
 * entries ignore order. The mount tests first probe in a forked child whether mounting is
 * possible, then run in a fresh process whose exit code tells which expectation failed.
 */
#include "walk.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_fs.h"
#include "testing/temp_dir.h"

namespace qv::walk {
namespace {

using qv::testing::FakeFs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A home folder that exists only in the fake listing.
const std::string kHome = "/qv-fake/home/u";
// Takes a path without a leading "/". The home folder itself is written as kHome, since an empty
// `rel` would leave a trailing "/" that matches no node's key.
std::string H(const std::string& rel) { return kHome + "/" + rel; }

// Passes an empty progress callback and leaves the candidate callbacks at their defaults. The fake
// is borrowed, so a test can walk the same tree twice and compare the results.
Walk walk_fake(FakeFs& fs, PathSet keep = {}, PathSet skip = {}) {
  return walk_with(kHome, std::move(keep), std::move(skip), {}, fs);
}

// Searches by path because the position of a candidate depends on scheduling. The pointer leads
// into `w.candidates`, so it holds only while `w` lives and that list is unchanged; nullptr means
// the walk found no such candidate.
const Candidate* candidate_at(const Walk& w, const std::string& path) {
  for (const auto& c : w.candidates) {
    if (c.path == path) return &c;
  }
  return nullptr;
}

// Keeps the walk's own order, which can differ from run to run: compare more than one path with
// UnorderedElementsAre.
std::vector<std::string> candidate_paths(const Walk& w) {
  std::vector<std::string> out;
  for (const auto& c : w.candidates) out.push_back(c.path);
  return out;
}

// Makes the parent folders first, because ofstream does not. The stream is a temporary, so the
// text is flushed and the file closed when the statement ends, before a walk can read it.
void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------
// Repository and project roots.

TEST(WalkUnits, DotfilesRepositoryAtHomeEnclosesEverythingButNestedRepositories) {
  FakeFs fs;
  fs.add_folder(H(".git"));
  fs.add_file(H("web/package.json"), 10);
  fs.add_folder(H("web/node_modules"));
  // This folder holds both a ".git" and a project marker. The expected kind is RepoRoot, so the
  // repository takes precedence when both are present.
  fs.add_folder(H("code/tool/.git"));
  fs.add_file(H("code/tool/Cargo.toml"), 10);
  fs.add_folder(H("code/tool/target"));

  Walk w = walk_fake(fs);
  EXPECT_EQ(w.units.size(), 2u);
  EXPECT_EQ(w.units.at(kHome), UnitKind::RepoRoot);
  EXPECT_EQ(w.units.at(H("code/tool")), UnitKind::RepoRoot);
  EXPECT_EQ(w.units.count(H("web")), 0u) << "no project root below a repository";

  // "web" holds a package.json but is no root, since the home repository already encloses it. The
  // nearest root above its node_modules is therefore the home folder.
  const Candidate* deps = candidate_at(w, H("web/node_modules"));
  ASSERT_NE(deps, nullptr);
  EXPECT_EQ(deps->root, kHome);
  const Candidate* target = candidate_at(w, H("code/tool/target"));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->root, H("code/tool"));
  EXPECT_EQ(target->back, "cargo build");
}

TEST(WalkUnits, PackageJsonInTheRootDoesNotMakeItAProject) {
  FakeFs fs;
  // A project marker directly in the home folder is ignored, unlike the ".git" of the test before.
  // Otherwise one stray package.json would enclose "app" and keep it from being a project of its
  // own.
  fs.add_file(H("package.json"), 10);
  fs.add_file(H("app/package.json"), 10);
  fs.add_folder(H("app/node_modules"));

  Walk w = walk_fake(fs);
  EXPECT_EQ(w.units.count(kHome), 0u);
  ASSERT_EQ(w.units.count(H("app")), 1u);
  EXPECT_EQ(w.units.at(H("app")), UnitKind::ProjectRoot);
  ASSERT_NE(candidate_at(w, H("app/node_modules")), nullptr);
  EXPECT_EQ(candidate_at(w, H("app/node_modules"))->root, H("app"));
}

TEST(WalkUnits, RepositoryInsideAProjectBecomesTheRootOfItsSubtree) {
  FakeFs fs;
  fs.add_file(H("p/package.json"), 10);
  fs.add_folder(H("p/node_modules"));
  // A ".git" opens a new root even inside a project, while a marker such as go.mod does not. The
  // node_modules two levels further down must then name this repository, not "p".
  fs.add_folder(H("p/vendor/lib/.git"));
  fs.add_folder(H("p/vendor/lib/x/node_modules"));
  fs.add_file(H("p/vendor/other/go.mod"), 10);  // inside p's root: no new project

  Walk w = walk_fake(fs);
  EXPECT_EQ(w.units.at(H("p")), UnitKind::ProjectRoot);
  EXPECT_EQ(w.units.at(H("p/vendor/lib")), UnitKind::RepoRoot);
  EXPECT_EQ(w.units.count(H("p/vendor/other")), 0u);
  EXPECT_EQ(candidate_at(w, H("p/node_modules"))->root, H("p"));
  EXPECT_EQ(candidate_at(w, H("p/vendor/lib/x/node_modules"))->root, H("p/vendor/lib"));
  // Roots always get a node, whatever their size and depth.
  EXPECT_EQ(w.nodes.count(H("p/vendor/lib")), 1u);
}

// ---------------------------------------------------------------------------
// Which folders get a node.

struct NodeCase {
  // Shown by SCOPED_TRACE when an expectation fails, to tell which row it was.
  const char* name;
  std::string folder;   // the folder under test; a 1-byte file sits beside it at each level
  // Given to the fake as the file's size and expected back unchanged as the node's allocated
  // bytes.
  std::uint64_t bytes;  // one file of this size inside it
  bool keep;
  bool expect_node;
};

TEST(WalkNodes, ThresholdsByDepthSizeUnitAndKeepSet) {
  // Depth of a/b/c/d/e/f/g/h is 8; of .../i, 9.
  const std::string d8 = H("a/b/c/d/e/f/g/h");
  const std::string d9 = d8 + "/i";
  // Inside a unit: the repository's ".git" at depth 2 is measured whole.
  const std::string unit3 = H("repo/.git/objects");
  // Counted from the home folder: repo is 1, .git 2, objects 3, pack 4 and big 5. It lies well
  // above the depth limit of 8, so a missing node here can only come from being inside the unit.
  const std::string unit5 = H("repo/.git/objects/pack/big");
  // Rows pair up around each limit. At depth 8, 50,000,000 bytes earn a node and 49,999,999 do
  // not; at depth 9 and inside a unit below depth 3, size no longer helps and the keep set
  // decides.
  const NodeCase cases[] = {
      {"depth 8, 60 MB", d8, 60'000'000, false, true},
      {"depth 8, exactly 50 MB", d8, 50'000'000, false, true},
      {"depth 8, a byte under 50 MB", d8, 49'999'999, false, false},
      {"depth 9, 60 MB", d9, 60'000'000, false, false},
      {"depth 9, 60 MB, kept", d9, 60'000'000, true, true},
      {"depth 9, small, kept", d9, 1, true, true},
      {"depth 3, empty", H("a/b/c"), 0, false, true},
      {"in a unit, depth 3", unit3, 0, false, true},
      {"in a unit, depth 5, 60 MB", unit5, 60'000'000, false, false},
      {"in a unit, depth 5, kept", unit5, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFs fs;
    fs.add_folder(H("repo/.git"));
    // The "empty" rows also get a payload, of 0 bytes, so the file count below is 1 in all of
    // them.
    fs.add_file(c.folder + "/payload", c.bytes);
    PathSet keep;
    if (c.keep) keep.insert(c.folder);
    Walk w = walk_fake(fs, keep);
    // The fatal form matters: at() throws for a path without a node. It also leaves the whole
    // test, so the rows after a failing one are not run.
    ASSERT_EQ(w.nodes.count(c.folder), c.expect_node ? 1u : 0u);
    if (c.expect_node) {
      const Node& n = w.nodes.at(c.folder);
      EXPECT_EQ(n.alloc, c.bytes);
      EXPECT_EQ(n.files, 1u);
      EXPECT_FALSE(n.partial);
    }
  }
}

TEST(WalkNodes, DepthNineRootAndCandidateAreRecorded) {
  FakeFs fs;
  const std::string d9 = H("a/b/c/d/e/f/g/h/i");
  // Ten bytes at depth 9 miss both the depth and the size limit, so the node can only come from
  // the folder being a project root.
  fs.add_file(d9 + "/package.json", 10);
  // node_modules lies at depth 7 and pkg at depth 8, with 4096 bytes in both. That is far below
  // 50,000,000, so the first has a node only as a candidate and the second has none.
  fs.add_folder(H("x/y/z/w/v/u/node_modules/pkg"));
  fs.add_file(H("x/y/z/w/v/u/node_modules/pkg/index.js"), 4096);

  Walk w = walk_fake(fs);
  ASSERT_EQ(w.nodes.count(d9), 1u);
  EXPECT_EQ(w.nodes.at(d9).depth, 9);
  const std::string nm = H("x/y/z/w/v/u/node_modules");
  ASSERT_EQ(w.nodes.count(nm), 1u) << "a candidate's node is forced";
  EXPECT_EQ(w.nodes.at(nm).alloc, 4096u);
  EXPECT_EQ(w.nodes.count(nm + "/pkg"), 0u);
}

TEST(WalkNodes, FiguresAddUpAcrossAWideParallelTree) {
  // 20 x 20 x 20 folders, each with one file: enough tasks for every core to
  // steal work, so a lost or doubled sum would show.
  FakeFs fs;
  std::uint64_t expected_alloc = 0;
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 20; ++b) {
      for (int c = 0; c < 20; ++c) {
        // Sizes vary from 4096 to 20480 bytes, so that one folder's sum lost and another's counted
        // twice is less likely to cancel out. The time passed below differs for every file and
        // peaks at 1000 + 7600 + 380 + 19 = 8999.
        const std::uint64_t bytes = 4096 * (1 + (a + b + c) % 5);
        fs.add_file(
            H("t" + std::to_string(a) + "/u" + std::to_string(b) + "/v" + std::to_string(c) + "/f"),
            bytes, 1000 + a * 400 + b * 20 + c);
        expected_alloc += bytes;
      }
    }
  }
  Walk w = walk_fake(fs);
  EXPECT_EQ(w.total.files, 8000u);
  EXPECT_EQ(w.total.alloc, expected_alloc);
  EXPECT_EQ(w.total.private_bytes, expected_alloc);
  EXPECT_EQ(w.total.newest, 1000 + 19 * 400 + 19 * 20 + 19);
  // The root, 20 folders at depth 1, 400 at depth 2 and 8000 at depth 3 make 8421. All are within
  // depth 3, where a folder gets a node whatever its size.
  EXPECT_EQ(w.nodes.size(), 1u + 20 + 400 + 8000);
  EXPECT_EQ(w.nodes.at(H("t3")).files, 400u);
  EXPECT_EQ(w.nodes.at(H("t3/u4")).newest, 1000 + 3 * 400 + 4 * 20 + 19);
}

TEST(WalkNodes, NodesRecordedByAllTasksAtOnceEqualAWalkOnOneThread) {
  // 12 x 12 x 12 folders (each a node), keep-set folders below depth 3 and
  // build output: many threads record nodes at the same moment.
  FakeFs fs;
  PathSet keep;
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 12; ++b) {
      for (int c = 0; c < 12; ++c) {
        const std::string leaf =
            H("a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c));
        // "deeper" is at depth 4 and small, so it gets a node only when the next line keeps it: c
        // = 0, 3, 6 and 9, which is 4 of 12, or 576 in all.
        fs.add_file(leaf + "/deeper/f", 4096 * (1 + c), 100 + a + b + c);
        if (c % 3 == 0) keep.insert(leaf + "/deeper");
      }
      fs.add_file(H("a" + std::to_string(a) + "/b" + std::to_string(b) + "/package.json"), 10);
      // This node_modules is at depth 3 and gets one node; the "x" inside it is at depth 4 within
      // a unit and gets none.
      fs.add_file(H("a" + std::to_string(a) + "/b" + std::to_string(b) + "/node_modules/x/f"), 7);
    }
  }
  const Walk parallel = walk_fake(fs, keep);
  Walk serial;
  {
    // The limit holds as long as this object lives. The inner scope ends it right after the serial
    // walk, so later tests run with full parallelism again.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    serial = walk_fake(fs, keep);
  }
  // Comes to 2605. Checking the count first matters, since two walks that lost the same nodes
  // would still compare equal.
  EXPECT_EQ(parallel.nodes.size(), 1u + 12 + 144 + 144 /* node_modules */ + 1728 + 576);
  EXPECT_TRUE(parallel.nodes == serial.nodes);
  EXPECT_EQ(parallel.nodes.at(H("a1/b2/c3/deeper")).alloc, 4096u * 4);
  EXPECT_EQ(parallel.total, serial.total);
}

TEST(WalkNodes, TheNodeMapReadsAsAMap) {
  // Enough paths that every part holds many and its index wraps around; two
  // maps filled in opposite orders must read the same.
  NodeMap forward;
  NodeMap backward;
  const int n = 5000;
  // The number at the end keeps all 5000 paths distinct, while the folder part repeats every 97.
  // Spread over 64 parts, that is about 78 entries a part.
  auto path = [](int i) { return "/h/d" + std::to_string(i % 97) + "/" + std::to_string(i); };
  // The index is stored in `alloc` and in both times, so a test can tell from a node alone which
  // path it belongs to.
  for (int i = 0; i < n; ++i) forward[path(i)] = Node{std::uint64_t(i), 0, 1, i, i, 3, i % 2 == 0};
  // Sets just `alloc`, so the two maps agree on their paths but not on their nodes. The later
  // inequality therefore rests on comparing nodes, not on the sizes.
  for (int i = n - 1; i >= 0; --i) backward[path(i)].alloc = std::uint64_t(i);
  ASSERT_EQ(forward.size(), std::size_t(n));
  std::size_t seen = 0;
  for (const auto& [p, node] : forward) {
    ++seen;
    // Rebuilds the path from the node and compares it with the key, which would catch an entry
    // whose two halves were mixed up while the map grew.
    ASSERT_EQ(p, path(static_cast<int>(node.alloc)));
  }
  EXPECT_EQ(seen, std::size_t(n));
  for (int i = 0; i < n; i += 7) {
    ASSERT_EQ(forward.count(path(i)), 1u);
    EXPECT_EQ(forward.find(path(i))->second.newest, i);
  }
  // "/h/d1" is the start of many stored paths, such as "/h/d1/1", but not a key itself: a lookup
  // matches whole paths.
  EXPECT_EQ(forward.count("/h/d1"), 0u);
  EXPECT_EQ(forward.find("/h/elsewhere"), forward.end());
  EXPECT_THROW(forward.at("/h/elsewhere"), std::out_of_range);
  forward[path(12)].files = 2;  // an existing path is changed, not added
  EXPECT_EQ(forward.size(), std::size_t(n));
  EXPECT_EQ(forward.at(path(12)).files, 2u);

  EXPECT_FALSE(forward == backward);
  // Copies every node, including the one changed above, into paths that exist already. The maps
  // were filled in opposite orders, so equality here shows that insertion order plays no part.
  for (int i = 0; i < n; ++i) backward[path(i)] = forward.at(path(i));
  EXPECT_TRUE(forward == backward);
  backward.clear();
  EXPECT_THAT(backward, IsEmpty());
}

TEST(WalkNodes, DeepChainIsWalkedWithoutExhaustingTheStack) {
  // Deeper than a real path can go (PATH_MAX allows about 2,000 levels), with a
  // side folder at every level so each level waits on stolen work.
  FakeFs fs;
  std::string p = kHome;
  for (int i = 0; i < 3000; ++i) {
    p += "/d";
    fs.add_file(p + "/side/f", 1);
  }
  Walk w = walk_fake(fs);
  // One file of one byte per level makes files and bytes both 3000, so a level lost on the way
  // back up would show in both sums.
  EXPECT_EQ(w.total.files, 3000u);
  EXPECT_EQ(w.total.alloc, 3000u);
}

// ---------------------------------------------------------------------------
// Big files and recent edits.

TEST(WalkFiles, BigFileBoundaryAndWhereBigFilesAreNotLookedFor) {
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t alloc;
    bool big;
  };
  const Case cases[] = {
      {"exactly 300,000,000 bytes", H("Movies/cut.mov"), 300'000'000, true},
      {"one byte smaller", H("Movies/cut.mov"), 299'999'999, false},
      {"in the root itself", H("disk.img"), 300'000'000, true},
      {"inside a project, outside its build output", H("p/assets/video.mp4"), 300'000'000, true},
      {"under the root's Library", H("Library/Containers/x/big.bin"), 300'000'000, false},
      {"in build output", H("p/node_modules/blob.bin"), 900'000'000, false},
      {"a folder merely named Library elsewhere", H("Work/Library/big.bin"), 300'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFs fs;
    // Present in every row, whether or not the row's path lies in "p". It makes "p" a project and
    // accounts for the extra 10 bytes in the total checked last.
    fs.add_file(H("p/package.json"), 10);
    fs.add_file(c.path, c.alloc, 1234);
    Walk w = walk_fake(fs);
    if (c.big) {
      // The modification time given to the fake must come through too, since BigFile is compared
      // as a whole.
      EXPECT_THAT(w.big_files, ElementsAre(BigFile{c.path, c.alloc, 1234}));
    } else {
      EXPECT_THAT(w.big_files, IsEmpty());
    }
    EXPECT_EQ(w.total.alloc, c.alloc + 10) << "counted in the figures either way";
  }
}

TEST(WalkFiles, DsStoreAndBuildOutputDoNotCountAsRecentContent) {
  const std::int64_t year_ago = 1'700'000'000;
  const std::int64_t yesterday = year_ago + 365 * 86400;
  FakeFs fs;
  // This file sets `newest_content`: main.js is 50 seconds older, and the two newer files do not
  // count as content. The .DS_Store is left out by its name, index.js because it lies in a unit.
  fs.add_file(H("code/p/package.json"), 10, year_ago);
  fs.add_file(H("code/p/src/main.js"), 10, year_ago - 50);
  fs.add_file(H("code/p/.DS_Store"), 10, yesterday);
  fs.add_file(H("code/p/node_modules/x/index.js"), 10, yesterday + 1);

  Walk w = walk_fake(fs);
  const Node& p = w.nodes.at(H("code/p"));
  EXPECT_EQ(p.newest_content, year_ago);
  // `newest` has no such exceptions, so the file in node_modules, one second newer than the
  // .DS_Store, decides it.
  EXPECT_EQ(p.newest, yesterday + 1);
  EXPECT_EQ(w.nodes.at(H("code/p/node_modules")).newest_content, 0);
  EXPECT_EQ(w.total.newest_content, year_ago);
}

// ---------------------------------------------------------------------------
// Folders that cannot be read, other volumes, the skip set.

TEST(WalkFailures, RefusedFolderIsReportedAndMarksEveryFolderAbovePartial) {
  FakeFs fs;
  fs.add_file(H("Private/secret.txt"), 4096);
  fs.deny(H("Private"));
  fs.add_file(H("a/b/locked/x"), 4096);
  fs.deny(H("a/b/locked"));
  fs.add_file(H("a/b/gone/x"), 4096);
  // An I/O error is not a refusal. It marks the folders above partial just as a refusal does, but
  // the path must stay out of `denied`.
  fs.fail(H("a/b/gone"), fsx::ListError{fsx::ListError::Kind::Other, EIO, "gone: I/O error"});
  fs.add_file(H("ok/file"), 8192);

  Walk w = walk_fake(fs);
  EXPECT_THAT(w.denied, UnorderedElementsAre(H("Private"), H("a/b/locked")));
  // These three folders lie at depths 1 and 3, where a node would normally be certain. They have
  // none because a node is recorded only for a folder that could be listed.
  EXPECT_EQ(w.nodes.count(H("Private")), 0u);
  EXPECT_EQ(w.nodes.count(H("a/b/locked")), 0u);
  EXPECT_EQ(w.nodes.count(H("a/b/gone")), 0u);
  EXPECT_TRUE(w.nodes.at(kHome).partial);
  EXPECT_TRUE(w.nodes.at(H("a")).partial);
  EXPECT_TRUE(w.nodes.at(H("a/b")).partial);
  EXPECT_FALSE(w.nodes.at(H("ok")).partial);
  EXPECT_EQ(w.total.alloc, 8192u);
}

TEST(WalkFailures, RefusedRootGivesNoNodeButIsListed) {
  FakeFs fs;
  fs.add_file(H("x"), 4096);
  fs.deny(kHome);
  Walk w = walk_fake(fs);
  // The walk still returns normally: the root appears among the refused folders, and the zero
  // totals must not be read as an empty home folder.
  EXPECT_THAT(w.denied, ElementsAre(kHome));
  EXPECT_THAT(w.nodes, IsEmpty());
  EXPECT_EQ(w.total, Totals{});
}

TEST(WalkFailures, FolderWhoseNameWasRepairedIsNotEnteredAndCountsAsPartial) {
  FakeFs fs;
  fsx::Entry odd;
  odd.kind = fsx::Kind::Folder;
  odd.dev = FakeFs::kDev;
  // Tells the walk that the name was altered to make it valid text, here with the replacement
  // character U+FFFD. A path built from it would not lead to the folder on disk.
  odd.name_repaired = true;
  fs.add_entry(H("docs/caf\xEF\xBF\xBD"), odd);
  fs.add_file(H("docs/caf\xEF\xBF\xBD/x"), 4096);  // would be a wrong path to read
  Walk w = walk_fake(fs);
  EXPECT_EQ(w.total.alloc, 0u);
  // The contents are missing from the sums, so the parent is partial. The system refused nothing,
  // so `denied` stays empty.
  EXPECT_TRUE(w.nodes.at(H("docs")).partial);
  EXPECT_THAT(w.denied, IsEmpty());
}

TEST(WalkBoundaries, OtherVolumesAndSkippedFoldersAreNotEntered) {
  FakeFs fs;
  fs.add_folder(H("mnt/usb"), 0, FakeFs::kDev + 1);
  // Large enough to be a big file, as is the blob under "Deleting" below. Entering either folder
  // by mistake would show in `big_files` as well as in the total.
  fs.add_file(H("mnt/usb/photo.raw"), 400'000'000);
  fs.add_folder(H("mnt/zero-dev"), 0, 0);  // device not told: entered
  fs.add_file(H("mnt/zero-dev/f"), 4096);
  fs.add_file(H(".local/share/app/Deleting/old/blob"), 400'000'000);
  fs.add_file(H("Documents/f"), 4096);
  fs.add_file(H("deep/a/b/c/d/skipped/f"), 4096);
  // Shares its beginning with a skipped path, so comparing by prefix would wrongly leave it out.
  fs.add_file(H("deep/a/b/c/d/skipped-not/f"), 4096);

  // The skip set as callers may write it, with a trailing "/".
  Walk w = walk_fake(fs, {},
                     {H(".local/share/app/Deleting/"), H("Documents"), H("deep/a/b/c/d/skipped")});
  // What remains is the file in zero-dev and the one in skipped-not, 4096 bytes each.
  EXPECT_EQ(w.total.alloc, 4096u * 2);
  EXPECT_EQ(w.total.files, 2u);
  EXPECT_EQ(w.nodes.count(H("mnt/usb")), 0u);
  EXPECT_EQ(w.nodes.count(H("Documents")), 0u);
  EXPECT_THAT(w.big_files, IsEmpty());
  EXPECT_FALSE(w.nodes.at(kHome).partial) << "left out on purpose, not a failure";
}

TEST(WalkBoundaries, WithoutTheRootsOwnFiguresThereIsNoDeviceCheck) {
  // The root's parent is refused, so the root's device is unknown.
  FakeFs fs;
  fs.deny("/qv-fake/home");
  // With a known root device this folder would be left out, like "mnt/usb" in the test before.
  // Without one there is nothing to compare with, so its file counts.
  fs.add_folder(H("mnt"), 0, FakeFs::kDev + 7);
  fs.add_file(H("mnt/f"), 4096);
  Walk w = walk_fake(fs);
  EXPECT_EQ(w.total.files, 1u);
}

TEST(WalkBoundaries, SymbolicLinksAreNeitherCountedNorFollowed) {
  FakeFs fs;
  fs.add_file(H("data/big"), 500'000'000);
  fs.add_link(H("link-to-data"));
  fs.add_link(H("p/node_modules"));  // a link, not a folder: no candidate
  fs.add_file(H("p/package.json"), 10);
  Walk w = walk_fake(fs);
  // The 500,000,000 bytes appear once, plus 10 for package.json. The links add neither bytes of
  // their own nor those of their target.
  EXPECT_EQ(w.total.alloc, 500'000'010u);
  EXPECT_THAT(w.candidates, IsEmpty());
}

// ---------------------------------------------------------------------------
// Build-output candidates.

struct CandidateCase {
  const char* name;
  std::vector<std::string> files;  // relative to the home folder
  std::vector<std::string> folders;
  std::string path;  // the folder in question
  bool candidate;
  // This and the fields below are checked only when a candidate is expected, so rows that expect
  // none leave them at their defaults.
  std::string back = "";
  std::uint8_t replace = 0;
  bool generic = false;
  bool note = false;
};

TEST(WalkCandidates, BuildOutputTable) {
  // Most folder names need proof beside them, and many rows have a near miss as counterpart. A
  // target folder next to both Cargo.toml and pom.xml goes to Cargo. A file named "serverless"
  // proves nothing alone but does together with package.json. Every row runs on a fresh fake, so
  // rows can be added in any order.
  const CandidateCase cases[] = {
      {"node_modules in the root", {}, {"node_modules/x"}, "node_modules", false},
      {"node_modules beside package.json",
       {"p/package.json"},
       {"p/node_modules"},
       "p/node_modules",
       true,
       "npm install",
       2},
      {"target beside Cargo.toml and pom.xml",
       {"r/Cargo.toml", "r/pom.xml"},
       {"r/target"},
       "r/target",
       true,
       "cargo build",
       1},
      {"target beside pom.xml only",
       {"j/pom.xml"},
       {"j/target"},
       "j/target",
       true,
       "mvn package",
       1},
      {"target without proof", {"j/README"}, {"j/target"}, "j/target", false},
      {"build without any of its proofs", {"c/Makefile"}, {"c/build"}, "c/build", false},
      {"build beside CMakeLists.txt",
       {"c/CMakeLists.txt"},
       {"c/build"},
       "c/build",
       true,
       "the build script",
       1,
       true},
      {"dist beside setup.py",
       {"py/setup.py"},
       {"py/dist"},
       "py/dist",
       true,
       "the build script",
       1,
       true},
      {"bin beside a .fsproj", {"n/App.fsproj"}, {"n/bin"}, "n/bin", true, "dotnet build", 1, true},
      {"obj beside a name that only contains .csproj",
       {"n/App.csproj.bak"},
       {"n/obj"},
       "n/obj",
       false},
      {"Unity Library",
       {"u/ProjectSettings/x", "u/Assets/y"},
       {"u/Library"},
       "u/Library",
       true,
       "Unity's reimport",
       1},
      {"Library beside Assets only", {"u/Assets/y"}, {"u/Library"}, "u/Library", false},
      {"the home folder's Library",
       {"ProjectSettings/x", "Assets/y"},
       {"Library"},
       "Library",
       false},
      {".serverless beside serverless.yml",
       {"s/serverless.yml"},
       {"s/.serverless"},
       "s/.serverless",
       true,
       "the next build or dev run",
       1},
      {".serverless beside a file named serverless",
       {"s/serverless"},
       {"s/.serverless"},
       "s/.serverless",
       false},
      {".serverless beside serverless and package.json",
       {"s/serverless", "s/package.json"},
       {"s/.serverless"},
       "s/.serverless",
       true,
       "the next build or dev run",
       1},
      {".terraform beside main.tf",
       {"infra/main.tf"},
       {"infra/.terraform"},
       "infra/.terraform",
       true,
       "terraform init",
       2},
      {".wrangler",
       {"w/wrangler.toml"},
       {"w/.wrangler"},
       "w/.wrangler",
       true,
       "local D1, KV, and R2 dev data can live here",
       3,
       false,
       true},
      {".pytest_cache anywhere below the root",
       {},
       {"a/b/.pytest_cache"},
       "a/b/.pytest_cache",
       true,
       "the next run",
       0},
      {"DerivedData", {}, {"x/DerivedData"}, "x/DerivedData", true, "xcodebuild", 1},
      {"letter case differs", {"p/package.json"}, {"p/Node_Modules"}, "p/Node_Modules", false},
      {".venv without pyvenv.cfg (not on this fake disk)", {}, {"py/.venv"}, "py/.venv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFs fs;
    for (const auto& f : c.files) fs.add_file(H(f), 10);
    for (const auto& d : c.folders) fs.add_folder(H(d));
    Walk w = walk_fake(fs);
    const Candidate* found = candidate_at(w, H(c.path));
    ASSERT_EQ(found != nullptr, c.candidate);
    // A row that expects nothing demands an empty list, so a candidate found at some other path
    // fails the row too.
    if (!found) {
      EXPECT_THAT(w.candidates, IsEmpty());
      continue;
    }
    EXPECT_EQ(w.candidates.size(), 1u);
    // The name is what follows the last "/": in "p/node_modules" that is found at 1, and the text
    // from 2 on is "node_modules".
    EXPECT_EQ(found->name, c.path.substr(c.path.rfind('/') + 1));
    EXPECT_EQ(found->back, c.back);
    EXPECT_EQ(found->replace, c.replace);
    EXPECT_EQ(found->generic, c.generic);
    EXPECT_EQ(found->note, c.note);
    EXPECT_EQ(w.nodes.count(H(c.path)), 1u) << "a candidate always gets a node";
  }
}

// "Unit" here means a folder measured as a whole, such as build output, a ".git" or a photo
// library. `Walk::units` is something else: it maps the repository and project roots, and their
// ordinary contents are looked into.
TEST(WalkCandidates, NothingInsideAUnitIsACandidate) {
  FakeFs fs;
  fs.add_file(H("p/package.json"), 10);
  fs.add_folder(H("p/node_modules/a/node_modules/b"));
  fs.add_file(H("p/node_modules/a/package.json"), 10);
  fs.add_folder(H("repo/.git/node_modules"));
  fs.add_folder(H("Pictures/Photos Library.photoslibrary/x/node_modules"));
  fs.add_file(H("Music/Music/Media/song/package.json"), 10);
  fs.add_folder(H("Music/Music/Media/song/node_modules"));

  Walk w = walk_fake(fs);
  EXPECT_THAT(candidate_paths(w), ElementsAre(H("p/node_modules")));
  EXPECT_EQ(w.units.count(H("p/node_modules/a")), 0u) << "no roots inside units";
  EXPECT_EQ(w.units.count(H("Music/Music/Media/song")), 0u);
}

// What the user threw away is measured with the rest, and nothing in it is a
// project, repository, build output, big file or version pin.
TEST(WalkCandidates, TheTrashIsMeasuredWholeAndNeverLookedInto) {
  FakeFs fs;
  const std::string trash = H(".local/share/Trash");
  fs.add_file(trash + "/files/node_modules/a/index.js", 1000);
  fs.add_file(trash + "/files/.venv/pyvenv.cfg", 10);
  fs.add_file(trash + "/files/.venv/lib/site.py", 2000);
  fs.add_folder(trash + "/files/app/.git");
  fs.add_file(trash + "/files/app/package.json", 10);
  fs.add_file(trash + "/files/app/.nvmrc", 10);
  fs.add_folder(trash + "/files/app/node_modules");
  fs.add_file(trash + "/files/disk.iso", 400'000'000);
  fs.add_file(trash + "/info/disk.iso.trashinfo", 100);
  // The same build output outside the Trash is found, as always.
  fs.add_file(H("code/app/package.json"), 10);
  fs.add_file(H("code/app/node_modules/a/index.js"), 1000);

  // Comes to 400,003,130 bytes. The "files" folder holds all but the 100 bytes of the .trashinfo
  // file, and the home folder adds 10 + 1000 from code/app.
  const std::uint64_t in_trash = 1000 + 10 + 2000 + 10 + 10 + 400'000'000 + 100;
  // "files" is in the keep set because it lies inside a folder measured whole, where its depth of
  // 4 would earn it no node. The trailing "/" on the Trash path checks that this spelling is
  // accepted as well.
  const Walk w = walk_with(kHome, {trash + "/files"}, {}, {}, fs, {}, {}, {trash + "/"});
  EXPECT_THAT(candidate_paths(w), ElementsAre(H("code/app/node_modules")));
  EXPECT_THAT(w.big_files, IsEmpty());
  EXPECT_THAT(w.node_versions, IsEmpty());
  for (const auto& [path, kind] : w.units) EXPECT_EQ(path, H("code/app"));
  EXPECT_EQ(w.nodes.at(trash).alloc, in_trash);
  EXPECT_EQ(w.nodes.at(trash + "/files").alloc, in_trash - 100) << "kept: the Trash size";
  EXPECT_EQ(w.total.alloc, in_trash + 10 + 1000);
  EXPECT_EQ(w.total.newest_content, 0) << "nothing in the Trash is recent work";
}

TEST(WalkCandidates, RootAndLockFileComeFromTheWayDown) {
  // The lock file lies two levels above packages/a and still sets `lockfile` there. It is no
  // project marker, so the root stays packages/a and does not become "mono".
  FakeFs fs;
  fs.add_file(H("mono/yarn.lock"), 10);
  fs.add_file(H("mono/packages/a/package.json"), 10);
  fs.add_folder(H("mono/packages/a/node_modules"));
  fs.add_folder(H("loose/scripts/node_modules"));

  Walk w = walk_fake(fs);
  const Candidate* a = candidate_at(w, H("mono/packages/a/node_modules"));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->lockfile);
  EXPECT_EQ(a->root, H("mono/packages/a"));
  // node_modules is a candidate even with no marker anywhere above it; its root is then empty
  // rather than the home folder.
  const Candidate* loose = candidate_at(w, H("loose/scripts/node_modules"));
  ASSERT_NE(loose, nullptr);
  EXPECT_FALSE(loose->lockfile);
  EXPECT_EQ(loose->root, std::nullopt);
}

TEST(WalkCandidates, EachCandidateIsHandedOnOnceWithWhetherItsRootIsARepository) {
  FakeFs fs;
  fs.add_folder(H("code/app/.git"));
  fs.add_file(H("code/app/package.json"), 10);
  fs.add_file(H("code/app/node_modules/dep/index.js"), 10);
  fs.add_file(H("code/app/dist/bundle.js"), 10);
  fs.add_file(H("code/site/package.json"), 10);
  fs.add_folder(H("code/site/node_modules"));
  fs.add_folder(H("loose/scripts/node_modules"));
  fs.add_folder(H("code/app/node_modules/.cache"));  // inside a unit: no candidate

  // The callback runs on the walk's pool threads, possibly several at once, so the shared list
  // needs a lock. After walk_with has returned the list is read without it.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> heard;
  const Walk w = walk_with(kHome, {}, {}, {}, fs, [&](const Candidate& c, bool repo) {
    std::lock_guard lock(mu);
    heard.emplace_back(c.path, repo);
  });
  // "loose" has no root at all and is reported as false, the same as the project root "site": the
  // flag is true only for a repository.
  EXPECT_THAT(heard, UnorderedElementsAre(std::pair{H("code/app/node_modules"), true},
                                          std::pair{H("code/app/dist"), true},
                                          std::pair{H("code/site/node_modules"), false},
                                          std::pair{H("loose/scripts/node_modules"), false}));
  EXPECT_EQ(heard.size(), w.candidates.size());
}

TEST(WalkCandidates, CandidateThatCannotBeListedStaysWithoutANode) {
  FakeFs fs;
  fs.add_file(H("p/package.json"), 10);
  fs.add_folder(H("p/node_modules"));
  fs.deny(H("p/node_modules"));
  Walk w = walk_fake(fs);
  // A candidate is recorded when its name is met, before its folder is listed. A refused listing
  // therefore costs it the node and its figures but not its place in the list.
  EXPECT_THAT(candidate_paths(w), ElementsAre(H("p/node_modules")));
  EXPECT_EQ(w.nodes.count(H("p/node_modules")), 0u);
  EXPECT_THAT(w.denied, ElementsAre(H("p/node_modules")));
}

// ---------------------------------------------------------------------------
// On a real disk: what a listing cannot fake (files read, links tested).

TEST(WalkRealDisk, VirtualenvsAndNodeVersionPins) {
  qv::testing::TempDir home;
  write_file(home / "py/app.py", "print()\n");
  write_file(home / "py/.venv/pyvenv.cfg", "home = /usr/bin\n");
  std::filesystem::create_directories(home / "py2/venv");
  // The link leads nowhere, yet py2/venv is expected as a candidate: a pyvenv.cfg entry is enough,
  // whether or not it can be opened. py3/.venv has no such entry and is not one.
  ASSERT_EQ(::symlink("/nonexistent/pyvenv.cfg", (home / "py2/venv/pyvenv.cfg").c_str()), 0);
  std::filesystem::create_directories(home / "py3/.venv");
  // Blank space before the text is passed over, and the spaces and the carriage return around it
  // are trimmed, which leaves "v20.11.1". The second line is ignored.
  write_file(home / "web/.nvmrc", "\n  v20.11.1  \r\nignored\n");
  write_file(home / "web/sub/.node-version", "");
  // The byte 0xFF cannot occur in UTF-8, and the file yields no pin at all. An empty file, in
  // contrast, yields an empty one.
  write_file(home / "web/bad/.nvmrc", std::string("v1\xff\n"));
  write_file(home / "web/node_modules/x/.nvmrc", "16\n");  // inside a unit
  write_file(home / ".nvmrc", "lts/*");                    // the root itself is outside units

  Walk w = walk_with(home.path(), {}, {}, {});
  EXPECT_THAT(candidate_paths(w), UnorderedElementsAre(home / "py/.venv", home / "py2/venv",
                                                       home / "web/node_modules"));
  EXPECT_EQ(candidate_at(w, home / "py/.venv")->back, "pip install");
  EXPECT_THAT(w.node_versions, UnorderedElementsAre("v20.11.1", "", "lts/*"));
  // Seven files were written. Their allocated bytes depend on the disk's file system, so the next
  // line asks only for more than zero.
  EXPECT_GT(w.total.files, 5u);
  EXPECT_GT(w.total.alloc, 0u);
}

TEST(WalkRealDisk, MeasureOfLinksFilesFoldersAndMissingPaths) {
  qv::testing::TempDir dir;
  write_file(dir / "data/a.bin", std::string(100'000, 'x'));
  write_file(dir / "data/sub/b.bin", std::string(50'000, 'y'));
  ASSERT_EQ(::symlink((dir / "data").c_str(), (dir / "link").c_str()), 0);

  struct stat a {};
  ASSERT_EQ(::lstat((dir / "data/a.bin").c_str(), &a), 0);
  const auto file = measure(dir / "data/a.bin");
  ASSERT_TRUE(file.has_value());
  // st_blocks counts units of 512 bytes whatever the disk's block size. With blocks of 4096 bytes,
  // 100,000 bytes take 25 blocks, so 200 units or 102,400 bytes: allocation, not length, is
  // compared.
  EXPECT_EQ(file->alloc, static_cast<std::uint64_t>(a.st_blocks) * 512);
  EXPECT_EQ(file->private_bytes, file->alloc);
  EXPECT_EQ(file->files, 1u);
  EXPECT_EQ(file->newest, a.st_mtim.tv_sec);
  EXPECT_EQ(file->newest_content, a.st_mtim.tv_sec);

  const auto folder = measure(dir / "data");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->files, 2u);
  EXPECT_EQ(*folder, measure_dir(dir / "data"));

  // A link exists and gives zeros, while a missing path gives none. measure_dir has no way to tell
  // them apart and returns zeros for a missing folder.
  EXPECT_EQ(measure(dir / "link"), Totals{}) << "a link is not followed";
  EXPECT_EQ(measure(dir / "missing"), std::nullopt);
  EXPECT_EQ(measure_dir(dir / "missing"), Totals{});
}

// The default probe for can_mount_here, so its signature must stay that of `try_mount`. A tmpfs
// has no device behind it, which makes "qv" a mere label.
bool mount_tmpfs(const std::string& at) {
  return ::mount("qv", at.c_str(), "tmpfs", 0, nullptr) == 0;
}

// Whether this process may make a mount namespace and mount in it what
// `try_mount` does (root with CAP_SYS_ADMIN, outside a locked-down container).
// Tried in a forked child that only makes system calls, so the test process is
// untouched.
bool can_mount_here(bool (*try_mount)(const std::string& at) = mount_tmpfs) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char dir[] = "/tmp/qv-mount-probe-XXXXXX";
    int rc = 1;
    // A new mount namespace starts as a copy that may still pass mounts on to the one it came
    // from. Making everything private, down from "/", stops that and must come before the first
    // mount. The folder is made last, so a refusal leaves nothing behind in /tmp.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && ::mkdtemp(dir)) {
      // The result becomes the child's exit code. The child leaves through _exit, which skips the
      // exit handlers and buffered output it inherited from the test process.
      rc = try_mount(dir) ? 0 : 1;
      ::umount2(dir, MNT_DETACH);
      ::rmdir(dir);
    }
    ::_exit(rc);
  }
  int status = 0;
  // The tests run from left to right: a failed fork gives a negative pid and ends here, and a
  // child killed by a signal counts as unable to mount.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Runs in a fresh copy of the test program (the death test's child), single-
// threaded until the walk starts, in a mount namespace of its own. Returns 0
// when every expectation holds, else the number of the first that failed.
int walk_across_real_mounts() {
  // Setup failures return 100 and up, well apart from the expectations numbered from 1, so the
  // exit code shows which kind of failure it was.
  if (::unshare(CLONE_NEWNS) != 0) return 100;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
  char top_buf[] = "/tmp/qv-walk-mount-XXXXXX";
  if (!::mkdtemp(top_buf)) return 102;
  const std::string top = top_buf;
  const std::string home = top + "/home";
  write_file(home + "/docs/a.txt", "a");
  std::filesystem::create_directories(home + "/usb");
  std::filesystem::create_directories(top + "/disk");
  if (::mount("qv", (home + "/usb").c_str(), "tmpfs", 0, nullptr) != 0) return 103;
  if (::mount("qv", (top + "/disk").c_str(), "tmpfs", 0, nullptr) != 0) return 104;
  // Written after the mounts on purpose: a file put there earlier would lie on the disk beneath,
  // hidden by the tmpfs.
  write_file(home + "/usb/photos/p.raw", std::string(8192, 'p'));
  write_file(top + "/disk/me/docs/b.txt", "b");
  write_file(top + "/disk/me/c.txt", "c");
  ::symlink((top + "/disk/me").c_str(), (top + "/home-link").c_str());

  // Keeps the number of the first failed expectation. The checks do not return early, so the
  // unmounting and removal below still run.
  int failed = 0;
  const Walk w = walk_with(home, {}, {}, {});
  if (w.total.files != 1) failed = 1;                       // only docs/a.txt
  if (!failed && w.nodes.count(home + "/usb")) failed = 2;  // the mount point is not entered
  if (!failed && w.nodes.at(home).partial) failed = 3;      // left out on purpose
  // A home folder that is itself a link to another disk is walked whole.
  const Walk linked = walk_with(top + "/home-link", {}, {}, {});
  // Expects b.txt and c.txt. They lie on the tmpfs while the link lies on the disk that holds
  // /tmp, so the device check has to go by the link's target.
  if (!failed && linked.total.files != 2) failed = 4;

  ::umount((home + "/usb").c_str());
  ::umount((top + "/disk").c_str());
  // The volumes are unmounted first, since a mount point cannot be removed. With an error code,
  // remove_all reports a failure there instead of throwing, and the result is kept.
  std::error_code ec;
  std::filesystem::remove_all(top, ec);
  return failed;
}

TEST(WalkRealDisk, MountedVolumeIsNotEnteredAndALinkedHomeIsWalkedWhole) {
  if (!can_mount_here()) {
    GTEST_SKIP() << "needs to mount a tmpfs in a mount namespace of its own (CAP_SYS_ADMIN)";
  }
  // A fresh process, so the namespace and the mounts are its alone and the
  // walk's worker threads (started after the mounts) all see them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit hands the function's result straight to the parent as the exit code. The empty pattern
  // accepts whatever the child prints.
  EXPECT_EXIT(::_exit(walk_across_real_mounts()), ::testing::ExitedWithCode(0), "");
}

// Mounts a network file system whose connection is already gone at `at`: its
// server end is closed right after the mount, as when sshfs loses its link.
// False when this machine cannot (no /dev/fuse, no CAP_SYS_ADMIN).
bool mount_dead_network_folder(const std::string& at) {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel finds the server's end by the descriptor number given here, so the descriptor has
  // to be open when mount is called. The root mode is octal 40000, the type bits of a folder.
  const std::string options =
      "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
  // The result is stored before the descriptor is closed, so it is closed whether or not the mount
  // worked.
  const bool mounted = ::mount("qv", at.c_str(), "fuse", 0, options.c_str()) == 0;
  ::close(fd);
  return mounted;
}

// In the death test's child, like walk_across_real_mounts.
int walk_past_a_dead_network_folder() {
  if (::unshare(CLONE_NEWNS) != 0) return 100;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
  char top_buf[] = "/tmp/qv-walk-fuse-XXXXXX";
  if (!::mkdtemp(top_buf)) return 102;
  const std::string home = std::string(top_buf) + "/home";
  write_file(home + "/docs/a.txt", "a");
  std::filesystem::create_directories(home + "/remote");
  if (!mount_dead_network_folder(home + "/remote")) return 103;

  int failed = 0;
  // The dead mount cannot tell its figures; the folder that holds it still lists.
  const auto listed = fsx::list_dir(home);
  // The home folder has two entries, "docs" and "remote". Code 1 means that the dead mount made
  // the whole listing fail, code 2 that an entry was lost or added.
  if (!listed) {
    failed = 1;
  } else if (listed->size() != 2) {
    failed = 2;
  }
  const Walk w = walk_with(home, {}, {}, {});
  if (!failed && w.total.files != 1) failed = 3;  // docs/a.txt
  ::umount2((home + "/remote").c_str(), MNT_DETACH);
  // The dead mount was detached first, so this meets an ordinary empty folder. Detaching does not
  // wait for the mount to fall idle.
  std::error_code ec;
  std::filesystem::remove_all(top_buf, ec);
  return failed;
}

TEST(WalkRealDisk, ADeadNetworkMountDoesNotHideTheFolderThatHoldsIt) {
  // Probes with the FUSE mount itself, since a machine that can mount a tmpfs may still lack
  // /dev/fuse.
  if (!can_mount_here(mount_dead_network_folder)) {
    GTEST_SKIP() << "needs /dev/fuse and a mount namespace of its own (CAP_SYS_ADMIN)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(walk_past_a_dead_network_folder()), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// One-path measurements on a fake listing.

TEST(WalkMeasure, MeasureDirSumsEverythingBelowWithoutWalkRules) {
  FakeFs fs;
  const std::string top = "/qv-fake/m";
  fs.add_file(top + "/a", 1000, 50);
  fs.add_file(top + "/.DS_Store", 10, 90);
  fs.add_file(top + "/node_modules/b", 2000, 70);
  fs.add_file(top + "/.git/c", 3000, 60);
  fs.add_link(top + "/link");
  const Totals t = measure_dir(top, fs);
  // 1000 + 10 + 2000 + 3000 bytes in four files. The .DS_Store with time 90 sets both times,
  // because this measurement treats no file name or folder specially.
  EXPECT_EQ(t, (Totals{6010, 6010, 4, 90, 90}));
  EXPECT_EQ(measure(top, fs), t);
  EXPECT_EQ(measure(top + "/a", fs), (Totals{1000, 1000, 1, 50, 50}));
  EXPECT_EQ(measure(top + "/link", fs), Totals{});
}

TEST(WalkMeasure, LargestFilesKeepsTheBiggestDownToDepthEight) {
  FakeFs fs;
  const std::string top = "/qv-fake/dl";
  fs.add_file(top + "/one.iso", 2'000'000);
  fs.add_file(top + "/x/two.iso", 2'000'000);
  fs.add_file(top + "/x/small.iso", 1'000'000);  // not more than 1,000,000
  std::string d8 = top;
  for (int i = 0; i < 8; ++i) d8 += "/d";
  fs.add_file(d8 + "/eight.bin", 1'500'000);
  // The largest file of all, but one folder too deep. If the depth limit slipped, it would come
  // first in the result and push eight.bin out of the three.
  fs.add_file(d8 + "/d/nine.bin", 9'000'000);

  // Exactly three files qualify. The two of equal size stand in the order found, the one directly
  // in the folder before the one in "x".
  EXPECT_THAT(largest_files(top, 3, fs),
              ElementsAre(std::pair{top + "/one.iso", std::uint64_t{2'000'000}},
                          std::pair{top + "/x/two.iso", std::uint64_t{2'000'000}},
                          std::pair{d8 + "/eight.bin", std::uint64_t{1'500'000}}));
  EXPECT_EQ(largest_files(top, 1, fs).size(), 1u);
  EXPECT_THAT(largest_files("/qv-fake/none", 3, fs), IsEmpty());
}

// Access times as the system keeps them: a file read since it was written has
// the newer access time, one written since it was read the newer modification
// time (as on a noatime mount); a folder's own times never count, since
// listing it moves them.
TEST(WalkRealDisk, LastUseIsTheNewestReadAndTheNewestChangeOfAnyFile) {
  qv::testing::TempDir dir;
  const std::string top = dir.path() + "/v";
  // Sets the times after writing, since writing moves them. The first timespec is the access time
  // and the second the modification time. The assertion returns from the lambda alone, not from
  // the test.
  const auto make = [&](const std::string& rel, std::int64_t atime, std::int64_t mtime) {
    write_file(top + "/" + rel, "x");
    const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (top + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  make("lib/python3/os.py", 5'000, 1'000);
  // Its folder lies twelve levels below the top, past the eight where largest_files stops, so this
  // shows that last_use has no such limit.
  make("lib/python3/deep/a/b/c/d/e/f/g/h/i/json.py", 4'000, 3'000);
  make("bin/python3", 2'000, 2'000);
  std::filesystem::create_symlink(top + "/bin/python3", top + "/bin/python");
  // Later than any time given to a file, so counting the folder's own times would show up as
  // 9,000.
  const struct timespec folder_times[2] = {{9'000, 0}, {9'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (top + "/lib").c_str(), folder_times, 0), 0);

  // The two figures come from different files: json.py was changed last, at 3,000, and os.py was
  // read last, at 5,000.
  EXPECT_EQ(last_use(top), (Use{3'000, 5'000}));
  EXPECT_EQ(last_use(top + "/bin/python3"), (Use{2'000, 2'000}));
  EXPECT_EQ(last_use(top + "/bin/python"), Use{}) << "a link is not followed";
  EXPECT_EQ(last_use(dir.path() + "/missing"), Use{});
}

// ---------------------------------------------------------------------------
// Progress.

// Slows every listing down so that a small tree takes a second to walk.
class SlowFs final : public fsx::Fs {
 public:
  explicit SlowFs(fsx::Fs& inner) : inner_(inner) {}
  fsx::ListResult list_dir(const std::string& folder) override {
    // Listings of nested folders cannot overlap, since a folder is known only once its parent has
    // been listed. The delays of a chain therefore add up.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return inner_.list_dir(folder);
  }

 private:
  // Borrowed: the wrapped file system must outlive this object.
  fsx::Fs& inner_;
};

TEST(WalkProgress, ReportsComeFromTheReporterWithGrowingBytes) {
  FakeFs fake;
  std::string chain = H("a");
  // Fourteen nested folders with one file each, plus the home folder, take 15 listings of 60 ms,
  // about 900 ms. That leaves time for reports at an interval of about 300 ms.
  for (int i = 0; i < 14; ++i) {
    fake.add_file(chain + "/f", 4096);
    chain += "/n";
  }
  SlowFs slow(fake);

  std::mutex mu;
  std::vector<std::pair<std::string, std::uint64_t>> reports;
  const auto caller = std::this_thread::get_id();
  // Written on the reporter's thread and read on this one, hence atomic; the list of reports is
  // guarded by the mutex instead.
  std::atomic<bool> on_caller{false};
  Walk w = walk_with(
      kHome, {}, {},
      [&](const std::string& folder, std::uint64_t bytes) {
        if (std::this_thread::get_id() == caller) on_caller = true;
        std::lock_guard lock(mu);
        reports.emplace_back(folder, bytes);
      },
      slow);
  EXPECT_EQ(w.total.files, 14u);
  EXPECT_FALSE(on_caller);
  ASSERT_GE(reports.size(), 1u) << "about a second of walking";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // A report names a folder at most two levels below the root, so work deep in the chain still
    // appears as "a/n".
    EXPECT_THAT(reports[i].first, ::testing::AnyOf(kHome, H("a"), H("a/n")));
    // The upper bound is the whole tree, 57,344 bytes. Together with the check below, it shows
    // that the running sum does not go back or count a file twice.
    EXPECT_LE(reports[i].second, 14u * 4096);
    if (i > 0) {
      EXPECT_GE(reports[i].second, reports[i - 1].second);
    }
  }
}

TEST(WalkProgress, ShortWalkReturnsWithoutWaitingForAReport) {
  FakeFs fs;
  fs.add_file(H("f"), 10);
  const auto start = std::chrono::steady_clock::now();
  int calls = 0;
  Walk w = walk_with(
      kHome, {}, {}, [&](const std::string&, std::uint64_t) { ++calls; }, fs);
  // The limit lies below the reporting interval of about 300 ms, so a walk that waited for the
  // reporter's next turn before returning would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_LE(calls, 1);
  EXPECT_EQ(w.total.files, 1u);
}

}  // namespace
}  // namespace qv::walk
