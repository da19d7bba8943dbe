// The system clock as the program records it.
#pragma once

#include <cstdint>

namespace qv::wall_clock {

// The system clock in whole seconds since 1970, or 0 when it reads earlier.
std::int64_t now_seconds();

}  // namespace qv::wall_clock
