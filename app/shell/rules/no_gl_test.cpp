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

// The stand-in's two files, or only one of them, in a fresh folder.
std::string folder_with(const std::string& name, bool vendor_file, bool library) {
  const std::string folder = testing::unique_temp_folder(name);
  if (vendor_file) touch(folder + "/" + std::string(kEglStandInFile));
  if (library) touch(folder + "/" + std::string(kEglStandInLibrary));
  return folder;
}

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

  const NoGlSettings set = keep_gl_out(folder);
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

  const NoGlSettings set = keep_gl_out(folder_with("program", true, true));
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
  const NoGlSettings set = keep_gl_out(folder_with("bare", false, true));
  EXPECT_EQ(set.gdk_gl, "GDK_GL=disable");
  EXPECT_EQ(set.egl_vendor_files, std::nullopt);
  EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
}

}  // namespace
}  // namespace qv::shell
