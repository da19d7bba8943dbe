#include "no_gl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "run.h"
#include "shell_fakes.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// The stand-in's two files, or only one of them, in a fresh folder; the
// library is the real vendor's, which loads.
std::string folder_with(const std::string& name, bool vendor_file, bool library) {
  const std::string folder = testing::unique_temp_folder(name);
  if (vendor_file) touch(folder + "/" + std::string(kEglStandInFile));
  if (library) {
    fs::copy_file(QV_EGL_STAND_IN_LIBRARY, folder + "/" + std::string(kEglStandInLibrary));
  }
  return folder;
}

// The release the stand-in was proven with, and no Mesa vendor files: the
// variable then holds the stand-in's file alone.
constexpr WebKitRelease kProven = kEglStandInProvenWith;
const std::vector<std::string> kNoVendorFolders;

// Sets the variables given (null: unset) for the life of a scope, and puts
// every one back afterwards.
class Environment final {
 public:
  explicit Environment(const std::map<std::string, const char*>& values) {
    for (const auto& [name, value] : values) {
      const char* was = std::getenv(name.c_str());
      saved_[name] = was ? std::optional<std::string>(was) : std::nullopt;
      set(name, value);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) set(name, value ? value->c_str() : nullptr);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  static void set(const std::string& name, const char* value) {
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The environment a program started through run:: is given, as it prints it.
std::vector<std::string> environment_of_a_started_program() {
  std::vector<std::string> lines;
  const auto ran = run::run("/usr/bin/env", {}, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(ran);
  return lines;
}

const std::map<std::string, const char*> kNothingChosen = {
    {"GDK_GL", nullptr},
    {"__EGL_VENDOR_LIBRARY_FILENAMES", nullptr},
    {"__EGL_VENDOR_LIBRARY_DIRS", nullptr},
    {"EGL_PLATFORM", nullptr}};

TEST(NoGlTest, TheStandInIsNamedWhereBothItsFilesAreUnlessTheUserChoseEgl) {
  const std::string both = folder_with("both", true, true);
  const std::string file_only = folder_with("file-only", true, false);
  const std::string library_only = folder_with("library-only", false, true);
  const std::string colon = testing::unique_temp_folder("with") + "/a:b";
  fs::create_directories(colon);
  touch(colon + "/" + std::string(kEglStandInFile));
  touch(colon + "/" + std::string(kEglStandInLibrary));
  const std::string named = both + "/" + std::string(kEglStandInFile);

  struct Case {
    const char* what;
    std::vector<std::string> folders;
    std::map<std::string, const char*> env;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"both files", {both}, {}, named},
      {"the first folder lacks one", {file_only, library_only, both}, {}, named},
      {"no folder has both", {file_only, library_only}, {}, std::nullopt},
      {"a colon would split glvnd's list", {colon, both}, {}, named},
      {"no folder", {}, {}, std::nullopt},
      {"the user's vendor files", {both}, {{"__EGL_VENDOR_LIBRARY_FILENAMES", "/x.json"}},
       std::nullopt},
      {"set even empty", {both}, {{"__EGL_VENDOR_LIBRARY_FILENAMES", ""}}, std::nullopt},
      {"the user's vendor folders", {both}, {{"__EGL_VENDOR_LIBRARY_DIRS", "/x"}}, std::nullopt},
      {"the user's platform", {both}, {{"EGL_PLATFORM", "wayland"}}, std::nullopt},
      {"other GL settings are not EGL's", {both}, {{"GDK_GL", "gles"}}, named},
  };
  for (const Case& c : cases) {
    const EnvLookup env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second;
    };
    EXPECT_EQ(egl_stand_in_file(c.folders, env), c.file) << c.what;
  }
  EXPECT_EQ(egl_stand_in_folders("/usr/bin").front(), "/usr/bin");
  EXPECT_THAT(egl_stand_in_folders(""), ::testing::IsEmpty());
}

TEST(NoGlTest, TheSettingsHoldForThisProcessAndNeverReachTheProgramsItStarts) {
  const Environment env(kNothingChosen);
  const std::string folder = folder_with("program", true, true);
  const std::string file = folder + "/" + std::string(kEglStandInFile);

  const NoGlSettings set = keep_gl_out(folder, kProven, kNoVendorFolders);
  EXPECT_EQ(set.gdk_gl, "GDK_GL=disable");
  EXPECT_EQ(set.egl_vendor_files, "__EGL_VENDOR_LIBRARY_FILENAMES=" + file);
  // This process, and so WebKit's helpers, which inherit its environment.
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), file.c_str());

  const std::vector<std::string> started = environment_of_a_started_program();
  EXPECT_THAT(started, Contains(::testing::StartsWith("PATH=")));
  EXPECT_THAT(started, Not(Contains(*set.gdk_gl)));
  EXPECT_THAT(started, Not(Contains(*set.egl_vendor_files)));
}

TEST(NoGlTest, WhatTheUserSetIsLeftAsItIsAndPassedOn) {
  auto with = kNothingChosen;
  with["GDK_GL"] = "gles";
  with["__EGL_VENDOR_LIBRARY_FILENAMES"] = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  const Environment env(with);

  const NoGlSettings set = keep_gl_out(folder_with("program", true, true), kProven);
  EXPECT_EQ(set.gdk_gl, std::nullopt);
  EXPECT_EQ(set.egl_vendor_files, std::nullopt);
  EXPECT_STREQ(std::getenv("GDK_GL"), "gles");

  const std::vector<std::string> started = environment_of_a_started_program();
  EXPECT_THAT(started, Contains("GDK_GL=gles"));
  EXPECT_THAT(started,
              Contains("__EGL_VENDOR_LIBRARY_FILENAMES=/usr/share/glvnd/egl_vendor.d/50_mesa.json"));
}

TEST(NoGlTest, WithoutTheStandInOnlyGdksGlIsTurnedOff) {
  const Environment env(kNothingChosen);
  const NoGlSettings set = keep_gl_out(folder_with("bare", false, true), kProven);
  EXPECT_EQ(set.gdk_gl, "GDK_GL=disable");
  EXPECT_EQ(set.egl_vendor_files, std::nullopt);
  EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
}

TEST(NoGlTest, AWebKitReleaseIsReadAsMajorDotMinor) {
  EXPECT_EQ(parse_webkit_release("2.50"), (WebKitRelease{2, 50}));
  EXPECT_EQ(parse_webkit_release("3.0"), (WebKitRelease{3, 0}));
  for (const char* bad : {"", "2", "2.", ".50", "2.50.6", "2.x", "-2.50", "2 .50"}) {
    EXPECT_EQ(parse_webkit_release(bad), std::nullopt) << bad;
  }
}

// The stand-in is named only with the WebKitGTK release it was proven with
// and a library that loads; otherwise EGL is the system's and the line for
// standard error says why.
TEST(NoGlTest, TheStandInIsLeftOutOnAnotherReleaseOrWhenItsLibraryDoesNotLoad) {
  const std::string good = folder_with("good", true, true);
  const std::string empty = folder_with("empty-library", true, false);
  touch(empty + "/" + std::string(kEglStandInLibrary));  // not a library at all
  struct Case {
    const char* what;
    std::string folder;
    WebKitRelease webkit;
    const char* says;  // null: named
  };
  const Case cases[] = {
      {"the proven release", good, kProven, nullptr},
      {"a later minor release", good, {2, 52}, "WebKitGTK 2.52 is not the release"},
      {"an earlier one", good, {2, 48}, "WebKitGTK 2.48 is not the release"},
      {"another major release", good, {3, 50}, "WebKitGTK 3.50 is not the release"},
      {"a library that does not load", empty, kProven, "EGL vendor cannot be loaded"},
  };
  for (const Case& c : cases) {
    const Environment env(kNothingChosen);
    const NoGlSettings set = keep_gl_out(c.folder, c.webkit, kNoVendorFolders);
    EXPECT_EQ(set.gdk_gl, "GDK_GL=disable") << c.what;
    if (c.says == nullptr) {
      EXPECT_EQ(set.egl_left_out, std::nullopt) << c.what;
      EXPECT_NE(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr) << c.what;
      continue;
    }
    EXPECT_EQ(set.egl_vendor_files, std::nullopt) << c.what;
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr) << c.what;
    ASSERT_TRUE(set.egl_left_out) << c.what;
    EXPECT_THAT(*set.egl_left_out, ::testing::HasSubstr(c.says)) << c.what;
    EXPECT_THAT(*set.egl_left_out, ::testing::HasSubstr("left to the system's drivers")) << c.what;
  }
  EXPECT_EQ(library_load_failure(QV_EGL_STAND_IN_LIBRARY), std::nullopt);
  EXPECT_THAT(library_load_failure(empty + "/" + std::string(kEglStandInLibrary)).value_or(""),
              ::testing::HasSubstr("libqv_egl_none.so"));
}

// Mesa's vendor files come after the stand-in, in glvnd's order; no other
// vendor's (another driver would be loaded whole), and nothing unreadable.
TEST(NoGlTest, MesasVendorFilesAreListedAfterTheStandIn) {
  const std::string etc = testing::unique_temp_folder("etc-vendors");
  const std::string share = testing::unique_temp_folder("share-vendors");
  const auto vendor = [](const std::string& path, const std::string& library) {
    std::ofstream(path) << R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")"
                        << library << "\"}}";
  };
  vendor(share + "/50_mesa.json", "libEGL_mesa.so.0");
  vendor(etc + "/60_mesa_copy.json", "/usr/lib/x86_64-linux-gnu/libEGL_mesa.so.0");
  vendor(share + "/10_nvidia.json", "libEGL_nvidia.so.0");
  vendor(share + "/40_mesa.txt", "libEGL_mesa.so.0");  // not a vendor file
  std::ofstream(share + "/30_broken.json") << "{\"ICD\": ";
  std::ofstream(share + "/35_odd.json") << R"({"ICD": {"library_path": 7}})";

  const std::vector<std::string> folders = {etc, share};
  EXPECT_THAT(mesa_vendor_files(folders),
              ::testing::ElementsAre(share + "/50_mesa.json", etc + "/60_mesa_copy.json"));
  EXPECT_THAT(mesa_vendor_files({testing::unique_temp_folder("none") + "/missing"}),
              ::testing::IsEmpty());

  const Environment env(kNothingChosen);
  const std::string program = folder_with("listed", true, true);
  const NoGlSettings set = keep_gl_out(program, kProven, folders);
  const std::string list = program + "/" + std::string(kEglStandInFile) + ":" + share +
                           "/50_mesa.json:" + etc + "/60_mesa_copy.json";
  EXPECT_EQ(set.egl_vendor_files, "__EGL_VENDOR_LIBRARY_FILENAMES=" + list);
  EXPECT_STREQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), list.c_str());
}

// The main window as the program started again is to show it.
const MainWindowBefore kShown{"index.html?tab=Map", Rect{12, 43, 880, 600}};

// After a web process ended unexpectedly the program starts again without
// the stand-in, once, and only when it named it. This process's environment
// is never changed for it: the core's threads read it.
TEST(NoGlTest, TheProgramStartsAgainOnceWithoutTheStandInAfterAFault) {
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  const char* const vendor = "__EGL_VENDOR_LIBRARY_FILENAMES";
  {
    const Environment env(kNothingChosen);
    ASSERT_TRUE(keep_gl_out(folder_with("dropped", true, true), kProven, kNoVendorFolders)
                    .egl_vendor_files);
    const std::string named = std::getenv(vendor);
    const std::vector<std::string> user = run::environment();
    const std::optional<EglRestart> restart = restart_without_egl_stand_in(user, kShown);
    ASSERT_TRUE(restart);
    EXPECT_THAT(restart->line, HasSubstr("ended unexpectedly"));
    EXPECT_THAT(
        restart->environment,
        Contains("QUORVANE_EGL_STAND_IN=dropped-main-window 12 43 880 600 index.html?tab=Map"));
    EXPECT_THAT(restart->environment, Not(Contains(StartsWith("__EGL_VENDOR_LIBRARY_FILENAMES="))));
    EXPECT_THAT(restart->environment, Not(Contains("GDK_GL=disable")))
        << "the program started sets it again as its own";
    EXPECT_THAT(restart->environment, Contains(StartsWith("PATH=")));
    EXPECT_STREQ(std::getenv(vendor), named.c_str()) << "this process's environment is unchanged";
    EXPECT_EQ(restart_without_egl_stand_in(user, kShown), std::nullopt) << "once";
  }
  {
    auto chosen = kNothingChosen;
    chosen["__EGL_VENDOR_LIBRARY_FILENAMES"] = "/mine.json";
    const Environment env(chosen);
    (void)keep_gl_out(folder_with("chosen", true, true), kProven, kNoVendorFolders);
    EXPECT_EQ(restart_without_egl_stand_in(run::environment(), std::nullopt), std::nullopt);
    EXPECT_STREQ(std::getenv(vendor), "/mine.json");
  }
  // The program started again: no stand-in, standard error says why, and a
  // second fault does not start it yet again.
  for (const std::string_view value :
       {kDroppedWithMainWindow, kDroppedWithoutMainWindow,
        std::string_view("dropped-main-window 12 43 880 600 index.html?tab=Map")}) {
    auto again = kNothingChosen;
    const std::string marker(value);
    again["QUORVANE_EGL_STAND_IN"] = marker.c_str();
    const Environment env(again);
    const NoGlSettings set =
        keep_gl_out(folder_with("again", true, true), kProven, kNoVendorFolders);
    EXPECT_EQ(set.egl_vendor_files, std::nullopt) << value;
    EXPECT_EQ(std::getenv(vendor), nullptr) << value;
    EXPECT_EQ(set.gdk_gl, "GDK_GL=disable") << "GDK's GL stays off: it never cost the pages";
    ASSERT_TRUE(set.egl_left_out) << value;
    EXPECT_THAT(*set.egl_left_out, HasSubstr("started again without the program's own EGL vendor"));
    EXPECT_EQ(main_window_before_restart(), parse_main_window_text(value)) << value;
    EXPECT_EQ(main_window_before_restart().has_value(), value != kDroppedWithoutMainWindow)
        << value;
    EXPECT_EQ(restart_without_egl_stand_in(run::environment(), kShown), std::nullopt) << value;
    EXPECT_THAT(environment_of_a_started_program(),
                Not(Contains(StartsWith("QUORVANE_EGL_STAND_IN="))))
        << "the programs it runs are not told";
  }
}

// The main window's page, place and size travel to the program started again
// in the variable's text; what the text cannot hold, or holds wrongly, gives
// the main page where a new window goes, never another page.
TEST(NoGlTest, TheMainWindowIsShownAgainAsItWas) {
  const MainWindowBefore plain{"index.html", std::nullopt};
  const MainWindowBefore maximized{"index.html?tab=History", std::nullopt, true};
  const MainWindowBefore placed{"index.html?tab=Map&sheet=ready", Rect{-20, 27, 880, 600}};
  for (const MainWindowBefore& window : {plain, maximized, placed}) {
    EXPECT_EQ(parse_main_window_text(main_window_text(window)), window) << main_window_text(window);
  }
  EXPECT_EQ(main_window_text(placed),
            "dropped-main-window -20 27 880 600 index.html?tab=Map&sheet=ready");
  struct Case {
    const char* text;
    std::optional<MainWindowBefore> expect;
  };
  const Case cases[] = {
      {"dropped-main-window", plain},  // as an earlier program wrote it
      {"dropped", std::nullopt},
      {"dropped-main-windows", std::nullopt},
      {"", std::nullopt},
      {"dropped-main-window 1 2 0 600 index.html", plain},  // no size
      {"dropped-main-window 1 2 x 600 index.html", plain},  // not a number
      {"dropped-main-window 1 2 880 index.html", plain},    // a number missing
      {"dropped-main-window 1 2 880 600 https://example.com/",
       MainWindowBefore{"index.html", Rect{1, 2, 880, 600}}},
      {"dropped-main-window 1 2 880 600 ../index.html",
       MainWindowBefore{"index.html", Rect{1, 2, 880, 600}}},
      {"dropped-main-window  maximized   index.html?tab=Map",
       MainWindowBefore{"index.html?tab=Map", std::nullopt, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_main_window_text(c.text), c.expect) << c.text;
  // A page it could not read back is written as the main page.
  EXPECT_EQ(main_window_text({"index.html?tab=a b", std::nullopt}),
            "dropped-main-window index.html");
  // A review's choices that make the address too long for the environment
  // are left behind; its tab and open sheets are not.
  std::string choices;
  while (choices.size() <= kHandedPageLimit) choices += "&off=%2Fhome%2Fann%2Fp%2Fnode_modules";
  EXPECT_EQ(main_window_text({"index.html?tab=Map" + choices + "&sheet=ready&step=files&privacy=1",
                              std::nullopt}),
            "dropped-main-window index.html?tab=Map&sheet=ready&privacy=1");
  EXPECT_EQ(main_window_text({"index.html?step=files" + choices, std::nullopt}),
            "dropped-main-window index.html");
  const std::string just_fits = "index.html?tab=Map" + choices.substr(0, kHandedPageLimit - 18);
  EXPECT_EQ(main_window_text({just_fits, std::nullopt}), "dropped-main-window " + just_fits);
}

}  // namespace
}  // namespace qv::shell
