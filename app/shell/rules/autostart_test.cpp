/*
 * Checks the login item's path, escaping and file handling. The path and escaping tests compare
 * plain strings; the others work on real files, in a temporary folder of their own where they
 * write. Written entries are also judged by desktop-file-validate, run through the shell, and that
 * test is skipped where the tool is missing.
 */
#include "autostart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell_fakes.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kValidator = "/usr/bin/desktop-file-validate";

// A file that can't be opened reads as empty text, so a missing entry shows up as a failed
// comparison.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// desktop-file-validate's verdict and its output.
std::pair<bool, std::string> validate(const std::string& file) {
  // The output lands beside the entry, so it counts among the files of the autostart folder.
  const std::string out = file + ".validate";
  const std::string command = std::string(kValidator) + " '" + file + "' > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code: the command must have ended normally
  // before its code is taken out. By then the output file is complete and can be read.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, read(out)};
}

std::string fresh_folder(const std::string& name) { return testing::unique_temp_folder(name); }

TEST(AutostartTest, TheEntryLivesInTheUsersAutostartFolder) {
  EXPECT_EQ(autostart_file_for("/home/ana", nullptr),
            "/home/ana/.config/autostart/com.veltrano.quorvane.desktop");
  // Two cases in one: the slash after the home folder is not doubled, and a relative XDG value is
  // passed over for the home folder.
  EXPECT_EQ(autostart_file_for("/home/ana/", "relative"),
            "/home/ana/.config/autostart/com.veltrano.quorvane.desktop");
  EXPECT_EQ(autostart_file_for("/home/ana", "/xdg/config/"),
            "/xdg/config/autostart/com.veltrano.quorvane.desktop");
  EXPECT_EQ(autostart_file_for(nullptr, nullptr), "/.config/autostart/com.veltrano.quorvane.desktop");
}

TEST(AutostartTest, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string program;
    std::optional<std::string> exec;
  };
  // The expected texts are C++ literals, so each backslash is written twice here. For the path
  // /opt/a"b/q the quote becomes \" inside the quotes and \\" as a string value, which the literal
  // spells as four backslashes and an escaped quote.
  const Case cases[] = {
      {"/usr/bin/quorvane", "\"/usr/bin/quorvane\""},
      {"/opt/My Apps/quorvane", "\"/opt/My Apps/quorvane\""},
      {"/opt/a\"b/q", "\"/opt/a\\\\\"b/q\""},
      {"/opt/$HOME/`id`/q", "\"/opt/\\\\$HOME/\\\\`id\\\\`/q\""},
      {"/opt/back\\slash/q", "\"/opt/back\\\\\\\\slash/q\""},
      {"/opt/100%/q", "\"/opt/100%%/q\""},
      {"/opt/line\nbreak/q", std::nullopt},
      {"/opt/tab\there/q", std::nullopt},
      {"/opt/\xff/q", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec_argument(c.program), c.exec) << c.program;
  }
}

TEST(AutostartTest, EnabledExactlyWhileTheFileExists) {
  const std::string config = fresh_folder("autostart-exists");
  const std::string file = config + "/autostart/com.veltrano.quorvane.desktop";
  // With the folder missing too, lstat gives ENOENT, which must read as "not enabled" and not as
  // an error.
  EXPECT_EQ(autostart_enabled(file).value(), false) << "no autostart folder";
  fs::create_directories(config + "/autostart");
  EXPECT_EQ(autostart_enabled(file).value(), false);
  // The content is no entry at all, which shows that only the file's existence counts.
  std::ofstream(file) << "written by someone else\n";
  EXPECT_EQ(autostart_enabled(file).value(), true);
  ASSERT_TRUE(disable_autostart(file));
  EXPECT_EQ(autostart_enabled(file).value(), false);
  EXPECT_TRUE(disable_autostart(file)) << "disabling a missing item changes nothing";
  // The name is free again after the removal above, so the link can be made there.
  fs::create_symlink(config + "/nowhere", file);
  EXPECT_EQ(autostart_enabled(file).value(), true) << "a dangling link is a file that exists";
}

TEST(AutostartTest, EnablingWritesAValidEntryAndReplacesWhatWasThere) {
  if (access(kValidator, X_OK) != 0) GTEST_SKIP() << kValidator << " is not installed";
  const std::string config = fresh_folder("autostart-write");
  const std::string file = config + "/autostart/com.veltrano.quorvane.desktop";
  // Both programs are written to the same file, so the second round also proves that an existing
  // entry is replaced. Its path holds a space, quotes, a dollar sign, a percent sign and a
  // backslash.
  for (const std::string& program :
       {std::string("/usr/bin/quorvane"), std::string("/opt/My \"Apps\"/$x/100%/back\\slash/q")}) {
    ASSERT_TRUE(enable_autostart(file, program)) << program;
    const std::string entry = read(file);
    // The line breaks on both sides pin the value to a whole line. The expected value comes from
    // exec_argument itself, so its escapes are proved by the table test and the validator, not
    // here.
    EXPECT_THAT(entry, ::testing::HasSubstr("\nExec=" + exec_argument(program).value() + "\n"));
    EXPECT_THAT(entry, ::testing::StartsWith("[Desktop Entry]\nType=Application\nName=Quorvane\n"));
    auto [valid, said] = validate(file);
    EXPECT_TRUE(valid) << program << "\n" << said;
    EXPECT_EQ(said.find("error"), std::string::npos) << said;
  }
  // Both rounds write the same two names, so a third file could only be a leftover.
  EXPECT_EQ(std::distance(fs::directory_iterator(config + "/autostart"), fs::directory_iterator()),
            2)
      << "the entry and the validator's output; no temporary file left";
}

TEST(AutostartTest, ALinkAtTheEntrysNameIsReplacedNotFollowed) {
  const std::string config = fresh_folder("autostart-link");
  fs::create_directories(config + "/autostart");
  const std::string victim = config + "/victim";
  std::ofstream(victim) << "keep me\n";
  const std::string file = config + "/autostart/com.veltrano.quorvane.desktop";
  fs::create_symlink(victim, file);
  // Writing through the link would overwrite the victim; the rename puts a plain file in the
  // link's place.
  ASSERT_TRUE(enable_autostart(file, "/usr/bin/quorvane"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read(victim), "keep me\n");

  // The path is refused before anything is written, so the entry from the call above must survive.
  Status refused = enable_autostart(file, "/opt/line\nbreak/q");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.message(), "The program's path can't be written in a login item");
  EXPECT_THAT(read(file), ::testing::HasSubstr("Exec=\"/usr/bin/quorvane\"")) << "left as it was";
}

TEST(AutostartTest, TheRunningProgramIsItsRealPath) {
  Result<std::string> program = running_program();
  ASSERT_TRUE(program);
  // The expected path is resolved by the standard library, independently of the realpath call
  // under test.
  EXPECT_EQ(*program, fs::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace qv::shell
