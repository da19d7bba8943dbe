// What the outside world says about the disk that the file system alone does
// not: git about repositories, Docker about its leftovers, the simulator tools
// about runtimes, lsof about the folders processes work in, and the file's own
// metadata about where it came from.
//
// A probe never fails: a tool that is missing, fails, prints something
// unreadable or outlives its time limit gives a neutral answer (none, an empty
// text, list or set, 0), and the scan simply knows less. Nothing is logged.
//
// Every program a probe runs, the PATH its children get and every time limit
// are plain values in `Tools`, so tests put fake tools in their place.
// All functions are safe from any thread; each call runs its own child.
//
// A repository on disk is outside input: git's answers come from a helper
// process (GitSession), never from reading the repository in this process,
// and the helper and every git a probe runs start in the sandbox (sandbox.h),
// git with no transport allowed (GIT_ALLOW_PROTOCOL empty). Where the sandbox
// cannot be installed no repository is read: their answers are unknown, and
// standard error says so once for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::probe {

// Put in front of the inherited PATH for every child a probe starts.
inline constexpr std::string_view kPathPrefix =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:";

// The most standard output a probe reads. A tool that prints more is ended
// (with whatever it started) and gives the neutral answer: no answer the
// probes need is anywhere near this long, and a git listing a huge tree must
// not fill the memory of a scan that asks many repositories at once.
inline constexpr std::size_t kMaxProbeOutput = 8 * 1024 * 1024;

// The git helper of this installation: $QV_GIT_HELPER when set, else
// kGitHelperName beside the running program (the build folder) or in
// ../lib/quorvane from it (installed); empty when there is none.
inline constexpr std::string_view kGitHelperName = "quorvane-git-helper";
std::string default_git_helper();

// The programs the probes run and their time limits. A plain value.
struct Tools {
  // PATH of every child; a program name without a slash is looked up in it.
  std::string search_path;
  // Program names (looked up in search_path) or paths.
  std::string git = "git";
  std::string docker = "docker";
  std::string lsof = "lsof";
  std::string xcrun = "xcrun";
  std::chrono::milliseconds git_limit{60'000};
  std::chrono::milliseconds docker_limit{45'000};
  std::chrono::milliseconds lsof_limit{30'000};
  std::chrono::milliseconds xcrun_limit{60'000};
  // The helper that reads repositories with libgit2 (GitSession); empty:
  // none, git answers. Each request to it has git_helper_limit.
  std::string git_helper = default_git_helper();
  std::chrono::milliseconds git_helper_limit{20'000};
  // The first limit of every question a GitSession asks, of the helper or of
  // git: one that outlives it sets its repository aside, to be asked again
  // with the limits above once every other has its answers. Also the limit
  // of the question that reads the user's own git settings.
  std::chrono::milliseconds git_first_limit{3'000};
  // The data memory limit of the helper and of every git a GitSession
  // starts, and the most those children may hold together: each reserves
  // its limit before it starts and gives it back once reaped. Measured with
  // git 2.39 and libgit2 1.5: `git status` on 100,000 files needs 180 MB of
  // data (160 MB of it the stacks of the 20 threads it looks at the files
  // with; 25 MB resident), the helper 64 MB for one such request and some
  // 150 MB for four at once, and 210 MB to load a global ignore file of
  // 2,000,000 patterns. Eight children at a time (the helper and seven
  // gits) then hold at most 2 GiB however hostile the repositories, where
  // twelve gits reading links to /dev/zero once held 7 GB.
  std::uint64_t git_memory = std::uint64_t{256} << 20;
  std::uint64_t git_memory_bound = std::uint64_t{2} << 30;
  // Bytes of standard output read from any one probe.
  std::size_t output_cap = kMaxProbeOutput;
  // Called with the arguments of each git about to run, from the asking
  // thread: which questions went to git (tests; git runs in its sandbox,
  // where a stand-in that notes its calls and runs git could do neither).
  std::function<void(const std::vector<std::string>& args)> on_git;
};

// Tools for a process whose PATH is `inherited_path` (null when unset): the
// search path is kPathPrefix followed by it, with every empty element dropped
// (an empty element would mean the current folder). A PATH that is not UTF-8
// counts as empty. Pure.
Tools tools_for(const char* inherited_path);

// tools_for() with this process's PATH.
Tools tools_from_env();

// What git says about one repository.
struct GitInfo {
  // Lines of the short status (changed and untracked entries); none when git failed.
  std::optional<std::uint64_t> uncommitted;
  // Commits on local branches that no remote branch has; none when git failed.
  std::optional<std::uint64_t> unpushed;
  // Committer time of the newest commit of the current branch; 0 when unknown.
  std::int64_t last_commit = 0;
  // Modification time of the repository's logs/HEAD (moved by every commit,
  // checkout, pull or reset); 0 when there is no such file.
  std::int64_t head_touched = 0;

  bool operator==(const GitInfo&) const = default;
};

// One row of Docker's disk-usage summary.
struct DockerRow {
  std::string kind;               // "Type", such as "Images" or "Build Cache"
  std::uint64_t total = 0;        // "TotalCount"
  std::uint64_t active = 0;       // "Active"
  std::uint64_t reclaimable = 0;  // "Reclaimable", in bytes

  bool operator==(const DockerRow&) const = default;
};

// One installed simulator runtime.
struct SimRuntime {
  std::string identifier;
  std::string name;  // the platform, a blank and the version, e.g. "iOS 17.2"
  std::uint64_t size = 0;
  std::optional<std::int64_t> last_used;  // seconds since 1970

  bool operator==(const SimRuntime&) const = default;
};

// Runs `program` (looked up in tools.search_path when it has no slash) with
// `args` in `cwd` (none: ours), with standard input and standard error on the
// null device and PATH set to tools.search_path. Returns its standard output
// when it exits with status 0 within `limit`: the text when it is valid UTF-8,
// the empty text otherwise. None when it cannot be started, exits otherwise,
// is ended by a signal, is killed at the limit, or prints more than
// tools.output_cap (it is killed then); a kill ends the program's whole
// process group, whatever it started too. Once the program has ended,
// its output is read for at most run::kGraceAfterExit more, so a lingering
// grandchild that holds the pipe cannot hold the caller.
std::optional<std::string> run(const Tools& tools, const std::string& program,
                               const std::vector<std::string>& args,
                               const std::optional<std::string>& cwd,
                               std::chrono::milliseconds limit);

// git in `dir` with `args`, with "--no-optional-locks" and the repository's own
// configuration unable to start any program (its filter drivers as the
// helper reads them switched off). None when the helper cannot tell them.
// Output as probe::run.
std::optional<std::string> git(const Tools& tools, const std::string& dir,
                               const std::vector<std::string>& args);

// Four git questions about the repository at `dir`; unknown parts are none or 0.
// A GitSession of its own, both its rounds.
GitInfo git_info(const Tools& tools, const std::string& dir);

// Whether git lists anything at `path` (relative to `dir`, taken literally) as
// tracked. True when git cannot answer. A GitSession of its own, both rounds.
bool git_tracks(const Tools& tools, const std::string& dir, const std::string& path);

// What a GitSession learnt about one repository: git's answers, and whether
// any of them was lost: not asked, or cut short, for a limit, a crash, the
// session's deadline, a reader blocked on the repository's own files or
// settings no reader could read, while git is installed. An answer git
// itself gives as a failure (no commit yet, no such folder) is not lost.
struct GitAnswer {
  GitInfo info;
  bool lost = false;

  bool operator==(const GitAnswer&) const = default;
};

// git's answers for many repositories through one helper process (Tools::
// git_helper), which reads them with libgit2 outside this process. What the
// helper cannot answer exactly (a repository libgit2 cannot open, an
// extension, another object format, a setting whose effect it does not
// share) is asked of git with the command lines of git_info and git_tracks,
// the repository's own filter drivers switched off; when the helper cannot
// tell them, git is not asked for the status count. Without a helper
// everything is git's, the status count excepted. Where the helper finds a
// FIFO, a socket or a device where git reads the repository's refs, git,
// which would block on it or read it without end, is not asked either.
//
// A repository is outside input, so one may end the helper (a crash, its
// memory limit) or hold it or git. Every question is first asked with
// Tools::git_first_limit; one that outlives it sets its repository aside:
// every question about it then answers neutral at once, until
// second_round(), from when it is asked again with the full limits
// (git_helper_limit, git_limit), each helper request of a helper of its own.
// With a deadline, each repository's turn there is cut to its share of the
// time left (share_second_turn()): a plain repository set aside (slow, or
// beside one that held the helper) is not left waiting while ones that hold
// git spend the whole budget. A repository that ends a helper while asked
// alone, or outlives a full limit or its share, is given up: asked nothing more, of the helper or of git, for the
// rest of the session. A helper that dies does not say which request ended
// it: each request then in flight on it is asked again alone, of a helper
// of its own, side by side with the others so asked and with the new shared
// helper, so neither a crash nor a suspect that hangs holds anyone else.
//
// Before its first question the session asks the readers themselves whether
// the user's own git settings can be read: the helper and git, each with the
// first limit, on an empty repository of its own in a private temporary
// folder, reading the user's configuration, ignore and attribute files as
// they do for every repository. When git cannot answer there (a FIFO among
// the files the settings name, at whatever depth of includes, a file too
// large to read within the limit, settings git refuses), every answer of the
// session is unknown and lost, and standard error says so once; when only
// the helper cannot, git answers everything.
//
// The helper and every git the session starts have the data memory limit
// Tools::git_memory, and together hold at most Tools::git_memory_bound: each
// waits for room before it starts (within the deadline), and the second
// round's children never take more than half of it.
//
// set_deadline() gives the session one end for all its work: no request or
// git runs past it, and what is asked later answers neutral at once.
//
// Safe from any thread: requests from many threads go to the one helper at
// once, which answers them side by side; a repository's git questions run
// side by side on threads of their own once its first one has answered.
class GitSession {
 public:
  explicit GitSession(Tools tools);
  // Ends the helper.
  ~GitSession();
  GitSession(const GitSession&) = delete;
  GitSession& operator=(const GitSession&) = delete;

  GitInfo info(const std::string& dir);
  GitAnswer answer(const std::string& dir);
  // info() when the helper answers it all or the answer is final (neutral);
  // none when git has parts of it to answer, which a later info() asks.
  std::optional<GitInfo> info_without_git(const std::string& dir);
  std::optional<GitAnswer> answer_without_git(const std::string& dir);
  bool tracks(const std::string& dir, const std::string& path);
  std::optional<std::string> git(const std::string& dir, const std::vector<std::string>& args);

  // No request or git runs past `end`: each one's own limit is cut to it,
  // and from then every question answers neutral at once. Only moves it
  // earlier.
  void set_deadline(std::chrono::steady_clock::time_point end);
  // From now on the repositories set aside are asked again, with the full
  // limits (see above), each cut to its share (share_second_turn()).
  void second_round();
  // Whether `dir` was set aside (and not given up since): until
  // second_round() its questions answer neutral at once, from then on they
  // are asked with the full limits.
  bool set_aside(const std::string& dir) const;
  // Starts `dir`'s turn in the second round, which `waiting` repositories
  // (this one among them) share, `at_once` at a time: each question of this
  // turn gets at most its share of what is left before the deadline, so
  // repositories that hold git to their limits cannot spend the whole budget
  // before the others have had their turn. Past its share, a question gives
  // its repository up as at its full limit. Without a deadline, nothing
  // changes.
  void share_second_turn(const std::string& dir, std::size_t waiting, std::size_t at_once);

  // Helper processes started so far to answer about repositories (the one
  // asked about the user's settings is not counted), and the process id of
  // the shared one running.
  std::size_t helpers_started() const;
  std::optional<int> helper_pid() const;
  // Whether `dir` ended a helper while asked alone or held a question to a
  // full limit, so that it is asked nothing more.
  bool given_up(const std::string& dir) const;
  // The most data memory the session's children were allowed at once so far
  // (the sum of their limits).
  std::uint64_t most_memory_held() const;
  // Whether git can be run at all (Tools::git found): without it, no answer
  // counts as lost.
  bool git_installed() const { return git_installed_; }

 private:
  struct Reply {
    enum class Kind : std::uint8_t { Answered, Failed, NoHelper };
    Kind kind;
    std::string line;
  };
  struct Helper;
  struct Pending;
  enum class Outcome : std::uint8_t;
  // What the user's settings allowed (see above).
  enum class Settings : std::uint8_t { Unasked, Asking, Readable, GitOnly, Unreadable };
  // Room for the data memory of the session's children.
  class Pool {
   public:
    Pool(std::uint64_t bound, std::uint64_t each);
    // Takes room for one child (of the second round: within half the
    // bound), waiting for it until `until`; false when there was none.
    bool reserve(bool second, std::chrono::steady_clock::time_point until);
    void release(bool second);
    std::uint64_t most() const;

   private:
    mutable std::mutex mu_;
    std::condition_variable freed_;
    const std::uint64_t bound_;
    const std::uint64_t each_;
    std::uint64_t held_ = 0;
    std::uint64_t held_second_ = 0;
    std::uint64_t most_ = 0;
  };
  // Room taken in the pool, given back when it goes.
  class Room;
  // A git's output, and whether a limit, the deadline or the session's state
  // cut it rather than git's own failure.
  struct GitRun {
    std::optional<std::string> out;
    bool lost = false;
  };

  // How a request asked of a helper of its own came out.
  enum class Once : std::uint8_t { Answered, Ended, Held, Cut, NoHelper };

  Reply ask_helper(const std::string& dir, const std::string& request);
  // `request` of a helper of its own, within `full` cut to the deadline, and
  // the answer when there is one. `counted` in helpers_started().
  std::pair<Once, std::string> ask_once(const std::string& request, std::chrono::milliseconds full,
                                        bool second, bool counted);
  // ask_once() about `dir`: a helper it ends was ended by the repository,
  // which is given up; one that outlives the limit sets it aside (in the
  // first round) or gives it up (in the second).
  Reply ask_alone(const std::string& dir, const std::string& request, bool second);
  Reply ask_info(const std::string& dir);
  // answer() from the helper's `reply`, the parts it leaves asked of git.
  GitAnswer answer_info(const std::string& dir, const Reply& reply);
  // A helper started with room in the pool; none when it cannot be (then
  // `unusable` says whether one never can).
  std::shared_ptr<Helper> start_helper(bool second, bool& unusable);
  // Takes `helper` out of use if it is still the current one and settles
  // every request pending on it: each is told `others` (see ask_helper). It
  // is ended by bury(). mu_ held.
  void end_helper(const std::shared_ptr<Helper>& helper, Outcome others);
  // Ends and reaps the helpers taken out of use, with mu_ released meanwhile
  // (other threads need it while a process is reaped).
  void bury(std::unique_lock<std::mutex>& lock);
  // Starts the shared helper when none runs; false when none can be. mu_
  // held; released while it starts.
  bool ensure_helper(std::unique_lock<std::mutex>& lock);
  // git with `args` in `dir` within the session's limits and room in the
  // pool. One that outlives its limit sets the repository aside or gives it up.
  GitRun run_git(const std::string& dir, const std::vector<std::string>& args);
  // Whether the user's settings let git and the helper be asked; asks them
  // on the first call, other callers wait for that answer.
  Settings settings();
  Settings ask_settings();
  // Whether nothing more may be asked of `dir` now. mu_ held.
  bool closed(const std::string& dir) const;
  // Whether `dir` is asked with the full limits. mu_ held.
  bool second_turn(const std::string& dir) const;
  // `full` cut to the deadline. mu_ held.
  std::chrono::milliseconds limit_for(std::chrono::milliseconds full) const;
  // The full limit of a question about `dir` in its turn: `full` in the
  // first round, cut to the turn's share in the second. mu_ held.
  std::chrono::milliseconds turn_limit(const std::string& dir, std::chrono::milliseconds full) const;
  std::chrono::steady_clock::time_point deadline() const;
  // Sets `dir` aside, or gives it up in its second turn. mu_ held.
  void held_to_limit(const std::string& dir);

  const Tools tools_;
  const bool git_installed_;
  Pool pool_;
  mutable std::mutex mu_;
  std::condition_variable answered_;  // a pending request is done, reading is free, or a turn
  std::shared_ptr<Helper> helper_;
  bool starting_ = false;  // a thread is starting the shared helper
  std::vector<std::shared_ptr<Helper>> dying_;  // taken out of use, not yet reaped
  std::map<std::uint64_t, Pending*> pending_;
  std::uint64_t next_ = 0;
  bool reading_ = false;   // a request reads the helper's answers
  bool unusable_ = false;  // the helper cannot be started: git answers
  Settings settings_ = Settings::Unasked;
  bool second_round_ = false;
  std::size_t started_ = 0;
  std::set<std::string> aside_;
  std::set<std::string> given_up_;
  // Helper answers kept for the next info() of the same repository: one
  // whose git parts were parked (info_without_git) or set aside.
  std::map<std::string, std::string> kept_replies_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // When each repository's share of the second round ends.
  std::map<std::string, std::chrono::steady_clock::time_point> turn_ends_;
};

// Docker's disk-usage rows; empty when Docker cannot answer.
std::vector<DockerRow> docker_usage(const Tools& tools);

// The bytes of a size text such as "1.2GB (45%)": decimal units K, KB, M, MB,
// G, GB, T, TB; any other unit counts as bytes. 0 when unreadable.
std::uint64_t parse_size(std::string_view text);

// The current folders of running processes (lsof); empty when lsof cannot
// answer. This process and every process it started, at whatever depth, are
// left out: a scan's own git or lsof is not something the user runs.
std::set<std::string> process_cwds(const Tools& tools);

// The folders of the "n" lines of lsof's field output ("p" process id, "R"
// parent process id, "n" name), without those of process `self` and of every
// process whose chain of parents in the same output leads to `self`. Pure.
std::set<std::string> cwds_from_lsof(std::string_view output, std::int64_t self);

// Installed simulator runtimes, by identifier order; empty without the tools.
std::vector<SimRuntime> sim_runtimes(const Tools& tools);

// (count, bytes) of simulator devices that are not available; (0, 0) without
// the tools.
std::pair<std::uint64_t, std::uint64_t> unavailable_sim_bytes(const Tools& tools);

// The default Node version named in ~/.nvm/alias/default, trimmed; empty when
// there is none.
std::string nvm_default(const std::string& home);

// The Python versions pyenv's global version file names, in its order: what
// every `python` that goes through pyenv's shims runs. The file is
// $PYENV_ROOT/version when PYENV_ROOT is an absolute path, else
// ~/.pyenv/version; each line names one version by its first word. Empty
// lines, comment lines and "system" (the system's own Python) name none. Empty
// when there is no such file.
std::vector<std::string> pyenv_global(const std::string& home);

// The versions a pyenv version file's text names, as pyenv_global reads them;
// the same rules hold for a project's ".python-version".
std::vector<std::string> pyenv_names(std::string_view text);

// Local backup snapshots of the system volume. Linux keeps none: always 0.
std::uint32_t local_snapshots();

// Content type identifiers of the file at `path`, one per line, most specific
// first ("public.movie", "public.audiovisual-content", ...), judged from its
// name's extension; empty when unknown.
std::string content_types(const std::string& path);

// Where the file at `path` was downloaded from: the address the browser
// recorded in the extended attribute "user.xdg.origin.url"; none without one.
std::optional<std::string> where_from(const std::string& path);

// When the file at `path` was last opened, with the path. Linux records no
// such date: always none, and callers fall back to the modification time.
std::optional<std::pair<std::string, std::int64_t>> last_used(const std::string& path);

// Seconds since 1970 of a text such as "2024-03-05 14:07:09 +0000", read at
// fixed positions as UTC (any zone suffix is ignored). None when shorter than
// 19 characters, without "-" at position 4, or with a field that is no number.
std::optional<std::int64_t> parse_md_date(std::string_view text);

// The system clock in whole seconds since 1970; 0 when it reads earlier.
std::int64_t now();

}  // namespace qv::probe
