#include "probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar.h"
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

// The fixed settings and "-C dir --no-optional-locks" before `args`, with an
// empty command for each of `filters` (a repository's own filter driver keys).
std::vector<std::string> guarded_args(const std::vector<std::string>& filters,
                                      const std::string& dir,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> full = kGitGuard;
  for (const std::string& key : filters) {
    full.emplace_back("-c");
    full.push_back(key + "=");  // an empty command runs nothing
  }
  full.insert(full.end(), {"-C", dir, "--no-optional-locks"});
  full.insert(full.end(), args.begin(), args.end());
  return full;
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

// A line of the program's own on standard error, on a line of its own even
// where a terminal shows a line still being written (a progress line that
// is rewritten in place ends in no line feed).
void say(const std::string& line) {
  std::fprintf(stderr, "%s%s\n", ::isatty(STDERR_FILENO) == 1 ? "\n" : "", line.c_str());
}

// Said once per process: a repository read without the sandbox could run
// what its configuration names, so none is read, and its answers stay unknown.
void say_no_sandbox(const Status& why) {
  static std::once_flag said;
  std::call_once(said, [&why] { say("quorvane: git is not asked about repositories: " + why.message()); });
}

// How a child of run_bytes ended, beyond its output.
struct RunEnd {
  bool timed_out = false;   // killed at its limit
  bool no_sandbox = false;  // not started: its sandbox could not be installed
};

// probe::run, with the output as the program printed it, readable or not,
// and the child's data memory limit `memory`. A git about a repository
// (`about_repository`) is noted to Tools::on_git.
std::optional<std::string> run_bytes(const Tools& tools, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::optional<std::string>& cwd,
                                     std::chrono::milliseconds limit, RunEnd* end = nullptr,
                                     std::uint64_t memory = run::kChildMemoryLimit,
                                     bool about_repository = true) {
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
  // Every git a probe runs reads a repository, outside input: in the sandbox,
  // and with no transport allowed (a lazy fetch could run a command).
  if (program == tools.git) {
    if (tools.on_git && about_repository) tools.on_git(args);
    command.sandbox = true;
    command.env = run::with_var(std::move(command.env), "GIT_ALLOW_PROTOCOL", "");
  }
  command.cwd = cwd;
  command.limit = limit;
  command.output_cap = tools.output_cap;
  command.memory_limit = memory;
  std::string output;
  command.on_stdout = [&output](std::string_view bytes) { output.append(bytes); };
  // Standard error stays empty: it goes to the null device.

  const auto exit = run::execute(command);
  const bool no_sandbox = !exit && exit.status().message().starts_with(run::kNoSandbox);
  if (no_sandbox) say_no_sandbox(exit.status());
  if (end != nullptr) *end = RunEnd{exit && exit->timed_out, no_sandbox};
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

// ---- git ----

namespace {

using Clock = std::chrono::steady_clock;

// The longest answer line the helper writes: four figures and the filter
// keys of a repository, hexadecimal. A longer one is no answer.
constexpr std::size_t kMaxHelperAnswer = 64 * 1024;

// The bytes of a hexadecimal text; none for anything else.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

// The words of `line` split at single blanks.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    const std::size_t blank = line.find(' ');
    words.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return words;
    line.remove_prefix(blank + 1);
  }
}

// The filter driver keys of the helper's last word: "." none, "-" unknown
// (none returned), else keys in hexadecimal joined by ",".
std::optional<std::vector<std::string>> filter_keys(std::string_view word) {
  std::vector<std::string> keys;
  if (word == ".") return keys;
  if (word == "-") return std::nullopt;
  while (true) {
    const std::size_t comma = word.find(',');
    auto bytes = unhex(word.substr(0, comma));
    if (!bytes || bytes->empty()) return std::nullopt;
    keys.push_back(std::move(*bytes));
    if (comma == std::string_view::npos) return keys;
    word.remove_prefix(comma + 1);
  }
}

// The text of git's output as probe::run gives it: empty when it is not UTF-8.
std::optional<std::string> as_text(std::optional<std::string> out) {
  if (out && !utf8::is_valid(*out)) out->clear();
  return out;
}

// Runs each of `jobs` on a thread of its own, the first on the calling
// thread, and returns once all have ended. A job whose thread cannot be
// started runs on the calling thread; one that fails (out of memory) leaves
// its answer unknown.
void side_by_side(const std::vector<std::function<void()>>& jobs) {
  auto run_one = [](const std::function<void()>& job) noexcept {
    try {
      job();
    } catch (const std::exception&) {
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    try {
      threads.emplace_back(run_one, std::cref(jobs[i]));
    } catch (const std::exception&) {
      run_one(jobs[i]);
    }
  }
  if (!jobs.empty()) run_one(jobs.front());
  for (std::thread& t : threads) t.join();
}

// The files of an empty repository, written by hand (git init would run
// git outside any limit): what git and libgit2 need to take a folder for a
// work tree with its .git, and one untracked file, so that a status looks
// at the ignore rules and an attribute question has a path.
constexpr std::pair<std::string_view, std::string_view> kEmptyRepository[] = {
    {".git/HEAD", "ref: refs/heads/main\n"},
    {".git/config", "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"},
    {"file", "\n"},
};
constexpr std::string_view kEmptyRepositoryFolders[] = {".git", ".git/objects", ".git/refs",
                                                         ".git/refs/heads", ".git/refs/tags"};

// A folder of this process's own in the temporary folder ($TMPDIR, else
// /tmp), readable by the user alone, holding the empty repository above;
// removed with it. Empty path when it cannot be made.
class EmptyRepository {
 public:
  EmptyRepository() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    folder += "/quorvane-git-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {  // mode 0700
      error_ = errno;
      return;
    }
    path_ = folder;
    for (const std::string_view sub : kEmptyRepositoryFolders) {
      if (::mkdir((path_ + "/" + std::string(sub)).c_str(), 0700) != 0) error_ = errno;
    }
    for (const auto& [name, text] : kEmptyRepository) {
      const std::string file = path_ + "/" + std::string(name);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error_ = errno != 0 ? errno : EIO;
      }
      if (fd >= 0) ::close(fd);
    }
  }
  ~EmptyRepository() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  EmptyRepository(const EmptyRepository&) = delete;
  EmptyRepository& operator=(const EmptyRepository&) = delete;

  // Empty when it could not be made whole, with the system's error number.
  std::string path() const { return error_ != 0 ? std::string() : path_; }
  int error() const { return error_; }

 private:
  std::string path_;
  int error_ = 0;
};

// The question about `dir` framed for the helper: the request's fields, each
// ended by NUL.
std::string request_of(std::initializer_list<std::string_view> fields) {
  std::string request;
  for (const std::string_view field : fields) {
    request += field;
    request.push_back('\0');
  }
  return request;
}

}  // namespace

std::string default_git_helper() {
  if (const char* set = std::getenv("QV_GIT_HELPER"); set != nullptr && *set != '\0') return set;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string folder(self, static_cast<std::size_t>(n));
  folder.erase(folder.rfind('/') + 1);
  // Beside the program in the build folder; in the library folder once
  // installed (bin/../lib/quorvane).
  for (const std::string& candidate : {folder + std::string(kGitHelperName),
                                      folder + "../lib/quorvane/" + std::string(kGitHelperName)}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// ---- the pool of the children's memory ----

GitSession::Pool::Pool(std::uint64_t bound, std::uint64_t each)
    // The shared helper holds its room for the whole session: every other
    // child must still find some beside it.
    : bound_(std::max(bound, 2 * each)), each_(each) {}

bool GitSession::Pool::reserve(bool second, Clock::time_point until) {
  std::unique_lock lock(mu_);
  auto fits = [&] {
    return held_ + each_ <= bound_ && (!second || held_second_ + each_ <= bound_ / 2);
  };
  while (!fits()) {
    if (until == Clock::time_point::max()) {
      freed_.wait(lock);
    } else if (freed_.wait_until(lock, until) == std::cv_status::timeout && !fits()) {
      return false;
    }
  }
  held_ += each_;
  if (second) held_second_ += each_;
  most_ = std::max(most_, held_);
  return true;
}

void GitSession::Pool::release(bool second) {
  {
    std::lock_guard lock(mu_);
    held_ -= each_;
    if (second) held_second_ -= each_;
  }
  freed_.notify_all();
}

std::uint64_t GitSession::Pool::most() const {
  std::lock_guard lock(mu_);
  return most_;
}

class GitSession::Room {
 public:
  Room() = default;
  Room(Pool& pool, bool second, Clock::time_point until)
      : pool_(pool.reserve(second, until) ? &pool : nullptr), second_(second) {}
  Room(Room&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), second_(other.second_) {}
  Room& operator=(Room&& other) noexcept {
    if (this != &other) {
      if (pool_ != nullptr) pool_->release(second_);
      pool_ = std::exchange(other.pool_, nullptr);
      second_ = other.second_;
    }
    return *this;
  }
  ~Room() {
    if (pool_ != nullptr) pool_->release(second_);
  }
  explicit operator bool() const { return pool_ != nullptr; }

 private:
  Pool* pool_ = nullptr;
  bool second_ = false;
};

// Its room is given back only once the process is reaped: `process` goes first.
struct GitSession::Helper {
  Room room;
  std::unique_ptr<run::Piped> process;
};

// Requests the helper answers at once: its worker threads (kWorkers in
// git_helper.cpp). No more are sent at a time, so none waits in its queue.
constexpr std::size_t kGitHelperThreads = 4;

// How long a reader waits for the helper's answers before it looks at the
// limits of every request again.
constexpr auto kSlice = std::chrono::milliseconds(50);

// How a request in flight on the shared helper came out.
enum class GitSession::Outcome : std::uint8_t {
  Waiting,   // no answer yet
  Answered,  // Pending::line holds the answer
  Aside,     // it outlived the first limit: its repository waits for the second round
  Again,     // another request held the helper: asked again
  Alone,     // the helper died with it in flight: asked again alone
  Cut,       // the session's deadline passed
};

// A request waiting for its answer line.
struct GitSession::Pending {
  std::string dir;  // the repository it asks about
  std::string line;
  Outcome outcome = Outcome::Waiting;
  Clock::time_point sent;  // to the helper that has it
};

namespace {

bool installed(const Tools& tools) {
  if (tools.git.find('/') != std::string::npos) return ::access(tools.git.c_str(), X_OK) == 0;
  return run::find_program(tools.git, tools.search_path).has_value();
}

}  // namespace

GitSession::GitSession(Tools tools)
    : tools_(std::move(tools)),
      git_installed_(installed(tools_)),
      pool_(tools_.git_memory_bound, tools_.git_memory) {}

GitSession::~GitSession() {
  std::unique_lock lock(mu_);
  if (helper_) {
    dying_.push_back(std::move(helper_));
    helper_.reset();
  }
  bury(lock);
}

std::size_t GitSession::helpers_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::optional<int> GitSession::helper_pid() const {
  std::lock_guard lock(mu_);
  if (!helper_) return std::nullopt;
  return helper_->process->pid();
}

bool GitSession::given_up(const std::string& dir) const {
  std::lock_guard lock(mu_);
  return given_up_.count(dir) > 0;
}

bool GitSession::set_aside(const std::string& dir) const {
  std::lock_guard lock(mu_);
  return aside_.count(dir) > 0 && given_up_.count(dir) == 0;
}

std::uint64_t GitSession::most_memory_held() const { return pool_.most(); }

void GitSession::set_deadline(Clock::time_point end) {
  {
    std::lock_guard lock(mu_);
    if (!deadline_ || end < *deadline_) deadline_ = end;
  }
  answered_.notify_all();
}

void GitSession::second_round() {
  {
    std::lock_guard lock(mu_);
    second_round_ = true;
  }
  answered_.notify_all();
}

Clock::time_point GitSession::deadline() const {
  return deadline_.value_or(Clock::time_point::max());
}

bool GitSession::closed(const std::string& dir) const {
  return settings_ == Settings::Unreadable || given_up_.count(dir) > 0 ||
         (aside_.count(dir) > 0 && !second_round_) || Clock::now() >= deadline();
}

bool GitSession::second_turn(const std::string& dir) const {
  return second_round_ && aside_.count(dir) > 0;
}

void GitSession::share_second_turn(const std::string& dir, std::size_t waiting,
                                   std::size_t at_once) {
  std::lock_guard lock(mu_);
  if (!deadline_) return;
  const auto now = Clock::now();
  const auto left = *deadline_ - now;
  if (left <= Clock::duration::zero()) return;
  turn_ends_[dir] = now + left * static_cast<std::int64_t>(std::max<std::size_t>(at_once, 1)) /
                              static_cast<std::int64_t>(std::max(waiting, std::max<std::size_t>(at_once, 1)));
}

std::chrono::milliseconds GitSession::turn_limit(const std::string& dir,
                                                 std::chrono::milliseconds full) const {
  if (!second_turn(dir)) return full;
  const auto ends = turn_ends_.find(dir);
  if (ends == turn_ends_.end()) return full;
  const auto share = std::chrono::ceil<std::chrono::milliseconds>(ends->second - Clock::now());
  return std::max(std::chrono::milliseconds(1), std::min(full, share));
}

std::chrono::milliseconds GitSession::limit_for(std::chrono::milliseconds full) const {
  if (!deadline_) return full;
  return std::min(full, std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()));
}

void GitSession::held_to_limit(const std::string& dir) {
  if (second_turn(dir)) {
    given_up_.insert(dir);
  } else {
    aside_.insert(dir);
  }
}

void GitSession::end_helper(const std::shared_ptr<Helper>& helper, Outcome others) {
  if (!helper || helper_ != helper) return;  // already ended, its requests settled
  // The object stays while a reader still holds it; bury() ends the process.
  dying_.push_back(helper);
  helper_.reset();
  for (auto& [number, pending] : pending_) pending->outcome = others;
  pending_.clear();
  answered_.notify_all();
}

void GitSession::bury(std::unique_lock<std::mutex>& lock) {
  if (dying_.empty()) return;
  std::vector<std::shared_ptr<Helper>> dead = std::move(dying_);
  dying_.clear();
  lock.unlock();
  for (const auto& helper : dead) helper->process->kill();
  dead.clear();  // their room goes back, unless a reader still holds one
  lock.lock();
}

std::shared_ptr<GitSession::Helper> GitSession::start_helper(bool second, bool& unusable) {
  unusable = false;
  Clock::time_point until;
  {
    std::lock_guard lock(mu_);
    until = deadline();
  }
  Room room(pool_, second, until);
  if (!room) return nullptr;
  run::Command command;
  command.program = tools_.git_helper;
  command.env = run::with_var(run::environment(), "PATH", tools_.search_path);
  command.sandbox = true;  // it reads repositories, with libgit2
  command.sandbox_maps_shared = true;
  command.memory_limit = tools_.git_memory;
  auto started = run::Piped::start(command);
  if (!started || !*started) {
    if (!started && started.status().message().starts_with(run::kNoSandbox)) {
      say_no_sandbox(started.status());
    }
    unusable = true;  // it cannot be started: git answers everything
    return nullptr;
  }
  auto helper = std::make_shared<Helper>();
  helper->room = std::move(room);
  helper->process = std::move(*started);
  return helper;
}

bool GitSession::ensure_helper(std::unique_lock<std::mutex>& lock) {
  while (!helper_ && starting_) {
    if (unusable_ || Clock::now() >= deadline()) return false;
    answered_.wait_until(lock, std::min(deadline(), Clock::now() + kSlice));
  }
  if (helper_) return true;
  if (unusable_) return false;
  starting_ = true;
  lock.unlock();
  bool unusable = false;
  std::shared_ptr<Helper> helper;
  try {
    helper = start_helper(false, unusable);
  } catch (const std::exception&) {
    unusable = true;  // out of memory: git answers
  }
  lock.lock();
  starting_ = false;
  answered_.notify_all();
  if (!helper) {
    if (unusable) unusable_ = true;
    return false;
  }
  helper_ = std::move(helper);
  ++started_;
  return true;
}

std::pair<GitSession::Once, std::string> GitSession::ask_once(const std::string& request,
                                                               std::chrono::milliseconds full,
                                                               bool second, bool counted) {
  bool unusable = false;
  const std::shared_ptr<Helper> helper = start_helper(second, unusable);
  Clock::time_point limit_at;
  {
    std::lock_guard lock(mu_);
    if (!helper) return {unusable ? Once::NoHelper : Once::Cut, {}};
    if (counted) ++started_;
    limit_at = Clock::now() + limit_for(full);
  }
  std::pair<Once, std::string> got{Once::Ended, {}};
  if (helper->process->write_all("0" + std::string(1, '\0') + request)) {
    for (;;) {
      const auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        if (now >= deadline()) {
          got.first = Once::Cut;
          break;
        }
      }
      if (now >= limit_at) {
        got.first = Once::Held;
        break;
      }
      const auto wait = std::min<Clock::duration>(kSlice, limit_at - now);
      const auto line = helper->process->read_until(
          '\n', std::chrono::ceil<std::chrono::milliseconds>(wait), kMaxHelperAnswer);
      if (line) {
        // Anything but the answer to request 0 is no answer of ours.
        if (line->starts_with("0 ")) got = {Once::Answered, line->substr(2)};
        break;
      }
      if (Clock::now() - now < wait) break;  // it ended, or wrote no answer line
    }
  }
  helper->process->kill();  // no lock held: other threads go on meanwhile
  return got;
}

GitSession::Reply GitSession::ask_alone(const std::string& dir, const std::string& request,
                                        bool second) {
  std::chrono::milliseconds full = tools_.git_first_limit;
  if (second) {
    std::lock_guard lock(mu_);
    full = turn_limit(dir, tools_.git_helper_limit);
  }
  const auto [once, line] = ask_once(request, full, second, /*counted=*/true);
  std::lock_guard lock(mu_);
  switch (once) {
    case Once::Answered:
      return {Reply::Kind::Answered, line};
    case Once::NoHelper:
      unusable_ = true;
      return {Reply::Kind::NoHelper, {}};
    case Once::Ended:
      given_up_.insert(dir);  // it ended a helper of its own: the repository's doing
      break;
    case Once::Held:
      held_to_limit(dir);
      break;
    case Once::Cut:
      break;
  }
  return {Reply::Kind::Failed, {}};
}

// Which request ended or held the shared helper. At most kGitHelperThreads
// requests are in flight on it, each on a thread of the helper, so a request
// that outlives the first limit is held by its own repository: it is set
// aside, with any other held on that helper nearly as long, and every other
// then in flight is asked again of the next helper, with a limit of its own
// there. A helper that dies (a crash, a signal, its memory limit, a line that
// is no answer) does not say which request killed it: each request in flight
// is asked again alone, of a helper of its own, and the one that ends its
// own helper is the one; the others get their answers, and the shared helper
// is started again for the requests that come meanwhile. Every request on a
// helper is written by its own thread; the answers are read by one request
// at a time for all, a slice at a time, so that each waiting request's limit
// is looked at. The reader holds its own share of the helper, so a request
// that ends the helper meanwhile never frees what is being read.
GitSession::Reply GitSession::ask_helper(const std::string& dir, const std::string& request) {
  // Writes to a helper that is already gone, in a row, before giving up.
  constexpr int kFailedWrites = 3;
  const Settings allowed = settings();
  std::unique_lock lock(mu_);
  int failed_writes = 0;

  for (;;) {
    if (closed(dir)) return {Reply::Kind::Failed, {}};
    if (tools_.git_helper.empty() || unusable_ || allowed == Settings::GitOnly) {
      return {Reply::Kind::NoHelper, {}};
    }
    if (second_turn(dir)) {
      lock.unlock();
      return ask_alone(dir, request, /*second=*/true);
    }

    // Wait for this request's turn.
    auto my_turn = [&] { return pending_.size() < kGitHelperThreads; };
    while (!my_turn() && Clock::now() < deadline()) {
      answered_.wait_until(lock, std::min(deadline(), Clock::now() + kSlice));
    }
    if (!my_turn() || closed(dir)) return {Reply::Kind::Failed, {}};
    if (!ensure_helper(lock)) continue;  // unusable, or the deadline passed: said above
    if (!my_turn()) continue;            // others took the turn while it started

    const std::shared_ptr<Helper> helper = helper_;
    const std::uint64_t number = next_++;
    if (!helper->process->write_all(std::to_string(number) + std::string(1, '\0') + request)) {
      // It has ended: the requests in flight on it are settled as by a reader.
      end_helper(helper, Outcome::Alone);
      bury(lock);
      if (++failed_writes >= kFailedWrites) return {Reply::Kind::Failed, {}};
      continue;
    }
    failed_writes = 0;
    Pending mine;
    mine.dir = dir;
    pending_[number] = &mine;
    mine.sent = Clock::now();
    const auto first_limit = limit_for(tools_.git_first_limit);
    const auto limit_at = mine.sent + first_limit;
    // While `mine` waits, `helper` is the current helper: ending it settles
    // every request pending on it.
    while (mine.outcome == Outcome::Waiting) {
      const auto now = Clock::now();
      if (now >= deadline()) {
        pending_.erase(number);
        end_helper(helper, Outcome::Cut);
        mine.outcome = Outcome::Cut;
        bury(lock);
        break;
      }
      if (now >= limit_at) {
        // This request blocks or swells the helper; so does every other one
        // held nearly as long on it, rather than each in turn on the next
        // helpers. Each is set aside before the lock is let go, so that
        // none of its repository's questions reaches the next helper.
        pending_.erase(number);
        held_to_limit(dir);
        for (auto it = pending_.begin(); it != pending_.end();) {
          if (now - it->second->sent >= first_limit - kSlice) {
            held_to_limit(it->second->dir);
            it->second->outcome = Outcome::Aside;
            it = pending_.erase(it);
          } else {
            ++it;
          }
        }
        end_helper(helper, Outcome::Again);
        mine.outcome = Outcome::Aside;
        bury(lock);
        break;
      }
      if (reading_) {
        answered_.wait_until(lock, std::min({deadline(), limit_at, now + kSlice}));
        continue;
      }
      reading_ = true;
      const std::shared_ptr<Helper> reader = helper_;
      lock.unlock();
      const auto began = Clock::now();
      auto line = reader->process->read_until('\n', kSlice, kMaxHelperAnswer);
      const bool whole_slice = Clock::now() - began >= kSlice;
      lock.lock();
      reading_ = false;
      answered_.notify_all();
      if (helper_ != reader) continue;  // ended meanwhile: its requests are settled
      if (!line) {
        // A slice without an answer; or the helper ended or wrote a line
        // too long to be one of its answers.
        if (!whole_slice) {
          end_helper(reader, Outcome::Alone);
          bury(lock);
        }
        continue;
      }
      const std::size_t blank = line->find(' ');
      const auto answered = parse_int<std::uint64_t>(std::string_view(*line).substr(0, blank));
      const auto it = answered ? pending_.find(*answered) : pending_.end();
      if (blank == std::string::npos || it == pending_.end()) {
        end_helper(reader, Outcome::Alone);  // not an answer of ours: it cannot be trusted
        bury(lock);
        continue;
      }
      it->second->line = line->substr(blank + 1);
      it->second->outcome = Outcome::Answered;
      pending_.erase(it);
      answered_.notify_all();
    }
    answered_.notify_all();  // a turn is free
    switch (mine.outcome) {
      case Outcome::Answered:
        return {Reply::Kind::Answered, std::move(mine.line)};
      case Outcome::Aside:  // set aside at the limit
        return {Reply::Kind::Failed, {}};
      case Outcome::Alone:
        lock.unlock();
        return ask_alone(dir, request, /*second=*/false);
      case Outcome::Again:
        break;
      case Outcome::Waiting:
      case Outcome::Cut:
        return {Reply::Kind::Failed, {}};
    }
  }
}

GitSession::Reply GitSession::ask_info(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (const auto kept = kept_replies_.find(dir); kept != kept_replies_.end()) {
      Reply reply{Reply::Kind::Answered, std::move(kept->second)};
      kept_replies_.erase(kept);
      return reply;
    }
  }
  return ask_helper(dir, request_of({"info", dir}));
}

GitSession::GitRun GitSession::run_git(const std::string& dir, const std::vector<std::string>& args) {
  if (settings() == Settings::Unreadable) return {std::nullopt, true};
  bool second = false;
  Clock::time_point until;
  {
    std::lock_guard lock(mu_);
    if (closed(dir)) return {std::nullopt, true};
    second = second_turn(dir);
    until = deadline();
  }
  const Room room(pool_, second, until);
  if (!room) return {std::nullopt, true};
  std::chrono::milliseconds full = tools_.git_first_limit;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mu_);
    if (closed(dir)) return {std::nullopt, true};
    if (second) full = turn_limit(dir, tools_.git_limit);
    limit = limit_for(full);
  }
  if (limit.count() <= 0) return {std::nullopt, true};
  RunEnd end;
  auto out = run_bytes(tools_, tools_.git, args, std::nullopt, limit, &end, tools_.git_memory);
  if (end.timed_out) {
    std::lock_guard lock(mu_);
    // Cut by the deadline rather than held to its own limit: nothing more
    // is asked anyway.
    if (limit == full) held_to_limit(dir);
    return {std::nullopt, true};
  }
  return {std::move(out), end.no_sandbox};
}

GitSession::Settings GitSession::settings() {
  std::unique_lock lock(mu_);
  while (settings_ == Settings::Asking) answered_.wait(lock);
  if (settings_ != Settings::Unasked) return settings_;
  settings_ = Settings::Asking;
  lock.unlock();
  Settings found = Settings::Unreadable;
  try {
    found = ask_settings();
  } catch (const std::exception&) {
  }
  lock.lock();
  settings_ = found;
  answered_.notify_all();
  return found;
}

GitSession::Settings GitSession::ask_settings() {
  const bool helper = !tools_.git_helper.empty();
  if (!git_installed_ && !helper) return Settings::Readable;  // nobody to ask
  const auto seconds = std::chrono::duration<double>(tools_.git_first_limit).count();
  auto unreadable = [](const std::string& why) {
    say("quorvane: git is not asked about repositories: " + why);
    return Settings::Unreadable;
  };
  const EmptyRepository repository;
  const std::string dir = repository.path();
  if (dir.empty()) {
    return unreadable("no private temporary folder to ask git about the user's git settings in: " +
                      std::string(std::strerror(repository.error())));
  }
  // The three readers side by side, each as it reads every repository.
  bool helper_read = false;
  std::optional<std::string> status, attributes;
  RunEnd status_end, attributes_end;
  auto ask_git = [&](const std::vector<std::string>& args, RunEnd& end) {
    const Room room(pool_, false, Clock::time_point::max());
    return run_bytes(tools_, tools_.git, guarded_args({}, dir, args), std::nullopt,
                     tools_.git_first_limit, &end, tools_.git_memory, /*about_repository=*/false);
  };
  auto helper_reads = [&] {
    return ask_once(request_of({"info", dir}), tools_.git_first_limit, false, false).first ==
           Once::Answered;
  };
  std::vector<std::function<void()>> readers;
  if (helper) readers.emplace_back([&] { helper_read = helper_reads(); });
  if (git_installed_) {
    readers.emplace_back([&] { status = ask_git({"status", "--porcelain"}, status_end); });
    readers.emplace_back(
        [&] { attributes = ask_git({"check-attr", "-a", "--", "file"}, attributes_end); });
  }
  side_by_side(readers);
  if (git_installed_ && (!status || !attributes)) {
    if (status_end.no_sandbox || attributes_end.no_sandbox) return Settings::Unreadable;  // said
    if (status_end.timed_out || attributes_end.timed_out) {
      return unreadable(fmt::format("git did not read the user's git settings within {:.1f} s",
                                    seconds));
    }
    return unreadable("git fails with the user's git settings");
  }
  if (helper && !helper_read) {
    // Asked once more, of a fresh helper, before the helper is given up for
    // the session: something outside may have held that one (a stop signal).
    helper_read = helper_reads();
  }
  if (helper && !helper_read) return git_installed_ ? Settings::GitOnly : Settings::Unreadable;
  return Settings::Readable;
}

namespace {

// What the helper's info answer tells, and the parts it leaves to git.
struct InfoWords {
  std::vector<std::string_view> words;
  std::optional<std::vector<std::string>> filters;
  bool complete = true;  // nothing left to git
  bool blocked = false;  // a part git would never answer ("!")
};

std::optional<InfoWords> read_info(std::string_view line, bool answered) {
  InfoWords r;
  r.words = answered ? words_of(line) : std::vector<std::string_view>{"?", "?", "?", "?", "-"};
  if (r.words.size() != 5) return std::nullopt;
  r.filters = filter_keys(r.words[4]);
  r.complete = r.words[0] != "?" && r.words[1] != "?" && r.words[3] != "?" &&
               (r.words[2] != "?" || !r.filters);
  r.blocked = std::find(r.words.begin(), r.words.begin() + 4, "!") != r.words.begin() + 4;
  return r;
}

}  // namespace

std::optional<GitAnswer> GitSession::answer_without_git(const std::string& dir) {
  const Reply reply = ask_info(dir);
  if (reply.kind == Reply::Kind::Failed) return GitAnswer{{}, git_installed_};
  const auto read = read_info(reply.line, reply.kind == Reply::Kind::Answered);
  if (!read) return GitAnswer{{}, git_installed_};
  if (!read->complete) {
    std::lock_guard lock(mu_);
    if (!closed(dir)) {
      if (reply.kind == Reply::Kind::Answered) kept_replies_[dir] = reply.line;
      return std::nullopt;
    }
  }
  return answer_info(dir, reply);  // nothing is left to git
}

std::optional<GitInfo> GitSession::info_without_git(const std::string& dir) {
  auto got = answer_without_git(dir);
  if (!got) return std::nullopt;
  return got->info;
}

GitAnswer GitSession::answer(const std::string& dir) { return answer_info(dir, ask_info(dir)); }

GitInfo GitSession::info(const std::string& dir) { return answer(dir).info; }

GitAnswer GitSession::answer_info(const std::string& dir, const Reply& reply) {
  if (reply.kind == Reply::Kind::Failed) return {{}, git_installed_};
  const auto read = read_info(reply.line, reply.kind == Reply::Kind::Answered);
  if (!read) return {{}, git_installed_};
  const auto& words = read->words;
  // The repository's own filter drivers, switched off when git reads the
  // work tree; unknown ones keep git from reading it at all.
  const std::vector<std::string> none;
  const std::vector<std::string>& off = read->filters ? *read->filters : none;

  // Each part the helper could not answer exactly is asked of git: the
  // cheapest first, alone, and the rest side by side once it has answered,
  // so a repository that holds git holds one child, for the first limit.
  GitInfo info;
  std::atomic<bool> lost{read->blocked};
  auto ask = [&](const std::vector<std::string>& args) {
    GitRun run = run_git(dir, guarded_args(off, dir, args));
    if (run.lost) lost = true;
    return std::move(run.out);
  };
  std::vector<std::function<void()>> asks;
  if (words[1] != "?") {
    info.head_touched = parse_int<std::int64_t>(words[1]).value_or(0);
  } else {
    asks.emplace_back([&] {
      const auto out = as_text(ask({"rev-parse", "--absolute-git-dir"}));
      const std::string_view git_dir = out ? trim(*out) : std::string_view();
      if (!git_dir.empty()) info.head_touched = mtime_of(std::string(git_dir) + "/logs/HEAD");
    });
  }
  if (words[0] != "?") {
    info.last_commit = parse_int<std::int64_t>(words[0]).value_or(0);
  } else {
    asks.emplace_back([&] {
      if (const auto out = as_text(ask({"log", "-1", "--format=%ct"}))) {
        info.last_commit = parse_int<std::int64_t>(trim(*out)).value_or(0);
      }
    });
  }
  if (words[3] != "?") {
    info.unpushed = parse_int<std::uint64_t>(words[3]);
  } else {
    asks.emplace_back([&] {
      if (const auto out = ask({"log", "--branches", "--not", "--remotes", "--oneline"})) {
        info.unpushed = count_nonempty_lines(*out);
      }
    });
  }
  // Lines are counted as git prints them: a file name or a commit subject
  // that is not UTF-8 is still one line.
  if (words[2] != "?") {
    info.uncommitted = parse_int<std::uint64_t>(words[2]);
  } else if (read->filters) {
    // A submodule's own files are not looked into: that would run git inside
    // it, under a configuration nobody has read.
    asks.emplace_back([&] {
      if (const auto out = ask({"status", "--porcelain", "--ignore-submodules=dirty"})) {
        info.uncommitted = count_nonempty_lines(*out);
      }
    });
  }
  if (!asks.empty()) {
    asks.front()();
    bool open = false;
    {
      std::lock_guard lock(mu_);
      open = !closed(dir);
      // Set aside by git: the helper's answer is kept for the second round.
      if (!open && reply.kind == Reply::Kind::Answered && aside_.count(dir) > 0 &&
          given_up_.count(dir) == 0) {
        kept_replies_[dir] = reply.line;
      }
    }
    if (open) {
      side_by_side({asks.begin() + 1, asks.end()});
    } else if (asks.size() > 1) {
      lost = true;
    }
  }
  return {info, lost && git_installed_};
}

bool GitSession::tracks(const std::string& dir, const std::string& path) {
  const Reply reply = ask_helper(dir, request_of({"tracks", dir, path}));
  if (reply.kind == Reply::Kind::Failed) return true;  // unknown: tracked
  if (reply.kind == Reply::Kind::Answered && reply.line != "?") return reply.line != "0";

  // ls-files only reads the index, so the fixed guard is enough here. The path
  // comes from the disk: it is taken literally, never as pathspec magic.
  std::vector<std::string> args = kGitGuard;
  args.insert(args.end(), {"-C", dir, "--literal-pathspecs", "ls-files", "--", path});
  // Read as printed: a name git writes unquoted (core.quotepath=false) may
  // not be UTF-8, and output we cannot read is no answer, so it counts as
  // tracked, like any other failure.
  const auto out = run_git(dir, args).out;
  if (!out || !utf8::is_valid(*out)) return true;
  return !trim(*out).empty();
}

std::optional<std::string> GitSession::git(const std::string& dir,
                                           const std::vector<std::string>& args) {
  const Reply reply = ask_info(dir);
  if (reply.kind != Reply::Kind::Answered) return std::nullopt;
  const auto words = words_of(reply.line);
  if (words.size() != 5) return std::nullopt;
  const auto filters = filter_keys(words[4]);
  if (!filters) return std::nullopt;
  return as_text(run_git(dir, guarded_args(*filters, dir, args)).out);
}

namespace {

// `ask` of a session of its own, and asked again in its second round when
// the first set the repository aside.
template <typename Ask>
auto both_rounds(const Tools& tools, const std::string& dir, Ask ask) {
  GitSession session(tools);
  auto got = ask(session);
  if (session.set_aside(dir)) {
    session.second_round();
    got = ask(session);
  }
  return got;
}

}  // namespace

std::optional<std::string> git(const Tools& tools, const std::string& dir,
                               const std::vector<std::string>& args) {
  return both_rounds(tools, dir, [&](GitSession& s) { return s.git(dir, args); });
}

GitInfo git_info(const Tools& tools, const std::string& dir) {
  return both_rounds(tools, dir, [&](GitSession& s) { return s.info(dir); });
}

bool git_tracks(const Tools& tools, const std::string& dir, const std::string& path) {
  return both_rounds(tools, dir, [&](GitSession& s) { return s.tracks(dir, path); });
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

