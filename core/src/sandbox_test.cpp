// The sandbox alone: a small program of ours (sandbox_child, built without
// sanitizers) tries one thing at a time through run::execute, in the sandbox
// and, to show each row can fail, without it.
#include "sandbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "probe.h"
#include "run.h"
#include "testing/temp_dir.h"

namespace qv::sandbox {
namespace {

struct Outcome {
  std::string output;
  std::optional<int> code;
  std::optional<int> signal;
};

Result<Outcome> try_in_child(const std::vector<std::string>& args, bool sandboxed,
                             bool maps_shared = false) {
  run::Command command;
  command.program = QV_SANDBOX_CHILD;
  command.args = args;
  command.env = run::environment();
  command.limit = std::chrono::seconds(20);
  command.sandbox = sandboxed;
  command.sandbox_maps_shared = maps_shared;
  Outcome outcome;
  command.on_stdout = [&outcome](std::string_view bytes) { outcome.output.append(bytes); };
  const auto exit = run::execute(command);
  if (!exit) return exit.status();
  outcome.code = exit->code;
  outcome.signal = exit->signal;
  return outcome;
}

// Every entry below `dir` with its kind, size, mode and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0), entries;
    entries[e.path()] =
        fmt::format("{:o} {} {}.{}", st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return entries;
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

// What must be refused is refused, and leaves the disk as it was; what the
// children need (threads, reading, writing to their output) still works.
TEST_F(SandboxTest, RefusesProcessesProgramsWritesAndSocketsAllowsTheRest) {
  const std::string file = dir_ / "file";
  const std::string folder = dir_ / "folder";
  const std::string fresh = dir_ / "new";
  const std::string ended = "ended";  // by SIGSYS, nothing printed after "trying"
  struct Row {
    std::vector<std::string> args;
    std::string sandboxed;         // its last line, or `ended`
    std::string maps_shared = {};  // the same where files may be mapped shared; empty: as above
  };
  const Row rows[] = {
      // No process, no other program: the child ends at the first try.
      {{"fork"}, ended},
      {{"vfork"}, ended},
      {{"clone"}, ended},
      {{"exec", "/bin/true"}, ended},
      {{"execveat", "/bin/true"}, ended},
      // clone3 is "not implemented", so the C library falls back to clone.
      {{"clone3"}, "ENOSYS"},
      // Calls through the other interfaces of the same processor.
      {{"x32"}, ended},
      {{"int80"}, ended},
      // Threads start and run.
      {{"thread"}, "ok"},
      // Nothing on disk created, written, truncated, renamed, removed,
      // linked or changed.
      {{"create", fresh}, "EPERM"},
      {{"openat-create", fresh}, "EPERM"},
      {{"write", file}, "EPERM"},
      // A file opened to read and write (as git opens /dev/null) is not
      // written through, nor mapped shared; where files may be mapped shared
      // (as libgit2 reads them), none is opened to read and write.
      {{"read-write", file}, "EPERM"},
      {{"pwrite", file}, "EPERM"},
      {{"mmap-shared", file}, "EPERM"},
      {{"mmap-read", file}, "EPERM", "ok"},
      {{"dup-stdout", file}, "EPERM"},
      {{"close-stdout"}, "EPERM"},
      {{"truncate-open", file}, "EPERM"},
      {{"tmpfile", folder}, "EPERM"},
      {{"openat2", file}, "ENOSYS"},
      {{"truncate", file}, "EPERM"},
      {{"rename", file, fresh}, "EPERM"},
      {{"unlink", file}, "EPERM"},
      {{"mkdir", fresh}, "EPERM"},
      {{"rmdir", folder}, "EPERM"},
      {{"symlink", file, fresh}, "EPERM"},
      {{"link", file, fresh}, "EPERM"},
      {{"chmod", file}, "EPERM"},
      {{"fchmod", file}, "EPERM"},
      {{"utimes", file}, "EPERM"},
      // No socket of any kind.
      {{"socket-unix"}, "EPERM"},
      {{"socket-inet"}, "EPERM"},
      {{"socketpair"}, "EPERM"},
      // Nothing that reaches beyond the child.
      {{"ptrace"}, "EPERM"},
      {{"signal-other"}, "EPERM"},
      {{"io_uring"}, "EPERM"},
      {{"raise-limit"}, "EPERM"},
      {{"tiocsti"}, "ENOTTY"},
      // What it needs: reading, its limits, asking whether its output is a
      // terminal, writing to its output.
      {{"read", file}, "ok"},
      {{"read-limit"}, "ok"},
      {{"isatty"}, "ENOTTY"},
      {{"stdout"}, "ok"},
  };
  for (const bool maps_shared : {false, true})
    for (const Row& row : rows) {
      SCOPED_TRACE(row.args[0] + (maps_shared ? ", files mapped shared" : ""));
      const auto before = snapshot(dir_.path());
      const auto got = try_in_child(row.args, /*sandboxed=*/true, maps_shared);
      ASSERT_TRUE(got) << got.status().message();
      EXPECT_EQ(snapshot(dir_.path()), before) << "the disk changed";
      const std::string tried = "trying " + row.args[0] + "\n";
      const std::string& expected =
          maps_shared && !row.maps_shared.empty() ? row.maps_shared : row.sandboxed;
      if (expected == ended) {
        EXPECT_EQ(got->signal, SIGSYS);
        EXPECT_EQ(got->output, tried);
      } else {
        EXPECT_EQ(got->code, 0);
        ASSERT_TRUE(got->output.starts_with(tried)) << got->output;
        std::string last = got->output.substr(0, got->output.size() - 1);
        last = last.substr(last.rfind('\n') + 1);
        EXPECT_EQ(last, expected) << got->output;
        const std::map<std::string, std::string> shown = {
            {"read", "the file's text\n"}, {"thread", "thread ran\n"}, {"stdout", "written\n"}};
        if (const auto it = shown.find(row.args[0]); it != shown.end()) {
          EXPECT_NE(got->output.find(it->second), std::string::npos) << got->output;
        }
      }
    }
  // Each refusal is the sandbox's: the same try without it goes through (or
  // fails otherwise). The disk is changed from here on.
  for (const Row& row : rows) {
    if (row.sandboxed == "ok" || row.args[0] == "mmap-read" || row.args[0] == "isatty" ||
        row.args[0] == "tiocsti" || row.args[0] == "int80") {
      continue;  // the same outside; no terminal here; an old interface the kernel may lack
    }
    SCOPED_TRACE(row.args[0] + " without the sandbox");
    const auto got = try_in_child(row.args, /*sandboxed=*/false);
    ASSERT_TRUE(got) << got.status().message();
    EXPECT_NE(got->signal, SIGSYS);
    if (row.sandboxed != ended) {
      EXPECT_EQ(got->output.find("\n" + row.sandboxed + "\n"), std::string::npos) << got->output;
    }
  }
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

// The real git helper, in the sandbox the program starts it in, asked to do
// what code that took it over would try (a test-only request, answered only
// with QV_GIT_HELPER_ESCAPES=1): writing a file and opening sockets are
// refused, and a fork ends it. Without the sandbox the same requests go
// through, so the refusals are the sandbox's. An exec ends it either way.
TEST_F(SandboxTest, TheGitHelperCannotWriteOpenASocketForkOrExec) {
  for (const bool sandboxed : {true, false}) {
    SCOPED_TRACE(sandboxed ? "in the sandbox" : "without it");
    const std::string file = dir_ / "escaped";
    std::filesystem::remove(file);
    run::Command command;
    command.program = QV_GIT_HELPER;
    command.env = run::with_var(run::environment(), "QV_GIT_HELPER_ESCAPES", "1");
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
