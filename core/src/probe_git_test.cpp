// git's answers through the helper, compared with git's own: each row a real
// repository made by git in a temporary folder, asked once through a
// GitSession (the helper, and git where the helper gives a question up) and
// once of git itself with the command lines of git_info. Hostile rows (a FIFO
// where git reads a file, a ref that never ends, a zlib bomb...) must end
// within the session's limits with answers that are git's or unknown.
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe.h"
#include "run.h"
#include "testing/fake_tool.h"
#include "testing/git_fixture.h"
#include "testing/proc_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qv::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Names the folder mounted over the user's home for the child of
// AHomeFolderNamedByItsUserIsReadAsGitReadsIt.
constexpr const char* kTildeChildVar = "QV_TILDE_CHILD_HOME";

std::uint64_t count_lines(const std::string& text) {
  std::uint64_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

class GitDifferentialTest : public GitHomeFixture {
 protected:
  // git's own answers, with the command lines of git_info, each within
  // `limit`: what git_info must give. Lines are counted as git prints them,
  // UTF-8 or not.
  GitInfo gits_own(const std::string& dir, std::chrono::milliseconds limit) {
    auto ask = [&](std::vector<std::string> args) -> std::optional<std::string> {
      run::Command command;
      command.program = *run::find_program("git", tools_.search_path);
      command.args = {"-C", dir, "--no-optional-locks"};
      command.args.insert(command.args.end(), args.begin(), args.end());
      command.env = run::environment();
      command.limit = limit;
      std::string out;
      command.on_stdout = [&out](std::string_view bytes) { out.append(bytes); };
      const auto exit = run::execute(command);
      if (!exit || !exit->success()) return std::nullopt;
      return out;
    };
    // Side by side: a question that blocks costs the limit once, not four times.
    auto last = std::async(std::launch::async, ask, std::vector<std::string>{"log", "-1", "--format=%ct"});
    auto where = std::async(std::launch::async, ask,
                            std::vector<std::string>{"rev-parse", "--absolute-git-dir"});
    auto status = std::async(std::launch::async, ask,
                             std::vector<std::string>{"status", "--porcelain", "--ignore-submodules=dirty"});
    auto ahead = std::async(std::launch::async, ask,
                            std::vector<std::string>{"log", "--branches", "--not", "--remotes", "--oneline"});
    GitInfo info;
    if (auto out = last.get(); out && !out->empty()) info.last_commit = std::stoll(*out);
    if (auto out = where.get(); out && !out->empty()) {
      out->pop_back();  // the line feed
      struct stat st;
      if (::stat((*out + "/logs/HEAD").c_str(), &st) == 0) info.head_touched = st.st_mtim.tv_sec;
    }
    if (auto out = status.get()) info.uncommitted = count_lines(*out);
    if (auto out = ahead.get()) info.unpushed = count_lines(*out);
    return info;
  }

  // The real git, each call's arguments noted, a line each, where calls()
  // reads them.
  Tools logging_git() {
    Tools logged = tools_;
    logged.on_git = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
      std::lock_guard lock(calls_mu_);
      calls_ += line + "\n";
    };
    return logged;
  }
  std::string calls() {
    std::lock_guard lock(calls_mu_);
    return calls_;
  }
  void forget_calls() {
    std::lock_guard lock(calls_mu_);
    calls_.clear();
  }

  std::mutex calls_mu_;
  std::string calls_;  // guarded by calls_mu_
};

const std::string kCommit = "git -c user.name=t -c user.email=t@t commit -q";
const std::string kDated = "GIT_COMMITTER_DATE='1700000000 -0700' " + kCommit;
const std::string kRepo = "git init -q -b main . && mkdir src && echo hello > src/a.txt && "
                          "echo two > src/b.txt && git add -A && " + kDated + " -m c";
const std::string kPushed = " && git update-ref refs/remotes/origin/main HEAD";

// The shapes the program meets in a home: every answer must be git's own, and
// where libgit2 reads the repository exactly no git process runs at all. Where
// git's status would run a program (a filter of the user's own), git in its
// sandbox cannot, and the count is unknown.
TEST_F(GitDifferentialTest, EveryShapeAnswersAsGitDoes) {
  const Tools logged = logging_git();
  auto with_ignore = [&](const std::string& lines) {
    return kRepo + " && printf '" + lines + "' > .gitignore && git add .gitignore && " + kCommit +
           " -m i";
  };
  const std::string conflict =
      kRepo + " && git checkout -q -b side && echo s > src/a.txt && " + kCommit +
      " -am s && git checkout -q main && echo m > src/a.txt && " + kCommit +
      " -am m && (git -c user.name=t -c user.email=t@t merge -q side || true)";
  struct Row {
    const char* name;
    std::string setup;
    bool helper_alone;  // libgit2 answers everything: git never runs
    bool status_runs_a_program = false;
  };
  const Row rows[] = {
      // History and refs.
      {"no commit yet: no branch", "git init -q . && touch a", true},
      {"one commit, no remote", kRepo, true},
      {"branch equal to its remote", kRepo + kPushed, true},
      {"branch ahead of its remote", kRepo + kPushed + " && " + kDated + " --allow-empty -m d", true},
      {"a merge of two unpushed lines",
       kRepo + kPushed + " && git branch side && " + kDated + " --allow-empty -m x && " +
           "git checkout -q side && " + kDated + " --allow-empty -m y && git checkout -q main && " +
           "git -c user.name=t -c user.email=t@t merge -q --no-edit side",
       true},
      {"detached HEAD, no branch",
       kRepo + kPushed + " && git checkout -q --detach && git branch -qD main", true},
      {"several branches, one unpushed",
       kRepo + kPushed + " && git branch other && git checkout -q -b third && " + kDated +
           " --allow-empty -m t",
       true},
      {"nested branch names",
       kRepo + " && git checkout -q -b feat/a/b && git branch -qD main && "
               "git update-ref refs/remotes/origin/feat/a/b HEAD",
       true},
      {"symbolic remote HEAD",
       kRepo + kPushed + " && git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main",
       true},
      {"packed refs, branch ahead",
       kRepo + kPushed + " && " + kDated + " --allow-empty -m d && git pack-refs --all", true},
      {"loose ref back at the remote, packed one ahead",
       kRepo + kPushed + " && " + kDated + " --allow-empty -m d && git pack-refs --all && "
                                            "git update-ref refs/heads/main origin/main",
       true},
      {"packed objects, deltas, a commit graph",
       kRepo + kPushed + " && echo x >> src/a.txt && " + kDated + " -am d && git gc -q "
                         "--aggressive && git commit-graph write --reachable",
       true},
      {"a branch that is a symbolic ref",
       kRepo + kPushed + " && git symbolic-ref refs/heads/alias refs/heads/main", true},
      {"replaced commits",
       kRepo + kPushed + " && GIT_COMMITTER_DATE='1600000000 +0000' " + kCommit +
           " --allow-empty -m r && git replace main~1 main && git reset -q --hard main~1",
       false},
      {"grafts", kRepo + kPushed + " && touch .git/info/grafts", false},
      {"a shallow clone, ahead of its remote",
       "git init -q -b main ../shallow-src && (cd ../shallow-src && " + kDated +
           " --allow-empty -m a && " + kDated + " --allow-empty -m b) && "
           "git clone -q --depth 1 \"file://$PWD/../shallow-src\" . && " + kDated +
           " --allow-empty -m c",
       false},
      {"another object format", "git init -q --object-format=sha256 . && " + kDated +
                                    " --allow-empty -m c && touch new",
       false},
      {"a committer line git reads its own way",
       kRepo + kPushed + " && git cat-file commit HEAD | "
                         "sed 's/^committer .*/committer a <b> <c> 1700000001 +0000/' > ../odd && "
                         "git update-ref refs/heads/main $(git hash-object -t commit -w ../odd)",
       true},
      {"a linked worktree", kRepo + " && git worktree add -q ../linked-wt && cd ../linked-wt && touch x",
       true},
      {".git a symbolic link to the repository's folder",
       kRepo + " && mv .git ../linked-git.real && ln -s ../linked-git.real .git", true},
      {"no log of HEAD", kRepo + " && rm -rf .git/logs", true},
      {"a repository format git does not know",
       kRepo + " && git config core.repositoryformatversion 99", false},
      {"per-worktree configuration",
       kRepo + " && git config extensions.worktreeConfig true && "
               "git config --worktree status.showUntrackedFiles no && touch new",
       false},
      // The work tree.
      {"a file grown", kRepo + " && echo more >> src/a.txt", true},
      {"files deleted, one alone, then a whole folder",
       kRepo + " && mkdir d && echo x > d/x && echo y > d/y && git add d && " + kCommit +
           " -m d && rm src/a.txt && rm -r d",
       true},
      {"same size, other content", kRepo + " && echo HELLO > src/a.txt", true},
      {"touched only", kRepo + " && touch -d 2001-01-01 src/a.txt", true},
      {"racily clean", kRepo + " && touch -d @4000000000 src/a.txt && git update-index -q --refresh",
       true},
      {"untracked files and a folder of them",
       kRepo + " && touch new && mkdir -p u/v && touch u/v/x", true},
      {"an empty untracked folder", kRepo + " && mkdir empty", true},
      {"an untracked folder holding only ignored files",
       with_ignore("*.log\n") + " && mkdir logs && touch logs/a.log", true},
      {"ignored names", with_ignore("build/\n*.log\n/top.txt\n# note\n\n") +
                            " && mkdir build && touch build/x a.log src/b.log top.txt",
       true},
      {"an anchored pattern does not reach below", with_ignore("/top.txt\n") + " && touch src/top.txt",
       true},
      {"a folder-only pattern and a file of that name", with_ignore("build/\n") + " && touch build",
       true},
      {"a negated pattern", with_ignore("*.log\n!keep.log\n") + " && touch a.log keep.log", true},
      {"a pattern with a slash inside", with_ignore("src/gen\n") + " && touch src/gen", true},
      {"a pattern ending in a blank", with_ignore("out \n") + " && touch 'out ' out", true},
      {"double stars", with_ignore("**/cache/**\n") + " && mkdir -p a/cache/b && touch a/cache/b/x",
       true},
      {"an ignore file in a folder",
       kRepo + " && echo tmp/ > src/.gitignore && git add -A && " + kCommit +
           " -m i && mkdir src/tmp && touch src/tmp/x",
       true},
      {"the repository's exclude file",
       kRepo + " && echo cache/ >> .git/info/exclude && mkdir cache && touch cache/x", true},
      {"the user's ignore file", kRepo + " && echo 'user-*' > \"$XDG_CONFIG_HOME/git/ignore\" && "
                                          "touch user-a other-b",
       true},
      {"an ignored folder holding tracked files", with_ignore("src/\n") + " && touch src/new", true},
      {"a staged change", kRepo + " && echo more >> src/a.txt && git add src/a.txt", true},
      {"a staged rename", kRepo + " && git mv src/a.txt src/renamed.txt", true},
      {"a file taken out of the index, kept in the work tree",
       kRepo + " && git rm -q --cached src/a.txt", true},
      {"a folder taken out of the index, kept in the work tree",
       kRepo + " && git rm -q -r --cached src", true},
      {"a staged rename, renames off",
       kRepo + " && git config status.renames false && git mv src/a.txt src/renamed.txt", true},
      {"a staged copy, copies on",
       kRepo + " && git config status.renames copies && cp src/a.txt src/c.txt && git add -A", false},
      {"an executable bit changed", kRepo + " && chmod +x src/a.txt", true},
      {"file modes not trusted",
       kRepo + " && git config core.fileMode false && chmod +x src/a.txt", true},
      {"a tracked symbolic link, retargeted",
       kRepo + " && ln -s a.txt src/l && git add -A && " + kCommit + " -m l && ln -sfn b.txt src/l",
       true},
      {"line endings converted",
       kRepo + " && printf 'a\\r\\nb\\r\\n' > crlf.txt && git -c core.autocrlf=input add crlf.txt && " +
           kCommit + " -m crlf && git config core.autocrlf input && touch -d 2001-01-01 crlf.txt",
       true},
      {"a submodule", kRepo + " && mkdir sub && cd sub && git init -q && " + kCommit +
                          " --allow-empty -m s && cd .. && git -c protocol.file.allow=always add sub "
                          "&& " + kCommit + " -m sub && touch sub/dirt",
       false},
      {"a repository inside, untracked", kRepo + " && mkdir inner && git -C inner init -q", true},
      {"a staged file, no commit yet", "git init -q . && echo a > a && git add a && touch b", true},
      {"index version 4", kRepo + " && git update-index --index-version 4 && echo m >> src/a.txt",
       true},
      {"a split index", kRepo + " && git update-index --split-index && touch new", false},
      {"an untracked cache", kRepo + " && git update-index --untracked-cache && git status && "
                                     "touch new",
       true},
      {"assumed unchanged", kRepo + " && git update-index --assume-unchanged src/a.txt && "
                                    "echo more >> src/a.txt",
       false},
      {"skip-worktree", kRepo + " && git update-index --skip-worktree src/a.txt && rm src/a.txt",
       false},
      {"intent to add", kRepo + " && echo n > n && git add -N n", false},
      {"unmerged entries", conflict, true},
      {"resolve-undo left by a resolved conflict",
       conflict + " && echo r > src/a.txt && git add src/a.txt && " + kCommit + " -m r", true},
      {"a file replaced by a folder",
       kRepo + " && rm src/a.txt && mkdir src/a.txt && touch src/a.txt/x", true},
      {"a folder replaced by a file", kRepo + " && rm -r src && echo x > src", true},
      {"a bare repository by its configuration", kRepo + " && git config core.bare true", false},
      {"case-insensitive names", kRepo + " && git config core.ignorecase true && touch SRC", false},
      {"untracked files hidden", kRepo + " && git config status.showUntrackedFiles no && touch n",
       false},
      {"a name that is not UTF-8",
       kRepo + " && git config core.quotepath false && printf x > \"caf$(printf '\\351')\"", true},
      // The user's own configuration, read with the repository's.
      {"the user's excludes file",
       kRepo + " && echo 'ex-*' > ../user-excludes && git config --global core.excludesFile "
               "\"$PWD/../user-excludes\" && touch ex-a other-b",
       true},
      // A filter of the user's own stores what it makes of a file; git runs it
      // on a file whose figures look stale, libgit2 would compare the bytes.
      {"a filter driver of the user's own on a tracked file",
       kRepo + " && git config --global filter.up.clean 'tr a-z A-Z' && echo '*.txt filter=up' > "
               ".gitattributes && git add -A && " + kCommit + " -m f && touch -d 2001-01-01 src/a.txt",
       false, true},
      {"a filter driver of the user's own with dots in its name",
       kRepo + " && git config --global filter.a.b.clean 'tr a-z A-Z' && echo '*.txt filter=a.b' > "
               ".gitattributes && git add -A && " + kCommit + " -m f && touch -d 2001-01-01 src/a.txt",
       false, true},
      {"a filter driver of the user's own that no tracked file names",
       kRepo + " && git config --global filter.up.clean 'tr a-z A-Z' && echo more >> src/a.txt", true},
      {"a smudge filter of the user's own alone",
       kRepo + " && git config --global filter.up.smudge 'tr a-z A-Z' && echo '*.txt filter=up' > "
               ".gitattributes && git add -A && " + kCommit + " -m f && touch -d 2001-01-01 src/a.txt",
       true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = dir_ / ("row" + std::to_string(n++));
    sh(dir, row.setup);
    const std::string asked =
        std::string(row.name) == "a linked worktree" ? std::string(dir_ / "linked-wt") : dir;
    forget_calls();

    GitInfo want = gits_own(asked, tools_.git_limit);
    if (row.status_runs_a_program) {
      EXPECT_TRUE(want.uncommitted.has_value()) << "git outside the sandbox counts it";
      want.uncommitted.reset();
    }
    GitSession session(logged);
    EXPECT_EQ(session.info(asked), want);
    EXPECT_EQ(calls().empty(), row.helper_alone) << calls();
    std::filesystem::remove(dir_ / "config/git/ignore");
    std::filesystem::remove(dir_ / ".gitconfig");
  }
}

// A variable that sends git elsewhere (here to an index that holds nothing,
// so every file is untracked) is one libgit2 would not follow alike: git
// answers, and its answer is the one given.
TEST_F(GitDifferentialTest, GitsOwnVariablesLeaveTheAnswersToGit) {
  const std::string dir = dir_ / "repo";
  const std::string other_index = dir_ / "other-index";
  sh(dir, kRepo + " && GIT_INDEX_FILE='" + other_index + "' git read-tree --empty");
  testing::ScopedEnv index("GIT_INDEX_FILE", other_index);
  const GitInfo want = gits_own(dir, 20s);
  EXPECT_EQ(want.uncommitted, 3u);  // both files deleted from the index, "?? src/"
  GitSession session(logging_git());
  EXPECT_EQ(session.info(dir), want);
  EXPECT_NE(calls().find(" status "), std::string::npos) << calls();
  EXPECT_EQ(session.tracks(dir, "src"), false);
}

// ls-files, row by row: whether git lists anything at a path, the path taken
// literally, through the helper where libgit2 reads the index.
TEST_F(GitDifferentialTest, TracksAnswersAsLsFilesDoes) {
  const std::string dir = dir_ / "repo";
  sh(dir, kRepo + " && mkdir -p build dist/x && touch build/out dist/x/y && git add dist && " +
              kCommit + " -m d && printf x > 'we ird\nname' && git add -A && " + kCommit + " -m w");
  const char* paths[] = {"src", "src/a.txt", "sr", "build", "dist", "dist/x", "dist/x/y",
                         ":(glob)**", "*", "we ird\nname", "we ird", "src/", "nowhere"};
  GitSession session(logging_git());
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const auto out = run(tools_, "git", {"-C", dir, "--literal-pathspecs", "ls-files", "--", path},
                         std::nullopt, 20s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(session.tracks(dir, path), !out->empty());
  }
  // Only the path with a trailing slash is left to git.
  EXPECT_EQ(count_lines(calls()), 1u) << calls();
  EXPECT_EQ(session.helpers_started(), 1u);
}

// One helper asked about the same repository again and again while it
// changes between the questions, as a scan asks whether git tracks a folder
// and later for the status: each answer is git's at the moment it is asked.
TEST_F(GitDifferentialTest, AnswersFollowTheRepositoryBetweenQuestions) {
  const std::string dir = dir_ / "repo";
  // Names whose order depends on case: "B" before "a" by bytes only.
  sh(dir, kRepo + " && touch B a && git add B a && " + kCommit +
              " -m c && touch new && chmod +x src/a.txt && git config core.fileMode false");
  struct Step {
    const char* name;
    std::string change;  // run before the questions
    bool status = true;  // asked too; where git answers, only whether it tracks
  };
  const Step steps[] = {
      {"as made", "true"},
      {"a file staged", "git add new"},
      {"the index rewritten, same entries", "git update-index --index-version 4"},
      {"file modes trusted again", "git config core.fileMode true"},
      {"a file committed", kCommit + " -m n"},
      {"the index file gone", "rm .git/index"},
      {"names compared without case", "git config core.ignorecase true", false},
      {"the index made again, names compared by case",
       "git config core.ignorecase false && git reset -q"},
  };
  GitSession session(logging_git());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    sh(dir, step.change);
    for (const char* path : {"new", "src"}) {
      SCOPED_TRACE(path);
      const auto out = run(tools_, "git", {"-C", dir, "--literal-pathspecs", "ls-files", "--", path},
                           std::nullopt, 20s);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(session.tracks(dir, path), !out->empty());
    }
    if (step.status) {
      EXPECT_EQ(session.info(dir), gits_own(dir, 20s));
    }
  }
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(session.helpers_started(), 1u);
}

// Repositories made hostile: each answer is git's own or unknown, no process
// grows past its memory limit, and the helper is started again after each
// failure for the next row. What happened is checked, not how long it took
// (on a loaded machine a slow row may reach a limit a quick one does not): a
// FIFO that holds the helper sets its repository aside at the first limit,
// and, asked again in the second round, it holds a helper of its own to the
// full limit and is given up; where git would block on a file among its
// refs, the helper says so and nobody is asked; a plain repository asked
// after each row is answered in full.
TEST_F(GitDifferentialTest, HostileRepositoriesCostOnlyTheirOwnAnswers) {
  tools_.git_first_limit = 400ms;
  // The second round's limits, long enough for a plain repository that a
  // loaded machine held past the first; room for every held row at once.
  tools_.git_helper_limit = tools_.git_limit = 5s;
  tools_.git_memory_bound = 32 * tools_.git_memory;
  const std::string loose_head = "f=.git/objects/$(git rev-parse HEAD | sed 's|^..|&/|')";
  auto fifo_at = [](const std::string& file) {
    return " && rm -f " + file + " && mkfifo " + file;
  };
  const std::string packed = kRepo + kPushed + " && git gc -q";
  // 40 nested tracked folders, each with the same 1 MB ignore file.
  const std::string ignores =
      kRepo + " && yes 'some/long/pattern/*.tmp' | head -c 1000000 > ../big-ignore && d=. && "
              "for i in $(seq 40); do d=$d/n; mkdir $d && cp ../big-ignore $d/.gitignore; done && "
              "git add -A && " + kCommit + " -m n && touch n/n/new";
  // A loose commit whose header claims 4 GB and whose stream inflates to it.
  const std::string bomb =
      kRepo + " && " + loose_head + " && rm -f $f && python3 -c \"\nimport sys, zlib\n"
              "c = zlib.compressobj(9)\nout = open(sys.argv[1], 'wb')\n"
              "out.write(c.compress(b'commit 4294967296\\0') + c.flush(zlib.Z_FULL_FLUSH))\n"
              "block = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)\n"
              "for _ in range(4096): out.write(block)\n\" $f";
  // The index's entry count rewritten, its checksum made right again.
  const std::string huge_index =
      kRepo + " && python3 -c \"\nimport hashlib\np = '.git/index'\nb = bytearray(open(p, 'rb').read()[:-20])\n"
              "b[8:12] = (4000000000).to_bytes(4, 'big')\n"
              "open(p, 'wb').write(bytes(b) + hashlib.sha1(b).digest())\n\"";
  // Sorted, it says; the branch sits after the remote ref that is ahead.
  const std::string unsorted =
      kRepo + kPushed + " && " + kDated + " --allow-empty -m d && git pack-refs --all && "
              "h=$(git rev-parse main) && r=$(git rev-parse origin/main) && "
              "printf '# pack-refs with: peeled fully-peeled sorted \\n%s refs/remotes/origin/main\\n"
              "%s refs/heads/main\\n%s refs/heads/a\\n' $r $h $r > .git/packed-refs";
  // What must come of a row, whatever the machine's load.
  enum class Fate {
    Any,      // answered, or not: git's answers or unknown
    Held,     // set aside at the first limit, given up at the full one
    Blocked,  // the helper sees git would block: nobody asked, lost
  };
  struct Row {
    const char* name;
    std::string setup;
    Fate fate = Fate::Any;
    bool user_ignore_fifo = false;  // made once the session has read the settings
  };
  const Row rows[] = {
      {"a FIFO for the index", kRepo + fifo_at(".git/index"), Fate::Held},
      {"a FIFO for a loose object", kRepo + " && " + loose_head + fifo_at("$f"), Fate::Held},
      {"a FIFO for a pack's index", packed + " && f=$(ls .git/objects/pack/*.idx)" + fifo_at("$f"),
       Fate::Held},
      {"a FIFO for a pack", packed + " && f=$(ls .git/objects/pack/*.pack)" + fifo_at("$f")},
      {"a FIFO for HEAD", kRepo + fifo_at(".git/HEAD"), Fate::Blocked},
      {"a FIFO for packed-refs", packed + fifo_at(".git/packed-refs"), Fate::Blocked},
      {"a FIFO for the ref HEAD names", kRepo + fifo_at(".git/refs/heads/main"), Fate::Blocked},
      {"a FIFO for the grafts", kRepo + fifo_at(".git/info/grafts"), Fate::Blocked},
      {"a FIFO for the commit graph",
       kRepo + " && git commit-graph write --reachable" + fifo_at(".git/objects/info/commit-graph")},
      {"a FIFO for the exclude file", kRepo + " && touch new" + fifo_at(".git/info/exclude"),
       Fate::Held},
      {"a FIFO for the user's ignore file", kRepo + " && touch new", Fate::Any, true},
      {"a ref that is /dev/zero", kRepo + " && ln -sfn /dev/zero .git/refs/heads/main", Fate::Blocked},
      {"40 nested 1 MB ignore files", ignores},
      {"a zlib bomb", bomb},
      {"an index of 4 billion entries", huge_index},
      {"packed-refs marked sorted that are not", unsorted},
  };
  GitSession session(logging_git());
  std::vector<std::string> dirs, plains;
  sh(dir_ / "first", kRepo);
  (void)session.info(dir_ / "first");  // the user's settings are read as they are
  // The first round: each row, and a plain repository after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dirs.push_back(dir_ / ("hostile" + std::to_string(dirs.size())));
    sh(dirs.back(), row.setup);
    const std::string user_ignore = dir_ / "config/git/ignore";
    if (row.user_ignore_fifo) {
      ASSERT_EQ(::mkfifo(user_ignore.c_str(), 0600), 0);
    }
    (void)session.answer(dirs.back());
    if (row.fate == Fate::Held || row.user_ignore_fifo) {
      EXPECT_TRUE(session.set_aside(dirs.back())) << "the first limit did not set it aside";
    }
    if (row.user_ignore_fifo) std::filesystem::remove(user_ignore);
    plains.push_back(dir_ / ("plain" + std::to_string(plains.size())));
    sh(plains.back(), kRepo);
    (void)session.answer(plains.back());
  }
  // The second round: what was set aside, asked again side by side.
  session.second_round();
  std::vector<std::future<GitAnswer>> again;
  for (const std::string& dir : dirs) {
    again.push_back(std::async(std::launch::async, [&session, dir] { return session.answer(dir); }));
  }
  std::vector<GitAnswer> got;
  for (auto& answer : again) got.push_back(answer.get());

  const std::string asked = calls();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string& dir = dirs[i];
    const GitInfo& info = got[i].info;
    const GitInfo unknown;
    if (row.fate != Fate::Blocked) {
      // git's answers within the same limit; one that git gives only slowly
      // on a busy machine is asked again with all the time it needs (under
      // a load of 15 git took more than 5 s over the 40 ignore files).
      GitInfo want = gits_own(dir, 1500ms);
      if ((info.last_commit != 0 && want.last_commit == 0) ||
          (info.head_touched != 0 && want.head_touched == 0) ||
          (info.uncommitted && !want.uncommitted) || (info.unpushed && !want.unpushed)) {
        want = gits_own(dir, 120s);
      }
      EXPECT_TRUE(info.last_commit == want.last_commit || info.last_commit == unknown.last_commit)
          << info.last_commit << " git: " << want.last_commit;
      EXPECT_TRUE(info.head_touched == want.head_touched || info.head_touched == unknown.head_touched);
      EXPECT_TRUE(info.uncommitted == want.uncommitted || !info.uncommitted)
          << info.uncommitted.value_or(999) << " git: " << want.uncommitted.value_or(999);
      EXPECT_TRUE(info.unpushed == want.unpushed || !info.unpushed)
          << info.unpushed.value_or(999) << " git: " << want.unpushed.value_or(999);
      // Unknown is tracked: where git lists the folder, so must the session.
      const bool tracked = session.tracks(dir, "src");
      const auto listed = run(tools_, "git", {"-C", dir, "ls-files", "--", "src"}, std::nullopt, 1500ms);
      if (listed && !listed->empty()) {
        EXPECT_TRUE(tracked);
      }
    }
    if (row.fate == Fate::Held) {
      EXPECT_TRUE(session.given_up(dir)) << "the full limit did not give it up";
      EXPECT_EQ(info.uncommitted, std::nullopt);
      EXPECT_TRUE(got[i].lost);
    }
    if (row.fate == Fate::Blocked) {
      // git would block on it, or read it without end: nobody was asked.
      EXPECT_EQ(info.last_commit, 0);
      EXPECT_EQ(info.uncommitted, std::nullopt);
      EXPECT_EQ(info.unpushed, std::nullopt);
      EXPECT_TRUE(got[i].lost);
      EXPECT_EQ(asked.find(" -C " + dir + " "), std::string::npos) << asked;
    }
    // A plain repository asked after it is answered in full, by a helper
    // that runs (in the second round when the load held its first).
    EXPECT_EQ(session.info(plains[i]), gits_own(plains[i], 20s));
    EXPECT_FALSE(session.given_up(plains[i]));
  }

  // No process of the scan or of git went past the memory limit.
  struct rusage usage;
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(static_cast<std::uint64_t>(usage.ru_maxrss) * 1024, tools_.git_memory);
}

// A helper that dies on one repository's request (a crash the repository's
// bytes cause) costs that repository its answers and no other: the requests
// in flight with it are asked again, each alone of a helper of its own, and
// answered; the one that ends its helper while alone is given up, asked of
// neither helper nor git again; the requests that wait meanwhile go to a new
// shared helper. Here a stand-in helper crashes on the first, after a pause that lets
// the others queue behind it; then the real helper on repositories crafted
// to reach libgit2 1.5.1's memory faults (a cache tree 200,000 levels deep, a
// loose object longer than its header says, a pack index that counts
// 0xffffffff objects), each of which ends the helper on this machine.
TEST_F(GitDifferentialTest, ARequestThatEndsTheHelperCostsItsOwnRepositoryOnly) {
  Tools tools = logging_git();
  tools.git_helper_limit = 5s;
  tools.git_limit = 5s;
  // In the helper's sandbox a script can start nothing and signal only its
  // own group: bash reads the NUL-ended fields itself, waits on its clock
  // and crashes itself.
  tools.git_helper = dir_ / "crashing-helper";
  std::ofstream(tools.git_helper) << R"(#!/bin/bash
while IFS= read -r -d "" n && IFS= read -r -d "" op; do
  IFS= read -r -d "" dir
  [ "$op" = tracks ] && IFS= read -r -d "" path
  case "$dir" in *crash*)
    end=$(( ${EPOCHREALTIME/./} + 300000 ))
    while (( ${EPOCHREALTIME/./} < end )); do :; done
    kill -SEGV 0 ;;
  esac
  if [ "$op" = tracks ]; then echo "$n 0"; else echo "$n ? 5 0 0 ."; fi
done
)";
  std::filesystem::permissions(tools.git_helper, std::filesystem::perms::owner_all);
  const std::string crash = dir_ / "crash";
  std::vector<std::string> plain;
  for (int i = 0; i < 5; ++i) {
    plain.push_back(dir_ / ("plain" + std::to_string(i)));
    sh(plain.back(), kRepo);
  }
  sh(crash, kRepo);
  GitSession session(tools);
  std::vector<std::future<GitInfo>> answers;
  answers.push_back(std::async(std::launch::async, [&] { return session.info(crash); }));
  std::this_thread::sleep_for(50ms);  // the crash is being answered; the rest queue behind it
  for (const std::string& dir : plain) {
    answers.push_back(std::async(std::launch::async, [&session, dir] { return session.info(dir); }));
  }
  EXPECT_EQ(answers[0].get(), GitInfo{});
  for (std::size_t i = 1; i < answers.size(); ++i) {
    // The helper's figures, and git's time of the last commit.
    EXPECT_EQ(answers[i].get(), (GitInfo{0, 0, 1700000000, 5})) << plain[i - 1];
  }
  EXPECT_TRUE(session.given_up(crash));
  for (const std::string& dir : plain) EXPECT_FALSE(session.given_up(dir)) << dir;
  // The first helper, one for each request in flight on it (four at most)
  // asked alone, and one more for those that waited.
  EXPECT_GE(session.helpers_started(), 2u);
  EXPECT_LE(session.helpers_started(), 6u);
  // Never asked again: no helper is started, no git runs.
  const std::size_t helpers = session.helpers_started();
  EXPECT_EQ(session.info(crash), GitInfo{});
  EXPECT_TRUE(session.tracks(crash, "src"));
  EXPECT_EQ(session.git(crash, {"status"}), std::nullopt);
  EXPECT_EQ(session.helpers_started(), helpers);
  EXPECT_EQ(calls().find(" -C " + crash + " "), std::string::npos) << calls();
  EXPECT_EQ(count_lines(calls()), plain.size()) << calls();

  // The real helper and real repositories whose bytes reach a memory fault in
  // libgit2 1.5.1, asked side by side with plain ones. A fault need not end
  // the helper; where it does, the repository is given up and git never asked.
  forget_calls();
  const std::string loose_head = "f=.git/objects/$(git rev-parse HEAD | sed 's|^..|&/|')";
  struct Crafted {
    const char* name;
    std::string setup;
  };
  const Crafted crafted[] = {
      // Read on a full stack, one level of recursion each.
      {"an index whose cache tree is 200,000 levels deep", kRepo + R"( && python3 -c "
import hashlib, struct
p = '.git/index'
b = open(p, 'rb').read()[:-20]
count = struct.unpack('>I', b[8:12])[0]
at = 12
for _ in range(count):
    name = struct.unpack('>H', b[at + 60:at + 62])[0] & 0xfff
    at += (62 + name + 8) // 8 * 8
tree = b'\x001 1\n' + bytes(20) + (b'a\x001 1\n' + bytes(20)) * 200000
out = b[:at] + b'TREE' + struct.pack('>I', len(tree)) + tree
open(p, 'wb').write(out + hashlib.sha1(out).digest())
")"},
      // The object is read into a buffer of the size its header gives: the
      // rest of the commit is written past its end.
      {"a loose commit whose header understates its size", kRepo + " && " + loose_head + R"( && python3 -c "
import sys, zlib
p = sys.argv[1]
body = zlib.decompress(open(p, 'rb').read()).split(b'\0', 1)[1]
open(p, 'wb').write(zlib.compress(b'commit 1\0' + body))
" $f)"},
      // The table of offsets is looked for past 4 billion names.
      {"a pack index whose fan-out counts 0xffffffff objects", kRepo + kPushed + R"( && git gc -q && python3 -c "
import glob
p = glob.glob('.git/objects/pack/*.idx')[0]
b = bytearray(open(p, 'rb').read())
b[8 + 255 * 4:8 + 256 * 4] = b'\xff' * 4
open(p, 'wb').write(b)
")"},
  };
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < std::size(crafted); ++i) {
    asked.push_back(dir_ / ("crafted" + std::to_string(i)));
    sh(asked.back(), crafted[i].setup);
  }
  const std::size_t plain_asked = 3;
  asked.insert(asked.end(), plain.begin(), plain.begin() + plain_asked);
  GitSession real(logging_git());
  std::vector<std::future<GitInfo>> real_answers;
  for (const std::string& dir : asked) {
    real_answers.push_back(std::async(std::launch::async, [&real, dir] { return real.info(dir); }));
  }
  std::vector<GitInfo> got;
  for (auto& answer : real_answers) got.push_back(answer.get());
  for (std::size_t i = std::size(crafted); i < asked.size(); ++i) {
    EXPECT_EQ(got[i], gits_own(asked[i], 20s)) << asked[i];
    EXPECT_FALSE(real.given_up(asked[i])) << asked[i];
    EXPECT_EQ(calls().find(asked[i]), std::string::npos) << "libgit2 answers it alone:\n" << calls();
  }
  std::size_t ended = 0;
  for (std::size_t i = 0; i < std::size(crafted); ++i) {
    SCOPED_TRACE(crafted[i].name);
    const std::string& dir = asked[i];
    if (!real.given_up(dir)) {
      // Read without ending the helper: whatever the fault made of the
      // answers, each is git's or unknown.
      const GitInfo want = gits_own(dir, 20s);
      const GitInfo unknown;
      EXPECT_TRUE(got[i].last_commit == want.last_commit || got[i].last_commit == unknown.last_commit);
      EXPECT_TRUE(got[i].head_touched == want.head_touched || got[i].head_touched == unknown.head_touched);
      EXPECT_TRUE(got[i].uncommitted == want.uncommitted || !got[i].uncommitted);
      EXPECT_TRUE(got[i].unpushed == want.unpushed || !got[i].unpushed);
      std::printf("[ note     ] %s: read without ending the helper\n", crafted[i].name);
      continue;
    }
    ++ended;
    EXPECT_EQ(got[i], GitInfo{});
    // Never asked again, of a helper or of git.
    const std::size_t helpers = real.helpers_started();
    EXPECT_EQ(real.info(dir), GitInfo{});
    EXPECT_TRUE(real.tracks(dir, "src"));
    EXPECT_EQ(real.git(dir, {"status"}), std::nullopt);
    EXPECT_EQ(real.helpers_started(), helpers);
    EXPECT_EQ(calls().find(dir), std::string::npos)
        << "a repository that ended the helper was asked of git:\n" << calls();
  }
  if (ended == 0) GTEST_SKIP() << "libgit2 read every crafted repository here without ending the helper";
}

// Many threads ask one session at once about plain repositories and ones
// whose index is a FIFO, first as they are, then while its helper is killed
// or stopped from outside again and again: no thread reads a helper that
// another ended (run under the sanitizers), every answer is git's own or
// unknown, and, with only the FIFOs to hold it, every plain one is git's own
// (in the second round, should the machine's load hold one past the first
// limit) and each FIFO holds the helper once, then a helper of its own once.
TEST_F(GitDifferentialTest, ManyThreadsWhileHelpersAreHeldKilledAndStopped) {
  tools_.git_first_limit = 1s;
  // The second round's, long enough for a plain repository that a loaded
  // machine held past the first.
  tools_.git_helper_limit = tools_.git_limit = 5s;
  std::vector<std::string> plain, fifo;
  for (int i = 0; i < 4; ++i) {
    plain.push_back(dir_ / ("plain" + std::to_string(i)));
    sh(plain.back(), kRepo + (i % 2 ? " && touch new" : ""));
    fifo.push_back(dir_ / ("fifo" + std::to_string(i)));
    sh(fifo.back(), kRepo + " && rm .git/index && mkfifo .git/index");
  }
  std::map<std::string, GitInfo> want;
  for (const std::string& dir : plain) want[dir] = gits_own(dir, 20s);
  constexpr int kThreads = 6;

  // Each thread asks about every repository, each in its own order.
  auto ask_all = [&](GitSession& session, bool exact) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::string> dirs = plain;
        dirs.insert(dirs.end(), fifo.begin(), fifo.end());
        std::rotate(dirs.begin(), dirs.begin() + t % dirs.size(), dirs.end());
        for (const std::string& dir : dirs) {
          const GitInfo got = session.info(dir);
          const bool tracked = session.tracks(dir, "src");
          const auto it = want.find(dir);
          if (it == want.end()) {
            EXPECT_EQ(got.uncommitted, std::nullopt) << dir;
            EXPECT_TRUE(tracked) << dir;
          } else if (exact) {
            if (!session.set_aside(dir)) {
              EXPECT_EQ(got, it->second) << dir;
              EXPECT_TRUE(tracked) << dir;
            }
          } else {
            const GitInfo& w = it->second;
            EXPECT_TRUE(!got.uncommitted || got.uncommitted == w.uncommitted) << dir;
            EXPECT_TRUE(!got.unpushed || got.unpushed == w.unpushed) << dir;
            EXPECT_TRUE(got.last_commit == 0 || got.last_commit == w.last_commit) << dir;
            EXPECT_TRUE(got.head_touched == 0 || got.head_touched == w.head_touched) << dir;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  };

  {
    GitSession session(tools_);
    ask_all(session, /*exact=*/true);
    // Each FIFO held the shared helper once, and is asked nothing more; so
    // did any plain repository that a loaded machine held past the limit.
    std::size_t aside = 0;
    for (const std::string& dir : plain) aside += session.set_aside(dir);
    for (const std::string& dir : fifo) {
      EXPECT_TRUE(session.set_aside(dir)) << dir;
      ++aside;
    }
    EXPECT_LE(session.helpers_started(), 1 + aside);
    session.second_round();
    const std::size_t first_round = session.helpers_started();
    for (const std::string& dir : plain) {
      if (session.set_aside(dir)) {
        EXPECT_EQ(session.info(dir), want[dir]) << dir;
      }
    }
    std::vector<std::future<GitInfo>> held;
    for (const std::string& dir : fifo) {
      held.push_back(std::async(std::launch::async, [&session, dir] { return session.info(dir); }));
    }
    for (auto& answer : held) EXPECT_EQ(answer.get().uncommitted, std::nullopt);
    for (const std::string& dir : fifo) EXPECT_TRUE(session.given_up(dir)) << dir;
    EXPECT_LE(session.helpers_started(), first_round + fifo.size() + plain.size());
  }
  {
    GitSession session(tools_);
    std::atomic<bool> done{false};
    std::thread chaos([&] {
      for (int round = 0; !done; ++round) {
        std::this_thread::sleep_for(30ms);
        const auto pid = session.helper_pid();
        if (!pid) continue;
        // Signalled through a descriptor of that very process, and only while
        // the session still runs it, so no other process that took the number
        // since is ever hit.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
        if (fd < 0) continue;
        if (session.helper_pid() == pid) {
          ::syscall(SYS_pidfd_send_signal, fd, round % 2 ? SIGKILL : SIGSTOP, nullptr, 0);
        }
        ::close(fd);
      }
    });
    ask_all(session, /*exact=*/false);
    ask_all(session, /*exact=*/false);
    done = true;
    chaos.join();
  }
}

// The user's own git settings are read by the readers themselves, before
// the first question: git and the helper, on an empty repository of the
// session's own. Each row names a file in one way git reads (an include at
// any depth, a trailing comment, quotes, a continued line, after megabytes
// of comments), first as a FIFO: git blocks on it, so the session asks
// nothing at all, at the cost of that one first limit, and every answer is
// unknown and lost, never answered where git would not be; then as a plain
// file, which git and the helper read: the answers are git's own (or
// unknown, should the machine's load hold the first question).
TEST_F(GitDifferentialTest, TheUsersSettingsAreReadByTheirOwnReaders) {
  const std::string dir = dir_ / "repo";
  sh(dir, kRepo + " && touch new user-a");
  const std::string folder = dir_ / "config/git";
  const std::string comments = [] {
    std::string text;
    for (int i = 0; i < 100'000; ++i) text += "# " + std::string(77, 'x') + "\n";  // 8 MB
    return text;
  }();
  const std::string ignore = "user-*\n";
  const std::string config = "[user]\n\tname = t\n";
  const std::string attributes = "*.txt text\n";
  struct Row {
    const char* name;
    std::string named;   // a FIFO first, then a plain file
    std::string text;    // of the plain file
    std::string config;  // written to ~/.gitconfig
    std::map<std::string, std::string> files = {};  // more files, by path
  };
  const std::string ex = dir_ / "ex";
  const Row rows[] = {
      {"~/.gitconfig", dir_ / ".gitconfig", config, ""},
      {"the settings folder's config", folder + "/config", config, ""},
      {"the settings folder's ignore", folder + "/ignore", ignore, ""},
      {"the settings folder's attributes", folder + "/attributes", attributes, ""},
      {"core.excludesFile", ex, ignore, "[core]\n\texcludesFile = ~/ex\n"},
      {"core.attributesFile, quoted", dir_ / "attr", attributes,
       "[Core]\n  attributesfile = \"" + dir_ / "attr" + "\"\n"},
      {"an included file", dir_ / "inc", config, "[include]\n\tpath = inc\n"},
      {"a conditionally included file", dir_ / "inc", config,
       "[includeIf \"gitdir:/\"]\n\tpath = ~/inc\n"},
      {"an include in an include", ex, ignore, "[include]\n\tpath = inc1\n",
       {{dir_ / "inc1", "[include]\n\tpath = inc2\n"},
        {dir_ / "inc2", "[core]\n\texcludesFile = ~/ex\n"}}},
      {"a trailing comment", ex, ignore, "[core]\n\texcludesFile = ~/ex ; mine\n"},
      {"a quoted part", ex, ignore, "[core]\n\texcludesFile = ~/\"ex\"\n"},
      {"a continued line", ex, ignore, "[core]\n\texcludesFile = ~/e\\\nx\n"},
      {"after 8 MB of comments", ex, ignore, comments + "[core]\n\texcludesFile = ~/ex\n"},
      {"200,000 patterns", folder + "/ignore", [] {
         std::string text = "user-*\n";
         for (int i = 0; i < 200'000; ++i) text += "pattern-" + std::to_string(i) + "/*.tmp\n";
         return text;
       }(), ""},
      {"the null device", "", "", "[core]\n\texcludesFile = /dev/null\n\tattributesFile = /dev/null\n"},
  };
  tools_.git_first_limit = 500ms;
  for (const Row& row : rows) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (fifo ? ", a FIFO" : ", a plain file"));
      if (row.named.empty() && fifo) continue;
      if (!row.config.empty()) std::ofstream(dir_ / ".gitconfig") << row.config;
      for (const auto& [path, text] : row.files) std::ofstream(path) << text;
      if (fifo) {
        ASSERT_EQ(::mkfifo(row.named.c_str(), 0600), 0);
      } else if (!row.named.empty()) {
        std::ofstream(row.named) << row.text;
      }
      forget_calls();
      GitSession session(logging_git());
      const GitAnswer got = session.answer(dir);
      const bool tracked = session.tracks(dir, "src");
      if (fifo) {
        EXPECT_EQ(got, (GitAnswer{GitInfo{}, true}));
        EXPECT_TRUE(tracked);
        // Nothing was asked about the repository: the settings cost one limit.
        EXPECT_EQ(session.helpers_started(), 0u);
        EXPECT_EQ(calls(), "");
      } else {
        const GitInfo want = gits_own(dir, 20s);
        const GitInfo& info = got.info;
        EXPECT_TRUE(info.last_commit == want.last_commit || info.last_commit == 0);
        EXPECT_TRUE(info.head_touched == want.head_touched || info.head_touched == 0);
        EXPECT_TRUE(info.uncommitted == want.uncommitted || !info.uncommitted)
            << info.uncommitted.value_or(999) << " git: " << want.uncommitted.value_or(999);
        EXPECT_TRUE(info.unpushed == want.unpushed || !info.unpushed);
        EXPECT_TRUE(tracked);
        if (got.lost) std::printf("[ note     ] %s: not read within the first limit\n", row.name);
      }
      std::filesystem::remove(dir_ / ".gitconfig");
      for (const auto& [path, text] : row.files) std::filesystem::remove(path);
      if (!row.named.empty()) std::filesystem::remove(row.named);
    }
  }
  // Without any of them, every answer is git's own (a limit no load reaches).
  tools_.git_first_limit = 20s;
  GitSession session(tools_);
  EXPECT_EQ(session.answer(dir), (GitAnswer{gits_own(dir, 20s), false}));
}

// git reads "~user/..." in the settings as that user's home folder from the
// password file, where libgit2 refuses it: a FIFO named so blocks git, and
// the session asks nothing; a plain file named so is read by git, which
// answers. The user's home folder is a folder of the test's, mounted over
// it in a private mount namespace, where this test's own program runs the
// child below.
TEST_F(GitDifferentialTest, AHomeFolderNamedByItsUserIsReadAsGitReadsIt) {
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const std::string home_of_user = user->pw_dir;
  const std::string user_home = dir_ / "user-home";
  std::filesystem::create_directories(user_home);
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a copy of a process with threads.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kTildeChildVar) + "=" + user_home);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=GitDifferentialTest.DISABLED_TildeChild";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{self.data(), filter.data(), disabled.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(user_home.c_str(), home_of_user.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(78);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

// The child of the test above, in its mount namespace; disabled, so it runs
// only when that test starts it.
TEST_F(GitDifferentialTest, DISABLED_TildeChild) {
  const char* mounted = std::getenv(kTildeChildVar);
  if (mounted == nullptr) GTEST_SKIP() << "started by AHomeFolderNamedByItsUserIsReadAsGitReadsIt";
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const std::string ign = std::string(user->pw_dir) + "/ign";
  const std::string dir = dir_ / "repo";
  sh(dir, kRepo + " && touch user-a other-b");
  std::ofstream(dir_ / ".gitconfig") << "[core]\n\texcludesFile = ~" << user->pw_name << "/ign\n";
  ASSERT_EQ(::mkfifo(ign.c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::exists(std::string(mounted) + "/ign")) << "not in the mounted folder";
  tools_.git_first_limit = 1s;
  {
    GitSession session(tools_);
    EXPECT_EQ(session.answer(dir), (GitAnswer{GitInfo{}, true}));
    EXPECT_EQ(session.helpers_started(), 0u);
  }
  ASSERT_EQ(::unlink(ign.c_str()), 0);
  std::ofstream(ign) << "user-*\n";
  const GitInfo want = gits_own(dir, 20s);
  EXPECT_EQ(want.uncommitted, 1u) << "git reads the file: other-b alone is new";
  GitSession session(tools_);
  const GitInfo got = session.info(dir);
  EXPECT_TRUE(got.uncommitted == want.uncommitted || !got.uncommitted)
      << got.uncommitted.value_or(999) << " git: " << want.uncommitted.value_or(999);
}

// Every child a session starts has the same data memory limit, and together
// they never hold more than the session's bound: each waits for room before
// it starts. Stand-ins for git each take 8 MB and some time, for four
// repositories asked at once, four questions each; the children are counted
// from outside, in /proc, as they run.
TEST_F(GitDifferentialTest, TheChildrenOfASessionStayUnderOneMemoryBound) {
  Tools tools = tools_;
  tools.git_memory = std::uint64_t{32} << 20;
  tools.git_memory_bound = 4 * tools.git_memory;
  tools.git_first_limit = tools.git_limit = tools.git_helper_limit = 20s;
  // In the sandbox a script starts nothing: bash's own printf holds the
  // memory, its clock the time. Each holds it until the count below has seen
  // two at work (a loaded machine can starve a count that samples), a tenth
  // of a second at least, five seconds at most.
  tools.git = dir_ / "swelling-git";
  const std::string seen = dir_ / "seen";
  std::ofstream(tools.git) << R"(#!/bin/bash
printf -v held '%*s' 8000000 ''
start=${EPOCHREALTIME/./}
until [[ -e ')" << seen << R"(' ]] && (( ${EPOCHREALTIME/./} >= start + 100000 )) ||
      (( ${EPOCHREALTIME/./} >= start + 5000000 )); do :; done
case "$*" in
  *" log -1 --format=%ct") echo 1700000000 ;;
  *" status --porcelain "*) echo ' M a' ;;
  *" log --branches "*) echo 'abc one' ;;
esac
exit 0
)";
  std::filesystem::permissions(tools.git, std::filesystem::perms::owner_all);
  tools.git_helper = dir_ / "helper";
  std::ofstream(tools.git_helper) << R"(#!/bin/bash
while IFS= read -r -d "" n && IFS= read -r -d "" op; do
  IFS= read -r -d "" dir
  if [ "$op" = tracks ]; then IFS= read -r -d "" path; echo "$n ?"; else echo "$n ? 7 ? ? ."; fi
done
)";
  std::filesystem::permissions(tools.git_helper, std::filesystem::perms::owner_all);

  std::atomic<bool> done{false};
  std::size_t most_children = 0;
  std::uint64_t most_data = 0;
  std::thread counter([&] {
    const std::string ours = std::to_string(::getpid());
    while (!done) {
      std::size_t children = 0;
      std::uint64_t data = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::istringstream status(testing::read_proc_file(entry.path() / "status"));
        std::string line, parent;
        std::uint64_t kb = 0;
        while (std::getline(status, line)) {
          if (line.starts_with("PPid:")) parent = line.substr(line.find_first_not_of(" \t", 5));
          if (line.starts_with("VmData:")) kb = std::stoull(line.substr(7));
        }
        // The session's own: not the process layer's watchdog, say.
        const std::string command = testing::read_proc_file(entry.path() / "cmdline");
        if (parent != ours || command.find(dir_.path()) == std::string::npos) continue;
        ++children;
        data += kb * 1024;
      }
      most_children = std::max(most_children, children);
      most_data = std::max(most_data, data);
      if (most_data >= 2 * (std::uint64_t{8} << 20)) std::ofstream{seen};
      std::this_thread::sleep_for(2ms);
    }
  });
  {
    GitSession session(tools);
    std::vector<std::future<GitInfo>> answers;
    for (int i = 0; i < 4; ++i) {
      const std::string repo = dir_ / ("r" + std::to_string(i));
      std::filesystem::create_directories(repo);
      answers.push_back(std::async(std::launch::async, [&session, repo] { return session.info(repo); }));
    }
    for (auto& answer : answers) {
      EXPECT_EQ(answer.get(), (GitInfo{1, 1, 1700000000, 7}));  // none ran short of memory
    }
    EXPECT_LE(session.most_memory_held(), tools.git_memory_bound);
    EXPECT_GE(session.most_memory_held(), 3 * tools.git_memory) << "the questions ran one by one";
  }
  done = true;
  counter.join();
  EXPECT_LE(most_children, 4u) << "more children at once than the bound has room for";
  EXPECT_LE(most_data, tools.git_memory_bound);
  EXPECT_GE(most_data, 2 * (std::uint64_t{8} << 20)) << "the count saw no child at work";
}

// One helper answers the whole scan: it is started on the first question,
// bounded by its memory limit, and ended with the session. Nothing is left in
// the temporary folder.
TEST_F(GitDifferentialTest, OneHelperForManyRepositoriesEndedWithTheSession) {
  const std::string tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  testing::ScopedEnv tmpdir("TMPDIR", tmp);
  std::vector<std::string> repos;
  for (int i = 0; i < 5; ++i) {
    repos.push_back(dir_ / ("r" + std::to_string(i)));
    sh(repos.back(), kRepo + (i % 2 ? " && touch new" : ""));
  }
  int pid = 0;
  {
    GitSession session(logging_git());
    EXPECT_EQ(session.helpers_started(), 0u);
    for (const std::string& repo : repos) EXPECT_EQ(session.info(repo), gits_own(repo, 20s));
    EXPECT_EQ(session.helpers_started(), 1u);
    EXPECT_EQ(calls(), "");
    ASSERT_TRUE(session.helper_pid().has_value());
    pid = *session.helper_pid();
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string text((std::istreambuf_iterator<char>(limits)), {});
    EXPECT_NE(text.find("Max data size             " + std::to_string(tools_.git_memory)),
              std::string::npos)
        << text;
  }
  // Ended and reaped with the session.
  const auto deadline = Clock::now() + 2s;
  while (::kill(pid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the helper outlived its session";
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a file was left in the temporary folder";
}

}  // namespace
}  // namespace qv::probe
