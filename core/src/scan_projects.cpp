// Project judging: which build-output folders count, what git says about
// their projects, whether something runs there, and the items that follow.
#include <algorithm>
#include <future>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "scan_internal.h"
#include "utf8.h"

namespace qv::scan {
namespace {

// `path` relative to `root` (the whole path when it does not lie below it).
std::string relative_to(const std::string& path, const std::string& root) {
  if (!under(path, root) || path.size() == root.size()) return path;
  std::string_view rest(path);
  rest.remove_prefix(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

bool is_repo_root(const walk::Walk& walk, const std::optional<std::string>& root) {
  if (!root) return false;
  const auto it = walk.units.find(*root);
  return it != walk.units.end() && it->second == walk::UnitKind::RepoRoot;
}

// Build output that belongs to installed software, not to a project: the
// lib/node_modules of a Node installation (it holds bin/node) or of npm's
// global prefix (a bin folder beside lib, and lib itself no package),
// nvm's versions, global packages, editors' servers and extensions. Clearing
// it would break the installed program, and no project's install puts it back.
bool installed_software(const std::string& home, const walk::Candidate& c) {
  if (inside_installed_software(home, c.path)) return true;
  if (auto install = node_installation_of(c.path)) {
    if (fsx::exists(join(*install, "bin/node"))) return true;
    return fsx::exists(join(*install, "bin")) && !fsx::exists(join(*install, "lib/package.json"));
  }
  return false;
}

model::Replace replace_at(std::uint8_t position) {
  switch (position) {
    case 0:
      return model::Replace::Free;
    case 1:
      return model::Replace::Rebuild;
    case 2:
      return model::Replace::Download;
    default:
      return model::Replace::Gone;
  }
}

}  // namespace

std::vector<walk::Candidate> kept_candidates(
    const walk::Walk& walk, const std::string& home,
    const std::function<bool(const std::string&, const std::string&)>& tracks) {
  const std::vector<walk::Candidate>& all = walk.candidates;
  std::vector<char> keep(all.size(), 0);
  tbb::parallel_for(std::size_t{0}, all.size(), [&](std::size_t i) {
    const walk::Candidate& c = all[i];
    if (installed_software(home, c)) return;
    if (!c.generic) {
      keep[i] = 1;
      return;
    }
    // A generic name counts only on git's word that nothing there is tracked.
    if (!is_repo_root(walk, c.root)) return;
    keep[i] = tracks(*c.root, relative_to(c.path, *c.root)) ? 0 : 1;
  });
  std::vector<walk::Candidate> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) out.push_back(all[i]);
  }
  return out;
}

std::vector<std::string> candidate_roots(const std::vector<walk::Candidate>& kept) {
  std::vector<std::string> roots;
  std::unordered_set<std::string> seen;
  for (const walk::Candidate& c : kept) {
    if (c.root && seen.insert(*c.root).second) roots.push_back(*c.root);
  }
  return roots;
}

std::vector<model::Item> project_items(const std::vector<walk::Candidate>& kept,
                                       const walk::Walk& walk,
                                       const std::map<std::string, probe::GitInfo>& git,
                                       const std::set<std::string>& process_cwds,
                                       std::int64_t now, fsx::Fs& fs,
                                       const std::set<std::string>& lost) {
  std::vector<model::Item> items;
  for (const walk::Candidate& c : kept) {
    const Size size = size_of(walk, c.path, fs);
    if (size.alloc < kItemFloorBytes) continue;

    const probe::GitInfo* info = nullptr;
    if (c.root) {
      if (auto it = git.find(*c.root); it != git.end()) info = &it->second;
    }

    std::int64_t activity = 0;
    if (c.root) {
      if (auto it = walk.nodes.find(*c.root); it != walk.nodes.end()) {
        activity = it->second.newest_content;
      }
    }
    if (info) activity = std::max({activity, info->head_touched, info->last_commit});
    if (activity <= 0) activity = size.newest;
    const double idle = activity > 0 ? idle_days(activity, now) : 0.0;

    const bool in_use =
        c.root && std::any_of(process_cwds.begin(), process_cwds.end(),
                              [&](const std::string& cwd) { return under(cwd, *c.root); });

    std::string project = "Project";
    if (c.root && !last_component(*c.root).empty()) {
      project = utf8::repair(last_component(*c.root));
    }

    std::vector<std::string> parts{idle_text(idle)};
    std::vector<std::string> flags;
    if (info && info->uncommitted) {
      const std::uint64_t n = *info->uncommitted;
      if (n > 0) {
        flags.push_back(fmt::format("uncommitted:{}", n));
        parts.push_back(fmt::format("{} uncommitted changes in the project", n));
      } else {
        parts.push_back("nothing uncommitted");
      }
    }
    if (info && info->unpushed && *info->unpushed > 0) {
      flags.push_back(fmt::format("unpushed:{}", *info->unpushed));
    } else if (info && !info->unpushed) {
      // git could not tell: said as unknown, never read as nothing to push.
      flags.push_back("unpushed:?");
    }

    const model::Replace replace = replace_at(c.replace);
    model::Lane lane;
    if (c.note) {
      lane = model::Lane::Map;
    } else if (idle < 7.0 || in_use) {
      lane = model::Lane::Active;
    } else if (idle >= 14.0 || replace == model::Replace::Free) {
      lane = model::Lane::Planned;
    } else {
      lane = model::Lane::Map;
    }
    if (c.name == "node_modules" && lane == model::Lane::Planned && !c.lockfile) {
      flags.push_back("no-lockfile");
      parts.push_back("no lockfile, so a reinstall may pick different versions");
      lane = model::Lane::Suggestion;
    }
    // Without git's answers the files' times alone can only make a project
    // look more idle than it is (a commit made today leaves old files old):
    // the user decides.
    if (lane == model::Lane::Planned && c.root && lost.count(*c.root) > 0) {
      lane = model::Lane::Suggestion;
    }
    if (in_use) parts.front() = "Something is running in this project";

    model::Item item;
    item.id = utf8::repair(c.path);
    item.path = item.id;
    item.label = fmt::format("{} {}", project, build_output_words(c.name));
    item.kind = "build-output";
    item.replace = replace;
    item.back = c.note ? c.back : "Comes back with " + c.back;
    item.bytes = size.alloc;
    item.frees = size.private_bytes;
    item.idle_days = idle;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) item.why += " \u00b7 ";
      item.why += parts[i];
    }
    item.lane = lane;
    item.command = rm_command(item.id);
    item.flags = std::move(flags);
    if (c.root) item.project = utf8::repair(*c.root);
    item.waiting = false;
    item.how = model::How::None;
    items.push_back(std::move(item));
  }
  return items;
}

GitAsker::GitAsker(probe::Tools tools, std::string home, std::size_t workers, std::size_t eager)
    : session_(tools),
      git_limit_(tools.git_limit),
      home_(std::move(home)),
      aside_workers_(std::max<std::size_t>(workers, 3) - 2),
      eager_(eager) {
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
      threads_.emplace_back([this] { work(); });
    }
  } catch (...) {
    // The threads already started must end before the members go.
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

GitAsker::~GitAsker() { finish(); }

void GitAsker::walk_ended() {
  session_.set_deadline(std::chrono::steady_clock::now() + git_limit_);
  {
    std::lock_guard lock(mu_);
    walk_ended_ = true;
  }
  queued_.notify_all();
}

void GitAsker::finish() {
  // A question being asked now is read by no item: cut short, never waited for.
  session_.set_deadline(std::chrono::steady_clock::now());
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    first_.clear();
    needed_.clear();
    later_.clear();
    aside_.clear();
  }
  queued_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  answered_.notify_all();
}

void GitAsker::share_turn(const std::string& root) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    waiting = aside_.size() + busy_aside_;  // busy_aside_ counts this one
  }
  session_.share_second_turn(root, waiting, aside_workers_);
}

bool GitAsker::aside_turn() const {
  if (aside_.empty() || busy_aside_ >= aside_workers_) return false;
  // The second round begins once the walk has ended and every other
  // question has been asked: none is queued and none is being asked.
  return second_round_ || (walk_ended_ && first_.empty() && needed_.empty() && later_.empty() &&
                           busy_ == 0);
}

void GitAsker::work() {
  for (;;) {
    Job job;
    bool second = false;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [&] {
        return stopping_ || !first_.empty() || !needed_.empty() || !later_.empty() || aside_turn();
      });
      if (stopping_) return;
      second = first_.empty() && needed_.empty() && later_.empty();
      std::deque<Job>& from = !first_.empty() ? first_ : !needed_.empty() ? needed_ : !second ? later_ : aside_;
      job = std::move(from.front());
      from.pop_front();
      most_ = std::max(most_, ++busy_);
      if (second) {
        ++busy_aside_;
        if (!second_round_) {
          second_round_ = true;
          session_.second_round();
        }
      }
    }
    // Every job records its own answer, neutral when it fails, unless its
    // repository is set aside for the second round.
    const bool done = job(second);
    std::lock_guard lock(mu_);
    --busy_;
    if (second) --busy_aside_;
    if (!done && !stopping_) aside_.push_back(std::move(job));
    queued_.notify_all();  // the second round may begin, or take another
  }
}

void GitAsker::enqueue(Job job, Turn turn) {
  switch (turn) {
    case Turn::First:
      first_.push_back(std::move(job));
      break;
    case Turn::Needed:
      needed_.push_back(std::move(job));
      break;
    case Turn::Later:
      later_.push_back(std::move(job));
      break;
    case Turn::Aside:
      aside_.push_back(std::move(job));
      break;
  }
  queued_.notify_one();
}

void GitAsker::found(const walk::Candidate& c, bool root_is_repo) {
  // Only a repository's folders lead to git questions (kept_candidates).
  if (!root_is_repo || !c.root) return;
  std::lock_guard lock(mu_);
  Found& f = found_[c.path];
  f.root = *c.root;
  f.relative = relative_to(c.path, *c.root);
  f.generic = c.generic;
  f.eager = eager_roots_.count(f.root) > 0 ||
            (eager_roots_.size() < eager_ && eager_roots_.insert(f.root).second);
  enqueue([this, c](bool) {
    try {
      if (installed_software(home_, c)) return true;  // never counts, so git is not asked
      if (c.generic) request_tracks(*c.root, relative_to(c.path, *c.root));
      std::lock_guard judged(mu_);
      Found& f = found_.at(c.path);
      f.judged = true;
      ask_if_needed(f);
    } catch (const std::exception&) {
      // Out of memory: the questions are asked when the scan needs them.
    }
    return true;
  }, Turn::First);
}

void GitAsker::measured(const std::string& path, std::uint64_t alloc) {
  if (alloc < kItemFloorBytes) return;  // no item, so no answer is read
  std::lock_guard lock(mu_);
  const auto it = found_.find(path);
  if (it == found_.end()) return;
  it->second.large = true;
  ask_if_needed(it->second);
}

void GitAsker::ask_if_needed(const Found& f) {
  if (!f.judged || !(f.large || f.eager)) return;
  if (f.generic) {
    // A generic folder counts only once git has said it tracks nothing there.
    const auto t = tracked_.find({f.root, f.relative});
    if (t == tracked_.end() || !t->second.done || t->second.tracked) return;
  }
  if (f.large) {
    need_info(f.root);
  } else if (repos_.try_emplace(f.root).second) {
    // Eager: the helper's answers now, git's once an item may read them.
    const std::string root = f.root;
    enqueue([this, root](bool second) { return ask_info(root, second); });
  }
}

void GitAsker::need_info(const std::string& root) {
  const auto [it, added] = repos_.try_emplace(root);
  Repo& repo = it->second;
  if (repo.needed) return;
  repo.needed = true;
  // Otherwise its question is queued or being asked, and reads `needed`.
  if (added || repo.parked) {
    repo.parked = false;
    enqueue([this, root](bool second) { return ask_info(root, second); }, Turn::Needed);
  }
}

void GitAsker::request_tracks(const std::string& root, const std::string& relative) {
  std::lock_guard lock(mu_);
  if (!tracked_.try_emplace({root, relative}).second) return;
  enqueue([this, root, relative](bool second) {
    bool tracked = true;  // as git_tracks says when git cannot answer
    if (second) share_turn(root);
    try {
      tracked = session_.tracks(root, relative);
    } catch (const std::exception&) {
    }
    if (!second && session_.set_aside(root)) return false;
    {
      std::lock_guard done(mu_);
      Tracked& t = tracked_.at({root, relative});
      t.tracked = tracked;
      t.done = true;
      // An untracked generic folder counts, so its repository is asked about
      // once the walk has found it large.
      if (!tracked) {
        try {
          for (const auto& [path, f] : found_) {
            if (f.generic && f.root == root && f.relative == relative) ask_if_needed(f);
          }
        } catch (const std::exception&) {
        }
      }
    }
    answered_.notify_all();
    return true;
  }, Turn::First);
}

bool GitAsker::ask_info(const std::string& root, bool second) {
  bool needed = false;
  {
    std::lock_guard lock(mu_);
    needed = repos_.at(root).needed;
  }
  probe::GitAnswer got;
  if (second) share_turn(root);
  try {
    std::optional<probe::GitAnswer> known;
    if (!needed) {
      known = session_.answer_without_git(root);
      if (!known) {
        std::lock_guard lock(mu_);
        Repo& repo = repos_.at(root);
        if (!repo.needed) {
          repo.parked = true;  // git is asked once an item may read it
          return true;
        }
      }
    }
    got = known ? *known : session_.answer(root);
  } catch (const std::exception&) {
    // Out of memory: the repository's answers stay unknown.
    got.lost = session_.git_installed();
  }
  if (!second && session_.set_aside(root)) return false;
  {
    std::lock_guard lock(mu_);
    Repo& repo = repos_.at(root);
    repo.answer = got;
    repo.done = true;
  }
  answered_.notify_all();
  return true;
}

std::size_t GitAsker::helpers_started() const { return session_.helpers_started(); }

bool GitAsker::tracks(const std::string& root, const std::string& relative) {
  request_tracks(root, relative);
  std::unique_lock lock(mu_);
  const Tracked& t = tracked_.at({root, relative});
  answered_.wait(lock, [&] { return t.done || stopping_; });
  return t.done ? t.tracked : true;  // unknown: tracked
}

void GitAsker::need(const std::string& root) {
  std::lock_guard lock(mu_);
  need_info(root);
}

probe::GitInfo GitAsker::info(const std::string& root) { return answer(root).info; }

probe::GitAnswer GitAsker::answer(const std::string& root) {
  std::unique_lock lock(mu_);
  need_info(root);
  const Repo& repo = repos_.at(root);
  answered_.wait(lock, [&] { return repo.done || stopping_; });
  return repo.done ? repo.answer : probe::GitAnswer{{}, session_.git_installed()};
}

std::size_t GitAsker::most_at_once() {
  std::lock_guard lock(mu_);
  return most_;
}

void append_projects(std::vector<model::Item>& items, const walk::Walk& walk,
                     const std::string& home, GitAsker& asker, const std::set<std::string>& cwds,
                     const ScanProgressFn& progress, std::int64_t now, fsx::Fs& fs) {
  // The walk handed every candidate to `asker` as it found it, so most
  // answers are in by now.
  auto kept = kept_candidates(walk, home, [&](const std::string& root, const std::string& rel) {
    return asker.tracks(root, rel);
  });
  // The walk finds candidates in whatever order its threads reach them; by
  // path, items of equal size keep one order from scan to scan.
  std::sort(kept.begin(), kept.end(),
            [](const walk::Candidate& a, const walk::Candidate& b) { return a.path < b.path; });
  if (progress) progress(fmt::format("Asking git about {} build folders", kept.size()), 0.91f);

  const std::vector<std::string> roots = candidate_roots(kept);
  // Only an item reads git's answers, and only a folder at the item floor
  // becomes one; the walk has asked about the roots of those already.
  std::vector<std::string> read;
  std::set<std::string> seen;
  for (const walk::Candidate& c : kept) {
    if (!c.root || seen.count(*c.root) || !is_repo_root(walk, c.root)) continue;
    if (size_of(walk, c.path, fs).alloc < kItemFloorBytes) continue;
    seen.insert(*c.root);
    read.push_back(*c.root);
    asker.need(*c.root);  // all asked side by side, then waited for
  }
  std::map<std::string, probe::GitInfo> git;
  std::set<std::string> lost;
  for (const std::string& root : read) {
    const probe::GitAnswer got = asker.answer(root);
    git.emplace(root, got.info);
    if (got.lost) lost.insert(root);
  }
  if (progress) {
    progress(fmt::format("Asked git about {} projects; checking what's running", roots.size()),
             0.91f);
  }

  auto found = project_items(kept, walk, git, cwds, now, fs, lost);
  items.insert(items.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
}

}  // namespace qv::scan
