/*
 * Ties the three functions together: a table pins the exact bytes repair returns, and is_valid
 * must agree with whether repair left the input unchanged.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace qv::utf8 {
namespace {

TEST(Utf8Test, RepairReplacesMaximalInvalidSubparts) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string R(kReplacement);
  // E2 82 could still begin a character, so the pair becomes one U+FFFD; ED can't be followed by
  // A0, so the three surrogate bytes are each replaced on their own.
  const Row rows[] = {
      {"ascii", "abc", "abc"},
      {"two byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"truncated three byte", "a\xE2\x82z", "a" + R + "z"},
      {"truncated at end", "a\xE2\x82", "a" + R},
      {"overlong", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above max", "\xF4\x90\x80\x80", R + R + R + R},
      {"latin1 name", "r\xE9sum\xE9.pdf", "r" + R + "sum" + R + ".pdf"},
      {"four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(repair(row.in), row.out) << row.name;
    EXPECT_EQ(is_valid(row.in), row.in == row.out) << row.name;
    EXPECT_TRUE(is_valid(repair(row.in))) << row.name;
  }
}

TEST(Utf8Test, RepairedTextIsFlagged) {
  EXPECT_TRUE(maybe_repaired(repair("a\xFFz")));
  EXPECT_FALSE(maybe_repaired("plain/path"));
}

}  // namespace
}  // namespace qv::utf8
