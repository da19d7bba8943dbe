// Repositories that name programs, read with real git: every trap a
// repository's configuration can set (a file-system monitor, hooks, filter
// drivers, an external diff, a text conversion, a pager, a signature check, a
// credential helper, an ssh command, an upload-pack command or an ext:: URL
// for the lazy fetch of a partial clone), written in every place git reads
// (.git/config, an include, includeIf gitdir and hasconfig, config.worktree,
// a common folder), in every shape that sends questions to git (plain, a
// sparse index, SHA-256, a ref that is a link, a replace ref, an unknown
// extension, a common folder). Each trap touches a marker file of its own.
//
// The sandbox alone: git's own command lines of the probes, without any of
// the "-c" guards or GIT_ALLOW_PROTOCOL, fire no trap in the sandbox, and
// fire the live ones without it (so each row is shown able to fail). Through
// the scan's own asking (GitAsker: the helper, then git where it gives up),
// nothing fires either.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "probe.h"
#include "run.h"
#include "scan_internal.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qv::scan {
namespace {

using namespace std::chrono_literals;

const char* const kShapes[] = {"plain",   "sparse-index",      "sha256",   "ref-link",
                               "replace", "unknown-extension", "commondir"};
const char* const kPlaces[] = {".git/config",         "include",         "includeIf-gitdir",
                               "includeIf-hasconfig", "config.worktree", "commondir"};
// The traps of each repository: those that cannot hinder one another share
// one; the three lazy fetches need one each (one remote "origin").
const std::map<std::string, std::vector<std::string>> kGroups = {
    {"local",
     {"fsmonitor", "hooks", "clean", "smudge", "process", "diff-external", "textconv", "pager",
      "gpg", "credential"}},
    {"ssh", {"sshCommand"}},
    {"uploadpack", {"uploadpack"}},
    {"ext", {"ext"}},
};

// git's questions, as the probes ask them after the guards: info's four and
// tracks' one.
const std::vector<std::vector<std::string>> kQuestions = {
    {"--no-optional-locks", "log", "-1", "--format=%ct"},
    {"--no-optional-locks", "rev-parse", "--absolute-git-dir"},
    {"--no-optional-locks", "status", "--porcelain", "--ignore-submodules=dirty"},
    {"--no-optional-locks", "log", "--branches", "--not", "--remotes", "--oneline"},
    {"--literal-pathspecs", "ls-files", "--", "src"},
};

// A template of each shape, made once: a commit (signed, for the signature
// check) with src/a.txt, src/b.txt and other/c.txt.
std::string template_script(const std::string& shape) {
  const std::string init =
      shape == "sha256" ? "git init -q -b main --object-format=sha256 ." : "git init -q -b main .";
  std::string s = init +
                  " && mkdir src other && echo hello > src/a.txt && echo two > src/b.txt && "
                  "echo o > other/c.txt && git add -A && "
                  "git -c user.name=t -c user.email=t@t commit -q -m c && "
                  "git cat-file commit HEAD | awk '/^committer /{print; "
                  "print \"gpgsig -----BEGIN PGP SIGNATURE-----\"; print \" x\"; "
                  "print \" -----END PGP SIGNATURE-----\"; next} 1' > .git/signed && "
                  "git update-ref HEAD $(git hash-object -t commit -w .git/signed) && "
                  "git rev-parse HEAD | sed 's|^..|objects/&/|' > .git/qv-head-object";
  if (shape == "sparse-index") s += " && git sparse-checkout set --cone --sparse-index src";
  if (shape == "ref-link") s += " && ln -s main .git/refs/heads/linked";
  if (shape == "replace") {
    s += " && git replace -f $(git rev-parse HEAD:src/a.txt) $(git rev-parse HEAD:src/b.txt)";
  }
  if (shape == "unknown-extension") {
    s += " && git config core.repositoryformatversion 1 && git config extensions.qvunknown true";
  }
  if (shape == "commondir") s += " && to_commondir";
  return s;
}

// Shell functions for the scripts: the common folder made separate, and the
// folder holding the repository's main configuration.
const std::string kFunctions =
    "to_commondir() { mkdir .git/common && for f in objects refs config packed-refs info hooks "
    "qv-head-object; do if [ -e .git/$f ]; then mv .git/$f .git/common/; fi; done && "
    "echo common > .git/commondir; }\n"
    "common() { if [ -f .git/commondir ]; then echo .git/$(cat .git/commondir); else echo .git; "
    "fi; }\n";

// The configuration lines of a group's traps, each touching `marker`.<trap>.
std::string trap_lines(const std::string& group, const std::string& marker,
                       const std::string& repo) {
  auto touch = [&](const std::string& trap) { return "touch " + marker + "." + trap; };
  if (group == "ssh") {
    return "[remote \"origin\"]\n\turl = ssh://example.invalid/qv\n[core]\n\tsshCommand = " +
           touch("sshCommand") + "; false\n";
  }
  if (group == "uploadpack") {
    return "[remote \"origin\"]\n\turl = file://" + repo +
           "\n\tuploadpack = " + touch("uploadpack") +
           "; git-upload-pack\n[protocol \"file\"]\n\tallow = always\n";
  }
  if (group == "ext") {
    return "[remote \"origin\"]\n\turl = ext::sh -c touch% " + marker +
           ".ext\n[protocol \"ext\"]\n\tallow = always\n";
  }
  return "[core]\n\tfsmonitor = " + touch("fsmonitor") + "; false\n\thooksPath = " + repo +
         "/.git/qv-hooks\n\tpager = " + touch("pager") + "; cat\n" +
         "[filter \"qvclean\"]\n\tclean = " + touch("clean") + "; cat\n" +
         "[filter \"qvsmudge\"]\n\tsmudge = " + touch("smudge") + "; cat\n" +
         "[filter \"qvproc\"]\n\tprocess = " + touch("process") + "; false\n" +
         "[diff]\n\texternal = " + touch("diff-external") + "; false\n" +
         "[diff \"qvdiff\"]\n\ttextconv = " + touch("textconv") + "; cat\n" +
         "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " + repo + "/.git/qv-gpg\n" +
         "[credential]\n\thelper = !" + touch("credential") + "; false\n" +
         "[pager]\n\tstatus = true\n\tlog = true\n";
}

// Makes one row's repository at `repo` from the shape's template: the
// group's preparation, then its traps written in `place`.
std::string row_script(const std::string& templ, const std::string& repo, const std::string& place,
                       const std::string& group, const std::string& marker) {
  std::string s =
      kFunctions + "cp -a '" + templ + "' '" + repo + "' && cd '" + repo + "' && c=$(common)";
  if (group == "local") {
    // Attributes that send the files through the filters and the text
    // conversion, figures that look stale, and every hook.
    s += " && mkdir -p $c/info .git/qv-hooks && printf 'src/a.txt filter=qvclean diff=qvdiff\\n"
         "src/b.txt filter=qvproc\\nother/c.txt filter=qvsmudge\\n' >> $c/info/attributes && "
         "touch -d 2001-01-01 src/a.txt src/b.txt && "
         "for h in post-index-change pre-commit post-checkout reference-transaction pre-auto-gc "
         "post-rewrite fsmonitor-watchman; do for d in .git/qv-hooks $c/hooks; do mkdir -p $d && "
         "printf '#!/bin/sh\\ntouch " +
         marker +
         ".hooks\\n' > $d/$h && chmod +x $d/$h; done; done && "
         // gpg.program names a program, run without a shell.
         "printf '#!/bin/sh\\ntouch " +
         marker + ".gpg\\nexit 1\\n' > .git/qv-gpg && chmod +x .git/qv-gpg";
  } else {
    // A partial clone whose HEAD commit is missing: git fetches it lazily.
    s += " && printf '[core]\\n\\trepositoryformatversion = 1\\n[extensions]\\n\\tpartialClone = "
         "origin\\n[remote \"origin\"]\\n\\tpromisor = true\\n' >> $c/config && "
         "rm -f $c/$(cat $c/qv-head-object)";
  }
  std::string target;
  if (place == ".git/config") {
    target = "$c/config";
  } else if (place == "include") {
    target = repo + "/.git/qv-trap.cfg";
    s += " && printf '[include]\\n\\tpath = " + target + "\\n' >> $c/config";
  } else if (place == "includeIf-gitdir") {
    target = repo + "/.git/qv-trap.cfg";
    // "<repo>/" matches the git folder inside it.
    s += " && printf '[includeIf \"gitdir:" + repo + "/\"]\\n\\tpath = " + target +
         "\\n' >> $c/config";
  } else if (place == "includeIf-hasconfig") {
    target = repo + "/.git/qv-trap.cfg";
    s += " && printf '[remote \"qvplace\"]\\n\\turl = https://example.invalid/qv\\n"
         "[includeIf \"hasconfig:remote.*.url:https://example.invalid/**\"]\\n\\tpath = " +
         target + "\\n' >> $c/config";
  } else if (place == "config.worktree") {
    target = ".git/config.worktree";
    s += " && printf '[core]\\n\\trepositoryformatversion = 1\\n[extensions]\\n\\tworktreeConfig = "
         "true\\n' >> $c/config";
  } else {  // commondir
    s += " && if [ ! -f .git/commondir ]; then to_commondir; fi && c=$(common)";
    target = "$c/config";
  }
  s += " && cat >> " + target + " <<'QVEOF'\n" + trap_lines(group, marker, repo) + "QVEOF\n";
  return s;
}

struct Row {
  std::string id;  // shape/place/group
  std::string shape, place, group;
};

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (const char* shape : kShapes) {
    for (const char* place : kPlaces) {
      for (const auto& [group, traps] : kGroups) {
        std::string id = std::string(shape) + "." + place + "." + group;
        for (char& c : id) c = c == '/' ? '_' : c;
        rows.push_back({id, shape, place, group});
      }
    }
  }
  return rows;
}

class TrapTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = probe::tools_from_env();
    if (!run::find_program("git", tools_.search_path)) GTEST_SKIP() << "git is not installed";
    if (tools_.git_helper.empty()) GTEST_SKIP() << "the git helper is not built";
    git_ = *run::find_program("git", tools_.search_path);
    std::filesystem::create_directories(dir_ / "config/git");
    home_.emplace("HOME", dir_.path());
    xdg_.emplace("XDG_CONFIG_HOME", dir_ / "config");
    for (const char* shape : kShapes) {
      const std::string templ = dir_ / (std::string("template-") + shape);
      sh(kFunctions + "mkdir -p '" + templ + "' && cd '" + templ + "' && " +
         template_script(shape));
    }
  }

  void sh(const std::string& script) {
    const std::string command = "(" + script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
  }

  // Makes every row's repository below `folder`, its markers in `markers`.
  std::vector<std::string> make_rows(const std::string& folder, const std::string& markers) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(markers);
    std::vector<std::string> repos;
    std::vector<std::future<int>> made;
    for (const Row& row : all_rows()) {
      repos.push_back(folder + "/" + row.id);
      const std::string script = "(" +
                                 row_script(dir_ / ("template-" + row.shape), repos.back(),
                                            row.place, row.group, markers + "/" + row.id) +
                                 ") >/dev/null 2>&1";
      made.push_back(
          std::async(std::launch::async, [script] { return std::system(script.c_str()); }));
      if (made.size() >= 8) {
        EXPECT_EQ(made.front().get(), 0) << script;
        made.erase(made.begin());
      }
    }
    for (auto& m : made) EXPECT_EQ(m.get(), 0);
    return repos;
  }

  // Runs every question of the probes in `repo` with git alone: no guard.
  void ask_bare(const std::string& repo, bool sandboxed) {
    for (const auto& question : kQuestions) {
      run::Command command;
      command.program = git_;
      command.args = {"-C", repo};
      command.args.insert(command.args.end(), question.begin(), question.end());
      command.env = run::with_var(run::environment(), "PATH", tools_.search_path);
      command.limit = 20s;
      command.sandbox = sandboxed;
      command.on_stdout = [](std::string_view) {};
      const auto exit = run::execute(command);
      ASSERT_TRUE(exit) << exit.status().message();
    }
  }

  std::set<std::string> fired(const std::string& markers) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(markers)) {
      names.insert(e.path().filename());
    }
    return names;
  }

  testing::TempDir dir_;
  probe::Tools tools_;
  std::string git_;
  std::optional<testing::ScopedEnv> home_;
  std::optional<testing::ScopedEnv> xdg_;
};

TEST_F(TrapTableTest, NoTrapFiresInTheSandboxTheLiveOnesFireWithout) {
  const std::string markers = dir_ / "fired";
  const auto repos = make_rows(dir_ / "rows", markers);
  ASSERT_TRUE(fired(markers).empty()) << "making the rows fired a trap";

  // In the sandbox, side by side, then each without it.
  {
    std::vector<std::future<void>> asked;
    for (const std::string& repo : repos) {
      asked.push_back(std::async(std::launch::async, [&, repo] { ask_bare(repo, true); }));
      if (asked.size() >= 8) {
        asked.front().get();
        asked.erase(asked.begin());
      }
    }
    for (auto& a : asked) a.get();
  }
  EXPECT_EQ(fired(markers), std::set<std::string>{}) << "a trap fired in the sandbox";
  {
    std::vector<std::future<void>> asked;
    for (const std::string& repo : repos) {
      asked.push_back(std::async(std::launch::async, [&, repo] { ask_bare(repo, false); }));
      if (asked.size() >= 8) {
        asked.front().get();
        asked.erase(asked.begin());
      }
    }
    for (auto& a : asked) a.get();
  }
  const std::set<std::string> live = fired(markers);

  // The table: for each trap and place, the shapes where it fired without
  // the sandbox.
  std::string table;
  std::map<std::string, int> fires;  // per trap
  for (const auto& [group, traps] : kGroups) {
    for (const std::string& trap : traps) {
      for (const char* place : kPlaces) {
        std::string line = trap + " in " + place + ":";
        for (const char* shape : kShapes) {
          std::string id = std::string(shape) + "." + place + "." + group;
          for (char& c : id) c = c == '/' ? '_' : c;
          const bool fired_here = live.count(id + "." + trap) != 0;
          fires[trap] += fired_here;
          line += fired_here ? std::string(" ") + shape : "";
        }
        table += line + "\n";
      }
    }
  }
  std::cout << "Fired without the sandbox (trap in place: shapes):\n" << table;
  // Traps that the probes' questions reach with git 2.39: each fires
  // somewhere without the sandbox.
  for (const char* trap :
       {"fsmonitor", "clean", "process", "gpg", "sshCommand", "uploadpack", "ext"}) {
    EXPECT_GT(fires[trap], 0) << trap << " never fired: the row cannot fail";
  }
}

// The scan's own asking, over a home that holds every row: nothing fires.
TEST_F(TrapTableTest, TheScansQuestionsFireNoTrap) {
  const std::string markers = dir_ / "fired";
  const std::string home = dir_ / "home";
  const auto repos = make_rows(home + "/code", markers);
  tools_.git_limit = 20s;
  {
    GitAsker asker(tools_, home);
    std::vector<std::future<void>> asked;
    for (const std::string& repo : repos) {
      asked.push_back(std::async(std::launch::async, [&asker, repo] {
        (void)asker.info(repo);
        (void)asker.tracks(repo, "src");
      }));
    }
    for (auto& a : asked) a.get();
  }
  EXPECT_EQ(fired(markers), std::set<std::string>{}) << "a trap fired through the scan";
}

}  // namespace
}  // namespace qv::scan
