/*
 * Checks the gigabyte text from zero up to terabytes.
 */
#include "units.h"

#include <gtest/gtest.h>

namespace qv::units {
namespace {

TEST(FormatBytesTest, GigabytesWithOneDecimal) {
  // 49,999,999 bytes are 0.049999999 GB, which still rounds to 0.0.
  struct Row {
    std::uint64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0.0 GB"},
      {49'999'999, "0.0 GB"},
      {2'500'000'000, "2.5 GB"},
      {512'300'000'000, "512.3 GB"},
      {2'000'000'000'000, "2000.0 GB"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_bytes(row.bytes), row.text) << row.bytes;
}

}  // namespace
}  // namespace qv::units
