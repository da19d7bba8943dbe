/*
 * Turns an item's command text into a runnable program, picks the way an item is removed, and
 * finds the settings files that go with a virtual device folder. A command is tried against a
 * fixed table of patterns; the row it matches names a candidate list in the caller's Options, and
 * the first candidate that can be executed becomes the program. The choice of removal asks this
 * table first and turns to the path rules only when no tool comes out. The compiled patterns are
 * shared by all threads, while match scratch space is kept per thread.
 */
#include "remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "fsx.h"
#include "path_text.h"
#include "paths.h"
#include "scan_rules.h"
#include "utf8.h"

namespace qv::remove {
namespace {

using fsx::UniqueFd;

struct Row {
  const char* pattern;
  // The literal text every match starts with (the pattern after its "^" up
  // to the first special character): a command without it is passed over
  // without running the pattern, as nearly every item's command is.
  std::string_view lead;
  // A pointer to member, so the constant table can name a list while the list itself comes from
  // the Options of each call.
  std::vector<std::string> Programs::*candidates;
  bool hand_off;
};

// The docker lead stops before the "(" of its pattern, so "docker ps" passes the lead test and is
// turned down only by the pattern itself. tool_programs() reports in this row order.
constexpr std::array<Row, 5> kRows{{
    {"^xcrun simctl runtime delete [0-9A-Fa-f-]+$", "xcrun simctl runtime delete ",
     &Programs::xcrun, false},
    {"^xcrun simctl delete unavailable$", "xcrun simctl delete unavailable", &Programs::xcrun,
     false},
    {"^docker (image|builder) prune -a -f$", "docker ", &Programs::docker, false},
    {"^podman machine rm -f$", "podman machine rm -f", &Programs::podman, false},
    {"^open steam://uninstall/[0-9]+$", "open steam://uninstall/", &Programs::opener, true},
}};

// Each lead is the start of its pattern, and a plain one: no character in it
// that the pattern would read as other than itself.
static_assert([] {
  for (const auto& row : kRows) {
    const std::string_view pattern(row.pattern);
    if (!pattern.starts_with('^') || !pattern.substr(1).starts_with(row.lead)) return false;
    if (row.lead.find_first_of("\\^$.[]|()?*+{}") != std::string_view::npos) return false;
    // A quantifier right after the lead would make its last character optional.
    const std::string_view after = pattern.substr(1 + row.lead.size());
    if (!after.empty() && std::string_view("?*+{").find(after.front()) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}());

// Compiled once for the process and never freed; pcre2_match on a shared
// pattern is safe from any thread. DOLLAR_ENDONLY: "$" must not accept a
// trailing line feed, the whole text has to match.
const std::array<pcre2_code*, kRows.size()>& compiled_rows() {
  static const auto codes = [] {
    std::array<pcre2_code*, kRows.size()> out{};
    for (size_t i = 0; i < kRows.size(); ++i) {
      int err = 0;
      PCRE2_SIZE at = 0;
      // A pattern that fails to compile leaves null here, which matches() treats as matching
      // nothing, so that row is switched off.
      out[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kRows[i].pattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_DOLLAR_ENDONLY, &err, &at, nullptr);
    }
    return out;
  }();
  return codes;
}

bool matches(pcre2_code* code, std::string_view text) {
  if (code == nullptr) return false;
  // One match block per thread, sized for the patterns' one group.
  thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create(4, nullptr), &pcre2_match_data_free);
  if (!md) return false;
  // A negative result covers both no match and a matching error, so an error also counts as not
  // matching.
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                     nullptr) >= 0;
}

bool runnable(const std::string& program) {
  struct stat st {};
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Splits on white space alone, with no quoting or escapes: "docker image prune -a -f" gives
// "image", "prune", "-a", "-f". The first word is dropped because the chosen candidate's path
// takes its place.
std::vector<std::string> words_after_first(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      if (!first) out.emplace_back(text.substr(i, j - i));
      first = false;
    }
    i = j;
  }
  return out;
}

}  // namespace

Options options_for(const char* home, const char* xdg_data_home) {
  Options o;
  o.home = home != nullptr ? home : "/";
  // The raw `home` is passed on, not the "/" fallback, so an unset HOME stays visible to
  // data_folder(). Without a data folder, both it and the Trash stay empty.
  if (auto data = paths::data_folder(xdg_data_home, home)) {
    o.data_folder = *data;
    // Swaps the last component: "/d/share/app" becomes "/d/share/Trash".
    o.trash = data->substr(0, data->rfind('/')) + "/Trash";
  }
  return o;
}

Options options_from_env() {
  return options_for(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
}

std::optional<Tool> tool(std::string_view command, const Options& options) {
  const auto& codes = compiled_rows();
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (!command.starts_with(kRows[i].lead) || !matches(codes[i], command)) continue;
    for (const auto& candidate : options.programs.*(kRows[i].candidates)) {
      const std::string program = path_text::expand_home(candidate, options.home);
      if (runnable(program)) return Tool{program, words_after_first(command), kRows[i].hand_off};
    }
    // The first matching row decides; when none of its candidates can run, later rows are not
    // tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> tool_programs(const Options& options) {
  std::vector<std::string> out;
  out.reserve(kRows.size());
  for (const auto& row : kRows) {
    // Stays empty when nothing qualifies and is still pushed, so each position in the result
    // corresponds to the same table row.
    std::string picked;
    for (const auto& candidate : options.programs.*(row.candidates)) {
      std::string program = path_text::expand_home(candidate, options.home);
      if (runnable(program)) {
        picked = std::move(program);
        break;
      }
    }
    out.push_back(std::move(picked));
  }
  return out;
}

Status hand_off(const Tool& t) { return run::start_detached(t.program, t.args); }

model::How how(const model::Item& item, const Options& options) {
  // Asked before the path is looked at, so a tool command needs no path and is not subject to
  // refuse().
  if (tool(item.command, options)) return model::How::Tool;
  if (!item.path) return model::How::None;
  // The command has to equal the deletion line built from this very path; an item whose text and
  // path disagree is not removed.
  if (item.command != scan::rm_command(*item.path)) return model::How::None;
  // Judges the path's text only; the state of the disk is left to refuse_now().
  if (refuse(*item.path, options)) return model::How::None;
  if (item.kind == "app-caches" || item.kind == "tool-caches" || item.kind == "package-caches") {
    return item.replace == model::Replace::Gone ? model::How::Trash : model::How::Delete;
  }
  return model::How::Trash;
}

std::vector<std::string> companions(const std::string& path) {
  std::vector<std::string> out;
  const auto extension = [](std::string_view name) -> std::string_view {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  };
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  if (extension(last) != "avd") return out;
  if (slash == std::string::npos) return out;
  // For "/x.avd" the part before the slash is empty, so the root has to be named explicitly.
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string wanted = "path=" + utf8::repair(path);

  auto listing = fsx::list_dir(folder);
  if (!listing) return out;
  for (const auto& e : *listing) {
    // A repaired name differs from the bytes on disk, so a path built from it would not open this
    // entry.
    if (e.name_repaired || extension(e.name) != "ini") continue;
    const std::string file = path_text::join(folder, e.name);
    // Non-blocking, and only a regular file is read: a fifo named like a
    // settings file must not hang the cleanup.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text;
    char buf[8192];
    ssize_t n;
    bool failed = false;
    while ((n = ::read(fd.get(), buf, sizeof buf)) != 0) {
      if (n < 0) {
        // Goes back to the loop condition, which reads again; an interrupted read loses nothing
        // already gathered.
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    // A partly read file is skipped rather than judged on what arrived.
    if (failed || !utf8::is_valid(text)) continue;
    size_t i = 0;
    // With `<=`, a text ending in a line feed gets one last empty line, which cannot equal
    // `wanted`. The loop still ends, since `i` then becomes size + 1.
    while (i <= text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      std::string_view line = std::string_view(text).substr(i, j - i);
      const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      while (!line.empty() && blank(line.back())) line.remove_suffix(1);
      // The whole trimmed line must be equal: "path=/h/a.avd" followed by a carriage return
      // matches, "path=/h/a.avd2" does not.
      if (line == wanted) {
        out.push_back(file);
        // Leaves the line loop so that a file repeating the line is listed once.
        break;
      }
      i = j + 1;
    }
  }
  return out;
}

}  // namespace qv::remove
