/*
 * Runs wipe on real files and judges each run by the returned error, by the bytes added to the
 * counter and by what is left on disk. Every case builds its tree under home_ and passes home_ as
 * the folder the wipe must stay within; outside_ holds files that must survive. The cases go from
 * plain counting and refusals to odd names, great depth, many wipes at once, folders swapped
 * during the wipe, and mounts. An empty optional means success, so a case expecting a refusal only
 * needs a value.
 */
#include "remove.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "testing/remove_fixture.h"

namespace qv::remove {
namespace {

using qv::testing::ChildResult;
using qv::testing::count_files;
using qv::testing::in_child;
using qv::testing::present;
using qv::testing::put_file;
using qv::testing::put_folder;
using qv::testing::put_link;

TEST_F(DiskTest, WipeCountsTheBytesItGivesBack) {
  put_file(home_ + "/p/single.bin", 10000);
  // Measured before the wipe, while the file still exists. The counter adds allocated blocks times
  // 512, not the length, so comparing with 10000 would fail wherever the file fills whole blocks.
  const uint64_t single = qv::testing::allocated(home_ + "/p/single.bin");
  std::atomic<uint64_t> counter{0};
  EXPECT_EQ(wipe(home_ + "/p/single.bin", home_, counter), std::nullopt);
  EXPECT_EQ(counter.load(), single);
  EXPECT_FALSE(present(home_ + "/p/single.bin"));

  uint64_t expected = 0;
  // Files at depths one to four: t and b hold both files and folders, while f and g hold nothing
  // but a subfolder.
  for (const char* rel : {"/t/a", "/t/b/c", "/t/b/d/e", "/t/f/g/h/i"}) {
    put_file(home_ + "/p" + rel, 5000);
    expected += qv::testing::allocated(home_ + "/p" + rel);
  }
  // Left out of expected: inside a tree only regular files are counted, so the link goes without
  // adding its blocks.
  put_link("/etc/passwd", home_ + "/p/t/link");
  // wipe adds to the counter and never resets it, so the first file's bytes would otherwise carry
  // over.
  counter = 0;
  EXPECT_EQ(wipe(home_ + "/p/t", home_, counter), std::nullopt);
  EXPECT_EQ(counter.load(), expected);
  EXPECT_FALSE(present(home_ + "/p/t"));
  EXPECT_TRUE(present("/etc/passwd"));
}

TEST_F(DiskTest, WipeReportsWhatItCannotDo) {
  std::atomic<uint64_t> counter{0};
  const auto missing = wipe(home_ + "/p/missing", home_, counter);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;

  put_file(outside_ + "/x", 1);
  EXPECT_TRUE(wipe(outside_ + "/x", home_, counter));  // not inside the given folder
  EXPECT_TRUE(wipe(home_, home_, counter));            // never the folder itself
  // With the dots resolved this names a folder inside home_, yet an error is still expected.
  EXPECT_TRUE(wipe(home_ + "/p/../p", home_, counter));
  EXPECT_TRUE(present(outside_ + "/x"));
  EXPECT_TRUE(present(home_));
}

// Names must pass from the listing to unlinkat as raw bytes. If any were converted on the way, the
// lookup would miss the entry and its folder could not be removed.
TEST_F(DiskTest, WipeRemovesNamesThatAreNotUtf8) {
  const std::string root = home_ + "/p/odd";
  put_file(root + "/caf\xE9/\xFF\xFE.bin", 100);
  put_file(root + "/\x80/plain", 100);
  put_link("/etc", root + "/\xC3\x28-link");
  std::atomic<uint64_t> counter{0};
  EXPECT_EQ(wipe(root, home_, counter), std::nullopt);
  EXPECT_FALSE(present(root));
  EXPECT_GT(counter.load(), 0u);
  EXPECT_TRUE(present("/etc/hostname") || present("/etc/passwd"));
}

TEST_F(DiskTest, WipeOfATreeDeeperThanPathMax) {
  const std::string root = home_ + "/p/deep";
  // Each level adds 17 characters and a slash, so 300 levels make 5400 bytes, past the 4096 of
  // PATH_MAX on Linux. The wipe gets there by opening each folder relative to its parent's
  // descriptor. Those descriptors stay open until the subfolders finish, so a deeper tree also
  // needs more of them at once.
  ASSERT_TRUE(qv::testing::put_deep_tree(root, 300, "level-folder-name"));  // ~5,400 bytes deep
  // Every level holds one file of one byte; a twin on the same disk says what
  // each occupies (the levels lie past PATH_MAX, beyond a plain stat's reach).
  put_file(home_ + "/p/twin", 1);
  const uint64_t per_level = qv::testing::allocated(home_ + "/p/twin");
  std::atomic<uint64_t> counter{0};
  EXPECT_EQ(wipe(root, home_, counter), std::nullopt);
  EXPECT_FALSE(present(root));
  EXPECT_EQ(counter.load(), 300 * per_level) << "every level's file is counted once";
}

// Twelve trees compete for the pool's six threads. If a folder held its thread while waiting for
// its subfolders, parents could take all six; that would show as a hang, not as a failed check.
TEST_F(DiskTest, ManyWipesAtOnceShareThePoolWithoutDeadlock) {
  // More trees than pool threads, each deep and wide, wiped from many threads.
  constexpr int kTrees = 12;
  for (int t = 0; t < kTrees; ++t) {
    const std::string root = home_ + "/p/t" + std::to_string(t);
    ASSERT_TRUE(qv::testing::put_deep_tree(root + "/deep", 120, "d"));
    for (int i = 0; i < 20; ++i) put_file(root + "/w" + std::to_string(i) + "/f", 1);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<uint64_t> counter{0};
  for (int t = 0; t < kTrees; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // reading it.
    threads.emplace_back([&, t] {
      if (wipe(home_ + "/p/t" + std::to_string(t), home_, counter)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Catches leftovers that a wipe did not report.
  EXPECT_TRUE(names_in(home_ + "/p").empty());
}

TEST_F(DiskTest, FoldersSwappedForLinksDuringTheWipeNeverLeadOutside) {
  constexpr int kFolders = 200;
  const std::string root = home_ + "/p/race";
  for (int i = 0; i < kFolders; ++i) {
    for (int j = 0; j < 5; ++j)
      put_file(root + "/s" + std::to_string(i) + "/f" + std::to_string(j), 1);
  }
  for (int j = 0; j < 20; ++j) put_file(outside_ + "/precious" + std::to_string(j), 1);

  std::atomic<bool> go{false};
  // The racer spins until go is set, so the swaps overlap the wipe instead of finishing before it.
  std::thread racer([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kFolders; ++i) {
      const std::string s = root + "/s" + std::to_string(i);
      // A folder already deleted makes rename fail, and then no link is planted. Otherwise the old
      // name now leads to outside_, and a wipe that listed it as a folder must remove the link
      // alone.
      if (::rename(s.c_str(), (s + "-moved").c_str()) == 0) ::symlink(outside_.c_str(), s.c_str());
    }
  });
  std::atomic<uint64_t> counter{0};
  go = true;
  (void)wipe(root, home_, counter);  // may well report the folders that changed under it
  racer.join();
  // Timing decides how much of the tree survives, so the fixed demand is that all 20 outside files
  // remain.
  EXPECT_EQ(count_files(outside_), 20u);
  std::error_code ec;
  // If root is gone, the constructor sets ec and the loop is skipped. By default the iterator
  // lists links to folders without entering them.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Whatever is left is inside the tree; links were never followed.
    EXPECT_EQ(it->path().string().rfind(root, 0), 0u);
  }
}

// Mounts inside the tree: a tmpfs (another device) and a bind mount of a
// folder of the same file system (the same device, another mount).
TEST_F(DiskTest, WipeNeverEntersAnotherMountAndRefusesMountPoints) {
  const std::string root = home_ + "/p/tree";
  put_file(root + "/top.txt", 10);
  // The file is there to create the folder that serves as mount point; the tmpfs then hides it.
  put_file(root + "/a/tmpfs/.keep", 0);
  put_file(root + "/a/sibling/x", 10);
  put_folder(root + "/b/bind");
  put_file(root + "/b/y", 10);
  put_file(outside_ + "/precious", 10);

  const ChildResult r = in_child([&]() -> std::string {
    if (auto why = qv::testing::enter_mount_namespace(); !why.empty()) {
      return qv::testing::kSkip + why;
    }
    const std::string tmpfs = root + "/a/tmpfs";
    const std::string bind = root + "/b/bind";
    if (::mount("qv-test", tmpfs.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string(qv::testing::kSkip) + "cannot mount a tmpfs: " + std::strerror(errno);
    }
    // This mount has the same device number as the tree around it, so a check of device numbers
    // alone would let the wipe in.
    if (::mount(outside_.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string(qv::testing::kSkip) + "cannot bind-mount: " + std::strerror(errno);
    }
    put_file(tmpfs + "/on-tmpfs", 10);

    std::string failures;
    for (const std::string& p : {tmpfs, bind}) {
      if (refuse_now(p, o_) != std::string(kMountPoint)) failures += "not refused: " + p + "\n";
      const auto staged = stage(p, staging(), o_);
      // EXDEV is what a rename across mounts gives, so staging has to fail with some other error.
      if (staged || staged.status().sys_errno() == EXDEV)
        failures += "staged or EXDEV: " + p + "\n";
    }
    std::atomic<uint64_t> counter{0};
    const auto error = wipe(root, home_, counter);
    // Both mounts produce this error, and the folder above passes on the first one in listing
    // order, so the path in the message is not checked.
    if (!error || error->find(" is another disk") == std::string::npos) {
      failures += "wipe said: " + error.value_or("nothing") + "\n";
    }
    for (const std::string& kept : {tmpfs + "/on-tmpfs", bind + "/precious", tmpfs, bind}) {
      if (!present(kept)) failures += "gone: " + kept + "\n";
    }
    // An error in one branch does not stop the others: everything beside the mount points is still
    // deleted.
    for (const std::string& gone : {root + "/top.txt", root + "/a/sibling", root + "/b/y"}) {
      if (present(gone)) failures += "still there: " + gone + "\n";
    }
    // A wipe given the mount point itself leaves it whole.
    if (!wipe(bind, home_, counter) || !present(bind + "/precious")) failures += "wiped the bind\n";
    ::umount2(tmpfs.c_str(), MNT_DETACH);
    ::umount2(bind.c_str(), MNT_DETACH);
    return failures;
  });
  if (r.skipped) GTEST_SKIP() << "mount namespaces unavailable: " << r.message;
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(present(outside_ + "/precious"));
}

}  // namespace
}  // namespace qv::remove
