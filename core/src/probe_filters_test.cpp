// A filter driver of the user's or the system's settings (Git LFS puts one
// into ~/.gitconfig or /etc/gitconfig) makes git status run a program on
// every file an attribute sends through it, when the file looks changed. The
// helper must leave such a count to git, and answer alone everywhere else:
// whether a driver is named at all is read from every attribute file git
// reads, and each row here asks git itself whether it ran the driver.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe.h"
#include "run.h"
#include "testing/git_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qv::probe {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleDir = "QV_FILTER_TEST_SYSTEM_DIR";

const std::string kCommit = "git -c user.name=t -c user.email=t@t commit -q";
// Two folders of tracked text files, committed, then all made to look
// changed (another time, same bytes), so git reads each through its filter.
const std::string kRepo =
    "git init -q -b main . && mkdir -p src/deep/er other && echo hello > src/a.txt && "
    "echo two > src/deep/er/b.txt && echo three > other/c.dat && git add -A && " + kCommit + " -m c";
const std::string kStale = " && touch -d 2001-01-01 src/a.txt src/deep/er/b.txt other/c.dat";

class FilterDriverTest : public GitHomeFixture {
 protected:
  void SetUp() override {
    GitHomeFixture::SetUp();
    if (IsSkipped()) return;
    // The driver leaves a mark each time git runs it, and changes nothing.
    std::ofstream(dir_ / "up.sh") << "#!/bin/sh\ntouch '" << dir_ / "ran" << "'\nexec cat\n";
    std::filesystem::permissions(dir_ / "up.sh", std::filesystem::perms::owner_all);
  }

  // git's own status count, git free to run the driver; whether it ran it.
  std::pair<std::optional<std::uint64_t>, bool> gits_own(const std::string& dir) {
    std::filesystem::remove(dir_ / "ran");
    const std::string command =
        "git -C '" + dir + "' --no-optional-locks status --porcelain --ignore-submodules=dirty";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return {std::nullopt, false};
    std::uint64_t lines = 0;
    for (int c; (c = std::fgetc(out)) != EOF;) lines += c == '\n';
    const int status = ::pclose(out);
    const bool ran = std::filesystem::exists(dir_ / "ran");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {std::nullopt, ran};
    return {lines, ran};
  }

  struct Row {
    const char* name;
    std::string setup;  // run in a new folder after kRepo; kStale follows it
    bool filtered;      // git runs the driver on a tracked file
  };

  // For each row: git's own status says whether the driver runs; where it
  // does, the count is unknown (git in its sandbox cannot run it either);
  // where not, the helper gives git's count with no git at all.
  void check(const std::vector<Row>& rows) {
    int n = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string dir = dir_ / ("row" + std::to_string(n++));
      sh(dir, kRepo + " && " + row.setup + kStale);
      const auto [count, ran] = gits_own(dir);
      ASSERT_EQ(ran, row.filtered) << "git itself decides whether the row is filtered";
      ASSERT_TRUE(count.has_value());
      GitSession session(tools_);
      const std::optional<GitInfo> alone = session.info_without_git(dir);
      if (row.filtered) {
        EXPECT_FALSE(alone.has_value()) << "the helper gave up the count";
        EXPECT_EQ(session.info(dir).uncommitted, std::nullopt);
      } else {
        ASSERT_TRUE(alone.has_value()) << "the helper answered alone";
        EXPECT_EQ(alone->uncommitted, count);
      }
      for (const char* file : {".gitconfig", "attributes", "config/git/attributes"}) {
        std::filesystem::remove(dir_ / file);
      }
    }
  }

};

// The driver "up" in the user's ~/.gitconfig, named (or not) by each of the
// attribute files git reads.
TEST_F(FilterDriverTest, AUsersDriverCostsOnlyWhereAnAttributeFileNamesIt) {
  const std::string driver = "git config --global filter.up.clean \"$HOME/up.sh\"";
  const std::string commit_all = " && git add -A && " + kCommit + " -m a";
  check({
      {"no attribute file", driver, false},
      {"the top folder's file, committed",
       driver + " && echo '*.txt filter=up' > .gitattributes" + commit_all, true},
      {"a deep folder's file, committed",
       driver + " && echo '*.txt filter=up' > src/deep/er/.gitattributes" + commit_all, true},
      {"a folder's file, never committed", driver + " && echo '*.txt filter=up' > src/.gitattributes",
       true},
      {"a file the work tree lost, still in the index",
       driver + " && echo '*.txt filter=up' > src/.gitattributes" + commit_all +
           " && rm src/.gitattributes",
       true},
      {"the repository's info/attributes", driver + " && echo '*.dat filter=up' >> .git/info/attributes",
       true},
      {"the user's attributes file", driver + " && echo '*.dat filter=up' > \"$XDG_CONFIG_HOME/git/attributes\"",
       true},
      {"the file core.attributesFile names",
       driver + " && echo '*.txt filter=up' > \"$HOME/attributes\" && "
                "git config --global core.attributesFile '~/attributes'",
       true},
      {"a macro that sets the filter",
       driver + " && printf '[attr]big filter=up\\n*.dat big\\n' > .gitattributes" + commit_all, true},
      {"named only for files the repository does not hold",
       driver + " && echo '*.psd filter=up' > .gitattributes" + commit_all, false},
      {"a folder without tracked files names it",
       driver + " && mkdir -p loose && echo '* filter=up' > loose/.gitattributes && touch loose/x.txt",
       false},
      {"another driver named, none configured for it",
       driver + " && echo '*.txt filter=other' > .gitattributes" + commit_all, false},
      {"the filter switched off", driver + " && echo '*.txt -filter' > .gitattributes" + commit_all,
       false},
      {"a longer name that starts with the driver's",
       driver + " && echo '*.txt filter=upper' > .gitattributes" + commit_all, false},
      {"the driver named in the user's settings and one of the repository's own",
       driver + " && git config filter.mine.clean cat && echo '*.txt filter=mine' > .gitattributes" +
           commit_all,
       false},
  });
}

// Not a test of its own: run by TheSystemsDriverCostsOnlyWhereNamed in a
// mount namespace of its own, where /etc is overlaid so that /etc/gitconfig
// holds a driver as Debian's git-lfs package writes it and /etc/gitattributes
// can be written. Ends with 77 when it cannot overlay /etc.
TEST_F(FilterDriverTest, SystemRole) {
  const char* folder = std::getenv(kRoleDir);
  if (folder == nullptr) GTEST_SKIP() << "run only by TheSystemsDriverCostsOnlyWhereNamed";
  const std::string top = folder;
  const std::string upper = top + "/upper";
  const std::string work = top + "/work";
  auto skip = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(77);
  };
  if (std::system(("mount --make-rprivate / && mount -t tmpfs qv-filter-test '" + top +
                   "' && mkdir '" + upper + "' '" + work + "'")
                      .c_str()) != 0) {
    skip("cannot mount a tmpfs in a mount namespace of its own");
  }
  {
    std::ifstream in("/etc/gitconfig");
    std::ofstream out(upper + "/gitconfig");
    out << in.rdbuf();
    out << "\n[filter \"lfs\"]\n\tclean = " << dir_ / "up.sh" << "\n\tsmudge = cat\n"
        << "\trequired = true\n";
  }
  if (std::system(("mount -t overlay qv-filter-test -o 'lowerdir=/etc,upperdir=" + upper +
                   ",workdir=" + work + "' /etc")
                      .c_str()) != 0) {
    skip("cannot overlay /etc");
  }
  check({
      {"the system's driver, no attribute file", "true", false},
      {"the system's driver named by a repository's file",
       "echo '*.txt filter=lfs' > .gitattributes && git add -A && " + kCommit + " -m a", true},
      {"the system's driver named by the system's attributes file",
       "echo '*.dat filter=lfs' > /etc/gitattributes", true},
      {"another driver named by the system's attributes file",
       "echo '*.dat filter=other' > /etc/gitattributes", false},
  });
  std::filesystem::remove("/etc/gitattributes");
}

// The driver in /etc/gitconfig, as Debian's git-lfs package leaves it,
// named (or not) by a repository's attributes and the system's: the rows of
// SystemRole, in a mount namespace where /etc is overlaid. Needs root.
TEST(FilterDriverSystemTest, TheSystemsDriverCostsOnlyWhereNamed) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "mount");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = std::string(kRoleDir) + "='" + dir / "mount" +
                              "' unshare -m '" + self +
                              "' --gtest_filter=FilterDriverTest.SystemRole > '" + dir / "out" +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(dir / "out");
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && out.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "needs a mount namespace: " << out;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::probe
