// The scan's rules and passes, each on a small fixture: texts and thresholds
// at their exact boundaries, with walk results built by hand where the sizes
// matter and real temporary folders where the disk is asked.
#include "scan_rules.h"

#include <cmath>
#include <limits>
#include <string>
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
      {"/h/projects/app/node_modules", false},
      {"/h/projects/.vscode/extensions/node_modules", false},  // not directly in home
      {"/h/.vscode/extensionsX/a/node_modules", false},
      {"/h2/.vscode/extensions/a/node_modules", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inside_installed_software("/h", c.path), c.installed) << c.path;
  }
  EXPECT_EQ(node_installation_of("/opt/n/lib/node_modules"), "/opt/n");
  EXPECT_EQ(node_installation_of("/h/p/node_modules"), std::nullopt);
  EXPECT_EQ(node_installation_of("/lib/node_modules"), std::nullopt);
}

}  // namespace
}  // namespace qv::scan
