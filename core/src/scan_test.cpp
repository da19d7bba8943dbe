// The scan's rules and passes, each on a small fixture: texts and thresholds
// at their exact boundaries, with walk results built by hand where the sizes
// matter and real temporary folders where the disk is asked.
#include "scan_rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::scan {
namespace {

constexpr std::int64_t kNow = 1'717'200'000;  // 2024-06-01 00:00:00 UTC

TEST(ScanRulesTest, IdleTextRoundsHalvesAwayFromZero) {
  struct Case {
    double days;
    const char* want;
  } cases[] = {
      {0.0, "Used today"},     {0.4, "Used today"},      {0.5, "Idle 1 day"},
      {1.49, "Idle 1 day"},    {1.5, "Idle 2 days"},     {12.4, "Idle 12 days"},
      {45.0, "Idle 45 days"},  {std::nan(""), "Used today"},
      {1e300, "Idle 9223372036854775807 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_text(c.days), c.want) << c.days;
}

TEST(ScanRulesTest, IdleDaysAreNeverNegativeAndNeverOverflow) {
  EXPECT_DOUBLE_EQ(idle_days(kNow - 3 * kDaySeconds, kNow), 3.0);
  EXPECT_DOUBLE_EQ(idle_days(kNow + 100, kNow), 0.0);
  EXPECT_GT(idle_days(std::numeric_limits<std::int64_t>::min(), kNow), 1e13);
  EXPECT_DOUBLE_EQ(idle_days(std::numeric_limits<std::int64_t>::max(), -5), 0.0);
}

TEST(ScanRulesTest, RmCommandQuotesEveryPathForTheShell) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/Users/me/it's", "rm -rf -- '/Users/me/it'\\''s'"},
      {"/home/a/b c/$(reboot)`x`", "rm -rf -- '/home/a/b c/$(reboot)`x`'"},
      {"/home/a/''", "rm -rf -- '/home/a/'\\'''\\'''"},
      {"/home/a/line\nbreak", "rm -rf -- '/home/a/line\nbreak'"},
  };
  for (const auto& c : cases) EXPECT_EQ(rm_command(c.path), c.want);
}

TEST(ScanRulesTest, AcfValueFindsTheFirstQuotedValue) {
  const std::string acf =
      "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota 2\"\n"
      "\t\"installdir\"\t\t\"dota 2 beta\"\n\t\"LastPlayed\"\t\t\"1700000000\"\n"
      "\t\"LauncherName\"\t\t\"x\"\n}\n";
  EXPECT_EQ(acf_value(acf, "appid"), "570");
  EXPECT_EQ(acf_value(acf, "name"), "Dota 2");
  EXPECT_EQ(acf_value(acf, "installdir"), "dota 2 beta");
  EXPECT_EQ(acf_value(acf, "LastPlayed"), "1700000000");
  EXPECT_EQ(acf_value(acf, "missing"), std::nullopt);
  EXPECT_EQ(acf_value("\"name\" \"\"", "name"), "");
  EXPECT_EQ(acf_value("\"name\"\"x\"", "name"), std::nullopt);  // needs a blank between
  EXPECT_EQ(acf_value(acf, "("), std::nullopt);                  // does not compile
}

TEST(ScanRulesTest, ParseI64OrZero) {
  EXPECT_EQ(parse_i64_or_zero("+42"), 42);
  EXPECT_EQ(parse_i64_or_zero("-42"), -42);
  EXPECT_EQ(parse_i64_or_zero("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_i64_or_zero("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64_or_zero("9223372036854775808"), 0);
  EXPECT_EQ(parse_i64_or_zero("12a"), 0);
  EXPECT_EQ(parse_i64_or_zero("-"), 0);
  EXPECT_EQ(parse_i64_or_zero(""), 0);
}

TEST(ScanRulesTest, MonthYearCountsBackInUtc) {
  EXPECT_EQ(month_year(0, kNow), "June 2024");
  EXPECT_EQ(month_year(0.00001, kNow), "June 2024");  // 0.864 s, cut to 0
  EXPECT_EQ(month_year(0.0001, kNow), "May 2024");   // 8 s earlier
  EXPECT_EQ(month_year(75, kNow), "March 2024");
  EXPECT_EQ(month_year(366, kNow), "June 2023");
  EXPECT_EQ(month_year(0, 0), "January 1970");
}

TEST(ScanRulesTest, EachLabelNames) {
  struct Case {
    const char* place;
    const char* relative;
    std::optional<std::string> suffix;
    const char* want;
  } cases[] = {
      {"android-avd", "Pixel_7_API_34.avd", ".avd", "Pixel 7 API 34"},
      {"android-avd", "x.avd.avd", ".avd", "x"},
      {"huggingface", "models--openai--whisper-large", std::nullopt, "openai/whisper-large"},
      {"huggingface", "models--a--b--c", std::nullopt, "a/b--c"},
      {"android-images", "android-34/google_apis", std::nullopt, "android-34 google_apis"},
      {"lmstudio", "vendor/model_name", std::nullopt, "model_name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(each_label_name(c.place, c.relative, c.suffix), c.want) << c.relative;
  }
}

TEST(ScanRulesTest, VersionBaseDropsTheTrailingVersion) {
  EXPECT_EQ(version_base("example.formatter-1.2.0"), "example.formatter");
  EXPECT_EQ(version_base("example.linter-0.41.4-darwin-arm64"), "example.linter");
  EXPECT_EQ(version_base("chrome_V120.0.1"), "chrome");
  EXPECT_EQ(version_base("pkg@2.0"), "pkg");
  EXPECT_EQ(version_base("no-version-here"), "no-version-here");
  EXPECT_EQ(version_base("mac-arm64"), "mac-arm64");
}

TEST(ScanRulesTest, NodeVersionMatching) {
  EXPECT_TRUE(node_version_matches("18", "18.19.0"));
  EXPECT_TRUE(node_version_matches("v18", "18.19.0"));
  EXPECT_TRUE(node_version_matches("vv20.11", "20.11.0"));
  EXPECT_FALSE(node_version_matches("", "18.19.0"));
  EXPECT_FALSE(node_version_matches("20", "18.19.0"));
  // A default of only "v" pins every version, as the rule reads.
  EXPECT_TRUE(node_version_matches("v", "21.1.0"));
}

TEST(ScanRulesTest, InstallFoldersOutsideTheStoreAreRefused) {
  struct Case {
    const char* dir;
    bool ok;
  } cases[] = {
      {"Dota 2", true},   {"a/b", true},     {"", false},     {"/", false},
      {"/etc", false},    {"..", false},     {"../x", false}, {"a/../../x", false},
      {".", false},       {"a/./b", false},  {"a/..", false}, {"...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_install_dir(c.dir), c.ok) << c.dir;
  EXPECT_TRUE(safe_app_id("570"));
  EXPECT_FALSE(safe_app_id(""));
  EXPECT_FALSE(safe_app_id("570 --x"));
  EXPECT_FALSE(safe_app_id("-1"));
}

TEST(ScanRulesTest, UnderComparesWholeComponents) {
  EXPECT_TRUE(under("/h/Downloads", "/h/Downloads"));
  EXPECT_TRUE(under("/h/Downloads/a", "/h/Downloads"));
  EXPECT_TRUE(under("/h/Downloads/a", "/h/Downloads/"));
  EXPECT_FALSE(under("/h/Downloads2", "/h/Downloads"));
  EXPECT_TRUE(under("/x", "/"));
  EXPECT_FALSE(under("/x", ""));
  EXPECT_FALSE(under("/h//Downloads/a", "/h/Downloads"));  // callers cut the folder's text off
}

TEST(ScanRulesTest, SourceHost) {
  EXPECT_EQ(source_host("https://example.com/a/b.dmg"), "example.com");
  EXPECT_EQ(source_host("https://example.com"), "example.com");
  EXPECT_EQ(source_host("example.com"), "example.com");
  EXPECT_EQ(source_host("a/b"), "a/b");
}

TEST(ScanRulesTest, MediaAndInstallerTests) {
  EXPECT_EQ(lower_extension("holiday.MP4"), "mp4");
  EXPECT_EQ(lower_extension(".bashrc"), "");
  EXPECT_EQ(lower_extension("noext"), "");
  EXPECT_TRUE(media_extension("mp4"));
  EXPECT_FALSE(media_extension("dmg"));
  EXPECT_TRUE(media_content_type("(\n  \"public.movie\",\n)"));
  EXPECT_FALSE(media_content_type(""));
  EXPECT_TRUE(installer_extension("dmg", false));
  EXPECT_TRUE(installer_extension("zip", true));
  EXPECT_FALSE(installer_extension("zip", false));
  EXPECT_FALSE(installer_extension("txt", true));
}

TEST(ScanRulesTest, MediaGuessTable) {
  struct Case {
    const char* name;
    const char* path;
    bool projects, movies, source;
    const char* guess;
    const char* why;
  } cases[] = {
      {"Screen Recording 2024-05-01.mov", "/h/Desktop/Screen Recording 2024-05-01.mov", false,
       false, false, "Screen recording", "made with the screenshot tool"},
      {"Screen Recording 2024-05-01.mov", "/h/projects/app/Screen Recording 2024-05-01.mov", true,
       false, false, "Screen recording",
       "made with the screenshot tool, kept in a project folder; likely work material"},
      {"demo.mp4", "/h/projects/app/demo.mp4", true, false, true, "Work material",
       "a video or image inside a project folder"},
      {"holiday.MP4", "/h/Movies/holiday.MP4", false, true, false, "Personal media",
       "in your Movies folder"},
      {"m.mov", "/h/Documents/slack-export/m.mov", false, false, true, "Work material",
       "part of a chat or app export"},
      {"m.mov", "/h/Documents/m.mov", false, false, true, "Downloaded media",
       "downloaded from the Web"},
      {"m.mov", "/h/Documents/m.mov", false, false, false, "Personal media",
       "no sign of where it came from"},
  };
  for (const auto& c : cases) {
    const auto g = media_guess(c.name, c.path, c.projects, c.movies, c.source);
    EXPECT_EQ(g.guess, c.guess) << c.path;
    EXPECT_EQ(g.why, c.why) << c.path;
  }
}

TEST(ScanRulesTest, WalkReportPlaceGigabytesAndFraction) {
  const auto r = walk_report("/Users/a", "/Users/a/Library", 3'400'000'000, progress_divisor(10'000'000'000));
  EXPECT_EQ(r.message, "Scanning ~/Library \u00b7 3 GB measured");
  EXPECT_FLOAT_EQ(r.fraction, 0.36125f);
  const auto top = walk_report("/Users/a", "/Users/a", 0, progress_divisor(0));
  EXPECT_EQ(top.message, "Scanning your home folder \u00b7 0 GB measured");
  EXPECT_EQ(walk_report("/Users/a", "/Users/ab", 0, 1e9).message,
            "Scanning your home folder \u00b7 0 GB measured");
  // An unreadable volume: the divisor is 1 GB and the bar stops at 0.8245.
  EXPECT_DOUBLE_EQ(progress_divisor(0), 1e9);
  EXPECT_FLOAT_EQ(walk_report("/h", "/h", 970'000'000, 1e9).fraction, 0.8245f);
  EXPECT_FLOAT_EQ(walk_report("/h", "/h", 50'000'000'000, 1e9).fraction, 0.8245f);
  EXPECT_EQ(walk_report("/", "/x/y", 0, 1e9).message, "Scanning ~/x/y \u00b7 0 GB measured");
}

TEST(ScanRulesTest, BuildOutputOfInstalledSoftwareIsRecognised) {
  struct Case {
    const char* path;
    bool installed;
  } cases[] = {
      {"/h/.nvm/versions/node/v20.11.0/lib/node_modules", true},
      {"/h/.vscode/extensions/ms-python.python-2024.1.0/node_modules", true},
      {"/h/.vscode-server/extensions/a.b-1.0.0/dist", true},
      {"/h/.cursor/extensions/x-1/out", true},
      {"/h/.vscode-server/bin/0123abcd/node_modules", true},
      {"/h/.cursor-server-insiders/bin/0123abcd/node_modules", true},
      {"/h/.local/share/pnpm/global/5/node_modules", true},
      {"/h/.config/yarn/global/node_modules", true},
      {"/h/.bun/install/global/node_modules", true},
      {"/h/.local/share/pnpmx/node_modules", false},
      {"/h/projects/.vscode-server/bin/node_modules", false},
      {"/h/.server/bin/node_modules", false},
      {"/h/projects/app/node_modules", false},
      {"/h/projects/.vscode/extensions/node_modules", false},  // not directly in home
      {"/h/.vscode/extensionsX/a/node_modules", false},
      {"/h2/.vscode/extensions/a/node_modules", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inside_installed_software("/h", c.path), c.installed) << c.path;
  }
  EXPECT_EQ(node_installation_of("/opt/n/lib/node_modules"), "/opt/n");
}

TEST(ScanRulesTest, EditorsAndPluginManagersInstallFoldersAreInstalledSoftware) {
  // Where editors and plugin managers install, as real homes hold them.
  struct Case {
    const char* path;
    bool installed;
  } cases[] = {
      {"/h/.local/share/code-server/extensions/ms-python.python-2024.1.0/node_modules", true},
      {"/h/.config/coc/extensions/node_modules", true},
      {"/h/.local/share/zed/languages/vtsls/node_modules", true},
      {"/h/.vim/plugged/coc.nvim/node_modules", true},
      {"/h/.vim/bundle/YouCompleteMe/third_party/ycmd/build", true},
      {"/h/.vim/pack/plugins/start/markdown-preview.nvim/app/node_modules", true},
      {"/h/.local/share/nvim/site/pack/packer/start/x/node_modules", true},
      {"/h/.local/share/nvim/lazy/markdown-preview.nvim/app/node_modules", true},
      {"/h/.local/share/nvim/mason/packages/typescript-language-server/node_modules", true},
      {"/h/.config/VSCodium/User/globalStorage/x/node_modules", true},
      {"/h/.vscode-oss/extensions/a.b-1.0.0/node_modules", true},
      {"/h/.windsurf/extensions/a.b-1.0.0/node_modules", true},
      {"/h/.local/share/JetBrains/IntelliJIdea2024.1/plugin/lib/node_modules", true},
      {"/h/.IntelliJIdea2019.3/config/plugins/x/node_modules", true},
      {"/h/.config/sublime-text/Packages/LSP-typescript/node_modules", true},
      {"/h/.atom/packages/linter/node_modules", true},
      {"/h/.pulsar/packages/linter/node_modules", true},
      {"/h/.emacs.d/elpa/lsp-mode-2024/node_modules", true},
      {"/h/.config/emacs/straight/build/x/target", true},
      // Not installed software: projects, and names that only look alike.
      {"/h/projects/.vim/plugged/x/node_modules", false},
      {"/h/.vim/pluggedx/x/node_modules", false},
      {"/h/.vim/node_modules", false},
      {"/h/.local/share/zedx/node_modules", false},
      {"/h/.config/Codex/node_modules", false},
      {"/h/.config/coc/node_modules", false},
      {"/h/.emacs.d/my-package/node_modules", false},
      {"/h/projects/plugged/node_modules", false},
      {"/h/.IntelliJIdea2019.3/system/node_modules", false},
      {"/h2/.vim/plugged/x/node_modules", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inside_installed_software("/h", c.path), c.installed) << c.path;
  }
  // Every folder of the table, and nothing beside it.
  for (const std::string_view folder : kEditorInstallFolders) {
    const std::string at = "/h/" + std::string(folder);
    EXPECT_TRUE(inside_installed_software("/h", at + "/x/node_modules")) << folder;
    EXPECT_TRUE(inside_installed_software("/h/", at + "/node_modules")) << folder;
    EXPECT_FALSE(inside_installed_software("/h", at + "2/x/node_modules")) << folder;
  }
  EXPECT_EQ(node_installation_of("/h/p/node_modules"), std::nullopt);
  EXPECT_EQ(node_installation_of("/lib/node_modules"), std::nullopt);
}

}  // namespace
}  // namespace qv::scan

// ---- The passes, on small fixtures ----------------------------------------

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "scan.h"
#include "scan_internal.h"
#include "testing/fake_fs.h"
#include "testing/fake_tool.h"
#include "testing/proc_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qv::scan {
namespace {

namespace stdfs = std::filesystem;

// A temporary home folder that HOME points to for the life of the test.
class ScanPassTest : public ::testing::Test {
 protected:
  ScanPassTest() : home_(tmp_ / "home"), env_("HOME", home_) { stdfs::create_directories(home_); }

  std::string at(const std::string& rel) const { return home_ + "/" + rel; }

  // A folder (and its parents) below the home folder.
  std::string folder(const std::string& rel, std::int64_t mtime = 0) {
    const std::string p = at(rel);
    stdfs::create_directories(p);
    if (mtime != 0) set_mtime(p, mtime);
    return p;
  }

  // A small file below the home folder, with its parents.
  std::string file(const std::string& rel, std::int64_t mtime = 0, std::size_t bytes = 1) {
    const std::string p = at(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
    if (mtime != 0) set_mtime(p, mtime);
    return p;
  }

  static void set_mtime(const std::string& path, std::int64_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // The walk's record of a folder with these figures.
  void node(const std::string& path, std::uint64_t alloc, std::int64_t newest = 0,
            std::uint16_t depth = 2) {
    walk_.nodes[path] = walk::Node{alloc, alloc, 1, newest, newest, depth, false};
  }

  const places::Place& place(const std::string& id) const {
    for (const auto& p : catalog_.place) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "no place " << id;
    return catalog_.place.front();
  }

  std::vector<model::Item> pass(const std::vector<std::string>& ids,
                                const access::Access& access = kFull) {
    std::vector<places::Place> chosen;
    for (const auto& id : ids) chosen.push_back(place(id));
    std::vector<model::Item> items;
    PassContext ctx{items, walk_, access, kNow, &fsx::Fs::real()};
    places_items(ctx, chosen);
    return items;
  }

  static inline const access::Access kFull{{}, true};
  testing::TempDir tmp_;
  std::string home_;
  testing::ScopedEnv env_;
  places::Catalog catalog_ = places::Catalog::load();
  walk::Walk walk_;
};

std::vector<std::string> labels(const std::vector<model::Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

TEST_F(ScanPassTest, PlainPlaceNeedsTwentyMillionBytes) {
  node(folder(".npm/_cacache"), kItemFloorBytes - 1);
  node(folder(".cache/uv", kNow - 5 * kDaySeconds), kItemFloorBytes, kNow - 5 * kDaySeconds);
  const auto items = pass({"npm", "uv"});
  ASSERT_EQ(items.size(), 1u);
  const model::Item& uv = items[0];
  EXPECT_EQ(uv.id, at(".cache/uv"));
  EXPECT_EQ(uv.path, at(".cache/uv"));
  EXPECT_EQ(uv.label, "uv cache");
  EXPECT_EQ(uv.kind, "package-caches");
  EXPECT_EQ(uv.replace, model::Replace::Download);
  EXPECT_EQ(uv.lane, model::Lane::Planned);
  EXPECT_EQ(uv.bytes, kItemFloorBytes);
  EXPECT_EQ(uv.command, rm_command(at(".cache/uv")));
  EXPECT_EQ(uv.idle_days, std::nullopt);  // neither `idle` nor `app`
  EXPECT_TRUE(uv.why.empty());
  EXPECT_TRUE(uv.flags.empty());
}

TEST_F(ScanPassTest, MissingOrRefusedPlacesAreNotMeasured) {
  // Recorded by no walk and absent on disk: nothing. Refused by the access:
  // nothing, even though the walk's record says it is large.
  node(at(".cargo/git"), 5 * kItemFloorBytes);
  const std::string utm = folder("Library/Containers/com.utmapp.UTM/Data/Documents/vm.utm");
  node(utm, 5 * kItemFloorBytes);
  const access::Access none{{}, false};
  EXPECT_TRUE(pass({"cargo-git", "utm"}, none).empty());
  EXPECT_EQ(labels(pass({"utm"})), std::vector<std::string>{"UTM virtual machine: vm"});
}

TEST_F(ScanPassTest, EachPlacesNameTheirChildren) {
  node(folder(".android/avd/Pixel_7_API_34.avd"), kItemFloorBytes);
  node(folder(".android/avd/notes"), kItemFloorBytes);
  node(folder(".cache/huggingface/hub/models--openai--whisper-large"), kItemFloorBytes);
  node(folder(".cache/huggingface/hub/models--a--b--c"), kItemFloorBytes - 1);
  node(folder(".cache/huggingface/hub/.locks"), kItemFloorBytes);  // hidden: never an entry
  node(folder("Library/Android/sdk/system-images/android-34/google_apis"), kItemFloorBytes);
  auto got = labels(pass({"android-avd", "huggingface", "android-images"}));
  EXPECT_EQ(got, (std::vector<std::string>{"Android emulator: Pixel 7 API 34",
                                           "Hugging Face model: openai/whisper-large",
                                           "Android system image: android-34 google_apis"}));
}

TEST_F(ScanPassTest, KeepNewestOffersTheOlderVersions) {
  const std::int64_t old_t = kNow - 40 * kDaySeconds;
  node(folder(".vscode/extensions/example.formatter-1.2.0", old_t), kItemFloorBytes);
  node(folder(".vscode/extensions/example.formatter-1.3.0", kNow - kDaySeconds), kItemFloorBytes);
  node(folder(".vscode/extensions/example.linter-0.41.4-darwin-arm64", old_t), kItemFloorBytes);
  const auto items = pass({"vscode-ext"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "VS Code: example.formatter-1.2.0");
  EXPECT_EQ(items[0].why, "An older version; 1 newer kept");
  EXPECT_EQ(items[0].flags, std::vector<std::string>{"keep-newest"});
  ASSERT_TRUE(items[0].idle_days);
  EXPECT_DOUBLE_EQ(*items[0].idle_days, 40.0);
}

TEST_F(ScanPassTest, KeepNewestByFolderKeepsListingOrderAmongEqualTimes) {
  // group_versions false, keep 2: five folders give the three oldest.
  const std::string base = "Library/Developer/Xcode/iOS DeviceSupport/";
  const char* names[] = {"15.0", "16.0", "17.0", "17.1", "17.2"};
  for (int i = 0; i < 5; ++i) {
    node(folder(base + names[i], kNow - (10 - i) * kDaySeconds), kItemFloorBytes);
  }
  // Newest first, so the items come newest first too.
  EXPECT_EQ(labels(pass({"ios-device-support"})),
            (std::vector<std::string>{"iOS device support: 17.0", "iOS device support: 16.0",
                                      "iOS device support: 15.0"}));

  // Equal times: the first two in listing order stay.
  for (const char* n : names) set_mtime(at(base + n), kNow);
  std::vector<std::string> listed;
  const auto listing = fsx::list_dir(at(base));
  ASSERT_TRUE(listing);
  for (const auto& e : *listing) listed.push_back("iOS device support: " + e.name);
  EXPECT_EQ(labels(pass({"ios-device-support"})),
            std::vector<std::string>(listed.begin() + 2, listed.end()));
}

TEST_F(ScanPassTest, WildcardPlacesNameTheProfile) {
  const std::string base = "Library/Application Support/Figma/DesktopProfile/";
  node(folder(base + "a/Cache"), kItemFloorBytes);
  node(folder(base + "b/Cache"), kItemFloorBytes);
  node(folder(base + "c/Cache"), kItemFloorBytes - 1);
  auto got = labels(pass({"figma-cache"}));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Figma cache (a)", "Figma cache (b)"}));
}

// Every Linux twin of the catalog is found like the place it mirrors: the
// same fixture below the written path and below the twin's path gives the
// same items (kind, label, lane, why, flags, texts, command form), differing
// only in where they lie.
TEST_F(ScanPassTest, EveryLinuxTwinIsFoundWithItsWrittenPlacesRules) {
  const auto written = places::Catalog::parse(places::builtin_text());
  ASSERT_TRUE(written);
  const std::size_t first_twin = written->place.size();
  ASSERT_GT(catalog_.place.size(), first_twin) << "the catalog carries no twins";
  const std::int64_t old_t = kNow - 100 * kDaySeconds;

  // A fixture that gives the place's rules something to find below `top`.
  auto fixture = [&](const places::Place& place, const std::string& top) {
    if (place.keep_newest) {
      const std::uint64_t depth = place.version_depth.value_or(1);
      std::string parent = top;
      for (std::uint64_t d = 1; d < depth; ++d) parent += "/linux";
      for (std::uint64_t v = 0; v <= *place.keep_newest; ++v) {
        const std::string f = parent + "/tool-1." + std::to_string(v) + ".0";
        stdfs::create_directories(f);
        set_mtime(f, old_t + static_cast<std::int64_t>(v) * kDaySeconds);
        node(f, kItemFloorBytes, old_t);
      }
    } else if (place.each) {
      std::string f = top;
      for (std::uint64_t d = 0; d < *place.each; ++d) f += "/level" + std::to_string(d);
      if (place.suffix) f += *place.suffix;
      stdfs::create_directories(f);
      set_mtime(f, old_t);
      node(f, kItemFloorBytes, old_t);
    } else {
      stdfs::create_directories(top);
      set_mtime(top, old_t);
      node(top, kItemFloorBytes, old_t);
    }
  };
  // The items below `top`, with their paths made relative to it.
  auto found_below = [](std::vector<model::Item> items, const std::string& top) {
    std::vector<model::Item> out;
    for (model::Item& i : items) {
      if (!i.path || !under(*i.path, top)) continue;
      i.id = i.path->substr(top.size());
      i.path = i.id;
      i.command = i.command == rm_command(top + i.id) ? "rm" : i.command;
      out.push_back(std::move(i));
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return out;
  };

  for (std::size_t t = first_twin; t < catalog_.place.size(); ++t) {
    const places::Place& twin = catalog_.place[t];
    SCOPED_TRACE(twin.id + " at " + twin.path);
    const auto mirrored = std::find_if(written->place.begin(), written->place.end(),
                                       [&](const places::Place& p) { return p.id == twin.id; });
    ASSERT_NE(mirrored, written->place.end());
    const std::string written_top = places::expand(mirrored->path);
    const std::string twin_top = places::expand(twin.path);
    fixture(*mirrored, written_top);
    fixture(twin, twin_top);

    std::vector<model::Item> items;
    PassContext ctx{items, walk_, kFull, kNow, &fsx::Fs::real()};
    places_items(ctx, catalog_.place);
    refine_places_items(ctx, catalog_);

    const auto at_written = found_below(items, written_top);
    const auto at_twin = found_below(items, twin_top);
    ASSERT_FALSE(at_twin.empty()) << "nothing found at the twin's path";
    EXPECT_EQ(at_twin, at_written);
    for (const model::Item& i : at_twin) {
      EXPECT_EQ(i.kind, mirrored->kind);
      EXPECT_EQ(i.label.rfind(mirrored->label, 0), 0u) << i.label;
      EXPECT_EQ(i.back, mirrored->back);
    }
    stdfs::remove_all(written_top);
    stdfs::remove_all(twin_top);
    walk_.nodes.clear();
  }
}

TEST_F(ScanPassTest, SteamGamesAreReadFromTheLinuxLibrary) {
  // Without the Linux library the written folder is read, as before.
  EXPECT_EQ(steam_folder(home_), at("Library/Application Support/Steam/steamapps"));
  const std::string steam = folder(".local/share/Steam/steamapps");
  ASSERT_EQ(::symlink(at(".local/share/Steam").c_str(), folder(".steam").append("/steam").c_str()),
            0);
  EXPECT_EQ(steam_folder(home_), steam);
  file(".local/share/Steam/steamapps/appmanifest_570.acf");
  std::ofstream(steam + "/appmanifest_570.acf")
      << "\"AppState\"\n{\n\"appid\" \"570\"\n\"name\" \"Dota 2\"\n\"installdir\" \"dota\"\n"
      << "\"LastPlayed\" \"" << kNow - 90 * kDaySeconds << "\"\n}\n";
  node(steam + "/common/dota", kItemFloorBytes, kNow);
  const auto items = steam_items(steam_folder(home_), walk_, kNow, fsx::Fs::real());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, at(".local/share/Steam/steamapps/common/dota"));
  EXPECT_EQ(items[0].command, "open steam://uninstall/570");
  EXPECT_EQ(items[0].lane, model::Lane::Suggestion);
}

// Items as the pass would give them, for the follow-up steps.
model::Item item_at(const std::string& path, std::optional<double> idle, model::Lane lane,
                    model::Replace replace = model::Replace::Download) {
  model::Item i;
  i.id = path;
  i.path = path;
  i.idle_days = idle;
  i.lane = lane;
  i.replace = replace;
  return i;
}

TEST_F(ScanPassTest, IdleRuleTable) {
  // Each item stands at the path of an `each` place with idle = 30 (the
  // Hugging Face hub); the folders are empty, so the use step finds nothing.
  struct Case {
    std::optional<double> idle;
    model::Lane lane;
    const char* why;
  } cases[] = {
      {12.4, model::Lane::Active, "Idle 12 days"},
      {0.4, model::Lane::Active, "Used today"},
      {1.5, model::Lane::Active, "Idle 2 days"},
      {45.0, model::Lane::Suggestion, "Idle 45 days"},
      {std::nullopt, model::Lane::Active, "Used today"},
  };
  std::vector<model::Item> items;
  for (int i = 0; auto& c : cases) {
    items.push_back(item_at(folder(".cache/huggingface/hub/m" + std::to_string(i++)), c.idle,
                            model::Lane::Suggestion));
  }
  PassContext ctx{items, walk_, kFull, kNow, &fsx::Fs::real()};
  refine_places_items(ctx, catalog_);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].lane, cases[i].lane) << i;
    EXPECT_EQ(items[i].why, cases[i].why) << i;
    EXPECT_EQ(items[i].idle_days, cases[i].idle) << i;
  }
}

TEST_F(ScanPassTest, IdleDaysComeFromTheLargestFilesAndTheAppData) {
  // Ollama: idle 30, app_data ~/.ollama. Its largest file was changed 40 days
  // ago; a file in its data folder 3 days ago wins.
  file(".ollama/models/blobs/sha256-1", kNow - 40 * kDaySeconds, 2'000'000);
  set_mtime(at(".ollama/models"), kNow - 50 * kDaySeconds);  // an entry of the data folder
  std::vector<model::Item> items{item_at(at(".ollama/models"), std::nullopt, model::Lane::Suggestion)};
  PassContext ctx{items, walk_, kFull, kNow, &fsx::Fs::real()};
  refine_places_items(ctx, catalog_);
  ASSERT_TRUE(items[0].idle_days);
  EXPECT_NEAR(*items[0].idle_days, 40.0, 1e-9);
  EXPECT_EQ(items[0].lane, model::Lane::Suggestion);

  file(".ollama/history", kNow - 3 * kDaySeconds);
  file(".ollama/.DS_Store", kNow);  // never counts
  items = {item_at(at(".ollama/models"), std::nullopt, model::Lane::Suggestion)};
  refine_places_items(ctx, catalog_);
  ASSERT_TRUE(items[0].idle_days);
  EXPECT_NEAR(*items[0].idle_days, 3.0, 1e-9);
  EXPECT_EQ(items[0].lane, model::Lane::Active);
  EXPECT_EQ(items[0].why, "Idle 3 days");
}

TEST_F(ScanPassTest, RequiredAppDecidesLeftovers) {
  const std::string hub = folder("Library/Application Support/UnityHub");
  std::vector<model::Item> items{item_at(hub, std::nullopt, model::Lane::Suggestion)};
  PassContext ctx{items, walk_, kFull, kNow, &fsx::Fs::real()};
  refine_places_items(ctx, catalog_);
  EXPECT_EQ(items[0].lane, model::Lane::Suggestion);
  EXPECT_EQ(items[0].flags, std::vector<std::string>{"app-removed"});
  EXPECT_EQ(items[0].why, "Unity Hub isn't installed anymore");

  folder("Applications/Unity Hub.app");  // the "~/Applications" candidate
  items = {item_at(hub, std::nullopt, model::Lane::Suggestion)};
  refine_places_items(ctx, catalog_);
  EXPECT_EQ(items[0].lane, model::Lane::Map);
  EXPECT_TRUE(items[0].flags.empty());
  EXPECT_EQ(items[0].why, "Unity Hub is installed");
}

TEST_F(ScanPassTest, ReplacedAppMarksOldIdleItems) {
  // Podman's machine was replaced by Docker, seen at its disk image.
  const std::string machine = folder(".local/share/containers/podman/machine");
  const std::string raw = file("Library/Containers/com.docker.docker/Data/vms/0/data/Docker.raw",
                               kNow - 10 * kDaySeconds);
  auto run_with = [&](std::optional<double> idle) {
    std::vector<model::Item> items{
        item_at(machine, idle, model::Lane::Suggestion, model::Replace::Download)};
    PassContext ctx{items, walk_, kFull, kNow, &fsx::Fs::real()};
    refine_places_items(ctx, catalog_);
    return items[0];
  };
  const model::Item marked = run_with(75.0);
  EXPECT_EQ(marked.lane, model::Lane::Suggestion);
  EXPECT_EQ(marked.flags, std::vector<std::string>{"replaced-app"});
  EXPECT_EQ(marked.why, "Untouched since March 2024 while Docker is in use");
  const model::Item young = run_with(59.9);
  EXPECT_TRUE(young.flags.empty());
  EXPECT_EQ(young.why, "Idle 60 days");  // the idle rule's words only

  set_mtime(raw, kNow - 15 * kDaySeconds);
  EXPECT_TRUE(run_with(75.0).flags.empty());

  // The access decides whether the successor may be looked at at all.
  set_mtime(raw, kNow - 10 * kDaySeconds);
  std::vector<model::Item> items{item_at(machine, 75.0, model::Lane::Suggestion)};
  const access::Access none{{}, false};
  PassContext ctx{items, walk_, none, kNow, &fsx::Fs::real()};
  refine_places_items(ctx, catalog_);
  EXPECT_TRUE(items[0].flags.empty());
}

TEST_F(ScanPassTest, ReplacingAppIsSeenWhereLinuxKeepsIt) {
  // Docker Desktop on Linux keeps its disk image in ~/.docker/desktop: used 10
  // days ago, it makes Podman's idle machine a leftover there too.
  const std::string machine = folder(".local/share/containers/podman/machine");
  file(".docker/desktop/vms/0/data/Docker.raw", kNow - 10 * kDaySeconds);
  std::vector<model::Item> items{item_at(machine, 75.0, model::Lane::Suggestion)};
  PassContext ctx{items, walk_, kFull, kNow, &fsx::Fs::real()};
  refine_places_items(ctx, catalog_);
  EXPECT_EQ(items[0].flags, std::vector<std::string>{"replaced-app"});
  EXPECT_EQ(items[0].why, "Untouched since March 2024 while Docker is in use");
}

TEST_F(ScanPassTest, GoneSuggestionsMoveToTheMap) {
  // DiffusionBee's imported models are "gone" and a suggestion: the place
  // rules put them on the map.
  const std::string imported = folder(".diffusionbee/imported_models", kNow - 45 * kDaySeconds);
  std::vector<model::Item> items{
      item_at(imported, 45.0, model::Lane::Suggestion, model::Replace::Gone)};
  PassContext ctx{items, walk_, kFull, kNow, &fsx::Fs::real()};
  refine_places_items(ctx, catalog_);
  EXPECT_EQ(items[0].lane, model::Lane::Map);
}

TEST_F(ScanPassTest, FoldersAtDepthSkipHiddenFoldersAndLinks) {
  folder("d/a/x");
  folder("d/.hidden/y");
  file("d/plain");
  stdfs::create_directory_symlink(at("d/a"), at("d/link"));
  EXPECT_EQ(folders_at_depth(at("missing"), 0), std::vector<std::string>{at("missing")});
  EXPECT_EQ(folders_at_depth(at("d"), 1), std::vector<std::string>{at("d/a")});
  EXPECT_EQ(folders_at_depth(at("d"), 2), std::vector<std::string>{at("d/a/x")});
  EXPECT_TRUE(folders_at_depth(at("missing"), 1).empty());
}

TEST_F(ScanPassTest, SizeOfPrefersTheWalkAndNeverFollowsLinks) {
  const std::string big = file("f", 1234, 100'000);
  stdfs::create_symlink(big, at("link"));
  node(at("recorded"), 42, 7);
  EXPECT_EQ(size_of(walk_, at("recorded")), (Size{42, 42, 7}));
  const Size f = size_of(walk_, big);
  EXPECT_GE(f.alloc, 100'000u);
  EXPECT_EQ(f.newest, 1234);
  EXPECT_EQ(size_of(walk_, at("link")), Size{});
  EXPECT_EQ(size_of(walk_, at("missing")), Size{});
  folder("dir");
  file("dir/sub/g", 999, 50'000);
  const Size d = size_of(walk_, at("dir"));
  EXPECT_GE(d.alloc, 50'000u);
  EXPECT_EQ(d.newest, 999);
}

TEST_F(ScanPassTest, KeepAndSkipSets) {
  folder(".nvm/versions/node/v20.11.0");
  folder(".cache/huggingface/hub/models--x--y");
  folder("Library/Containers/com.utmapp.UTM/Data/Documents/a.utm");
  const access::Access none{{}, false};
  const auto keep = keep_set(catalog_, none, home_, at(".local/share/Trash/files"), fsx::Fs::real());
  EXPECT_TRUE(keep.count(at(".nvm/versions/node/v20.11.0")));
  EXPECT_FALSE(keep.count(at(".nvm/versions/node")));
  EXPECT_TRUE(keep.count(at(".cache/huggingface/hub")));
  EXPECT_TRUE(keep.count(at(".cache/huggingface/hub/models--x--y")));
  EXPECT_TRUE(keep.count(at(".local/share/Trash/files")));
  EXPECT_FALSE(keep.count(at("Library/Containers/com.utmapp.UTM/Data/Documents")));
  EXPECT_FALSE(keep.count(at("Library/Containers/com.utmapp.UTM/Data/Documents/a.utm")));
  const auto keep_all = keep_set(catalog_, kFull, home_, "", fsx::Fs::real());
  EXPECT_TRUE(keep_all.count(at("Library/Containers/com.utmapp.UTM/Data/Documents/a.utm")));

  // The staging folder is skipped even with Full Disk Access.
  const std::string staging = at(".local/share/com.veltrano.quorvane/Deleting");
  EXPECT_EQ(skip_set(kFull, staging, home_), walk::PathSet{staging});
  const auto skip = skip_set(none, staging, home_);
  EXPECT_EQ(skip.size(), 20u);
  EXPECT_TRUE(skip.count(at("Downloads")));
  EXPECT_TRUE(skip.count(at(".var/app")));
  EXPECT_TRUE(skip.count(at("Dropbox")));
  EXPECT_TRUE(skip.count(staging));

  // Reached through a link, or named with "..", the staging folder is skipped
  // by the path the walk comes to it by as well.
  folder("dots/share/com.veltrano.quorvane/Deleting");
  folder(".config");
  ASSERT_EQ(::symlink(at("dots/share").c_str(), at(".config/share").c_str()), 0);
  const std::string real = at("dots/share/com.veltrano.quorvane/Deleting");
  for (const std::string& named : {at(".config/share/com.veltrano.quorvane/Deleting"),
                                   at(".config/../dots/share/com.veltrano.quorvane/Deleting")}) {
    EXPECT_EQ(skip_set(kFull, named, home_), (walk::PathSet{named, real})) << named;
  }
  EXPECT_EQ(skip_set(kFull, "/nowhere/Deleting", home_), walk::PathSet{"/nowhere/Deleting"});
}

// ---- Project judging ----

walk::Candidate candidate(const std::string& path, const std::optional<std::string>& root,
                          std::uint8_t replace = 2, bool lockfile = true) {
  walk::Candidate c;
  c.path = path;
  c.name = std::string(last_component(path));
  c.root = root;
  c.back = "npm install";
  c.lockfile = lockfile;
  c.replace = replace;
  return c;
}

TEST_F(ScanPassTest, ProjectItemsTable) {
  const std::string root = at("projects/app");
  struct Case {
    const char* name;
    walk::Candidate c;
    std::int64_t root_newest;
    std::optional<probe::GitInfo> git;
    bool running;
    model::Lane lane;
    const char* why;
    std::vector<std::string> flags;
    bool lost = false;  // git's answers lost, git installed
  } cases[] = {
      {"idle 20 days, 3 uncommitted, no lock file",
       candidate(root + "/node_modules", root, 2, false), kNow - 20 * kDaySeconds,
       probe::GitInfo{3, 0, 0, 0}, false, model::Lane::Suggestion,
       "Idle 20 days \u00b7 3 uncommitted changes in the project \u00b7 no lockfile, so a "
       "reinstall may pick different versions",
       {"uncommitted:3", "no-lockfile"}},
      {"the latest of the three times wins",
       candidate(root + "/target", root, 1), kNow - 20 * kDaySeconds,
       probe::GitInfo{0, 2, kNow - 3 * kDaySeconds, 0}, false, model::Lane::Active,
       "Idle 3 days \u00b7 nothing uncommitted", {"unpushed:2"}},
      {"exactly 7 days, rebuild", candidate(root + "/target", root, 1), kNow - 7 * kDaySeconds,
       std::nullopt, false, model::Lane::Map, "Idle 7 days", {}},
      {"exactly 14 days", candidate(root + "/target", root, 1), kNow - 14 * kDaySeconds,
       std::nullopt, false, model::Lane::Planned, "Idle 14 days", {}},
      {"free is planned after a week", candidate(root + "/.tox", root, 0), kNow - 8 * kDaySeconds,
       std::nullopt, false, model::Lane::Planned, "Idle 8 days", {}},
      {"something runs there", candidate(root + "/target", root, 1), kNow - 400 * kDaySeconds,
       probe::GitInfo{std::nullopt, std::nullopt, 0, 0}, true, model::Lane::Active,
       "Something is running in this project", {"unpushed:?"}},
      // Lost answers: the files' times alone can only make a project look
      // more idle, so what they would plan is the user's call.
      {"answers lost, idle 30 days by the files", candidate(root + "/node_modules", root),
       kNow - 30 * kDaySeconds, probe::GitInfo{}, false, model::Lane::Suggestion, "Idle 30 days",
       {"unpushed:?"}, true},
      {"answers lost, free after a week", candidate(root + "/.tox", root, 0),
       kNow - 8 * kDaySeconds, probe::GitInfo{}, false, model::Lane::Suggestion, "Idle 8 days",
       {"unpushed:?"}, true},
      {"answers lost, no lock file", candidate(root + "/node_modules", root, 2, false),
       kNow - 30 * kDaySeconds, probe::GitInfo{}, false, model::Lane::Suggestion,
       "Idle 30 days \u00b7 no lockfile, so a reinstall may pick different versions",
       {"unpushed:?", "no-lockfile"}, true},
      {"answers lost, 10 days: the map still", candidate(root + "/target", root, 1),
       kNow - 10 * kDaySeconds, probe::GitInfo{}, false, model::Lane::Map, "Idle 10 days",
       {"unpushed:?"}, true},
      {"answers lost, used today", candidate(root + "/target", root, 1), kNow, probe::GitInfo{},
       false, model::Lane::Active, "Used today", {"unpushed:?"}, true},
  };
  for (auto& c : cases) {
    walk_ = {};
    node(c.c.path, kItemFloorBytes);
    node(root, 2 * kItemFloorBytes, c.root_newest);
    std::map<std::string, probe::GitInfo> git;
    if (c.git) git[root] = *c.git;
    std::set<std::string> cwds{at("projects/app2")};
    if (c.running) cwds.insert(root + "/src");
    std::set<std::string> lost;
    if (c.lost) lost.insert(root);
    const auto items = project_items({c.c}, walk_, git, cwds, kNow, fsx::Fs::real(), lost);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].lane, c.lane) << c.name;
    EXPECT_EQ(items[0].why, c.why) << c.name;
    EXPECT_EQ(items[0].flags, c.flags) << c.name;
    EXPECT_EQ(items[0].kind, "build-output");
    EXPECT_EQ(items[0].project, root);
    EXPECT_EQ(items[0].command, rm_command(c.c.path));
  }
}

TEST_F(ScanPassTest, ProjectItemDetails) {
  // No root: the folder's own time, the label "Project", no project.
  walk::Candidate loose = candidate(at("stuff/node_modules"), std::nullopt);
  node(loose.path, kItemFloorBytes, kNow - 30 * kDaySeconds);
  // A note candidate stays on the map, its note as `back`.
  walk::Candidate note = candidate(at("p/.wrangler"), at("p"), 3);
  note.note = true;
  note.back = "local D1, KV, and R2 dev data can live here";
  node(note.path, kItemFloorBytes);
  node(at("p"), kItemFloorBytes, kNow - 365 * kDaySeconds);
  // Below the floor: passed over.
  walk::Candidate small = candidate(at("p/target"), at("p"), 1);
  node(small.path, kItemFloorBytes - 1);
  // No time at all: 0 idle days, active.
  walk::Candidate timeless = candidate(at("q/.venv"), std::nullopt);
  node(timeless.path, kItemFloorBytes);

  const auto items =
      project_items({loose, note, small, timeless}, walk_, {}, {}, kNow, fsx::Fs::real());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].label, "Project dependencies");
  EXPECT_EQ(items[0].project, std::nullopt);
  EXPECT_EQ(items[0].back, "Comes back with npm install");
  EXPECT_DOUBLE_EQ(*items[0].idle_days, 30.0);
  EXPECT_EQ(items[0].lane, model::Lane::Planned);
  EXPECT_EQ(items[0].replace, model::Replace::Download);
  EXPECT_EQ(items[1].label, "p Wrangler dev state");
  EXPECT_EQ(items[1].lane, model::Lane::Map);
  EXPECT_EQ(items[1].back, "local D1, KV, and R2 dev data can live here");
  EXPECT_EQ(items[1].replace, model::Replace::Gone);
  EXPECT_EQ(items[2].label, "Project virtualenv");
  EXPECT_EQ(*items[2].idle_days, 0.0);
  EXPECT_EQ(items[2].lane, model::Lane::Active);
  EXPECT_EQ(items[2].why, "Used today");
}

TEST_F(ScanPassTest, GenericCandidatesCountOnlyOnGitsWord) {
  const std::string repo = at("repo");
  const std::string plain = at("plain");
  walk_.units[repo] = walk::UnitKind::RepoRoot;
  walk_.units[plain] = walk::UnitKind::ProjectRoot;
  auto generic = [](walk::Candidate c) {
    c.generic = true;
    return c;
  };
  walk_.candidates = {
      generic(candidate(repo + "/dist", repo)),           // untracked: kept
      generic(candidate(repo + "/build", repo)),          // tracked: dropped
      generic(candidate(plain + "/dist", plain)),         // no git: dropped
      generic(candidate(at("x/dist"), std::nullopt)),     // no root: dropped
      candidate(plain + "/node_modules", plain),          // not generic: kept
  };
  std::vector<std::pair<std::string, std::string>> asked;
  std::mutex mu;
  const auto kept = kept_candidates(walk_, home_, [&](const std::string& root, const std::string& rel) {
    std::lock_guard lock(mu);
    asked.emplace_back(root, rel);
    return rel == "build";
  });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, repo + "/dist");
  EXPECT_EQ(kept[1].path, plain + "/node_modules");
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{repo, "build"},
                                                                     {repo, "dist"}}));
  EXPECT_EQ(candidate_roots(kept), (std::vector<std::string>{repo, plain}));
}

TEST_F(ScanPassTest, BuildOutputOfInstalledSoftwareIsNeverOffered) {
  // A Node installation outside nvm (it holds bin/node), nvm's own, and the
  // dependencies of editors' installed extensions.
  file("tools/node-20/bin/node");
  const std::string own = folder("tools/node-20/lib/node_modules");
  const std::string nvm = folder(".nvm/versions/node/v20.11.0/lib/node_modules");
  const std::string vscode = folder(".vscode/extensions/ms-python.python-2024.1.0/node_modules");
  const std::string server = folder(".vscode-server/extensions/a.b-1.0.0/node_modules");
  const std::string cursor = folder(".cursor/extensions/c.d-2.0.0/node_modules");
  // npm's global prefix: a bin folder beside lib, and lib no package.
  file(".npm-global/bin/tsc");
  const std::string prefix = folder(".npm-global/lib/node_modules");
  // Not an installation: no bin/node beside lib.
  const std::string project = folder("projects/site/lib/node_modules");
  // A package of its own named lib, in a project with a bin folder.
  file("projects/tool/bin/run");
  file("projects/tool/lib/package.json");
  const std::string package = folder("projects/tool/lib/node_modules");
  walk_.units[at(".nvm")] = walk::UnitKind::RepoRoot;  // nvm is a git clone
  walk_.candidates = {candidate(own, std::nullopt),    candidate(nvm, at(".nvm")),
                      candidate(vscode, std::nullopt), candidate(server, std::nullopt),
                      candidate(cursor, std::nullopt), candidate(prefix, std::nullopt),
                      candidate(project, std::nullopt), candidate(package, std::nullopt)};
  const auto kept = kept_candidates(walk_, home_, [](const std::string&, const std::string&) {
    return false;
  });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, project);
  EXPECT_EQ(kept[1].path, package);
}

TEST_F(ScanPassTest, EditorsInstalledExtensionsAreNeverOffered) {
  // What editors and plugin managers installed, each with a package.json and
  // a lock file beside its node_modules as a project would have.
  const char* installed[] = {
      ".local/share/code-server/extensions/ms-python.python-2024.1.0",
      ".config/coc/extensions",
      ".local/share/zed/languages/vtsls",
      ".vim/plugged/coc.nvim",
      ".local/share/nvim/lazy/markdown-preview.nvim/app",
  };
  std::vector<walk::Candidate> candidates;
  for (const char* rel : installed) {
    file(std::string(rel) + "/package.json");
    file(std::string(rel) + "/package-lock.json");
    candidates.push_back(candidate(folder(std::string(rel) + "/node_modules"), at(rel)));
  }
  const std::string project = folder("projects/site/node_modules");
  candidates.push_back(candidate(project, at("projects/site")));
  walk_.candidates = candidates;
  const auto kept = kept_candidates(walk_, home_, [](const std::string&, const std::string&) {
    return false;
  });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, project);
}

// ---- git asked while the walk goes on ----

// A git that answers from the repository folder: "fail-<word>" in the folder
// makes that question fail, "TRACKED" in a folder makes ls-files list it. It
// runs in git's sandbox, so it uses the shell's own commands alone. It reads
// the user's settings (the session's first question) without a word.
std::string fake_git(const std::string& folder) {
  std::string body = R"(dir=; prev=
for a in "$@"; do [ "$prev" = -C ] && dir=$a; prev=$a; last=$a; done
fail() { [ -e "$dir/fail-$1" ] && exit 1; }
case "$*" in
  *" status --porcelain" | *" check-attr -a -- file") ;;
  *" log -1 --format=%ct") fail last; echo 1700000000 ;;
  *" rev-parse --absolute-git-dir") fail head; echo "$dir/.git" ;;
  *" status --porcelain "*) fail status; printf ' M a\n?? b\n' ;;
  *" log --branches --not --remotes --oneline") fail unpushed; echo 'abc one' ;;
  *" ls-files -- "*) [ -e "$dir/$last/TRACKED" ] && echo "$last" ;;
  *) exit 2 ;;
esac
exit 0
)";
  return testing::write_tool(folder, "git", body);
}

// A git helper that gives every question up to git (its filters: none), so
// fake_git answers them all. Fields end in NUL: bash's read, not sh's, and
// bash runs it directly (in the sandbox, a script cannot start another).
std::string fake_helper(const std::string& folder) {
  const std::string path = folder + "/helper";
  std::ofstream(path) << R"(#!/bin/bash
while IFS= read -r -d "" n && IFS= read -r -d "" op; do
  IFS= read -r -d "" dir
  if [ "$op" = tracks ]; then IFS= read -r -d "" path; echo "$n ?"; else echo "$n ? ? ? ? ."; fi
done
)";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Tools whose git is fake_git, asked through fake_helper. Every call's
// arguments are noted in "calls" in `folder`, a line each. With `slow`,
// every call also notes in "counts" how many calls were running when it
// started, and takes 0.15 s longer.
probe::Tools fake_git_tools(const std::string& folder, bool slow = false) {
  probe::Tools tools = probe::tools_for("/usr/bin:/bin");
  tools.git = fake_git(folder);
  tools.git_helper = fake_helper(folder);
  struct Log {
    std::mutex mu;
    int running = 0;  // guarded by mu
  };
  tools.on_git = [folder, slow, log = std::make_shared<Log>()](const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
    {
      std::lock_guard lock(log->mu);
      std::ofstream(folder + "/calls", std::ios::app) << line << "\n";
      if (!slow) return;
      std::ofstream(folder + "/counts", std::ios::app) << ++log->running << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard lock(log->mu);
    --log->running;
  };
  return tools;
}

std::vector<std::string> lines_in(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What git_info asks one repository (after the fixed guard and "-C dir"), in
// text order, when the helper gives every question up.
const std::vector<std::string> kInfoCalls{
    "--no-optional-locks log --branches --not --remotes --oneline",
    "--no-optional-locks log -1 --format=%ct",
    "--no-optional-locks rev-parse --absolute-git-dir",
    "--no-optional-locks status --porcelain --ignore-submodules=dirty"};

TEST_F(ScanPassTest, GitAskedSideBySideAnswersAsAskedOneAfterAnother) {
  probe::Tools tools = fake_git_tools(tmp_.path());
  struct Case {
    const char* fails;  // the question that fails, "" for none
    probe::GitInfo want;
  };
  const std::int64_t head = 1'650'000'000;
  const Case cases[] = {
      {"", {2, 1, 1'700'000'000, head}},
      {"last", {2, 1, 0, head}},
      {"head", {2, 1, 1'700'000'000, 0}},
      {"status", {std::nullopt, 1, 1'700'000'000, head}},
      {"unpushed", {2, std::nullopt, 1'700'000'000, head}},
  };
  GitAsker asker(tools, home_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    const std::string repo = folder(std::string("repo-") + c.fails);
    file(std::string("repo-") + c.fails + "/.git/logs/HEAD", head);
    if (*c.fails != '\0') file(std::string("repo-") + c.fails + "/fail-" + c.fails);
    EXPECT_EQ(probe::git_info(tools, repo), c.want);
    EXPECT_EQ(asker.info(repo), c.want);
  }
}

TEST_F(ScanPassTest, GitIsAskedWhatTheProjectsNeedEachQuestionOnce) {
  probe::Tools tools = fake_git_tools(tmp_.path());
  const std::string a = folder("code/a"), b = folder("code/b"), c = folder("code/c");
  const std::string p = folder("code/p"), nvm = folder(".nvm");
  folder("code/b/dist/TRACKED");
  walk::Walk w;
  for (const std::string& repo : {a, b, c, nvm}) w.units[repo] = walk::UnitKind::RepoRoot;
  w.units[p] = walk::UnitKind::ProjectRoot;
  auto generic = [](walk::Candidate cand) {
    cand.generic = true;
    return cand;
  };
  w.candidates = {
      candidate(a + "/node_modules", a),                                     // asked about a
      generic(candidate(b + "/dist", b)),                                    // tracked: b never
      generic(candidate(c + "/build", c)),                                   // untracked: c too
      candidate(p + "/node_modules", p),                                     // no repository
      candidate(nvm + "/versions/node/v20.11.0/lib/node_modules", nvm),      // installed
  };
  for (const walk::Candidate& cand : w.candidates) {
    w.nodes[cand.path] = walk::Node{30'000'000, 30'000'000, 1, kNow, kNow, 3, false};
  }

  std::vector<std::string> reports;
  std::vector<model::Item> items;
  {
    GitAsker asker(tools, home_);
    // As the walk does: every candidate as it is found, in no fixed order.
    for (auto it = w.candidates.rbegin(); it != w.candidates.rend(); ++it) {
      asker.found(*it, w.units.count(*it->root) && w.units.at(*it->root) == walk::UnitKind::RepoRoot);
    }
    append_projects(items, w, home_, asker, {},
                    [&](const std::string& m, float) { reports.push_back(m); }, kNow,
                    fsx::Fs::real());
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"Asking git about 3 build folders",
                                               "Asked git about 3 projects; checking what's running"}));

  std::map<std::string, std::vector<std::string>> asked;  // by folder
  for (const std::string& call : lines_in(tmp_ / "calls")) {
    // Every question runs with the repository's programs switched off.
    EXPECT_NE(call.find("-c core.fsmonitor=false -c core.hooksPath=/dev/null"), std::string::npos)
        << call;
    const auto at_dir = call.find(" -C ") + 4;
    const std::string dir = call.substr(at_dir, call.find(' ', at_dir) - at_dir);
    asked[dir].push_back(call.substr(call.find(' ', at_dir) + 1));
  }
  for (auto& [dir, calls] : asked) std::sort(calls.begin(), calls.end());
  const std::vector<std::string> info = kInfoCalls;
  std::vector<std::string> c_calls = info;
  c_calls.push_back("--literal-pathspecs ls-files -- build");
  std::sort(c_calls.begin(), c_calls.end());
  EXPECT_EQ(asked, (std::map<std::string, std::vector<std::string>>{
                       {a, info}, {b, {"--literal-pathspecs ls-files -- dist"}}, {c, c_calls}}));

  // The answers reach the items.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, a + "/node_modules");
  EXPECT_EQ(items[0].flags, (std::vector<std::string>{"uncommitted:2", "unpushed:1"}));
  EXPECT_EQ(items[1].path, c + "/build");
  EXPECT_EQ(items[2].path, p + "/node_modules");
  EXPECT_TRUE(items[2].flags.empty());
}

// A repository is asked about once the walk has measured one of its folders
// that counts at the item floor or above: no item reads the answers of one
// whose folders are all smaller. The items are those of asking every root.
TEST_F(ScanPassTest, GitIsAskedAboutRepositoriesWhoseFoldersBecomeItems) {
  probe::Tools tools = fake_git_tools(tmp_.path());
  struct Case {
    const char* repo;
    const char* folder;
    bool generic;
    std::uint64_t alloc;
    std::vector<std::string> calls;  // what git is asked in the repository, sorted
  };
  const std::vector<std::string> info = kInfoCalls;
  auto with = [](std::vector<std::string> calls, const std::string& more) {
    calls.push_back(more);
    std::sort(calls.begin(), calls.end());
    return calls;
  };
  const Case cases[] = {
      {"large", "node_modules", false, kItemFloorBytes, info},
      {"small", "node_modules", false, kItemFloorBytes - 1, {}},
      {"small-untracked", "dist", true, 1'000'000, {"--literal-pathspecs ls-files -- dist"}},
      {"large-untracked", "build", true, 30'000'000,
       with(info, "--literal-pathspecs ls-files -- build")},
      {"large-tracked", "dist", true, 30'000'000, {"--literal-pathspecs ls-files -- dist"}},
  };
  walk::Walk w;
  for (const Case& c : cases) {
    const std::string repo = folder(std::string("code/") + c.repo);
    if (std::string(c.repo) == "large-tracked") folder("code/large-tracked/dist/TRACKED");
    w.units[repo] = walk::UnitKind::RepoRoot;
    walk::Candidate cand = candidate(repo + "/" + c.folder, repo);
    cand.generic = c.generic;
    w.candidates.push_back(cand);
    w.nodes[cand.path] = walk::Node{c.alloc, c.alloc, 1, kNow, kNow, 3, false};
  }
  std::vector<std::string> reports;
  std::vector<model::Item> items;
  {
    GitAsker asker(tools, home_, GitAsker::kWorkers, /*eager=*/0);
    for (const walk::Candidate& cand : w.candidates) {
      asker.found(cand, true);
      asker.measured(cand.path, w.nodes.at(cand.path).alloc);  // as the walk: once walked
    }
    append_projects(items, w, home_, asker, {},
                    [&](const std::string& m, float) { reports.push_back(m); }, kNow,
                    fsx::Fs::real());
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"Asking git about 4 build folders",
                                               "Asked git about 4 projects; checking what's running"}));
  std::map<std::string, std::vector<std::string>> asked;
  for (const std::string& call : lines_in(tmp_ / "calls")) {
    const auto at_dir = call.find(" -C ") + 4;
    const std::string dir = call.substr(at_dir, call.find(' ', at_dir) - at_dir);
    asked[dir].push_back(call.substr(call.find(' ', at_dir) + 1));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    std::vector<std::string> got = asked[home_ + "/code/" + c.repo];
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.calls);
  }
  // The first repositories found are asked whatever their folders' size, the
  // rest only as above; git itself only once an item may read the answers:
  // here, without a helper, that is git's every question.
  std::filesystem::remove(tmp_ / "calls");
  {
    GitAsker asker(tools, home_, GitAsker::kWorkers, /*eager=*/1);
    for (const char* repo : {"small", "large"}) {
      const walk::Candidate cand = candidate(home_ + "/code/" + repo + "/other", home_ + "/code/" + repo);
      asker.found(cand, true);
      asker.measured(cand.path, 1'000'000);
    }
    auto asked_in = [&](const char* repo) {
      const std::string dir = " -C " + home_ + "/code/" + repo + " ";
      const auto calls = lines_in(tmp_ / "calls");
      return std::count_if(calls.begin(), calls.end(),
                           [&](const std::string& c) { return c.find(dir) != std::string::npos; });
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(asked_in("small"), 0) << "git was asked what no item reads";
    EXPECT_EQ(asked_in("large"), 0);
    // Once its folder is found large, the eager repository's git questions
    // are asked without anyone waiting for them.
    asker.measured(home_ + "/code/small/other", 30'000'000);
    for (int i = 0; i < 100 && asked_in("small") < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(asked_in("small"), 4);
    EXPECT_EQ(asked_in("large"), 0);
  }

  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, home_ + "/code/large-untracked/build");
  EXPECT_EQ(items[1].path, home_ + "/code/large/node_modules");
  for (const model::Item& item : items) {
    EXPECT_EQ(item.flags, (std::vector<std::string>{"uncommitted:2", "unpushed:1"}));
  }
}

TEST_F(ScanPassTest, GitQuestionsRunSideBySideWithinThePoolsBound) {
  probe::Tools tools = fake_git_tools(tmp_.path(), /*slow=*/true);
  std::vector<std::string> repos;
  for (int i = 0; i < 4; ++i) repos.push_back(folder("r" + std::to_string(i)));
  std::size_t most = 0;
  {
    GitAsker asker(tools, home_, 3);
    for (const std::string& r : repos) {
      asker.found(candidate(r + "/node_modules", r), true);
      asker.measured(r + "/node_modules", 30'000'000);  // as the walk does, once measured
    }
    for (const std::string& r : repos) EXPECT_EQ(asker.info(r).unpushed, 1u);
    most = asker.most_at_once();
  }
  EXPECT_EQ(lines_in(tmp_ / "calls").size(), 4u * 4);
  const auto counts = lines_in(tmp_ / "counts");
  ASSERT_EQ(counts.size(), 4u * 4);
  int running = 0;
  for (const std::string& n : counts) running = std::max(running, std::stoi(n));
  // Three questions at a time, each with its four git processes side by side.
  EXPECT_LE(running, 3 * 4) << "more git processes at once than the pool allows";
  EXPECT_LE(most, 3u);
  EXPECT_GE(running, 5) << "the questions, or a repository's git processes, ran one after another";
}

// A git that blocks on every question about a repository whose folder's
// name starts with `held`: it opens `fifo`, which nobody writes to and its
// sandbox lets it read, then answers as `git` in the same process (it may
// start nothing).
std::string holding_git(const std::string& folder, const std::string& git, const std::string& held,
                        const std::string& fifo) {
  return testing::write_tool(folder, "holding-git", R"(prev=; dir=
for a in "$@"; do [ "$prev" = -C ] && dir=$a; prev=$a; done
case "$dir" in */)" + held + R"(*) read -r line < ')" + fifo + R"(' ;; esac
. ')" + git + "'");
}

// Git's work has one budget per scan: however many repositories hold git,
// nothing runs past one limit after the walk, and the questions still
// queued then answer unknown at once. What happened is checked, not how
// long it took (a wall-time bound cannot hold on a loaded machine): each
// repository that holds git is asked one question at a time, so it holds one
// git, once at the first limit and once more in the second round at most,
// where each has its share of the time left. The plain repository found
// first is answered in full.
TEST_F(ScanPassTest, GitWorkEndsOneLimitAfterTheWalkHoweverManyRepositoriesHoldIt) {
  probe::Tools tools = fake_git_tools(tmp_.path());
  const std::string never = tmp_ / "never-written";
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  tools.git = holding_git(tmp_.path(), tools.git, "hold", never);
  tools.git_first_limit = std::chrono::milliseconds(200);
  tools.git_limit = std::chrono::milliseconds(1000);
  const std::string plain = folder("plain");
  std::vector<std::string> holders;
  for (int i = 0; i < 20; ++i) holders.push_back(folder("hold" + std::to_string(i)));
  {
    GitAsker asker(tools, home_, GitAsker::kWorkers, /*eager=*/0);
    for (const std::string& repo : {plain}) {
      asker.found(candidate(repo + "/target", repo), true);
      asker.measured(repo + "/target", 30'000'000);
    }
    for (const std::string& repo : holders) {
      asker.found(candidate(repo + "/target", repo), true);
      asker.measured(repo + "/target", 30'000'000);
    }
    asker.walk_ended();
    EXPECT_EQ(asker.info(plain), (probe::GitInfo{2, 1, 1'700'000'000, 0}));
    for (const std::string& repo : holders) {
      EXPECT_EQ(asker.answer(repo), (probe::GitAnswer{probe::GitInfo{}, true})) << repo;
    }
    asker.finish();
  }
  std::map<std::string, int> asked;
  int in_all = 0;
  for (const std::string& call : lines_in(tmp_ / "calls")) {
    for (const std::string& repo : holders) {
      if (call.find(" -C " + repo + " ") != std::string::npos) {
        ++asked[repo];
        ++in_all;
      }
    }
  }
  for (const auto& [repo, calls] : asked) EXPECT_LE(calls, 2) << repo << " held more than one git";
  // Side by side, four each, and a limit each would be 80 gits, four limits.
  EXPECT_LE(in_all, 2 * static_cast<int>(holders.size()));
}

// However many repositories hold git or its helper, and wherever the walk
// finds them, every plain repository is answered in full: a question that
// outlives the first limit sets its repository aside until the rest are
// answered, each repository set aside then gets its share of the time left,
// a crash is found without a hanging suspect holding anyone, and a
// helper stopped from outside costs only the time of the first limit. The
// stand-in helper answers plain repositories itself ("plainslow..." ones
// after 0.7 s), leaves two questions of "gitblock..." ones to git (which
// blocks on them), blocks on "hang..." ones and crashes on "crash..." ones
// (its whole group: all in flight).
TEST_F(ScanPassTest, EveryPlainRepositoryIsAnsweredWhateverHoldsItsNeighbours) {
  probe::Tools tools = fake_git_tools(tmp_.path());
  const std::string never = tmp_ / "never-written";
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  tools.git = holding_git(tmp_.path(), tools.git, "gitblock", never);
  tools.git_helper = tmp_ / "hostile-helper";
  std::ofstream(tools.git_helper) << R"(#!/bin/bash
while IFS= read -r -d "" n && IFS= read -r -d "" op; do
  IFS= read -r -d "" dir
  [ "$op" = tracks ] && IFS= read -r -d "" path
  case "$dir" in
    */crash*)
      end=$(( ${EPOCHREALTIME/./} + 50000 ))
      while (( ${EPOCHREALTIME/./} < end )); do :; done
      kill -SEGV 0 ;;
    */hang*) read -r line < ')" << never << R"(' ;;
    */plainslow*)
      end=$(( ${EPOCHREALTIME/./} + 700000 ))
      while (( ${EPOCHREALTIME/./} < end )); do :; done ;;
  esac
  if [ "$op" = tracks ]; then echo "$n 0"
  elif [[ "$dir" = */gitblock* ]]; then echo "$n ? 5 0 ? ."
  else echo "$n 1700000000 5 0 1 ."; fi
done
)";
  stdfs::permissions(tools.git_helper, stdfs::perms::owner_all);
  tools.git_first_limit = std::chrono::milliseconds(500);
  // The second round's, long enough for a plain repository that a loaded
  // machine held past the first, short enough for the 16 that hang to be
  // asked within the budget (four at a time).
  tools.git_helper_limit = std::chrono::milliseconds(2000);
  tools.git_limit = std::chrono::milliseconds(20'000);
  const probe::GitInfo plain_answer{0, 1, 1'700'000'000, 5};

  struct Row {
    const char* name;
    std::vector<std::string> order;  // as the walk finds them; "plain" ones are plain
    bool stop_first_helper = false;
  };
  auto many = [](const char* kind, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(kind + std::to_string(i));
    return names;
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Row rows[] = {
      {"git blocks on 30, found before the plain ones",
       join({many("gitblock", 30), many("plain", 3)})},
      {"the helper blocks on 16, found before the plain ones",
       join({many("hang", 16), many("plain", 3)})},
      {"3 crash the helper and 4 block it, among the plain ones",
       join({many("plaina", 2), many("crash", 3), many("hang", 4), many("plainb", 3),
             many("gitblock", 4), many("plainc", 2)})},
      // The slow one outlives the first limit and is set aside after them;
      // the second round asks four at a time.
      {"a plain one slower than the first limit, behind 8 that hold git",
       join({many("gitblock", 8), many("plainslow", 1)})},
      {"the same, the first helper stopped",
       join({many("plaina", 2), many("crash", 3), many("hang", 4), many("plainb", 3),
             many("gitblock", 4), many("plainc", 2)}),
       true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string base = "row" + std::to_string(n++) + "/";
    std::atomic<bool> done{false};
    std::vector<std::string> plain, hostile;
    {
      GitAsker asker(tools, home_, GitAsker::kWorkers, /*eager=*/0);
      std::thread stopper;
      if (row.stop_first_helper) {
        stopper = std::thread([&] {
          // The first helper asked about repositories (the one that read the
          // user's settings has ended by then), stopped as soon as it runs.
          while (!done && asker.helpers_started() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          const std::string ours = std::to_string(::getpid());
          while (!done) {
            for (const auto& entry : stdfs::directory_iterator("/proc")) {
              const std::string command = testing::read_proc_file(entry.path() / "cmdline");
              if (command.find(tools.git_helper) == std::string::npos) continue;
              const int pid = std::atoi(entry.path().filename().c_str());
              const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
              if (fd < 0) continue;
              std::istringstream status(testing::read_proc_file(entry.path() / "status"));
              std::string line;
              while (std::getline(status, line) && !line.starts_with("PPid:")) {
              }
              if (line.find(ours) != std::string::npos) {
                ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0);
                done = true;
              }
              ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
      }
      for (const std::string& name : row.order) {
        const std::string repo = folder(base + name);
        (name.starts_with("plain") ? plain : hostile).push_back(repo);
        asker.found(candidate(repo + "/target", repo), true);
        asker.measured(repo + "/target", 30'000'000);
      }
      asker.walk_ended();
      for (const std::string& repo : plain) {
        EXPECT_EQ(asker.answer(repo), (probe::GitAnswer{plain_answer, false})) << repo;
      }
      asker.finish();
      for (const std::string& repo : hostile) {
        const probe::GitAnswer got = asker.answer(repo);
        EXPECT_TRUE(got.lost) << repo;
        EXPECT_EQ(got.info.unpushed, std::nullopt) << repo;
      }
      done = true;
      if (stopper.joinable()) stopper.join();
    }
  }
}

// ---- Tools, games and runtimes ----

TEST(ScanToolsTest, SimulatorRuntimes) {
  const std::vector<probe::SimRuntime> runtimes = {
      {"A", "iOS 17.2", kItemFloorBytes, kNow - 10 * kDaySeconds},
      {"B", "iOS 16.4", kItemFloorBytes, kNow - 45 * kDaySeconds},
      {"C", "watchOS 10.0", kItemFloorBytes, std::nullopt},
      {"D", "tvOS 17.0", kItemFloorBytes - 1, kNow - 400 * kDaySeconds},
  };
  const auto items = runtime_items(runtimes, kNow);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "sim-runtime:A");
  EXPECT_EQ(items[0].path, std::nullopt);
  EXPECT_EQ(items[0].label, "iOS 17.2");
  EXPECT_EQ(items[0].lane, model::Lane::Active);
  EXPECT_EQ(items[0].why, "Unused for 10 days");
  EXPECT_EQ(items[0].command, "xcrun simctl runtime delete A");
  EXPECT_EQ(items[0].kind, "runtimes");
  EXPECT_EQ(items[1].lane, model::Lane::Suggestion);
  EXPECT_EQ(items[1].why, "Unused for 45 days");
  EXPECT_EQ(items[2].why, "Never used");
  EXPECT_EQ(items[2].idle_days, std::nullopt);
  EXPECT_EQ(items[2].lane, model::Lane::Suggestion);
}

TEST(ScanToolsTest, UnavailableDevicesAndDocker) {
  const auto three = unavailable_devices_item(3, 30'000'000);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->label, "3 unavailable simulator devices");
  EXPECT_EQ(three->id, "sim:unavailable");
  EXPECT_EQ(three->lane, model::Lane::Planned);
  EXPECT_EQ(three->bytes, 30'000'000u);
  EXPECT_FALSE(unavailable_devices_item(2, 19'999'999));
  EXPECT_FALSE(unavailable_devices_item(0, 30'000'000));

  const auto items = docker_items({{"Images", 12, 5, 2'000'000'000},
                                   {"Build Cache", 40, 0, 100'000'000},
                                   {"Containers", 3, 1, 5'000'000'000},
                                   {"Local Volumes", 3, 1, 5'000'000'000},
                                   {"Images", 3, 4, 99'999'999}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "docker:images");
  EXPECT_EQ(items[0].why, "7 of 12 images unused");
  EXPECT_EQ(items[0].command, "docker image prune -a -f");
  EXPECT_EQ(items[1].id, "docker:build-cache");
  EXPECT_EQ(items[1].replace, model::Replace::Rebuild);
  EXPECT_EQ(items[1].command, "docker builder prune -a -f");
}

TEST_F(ScanPassTest, NodeVersionsProtectTheDefaultAndPins) {
  const std::string versions = node_versions_folder(home_);
  for (const char* v : {"v18.19.0", "v20.11.0", "v21.1.0", "v22.0.0"}) {
    node(folder(std::string(".nvm/versions/node/") + v), kItemFloorBytes, kNow - 9 * kDaySeconds);
  }
  node(at(".nvm/versions/node/v22.0.0"), kItemFloorBytes - 1);
  const auto items = node_items(versions, "20", {"v18", ""}, walk_, kNow, fsx::Fs::real());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Node v21.1.0");
  EXPECT_EQ(items[0].id, at(".nvm/versions/node/v21.1.0"));
  EXPECT_EQ(items[0].why, "Not nvm's default, and no project pins it");
  EXPECT_EQ(items[0].lane, model::Lane::Suggestion);
  EXPECT_DOUBLE_EQ(*items[0].idle_days, 9.0);
  // An empty pin protects nothing; without a default all three large ones show.
  EXPECT_EQ(node_items(versions, "", {""}, walk_, kNow, fsx::Fs::real()).size(), 3u);
}

// nvm writes aliases, not versions, for "nvm install node" and "--lts", and
// projects pin them too; the version they lead to is the one in use.
TEST_F(ScanPassTest, NodeAliasesProtectTheVersionTheyLeadTo) {
  const std::string versions = node_versions_folder(home_);
  for (const char* v : {"v9.11.2", "v18.19.0", "v20.11.0", "v22.1.0"}) {
    node(folder(std::string(".nvm/versions/node/") + v), kItemFloorBytes, kNow - 9 * kDaySeconds);
  }
  const auto write = [&](const std::string& rel, const std::string& text) {
    file(rel);
    std::ofstream(at(rel)) << text;
  };
  write(".nvm/alias/lts/*", "lts/iron\n");
  write(".nvm/alias/lts/iron", "v20.11.0\n");
  write(".nvm/alias/lts/hydrogen", "v18.19.0");
  write(".nvm/alias/loop", "loop");
  write(".secret", "v9.11.2");
  const auto offered = [&](const std::string& wanted, std::vector<std::string> pins) {
    std::vector<std::string> labels;
    for (const auto& item : node_items(versions, wanted, pins, walk_, kNow, fsx::Fs::real())) {
      labels.push_back(item.label);
    }
    std::sort(labels.begin(), labels.end());  // in the listing's order, which the disk picks
    return labels;
  };
  using L = std::vector<std::string>;
  // The newest by number, not by text: 22 > 9.
  EXPECT_EQ(offered("node", {}), (L{"Node v18.19.0", "Node v20.11.0", "Node v9.11.2"}));
  EXPECT_EQ(offered("stable", {}), (L{"Node v18.19.0", "Node v20.11.0", "Node v9.11.2"}));
  EXPECT_EQ(offered("lts/*", {"lts/hydrogen"}), (L{"Node v22.1.0", "Node v9.11.2"}));
  // A loop, an alias that leaves the alias folder, or one that is missing
  // leads nowhere and protects nothing, as before.
  EXPECT_EQ(offered("loop", {"../../.secret", "lts/gone"}).size(), 4u);
}

TEST_F(ScanPassTest, SteamGames) {
  const std::string steam = steam_folder(home_);
  auto manifest = [&](const std::string& id, const std::string& body) {
    file("Library/Application Support/Steam/steamapps/appmanifest_" + id + ".acf");
    std::ofstream(steam + "/appmanifest_" + id + ".acf") << "\"AppState\"\n{\n" << body << "}\n";
  };
  auto game = [&](const std::string& dir, std::int64_t newest, std::uint64_t bytes = kItemFloorBytes) {
    node(steam + "/common/" + dir, bytes, newest);
  };
  manifest("570", "\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota 2\"\n\t\"installdir\"\t\t\"dota 2 beta\"\n"
                  "\t\"LastPlayed\"\t\t\"" + std::to_string(kNow - 90 * kDaySeconds) + "\"\n");
  game("dota 2 beta", kNow);
  manifest("10", "\"appid\" \"10\"\n\"name\" \"Fresh\"\n\"installdir\" \"fresh\"\n\"LastPlayed\" \"0\"\n");
  game("fresh", kNow - 20 * kDaySeconds);
  manifest("11", "\"appid\" \"11\"\n\"name\" \"Missing\"\n\"installdir\" \"missing\"\n");
  manifest("12", "\"appid\" \"12\"\n\"name\" \"Small\"\n\"installdir\" \"small\"\n");
  game("small", kNow, kItemFloorBytes - 1);
  manifest("13", "\"appid\" \"13\"\n\"installdir\" \"noname\"\n");
  game("noname", kNow);
  // Install folders that leave the store's folder, and an id that is no number.
  manifest("14", "\"appid\" \"14\"\n\"name\" \"Escape\"\n\"installdir\" \"../../../Documents\"\n");
  node(steam + "/common/../../../Documents", 10 * kItemFloorBytes, kNow - 400 * kDaySeconds);
  manifest("15", "\"appid\" \"15\"\n\"name\" \"Absolute\"\n\"installdir\" \"" + at("Music") + "\"\n");
  node(steam + "/common/" + at("Music"), 10 * kItemFloorBytes, kNow - 400 * kDaySeconds);
  node(at("Music"), 10 * kItemFloorBytes, kNow - 400 * kDaySeconds);
  manifest("16", "\"appid\" \"16 --x\"\n\"name\" \"Odd\"\n\"installdir\" \"odd\"\n");
  game("odd", kNow - 400 * kDaySeconds);
  file("Library/Application Support/Steam/steamapps/appmanifest_.acf");  // too short a name: 16 bytes, but no id
  ASSERT_EQ(::mkfifo((steam + "/appmanifest_99.acf").c_str(), 0600), 0);  // must not block

  auto items = steam_items(steam, walk_, kNow, fsx::Fs::real());
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.label < b.label; });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "Dota 2");
  EXPECT_EQ(items[0].id, steam + "/common/dota 2 beta");
  EXPECT_EQ(items[0].command, "open steam://uninstall/570");
  EXPECT_EQ(items[0].why, "Last played 90 days ago");
  EXPECT_EQ(items[0].lane, model::Lane::Suggestion);
  EXPECT_EQ(items[0].kind, "games");
  EXPECT_EQ(items[1].label, "Fresh");
  EXPECT_EQ(items[1].why, "Never played");
  EXPECT_DOUBLE_EQ(*items[1].idle_days, 20.0);
  EXPECT_EQ(items[1].lane, model::Lane::Active);
}

// ---- Personal media, libraries and areas ----

TEST_F(ScanPassTest, PhotosAndMusicLibraries) {
  node(at("Pictures/Photos Library.photoslibrary"), kItemFloorBytes, kNow - 2 * kDaySeconds);
  node(at("Pictures/Trip.photoslibrary"), kItemFloorBytes);
  node(at("Pictures/Small.photoslibrary"), 10'000'000);
  node(at("Desktop/Elsewhere.photoslibrary"), kItemFloorBytes);
  node(at("Pictures/sub/Deep.photoslibrary"), kItemFloorBytes);
  node(at("Music/Music"), kItemFloorBytes);
  const auto items = library_items(home_, walk_, kNow, fsx::Fs::real());
  EXPECT_EQ(labels(items),
            (std::vector<std::string>{"Photos library", "Trip", "Music library"}));
  EXPECT_EQ(items[0].lane, model::Lane::Map);
  EXPECT_EQ(items[0].replace, model::Replace::Gone);
  EXPECT_EQ(items[0].kind, "libraries");
  EXPECT_TRUE(items[0].command.empty());
  EXPECT_DOUBLE_EQ(*items[0].idle_days, 2.0);
  EXPECT_EQ(items[1].idle_days, std::nullopt);
  EXPECT_EQ(items[2].back, "Your own music and anything you added to it");
}

TEST(ScanMediaTest, BigFilesBecomeInstallersOrMedia) {
  const std::string h = "/h";
  auto big = [](std::string path, std::int64_t days, std::string types = "",
                std::optional<std::string> source = std::nullopt) {
    return BigFileFacts{{std::move(path), 500'000'000, kNow - days * kDaySeconds},
                        std::move(types), std::move(source)};
  };
  std::vector<BigFileFacts> files = {
      big("/h/Downloads/tool.dmg", 45, "", "https://example.com/dl/tool.dmg"),
      big("/h/Downloads/new.pkg", 3, "", "https://example.org/new.pkg"),
      big("/h/Downloads/backup.zip", 1),
      big("/h/Documents/backup.zip", 1),
      big("/h/Documents/archive.dmg", 12),
      big("/h/Movies/holiday.MP4", 5),
      big("/h/Desktop/clip.bin", 5, "public.movie\npublic.audiovisual-content\n"),
      big("/h/Documents/notes.txt", 5),
  };
  std::vector<model::Item> items;
  std::vector<model::MediaFlag> media;
  judge_big_files(h, files, kNow, items, media);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].label, "tool.dmg");
  EXPECT_EQ(items[0].back, "Download it again from example.com");
  EXPECT_EQ(items[0].lane, model::Lane::Suggestion);
  EXPECT_EQ(items[0].why, "Downloaded 45 days");
  EXPECT_EQ(items[0].replace, model::Replace::Download);
  EXPECT_EQ(items[0].kind, "installers");
  EXPECT_EQ(items[0].command, rm_command("/h/Downloads/tool.dmg"));
  EXPECT_EQ(items[1].lane, model::Lane::Active);
  EXPECT_EQ(items[2].label, "backup.zip");
  EXPECT_EQ(items[2].back, "No record of where it came from");
  EXPECT_EQ(items[2].replace, model::Replace::Gone);
  EXPECT_EQ(items[2].lane, model::Lane::Map);
  EXPECT_EQ(items[2].why, "Downloaded 1 day");
  EXPECT_EQ(items[3].path, "/h/Documents/archive.dmg");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].guess, "Personal media");
  EXPECT_EQ(media[0].why, "in your Movies folder");
  EXPECT_EQ(media[1].path, "/h/Desktop/clip.bin");
  EXPECT_EQ(media[1].guess, "Personal media");
  EXPECT_EQ(media[1].why, "no sign of where it came from");
}

TEST(ScanMediaTest, AreasSplitTheDisk) {
  walk::NodeMap nodes;
  auto top = [&](const std::string& path, std::uint64_t alloc) {
    nodes[path] = walk::Node{alloc, alloc, 1, 0, 0, 1, false};
  };
  top("/h/Library", 40'000'000'000);
  top("/h/Documents", 30'000'000'000 + 499'999'999);
  top("/h/Movies", 20'000'000'000);
  nodes["/h/Library/Caches"] = walk::Node{1, 1, 1, 0, 0, 2, false};
  std::vector<model::Item> items{item_at("/h/Library/Caches/x", std::nullopt, model::Lane::Planned),
                                 item_at("/h/Documents/y", std::nullopt, model::Lane::Planned),
                                 item_at("/h/Libraryx", std::nullopt, model::Lane::Planned)};
  items[0].bytes = 30'000'000'000;
  items[1].bytes = 30'000'000'000;
  items[2].bytes = 5;
  model::Item tool;
  tool.id = "docker:images";
  tool.bytes = 7'000'000'000;
  items.push_back(tool);
  walk::Totals total;
  total.alloc = 150'000'000'000;
  const auto got = areas(items, nodes, total, 200'000'000'000, access::Access{{}, true});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (model::Area{"Movies", "/h/Movies", 20'000'000'000}));
  EXPECT_EQ(got[1], (model::Area{"Library", "/h/Library", 10'000'000'000}));
  // 150 GB home - 60 GB of items - 30 GB of areas.
  EXPECT_EQ(got[2], (model::Area{"Other files in your home folder", std::nullopt, 60'000'000'000}));
  EXPECT_EQ(got[3], (model::Area{"Apps, the system, and other users", std::nullopt, 50'000'000'000}));

  const auto limited = areas(items, nodes, total, 200'000'000'000, access::Access{{}, false});
  EXPECT_EQ(limited.back().label, "Apps, the system, and folders Quorvane can't open");
  // A home folder measured larger than the volume's used bytes: no last area.
  EXPECT_EQ(areas(items, nodes, total, 100'000'000'000, access::Access{{}, true}).size(), 3u);
}

TEST(ScanFrameTest, NestedAndDuplicateItemsGo) {
  auto at_path = [](const std::string& id, std::optional<std::string> path) {
    model::Item i;
    i.id = id;
    i.path = std::move(path);
    return i;
  };
  std::vector<model::Item> items{at_path("/a/x", "/a/x"),         at_path("/a/x/y", "/a/x/y"),
                                 at_path("/a/xy", "/a/xy"),       at_path("/a/x-c", "/a/x-c"),
                                 at_path("/a/x-c/z", "/a/x-c/z"), at_path("docker:images", {}),
                                 at_path("/a/x", "/a/x"),         at_path("docker:images", {}),
                                 at_path("/a/x/y/z", "/a/x/y/z")};
  remove_nested_and_duplicates(items);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"/a/x", "/a/xy", "/a/x-c", "docker:images"}));
}

}  // namespace
}  // namespace qv::scan
