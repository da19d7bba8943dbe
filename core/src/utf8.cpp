#include "utf8.h"

#include <cstdint>

namespace qv::utf8 {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there
// are not the start of one. When 0, `*bad` is set to the length of the maximal
// invalid subpart to replace (at least 1).
size_t valid_len(std::string_view s, size_t i, size_t* bad) {
  const auto b = [&](size_t k) -> uint8_t { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const uint8_t x = b(i + k);
    const uint8_t l = (k == 1) ? lo : 0x80;
    const uint8_t h = (k == 1) ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  if (k > need) return need + 1;
  *bad = k;  // the lead byte plus the continuation bytes that were still valid
  return 0;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = valid_len(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = valid_len(bytes, i, &bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool maybe_repaired(std::string_view text) { return text.find(kReplacement) != std::string_view::npos; }

}  // namespace qv::utf8
