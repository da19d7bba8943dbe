/*
 * Turns the scan model into JSON text and back, and maps its enums to and from their names.
 * Writing appends field by field to one growing string: Scan::serialize calls a writer per record,
 * and text values go through json::write_string, which escapes them and repairs broken UTF-8.
 * Reading is a single forward pass: Scan::parse runs scan() and then end() on a Parser, whose
 * record methods hand record() a key table and a callback that reads the value of key k. The
 * reading methods share the position i_ and return false on failure, so the first error stops the
 * whole read. Key names stand both in the writers and in the reader's tables, so renaming one
 * means changing both places.
 */
#include "model.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "utf8.h"

namespace qv::model {
namespace {

// A name's position in its table is the numeric value of the enumerator, because name_of and
// from_name cast between the two. Reordering a table or its enum alone would silently swap
// meanings. The names are also the stored JSON spelling, so text written before a rename fails to
// parse with an unknown variant.
constexpr std::array<std::string_view, 4> kReplaceNames = {"free", "rebuild", "download", "gone"};
constexpr std::array<std::string_view, 5> kLaneNames = {"planned", "suggestion", "map", "active",
                                                        "kept"};
constexpr std::array<std::string_view, 4> kHowNames = {"none", "delete", "trash", "tool"};

template <typename E, size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<size_t>(value);
  // Only a value forged by a cast can be out of range; it must not read past the table.
  return index < N ? names[index] : names[0];
}

// The match is exact, including case: "trash" gives position 2 of kHowNames, while "Trash" or an
// empty text gives nullopt.
template <typename E, size_t N>
std::optional<E> from_name(std::string_view text, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(Replace value) { return name_of(value, kReplaceNames); }
std::string_view name(Lane value) { return name_of(value, kLaneNames); }
std::string_view name(How value) { return name_of(value, kHowNames); }

std::optional<Replace> replace_from_name(std::string_view text) {
  return from_name<Replace>(text, kReplaceNames);
}
std::optional<Lane> lane_from_name(std::string_view text) {
  return from_name<Lane>(text, kLaneNames);
}
std::optional<How> how_from_name(std::string_view text) { return from_name<How>(text, kHowNames); }

// ---------------------------------------------------------------------------
// Writing

namespace json {
namespace {

// Expects valid UTF-8: bytes from 0x80 up are copied untouched, so a broken sequence would reach
// the output as it is. Unescaped bytes are gathered into runs and appended together, and only
// quotes, backslashes and bytes below 0x20 interrupt a run.
void escape_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes copied unchanged
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the run before the byte to escape, then starts the next run after it. For `ab"c` the
    // quote is at i = 2: "ab" is appended, plain becomes 3, and the final append after the loop
    // adds "c".
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  // The last run has no escaped byte after it to flush it; without this append, the text after the
  // last escape would be lost.
  out.append(text.substr(plain));
}

template <typename T>
void write_shortest(std::string& out, T value) {
  // JSON has no spelling for infinity or NaN. Such a value goes out as null, which the reader
  // takes back as an absent value in an optional field.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Without a precision, to_chars gives the shortest text that reads back as
  // the same value of T.
  char buf[64];
  // T matters here: a float 0.1f is written as 0.1, whereas the same value widened to double first
  // would come out as 0.10000000149011612. to_chars adds no terminating zero, so r.ptr marks the
  // end of the text.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The length of the leading run of `text` that goes out as it is: printable
// ASCII other than '"' and '\\'. Eight bytes at a time, as nearly every text
// the pages get (paths, labels, ids) is one such run.
size_t plain_ascii_prefix(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Says whether some byte of w equals b. The XOR turns matching bytes into zero, and subtracting
  // one from a zero byte sets its high bit while ~x shows that bit was clear before. A borrow can
  // also flag a byte above a true match, so the result is good for yes or no, not for the
  // position.
  const auto has_byte = [](uint64_t w, uint8_t b) {
    const uint64_t x = w ^ (kOnes * b);
    return (x - kOnes) & ~x & kHigh;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    // Copying into w avoids an unaligned read through a cast pointer. Byte order does not matter,
    // as the tests below only ask whether the word holds a special byte at all.
    std::memcpy(&w, text.data() + i, 8);
    // A byte >= 0x80, or < 0x20 (subtracting 0x20 borrows into its high
    // bit), or a quote, or a backslash.
    const uint64_t special = (w | ((w - kOnes * 0x20) & ~w)) & kHigh;
    if (special != 0 || has_byte(w, '"') != 0 || has_byte(w, '\\') != 0) break;
  }
  // Finds the exact stop inside the word that broke the loop, and handles a tail shorter than
  // eight bytes. For `abcdefgh"x` the first word passes, i = 8, no second word fits, and this loop
  // stops at once on the quote, giving 8.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

// Appends text as a complete JSON string, quotes included. Whatever bytes come in, the output goes
// through either the plain ASCII path or the validity check, so callers need not check paths or
// tool output beforehand.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  const size_t plain = plain_ascii_prefix(text);
  out.append(text.data(), plain);
  text.remove_prefix(plain);
  if (text.empty()) {
    out += '"';
    return;
  }
  // The rest starts at a byte to escape or a non-ASCII one. Cutting after
  // plain ASCII splits no sequence, so checking and repairing the rest alone
  // gives the same text as doing it on the whole.
  if (utf8::is_valid(text)) {
    escape_valid(out, text);
  } else {
    escape_valid(out, utf8::repair(text));
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make the result longer, and the string then
  // simply grows.
  out.reserve(text.size() + 2);
  write_string(out, text);
  return out;
}

// Separate functions keep the width of the value: passing a float to write_f64 would print the
// extra digits of its double form.
void write_f64(std::string& out, double value) { write_shortest(out, value); }
void write_f32(std::string& out, float value) { write_shortest(out, value); }

void write_u64(std::string& out, uint64_t value) {
  // The longest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room and
  // its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, int64_t value) {
  // The longest value is the smallest int64_t: a sign and 19 digits, 20 characters in all.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// An absent value is written as null rather than left out, so the key is still there and the array
// of keys in a record stays the same for every value.
void write_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    write_string(out, *text);
  } else {
    out += "null";
  }
}

void write_optional(std::string& out, const std::optional<uint64_t>& value) {
  if (value) {
    write_u64(out, *value);
  } else {
    out += "null";
  }
}

void write_optional(std::string& out, const std::optional<double>& value) {
  if (value) {
    write_f64(out, *value);
  } else {
    out += "null";
  }
}

void write_enum(std::string& out, Replace value) { write_string(out, name(value)); }
void write_enum(std::string& out, Lane value) { write_string(out, name(value)); }
void write_enum(std::string& out, How value) { write_string(out, name(value)); }

// Writes the keys in the order of kItemKeys. The object reader does not depend on that order, but
// it does depend on the spelling: a key that is not in the table is skipped as unknown, and the
// field it was meant for is then reported missing if it is required.
void write_item(std::string& out, const Item& item) {
  out += "{\"id\":";
  write_string(out, item.id);
  out += ",\"path\":";
  write_optional(out, item.path);
  out += ",\"label\":";
  write_string(out, item.label);
  out += ",\"kind\":";
  write_string(out, item.kind);
  out += ",\"replace\":";
  write_enum(out, item.replace);
  out += ",\"back\":";
  write_string(out, item.back);
  out += ",\"bytes\":";
  write_u64(out, item.bytes);
  out += ",\"frees\":";
  write_u64(out, item.frees);
  out += ",\"idleDays\":";
  write_optional(out, item.idle_days);
  out += ",\"why\":";
  write_string(out, item.why);
  out += ",\"lane\":";
  write_enum(out, item.lane);
  out += ",\"command\":";
  write_string(out, item.command);
  out += ",\"flags\":[";
  for (size_t i = 0; i < item.flags.size(); ++i) {
    // The comma goes before each flag except the first, so an empty list gives [] and there is no
    // trailing comma, which the reader refuses.
    if (i > 0) out += ',';
    write_string(out, item.flags[i]);
  }
  out += "],\"project\":";
  write_optional(out, item.project);
  out += ",\"waiting\":";
  write_bool(out, item.waiting);
  out += ",\"how\":";
  write_enum(out, item.how);
  out += '}';
}

void write_media(std::string& out, const MediaFlag& media) {
  out += "{\"path\":";
  write_string(out, media.path);
  out += ",\"bytes\":";
  write_u64(out, media.bytes);
  out += ",\"guess\":";
  write_string(out, media.guess);
  out += ",\"why\":";
  write_string(out, media.why);
  out += '}';
}

// trash may be null, which the reader turns back into an empty optional. snapshots is written
// through the 64-bit writer, but the reader accepts it only within the range of uint32_t.
void write_disk(std::string& out, const DiskInfo& disk) {
  out += "{\"total\":";
  write_u64(out, disk.total);
  out += ",\"free\":";
  write_u64(out, disk.free);
  out += ",\"trash\":";
  write_optional(out, disk.trash);
  out += ",\"snapshots\":";
  write_u64(out, disk.snapshots);
  out += '}';
}

void write_area(std::string& out, const Area& area) {
  out += "{\"label\":";
  write_string(out, area.label);
  out += ",\"path\":";
  write_optional(out, area.path);
  out += ",\"bytes\":";
  write_u64(out, area.bytes);
  out += '}';
}

}  // namespace json

// Puts out every key listed in kScanKeys, empty lists included, because the reader requires all
// eight.
std::string Scan::serialize() const {
  std::string out;
  // Items dominate; a rough guess saves most of the regrowth.
  out.reserve(256 + items.size() * 320 + media.size() * 160);
  out += "{\"at\":";
  json::write_i64(out, at);
  out += ",\"tookMs\":";
  json::write_u64(out, took_ms);
  out += ",\"disk\":";
  json::write_disk(out, disk);
  // Writes one JSON array, calling write(out, v) for each value. The type of write is deduced from
  // a bare function name such as json::write_item, so adding an overload of that function would
  // make the calls below ambiguous.
  const auto list = [&out](const auto& values, auto write) {
    out += '[';
    bool first = true;
    for (const auto& v : values) {
      if (!first) out += ',';
      first = false;
      write(out, v);
    }
    out += ']';
  };
  out += ",\"items\":";
  list(items, json::write_item);
  out += ",\"media\":";
  list(media, json::write_media);
  out += ",\"areas\":";
  list(areas, json::write_area);
  out += ",\"denied\":";
  list(denied, [](std::string& o, const std::string& s) { json::write_string(o, s); });
  out += ",\"fullDiskAccess\":";
  json::write_bool(out, full_disk_access);
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// Reading
//
// A hand-written reader rather than a general JSON library: the error texts
// name fields, variants and lengths, and say where reading stopped, which a
// DOM parser cannot tell once the document is built. Every function returns
// false after recording the first problem; nothing throws.

namespace {

// Nesting deeper than this fails instead of exhausting the stack: a stored
// scan needs four levels.
constexpr int kMaxDepth = 128;

// The position of a key in its table is the number k used everywhere else: the case in the
// record's switch, the bit in the required and seen masks, and the place in the array form. Moving
// or inserting a key means updating the switch and the all_but indexes too.
constexpr std::array<std::string_view, 16> kItemKeys = {
    "id",       "path", "label", "kind",    "replace", "back",    "bytes",   "frees",
    "idleDays", "why",  "lane",  "command", "flags",   "project", "waiting", "how"};
constexpr std::array<std::string_view, 4> kMediaKeys = {"path", "bytes", "guess", "why"};
constexpr std::array<std::string_view, 4> kDiskKeys = {"total", "free", "trash", "snapshots"};
constexpr std::array<std::string_view, 3> kAreaKeys = {"label", "path", "bytes"};
constexpr std::array<std::string_view, 8> kScanKeys = {
    "at", "tookMs", "disk", "items", "media", "areas", "denied", "fullDiskAccess"};

// Bit k set: key k must appear. Optional keys and `how` (which defaults) do not.
constexpr uint32_t all_but(std::initializer_list<int> optional, size_t count) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for a full mask. For
  // kAreaKeys, count 3 gives 0b111, and dropping optional bit 1 leaves 0b101: label and bytes are
  // required, path is not.
  uint32_t mask = (count >= 32) ? ~0u : ((1u << count) - 1);
  for (int k : optional) mask &= ~(1u << k);
  return mask;
}
// Bits 1, 8, 13 and 15 are path, idleDays, project and how; clearing them from 0xffff leaves
// 0x5efd.
constexpr uint32_t kItemRequired = all_but({1, 8, 13, 15}, kItemKeys.size());
constexpr uint32_t kMediaRequired = all_but({}, kMediaKeys.size());
constexpr uint32_t kDiskRequired = all_but({2}, kDiskKeys.size());
constexpr uint32_t kAreaRequired = all_but({1}, kAreaKeys.size());
constexpr uint32_t kScanRequired = all_but({}, kScanKeys.size());

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The lexeme of one JSON number.
struct Number {
  // A view into the parsed text, so it is valid only as long as that text is.
  std::string_view text;
  bool negative = false;
  // Decided by spelling, not by value: 1.0 and 1e3 both count as non-integers and are refused for
  // integer fields.
  bool integer = true;  // no fraction and no exponent
};

// A one-use reader over a text it does not own; the text must outlive it. After a failure the
// position and depth stay where they were, so the object cannot be used for another attempt.
// Methods that look at s_[i_] without a bounds check rely on their caller having checked it.
class Parser final {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Empty until something fails; then the message with its line and column.
  const std::string& error() const { return error_; }

  bool scan(Scan& out) {
    return record("Scan", kScanKeys, kScanRequired, kScanKeys.size(), [&](size_t k) {
      switch (k) {
        case 0:
          return i64(out.at);
        case 1:
          return u64(out.took_ms);
        case 2:
          return disk(out.disk);
        case 3:
          // Each element is appended first and filled in place. A failure leaves a half-read last
          // element behind, which does no harm because Scan::parse drops the whole Scan. A
          // repeated "items" key is refused before reading, so a list is not extended twice.
          return list([&] { return item(out.items.emplace_back()); });
        case 4:
          return list([&] { return media(out.media.emplace_back()); });
        case 5:
          return list([&] { return area(out.areas.emplace_back()); });
        case 6:
          return list([&] { return text(out.denied.emplace_back()); });
        default:
          return boolean(out.full_disk_access);
      }
    });
  }

  // After the value: only white space may follow.
  bool end() {
    // Called after scan() has succeeded. Without this check, a complete record followed by
    // leftover text, such as `{...} x`, would be accepted.
    skip_ws();
    if (i_ < s_.size()) return fail_peek("trailing characters");
    return true;
  }

 private:
  // --- records ---

  bool item(Item& out) {
    // `how` alone may be left out of the array form.
    return record("Item", kItemKeys, kItemRequired, kItemKeys.size() - 1, [&](size_t k) {
      // In the object form a missing optional key never reaches this switch, so its field keeps
      // its default. In the array form the position tells the fields apart, so path, idleDays and
      // project must be present there, if only as null.
      switch (k) {
        case 0:
          return text(out.id);
        case 1:
          return optional_text(out.path);
        case 2:
          return text(out.label);
        case 3:
          return text(out.kind);
        case 4:
          return enumeration(out.replace, "Replace", kReplaceNames);
        case 5:
          return text(out.back);
        case 6:
          return u64(out.bytes);
        case 7:
          return u64(out.frees);
        case 8:
          return optional_f64(out.idle_days);
        case 9:
          return text(out.why);
        case 10:
          return enumeration(out.lane, "Lane", kLaneNames);
        case 11:
          return text(out.command);
        case 12:
          return list([&] { return text(out.flags.emplace_back()); });
        case 13:
          return optional_text(out.project);
        case 14:
          return boolean(out.waiting);
        default:
          return enumeration(out.how, "How", kHowNames);
      }
    });
  }

  bool media(MediaFlag& out) {
    return record("MediaFlag", kMediaKeys, kMediaRequired, kMediaKeys.size(), [&](size_t k) {
      switch (k) {
        case 0:
          return text(out.path);
        case 1:
          return u64(out.bytes);
        case 2:
          return text(out.guess);
        default:
          return text(out.why);
      }
    });
  }

  bool disk(DiskInfo& out) {
    return record("DiskInfo", kDiskKeys, kDiskRequired, kDiskKeys.size(), [&](size_t k) {
      switch (k) {
        case 0:
          return u64(out.total);
        case 1:
          return u64(out.free);
        case 2:
          return optional_u64(out.trash);
        default: {
          uint64_t v = 0;
          // Read as 64 bits and checked against the 32-bit maximum first, so the cast below cannot
          // drop bits: 4294967296 fails with "expected u32" instead of becoming 0.
          if (!unsigned_int(v, std::numeric_limits<uint32_t>::max(), "u32")) return false;
          out.snapshots = static_cast<uint32_t>(v);
          return true;
        }
      }
    });
  }

  bool area(Area& out) {
    return record("Area", kAreaKeys, kAreaRequired, kAreaKeys.size(), [&](size_t k) {
      switch (k) {
        case 0:
          return text(out.label);
        case 1:
          return optional_text(out.path);
        default:
          return u64(out.bytes);
      }
    });
  }

  // One record, as an object with keys in any order or as an array of its
  // values in table order. `read(k)` reads the value of key k. In the array
  // form the first `min_len` values must be there; the rest keep their defaults.
  template <size_t N, typename Read>
  bool record(std::string_view type, const std::array<std::string_view, N>& keys, uint32_t required,
              size_t min_len, Read read) {
    // The seen and required masks are uint32_t with one bit per key.
    static_assert(N <= 32);
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    const char c = s_[i_];
    if (c == '{') return record_object(keys, required, read);
    if (c == '[') return record_array(type, keys, min_len, read);
    return invalid_type(fmt::format("struct {}", type));
  }

  template <size_t N, typename Read>
  bool record_object(const std::array<std::string_view, N>& keys, uint32_t required, Read& read) {
    // enter() runs while the reader still stands on the brace, so that a depth error points at it.
    if (!enter()) return false;
    ++i_;
    uint32_t seen = 0;
    std::string key;
    for (bool first = true;; first = false) {
      if (!next_member(first)) return false;
      // next_member has made sure that a byte stands here and that it is either the closing brace
      // or the quote that string() expects.
      if (s_[i_] == '}') break;
      if (!string(key)) return false;
      size_t k = 0;
      while (k < N && keys[k] != key) ++k;
      // Extra keys do not fail the read, which lets text with additional fields still load. They
      // are not tracked in seen either, so a repeated unknown key goes unnoticed.
      if (k == N) {  // not ours: skipped, whatever it holds
        if (!colon() || !skip_value()) return false;
        continue;
      }
      // colon() would skip this white space anyway; doing it here only settles which place a
      // duplicate-field error reports.
      skip_ws();
      if (seen & (1u << k)) return fail_here(fmt::format("duplicate field `{}`", keys[k]));
      seen |= 1u << k;
      if (!colon() || !read(k)) return false;
    }
    ++i_;  // '}'
    leave();
    // The lowest missing bit is reported, that is, the first missing key in table order. For an
    // Area given as {"bytes":1}, seen is 0b100 and required is 0b101, so bit 0 is left and the
    // message names `label`. The place given is the closing brace, already read.
    if (const uint32_t missing = required & ~seen; missing != 0) {
      return fail_here(fmt::format("missing field `{}`", keys[std::countr_zero(missing)]));
    }
    return true;
  }

  // The key table is passed only so that N can be deduced from it; the values are matched by
  // position.
  template <size_t N, typename Read>
  bool record_array(std::string_view type, const std::array<std::string_view, N>& /*keys*/,
                    size_t min_len, Read& read) {
    if (!enter()) return false;
    ++i_;
    size_t n = 0;
    // Ends in two ways: at a ']' with n values read, or after N values with the closing bracket
    // not looked at yet. An Item with 15 values stops at n = 15, which equals min_len, and `how`
    // keeps its default.
    for (; n < N; ++n) {
      if (!next_element(n == 0)) return false;
      if (s_[i_] == ']') break;
      if (!read(n)) return false;
    }
    skip_ws();
    // min_len is at most N, so a short count can only come from the break above and the reader
    // surely stands on ']'.
    if (n < min_len) {
      ++i_;  // the ']' that ended the list early
      return fail_here(
          fmt::format("invalid length {}, expected struct {} with {} elements", n, type, N));
    }
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a list");
    // Only reachable after all N values were read. A comma followed by ']' is named a trailing
    // comma; a comma followed by anything else means there are surplus values.
    if (s_[i_] == ',') {  // more values than the record has
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') return fail_peek("trailing comma");
      return fail_peek("trailing characters");
    }
    if (s_[i_] != ']') return fail_peek("trailing characters");
    ++i_;
    leave();
    return true;
  }

  // --- containers ---

  // Positions on the next key of an object (or its closing brace): after the
  // first member a comma must come first.
  bool next_member(bool first) {
    // On success s_[i_] exists and is '"' or '}', and callers index it without checking again. The
    // comma is consumed here, so the loops in record_object and skip_value only pass whether this
    // is the first member.
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing an object");
    char c = s_[i_];
    if (c == '}') return true;
    if (!first) {
      if (c != ',') return fail_peek("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
      c = s_[i_];
      if (c == '}') return fail_peek("trailing comma");
    }
    if (c != '"') return fail_peek("key must be a string");
    return true;
  }

  // Positions on the next element of an array (or its closing bracket).
  bool next_element(bool first) {
    // Same contract as next_member: on success s_[i_] is readable, and ']' means the end. It does
    // not check that an element really starts here; the element's own reader does that.
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a list");
    if (s_[i_] == ']') return true;
    if (!first) {
      if (s_[i_] != ',') return fail_peek("expected `,` or `]`");
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
      if (s_[i_] == ']') return fail_peek("trailing comma");
    }
    return true;
  }

  // read_element must consume exactly one value, since next_element then expects a comma or the
  // closing bracket. An empty list succeeds without calling it.
  template <typename Read>
  bool list(Read read_element) {
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    if (s_[i_] != '[') return invalid_type("a sequence");
    if (!enter()) return false;
    ++i_;
    for (bool first = true;; first = false) {
      if (!next_element(first)) return false;
      if (s_[i_] == ']') break;
      if (!read_element()) return false;
    }
    ++i_;
    leave();
    return true;
  }

  bool colon() {
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing an object");
    if (s_[i_] != ':') return fail_peek("expected `:`");
    ++i_;
    return true;
  }

  bool enter() {
    // The comparison comes after the increment, so 127 open containers pass and the 128th fails.
    // The counter is not lowered on failure, as nothing is read after an error.
    if (++depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
    return true;
  }
  // Called only when a container has been closed properly, pairing with the enter() made at its
  // opening.
  void leave() { --depth_; }

  // --- scalars ---

  bool text(std::string& out) {
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    if (s_[i_] != '"') return invalid_type("a string");
    return string(out);
  }

  // Tells null from a value before creating one: null empties the optional, and anything else must
  // be a string.
  bool optional_text(std::optional<std::string>& out) {
    if (take_null()) {
      out.reset();
      // take_null also returns true for a broken word such as `nulx`, in which case error_ is set
      // and this returns false.
      return error_.empty();
    }
    return text(out.emplace());
  }

  bool boolean(bool& out) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == 't') {
      // Set before the word has been checked; if literal() fails, the whole result is discarded
      // with it.
      out = true;
      return literal("true");
    }
    if (i_ < s_.size() && s_[i_] == 'f') {
      out = false;
      return literal("false");
    }
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    return invalid_type("a boolean");
  }

  bool u64(uint64_t& out) { return unsigned_int(out, std::numeric_limits<uint64_t>::max(), "u64"); }

  bool optional_u64(std::optional<uint64_t>& out) {
    if (take_null()) {
      out.reset();
      return error_.empty();
    }
    return u64(out.emplace());
  }

  // Reads an unsigned integer up to max, with type used only in messages. The checks go from form
  // to sign to range, so each refusal names its own cause: 1.0 is a wrong type, -5 an invalid
  // value, and 18446744073709551616 out of range.
  bool unsigned_int(uint64_t& out, uint64_t max, std::string_view type) {
    Number n;
    if (!number_or_invalid(n, type)) return false;
    if (!n.integer) return float_is_wrong_type(n, type);
    if (n.negative) {
      // Parsed only to choose the message: a negative number that fits int64_t is quoted as an
      // invalid value, and a smaller one is out of range. Either way the read fails, even for -0.
      int64_t v = 0;
      if (!to_int(n.text, v)) return fail_here("number out of range");
      return fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.text, type));
    }
    uint64_t v = 0;
    if (!to_int(n.text, v)) return fail_here("number out of range");
    if (v > max) return fail_here(fmt::format("invalid value: integer `{}`, expected {}", v, type));
    out = v;
    return true;
  }

  bool i64(int64_t& out) {
    Number n;
    if (!number_or_invalid(n, "i64")) return false;
    if (!n.integer) return float_is_wrong_type(n, "i64");
    // from_chars leaves out unchanged when the number does not fit, so a failed read does not
    // alter it.
    if (to_int(n.text, out)) return true;
    uint64_t big = 0;
    // A positive number too big for int64_t but not for uint64_t is quoted in the message:
    // 9223372036854775808 gives "invalid value", while 18446744073709551616 gives only "number out
    // of range".
    if (!n.negative && to_int(n.text, big)) {
      return fail_here(fmt::format("invalid value: integer `{}`, expected i64", big));
    }
    return fail_here("number out of range");
  }

  bool optional_f64(std::optional<double>& out) {
    if (take_null()) {
      out.reset();
      return error_.empty();
    }
    // Unlike the integer readers, this accepts both spellings: 3 and 3.0 give the same double.
    Number n;
    if (!number_or_invalid(n, "f64")) return false;
    double v = 0;
    if (!to_double(n, v)) return fail_here("number out of range");
    out = v;
    return true;
  }

  // Accepts a bare name such as "trash" or an object with that name as its only key and null as
  // its value. json::write_enum produces the first form.
  template <typename E, size_t N>
  bool enumeration(E& out, std::string_view type, const std::array<std::string_view, N>& names) {
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    if (s_[i_] == '"') return variant(out, names);
    if (s_[i_] != '{') return invalid_type(fmt::format("enum {}", type));
    // The object form: {"name": null}.
    if (!enter()) return false;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    // variant() calls string(), which steps over the opening quote without looking, so the quote
    // must be confirmed here.
    if (s_[i_] != '"') return invalid_type("variant identifier");
    if (!variant(out, names) || !colon()) return false;
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    if (s_[i_] != 'n') return invalid_type("unit");
    if (!literal("null")) return false;
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing an object");
    if (s_[i_] != '}') return fail_here("expected value");
    ++i_;
    leave();
    return true;
  }

  // out is written only when a name matches. Otherwise the message lists the whole table, for
  // instance "expected one of `none`, `delete`, `trash`, `tool`" for a How.
  template <typename E, size_t N>
  bool variant(E& out, const std::array<std::string_view, N>& names) {
    std::string name;
    if (!string(name)) return false;
    for (size_t k = 0; k < N; ++k) {
      if (names[k] == name) {
        out = static_cast<E>(k);
        return true;
      }
    }
    std::string expected = "one of ";
    for (size_t k = 0; k < N; ++k) {
      if (k > 0) expected += ", ";
      expected += fmt::format("`{}`", names[k]);
    }
    return fail_here(fmt::format("unknown variant `{}`, expected {}", name, expected));
  }

  // True when a null stood here (and was read). A malformed literal records
  // its error and also returns true, so callers check error_.
  bool take_null() {
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != 'n') return false;
    (void)literal("null");
    return true;
  }

  bool literal(std::string_view word) {
    for (char expected : word) {
      if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
      // Steps past the byte before comparing, so that fail_here points at the wrong letter itself.
      // Nothing checks what follows the word: in `truex` the word passes, and whoever reads next
      // refuses the x.
      if (s_[i_++] != expected) return fail_here("expected ident");
    }
    return true;
  }

  // A JSON string; the reader stands on its opening quote.
  bool string(std::string& out) {
    // Clearing first lets the same string be reused, as record_object does with key and skip_value
    // with scratch_.
    out.clear();
    ++i_;
    for (;;) {
      size_t run = i_;
      // Ordinary bytes are collected into a run and appended at once. The run ends at a quote, a
      // backslash, a raw control character or the end of the text, and the lines below handle
      // these four cases.
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20) {
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (!escape(out)) return false;
    }
    // Raw bytes must be UTF-8; escapes always are.
    if (!utf8::is_valid(out)) return fail_here("invalid unicode code point");
    return true;
  }

  // The backslash has been consumed already; i_ is at the character after it.
  bool escape(std::string& out) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail_here("invalid escape");
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate may only follow a high one, so meeting it first is an error.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("invalid unicode code point");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
        if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
        return fail_here("lone leading surrogate in hex escape");
      }
      i_ += 2;
      uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_here("invalid unicode code point");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // Needs exactly four digits, in either case, and shifts each one in from the right: 00e9 gives
  // 0, 0, 0xe, 0xe9.
  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
      const char c = s_[i_++];
      uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail_here("invalid escape");
      }
      out = (out << 4) | d;
    }
    return true;
  }

  // escape() passes no surrogates and nothing above 0x10ffff, the largest value a pair can give,
  // so four bytes are enough. For example 0xe9 takes two: 0xc0 | 0x03 = 0xc3 and 0x80 | 0x29 =
  // 0xa9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // --- numbers ---

  bool number_or_invalid(Number& n, std::string_view type) {
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    // A JSON number starts with a minus or a digit, so `+5` and `.5` are refused here, before the
    // lexer.
    if (s_[i_] != '-' && !is_digit(s_[i_])) return invalid_type(type);
    return lex_number(n);
  }

  // Checks the form and marks the extent without computing a value; to_int and to_double do that
  // later. The reader must stand on '-' or a digit. integer is only ever cleared here, so every
  // call needs a fresh Number.
  bool lex_number(Number& n) {
    const size_t start = i_;
    n.negative = s_[i_] == '-';
    if (n.negative) ++i_;
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (i_ < s_.size() && is_digit(s_[i_])) return fail_peek("invalid number");
    } else if (is_digit(s_[i_])) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      // Steps over the offending byte so that fail_here names it, as with the x in `-x`.
      ++i_;
      return fail_here("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      n.integer = false;
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      n.integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    n.text = s_.substr(start, i_ - start);
    return true;
  }

  // One or more digits.
  bool digits() {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(s_[i_])) return fail_peek("invalid number");
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return true;
  }

  template <typename T>
  static bool to_int(std::string_view text, T& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // Requires the whole lexeme to be consumed. For an unsigned T, from_chars does not accept a
    // minus sign, so callers sort out negative numbers first.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  }

  // False only when the number is too large for a double; one too small to
  // tell from zero reads as zero.
  static bool to_double(const Number& n, double& out) {
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    const auto r = std::from_chars(first, last, out);
    if (r.ec == std::errc()) return true;
    if (r.ec != std::errc::result_out_of_range) return false;
    // from_chars gives the same error for too large and too small, so the power of ten decides.
    // 1e400 has magnitude 400 and fails; 1e-400 has magnitude -400 and becomes zero with its sign
    // kept.
    if (decimal_magnitude(n.text) > 0) return false;
    out = n.negative ? -0.0 : 0.0;
    return true;
  }

  // Roughly the power of ten of a non-zero number: enough to tell an
  // overflowing lexeme from an underflowing one.
  static int64_t decimal_magnitude(std::string_view text) {
    // Takes the place of the first non-zero digit and adds the exponent. 12.5e3 has two integer
    // digits, so 1 + 3 = 4; 0.004e2 has its first non-zero digit in the third decimal place, so -3
    // + 2 = -1.
    size_t i = (text[0] == '-') ? 1 : 0;
    int64_t magnitude = 0;
    bool found = false;
    int64_t int_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (found || text[i] != '0') {
        found = true;
        ++int_digits;
      }
    }
    if (found) {
      magnitude = int_digits - 1;
    } else if (i < text.size() && text[i] == '.') {
      int64_t k = 0;
      for (++i; i < text.size() && is_digit(text[i]); ++i) {
        ++k;
        if (text[i] != '0') {
          found = true;
          break;
        }
      }
      magnitude = -k;
    }
    while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
    if (i < text.size()) {
      int64_t exponent = 0;
      ++i;
      // lex_number guarantees at least one digit after the 'e' and its optional sign, so this
      // index is within the text.
      const bool minus = text[i] == '-';
      if (text[i] == '+' || text[i] == '-') ++i;
      for (; i < text.size(); ++i) {
        // The cap keeps an exponent of any length from overflowing int64_t, and it is still far
        // beyond the range of a double, so the sign of the result stays right for ordinary
        // mantissas.
        exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
      }
      magnitude += minus ? -exponent : exponent;
    }
    return magnitude;
  }

  bool float_is_wrong_type(const Number& n, std::string_view type) {
    double v = 0;
    // A number too large for a double is reported as out of range, since there is no value to
    // quote in the type message.
    if (!to_double(n, v)) return fail_here("number out of range");
    return fail_here(
        fmt::format("invalid type: floating point `{}`, expected {}", float_text(v), type));
  }

  static std::string float_text(double v) {
    std::string out;
    json::write_f64(out, v);
    // Keeps a whole number recognisable as floating point in the message: 1e3 is first written as
    // 1000 and then shown as 1000.0.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
  }

  // --- anything ---

  // The value at the reader, read and dropped; only its form is checked.
  bool skip_value() {
    // Form here includes valid escapes and UTF-8 in strings, but not the range of numbers: 1e999
    // passes in an unknown field. Recursion goes through enter(), so deep nesting in data that is
    // thrown away still hits the depth limit.
    skip_ws();
    if (i_ >= s_.size()) return fail_peek("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '"':
        return string(scratch_);
      case '[': {
        if (!enter()) return false;
        ++i_;
        for (bool first = true;; first = false) {
          if (!next_element(first)) return false;
          if (s_[i_] == ']') break;
          if (!skip_value()) return false;
        }
        ++i_;
        leave();
        return true;
      }
      case '{': {
        if (!enter()) return false;
        ++i_;
        for (bool first = true;; first = false) {
          if (!next_member(first)) return false;
          if (s_[i_] == '}') break;
          // Nested calls overwrite scratch_ freely, because its contents are never read.
          if (!string(scratch_) || !colon() || !skip_value()) return false;
        }
        ++i_;
        leave();
        return true;
      }
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) {
          Number n;
          return lex_number(n);
        }
        return fail_peek("expected value");
    }
  }

  // "invalid type: <what stands here>, expected <expected>". Scalars are read
  // to name them; a list or an object is named without reading it.
  bool invalid_type(std::string_view expected) {
    std::string what;
    // Callers must have ruled out the end of the text. The result is always false: if the scalar
    // found here is itself malformed, its own error is recorded instead of the type mismatch.
    switch (s_[i_]) {
      case 'n':
        if (!literal("null")) return false;
        what = "null";
        break;
      case 't':
        if (!literal("true")) return false;
        what = "boolean `true`";
        break;
      case 'f':
        if (!literal("false")) return false;
        what = "boolean `false`";
        break;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        what = "string " + json::quoted(s);
        break;
      }
      case '[':
        what = "sequence";
        break;
      case '{':
        what = "map";
        break;
      default: {
        if (s_[i_] != '-' && !is_digit(s_[i_])) return fail_peek("expected value");
        Number n;
        if (!lex_number(n)) return false;
        int64_t signed_value = 0;
        uint64_t unsigned_value = 0;
        double float_value = 0;
        if (n.integer && n.negative && to_int(n.text, signed_value)) {
          what = fmt::format("integer `{}`", signed_value);
        } else if (n.integer && !n.negative && to_int(n.text, unsigned_value)) {
          // An integer that fits neither 64-bit type falls through to the next branch and is
          // described as a floating point number.
          what = fmt::format("integer `{}`", unsigned_value);
        } else if (to_double(n, float_value)) {
          what = fmt::format("floating point `{}`", float_text(float_value));
        } else {
          return fail_here("number out of range");
        }
      }
    }
    return fail_here(fmt::format("invalid type: {}, expected {}", what, expected));
  }

  // --- place and errors ---

  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // The problem, at the place where reading stopped: after the last byte read...
  bool fail_here(std::string_view problem) { return fail_at(i_, problem); }
  // ...or on the byte that could not be read.
  bool fail_peek(std::string_view problem) { return fail_at(std::min(i_ + 1, s_.size()), problem); }

  // Line and column (in bytes) of the byte before `index`, counted from 1;
  // column 0 when `index` is at the start of a line.
  bool fail_at(size_t index, std::string_view problem) {
    if (!error_.empty()) return false;  // the first problem wins
    size_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    error_ = fmt::format("{} at line {} column {}", problem, line, index - line_start);
    return false;
  }

  std::string_view s_;
  // Index of the next unread byte; it only moves forward.
  size_t i_ = 0;
  int depth_ = 0;
  std::string scratch_;
  // Besides holding the message, being empty is how the optional readers know that a null was read
  // properly.
  std::string error_;
};

}  // namespace

Result<Scan> Scan::parse(std::string_view text) {
  Parser parser(text);
  Scan scan;
  if (!parser.scan(scan) || !parser.end()) return Status(Code::Corrupt, parser.error());
  return scan;
}

// Parser has no matching method for this record, so its keys are not bound to a table here. reason
// and output pass through write_string, so bytes that are not UTF-8 are repaired instead of
// breaking the JSON.
std::string to_json(const CleanOutcome& outcome) {
  std::string out = "{\"id\":";
  json::write_string(out, outcome.id);
  out += ",\"how\":";
  json::write_enum(out, outcome.how);
  out += ",\"ok\":";
  json::write_bool(out, outcome.ok);
  out += ",\"freed\":";
  json::write_u64(out, outcome.freed);
  out += ",\"handedOff\":";
  json::write_bool(out, outcome.handed_off);
  out += ",\"reason\":";
  json::write_string(out, outcome.reason);
  out += ",\"output\":";
  json::write_string(out, outcome.output);
  out += ",\"freeing\":";
  json::write_bool(out, outcome.freeing);
  out += '}';
  return out;
}

// A line holding quotes, tabs or other control bytes still gives one line of JSON, since
// write_string escapes them and no white space is added between the fields.
std::string to_json(const CleanLine& line) {
  std::string out = "{\"id\":";
  json::write_string(out, line.id);
  out += ",\"line\":";
  json::write_string(out, line.line);
  out += '}';
  return out;
}

std::string to_json(const CleanFreed& freed) {
  std::string out = "{\"id\":";
  json::write_string(out, freed.id);
  out += ",\"freed\":";
  json::write_u64(out, freed.freed);
  out += ",\"done\":";
  json::write_bool(out, freed.done);
  out += '}';
  return out;
}

}  // namespace qv::model
