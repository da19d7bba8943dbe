// Days and dates of the proleptic Gregorian calendar in UTC, counted from
// 1970-01-01 as the system clock counts them. The arithmetic is <chrono>'s.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>

namespace qv::calendar {

struct Date {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31

  bool operator==(const Date&) const = default;
};

// The date of the day `days` after 1970-01-01 (before it when negative). Days
// beyond the years -32767 to 32767, which no clock or file reaches, are taken
// as the nearest day within them.
Date date_of(std::int64_t days);

// The day of `seconds` since 1970 (the earlier day for a time before 1970).
std::int64_t day_of_seconds(std::int64_t seconds);

// The day of a date, counted from 1970-01-01. A month or day out of range rolls
// over arithmetically: month 13 is January of the next year, day 0 the last
// day of the month before. The year must lie within -32767 to 32767.
std::int64_t days_from(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace qv::calendar
