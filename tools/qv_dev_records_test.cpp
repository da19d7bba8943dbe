// Every removal keeps its record, whatever stops the cleanup: qv-dev cleaning
// a home of staged and trashed items is killed at random moments and right
// after one of its moves, and run with its data folder on a small disk filled
// to each level around the point where the database can no longer be
// written. Afterwards, once the database has been opened again, every item is
// either where it was or gone with its "cleared" history event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "paths.h"
#include "scan_rules.h"
#include "store.h"
#include "testing/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;


std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts qv-dev with `args`, its output thrown away; gives its process id.
pid_t start_qv_dev(const std::vector<std::string>& args) {
  std::vector<std::string> words{QV_DEV_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits for one run of qv-dev; none when it had not ended after two minutes
// (it is killed then): a run takes a second or two under AddressSanitizer on
// a loaded machine, so only a hang reaches that. The test's own limit is set
// for its hundreds of runs on such a machine, far above what a hang should
// cost.
std::optional<int> wait_run(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      (void)wait_for(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// A home folder with `staged` items deleted through the staging folder and
// `trashed` items moved to the Trash, of a few files each, a stored
// scan that offers all of them, and a fake ps; copied afresh for every run
// from a template, at the same path, since the scan names absolute paths.
class CleanupHome {
 public:
  CleanupHome(int staged, int trashed) : staged_(staged), trashed_(trashed) {
    stdfs::create_directories(progs());
    std::ofstream(progs() + "/ps") << "#!/bin/sh\necho 'ps -axo args='\n";
    stdfs::permissions(progs() + "/ps", stdfs::perms::owner_all);
  }

  std::string home() const { return dir_ / "home"; }
  std::string progs() const { return dir_ / "progs"; }
  std::string data() const { return home() + "/.local/share/com.veltrano.quorvane"; }
  std::string db() const { return qv::paths::database_path(data()); }
  std::string staging() const { return data() + "/Deleting"; }
  std::string trash_files() const { return home() + "/.local/share/Trash/files"; }
  const std::vector<qv::model::Item>& items() const { return items_; }

  std::vector<std::string> args(const std::string& command) const {
    std::vector<std::string> out{"--home", home(), "--ps", progs() + "/ps", "--probe-path",
                                 "/nonexistent", command};
    if (command == "clean") {
      for (const auto& item : items_) out.push_back(item.id);
    }
    return out;
  }

  // Builds the template once.
  void make_template() {
    const std::string saved_home = home();
    for (int i = 0; i < staged_ + trashed_; ++i) {
      const bool staged = i < staged_;
      const std::string rel = (staged ? "junk/cache-" : "junk/old-") + std::to_string(i);
      const std::string path = home() + "/" + rel;
      for (int f = 0; f < 3; ++f) {
        stdfs::create_directories(path + "/d" + std::to_string(f));
        std::ofstream(path + "/d" + std::to_string(f) + "/file", std::ios::binary)
            << std::string(4096, 'x');
      }
      qv::model::Item it;
      it.id = path;
      it.path = path;
      it.label = "Label of " + rel;
      it.kind = staged ? "package-caches" : "installers";
      it.replace = staged ? qv::model::Replace::Download : qv::model::Replace::Gone;
      it.bytes = it.frees = 12'288;
      it.lane = qv::model::Lane::Planned;
      it.command = qv::scan::rm_command(path);
      items_.push_back(std::move(it));
    }
    stdfs::create_directories(staging());
    stdfs::create_directories(trash_files());
    stdfs::create_directories(home() + "/.local/share/Trash/info");
    qv::model::Scan scan;
    scan.at = now_s() - 100;
    scan.disk.total = 100'000'000'000;
    scan.disk.free = 40'000'000'000;
    scan.items = items_;
    {
      auto store = qv::store::Store::open(db());
      ASSERT_TRUE(store) << store.status().message();
      ASSERT_TRUE(store->save_scan(scan.at, scan.serialize(), {}));
    }
    stdfs::rename(home(), dir_ / "template");
  }

  // A fresh copy of the template in place of the home folder.
  void reset() {
    std::error_code ec;
    stdfs::remove_all(home(), ec);
    stdfs::copy(dir_ / "template", home(),
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }

  // Opens the database again (as any next start does), then counts the items
  // that are gone from their place with no "cleared" event of their label
  // (-1 when the database cannot be opened at all), and adds the items gone
  // to `gone`.
  int lost_after_reopen(int* gone = nullptr) const {
    if (!wait_run(start_qv_dev(args("plan")))) return -1;
    auto store = qv::store::Store::open(db());
    if (!store) return -1;
    auto events = store->events_since(0);
    if (!events) return -1;
    std::multiset<std::string> cleared;
    for (const auto& e : *events) {
      if (e.kind == "cleared") cleared.insert(e.label);
    }
    int lost = 0;
    for (const auto& item : items_) {
      struct stat st {};
      if (::lstat(item.path->c_str(), &st) == 0) continue;  // in place
      if (gone != nullptr) ++*gone;
      if (!cleared.contains("Cleared " + item.label)) ++lost;
    }
    return lost;
  }

 private:
  const int staged_;
  const int trashed_;
  qv::testing::TempDir dir_;
  std::vector<qv::model::Item> items_;
};

// Figures of a series of runs.
struct Tally {
  int runs = 0;
  int runs_with_loss = 0;
  int lost = 0;
  int unreadable = 0;
  void add(int lost_now) {
    ++runs;
    if (lost_now < 0) {
      ++unreadable;
      return;
    }
    if (lost_now > 0) ++runs_with_loss;
    lost += lost_now;
  }
  std::string text() const {
    return std::to_string(runs_with_loss) + " of " + std::to_string(runs) + " runs lost " +
           std::to_string(lost) + " records (" + std::to_string(unreadable) +
           " databases unreadable)";
  }
};

// Watches `folders` while `pid` runs. At its `nth` move into one of them,
// kills it after `delay` (or, without a delay, lets it run to its end).
// Gives the time from that move until the process ended; none when it ended
// before that many moves. A run that never ends fails the test.
std::optional<std::chrono::microseconds> at_move(
    pid_t pid, const std::vector<std::string>& folders, int nth,
    std::optional<std::chrono::microseconds> delay) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const auto& folder : folders) ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO);
  int seen = 0;
  alignas(inotify_event) char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (seen < nth) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) break;  // ended (and reaped)
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "a cleanup ran for two minutes without its move " << nth;
        (void)wait_for(pid);
        break;
      }
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (ssize_t off = 0; off < n && seen < nth; ++seen) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  if (seen < nth) return std::nullopt;
  const auto moved = std::chrono::steady_clock::now();
  if (delay) {
    if (delay->count() > 0) std::this_thread::sleep_for(*delay);
    ::kill(pid, SIGKILL);
  }
  if (!wait_run(pid)) ADD_FAILURE() << "a cleanup never ended after its move " << nth;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               moved);
}

TEST(RemovalRecords, NoItemGoesWithoutItsRecordWhereverACleanupIsKilled) {
  CleanupHome home(6, 6);
  home.make_template();
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<std::string> watched{home.staging(), home.trash_files()};

  // One run to the end: the random kills fall between its first move and
  // its end.
  home.reset();
  const auto span = at_move(start_qv_dev(home.args("clean")), watched, 1, std::nullopt);
  ASSERT_TRUE(span) << "the cleanup moved nothing";
  ASSERT_EQ(home.lost_after_reopen(), 0) << "a cleanup that ran to its end recorded everything";

  std::mt19937 random(20261217);
  Tally aimed;
  Tally at_random;
  for (int run = 0; run < 200; ++run) {
    home.reset();
    const pid_t pid = start_qv_dev(home.args("clean"));
    const int nth = std::uniform_int_distribution<int>(1, int(home.items().size()))(random);
    if (!at_move(pid, watched, nth, std::chrono::microseconds(0))) continue;
    aimed.add(home.lost_after_reopen());
  }
  for (int run = 0; run < 100; ++run) {
    home.reset();
    const pid_t pid = start_qv_dev(home.args("clean"));
    const std::chrono::microseconds delay(
        std::uniform_int_distribution<std::int64_t>(0, span->count())(random));
    if (!at_move(pid, watched, 1, delay)) continue;
    at_random.add(home.lost_after_reopen());
  }
  std::cout << "kills right after a move: " << aimed.text() << "\n"
            << "kills at random moments of the cleanup: " << at_random.text() << "\n";
  EXPECT_GE(aimed.runs, 150) << "most aimed kills landed after their move";
  EXPECT_EQ(aimed.lost, 0) << aimed.text();
  EXPECT_EQ(aimed.unreadable, 0);
  EXPECT_GE(at_random.runs, 75);
  EXPECT_EQ(at_random.lost, 0) << at_random.text();
  EXPECT_EQ(at_random.unreadable, 0);
}

// Runs `body` in a child with a mount namespace of its own; its exit status
// is the result: 0 passed, 77 mounts cannot be made here, anything else failed.
int in_own_mounts(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  const int status = wait_for(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(RemovalRecords, NoItemGoesWithoutItsRecordOnANearlyFullDataFolder) {
  CleanupHome home(10, 10);
  home.make_template();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string report = home.progs() + "/fill-report";

  const int result = in_own_mounts([&]() -> int {
    Tally tally;
    std::string levels;
    bool all_gone_with_room = false;
    // No room at all, then from too little room to open the database to
    // plenty for the whole cleanup, in steps of two pages of the disk: the
    // cleanup's writes begin to fail somewhere in between.
    std::vector<std::uint64_t> rooms{0};
    for (std::uint64_t room = 160 * 1024; room <= 1024 * 1024; room += 8192) rooms.push_back(room);
    for (const std::uint64_t room : rooms) {
      home.reset();
      const std::string data = home.data();
      const std::string saved = home.progs() + "/data-copy";
      std::error_code ec;
      stdfs::remove_all(saved, ec);
      stdfs::copy(data, saved, stdfs::copy_options::recursive);
      if (::mount("qv-fill", data.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) return 77;
      stdfs::copy(saved, data, stdfs::copy_options::recursive);
      struct statvfs vfs {};
      if (::statvfs(data.c_str(), &vfs) != 0) return 3;
      const std::uint64_t free_bytes = std::uint64_t(vfs.f_bavail) * vfs.f_frsize;
      const std::string filler = data + "/filler";
      if (free_bytes > room) {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - room)) != 0) {
          return 4;
        }
        ::close(fd);
      }
      if (!wait_run(start_qv_dev(home.args("clean")))) return 7;
      ::unlink(filler.c_str());
      int gone = 0;
      const int lost = home.lost_after_reopen(&gone);
      tally.add(lost);
      levels += std::to_string(room / 1024) + "K:" + std::to_string(gone) + "/" +
                std::to_string(lost) + " ";
      if (room == rooms.back()) all_gone_with_room = gone == int(home.items().size());
      if (::umount2(data.c_str(), MNT_DETACH) != 0) return 5;
    }
    std::ofstream(report) << tally.text() << "\n" << levels << "\n";
    // The cleanup itself works once there is room: the test is not passed by
    // a cleanup that never starts.
    if (!all_gone_with_room) return 6;
    return tally.lost == 0 && tally.unreadable == 0 ? 0 : 1;
  });
  if (result == 77) {
    GTEST_SKIP() << "a small disk for the data folder needs root and a mount namespace "
                    "(unshare -m), which this machine does not allow";
  }
  std::ifstream in(report);
  const std::string figures((std::istreambuf_iterator<char>(in)), {});
  std::cout << "fill levels of the data folder (free room:items gone/gone without record): "
            << figures;
  EXPECT_EQ(result, 0) << figures;
}

}  // namespace
