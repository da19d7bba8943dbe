#include "calendar.h"

#include <algorithm>
#include <chrono>

namespace qv::calendar {

namespace ch = std::chrono;

Date date_of(std::int64_t days) {
  // The first and last days <chrono>'s year can name; beyond them its year
  // would wrap.
  static constexpr std::int64_t kFirst =
      ch::sys_days(ch::year::min() / ch::January / 1).time_since_epoch().count();
  static constexpr std::int64_t kLast =
      ch::sys_days(ch::year::max() / ch::December / 31).time_since_epoch().count();
  const ch::sys_days day{ch::days{std::clamp(days, kFirst, kLast)}};
  const ch::year_month_day ymd{day};
  return Date{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
              static_cast<unsigned>(ymd.day())};
}

std::int64_t day_of_seconds(std::int64_t seconds) {
  return ch::floor<ch::days>(ch::sys_seconds{ch::seconds{seconds}}).time_since_epoch().count();
}

std::int64_t days_from(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Month arithmetic on year_month carries into the year; the day is added
  // to the month's first, so it carries into the months.
  const ch::year_month first_month =
      ch::year{static_cast<int>(year)} / ch::January + ch::months{month - 1};
  const ch::sys_days first{first_month / 1};
  return (first + ch::days{day - 1}).time_since_epoch().count();
}

}  // namespace qv::calendar
