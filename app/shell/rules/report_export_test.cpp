/*
 * Checks the report's name, the choice of its folder and the write itself. The name and folder
 * tests are tables over pure functions. The write tests use real temporary folders and look at
 * what is left on disk afterwards: contents, permissions, links and the number of entries. The
 * expected error texts are those of Linux.
 */
#include "report_export.h"

#include <sys/stat.h>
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

// A file that can't be opened reads as an empty string, so callers compare with text that isn't
// empty.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fresh_folder(const std::string& name) { return testing::unique_temp_folder(name); }

TEST(ReportNameTest, IsTheDateInUtc) {
  struct Case {
    std::int64_t now;
    const char* name;
  };
  // The two values around 1'735'689'600 are one second apart and fall in different years. The
  // negative one counts as 0, and the last shows a year that grows to five digits.
  const Case cases[] = {
      {1'740'781'800, "Quorvane report 2025-02-28.md"},  // 22:30 UTC, whatever the zone
      {1'740'787'800, "Quorvane report 2025-03-01.md"},  // 00:10 UTC
      {1'709'208'000, "Quorvane report 2024-02-29.md"},
      {1'735'689'599, "Quorvane report 2024-12-31.md"},
      {1'735'689'600, "Quorvane report 2025-01-01.md"},
      {1'741'305'600, "Quorvane report 2025-03-07.md"},
      {0, "Quorvane report 1970-01-01.md"},
      {-86'401, "Quorvane report 1970-01-01.md"},  // a clock before 1970
      {253'402'300'800, "Quorvane report 10000-01-01.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(report_file_name(c.now), c.name) << c.now;
}

TEST(DownloadsFolderTest, FollowsTheUserDirsFileElseDownloads) {
  struct Case {
    const char* home;
    std::optional<std::string_view> user_dirs;
    const char* folder;
  };
  // In the row with the quoted folder name, the C++ literal puts a backslash and a quote into the
  // file's text, and the parser must return the quote alone. The home with a trailing slash must
  // not lead to a double one.
  const Case cases[] = {
      {"/home/ana", std::nullopt, "/home/ana/Downloads"},
      {"/home/ana/", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/ana/Downloads"},
      {"/home/ana",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/home/ana/Téléchargements"},
      {"/home/ana", "XDG_DOWNLOAD_DIR=\"/data/ana/in\"\n", "/data/ana/in"},
      {"/home/ana", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Stuff\\\"\"\n", "/home/ana/My \"Stuff\""},
      {"/home/ana", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ana"},
      {"/home/ana", "XDG_DOWNLOAD_DIR=\"relative/in\"\n", "/home/ana/Downloads"},
      {"/home/ana", "XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "/home/ana/Downloads"},
      {"/home/ana", "XDG_DOWNLOAD_DIRS=\"/elsewhere\"\n", "/home/ana/Downloads"},
      {"/", std::nullopt, "/Downloads"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(downloads_folder_for(c.home, c.user_dirs), c.folder)
        << c.home << " " << c.user_dirs.value_or("(none)");
  }
}

TEST(WriteReportTest, WritesAndReplacesTheReport) {
  const std::string folder = fresh_folder("report-write");
  Result<std::string> first = write_report(folder, "Quorvane report 2025-03-07.md", "one\n");
  ASSERT_TRUE(first) << first.status().message();
  EXPECT_EQ(*first, folder + "/Quorvane report 2025-03-07.md");
  Result<std::string> second = write_report(folder, "Quorvane report 2025-03-07.md", "two\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(read(*second), "two\n") << "the second export of a day replaces the first";
  // Counts the folder's entries; hidden names count too, so a leftover temporary file, whose name
  // starts with a dot, would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

// The report names the user's folders and files: only its owner may read it,
// whatever the umask, and an earlier export left readable by others is
// replaced by a private one.
TEST(WriteReportTest, OnlyItsOwnerMayReadIt) {
  const std::string folder = fresh_folder("report-mode");
  const std::string name = "Quorvane report 2025-03-07.md";
  std::ofstream(folder + "/" + name) << "old\n";
  // Set by chmod rather than left to the umask, so the old file is readable by others wherever the
  // test runs.
  ASSERT_EQ(::chmod((folder + "/" + name).c_str(), 0644), 0);
  // With an empty umask nothing is masked out, so 0600 has to come from write_report itself. The
  // umask belongs to the whole process and is put back before an assertion can leave the test.
  const mode_t before = ::umask(0);
  Result<std::string> path = write_report(folder, name, "# report\n");
  ::umask(before);
  ASSERT_TRUE(path) << path.status().message();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteReportTest, NeverFollowsALinkPlantedAtItsName) {
  // Following the link would do harm in two ways: with a target it would overwrite the victim, and
  // without one it would create it.
  for (const bool dangling : {false, true}) {
    const std::string folder = fresh_folder("report-link");
    const std::string victim = folder + "/victim";
    if (!dangling) std::ofstream(victim) << "keep me\n";
    const std::string name = "Quorvane report 2025-03-07.md";
    fs::create_symlink(victim, folder + "/" + name);
    Result<std::string> path = write_report(folder, name, "# report\n");
    ASSERT_TRUE(path) << path.status().message();
    // is_symlink looks at the entry itself, whereas the read below would follow a link.
    EXPECT_FALSE(fs::is_symlink(*path)) << "the link itself is replaced";
    EXPECT_EQ(read(*path), "# report\n");
    if (dangling) {
      EXPECT_FALSE(fs::exists(victim)) << "nothing was created through the link";
    } else {
      EXPECT_EQ(read(victim), "keep me\n");
    }
  }
}

TEST(WriteReportTest, FailuresReplyTheSystemsErrorAndLeaveNothingBehind) {
  const std::string folder = fresh_folder("report-fail");
  // The folder doesn't exist and isn't created, so the call fails at its first open.
  Result<std::string> missing = write_report(folder + "/Downloads", "r.md", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.status().message(), "No such file or directory (os error 2)");

  // A folder at the final name lets the temporary file be written and fails at the rename, which
  // exercises the removal. The one entry counted below is this folder.
  fs::create_directory(folder + "/r.md");
  Result<std::string> onto_folder = write_report(folder, "r.md", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.status().message(), "Is a directory (os error 21)");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  std::ofstream(folder + "/plain") << "";
  // O_DIRECTORY turns a plain file down at the open, before a temporary file is made.
  Result<std::string> not_folder = write_report(folder + "/plain", "r.md", "x");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.status().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace qv::shell
