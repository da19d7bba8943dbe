/*
 * Casts the system clock's time since its epoch to whole seconds, dropping fractions, and raises
 * negative counts to 0.
 */
#include "wall_clock.h"

#include <chrono>

namespace qv::wall_clock {

std::int64_t now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace qv::wall_clock
