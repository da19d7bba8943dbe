// qv-dev run as a person runs it: it shares its data folder with the program
// under the same lock, and its scans of an unchanged home, with the machine's
// real git and lsof, give the same plan every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "paths.h"
#include "run.h"
#include "store.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace {

// Runs qv-dev with `args` (a shell word list of our own, no outside input);
// returns its exit status.
int qv_dev(const std::string& args) {
  const std::string command = std::string("'") + QV_DEV_PROGRAM + "' " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(QvDevTest, LeavesADatabaseInUseAlone) {
  qv::testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string db = qv::paths::database_path(data);
  {
    auto store = qv::store::Store::open(db);
    ASSERT_TRUE(store) << store.status().message();
    ASSERT_TRUE(store->add_approval({"/h/x", "x", "package-caches", "/h/x", 5, 5, 1}, "queued"));
  }
  const auto state = [&] {
    auto store = qv::store::Store::open(db);
    EXPECT_TRUE(store);
    auto in_flight = store->in_flight();
    EXPECT_TRUE(in_flight);
    return in_flight->size();
  };
  const std::string args =
      "--home '" + dir.path() + "' --db '" + db + "' --probe-path /nonexistent plan";

  // The running program holds the lock: qv-dev refuses and drops nothing.
  const std::string lock = qv::paths::lock_file_for(db);
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_NE(qv_dev(args), 0);
  EXPECT_EQ(state(), 1u) << "the other process's queued approval stays";
  ::close(held);

  // Once it has ended, qv-dev opens the database as the program would after
  // a restart: the leftover queued approval is dropped.
  EXPECT_EQ(qv_dev(args), 0);
  EXPECT_EQ(state(), 0u);
}

// Help that was asked for is the command's output; a mistake on the command
// line is an error: the usage on standard error, exit 2, and nothing on
// standard output for a script to take as a result.
TEST(QvDevTest, HelpGoesToStandardOutputAndUsageErrorsToStandardError) {
  struct Case {
    const char* args;
    int status;
    bool usage_on_stdout;
    const char* stderr_holds;  // "" for an empty standard error
  };
  const Case cases[] = {
      {"--help", 0, true, ""},
      {"-h", 0, true, ""},
      {"plan --help", 0, true, ""},
      {"", 2, false, "no command given"},
      {"--bogus plan", 2, false, "unknown option --bogus"},
      {"--db", 2, false, "--db needs a value"},
      {"frobnicate", 2, false, "unknown command frobnicate"},
  };
  qv::testing::TempDir dir;
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("qv-dev ") + c.args);
    const std::string out = dir.path() + "/out", err = dir.path() + "/err";
    const std::string line = std::string("'") + QV_DEV_PROGRAM + "' --home '" + dir.path() +
                             "' --db '" + dir.path() + "/q.db' " + c.args + " >'" + out + "' 2>'" +
                             err + "'";
    const int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    const std::string said = read(out), complained = read(err);
    if (c.usage_on_stdout) {
      EXPECT_TRUE(said.starts_with("usage: qv-dev")) << said;
      EXPECT_EQ(complained, "");
    } else {
      EXPECT_EQ(said, "");
      EXPECT_NE(complained.find(c.stderr_holds), std::string::npos) << complained;
      EXPECT_NE(complained.find("usage: qv-dev"), std::string::npos) << complained;
    }
  }
}

// The standard output of a shell line of our own; none when it fails.
std::optional<std::string> output_of(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A file of `bytes` allocated bytes, with its folders.
void allocate(const std::string& path, off_t bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::posix_fallocate(fd, 0, bytes), 0) << path;
  ::close(fd);
}

// Ten scans of one unchanged home with the machine's real git and lsof, run
// from inside one of its projects: the scan's own git and lsof, and qv-dev
// itself, are never taken for something running there, while a process of
// someone else's working in another project always is.
TEST(QvDevTest, AnUnchangedHomeGivesTheSamePlanEveryScan) {
  const std::string real_git = qv::run::find_program("git", "/usr/bin:/bin").value_or("");
  const std::string real_lsof =
      qv::run::find_program("lsof", "/usr/bin:/bin:/usr/sbin:/sbin").value_or("");
  if (real_git.empty() || real_lsof.empty()) GTEST_SKIP() << "needs git and lsof installed";
  qv::testing::TempDir dir;
  const std::string home = dir.path() + "/home";
  // Only git and lsof can be found by the probes: no Docker client runs.
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(real_git, bin + "/git");
  std::filesystem::create_symlink(real_lsof, bin + "/lsof");

  for (const char* name : {"one", "two", "three"}) {
    const std::string project = home + "/projects/" + name;
    std::filesystem::create_directories(project);
    ASSERT_EQ(std::system(("cd '" + project +
                           "' && git init -q . && echo '{}' > package.json && "
                           "git add package.json && "
                           "git -c user.name=t -c user.email=t@t commit -qm first")
                              .c_str()),
              0);
    allocate(project + "/node_modules/pkg/blob", 21'000'000);
    allocate(project + "/dist/bundle", 21'000'000);  // a generic name git does not track
  }
  // Someone else's process at work in "three": started through a shell that
  // ends at once, so its parent is not ours.
  const std::string pid_file = dir.path() + "/sleeper.pid";
  ASSERT_EQ(std::system(("cd '" + home + "/projects/three' && (sleep 120 >/dev/null 2>&1 & " +
                         "echo $! > '" + pid_file + "')")
                            .c_str()),
            0);
  int sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);

  // exec: no shell stays behind at work in that folder.
  const std::string scan_line = "cd '" + home + "/projects/one' && exec '" + QV_DEV_PROGRAM +
                                "' --home '" + home + "' --db '" + dir.path() +
                                "/data/quorvane.db' --probe-path '" + bin + "' scan 2>/dev/null";
  std::vector<std::string> first;
  for (int scan = 0; scan < 10; ++scan) {
    SCOPED_TRACE("scan " + std::to_string(scan));
    const auto out = output_of(scan_line);
    ASSERT_TRUE(out);
    const auto json = nlohmann::json::parse(*out, nullptr, false);
    ASSERT_TRUE(json.is_object() && json.contains("items"));
    std::vector<std::string> plan;
    for (const auto& item : json["items"]) {
      const std::string id = item.value("id", "");
      const std::string why = item.value("why", "");
      plan.push_back(id + " | " + item.value("lane", "") + " | " + why);
      const bool running = why.starts_with("Something is running in this project");
      EXPECT_EQ(running, id.find("/projects/three/") != std::string::npos) << id << ": " << why;
    }
    if (scan == 0) {
      first = plan;
      EXPECT_EQ(first.size(), 6u);
    } else {
      EXPECT_EQ(plan, first);
    }
  }
  ::kill(sleeper, SIGKILL);
}

// Starts the shell line `line` (of our own) with its output on the null
// device, the shell replaced by the program it runs; its process id, or -1.
pid_t start_quiet(const std::string& line) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// SIGTERM, SIGINT or SIGHUP while a tool hangs: qv-dev ends the tool with
// everything it started, as the program's Quit does, and says it was stopped.
// Once while a probe of the scan hangs, once while a removal tool does.
TEST(QvDevTest, ASignalEndsTheHungToolWithEverythingItStarted) {
  struct Case {
    const char* name;
    int signal;
    const char* command;
  };
  const Case cases[] = {
      {"a probe of the scan, SIGTERM", SIGTERM, "scan"},
      {"a removal tool, SIGTERM", SIGTERM, "clean docker:build-cache"},
      {"a removal tool, SIGHUP", SIGHUP, "clean docker:build-cache"},
      {"a removal tool, SIGINT", SIGINT, "clean docker:build-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string bin = dir.path() + "/bin";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    const bool hang_in_scan = std::string(c.command) == "scan";
    // Answers the scan's question with a build cache to clear, unless the
    // scan is where it hangs; any other call hangs, with a grandchild.
    const std::string docker = qv::testing::write_tool(
        bin, "docker",
        std::string("if [ \"$1\" = system ] && [ ") + (hang_in_scan ? "1 = 0" : "1 = 1") +
            " ]; then echo '{\"Type\":\"Build Cache\",\"TotalCount\":\"3\",\"Active\":\"0\","
            "\"Reclaimable\":\"5GB\"}'; exit 0; fi\n"
            // Probes get no PATH beyond their own folder: every program by its path.
            "d='" +
            bin + "'\n" +
            "echo $$ > \"$d/pid.tmp\"; /bin/sleep 300 & echo $! > \"$d/grandchild\"\n"
            "/bin/mv \"$d/pid.tmp\" \"$d/pid\"; echo working; wait");
    const std::string common = "--home '" + home + "' --db '" + dir.path() +
                               "/data/quorvane.db' --probe-path '" + bin + "' --docker '" + docker +
                               "' ";
    if (!hang_in_scan) {
      ASSERT_EQ(qv_dev(common + "scan"), 0);
    }

    const pid_t pid =
        start_quiet("exec '" + std::string(QV_DEV_PROGRAM) + "' " + common + c.command);
    ASSERT_GE(pid, 0);
    int group = 0;
    for (int i = 0; i < 600 && (group = qv::testing::pid_in(bin + "/pid")) <= 0; ++i) {
      ::usleep(50'000);
    }
    ASSERT_GT(group, 0) << "the fake tool never started";
    const int grandchild = qv::testing::pid_in(bin + "/grandchild");
    ASSERT_EQ(::kill(pid, c.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal) << "status " << status;
    EXPECT_EQ(qv::testing::wait_group_gone(group), std::vector<int>{});
    EXPECT_TRUE(qv::testing::wait_ended(grandchild));
    ::kill(-group, SIGKILL);  // whatever the test found left
  }
}

// Full Disk Access is read from the folder of the database given, the
// folder qv-dev takes as its data folder, never from the home's own.
TEST(QvDevTest, TheDatabaseGivenBringsItsOwnPermissions) {
  qv::testing::TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string home_data = home + "/.local/share/com.veltrano.quorvane";
  const std::string given = dir.path() + "/given";
  std::filesystem::create_directories(home_data + "/permissions");
  std::filesystem::create_directories(given + "/permissions");
  const auto full_disk_access = [&]() -> std::optional<bool> {
    const auto out =
        output_of("env -u XDG_DATA_HOME '" + std::string(QV_DEV_PROGRAM) + "' --home '" + home +
                  "' --db '" + given + "/quorvane.db' --probe-path /nonexistent scan 2>/dev/null");
    if (!out) return std::nullopt;
    const auto json = nlohmann::json::parse(*out, nullptr, false);
    if (!json.is_object() || !json.contains("fullDiskAccess")) return std::nullopt;
    return json["fullDiskAccess"].get<bool>();
  };
  const auto grant = [](const std::string& data) {
    std::ofstream(data + "/permissions/SystemPolicyAllFiles").flush();
  };
  grant(home_data);
  EXPECT_EQ(full_disk_access(), false) << "the home's grant is not the given database's";
  std::filesystem::remove(home_data + "/permissions/SystemPolicyAllFiles");
  grant(given);
  EXPECT_EQ(full_disk_access(), true);
}

// The home as given on the command line: a relative one is read against the
// working folder, so the items' paths are absolute; one whose path is not
// UTF-8 is refused with the reason, before anything is scanned or made.
TEST(QvDevTest, TheHomeGivenIsTakenAbsoluteAndInUtf8) {
  qv::testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  const auto scan_from = [&](const std::string& home, const std::string& err) {
    return output_of("cd '" + dir.path() + "' && '" + QV_DEV_PROGRAM + "' --home '" + home +
                     "' --db '" + data + "/quorvane.db' --probe-path /nonexistent scan 2>'" + err +
                     "'");
  };
  const std::string modules = "/home/code/app/node_modules/pkg/blob";
  for (const char* home : {"home", "./home/", "home/../home"}) {
    SCOPED_TRACE(home);
    std::filesystem::remove_all(dir.path() + "/home");
    std::filesystem::create_directories(dir.path() + "/home/code/app");
    std::ofstream(dir.path() + "/home/code/app/package.json") << "{}";
    allocate(dir.path() + modules, 21'000'000);
    const auto out = scan_from(home, dir.path() + "/err");
    ASSERT_TRUE(out);
    const auto json = nlohmann::json::parse(*out, nullptr, false);
    ASSERT_TRUE(json.is_object() && json.contains("items"));
    std::vector<std::string> ids;
    for (const auto& item : json["items"]) ids.push_back(item.value("id", ""));
    EXPECT_EQ(ids, std::vector<std::string>{dir.path() + "/home/code/app/node_modules"});
  }

  const std::string bad = dir.path() + "/home\xff";
  std::filesystem::create_directories(bad + "/code/app");
  std::ofstream(bad + "/code/app/package.json") << "{}";
  allocate(bad + "/code/app/node_modules/pkg/blob", 21'000'000);
  std::filesystem::remove_all(data);
  EXPECT_EQ(scan_from(bad, dir.path() + "/err"), std::nullopt);
  std::ifstream in(dir.path() + "/err");
  const std::string said(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(said.find("is not valid UTF-8"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(data)) << "nothing is made for a refused home";
}

// The folder's entries, sorted.
std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A repository at `repo` with no commit, written by hand, whose node_modules
// becomes an item.
void app_repository(const std::string& repo) {
  std::filesystem::create_directories(repo + "/.git/objects");
  std::filesystem::create_directories(repo + "/.git/refs/heads");
  std::ofstream(repo + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(repo + "/package.json") << "{}";
  allocate(repo + "/node_modules/pkg/blob", 21'000'000);
}

// What the program says on standard error while qv-dev shows its progress
// starts on a line of its own: here that git is not asked about
// repositories, since git cannot read the user's settings (every git hangs).
// Standard error is a file, where the progress comes as whole lines.
TEST(QvDevTest, TheProgramsOwnLinesStartOnALineOfTheirOwn) {
  qv::testing::TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  app_repository(home + "/code/app");
  const std::string fifo = dir.path() + "/never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  qv::testing::write_tool(bin, "git", "read -r line < '" + fifo + "'");
  const std::string err = dir.path() + "/err";
  const std::string line = std::string("'") + QV_DEV_PROGRAM + "' --home '" + home + "' --db '" +
                           dir.path() + "/data/q.db' --probe-path '" + bin + "' scan >/dev/null 2>'" +
                           err + "'";
  ASSERT_EQ(std::system(line.c_str()), 0);
  std::ifstream in(err);
  const std::string said((std::istreambuf_iterator<char>(in)), {});
  const auto at = said.find("quorvane: git is not asked about repositories: ");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_TRUE(at == 0 || said[at - 1] == '\n') << said;
  EXPECT_EQ(said.find('\r'), std::string::npos) << "a line rewritten in place in a file";
}

// The first process below `pid` whose name begins with `prefix`; 0 when none.
int descendant_named(int pid, const std::string& prefix) {
  for (const int child : qv::testing::descendants(pid)) {
    const auto name = qv::testing::read_proc(child, "comm");
    if (name && name->starts_with(prefix)) return child;
  }
  return 0;
}

// However qv-dev ends (by itself, by SIGTERM or by SIGKILL in the middle of a
// scan whose git or git helper hangs on a FIFO), a second later nothing it
// started runs any more, and its temporary folder holds what it held before.
TEST(QvDevTest, NothingItStartedOrMadeOutlivesItHoweverItEnds) {
  enum class Hangs { Nothing, Git, Helper };
  struct Case {
    const char* name;
    int signal;  // 0: it ends by itself
    Hangs hangs;
  };
  const Case cases[] = {{"ends by itself", 0, Hangs::Nothing},
                        {"SIGTERM while git hangs", SIGTERM, Hangs::Git},
                        {"SIGKILL while git hangs", SIGKILL, Hangs::Git},
                        {"SIGTERM while the git helper hangs", SIGTERM, Hangs::Helper},
                        {"SIGKILL while the git helper hangs", SIGKILL, Hangs::Helper}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string bin = dir.path() + "/bin";
    const std::string tmp = dir.path() + "/tmp";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(tmp);
    const std::string repo = home + "/code/app";
    app_repository(repo);
    const std::string fifo = dir.path() + "/never-written";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    if (c.hangs == Hangs::Git) {
      // An extension turned on: the helper leaves this repository to git.
      std::ofstream(repo + "/.git/config")
          << "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n";
    } else if (c.hangs == Hangs::Helper) {
      // The helper opens the index and waits there for a writer that never comes.
      ASSERT_EQ(::mkfifo((repo + "/.git/index").c_str(), 0600), 0);
    }
    // Every git question about the repository hangs opening the FIFO, unless
    // the run ends by itself (the one on the session's own empty repository,
    // which reads the user's settings first, is answered). git runs in its
    // sandbox, where it can neither start a process nor write a file: the
    // shell's own read waits, and the test finds it by its name.
    qv::testing::write_tool(
        bin, "git",
        c.signal ? "case \"$*\" in *'" + repo + " '*) read -r line < '" + fifo + "' ;; esac" : "exit 0");
    const std::vector<std::string> before = entries_of(tmp);

    const pid_t pid =
        start_quiet("TMPDIR='" + tmp + "' exec '" + QV_DEV_PROGRAM + "' --home '" + home +
                    "' --db '" + dir.path() + "/data/quorvane.db' --probe-path '" + bin + "' scan");
    ASSERT_GE(pid, 0);
    std::vector<int> started;
    if (c.signal) {
      // What hangs is the one still there a moment later: a helper or git
      // that reads the user's settings first ends at once.
      int hung = 0;
      for (int i = 0; i < 600; ++i) {
        hung = descendant_named(pid, c.hangs == Hangs::Git ? "git" : "quorvane-git");
        if (hung > 0) {
          ::usleep(300'000);  // into its open of the FIFO
          started = qv::testing::descendants(pid);
          if (std::find(started.begin(), started.end(), hung) != started.end()) break;
        }
        ::usleep(50'000);
      }
      EXPECT_GT(hung, 0) << "what should hang never started";
      EXPECT_NE(std::find(started.begin(), started.end(), hung), started.end());
      ::kill(pid, c.signal);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!c.signal) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    ::sleep(1);
    std::vector<int> left;
    for (const int child : started) {
      if (qv::testing::running_in_group(child)) left.push_back(child);
    }
    EXPECT_EQ(left, std::vector<int>{}) << "still running a second after qv-dev ended";
    for (const int child : left) ::kill(child, SIGKILL);
    EXPECT_EQ(entries_of(tmp), before);
  }
}

}  // namespace
