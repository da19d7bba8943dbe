#include "path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::path_text {
namespace {

// Every rule that asks whether a path lies in a folder asks this one table's
// question; the empty text and the root are where older copies disagreed.
TEST(PathTextTest, ContainmentComparesWholeComponents) {
  struct Row {
    const char* path;
    const char* folder;
    bool at_or_below;
    bool below;
  };
  const Row rows[] = {
      {"/a/b", "/a/b", true, false},
      {"/a/b/c", "/a/b", true, true},
      {"/a/bc", "/a/b", false, false},
      {"/a", "/a/b", false, false},
      {"/a//b/", "/a/b", true, false},
      {"/a/./b/c", "/a/b", true, true},
      {"/a/b/c", "/a/b/", true, true},
      {"/a/b/c", "/a//b/.", true, true},
      {"/a/../b", "/a", true, true},  // text only: ".." is a name here
      {"a/b", "/a/b", false, false},
      {"/a/b", "a", false, false},
      {"a/b/c", "a/b", true, true},
      {"a", "a", true, false},
      // The root holds every absolute path and nothing relative.
      {"/a/b", "/", true, true},
      {"/", "/", true, false},
      {"//", "/", true, false},
      {"a", "/", false, false},
      // An empty folder holds nothing, and an empty path lies nowhere.
      {"/a", "", false, false},
      {"a", "", false, false},
      {"", "", false, false},
      {"", "/", false, false},
      {"", "a", false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(at_or_below(row.path, row.folder), row.at_or_below)
        << '"' << row.path << "\" at or below \"" << row.folder << '"';
    EXPECT_EQ(below(row.path, row.folder), row.below)
        << '"' << row.path << "\" below \"" << row.folder << '"';
  }
}

TEST(PathTextTest, JoinPutsOneSlashBetween) {
  struct Row {
    const char* folder;
    const char* name;
    const char* want;
  };
  const Row rows[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"},    {"/", "b", "/b"},
      {"", "b", "/b"},     {"/a", "b/c", "/a/b/c"}, {"a", "b", "a/b"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(join(row.folder, row.name), row.want) << row.folder << " + " << row.name;
  }
}

TEST(PathTextTest, ExpandHomeKeepsTheRestInsideTheHomeFolder) {
  struct Row {
    const char* text;
    const char* home;
    const char* want;
  };
  const Row rows[] = {
      {"~/Library/Caches", "/home/ann", "/home/ann/Library/Caches"},
      {"~/x", "/home/ann/", "/home/ann/x"},
      {"~/", "/home/ann", "/home/ann/"},
      {"~//etc", "/home/ann", "/home/ann//etc"},  // never "/etc"
      {"~/Library", "/", "/Library"},
      {"~/Library", "", "Library"},  // no home: nothing absolute is guessed
      {"~", "/home/ann", "~"},
      {"~ann/x", "/home/ann", "~ann/x"},
      {"a/~/b", "/home/ann", "a/~/b"},
      {"/abs/path", "/home/ann", "/abs/path"},
      {"", "/home/ann", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(expand_home(row.text, row.home), row.want) << row.text << " in " << row.home;
  }
}

TEST(PathTextTest, ComponentsSkipEmptyAndDotButKeepDotDot) {
  EXPECT_EQ(components("//a/./b/../c/"), (std::vector<std::string_view>{"a", "b", "..", "c"}));
  EXPECT_TRUE(components("/").empty());
  EXPECT_TRUE(components("").empty());
}

}  // namespace
}  // namespace qv::path_text
