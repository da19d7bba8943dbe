/*
 * Checks how items leave their place, either into a staging folder through stage or into the Trash
 * through to_trash, against real files under a temporary home. Each test builds a small tree, runs
 * the move and then looks at the returned status or reason as well as at what is left on disk.
 * Several carry a staged item on to wipe, since a caller stages first and frees afterwards. Cases
 * that change the user or the mounts do so in a child process, which reports back a text that is
 * empty on success.
 */
#include "remove.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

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

TEST_F(DiskTest, StageMovesIntoAFreshNameAndNeverReplaces) {
  put_file(home_ + "/a/build/out.o", 100);
  put_file(home_ + "/b/build/out.o", 200);
  // The clock stands still, so both items are stamped alike, as two items
  // staged in the same millisecond are, and the plain name and the first
  // numbered one are taken already.
  constexpr long long kNow = 1'700'000'000'123;
  // stage asks this clock when it is set and the system clock otherwise, so a fixed value makes
  // the whole target name predictable.
  o_.now_ms = [] { return kNow; };
  const std::string stamp = std::to_string(kNow) + "-build";
  // A folder with a file in it holds the name, so a move that replaced or merged into it would
  // show up in the file count below.
  put_file(staging() + "/" + stamp + "/keep", 1);
  put_file(staging() + "/" + stamp + "-2/keep", 1);
  const auto a = stage(home_ + "/a/build", staging(), o_);
  const auto b = stage(home_ + "/b/build", staging(), o_);
  ASSERT_TRUE(a) << a.status().message();
  ASSERT_TRUE(b) << b.status().message();
  // For the first item the plain name and "-2" exist, so the third try wins. The second item finds
  // "-3" taken as well and ends at "-4".
  EXPECT_EQ(*a, staging() + "/" + stamp + "-3");
  EXPECT_EQ(*b, staging() + "/" + stamp + "-4");
  // The two sizes tell the items apart, which their equal names could not.
  EXPECT_EQ(read_text(*a + "/out.o").size(), 100u);
  EXPECT_EQ(read_text(*b + "/out.o").size(), 200u);
  EXPECT_FALSE(present(home_ + "/a/build"));
  // Two keep files plus one out.o from each item.
  EXPECT_EQ(count_files(staging()), 4u);  // nothing was replaced
  EXPECT_EQ(read_text(staging() + "/" + stamp + "/keep").size(), 1u);
  EXPECT_EQ(read_text(staging() + "/" + stamp + "-2/keep").size(), 1u);
}

TEST_F(DiskTest, StageNameIsMillisecondsAndTheItemName) {
  put_file(home_ + "/proj/DerivedData/x", 1);
  // Cut down to whole milliseconds just as the stamp is, so the comparison below also holds when
  // both fall in the same millisecond.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto staged = stage(home_ + "/proj/DerivedData", staging(), o_);
  ASSERT_TRUE(staged) << staged.status().message();
  const std::string name = staged->substr(staging().size() + 1);
  // The stamp is digits only, so the first dash ends it even if the item's own name had dashes.
  const auto dash = name.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_GE(std::stoll(name.substr(0, dash)), before);
  EXPECT_EQ(name.substr(dash + 1), "DerivedData");
  // Made by the staging itself, private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DiskTest, StageRefusesWhatTheRulesRefuseAndNeverFollowsAMiddleLink) {
  put_file(outside_ + "/x/file", 1);
  put_link(outside_, home_ + "/p/mid");
  const auto through_link = stage(home_ + "/p/mid/x", staging(), o_);
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.status().sys_errno(), EXDEV);  // the caller must not wipe it in place
  EXPECT_TRUE(present(outside_ + "/x/file"));

  // The entry exists, so a missing item cannot be what makes this call fail.
  put_file(home_ + "/Downloads", 1);
  EXPECT_FALSE(stage(home_ + "/Downloads", staging(), o_));
  EXPECT_FALSE(stage(home_ + "/p/missing", staging(), o_));
  EXPECT_FALSE(stage(home_ + "/p/x/", staging(), o_));
}

TEST_F(DiskTest, FolderSwappedForALinkAfterTheCheckMovesOnlyTheLink) {
  put_file(home_ + "/p/node_modules/a.js", 10);
  put_file(outside_ + "/precious", 10);
  ASSERT_EQ(refuse_now(home_ + "/p/node_modules", o_), std::nullopt);
  // Swapped between the check and the removal.
  ASSERT_EQ(::rename((home_ + "/p/node_modules").c_str(), (home_ + "/p/moved").c_str()), 0);
  put_link(outside_, home_ + "/p/node_modules");

  // The rename acts on the entry's name inside its opened parent folder and does not follow a link
  // there, so the link itself is what gets staged.
  const auto staged = stage(home_ + "/p/node_modules", staging(), o_);
  ASSERT_TRUE(staged) << staged.status().message();
  std::atomic<uint64_t> counter{0};
  EXPECT_EQ(wipe(*staged, staging(), counter), std::nullopt);
  EXPECT_TRUE(present(outside_ + "/precious"));
  EXPECT_FALSE(present(*staged));

  // The same swap before a wipe in place.
  put_link(outside_, home_ + "/p/node_modules");
  // Here no staging comes first: wipe gets the link at its original path and has to remove just
  // that.
  EXPECT_EQ(wipe(home_ + "/p/node_modules", home_, counter), std::nullopt);
  EXPECT_TRUE(present(outside_ + "/precious"));
  EXPECT_FALSE(present(home_ + "/p/node_modules"));
}

TEST_F(DiskTest, StageAcrossDevicesFailsWithExdev) {
  REQUIRE_OTHER_DEVICE(tmp_.path());
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  put_file(home_ + "/p/build/x", 10);
  // stage compares the item's mount with that of its own parent, not with the staging folder, so
  // the other device only comes to light when the rename fails.
  const auto staged = stage(home_ + "/p/build", shm.path() + "/Deleting", o_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.status().sys_errno(), EXDEV);
  EXPECT_TRUE(present(home_ + "/p/build/x"));
  // The folder itself exists, because stage makes it before it tries the move.
  EXPECT_TRUE(names_in(shm.path() + "/Deleting").empty());  // nothing copied
}

TEST_F(DiskTest, StageAndWipeFoldersWithoutOwnerPermissions) {
  put_file(home_ + "/p/locked/inner/f", 10);
  put_file(home_ + "/p/readonly/f", 10);
  put_file(home_ + "/p/closed/f", 10);
  put_file(home_ + "/p/tree/closed/sub/f", 10);
  put_folder(staging());
  qv::testing::give_to_nobody(tmp_.path());
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home_ + "/p/locked").c_str(), 0500), 0);  // no write: cannot be moved
  ASSERT_EQ(::chmod((home_ + "/p/readonly").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((home_ + "/p/closed").c_str(), 0000), 0);
  // The inner folder is closed before the outer one: with the outer at 0000, a process bound by
  // the permission bits could no longer reach it.
  ASSERT_EQ(::chmod((home_ + "/p/tree/closed/sub").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((home_ + "/p/tree/closed").c_str(), 0000), 0);

  // Permission bits do not hold root back, so the moves must run as an ordinary user. Giving up
  // root lasts for the rest of a process, hence the child.
  const ChildResult r = in_child([&]() -> std::string {
    if (auto why = qv::testing::drop_to_nobody(); !why.empty()) return qv::testing::kSkip + why;
    // The first rename is refused for lack of write permission on the folder. stage then widens
    // the folder's mode once and tries the same name again.
    const auto staged = stage(home_ + "/p/locked", staging(), o_);
    if (!staged) return "stage: " + staged.status().message();
    std::atomic<uint64_t> counter{0};
    if (auto e = wipe(*staged, staging(), counter)) return "wipe staged: " + *e;
    // Three different obstacles: a folder that can be listed but not emptied, one that cannot even
    // be listed, and closed folders nested below an open one.
    for (const char* rel : {"/p/readonly", "/p/closed", "/p/tree"}) {
      if (auto e = wipe(home_ + rel, home_, counter)) return std::string("wipe ") + rel + ": " + *e;
      if (present(home_ + rel)) return std::string(rel) + " is still there";
    }
    return "";
  });
  if (r.skipped) GTEST_SKIP() << r.message;
  EXPECT_TRUE(r.ok()) << r.message;
}

// A disk mounted anywhere inside an item keeps the item where it is, whichever
// way it would go: moving the folder would carry the mount along. A bind mount
// of the same file system counts as much as another disk.
TEST_F(DiskTest, AFolderWithAMountInsideStaysWhereItIs) {
  const std::string cache = home_ + "/p/cache";
  put_file(cache + "/top.bin", 10);
  put_folder(cache + "/deep er/bind");      // the mount table writes the blank as \040
  put_file(home_ + "/p/cache-next/x", 10);  // a name that merely starts alike
  put_file(outside_ + "/precious", 10);

  const ChildResult r = in_child([&]() -> std::string {
    if (auto why = qv::testing::enter_mount_namespace(); !why.empty()) {
      return qv::testing::kSkip + why;
    }
    const std::string bind = cache + "/deep er/bind";
    // A bind mount of the same file system has the same device number as its surroundings, so
    // comparing devices alone would not notice it.
    if (::mount(outside_.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string(qv::testing::kSkip) + "cannot bind-mount: " + std::strerror(errno);
    }
    std::string failures;
    const std::string inside(kMountInside);
    // The mount lies two levels below the first folder and directly below the second; both must be
    // held back.
    for (const std::string& p : {cache, cache + "/deep er"}) {
      if (refuse_now(p, o_) != inside) failures += "refuse_now let through: " + p + "\n";
      const auto staged = stage(p, staging(), o_);
      // stage may put the path in front of the reason, so the text is searched for, while to_trash
      // returns the bare reason and is compared whole. EXDEV is ruled out because a caller may
      // take it as leave to wipe in place.
      if (staged || staged.status().message().find(inside) == std::string::npos ||
          staged.status().sys_errno() == EXDEV) {
        failures += "staged: " + p + "\n";
      }
      if (to_trash(p, o_) != inside) failures += "trashed: " + p + "\n";
    }
    // A mount that is not inside is no reason, and the mount point itself
    // keeps its own refusal.
    if (auto why = refuse_now(home_ + "/p/cache-next", o_))
      failures += "cache-next: " + *why + "\n";
    if (refuse_now(bind, o_) != std::string(kMountPoint)) failures += "bind not a mount point\n";
    for (const std::string& kept : {cache + "/top.bin", bind + "/precious"}) {
      if (!present(kept)) failures += "gone: " + kept + "\n";
    }
    if (!names_in(staging()).empty()) failures += "something was staged\n";
    if (!names_in(o_.trash + "/files").empty()) failures += "something went to the Trash\n";
    // to_trash makes its folders before it looks for mounts but writes the info file only
    // afterwards, so a refusal leaves them empty.
    if (!names_in(o_.trash + "/info").empty()) failures += "an info file was left\n";
    // Once the disk is taken out, the folder goes like any other.
    ::umount2(bind.c_str(), MNT_DETACH);
    if (auto why = refuse_now(cache, o_)) failures += "after umount: " + *why + "\n";
    if (!stage(cache, staging(), o_)) failures += "not staged after umount\n";
    return failures;
  });
  if (r.skipped) GTEST_SKIP() << "mount namespaces unavailable: " << r.message;
  EXPECT_TRUE(r.ok()) << r.message;
  // Looked at from outside the child, where the bind mount does not exist: deleting through the
  // mount would have removed this very file.
  EXPECT_TRUE(present(outside_ + "/precious"));
}

// Nothing is moved into a staging folder that is a symbolic link: the data
// would land wherever it points, out of the freeing's reach.
TEST_F(DiskTest, AStagingFolderThatIsALinkIsNeverUsed) {
  put_file(home_ + "/p/cache/a", 10);
  put_folder(outside_);
  put_folder(o_.data_folder);
  put_link(outside_, staging());
  // The staging folder is opened without following a link, and before the item's parent is opened,
  // so a refusal here leaves both the item and the link's target as they were.
  const auto staged = stage(home_ + "/p/cache", staging(), o_);
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.status().sys_errno(), EXDEV) << "no wipe in place either";
  EXPECT_NE(staged.status().message().find("symbolic link"), std::string::npos)
      << staged.status().message();
  EXPECT_TRUE(present(home_ + "/p/cache/a"));
  EXPECT_TRUE(names_in(outside_).empty());
}

TEST_F(DiskTest, TrashWritesTheInfoFileAndNumbersTakenNames) {
  const std::string a = home_ + "/p/one/report 100%.pdf";
  const std::string b = home_ + "/p/two/report 100%.pdf";
  const std::string c = home_ + "/p/three/report 100%.pdf";
  const std::string u = home_ + "/p/four/Grüße";
  put_file(a, 1);
  put_file(b, 2);
  put_file(c, 3);
  put_file(u + "/inside", 4);
  // A file in the Trash without its info file holds a name too.
  put_file(o_.trash + "/files/report 100%.3.pdf", 9);

  ASSERT_EQ(to_trash(a, o_), std::nullopt);
  ASSERT_EQ(to_trash(b, o_), std::nullopt);
  // Tries 1 and 2 fail on existing info files. Try 3 creates its info file, but the rename finds
  // the stray file in the way, so the info file is taken back and try 4 succeeds.
  ASSERT_EQ(to_trash(c, o_), std::nullopt);
  ASSERT_EQ(to_trash(u, o_), std::nullopt);
  EXPECT_FALSE(present(a) || present(b) || present(c) || present(u));

  const std::string files = o_.trash + "/files/";
  const std::string info = o_.trash + "/info/";
  EXPECT_EQ(read_text(files + "report 100%.pdf").size(), 1u);
  EXPECT_EQ(read_text(files + "report 100%.2.pdf").size(), 2u);
  EXPECT_EQ(read_text(files + "report 100%.3.pdf").size(), 9u);  // untouched
  EXPECT_EQ(read_text(files + "report 100%.4.pdf").size(), 3u);
  EXPECT_EQ(read_text(files + "Grüße/inside").size(), 4u);
  // There is no info file for number 3: the one written while trying that name must be gone again.
  EXPECT_EQ(names_in(info),
            (std::vector<std::string>{"Grüße.trashinfo", "report 100%.2.pdf.trashinfo",
                                      "report 100%.4.pdf.trashinfo", "report 100%.pdf.trashinfo"}));

  const std::string text = read_text(info + "report 100%.2.pdf.trashinfo");
  // The blank becomes %20 and the percent sign %25, while slashes stay. home_ is pasted in as it
  // is, so this expects a temporary path without characters that need encoding.
  const std::string want_head =
      "[Trash Info]\nPath=" + home_ + "/p/two/report%20100%25.pdf\nDeletionDate=";
  ASSERT_EQ(text.substr(0, want_head.size()), want_head) << text;
  const std::string date = text.substr(want_head.size());
  ASSERT_EQ(date.size(), 20u) << date;  // YYYY-MM-DDThh:mm:ss and a line feed
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[10], 'T');
  EXPECT_EQ(date[13], ':');
  EXPECT_EQ(date.back(), '\n');
  // Encoding goes byte by byte over UTF-8, so ü gives %C3%BC and ß gives %C3%9F. The info file's
  // own name keeps the plain letters.
  EXPECT_NE(read_text(info + "Grüße.trashinfo").find("/p/four/Gr%C3%BC%C3%9Fe\n"),
            std::string::npos);
}

TEST_F(DiskTest, TrashMovesAFinalLinkAndRefusesWhatTheRulesRefuse) {
  put_file(outside_ + "/precious", 5);
  put_link(outside_, home_ + "/p/shortcut");
  ASSERT_EQ(to_trash(home_ + "/p/shortcut", o_), std::nullopt);
  EXPECT_TRUE(present(outside_ + "/precious"));
  struct stat st {};
  // lstat looks at the link itself; stat would report the folder it points to.
  ASSERT_EQ(::lstat((o_.trash + "/files/shortcut").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  for (const std::string& made : {o_.trash, o_.trash + "/files", o_.trash + "/info"}) {
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  put_link(outside_, home_ + "/p/mid");
  // A value from to_trash is the reason for a failure and an empty result means success, the
  // reverse of how the result of stage reads.
  EXPECT_TRUE(to_trash(home_ + "/p/mid/precious", o_));
  EXPECT_TRUE(present(outside_ + "/precious"));
  EXPECT_EQ(to_trash(home_ + "/.local/share/Trash/files/shortcut", o_), std::string(kTrashOrCloud));
  EXPECT_EQ(to_trash(home_ + "/p", o_), std::string(kTooNearTop));
}

TEST_F(DiskTest, TrashOnAnotherDeviceFailsWithoutCopying) {
  REQUIRE_OTHER_DEVICE(tmp_.path());
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  o_.trash = shm.path() + "/Trash";
  put_file(home_ + "/p/big.iso", 1000);
  // The device comparison comes before any info file is written, so both Trash folders get made on
  // the other disk but stay empty.
  const auto error = to_trash(home_ + "/p/big.iso", o_);
  ASSERT_TRUE(error);
  EXPECT_TRUE(present(home_ + "/p/big.iso"));
  EXPECT_TRUE(names_in(o_.trash + "/files").empty());
  EXPECT_TRUE(names_in(o_.trash + "/info").empty());
}

}  // namespace
}  // namespace qv::remove
