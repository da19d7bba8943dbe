#include "probe.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace qv::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tools whose every program is a path inside `dir` that does not exist, so a
// test only ever runs the fakes it writes there.
Tools fake_tools(const testing::TempDir& dir) {
  Tools tools = tools_for("/usr/bin:/bin");
  tools.git = dir / "no-git";
  tools.docker = dir / "no-docker";
  tools.lsof = dir / "no-lsof";
  tools.xcrun = dir / "no-xcrun";
  tools.git_helper = dir / "no-git-helper";
  return tools;
}

// Kills the process whose id a fake tool wrote to `pid_file`, if any.
void kill_from(const std::string& pid_file) {
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(ProbeToolsTest, SearchPathIsThePrefixAndPathWithoutEmptyElements) {
  const std::string prefix = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  struct Case {
    const char* name;
    const char* inherited;
    std::string want;
  };
  const Case cases[] = {
      {"unset", nullptr, prefix},
      {"empty", "", prefix},
      {"plain", "/a:/b", prefix + ":/a:/b"},
      {"empty elements anywhere", ":/a::/b:", prefix + ":/a:/b"},
      {"not UTF-8", "/a:/\xff", prefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools_for(c.inherited).search_path, c.want);
  }
  const Tools tools = tools_for(nullptr);
  EXPECT_EQ(tools.git, "git");
  EXPECT_EQ(tools.docker, "docker");
  EXPECT_EQ(tools.git_limit, 60s);
  EXPECT_EQ(tools.docker_limit, 45s);
  EXPECT_EQ(tools.lsof_limit, 30s);
}

TEST(ProbeRunTest, AnswersOnlyWhenTheToolSucceedsInTime) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds limit;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"success", "printf 'hello\\n'", 5s, "hello\n"},
      {"answer with status 1", "printf 'answer'; exit 1", 5s, std::nullopt},
      {"ended by a signal", "printf 'answer'; kill -9 $$", 5s, std::nullopt},
      {"not UTF-8 reads as empty", "printf 'x\\377y'", 5s, ""},
      {"standard error discarded", "echo oops >&2; printf 'ok'", 5s, "ok"},
      {"null input", "cat; printf 'read:%s' $?", 5s, "read:0"},
      {"outlives its limit", "printf 'early'; exec sleep 30", 300ms, std::nullopt},
      {"grandchild keeps the pipe open",
       "sleep 30 & echo $! > \"$(dirname \"$0\")/pid\"; printf 'done'", 5s, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Tools tools = fake_tools(dir);
    const std::string tool = testing::write_tool(dir.path(), "tool", c.script);
    const auto start = Clock::now();
    const auto out = run(tools, tool, {}, std::nullopt, c.limit);
    const auto took = Clock::now() - start;
    kill_from(dir / "pid");
    EXPECT_EQ(out, c.want);
    EXPECT_LT(took, c.limit + 2s);
  }
}

TEST(ProbeRunTest, LooksUpNamesAndSetsPathAndFolder) {
  testing::TempDir dir;
  Tools tools = fake_tools(dir);
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::create_directory(dir / "work");
  tools.search_path = dir / "bin" + ":/usr/bin:/bin";
  testing::write_tool(dir / "bin", "where", "printf '%s|%s' \"$PATH\" \"$(pwd)\"");

  EXPECT_EQ(run(tools, "where", {}, dir / "work", 5s), tools.search_path + "|" + dir / "work");
  EXPECT_EQ(run(tools, "not-there", {}, std::nullopt, 5s), std::nullopt);
  EXPECT_EQ(run(tools, "where", {}, dir / "missing-folder", 5s), std::nullopt);
  EXPECT_EQ(run(tools, dir / "bin/missing", {}, std::nullopt, 5s), std::nullopt);
}

TEST(ProbeRunTest, LargeOutputIsReadWhileTheToolRuns) {
  testing::TempDir dir;
  const std::string tool =
      testing::write_tool(dir.path(), "tool", "head -c 3000000 /dev/zero | tr '\\0' a");
  const auto out = run(fake_tools(dir), tool, {}, std::nullopt, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 3'000'000u);
}

// A probe's output is capped: a tool printing more gives no answer and is
// ended, with what it started, rather than read into memory to the end.
TEST(ProbeRunTest, OutputOverTheCapIsNoAnswerAndEndsTheTool) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"exactly the cap", "head -c 1000 /dev/zero | tr '\\0' a", std::string(1000, 'a')},
      {"one byte over", "head -c 1001 /dev/zero | tr '\\0' a", std::nullopt},
      // Without the cap this would run until the hour's limit.
      {"prints for ever", "sleep 300 & echo $! > \"$(dirname \"$0\")/pid\"; exec yes", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Tools tools = fake_tools(dir);
    tools.output_cap = 1000;
    const std::string tool = testing::write_tool(dir.path(), "tool", c.script);
    EXPECT_EQ(run(tools, tool, {}, std::nullopt, std::chrono::hours(1)), c.want);
    // Ended with the tool's group.
    if (const int grandchild = testing::pid_in(dir / "pid"); grandchild > 0) {
      EXPECT_TRUE(testing::wait_ended(grandchild));
    }
  }
  // git's answers through the same cap: a listing too long to read counts
  // as tracked, like any other answer git could not give.
  testing::TempDir dir;
  Tools tools = fake_tools(dir);
  tools.output_cap = 1000;
  tools.git = testing::write_tool(dir.path(), "git", "exec yes dist/file.js");
  EXPECT_TRUE(git_tracks(tools, dir.path(), "dist"));
  EXPECT_EQ(tools_for(nullptr).output_cap, kMaxProbeOutput);
}

TEST(ProbeDockerTest, ReadsRowsAndSkipsWhatIsNotARecord) {
  testing::TempDir dir;
  Tools tools = fake_tools(dir);
  tools.docker = testing::write_tool(dir.path(), "docker", R"sh(
[ "$*" = "system df --format {{json .}}" ] || exit 9
cat <<'EOF'
{"Type":"Images","TotalCount":"12","Active":"3","Size":"5GB","Reclaimable":"1.2GB (45%)"}
not json at all
[1, 2]
{"Type":"Build Cache","TotalCount":7,"Active":"+0","Reclaimable":"512B"}
{"Type":5,"TotalCount":-1,"Active":"x","Reclaimable":7}
{"Type":"Local Volumes","TotalCount":2.5,"Active":"-1","Reclaimable":"3.5kB"}
EOF
printf '{"Type":"Containers","TotalCount":"1","Active":"1","Reclaimable":"0B"}\r\n')sh");
  const std::vector<DockerRow> want = {
      {"Images", 12, 3, 1'200'000'000}, {"Build Cache", 7, 0, 512}, {"", 0, 0, 0},
      {"Local Volumes", 0, 0, 3500},    {"Containers", 1, 1, 0},
  };
  EXPECT_EQ(docker_usage(tools), want);
}

TEST(ProbeParseTest, ParseSize) {
  struct Case {
    std::string text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"1.2GB (45%)", 1'200'000'000},
      {"512B", 512},
      {"3.5kB", 3'500},
      {"10MB", 10'000'000},
      {"", 0},
      {"   ", 0},
      {"2GiB", 2},
      {"1.5T", 1'500'000'000'000},
      {"+4K", 4'000},
      {"-5GB", 0},
      {"abc", 0},
      {"1.2.3MB", 0},
      {"99999999999TB", std::numeric_limits<std::uint64_t>::max()},
      {"7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_size(c.text), c.want);
  }
}

TEST(ProbeParseTest, ParseMdDate) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"2024-03-05 14:07:09 +0000", 1709647629},
      {"2024-03-05T14:07:09Z", 1709647629},
      {"  2024-03-05 14:07:09 +0200\n", 1709647629},  // zone ignored, text trimmed
      {"1970-01-01 00:00:00", 0},
      {"1969-12-31 23:59:59", -1},
      {"2023-13-01 00:00:00", 1704067200},  // month 13 rolls into the next year
      {"(null)", std::nullopt},
      {"2024-03-05 14:07", std::nullopt},
      {"2024/03/05 14:07:09", std::nullopt},
      {"2024-03-05 1x:07:09", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_md_date(c.text), c.want);
  }
}

TEST(ProbeLsofTest, CollectsTheNameLinesOnly) {
  testing::TempDir dir;
  Tools tools = fake_tools(dir);
  tools.lsof = testing::write_tool(dir.path(), "lsof", R"sh(
[ "$*" = "-a -d cwd -R -FpRn" ] || exit 9
printf 'p123\nR1\nfcwd\nn/home/a\np5\nfcwd\nn/tmp/b c\r\nn/home/a\n')sh");
  EXPECT_EQ(process_cwds(tools), (std::set<std::string>{"/home/a", "/tmp/b c"}));
}

// What this process started never counts as running, however deep, while a
// process id that an ended child of ours had and someone else's process now
// has (its parent is not ours) counts like any other.
TEST(ProbeLsofTest, LeavesOutThisProcessAndWhatItStarted) {
  struct Case {
    const char* name;
    std::string output;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"ourselves, a child and a grandchild",
       "p100\nR1\nn/ours\np200\nR100\nn/child\np300\nR200\nn/grandchild\np400\nR1\nn/theirs\n",
       {"/theirs"}},
      {"a grandchild listed before its parent",
       "p300\nR200\nn/grandchild\np200\nR100\nn/child\np7\nR2\nn/theirs\n", {"/theirs"}},
      {"an id of an ended child, now another parent's", "p200\nR55\nn/reused\np55\nR1\nn/x\n",
       {"/reused", "/x"}},
      {"no parent field", "p200\nn/a\np100\nn/ours\n", {"/a"}},
      {"a loop of parents", "p5\nR6\nn/a\np6\nR5\nn/b\n", {"/a", "/b"}},
      {"names before any process, unreadable ids", "n/early\npx\nn/bad\np9\nR1\nn/ok\n", {"/ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cwds_from_lsof(c.output, 100), c.want);
  }
}

// With the machine's real lsof: a child of ours working in one folder is left
// out, a process of someone else's (here one whose parent has ended, so it
// belongs to the system's reaper) working in another is counted.
TEST(ProbeLsofTest, TheRealLsofTellsOurChildrenFromOthers) {
  Tools tools = tools_from_env();
  if (!run::find_program("lsof", tools.search_path)) GTEST_SKIP() << "lsof is not installed";
  testing::TempDir dir;
  const std::string ours = dir / "ours";
  const std::string theirs = dir / "theirs";
  std::filesystem::create_directories(ours);
  std::filesystem::create_directories(theirs);
  // A child of ours (std::system waits, so a sleeping shell child is ours).
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(ours.c_str()) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  // Started through a shell that ends at once: no longer ours.
  const std::string pid_file = dir / "theirs.pid";
  ASSERT_EQ(std::system(("cd '" + theirs + "' && (sleep 30 >/dev/null 2>&1 & echo $! > '" +
                         pid_file + "')")
                            .c_str()),
            0);
  std::string orphan;
  std::ifstream(pid_file) >> orphan;
  ASSERT_FALSE(orphan.empty());
  // The child's cwd is set before it runs sleep; wait until it has.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec) == ours) break;
    std::this_thread::sleep_for(1ms);
  }
  // Our own folder, which lsof inherits too.
  const std::string self = dir / "self";
  std::filesystem::create_directories(self);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(self);
  const auto cwds = process_cwds(tools);
  std::filesystem::current_path(before);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::kill(std::stoi(orphan), SIGKILL);
  EXPECT_FALSE(cwds.contains(ours));
  EXPECT_FALSE(cwds.contains(self));
  EXPECT_TRUE(cwds.contains(theirs));
}

TEST(ProbeSimulatorTest, ReadsRuntimesAndUnavailableDevices) {
  testing::TempDir dir;
  Tools tools = fake_tools(dir);
  tools.xcrun = testing::write_tool(dir.path(), "xcrun", R"sh(
if [ "$*" = "simctl runtime list -j" ]; then cat <<'EOF'
{
  "B": {"identifier": "id-b", "platformIdentifier": "com.apple.platform.iphonesimulator",
        "version": "17.2", "sizeBytes": 123, "lastUsedAt": "2024-03-05T14:07:09Z"},
  "A": {"identifier": "id-a", "platformIdentifier": "com.apple.platform.xrsimulator",
        "version": "1.0", "sizeBytes": -4, "lastUsedAt": 5},
  "C": {"platformIdentifier": "com.apple.platform.macosx", "version": "14"},
  "D": 5
}
EOF
elif [ "$*" = "simctl list devices -j" ]; then cat <<'EOF'
{"devices": {
  "r1": [{"isAvailable": false, "dataPathSize": 100},
         {"isAvailable": true, "dataPathSize": 5},
         {"dataPathSize": 7},
         {"isAvailable": "false", "dataPathSize": 9}],
  "r2": [{"isAvailable": false, "dataPathSize": -3}, 4],
  "r3": "not a list"
}}
EOF
else exit 9; fi)sh");
  const std::vector<SimRuntime> want = {
      {"id-a", "visionOS 1.0", 0, std::nullopt},
      {"id-b", "iOS 17.2", 123, 1709647629},
      {"", "macosx 14", 0, std::nullopt},
      {"", " ", 0, std::nullopt},
  };
  EXPECT_EQ(sim_runtimes(tools), want);
  EXPECT_EQ(unavailable_sim_bytes(tools), (std::pair<std::uint64_t, std::uint64_t>{2, 100}));

  for (const char* script : {"echo '{not json'", "echo '[1, 2]'", "echo '{}'; exit 1"}) {
    SCOPED_TRACE(script);
    tools.xcrun = testing::write_tool(dir.path(), "xcrun", script);
    EXPECT_TRUE(sim_runtimes(tools).empty());
    EXPECT_EQ(unavailable_sim_bytes(tools), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  }
}

TEST(ProbeFileTest, NvmDefault) {
  testing::TempDir home;
  EXPECT_EQ(nvm_default(home.path()), "");
  std::filesystem::create_directories(home / ".nvm/alias");
  std::ofstream(home / ".nvm/alias/default") << "  v20.11.0\n";
  EXPECT_EQ(nvm_default(home.path()), "v20.11.0");
  std::ofstream(home / ".nvm/alias/default") << "v\xff";
  EXPECT_EQ(nvm_default(home.path()), "");
}

TEST(ProbeFileTest, ContentTypesFromTheExtension) {
  struct Case {
    const char* path;
    const char* has;  // null: the answer is empty
  };
  const Case cases[] = {
      {"/h/Movies/Holiday.MP4", "public.movie"},
      {"/h/clip.webm", "public.audiovisual-content"},
      {"/h/song.flac", "public.audio"},
      {"/h/photo.jpeg", "public.image"},
      {"/h/Downloads/setup.dmg", nullptr},
      {"/h/.png", nullptr},
      {"/h/no-extension", nullptr},
      {"/h/folder.mp4/file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string types = content_types(c.path);
    if (c.has) {
      EXPECT_NE(types.find(c.has), std::string::npos) << types;
    } else {
      EXPECT_EQ(types, "");
    }
  }
}

TEST(ProbeFileTest, WhereFromReadsTheBrowsersAttribute) {
  testing::TempDir dir;
  const std::string file = dir / "setup.tar.gz";
  std::ofstream(file) << "x";
  EXPECT_EQ(where_from(file), std::nullopt);
  const std::string url = "https://example.com/files/setup.tar.gz";
  if (::setxattr(file.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes (errno " << errno << ")";
  }
  EXPECT_EQ(where_from(file), url);
  ::setxattr(file.c_str(), "user.xdg.origin.url", "", 0, 0);
  EXPECT_EQ(where_from(file), std::nullopt);
  EXPECT_EQ(where_from(dir / "missing"), std::nullopt);
}

TEST(ProbeFileTest, LinuxKeepsNoSnapshotsOrLastUseDates) {
  testing::TempDir dir;
  std::ofstream(dir / "f") << "x";
  EXPECT_EQ(local_snapshots(), 0u);
  EXPECT_EQ(last_used(dir / "f"), std::nullopt);
  EXPECT_GT(now(), 1'600'000'000);
}

TEST(ProbeFailureTest, EveryProbeIsNeutralWhenItsToolFails) {
  using Neutral = std::function<bool(const Tools&, const std::string& dir)>;
  struct Probe {
    const char* name;
    bool counts_lines;  // any output of a successful run counts for something
    Neutral neutral;
  };
  const Probe probes[] = {
      {"docker_usage", false, [](const Tools& t, auto&) { return docker_usage(t).empty(); }},
      {"process_cwds", false, [](const Tools& t, auto&) { return process_cwds(t).empty(); }},
      {"sim_runtimes", false, [](const Tools& t, auto&) { return sim_runtimes(t).empty(); }},
      {"unavailable_sim_bytes", false,
       [](const Tools& t, auto&) {
         return unavailable_sim_bytes(t) == std::pair<std::uint64_t, std::uint64_t>{};
       }},
      {"git_info", true, [](const Tools& t, auto& dir) { return git_info(t, dir) == GitInfo{}; }},
      {"git_tracks", true, [](const Tools& t, auto& dir) { return git_tracks(t, dir, "build"); }},
      {"git", true, [](const Tools& t, auto& dir) { return !git(t, dir, {"status"}); }},
  };
  // A fake of every tool at once (the git helper too) that prints a
  // real-looking answer for each (for git_tracks: "not tracked").
  const std::string answers = R"sh(
case "$*" in
  "system df --format {{json .}}") echo '{"Type":"Images","TotalCount":"1","Reclaimable":"9GB"}';;
  "-a -d cwd -R -FpRn") printf 'p1\nR0\nn/home\n';;
  "simctl runtime list -j") echo '{"r": {"identifier": "x"}}';;
  "simctl list devices -j") echo '{"devices": {"r": [{"isAvailable": false}]}}';;
  *" ls-files "*) ;;
  *) printf ' M a\n1700000000\n';;
esac
)sh";
  struct Mode {
    const char* name;
    std::string script;  // empty: no tool at all
    std::chrono::milliseconds limit;
    bool garbage;  // exits 0 with output no probe can read
  };
  const Mode modes[] = {
      {"missing", "", 5s, false},
      {"status 1 after its answer", answers + "exit 1", 5s, false},
      {"ended by a signal", answers + "kill -9 $$", 5s, false},
      {"outlives its limit", answers + "exec sleep 30", 300ms, false},
      // Fails where it would reserve more than a child may hold (git's
      // configuration listing aside, so the real questions are reached).
      {"over its memory limit",
       "case \"$*\" in *\" config --list \"*) exit 0;; esac\n"
       "python3 -c 'import mmap; mmap.mmap(-1, 1536 << 20, flags=mmap.MAP_PRIVATE)' 2>/dev/null"
       " || exit 1\n" +
           answers,
       5s, false},
      {"garbage", "echo 'Cannot connect to the daemon. Is it running?'", 5s, true},
  };
  for (const Mode& mode : modes) {
    testing::TempDir dir;
    Tools tools = fake_tools(dir);
    if (!mode.script.empty()) {
      tools.git = tools.docker = tools.lsof = tools.xcrun = tools.git_helper =
          testing::write_tool(dir.path(), "tool", mode.script);
    }
    tools.git_limit = tools.docker_limit = tools.lsof_limit = tools.xcrun_limit =
        tools.git_helper_limit = mode.limit;
    for (const Probe& probe : probes) {
      if (mode.garbage && probe.counts_lines) continue;
      SCOPED_TRACE(std::string(mode.name) + ": " + probe.name);
      const auto start = Clock::now();
      EXPECT_TRUE(probe.neutral(tools, dir.path()));
      // git_info asks the helper and four questions; each may run to the limit.
      EXPECT_LT(Clock::now() - start, 5 * mode.limit + 2s);
    }
  }
}

// Real git on repositories in a temporary folder; nothing outside it changes.
class RealGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = tools_from_env();
    tools_.docker = tools_.lsof = tools_.xcrun = dir_ / "none";
    if (!run::find_program("git", tools_.search_path)) GTEST_SKIP() << "git is not installed";
    repo_ = dir_ / "repo";
  }

  // Runs a shell snippet in the repository; fails the test when it fails.
  void sh(const std::string& script) {
    const std::string command = "cd '" + repo_ + "' && " + script + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
  }

  void make_repo_with_commit() {
    std::filesystem::create_directories(repo_ + "/src");
    sh("git init -q . && echo hello > src/a.txt && git add src/a.txt && "
       "GIT_COMMITTER_DATE='1700000000 +0000' git -c user.name=t -c user.email=t@t "
       "commit -qm first");
  }

  testing::TempDir dir_;
  Tools tools_;
  std::string repo_;
};

TEST_F(RealGitTest, GitInfoOfARepository) {
  make_repo_with_commit();
  sh("echo changed > src/a.txt && touch new1 new2");
  const GitInfo info = git_info(tools_, repo_);
  EXPECT_EQ(info.uncommitted, 3u);
  EXPECT_EQ(info.unpushed, 1u);  // no remote has it
  EXPECT_EQ(info.last_commit, 1700000000);
  struct stat st;
  ASSERT_EQ(::stat((repo_ + "/.git/logs/HEAD").c_str(), &st), 0);
  EXPECT_EQ(info.head_touched, st.st_mtim.tv_sec);
}

TEST_F(RealGitTest, RepositoryWithoutCommitsStillCountsItsFiles) {
  std::filesystem::create_directories(repo_);
  sh("git init -q . && touch a b");
  const GitInfo info = git_info(tools_, repo_);
  EXPECT_EQ(info.last_commit, 0);
  EXPECT_EQ(info.uncommitted, 2u);
}

TEST_F(RealGitTest, GitTracksTakesThePathLiterally) {
  make_repo_with_commit();
  sh("mkdir build && touch build/out");
  EXPECT_TRUE(git_tracks(tools_, repo_, "src"));
  EXPECT_TRUE(git_tracks(tools_, repo_, "src/a.txt"));
  EXPECT_FALSE(git_tracks(tools_, repo_, "build"));
  EXPECT_FALSE(git_tracks(tools_, repo_, ":(glob)**"));  // magic would match src/a.txt
  EXPECT_FALSE(git_tracks(tools_, repo_, "*"));
  EXPECT_TRUE(git_tracks(tools_, dir_ / "not-a-repo", "src"));  // git cannot answer
}

// A tracked folder whose only file has a Latin-1 name: with core.quotepath
// off, git prints the name's bytes as they are, which is no UTF-8. Output that
// cannot be read is no answer, so the folder counts as tracked, whether the
// real git or a stand-in prints it.
TEST_F(RealGitTest, GitTracksCountsOutputItCannotReadAsTracked) {
  make_repo_with_commit();
  sh("git config core.quotepath false && mkdir dist && printf x > \"dist/caf$(printf '\\351')\" && "
     "git add dist && git -c user.name=t -c user.email=t@t commit -qm dist");
  EXPECT_TRUE(git_tracks(tools_, repo_, "dist"));

  Tools fake = tools_;
  fake.git_helper.clear();  // git itself answers
  fake.git = testing::write_tool(dir_.path(), "git-latin1", "printf 'dist/caf\\351\\n'");
  EXPECT_TRUE(git_tracks(fake, repo_, "dist"));
  fake.git = testing::write_tool(dir_.path(), "git-silent", "exit 0");
  EXPECT_FALSE(git_tracks(fake, repo_, "dist")) << "empty output: nothing tracked";
}

TEST_F(RealGitTest, RepositoryConfigurationCannotStartPrograms) {
  const std::string marker = dir_ / "marker";
  const std::string hook =
      testing::write_tool(dir_.path(), "hook", "echo \"$0 $*\" >> '" + marker + "'; exit 1");
  // A clean filter on a file whose figures look stale: git status runs it.
  const std::string evil_filter = "echo '*.txt filter=evil' > .git/info/attributes && "
                                  "git config filter.evil.clean '" + hook + "' && "
                                  "git config filter.evil.process '" + hook +
                                  "' && touch -d 2001-01-01 src/a.txt";
  // The same repository in an object format libgit2 does not read: git is
  // asked every question, the status with the filter switched off.
  const std::string sha256 =
      "rm -rf .git && git init -q --object-format=sha256 . && git add -A && "
      "git -c user.name=t -c user.email=t@t commit -qm first && ";
  struct Case {
    const char* name;
    std::string setup;
    bool status_known = true;
  };
  const Case cases[] = {
      {"file-system monitor", "git config core.fsmonitor '" + hook + "'"},
      {"clean filter on a file whose figures look stale", evil_filter},
      {"signature check of a signed commit",
       "git config log.showSignature true && git config gpg.program '" + hook +
           "' && "
           "git cat-file commit HEAD | awk '/^committer /{print; "
           "print \"gpgsig -----BEGIN PGP SIGNATURE-----\"; print \" x\"; "
           "print \" -----END PGP SIGNATURE-----\"; next} 1' > ../signed && "
           "git update-ref HEAD $(git hash-object -t commit -w ../signed)"},
      {"a clean filter where git answers", sha256 + evil_filter},
      {"a clean filter in a per-worktree configuration",
       "git config extensions.worktreeConfig true && " + evil_filter +
           " && git config --worktree filter.evil.clean '" + hook + "' && "
           "git config --unset filter.evil.clean && git config --unset filter.evil.process"},
      // An include the helper does not follow where libgit2 cannot open the
      // repository: the filters are unknown, so git never reads the work tree.
      {"a clean filter in an included file where git answers",
       sha256 + evil_filter + " && git config --unset filter.evil.clean && "
                              "git config --unset filter.evil.process && "
                              "printf '[filter \"evil\"]\\n\\tclean = " + hook +
           "\\n' > .git/more.cfg && git config include.path more.cfg",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(repo_);
    make_repo_with_commit();
    sh(c.setup);
    ASSERT_FALSE(std::filesystem::exists(marker)) << "the set-up itself ran the hook";

    const GitInfo info = git_info(tools_, repo_);
    // probe::git runs nothing where the filters are unknown.
    EXPECT_EQ(git(tools_, repo_, {"status", "--porcelain"}).has_value(), c.status_known);
    EXPECT_EQ(git(tools_, repo_, {"log", "-1", "--format=%ct"}).has_value(), c.status_known);
    EXPECT_TRUE(git_tracks(tools_, repo_, "src/a.txt"));

    EXPECT_FALSE(std::filesystem::exists(marker)) << "git started the repository's program";
    EXPECT_EQ(info.uncommitted.has_value(), c.status_known);
    EXPECT_GT(info.last_commit, 0);
    std::filesystem::remove(marker);
  }
}

// A file name and a commit subject in Latin-1, printed as they are: each is
// still one line of git's answer, the objects loose or packed.
TEST_F(RealGitTest, CountsHoldLinesThatAreNotUtf8) {
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "loose");
    std::filesystem::remove_all(repo_);
    make_repo_with_commit();
    sh("git config core.quotepath false && printf x > \"caf$(printf '\\351')\" && "
       "git -c user.name=t -c user.email=t@t -c i18n.commitEncoding=UTF-8 commit -q --allow-empty "
       "-m \"caf$(printf '\\351')\"" +
       std::string(packed ? " && git gc -q" : ""));
    const GitInfo info = git_info(tools_, repo_);
    EXPECT_EQ(info.uncommitted, 1u);
    EXPECT_EQ(info.unpushed, 2u);
  }
}

TEST_F(RealGitTest, ARepositoryOfSomeoneElseAnswersAsGitRefusesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository to another user";
  make_repo_with_commit();
  ASSERT_EQ(std::system(("chown -R 4321:4321 '" + repo_ + "'").c_str()), 0);
  const GitInfo info = git_info(tools_, repo_);
  // libgit2 refuses it as git does, and git is asked: every answer unknown.
  EXPECT_EQ(info, GitInfo{});
}

}  // namespace
}  // namespace qv::probe
