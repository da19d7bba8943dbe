// The whole scan over a fixture home folder, twice: with Full Disk Access, and
// without it and with no area allowed. Each scan runs in a child process of
// this test program that has given up root's power to read any folder, so
// the folder the fixture locks is refused for real (tests run as root in CI).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths.h"
#include "run.h"
#include "scan.h"
#include "testing/fake_fs.h"
#include "testing/scan_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qv::scan {
namespace {

using testing::ScanFixture;

constexpr const char* kRootVar = "QV_SCAN_CHILD_ROOT";
constexpr const char* kFullVar = "QV_SCAN_CHILD_FULL";
constexpr const char* kOutVar = "QV_SCAN_CHILD_OUT";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The child: scans the fixture below $QV_SCAN_CHILD_ROOT and writes the
// stored-scan JSON and the progress reports next to $QV_SCAN_CHILD_OUT.
// Disabled, so it runs only when the parent test asks for it.
TEST(ScanRunChild, DISABLED_ScanFixtureHome) {
  const char* root = std::getenv(kRootVar);
  const char* out = std::getenv(kOutVar);
  ASSERT_TRUE(root && out);
  // Before any thread exists, so every thread of the scan inherits it.
  ASSERT_TRUE(testing::drop_read_override());

  const std::string r = root;
  Options options;
  options.home = places::home();
  options.staging_folder = paths::staging_folder_for(
      paths::database_path(*paths::data_folder(nullptr, options.home.c_str())));
  options.trash = options.home + "/.local/share/Trash";
  options.tools.search_path = "/usr/bin:/bin";
  options.tools.git = "git";
  options.tools.xcrun = r + "/tools/xcrun";
  options.tools.lsof = r + "/tools/lsof";
  options.tools.docker = r + "/tools/docker";

  const access::Access access{{}, std::string(std::getenv(kFullVar)) == "1"};
  std::mutex mu;
  std::string reports;
  const model::Scan scan = run(
      access,
      [&](const std::string& message, float fraction) {
        std::lock_guard lock(mu);
        reports += std::to_string(fraction) + "\t" + message + "\n";
      },
      options);
  std::ofstream(std::string(out)) << scan.serialize();
  std::ofstream(std::string(out) + ".progress") << reports;
}

struct ChildScan {
  model::Scan scan;
  std::vector<std::pair<float, std::string>> reports;
};

// Runs the child test in a fresh process of this program.
std::optional<ChildScan> scan_in_child(const std::string& root, const std::string& home, bool full) {
  const std::string out = root + (full ? "/scan-full.json" : "/scan-none.json");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("QV_SCAN_")) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("HOME=" + home);
  env.push_back(std::string(kRootVar) + "=" + root);
  env.push_back(std::string(kFullVar) + "=" + (full ? "1" : "0"));
  env.push_back(std::string(kOutVar) + "=" + out);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=ScanRunChild.DISABLED_ScanFixtureHome";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start the child scan";
    return std::nullopt;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child scan failed (status " << status << ")";
    return std::nullopt;
  }
  auto parsed = model::Scan::parse(read_file(out));
  if (!parsed) {
    ADD_FAILURE() << parsed.status().message();
    return std::nullopt;
  }
  ChildScan result{std::move(*parsed), {}};
  std::istringstream lines(read_file(out + ".progress"));
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    result.reports.emplace_back(std::stof(line.substr(0, tab)), line.substr(tab + 1));
  }
  return result;
}

// One expected item. `id` is relative to the home folder unless it holds ":".
struct Want {
  std::string id;
  std::string label;
  std::string kind;
  model::Lane lane;
  model::Replace replace;
  std::vector<std::string> flags;
  std::string why;  // checked when not empty
  bool full_only = false;
};

std::vector<Want> expected_items(bool origin_recorded) {
  using L = model::Lane;
  using R = model::Replace;
  std::vector<Want> w = {
      // Known places.
      {".npm/_cacache", "npm cache", "package-caches", L::Planned, R::Download, {}, ""},
      {".cache/pip", "pip cache", "package-caches", L::Planned, R::Download, {}, ""},
      {".cache/uv", "uv cache", "package-caches", L::Planned, R::Download, {}, ""},
      {".cargo/registry/cache", "Cargo downloads", "package-caches", L::Planned, R::Download, {}, ""},
      {".gradle/caches", "Gradle caches", "package-caches", L::Planned, R::Download, {}, ""},
      {"go/pkg/mod", "Go module cache", "package-caches", L::Planned, R::Download, {}, ""},
      {".m2/repository", "Maven repository", "package-caches", L::Planned, R::Download, {}, ""},
      {"Library/Caches/Homebrew", "Homebrew downloads", "package-caches", L::Planned, R::Download,
       {}, ""},
      {"Library/Application Support/UnityHub", "Unity Hub data", "app-leftovers", L::Suggestion,
       R::Download, {"app-removed"}, "Unity Hub isn't installed anymore"},
      {"Library/Application Support/Figma/DesktopProfile/a/Cache", "Figma cache (a)", "app-caches",
       L::Planned, R::Free, {}, ""},
      {".vscode/extensions/example.formatter-1.2.0", "VS Code: example.formatter-1.2.0",
       "old-versions", L::Planned, R::Download, {"keep-newest"}, "An older version; 1 newer kept"},
      {".cache/huggingface/hub/models--openai--whisper-large",
       "Hugging Face model: openai/whisper-large", "models", L::Suggestion, R::Download, {},
       "Idle 45 days"},
      {".android/avd/Pixel_7_API_34.avd", "Android emulator: Pixel 7 API 34", "vms", L::Active,
       R::Download, {}, "Idle 5 days"},
      {".local/share/containers/podman/machine", "Podman machine", "vms", L::Active, R::Download,
       {}, "Idle 10 days"},
      {"Library/Containers/com.utmapp.UTM/Data/Documents/vm.utm", "UTM virtual machine: vm", "vms",
       L::Map, R::Gone, {}, "Idle 100 days", true},
      // Projects.
      {"projects/web/node_modules", "web dependencies", "build-output", L::Planned, R::Download, {},
       "Idle 30 days \u00b7 nothing uncommitted"},
      {"projects/web/dist", "web build output", "build-output", L::Planned, R::Rebuild, {},
       "Idle 30 days \u00b7 nothing uncommitted"},
      {"projects/api/node_modules", "api dependencies", "build-output", L::Suggestion, R::Download,
       {"uncommitted:2", "unpushed:1", "no-lockfile"},
       "Idle 20 days \u00b7 2 uncommitted changes in the project \u00b7 no lockfile, so a "
       "reinstall may pick different versions"},
      {"projects/rusty/target", "rusty build output", "build-output", L::Active, R::Rebuild,
       {"unpushed:1"}, "Idle 3 days \u00b7 nothing uncommitted"},
      {"projects/running/node_modules", "running dependencies", "build-output", L::Active,
       R::Download, {}, "Something is running in this project"},
      // Tools, runtimes and games.
      {"sim-runtime:RT-A", "iOS 17.2", "runtimes", L::Active, R::Download, {}, "Unused for 10 days"},
      {"sim-runtime:RT-B", "watchOS 10.0", "runtimes", L::Suggestion, R::Download, {}, "Never used"},
      {"sim:unavailable", "3 unavailable simulator devices", "simulators", L::Planned, R::Free, {},
       "Their runtime was removed"},
      {"docker:images", "Unused Docker images", "docker", L::Suggestion, R::Download, {},
       "7 of 12 images unused"},
      {"docker:build-cache", "Docker build cache", "docker", L::Suggestion, R::Rebuild, {}, ""},
      {".nvm/versions/node/v21.1.0", "Node v21.1.0", "runtimes", L::Suggestion, R::Download, {},
       "Not nvm's default, and no project pins it"},
      {"Library/Application Support/Steam/steamapps/common/dota 2 beta", "Dota 2", "games",
       L::Suggestion, R::Download, {}, "Last played 90 days ago"},
      // Libraries and installers.
      {"Pictures/Trip.photoslibrary", "Trip", "libraries", L::Map, R::Gone, {}, ""},
      {"Pictures/Photos Library.photoslibrary", "Photos library", "libraries", L::Map, R::Gone, {},
       "", true},
      {"Music/Music", "Music library", "libraries", L::Map, R::Gone, {}, "", true},
  };
  if (origin_recorded) {
    w.push_back({"Downloads/tool.dmg", "tool.dmg", "installers", L::Suggestion, R::Download, {},
                 "Downloaded 45 days", true});
  } else {
    w.push_back({"Downloads/tool.dmg", "tool.dmg", "installers", L::Map, R::Gone, {},
                 "Downloaded 45 days", true});
  }
  return w;
}

void check_scan(const ScanFixture& fx, const ChildScan& child, bool full) {
  const model::Scan& scan = child.scan;
  SCOPED_TRACE(full ? "with Full Disk Access" : "without access");

  // Items: exactly the expected ids, each with its fields.
  std::map<std::string, const model::Item*> by_id;
  for (const auto& item : scan.items) by_id[item.id] = &item;
  std::set<std::string> want_ids;
  for (const Want& w : expected_items(fx.origin_recorded())) {
    const std::string id = w.id.find(':') != std::string::npos ? w.id : fx.at(w.id);
    if (w.full_only && !full) {
      EXPECT_EQ(by_id.count(id), 0u) << id;
      continue;
    }
    want_ids.insert(id);
    const auto it = by_id.find(id);
    if (it == by_id.end()) {
      ADD_FAILURE() << "missing item " << id;
      continue;
    }
    const model::Item& item = *it->second;
    EXPECT_EQ(item.label, w.label) << id;
    EXPECT_EQ(item.kind, w.kind) << id;
    EXPECT_EQ(item.lane, w.lane) << id;
    EXPECT_EQ(item.replace, w.replace) << id;
    EXPECT_EQ(item.flags, w.flags) << id;
    if (!w.why.empty()) {
      EXPECT_EQ(item.why, w.why) << id;
    }
    EXPECT_GE(item.bytes, item.kind == "docker" ? 1'500'000'000u : 20'000'000u) << id;
    if (item.path) {
      EXPECT_EQ(*item.path, id);
      if (item.kind == "games") {
        EXPECT_EQ(item.command, "open steam://uninstall/570");
      } else if (item.kind == "vms" && id.ends_with("podman/machine")) {
        EXPECT_EQ(item.command, "podman machine rm -f");
      } else if (item.kind != "libraries") {
        EXPECT_EQ(item.command, rm_command(id)) << id;
      }
    }
  }
  std::set<std::string> got_ids;
  for (const auto& [id, item] : by_id) got_ids.insert(id);
  EXPECT_EQ(got_ids, want_ids);
  EXPECT_EQ(by_id.size(), scan.items.size()) << "duplicate ids";
  for (std::size_t i = 1; i < scan.items.size(); ++i) {
    EXPECT_GE(scan.items[i - 1].frees, scan.items[i].frees) << "sorted by frees";
  }
  // Nothing of the staging folder, of the manifest that points outside the
  // store, or of installed software's own dependencies.
  for (const auto& item : scan.items) {
    if (!item.path) continue;
    EXPECT_FALSE(item.path->starts_with(fx.staging())) << *item.path;
    EXPECT_NE(*item.path, fx.at("Documents")) << "a game outside the store";
    EXPECT_EQ(item.path->find("/lib/node_modules"), std::string::npos) << *item.path;
    EXPECT_EQ(item.path->find("/.vscode/extensions/example.formatter-1.3.0"), std::string::npos);
  }

  // Media flags: never offered, each with its guess.
  std::map<std::string, std::pair<std::string, std::string>> media;
  for (const auto& m : scan.media) media[m.path] = {m.guess, m.why};
  std::map<std::string, std::pair<std::string, std::string>> want_media{
      {fx.at("Movies/holiday.MP4"), {"Personal media", "in your Movies folder"}}};
  if (full) {
    want_media[fx.at("Desktop/Screen Recording 2024-05-01 at 10.00.00.mov")] = {
        "Screen recording", "made with the screenshot tool"};
  }
  EXPECT_EQ(media, want_media);

  // Areas: Movies holds 550 MB not covered by items; the rest of the home
  // folder, then the space outside it, named by the access.
  ASSERT_GE(scan.areas.size(), 2u);
  EXPECT_EQ(scan.areas[0].label, "Movies");
  EXPECT_EQ(scan.areas[0].path, fx.at("Movies"));
  EXPECT_GE(scan.areas[0].bytes, 550'000'000u);
  bool other = false;
  for (const auto& a : scan.areas) other |= a.label == "Other files in your home folder";
  EXPECT_TRUE(other);
  if (scan.disk.total > scan.disk.free + 2'000'000'000) {
    EXPECT_EQ(scan.areas.back().label, full ? "Apps, the system, and other users"
                                            : "Apps, the system, and folders Quorvane can't open");
  }

  // Disk figures, the Trash, denied folders, the access flag.
  EXPECT_GT(scan.disk.total, 0u);
  EXPECT_GT(scan.disk.free, 0u);
  ASSERT_TRUE(scan.disk.trash);
  EXPECT_GE(*scan.disk.trash, ScanFixture::kPlaceBytes);
  EXPECT_LT(*scan.disk.trash, 2 * ScanFixture::kPlaceBytes);
  EXPECT_EQ(scan.disk.snapshots, 0u);
  EXPECT_EQ(scan.denied, std::vector<std::string>{fx.locked()});
  EXPECT_EQ(scan.full_disk_access, full);
  EXPECT_GT(scan.at, 0);

  // The phases in order, with their fractions; the walk's own reports stay
  // below 0.8245 and come before the first phase after it.
  std::vector<std::pair<float, std::string>> phases;
  for (const auto& [fraction, message] : child.reports) {
    if (message.starts_with("Scanning ") && message.find(" GB measured") != std::string::npos) {
      EXPECT_LE(fraction, 0.8245f);
      EXPECT_TRUE(phases.size() == 1) << "a walk report outside the walk: " << message;
      continue;
    }
    phases.emplace_back(fraction, message);
  }
  const std::vector<std::pair<float, std::string>> want_phases{
      {0.0f, "Scanning your home folder"},
      {0.86f, "Checking known places"},
      {0.88f, "Reading when models were last used"},
      {0.90f, "Checking projects"},
      {0.91f, "Asking git about 5 build folders"},
      {0.91f, "Asked git about 4 projects; checking what's running"},
      {0.94f, "Checking Docker and Node"},
      {0.97f, "Measuring large files"},
      {1.0f, "Done"},
  };
  ASSERT_EQ(phases.size(), want_phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    EXPECT_EQ(phases[i].second, want_phases[i].second);
    EXPECT_NEAR(phases[i].first, want_phases[i].first, 1e-6);
  }
}

TEST(ScanRunTest, FixtureHomeWithAndWithoutAccess) {
  testing::TempDir tmp;
  const std::uint64_t free = testing::free_bytes(tmp.path());
  if (free < ScanFixture::kNeededBytes) {
    GTEST_SKIP() << "the fixture home needs " << ScanFixture::kNeededBytes
                 << " bytes free where temporary folders go (" << tmp.path() << "); there are "
                 << free;
  }
  const ScanFixture fx(tmp.path(), probe::now());
  ASSERT_TRUE(fx.ok());
  for (bool full : {true, false}) {
    const auto child = scan_in_child(tmp.path(), fx.home(), full);
    ASSERT_TRUE(child);
    check_scan(fx, *child, full);
  }
}

// The whole pipeline over a listing served from memory, where every size is
// exact: the item floor, the big-file floor and the area floor, each one byte
// under and at the boundary; the staging folder never walked; a Trash the
// system refuses has no size.
TEST(ScanRunTest, ExactFloorsOverAFakeListing) {
  const std::string home = "/qv-fake-home";
  const testing::ScopedEnv env("HOME", home);
  const std::string staging = home + "/.local/share/com.veltrano.quorvane/Deleting";
  const std::string trash = home + "/.local/share/Trash";
  testing::FakeFs fs;
  fs.add_file(home + "/Downloads/a.dmg", 300'000'000);
  fs.add_file(home + "/Downloads/b.dmg", 299'999'999);
  fs.add_file(home + "/Movies/a.mov", 300'000'000);
  fs.add_file(home + "/work/p1/package.json", 1);
  fs.add_file(home + "/work/p1/node_modules/x", 20'000'000);
  fs.add_file(home + "/work/p2/package.json", 1);
  fs.add_file(home + "/work/p2/node_modules/x", 19'999'999);
  fs.add_file(home + "/.nvm/versions/node/v21.0.0/bin/node", 20'000'000);
  fs.add_file(home + "/.nvm/versions/node/v22.0.0/bin/node", 19'999'999);
  fs.add_file(home + "/Big/blob", 500'000'000);
  fs.add_file(home + "/Small/blob", 499'999'999);
  fs.add_file(trash + "/files/t", 5);
  fs.deny(trash + "/files");
  fs.add_file(staging + "/1700000000000-x/blob", 1'000'000'000);

  Options options;
  options.home = home;
  options.staging_folder = staging;
  options.trash = trash;
  options.tools.search_path = "/nonexistent";
  options.tools.git = options.tools.docker = options.tools.lsof = options.tools.xcrun =
      "/nonexistent/tool";
  options.fs = &fs;
  options.now_seconds = [] { return std::int64_t{1'717'200'000}; };
  std::vector<std::pair<std::string, float>> reports;
  std::mutex mu;
  const model::Scan scan = run(
      access::Access{{}, true},
      [&](const std::string& m, float f) {
        std::lock_guard lock(mu);
        reports.emplace_back(m, f);
      },
      options);

  std::vector<std::string> ids;
  for (const auto& item : scan.items) ids.push_back(item.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{home + "/.nvm/versions/node/v21.0.0",
                                           home + "/Downloads/a.dmg",
                                           home + "/work/p1/node_modules"}));
  ASSERT_EQ(scan.media.size(), 1u);
  EXPECT_EQ(scan.media[0].path, home + "/Movies/a.mov");

  // Everything walked except the staging folder and the refused Trash.
  const std::uint64_t walked = 300'000'000 + 299'999'999 + 300'000'000 + 1 + 20'000'000 + 1 +
                               19'999'999 + 20'000'000 + 19'999'999 + 500'000'000 + 499'999'999;
  const std::uint64_t covered = 300'000'000 + 20'000'000 + 20'000'000 + 500'000'000;
  EXPECT_EQ(scan.areas, (std::vector<model::Area>{
                            {"Big", home + "/Big", 500'000'000},
                            {"Other files in your home folder", std::nullopt, walked - covered}}));
  EXPECT_EQ(scan.disk.trash, std::nullopt);
  EXPECT_EQ(scan.denied, std::vector<std::string>{trash + "/files"});
  EXPECT_EQ(scan.disk.total, 0u);  // no such volume: no figures, no area outside the home
  EXPECT_EQ(scan.at, 1'717'200'000);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (std::pair<std::string, float>{"Done", 1.0f}));
}

// Homes whose repositories hold git, scanned whole with the real git and
// helper and short limits: tiny repositories and ones whose build folder
// becomes an item, each with a FIFO where git or libgit2 reads HEAD,
// packed-refs, info/grafts or the index, among plain repositories whose
// folders become items, one found before them and two after: one idle 30
// days, and one whose files are 30 days old but whose last commit was made
// today. Every plain one is answered right (the one committed today is in
// use), no hostile one is asked of git (git would block on each), and
// progress says "Done" only at the end. Then the same home with a FIFO among
// the user's own git settings, which every git and helper reads: nothing is
// asked of git at all, every answer is unknown, and the build output the
// files' times alone would plan is left to the user. What happened is
// checked, not how long it took: the unit tests of GitAsker and GitSession
// bound the work in limits.
TEST(ScanRunTest, HostileRepositoriesCostThePlainOnesNothing) {
  testing::TempDir tmp;
  const std::string home = tmp / "home";
  const testing::ScopedEnv home_var("HOME", home);
  const testing::ScopedEnv xdg("XDG_CONFIG_HOME", home + "/.config");
  const testing::ScopedEnv global("GIT_CONFIG_GLOBAL", std::nullopt);
  probe::Tools tools = probe::tools_from_env();
  if (!run::find_program("git", tools.search_path)) GTEST_SKIP() << "git is not installed";
  if (tools.git_helper.empty()) GTEST_SKIP() << "the git helper is not built";
  const std::int64_t now = probe::now();
  const std::int64_t month_ago = now - 30 * 86400;
  // A repository with a build folder of `bytes`, committed at `when`, its git
  // folder as `then` leaves it.
  auto repo = [&](const std::string& name, const char* bytes, const std::string& then,
                  std::int64_t when = 0) {
    const std::string date = when != 0 ? "GIT_COMMITTER_DATE='" + std::to_string(when) + " +0000' " : "";
    const std::string script =
        "(mkdir -p '" + home + "/code/" + name + "/node_modules' && cd '" + home +
        "/code/" + name + "' && git init -q -b main . && echo '{}' > package.json && "
        "echo '{}' > package-lock.json && echo node_modules/ > .gitignore && git add -A && " +
        date + "git -c user.name=t -c user.email=t@t commit -qm c && head -c " + bytes +
        " /dev/zero > node_modules/blob" + then + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << name;
  };
  // Every file but git's own modified `when`.
  auto files_at = [](std::int64_t when) {
    return " && find . -path ./.git -prune -o -exec touch -h -d @" + std::to_string(when) + " {} +";
  };
  repo("plain", "21000000", "");
  const char* fifo_at[] = {"HEAD", "packed-refs", "info/grafts", "index"};
  for (int i = 0; i < 12; ++i) {
    // A third of them large enough that an item reads their answers.
    const std::string file = std::string(".git/") + fifo_at[i % 4];
    repo("hostile" + std::to_string(i), i % 3 == 0 ? "21000000" : "1000",
         " && mkdir -p .git/info && rm -f " + file + " && mkfifo " + file);
  }
  repo("zz-old", "21000000",
       files_at(month_ago) + " && find .git/logs -exec touch -d @" + std::to_string(month_ago) + " {} +",
       month_ago);
  repo("zz-today", "21000000",
       " && echo n > notes && git add notes && git -c user.name=t -c user.email=t@t commit -qm n" +
           files_at(month_ago),
       month_ago);
  tools.docker = tools.lsof = tools.xcrun = tmp / "none";
  tools.git_first_limit = std::chrono::milliseconds(300);
  tools.git_helper_limit = std::chrono::milliseconds(3000);
  tools.git_limit = std::chrono::milliseconds(10'000);
  auto calls = std::make_shared<std::vector<std::string>>();
  auto calls_mu = std::make_shared<std::mutex>();
  tools.on_git = [calls, calls_mu](const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    std::lock_guard lock(*calls_mu);
    calls->push_back(line);
  };
  Options options;
  options.home = home;
  options.tools = tools;

  struct Scanned {
    model::Scan scan;
    std::string last_report;
  };
  auto scan = [&] {
    std::mutex mu;
    Scanned s;
    s.scan = run(
        access::Access{{}, true},
        [&](const std::string& message, float) {
          std::lock_guard lock(mu);
          s.last_report = message;
        },
        options);
    return s;
  };
  auto item = [&](const model::Scan& s, const std::string& name) -> const model::Item* {
    for (const model::Item& i : s.items) {
      if (i.path == home + "/code/" + name + "/node_modules") return &i;
    }
    return nullptr;
  };

  const Scanned hostile = scan();
  EXPECT_EQ(hostile.last_report, "Done");
  const model::Item* plain = item(hostile.scan, "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->flags, std::vector<std::string>{"unpushed:1"});
  EXPECT_EQ(plain->why, "Used today \u00b7 nothing uncommitted");
  const model::Item* old = item(hostile.scan, "zz-old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->lane, model::Lane::Planned);
  EXPECT_EQ(old->why, "Idle 30 days \u00b7 nothing uncommitted");
  const model::Item* today = item(hostile.scan, "zz-today");
  ASSERT_NE(today, nullptr);
  EXPECT_EQ(today->lane, model::Lane::Active);
  EXPECT_EQ(today->why, "Used today \u00b7 nothing uncommitted");
  EXPECT_EQ(today->flags, std::vector<std::string>{"unpushed:2"});
  {
    std::lock_guard lock(*calls_mu);
    for (const std::string& call : *calls) {
      EXPECT_EQ(call.find("/code/hostile"), std::string::npos) << "git was asked: " << call;
    }
    calls->clear();
  }

  // A FIFO among the user's git settings: nothing is asked of git.
  std::filesystem::create_directories(home + "/.config/git");
  ASSERT_EQ(::mkfifo((home + "/.config/git/ignore").c_str(), 0600), 0);
  const Scanned settings = scan();
  EXPECT_EQ(settings.last_report, "Done");
  {
    std::lock_guard lock(*calls_mu);
    EXPECT_EQ(*calls, std::vector<std::string>{});
  }
  plain = item(settings.scan, "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->flags, std::vector<std::string>{"unpushed:?"});
  EXPECT_EQ(plain->why, "Used today");
  for (const char* name : {"zz-old", "zz-today"}) {
    const model::Item* i = item(settings.scan, name);
    ASSERT_NE(i, nullptr) << name;
    EXPECT_EQ(i->lane, model::Lane::Suggestion) << name << ": planned on the files' times alone";
    EXPECT_EQ(i->why, "Idle 30 days") << name;
  }
}

}  // namespace
}  // namespace qv::scan
