#include "fsx.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_fs.h"
#include "testing/temp_dir.h"

namespace qv::fsx {
namespace {

using qv::testing::TempDir;

// Creates or truncates a file of exactly `bytes` bytes. The `fsync` makes file systems that delay
// allocation assign the blocks now, so `st_blocks` has settled before a test compares it. A failed
// ASSERT returns only from this helper, not from the calling test.
void write_file(const std::string& path, std::size_t bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
  std::string data(bytes, 'x');
  ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd.get()), 0);
}

// The second element is the modification time. Its non-zero nanoseconds let a test show that only
// whole seconds are kept, and AT_SYMLINK_NOFOLLOW stamps a link itself instead of its target.
void set_mtime(const std::string& path, std::int64_t secs) {
  const struct timespec times[2] = {{secs, 0}, {secs, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// `emplace` keeps the first of two equal names, so a map smaller than the listing reveals a
// duplicate.
std::map<std::string, Entry> by_name(const std::vector<Entry>& entries) {
  std::map<std::string, Entry> m;
  for (const auto& e : entries) m.emplace(e.name, e);
  return m;
}

TEST(FsxListTest, EmptyFolderGivesNoEntries) {
  TempDir dir;
  auto listing = list_dir(dir.path());
  // The streamed text is evaluated only when the assertion fails, which is the only time `error()`
  // may be called.
  ASSERT_TRUE(listing) << listing.error().text;
  EXPECT_TRUE(listing->empty());  // "." and ".." never appear
}

// One folder with one entry of every kind; each comes back with the figures of
// the entry itself, never of what a link points to.
TEST(FsxListTest, EveryKindCarriesItsOwnFigures) {
  TempDir dir;
  write_file(dir / "big", 200'000);
  write_file(dir / "empty", 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "sub/inner", 50'000);
  ASSERT_EQ(::symlink((dir / "big").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // Takes ownership of the descriptor; `sock` stays usable for `bind` below but must not be closed
  // by hand.
  UniqueFd sock_fd(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  // Strictly less, because the copy below also needs room for the terminating NUL.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Times are set last: creating `sub/inner` earlier changed the modification time of `sub`.
  set_mtime(dir / "big", 1'600'000'000);
  set_mtime(dir / "sub", 1'500'000'000);
  set_mtime(dir / "link", 1'400'000'000);

  struct stat big_st {};
  ASSERT_EQ(::lstat((dir / "big").c_str(), &big_st), 0);
  struct stat dir_st {};
  ASSERT_EQ(::lstat(dir.path().c_str(), &dir_st), 0);

  auto listing = list_dir(dir.path());
  ASSERT_TRUE(listing) << listing.error().text;
  auto entries = by_name(*listing);
  ASSERT_EQ(entries.size(), listing->size()) << "a name came back twice";

  struct Row {
    const char* name;
    Kind kind;
    bool has_size;
  };
  const Row rows[] = {
      {"big", Kind::File, true},    {"empty", Kind::File, false},   {"sub", Kind::Folder, false},
      {"link", Kind::Link, false},  {"dirlink", Kind::Link, false}, {"dangling", Kind::Link, false},
      {"fifo", Kind::Other, false}, {"sock", Kind::Other, false},
  };
  // Eight names and no more: `sub/inner` must not appear, as a listing covers one level only.
  ASSERT_EQ(entries.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(entries.count(row.name));
    const Entry& e = entries.at(row.name);
    EXPECT_EQ(e.kind, row.kind);
    // Nothing is mounted inside the temporary folder, so every entry shares the folder's device.
    EXPECT_EQ(e.dev, dir_st.st_dev);
    EXPECT_FALSE(e.name_repaired);
    EXPECT_EQ(e.private_bytes, e.alloc);
    if (row.has_size) {
      EXPECT_GT(e.alloc, 0u);
    } else {
      EXPECT_EQ(e.alloc, 0u);
    }
  }
  // `st_blocks` counts units of 512 bytes whatever the file system's own block size is.
  EXPECT_EQ(entries.at("big").alloc, static_cast<std::uint64_t>(big_st.st_blocks) * 512);
  EXPECT_EQ(entries.at("big").mtime, 1'600'000'000);  // nanoseconds dropped
  EXPECT_EQ(entries.at("sub").mtime, 1'500'000'000);
  EXPECT_EQ(entries.at("link").mtime, 1'400'000'000);  // the link's own time, not big's
}

TEST(FsxListTest, FailuresTellRefusalsApartFromEverythingElse) {
  TempDir dir;
  write_file(dir / "file", 10);
  struct Case {
    const char* name;
    std::string path;
    int sys_errno;
  };
  // The NUL case passes an explicit length of 3, since a plain literal would end at its first
  // byte. It expects EINVAL, whereas a path cut short at the NUL would name the existing folder
  // and list it.
  const Case cases[] = {
      {"missing", dir / "nothing-here", ENOENT},
      {"regular file", dir / "file", ENOTDIR},
      {"below a regular file", dir / "file/x", ENOTDIR},
      {"NUL byte", dir.path() + std::string("\0/x", 3), EINVAL},
      {"empty path", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = list_dir(c.path);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().kind, ListError::Kind::Other);
    EXPECT_FALSE(listing.error().denied());
    EXPECT_EQ(listing.error().sys_errno, c.sys_errno);
    EXPECT_FALSE(listing.error().text.empty());
    EXPECT_EQ(listing.error().to_status().code(), Code::Other);
  }
}

TEST(FsxListTest, InvalidUtf8NameIsRepairedAndFlagged) {
  TempDir dir;
  // 0xE9 opens a three-byte UTF-8 sequence, but the "." after it cannot continue one, so that
  // single byte becomes one U+FFFD (EF BF BD) and the rest of the name survives.
  const std::string raw = std::string("caf\xE9", 4) + ".txt";  // Latin-1 e-acute
  write_file(dir / raw, 10);
  write_file(dir / "plain", 10);

  auto listing = list_dir(dir.path());
  ASSERT_TRUE(listing) << listing.error().text;
  auto entries = by_name(*listing);
  const std::string repaired = "caf\xEF\xBF\xBD.txt";
  ASSERT_TRUE(entries.count(repaired));
  EXPECT_TRUE(entries.at(repaired).name_repaired);
  EXPECT_EQ(entries.at(repaired).kind, Kind::File);
  EXPECT_FALSE(entries.at("plain").name_repaired);
  // The repaired text names nothing on disk.
  EXPECT_FALSE(exists(dir / repaired));
  EXPECT_TRUE(exists(dir / raw));
}

// More entries than one 128 KiB read can hold, listed from several threads at
// once: every name arrives exactly once on every thread.
TEST(FsxListTest, LargeFolderSpansSeveralReadsOnEveryThread) {
  TempDir dir;
  constexpr int kFiles = 1500;
  // The padding alone comes to 1500 * 180 = 270,000 bytes, more than two buffers of 131,072, so at
  // least three reads are needed.
  const std::string pad(180, 'n');
  for (int i = 0; i < kFiles; ++i) {
    UniqueFd fd(
        ::open((dir / (pad + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
  }
  // One slot per thread, sized before any thread starts, so the threads write without a lock. The
  // main thread reads them only after joining.
  std::vector<std::size_t> distinct(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < distinct.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {  // the buffer is reused between listings
        auto listing = Fs::real().list_dir(dir.path());
        if (!listing) return;
        std::set<std::string> names;
        for (const auto& e : *listing) names.insert(e.name);
        // A repeated name makes the set smaller than the listing and stores 0, which can never
        // equal `kFiles`.
        distinct[t] = names.size() == listing->size() ? names.size() : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t n : distinct) EXPECT_EQ(n, static_cast<std::size_t>(kFiles));
}

TEST(FsxListDeathTest, NestedBufferUseOnOneThreadAborts) {
  // This style runs the test binary afresh for the dying child instead of carrying on from a bare
  // fork, which matters in a process that may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        detail::BufferLease outer;
        detail::BufferLease inner;
      },
      "nested use of the listing buffer");
}

// Runs `fn` in a forked child as an unprivileged user (nobody when we are root,
// ourselves otherwise) and returns its exit status; 77 means the child could
// not drop its privileges.
int run_unprivileged(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  // The child leaves only through `_exit`, so it neither unwinds into the rest of the test nor
  // runs destructors of objects it shares by copy with the parent.
  if (pid == 0) {
    if (::geteuid() == 0) {
      // Changing every id away from 0 also clears all capabilities, including
      // CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH.
      const gid_t nobody = 65534;
      // Groups go first and the user id last: once the user id is no longer 0, the process may not
      // change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0) {
        ::_exit(77);
      }
    }
    ::_exit(fn());
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait and a child killed by a signal; it cannot be mistaken
  // for an exit status, which is 0 to 255.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// 0: refused as Denied; 1: failed otherwise; 2: listed.
int list_outcome(const std::string& path) {
  auto listing = list_dir(path);
  if (listing) return 2;
  return listing.error().denied() && listing.error().sys_errno == EACCES ? 0 : 1;
}

TEST(FsxListTest, RefusedFolderIsDenied) {
  TempDir dir;
  // Others must be able to pass through the outer folder, or the refusal could come from it and
  // say nothing about the folders under test.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Closed to everyone but its owner; a non-root owner also locks itself out.
  const std::string closed = dir / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  write_file(closed + "/f", 10);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  }
  // Readable but not searchable by others: the names can be read, their figures
  // cannot. Listing it must not pass for an empty-sized folder.
  const std::string unsearchable = dir / "unsearchable";
  ASSERT_EQ(::mkdir(unsearchable.c_str(), 0755), 0);
  write_file(unsearchable + "/f", 100'000);
  // As root the child is "other", and the 4 in 0704 grants it read without search. Otherwise the
  // child is the owner, and 0400 gives the same. The file is written first, since an owner without
  // search permission could not create it afterwards.
  ASSERT_EQ(::chmod(unsearchable.c_str(), ::geteuid() == 0 ? 0704 : 0400), 0);

  for (const std::string& path : {closed, unsearchable}) {
    SCOPED_TRACE(path);
    const int outcome = run_unprivileged([&] { return list_outcome(path); });
    if (outcome == 77) {
      GTEST_SKIP() << "cannot drop privileges in a child process here";
    }
    EXPECT_EQ(outcome, 0) << "expected Denied (0), got " << outcome;
  }
}

TEST(FsxDiskSpaceTest, GivesTheVolumeFiguresOrNone) {
  TempDir dir;
  EXPECT_FALSE(disk_space(dir / "missing"));
  EXPECT_FALSE(disk_space(dir.path() + std::string("\0", 1)));

  auto space = disk_space(dir.path());
  ASSERT_TRUE(space);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  // `f_blocks` is counted in units of `f_frsize`. The total is compared exactly, while the
  // available figure gets only an upper bound because other writers can change it between the two
  // calls.
  EXPECT_EQ(space->second, std::uint64_t{vfs.f_frsize} * vfs.f_blocks);
  EXPECT_GT(space->second, 0u);
  EXPECT_LE(space->first, space->second);
}

TEST(FsxRealPathTest, ResolvesLinksAndDotsOrGivesNone) {
  TempDir dir;
  // The temporary folder may itself lie below a link, so expectations are built from its resolved
  // path.
  const std::string real = *real_path(dir.path());
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  write_file(dir / "a/file", 1);
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(real_path(dir / "link/file"), real + "/a/file");
  // `link` leads to `a`, ".." steps back to the temporary folder, and `a/./file` goes down again.
  EXPECT_EQ(real_path(dir / "link/../a/./file"), real + "/a/file");
  EXPECT_EQ(real_path(dir / "missing"), std::nullopt);
  EXPECT_EQ(real_path(dir.path() + std::string("\0", 1)), std::nullopt);
}

TEST(FsxExistsTest, NeverFollowsTheFinalLink) {
  TempDir dir;
  write_file(dir / "file", 1);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(exists(dir / "file"));
  EXPECT_TRUE(exists(dir / "dangling"));
  EXPECT_FALSE(exists(dir / "gone"));
  EXPECT_FALSE(exists(dir / "file/below"));
  EXPECT_FALSE(exists(dir.path() + std::string("\0", 1)));
}

TEST(FsxUniqueFdTest, ClosesOnceAndHandsOver) {
  const int raw = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    // `a` is empty here, so the assignment closes nothing and simply takes the descriptor back
    // from `b`.
    a = std::move(b);
    EXPECT_EQ(a.get(), raw);
  }
  // `b` ends first and holds nothing; `a` then closes `raw`, and F_GETFD fails on a closed
  // descriptor.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when its owner ended
}

TEST(FakeFsTest, ServesTreeAndFailsBelowAPathComponentWise) {
  qv::testing::FakeFs fake;
  fake.add_file("/h/a/big.bin", 300'000'000, 42);
  fake.add_folder("/h/ab");
  fake.add_link("/h/a/link");
  fake.deny("/h/secret");
  fake.add_folder("/h/secret");

  auto h = fake.list_dir("/h");
  ASSERT_TRUE(h);
  // The three are `a`, `ab` and `secret`: `a` exists only through the entries added below it, and
  // a denied folder is still visible in its parent.
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0].name, "a");
  EXPECT_EQ((*h)[0].kind, Kind::Folder);
  auto a = fake.list_dir("/h/a/");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].alloc, 300'000'000u);
  EXPECT_EQ((*a)[0].mtime, 42);
  EXPECT_EQ((*a)[1].kind, Kind::Link);
  EXPECT_TRUE(fake.list_dir("/h/secret").error().denied());
  EXPECT_EQ(fake.list_dir("/h/none").error().sys_errno, ENOENT);

  qv::testing::FailingFs failing(fake, "/h/a");
  EXPECT_TRUE(failing.list_dir("/h/a").error().denied());
  EXPECT_TRUE(failing.list_dir("/h/a/deeper").error().denied());
  // "/h/a" is a prefix of "/h/ab" as text but not as a path component, so this folder must still
  // be listed.
  EXPECT_TRUE(failing.list_dir("/h/ab"));
  EXPECT_TRUE(failing.list_dir("/h"));
}

}  // namespace
}  // namespace qv::fsx
