/*
 * Checks the conversions between day numbers, dates and seconds at the edges where calendar
 * arithmetic tends to slip: leap days, dates before 1970, rollover and the limits of the year
 * range.
 */
#include "calendar.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qv::calendar {
namespace {

TEST(CalendarTest, DatesOfDaysAroundLeapDaysAndEras) {
  struct Row {
    std::int64_t days;
    Date date;
  };
  const Row rows[] = {
      {0, {1970, 1, 1}},
      {-1, {1969, 12, 31}},
      {19'782, {2024, 2, 29}},
      {19'783, {2024, 3, 1}},
      {11'016, {2000, 2, 29}},  // divisible by 400: a leap year
      {-25'508, {1900, 3, 1}},  // divisible by 100 only: no 29 February
      {-719'468, {0, 3, 1}},
      {-719'469, {0, 2, 29}},
      {2'932'897, {10'000, 1, 1}},
      // Beyond the years <chrono> can name: the nearest day it can.
      {INT64_MAX, {32'767, 12, 31}},
      {INT64_MIN, {-32'767, 1, 1}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(date_of(row.days), row.date) << row.days;
    // The two extreme inputs are clamped, so their dates stand for much nearer days and cannot
    // convert back to the input.
    if (row.days != INT64_MAX && row.days != INT64_MIN) {
      EXPECT_EQ(days_from(row.date.year, row.date.month, row.date.day), row.days) << row.days;
    }
  }
}

TEST(CalendarTest, MonthsAndDaysOutOfRangeRollOver) {
  EXPECT_EQ(days_from(2023, 13, 1), days_from(2024, 1, 1));
  EXPECT_EQ(days_from(2024, 0, 1), days_from(2023, 12, 1));
  EXPECT_EQ(days_from(2024, 3, 0), days_from(2024, 2, 29));
  EXPECT_EQ(days_from(2023, 2, 29), days_from(2023, 3, 1));
  EXPECT_EQ(days_from(2024, 1, 32), days_from(2024, 2, 1));
}

// Division that rounds toward zero would put -1 in day 0. Rounding down gives day -1, which runs
// from -86,400 to -1, so -86,401 falls in day -2.
TEST(CalendarTest, DayOfSecondsCountsTimesBefore1970AsTheEarlierDay) {
  EXPECT_EQ(day_of_seconds(0), 0);
  EXPECT_EQ(day_of_seconds(86'399), 0);
  EXPECT_EQ(day_of_seconds(86'400), 1);
  EXPECT_EQ(day_of_seconds(-1), -1);
  EXPECT_EQ(day_of_seconds(-86'400), -1);
  EXPECT_EQ(day_of_seconds(-86'401), -2);
}

}  // namespace
}  // namespace qv::calendar
