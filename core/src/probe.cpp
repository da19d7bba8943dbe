#include "probe.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar.h"
#include "git_files.h"
#include "run.h"
#include "utf8.h"

namespace qv::probe {
namespace {

using nlohmann::json;

// Settings that keep a repository's own configuration from starting programs
// during the read-only questions we ask. A repository found on disk may come
// from anywhere: an unpacked archive brings its own .git/config.
const std::vector<std::string> kGitGuard = {
    "-c", "core.fsmonitor=false",      // a hook program asked for changed files
    "-c", "core.hooksPath=/dev/null",  // hooks, should any command run one
    "-c", "log.showSignature=false",   // would run gpg.program on signed commits
    "-c", "protocol.allow=never",      // lazy fetches of a partial clone (ext:: runs commands)
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The lines of `text`, each without its line feed and one carriage return
// before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::uint64_t count_nonempty_lines(std::string_view text) {
  const auto lines = lines_of(text);
  return static_cast<std::uint64_t>(
      std::count_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); }));
}

// A whole decimal number with an optional leading "+" (and "-" when T is
// signed); none for anything else.
template <typename T>
std::optional<T> parse_int(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A non-negative JSON integer, else none.
std::optional<std::uint64_t> json_count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The string member `key` of `object`, else the empty text.
std::string json_text(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* json_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A file of git configuration holding one variable whose name no one else
// could write, included by the configuration listing only when the
// repository's own folder is the ".git" of the folder asked about. Its
// listing then shows where git found the repository, which is what
// "rev-parse --absolute-git-dir" would say, and the question needs no process
// of its own. Made once per program in a folder of its own; none when it
// cannot be made (every repository is then asked as before).
class GitDirMark {
 public:
  // Never destroyed: a thread may still be asking git while the program
  // ends. Its file is removed as the program exits normally; a git reading
  // it then finds no file and ignores the include, and rev-parse is asked.
  static const GitDirMark& get() {
    static const GitDirMark* const mark = [] {
      auto* made = new GitDirMark;
      if (made->usable()) std::atexit([] { get().remove(); });
      return made;
    }();
    return *mark;
  }
  bool usable() const { return !file_.empty(); }
  const std::string& file() const { return file_; }
  // The listing's line for the variable: scope, tab, name in lower case.
  const std::string& line() const { return line_; }

  GitDirMark(const GitDirMark&) = delete;
  GitDirMark& operator=(const GitDirMark&) = delete;

 private:
  GitDirMark() {
    unsigned char bytes[12];
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return;
    std::string name = "owngitdir";
    for (unsigned char b : bytes) name += fmt::format("{:02x}", b);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/quorvane-git-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;  // made 0700
    const std::string file = pattern + "/mark.cfg";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << "[quorvane]\n\t" << name << " = true\n";
      if (!out.flush()) {
        ::unlink(file.c_str());
        ::rmdir(pattern.c_str());
        return;
      }
    }
    folder_ = pattern;
    file_ = file;
    line_ = "command\tquorvane." + name;
  }

  void remove() const {
    ::unlink(file_.c_str());
    ::rmdir(folder_.c_str());
  }

  std::string folder_;
  std::string file_;
  std::string line_;
};

// `dir`/.git, written once whatever slashes `dir` ends with.
std::string dot_git_of(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  return path + ".git";
}

// The setting that includes the mark when git's folder for `dir` is
// `dir`/.git; none when the path cannot be written as such a condition: git
// reads it as a pattern (*, ?, [ and \ are special), "-c" splits at the
// first "=", a name holds no control character, and a path that is not UTF-8
// is one rev-parse would print as text we do not read.
std::optional<std::string> git_dir_include(const std::string& dir) {
  const GitDirMark& mark = GitDirMark::get();
  if (!mark.usable() || dir.empty() || dir.front() != '/' || !utf8::is_valid(dir)) {
    return std::nullopt;
  }
  for (const char c : dir) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '*' || c == '?' || c == '[' || c == '\\' || c == '=') {
      return std::nullopt;
    }
  }
  return "includeIf.gitdir:" + dot_git_of(dir) + ".path=" + mark.file();
}

// Whether the setting `key` (as the listing names it: section and name in
// lower case) changes nothing "status --porcelain" counts for an index and
// work tree as git_files::uncommitted takes them (plain files whose figures
// or size decide, untracked names left out by ignore files read there).
// Any setting not known to be such keeps the question for git: another
// ignore file, case-folding, an untracked cache, sparse or split indexes,
// status, diff and submodule settings, and every unknown one.
bool leaves_status_alone(std::string_view key) {
  static constexpr std::string_view kSections[] = {
      "advice",   "alias",     "am",        "apply",    "author",      "blame",   "branch",
      "checkout", "clone",     "color",     "column",   "commit",      "committer", "credential",
      "fetch",    "filter",    "format",    "gc",       "gpg",         "grep",    "gui",
      "help",     "http",      "i18n",      "include",  "includeif",   "init",    "interactive",
      "lfs",      "log",       "maintenance", "merge",  "mergetool",   "difftool", "notes",
      "pack",     "pager",     "pretty",    "protocol", "pull",        "push",    "quorvane",
      "rebase",   "receive",   "remote",    "rerere",   "safe",        "sendemail", "stash",
      "tag",      "transfer",  "url",       "user",     "web"};
  // core settings that only matter when git reads a file's content (which
  // the in-process count never stands in for), or not to status at all.
  static constexpr std::string_view kCore[] = {
      "abbrev",       "askpass",          "attributesfile", "autocrlf",        "bare",
      "bigfilethreshold", "checkstat",    "commentchar",    "commitgraph",     "compression",
      "deltabasecachelimit", "editor",    "eol",            "filemode",        "fsmonitor",
      "hookspath",    "logallrefupdates", "loosecompression", "multipackindex", "packedgitlimit",
      "packedgitwindowsize", "pager",     "preloadindex",   "quotepath",       "repositoryformatversion",
      "safecrlf",     "sshcommand",       "symlinks",       "trustctime",      "warnambiguousrefs",
      "whitespace"};
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view section = key.substr(0, dot);
  if (section == "core") {
    const std::string_view name = key.substr(dot + 1);
    return std::find(std::begin(kCore), std::end(kCore), name) != std::end(kCore);
  }
  return std::find(std::begin(kSections), std::end(kSections), section) != std::end(kSections);
}

// The guard settings plus, for every filter driver that the repository's own
// configuration defines, settings that switch its programs off: git status
// runs a clean filter on any file whose recorded figures look stale. Filters
// of the user's own (global or system) configuration are left alone. None when
// git cannot list the configuration, or a driver's name cannot be written as a
// setting.
std::optional<GitGuard> repo_guard(const Tools& tools, const std::string& dir) {
  std::vector<std::string> args = kGitGuard;
  const std::optional<std::string> include = git_dir_include(dir);
  if (include) args.insert(args.end(), {"-c", *include});
  for (const char* a : {"-C", dir.c_str(), "config", "--list", "--name-only", "--show-scope"}) {
    args.emplace_back(a);
  }
  const auto listed = run(tools, tools.git, args, std::nullopt, tools.git_limit);
  if (!listed) return std::nullopt;

  GitGuard guard;
  guard.settings = kGitGuard;
  for (std::string_view line : lines_of(*listed)) {
    if (include && line == GitDirMark::get().line()) guard.own_git_dir = true;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      guard.plain_status = false;  // not a line the listing writes: read nothing from it
      continue;
    }
    const std::string_view scope = line.substr(0, tab);
    const std::string_view key = line.substr(tab + 1);
    if (key.starts_with("extensions.") || key == "i18n.logoutputencoding") {
      guard.plain_config = false;
    }
    if (!leaves_status_alone(key)) guard.plain_status = false;
    if (key == "core.bare") {
      ++guard.bare_settings;
      if (scope != "local") guard.plain_status = false;
    }
    if (scope != "local" && scope != "worktree") continue;
    if (!key.starts_with("filter.")) continue;
    if (!key.ends_with(".clean") && !key.ends_with(".smudge") && !key.ends_with(".process")) {
      continue;
    }
    // "-c" splits at the first "="; such a name cannot be switched off.
    if (key.find('=') != std::string_view::npos) return std::nullopt;
    guard.settings.emplace_back("-c");
    guard.settings.emplace_back(std::string(key) + "=");  // an empty command runs nothing
  }
  return guard;
}

std::vector<std::string> guarded_args(const std::vector<std::string>& guard, const std::string& dir,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> full = guard;
  full.insert(full.end(), {"-C", dir, "--no-optional-locks"});
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

std::optional<std::string> git_guarded(const Tools& tools, const std::vector<std::string>& guard,
                                       const std::string& dir,
                                       const std::vector<std::string>& args) {
  return run(tools, tools.git, guarded_args(guard, dir, args), std::nullopt, tools.git_limit);
}

std::int64_t mtime_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec;
}

// Simulator platforms as people name them; any other keeps its own word.
constexpr std::pair<std::string_view, std::string_view> kPlatformNames[] = {
    {"xr", "visionOS"}, {"watch", "watchOS"}, {"iphone", "iOS"}, {"appletv", "tvOS"}};

struct TypeFamily {
  std::initializer_list<std::string_view> extensions;
  std::string_view tree;
};

// Content types of common media, most specific first, as a file's metadata
// would list them.
const TypeFamily kTypeFamilies[] = {
    {{"mov", "mp4", "m4v", "mkv", "avi", "webm", "mpg", "mpeg", "wmv", "flv", "3gp", "ogv", "m2ts",
      "mts"},
     "public.movie\npublic.audiovisual-content\npublic.data\npublic.item\npublic.content"},
    {{"mp3", "m4a", "m4b", "wav", "aac", "flac", "ogg", "oga", "opus", "aif", "aiff", "wma"},
     "public.audio\npublic.audiovisual-content\npublic.data\npublic.item\npublic.content"},
    {{"jpg",  "jpeg", "png", "gif", "heic", "heif", "tif", "tiff", "bmp", "webp",
      "avif", "dng",  "cr2", "cr3", "nef",  "arw",  "raf", "orf",  "rw2", "psd"},
     "public.image\npublic.data\npublic.item\npublic.content"},
};

}  // namespace

Tools tools_for(const char* inherited_path) {
  std::string joined(kPathPrefix);
  if (inherited_path && utf8::is_valid(inherited_path)) joined += inherited_path;
  Tools tools;
  std::string_view rest = joined;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view element = rest.substr(0, colon);
    if (!element.empty()) {
      if (!tools.search_path.empty()) tools.search_path.push_back(':');
      tools.search_path += element;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return tools;
}

Tools tools_from_env() { return tools_for(std::getenv("PATH")); }

namespace {

// probe::run, with the output as the program printed it, readable or not.
std::optional<std::string> run_bytes(const Tools& tools, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::optional<std::string>& cwd,
                                     std::chrono::milliseconds limit) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = run::find_program(program, tools.search_path);
    if (!found) return std::nullopt;
    path = std::move(*found);
  }
  run::Command command;
  command.program = std::move(path);
  command.args = args;
  command.env = run::with_var(run::environment(), "PATH", tools.search_path);
  command.cwd = cwd;
  command.limit = limit;
  command.output_cap = tools.output_cap;
  std::string output;
  command.on_stdout = [&output](std::string_view bytes) { output.append(bytes); };
  // Standard error stays empty: it goes to the null device.

  const auto exit = run::execute(command);
  if (!exit || !exit->success()) return std::nullopt;
  return output;
}

}  // namespace

std::optional<std::string> run(const Tools& tools, const std::string& program,
                               const std::vector<std::string>& args,
                               const std::optional<std::string>& cwd,
                               std::chrono::milliseconds limit) {
  auto output = run_bytes(tools, program, args, cwd, limit);
  if (output && !utf8::is_valid(*output)) return std::string();
  return output;
}

std::optional<std::string> git(const Tools& tools, const std::string& dir,
                               const std::vector<std::string>& args) {
  const auto guard = repo_guard(tools, dir);
  if (!guard) return std::nullopt;
  return git_guarded(tools, guard->settings, dir, args);
}

std::optional<GitGuard> git_guard(const Tools& tools, const std::string& dir) {
  return repo_guard(tools, dir);
}

bool answer_without_git(const GitGuard& guard, const std::string& dir, GitQuestion question,
                        GitInfo& into) {
  // Only a repository git has read (the guard) in the folder's own .git.
  if (!guard.own_git_dir) return false;
  switch (question) {
    case GitQuestion::HeadTouched:
      // git's folder is dir/.git by git's own word: rev-parse would print
      // that path made absolute, symbolic links resolved, which stat
      // follows alike.
      into.head_touched = mtime_of(dot_git_of(dir) + "/logs/HEAD");
      return true;
    case GitQuestion::LastCommit:
      if (!guard.plain_config) return false;
      if (const auto time = git_files::head_commit_time(dot_git_of(dir))) {
        into.last_commit = *time;
        return true;
      }
      return false;
    case GitQuestion::Unpushed:
      if (!guard.plain_config) return false;
      if (const auto count = git_files::unpushed(dot_git_of(dir))) {
        into.unpushed = *count;
        return true;
      }
      return false;
    case GitQuestion::Uncommitted:
      if (!guard.plain_config || !guard.plain_status) return false;
      if (const auto count = git_files::uncommitted(dir, guard.bare_settings)) {
        into.uncommitted = *count;
        return true;
      }
      return false;
  }
  return false;
}

void ask_git(const Tools& tools, const GitGuard& guard, const std::string& dir,
             GitQuestion question, GitInfo& into) {
  auto ask = [&](std::vector<std::string> args) {
    return git_guarded(tools, guard.settings, dir, args);
  };
  // Lines are counted as git prints them: a file name or a commit subject
  // that is not UTF-8 is still one line (read as text, the whole output
  // would be no answer, and the count 0).
  auto count_lines = [&](std::vector<std::string> args) -> std::optional<std::uint64_t> {
    const auto out = run_bytes(tools, tools.git, guarded_args(guard.settings, dir, args),
                               std::nullopt, tools.git_limit);
    if (!out) return std::nullopt;
    return count_nonempty_lines(*out);
  };
  switch (question) {
    case GitQuestion::LastCommit:
      if (const auto out = ask({"log", "-1", "--format=%ct"})) {
        into.last_commit = parse_int<std::int64_t>(trim(*out)).value_or(0);
      }
      return;
    case GitQuestion::HeadTouched:
      if (const auto out = ask({"rev-parse", "--absolute-git-dir"})) {
        const std::string_view git_dir = trim(*out);
        if (!git_dir.empty()) into.head_touched = mtime_of(std::string(git_dir) + "/logs/HEAD");
      }
      return;
    case GitQuestion::Uncommitted:
      // A submodule's own files are not looked into: that would run git inside
      // it, under a configuration the guard has not read.
      if (const auto count = count_lines({"status", "--porcelain", "--ignore-submodules=dirty"})) {
        into.uncommitted = count;
      }
      return;
    case GitQuestion::Unpushed:
      if (const auto count = count_lines({"log", "--branches", "--not", "--remotes", "--oneline"})) {
        into.unpushed = count;
      }
      return;
  }
}

GitInfo git_info(const Tools& tools, const std::string& dir) {
  GitInfo info;
  const auto guard = repo_guard(tools, dir);
  if (!guard) return info;
  for (const GitQuestion q : kGitQuestions) {
    if (!answer_without_git(*guard, dir, q, info)) ask_git(tools, *guard, dir, q, info);
  }
  return info;
}

bool git_tracks(const Tools& tools, const std::string& dir, const std::string& path) {
  // ls-files only reads the index, so the fixed guard is enough here. The path
  // comes from the disk: it is taken literally, never as pathspec magic.
  std::vector<std::string> args = kGitGuard;
  args.insert(args.end(), {"-C", dir, "--literal-pathspecs", "ls-files", "--", path});
  // Read as printed: a name git writes unquoted (core.quotepath=false) may
  // not be UTF-8, and output we cannot read is no answer, so it counts as
  // tracked, like any other failure.
  const auto out = run_bytes(tools, tools.git, args, std::nullopt, tools.git_limit);
  if (!out || !utf8::is_valid(*out)) return true;
  return !trim(*out).empty();
}

std::vector<DockerRow> docker_usage(const Tools& tools) {
  const auto out = run(tools, tools.docker, {"system", "df", "--format", "{{json .}}"},
                       std::nullopt, tools.docker_limit);
  if (!out) return {};
  auto count = [](const json* value) -> std::uint64_t {
    if (!value) return 0;
    if (value->is_string()) return parse_int<std::uint64_t>(value->get<std::string>()).value_or(0);
    return json_count(*value).value_or(0);
  };
  std::vector<DockerRow> rows;
  for (std::string_view line : lines_of(*out)) {
    const json row = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!row.is_object()) continue;  // a line that is not JSON, or not a record
    DockerRow r;
    r.kind = json_text(row, "Type");
    r.total = count(json_member(row, "TotalCount"));
    r.active = count(json_member(row, "Active"));
    r.reclaimable = parse_size(json_text(row, "Reclaimable"));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::uint64_t parse_size(std::string_view text) {
  text = trim(text);
  const std::string_view word = text.substr(0, text.find_first_of(" \t\n\v\f\r"));
  if (word.empty()) return 0;
  const auto letter = std::find_if(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  std::string_view number = word.substr(0, static_cast<std::size_t>(letter - word.begin()));
  std::string unit(letter, word.end());
  for (char& c : unit) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;

  double value = 0;
  if (number.starts_with('+') && !number.substr(1).starts_with('-')) number.remove_prefix(1);
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) value = 0;

  double factor = 1;
  if (unit == "K" || unit == "KB") factor = 1e3;
  if (unit == "M" || unit == "MB") factor = 1e6;
  if (unit == "G" || unit == "GB") factor = 1e9;
  if (unit == "T" || unit == "TB") factor = 1e12;

  const double bytes = value * factor;
  if (std::isnan(bytes) || bytes <= 0) return 0;
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::set<std::string> cwds_from_lsof(std::string_view output, std::int64_t self) {
  struct Process {
    std::optional<std::int64_t> parent;
    std::vector<std::string_view> folders;
  };
  // In lsof's order; a process id listed twice keeps its first record.
  std::vector<std::pair<std::int64_t, Process>> listed;
  std::map<std::int64_t, std::size_t> at;
  std::optional<std::size_t> current;  // index into `listed`
  for (std::string_view line : lines_of(output)) {
    if (line.starts_with('p')) {
      current.reset();
      const auto pid = parse_int<std::int64_t>(line.substr(1));
      if (!pid) continue;
      const auto [it, added] = at.try_emplace(*pid, listed.size());
      if (added) listed.emplace_back(*pid, Process{});
      current = it->second;
    } else if (line.starts_with('R') && current) {
      listed[*current].second.parent = parse_int<std::int64_t>(line.substr(1));
    } else if (line.starts_with('n') && current) {
      listed[*current].second.folders.push_back(line.substr(1));
    }
  }
  // Ours: `self` and every process whose parents, as this same listing gives
  // them, lead to it. One listing is one moment, so a child of ours that has
  // ended and whose id now belongs to someone else's process (another
  // parent) is not taken for ours.
  auto ours = [&](std::int64_t pid) {
    for (std::size_t step = 0; step <= listed.size(); ++step) {
      if (pid == self) return true;
      const auto it = at.find(pid);
      if (it == at.end() || !listed[it->second].second.parent) return false;
      pid = *listed[it->second].second.parent;
    }
    return false;  // a loop of parents: not a real tree
  };
  std::set<std::string> folders;
  for (const auto& [pid, process] : listed) {
    if (ours(pid)) continue;
    for (std::string_view folder : process.folders) folders.emplace(folder);
  }
  return folders;
}

std::set<std::string> process_cwds(const Tools& tools) {
  // -R adds each process's parent, so what this program started (a git of
  // the scan, a cleanup's tool, lsof itself) is told from what the user runs.
  const auto out = run(tools, tools.lsof, {"-a", "-d", "cwd", "-R", "-FpRn"}, std::nullopt,
                       tools.lsof_limit);
  if (!out) return {};
  return cwds_from_lsof(*out, static_cast<std::int64_t>(::getpid()));
}

std::vector<SimRuntime> sim_runtimes(const Tools& tools) {
  const auto out =
      run(tools, tools.xcrun, {"simctl", "runtime", "list", "-j"}, std::nullopt, tools.xcrun_limit);
  if (!out) return {};
  const json all = json::parse(*out, nullptr, /*allow_exceptions=*/false);
  if (!all.is_object()) return {};
  std::vector<SimRuntime> runtimes;
  // nlohmann's object keeps its members in ascending order of their names.
  for (const auto& [member, value] : all.items()) {
    std::string platform = json_text(value, "platformIdentifier");
    if (const std::size_t dot = platform.rfind('.'); dot != std::string::npos) {
      platform.erase(0, dot + 1);
    }
    for (std::size_t at; (at = platform.find("simulator")) != std::string::npos;) {
      platform.erase(at, std::string_view("simulator").size());
    }
    for (const auto& [short_name, display] : kPlatformNames) {
      if (platform == short_name) platform = display;
    }

    SimRuntime runtime;
    runtime.name = platform + " " + json_text(value, "version");
    runtime.identifier = json_text(value, "identifier");
    if (const json* size = json_member(value, "sizeBytes")) {
      runtime.size = json_count(*size).value_or(0);
    }
    if (const json* used = json_member(value, "lastUsedAt"); used && used->is_string()) {
      std::string text = used->get<std::string>();
      std::replace(text.begin(), text.end(), 'T', ' ');
      runtime.last_used = parse_md_date(text);
    }
    runtimes.push_back(std::move(runtime));
  }
  return runtimes;
}

std::pair<std::uint64_t, std::uint64_t> unavailable_sim_bytes(const Tools& tools) {
  const auto out =
      run(tools, tools.xcrun, {"simctl", "list", "devices", "-j"}, std::nullopt, tools.xcrun_limit);
  if (!out) return {0, 0};
  const json all = json::parse(*out, nullptr, /*allow_exceptions=*/false);
  const json* devices = json_member(all, "devices");
  if (!devices || !devices->is_object()) return {0, 0};
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  for (const auto& [runtime, list] : devices->items()) {
    if (!list.is_array()) continue;
    for (const json& device : list) {
      const json* available = json_member(device, "isAvailable");
      if (!available || *available != json(false)) continue;  // missing counts nothing
      ++count;
      if (const json* size = json_member(device, "dataPathSize")) {
        bytes += json_count(*size).value_or(0);
      }
    }
  }
  return {count, bytes};
}

std::string nvm_default(const std::string& home) {
  std::ifstream in(home + "/.nvm/alias/default", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  const std::string content = text.str();
  if (!utf8::is_valid(content)) return {};
  return std::string(trim(content));
}

std::vector<std::string> pyenv_global(const std::string& home) {
  const char* root = std::getenv("PYENV_ROOT");
  const std::string file =
      root != nullptr && root[0] == '/' ? std::string(root) + "/version" : home + "/.pyenv/version";
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return pyenv_names(text.str());
}

std::vector<std::string> pyenv_names(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view word = trim(text.substr(0, end));
    word = word.substr(0, word.find_first_of(" \t"));
    if (!word.empty() && word.front() != '#' && word != "system") names.emplace_back(word);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return names;
}

std::uint32_t local_snapshots() { return 0; }

std::string content_types(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};  // ".profile" has no extension
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const TypeFamily& family : kTypeFamilies) {
    for (std::string_view known : family.extensions) {
      if (known == extension) return std::string(family.tree);
    }
  }
  return {};
}

std::optional<std::string> where_from(const std::string& path) {
  // Browsers on Linux record a download's address in this attribute.
  static constexpr const char* kAttribute = "user.xdg.origin.url";
  std::string value;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = ::getxattr(path.c_str(), kAttribute, nullptr, 0);
    if (size <= 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(path.c_str(), kAttribute, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew in between; ask again
    value.clear();
  }
  while (!value.empty() && value.back() == '\0') value.pop_back();
  if (value.empty()) return std::nullopt;
  return utf8::repair(value);
}

std::optional<std::pair<std::string, std::int64_t>> last_used(const std::string& /*path*/) {
  return std::nullopt;
}

std::optional<std::int64_t> parse_md_date(std::string_view text) {
  text = trim(text);
  if (text.size() < 19 || text[4] != '-') return std::nullopt;
  auto field = [&](std::size_t at, std::size_t length) {
    return parse_int<std::int64_t>(text.substr(at, length));
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  return calendar::days_from(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::int64_t now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, seconds.count());
}

}  // namespace qv::probe
