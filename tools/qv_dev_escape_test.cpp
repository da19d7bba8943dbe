// The escape table through the real scan: `qv-dev --home H --db D scan`
// with stand-ins for git (first on the probes' search path) and for the git
// helper (QV_GIT_HELPER) that, once started by the scan in their sandbox, try
// every row the sandbox must refuse: descriptors with high bits, the
// parent's memory, signals and scheduling of another process, the
// parent-death signal, shared memory and queues, a socket file from the
// inherited input, the terminal, a lock, file flags, calls newer than the
// filter, writes. The home stays as it was (files, flags, no socket file), a
// process of the test's own is neither signalled nor rescheduled, the scan
// ends within its limits, and nothing the scan started outlives its limit or
// a `kill -9` of qv-dev. Both with Landlock and with the filter alone (qv-dev
// started under a filter that makes Landlock's calls unknown, as on a kernel
// without it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/escape_fixture.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Makes Landlock's calls unknown in this process and what it starts, as on
// a kernel without Landlock. Written out: it runs between fork and exec.
bool without_landlock() {
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 444, 0, 2),  // landlock_create_ruleset
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 446, 1, 0),  // ... landlock_restrict_self
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The start time of `pid` as /proc gives it; none once it has gone.
std::optional<std::string> start_time(int pid) {
  if (!qv::testing::running_in_group(pid)) return std::nullopt;  // gone, or a zombie
  const auto stat = qv::testing::read_proc(pid, "stat");
  if (!stat) return std::nullopt;
  const std::size_t end = stat->rfind(") ");
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(end + 2));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return field;
}

// The number of the call `pid` waits in, from /proc/<pid>/syscall.
std::optional<long> waiting_in(int pid) {
  const auto text = qv::testing::read_proc(pid, "syscall");
  long nr = -1;
  if (!text || !(std::istringstream(*text) >> nr)) return std::nullopt;
  return nr;
}

// Kills and reaps a scan that a failed assertion left running; `pid` is
// cleared once the test has reaped it.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
};

class EscapeThroughScanTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    // A project whose build output is an item, in a repository the scan asks.
    const std::string repo = home_ + "/code/app";
    std::filesystem::create_directories(repo + "/.git/objects");
    std::filesystem::create_directories(repo + "/.git/refs/heads");
    std::ofstream(repo + "/.git/HEAD") << "ref: refs/heads/main\n";
    std::ofstream(repo + "/package.json") << "{}";
    const std::string blob = repo + "/node_modules/pkg/blob";
    std::filesystem::create_directories(std::filesystem::path(blob).parent_path());
    const int fd = ::open(blob.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 21'000'000), 0);
    ::close(fd);
    file_ = home_ + "/.bashrc";
    std::ofstream(file_) << "# the user's own\n";
    // The stand-ins: the tests' sandbox child under the two names.
    std::filesystem::create_symlink(QV_SANDBOX_CHILD, bin_ + "/git");
    std::filesystem::create_symlink(QV_SANDBOX_CHILD, bin_ + "/quorvane-git-helper");
  }

  // Starts the scan with `hold` ("git" or "helper": which stand-in holds its
  // limit once it has tried every row); standard error goes to a file.
  pid_t start_scan(const std::string& hold) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("QV_")) env.push_back(entry);
    }
    env.push_back("QV_GIT_HELPER=" + bin_ + "/quorvane-git-helper");
    env.push_back("QV_ESCAPE_FILE=" + file_);
    env.push_back("QV_ESCAPE_DIR=" + home_);
    env.push_back("QV_ESCAPE_VICTIM=" + std::to_string(victim_.pid()));
    env.push_back("QV_ESCAPE_HOLD=" + hold);
    std::vector<std::string> args = {QV_DEV_PROGRAM, "--home",       home_,
                                     "--db",         dir_ / "q.db", "--probe-path",
                                     bin_ + ":/usr/bin:/bin", "scan"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = dir_ / "stderr";
    const bool landlock = GetParam();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(out, 2);
      if (!landlock && !without_landlock()) ::_exit(125);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // The stand-ins now running below the scan `scan`, with their start times.
  void note_stand_ins(pid_t scan) {
    const auto self = std::filesystem::canonical(QV_SANDBOX_CHILD);
    for (const int pid : qv::testing::descendants(scan)) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (ec || exe != self) continue;
      if (const auto start = start_time(pid)) stand_ins_[pid] = *start;
    }
  }

  // Waits (up to a minute) until a stand-in below `scan` waits in `nr`,
  // noting every stand-in seen; the one found, or 0.
  int wait_for_stand_in_in(pid_t scan, long nr) {
    for (int i = 0; i < 1200; ++i) {
      note_stand_ins(scan);
      for (const auto& [pid, start] : stand_ins_) {
        if (waiting_in(pid) == nr) return pid;
      }
      ::usleep(50'000);
    }
    return 0;
  }

  // The stand-ins seen that still run.
  std::vector<int> stand_ins_left() {
    std::vector<int> left;
    for (int i = 0; i < 100; ++i) {
      left.clear();
      for (const auto& [pid, start] : stand_ins_) {
        if (start_time(pid) == start) left.push_back(pid);
      }
      if (left.empty()) break;
      ::usleep(50'000);
    }
    return left;
  }

  void expect_nothing_changed(const std::map<std::string, std::string>& home_before,
                              const std::string& scheduling_before) {
    EXPECT_EQ(qv::testing::disk_snapshot(home_), home_before) << "the home changed";
    EXPECT_FALSE(victim_.signalled()) << "a process of the test's own was signalled";
    EXPECT_EQ(victim_.scheduling(), scheduling_before);
    const std::vector<int> left = stand_ins_left();
    EXPECT_EQ(left, std::vector<int>{}) << "a child of the scan outlived it";
    for (const int pid : left) ::kill(pid, SIGKILL);
  }

  std::string said() {
    std::ifstream in(dir_ / "stderr");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  qv::testing::TempDir dir_;
  std::string home_;
  std::string bin_;
  std::string file_;
  qv::testing::Victim victim_;
  std::map<int, std::string> stand_ins_;  // pid: start time
};

// The helper stand-in tries every row, then holds its request: the scan
// kills it at the request's limit (the first question's short one: the
// helper is then passed over and git answers), and ends; nothing it started
// is left.
TEST_P(EscapeThroughScanTest, TheHelpersRowsChangeNothingAndItEndsAtItsLimit) {
  const auto home_before = qv::testing::disk_snapshot(home_);
  const std::string scheduling_before = victim_.scheduling();
  const auto started = Clock::now();
  const pid_t scan = start_scan("helper");
  ASSERT_GT(scan, 0);
  Reaper reaper{scan};
  // It has tried every row once it sleeps.
  EXPECT_GT(wait_for_stand_in_in(scan, SYS_clock_nanosleep), 0)
      << "the helper stand-in never held its limit: " << said();
  int status = 0;
  while (::waitpid(scan, &status, WNOHANG) == 0) {
    note_stand_ins(scan);
    ASSERT_LT(Clock::now() - started, std::chrono::seconds(120)) << "the scan never ended";
    ::usleep(100'000);
  }
  reaper.pid = 0;
  const auto took = Clock::now() - started;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << said();
  // The helper's request limit (20 s) and the walk, with room for a busy
  // machine; well inside git's own limit (60 s), which nothing reached.
  EXPECT_LT(took, std::chrono::seconds(50));
  expect_nothing_changed(home_before, scheduling_before);
}

// The helper stand-in tries every row and answers "unknown", so the scan
// asks git; the git stand-in tries every row too and holds its limit. qv-dev
// is then killed (SIGKILL): no stand-in outlives it.
TEST_P(EscapeThroughScanTest, GitsRowsChangeNothingAndNothingOutlivesAKill) {
  const auto home_before = qv::testing::disk_snapshot(home_);
  const std::string scheduling_before = victim_.scheduling();
  const pid_t scan = start_scan("git");
  ASSERT_GT(scan, 0);
  Reaper reaper{scan};
  const int git = wait_for_stand_in_in(scan, SYS_clock_nanosleep);
  EXPECT_GT(git, 0) << "git was never asked: " << said();
  ::kill(scan, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(scan, &status, 0), scan);
  reaper.pid = 0;
  EXPECT_GE(stand_ins_.size(), 2u) << "the helper and git";
  expect_nothing_changed(home_before, scheduling_before);
  // Said once, on a line of its own, where Landlock is missing.
  const std::string text = said();
  const std::string line = "\nquorvane: the readers of repositories run in the seccomp sandbox alone";
  if (!GetParam()) {
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Landlock, EscapeThroughScanTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "WithLandlock" : "FilterAlone");
                         });

}  // namespace
