// The item sources of the scan, each fed with what its probes answered, so a
// test can hand them exact answers. Shared by the scan_*.cpp files and the
// scan's tests; nothing outside the scan module includes this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scan.h"

namespace qv::scan {

// ---- Project judging ----

// The candidates that count, in their order: non-generic candidates, and
// generic ones inside a git repository that git does not track. Candidates
// inside installed software (a Node installation's lib/node_modules, nvm's
// versions, an editor's installed extensions) never count. `tracks` answers
// git's question for (root, path relative to the root); it is asked in
// parallel.
std::vector<walk::Candidate> kept_candidates(
    const walk::Walk& walk, const std::string& home,
    const std::function<bool(const std::string& root, const std::string& relative)>& tracks);

// The distinct roots of the kept candidates, in order of first appearance.
std::vector<std::string> candidate_roots(const std::vector<walk::Candidate>& kept);

// One item per kept candidate of at least 20,000,000 allocated bytes. `lost`:
// the roots whose git answers were lost while git is installed (probe::
// GitAnswer): their build output is never planned on the files' times
// alone, but left to the user.
std::vector<model::Item> project_items(const std::vector<walk::Candidate>& kept,
                                       const walk::Walk& walk,
                                       const std::map<std::string, probe::GitInfo>& git,
                                       const std::set<std::string>& process_cwds,
                                       std::int64_t now, fsx::Fs& fs,
                                       const std::set<std::string>& lost = {});

// Asks git about the projects of the build-output folders the walk finds
// while the walk goes on: whether git tracks a generic folder (ls-files), as
// soon as the walk finds it, and, once the walk has measured a folder that
// counts (a non-generic one, or a generic one git does not track) and found
// it large enough to become an item, probe::git_info for its root, when that
// is a repository. A repository whose folders are all too small to become
// items is not asked: no item would carry its answers. Each question is
// asked once, through one probe::GitSession for the whole scan (one helper
// process, which every question takes turns on). The first `eager`
// repositories found are asked of the helper as soon as one of their
// folders counts, whatever its size: a home with a few repositories has its
// answers by the time the walk ends, as when every repository was asked when
// found, and a home with many wastes at most those few; git itself is asked
// only about a repository an item may read. At most `workers` questions are
// asked at a time, on threads of its own, so a helper or a git that is slow
// to answer holds no thread of the walk's pool.
//
// A repository whose question outlives Tools::git_first_limit is set aside
// by the session (probe::GitSession): its questions are asked again in a
// second round, once the walk has ended and every other question has been
// asked, on at most `workers` - 2 of the threads (at least one), so that the
// questions that come later never wait behind it. However many repositories
// hold git or its helper, in whatever order the walk finds them, the others
// are answered first.
//
// Git's work has one budget per scan: once told the walk has ended, nothing
// runs past that moment plus Tools::git_limit, whatever the number of
// repositories that hold git, and questions still waiting then answer
// neutral at once. finish() ends what no item reads.
class GitAsker {
 public:
  static constexpr std::size_t kWorkers = 6;
  static constexpr std::size_t kEager = 8;

  GitAsker(probe::Tools tools, std::string home, std::size_t workers = kWorkers,
           std::size_t eager = kEager);
  // Waits for the questions being asked; those not yet started are dropped.
  ~GitAsker();
  GitAsker(const GitAsker&) = delete;
  GitAsker& operator=(const GitAsker&) = delete;

  // walk::CandidateFn: hands the candidate's questions to the pool and returns.
  void found(const walk::Candidate& candidate, bool root_is_repo);
  // walk::MeasuredFn: a found candidate's size, once the walk has measured it.
  void measured(const std::string& path, std::uint64_t alloc);

  // The answers of `root` will be read: its questions are asked in full,
  // without waiting for them.
  void need(const std::string& root);
  // probe::git_tracks and probe::git_info of a root, waiting for the answer;
  // asked now when nothing asked them yet.
  bool tracks(const std::string& root, const std::string& relative);
  probe::GitInfo info(const std::string& root);
  // info() and whether any of it was lost (probe::GitAnswer).
  probe::GitAnswer answer(const std::string& root);

  // The walk has ended: the budget of git's work starts (see above).
  void walk_ended();
  // Every answer an item reads is in: what is still being asked is cut
  // short, what is queued is dropped, and the threads end. Nothing is asked
  // after it; a later tracks() or info() answers neutral.
  void finish();

  // The most git questions that ran at once so far.
  std::size_t most_at_once();
  // Git helper processes started so far.
  std::size_t helpers_started() const;

 private:
  struct Repo {
    bool done = false;
    bool needed = false;  // an item may read the answers: git may be asked
    bool parked = false;  // the helper left parts to git, and no item reads them yet
    probe::GitAnswer answer;
  };
  struct Tracked {
    bool done = false;
    bool tracked = true;
  };
  // A candidate of a repository, until its root's questions are asked.
  struct Found {
    std::string root;
    std::string relative;  // to the root: what ls-files is asked about
    bool generic = false;
    bool judged = false;      // not installed software: it may count
    bool large = false;       // measured at the item floor or above
    bool eager = false;       // of one of the first repositories found
  };
  // A question, told whether it runs in the second round; false when the
  // session set its repository aside, so it is asked again there.
  using Job = std::function<bool(bool second)>;

  // The root's answers may be read: asked in full, git too. mu_ held.
  void need_info(const std::string& root);
  void request_tracks(const std::string& root, const std::string& relative);
  // Asks about the candidate's root once it counts and is large. mu_ held.
  void ask_if_needed(const Found& f);
  bool ask_info(const std::string& root, bool second);
  // Starts `root`'s turn in the second round: its share of the time left,
  // with every job of that round still queued or being asked.
  void share_turn(const std::string& root);
  // Which queued jobs a worker takes first.
  enum class Turn : std::uint8_t {
    // Ahead of every other job, in the order asked: an answer the scan waits on
    // before any other (whether git tracks a generic folder decides which
    // folders count at all), or judging, which asks git nothing itself.
    First,
    // In the order asked, ahead of the eager questions: answers an item
    // reads, never kept waiting behind questions no item may read.
    Needed,
    Later,
    // The second round: questions of repositories set aside.
    Aside,
  };
  // mu_ held.
  void enqueue(Job job, Turn turn = Turn::Later);
  // Whether a worker may take a job of the second round now. mu_ held.
  bool aside_turn() const;
  void work();

  // One helper for the whole scan.
  probe::GitSession session_;
  const std::chrono::milliseconds git_limit_;
  const std::string home_;
  std::mutex mu_;
  std::condition_variable queued_;    // a job, or stopping_
  std::condition_variable answered_;  // a Repo or Tracked is done
  std::deque<Job> first_, needed_, later_, aside_;  // by Turn
  bool stopping_ = false;
  bool walk_ended_ = false;
  bool second_round_ = false;  // begun: the session was told
  std::size_t busy_ = 0;
  std::size_t busy_aside_ = 0;  // of busy_, jobs of the second round
  const std::size_t aside_workers_;
  std::size_t most_ = 0;
  std::map<std::string, Repo> repos_;
  std::map<std::pair<std::string, std::string>, Tracked> tracked_;
  std::map<std::string, Found> found_;  // by the candidate's path
  const std::size_t eager_;
  std::set<std::string> eager_roots_;    // at most eager_
  std::vector<std::thread> threads_;  // last: started once the rest exists
};

// Appends the project items with git's answers from `git`, reporting the two
// git phases through `progress`. `cwds` are the folders running processes
// work in (probe::process_cwds).
void append_projects(std::vector<model::Item>& items, const walk::Walk& walk,
                     const std::string& home, GitAsker& git, const std::set<std::string>& cwds,
                     const ScanProgressFn& progress, std::int64_t now, fsx::Fs& fs);

// ---- Tool-owned items, games and runtimes ----

std::vector<model::Item> runtime_items(const std::vector<probe::SimRuntime>& runtimes,
                                       std::int64_t now);
std::optional<model::Item> unavailable_devices_item(std::uint64_t count, std::uint64_t bytes);
std::vector<model::Item> docker_items(const std::vector<probe::DockerRow>& rows);
std::vector<model::Item> node_items(const std::string& versions_folder,
                                    const std::string& default_version,
                                    const std::vector<std::string>& pins, const walk::Walk& walk,
                                    std::int64_t now, fsx::Fs& fs);
std::vector<model::Item> steam_items(const std::string& steam_folder, const walk::Walk& walk,
                                     std::int64_t now, fsx::Fs& fs);

// The nvm versions folder and the game store's folder of a home folder.
std::string node_versions_folder(const std::string& home);
std::string steam_folder(const std::string& home);

// ---- Personal media, libraries and areas ----

std::vector<model::Item> library_items(const std::string& home, const walk::Walk& walk,
                                       std::int64_t now, fsx::Fs& fs);

// A big file with what the file's metadata says of it.
struct BigFileFacts {
  walk::BigFile file;
  std::string content_types;          // empty when unknown
  std::optional<std::string> source;  // where it was downloaded from
};

// Installers become items, media files media flags; anything else is passed over.
void judge_big_files(const std::string& home, const std::vector<BigFileFacts>& files,
                     std::int64_t now, std::vector<model::Item>& items,
                     std::vector<model::MediaFlag>& media);

// ---- The frame ----

// Items offered (lane "planned" or "suggestion") whose path passes through a
// symbolic link below `home` move to the map, their why led by the reason the
// removal would give. Paths are resolved once per scan.
void show_linked_on_map(std::vector<model::Item>& items, const std::string& home);

// Removes every item whose path lies inside another item's path, then every
// item whose id an earlier item has.
void remove_nested_and_duplicates(std::vector<model::Item>& items);

// The folders the walk must always record: the catalog's places that the
// access allows (with their `each` and `keep_newest` folders), the folders
// inside nvm's versions folder, and the Trash's files/ folder.
walk::PathSet keep_set(const places::Catalog& catalog, const access::Access& access,
                       const std::string& home, const std::string& trash_files, fsx::Fs& fs);

// The folders the walk must never enter: what the access skips, and the
// staging folder, also by the path the walk reaches it by from `home` when a
// link or ".." on the way makes that another text.
walk::PathSet skip_set(const access::Access& access, const std::string& staging_folder,
                       const std::string& home);

// `folder` joined with `name` by one "/".
std::string join(const std::string& folder, std::string_view name);

// The last component of a path ("" for "/" or "").
std::string_view last_component(std::string_view path);

// The modification time of `path`, following symbolic links; 0 when unreadable.
std::int64_t mtime_following(const std::string& path);

}  // namespace qv::scan
