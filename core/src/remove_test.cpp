/*
 * Exercises the removal rules and the code that acts on them, mostly against real files under a
 * temporary folder. The text checks judge a path by its spelling and the environment, the disk
 * checks look at what lies there, and staging, wiping and trashing are then expected to hold to
 * the same refusals. The two fixtures give each test its own home and an Options value whose
 * programs point nowhere, so a test that needs a program sets a fake one first. Tests that mount,
 * or that need an unprivileged user, do that work inside in_child and hand failures back as text.
 */
#include "remove.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "scan_rules.h"
#include "testing/fake_tool.h"
#include "testing/remove_hostile.h"
#include "testing/temp_dir.h"

namespace qv::remove {
namespace {

using qv::testing::ChildResult;
using qv::testing::count_files;
using qv::testing::in_child;
using qv::testing::present;
using qv::testing::put_file;
using qv::testing::put_folder;
using qv::testing::put_link;
using qv::testing::TempDir;

// Where the data folder lies for a home of /home/ann when no other data place is given. The first
// refusal test expects it to be refused, and the test that moves the data folder expects this same
// path to pass.
const std::string kData = "/home/ann/.local/share/com.veltrano.quorvane";

// A file that cannot be opened reads as empty text, because nothing is inserted from its buffer. A
// check on a non-zero size or on the content therefore also proves that the file exists.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder that is missing or cannot be opened gives the same empty list as an empty one, so a
// check for no names also passes when the folder was never made. Hidden names are included.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order, and callers compare the result with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Options whose programs all point nowhere: a test that forgets to set a fake
// finds nothing rather than the machine's real tools.
Programs no_programs(const std::string& scratch) {
  // A new Programs already carries default candidates, so each list has to be emptied and not
  // merely left alone.
  Programs p;
  p.xcrun = p.docker = p.podman = p.opener = {};
  // Without a ps that can start and with no process folder to fall back on, busy has no source and
  // answers false unless a test supplies one.
  p.ps = scratch + "/no-such-ps";
  p.proc = "";
  return p;
}

// Skips the running test when a second file system is not at hand.
#define REQUIRE_OTHER_DEVICE(folder)                                        \
  do {                                                                      \
    struct stat a {                                                         \
    }, b{};                                                                 \
    if (::stat("/dev/shm", &a) != 0 || ::stat((folder).c_str(), &b) != 0 || \
        a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0) {          \
      GTEST_SKIP() << "/dev/shm is not a writable second file system here"; \
    }                                                                       \
  } while (0)

// A folder on /dev/shm, removed when the test ends.
class ShmDir final {
 public:
  // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
  // literal. On failure path_ stays empty, which is why the tests assert on it before use.
  ShmDir() {
    char tmpl[] = "/dev/shm/qv-remove-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  // The error code overload keeps a failed cleanup from throwing out of a destructor, which would
  // end the whole test run.
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// Text rules

struct RefuseRow {
  const char* name;
  std::string path;
  // No value means the path must be let through. Otherwise refuse must give exactly this text, so
  // a path refused for the wrong reason fails too.
  std::optional<std::string_view> reason;
};

// Uses EXPECT and not ASSERT, so one wrong row does not hide the ones after it. Each failure
// prints the row's name and path.
void check_refusals(const Options& options, const std::vector<RefuseRow>& rows) {
  for (const auto& row : rows) {
    const auto got = refuse(row.path, options);
    if (row.reason) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*row.reason)))
          << row.name << ": " << row.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << row.name << ": " << row.path;
    }
  }
}

// The rows separate rules for one exact folder from rules for a whole subtree. Library/Caches is
// refused while a folder inside it passes, but the trash and the data folder are refused at every
// depth tried. Names must match by whole components: /home/annex/x begins with the letters of
// /home/ann yet lies outside it, and Trash2 is not Trash. The row with a NUL gives its length, 13
// bytes of path plus the NUL and one letter, because a plain literal would stop at the NUL.
TEST(RefuseTest, HomeFolderRulesOnALinuxHome) {
  const Options o = options_for("/home/ann", nullptr);
  check_refusals(o,
                 {
                     {"home itself", "/home/ann", kTooNearTop},
                     {"direct child", "/home/ann/Downloads", kTooNearTop},
                     {"hidden direct child", "/home/ann/.cache", kTooNearTop},
                     {"two levels down", "/home/ann/Downloads/a.dmg", std::nullopt},
                     {"cache folder apps rely on", "/home/ann/Library/Caches", kReliedOn},
                     {"inside it passes", "/home/ann/Library/Caches/com.example", std::nullopt},
                     {"data folders", "/home/ann/.local/share", kReliedOn},
                     {"inside data folders passes", "/home/ann/.local/share/Steam", std::nullopt},
                     {"state folders", "/home/ann/.local/state", kReliedOn},
                     {"flatpak apps", "/home/ann/.var/app", kReliedOn},
                     {"one flatpak app passes", "/home/ann/.var/app/org.example.App", std::nullopt},
                     {"macOS trash", "/home/ann/.Trash/x", kTrashOrCloud},
                     {"cloud storage", "/home/ann/Library/CloudStorage/Box/x", kTrashOrCloud},
                     {"freedesktop trash", "/home/ann/.local/share/Trash", kTrashOrCloud},
                     {"inside the trash", "/home/ann/.local/share/Trash/files/x", kTrashOrCloud},
                     {"Trash2 is no trash", "/home/ann/.local/share/Trash2", std::nullopt},
                     {"a sibling of home", "/home/annex/x", kOutsideHome},
                     {"elsewhere", "/tmp/x", kOutsideHome},
                     {"relative", "home/ann/x/y", kNotPlain},
                     {"dot dot", "/home/ann/a/../b", kNotPlain},
                     {"trailing slash", "/home/ann/a/b/", kNotPlain},
                     {"dot component", "/home/ann/a/./b", kNotPlain},
                     {"empty component", "/home/ann/a//b", kNotPlain},
                     {"leading double slash", "//home/ann/a/b", kNotPlain},
                     {"empty", "", kNotPlain},
                     {"repaired text", "/home/ann/a/caf\xEF\xBF\xBD", kNotPlain},
                     {"NUL inside", std::string("/home/ann/a/b\0c", 15), kNotPlain},
                     {"our data folder", kData, kOwnData},
                     {"our database", kData + "/quorvane.db", kOwnData},
                     {"a staged entry", kData + "/Deleting/1700000000000-build", kOwnData},
                 });
}

TEST(RefuseTest, AHomeThatIsNotAbsoluteOrIsTheRootRefusesEverything) {
  // With "/" taken as a home, any absolute path would count as inside it, so the root has to
  // refuse as firmly as an empty or relative home. Each of the five homes is tried with three
  // paths that are well formed in themselves.
  for (const char* home : {"/", "//", "", "home/ann", "."}) {
    Options o = options_for(home, nullptr);
    for (const char* path : {"/home/ann/a/b", "/a/b/c", "/tmp/x/y"}) {
      EXPECT_EQ(refuse(path, o), std::string(kOutsideHome)) << "HOME=" << home << " " << path;
    }
  }
  // Unset HOME counts as "/".
  EXPECT_EQ(refuse("/home/ann/a/b", options_for(nullptr, nullptr)), std::string(kOutsideHome));
  // A trailing slash on HOME is still that home.
  EXPECT_EQ(refuse("/home/ann/a/b", options_for("/home/ann/", nullptr)), std::nullopt);
}

// Moving the data folder moves three things with it: the data folder's own refusal, the trash
// beside it, and the refusal of the folder holding both. That holder is refused because removing
// it would take the data along, while stuff/other passes. The default location loses its
// protection, as nothing of ours is there any more.
TEST(RefuseTest, DataFolderFromXdgDataHomeAndEveryFolderHoldingIt) {
  const Options o = options_for("/home/ann", "/home/ann/stuff/xdg");
  EXPECT_EQ(o.data_folder, "/home/ann/stuff/xdg/com.veltrano.quorvane");
  EXPECT_EQ(o.trash, "/home/ann/stuff/xdg/Trash");
  check_refusals(o,
                 {
                     {"holds the data folder", "/home/ann/stuff/xdg", kOwnData},
                     {"the data folder", "/home/ann/stuff/xdg/com.veltrano.quorvane", kOwnData},
                     {"inside it", "/home/ann/stuff/xdg/com.veltrano.quorvane/Deleting", kOwnData},
                     {"its trash", "/home/ann/stuff/xdg/Trash/files/a", kTrashOrCloud},
                     {"a neighbour", "/home/ann/stuff/other", std::nullopt},
                     {"the default place is free now", kData, std::nullopt},
                 });
}

TEST(HowTest, MethodFollowsToolCommandPathAndKind) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  Options o = options_for(home.c_str(), nullptr);
  o.programs = no_programs(tmp.path());
  // A tool command yields a tool when a candidate program really exists, so the docker rows need
  // this file. The other programs stay empty.
  o.programs.docker = {qv::testing::write_tool(tmp.path(), "docker", "exit 0")};

  // Without an explicit command the item gets the deletion line of its own path, or empty text
  // when it has no path. A row that passes a command tests what happens when the command and the
  // path do not say the same thing.
  const auto item = [&](std::optional<std::string> path, std::string kind, model::Replace replace,
                        std::optional<std::string> command = std::nullopt) {
    model::Item i;
    i.path = path;
    i.kind = std::move(kind);
    i.replace = replace;
    i.command = command ? *command : (path ? scan::rm_command(*path) : "");
    return i;
  };
  const std::string p = home + "/Library/Caches/com.example";
  struct Row {
    const char* name;
    model::Item item;
    model::How want;
  };
  // The command is weighed along with the path. A known tool command wins even when the item has a
  // path; a deletion line counts when it names that same path; anything else gives None. For a
  // path that may go, kind and replace decide together: app-caches with Free is deleted but with
  // Gone goes to the Trash, and Download means Delete for tool-caches but Trash for models.
  const Row rows[] = {
      {"cache that comes back is deleted", item(p, "app-caches", model::Replace::Free),
       model::How::Delete},
      {"cache gone for good goes to the Trash", item(p, "app-caches", model::Replace::Gone),
       model::How::Trash},
      {"tool caches", item(p, "tool-caches", model::Replace::Download), model::How::Delete},
      {"package caches", item(p, "package-caches", model::Replace::Download), model::How::Delete},
      {"models go to the Trash", item(p, "models", model::Replace::Download), model::How::Trash},
      {"tool command",
       item(std::nullopt, "docker", model::Replace::Free, "docker image prune -a -f"),
       model::How::Tool},
      {"tool command with a path",
       item(p, "docker", model::Replace::Free, "docker image prune -a -f"), model::How::Tool},
      {"no path", item(std::nullopt, "models", model::Replace::Free, "nvm uninstall 18"),
       model::How::None},
      {"deletion line of another path",
       item(p, "app-caches", model::Replace::Free, scan::rm_command(home + "/x/y")),
       model::How::None},
      {"refused path", item(home + "/Library/Caches", "app-caches", model::Replace::Free),
       model::How::None},
      {"path outside home", item("/tmp/x/y", "models", model::Replace::Free), model::How::None},
  };
  for (const auto& row : rows) EXPECT_EQ(how(row.item, o), row.want) << row.name;
}

// ---------------------------------------------------------------------------
// Tools

class ToolTest : public ::testing::Test {
 protected:
  // The home must exist before the tests add folders to it, and the programs are replaced right
  // after options_for so that no test starts with the default table.
  ToolTest() {
    put_folder(home_);
    o_ = options_for(home_.c_str(), nullptr);
    o_.programs = no_programs(tmp_.path());
  }
  // The fake programs share one bin folder, so a test can tell from the chosen path which
  // candidate was picked. The script does nothing but succeed.
  std::string fake(const std::string& name) {
    put_folder(tmp_.path() + "/bin");
    return qv::testing::write_tool(tmp_.path() + "/bin", name, "exit 0");
  }
  // Must stay declared before home_, whose initializer reads its path; members are initialized in
  // the order of their declaration.
  TempDir tmp_;
  std::string home_ = tmp_.path() + "/home";
  Options o_;
};

TEST_F(ToolTest, CommandsMatchTheirRowWholly) {
  o_.programs.xcrun = {fake("xcrun")};
  o_.programs.docker = {fake("docker")};
  o_.programs.podman = {fake("podman")};
  o_.programs.opener = {fake("xdg-open")};
  struct Row {
    std::string command;
    std::optional<Tool> want;
  };
  const std::string bin = tmp_.path() + "/bin/";
  // A command must fit its row from the first to the last character. One leading blank, a trailing
  // line feed, an extra flag or a missing -f gives no tool, and so does anything after the Steam
  // number, which keeps shell text such as "; rm -rf ~" from being accepted. The device id may mix
  // upper and lower case hex digits, but an empty one and one with a g in it fail. The "open" word
  // is replaced by the opener program, and its Tool carries a third value of true.
  const Row rows[] = {
      {"xcrun simctl runtime delete 0A1b2C3d-4E5F-6789-abcd-EF0123456789",
       Tool{bin + "xcrun",
            {"simctl", "runtime", "delete", "0A1b2C3d-4E5F-6789-abcd-EF0123456789"}}},
      {"xcrun simctl runtime delete ", std::nullopt},
      {"xcrun simctl runtime delete 12g4", std::nullopt},
      {"xcrun simctl delete unavailable", Tool{bin + "xcrun", {"simctl", "delete", "unavailable"}}},
      {"docker image prune -a -f", Tool{bin + "docker", {"image", "prune", "-a", "-f"}}},
      {"docker builder prune -a -f", Tool{bin + "docker", {"builder", "prune", "-a", "-f"}}},
      {"docker builder prune -a", std::nullopt},
      {"docker builder prune -a -f --all", std::nullopt},
      {"docker builder prune -a -f\n", std::nullopt},
      {" docker builder prune -a -f", std::nullopt},
      {"docker volume prune -a -f", std::nullopt},
      {"podman machine rm -f", Tool{bin + "podman", {"machine", "rm", "-f"}}},
      {"open steam://uninstall/440", Tool{bin + "xdg-open", {"steam://uninstall/440"}, true}},
      {"open steam://uninstall/440; rm -rf ~", std::nullopt},
      {"open steam://uninstall/", std::nullopt},
      {"open -a Steam steam://uninstall/440", std::nullopt},
      {scan::rm_command(home_ + "/a/b"), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(tool(row.command, o_), row.want) << row.command;
}

TEST_F(ToolTest, CandidatesInOrderSkippingMissingAndNonExecutable) {
  const std::string plain = tmp_.path() + "/bin/docker-plain";
  put_file(plain, 10);
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  put_folder(home_ + "/.docker/bin");
  qv::testing::write_tool(home_ + "/.docker/bin", "docker", "exit 0");
  // Each early candidate fails in its own way: the first does not exist, the second has no execute
  // bit, and the third is a folder, which does carry execute bits and must be ruled out by its
  // type. The fourth shows that a leading ~ stands for the home in the options. The fifth would
  // work too, so picking the fourth proves that order decides.
  o_.programs.docker = {tmp_.path() + "/bin/missing", plain, tmp_.path() + "/bin",
                        "~/.docker/bin/docker", fake("docker")};
  const auto t = tool("docker image prune -a -f", o_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->program, home_ + "/.docker/bin/docker");

  // The matching row's candidates all missing: no tool, no other row tried.
  o_.programs.docker = {tmp_.path() + "/bin/missing"};
  EXPECT_EQ(tool("docker image prune -a -f", o_), std::nullopt);
}

TEST_F(ToolTest, DefaultTableHasLinuxCandidatesAndNeverOpen) {
  // Built directly rather than through the fixture, whose lists are empty. For docker and podman
  // the last entry is checked, so candidates ahead of it may change freely; for the opener the
  // whole list is pinned.
  const Programs defaults;
  EXPECT_EQ(defaults.docker.back(), "/usr/bin/docker");
  EXPECT_EQ(defaults.podman.back(), "/usr/bin/podman");
  EXPECT_EQ(defaults.opener, std::vector<std::string>{"/usr/bin/xdg-open"});
  // xcrun does not exist on Linux: its commands have no tool.
  if (::access("/usr/bin/xcrun", F_OK) == 0) GTEST_SKIP() << "/usr/bin/xcrun exists here";
  // These options keep the default programs on purpose, so the answer depends on the machine,
  // hence the skip above when an xcrun is installed.
  Options o = options_for(home_.c_str(), nullptr);
  EXPECT_EQ(tool("xcrun simctl delete unavailable", o), std::nullopt);
}

TEST_F(ToolTest, HandOffStartsDetachedAndReturnsAtOnce) {
  const std::string said = tmp_.path() + "/said";
  // Lingers like a desktop launcher that keeps running.
  const std::string opener = qv::testing::write_tool(
      tmp_.path(), "opener",
      "echo \"$# $1\" > '" + said + ".tmp'; mv '" + said + ".tmp' '" + said + "'; exec sleep 8");
  const auto start = std::chrono::steady_clock::now();
  const Status s = hand_off(Tool{opener, {"steam://uninstall/440"}, true});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.message();
  EXPECT_LT(took, std::chrono::seconds(5));
  // The program runs on its own after hand_off returns, so its output may come later. The loop
  // gives it up to 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !present(said); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_text(said), "1 steam://uninstall/440\n");

  // Starting detached must not swallow a failed start: the caller still gets a false status with
  // the system error of the missing program.
  const Status missing = hand_off(Tool{tmp_.path() + "/no-such-opener", {"x"}, true});
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.sys_errno(), ENOENT);
}

// ---------------------------------------------------------------------------
// Busy

TEST_F(ToolTest, BusyReadsPsThenProcCommandLines) {
  // This fake exits with 2 unless it is called with exactly "-axo args=", so the positive answers
  // below also prove which arguments busy passes.
  o_.programs.ps = qv::testing::write_tool(tmp_.path(), "ps",
                                           "[ \"$1 $2\" = '-axo args=' ] || exit 2\necho "
                                           "'/usr/bin/java -jar Minecraft.jar'\necho 'bash'");
  EXPECT_TRUE(busy("Minecraft.jar", o_));
  // Empty text is found in any command line, so this amounts to asking whether a process list
  // could be read at all.
  EXPECT_TRUE(busy("", o_));
  EXPECT_FALSE(busy("minecraft.jar", o_));  // case counts
  EXPECT_FALSE(busy("jar\nbash", o_));      // within one line

  // ps failing: the process list comes from /proc-like command lines.
  o_.programs.ps = qv::testing::write_tool(tmp_.path(), "ps-fails", "echo 'Steam'; exit 1");
  const std::string proc = tmp_.path() + "/proc";
  o_.programs.proc = proc;
  put_folder(proc + "/self");
  put_file(proc + "/2/cmdline", 0);  // a kernel thread
  put_folder(proc + "/4242");
  {
    // Arguments in a cmdline file end in NUL bytes, so the length is given in full: 16 for the
    // program, 1 for its NUL, 7 for the flag and 1 for the last NUL make 25. The search for "steam
    // -silent" succeeds because busy turns the NUL between the arguments into a blank.
    std::ofstream(proc + "/4242/cmdline", std::ios::binary)
        << std::string("/opt/steam/steam\0-silent\0", 25);
  }
  EXPECT_TRUE(busy("steam -silent", o_));
  EXPECT_FALSE(busy("Steam", o_));

  o_.programs.proc = "";
  EXPECT_FALSE(busy("", o_));  // neither source answers
}

TEST_F(ToolTest, SlowPsIsStoppedAndCountsAsNotBusy) {
  // The match is printed before the long sleep, so a false answer means that output from a ps cut
  // off at its limit is thrown away. The limit is 300 ms and the bound below is 10 seconds, far
  // enough from the script's 30 to tell a stopped ps from one waited for.
  o_.programs.ps = qv::testing::write_tool(tmp_.path(), "ps", "echo found; sleep 30");
  o_.programs.ps_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(busy("found", o_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---------------------------------------------------------------------------
// Companions

TEST(CompanionsTest, IniFilesThatNameTheDevice) {
  TempDir tmp;
  const std::string avd = tmp.path() + "/avd";
  const std::string device = avd + "/Pixel.avd";
  put_folder(device);
  {
    // Blanks before "path=" and blanks or tabs after the value are ignored, otherwise this file
    // would not match. The others each miss one condition: Other.ini names another device,
    // Pixel.txt has the wrong extension, and Bad.ini names the right device but is not valid UTF-8
    // as a whole.
    std::ofstream(avd + "/Pixel.ini")
        << "avd.ini.encoding=UTF-8\n  path=" << device << " \t\ntarget=x\n";
    std::ofstream(avd + "/Other.ini") << "path=" << avd << "/Other.avd\n";
    std::ofstream(avd + "/Pixel.txt") << "path=" << device << "\n";
    std::ofstream(avd + "/Bad.ini") << "path=" << device << "\n\xff\n";  // not UTF-8
  }
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing here does.
  // The search must therefore pass over entries that are not regular files, even with a matching
  // extension.
  ASSERT_EQ(::mkfifo((avd + "/Fifo.ini").c_str(), 0644), 0);  // must not hang
  EXPECT_EQ(companions(device), std::vector<std::string>{avd + "/Pixel.ini"});

  // Upper.ini names this folder correctly, so the empty answer comes from the .AVD ending: the
  // case of the extension counts.
  const std::string upper = avd + "/Pixel.AVD";
  put_folder(upper);
  { std::ofstream(avd + "/Upper.ini") << "path=" << upper << "\n"; }
  EXPECT_TRUE(companions(upper).empty());
  EXPECT_TRUE(companions(tmp.path() + "/missing/x.avd").empty());
}

// ---------------------------------------------------------------------------
// Disk checks, staging, wiping and the Trash

class DiskTest : public ::testing::Test {
 protected:
  DiskTest() {
    put_folder(home_);
    o_ = options_for(home_.c_str(), nullptr);
    o_.programs = no_programs(tmp_.path());
  }
  // Computed from o_ at each call, so it follows a changed data folder. The fixture does not
  // create it, which lets the tests see how stage makes it.
  std::string staging() const { return o_.data_folder + "/Deleting"; }

  TempDir tmp_;
  std::string home_ = tmp_.path() + "/home";
  // Lies beside the home, so paths in it are outside the home by the text rules. Tests that need
  // it create it themselves.
  std::string outside_ = tmp_.path() + "/outside";
  Options o_;
};

TEST_F(DiskTest, RefuseNowLooksAtTheDisk) {
  put_file(home_ + "/p/plain/file", 3);
  put_folder(home_ + "/p/repo/.git");
  put_file(home_ + "/p/worktree/.git", 10);
  // A .git that is a link to nothing still marks a repository, so its presence must be judged
  // without following the link.
  put_link(home_ + "/nowhere", home_ + "/p/dangling-git/.git");
  put_file(home_ + "/p/deep/sub/.git/HEAD", 5);
  put_folder(outside_ + "/repo/.git");
  put_link(outside_ + "/repo", home_ + "/p/link-to-repo");
  // Makes home/p/mid/x look like a path inside the home while the data really lies in the outside
  // folder. Such a path is refused because a link stands in the middle, unlike link-to-repo, where
  // the link is the last component.
  put_link(outside_, home_ + "/p/mid");
  put_file(outside_ + "/x/file", 1);

  struct Row {
    std::string path;
    std::optional<std::string_view> reason;
  };
  const Row rows[] = {
      {home_ + "/p/plain", std::nullopt},
      {home_ + "/p/plain/file", std::nullopt},
      {home_ + "/p/missing", kGone},
      {home_ + "/p/repo", kGitRepository},
      {home_ + "/p/worktree", kGitRepository},
      {home_ + "/p/dangling-git", kGitRepository},
      {home_ + "/p/deep", std::nullopt},          // only a .git right inside counts
      {home_ + "/p/link-to-repo", std::nullopt},  // a final link is removed as a link
      {home_ + "/p/mid/x", kBehindLink},
      {home_ + "/p/mid/x/file", kBehindLink},
      {home_ + "/p", kTooNearTop},
  };
  for (const auto& row : rows) {
    const auto got = refuse_now(row.path, o_);
    if (row.reason) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*row.reason))) << row.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << row.path;
    }
  }
}

// The text rules know the data folder only by the text we were given; on the
// disk it may be reached by another one, through a link or "..".
TEST_F(DiskTest, RefuseNowKnowsTheDataFolderByWhereItLies) {
  put_file(home_ + "/dots/share/com.veltrano.quorvane/Deleting/1-build/out.o", 1);
  put_file(home_ + "/dots/share/other/cache/x", 1);
  put_folder(home_ + "/.local");
  // The real folder is dots/share, and .local/share is merely a link to it. The options name the
  // data folder through the link while the rows use the real path, so comparing text would let the
  // data folder be removed.
  put_link(home_ + "/dots/share", home_ + "/.local/share");
  put_file(home_ + "/data/com.veltrano.quorvane/quorvane.db", 1);
  put_file(home_ + "/data/other/x", 1);
  // The system resolves ".." on disk, so x has to exist for the dotted data folder path to lead
  // anywhere.
  put_folder(home_ + "/x");

  struct Row {
    const char* name;
    std::string data_folder;
    std::string path;
    std::optional<std::string_view> reason;
  };
  const std::string linked = home_ + "/.local/share/com.veltrano.quorvane";
  const std::string dotted = home_ + "/x/../data/com.veltrano.quorvane";
  const Row rows[] = {
      {"linked: a staged entry", linked,
       home_ + "/dots/share/com.veltrano.quorvane/Deleting/1-build", kOwnData},
      {"linked: the data folder", linked, home_ + "/dots/share/com.veltrano.quorvane", kOwnData},
      {"linked: its holder", linked, home_ + "/dots/share", kOwnData},
      {"linked: a neighbour", linked, home_ + "/dots/share/other/cache", std::nullopt},
      {"dotted: the database", dotted, home_ + "/data/com.veltrano.quorvane/quorvane.db",
       kOwnData},
      {"dotted: the data folder", dotted, home_ + "/data/com.veltrano.quorvane", kOwnData},
      {"dotted: a neighbour", dotted, home_ + "/data/other", std::nullopt},
      {"missing data folder", home_ + "/gone/com.veltrano.quorvane", home_ + "/data/other",
       std::nullopt},
  };
  for (const auto& row : rows) {
    // The rows share one Options value and swap just the data folder, so every other rule stays
    // the same from row to row.
    o_.data_folder = row.data_folder;
    const auto got = refuse_now(row.path, o_);
    if (row.reason) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*row.reason))) << row.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << row.name;
    }
  }
}

TEST_F(DiskTest, StageMovesIntoAFreshNameAndNeverReplaces) {
  put_file(home_ + "/a/build/out.o", 100);
  put_file(home_ + "/b/build/out.o", 200);
  // Every name the next five seconds could give is taken already, so both
  // items meet an existing entry, as two items staged in the same millisecond
  // do.
  constexpr long long kWindowMs = 5000;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Makes 5,000 entries, one for each millisecond from now on. Each holds a file, and those files
  // are counted afterwards to show that none was lost.
  for (long long ms = now; ms < now + kWindowMs; ++ms) {
    put_file(staging() + "/" + std::to_string(ms) + "-build/keep", 1);
  }
  // Both items are named build, so they compete for the same names. Their sizes, 100 and 200
  // bytes, tell afterwards which is which.
  const auto a = stage(home_ + "/a/build", staging(), o_);
  const auto b = stage(home_ + "/b/build", staging(), o_);
  ASSERT_TRUE(a) << a.status().message();
  ASSERT_TRUE(b) << b.status().message();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_text(*a + "/out.o").size(), 100u);
  EXPECT_EQ(read_text(*b + "/out.o").size(), 200u);
  EXPECT_FALSE(present(home_ + "/a/build"));
  EXPECT_EQ(count_files(staging()), kWindowMs + 2u);  // nothing was replaced
  EXPECT_EQ(a->rfind(staging() + "/", 0), 0u);
  for (const auto& staged : {*a, *b}) {
    const std::string name = staged.substr(staging().size() + 1);
    // stoll reads the digits and stops at the dash. If the loop above took so long that the clock
    // left the window, the plain name was free and is a correct result, so the two checks on the
    // suffix apply just within the window.
    if (std::stoll(name) < now + kWindowMs) {  // the clock stayed in the window
      EXPECT_NE(name, std::to_string(std::stoll(name)) + "-build") << "took a taken name";
      EXPECT_NE(name.find("-build-"), std::string::npos) << name;
    }
  }
}

TEST_F(DiskTest, StageNameIsMillisecondsAndTheItemName) {
  put_file(home_ + "/proj/DerivedData/x", 1);
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto staged = stage(home_ + "/proj/DerivedData", staging(), o_);
  ASSERT_TRUE(staged) << staged.status().message();
  const std::string name = staged->substr(staging().size() + 1);
  // The first dash ends the time, and whatever follows belongs to the item's name. The number is
  // compared with a reading taken before the call, as the exact millisecond cannot be known.
  const auto dash = name.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_GE(std::stoll(name.substr(0, dash)), before);
  EXPECT_EQ(name.substr(dash + 1), "DerivedData");
  // Made by the staging itself, private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DiskTest, StageRefusesWhatTheRulesRefuseAndNeverFollowsAMiddleLink) {
  put_file(outside_ + "/x/file", 1);
  put_link(outside_, home_ + "/p/mid");
  const auto through_link = stage(home_ + "/p/mid/x", staging(), o_);
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.status().sys_errno(), EXDEV);  // the caller must not wipe it in place
  EXPECT_TRUE(present(outside_ + "/x/file"));

  put_file(home_ + "/Downloads", 1);
  // Three further refusals in a row: a direct child of the home, a path with nothing there, and a
  // path with a trailing slash.
  EXPECT_FALSE(stage(home_ + "/Downloads", staging(), o_));
  EXPECT_FALSE(stage(home_ + "/p/missing", staging(), o_));
  EXPECT_FALSE(stage(home_ + "/p/x/", staging(), o_));
}

TEST_F(DiskTest, FolderSwappedForALinkAfterTheCheckMovesOnlyTheLink) {
  put_file(home_ + "/p/node_modules/a.js", 10);
  put_file(outside_ + "/precious", 10);
  // This shows that the path was acceptable when it was checked. What follows replaces it, so
  // stage and wipe cannot lean on an earlier answer.
  ASSERT_EQ(refuse_now(home_ + "/p/node_modules", o_), std::nullopt);
  // Swapped between the check and the removal.
  ASSERT_EQ(::rename((home_ + "/p/node_modules").c_str(), (home_ + "/p/moved").c_str()), 0);
  put_link(outside_, home_ + "/p/node_modules");

  const auto staged = stage(home_ + "/p/node_modules", staging(), o_);
  ASSERT_TRUE(staged) << staged.status().message();
  std::atomic<uint64_t> counter{0};
  // The second argument is the folder the item must lie inside. The staged entry is now the link
  // itself, and wiping it has to remove the link without opening what it points to.
  EXPECT_EQ(wipe(*staged, staging(), counter), std::nullopt);
  EXPECT_TRUE(present(outside_ + "/precious"));
  EXPECT_FALSE(present(*staged));

  // The same swap before a wipe in place.
  put_link(outside_, home_ + "/p/node_modules");
  EXPECT_EQ(wipe(home_ + "/p/node_modules", home_, counter), std::nullopt);
  EXPECT_TRUE(present(outside_ + "/precious"));
  EXPECT_FALSE(present(home_ + "/p/node_modules"));
}

TEST_F(DiskTest, StageAcrossDevicesFailsWithExdev) {
  REQUIRE_OTHER_DEVICE(tmp_.path());
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  put_file(home_ + "/p/build/x", 10);
  // A rename cannot cross file systems, and stage passes that on as EXDEV instead of copying.
  // Callers can thus tell this case from a refusal, which must carry some other error.
  const auto staged = stage(home_ + "/p/build", shm.path() + "/Deleting", o_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.status().sys_errno(), EXDEV);
  EXPECT_TRUE(present(home_ + "/p/build/x"));
  EXPECT_TRUE(names_in(shm.path() + "/Deleting").empty());  // nothing copied
}

TEST_F(DiskTest, StageAndWipeFoldersWithoutOwnerPermissions) {
  put_file(home_ + "/p/locked/inner/f", 10);
  put_file(home_ + "/p/readonly/f", 10);
  put_file(home_ + "/p/closed/f", 10);
  put_file(home_ + "/p/tree/closed/sub/f", 10);
  put_folder(staging());
  // The files are made first and handed over before any mode is changed, since the modes below
  // would shut the new owner out. The test needs an ordinary user because root is not held back by
  // permission bits, and everything would pass without proving a thing.
  qv::testing::give_to_nobody(tmp_.path());
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // Moving a folder to another parent changes its \"..\" entry, which needs write permission on
  // the folder itself. Stage must therefore win that permission back first.
  ASSERT_EQ(::chmod((home_ + "/p/locked").c_str(), 0500), 0);  // no write: cannot be moved
  ASSERT_EQ(::chmod((home_ + "/p/readonly").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((home_ + "/p/closed").c_str(), 0000), 0);
  // The inner folder is closed before the outer one, because a closed outer folder can no longer
  // be passed through by its owner.
  ASSERT_EQ(::chmod((home_ + "/p/tree/closed/sub").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((home_ + "/p/tree/closed").c_str(), 0000), 0);

  // The lambda reports through its return value: empty text is success, text that begins with
  // kSkip becomes a skip, and anything else is shown as the failure.
  const ChildResult r = in_child([&]() -> std::string {
    if (auto why = qv::testing::drop_to_nobody(); !why.empty()) return qv::testing::kSkip + why;
    const auto staged = stage(home_ + "/p/locked", staging(), o_);
    if (!staged) return "stage: " + staged.status().message();
    std::atomic<uint64_t> counter{0};
    if (auto e = wipe(*staged, staging(), counter)) return "wipe staged: " + *e;
    for (const char* rel : {"/p/readonly", "/p/closed", "/p/tree"}) {
      if (auto e = wipe(home_ + rel, home_, counter)) return std::string("wipe ") + rel + ": " + *e;
      if (present(home_ + rel)) return std::string(rel) + " is still there";
    }
    return "";
  });
  if (r.skipped) GTEST_SKIP() << r.message;
  EXPECT_TRUE(r.ok()) << r.message;
}

TEST_F(DiskTest, WipeCountsTheBytesItGivesBack) {
  put_file(home_ + "/p/single.bin", 10000);
  // Measured before the wipe, since afterwards there is nothing left to ask. The counter is
  // expected to hold the space allocated on disk, which may differ from the 10,000 bytes written.
  const uint64_t single = qv::testing::allocated(home_ + "/p/single.bin");
  std::atomic<uint64_t> counter{0};
  EXPECT_EQ(wipe(home_ + "/p/single.bin", home_, counter), std::nullopt);
  EXPECT_EQ(counter.load(), single);
  EXPECT_FALSE(present(home_ + "/p/single.bin"));

  uint64_t expected = 0;
  for (const char* rel : {"/t/a", "/t/b/c", "/t/b/d/e", "/t/f/g/h/i"}) {
    put_file(home_ + "/p" + rel, 5000);
    expected += qv::testing::allocated(home_ + "/p" + rel);
  }
  put_link("/etc/passwd", home_ + "/p/t/link");
  // wipe adds to the counter and does not reset it, so it has to start again from zero here. The
  // expected sum covers the four files alone: the folders and the link add nothing.
  counter = 0;
  EXPECT_EQ(wipe(home_ + "/p/t", home_, counter), std::nullopt);
  EXPECT_EQ(counter.load(), expected);
  EXPECT_FALSE(present(home_ + "/p/t"));
  EXPECT_TRUE(present("/etc/passwd"));
}

TEST_F(DiskTest, WipeReportsWhatItCannotDo) {
  std::atomic<uint64_t> counter{0};
  const auto missing = wipe(home_ + "/p/missing", home_, counter);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;

  put_file(outside_ + "/x", 1);
  // The item has to lie strictly inside the given folder. A path elsewhere and the folder itself
  // both come back with an error, and the checks below confirm that neither was touched.
  EXPECT_TRUE(wipe(outside_ + "/x", home_, counter));  // not inside the given folder
  EXPECT_TRUE(wipe(home_, home_, counter));            // never the folder itself
  EXPECT_TRUE(wipe(home_ + "/p/../p", home_, counter));
  EXPECT_TRUE(present(outside_ + "/x"));
  EXPECT_TRUE(present(home_));
}

TEST_F(DiskTest, WipeRemovesNamesThatAreNotUtf8) {
  const std::string root = home_ + "/p/odd";
  // Linux file names are plain bytes, so a wipe must pass them on unchanged. A lone E9 or 80 is
  // not valid UTF-8, and neither is C3 followed by 28. Any conversion to text and back would look
  // for names that do not exist.
  put_file(root + "/caf\xE9/\xFF\xFE.bin", 100);
  put_file(root + "/\x80/plain", 100);
  put_link("/etc", root + "/\xC3\x28-link");
  std::atomic<uint64_t> counter{0};
  EXPECT_EQ(wipe(root, home_, counter), std::nullopt);
  EXPECT_FALSE(present(root));
  EXPECT_GT(counter.load(), 0u);
  // Either file will do as proof that the link to /etc was not followed, since a small system may
  // lack one of them.
  EXPECT_TRUE(present("/etc/hostname") || present("/etc/passwd"));
}

TEST_F(DiskTest, WipeOfATreeDeeperThanPathMax) {
  const std::string root = home_ + "/p/deep";
  // Each level adds a 17 byte name and a slash, so 300 levels come to 5,400 bytes, beyond the
  // 4,096 that Linux takes in one path. The wipe cannot name the deepest entries by full path and
  // must work from one folder to the next.
  ASSERT_TRUE(qv::testing::put_deep_tree(root, 300, "level-folder-name"));  // ~5,400 bytes deep
  // Every level holds one file of one byte; a twin on the same disk says what
  // each occupies (the levels lie past PATH_MAX, beyond a plain stat's reach).
  put_file(home_ + "/p/twin", 1);
  const uint64_t per_level = qv::testing::allocated(home_ + "/p/twin");
  std::atomic<uint64_t> counter{0};
  EXPECT_EQ(wipe(root, home_, counter), std::nullopt);
  EXPECT_FALSE(present(root));
  // If the twin occupies 4,096 bytes, the total must be 1,228,800. A level counted twice or left
  // out changes the sum.
  EXPECT_EQ(counter.load(), 300 * per_level) << "every level's file is counted once";
}

TEST_F(DiskTest, ManyWipesAtOnceShareThePoolWithoutDeadlock) {
  // More trees than pool threads, each deep and wide, wiped from many threads.
  constexpr int kTrees = 12;
  for (int t = 0; t < kTrees; ++t) {
    const std::string root = home_ + "/p/t" + std::to_string(t);
    // The 120 nested levels make work that waits on deeper work, and the 20 folders beside them
    // make work that can run side by side. A pool whose threads all wait for their children would
    // hang here, so a deadlock shows as a test that never ends.
    ASSERT_TRUE(qv::testing::put_deep_tree(root + "/deep", 120, "d"));
    for (int i = 0; i < 20; ++i) put_file(root + "/w" + std::to_string(i) + "/f", 1);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<uint64_t> counter{0};
  for (int t = 0; t < kTrees; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The other
    // captures are shared by reference, which is fine as the threads are joined before those
    // variables go away.
    threads.emplace_back([&, t] {
      if (wipe(home_ + "/p/t" + std::to_string(t), home_, counter)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(names_in(home_ + "/p").empty());
}

TEST_F(DiskTest, FoldersSwappedForLinksDuringTheWipeNeverLeadOutside) {
  constexpr int kFolders = 200;
  const std::string root = home_ + "/p/race";
  for (int i = 0; i < kFolders; ++i) {
    for (int j = 0; j < 5; ++j)
      put_file(root + "/s" + std::to_string(i) + "/f" + std::to_string(j), 1);
  }
  for (int j = 0; j < 20; ++j) put_file(outside_ + "/precious" + std::to_string(j), 1);

  // Holds the racer back until the wipe is about to start, so that the swaps fall during the wipe
  // and not before it.
  std::atomic<bool> go{false};
  std::thread racer([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kFolders; ++i) {
      const std::string s = root + "/s" + std::to_string(i);
      // The rename fails for a folder that the wipe has already removed, and then no link is made.
      // Where it works, the name the wipe may be about to enter leads to the outside folder.
      if (::rename(s.c_str(), (s + "-moved").c_str()) == 0) ::symlink(outside_.c_str(), s.c_str());
    }
  });
  std::atomic<uint64_t> counter{0};
  go = true;
  (void)wipe(root, home_, counter);  // may well report the folders that changed under it
  racer.join();
  // The one result that must hold however the two threads interleave: all 20 outside files are
  // still there. What remains of the tree itself depends on timing.
  EXPECT_EQ(count_files(outside_), 20u);
  std::error_code ec;
  // The iterator does not follow links to folders by default, so it stays in the tree. If the root
  // is gone, the error code is set and the loop does not run.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Whatever is left is inside the tree; links were never followed.
    EXPECT_EQ(it->path().string().rfind(root, 0), 0u);
  }
}

// Mounts inside the tree: a tmpfs (another device) and a bind mount of a
// folder of the same file system (the same device, another mount).
TEST_F(DiskTest, WipeNeverEntersAnotherMountAndRefusesMountPoints) {
  const std::string root = home_ + "/p/tree";
  put_file(root + "/top.txt", 10);
  put_file(root + "/a/tmpfs/.keep", 0);
  put_file(root + "/a/sibling/x", 10);
  put_folder(root + "/b/bind");
  put_file(root + "/b/y", 10);
  put_file(outside_ + "/precious", 10);

  const ChildResult r = in_child([&]() -> std::string {
    if (auto why = qv::testing::enter_mount_namespace(); !why.empty()) {
      return qv::testing::kSkip + why;
    }
    const std::string tmpfs = root + "/a/tmpfs";
    const std::string bind = root + "/b/bind";
    if (::mount("qv-test", tmpfs.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string(qv::testing::kSkip) + "cannot mount a tmpfs: " + std::strerror(errno);
    }
    // A bind mount has the same device number as its surroundings, so comparing devices would miss
    // it. This case forces the check to recognise mounts themselves.
    if (::mount(outside_.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string(qv::testing::kSkip) + "cannot bind-mount: " + std::strerror(errno);
    }
    put_file(tmpfs + "/on-tmpfs", 10);

    std::string failures;
    for (const std::string& p : {tmpfs, bind}) {
      if (refuse_now(p, o_) != std::string(kMountPoint)) failures += "not refused: " + p + "\n";
      const auto staged = stage(p, staging(), o_);
      // EXDEV counts as a failure as much as success does. It is the answer for an item on another
      // disk that may be wiped where it is, and for a mount point that would empty the mounted
      // file system.
      if (staged || staged.status().sys_errno() == EXDEV)
        failures += "staged or EXDEV: " + p + "\n";
    }
    std::atomic<uint64_t> counter{0};
    const auto error = wipe(root, home_, counter);
    // The wipe must do both: report the mount it would not enter and still remove the rest of the
    // tree. The two loops below check each side, including that the mount points themselves
    // remain.
    if (!error || error->find(" is another disk") == std::string::npos) {
      failures += "wipe said: " + error.value_or("nothing") + "\n";
    }
    for (const std::string& kept : {tmpfs + "/on-tmpfs", bind + "/precious", tmpfs, bind}) {
      if (!present(kept)) failures += "gone: " + kept + "\n";
    }
    for (const std::string& gone : {root + "/top.txt", root + "/a/sibling", root + "/b/y"}) {
      if (present(gone)) failures += "still there: " + gone + "\n";
    }
    // A wipe given the mount point itself leaves it whole.
    if (!wipe(bind, home_, counter) || !present(bind + "/precious")) failures += "wiped the bind\n";
    ::umount2(tmpfs.c_str(), MNT_DETACH);
    ::umount2(bind.c_str(), MNT_DETACH);
    return failures;
  });
  if (r.skipped) GTEST_SKIP() << "mount namespaces unavailable: " << r.message;
  EXPECT_TRUE(r.ok()) << r.message;
  // Checked once more after the child is done, when its mounts no longer matter, directly on the
  // folder that had been bound into the tree.
  EXPECT_TRUE(present(outside_ + "/precious"));
}

// A disk mounted anywhere inside an item keeps the item where it is, whichever
// way it would go: moving the folder would carry the mount along. A bind mount
// of the same file system counts as much as another disk.
TEST_F(DiskTest, AFolderWithAMountInsideStaysWhereItIs) {
  const std::string cache = home_ + "/p/cache";
  put_file(cache + "/top.bin", 10);
  put_folder(cache + "/deep er/bind");      // the mount table writes the blank as \040
  // Its path begins with the full text of the cache path, so a comparison that does not stop at a
  // slash would take the mount below cache as being inside this one too.
  put_file(home_ + "/p/cache-next/x", 10);  // a name that merely starts alike
  put_file(outside_ + "/precious", 10);

  const ChildResult r = in_child([&]() -> std::string {
    if (auto why = qv::testing::enter_mount_namespace(); !why.empty()) {
      return qv::testing::kSkip + why;
    }
    const std::string bind = cache + "/deep er/bind";
    if (::mount(outside_.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string(qv::testing::kSkip) + "cannot bind-mount: " + std::strerror(errno);
    }
    std::string failures;
    const std::string inside(kMountInside);
    // Tries the item with the mount two levels down and the folder directly above the mount, since
    // a look at the direct children alone would miss the first.
    for (const std::string& p : {cache, cache + "/deep er"}) {
      if (refuse_now(p, o_) != inside) failures += "refuse_now let through: " + p + "\n";
      // Here the reason is searched for within the message, while refuse_now and to_trash must
      // return it exactly. EXDEV is ruled out again, as it would point the caller to a wipe in
      // place.
      const auto staged = stage(p, staging(), o_);
      if (staged || staged.status().message().find(inside) == std::string::npos ||
          staged.status().sys_errno() == EXDEV) {
        failures += "staged: " + p + "\n";
      }
      if (to_trash(p, o_) != inside) failures += "trashed: " + p + "\n";
    }
    // A mount that is not inside is no reason, and the mount point itself
    // keeps its own refusal.
    if (auto why = refuse_now(home_ + "/p/cache-next", o_))
      failures += "cache-next: " + *why + "\n";
    if (refuse_now(bind, o_) != std::string(kMountPoint)) failures += "bind not a mount point\n";
    for (const std::string& kept : {cache + "/top.bin", bind + "/precious"}) {
      if (!present(kept)) failures += "gone: " + kept + "\n";
    }
    if (!names_in(staging()).empty()) failures += "something was staged\n";
    if (!names_in(o_.trash + "/files").empty()) failures += "something went to the Trash\n";
    // The refusal has to come before the info file is written, or the Trash would list an item
    // that never arrived.
    if (!names_in(o_.trash + "/info").empty()) failures += "an info file was left\n";
    // Once the disk is taken out, the folder goes like any other.
    ::umount2(bind.c_str(), MNT_DETACH);
    // The same folder passes as soon as the mount is gone, so the answer must come from the
    // current mounts and not from an earlier look.
    if (auto why = refuse_now(cache, o_)) failures += "after umount: " + *why + "\n";
    if (!stage(cache, staging(), o_)) failures += "not staged after umount\n";
    return failures;
  });
  if (r.skipped) GTEST_SKIP() << "mount namespaces unavailable: " << r.message;
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(present(outside_ + "/precious"));
}

// Nothing is moved into a staging folder that is a symbolic link: the data
// would land wherever it points, out of the freeing's reach.
TEST_F(DiskTest, AStagingFolderThatIsALinkIsNeverUsed) {
  put_file(home_ + "/p/cache/a", 10);
  // The link's target has to be a real folder. With a dangling link the move would fail anyway and
  // the test would prove nothing.
  put_folder(outside_);
  put_folder(o_.data_folder);
  put_link(outside_, staging());
  const auto staged = stage(home_ + "/p/cache", staging(), o_);
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.status().sys_errno(), EXDEV) << "no wipe in place either";
  EXPECT_NE(staged.status().message().find("symbolic link"), std::string::npos)
      << staged.status().message();
  EXPECT_TRUE(present(home_ + "/p/cache/a"));
  EXPECT_TRUE(names_in(outside_).empty());
}

TEST_F(DiskTest, TrashWritesTheInfoFileAndNumbersTakenNames) {
  const std::string a = home_ + "/p/one/report 100%.pdf";
  const std::string b = home_ + "/p/two/report 100%.pdf";
  const std::string c = home_ + "/p/three/report 100%.pdf";
  const std::string u = home_ + "/p/four/Grüße";
  // The sizes 1, 2, 3 and 4, and the 9 below, mark each item, so the checks can tell which one
  // ended up under which name.
  put_file(a, 1);
  put_file(b, 2);
  put_file(c, 3);
  put_file(u + "/inside", 4);
  // A file in the Trash without its info file holds a name too.
  put_file(o_.trash + "/files/report 100%.3.pdf", 9);

  ASSERT_EQ(to_trash(a, o_), std::nullopt);
  ASSERT_EQ(to_trash(b, o_), std::nullopt);
  ASSERT_EQ(to_trash(c, o_), std::nullopt);
  ASSERT_EQ(to_trash(u, o_), std::nullopt);
  EXPECT_FALSE(present(a) || present(b) || present(c) || present(u));

  const std::string files = o_.trash + "/files/";
  const std::string info = o_.trash + "/info/";
  EXPECT_EQ(read_text(files + "report 100%.pdf").size(), 1u);
  EXPECT_EQ(read_text(files + "report 100%.2.pdf").size(), 2u);
  EXPECT_EQ(read_text(files + "report 100%.3.pdf").size(), 9u);  // untouched
  EXPECT_EQ(read_text(files + "report 100%.4.pdf").size(), 3u);
  EXPECT_EQ(read_text(files + "Grüße/inside").size(), 4u);
  // The order is by bytes, so the digits sort before the p of pdf. The list holds four names and
  // none for .3, which shows that no info file was left behind by the attempt on the taken name.
  EXPECT_EQ(names_in(info),
            (std::vector<std::string>{"Grüße.trashinfo", "report 100%.2.pdf.trashinfo",
                                      "report 100%.4.pdf.trashinfo", "report 100%.pdf.trashinfo"}));

  const std::string text = read_text(info + "report 100%.2.pdf.trashinfo");
  // The Path value is percent-encoded while its slashes stay as they are: the blank turns into %20
  // and the percent sign into %25. The home path is put in unencoded, so this relies on the
  // temporary folder's name holding nothing that needs encoding.
  const std::string want_head =
      "[Trash Info]\nPath=" + home_ + "/p/two/report%20100%25.pdf\nDeletionDate=";
  ASSERT_EQ(text.substr(0, want_head.size()), want_head) << text;
  const std::string date = text.substr(want_head.size());
  ASSERT_EQ(date.size(), 20u) << date;  // YYYY-MM-DDThh:mm:ss and a line feed
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[10], 'T');
  EXPECT_EQ(date[13], ':');
  EXPECT_EQ(date.back(), '\n');
  // Letters beyond ASCII are encoded byte by byte from their UTF-8 form, so ü gives C3 BC and ß
  // gives C3 9F, in upper case hex.
  EXPECT_NE(read_text(info + "Grüße.trashinfo").find("/p/four/Gr%C3%BC%C3%9Fe\n"),
            std::string::npos);
}

TEST_F(DiskTest, TrashMovesAFinalLinkAndRefusesWhatTheRulesRefuse) {
  put_file(outside_ + "/precious", 5);
  put_link(outside_, home_ + "/p/shortcut");
  ASSERT_EQ(to_trash(home_ + "/p/shortcut", o_), std::nullopt);
  EXPECT_TRUE(present(outside_ + "/precious"));
  struct stat st {};
  // lstat looks at the link itself, where stat would report on the folder it points to and hide
  // whether the link or its target was moved.
  ASSERT_EQ(::lstat((o_.trash + "/files/shortcut").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The fixture makes none of these three folders, so their private mode comes from to_trash.
  for (const std::string& made : {o_.trash, o_.trash + "/files", o_.trash + "/info"}) {
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  put_link(outside_, home_ + "/p/mid");
  // A link in the middle of the path is refused, although the same link as the last component was
  // moved just above.
  EXPECT_TRUE(to_trash(home_ + "/p/mid/precious", o_));
  EXPECT_TRUE(present(outside_ + "/precious"));
  EXPECT_EQ(to_trash(home_ + "/.local/share/Trash/files/shortcut", o_), std::string(kTrashOrCloud));
  EXPECT_EQ(to_trash(home_ + "/p", o_), std::string(kTooNearTop));
}

TEST_F(DiskTest, TrashOnAnotherDeviceFailsWithoutCopying) {
  REQUIRE_OTHER_DEVICE(tmp_.path());
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  // Puts the Trash on the other file system while the item stays in the home, so the move into it
  // cannot be a rename.
  o_.trash = shm.path() + "/Trash";
  put_file(home_ + "/p/big.iso", 1000);
  const auto error = to_trash(home_ + "/p/big.iso", o_);
  ASSERT_TRUE(error);
  EXPECT_TRUE(present(home_ + "/p/big.iso"));
  EXPECT_TRUE(names_in(o_.trash + "/files").empty());
  // An info file is of no use without its item, so a failed move has to leave the info folder
  // empty as well.
  EXPECT_TRUE(names_in(o_.trash + "/info").empty());
}

}  // namespace
}  // namespace qv::remove
