/*
 * Turns raw facts from a scan (times, paths, file names, manifest text) into the labels, numbers
 * and yes-or-no answers the scan shows or acts on. Pattern look-ups go through compile and then
 * first_match, and path tests go through under, which is built on trim_trailing_slashes and
 * starts_with. Input that can't be used gives a plain fallback, such as 0, an empty optional or
 * the unchanged name, instead of an error. Apart from constants, the only state kept between calls
 * is the compiled expression in version_base.
 */
#include "scan_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

// Has to come before pcre2.h, which uses it to map the generic names to the 8-bit functions. Code
// units are then bytes, so match offsets can index a string_view directly.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "calendar.h"
#include "path_text.h"

namespace qv::scan {
namespace {

// PCRE2 objects must go back through the library's own free functions, so unique_ptr can't use
// plain delete here.
struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
using Match = std::unique_ptr<pcre2_match_data, MatchFree>;

// Gives null when the pattern doesn't compile. The error code and offset are dropped, and
// first_match treats a null code as no match.
Code compile(std::string_view pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            options, &error, &offset, nullptr));
}

// The first match of `code` in `subject`: (start, end) of group `group`.
std::optional<std::pair<std::size_t, std::size_t>> first_match(const Code& code,
                                                               std::string_view subject,
                                                               int group) {
  if (!code) return std::nullopt;
  Match md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!md) return std::nullopt;
  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, md.get(), nullptr);
  // A match returns the highest matched group number plus one, so group 1 needs at least 2. No
  // match and errors, such as invalid UTF-8 under PCRE2_UTF, are negative and end here too.
  if (rc <= group) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  // A group can be skipped by the match although a later one was set; its offsets are then no
  // positions.
  if (ov[2 * group] == PCRE2_UNSET) return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(ov[2 * group]),
                        static_cast<std::size_t>(ov[2 * group + 1]));
}

// "/" alone becomes empty, which every path begins with.
std::string_view trim_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// substr cuts at the end of `s`, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

}  // namespace

double idle_days(std::int64_t t, std::int64_t now) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(now, t, &diff)) {
    // Subtracting a negative `t` can only overflow upwards, and a positive one only downwards. The
    // low limit then becomes 0 days below, like any time in the future.
    diff = t < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  const double days = static_cast<double>(diff) / static_cast<double>(kDaySeconds);
  return days < 0 ? 0.0 : days;
}

std::int64_t round_days(double days) {
  // Not-a-number fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(days)) return 0;
  const double r = std::round(days);  // halves away from zero
  // 2^63 is exactly representable; anything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 itself fits the type.
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string idle_text(double days) {
  const std::int64_t n = round_days(days);
  if (n == 0) return "Used today";
  if (n == 1) return "Idle 1 day";
  return fmt::format("Idle {} days", n);
}

std::string rm_command(std::string_view path) {
  // "--" ends the options, so a path that begins with "-" is still read as a path.
  std::string out = "rm -rf -- '";
  out.reserve(out.size() + path.size() + 1);
  for (char c : path) {
    if (c == '\'') {
      // Closes the quoted text, adds an escaped quote and opens a new quoted text: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> acf_value(std::string_view text, std::string_view key) {
  // Compiled afresh for every call; manifests are few and small.
  std::string pattern = "\"";
  pattern += key;
  // At least one blank must separate key and value, and line breaks count as blanks. An empty
  // value still matches, so the caller gets an empty string, not nullopt.
  pattern += "\"\\s+\"([^\"]*)\"";
  const Code code = compile(pattern, PCRE2_UTF | PCRE2_UCP);
  const auto m = first_match(code, text, 1);
  if (!m) return std::nullopt;
  return std::string(text.substr(m->first, m->second - m->first));
}

std::int64_t parse_i64_or_zero(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // A sign with no digits after it is not a number.
  if (i == text.size()) return 0;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return 0;
    // Negative numbers are built downwards, since the smallest 64-bit value has no positive
    // counterpart. "-12" goes 0, -1, -12.
    if (negative ? __builtin_sub_overflow(value, digit, &value)
                 : __builtin_add_overflow(value, digit, &value)) {
      return 0;
    }
  }
  return value;
}

std::string month_year(double days, std::int64_t now) {
  const double secs = std::trunc(days * static_cast<double>(kDaySeconds));
  std::int64_t back = 0;
  // 9.2e18 lies just below 2^63, so the cast stays in range. For larger, infinite or not-a-number
  // input `back` stays 0 and the result is the month of `now`.
  if (std::isfinite(secs) && std::fabs(secs) < 9.2e18) back = static_cast<std::int64_t>(secs);
  std::int64_t t = 0;
  if (__builtin_sub_overflow(now, back, &t)) t = 0;
  const calendar::Date date = calendar::date_of(calendar::day_of_seconds(t));
  // The table starts at 0 and months count from 1.
  return fmt::format("{} {}", kMonths[date.month - 1], date.year);
}

std::string_view build_output_words(std::string_view name) {
  if (name == "node_modules") return "dependencies";
  if (name == "venv" || name == ".venv") return "virtualenv";
  if (name == "Pods") return "pods";
  if (name == "Library") return "Unity Library folder";
  if (name == ".wrangler") return "Wrangler dev state";
  if (name == ".terraform") return "Terraform providers";
  if (name == ".tox" || name == ".cache" || name == ".mypy_cache" || name == ".ruff_cache" ||
      name == ".pytest_cache") {
    return "tool cache";
  }
  return "build output";
}

std::string each_label_name(std::string_view place_id, std::string_view relative,
                            const std::optional<std::string>& suffix) {
  // These entries keep their whole relative path, so "a/b/c" becomes "a b c"; the others keep only
  // the last component.
  if (place_id == "android-images") {
    std::string name(relative);
    std::replace(name.begin(), name.end(), '/', ' ');
    return name;
  }
  const auto slash = relative.rfind('/');
  std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  if (suffix) {
    // Every name ends with an empty suffix and erasing it removes nothing, so without this test
    // the loop would never end.
    if (!suffix->empty()) {
      while (name.size() >= suffix->size() &&
             name.compare(name.size() - suffix->size(), suffix->size(), *suffix) == 0) {
        name.erase(name.size() - suffix->size());
      }
    }
    // Underscores become spaces only for places that have a suffix, even an empty one: with
    // ".avd", "Pixel_7_API_34.avd" gives "Pixel 7 API 34".
    std::replace(name.begin(), name.end(), '_', ' ');
  }
  constexpr std::string_view kModels = "models--";
  if (starts_with(name, kModels)) {
    name.erase(0, kModels.size());
    const auto dashes = name.find("--");
    // Only the first "--" parts owner and model: "models--openai--whisper-large" gives
    // "openai/whisper-large". Later ones stay in the name.
    if (dashes != std::string::npos) name.replace(dashes, 2, "/");
  }
  return name;
}

// The leftmost match wins and runs to the end, so "tool-1.2.0-linux-x64" gives "tool", not
// "tool-1.2.0-linux".
std::string version_base(std::string_view name) {
  // One compiled expression for the process; pcre2_match is safe from any
  // thread on a shared pattern with per-call match data.
  static const Code code = compile("[-_@]v?\\d[\\w.+-]*$", PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS);
  const auto m = first_match(code, name, 0);
  if (!m) return std::string(name);
  std::string base(name.substr(0, m->first));
  // "$" also matches before a final line break, so text can remain after the match.
  base += name.substr(m->second);
  return base;
}

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

bool node_version_matches(std::string_view pin_or_default, std::string_view version) {
  if (pin_or_default.empty()) return false;
  // Only the pin is stripped. `version` must arrive without its "v", or pin "v20" would be
  // compared as "20" with "v20.1.0" and fail.
  return starts_with(version, strip_leading_v(pin_or_default));
}

bool safe_install_dir(std::string_view dir) {
  if (dir.empty() || dir.front() == '/') return false;
  bool any_name = false;
  std::size_t start = 0;
  // `<=` also visits the empty part after a trailing "/". Empty parts are allowed, so "a//b/"
  // passes.
  while (start <= dir.size()) {
    auto end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    const std::string_view part = dir.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") any_name = true;
    if (part == ".") return false;
    start = end + 1;
  }
  return any_name;
}

bool safe_app_id(std::string_view app_id) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !app_id.empty() &&
         std::all_of(app_id.begin(), app_id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix test alone would put "/a/bc" under "/a/b"; at_or_below compares whole components.
bool under(std::string_view path, std::string_view folder) {
  // Callers cut the folder's text off the path, so the text must begin with it.
  return starts_with(path, trim_trailing_slashes(folder)) && path_text::at_or_below(path, folder);
}

std::string source_host(std::string_view source) {
  std::size_t start = 0;
  for (int part = 0; part < 2; ++part) {
    const auto slash = source.find('/', start);
    if (slash == std::string_view::npos) return std::string(source);
    start = slash + 1;
  }
  const auto end = source.find('/', start);
  return std::string(source.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string lower_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension. Only the last dot counts, so
  // "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(file_name.substr(dot + 1));
  // tolower is undefined for negative values, which bytes above 127 can be as plain char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool media_content_type(std::string_view types) {
  for (std::string_view t :
       {"public.movie", "public.audiovisual-content", "public.image", "public.audio"}) {
    if (types.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Compares exactly, so the caller must pass lower case, as lower_extension returns it.
bool media_extension(std::string_view ext) {
  for (std::string_view e : {"mov", "mp4", "m4v", "mkv", "avi", "jpg", "png", "wav", "mp3", "m4a",
                             "heic"}) {
    if (ext == e) return true;
  }
  return false;
}

bool installer_extension(std::string_view ext, bool in_downloads) {
  if (ext == "dmg" || ext == "pkg" || ext == "iso" || ext == "xip") return true;
  // Archives count only in Downloads. "x.tar.gz" is covered by "gz", the extension lower_extension
  // finds.
  return in_downloads && (ext == "zip" || ext == "tar" || ext == "tgz" || ext == "gz");
}

MediaGuess media_guess(std::string_view file_name, std::string_view path, bool in_projects,
                       bool in_movies, bool has_source) {
  // The order of the tests decides: a screen recording keeps that guess in a project or in Movies,
  // and a project folder outranks both the path's words and a known source.
  if (starts_with(file_name, "Screen Recording") ||
      starts_with(file_name, "Simulator Screen Recording")) {
    return {"Screen recording",
            in_projects ? "made with the screenshot tool, kept in a project folder; likely work "
                          "material"
                        : "made with the screenshot tool"};
  }
  if (in_projects) return {"Work material", "a video or image inside a project folder"};
  if (in_movies) return {"Personal media", "in your Movies folder"};
  if (path.find("slackdump") != std::string_view::npos ||
      path.find("export") != std::string_view::npos) {
    return {"Work material", "part of a chat or app export"};
  }
  if (has_source) return {"Downloaded media", "downloaded from the Web"};
  return {"Personal media", "no sign of where it came from"};
}

double progress_divisor(std::uint64_t used_bytes) {
  // The lower bound also keeps the divisor above zero when nothing is used, since walk_report
  // divides by it. 100 GB used gives 80 GB.
  return std::max(0.8 * static_cast<double>(used_bytes), 1'000'000'000.0);
}

WalkReport walk_report(std::string_view home, std::string_view folder, std::uint64_t measured,
                       double divisor) {
  std::string place = "your home folder";
  // Once under holds, the folder's text begins with the trimmed home, so the cut below can't run
  // past its end. The home itself, and folders outside it, keep the general words.
  if (under(folder, home)) {
    std::string_view rest = folder.substr(trim_trailing_slashes(home).size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!rest.empty()) {
      place = "~/";
      place += rest;
    }
  }
  const double gb = static_cast<double>(measured) / 1e9;
  WalkReport r;
  r.message = fmt::format("Scanning {} \u00b7 {:.0f} GB measured", place, gb);
  // Tops out at 0.97 x 0.85 = 0.8245, which leaves the rest of the bar to later phases. 40 GB
  // measured with a divisor of 80 GB gives 0.425.
  const double share = std::min(static_cast<double>(measured) / divisor, 0.97) * 0.85;
  r.fraction = static_cast<float>(share);
  return r;
}

bool inside_installed_software(std::string_view home, std::string_view path) {
  // Trimmed so that adding a folder that starts with "/" never doubles the slash.
  const std::string base(trim_trailing_slashes(home));
  // Where package managers install global packages: they look like projects
  // (a package.json and a lock file beside node_modules), but clearing them
  // breaks every command installed there.
  static constexpr std::string_view kInstalled[] = {
      "/.nvm/versions", "/.local/share/pnpm", "/.config/yarn/global", "/.bun/install/global"};
  for (const std::string_view folder : kInstalled) {
    if (under(path, base + std::string(folder))) return true;
  }
  for (const std::string_view folder : kEditorInstallFolders) {
    if (under(path, base + "/" + std::string(folder))) return true;
  }
  // The cut by base.size() below relies on this test.
  if (!under(path, base) || path.size() <= base.size()) return false;
  std::string_view rest = path.substr(base.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const auto slash = rest.find('/');
  // An entry directly in the home folder has no second component, so "~/.vscode-server" itself is
  // not matched, only what lies in it.
  if (slash == std::string_view::npos) return false;
  const std::string_view first = rest.substr(0, slash);
  if (first.size() < 2 || first.front() != '.') return false;
  // An editor's remote server, ~/.vscode-server and its kin, installs itself
  // with its own dependencies below the home folder.
  if (first.ends_with("-server") || first.ends_with("-server-insiders")) return true;
  // ~/.<editor>/extensions/...: the first component below the home folder is
  // hidden and the second is "extensions". Older JetBrains IDEs keep their
  // plugins in ~/.<IDE><version>/config/plugins.
  const std::string_view second = rest.substr(slash + 1);
  // `second` holds everything after the first component, so only its beginning counts:
  // "~/.x/extensions/y" matches, "~/.x/y/extensions" doesn't.
  return under(second, "extensions") || under(second, "config/plugins");
}

std::optional<std::string> node_installation_of(std::string_view path) {
  constexpr std::string_view kTail = "/lib/node_modules";
  const std::string_view p = trim_trailing_slashes(path);
  // The path must be longer than the tail, so "/lib/node_modules" alone gives nothing and the
  // result is never empty. "/opt/n/lib/node_modules/" gives "/opt/n".
  if (p.size() <= kTail.size() || p.substr(p.size() - kTail.size()) != kTail) return std::nullopt;
  return std::string(p.substr(0, p.size() - kTail.size()));
}

}  // namespace qv::scan
