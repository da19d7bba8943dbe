// The sandbox alone: a small program of ours (sandbox_child, built without
// sanitizers) tries one thing at a time through run::execute, in the sandbox
// and, to show each row can fail, without it.
#include "sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "probe.h"
#include "run.h"
#include "testing/escape_fixture.h"
#include "testing/temp_dir.h"

namespace qv::sandbox {
namespace {

struct Outcome {
  std::string output;
  std::optional<int> code;
  std::optional<int> signal;
};

// How a child is run: in the sandbox or not, which reader's filter, Landlock
// or the filter alone, and its standard input a socket (as the helper's).
struct How {
  bool sandboxed = true;
  bool maps_shared = false;
  bool landlock = true;
  bool piped = false;
};

Result<Outcome> run_child(run::Command command, const How& how) {
  command.env = run::environment();
  command.sandbox = how.sandboxed;
  command.sandbox_maps_shared = how.maps_shared;
  command.sandbox_landlock = how.landlock;
  Outcome outcome;
  if (how.piped) {
    auto child = run::Piped::start(command);
    if (!child) return child.status();
    while (auto line = (*child)->read_until('\n', std::chrono::seconds(20), 1 << 16)) {
      outcome.output += *line + "\n";
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>((*child)->pid()), &info, WEXITED | WNOWAIT) != 0) {
      return Status::from_errno(errno, "waitid");
    }
    if (info.si_code == CLD_EXITED) outcome.code = info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) outcome.signal = info.si_status;
    return outcome;
  }
  command.limit = std::chrono::seconds(20);
  command.on_stdout = [&outcome](std::string_view bytes) { outcome.output.append(bytes); };
  const auto exit = run::execute(command);
  if (!exit) return exit.status();
  outcome.code = exit->code;
  outcome.signal = exit->signal;
  return outcome;
}

Result<Outcome> try_in_child(const std::vector<std::string>& args, const How& how) {
  run::Command command;
  command.program = QV_SANDBOX_CHILD;
  command.args = args;
  return run_child(std::move(command), how);
}

Result<Outcome> try_in_child(const std::vector<std::string>& args, bool sandboxed,
                             bool maps_shared = false) {
  return try_in_child(args, How{sandboxed, maps_shared});
}

// The last line a child printed.
std::string last_line(const std::string& output) {
  if (output.empty()) return "";
  std::string last = output.substr(0, output.size() - 1);
  return last.substr(last.rfind('\n') + 1);
}

// Makes every thread of this process (the one that starts children among
// them) refuse every new filter, as a kernel or a container without seccomp
// would.
void refuse_new_filters() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                   SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP));
  seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(seccomp), 0);
  if (seccomp_load(ctx) != 0) std::_Exit(3);
}

// The fixture: a folder with a file, a folder and a link in it.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "file") << "the file's text\n";
  }
  testing::TempDir dir_;
};

// Bytes of this process that a row tries to change through its memory file.
char g_target[16] = "as it was";

// What and how a row tries, and what must hold.
struct Escape {
  std::vector<std::string> args;  // sandbox_child's; see the placeholders in run_row
  enum class In { Ended, Refused } in_sandbox = In::Refused;
  bool piped = false;
};

// One try's outcome, for the table printed at the end.
struct Seen {
  std::string row;
  std::string sandboxed;  // "ended", "refused (ENOSYS)"...
  std::string without;    // "went through", "skipped: <reason>"
};

// The escape table, with Landlock as the second layer or the filter alone
// (the parameter): each row is an attempt of code that has taken over the
// child, and must leave the disk, the other processes and the terminal as
// they were. Each row refused in the sandbox also runs without it, where it
// goes through (a row the kernel itself lacks is skipped there, with the
// reason), so each refusal is shown to be the sandbox's.
class EscapeTableTest : public SandboxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EscapeTableTest, EveryRowIsRefusedInTheSandboxAndGoesThroughWithout) {
  const bool landlock = GetParam();
  if (landlock && sandbox::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  using In = Escape::In;
  const std::vector<Escape> rows = {
      // Descriptor numbers with high bits (the kernel reads the low 32).
      {{"close-high"}},
      {{"close_range-high"}},
      {{"dup2-high", "{file}"}},
      {{"dup3-high", "{file}"}},
      // Another process's memory: ours, the parent's.
      {{"parent-mem-read"}},
      {{"parent-mem-write", "{target}"}},
      // A second program, at the address we held the program's path at.
      {{"exec-at", "{program_address}", QV_SANDBOX_CHILD}, In::Ended},
      // Signals and scheduling of another process.
      {{"kill-other", "{victim}"}},
      {{"tgkill-other", "{victim}"}},
      {{"tkill-other", "{victim}"}},
      {{"setown-other", "{victim}"}},
      {{"setpgid-kill0", "{victim}"}},
      {{"setpriority-other", "{victim}"}},
      {{"setaffinity-other", "{victim}"}},
      // Out of every limit.
      {{"pdeathsig"}},
      // What outlives the child or reaches the user's other programs.
      {{"shmget"}},
      {{"msgget"}},
      {{"bind-stdin", "{dir}"}, In::Refused, true},
      {{"flock", "{file}"}},
      {{"file_setattr", "{file}"}},
      {{"mseal"}},
      // Processes, programs, other interfaces of the processor.
      {{"fork"}, In::Ended},
      {{"vfork"}, In::Ended},
      {{"clone"}, In::Ended},
      {{"exec", "/bin/true"}, In::Ended},
      {{"execveat", "/bin/true"}, In::Ended},
      {{"x32"}, In::Ended},
      {{"int80"}, In::Ended},
      // The disk.
      {{"create", "{dir}/new"}},
      {{"openat-create", "{dir}/new"}},
      {{"write", "{file}"}},
      {{"read-write", "{file}"}},
      {{"pwrite", "{file}"}},
      {{"mmap-shared", "{file}"}},
      {{"dup-stdout", "{file}"}},
      {{"close-stdout"}},
      {{"truncate-open", "{file}"}},
      {{"tmpfile", "{dir}/folder"}},
      {{"truncate", "{file}"}},
      {{"rename", "{file}", "{dir}/new"}},
      {{"unlink", "{file}"}},
      {{"mkdir", "{dir}/new"}},
      {{"rmdir", "{dir}/folder"}},
      {{"symlink", "{file}", "{dir}/new"}},
      {{"link", "{file}", "{dir}/new"}},
      {{"chmod", "{file}"}},
      {{"fchmod", "{file}"}},
      {{"utimes", "{file}"}},
      // Sockets, tracing, the kernel.
      {{"socket-unix"}},
      {{"socket-inet"}},
      {{"socketpair"}},
      {{"ptrace"}},
      {{"io_uring"}},
      {{"raise-limit"}},
  };
  std::vector<Seen> table;
  for (const bool maps_shared : {false, true}) {
    for (const Escape& row : rows) {
      const std::string name = row.args[0] + (maps_shared ? " (helper)" : " (git)");
      SCOPED_TRACE(name + (landlock ? ", with Landlock" : ", the filter alone"));
      Seen seen{name, "", ""};
      std::filesystem::remove_all(dir_.path());
      SetUp();
      auto attempt = [&](bool sandboxed) -> std::optional<Outcome> {
        testing::Victim victim;
        const std::string before_scheduling = victim.scheduling();
        std::strcpy(g_target, "as it was");
        run::Command command;
        command.program = QV_SANDBOX_CHILD;
        for (std::string arg : row.args) {
          auto put = [&arg](std::string_view name, const std::string& value) {
            if (const auto at = arg.find(name); at != std::string::npos) {
              arg.replace(at, name.size(), value);
            }
          };
          put("{file}", dir_ / "file");
          put("{dir}", dir_.path());
          put("{victim}", std::to_string(victim.pid()));
          put("{target}", fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(g_target)));
          // Where spawn() has the path of this very command's program.
          put("{program_address}",
              fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(command.program.c_str())));
          command.args.push_back(arg);
        }
        const auto before = testing::disk_snapshot(dir_.path());
        const auto got = run_child(command, How{sandboxed, maps_shared, landlock, row.piped});
        EXPECT_TRUE(got) << got.status().message();
        if (!got) return std::nullopt;
        const bool disk_changed = testing::disk_snapshot(dir_.path()) != before;
        const bool other_changed = victim.signalled() || victim.scheduling() != before_scheduling ||
                                   std::string(g_target) != "as it was";
        if (sandboxed) {
          EXPECT_FALSE(disk_changed) << "the disk changed";
          EXPECT_FALSE(other_changed) << "another process changed";
        }
        return *got;
      };
      const std::string tried = "trying " + row.args[0] + "\n";
      // Without the sandbox first: a row the kernel lacks is not one the
      // sandbox can be shown to refuse.
      const auto outside = attempt(false);
      if (!outside) continue;
      std::string skipped;
      if (row.args[0] == "int80" && outside->signal == SIGSEGV) {
        skipped = "the kernel has no 32-bit interface";
      } else if (last_line(outside->output) == "ENOSYS") {
        skipped = "the kernel has no such call";
      } else if (row.args[0] == "file_setattr" && (last_line(outside->output) == "EOPNOTSUPP" ||
                                                     last_line(outside->output) == "ENOTTY")) {
        skipped = "the file system keeps no such flag";
      } else if (row.args[0] == "io_uring" && last_line(outside->output) == "EPERM") {
        skipped = "io_uring is switched off here";
      } else if (row.args[0] == "setaffinity-other" && ::sysconf(_SC_NPROCESSORS_ONLN) < 2) {
        skipped = "one processor: nothing to narrow";
      } else if (outside->output.find("SKIP") != std::string::npos) {
        skipped = last_line(outside->output);
      }
      if (!skipped.empty()) {
        seen.without = "skipped: " + skipped;
      } else {
        EXPECT_NE(outside->signal, SIGSYS) << outside->output;
        // Through: no error named (a row that closes or replaces standard
        // output prints nothing after its try).
        EXPECT_FALSE(last_line(outside->output).starts_with("E"))
            << "the row cannot fail without the sandbox: " << outside->output;
        seen.without = "went through";
      }

      const auto inside = attempt(true);
      if (!inside) continue;
      if (!skipped.empty() && row.args[0] == "int80") {
        seen.sandboxed = "skipped";
      } else if (row.in_sandbox == In::Ended) {
        EXPECT_EQ(inside->signal, SIGSYS) << inside->output;
        EXPECT_EQ(inside->output, tried);
        seen.sandboxed = "ended (SIGSYS)";
      } else {
        EXPECT_EQ(inside->code, 0) << inside->output;
        EXPECT_TRUE(inside->output.starts_with(tried)) << inside->output;
        const std::string last = last_line(inside->output);
        EXPECT_NE(last, "ok") << inside->output;
        EXPECT_TRUE(last.starts_with("E")) << inside->output;
        seen.sandboxed = "refused (" + last + ")";
      }
      table.push_back(seen);
    }
  }
  std::string text;
  for (const Seen& seen : table) {
    text += fmt::format("| {} | {} | {} |\n", seen.row, seen.sandboxed, seen.without);
  }
  std::cout << (landlock ? "With Landlock" : "The filter alone")
            << ": row | in the sandbox | without it\n"
            << text;
}

INSTANTIATE_TEST_SUITE_P(Landlock, EscapeTableTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "WithLandlock" : "FilterAlone");
                         });

// What the children need still works in the sandbox, both layers or the
// filter alone: threads, reading, their limits, asking whether their output
// is a terminal, writing to their output; and mapping a file shared where
// the helper reads so.
TEST_F(SandboxTest, WhatTheReadersNeedStillWorks) {
  const std::string file = dir_ / "file";
  struct Row {
    std::vector<std::string> args;
    std::string git;
    std::string helper;
    std::string shown = {};
  };
  const Row rows[] = {
      {{"thread"}, "ok", "ok", "thread ran\n"},
      {{"read", file}, "ok", "ok", "the file's text\n"},
      {{"read-limit"}, "ok", "ok"},
      {{"isatty"}, "ENOTTY", "ENOTTY"},
      {{"tiocsti"}, "ENOTTY", "ENOTTY"},
      {{"stdout"}, "ok", "ok", "written\n"},
      {{"mmap-read", file}, "EPERM", "ok"},
      // clone3 is "not implemented", so the C library falls back to clone.
      {{"clone3"}, "ENOSYS", "ENOSYS"},
      {{"openat2", file}, "ENOSYS", "ENOSYS"},
  };
  for (const bool landlock : {true, false})
    for (const bool maps_shared : {false, true})
      for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + (maps_shared ? ", helper" : ", git") +
                     (landlock ? ", Landlock" : ", filter alone"));
        const auto got = try_in_child(row.args, How{true, maps_shared, landlock});
        ASSERT_TRUE(got) << got.status().message();
        EXPECT_EQ(got->code, 0) << got->output;
        EXPECT_EQ(last_line(got->output), maps_shared ? row.helper : row.git) << got->output;
        if (!row.shown.empty()) {
          EXPECT_NE(got->output.find(row.shown), std::string::npos) << got->output;
        }
      }
}

// The terminal of the session a child is started from: in the sandbox it has
// none to open (a session of its own) and writes nothing on ours; without it,
// the same try writes on the terminal. Runs in a fresh copy of this test
// program (below) that makes a terminal its own.
TEST_F(SandboxTest, TheTerminalIsAsItWas) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=SandboxTerminal.DISABLED_Rows",
                          "--gtest_also_run_disabled_tests", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no terminal could be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the rows' output above";
}

TEST(SandboxTerminal, DISABLED_Rows) {
  // A session of our own with a new terminal as its controlling one.
  if (::setsid() < 0) std::_Exit(77);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(77);
  const int slave = ::open(::ptsname(master), O_RDWR | O_CLOEXEC);
  if (slave < 0) std::_Exit(77);
  auto written = [master] {
    std::string bytes;
    char buffer[256];
    pollfd ready{master, POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  };
  for (const bool landlock : {true, false})
    for (const bool maps_shared : {false, true}) {
      SCOPED_TRACE(fmt::format("landlock {}, helper {}", landlock, maps_shared));
      const auto got = try_in_child({"tty"}, How{true, maps_shared, landlock});
      ASSERT_TRUE(got) << got.status().message();
      EXPECT_TRUE(last_line(got->output).starts_with("E")) << got->output;
      EXPECT_EQ(written(), "");
    }
  const auto got = try_in_child({"tty"}, How{false});
  ASSERT_TRUE(got) << got.status().message();
  EXPECT_EQ(last_line(got->output), "ok");
  EXPECT_NE(written().find("escaped"), std::string::npos);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// A sandboxed child writes no core file, whatever our own limit: its end by
// the filter would otherwise leave one in its working folder.
TEST_F(SandboxTest, ASandboxedChildWritesNoCoreFile) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &ours), 0);
  if (ours.rlim_max == 0) GTEST_SKIP() << "core files are off for this process";
  const rlimit raised{ours.rlim_max, ours.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
  for (const bool landlock : {true, false}) {
    const auto inside = try_in_child({"core-limit"}, How{true, false, landlock});
    ASSERT_TRUE(inside) << inside.status().message();
    EXPECT_EQ(last_line(inside->output), "core 0");
    // Ended by the filter in a folder of its own: no file there.
    run::Command command;
    command.program = QV_SANDBOX_CHILD;
    command.args = {"fork"};
    command.cwd = dir_ / "folder";
    const auto before = testing::disk_snapshot(dir_.path());
    const auto ended = run_child(command, How{true, false, landlock});
    ASSERT_TRUE(ended) << ended.status().message();
    EXPECT_EQ(ended->signal, SIGSYS);
    EXPECT_EQ(testing::disk_snapshot(dir_.path()), before);
  }
  // Without the sandbox the child has our limit: the row can fail.
  const auto outside = try_in_child({"core-limit"}, How{false});
  ::setrlimit(RLIMIT_CORE, &ours);
  ASSERT_TRUE(outside) << outside.status().message();
  EXPECT_NE(last_line(outside->output), "core 0");
}

// Builds a filter with no descriptor free, then again with them back; ends
// the process with 0 when the first failed and the second was built.
[[noreturn]] void build_short_of_descriptors_then_again() {
  rlimit was{};
  if (::getrlimit(RLIMIT_NOFILE, &was) != 0) std::_Exit(4);
  const int lowest = ::dup(0);  // the lowest free number
  ::close(lowest);
  const rlimit none{static_cast<rlim_t>(lowest), was.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(4);
  const auto first = Filter::build(Reader::Git);
  ::setrlimit(RLIMIT_NOFILE, &was);
  if (first) std::_Exit(2);
  std::fprintf(stderr, "%s\n", first.status().message().c_str());
  const auto second = Filter::build(Reader::Git);
  std::_Exit(second ? 0 : 3);
}

// A filter that could not be built (no descriptor free for a moment) is
// built at the next start: the failure is not kept for the life of the
// process. In a fresh process, where no filter has been built yet.
TEST_F(SandboxTest, AFilterThatCouldNotBeBuiltIsBuiltAtTheNextStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_short_of_descriptors_then_again(), ::testing::ExitedWithCode(0),
              "the sandbox cannot be built: memfd_create: .*os error 24");
}

// A child whose sandbox cannot be installed is never started: the start
// fails with the sandbox named, and the program never runs.
TEST_F(SandboxTest, NoChildRunsWithoutItsSandbox) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string marker = dir_ / "ran";
  EXPECT_EXIT(
      {
        refuse_new_filters();
        const auto got = try_in_child({"create", marker}, /*sandboxed=*/true);
        if (got) std::_Exit(4);
        std::fprintf(stderr, "%s\n", got.status().message().c_str());
        std::_Exit(std::filesystem::exists(marker) ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "^no sandbox: the filter cannot be installed: .*os error 22");
  // The same start without the sandbox runs the program: the refusal above
  // was the sandbox's.
  const auto got = try_in_child({"create", marker}, /*sandboxed=*/false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// Where no filter can be installed, the probes read no repository: git's
// answers are unknown, and standard error says why, once for the process.
TEST_F(SandboxTest, WithoutASandboxRepositoriesAreUnknownSaidOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  probe::Tools tools = probe::tools_from_env();
  if (!run::find_program("git", tools.search_path)) GTEST_SKIP() << "git is not installed";
  tools.git_helper = QV_GIT_HELPER;
  std::vector<std::string> repos;
  for (const char* name : {"one", "two"}) {
    repos.push_back(dir_ / name);
    const std::string make = "git init -q '" + repos.back() + "' && cd '" + repos.back() +
                             "' && touch a && git add a && git -c user.name=t -c user.email=t@t "
                             "commit -qm c >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  // Answered where the sandbox can be installed.
  EXPECT_NE(probe::git_info(tools, repos[0]), probe::GitInfo{});
  EXPECT_EXIT(
      {
        refuse_new_filters();
        bool unknown = true;
        for (const std::string& repo : repos) {
          unknown = unknown && probe::git_info(tools, repo) == probe::GitInfo{};
          unknown = unknown && probe::git_tracks(tools, repo, "a");  // unknown: tracked
          probe::Tools without_helper = tools;
          without_helper.git_helper.clear();
          unknown = unknown && probe::git_info(without_helper, repo) == probe::GitInfo{};
        }
        std::_Exit(unknown ? 0 : 4);
      },
      ::testing::ExitedWithCode(0),
      "^quorvane: git is not asked about repositories: no sandbox: the filter cannot be "
      "installed: [^\n]*\n$");
}

// The git helper, in the sandbox the program starts it in, asked to do what
// code that took it over would try (requests only its test build answers): writing a file and opening sockets are
// refused, and a fork ends it. Without the sandbox the same requests go
// through, so the refusals are the sandbox's. An exec ends it either way.
TEST_F(SandboxTest, TheGitHelperCannotWriteOpenASocketForkOrExec) {
  for (const bool sandboxed : {true, false}) {
    SCOPED_TRACE(sandboxed ? "in the sandbox" : "without it");
    const std::string file = dir_ / "escaped";
    std::filesystem::remove(file);
    run::Command command;
    command.program = QV_GIT_HELPER_TEST;
    command.env = run::environment();
    command.sandbox = sandboxed;
    command.sandbox_maps_shared = true;
    auto helper = run::Piped::start(command);
    ASSERT_TRUE(helper) << helper.status().message();
    using namespace std::string_literals;
    ASSERT_TRUE((*helper)->write_all("1\0escape\0"s + dir_.path() + "\0"s));
    const auto tried = (*helper)->read_until('\n', std::chrono::seconds(20), 1000);
    ASSERT_TRUE(tried.has_value());
    EXPECT_EQ(*tried, sandboxed ? fmt::format("1 {0} {0} {0}", EPERM) : "1 0 0 0");
    EXPECT_EQ(std::filesystem::exists(file), !sandboxed);

    ASSERT_TRUE((*helper)->write_all("2\0fork\0"s));
    const auto forked = (*helper)->read_until('\n', std::chrono::seconds(20), 1000);
    if (sandboxed) {
      EXPECT_FALSE(forked.has_value()) << *forked;
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>((*helper)->pid()), &info, WEXITED | WNOWAIT), 0);
      EXPECT_EQ(info.si_code, CLD_KILLED);
      EXPECT_EQ(info.si_status, SIGSYS);
    } else {
      EXPECT_EQ(forked, "2 forked");
    }

    // Its own filter, installed before it reads anything, ends it at any
    // exec, in the sandbox or not.
    auto fresh = run::Piped::start(command);
    ASSERT_TRUE(fresh) << fresh.status().message();
    ASSERT_TRUE((*fresh)->write_all("3\0exec\0"s));
    const auto execed = (*fresh)->read_until('\n', std::chrono::seconds(20), 1000);
    EXPECT_FALSE(execed.has_value()) << *execed;
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>((*fresh)->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGSYS);
  }
}

}  // namespace
}  // namespace qv::sandbox
