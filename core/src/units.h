// The one size text every text the program writes itself uses: history
// details, notifications and the report all say sizes the same way.
#pragma once

#include <cstdint>
#include <string>

namespace qv::units {

// Bytes as gigabytes of 1,000,000,000 bytes with exactly one decimal and
// " GB": 0 gives "0.0 GB", 2 TB gives "2000.0 GB".
std::string format_bytes(std::uint64_t bytes);

}  // namespace qv::units
