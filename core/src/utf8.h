// Bytes from the file system become text here, and only here.
//
// Linux names are byte strings; every text the core keeps (ids, paths, labels,
// JSON) is UTF-8. Invalid sequences become U+FFFD. A repaired text no longer
// names the thing on disk, so callers that act on paths must be able to tell:
// the removal rules refuse any path text that holds U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid(std::string_view bytes);

// `bytes` with every maximal invalid subsequence replaced by one U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" practice).
std::string repair(std::string_view bytes);

// True when `text` holds U+FFFD, i.e. it may have been repaired and must not be
// trusted to name a file.
bool maybe_repaired(std::string_view text);

}  // namespace qv::utf8
