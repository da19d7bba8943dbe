/*
 * Turns each version into a list of numbers and lets vector comparison order them, with malformed
 * pieces counting as 0.
 */
#include "version_order.h"

#include <cstdint>
#include <vector>

namespace qv {
namespace {

std::uint64_t piece_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    // A piece too large for 64 bits becomes 0 rather than the maximum, so it sorts lowest.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return 0;
    }
  }
  return value;
}

std::vector<std::uint64_t> pieces(std::string_view version) {
  std::vector<std::uint64_t> out;
  // Yields one piece more than there are dots: "1." gives {1, 0}, which is newer than "1".
  while (true) {
    const auto dot = version.find('.');
    out.push_back(piece_value(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool newer_version(std::string_view theirs, std::string_view ours) {
  // Lexicographic order is exactly "first difference decides, else longer wins".
  return pieces(ours) < pieces(theirs);
}

}  // namespace qv
