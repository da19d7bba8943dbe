/*
 * Turns a byte count into gigabyte text, rounded by fmt.
 */
#include "units.h"

#include <fmt/format.h>

namespace qv::units {

std::string format_bytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

}  // namespace qv::units
